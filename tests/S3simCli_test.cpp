// SPDX-License-Identifier: BSD-2-Clause
// The s3sim binary as a firmware engineer runs it: every example green on both images, the exit status of
// each kind of fault, and the table and report files, decoded back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BootScriptTableBuilder.h"
#include "CliTestSupport.h"
#include "sim/Platform.h"

namespace {

namespace fs = std::filesystem;
using namespace s3sim::testing::cli;
using s3sim::ImageKind;
using s3sim::testing::BootScriptTableBuilder;

std::vector<fs::path> Examples() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(S3SIM_EXAMPLES_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class S3simCli : public testing::TestWithParam<ImageKind> {
 protected:
  std::string Image() const { return s3sim::ImageKindName(GetParam()); }
};

std::string ImageName(const testing::TestParamInfo<ImageKind>& info) { return s3sim::ImageKindName(info.param); }

TEST_P(S3simCli, EveryExampleRunsGreen) {
  std::vector<fs::path> examples = Examples();
  ASSERT_FALSE(examples.empty());
  for (const fs::path& example : examples) {
    ToolRun run = RunTool({"run", example.string(), "--image", Image()});
    EXPECT_EQ(run.exit_status, 0) << example << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("result: every step ran and every expectation held (exit 0)"), std::string::npos) << example;
    // The default trace of every example reads on one screen.
    EXPECT_LE(std::count(run.out.begin(), run.out.end(), '\n'), 60) << example << "\n" << run.out;
  }
}

// The three levels on one whole cycle: -q says the result alone, the default each step with what it
// recorded and what came back and a summary, -v every record, LockBox change and counter.
TEST_P(S3simCli, VerbosityLevelsSayWhatTheyPromise) {
  const std::string example = std::string(S3SIM_EXAMPLES_DIR) + "/ahci-s3-cycle.json";
  struct Level {
    const char* flag;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const Level levels[] = {
      {"-q", {}, {"[1]", "summary:", "warning"}},
      {"", {"[1]   smi AHCI bridge 00:1c.0 controller 01:00.0 save-type 1  -> EFI_SUCCESS 0x0 (as expected)\n"
            "      table created at 0x", "      recorded 9 registers: 00:1c.0 6, 01:00.0 3\n",
            "[2]   expect 9 records  -> held\n", "saved into the LockBox: boot-script table, boot-script table address",
            "00:1c.0 bridge: NOT BACK against the suspend at [7]: 6 of 6 recorded registers came back; not back: "
            "Command, Bridge Control\n",
            "01:00.0 ahci: back against the suspend at [7]: 3 of 3 recorded registers came back\n",
            "\nsummary:\n  00:1c.0 bridge: 6 recorded, 6 came back; NOT BACK against the suspend at [7]: Command (0x04, "
            "16-bit) 0x0107 -> 0x0007 (bit 8 SERR# Enable 1 -> 0, part recorded); Bridge Control (0x3E, 16-bit) 0x0013 "
            "-> 0x0000 (bit 4 VGA 16-bit Decode 1 -> 0, bit 1 SERR# Enable 1 -> 0, bit 0 Parity Error Response 1 -> 0, "
            "not recorded)\n  01:00.0 ahci: 3 recorded, 3 came back; back (24 registers compared)\n"
            "  requests: 1 made, 0 refused\n"},
       {"record +0x", "lockbox saved", "counted:", "note:"}},
      {"-v", {"record +0x000D pci-cfg-write", "lockbox saved boot-script table (", "counted: 9 window reads, 9 records; ",
              "note: boot-script boot-time private data", "              NOT BACK Bridge Control", "summary:"},
       {}},
  };
  for (const Level& level : levels) {
    SCOPED_TRACE(level.flag);
    std::vector<std::string> args = {"run", example, "--image", Image()};
    if (*level.flag) args.push_back(level.flag);
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    for (const char* text : level.present) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    for (const char* text : level.absent) EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    if (std::string(level.flag) == "-q") {
      EXPECT_EQ(run.out, "result: every step ran and every expectation held (exit 0)\n");
    }
  }
  // Quiet still shows what failed, with its step.
  fs::path failing = Scratch("failing.json");
  WriteFile(failing, std::string(R"({"steps": [{"expect": {"records": 1}}, "end-of-dxe"]})"));
  ToolRun quiet = RunTool({"run", failing.string(), "--image", Image(), "-q"});
  EXPECT_EQ(quiet.exit_status, 1);
  EXPECT_EQ(quiet.out.find("[0]   expect 1 record"), 0u) << quiet.out;
  EXPECT_NE(quiet.out.find("      FAILED: expected 1 records"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("end-of-dxe"), std::string::npos) << quiet.out;
}

// The HTML page carries what the scenario says as text, never as markup, and says so when no resume ran.
TEST_P(S3simCli, TheHtmlPageEscapesTheScenarioAndSaysWhatDidNotHappen) {
  fs::path scenario = Scratch("hostile.json");
  WriteFile(scenario, std::string(R"({"description": "<script>alert('x')</script> & \"quotes\"",
      "steps": [{"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"}, "end-of-dxe"]})"));
  fs::path page = Scratch("page.html");
  ToolRun run = RunTool({"run", scenario.string(), "--image", Image(), "--html", page.string()});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::string html = ReadText(page);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;quotes&quot;"), std::string::npos);
  EXPECT_NE(html.find("id=\"restore-none\""), std::string::npos);
  EXPECT_NE(html.find("id=\"step-0\""), std::string::npos);
  EXPECT_NE(html.find("created at 0x"), std::string::npos);
}

// Colour on a terminal only: under a pseudo-terminal (script(1)) the trace is painted; with NO_COLOR set,
// or into a file, it is not.
TEST_P(S3simCli, ColourOnATerminalOnlyAndNeverWithNoColor) {
  const std::string example = std::string(S3SIM_EXAMPLES_DIR) + "/ahci-s3-cycle.json";
  const std::string run = std::string("'") + S3SIM_BINARY_PATH + "' run '" + example + "' --image " + Image();
  const fs::path out = Scratch("tty.txt");
  auto under_terminal = [&](const std::string& env) {
    std::string command = env + " script -qec \"" + run + "\" /dev/null >'" + out.string() + "' 2>&1 </dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadText(out);
  };
  const std::string painted = under_terminal("");
  EXPECT_NE(painted.find("\x1b[32mback\x1b[0m"), std::string::npos) << painted;
  EXPECT_NE(painted.find("\x1b[1;31mNOT BACK\x1b[0m"), std::string::npos) << painted;
  EXPECT_NE(painted.find("\x1b[33mwarning:\x1b[0m"), std::string::npos) << painted;
  EXPECT_NE(painted.find("EFI_SUCCESS 0x0"), std::string::npos) << painted;
  EXPECT_EQ(under_terminal("NO_COLOR=1").find('\x1b'), std::string::npos);
  EXPECT_EQ(RunTool({"run", example, "--image", Image()}).out.find('\x1b'), std::string::npos);
}

struct ExitCase {
  const char* fault;
  const char* scenario;  // written to a file and run
  int exit_status;
  const char* stderr_text;  // expected on standard error ("" when none is)
  const char* stdout_text;  // expected in the trace
};

const ExitCase kExitCases[] = {
    {"not JSON", "{\"steps\": [", 2, "s3sim run: %s: not valid JSON", ""},
    {"an unknown key", R"({"steps": [], "devics": []})", 2, "s3sim run: %s: devics: unknown key", ""},
    {"a misaligned register",
     R"({"devices": [{"at": "01:00.0", "kind": "ahci", "registers": [{"offset": "0x92", "width": 32, "value": 0}]}],
         "steps": []})",
     2, "s3sim run: %s: devices[0] (01:00.0): registers[0].offset: 0x92 is not aligned for a 32-bit register", ""},
    {"a location out of range", R"({"steps": [{"smi": "AHCI", "bridge": [0, 0, 300], "controller": "absent"}]})", 2,
     "s3sim run: %s: steps[0] (smi): bridge[2]: 0x12C is out of range", ""},
    {"a failed expectation", R"({"steps": [{"expect": {"records": 1}}, "end-of-dxe"]})", 1, "",
     "FAILED: expected 1 records"},
    {"a step that cannot run", R"({"steps": [{"os-write": {"address": "0x20000000", "bytes": "00"}}, "end-of-dxe"]})",
     2, "s3sim run: %s: steps[0] (os-write): ", "ERROR: "},
};

TEST_P(S3simCli, ExitStatusNamesTheKindOfFault) {
  for (const ExitCase& c : kExitCases) {
    SCOPED_TRACE(c.fault);
    fs::path file = Scratch("case.json");
    WriteFile(file, std::string(c.scenario));
    ToolRun run = RunTool({"run", file.string(), "--image", Image()});
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    std::string expected_err = c.stderr_text;
    if (auto at = expected_err.find("%s"); at != std::string::npos) expected_err.replace(at, 2, file.string());
    if (expected_err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(expected_err), std::string::npos) << run.err;
    }
    EXPECT_NE(run.out.find(c.stdout_text), std::string::npos) << run.out;
  }
}

