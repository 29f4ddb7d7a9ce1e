// SPDX-License-Identifier: BSD-2-Clause
// The scenario parser: a well-formed file comes back whole, and every malformed one is refused with a
// message that names the file, the device or step, and the field, before anything runs.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tools/scenario/ScenarioParser.h"

namespace s3sim::tool {
namespace {

// Turns in-memory text into a Scenario under the fixed file name t.json. The refusal tests rely on
// that name: they look for it at the front of the error, so changing it here means changing their
// expectations too. ParseScenario reports a refusal by throwing ScenarioError, which passes
// straight through, so a test that expects success fails on the exception and a test that expects
// refusal catches it.
Scenario Parse(const std::string& text) { return ParseScenario(text, "t.json"); }

// Feeds in one scenario that uses the different spellings side by side, then checks the parsed
// structure field by field. Later checks pick steps by position, so a step inserted into the text
// shifts the indices below it.
TEST(ScenarioParser, ReadsEveryFieldOfAWellFormedScenario) {
  // Numbers appear both as JSON numbers and as "0x" strings, and locations both as "bb:dd.f" text
  // and as three-number lists, so both readers of each are exercised. The offset 146 is 0x92,
  // which is even and therefore aligned for its 16-bit register.
  Scenario scenario = Parse(R"({
    "description": "all of it",
    "image": "host",
    "guard": {"policy": "accept-all", "refuse": [{"address": "0x30000000", "length": 16}]},
    "devices": [
      {"at": "00:1c.0", "kind": "bridge", "registers": [{"offset": "0x1C", "width": 8, "value": "0x20"}]},
      {"at": [1, 0, 0], "kind": "ahci", "registers": [{"offset": 146, "width": 16, "value": 65535}]}
    ],
    "steps": [
      {"load": "driver", "expect-status": "EFI_SUCCESS"},
      "end-of-dxe",
      {"smi": "AHCI", "bridge": "00:1c.0", "controller": [1, "0x21", 9], "save-type": 2,
       "expect-status": "0x8000000000000009"},
      {"smi": "UREG"},
      {"smi-bytes": "41 48 43 49 00", "size": 4, "expect-status": 0},
      {"os-write": {"table-offset": "0x0D", "bytes": "ffff"}},
      {"os-write": {"address": "0x10000000", "bytes": "00"}},
      "s3-suspend", "s3-resume",
      {"expect": "restored"},
      {"expect": {"records": 9}},
      {"expect": {"recorded": 0}}, {"expect": {"back": "00:17.0"}}, {"expect": {"resume": "stopped"}},
      {"expect": {"register": {"at": [1, 0, 0], "offset": "0x24", "width": 32, "value": "0xFE000000"}}}
    ]})");

  // The top-level settings all differ from what an omitted key gives (the host image instead of
  // EFI, accept-all instead of strict), so a parser that ignored these keys would fail here.
  EXPECT_EQ(scenario.description, "all of it");
  EXPECT_EQ(scenario.image, ImageKind::kHost);
  EXPECT_EQ(scenario.guard.policy, GuardPolicy::kAcceptAll);
  // ASSERT rather than EXPECT, because the next lines index element 0 and reading it from an empty
  // list would be undefined behaviour.
  ASSERT_EQ(scenario.guard.refuse.size(), 1u);
  EXPECT_EQ(scenario.guard.refuse[0].address, 0x30000000u);
  EXPECT_EQ(scenario.guard.refuse[0].length, 16u);

  // The count must hold before devices[0] and devices[1] are read. The order checked below is the
  // order in the file.
  ASSERT_EQ(scenario.devices.size(), 2u);
  // Both parts of the text form are hexadecimal: "1c" becomes device 0x1c, which is 28 in decimal.
  EXPECT_EQ(scenario.devices[0].at, (PciLocation{0, 0x1c, 0}));
  EXPECT_EQ(scenario.devices[0].kind, PciDeviceKind::kBridge);
  ASSERT_EQ(scenario.devices[0].registers.size(), 1u);
  EXPECT_EQ(scenario.devices[0].registers[0].offset, 0x1Cu);
  // The file gives widths in bits and the parsed register holds bytes, so width 8 becomes 1 here,
  // 16 becomes 2 for the second device, and 32 becomes 4 in the register expectation at the end.
  EXPECT_EQ(scenario.devices[0].registers[0].bytes, 1u);
  EXPECT_EQ(scenario.devices[0].registers[0].value, 0x20u);
  EXPECT_EQ(scenario.devices[1].at, (PciLocation{1, 0, 0}));
  EXPECT_EQ(scenario.devices[1].registers[0].bytes, 2u);
  // 65535 is the largest value 16 bits can hold, so this sits on the accepted edge of the range
  // check. The malformed cases cover the other side, such as 256 in an 8-bit register.
  EXPECT_EQ(scenario.devices[1].registers[0].value, 0xFFFFu);

