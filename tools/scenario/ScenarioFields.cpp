// SPDX-License-Identifier: BSD-2-Clause
// The readers of single fields of a scenario file: numbers, statuses, byte strings, locations, each
// refusing what it cannot take with the file, the place and the field.
#include "tools/scenario/ScenarioFields.h"

namespace s3sim::tool::schema {
namespace {

// A number too large for a double is read as the largest double of its sign (see ParseScenario): every
// field refuses it like any other value it cannot take.
constexpr double kOverflowedNumber = std::numeric_limits<double>::max();

constexpr std::string_view kOverflowedMessage = "a number too large to read (it overflows a double)";

bool IsOverflowedNumber(const Json& value) {
  return value.is_number_float() && std::fabs(value.get<double>()) == kOverflowedNumber;
}

std::string KeyList(std::initializer_list<std::string_view> keys) {
  std::string list;
  for (auto key : keys) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\"", key);
  }
  return list;
}

constexpr std::string_view kLocationForms = "expected \"bb:dd.f\", \"absent\" or [bus, device, function]";

// "0001:00:1f.2" names a function of another PCI segment, which this platform does not have.
void RefuseOtherDomain(const Where& where, std::string_view field, const std::string& text) {
  if (auto location = ParseSegmentLocation(text); location && location->domain != 0) {
    where.Fail(field, fmt::format("\"{}\" lies in domain {:04x}: this platform has one PCI segment, 0000",
                                  text.size() > 40 ? text.substr(0, 37) + "..." : text, location->domain));
  }
}

}  // namespace

// A JSON value as it appears in the file, cut short so a message stays one line.
std::string Shown(const Json& value) {
  if (IsOverflowedNumber(value)) return std::string(kOverflowedMessage);
  std::string text = value.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

void CheckKeys(const Where& where, const Json& object, std::initializer_list<std::string_view> allowed,
               std::string_view prefix) {
  for (const auto& [key, value] : object.items()) {
    const std::string field = std::string(prefix) + key;
    if (key == kCommentKey) {
      if (!value.is_string()) where.Fail(field, fmt::format("expected a string, got {}", Shown(value)));
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      where.Fail(field, fmt::format("unknown key (expected one of {}){}", KeyList(allowed), DidYouMean(key, allowed)));
    }
  }
}

const Json& Required(const Where& where, const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) where.Fail(key, "missing");
  return *it;
}

const Json* Optional(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string ReadString(const Where& where, std::string_view field, const Json& value) {
  if (!value.is_string()) where.Fail(field, fmt::format("expected a string, got {}", Shown(value)));
  return value.get<std::string>();
}

// A JSON number (a non-negative integer) or a "0x..." string of at most 64 bits.
uint64_t ReadNumber(const Where& where, std::string_view field, const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // -0 is read as a signed zero: zero all the same.
  if (value.is_number_integer() && value.get<int64_t>() == 0) return 0;
  if (value.is_number_integer()) where.Fail(field, fmt::format("{} is negative", Shown(value)));
  if (IsOverflowedNumber(value)) {
    where.Fail(field, fmt::format("{}; the field takes an integer from 0 to 0xFFFFFFFFFFFFFFFF", kOverflowedMessage));
  }
  if (value.is_number_float()) {
    where.Fail(field, fmt::format("{} is not an integer from 0 to 0xFFFFFFFFFFFFFFFF", Shown(value)));
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
      where.Fail(field, fmt::format("\"{}\" is not a number: write a JSON number or a \"0x...\" string", text));
    }
    uint64_t result = 0;
    const char* first = text.data() + 2;
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, result, 16);
    if (error == std::errc::result_out_of_range) where.Fail(field, fmt::format("\"{}\" does not fit in 64 bits", text));
    if (error != std::errc{} || end != last) where.Fail(field, fmt::format("\"{}\" is not a hexadecimal number", text));
    return result;
  }
  where.Fail(field, fmt::format("expected a number or a \"0x...\" string, got {}", Shown(value)));
}

