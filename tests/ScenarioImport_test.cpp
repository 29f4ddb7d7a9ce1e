// SPDX-License-Identifier: BSD-2-Clause
// `s3sim import`: a machine's dump, sysfs tree or configuration files turned into a scenario that runs as it
// is written. Controllers on bus 0 with no bridge, behind a root port, in IDE mode; functions it cannot place;
// sources with no controller or a malformed row; and, on a Linux machine, the kernel's own configuration
// files read the same as lspci prints them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/ImportCommand.h"
#include "tools/run/ScenarioRunner.h"
#include "tools/scenario/ConfigSource.h"
#include "tools/scenario/FileIo.h"
#include "tools/scenario/ScenarioParser.h"

namespace s3sim::tool {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One function as lspci -x prints it, from {offset, width, value} settings over 64 zero bytes.
struct Field {
  uint32_t offset;
  unsigned width;
  uint32_t value;
};

std::vector<uint8_t> Bytes(std::initializer_list<Field> fields, size_t size = 64) {
  std::vector<uint8_t> bytes(size, 0);
  for (const Field& f : fields) {
    for (unsigned i = 0; i < f.width; ++i) bytes[f.offset + i] = static_cast<uint8_t>(f.value >> (8 * i));
  }
  return bytes;
}

std::string Lspci(const std::string& header, const std::vector<uint8_t>& bytes) {
  std::string text = header + "\n";
  for (size_t row = 0; row < bytes.size(); row += 16) {
    text += fmt::format("{:02x}:", row);
    for (size_t i = row; i < row + 16; ++i) text += fmt::format(" {:02x}", bytes[i]);
    text += "\n";
  }
  return text + "\n";
}

const std::vector<uint8_t> kRootPort = Bytes({{0x00, 4, 0xA3101F3A}, {0x04, 2, 0x0107}, {0x08, 4, 0x060400F1},
                                              {0x0E, 1, 0x81}, {0x18, 4, 0x00020200}, {0x1C, 2, 0xE0E0},
                                              {0x3C, 1, 0x0B}, {0x3E, 2, 0x0002}});
const std::vector<uint8_t> kAhci = Bytes({{0x00, 4, 0xA3521F3A}, {0x04, 2, 0x0407}, {0x08, 4, 0x01060131},
                                          {0x24, 4, 0xDF22B000}, {0x2C, 4, 0x86941E4B}, {0x3C, 2, 0x010B}});
const std::vector<uint8_t> kIde = Bytes({{0x00, 4, 0xA3531F3A}, {0x04, 2, 0x0005}, {0x08, 4, 0x01018F31},
                                         {0x10, 4, 0xF091}, {0x3C, 2, 0x010B}});
const std::vector<uint8_t> kNic = Bytes({{0x00, 4, 0x50211D6F}, {0x08, 4, 0x0200000C}});

class ScenarioImport : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("s3sim_import_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    return Write(name, std::string(bytes.begin(), bytes.end()));
  }

  struct Imported {
    int status;
    std::string scenario;
    std::string messages;
  };
  Imported Import(std::vector<std::string> sources) {
    std::ostringstream out;
    std::ostringstream err;
    ImportOptions options;
    options.sources = std::move(sources);
    const int status = RunImportCommand(options, out, err);
    return {status, out.str(), err.str()};
  }

  // The imported scenario played on both images: every step runs and every expectation holds.
  void ExpectItRuns(const std::string& text) {
    for (ImageKind image : {ImageKind::kEfi, ImageKind::kHost}) {
      RunOptions options;
      options.image = image;
      const RunReport report = RunScenario(ParseScenario(text, "imported.json"), options);
      EXPECT_FALSE(report.error) << *report.error;
      EXPECT_EQ(report.ExitStatus(), 0) << ImageKindName(image);
    }
  }

  fs::path dir_;
};