  // The file has a load step, so no implicit one is added.
  ASSERT_EQ(scenario.steps.size(), 15u);
  // A load written in the file is not marked implicit; that flag is for the one the parser adds
  // itself.
  EXPECT_FALSE(scenario.steps[0].implicit);
  // The status name is resolved to its number while parsing: EFI_SUCCESS is 0. std::get also
  // checks the kind of step, since it throws std::bad_variant_access when the variant holds
  // another alternative.
  EXPECT_EQ(std::get<LoadStep>(scenario.steps[0].action).expect_status, 0u);
  // A bare string in the list becomes a PhaseStep, with the word mapped to its event.
  EXPECT_EQ(std::get<PhaseStep>(scenario.steps[1].action).event, PhaseEvent::kEndOfDxe);

  // The save command is the one step here that sets both locations, the save type and the status,
  // so each is checked apart from its default.
  const auto& smi = std::get<SmiStep>(scenario.steps[2].action);
  EXPECT_EQ(smi.signature, kSignatureAhci);
  // Command locations have a type of their own, CommandLocation, apart from the PciLocation used
  // for devices. The two accept different ranges: a device entry with function 8 is refused, while
  // the controller below keeps function 9.
  EXPECT_EQ(smi.bridge, (CommandLocation{0, 0x1c, 0}));
  EXPECT_EQ(smi.controller, (CommandLocation{1, 0x21, 9}));  // a list takes bytes no bus can hold
  // 2 is chosen because 1 is what an omitted save-type gives, so the check tells a value that was
  // read from one that was defaulted.
  EXPECT_EQ(smi.save_type, 2);
  // A status can be given as a number instead of a name. UEFI error codes set the top bit, so on
  // 64-bit the value needs all 64 bits and would be damaged by a signed or double conversion on
  // the way.
  EXPECT_EQ(smi.expect_status, 0x8000000000000009u);

  // UREG may leave out the locations that AHCI must give. The missing bridge is stored as
  // kAbsentLocation, the same value the word "absent" produces, so code using the step has one
  // form to handle.
  const auto& ureg = std::get<SmiStep>(scenario.steps[3].action);
  EXPECT_EQ(ureg.signature, kSignatureUreg);
  EXPECT_EQ(ureg.bridge, kAbsentLocation);

  // Five bytes are given with a size of 4. The parser keeps all five and stores the size
  // separately, so a step can state a length shorter than its data. The opposite, a size above the
  // byte count, is refused.
  const auto& raw = std::get<SmiBytesStep>(scenario.steps[4].action);
  EXPECT_EQ(raw.bytes, (std::vector<uint8_t>{0x41, 0x48, 0x43, 0x49, 0x00}));
  EXPECT_EQ(raw.size, 4u);

  // The two os-write steps cover the two ways to name a target, a table offset and an absolute
  // address. A step gives exactly one of them; both together is one of the malformed cases.
  EXPECT_EQ(std::get<OsWriteStep>(scenario.steps[5].action).table_offset, 0x0Du);
  EXPECT_EQ(std::get<OsWriteStep>(scenario.steps[6].action).address, 0x10000000u);
  EXPECT_EQ(std::get<PhaseStep>(scenario.steps[7].action).event, PhaseEvent::kS3Suspend);
  // This expectation has no argument in the file, so holding the right alternative is all there is
  // to check.
  EXPECT_TRUE(std::holds_alternative<ExpectRestoredStep>(scenario.steps[9].action));
  // "records" and "recorded" are separate expectations that differ by one letter and carry the
  // same kind of number. Using 9 and 0, and checking the variant type of each, shows that neither
  // is taken for the other.
  EXPECT_EQ(std::get<ExpectRecordsStep>(scenario.steps[10].action).records, 9u);
  EXPECT_EQ(std::get<ExpectRecordedStep>(scenario.steps[11].action).records, 0u);
  // "back" names a device, so it yields a PciLocation and follows the strict device ranges, not
  // the loose ones of a command. Location 00:17.0 is not in the device list, and parsing accepts
  // it all the same.
  EXPECT_EQ(std::get<ExpectBackStep>(scenario.steps[12].action).at, (PciLocation{0, 0x17, 0}));
  // The words "ran" and "stopped" are reduced to one boolean, so "stopped" reads back as false.
  EXPECT_FALSE(std::get<ExpectResumeStep>(scenario.steps[13].action).ran);
  // The expected register has the same offset, bytes and value members as a device's register,
  // nested in reg beside the location it is read from.
  const auto& reg = std::get<ExpectRegisterStep>(scenario.steps[14].action);
  EXPECT_EQ(reg.at, (PciLocation{1, 0, 0}));
  EXPECT_EQ(reg.reg.offset, 0x24u);
  EXPECT_EQ(reg.reg.bytes, 4u);
  EXPECT_EQ(reg.reg.value, 0xFE000000u);
}

// Leaves out the optional keys and checks what the parser fills in. The file writes two steps and
// no load, so the parser puts a load in front and the result has three.
TEST(ScenarioParser, DefaultsAndTheImplicitFirstLoad) {
  // "ff:1f.7" is the highest location the text form allows: bus 255, device 31, function 7. The
  // hex in "4148 4349" shows that a space between bytes is optional.
  Scenario scenario = Parse(R"({"steps": [{"smi": "IDE0", "bridge": "absent", "controller": "ff:1f.7"},
                                          {"smi-bytes": "4148 4349"}]})");
  EXPECT_EQ(scenario.image, ImageKind::kEfi);
  EXPECT_EQ(scenario.guard.policy, GuardPolicy::kStrict);
  EXPECT_TRUE(scenario.pcd);
  ASSERT_EQ(scenario.steps.size(), 3u);
  // The added load carries the implicit flag, which sets it apart from one the user wrote. From
  // here on, a step's position in the vector is one more than its position in the file.
  EXPECT_TRUE(scenario.steps[0].implicit);
  EXPECT_TRUE(std::holds_alternative<LoadStep>(scenario.steps[0].action));
  const auto& smi = std::get<SmiStep>(scenario.steps[1].action);
  // With no "save-type" key the value is 1.
  EXPECT_EQ(smi.save_type, 1);
  EXPECT_EQ(smi.bridge, kAbsentLocation);
  EXPECT_EQ(smi.controller, (CommandLocation{0xff, 0x1f, 7}));
  // Without "expect-status" the field stays empty instead of becoming EFI_SUCCESS, which keeps
  // "nothing stated" distinct from "success expected".
  EXPECT_FALSE(smi.expect_status.has_value());
  // The step sits at position 1 in the vector but its index is 0, as written in the file. Messages
  // such as "steps[0] (smi)" would otherwise be off by one whenever a load had been added.
  EXPECT_EQ(scenario.steps[1].index, 0u);  // file positions are kept for messages
  EXPECT_EQ(std::get<SmiBytesStep>(scenario.steps[2].action).size, 4u);  // size defaults to the byte count

  // A plain string for "guard" is shorthand for an object holding just the policy. These inputs
  // also show that an empty step list is accepted, whereas a missing one is refused.
  EXPECT_EQ(Parse(R"({"guard": "late", "steps": []})").guard.policy, GuardPolicy::kLate);
  EXPECT_EQ(Parse(R"({"guard": "absent", "steps": []})").guard.policy, GuardPolicy::kAbsent);
  // Both switches are tested with false, because true is what "pcd" gives when omitted and would
  // prove nothing.
  EXPECT_FALSE(Parse(R"({"pcd": false, "steps": []})").pcd);
  EXPECT_FALSE(Parse(R"({"smm-access": false, "steps": []})").smm_access);
}

