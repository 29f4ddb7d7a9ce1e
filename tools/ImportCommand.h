// SPDX-License-Identifier: BSD-2-Clause
// `s3sim import [SOURCE...] [-o FILE]`: turns a real machine into a scenario. A source is an lspci dump (the
// text of -x, -xxx or -xxxx), a sysfs devices directory (/sys/bus/pci/devices, the default, read only:
// every dddd:bb:dd.f/config in it), one function's directory there, or a binary configuration file named for
// its function (0000:00:1f.2/config, 00:1f.2.bin); files are told apart by content. The scenario
// (ScenarioImport.h) goes to standard output or to FILE; what was found and what could not be placed goes to
// standard error.
#ifndef SATA_S3_TOOLS_IMPORT_COMMAND_H_
#define SATA_S3_TOOLS_IMPORT_COMMAND_H_

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace s3sim::tool {

inline constexpr const char* kDefaultSysfsDevices = "/sys/bus/pci/devices";

struct ImportOptions {
  std::vector<std::string> sources;  // empty: kDefaultSysfsDevices
  std::optional<std::string> output;
};

// Returns 0 with a scenario written, 1 when the sources hold no SATA controller, 2 for a source that cannot
// be read or is malformed, or an output that cannot be written.
int RunImportCommand(const ImportOptions& options, std::ostream& out, std::ostream& err);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_IMPORT_COMMAND_H_
