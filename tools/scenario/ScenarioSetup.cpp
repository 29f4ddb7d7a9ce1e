// SPDX-License-Identifier: BSD-2-Clause
// The platform a scenario describes: the image, the buffer guard and the devices with their registers.
#include "tools/scenario/ScenarioSchema.h"

#include <filesystem>

namespace s3sim::tool::schema {
namespace {

// Matches the four names exactly, so another spelling or letter case ends in the failure below.
// ReadGuard calls this both for a bare string and for the "policy" key of an object; `where` and
// `field` differ between the two so that the message points at the form the file used.
GuardPolicy ReadGuardPolicy(const Where& where, std::string_view field, const Json& value) {
  std::string name = ReadString(where, field, value);
  if (name == "strict") return GuardPolicy::kStrict;
  if (name == "accept-all") return GuardPolicy::kAcceptAll;
  if (name == "absent") return GuardPolicy::kAbsent;
  if (name == "late") return GuardPolicy::kLate;
  where.Fail(field, fmt::format("\"{}\" is not one of \"strict\", \"accept-all\", \"absent\", \"late\"{}", name,
                                DidYouMean(name, {"strict", "accept-all", "absent", "late"})));
}

// The accepted names come from PciDeviceKindFromName, while the failure message spells them out by
// hand, so a new kind has to be added in both places.
PciDeviceKind ReadDeviceKind(const Where& where, const Json& value) {
  std::string name = ReadString(where, "kind", value);
  if (std::optional<PciDeviceKind> kind = PciDeviceKindFromName(name)) return *kind;
  where.Fail("kind", fmt::format("\"{}\" is not one of \"bridge\", \"ahci\", \"ide\", \"plain\"{}", name,
                                 DidYouMean(name, {"bridge", "ahci", "ide", "plain"})));
}

}  // namespace

ImageKind ReadImage(const Where& where, const Json& value) {
  std::string name = ReadString(where, "image", value);
  if (name == "efi") return ImageKind::kEfi;
  if (name == "host") return ImageKind::kHost;
  where.Fail("image", fmt::format("\"{}\" is not \"efi\" or \"host\"{}", name, DidYouMean(name, {"efi", "host"})));
}

// Takes two forms: a bare policy name, or an object whose "policy" and "refuse" are both optional.
// Whatever the file leaves out keeps the value a default GuardConfig has; a bare name therefore
// never adds a refused range.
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
      // Faults inside a range are reported under its own place, such as "guard.refuse[2]", with
      // "address" or "length" as the field.
      Where in_entry(file, "guard." + field);
      CheckKeys(in_entry, entry, {"address", "length"});
      AddressRange range;
      range.address = ReadNumber(in_entry, "address", Required(in_entry, entry, "address"));
      range.length = ReadNumber(in_entry, "length", Required(in_entry, entry, "length"));
      // This must come before the next check, which subtracts 1 from the length: a length of 0
      // would wrap to the largest 64-bit number and be reported as running past the end.
      if (range.length == 0) in_entry.Fail("length", "is 0: a refused range holds at least one byte");
      // Compares the distance to the last byte with the room above the address, because address +
      // length itself could wrap. For address 0xFFFFFFFFFFFFF000 the room is 0xFFF: length 0x1000
      // gives 0xFFF and is accepted, length 0x1001 gives 0x1000 and is refused.
      if (range.length - 1 > UINT64_MAX - range.address) {
        in_entry.Fail("length", "the range runs past the end of the 64-bit address space");
      }
      guard.refuse.push_back(range);
    }
  }
  return guard;
}