// One row of the table below: a broken scenario and the text its error must contain. A new case
// needs only a new row, with no test code.
struct MalformedCase {
  const char* fault;  // the mistake in the file
  // A C string ends at its first NUL, so a scenario with an embedded NUL byte cannot be written as
  // a row. Those inputs have their own test further down.
  const char* text;
  const char* message;  // what the error must say after "t.json: "
  // GoogleTest finds this by argument-dependent lookup and uses it to print the parameter. Without
  // it the struct would be shown as raw bytes, here mostly pointer values that tell a reader
  // nothing.
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.fault; }
};

// Each case is one mistake a hand-written scenario can hold; the message must point at it.
const MalformedCase kMalformed[] = {
    {"truncated JSON", R"({"steps": [)", "not valid JSON: parse error at line 1, column 12"},
    {"top level not an object", R"([])", "expected a JSON object at the top, got []"},
    {"unknown top-level key", R"({"steps": [], "stepz": 1})", "stepz: unknown key"},
    {"a key given twice", R"({"steps": [], "steps": []})", "steps: the key appears twice in one object"},
    {"no steps", R"({})", "steps: missing"},
    {"steps not a list", R"({"steps": "s3-resume"})", "steps: expected a list"},
    {"unknown image", R"({"image": "elf", "steps": []})", "image: \"elf\" is not \"efi\" or \"host\""},
    {"pcd not a boolean", R"({"pcd": 0, "steps": []})", "pcd: expected true or false, got 0"},
    {"smm-access not a boolean", R"({"smm-access": "no", "steps": []})", "smm-access: expected true or false, got \"no\""},
    {"unknown guard policy", R"({"guard": "lax", "steps": []})", "guard: \"lax\" is not one of"},
    {"guard object key", R"({"guard": {"polcy": "strict"}, "steps": []})", "guard: polcy: unknown key"},
    {"empty refused range", R"({"guard": {"refuse": [{"address": 0, "length": 0}]}, "steps": []})",
     "guard.refuse[0]: length: is 0"},
    {"refused range past 2^64", R"({"guard": {"refuse": [{"address": "0xFFFFFFFFFFFFFFFF", "length": 2}]}, "steps": []})",
     "guard.refuse[0]: length: the range runs past the end"},
    {"device number out of range", R"({"devices": [{"at": "00:20.0", "kind": "ahci"}], "steps": []})",
     "devices[0]: at: \"00:20.0\" is not a location"},
    {"function out of range in a list", R"({"devices": [{"at": [0, 1, 8], "kind": "ahci"}], "steps": []})",
     "devices[0]: at[2] (function): 0x8 is out of range (0 to 0x7)"},
    {"device at absent", R"({"devices": [{"at": "absent", "kind": "ahci"}], "steps": []})",
     "devices[0]: at: \"absent\" is not a location"},
    {"unknown device kind", R"({"devices": [{"at": "00:01.0", "kind": "nvme"}], "steps": []})",
     "devices[0] (00:01.0): kind: \"nvme\" is not one of"},
    {"two devices at one place",
     R"({"devices": [{"at": "00:01.0", "kind": "ahci"}, {"at": [0, 1, 0], "kind": "ide"}], "steps": []})",
     "devices[1] (00:01.0): at: another device already sits at this location"},
    {"register width", R"({"devices": [{"at": "00:01.0", "kind": "plain",
        "registers": [{"offset": 0, "width": 12, "value": 0}]}], "steps": []})",
     "devices[0] (00:01.0): registers[0].width: 12 is not 8, 16 or 32"},
    {"register past the configuration space", R"({"devices": [{"at": "00:01.0", "kind": "plain",
        "registers": [{"offset": "0xFFE", "width": 32, "value": 0}]}], "steps": []})",
     "registers[0].offset: 0xFFE with width 32 lies outside the 4 KiB configuration space"},
    {"register misaligned", R"({"devices": [{"at": "00:01.0", "kind": "plain",
        "registers": [{"offset": "0x91", "width": 16, "value": 0}]}], "steps": []})",
     "registers[0].offset: 0x91 is not aligned for a 16-bit register"},
    {"value wider than the register", R"({"devices": [{"at": "00:01.0", "kind": "plain",
        "registers": [{"offset": 4, "width": 8, "value": 256}]}], "steps": []})",
     "registers[0].value: 0x100 does not fit in 8 bits"},
    {"register key", R"({"devices": [{"at": "00:01.0", "kind": "plain",
        "registers": [{"offset": 4, "width": 8, "value": 1, "mask": 1}]}], "steps": []})",
     "registers[0].mask: unknown key"},
    {"location in another domain", R"({"devices": [{"at": "0001:00:1f.2", "kind": "ahci"}], "steps": []})",
     "devices[0]: at: \"0001:00:1f.2\" lies in domain 0001: this platform has one PCI segment, 0000"},
    {"command location in another domain",
     R"({"steps": [{"smi": "AHCI", "bridge": "absent", "controller": "10000:e0:17.0"}]})",
     "steps[0] (smi): controller: \"10000:e0:17.0\" lies in domain 10000"},
    {"register that sets nothing", R"({"devices": [{"at": "00:01.0", "kind": "ahci",
        "registers": [{"offset": 4, "width": 16}]}], "steps": []})",
     "devices[0] (00:01.0): registers[0]: gives none of \"value\", \"reset\", \"writable\" and \"size\""},
    {"reset wider than the register", R"({"devices": [{"at": "00:01.0", "kind": "ahci",
        "registers": [{"offset": 4, "width": 16, "reset": "0x10000"}]}], "steps": []})",
     "registers[0].reset: 0x10000 does not fit in 16 bits"},
    {"size of no base address register", R"({"devices": [{"at": "00:01.0", "kind": "bridge",
        "registers": [{"offset": "0x18", "width": 32, "size": 16}]}], "steps": []})",
     "registers[0].size: 0x18 is not a base address register of this bridge function"},
    {"size not a power of two", R"({"devices": [{"at": "00:01.0", "kind": "ahci",
        "registers": [{"offset": "0x24", "width": 32, "size": 3000}]}], "steps": []})",
     "registers[0].size: 3000 is not a power of two from 4 to 0x80000000"},
    {"config of odd hex digits", R"({"devices": [{"at": "00:01.0", "kind": "ahci", "config": "86 8"}], "steps": []})",
     "devices[0] (00:01.0): config: expected two hexadecimal digits a byte at character 3"},
    {"config of a bridge for a controller", R"({"devices": [{"at": "00:01.0", "kind": "ahci",
        "config": "86 80 10 a1 00 00 00 00 f1 00 04 06 00 00 01 00"}], "steps": []})",
     "devices[0] (00:01.0): config: header type 1 does not fit kind \"ahci\" (a type 0 header)"},
    {"config file missing", R"({"devices": [{"at": "00:01.0", "kind": "ahci", "config": {"file": "/nonexistent/d.txt"}}],
        "steps": []})",
     "devices[0] (00:01.0): config: /nonexistent/d.txt: cannot open: No such file or directory"},
    {"config key", R"({"devices": [{"at": "00:01.0", "kind": "ahci", "config": {"path": "d.txt"}}], "steps": []})",
     "devices[0] (00:01.0): config: path: unknown key (expected one of \"file\", \"at\")"},
    {"unknown phase", R"({"steps": ["s4-suspend"]})", "steps[0]: \"s4-suspend\" is not a step"},
    {"object step of no kind", R"({"steps": [{"bridge": "absent"}]})",
     "steps[0]: an object step needs one of"},
    {"object step of two kinds", R"({"steps": [{"load": "driver", "expect": "restored"}]})",
     "steps[0]: expect: a step is one of"},
    {"load of something else", R"({"steps": [{"load": "bios"}]})", "steps[0] (load): load: \"bios\" is not \"driver\""},
    {"command in lower case", R"({"steps": [{"smi": "ahci", "bridge": "absent", "controller": "absent"}]})",
     "steps[0] (smi): smi: \"ahci\" is not one of \"AHCI\", \"IDE0\", \"UREG\""},
    {"save command without a bridge", R"({"steps": [{"smi": "AHCI", "controller": "absent"}]})",
     "steps[0] (smi): bridge: missing"},
    {"malformed location text", R"({"steps": [{"smi": "AHCI", "bridge": "1:2", "controller": "absent"}]})",
     "steps[0] (smi): bridge: \"1:2\" is not a location"},
    {"location byte past 255", R"({"steps": [{"smi": "AHCI", "bridge": "absent", "controller": [0, 256, 0]}]})",
     "steps[0] (smi): controller[1]: 0x100 is out of range (0 to 0xFF)"},
    {"location of two bytes", R"({"steps": [{"smi": "AHCI", "bridge": [0, 1], "controller": "absent"}]})",
     "steps[0] (smi): bridge: expected \"bb:dd.f\", \"absent\" or [bus, device, function], got [0,1]"},
    {"save type past a byte", R"({"steps": [{"smi": "UREG", "save-type": 256}]})",
     "steps[0] (smi): save-type: 0x100 is out of range"},
    {"unknown status name", R"({"steps": [{"smi": "UREG", "expect-status": "EFI_NOPE"}]})",
     "steps[0] (smi): expect-status: \"EFI_NOPE\" is not a UEFI status name"},
    {"smi key", R"({"steps": [{"smi": "UREG", "reserved1": 1}]})", "steps[0] (smi): reserved1: unknown key"},
    {"odd hex digits", R"({"steps": [{"smi-bytes": "414"}]})",
     "steps[0] (smi-bytes): smi-bytes: expected two hexadecimal digits a byte at character 2"},
    {"no bytes", R"({"steps": [{"smi-bytes": "  "}]})", "steps[0] (smi-bytes): smi-bytes: holds no bytes"},
    {"size beyond the bytes", R"({"steps": [{"smi-bytes": "41484349", "size": 13}]})",
     "steps[0] (smi-bytes): size: 13 is larger than the 4 bytes given"},
    {"os-write with two targets", R"({"steps": [{"os-write": {"address": 0, "table-offset": 0, "bytes": "00"}}]})",
     "steps[0] (os-write): os-write: give exactly one of \"address\" and \"table-offset\""},
    {"os-write without bytes", R"({"steps": [{"os-write": {"address": 0}}]})",
     "steps[0] (os-write): os-write.bytes: missing"},
    {"os-write past 2^64", R"({"steps": [{"os-write": {"address": "0xFFFFFFFFFFFFFFFF", "bytes": "0000"}}]})",
     "steps[0] (os-write): os-write.address: the write runs past the end"},
    {"unknown expectation", R"({"steps": [{"expect": "restord"}]})",
     "steps[0] (expect): expect: expected \"restored\" or one of {\"records\": N}, {\"recorded\": N}"},
    {"two expectations in one", R"({"steps": [{"expect": {"records": 1, "recorded": 1}}]})",
     "steps[0] (expect): expect: expected \"restored\" or one of"},
    {"unknown expectation key", R"({"steps": [{"expect": {"restored": 1}}]})",
     "steps[0] (expect): expect.restored: unknown key (expected one of \"records\", \"recorded\""},
    {"back at no location", R"({"steps": [{"expect": {"back": "00:20.0"}}]})",
     "steps[0] (expect): expect.back: \"00:20.0\" is not a location"},
    {"register without a location", R"({"steps": [{"expect": {"register": {"offset": 0, "width": 8, "value": 0}}}]})",
     "steps[0] (expect): expect.register.at: missing"},
    {"register value wider than its width",
     R"({"steps": [{"expect": {"register": {"at": "00:01.0", "offset": 4, "width": 16, "value": "0x10000"}}}]})",
     "steps[0] (expect): expect.register.value: 0x10000 does not fit in 16 bits"},
    {"register with a stray key",
     R"({"steps": [{"expect": {"register": {"at": "00:01.0", "offset": 4, "width": 16, "value": 0, "mask": 1}}}]})",
     "steps[0] (expect): expect.register.mask: unknown key"},
    {"resume in another state", R"({"steps": [{"expect": {"resume": "skipped"}}]})",
     "steps[0] (expect): expect.resume: \"skipped\" is not \"ran\" or \"stopped\""},
    {"negative count", R"({"steps": [{"expect": {"records": -1}}]})",
     "steps[0] (expect): expect.records: -1 is negative"},
    {"fractional number", R"({"steps": [{"expect": {"records": 1.5}}]})",
     "expect.records: 1.5 is not an integer"},
    {"decimal digits in a string", R"({"steps": [{"expect": {"records": "12"}}]})",
     "expect.records: \"12\" is not a number: write a JSON number or a \"0x...\" string"},
    {"hex string with no digits", R"({"steps": [{"expect": {"records": "0x"}}]})", "expect.records: \"0x\" is not a number"},
    {"hex string with a stray letter", R"({"steps": [{"expect": {"records": "0x1g"}}]})",
     "expect.records: \"0x1g\" is not a hexadecimal number"},
    {"hex past 64 bits", R"({"steps": [{"expect": {"records": "0x10000000000000000"}}]})",
     "expect.records: \"0x10000000000000000\" does not fit in 64 bits"},
    {"number as a boolean", R"({"steps": [{"expect": {"records": true}}]})",
     "expect.records: expected a number or a \"0x...\" string, got true"},
    // A number beyond what a double holds must not escape as the JSON library's own error.
    {"number that overflows", R"({"steps": [{"smi": "UREG", "save-type": 1e400}]})",
     "steps[0] (smi): save-type: a number too large to read (it overflows a double)"},
    {"negative number that overflows", R"({"steps": [{"expect": {"records": -1e400}}]})",
     "steps[0] (expect): expect.records: a number too large to read"},
    {"overflow in a device", R"({"devices": [{"at": [0, 1, 2E999], "kind": "ahci"}], "steps": []})",
     "devices[0]: at[2] (function): a number too large to read"},
    // A word a typo away from a known one is named in the message.
    {"a key one letter off", R"({"steps": [], "devics": []})",
     "devics: unknown key (expected one of \"$schema\", \"description\", \"image\", \"guard\", \"pcd\", \"smm-access\", \"devices\", "
     "\"steps\"); did you mean \"devices\"?"},
    {"a phase one letter short", R"({"steps": ["end-of-dx"]})", "legacy-boot, s3-suspend, s3-resume, end-of-s3-resume); did you mean \"end-of-dxe\"?"},
    {"a command word with a letter l for I", R"({"steps": [{"smi": "AHCl", "bridge": "absent", "controller": "absent"}]})",
     "step); did you mean \"AHCI\"?"},
    {"a step kind with a letter too many", R"({"steps": [{"smii": "AHCI"}]})",
     "steps[0]: an object step needs one of \"load\", \"smi\", \"smi-bytes\", \"os-write\", \"expect\"; did you mean \"smi\"?"},
    {"an expectation with two letters swapped", R"({"steps": [{"expect": {"recrods": 1}}]})",
     "expect.recrods: unknown key (expected one of \"records\", \"recorded\", \"back\", \"register\", \"resume\"); did "
     "you mean \"records\"?"},
    {"a register key one letter off", R"({"devices": [{"at": "00:01.0", "kind": "plain",
        "registers": [{"offset": 4, "width": 8, "vaule": 1}]}], "steps": []})",
     "registers[0].vaule: unknown key (expected one of \"offset\", \"width\", \"value\", \"reset\", \"writable\", "
     "\"size\"); did you mean \"value\"?"},
    // Which of two settings of one byte the firmware wrote last is not for the file to leave open.
    {"a register set twice", R"({"devices": [{"at": "00:01.0", "kind": "plain",
        "registers": [{"offset": 4, "width": 8, "value": 1}, {"offset": 4, "width": 8, "value": 2}]}], "steps": []})",
     "devices[0] (00:01.0): registers[1]: register 0x04 (8-bit) is set twice: registers[0] (0x04, 8-bit) already sets it"},
    {"a register set twice by widths that overlap", R"({"devices": [{"at": "00:01.0", "kind": "plain",
        "registers": [{"offset": 4, "width": 32, "value": 1}, {"offset": 6, "width": 16, "value": 2}]}], "steps": []})",
     "registers[1]: register 0x06 (16-bit) is set twice: registers[0] (0x04, 32-bit) already sets some of its bytes"},
    {"a comment that is not text", R"({"steps": [{"expect": {"records": 1, "comment": 7}}]})",
     "steps[0] (expect): expect.comment: expected a string, got 7"},
    {"a schema that is not text", R"({"$schema": 1, "steps": []})", "$schema: expected a string, got 1"},
    {"text after the top-level value", R"({"steps": []} {"steps": []})",
     "column 15: syntax error while parsing value - unexpected '{'; expected end of input"},
    // Control characters from the file are shown escaped, never raw, so a message stays one line.
    {"a key with a line break", R"({"steps": [], "x\n[0]   forged": 1})", "x\\n[0]   forged: unknown key"},
    {"an escape sequence in a value", R"({"image": "\u001b[2Jefi", "steps": []})",
     "image: \"\\x1B[2Jefi\" is not \"efi\" or \"host\""},
};

