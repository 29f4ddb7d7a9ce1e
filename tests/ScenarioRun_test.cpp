// SPDX-License-Identifier: BSD-2-Clause
// Playing scenarios on the platform, in process, against both images: what the run reports step by step
// (records, LockBox entries, the resume and the restore report), the warnings it gives, and how
// expectations and steps that cannot run end it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "sim/probe/CaptureModel.h"
#include "Guids.h"
#include "tools/scenario/ScenarioParser.h"
#include "tools/run/ScenarioRunner.h"
#include "tools/report/RunReportJson.h"
#include "tools/report/TraceWriter.h"

namespace s3sim::tool {
namespace {

class ScenarioRun : public testing::TestWithParam<ImageKind> {
 protected:
  RunReport Run(const std::string& text) {
    RunOptions options;
    options.image = GetParam();
    return RunScenario(ParseScenario(text, "t.json"), options);
  }
};

std::string ImageName(const testing::TestParamInfo<ImageKind>& info) { return ImageKindName(info.param); }

bool HasWarning(const StepReport& step, const std::string& text) {
  return std::any_of(step.warnings.begin(), step.warnings.end(),
                     [&](const std::string& warning) { return warning.find(text) != std::string::npos; });
}

const LockBoxChange* FindChange(const StepReport& step, const EFI_GUID& guid) {
  for (const LockBoxChange& change : step.lockbox_changes) {
    if (std::memcmp(&change.lockbox.guid, &guid, sizeof guid) == 0) return &change;
  }
  return nullptr;
}

// A bridge and an AHCI controller with settings that differ from their reset values, so a register that
// does not come back shows.
constexpr const char* kDevices = R"("devices": [
    {"at": "00:1c.0", "kind": "bridge", "registers": [{"offset": "0x20", "width": 32, "value": "0xFE10FE00"},
                                                       {"offset": "0x04", "width": 16, "value": "0x0007"}]},
    {"at": "01:00.0", "kind": "ahci", "registers": [{"offset": "0x24", "width": 32, "value": "0xFE000000"},
                                                     {"offset": "0x04", "width": 16, "value": "0x0006"}]}])";

std::string WithDevices(const std::string& steps) { return std::string("{") + kDevices + ", \"steps\": " + steps + "}"; }

// Boot-time growth: the first request creates the table in 14 pages (12 kept for records after the lock,
// 2 open); the request that no longer fits the open pages moves it to a larger allocation, and the step
// that did says from where to where. Every step after the first reports how full the table is.
TEST_P(ScenarioRun, TheStepThatMovesTheTableSaysFromWhereToWhere) {
  std::string steps = "[";
  for (int i = 0; i < 45; ++i) steps += R"({"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"},)";
  steps += R"("end-of-dxe"])";
  RunReport report = Run(WithDevices(steps));
  ASSERT_EQ(report.ExitStatus(), 0) << report.error.value_or("");
  ASSERT_TRUE(report.steps[1].move.has_value());
  EXPECT_EQ(report.steps[1].move->from, 0u);
  EXPECT_EQ(report.steps[1].move->pages_after, kTableReservePages + 2);
  std::vector<size_t> moved;
  for (size_t i = 2; i < report.steps.size(); ++i) {
    ASSERT_TRUE(report.steps[i].fill.has_value()) << i;
    EXPECT_GE(report.steps[i].fill->used, report.steps[i - 1].fill->used) << i;
    if (report.steps[i].move) moved.push_back(i);
  }
  ASSERT_EQ(moved.size(), 1u);
  const StepReport& growth = report.steps[moved[0]];
  EXPECT_EQ(growth.move->from, report.steps[1].move->to);
  EXPECT_NE(growth.move->to, growth.move->from);
  EXPECT_EQ(growth.move->pages_before, kTableReservePages + 2);
  EXPECT_EQ(growth.move->pages_after, kTableReservePages + 4);
  // What the boot-time records may use: the open pages, never the reserve.
  EXPECT_GT(uint64_t{report.steps[moved[0] - 1].fill->used} + 193, 2u * 4096);
  EXPECT_EQ(growth.fill->base, growth.move->to);
}

