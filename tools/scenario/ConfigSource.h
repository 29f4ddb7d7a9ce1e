// SPDX-License-Identifier: BSD-2-Clause
// Configuration space from the places engineers have it: the text lspci prints with -x, -xxx or -xxxx (a
// header line "[dddd:]bb:dd.f description" per function, then rows "oo: xx xx ..." of 16 bytes; several
// functions a file), and binary configuration files as Linux exposes them
// (/sys/bus/pci/devices/dddd:bb:dd.f/config: 64, 256 or 4096 bytes, fewer when not read as root). A file
// is told apart by its content: lspci text holds no control byte but tab, line feed and carriage return,
// and a binary configuration file always does (its reserved bytes read 0). Malformed text is refused
// naming the file, the line and what was expected.
#ifndef SATA_S3_TOOLS_CONFIG_SOURCE_H_
#define SATA_S3_TOOLS_CONFIG_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/pci/PciConfigSpace.h"

namespace s3sim::tool {

class ConfigSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No machine's dump, even of every function's 4 KiB, comes near this; a larger file is refused unread.
inline constexpr size_t kMaxConfigFileBytes = 16u << 20;

// A location with its PCI segment (domain), as lspci -D and sysfs write it.
struct SegmentLocation {
  uint32_t domain = 0;
  PciLocation at;
};

// "bb:dd.f" or "dddd:bb:dd.f" (hexadecimal; a domain of 4 to 8 digits): nullopt for anything else.
std::optional<SegmentLocation> ParseSegmentLocation(std::string_view text);

// "0001:00:1f.2" for a location outside domain 0, "00:1f.2" in it.
std::string SegmentLocationText(const SegmentLocation& location);

// One function of a source: where it sits, its description (lspci's text after the location), the line of
// its header, and its bytes from offset 0.
struct ConfigFunction {
  SegmentLocation location;
  std::string description;
  size_t line = 0;  // 0 for a binary file
  std::vector<uint8_t> bytes;
};

// Every function of lspci text, in the file's order. `file` names it in messages ("dump.txt:7: ...").
std::vector<ConfigFunction> ParseLspciText(std::string_view text, const std::string& file);

// Whether a file's bytes are text (lspci output) rather than a binary configuration file.
bool IsConfigText(std::span<const uint8_t> bytes);

// A binary configuration file's bytes, refused when empty or larger than 4 KiB.
std::vector<uint8_t> CheckBinaryConfig(std::span<const uint8_t> bytes, const std::string& file);

// What a configuration file holds: lspci text's functions, or one function's binary bytes (its location
// unknown to the file itself).
struct ConfigFileContents {
  bool text = false;
  std::vector<ConfigFunction> functions;  // text
  std::vector<uint8_t> bytes;             // binary
};
ConfigFileContents ReadConfigFile(const std::string& path);

// The function at `at` in domain 0 of lspci text; refused, naming the functions the file holds, when absent.
const ConfigFunction& FindConfigFunction(const std::vector<ConfigFunction>& functions, PciLocation at,
                                         const std::string& file);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_CONFIG_SOURCE_H_