// Holds no state; it only ties the parameter type to the test below, which GoogleTest runs once
// for each row.
class MalformedScenario : public testing::TestWithParam<MalformedCase> {};

// Passes only when ScenarioError is thrown with the right text. An exception of another type is
// not caught here, so GoogleTest reports it as a failure, which is how a JSON library error that
// slips through would show up.
TEST_P(MalformedScenario, IsRefusedWithAMessageNamingTheField) {
  const MalformedCase& c = GetParam();
  try {
    Parse(c.text);
    // Reached only if Parse returned normally. FAIL records the failure and returns from the test,
    // so it does not end up in the catch block.
    FAIL() << c.fault << ": accepted";
  } catch (const ScenarioError& error) {
    std::string message = error.what();
    // rfind with position 0 can match only at the very start, so this is a "starts with" check. A
    // plain find would also accept the file name in the middle of the message.
    EXPECT_EQ(message.rfind("t.json: ", 0), 0u) << message;
    // The search covers the whole message, so a row may give just the part that matters. For
    // example, "registers[0].value: 0x100 does not fit in 8 bits" matches although the device is
    // named in front of it.
    EXPECT_NE(message.find(c.message), std::string::npos) << c.fault << "\n  got:      " << message
                                                          << "\n  expected: " << c.message;
  }
}

