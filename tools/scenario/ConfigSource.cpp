// SPDX-License-Identifier: BSD-2-Clause
// Reading configuration dumps and files: one pass over lspci text, line by line, strict about every row.
#include "tools/scenario/ConfigSource.h"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "tools/scenario/FileIo.h"
#include "tools/scenario/TextEscape.h"

namespace s3sim::tool {
namespace {

constexpr size_t kRowBytes = 16;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<uint32_t> HexNumber(std::string_view text, size_t min_digits, size_t max_digits) {
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  for (char c : text) {
    if (!IsHex(c)) return std::nullopt;
  }
  uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

// A line as it appears in a message: escaped, cut short.
std::string Shown(std::string_view line) {
  std::string text = EscapeControls(std::string(line.substr(0, 40)));
  if (line.size() > 40) text += "...";
  return text;
}

class Reader {
 public:
  Reader(const std::string& file) : file_(file) {}

  [[noreturn]] void Fail(size_t line, std::string_view what) const {
    throw ConfigSourceError(fmt::format("{}:{}: {}", file_, line, what));
  }

  // A header "[dddd:]bb:dd.f" followed by the end of the line or a blank and the description.
  bool Header(std::string_view line, size_t number) {
    const size_t end = line.find_first_of(" \t");
    const std::string_view place = line.substr(0, end);
    if (place.find('.') == std::string_view::npos) return false;
    auto location = ParseSegmentLocation(place);
    if (!location) return false;
    const std::string_view rest = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
    EndFunction();
    for (const ConfigFunction& seen : functions_) {
      if (seen.location.domain == location->domain && seen.location.at == location->at) {
        Fail(number, fmt::format("{} appears again (first at line {})", SegmentLocationText(*location), seen.line));
      }
    }
    functions_.push_back(ConfigFunction{*location, std::string(rest), number, {}});
    open_ = true;
    return true;
  }

  // A row "oo: xx xx ... xx": 2 to 4 hexadecimal digits of offset, then 16 bytes, each a blank and two digits.
  bool Row(std::string_view line, size_t number) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon < 2 || colon > 4) return false;
    if (colon + 1 < line.size() && line[colon + 1] != ' ') return false;  // "00:1f.2" is a header
    auto offset = HexNumber(line.substr(0, colon), 2, 4);
    if (!offset) return false;
    if (!open_) Fail(number, "a row before any function header (expected \"bb:dd.f description\" first)");
    ConfigFunction& function = functions_.back();
    if (*offset >= kPciConfigSize) {
      Fail(number, fmt::format("row 0x{:X} lies past the 4 KiB of configuration space (the last row is 0xff0)",
                               *offset));
    }
    if (*offset % kRowBytes != 0) {
      Fail(number, fmt::format("offset 0x{:02x} is not a multiple of 0x10 (rows hold 16 bytes each)", *offset));
    }
    const size_t expected = function.bytes.size();
    if (*offset < expected) {
      Fail(number, fmt::format("offset 0x{:02x} appears again in {} (rows run in order from 0x00; the next is "
                               "0x{:02x})",
                               *offset, SegmentLocationText(function.location), expected));
    }
    if (*offset > expected) {
      Fail(number, fmt::format("offset 0x{:02x} out of order in {}: expected 0x{:02x} (rows run in order from "
                               "0x00 without a gap)",
                               *offset, SegmentLocationText(function.location), expected));
    }
    std::string_view bytes = line.substr(colon + 1);
    size_t count = 0;
    while (!bytes.empty()) {
      if (bytes.size() < 3 || bytes[0] != ' ' || !IsHex(bytes[1]) || !IsHex(bytes[2]) ||
          (bytes.size() > 3 && bytes[3] != ' ')) {
        Fail(number, fmt::format("row 0x{:02x}: expected a blank and two hexadecimal digits for byte {}, got \"{}\"",
                                 *offset, count, Shown(bytes.substr(0, 6))));
      }
      if (count == kRowBytes) {
        Fail(number, fmt::format("row 0x{:02x} holds more than 16 bytes", *offset));
      }
      function.bytes.push_back(static_cast<uint8_t>(*HexNumber(bytes.substr(1, 2), 2, 2)));
      ++count;
      bytes.remove_prefix(3);
    }
    if (count != kRowBytes) {
      Fail(number, fmt::format("row 0x{:02x} holds {} bytes (expected 16)", *offset, count));
    }
    return true;
  }

