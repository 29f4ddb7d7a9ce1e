// SPDX-License-Identifier: BSD-2-Clause
// A scenario's devices from a real machine's configuration: an lspci dump or a binary configuration file
// beside the scenario, or hex bytes in it, with reset values, writable bits and sizes per register; and a
// whole S3 cycle of such a platform, which loses what the part would lose.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tools/run/ScenarioRunner.h"
#include "tools/scenario/ScenarioParser.h"

namespace s3sim::tool {
namespace {

namespace fs = std::filesystem;

// An integrated AHCI controller at 00:1f.2 as lspci -xxx prints it (its first 64 bytes and one more row),
// beside a root port whose I/O window decodes 16 bits.
constexpr const char* kDump =
    "00:1c.0 PCI bridge: Root Port (rev f1)\n"
    "00: 3a 1f 10 a3 07 01 10 00 f1 00 04 06 10 00 81 00\n"
    "10: 00 00 00 00 00 00 00 00 00 02 02 00 e0 e0 00 20\n"
    "20: 10 df 10 df f1 ff 01 00 00 00 00 00 00 00 00 00\n"
    "30: 00 00 00 00 40 00 00 00 00 00 00 00 0b 01 02 00\n"
    "\n"
    "00:1f.2 SATA controller: AHCI Controller (rev 31) (prog-if 01 [AHCI 1.0])\n"
    "\tSubsystem: Board Device 8694\n"
    "00: 3a 1f 52 a3 07 04 b0 02 31 01 06 01 00 00 00 00\n"
    "10: 01 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00\n"
    "20: 01 00 00 00 00 b0 22 df 00 00 00 00 4b 1e 94 86\n"
    "30: 00 00 00 00 80 00 00 00 00 00 00 00 0b 01 00 00\n"
    "40: 00 80 00 80 00 00 00 00 00 00 00 00 00 00 00 00\n";

class ScenarioConfig : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("s3sim_config_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "dumps");
    std::ofstream(dir_ / "dumps" / "machine.txt") << kDump;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(ScenarioConfig, ReadsADumpBesideTheScenarioAFileAndHexBytes) {
  std::string binary("\x3a\x1f\x52\xa3\x00\x00\x00\x00\x31\x01\x06\x01\x00\x00\x00\x00", 16);
  Write("ctrl.bin", binary);
  const fs::path file = Write("s.json", R"({"devices": [
      {"at": "00:1f.2", "kind": "ahci", "config": {"file": "dumps/machine.txt"},
       "registers": [{"offset": "0x24", "width": 32, "size": 2048},
                     {"offset": "0x84", "width": 32, "reset": 0, "writable": "0xFFFFFFFC", "value": "0xFEE0100C"}]},
      {"at": "02:00.0", "kind": "bridge", "config": {"file": "dumps/machine.txt", "at": "0000:00:1c.0"}},
      {"at": "03:00.0", "kind": "ahci", "config": {"file": "ctrl.bin"}},
      {"at": "04:00.0", "kind": "plain", "config": "3a 1f 00 01"}], "steps": []})");
  const Scenario scenario = LoadScenarioFile(file.string());
  ASSERT_EQ(scenario.devices.size(), 4u);
  const DeviceSpec& ahci = scenario.devices[0];
  EXPECT_EQ(ahci.config.size(), 80u);
  EXPECT_EQ(ahci.config[0x24], 0x00);
  EXPECT_EQ(ahci.config_from, (dir_ / "dumps/machine.txt").string() + " (00:1f.2, line 7)");
  ASSERT_EQ(ahci.tuning.size(), 2u);
  EXPECT_EQ(ahci.tuning[0].size, 2048u);
  EXPECT_EQ(ahci.tuning[1].writable, 0xFFFFFFFCu);
  ASSERT_EQ(ahci.registers.size(), 1u) << "a register with a value is also written";
  EXPECT_EQ(ahci.registers[0].value, 0xFEE0100Cu);
  EXPECT_EQ(scenario.devices[1].config[0x19], 0x02) << "the root port's secondary bus";
  EXPECT_EQ(scenario.devices[2].config.size(), 16u);
  EXPECT_EQ(scenario.devices[3].config, (std::vector<uint8_t>{0x3a, 0x1f, 0x00, 0x01}));

  // A function the dump does not hold, and a binary file asked for a location.
  const fs::path missing = Write("m.json", R"({"devices": [{"at": "00:1f.3", "kind": "ahci",
      "config": {"file": "dumps/machine.txt"}}], "steps": []})");
  EXPECT_THROW(
      {
        try {
          LoadScenarioFile(missing.string());
        } catch (const ScenarioError& error) {
          EXPECT_NE(std::string(error.what()).find("devices[0] (00:1f.3): config: " + (dir_ / "dumps/machine.txt").string() +
                                                   ": no function 00:1f.3 in the file (it holds 00:1c.0, 00:1f.2)"),
                    std::string::npos)
              << error.what();
          throw;
        }
      },
      ScenarioError);
  const fs::path located = Write("b.json", R"({"devices": [{"at": "03:00.0", "kind": "ahci",
      "config": {"file": "ctrl.bin", "at": "03:00.0"}}], "steps": []})");
  EXPECT_THROW(LoadScenarioFile(located.string()), ScenarioError);
}