// ValuesIn copies the rows and names the tests by position (0, 1, 2 and so on), so a row inserted
// in the middle renumbers the ones after it. The copied pointers stay valid because they refer to
// string literals.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedScenario, testing::ValuesIn(kMalformed));

// However a file is cut short or garbled, the parser answers with ScenarioError and nothing else.
TEST(ScenarioParser, EveryPrefixAndEveryByteFlipOfAScenarioIsParsedOrRefusedCleanly) {
  // A valid scenario that mixes nested objects, lists, hex strings, plain numbers and several
  // kinds of step, so that damage at different places reaches different parts of the parser.
  const std::string text = R"({"image": "host", "guard": {"policy": "strict", "refuse": [{"address": 1, "length": 2}]},
    "devices": [{"at": "00:1c.0", "kind": "bridge", "registers": [{"offset": "0x1C", "width": 8, "value": 32}]}],
    "steps": [{"smi": "AHCI", "bridge": [0, 28, 0], "controller": "01:00.0", "expect-status": "EFI_SUCCESS"},
              {"smi-bytes": "41 48", "size": 1}, {"os-write": {"table-offset": 5, "bytes": "00"}},
              "s3-suspend", {"expect": {"records": "0x9"}}]})";
  // Accepting and refusing are both fine here, since some damaged texts are still valid: a digit
  // replaced by 0, for instance. Only ScenarioError is swallowed; anything else leaves the lambda
  // and trips EXPECT_NO_THROW.
  auto attempt = [](const std::string& candidate) {
    try {
      ParseScenario(candidate, "t.json");
    } catch (const ScenarioError&) {
    }
  };
  // The bound is inclusive on purpose: cut 0 tries the empty text and cut equal to the size tries
  // the whole, undamaged scenario.
  for (size_t cut = 0; cut <= text.size(); ++cut) EXPECT_NO_THROW(attempt(text.substr(0, cut))) << "cut at " << cut;
  for (size_t at = 0; at < text.size(); ++at) {
    // Each character breaks the text in its own way: a quote opens or ends a string, 0 alters
    // numbers and words, the brackets close a level early, and 0xFF is a byte that cannot occur in
    // valid UTF-8.
    for (char replacement : {'"', '0', ']', '}', '\xff'}) {
      // A fresh copy for each attempt keeps the damage to a single byte; changing text itself
      // would let it pile up.
      std::string garbled = text;
      garbled[at] = replacement;
      // The cast prints the byte as a number instead of a raw character. Where char is signed,
      // 0xFF appears as -1.
      EXPECT_NO_THROW(attempt(garbled)) << "byte " << at << " set to " << int(replacement);
    }
  }
}