// Only a request creates or grows the table. An operating system write that points the boot-time
// instance's TableBase elsewhere is no growth: the step says nothing of a move, and the table is read
// where the instance now points.
TEST_P(ScenarioRun, AWriteOfTableBaseIsNoGrowth) {
  const std::string request = R"({"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"})";
  RunReport first = Run(WithDevices("[" + request + "]"));
  ASSERT_EQ(first.ExitStatus(), 0) << first.error.value_or("");
  ASSERT_TRUE(first.steps[1].move.has_value());
  const uint64_t table = first.steps[1].move->to;
  uint64_t instance = 0;
  const std::string prefix = "boot-script boot-time private data at 0x";
  for (const std::string& note : first.steps[0].notes) {
    if (note.starts_with(prefix)) instance = std::stoull(note.substr(prefix.size()), nullptr, 16);
  }
  ASSERT_NE(instance, 0u) << "the load does not say where the boot-time instance is";

  const uint64_t elsewhere = table + 0x1000;
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += fmt::format("{:02x} ", (elsewhere >> (8 * i)) & 0xFF);
  const std::string text =
      WithDevices("[" + request + fmt::format(R"(, {{"os-write": {{"address": "0x{:X}", "bytes": "{}"}}}}])", instance, bytes));
  std::ostringstream trace;
  TraceWriter writer(trace);
  RunOptions options;
  options.image = GetParam();
  RunReport report = RunScenario(ParseScenario(text, "t.json"), options, &writer);
  ASSERT_EQ(report.ExitStatus(), 0) << report.error.value_or("");
  const StepReport& write = report.steps.back();
  ASSERT_EQ(write.kind, StepKind::kOsWrite);
  EXPECT_FALSE(write.move.has_value()) << "moved from 0x" << std::hex << write.move->from << " to 0x" << write.move->to;
  ASSERT_TRUE(write.fill.has_value());
  EXPECT_EQ(write.fill->base, elsewhere);
  // The records no longer found where the table is read are said to be gone, once.
  EXPECT_EQ(write.records_dropped, 9u);
  const std::string step = trace.str().substr(trace.str().find("os-write"));
  EXPECT_EQ(step.find("table grew"), std::string::npos) << step;
  const size_t gone = step.find("gone from");
  ASSERT_NE(gone, std::string::npos) << step;
  EXPECT_EQ(step.find("gone from", gone + 1), std::string::npos) << step;
}