// The controller of the dump, on bus 0 with no bridge above it, through a whole cycle: the records bring
// back Command's low byte, the ABAR and port control; Command bit 10 (INTx disable) and Interrupt Line are
// lost; the IDs and everything else the part fixes are its own, before the suspend and after the resume.
TEST_F(ScenarioConfig, APlatformFromADumpLosesWhatThePartWouldLose) {
  const fs::path file = Write("cycle.json", R"({"devices": [
      {"at": "00:1f.2", "kind": "ahci", "config": {"file": "dumps/machine.txt"}}],
    "steps": [
      {"expect": {"register": {"at": "00:1f.2", "offset": 0, "width": 32, "value": "0xA3521F3A"}}},
      {"expect": {"register": {"at": "00:1f.2", "offset": "0x10", "width": 32, "value": "0x00000001"}}},
      {"expect": {"register": {"at": "00:1f.2", "offset": "0x40", "width": 32, "value": "0x80008000"}}},
      {"smi": "AHCI", "bridge": "absent", "controller": "0000:00:1f.2", "expect-status": "EFI_SUCCESS"},
      "end-of-dxe", "dxe-smm-ready-to-lock", "smm-ready-to-lock", "exit-boot-services",
      "s3-suspend", "s3-resume", {"expect": "restored"},
      {"expect": {"register": {"at": "00:1f.2", "offset": "0x04", "width": 16, "value": "0x0007"}}},
      {"expect": {"register": {"at": "00:1f.2", "offset": "0x3C", "width": 8, "value": "0xFF"}}},
      {"expect": {"register": {"at": "00:1f.2", "offset": "0x24", "width": 32, "value": "0xDF22B000"}}},
      {"expect": {"register": {"at": "00:1f.2", "offset": "0x2C", "width": 32, "value": "0x86941E4B"}}},
      {"expect": {"register": {"at": "00:1f.2", "offset": "0x34", "width": 8, "value": "0x80"}}},
      {"expect": {"register": {"at": "00:1f.2", "offset": "0x40", "width": 32, "value": 0}}}]})");
  for (ImageKind image : {ImageKind::kEfi, ImageKind::kHost}) {
    RunOptions options;
    options.image = image;
    const RunReport report = RunScenario(LoadScenarioFile(file.string()), options);
    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_EQ(report.failed_expectations, 0u) << ImageKindName(image);
    ASSERT_FALSE(report.setup_notes.empty());
    EXPECT_EQ(report.setup_notes[0], "devices[0] (00:1f.2 ahci): 0x000-0x04F from " +
                                         (dir_ / "dumps/machine.txt").string() +
                                         " (00:1f.2, line 7), 0x050-0xFFF the model's reset values");
    EXPECT_EQ(report.setup_notes.size(), 1u) << "the model holds every byte of the dump";
  }
}

// Every byte the dump gives is compared over the cycle, named by the model or not: an MSI message address
// (0x84, software's by the scenario's "writable") that power loss clears is NOT BACK though the model names
// no register there; the capability's hardwired bytes beside it come back.
TEST_F(ScenarioConfig, EveryByteOfTheDumpIsComparedOverTheCycle) {
  Write("msi.txt", std::string(kDump).substr(std::string(kDump).find("00:1f.2")) +
                       "50: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                       "60: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                       "70: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                       "80: 05 00 81 00 0c 10 e0 fe 21 40 00 00 00 00 00 00\n");
  const fs::path file = Write("msi.json", R"({"devices": [
      {"at": "00:1f.2", "kind": "ahci", "config": {"file": "msi.txt"},
       "registers": [{"offset": "0x84", "width": 32, "reset": 0, "writable": "0xFFFFFFFC"}]}],
    "steps": [{"smi": "AHCI", "bridge": "absent", "controller": "00:1f.2"},
      "end-of-dxe", "dxe-smm-ready-to-lock", "smm-ready-to-lock", "exit-boot-services", "s3-suspend", "s3-resume"]})");
  const RunReport report = RunScenario(LoadScenarioFile(file.string()), RunOptions{});
  ASSERT_FALSE(report.error) << *report.error;
  ASSERT_TRUE(report.last_restore);
  const DeviceRestoreReport* device = report.last_restore->Find({0, 0x1F, 2});
  ASSERT_NE(device, nullptr);
  std::vector<std::string> not_back;
  for (const RegisterVerdict& verdict : device->NotBack()) {
    not_back.push_back(fmt::format("0x{:02X}/{} 0x{:X}->0x{:X}", verdict.reg.offset, verdict.reg.width,
                                   verdict.reg.before, verdict.reg.after));
  }
  EXPECT_EQ(not_back, (std::vector<std::string>{"0x04/2 0x407->0x7", "0x3C/1 0xB->0xFF", "0x40/4 0x80008000->0x0",
                                                "0x84/4 0xFEE0100C->0x0"}));
}

}  // namespace
}  // namespace s3sim::tool