// The usual integrated controller: on bus 0, no bridge above it, beside a root port with a device behind
// it that the import leaves out.
TEST_F(ScenarioImport, AControllerOnBusZeroIsSentWithAnAbsentBridge) {
  const std::string dump = Write("dump.txt", Lspci("00:1c.0 PCI bridge: Root Port", kRootPort) +
                                                 Lspci("00:1f.2 SATA controller: AHCI", kAhci) +
                                                 Lspci("02:00.0 Ethernet controller", kNic));
  const Imported imported = Import({dump});
  ASSERT_EQ(imported.status, 0) << imported.messages;
  EXPECT_EQ(imported.messages, "s3sim import: found AHCI controller 00:1f.2 (1f3a:a352, rev 31) on bus 00 with no "
                               "bridge above it: smi AHCI bridge absent controller 00:1f.2\n");
  const Json scenario = Json::parse(imported.scenario);
  ASSERT_EQ(scenario["devices"].size(), 1u);
  EXPECT_EQ(scenario["devices"][0]["kind"], "ahci");
  EXPECT_EQ(scenario["steps"][1], Json::parse(R"({"smi": "AHCI", "bridge": "absent", "controller": "00:1f.2",
                                                  "save-type": 1, "expect-status": "EFI_SUCCESS"})"));
  const Scenario parsed = ParseScenario(imported.scenario, "imported.json");
  EXPECT_EQ(parsed.devices[0].config, kAhci) << "the controller's whole configuration, as dumped";
  ExpectItRuns(imported.scenario);
}

// Behind a root port whose secondary bus is the controller's: both devices, the bridge named in the
// request; and an IDE controller on bus 0 named as the bridge location, where "IDE0" records its table.
TEST_F(ScenarioImport, AControllerBehindARootPortAndAnIdeControllerOnBusZero) {
  const std::string dump = Write("dump.txt", Lspci("0000:00:1c.0 PCI bridge", kRootPort) +
                                                 Lspci("0000:00:1f.5 IDE interface", kIde) +
                                                 Lspci("0000:02:00.0 SATA controller", kAhci));
  const Imported imported = Import({dump});
  ASSERT_EQ(imported.status, 0) << imported.messages;
  const Json scenario = Json::parse(imported.scenario);
  ASSERT_EQ(scenario["devices"].size(), 3u);
  EXPECT_EQ(scenario["devices"][0]["at"], "00:1c.0");
  EXPECT_EQ(scenario["devices"][0]["kind"], "bridge");
  EXPECT_EQ(scenario["devices"][1]["kind"], "ide");
  EXPECT_EQ(scenario["devices"][2]["kind"], "ahci");
  EXPECT_EQ(scenario["steps"][1]["smi"], "IDE0");
  EXPECT_EQ(scenario["steps"][1]["bridge"], "00:1f.5");
  EXPECT_EQ(scenario["steps"][1]["controller"], "00:1f.5");
  EXPECT_EQ(scenario["steps"][2]["smi"], "AHCI");
  EXPECT_EQ(scenario["steps"][2]["bridge"], "00:1c.0");
  EXPECT_EQ(scenario["steps"][2]["controller"], "02:00.0");
  EXPECT_NE(imported.messages.find("AHCI controller 02:00.0 (1f3a:a352, rev 31) behind bridge 00:1c.0 (buses 02-02)"),
            std::string::npos)
      << imported.messages;
  ExpectItRuns(imported.scenario);
}

// A sysfs devices directory, as /sys/bus/pci/devices holds it (64 bytes a function when not read as root),
// with a function of another segment that the platform cannot place, and a configuration file named for
// its function.
TEST_F(ScenarioImport, ReadsASysfsTreeAndConfigurationFilesNamedForTheirFunction) {
  Write("sys/0000:00:1c.0/config", kRootPort);
  Write("sys/0000:02:00.0/config", kAhci);
  Write("sys/10000:e0:17.0/config", kAhci);
  Write("sys/not-a-function/config", kNic);
  const Imported tree = Import({(dir_ / "sys").string()});
  ASSERT_EQ(tree.status, 0) << tree.messages;
  EXPECT_EQ(Json::parse(tree.scenario)["devices"].size(), 2u);
  EXPECT_NE(tree.messages.find("could not place 10000:e0:17.0 (" + (dir_ / "sys/10000:e0:17.0/config").string() +
                               "): domain 10000: this platform has one PCI segment, 0000"),
            std::string::npos)
      << tree.messages;

  const Imported file = Import({Write("00:1f.2.bin", kAhci)});
  ASSERT_EQ(file.status, 0) << file.messages;
  EXPECT_EQ(Json::parse(file.scenario)["devices"][0]["at"], "00:1f.2");
  const Imported unnamed = Import({Write("controller.bin", kAhci)});
  EXPECT_EQ(unnamed.status, 2);
  EXPECT_NE(unnamed.messages.find("its name does not say which function it holds"), std::string::npos);
}

