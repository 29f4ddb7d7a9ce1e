// SPDX-License-Identifier: BSD-2-Clause
// Verdicts a CI job can rely on: an expectation about an S3 cycle fails, naming why, when there is nothing
// to judge (nothing recorded, a resume that stopped, a recorded set read from memory the operating system
// writes); the expectations aimed at one device, one register and the resume itself; --strict; and the
// counts the run's result gives.
#include <gtest/gtest.h>

#include <string>

#include "tools/scenario/ScenarioParser.h"
#include "tools/report/RunSummary.h"
#include "tools/run/ScenarioRunner.h"

namespace s3sim::tool {
namespace {

class ScenarioVerdicts : public testing::TestWithParam<ImageKind> {
 protected:
  RunReport Run(const std::string& steps, bool strict = false) {
    RunOptions options;
    options.image = GetParam();
    options.strict = strict;
    return RunScenario(ParseScenario(std::string("{") + kDevices + ", \"steps\": " + steps + "}", "t.json"), options);
  }

  // A bridge left at its reset values and an AHCI controller with settings of its own.
  static constexpr const char* kDevices = R"("devices": [
      {"at": "00:1c.0", "kind": "bridge"},
      {"at": "01:00.0", "kind": "ahci", "registers": [{"offset": "0x24", "width": 32, "value": "0xFE000000"}]}])";
};

std::string ImageName(const testing::TestParamInfo<ImageKind>& info) { return ImageKindName(info.param); }

std::string Failures(const RunReport& report) {
  std::string text;
  for (const StepReport& step : report.steps) {
    if (step.failure) text += *step.failure + "\n";
  }
  return text;
}

struct VerdictCase {
  const char* what;
  const char* steps;
  int exit_status;
  std::vector<std::string> reasons;  // each must be named in the failures (none when it holds)
};

const VerdictCase kVerdicts[] = {
    // The old verdict held: nothing recorded, so nothing could fail to come back.
    {"restored with nothing recorded", R"(["s3-suspend", "s3-resume", {"expect": "restored"}])", 1,
     {"no register was recorded before the last suspend", "the resume path stopped: "}},
    {"the empty case stated on purpose", R"(["s3-suspend", "s3-resume", {"expect": {"recorded": 0}}])", 0, {}},
    // The bridge sits at its reset values: a power loss changes nothing the old verdict could see.
    {"restored after a resume that stopped",
     R"([{"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"}, "s3-suspend", "s3-resume",
         {"expect": "restored"}])",
     1,
     {"the resume path stopped: ", "no LockBox record holds the boot-script table",
      "read from the table in reserved memory"}},
    // The operating system overwrote the records in reserved memory before the table had a LockBox copy.
    {"restored from a table the operating system emptied",
     R"([{"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"},
         {"os-write": {"table-offset": "0x0D", "bytes": "00 00 00 00 00 00 00 00"}}, "s3-suspend", "s3-resume",
         {"expect": "restored"}])",
     1, {"read from the table in reserved memory", "the operating system wrote into it at steps[1]"}},
    {"restored without a resume since the suspend",
     R"([{"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"}, "dxe-smm-ready-to-lock", "s3-suspend",
         {"expect": "restored"}])",
     1, {"no s3-resume since the last suspend"}},
    {"a whole cycle", R"([{"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"}, "dxe-smm-ready-to-lock",
         "s3-suspend", "s3-resume", {"expect": "restored"}, {"expect": {"recorded": 9}}, {"expect": {"resume": "ran"}},
         {"expect": {"back": "00:1c.0"}},
         {"expect": {"register": {"at": "01:00.0", "offset": "0x24", "width": 32, "value": "0xFE000000"}}}])",
     0, {}},
    {"a recorded count other than expected",
     R"([{"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"}, "s3-suspend", {"expect": {"recorded": 9}}])", 1,
     {"expected 9 records in the table at the last suspend, it held 6"}},
    {"a resume that stopped, expected to run", R"(["s3-suspend", "s3-resume", {"expect": {"resume": "ran"}}])", 1,
     {"the last resume stopped: no LockBox record holds the boot-script table"}},
    {"a resume that stopped, as expected", R"(["s3-suspend", "s3-resume", {"expect": {"resume": "stopped"}}])", 0, {}},
    // "IDE0" records the IDE table at the bridge location: the controller loses its base address.
    {"a device that is not back",
     R"([{"smi": "IDE0", "bridge": "00:1c.0", "controller": "01:00.0"}, "dxe-smm-ready-to-lock", "s3-suspend",
         "s3-resume", {"expect": {"back": "01:00.0"}}])",
     1, {"01:00.0 ahci is NOT BACK against the suspend at [2]: ",
         "AHCI Base Address (0x24, 32-bit) 0xFE000000 -> 0x00000000 (bits 31-4 base address 0xFE00000 -> 0x0, not "
         "recorded)"}},
    {"back at a location with no function",
     R"(["s3-suspend", "s3-resume", {"expect": {"back": "00:17.0"}}])", 1,
     {"no function at 00:17.0 before the last suspend"}},
    {"a register with another value",
     R"([{"expect": {"register": {"at": "01:00.0", "offset": "0x24", "width": 32, "value": "0xFE001000"}}}])", 1,
     {"01:00.0 register 0x24 (32-bit) holds 0xFE000000, expected 0xFE001000"}},
};