TEST_P(ScenarioRun, AWholeCycleReportsRecordsLockBoxesReplayAndRestore) {
  RunReport report = Run(WithDevices(R"([
      {"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"},
      "end-of-dxe", "dxe-smm-ready-to-lock", "smm-ready-to-lock",
      {"smi": "AHCI", "bridge": "absent", "controller": "01:00.0"},
      "exit-boot-services",
      {"os-write": {"table-offset": "0x0D", "bytes": "ff ff ff ff"}},
      {"expect": {"records": 9}},
      "s3-suspend", "s3-resume", {"expect": "restored"}])"));
  ASSERT_EQ(report.ExitStatus(), 0) << report.error.value_or("");
  ASSERT_EQ(report.steps.size(), 12u);  // the implicit load, then the file's eleven

  // Boot time: the bridge's six registers, the first right behind the 13-byte header.
  const StepReport& boot_request = report.steps[1];
  EXPECT_EQ(boot_request.status, EFI_SUCCESS);
  ASSERT_EQ(boot_request.records_added.size(), 6u);
  EXPECT_EQ(boot_request.records_added[0].offset, 13u);
  EXPECT_EQ(boot_request.records_added[0].opcode, kBootScriptPciCfgWriteOpcode);
  EXPECT_EQ(boot_request.records_added[0].address, 0x001C001Cu);
  EXPECT_TRUE(boot_request.lockbox_changes.empty());  // nothing reaches the LockBox before the lock

  // DXE SMM ready-to-lock saves the table (restore in place) and its address.
  const StepReport& dxe_lock = report.steps[3];
  const LockBoxChange* table_saved = FindChange(dxe_lock, gBootScriptTableLockBoxGuid);
  ASSERT_NE(table_saved, nullptr);
  EXPECT_EQ(table_saved->kind, LockBoxChange::Kind::kSaved);
  EXPECT_EQ(table_saved->lockbox.attributes, 1u);
  EXPECT_NE(FindChange(dxe_lock, gBootScriptTableBaseLockBoxGuid), nullptr);
  EXPECT_TRUE(dxe_lock.records_added.empty());

  // After SMM ready-to-lock each record reaches the table's LockBox copy, header length included.
  const StepReport& smm_request = report.steps[5];
  EXPECT_EQ(smm_request.records_added.size(), 3u);
  const LockBoxChange* table_updated = FindChange(smm_request, gBootScriptTableLockBoxGuid);
  ASSERT_NE(table_updated, nullptr);
  EXPECT_EQ(table_updated->kind, LockBoxChange::Kind::kChanged);
  ASSERT_FALSE(table_updated->changed_ranges.empty());
  EXPECT_EQ(table_updated->changed_ranges.front().first, 5u);  // the header's TableLength

  // The operating system's write lands in reserved memory, not in what the resume path reads.
  EXPECT_TRUE(report.steps[7].records_added.empty());
  EXPECT_EQ(report.steps[7].records_dropped, 0u);
  EXPECT_FALSE(report.steps[8].failure.has_value());

  const StepReport& resume = report.steps[10];
  ASSERT_TRUE(resume.resume.has_value());
  EXPECT_TRUE(resume.resume->ok()) << resume.resume->error.value_or("");
  EXPECT_EQ(resume.resume->replayed.size(), 9u);
  ASSERT_TRUE(resume.restore.has_value());
  EXPECT_TRUE(resume.restore->AllRecordedRestored());
  EXPECT_TRUE(resume.warnings.empty()) << resume.warnings.front();
  EXPECT_FALSE(report.steps[11].failure.has_value());

  EXPECT_EQ(report.table.source, TableSource::kLockBox);
  EXPECT_TRUE(report.decoded_table.ok());
  EXPECT_TRUE(report.decoded_table.table.terminated);
  EXPECT_EQ(report.decoded_table.table.records.size(), 9u);
}

// "IDE0" reads and records its IDE table at the bridge location: the bridge comes back, the IDE controller
// keeps nothing, and "restored" (about what was recorded) still holds.
TEST_P(ScenarioRun, TheRestoreReportOfAnIde0RunShowsTheControllerIsNotPreserved) {
  RunReport report = Run(R"({"devices": [
      {"at": "00:1f.0", "kind": "bridge", "registers": [{"offset": "0x20", "width": 32, "value": "0xFD10FD00"}]},
      {"at": "02:00.0", "kind": "ide", "registers": [{"offset": "0x10", "width": 32, "value": "0x000001F1"},
                                                      {"offset": "0x04", "width": 16, "value": "0x0005"}]}],
    "steps": [{"smi": "IDE0", "bridge": "00:1f.0", "controller": "02:00.0"},
              "dxe-smm-ready-to-lock", "smm-ready-to-lock", "exit-boot-services",
              "s3-suspend", "s3-resume", {"expect": "restored"}]})");
  ASSERT_EQ(report.ExitStatus(), 0) << report.error.value_or("");
  const StepReport& request = report.steps[1];
  ASSERT_EQ(request.records_added.size(), s3sim::ModelBridgeTable().size() + s3sim::ModelIdeTable().size());
  for (const BootScriptRecord& record : request.records_added) {
    EXPECT_EQ(record.address >> 8, 0x001F00u) << "record at +" << record.offset << " is not at the bridge";
  }

  const StepReport& resume = report.steps[6];
  ASSERT_TRUE(resume.restore.has_value());
  const DeviceRestoreReport* bridge = resume.restore->Find({0x00, 0x1f, 0});
  const DeviceRestoreReport* ide = resume.restore->Find({0x02, 0x00, 0});
  ASSERT_NE(bridge, nullptr);
  ASSERT_NE(ide, nullptr);
  EXPECT_FALSE(bridge->recorded.empty());
  EXPECT_TRUE(bridge->AllRecordedRestored());
  EXPECT_TRUE(ide->recorded.empty());
  EXPECT_LT(ide->NamedRestored(), ide->named.size());  // its base address and command lost
  EXPECT_TRUE(HasWarning(resume, "02:00.0 ide: NOT BACK against the suspend at [4]: no register of this function was replayed"));
  EXPECT_FALSE(report.steps[7].failure.has_value());
}