namespace {

// The keys of a register object, each read once: offset and width always, the others as `allowed` says.
struct RegisterFields {
  uint32_t offset = 0;
  // The register's width in bytes (1, 2 or 4), although the file gives it in bits.
  unsigned bytes = 1;
  // The optional fields keep "not given" apart from a given 0, which is a valid value, reset or
  // writable mask.
  std::optional<uint32_t> value;
  std::optional<uint32_t> reset;
  std::optional<uint32_t> writable;
  // Held in 64 bits so that a number too large for 32 is seen by the range check instead of being
  // cut short.
  std::optional<uint64_t> size;
};

// Shared by ReadRegister and ReadDevices, which differ in the keys they allow and in `shape`, the
// text that tells the user what was expected. `field` is the path of the object within `where` and
// prefixes every key in messages, as in "registers[3].width".
RegisterFields ReadRegisterFields(const Where& where, const std::string& field, const Json& value,
                                  std::initializer_list<std::string_view> allowed, std::string_view shape) {
  if (!value.is_object()) where.Fail(field, fmt::format("expected {}, got {}", shape, Shown(value)));
  auto sub = [&](std::string_view key) { return fmt::format("{}.{}", field, key); };
  CheckKeys(where, value, allowed, field + ".");
  auto required = [&](std::string_view key) -> const Json& {
    auto it = value.find(key);
    if (it == value.end()) where.Fail(sub(key), "missing");
    return *it;
  };
  RegisterFields fields;
  // The width is read and checked first, since the bounds, the alignment and the largest value
  // that fits all depend on it.
  uint64_t width = ReadNumber(where, sub("width"), required("width"));
  if (width != 8 && width != 16 && width != 32) where.Fail(sub("width"), fmt::format("{} is not 8, 16 or 32", width));
  fields.bytes = static_cast<unsigned>(width / 8);
  uint64_t offset = ReadNumber(where, sub("offset"), required("offset"));
  // The register must end inside the space, not just start there: 0xFFE is accepted with width 16
  // but refused with width 32, where the last possible offset is 0xFFC. Subtracting the width from
  // the limit, not adding it to the offset, keeps a huge 64-bit offset from wrapping, and the cast
  // to 32 bits below relies on this check.
  if (offset >= kPciConfigSize || offset > kPciConfigSize - fields.bytes) {
    where.Fail(sub("offset"), fmt::format("0x{:X} with width {} lies outside the 4 KiB configuration space",
                                          offset, width));
  }
  if (offset % fields.bytes != 0) {
    where.Fail(sub("offset"), fmt::format("0x{:X} is not aligned for a {}-bit register", offset, width));
  }
  fields.offset = static_cast<uint32_t>(offset);
  // For width 16 this is 0x10000 - 1 = 0xFFFF.
  const uint64_t max = width == 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
  // Reads an optional key and refuses a number wider than the register, so the cast to 32 bits
  // loses nothing. A missing key gives nullopt, not 0.
  auto fitting = [&](std::string_view key) -> std::optional<uint32_t> {
    const Json* given = Optional(value, key);
    if (given == nullptr) return std::nullopt;
    uint64_t number = ReadNumber(where, sub(key), *given);
    if (number > max) where.Fail(sub(key), fmt::format("0x{:X} does not fit in {} bits", number, width));
    return static_cast<uint32_t>(number);
  };
  fields.value = fitting("value");
  fields.reset = fitting("reset");
  fields.writable = fitting("writable");
  if (const Json* size = Optional(value, "size")) {
    fields.size = ReadNumber(where, sub("size"), *size);
    if (width != 32) where.Fail(sub("size"), "a size is for a 32-bit base address register");
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 0x2000 & 0x1FFF is
    // 0, while 0x3000 & 0x2FFF is 0x2000 and is refused. The upper limit also lets ReadDevices
    // narrow the size to 32 bits.
    if (*fields.size < 4 || *fields.size > (1ull << 31) || (*fields.size & (*fields.size - 1)) != 0) {
      where.Fail(sub("size"), fmt::format("{} is not a power of two from 4 to 0x80000000", *fields.size));
    }
  }
  return fields;
}

// A device's configuration: hex bytes from offset 0, or {"file": F, "at": L} for an lspci dump (the
// function at L, by default the device's own location) or a binary configuration file.
void ReadConfig(const Where& where, const std::string& base_dir, const Json& value, DeviceSpec& device) {
  if (value.is_string()) {
    device.config = ReadHexBytes(where, "config", value);
    if (device.config.size() > kPciConfigSize) {
      where.Fail("config", fmt::format("{} bytes: a function's configuration space holds at most {}",
                                       device.config.size(), kPciConfigSize));
    }
    device.config_from = "the scenario's hexadecimal bytes";
    return;
  }
  if (!value.is_object()) {
    where.Fail("config", fmt::format("expected hexadecimal bytes or {{\"file\": F, \"at\": L}}, got {}", Shown(value)));
  }
  // Faults in the object form are placed one level deeper, as in "devices[0] (00:1f.2): config".
  Where in_config(where.File(), where.Place() + ": config");
  CheckKeys(in_config, value, {"file", "at"});
  const std::string file = ReadString(in_config, "file", Required(in_config, value, "file"));
  if (file.empty()) in_config.Fail("file", "is empty");
  std::filesystem::path path(file);
  // A relative path is taken from the scenario's directory; with an empty base_dir it stays as
  // written and resolves against the working directory.
  if (path.is_relative() && !base_dir.empty()) path = std::filesystem::path(base_dir) / path;
  const Json* at_value = Optional(value, "at");
  // The default is the device's own location, so the caller must have set device.at before calling
  // this.
  const PciLocation at = at_value ? ReadDeviceLocation(in_config, "at", *at_value) : device.at;
  // A ConfigSourceError is turned into a scenario failure here, so the message also names the
  // scenario file and the device.
  try {
    ConfigFileContents contents = ReadConfigFile(path.string());
    if (contents.text) {
      const ConfigFunction& function = FindConfigFunction(contents.functions, at, path.string());
      device.config = function.bytes;
      device.config_from = fmt::format("{} ({}, line {})", path.string(), at.ToString(), function.line);
    } else {
      // Tests whether the file gave "at", not `at` itself, which has a value either way.
      if (at_value) {
        in_config.Fail("at", "a binary configuration file holds one function: \"at\" picks one of lspci text");
      }
      device.config = std::move(contents.bytes);
      device.config_from = path.string();
    }
  } catch (const ConfigSourceError& error) {
    in_config.Fail("", error.what());
  }
}

// The header layout the device's registers follow: its configuration's, else its kind's.
uint8_t HeaderLayout(const DeviceSpec& device) {
  constexpr size_t kHeaderType = 0x0E;
  // Bit 7 of the header type marks a multi-function device and is not part of the layout, so 0x81
  // counts as layout 1. A configuration of 14 bytes or fewer does not reach this byte, and the
  // kind decides instead.
  if (device.config.size() > kHeaderType) return device.config[kHeaderType] & 0x7F;
  return device.kind == PciDeviceKind::kBridge ? 1 : 0;
}

// A configuration too short to hold the header type passes, because HeaderLayout then answers from
// the same kind that `wanted` is derived from.
void CheckConfigFitsKind(const Where& where, const DeviceSpec& device) {
  if (device.config.empty() || device.kind == PciDeviceKind::kPlain) return;
  const uint8_t layout = HeaderLayout(device);
  const uint8_t wanted = device.kind == PciDeviceKind::kBridge ? 1 : 0;
  if (layout != wanted) {
    where.Fail("config", fmt::format("header type {} does not fit kind \"{}\" (a type {} header); \"plain\" takes any "
                                     "function",
                                     layout, PciDeviceKindName(device.kind), wanted));
  }
}

}  // namespace