TEST_P(ScenarioVerdicts, FailOnlyWithSomethingToJudgeAndNameWhy) {
  for (const VerdictCase& c : kVerdicts) {
    SCOPED_TRACE(c.what);
    RunReport report = Run(c.steps);
    EXPECT_EQ(report.ExitStatus(), c.exit_status) << Failures(report) << report.error.value_or("");
    std::string failures = Failures(report);
    for (const std::string& reason : c.reasons) EXPECT_NE(failures.find(reason), std::string::npos) << failures;
  }
}

// Expectations about a cycle need the cycle: asked before it, the step cannot run.
TEST_P(ScenarioVerdicts, CycleExpectationsWithoutTheirEventCannotRun) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"expect": {"recorded": 0}}])", "no s3-suspend before this step"},
      {R"([{"expect": {"back": "00:1c.0"}}])", "no s3-suspend before this step"},
      {R"([{"expect": {"resume": "ran"}}])", "no s3-resume before this step"},
  };
  for (const auto& [steps, message] : cases) {
    RunReport report = Run(steps);
    EXPECT_EQ(report.ExitStatus(), 2);
    EXPECT_NE(report.error.value_or("").find(message), std::string::npos) << report.error.value_or("");
  }
}

// --strict turns every warning into a failed run; without it the run passes and the warnings are counted.
TEST_P(ScenarioVerdicts, StrictFailsOnEveryWarningAndTheResultCountsThem) {
  const char* steps = R"(["dxe-smm-ready-to-lock", {"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"},
                          {"expect": {"records": 0}}])";
  RunReport lenient = Run(steps);
  RunReport strict = Run(steps, true);
  EXPECT_EQ(lenient.ExitStatus(), 0);
  EXPECT_EQ(strict.ExitStatus(), 1);
  RunSummary summary = Summarize(strict);
  ASSERT_EQ(summary.warnings.size(), 2u);
  EXPECT_EQ(summary.warnings[0].step, 0u);
  EXPECT_NE(summary.warnings[0].text.find("DXE SMM ready-to-lock with no boot-script table yet"), std::string::npos);
  EXPECT_EQ(summary.warnings[1].step, 1u);
  EXPECT_EQ(summary.steps_run, 4u);  // the implicit load and the file's three
  EXPECT_EQ(summary.steps_total, 4u);
  EXPECT_EQ(summary.expectations_held, 1u);
  EXPECT_EQ(summary.expectations_failed, 0u);
}