TEST_P(ScenarioRun, WarnsWhenTheTableIsLockedBeforeItWasEverCreated) {
  RunReport report = Run(WithDevices(R"(["dxe-smm-ready-to-lock", "smm-ready-to-lock",
      {"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"}, "s3-suspend"])"));
  ASSERT_EQ(report.ExitStatus(), 0) << report.error.value_or("");
  EXPECT_TRUE(HasWarning(report.steps[1], "with no boot-script table yet"));
  const StepReport& request = report.steps[3];
  EXPECT_EQ(request.status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(request.records_added.empty());
  EXPECT_TRUE(HasWarning(request, "0 of 9 registers recorded: the table was locked before it was ever created"));
  EXPECT_TRUE(HasWarning(report.steps[4], "the resume path will find no table"));
  EXPECT_EQ(report.table.source, TableSource::kNone);
}

// Without the SMM access protocol the driver gets no SMRAM map: the load says so, and the refused records
// are explained by it, not by a table out of room.
TEST_P(ScenarioRun, WarnsAtTheLoadOfACopyWithoutAnSmramMap) {
  RunReport report = Run(std::string("{\"smm-access\": false, ") + kDevices + R"(, "steps": [{"load": "driver"},
      {"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"}]})");
  ASSERT_EQ(report.ExitStatus(), 0) << report.error.value_or("");
  EXPECT_TRUE(HasWarning(report.steps[0], "this copy of the driver has no SMRAM map (the platform has no SMM access "
                                          "protocol)"));
  const StepReport& request = report.steps[1];
  EXPECT_EQ(request.status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(HasWarning(request, "0 of 9 registers recorded: a copy of the driver has no SMRAM map"));
  EXPECT_FALSE(HasWarning(Run(WithDevices(R"([{"load": "driver"}])")).steps[0], "SMRAM map"));
}

// Without the PCD protocol a second copy keeps a private table that never reaches the LockBox: the run
// says so at its load, and after the lock its refused records are explained, not counted as lost quietly.
TEST_P(ScenarioRun, WarnsWhenACopysTableIsNotTheOneInTheLockBox) {
  RunReport report = Run(std::string("{\"pcd\": false, ") + kDevices + R"(, "steps": [{"load": "driver"},
      {"load": "driver"}, {"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"},
      "end-of-dxe", "dxe-smm-ready-to-lock", "smm-ready-to-lock",
      {"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"}]})");
  ASSERT_EQ(report.ExitStatus(), 0) << report.error.value_or("");
  EXPECT_TRUE(HasWarning(report.steps[1], "only the first table saved reaches the resume path"));
  const StepReport& locked = report.steps[6];
  EXPECT_EQ(locked.status, EFI_NOT_FOUND);  // the second copy's handler answers last
  EXPECT_EQ(locked.records_added.size(), 9u);
  EXPECT_TRUE(HasWarning(locked, "9 of 18 registers recorded: this copy's boot-script table is not the one in the "
                                 "LockBox"));
}

// After a resume, the first record rewinds the table to the boot-time script; records equal to the ones
// it replaced must still count as dropped and made again.
TEST_P(ScenarioRun, ARewindAfterResumeCountsWhatWasDroppedAndWhatWasMade) {
  RunReport report = Run(WithDevices(R"([
      {"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"},
      "dxe-smm-ready-to-lock", "smm-ready-to-lock", "exit-boot-services",
      {"smi": "AHCI", "bridge": "absent", "controller": "01:00.0"},
      "s3-suspend", "s3-resume",
      {"smi": "AHCI", "bridge": "absent", "controller": "01:00.0"}])"));
  ASSERT_EQ(report.ExitStatus(), 0) << report.error.value_or("");
  const StepReport& after_resume = report.steps[8];
  EXPECT_EQ(after_resume.records_dropped, 3u);
  ASSERT_EQ(after_resume.records_added.size(), 3u);
  EXPECT_EQ(after_resume.records_added[0].offset, report.steps[5].records_added[0].offset);
  EXPECT_TRUE(after_resume.warnings.empty()) << after_resume.warnings.front();
}