// Printing or freeing a value nested a hundred thousand deep would exhaust the stack: such a file is refused at
// parse time, wherever the nesting sits.
TEST(ScenarioParser, DeepNestingIsRefusedBeforeAnythingWalksIt) {
  // Every bracket is closed, so the text is well-formed JSON and the depth is the only reason to
  // refuse it while reading.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The nesting is placed at the top, under "steps" and under "guard". A list at the top, or a
  // list for "guard", is wrong for other reasons too, so expecting the depth message each time
  // also fixes the order: depth is checked before the shape of the values.
  for (const std::string& text : {deep, R"({"steps": )" + deep + "}", R"({"guard": )" + deep + R"(, "steps": []})"}) {
    try {
      Parse(text);
      FAIL() << "accepted";
    } catch (const ScenarioError& error) {
      // Compares the entire message, unlike the table's substring match. It names no field, and it
      // is the same for all three placements.
      EXPECT_STREQ(error.what(), "t.json: values nested deeper than 16 levels");
    }
  }
  // The deepest a scenario goes (a register inside a device) is well within the limit.
  EXPECT_NO_THROW(Parse(R"({"devices": [{"at": "00:01.0", "kind": "plain",
                           "registers": [{"offset": 0, "width": 8, "value": 0}]}], "steps": []})"));
}