TEST_F(ScenarioImport, NoControllerIsExitOneAndAMalformedSourceExitTwo) {
  const Imported none = Import({Write("nic.txt", Lspci("02:00.0 Ethernet controller", kNic))});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.scenario.empty());
  EXPECT_EQ(none.messages, "s3sim import: no SATA controller (class 01:06 AHCI or 01:01 IDE) in the 1 function of " + (dir_ / "nic.txt").string() + "\n");
  const std::string bad = Write("bad.txt", "00:1f.2 SATA controller\n00: 3a 1f 52\n");
  const Imported malformed = Import({bad});
  EXPECT_EQ(malformed.status, 2);
  EXPECT_EQ(malformed.messages, "s3sim import: " + bad + ":2: row 0x00 holds 3 bytes (expected 16)\n");
  EXPECT_EQ(Import({(dir_ / "missing.txt").string()}).status, 2);
}

std::string Shell(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

// The example is what the import writes for its dump, and the two commands chain as a user types them.
TEST(ImportExample, TheExampleIsTheImportOfItsDumpAndRunsThroughAPipe) {
  const std::string tool = S3SIM_BINARY_PATH;
  const fs::path root = fs::path(S3SIM_EXAMPLES_DIR).parent_path();
  int status = -1;
  const std::string imported =
      Shell("cd '" + root.string() + "' && '" + tool + "' import examples/dumps/ahci-platform.txt 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  std::ifstream in(fs::path(S3SIM_EXAMPLES_DIR) / "ahci-platform.json");
  std::stringstream example;
  example << in.rdbuf();
  EXPECT_EQ(imported, example.str()) << "examples/ahci-platform.json differs from the import of its dump";

  const std::string trace = Shell("cd '" + root.string() + "' && '" + tool + "' import examples/dumps/ahci-platform.txt "
                                  "2>/dev/null | '" + tool + "' run -",
                                  &status);
  EXPECT_EQ(status, 0) << trace;
  // The default trace names both registers the cycle loses, with their values and the bit, in one line.
  bool named_in_one_line = false;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    named_in_one_line = named_in_one_line ||
                        (line.find("00:1f.2 ahci: NOT BACK") != std::string::npos &&
                         line.find("Command (0x04, 16-bit) 0x0407 -> 0x0007 (bit 10 Interrupt Disable 1 -> 0") !=
                             std::string::npos &&
                         line.find("Interrupt Line (0x3C, 8-bit) 0x0B -> 0xFF") != std::string::npos);
  }
  EXPECT_TRUE(named_in_one_line) << trace;
}

// On a Linux machine: a real function's configuration file in sysfs and lspci -xxx of the same function give
// the same bytes, read through the two readers of the import.
TEST(RealMachine, ASysfsConfigFileAndLspciOfTheSameFunctionAgree) {
  const fs::path devices = kDefaultSysfsDevices;
  std::error_code error;
  if (!fs::is_directory(devices, error)) GTEST_SKIP() << devices << " is not here: not a Linux machine with PCI";
  int status = -1;
  Shell("command -v lspci >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "lspci is not installed (pciutils; scripts/install-deps.sh installs it)";
  std::vector<fs::path> functions;
  for (const fs::directory_entry& entry : fs::directory_iterator(devices, error)) functions.push_back(entry.path());
  if (functions.empty()) GTEST_SKIP() << devices << " lists no function";
  std::sort(functions.begin(), functions.end());
  const fs::path function = functions.front();
  const std::string name = function.filename().string();
  std::vector<uint8_t> config;
  try {
    config = CheckBinaryConfig(ReadFileBytes((function / "config").string(), kPciConfigSize), name);
  } catch (const std::exception& failure) {
    GTEST_SKIP() << "cannot read " << function / "config" << ": " << failure.what();
  }
  const std::string dump = Shell("lspci -D -xxx -s '" + name + "' 2>/dev/null", &status);
  ASSERT_EQ(status, 0) << "lspci -D -xxx -s " << name;
  const std::vector<ConfigFunction> parsed = ParseLspciText(dump, "lspci -D -xxx -s " + name);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(SegmentLocationText(parsed[0].location), ParseSegmentLocation(name) ? SegmentLocationText(*ParseSegmentLocation(name)) : name);
  // lspci -xxx shows at most 256 bytes, and as many as the kernel lets it read.
  const size_t compared = std::min(config.size(), parsed[0].bytes.size());
  ASSERT_GE(compared, 64u);
  EXPECT_EQ(std::vector<uint8_t>(config.begin(), config.begin() + compared),
            std::vector<uint8_t>(parsed[0].bytes.begin(), parsed[0].bytes.begin() + compared))
      << name;

  // And the whole tree imports: a scenario, or no controller on this machine, never a source it cannot read.
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_NE(RunImportCommand(ImportOptions{}, out, err), 2) << err.str();
}

}  // namespace
}  // namespace s3sim::tool