RegisterSetting ReadRegister(const Where& where, const std::string& field, const Json& value) {
  RegisterFields fields = ReadRegisterFields(where, field, value, {"offset", "width", "value"},
                                             "{\"offset\": O, \"width\": 8 | 16 | 32, \"value\": V}");
  // ReadRegisterFields treats "value" as optional because a device's register may give only a
  // reset, a mask or a size; here it is required.
  if (!fields.value) where.Fail(field + ".value", "missing");
  return RegisterSetting{fields.offset, fields.bytes, *fields.value};
}

// Each device is read in a fixed order: location, kind, configuration, registers. Later steps use
// the earlier ones: messages name the location, the configuration is checked against the kind, and
// the base address registers follow from both.
std::vector<DeviceSpec> ReadDevices(const std::string& file, const std::string& base_dir, const Json& value) {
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
    CheckKeys(bare, entry, {"at", "kind", "config", "registers"});
    DeviceSpec device;
    device.at = ReadDeviceLocation(bare, "at", Required(bare, entry, "at"));
    Where where(file, fmt::format("{} ({})", place, device.at.ToString()));
    // Only devices already finished are in the list, so a device is never compared with itself,
    // and the later of two at one location is the one reported.
    for (const auto& other : devices) {
      if (other.at == device.at) where.Fail("at", "another device already sits at this location");
    }
    device.kind = ReadDeviceKind(where, Required(where, entry, "kind"));
    if (const Json* config = Optional(entry, "config")) {
      ReadConfig(where, base_dir, *config, device);
      CheckConfigFitsKind(where, device);
    }
    if (const Json* registers = Optional(entry, "registers")) {
      if (!registers->is_array()) where.Fail("registers", fmt::format("expected a list, got {}", Shown(*registers)));
      // Must follow the reading of "config", whose header type decides which offsets are base
      // address registers.
      const std::span<const uint32_t> bars = PciBarOffsets(HeaderLayout(device));
      // Runs parallel to device.registers. The indexes differ from the file's once an entry has no
      // value: if registers[0] gives only a size and registers[1] a value, device.registers[0]
      // belongs to value_entries[0] = 1.
      std::vector<size_t> value_entries;  // the entry of each register with a value, for messages
      for (size_t r = 0; r < registers->size(); ++r) {
        const std::string field = fmt::format("registers[{}]", r);
        RegisterFields fields = ReadRegisterFields(
            where, field, (*registers)[r], {"offset", "width", "value", "reset", "writable", "size"},
            "{\"offset\": O, \"width\": 8 | 16 | 32, \"value\": V} (or \"reset\", \"writable\", \"size\")");
        if (!fields.value && !fields.reset && !fields.writable && !fields.size) {
          where.Fail(field, "gives none of \"value\", \"reset\", \"writable\" and \"size\"");
        }
        // A size is accepted only at the offset of a base address register of this header layout,
        // and not at all for a plain function.
        if (fields.size && (device.kind == PciDeviceKind::kPlain ||
                            std::find(bars.begin(), bars.end(), fields.offset) == bars.end())) {
          where.Fail(field + ".size", fmt::format("0x{:02X} is not a base address register of this {} function",
                                                  fields.offset, PciDeviceKindName(device.kind)));
        }
        // One entry can feed both lists: its reset, mask and size go to the tuning, its value to
        // the registers. An entry with only a value adds no tuning.
        if (fields.reset || fields.writable || fields.size) {
          device.tuning.push_back(PciRegisterTuning{
              fields.offset, fields.bytes, fields.reset, fields.writable,
              fields.size ? std::optional<uint32_t>(static_cast<uint32_t>(*fields.size)) : std::nullopt});
        }
        if (fields.value) {
          const RegisterSetting setting{fields.offset, fields.bytes, *fields.value};
          // Two values for one byte: which the firmware wrote last is a guess the file should not leave.
          for (size_t earlier = 0; earlier < device.registers.size(); ++earlier) {
            const RegisterSetting& other = device.registers[earlier];
            // Two byte ranges overlap when each starts before the other ends. A 16-bit register at
            // 0x04 covers 0x04 and 0x05, so an 8-bit one at 0x05 clashes (5 < 6 and 4 < 6), while
            // one at 0x06 does not (6 < 6 fails). Only entries with a value are compared.
            if (setting.offset < other.offset + other.bytes && other.offset < setting.offset + setting.bytes) {
              where.Fail(field, fmt::format("register 0x{:02X} ({}-bit) is set twice: registers[{}] (0x{:02X}, "
                                            "{}-bit) already sets {}",
                                            setting.offset, setting.bytes * 8, value_entries[earlier], other.offset,
                                            other.bytes * 8,
                                            setting.offset == other.offset && setting.bytes == other.bytes
                                                ? "it"
                                                : "some of its bytes"));
            }
          }
          device.registers.push_back(setting);
          // Has to be pushed together with the setting above, or the clash message would name the
          // wrong entry.
          value_entries.push_back(r);
        }
      }
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace s3sim::tool::schema