// nlohmann stops at a NUL byte as if the text ended there: what follows it would be dropped unread.
TEST(ScenarioParser, ANulByteIsRefusedWhereverItSits) {
  // The lengths are passed explicitly because std::string built from a bare literal would stop at
  // the first NUL. The object {"steps": []} is 13 characters, so 14 includes the NUL after it, and
  // 22 adds the 8 characters of the second object. A new text needs its length counted the same
  // way.
  for (const std::string& text : {std::string("{\"steps\": []}\0{\"x\": 1}", 22), std::string("{\"steps\": []}\0", 14),
                                  std::string("{\"steps\": [\0]}", 14)}) {
    // In the first two texts the part before the NUL is a complete, valid scenario, so without a
    // check on the raw bytes they would be accepted. In the third the NUL lies inside the list.
    try {
      Parse(text);
      FAIL() << "accepted";
    } catch (const ScenarioError& error) {
      // Checks the wording up to the offset but not the number, which differs between the texts:
      // 13 for the first two and 11 for the third.
      EXPECT_NE(std::string(error.what()).find("t.json: a NUL byte at offset "), std::string::npos) << error.what();
    }
  }
}

// -0 is zero: nothing negative about it.
// A "comment" in any object and a "$schema" at the top change nothing; a far-off word gets no guess.
TEST(ScenarioParser, CommentsAndTheSchemaKeyAreAcceptedAndChangeNothing) {
  // Puts a comment in each kind of object used here, including both levels of one step: the
  // os-write object and the step around it. A key check that forgot one of these levels would
  // refuse the file as having an unknown key.
  const Scenario commented = Parse(R"({"$schema": "https://example.invalid/scenario.schema.json", "comment": "top",
    "guard": {"policy": "strict", "comment": "g", "refuse": [{"address": 0, "length": 1, "comment": "r"}]},
    "devices": [{"at": "00:01.0", "kind": "plain", "comment": "d",
                 "registers": [{"offset": 4, "width": 8, "value": 1, "comment": "reg"}]}],
    "steps": [{"load": "driver", "comment": "l"}, {"smi": "UREG", "comment": "s"},
              {"os-write": {"address": 0, "bytes": "00", "comment": "o"}, "comment": "w"},
              {"expect": {"records": 0, "comment": "e"}},
              {"expect": {"register": {"at": "00:01.0", "offset": 4, "width": 8, "value": 1, "comment": "x"}}}]})");
  // The same scenario without the extra keys, as the reference. Both versions write their own load
  // step, so neither gains an implicit one and the steps line up.
  const Scenario plain = Parse(R"({"guard": {"policy": "strict", "refuse": [{"address": 0, "length": 1}]},
    "devices": [{"at": "00:01.0", "kind": "plain", "registers": [{"offset": 4, "width": 8, "value": 1}]}],
    "steps": [{"load": "driver"}, {"smi": "UREG"}, {"os-write": {"address": 0, "bytes": "00"}},
              {"expect": {"records": 0}},
              {"expect": {"register": {"at": "00:01.0", "offset": 4, "width": 8, "value": 1}}}]})");
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(commented.steps.size(), plain.steps.size());
  // index() tells which alternative the variant holds, so this compares the kinds of step in
  // order, not the values inside them.
  for (size_t i = 0; i < plain.steps.size(); ++i) EXPECT_EQ(commented.steps[i].action.index(), plain.steps[i].action.index());
  EXPECT_EQ(commented.devices.size(), 1u);
  EXPECT_EQ(commented.devices[0].registers.size(), 1u);
  EXPECT_EQ(commented.guard.refuse.size(), 1u);

  try {
    // The key is still refused, but it resembles no known key, so the message must not suggest
    // one. The table covers the other side, where "devics" is close enough to suggest "devices".
    Parse(R"({"steps": [], "zzzzzz": 1})");
    FAIL() << "accepted";
  } catch (const ScenarioError& error) {
    EXPECT_EQ(std::string(error.what()).find("did you mean"), std::string::npos) << error.what();
  }
}