struct EndingCase {
  const char* what;
  const char* steps;
  int exit_status;
  size_t steps_run;     // the implicit load included
  const char* message;  // in the last step's failure or error
};

const EndingCase kEndings[] = {
    {"a status other than expected", R"([{"smi": "UREG", "expect-status": "EFI_NOT_FOUND"}, "end-of-dxe"])", 1, 3,
     "expected EFI_NOT_FOUND 0x800000000000000E, got EFI_SUCCESS 0x0"},
    {"a record count other than expected", R"([{"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"},
        {"expect": {"records": 9}}])", 1, 3, "expected 9 records, the table (memory) holds 6"},
    {"registers not back after a suspend without a resume", R"([
        {"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"}, "dxe-smm-ready-to-lock", "s3-suspend",
        {"expect": "restored"}])", 1, 5, "do not hold their values from before it"},
    {"restored with no suspend to compare with", R"([{"expect": "restored"}, "end-of-dxe"])", 2, 2,
     "t.json: steps[0] (expect): no s3-suspend before this step"},
    {"an operating-system write into SMRAM", R"([{"os-write": {"address": "0x20000000", "bytes": "00"}}, "end-of-dxe"])",
     2, 2, "t.json: steps[0] (os-write): "},
    {"a write into a table that does not exist yet", R"([{"os-write": {"table-offset": 0, "bytes": "00"}}])", 2, 2,
     "t.json: steps[0] (os-write): there is no boot-script table yet"},
    {"a write past the table's allocation", R"([{"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"},
        {"os-write": {"table-offset": "0xDFFF", "bytes": "00 00"}}])", 2, 3,
     "t.json: steps[1] (os-write): table-offset 0xDFFF and 2 bytes run past the table's 0xE000-byte allocation"},
    {"a driver load once boot services are gone", R"([{"load": "driver"}, "smm-ready-to-lock", {"load": "driver"},
        "legacy-boot", {"load": "driver"}, "end-of-dxe"])", 2, 5,
     "t.json: steps[4] (load): no driver is loaded after legacy boot"},
};

// A request at a location the scenario put no device at reads an absent function: the step says so, for the
// bridge and the controller alike, and a request at devices that are there does not.
TEST_P(ScenarioRun, ARequestAtALocationWithNoDeviceWarnsAtThatStep) {
  RunReport report = Run(WithDevices(R"([
      {"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"},
      {"smi": "AHCI", "bridge": "00:1d.0", "controller": "02:00.0"},
      {"smi": "IDE0", "bridge": "absent", "controller": "03:00.0"}])"));
  ASSERT_EQ(report.steps.size(), 4u);
  EXPECT_FALSE(HasWarning(report.steps[1], "no device is at"));
  EXPECT_TRUE(HasWarning(report.steps[2], "no device is at the bridge location 00:1d.0"));
  EXPECT_TRUE(HasWarning(report.steps[2], "no device is at the controller location 02:00.0"));
  EXPECT_FALSE(HasWarning(report.steps[3], "no device is at"));  // "IDE0" reads no controller location
}

// "steps": [] loads the driver and checks nothing: the run says so rather than pass in silence.
TEST_P(ScenarioRun, AnEmptyStepListWarnsThatNothingWasChecked) {
  RunReport report = Run(R"({"steps": []})");
  ASSERT_EQ(report.steps.size(), 1u);
  EXPECT_TRUE(HasWarning(report.steps[0], "\"steps\" is empty: the driver is loaded and nothing is checked"));
  EXPECT_EQ(Run(R"({"steps": ["end-of-dxe"]})").WarningCount(), 0u);
}

