#include "tools/ScenarioParser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <initializer_list>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/memory/PhysicalMemory.h"
#include "tools/FileIo.h"
#include "tools/StatusText.h"
#include "tools/TextEscape.h"

namespace s3sim::tool {
namespace {

using Json = nlohmann::json;

// Where in the file a value sits, for messages: the file, then "devices[1] (00:1f.2)" or "steps[4] (smi)".
class Where {
 public:
  Where(const std::string& file, std::string place) : file_(file), place_(std::move(place)) {}

  [[noreturn]] void Fail(std::string_view field, std::string_view what) const {
    std::string message = file_ + ": ";
    if (!place_.empty()) message += place_ + ": ";
    if (!field.empty()) message += std::string(field) + ": ";
    message += what;
    // Keys and values from the file appear in the message: none may break it over lines.
    throw ScenarioError(EscapeControls(message));
  }

 private:
  const std::string& file_;
  std::string place_;
};

// A number too large for a double is read as the largest double of its sign (see ParseScenario): every
// field refuses it like any other value it cannot take.
constexpr double kOverflowedNumber = std::numeric_limits<double>::max();
constexpr std::string_view kOverflowedText = "1.7976931348623157e308";
constexpr std::string_view kOverflowedMessage = "a number too large to read (it overflows a double)";

bool IsOverflowedNumber(const Json& value) {
  return value.is_number_float() && std::fabs(value.get<double>()) == kOverflowedNumber;
}

// A JSON value as it appears in the file, cut short so a message stays one line.
std::string Shown(const Json& value) {
  if (IsOverflowedNumber(value)) return std::string(kOverflowedMessage);
  std::string text = value.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

std::string KeyList(std::initializer_list<std::string_view> keys) {
  std::string list;
  for (auto key : keys) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\"", key);
  }
  return list;
}

void CheckKeys(const Where& where, const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      where.Fail(key, fmt::format("unknown key (expected one of {})", KeyList(allowed)));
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

std::optional<uint8_t> ParseHexField(std::string_view text, size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return static_cast<uint8_t>(value);
}

constexpr std::string_view kLocationForms = "expected \"bb:dd.f\", \"absent\" or [bus, device, function]";

// A device's place: "bb:dd.f" or [bus, device, function], within what a bus can hold.
PciLocation ReadDeviceLocation(const Where& where, std::string_view field, const Json& value) {
  if (value.is_string()) {
    auto at = ParseLocationText(value.get_ref<const std::string&>());
    if (!at) {
      where.Fail(field, fmt::format("{} is not a location \"bb:dd.f\" (device 00 to 1f, function 0 to 7)",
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

ImageKind ReadImage(const Where& where, const Json& value) {
  std::string name = ReadString(where, "image", value);
  if (name == "efi") return ImageKind::kEfi;
  if (name == "host") return ImageKind::kHost;
  where.Fail("image", fmt::format("\"{}\" is not \"efi\" or \"host\"", name));
}

GuardPolicy ReadGuardPolicy(const Where& where, std::string_view field, const Json& value) {
  std::string name = ReadString(where, field, value);
  if (name == "strict") return GuardPolicy::kStrict;
  if (name == "accept-all") return GuardPolicy::kAcceptAll;
  if (name == "absent") return GuardPolicy::kAbsent;
  if (name == "late") return GuardPolicy::kLate;
  where.Fail(field, fmt::format("\"{}\" is not one of \"strict\", \"accept-all\", \"absent\", \"late\"", name));
}

GuardConfig ReadGuard(const std::string& file, const Json& value) {
  Where where(file, "");
  GuardConfig guard;
  if (value.is_string()) {
    guard.policy = ReadGuardPolicy(where, "guard", value);
    return guard;
  }
  if (!value.is_object()) {
    where.Fail("guard", fmt::format("expected a policy name or {{\"policy\": ..., \"refuse\": [...]}}, got {}",
                                    Shown(value)));
  }
  Where in_guard(file, "guard");
  CheckKeys(in_guard, value, {"policy", "refuse"});
  if (const Json* policy = Optional(value, "policy")) guard.policy = ReadGuardPolicy(in_guard, "policy", *policy);
  if (const Json* refuse = Optional(value, "refuse")) {
    if (!refuse->is_array()) in_guard.Fail("refuse", fmt::format("expected a list, got {}", Shown(*refuse)));
    for (size_t i = 0; i < refuse->size(); ++i) {
      const Json& entry = (*refuse)[i];
      std::string field = fmt::format("refuse[{}]", i);
      if (!entry.is_object()) {
        in_guard.Fail(field, fmt::format("expected {{\"address\": A, \"length\": N}}, got {}", Shown(entry)));
      }
      Where in_entry(file, "guard." + field);
      CheckKeys(in_entry, entry, {"address", "length"});
      AddressRange range;
      range.address = ReadNumber(in_entry, "address", Required(in_entry, entry, "address"));
      range.length = ReadNumber(in_entry, "length", Required(in_entry, entry, "length"));
      if (range.length == 0) in_entry.Fail("length", "is 0: a refused range holds at least one byte");
      if (range.length - 1 > UINT64_MAX - range.address) {
        in_entry.Fail("length", "the range runs past the end of the 64-bit address space");
      }
      guard.refuse.push_back(range);
    }
  }
  return guard;
}

PciDeviceKind ReadDeviceKind(const Where& where, const Json& value) {
  std::string name = ReadString(where, "kind", value);
  if (name == "bridge") return PciDeviceKind::kBridge;
  if (name == "ahci") return PciDeviceKind::kAhci;
  if (name == "ide") return PciDeviceKind::kIde;
  if (name == "plain") return PciDeviceKind::kPlain;
  where.Fail("kind", fmt::format("\"{}\" is not one of \"bridge\", \"ahci\", \"ide\", \"plain\"", name));
}

RegisterSetting ReadRegister(const Where& where, const std::string& field, const Json& value) {
  if (!value.is_object()) {
    where.Fail(field, fmt::format("expected {{\"offset\": O, \"width\": 8 | 16 | 32, \"value\": V}}, got {}",
                                  Shown(value)));
  }
  auto sub = [&](std::string_view key) { return fmt::format("{}.{}", field, key); };
  for (const auto& [key, unused] : value.items()) {
    if (key != "offset" && key != "width" && key != "value") {
      where.Fail(sub(key), "unknown key (expected one of \"offset\", \"width\", \"value\")");
    }
  }
  auto required = [&](std::string_view key) -> const Json& {
    auto it = value.find(key);
    if (it == value.end()) where.Fail(sub(key), "missing");
    return *it;
  };
  RegisterSetting setting;
  uint64_t width = ReadNumber(where, sub("width"), required("width"));
  if (width != 8 && width != 16 && width != 32) where.Fail(sub("width"), fmt::format("{} is not 8, 16 or 32", width));
  setting.bytes = static_cast<unsigned>(width / 8);
  uint64_t offset = ReadNumber(where, sub("offset"), required("offset"));
  if (offset >= kPciConfigSize || offset > kPciConfigSize - setting.bytes) {
    where.Fail(sub("offset"), fmt::format("0x{:X} with width {} lies outside the 4 KiB configuration space",
                                          offset, width));
  }
  if (offset % setting.bytes != 0) {
    where.Fail(sub("offset"), fmt::format("0x{:X} is not aligned for a {}-bit register", offset, width));
  }
  setting.offset = static_cast<uint32_t>(offset);
  uint64_t max = width == 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
  uint64_t number = ReadNumber(where, sub("value"), required("value"));
  if (number > max) {
    where.Fail(sub("value"), fmt::format("0x{:X} does not fit in {} bits", number, width));
  }
  setting.value = static_cast<uint32_t>(number);
  return setting;
}

std::vector<DeviceSpec> ReadDevices(const std::string& file, const Json& value) {
  Where top(file, "");
  if (!value.is_array()) top.Fail("devices", fmt::format("expected a list, got {}", Shown(value)));
  std::vector<DeviceSpec> devices;
  for (size_t i = 0; i < value.size(); ++i) {
    const Json& entry = value[i];
    std::string place = fmt::format("devices[{}]", i);
    if (!entry.is_object()) {
      Where(file, place).Fail("", fmt::format("expected {{\"at\": ..., \"kind\": ...}}, got {}", Shown(entry)));
    }
    // Name the device by its location once that is known.
    Where bare(file, place);
    CheckKeys(bare, entry, {"at", "kind", "registers"});
    DeviceSpec device;
    device.at = ReadDeviceLocation(bare, "at", Required(bare, entry, "at"));
    Where where(file, fmt::format("{} ({})", place, device.at.ToString()));
    for (const auto& other : devices) {
      if (other.at == device.at) where.Fail("at", "another device already sits at this location");
    }
    device.kind = ReadDeviceKind(where, Required(where, entry, "kind"));
    if (const Json* registers = Optional(entry, "registers")) {
      if (!registers->is_array()) where.Fail("registers", fmt::format("expected a list, got {}", Shown(*registers)));
      for (size_t r = 0; r < registers->size(); ++r) {
        device.registers.push_back(ReadRegister(where, fmt::format("registers[{}]", r), (*registers)[r]));
      }
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

struct PhaseName {
  std::string_view name;
  PhaseEvent event;
};
constexpr PhaseName kPhaseNames[] = {
    {"end-of-dxe", PhaseEvent::kEndOfDxe},
    {"dxe-smm-ready-to-lock", PhaseEvent::kDxeSmmReadyToLock},
    {"smm-ready-to-lock", PhaseEvent::kSmmReadyToLock},
    {"exit-boot-services", PhaseEvent::kExitBootServices},
    {"legacy-boot", PhaseEvent::kLegacyBoot},
    {"s3-suspend", PhaseEvent::kS3Suspend},
    {"s3-resume", PhaseEvent::kS3Resume},
    {"end-of-s3-resume", PhaseEvent::kEndOfS3Resume},
};

std::optional<uint64_t> ReadExpectStatus(const Where& where, const Json& object) {
  if (const Json* status = Optional(object, "expect-status")) return ReadStatus(where, "expect-status", *status);
  return std::nullopt;
}

StepAction ReadSmiStep(const Where& where, const Json& step) {
  CheckKeys(where, step, {"smi", "bridge", "controller", "save-type", "expect-status"});
  SmiStep smi;
  std::string command = ReadString(where, "smi", step["smi"]);
  if (command == "AHCI") {
    smi.signature = kSignatureAhci;
  } else if (command == "IDE0") {
    smi.signature = kSignatureIde0;
  } else if (command == "UREG") {
    smi.signature = kSignatureUreg;
  } else {
    where.Fail("smi", fmt::format("\"{}\" is not one of \"AHCI\", \"IDE0\", \"UREG\" (other command words go in "
                                  "a \"smi-bytes\" step)",
                                  command.size() > 40 ? command.substr(0, 37) + "..." : command));
  }
  // The save commands need both locations spelled out ("absent" is a location); "UREG" reads neither.
  bool save_command = smi.signature != kSignatureUreg;
  if (const Json* bridge = save_command ? &Required(where, step, "bridge") : Optional(step, "bridge")) {
    smi.bridge = ReadCommandLocation(where, "bridge", *bridge);
  }
  if (const Json* controller = save_command ? &Required(where, step, "controller") : Optional(step, "controller")) {
    smi.controller = ReadCommandLocation(where, "controller", *controller);
  }
  if (const Json* save_type = Optional(step, "save-type")) {
    smi.save_type = static_cast<uint8_t>(ReadNumberUpTo(where, "save-type", *save_type, 0xFF));
  }
  smi.expect_status = ReadExpectStatus(where, step);
  return smi;
}

// The communication area holds the 24-byte header and the message.
constexpr uint64_t kMaxMessageBytes = kCommSize - 0x18;

StepAction ReadSmiBytesStep(const Where& where, const Json& step) {
  CheckKeys(where, step, {"smi-bytes", "size", "expect-status"});
  SmiBytesStep raw;
  raw.bytes = ReadHexBytes(where, "smi-bytes", step["smi-bytes"]);
  if (raw.bytes.size() > kMaxMessageBytes) {
    where.Fail("smi-bytes", fmt::format("{} bytes do not fit in the communication area (at most {})",
                                        raw.bytes.size(), kMaxMessageBytes));
  }
  raw.size = raw.bytes.size();
  if (const Json* size = Optional(step, "size")) {
    raw.size = ReadNumber(where, "size", *size);
    // A message length beyond the bytes placed would let the handler read memory the caller never
    // wrote; a real SMM core copies MessageLength bytes, so no caller can send that.
    if (raw.size > raw.bytes.size()) {
      where.Fail("size", fmt::format("{} is larger than the {} bytes given", raw.size, raw.bytes.size()));
    }
  }
  raw.expect_status = ReadExpectStatus(where, step);
  return raw;
}

StepAction ReadOsWriteStep(const Where& where, const Json& step) {
  CheckKeys(where, step, {"os-write"});
  const Json& body = step["os-write"];
  if (!body.is_object()) {
    where.Fail("os-write", fmt::format("expected {{\"address\": A | \"table-offset\": N, \"bytes\": \"..\"}}, got {}",
                                       Shown(body)));
  }
  for (const auto& [key, unused] : body.items()) {
    if (key != "address" && key != "table-offset" && key != "bytes") {
      where.Fail("os-write." + key, "unknown key (expected one of \"address\", \"table-offset\", \"bytes\")");
    }
  }
  OsWriteStep write;
  auto bytes = body.find("bytes");
  if (bytes == body.end()) where.Fail("os-write.bytes", "missing");
  write.bytes = ReadHexBytes(where, "os-write.bytes", *bytes);
  auto address = body.find("address");
  auto table_offset = body.find("table-offset");
  if ((address == body.end()) == (table_offset == body.end())) {
    where.Fail("os-write", "give exactly one of \"address\" and \"table-offset\"");
  }
  if (address != body.end()) {
    write.address = ReadNumber(where, "os-write.address", *address);
    if (write.bytes.size() - 1 > UINT64_MAX - *write.address) {
      where.Fail("os-write.address", "the write runs past the end of the 64-bit address space");
    }
  } else {
    // The table lies below 4 GiB; an offset beyond that cannot name a byte of it.
    write.table_offset = ReadNumberUpTo(where, "os-write.table-offset", *table_offset, 0xFFFFFFFF);
  }
  return write;
}

StepAction ReadExpectStep(const Where& where, const Json& step) {
  CheckKeys(where, step, {"expect"});
  const Json& body = step["expect"];
  if (body.is_string() && body.get_ref<const std::string&>() == "restored") return ExpectRestoredStep{};
  constexpr std::string_view kForms =
      "expected \"restored\" or one of {\"records\": N}, {\"recorded\": N}, {\"back\": L}, {\"register\": {...}}, "
      "{\"resume\": \"ran\" | \"stopped\"}";
  if (!body.is_object() || body.size() != 1) where.Fail("expect", fmt::format("{}, got {}", kForms, Shown(body)));
  // The key and value are taken from an iterator that outlives them (an items() proxy would not).
  const Json::const_iterator only = body.begin();
  const std::string& key = only.key();
  const Json& value = only.value();
  const std::string field = "expect." + key;
  if (key == "records") return ExpectRecordsStep{ReadNumber(where, field, value)};
  if (key == "recorded") return ExpectRecordedStep{ReadNumber(where, field, value)};
  if (key == "back") return ExpectBackStep{ReadDeviceLocation(where, field, value)};
  if (key == "register") {
    if (!value.is_object()) {
      where.Fail(field, fmt::format("expected {{\"at\": L, \"offset\": O, \"width\": W, \"value\": V}}, got {}",
                                    Shown(value)));
    }
    auto at = value.find("at");
    if (at == value.end()) where.Fail(field + ".at", "missing");
    ExpectRegisterStep expect;
    expect.at = ReadDeviceLocation(where, field + ".at", *at);
    Json rest = value;
    rest.erase("at");
    expect.reg = ReadRegister(where, field, rest);
    return expect;
  }
  if (key == "resume") {
    std::string state = ReadString(where, field, value);
    if (state == "ran") return ExpectResumeStep{true};
    if (state == "stopped") return ExpectResumeStep{false};
    where.Fail(field, fmt::format("\"{}\" is not \"ran\" or \"stopped\"", state));
  }
  where.Fail(field, "unknown key (expected one of \"records\", \"recorded\", \"back\", \"register\", \"resume\")");
}

Step ReadStep(const std::string& file, size_t index, const Json& value) {
  std::string place = fmt::format("steps[{}]", index);
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    for (const auto& phase : kPhaseNames) {
      if (phase.name == name) return Step{index, false, PhaseStep{phase.event}};
    }
    Where(file, place).Fail("", fmt::format("\"{}\" is not a step (phase events: end-of-dxe, "
                                            "dxe-smm-ready-to-lock, smm-ready-to-lock, exit-boot-services, "
                                            "legacy-boot, s3-suspend, s3-resume, end-of-s3-resume)",
                                            name.size() > 40 ? name.substr(0, 37) + "..." : name));
  }
  constexpr std::string_view kKinds[] = {"load", "smi", "smi-bytes", "os-write", "expect"};
  if (!value.is_object()) {
    Where(file, place).Fail("", fmt::format("expected a phase name or an object, got {}", Shown(value)));
  }
  std::string_view kind;
  for (auto candidate : kKinds) {
    if (!value.contains(candidate)) continue;
    if (!kind.empty()) {
      Where(file, place).Fail(candidate, fmt::format("a step is one of \"load\", \"smi\", \"smi-bytes\", "
                                                     "\"os-write\", \"expect\"; this one also has \"{}\"",
                                                     kind));
    }
    kind = candidate;
  }
  if (kind.empty()) {
    Where(file, place).Fail("", "an object step needs one of \"load\", \"smi\", \"smi-bytes\", \"os-write\", "
                                "\"expect\"");
  }
  Where where(file, fmt::format("{} ({})", place, kind));
  if (kind == "load") {
    CheckKeys(where, value, {"load", "expect-status"});
    std::string what = ReadString(where, "load", value["load"]);
    if (what != "driver") where.Fail("load", fmt::format("\"{}\" is not \"driver\"", what));
    return Step{index, false, LoadStep{ReadExpectStatus(where, value)}};
  }
  if (kind == "smi") return Step{index, false, ReadSmiStep(where, value)};
  if (kind == "smi-bytes") return Step{index, false, ReadSmiBytesStep(where, value)};
  if (kind == "os-write") return Step{index, false, ReadOsWriteStep(where, value)};
  return Step{index, false, ReadExpectStep(where, value)};
}

// No scenario nests deeper than a handful of levels; a file that does is refused before anything walks it
// (printing or freeing a value nested a million deep would exhaust the stack).
constexpr int kMaxNesting = 16;

// Reads the text once without building anything, for what the value tree cannot tell: nlohmann keeps the
// last of two equal keys without a word, and a scenario with two "kind"s in one device is a mistake; a value
// nested deeper than kMaxNesting is refused before a tree of it is built; and a text that is not JSON is
// refused with the reader's own message. (A parse that builds the tree through a callback does the first
// two as well, but nlohmann then searches the enclosing list for discarded values at the end of every
// element, which makes a scenario of n steps cost n squared to read.)
struct ParseWatcher {
  std::vector<std::set<std::string>> open_objects;  // the keys of each open object, up to kMaxNesting deep
  int open = 0;                                     // lists and objects open around the next value
  std::optional<std::string> duplicate;
  bool too_deep = false;
  std::optional<std::string> error;  // the reader's message for a text that is not JSON
  bool overflow = false;             // the error is a number that overflows a double (nlohmann's 406)

  bool Value() {
    too_deep = too_deep || open > kMaxNesting;
    return true;
  }
  bool Open(bool object) {
    Value();
    if (object && open <= kMaxNesting) open_objects.emplace_back();
    ++open;
    return true;
  }
  bool Close(bool object) {
    --open;
    if (object && open <= kMaxNesting && !open_objects.empty()) open_objects.pop_back();
    return true;
  }

  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(Json::number_integer_t) { return Value(); }
  bool number_unsigned(Json::number_unsigned_t) { return Value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Value(); }
  bool string(Json::string_t&) { return Value(); }
  bool binary(Json::binary_t&) { return Value(); }
  bool start_object(std::size_t) { return Open(true); }
  bool end_object() { return Close(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(false); }
  bool key(Json::string_t& name) {
    Value();
    if (open <= kMaxNesting && !open_objects.empty() && !open_objects.back().insert(name).second && !duplicate) {
      duplicate = name;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
    error = failure.what();
    overflow = failure.id == 406;
    return false;
  }
};

// The text with every number that overflows a double (1e400) written as the largest double of its sign.
// nlohmann refuses such a number where it reads it, with no word of where in the scenario it sits; read
// this way, the field that holds it refuses it with the file, step and field like every other bad value.
// Only numbers outside strings are looked at; the text is otherwise unchanged.
std::string ClampOverflowingNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && (std::string_view("0123456789.eE+-").find(text[end]) != std::string_view::npos)) ++end;
    const std::string token(text.substr(i, end - i));
    const double value = std::strtod(token.c_str(), nullptr);
    if (std::isinf(value)) {
      if (value < 0) out += '-';
      out.append(kOverflowedText);
    } else {
      out += token;
    }
    i = end;
  }
  return out;
}

// Watches the whole text; nothing is built unless it reads as JSON, no deeper than kMaxNesting.
ParseWatcher WatchJson(std::string_view text) {
  ParseWatcher watcher;
  Json::sax_parse(text.begin(), text.end(), &watcher);
  return watcher;
}

}  // namespace

const char* PhaseEventName(PhaseEvent event) {
  for (const auto& phase : kPhaseNames) {
    if (phase.event == event) return phase.name.data();
  }
  return "unknown";
}

std::optional<PciLocation> ParseLocationText(std::string_view text) {
  size_t colon = text.find(':');
  size_t dot = text.find('.');
  if (colon == std::string_view::npos || dot == std::string_view::npos || dot < colon) return std::nullopt;
  auto bus = ParseHexField(text.substr(0, colon), 2);
  auto device = ParseHexField(text.substr(colon + 1, dot - colon - 1), 2);
  auto function = ParseHexField(text.substr(dot + 1), 1);
  if (!bus || !device || !function || *device > kPciMaxDevice || *function > kPciMaxFunction) return std::nullopt;
  return PciLocation{*bus, *device, *function};
}

Scenario ParseScenario(std::string_view text, const std::string& file) {
  Where top(file, "");
  // The JSON reader takes a NUL byte for the end of the text and would drop whatever follows it unread.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    top.Fail("", fmt::format("a NUL byte at offset {}: a scenario is text", nul));
  }
  std::string clamped;
  ParseWatcher watcher = WatchJson(text);
  if (watcher.overflow) {
    // A number that overflows a double (nlohmann's error 406): read again with such numbers clamped.
    clamped = ClampOverflowingNumbers(text);
    text = clamped;
    watcher = WatchJson(text);
  }
  if (watcher.error) {
    // "[json.exception.parse_error.101] parse error at line 3, column 7: ..." without the library's tag.
    std::string what = *watcher.error;
    if (auto tag_end = what.find("] "); what.rfind("[json.exception", 0) == 0 && tag_end != std::string::npos) {
      what = what.substr(tag_end + 2);
    }
    top.Fail("", "not valid JSON: " + what);
  }
  if (watcher.too_deep) top.Fail("", fmt::format("values nested deeper than {} levels", kMaxNesting));
  if (watcher.duplicate) top.Fail(*watcher.duplicate, "the key appears twice in one object");
  const Json root = Json::parse(text.begin(), text.end());
  if (!root.is_object()) top.Fail("", fmt::format("expected a JSON object at the top, got {}", Shown(root)));
  CheckKeys(top, root, {"description", "image", "guard", "pcd", "devices", "steps"});

  Scenario scenario;
  scenario.file = file;
  if (const Json* description = Optional(root, "description")) {
    scenario.description = ReadString(top, "description", *description);
  }
  if (const Json* image = Optional(root, "image")) scenario.image = ReadImage(top, *image);
  if (const Json* guard = Optional(root, "guard")) scenario.guard = ReadGuard(file, *guard);
  if (const Json* pcd = Optional(root, "pcd")) {
    if (!pcd->is_boolean()) top.Fail("pcd", fmt::format("expected true or false, got {}", Shown(*pcd)));
    scenario.pcd = pcd->get<bool>();
  }
  if (const Json* devices = Optional(root, "devices")) scenario.devices = ReadDevices(file, *devices);

  const Json& steps = Required(top, root, "steps");
  if (!steps.is_array()) top.Fail("steps", fmt::format("expected a list, got {}", Shown(steps)));
  bool has_load = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    Step step = ReadStep(file, i, steps[i]);
    has_load = has_load || std::holds_alternative<LoadStep>(step.action);
    scenario.steps.push_back(std::move(step));
  }
  // Without a load step the driver is loaded before everything else.
  if (!has_load) scenario.steps.insert(scenario.steps.begin(), Step{0, true, LoadStep{}});
  return scenario;
}

Scenario LoadScenarioFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadFileBytes(path, kMaxScenarioFileBytes);
  } catch (const ToolError& error) {
    throw ScenarioError(error.what());
  }
  return ParseScenario(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
}

}  // namespace s3sim::tool