// A check that looked for a minus sign instead of a value below zero would refuse this. The table
// holds the contrasting case: -1 is refused as negative.
TEST(ScenarioParser, MinusZeroIsReadAsZero) {
  Scenario scenario = Parse(R"({"steps": [{"smi": "UREG", "save-type": -0}, {"expect": {"records": -0}}]})");
  // Zero differs from the default save type of 1, so this also shows that the key was read and not
  // skipped. The step is at position 1 because the file has no load and the parser adds one in
  // front.
  EXPECT_EQ(std::get<SmiStep>(scenario.steps[1].action).save_type, 0);
  EXPECT_EQ(std::get<ExpectRecordsStep>(scenario.steps[2].action).records, 0u);
}

// Goes through LoadScenarioFile instead of the text helper, so the messages carry the real path
// and not t.json.
TEST(ScenarioParser, AnUnreadableFileIsAScenarioErrorNamingIt) {
  try {
    LoadScenarioFile("/nonexistent/dir/x.json");
    FAIL() << "a missing file was read";
  } catch (const ScenarioError& error) {
    // A failure to open is reported as the same exception type as a parse error, so a caller needs
    // one catch for both.
    EXPECT_NE(std::string(error.what()).find("/nonexistent/dir/x.json: cannot open"), std::string::npos)
        << error.what();
  }
  // A device is refused by what it is, before a byte is read from it.
  for (const char* device : {"/dev/zero", "/dev/null", "/"}) {
    // Trying to read these would go wrong in different ways: /dev/zero has no end, /dev/null gives
    // no bytes at all, and / is a directory.
    try {
      LoadScenarioFile(device);
      FAIL() << device << " was read";
    } catch (const ScenarioError& error) {
      // "cannot read" rather than "cannot open" separates a path that exists but is unsuitable
      // from one that is missing.
      EXPECT_NE(std::string(error.what()).find(std::string(device) + ": cannot read: "), std::string::npos)
          << error.what();
      // The reason is checked on its own, so the refusal must come from the file type. An empty
      // text from /dev/null refused as invalid JSON would not pass.
      EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace s3sim::tool