uint64_t ReadNumberUpTo(const Where& where, std::string_view field, const Json& value, uint64_t max) {
  uint64_t number = ReadNumber(where, field, value);
  if (number > max) where.Fail(field, fmt::format("0x{:X} is out of range (0 to 0x{:X})", number, max));
  return number;
}

// An expected status: a number, a "0x..." string or a UEFI name such as "EFI_OUT_OF_RESOURCES".
uint64_t ReadStatus(const Where& where, std::string_view field, const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.rfind("EFI_", 0) == 0) {
      if (auto status = StatusFromName(text)) return *status;
      where.Fail(field, fmt::format("\"{}\" is not a UEFI status name", text));
    }
  }
  return ReadNumber(where, field, value);
}

// "41 48 43 49" or "41484349": two hexadecimal digits a byte, blanks allowed between bytes.
std::vector<uint8_t> ReadHexBytes(const Where& where, std::string_view field, const Json& value) {
  std::string text = ReadString(where, field, value);
  std::vector<uint8_t> bytes;
  size_t i = 0;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || digit(c) < 0 || digit(text[i + 1]) < 0) {
      where.Fail(field, fmt::format("expected two hexadecimal digits a byte at character {} of \"{}\"", i,
                                    text.size() > 40 ? text.substr(0, 37) + "..." : text));
    }
    bytes.push_back(static_cast<uint8_t>(digit(c) << 4 | digit(text[i + 1])));
    i += 2;
  }
  if (bytes.empty()) where.Fail(field, "holds no bytes");
  return bytes;
}

// A device's place: "bb:dd.f" or [bus, device, function], within what a bus can hold.
PciLocation ReadDeviceLocation(const Where& where, std::string_view field, const Json& value) {
  if (value.is_string()) {
    auto at = ParseLocationText(value.get_ref<const std::string&>());
    if (!at) RefuseOtherDomain(where, field, value.get_ref<const std::string&>());
    if (!at) {
      where.Fail(field, fmt::format("{} is not a location \"bb:dd.f\" or \"0000:bb:dd.f\" (device 00 to 1f, function 0 to 7)",
                                    Shown(value)));
    }
    return *at;
  }
  if (value.is_array() && value.size() == 3) {
    PciLocation at;
    at.bus = static_cast<uint8_t>(ReadNumberUpTo(where, fmt::format("{}[0] (bus)", field), value[0], 0xFF));
    at.device = static_cast<uint8_t>(
        ReadNumberUpTo(where, fmt::format("{}[1] (device)", field), value[1], kPciMaxDevice));
    at.function = static_cast<uint8_t>(
        ReadNumberUpTo(where, fmt::format("{}[2] (function)", field), value[2], kPciMaxFunction));
    return at;
  }
  where.Fail(field, fmt::format("expected \"bb:dd.f\" or [bus, device, function], got {}", Shown(value)));
}

// A location as a command carries it: any three bytes, or "absent" (0xFF in all three).
CommandLocation ReadCommandLocation(const Where& where, std::string_view field, const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "absent") return kAbsentLocation;
    auto at = ParseLocationText(text);
    if (!at) RefuseOtherDomain(where, field, text);
    if (!at) {
      where.Fail(field, fmt::format("\"{}\" is not a location: {} (device 00 to 1f and function 0 to 7 in the "
                                    "text form; a list takes any byte values)",
                                    text.size() > 40 ? text.substr(0, 37) + "..." : text, kLocationForms));
    }
    return {at->bus, at->device, at->function};
  }
  if (value.is_array() && value.size() == 3) {
    CommandLocation location{};
    for (size_t i = 0; i < 3; ++i) {
      location[i] = static_cast<uint8_t>(ReadNumberUpTo(where, fmt::format("{}[{}]", field, i), value[i], 0xFF));
    }
    return location;
  }
  where.Fail(field, fmt::format("{}, got {}", kLocationForms, Shown(value)));
}

}  // namespace s3sim::tool::schema
