// SPDX-License-Identifier: BSD-2-Clause
// The steps of a scenario, one reader per kind of step.
#include "tools/scenario/ScenarioSchema.h"

namespace s3sim::tool::schema {
namespace {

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
                                  "a \"smi-bytes\" step){}",
                                  command.size() > 40 ? command.substr(0, 37) + "..." : command,
                                  DidYouMean(command, {"AHCI", "IDE0", "UREG"})));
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
  CheckKeys(where, body, {"address", "table-offset", "bytes"}, "os-write.");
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
  if (body.is_string()) {
    where.Fail("expect", fmt::format("{}, got {}{}", kForms, Shown(body),
                                     DidYouMean(body.get_ref<const std::string&>(), {"restored"})));
  }
  if (!body.is_object()) where.Fail("expect", fmt::format("{}, got {}", kForms, Shown(body)));
  CheckKeys(where, body, {"records", "recorded", "back", "register", "resume"}, "expect.");
  if (body.size() - body.count(kCommentKey) != 1) where.Fail("expect", fmt::format("{}, got {}", kForms, Shown(body)));
  // The key and value are taken from an iterator that outlives them (an items() proxy would not).
  Json::const_iterator only = body.begin();
  if (only.key() == kCommentKey) ++only;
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
    where.Fail(field, fmt::format("\"{}\" is not \"ran\" or \"stopped\"{}", state, DidYouMean(state, {"ran", "stopped"})));
  }
  where.Fail(field, "unknown key (expected one of \"records\", \"recorded\", \"back\", \"register\", \"resume\")");
}

StepAction ReadLoadStep(const Where& where, const Json& step) {
  CheckKeys(where, step, {"load", "expect-status"});
  std::string what = ReadString(where, "load", step["load"]);
  if (what != "driver") {
    where.Fail("load", fmt::format("\"{}\" is not \"driver\"{}", what, DidYouMean(what, {"driver"})));
  }
  return LoadStep{ReadExpectStatus(where, step)};
}

// A step written as an object is keyed by its kind's name; a phase event is written as its name alone.
bool WrittenAsObject(StepKind kind) { return kind != StepKind::kPhase; }

StepAction ReadObjectStep(StepKind kind, const Where& where, const Json& step) {
  // Every kind that a scenario writes as an object needs its reader here.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
  switch (kind) {
    case StepKind::kLoad:
      return ReadLoadStep(where, step);
    case StepKind::kSmi:
      return ReadSmiStep(where, step);
    case StepKind::kSmiBytes:
      return ReadSmiBytesStep(where, step);
    case StepKind::kOsWrite:
      return ReadOsWriteStep(where, step);
    case StepKind::kExpect:
      return ReadExpectStep(where, step);
    case StepKind::kPhase:
      break;
  }
#pragma GCC diagnostic pop
  where.Fail("", fmt::format("a {} step is not written as an object", StepKindName(kind)));
}

// The kinds written as objects, and the list of them a message gives: "\"load\", \"smi\", ...".
std::vector<std::string_view> ObjectKindNames() {
  std::vector<std::string_view> names;
  for (StepKind kind : kStepKinds) {
    if (WrittenAsObject(kind)) names.push_back(StepKindName(kind));
  }
  return names;
}

std::string QuotedList(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::string_view name : names) text += fmt::format("{}\"{}\"", text.empty() ? "" : ", ", name);
  return text;
}

}  // namespace

Step ReadStep(const std::string& file, size_t index, const Json& value) {
  std::string place = fmt::format("steps[{}]", index);
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    for (const auto& phase : kPhaseNames) {
      if (phase.name == name) return Step{index, false, PhaseStep{phase.event}};
    }
    std::vector<std::string_view> phases;
    for (const auto& phase : kPhaseNames) phases.push_back(phase.name);
    Where(file, place).Fail("", fmt::format("\"{}\" is not a step (phase events: end-of-dxe, "
                                            "dxe-smm-ready-to-lock, smm-ready-to-lock, exit-boot-services, "
                                            "legacy-boot, s3-suspend, s3-resume, end-of-s3-resume){}",
                                            name.size() > 40 ? name.substr(0, 37) + "..." : name,
                                            DidYouMean(name, phases)));
  }
  if (!value.is_object()) {
    Where(file, place).Fail("", fmt::format("expected a phase name or an object, got {}", Shown(value)));
  }
  static const std::vector<std::string_view> kinds = ObjectKindNames();
  std::optional<StepKind> kind;
  for (StepKind candidate : kStepKinds) {
    if (!WrittenAsObject(candidate) || !value.contains(StepKindName(candidate))) continue;
    if (kind) {
      Where(file, place)
          .Fail(StepKindName(candidate),
                fmt::format("a step is one of {}; this one also has \"{}\"", QuotedList(kinds), StepKindName(*kind)));
    }
    kind = candidate;
  }
  if (!kind) {
    // A mistyped kind ("smii") is the key that comes close to one.
    std::string hint;
    for (const auto& [key, unused] : value.items()) {
      if (hint.empty() && key != kCommentKey) hint = DidYouMean(key, kinds);
    }
    Where(file, place).Fail("", "an object step needs one of " + QuotedList(kinds) + hint);
  }
  const Where where(file, fmt::format("{} ({})", place, StepKindName(*kind)));
  return Step{index, false, ReadObjectStep(*kind, where, value)};
}

}  // namespace s3sim::tool::schema