// A driver load after exit boot services is refused by the platform as a step error that says why (exit 2);
// the load after SMM ready-to-lock before it loads.
TEST_P(S3simCli, ALoadAfterExitBootServicesIsAStepError) {
  const fs::path scenario = fs::path(S3SIM_TEST_SCENARIOS_DIR) / "load-after-exit-boot-services.json";
  ToolRun run = RunTool({"run", scenario.string(), "--image", Image()});
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("[5]   load driver"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("another copy  -> EFI_SUCCESS"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(scenario.string() + ": steps[7] (load): no driver is loaded after exit boot services: boot "
                                             "services are gone"),
            std::string::npos)
      << run.err;
}

// A fault in module code (a record written through a TableBase the operating system aimed at unmapped
// memory) is a step error that names the access, the address and the module's code, exit 2; the host
// module's private copy is removed all the same.
TEST_P(S3simCli, AFaultInModuleCodeIsAStepErrorAndLeavesNoFileBehind) {
  const fs::path temporary = Scratch("tmp");
  fs::remove_all(temporary);
  fs::create_directories(temporary);
  const fs::path scenario = fs::path(S3SIM_TEST_SCENARIOS_DIR) / "boot-time-table-unmapped.json";
  ToolRun run =
      RunTool({"run", scenario.string(), "--image", Image()}, {.environment = "TMPDIR='" + temporary.string() + "'"});
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  const std::string code = GetParam() == ImageKind::kHost ? "(host module " : "(PE32+ image at ";
  for (const std::string& text : {run.err, run.out}) {
    EXPECT_NE(text.find(scenario.string() + ": steps[2] (smi): a fault in module code during an SMI handler: "
                                           "the instruction at 0x"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(code), std::string::npos) << text;
    EXPECT_NE(text.find(" at offset 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(") wrote 0x400000ce, where no memory is mapped (SIGSEGV)"), std::string::npos) << text;
  }
  EXPECT_NE(run.out.find("ERROR: "), std::string::npos) << run.out;
  EXPECT_TRUE(fs::is_empty(temporary)) << "the run left a file in " << temporary;
}

// A TableBase the operating system aimed at unmapped memory, where the module writes nothing through it
// (the table locked before it existed, or a length the library refuses): s3sim's own readers of the
// private data (the counters, the table image, the resume) name the address they did not read and the run
// goes on to its end instead of dying.
TEST_P(S3simCli, ATableBaseOutsideMappedMemoryIsNamedNotRead) {
  for (const char* name : {"locked-table-base-unmapped.json", "boot-time-length-refused.json"}) {
    const fs::path scenario = fs::path(S3SIM_TEST_SCENARIOS_DIR) / name;
    ToolRun run = RunTool({"run", scenario.string(), "--image", Image(), "-v"});
    EXPECT_EQ(run.exit_status, 0) << name << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("records not counted: TableBase 0x40000000 of the boot-time private data does not lie "
                           "in reserved memory"),
              std::string::npos)
        << name << "\n" << run.out;
    EXPECT_NE(run.out.find("result: "), std::string::npos) << name << "\n" << run.out;
  }
}

TEST(S3simCliUsage, UsageErrorsExitWithTwoAndHelpWithZero) {
  fs::path example = fs::path(S3SIM_EXAMPLES_DIR) / "ahci-s3-cycle.json";
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {"simulate", example.string()},
      {"run"},
      {"run", example.string(), "--image", "elf"},
      {"run", example.string(), "--tabel-out", "x.bin"},
      {"decode"},
  };
  for (const auto& args : usage_errors) {
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit_status, 2) << (args.empty() ? "(no arguments)" : args[0]) << "\n" << run.err;
    EXPECT_FALSE(run.err.empty());
  }
  EXPECT_EQ(RunTool({"--help"}).exit_status, 0);
  EXPECT_EQ(RunTool({"run", "--help"}).exit_status, 0);

  ToolRun missing = RunTool({"run", "/nonexistent/scenario.json"});
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_NE(missing.err.find("/nonexistent/scenario.json: cannot open"), std::string::npos) << missing.err;
  ToolRun directory = RunTool({"decode", "/"});
  EXPECT_EQ(directory.exit_status, 2);
  EXPECT_NE(directory.err.find("s3sim decode: /: cannot"), std::string::npos) << directory.err;
}