TEST_P(ScenarioRun, FailedExpectationsGoOnAndStepsThatCannotRunStopTheRun) {
  for (const EndingCase& c : kEndings) {
    SCOPED_TRACE(c.what);
    RunReport report = Run(WithDevices(c.steps));
    EXPECT_EQ(report.ExitStatus(), c.exit_status);
    ASSERT_EQ(report.steps.size(), c.steps_run);
    const StepReport& last = report.steps.back();
    std::string text = c.exit_status == 2 ? last.error.value_or("") : "";
    for (const StepReport& step : report.steps) {
      if (step.failure) text += *step.failure;
    }
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    if (c.exit_status == 2) EXPECT_EQ(report.error, last.error);
  }
}

// A request that answered success made every record, even when the operating system broke an earlier
// record so that s3sim cannot read the table as far as the new ones: the warning must say that, not that
// the records were refused.
TEST_P(ScenarioRun, RecordsBehindABrokenRecordAreNotCalledRefused) {
  RunReport report = Run(WithDevices(R"([
      {"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"},
      {"os-write": {"table-offset": 15, "bytes": "00"}},
      {"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"}])"));
  ASSERT_EQ(report.steps.size(), 4u) << report.error.value_or("");
  const StepReport& request = report.steps[3];
  EXPECT_EQ(request.status, EFI_SUCCESS);
  EXPECT_FALSE(HasWarning(request, "refused")) << testing::PrintToString(request.warnings);
  EXPECT_TRUE(HasWarning(request, "answered success")) << testing::PrintToString(request.warnings);
}

// The report's "fields" of every form of step, from the list each action gives: an optional field left out
// is null, a register value has its width's digits, bytes are one hexadecimal string, a location is spelled
// out with whether it is absent.
TEST(ScenarioRunReport, EveryFormOfStepReportsItsOwnFields) {
  struct FieldsCase {
    const char* step;
    const char* fields;
  };
  const FieldsCase cases[] = {
      {R"({"load": "driver"})", R"({"module": "driver"})"},
      {R"({"smi": "IDE0", "bridge": "00:1c.0", "controller": "absent", "save-type": 2})",
       R"({"command": "IDE0", "signature": "0x30454449", "bridge": {"bus": 0, "device": 28, "function": 0,
           "absent": false}, "controller": {"bus": 255, "device": 255, "function": 255, "absent": true},
           "save_type": 2})"},
      {R"({"smi-bytes": "55 52 45 47 00", "size": 4})", R"({"bytes": "5552454700", "size": 4})"},
      {R"({"os-write": {"table-offset": 16, "bytes": "00"}})",
       R"({"address": null, "table_offset": "0x10", "bytes": "00"})"},
      {R"({"os-write": {"address": "0x60100024", "bytes": "00 00 00 fd"}})",
       R"({"address": "0x60100024", "table_offset": null, "bytes": "000000fd"})"},
      {R"("s3-suspend")", R"({"event": "s3-suspend"})"},
      {R"("s3-resume")", R"({"event": "s3-resume"})"},
      {R"({"expect": "restored"})", R"({"expect": "restored"})"},
      {R"({"expect": {"records": 3}})", R"({"expect": "records", "records": 3})"},
      {R"({"expect": {"recorded": 0}})", R"({"expect": "recorded", "records": 0})"},
      {R"({"expect": {"back": "00:1c.0"}})", R"({"expect": "back", "at": "00:1c.0"})"},
      {R"({"expect": {"register": {"at": "00:1c.0", "offset": "0x4", "width": 16, "value": "0x7"}}})",
       R"({"expect": "register", "at": "00:1c.0", "offset": "0x04", "width": 16, "value": "0x0007"})"},
      {R"({"expect": {"resume": "stopped"}})", R"({"expect": "resume", "resume": "stopped"})"},
  };
  std::string steps;
  for (const FieldsCase& c : cases) steps += (steps.empty() ? "[" : ", ") + std::string(c.step);
  const RunReport report = RunScenario(ParseScenario(WithDevices(steps + "]"), "t.json"));
  ASSERT_FALSE(report.error) << *report.error;
  const auto json = RunReportJson(report);
  ASSERT_EQ(json["steps"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].step);
    EXPECT_EQ(json["steps"][i]["fields"], nlohmann::ordered_json::parse(cases[i].fields));
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, ScenarioRun, testing::Values(ImageKind::kHost, ImageKind::kEfi), ImageName);

}  // namespace
}  // namespace s3sim::tool