TEST_P(ScenarioVerdicts, TheResultCountsStepsExpectationsAndDevicesBack) {
  RunReport report = Run(R"([{"load": "driver", "expect-status": "EFI_SUCCESS"},
      {"smi": "IDE0", "bridge": "00:1c.0", "controller": "01:00.0"}, "dxe-smm-ready-to-lock", "s3-suspend",
      "s3-resume", {"expect": {"back": "00:1c.0"}}, {"expect": {"back": "01:00.0"}},
      {"os-write": {"address": "0x20000000", "bytes": "00"}}, "end-of-s3-resume"])");
  EXPECT_EQ(report.ExitStatus(), 2);
  RunSummary summary = Summarize(report);
  EXPECT_EQ(summary.steps_total, 9u);
  EXPECT_EQ(summary.steps_run, 8u);  // the os-write into SMRAM stops the run
  EXPECT_EQ(summary.expectations_held, 2u);  // the load's status and the bridge
  EXPECT_EQ(summary.expectations_failed, 1u);
  EXPECT_EQ(summary.devices_back, 1u);
  EXPECT_EQ(summary.devices_not_back, 1u);
}

// Without the PCD protocol each copy of the driver keeps a table of its own, and only the first one saved
// reaches the LockBox. Copy 1 records the bridge and the controller and is removed with "UREG"; copy 2
// then records a second controller, whose table no resume replays. The verdict counts every copy's
// records: "restored" fails naming copy 2 and the registers it lost, the lock that left its table unsaved
// warns with its record count, and the restore report counts its registers as recorded and not back.
TEST_P(ScenarioVerdicts, RestoredCountsTheRecordsOfEveryCopy) {
  RunOptions options;
  options.image = GetParam();
  const RunReport report = RunScenario(ParseScenario(R"({"pcd": false, "devices": [
      {"at": "00:1c.0", "kind": "bridge"},
      {"at": "01:00.0", "kind": "ahci", "registers": [{"offset": "0x24", "width": 32, "value": "0xFE000000"}]},
      {"at": "02:00.0", "kind": "ahci", "registers": [{"offset": "0x24", "width": 32, "value": "0xFD000000"}]}],
    "steps": [{"load": "driver"}, {"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"}, {"smi": "UREG"},
      {"load": "driver"}, {"smi": "AHCI", "bridge": "absent", "controller": "02:00.0"}, "end-of-dxe",
      "dxe-smm-ready-to-lock", "smm-ready-to-lock", "exit-boot-services", "s3-suspend", "s3-resume",
      {"expect": "restored"}]})", "t.json"), options);
  ASSERT_EQ(report.ExitStatus(), 1) << Failures(report) << report.error.value_or("");
  const std::string failures = Failures(report);
  EXPECT_NE(failures.find("copy 2 of the driver (loaded at steps[3]): its boot-script table was never saved into "
                          "the LockBox, so no resume replayed its 3 records; 1 of its 3 registers do not hold their "
                          "values from before the last suspend:"),
            std::string::npos)
      << failures;
  EXPECT_NE(failures.find("02:00.0 AHCI Base Address (0x24, 32-bit): 0xFD000000 before suspend, 0x00000000 now"),
            std::string::npos)
      << failures;
  const StepReport& lock = report.steps[6];
  ASSERT_EQ(lock.warnings.size(), 1u) << testing::PrintToString(lock.warnings);
  EXPECT_NE(lock.warnings[0].find("copy 2 of the driver (loaded at steps[3]): its boot-script table (3 records at "
                                  "0x"),
            std::string::npos)
      << lock.warnings[0];
  EXPECT_NE(lock.warnings[0].find("was not saved into the LockBox at this lock"), std::string::npos) << lock.warnings[0];
  const StepReport& resume = report.steps[10];
  ASSERT_TRUE(resume.restore.has_value());
  const DeviceRestoreReport* second = resume.restore->Find({0x02, 0x00, 0x0});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->recorded.size(), 3u);
  EXPECT_FALSE(second->AllRecordedRestored());
}

INSTANTIATE_TEST_SUITE_P(BothImages, ScenarioVerdicts, testing::Values(ImageKind::kHost, ImageKind::kEfi), ImageName);

}  // namespace
}  // namespace s3sim::tool