// A version and a usage line for "--version" and for a bare s3sim; the exit codes in --help.
TEST(S3simCliUsage, VersionUsageAndTheExitCodesInHelp) {
  ToolRun version = RunTool({"--version"});
  EXPECT_EQ(version.exit_status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("s3sim ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("\nusage: s3sim run SCENARIO.json|- [SCENARIO.json ...] [-q|-v] [--image efi|host|PATH]"),
            std::string::npos)
      << version.out;

  ToolRun bare = RunTool({});
  EXPECT_EQ(bare.exit_status, 2);
  EXPECT_EQ(bare.err.rfind(version.out.substr(0, version.out.find('\n') + 1), 0), 0u) << bare.err;
  EXPECT_NE(bare.err.find("usage: s3sim run SCENARIO.json"), std::string::npos) << bare.err;

  ToolRun help = RunTool({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  for (const char* line : {"Exit status:", "  0  ", "  1  ", "  2  "}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
  }
}

// "--image PATH" loads that PE32+ file as the driver: the build of this tree, another build to the same
// interface (the driver with a save hook), or a file the loader refuses, which is a step error naming the
// fault.
TEST(S3simCliUsage, AnImageGivenByPathIsLoadedOrRefusedWithItsFault) {
  fs::path example = fs::path(S3SIM_EXAMPLES_DIR) / "ahci-s3-cycle.json";
  for (const std::string& image : {s3sim::DefaultEfiImagePath(), std::string(SATA_S3_HOOK_EFI_PATH)}) {
    ToolRun run = RunTool({"run", example.string(), "--image", image});
    EXPECT_EQ(run.exit_status, 0) << image << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("  image " + image + ", buffer guard"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("load driver (" + image + ")"), std::string::npos) << run.out;
  }

  fs::path garbage = Scratch("garbage.efi");
  WriteFile(garbage, std::string(4096, 'x'));
  std::vector<uint8_t> truncated;
  {
    std::ifstream in(s3sim::DefaultEfiImagePath(), std::ios::binary);
    truncated.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    truncated.resize(truncated.size() / 2);
  }
  fs::path half = Scratch("half.efi");
  WriteFile(half, truncated);
  for (const fs::path& image : {garbage, half}) {
    ToolRun run = RunTool({"run", example.string(), "--image", image.string()});
    EXPECT_EQ(run.exit_status, 2) << run.out;
    EXPECT_NE(run.err.find("steps[0] (load): the image was refused: "), std::string::npos) << run.err;
  }

  fs::path fifo = Scratch("image.fifo");
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& image : {fifo.string(), std::string("/nonexistent/x.efi")}) {
    ToolRun run = RunTool({"run", example.string(), "--image", image});
    EXPECT_EQ(run.exit_status, 2) << run.out;
    EXPECT_NE(run.err.find("--image " + image + ": cannot"), std::string::npos) << run.err;
  }
  fs::remove(fifo);
}

// An output that names the scenario, or the other output, would overwrite what the run reads or writes:
// refused before the run, with nothing written.
TEST(S3simCliUsage, OutputsThatNameTheSameFileAreRefusedBeforeTheRun) {
  fs::path dir = FreshDir("same-file");
  fs::path scenario = dir / "s.json";
  const std::string text = R"({"steps": [{"smi": "AHCI", "bridge": "absent", "controller": "absent"}]})";
  WriteFile(scenario, text);
  fs::create_directories(dir / "sub");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string other_spelling = (dir / "sub" / ".." / "s.json").string();
  const std::vector<std::vector<std::string>> cases = {
      {"--report", scenario.string()},
      {"--table-out", other_spelling},
      {"--table-out", (dir / "out").string(), "--report", (dir / "sub" / ".." / "out").string()},
      {"--table-out", (dir / "fifo").string()},  // a FIFO: never replaced
  };
  for (const auto& outputs : cases) {
    std::vector<std::string> args = {"run", scenario.string()};
    args.insert(args.end(), outputs.begin(), outputs.end());
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit_status, 2) << outputs[1] << "\n" << run.err;
    EXPECT_EQ(run.out, "") << outputs[1];
    EXPECT_NE(run.err.find("s3sim run: "), std::string::npos) << run.err;
    EXPECT_EQ(ReadText(scenario), text);
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
  }
  // The image given by path is read by the run too.
  WriteFile(dir / "img.efi", std::string("image"));
  ToolRun image = RunTool({"run", scenario.string(), "--image", (dir / "img.efi").string(), "--report",
                           (dir / "sub" / ".." / "img.efi").string()});
  EXPECT_EQ(image.exit_status, 2);
  EXPECT_NE(image.err.find("is the --image file"), std::string::npos) << image.err;
  EXPECT_EQ(ReadText(dir / "img.efi"), "image");
}

// A FIFO would block the open until a writer came, a device would be read without end: both are refused
// before a byte is read.
TEST(S3simCliUsage, AScenarioThatIsNotARegularFileIsRefusedUnread) {
  fs::path fifo = Scratch("scenario.fifo");
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    ToolRun run = RunTool({"run", path});
    EXPECT_EQ(run.exit_status, 2) << path << "\n" << run.err;
    EXPECT_NE(run.err.find("s3sim run: " + path + ": cannot read: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
  }
  ToolRun decode = RunTool({"decode", fifo.string()});
  EXPECT_EQ(decode.exit_status, 2) << decode.err;
  EXPECT_NE(decode.err.find("not a regular file"), std::string::npos) << decode.err;
  fs::remove(fifo);
}

// A description is printed at the head of the trace: a line break or an escape sequence in it is shown
// escaped, so a scenario cannot print a line that looks like the tool's own.
TEST(S3simCliUsage, ControlCharactersFromTheScenarioAreEscapedInTheTrace) {
  fs::path file = Scratch("forged.json");
  WriteFile(file, std::string(R"({"description": "ok\n[0]   load driver  -> EFI_SUCCESS 0x0\u001b[2J\r", "steps": []})"));
  ToolRun run = RunTool({"run", file.string()});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("  ok\\n[0]   load driver  -> EFI_SUCCESS 0x0\\x1B[2J\\r\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\n[0]"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

// The table a run leaves, decoded by the same tool, and the JSON report of the same run.
TEST_P(S3simCli, TableOutDecodesAndTheReportHoldsTheTracesFacts) {
  fs::path table = Scratch("table.bin");
  fs::path report_file = Scratch("report.json");
  ToolRun run = RunTool({"run", (fs::path(S3SIM_EXAMPLES_DIR) / "ahci-s3-cycle.json").string(), "--image", Image(),
                         "--table-out", table.string(), "--report", report_file.string()});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

  ToolRun decoded = RunTool({"decode", table.string()});
  EXPECT_EQ(decoded.exit_status, 0) << decoded.err;
  EXPECT_NE(decoded.out.find("(closed)"), std::string::npos) << decoded.out;
  EXPECT_NE(decoded.out.find("+0x000D pci-cfg-write 8-bit   count 1 address 0x001C001C (00:1c.0 reg 0x1C) = 0x21"),
            std::string::npos)
      << decoded.out;
  EXPECT_NE(decoded.out.find("9 records"), std::string::npos) << decoded.out;

  ToolRun as_json = RunTool({"decode", table.string(), "--json"});
  ASSERT_EQ(as_json.exit_status, 0) << as_json.err;
  auto listing = nlohmann::json::parse(as_json.out);
  EXPECT_TRUE(listing["terminated"].get<bool>());
  EXPECT_EQ(listing["table_length"].get<uint64_t>(), fs::file_size(table));
  ASSERT_EQ(listing["records"].size(), 9u);
  EXPECT_EQ(listing["records"][0]["address"], "0x1C001C");
  EXPECT_EQ(listing["records"][0]["data"], "21");

  auto report = nlohmann::json::parse(ReadText(report_file));
  EXPECT_EQ(report["result"]["exit_status"], 0);
  EXPECT_EQ(report["image"], Image());
  const auto& steps = report["steps"];
  ASSERT_EQ(steps.size(), 11u);
  EXPECT_EQ(steps[1]["kind"], "smi");
  EXPECT_EQ(steps[1]["status"]["name"], "EFI_SUCCESS");
  EXPECT_EQ(steps[1]["records_added"].size(), 9u);
  EXPECT_EQ(steps[1]["guard_calls"][0]["call"], "ValidateBuffer");
  EXPECT_EQ(report["table"]["records"], listing["records"]);
  std::vector<std::string> lockboxes;
  for (const auto& box : report["lockboxes"]) lockboxes.push_back(box["name"]);
  EXPECT_EQ(lockboxes, (std::vector<std::string>{"boot-script table", "boot-script table address", "boot-time script",
                                                 "boot-script private data"}));
  EXPECT_TRUE(report["restore"]["all_recorded_restored"].get<bool>());
  EXPECT_EQ(steps[8]["resume"]["replayed"].size(), 9u);

  // Schema 2: a width is in bits everywhere, offsets and register values are "0x..." strings, a step's fields
  // are its own.
  EXPECT_EQ(report["schema"], 2);
  EXPECT_EQ(listing["schema"], 2);
  EXPECT_EQ(steps[1]["fields"], nlohmann::json::parse(R"({"command": "AHCI", "signature": "0x49434841",
      "bridge": {"bus": 0, "device": 28, "function": 0, "absent": false},
      "controller": {"bus": 1, "device": 0, "function": 0, "absent": false}, "save_type": 1})"));
  EXPECT_EQ(steps[4]["fields"], nlohmann::json::parse(R"({"event": "dxe-smm-ready-to-lock"})"));
  EXPECT_TRUE(steps[0]["table"].is_null());
  EXPECT_EQ(steps[1]["table"]["pages"], 14);
  EXPECT_EQ(steps[1]["table_move"]["from"], "0x0");
  EXPECT_TRUE(steps[2]["table_move"].is_null());
  const auto& first = steps[1]["records_added"][0];
  EXPECT_EQ(first["offset"], "0xD");
  EXPECT_EQ(first["width"], 8);
  EXPECT_EQ(first["width_code"], 0);
  EXPECT_EQ(first["value"], "0x21");

  // Which registers did not come back is one field per device, each register once, with its bits.
  const auto& restore = report["restore"];
  EXPECT_EQ(restore["baseline"], nlohmann::json::parse(R"({"suspend": "only", "suspend_step": 7})"));
  ASSERT_EQ(restore["devices"].size(), 2u);
  const auto& bridge = restore["devices"][0];
  EXPECT_EQ(bridge["at"], "00:1c.0");
  EXPECT_EQ(bridge["back"], false);
  ASSERT_EQ(bridge["not_back"].size(), 2u) << bridge["not_back"];
  EXPECT_EQ(bridge["not_back"][0], nlohmann::json::parse(R"({"name": "Command", "offset": "0x04", "width": 16,
      "before": "0x0107", "after": "0x0007", "back": false, "recorded": "part", "named": true, "set": true,
      "changed_bits": [{"high": 8, "low": 8, "field": "SERR# Enable", "before": "0x1", "after": "0x0"}]})"));
  EXPECT_EQ(bridge["not_back"][1]["name"], "Bridge Control");
  EXPECT_EQ(bridge["not_back"][1]["recorded"], "no");
  EXPECT_EQ(restore["devices"][1]["back"], true);
  EXPECT_TRUE(restore["devices"][1]["not_back"].empty());
  for (const auto& device : restore["devices"]) {
    std::set<std::pair<std::string, int>> seen;
    for (const auto& reg : device["registers"]) {
      EXPECT_TRUE(seen.insert({reg["offset"].get<std::string>(), reg["width"].get<int>()}).second) << "listed twice: " << reg;
      EXPECT_TRUE(reg["before"].is_string() && reg["after"].is_string()) << reg;
    }
  }
  EXPECT_EQ(bridge["counts"]["recorded"], nlohmann::json::parse(R"({"compared": 6, "back": 6})"));
  EXPECT_EQ(report["result"]["devices"]["back"], 1);
  EXPECT_EQ(report["result"]["devices"]["list"][0]["not_back"], bridge["not_back"]);
  EXPECT_TRUE(report["restore_first"].is_null());
}

// "IDE0" leaves the IDE controller unrestored: one warning, which --strict turns into a failed run. Both
// runs end with the warning and the counts, in the trace and in the report's result.
TEST_P(S3simCli, StrictFailsOnAWarningAndTheResultCountsIt) {
  fs::path example = fs::path(S3SIM_EXAMPLES_DIR) / "ide-cycle.json";
  fs::path report_file = Scratch("strict-report.json");
  ToolRun lenient = RunTool({"run", example.string(), "--image", Image()});
  EXPECT_EQ(lenient.exit_status, 0) << lenient.out;
  EXPECT_NE(lenient.out.find("\n1 warning:\n  [7] 02:00.0 ide: "), std::string::npos) << lenient.out;
  EXPECT_NE(lenient.out.find("counts: 11 of 11 steps ran; 3 expectations held, 0 failed; 1 warning; 1 device back, "
                             "1 not back after the last resume\n"),
            std::string::npos)
      << lenient.out;

  ToolRun strict = RunTool({"run", example.string(), "--image", Image(), "--strict", "--report", report_file.string()});
  EXPECT_EQ(strict.exit_status, 1) << strict.out << strict.err;
  EXPECT_NE(strict.out.find("1 warning (--strict: each fails the run):"), std::string::npos) << strict.out;
  EXPECT_NE(strict.out.find("result: 1 warning with --strict (exit 1)"), std::string::npos) << strict.out;
  auto result = nlohmann::json::parse(ReadText(report_file))["result"];
  EXPECT_EQ(result["exit_status"], 1);
  EXPECT_EQ(result["strict"], true);
  EXPECT_EQ(result["steps"], nlohmann::json({{"total", 11}, {"run", 11}}));
  EXPECT_EQ(result["expectations"], nlohmann::json({{"held", 3}, {"failed", 0}}));
  EXPECT_EQ(result["warnings"]["count"], 1);
  EXPECT_EQ(result["warnings"]["list"][0]["step"], 7);
  EXPECT_EQ(result["devices"]["back"], 1);
  EXPECT_EQ(result["devices"]["not_back"], 1);
}

// An output that cannot be written must not cost the report: the report is this run's, says the run
// failed and why, and no earlier run's file and no half-written file stays behind. (Where the directory
// check lets a path through that no file can be made in, the write fails after the run: /proc, as root.)
TEST_P(S3simCli, AFailedOutputLeavesNoStaleAndNoPartialFile) {
  if (access("/proc", W_OK) != 0) GTEST_SKIP() << "/proc is refused before the run here";
  fs::path dir = FreshDir("outputs");
  fs::path report_file = dir / "report.json";
  WriteFile(report_file, std::string(R"({"result": {"exit_status": 0}, "stale": true})"));
  fs::path example = fs::path(S3SIM_EXAMPLES_DIR) / "ahci-s3-cycle.json";
  for (const char* output : {"--table-out", "--html"}) {
    SCOPED_TRACE(output);
    ToolRun run = RunTool({"run", example.string(), "--image", Image(), output, "/proc/s3sim-output",
                           "--report", report_file.string()});
    EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("/proc/s3sim-output: cannot create"), std::string::npos) << run.err;
    auto report = nlohmann::json::parse(ReadText(report_file));
    EXPECT_FALSE(report.contains("stale"));
    EXPECT_EQ(report["result"]["exit_status"], 2);
    ASSERT_EQ(report["result"]["output_errors"].size(), 1u);
    EXPECT_NE(report["result"]["output_errors"][0].get<std::string>().find("/proc/s3sim-output"), std::string::npos);
    EXPECT_NE(run.out.find("(exit 2)"), std::string::npos) << run.out;  // the trace's result agrees
    EXPECT_EQ(Leftovers(dir, {"report.json"}), std::vector<std::string>{});
  }

  // A run that writes both leaves exactly the two files.
  fs::path table = dir / "t.bin";
  ToolRun good = RunTool({"run", example.string(), "--image", Image(), "--table-out", table.string(), "--report",
                          report_file.string()});
  EXPECT_EQ(good.exit_status, 0) << good.err;
  EXPECT_EQ(Leftovers(dir, {"report.json", "t.bin"}), std::vector<std::string>{});
  EXPECT_EQ(nlohmann::json::parse(ReadText(report_file))["result"]["exit_status"], 0);
}

// "--report -" puts the report on standard output, whole, and the trace on standard error.
TEST_P(S3simCli, TheReportGoesToStandardOutputWithADash) {
  ToolRun run = RunTool({"run", (fs::path(S3SIM_EXAMPLES_DIR) / "ahci-s3-cycle.json").string(), "--image", Image(),
                         "--report", "-"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["result"]["exit_status"], 0);
  EXPECT_NE(run.err.find("result: every step ran and every expectation held (exit 0)"), std::string::npos) << run.err;
}

// Before DXE SMM ready-to-lock the table was never closed: --table-out writes its header (TableLength 0)
// and the records made so far, which decode reads up to the end of the file.
TEST_P(S3simCli, ABootTimeTableIsWrittenOpenAndDecodes) {
  fs::path scenario = Scratch("boot.json");
  WriteFile(scenario, std::string(R"({"devices": [{"at": "00:1c.0", "kind": "bridge"}],
                                      "steps": [{"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"}]})"));
  fs::path table = Scratch("boot-table.bin");
  ToolRun run = RunTool({"run", scenario.string(), "--image", Image(), "--table-out", table.string()});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(fs::file_size(table), 13u + 3 * 20 + 3 * 23);  // header, three 8-bit and three 32-bit records

  ToolRun decoded = RunTool({"decode", table.string()});
  EXPECT_EQ(decoded.exit_status, 0) << decoded.err;
  EXPECT_NE(decoded.out.find("TableLength 0x0 (never closed"), std::string::npos) << decoded.out;
  EXPECT_NE(decoded.out.find("6 records"), std::string::npos) << decoded.out;
}

INSTANTIATE_TEST_SUITE_P(BothImages, S3simCli, testing::Values(ImageKind::kHost, ImageKind::kEfi), ImageName);

struct MalformedTable {
  const char* fault;
  std::vector<uint8_t> bytes;
  const char* offset;  // where decode must say the fault is
  size_t listed;       // records listed before it
};

std::vector<MalformedTable> MalformedTables() {
  const s3sim::PciLocation bridge{0, 0x1c, 0};
  auto good = [&] { return BootScriptTableBuilder().PciWrite(0, bridge, 0x1C, 0x21).PciWrite(2, bridge, 0x18, 1); };
  std::vector<MalformedTable> cases;
  cases.push_back({"an empty file", {}, "offset 0x0:", 0});
  std::vector<uint8_t> half_header = good().bytes();
  half_header.resize(6);
  cases.push_back({"half a header", half_header, "offset 0x0:", 0});
  BootScriptTableBuilder wrong_header = good();
  wrong_header.Put16(0, 0x00AB);
  cases.push_back({"a header with another opcode", wrong_header.bytes(), "offset 0x0:", 0});
  cases.push_back({"a record of length 0", good().Write(4, 0, 1, 0, {0x00}, 0).bytes(), "offset 0x38:", 2});
  cases.push_back({"a record shorter than its fixed part", good().Write(4, 0, 1, 0, {0x00}, 5).Terminate().bytes(),
                   "offset 0x38:", 2});
  cases.push_back({"a width code past 11", good().Write(4, 12, 1, 0, {0x00}).bytes(), "offset 0x38:", 2});
  cases.push_back({"a length that does not match width and count", good().Write(4, 2, 1, 0, {0x00}).bytes(),
                   "offset 0x38:", 2});
  cases.push_back({"a record of another opcode shorter than its OpCode and Length", good().Other(0x07, 2).bytes(),
                   "offset 0x38:", 2});
  cases.push_back({"a record of another opcode running past TableLength", [&] {
                     auto table = good().Other(0x07, 40).Terminate();
                     return table.SetTableLength(table.size() - 30).bytes();
                   }(), "offset 0x38:", 2});
  cases.push_back({"a record running off the end", [&] {
                     auto bytes = good().PciWrite(2, bridge, 0x20, 0).bytes();
                     bytes.resize(bytes.size() - 2);
                     return bytes;
                   }(), "offset 0x38:", 2});
  cases.push_back({"a TableLength past the file", good().Terminate().SetTableLength(0x1000).bytes(), "offset 0x0:", 0});
  cases.push_back({"a closed table without its terminate record", good().Close().bytes(), "offset 0x38:", 2});
  cases.push_back({"a terminate record before TableLength", good().Terminate().Terminate().Close().bytes(),
                   "offset 0x38:", 2});
  cases.push_back({"a page of all ones", std::vector<uint8_t>(4096, 0xFF), "offset 0x0:", 0});
  return cases;
}

// A table dumped from a machine holds records of opcodes the replay here does not run: decode lists each
// by opcode and length, steps over it by its Length, reads the write records after it, and counts them.
TEST(S3simCliDecode, RecordsOfOtherOpcodesAreListedByOpcodeAndLengthAndCounted) {
  const s3sim::PciLocation bridge{0, 0x1c, 0};
  BootScriptTableBuilder table;
  table.Other(0x0000, 24)                  // +0x0D
      .PciWrite(0, bridge, 0x1C, 0x21)     // +0x25
      .Other(0x0007, 11)                   // +0x39
      .Other(0x0000, 3)                    // +0x44, nothing after OpCode and Length
      .MemWrite(2, 0xFED00000, 0x12345678) // +0x47
      .Terminate()
      .Close();
  fs::path file = Scratch("other-opcodes.bin");
  WriteFile(file, table.bytes());

  ToolRun run = RunTool({"decode", file.string()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (const char* line : {"  +0x000D opcode 0x0000 length 24, not read: 5a 5a", "  +0x0025 pci-cfg-write 8-bit",
                           "  +0x0039 opcode 0x0007 length 11, not read: 5a 5a 5a 5a 5a 5a 5a 5a\n",
                           "  +0x0044 opcode 0x0000 length 3, not read\n",
                           "  +0x0047 mem-write     32-bit  count 1 address 0xFED00000 = 0x12345678",
                           "  +0x005E terminate", "5 records, 3 not read (2 of opcode 0x0000, 1 of opcode 0x0007)\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }

  ToolRun as_json = RunTool({"decode", file.string(), "--json"});
  EXPECT_EQ(as_json.exit_status, 0) << as_json.err;
  auto listing = nlohmann::json::parse(as_json.out);
  EXPECT_TRUE(listing["error"].is_null());
  ASSERT_EQ(listing["records"].size(), 5u);
  EXPECT_EQ(listing["records"][2]["opcode"], "0x7");
  EXPECT_EQ(listing["records"][2]["length"], 11);
  EXPECT_EQ(listing["records"][2]["read"], false);
  EXPECT_EQ(listing["not_read"], nlohmann::json::parse(R"([{"opcode": "0x0", "records": 2}, {"opcode": "0x7", "records": 1}])"));
}

TEST(S3simCliDecode, AMalformedTableIsListedUpToTheFaultWhichIsNamedByOffset) {
  for (const MalformedTable& c : MalformedTables()) {
    SCOPED_TRACE(c.fault);
    fs::path file = Scratch("bad-table.bin");
    WriteFile(file, c.bytes);
    ToolRun run = RunTool({"decode", file.string()});
    EXPECT_EQ(run.exit_status, 2) << run.out;
    EXPECT_NE(run.err.find("s3sim decode: " + file.string() + ": " + c.offset), std::string::npos) << run.err;
    size_t listed = 0;
    for (size_t at = run.out.find("pci-cfg-write"); at != std::string::npos; at = run.out.find("pci-cfg-write", at + 1)) {
      ++listed;
    }
    EXPECT_EQ(listed, c.listed) << run.out;

    ToolRun as_json = RunTool({"decode", file.string(), "--json"});
    EXPECT_EQ(as_json.exit_status, 2);
    auto listing = nlohmann::json::parse(as_json.out);
    EXPECT_FALSE(listing["error"].is_null());
    EXPECT_EQ(listing["records"].size(), c.listed);
  }
}

}  // namespace
