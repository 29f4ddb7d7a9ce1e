// The platform a scenario describes: the image, the buffer guard and the devices with their registers.
#include "tools/scenario/ScenarioSchema.h"

namespace s3sim::tool::schema {
namespace {

GuardPolicy ReadGuardPolicy(const Where& where, std::string_view field, const Json& value) {
  std::string name = ReadString(where, field, value);
  if (name == "strict") return GuardPolicy::kStrict;
  if (name == "accept-all") return GuardPolicy::kAcceptAll;
  if (name == "absent") return GuardPolicy::kAbsent;
  if (name == "late") return GuardPolicy::kLate;
  where.Fail(field, fmt::format("\"{}\" is not one of \"strict\", \"accept-all\", \"absent\", \"late\"{}", name,
                                DidYouMean(name, {"strict", "accept-all", "absent", "late"})));
}

PciDeviceKind ReadDeviceKind(const Where& where, const Json& value) {
  std::string name = ReadString(where, "kind", value);
  if (name == "bridge") return PciDeviceKind::kBridge;
  if (name == "ahci") return PciDeviceKind::kAhci;
  if (name == "ide") return PciDeviceKind::kIde;
  if (name == "plain") return PciDeviceKind::kPlain;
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

RegisterSetting ReadRegister(const Where& where, const std::string& field, const Json& value) {
  if (!value.is_object()) {
    where.Fail(field, fmt::format("expected {{\"offset\": O, \"width\": 8 | 16 | 32, \"value\": V}}, got {}",
                                  Shown(value)));
  }
  auto sub = [&](std::string_view key) { return fmt::format("{}.{}", field, key); };
  CheckKeys(where, value, {"offset", "width", "value"}, field + ".");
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
        const std::string field = fmt::format("registers[{}]", r);
        RegisterSetting setting = ReadRegister(where, field, (*registers)[r]);
        // Two settings of one byte: which the firmware wrote last is a guess the file should not leave.
        for (size_t earlier = 0; earlier < device.registers.size(); ++earlier) {
          const RegisterSetting& other = device.registers[earlier];
          if (setting.offset < other.offset + other.bytes && other.offset < setting.offset + setting.bytes) {
            where.Fail(field, fmt::format("register 0x{:02X} ({}-bit) is set twice: registers[{}] (0x{:02X}, "
                                          "{}-bit) already sets {}",
                                          setting.offset, setting.bytes * 8, earlier, other.offset, other.bytes * 8,
                                          setting.offset == other.offset && setting.bytes == other.bytes
                                              ? "it"
                                              : "some of its bytes"));
          }
        }
        device.registers.push_back(setting);
      }
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace s3sim::tool::schema