  void Line(std::string_view line, size_t number) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      EndFunction();
      return;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // lspci -v adds indented lines (subsystem, flags, capabilities) under a function's header.
      if (!open_) Fail(number, fmt::format("an indented line outside a function: \"{}\"", Shown(line)));
      return;
    }
    if (Row(line, number) || Header(line, number)) return;
    if (auto place = line.substr(0, line.find_first_of(" \t")); place.find(':') != std::string_view::npos &&
                                                               place.find('.') != std::string_view::npos) {
      Fail(number, fmt::format("\"{}\" is not a location: expected [dddd:]bb:dd.f (hexadecimal, device 00 to 1f, "
                               "function 0 to 7)",
                               Shown(place)));
    }
    Fail(number, fmt::format("expected a function header \"bb:dd.f description\" or a row \"oo: xx xx ...\", got "
                             "\"{}\"",
                             Shown(line)));
  }

  std::vector<ConfigFunction> Finish(size_t lines) {
    EndFunction();
    if (functions_.empty()) {
      Fail(lines, "holds no function (expected the output of lspci -x, -xxx or -xxxx)");
    }
    return std::move(functions_);
  }

 private:
  void EndFunction() {
    if (open_ && functions_.back().bytes.empty()) {
      const ConfigFunction& function = functions_.back();
      Fail(function.line, fmt::format("{} has no rows of configuration bytes (expected the output of lspci -x, "
                                      "-xxx or -xxxx)",
                                      SegmentLocationText(function.location)));
    }
    open_ = false;
  }

  const std::string& file_;
  std::vector<ConfigFunction> functions_;
  bool open_ = false;  // the last function's rows may follow
};

}  // namespace

std::optional<SegmentLocation> ParseSegmentLocation(std::string_view text) {
  SegmentLocation out;
  const size_t first = text.find(':');
  if (first != std::string_view::npos && text.find(':', first + 1) != std::string_view::npos) {
    auto domain = HexNumber(text.substr(0, first), 4, 8);
    if (!domain) return std::nullopt;
    out.domain = *domain;
    text.remove_prefix(first + 1);
  }
  const size_t colon = text.find(':');
  const size_t dot = text.find('.');
  if (colon == std::string_view::npos || dot == std::string_view::npos || dot < colon) return std::nullopt;
  auto bus = HexNumber(text.substr(0, colon), 1, 2);
  auto device = HexNumber(text.substr(colon + 1, dot - colon - 1), 1, 2);
  auto function = HexNumber(text.substr(dot + 1), 1, 1);
  if (!bus || !device || !function || *device > kPciMaxDevice || *function > kPciMaxFunction) return std::nullopt;
  out.at = PciLocation{static_cast<uint8_t>(*bus), static_cast<uint8_t>(*device), static_cast<uint8_t>(*function)};
  return out;
}

std::string SegmentLocationText(const SegmentLocation& location) {
  if (location.domain == 0) return location.at.ToString();
  return fmt::format("{:04x}:{}", location.domain, location.at.ToString());
}

std::vector<ConfigFunction> ParseLspciText(std::string_view text, const std::string& file) {
  Reader reader(file);
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    ++number;
    reader.Line(text.substr(0, end), number);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return reader.Finish(number);
}

bool IsConfigText(std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) {
    if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) return false;
  }
  return true;
}

std::vector<uint8_t> CheckBinaryConfig(std::span<const uint8_t> bytes, const std::string& file) {
  if (bytes.empty()) throw ConfigSourceError(fmt::format("{}: is empty (expected configuration bytes)", file));
  if (bytes.size() > kPciConfigSize) {
    throw ConfigSourceError(fmt::format("{}: holds {} bytes, more than the 4096 of a function's configuration "
                                        "space (and it is not lspci text)",
                                        file, bytes.size()));
  }
  return {bytes.begin(), bytes.end()};
}

ConfigFileContents ReadConfigFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadFileBytes(path, kMaxConfigFileBytes);
  } catch (const ToolError& error) {
    throw ConfigSourceError(error.what());
  }
  ConfigFileContents contents;
  if (!bytes.empty() && IsConfigText(bytes)) {
    contents.text = true;
    contents.functions =
        ParseLspciText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
  } else {
    contents.bytes = CheckBinaryConfig(bytes, path);
  }
  return contents;
}

const ConfigFunction& FindConfigFunction(const std::vector<ConfigFunction>& functions, PciLocation at,
                                         const std::string& file) {
  std::string held;
  for (const ConfigFunction& function : functions) {
    if (function.location.domain == 0 && function.location.at == at) return function;
    if (!held.empty()) held += ", ";
    held += SegmentLocationText(function.location);
  }
  throw ConfigSourceError(fmt::format("{}: no function {} in the file (it holds {})", file, at.ToString(), held));
}

}  // namespace s3sim::tool
