// SPDX-License-Identifier: BSD-2-Clause
// s3sim as a Unix tool people trust: no file of the user's lost, "-" for the standard streams, every failed
// write an exit status 2 with a message, colour as terminals and CI logs want it, and messages that name
// the command and the word that was probably meant.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace s3sim::testing::cli;

const std::string kExample = std::string(S3SIM_EXAMPLES_DIR) + "/ahci-s3-cycle.json";

// A scenario refused before the run writes nothing and removes nothing: files at the outputs' paths, which
// s3sim never wrote, are left as they were.
TEST(S3simFiles, ARefusedScenarioWritesAndDeletesNothing) {
  const fs::path dir = FreshDir("refused");
  const std::vector<std::pair<const char*, std::string>> mine = {
      {"--report", "notes.txt"}, {"--html", "page.html"}, {"--table-out", "table.bin"}};
  const char* refused[] = {
      "{",                                     // not JSON
      R"({"steps": [], "devics": []})",        // an unknown key
      R"({"devices": [{"at": "00:01.0", "kind": "plain", "registers": [
            {"offset": 4, "width": 16, "value": 1}, {"offset": 5, "width": 8, "value": 2}]}], "steps": []})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    WriteFile(dir / "bad.json", std::string(text));
    std::vector<std::string> args = {"run", (dir / "bad.json").string()};
    for (const auto& [option, name] : mine) {
      WriteFile(dir / name, "the user's own " + name);
      args.push_back(option);
      args.push_back((dir / name).string());
    }
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit_status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    for (const auto& [option, name] : mine) EXPECT_EQ(ReadText(dir / name), "the user's own " + name) << option;
    EXPECT_EQ(Leftovers(dir, {"bad.json", "notes.txt", "page.html", "table.bin"}), std::vector<std::string>{});
  }
}

// Every output's directory is checked before the run: a missing one, or a file where a directory should
// be, is refused with no trace printed and nothing written.
TEST(S3simFiles, AnOutputWhoseDirectoryCannotHoldItIsRefusedBeforeTheRun) {
  const fs::path dir = FreshDir("directories");
  WriteFile(dir / "plain.txt", std::string("a file"));
  for (const char* option : {"--table-out", "--report", "--html"}) {
    for (const auto& [path, why] : {std::pair{dir / "missing" / "out", "its directory"},
                                    std::pair{dir / "plain.txt" / "out", "is not a directory"}}) {
      SCOPED_TRACE(std::string(option) + " " + path.string());
      ToolRun run = RunTool({"run", kExample, option, path.string()});
      EXPECT_EQ(run.exit_status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.rfind(std::string("s3sim run: ") + option + " " + path.string() + ": ", 0), 0u) << run.err;
      EXPECT_NE(run.err.find(why), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(Leftovers(dir, {"plain.txt"}), std::vector<std::string>{});
}

// A write that fails, to a full disk or a closed standard output, is exit status 2 with a message naming the
// stream and the reason; the report, when it is a file, says the same exit status.
TEST(S3simFiles, AFailedWriteIsExitStatusTwoWithAMessage) {
  const fs::path table = Scratch("table.bin");
  ASSERT_EQ(RunTool({"run", kExample, "--table-out", table.string()}).exit_status, 0);
  struct Case {
    std::vector<std::string> args;
    const char* stdout_to;
    const char* message;
  };
  const Case cases[] = {
      {{"run", kExample}, ">/dev/full", "s3sim run: standard output: cannot write: No space left on device"},
      {{"run", kExample}, ">&-", "s3sim run: standard output: cannot write: Bad file descriptor"},
      {{"run", kExample, "-q", "--report", "-"}, ">/dev/full", "s3sim run: standard output: cannot write: No space"},
      {{"run", kExample, "--table-out", "-"}, ">&-", "s3sim run: standard output: cannot write: Bad file descriptor"},
      {{"run", kExample, "--html", "-"}, ">/dev/full", "s3sim run: standard output: cannot write: No space"},
      {{"decode", table.string()}, ">/dev/full", "s3sim decode: standard output: cannot write: No space"},
      {{"decode", table.string(), "--json"}, ">&-", "s3sim decode: standard output: cannot write: Bad file"},
      {{"--help"}, ">/dev/full", "s3sim: standard output: cannot write: No space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.stdout_to);
    ToolRun run = RunTool(c.args, {.stdout_to = c.stdout_to});
    EXPECT_EQ(run.exit_status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }

  // The trace lost on a full disk: the report file says exit 2 and why, as the process does.
  const fs::path report_file = Scratch("full-disk.json");
  ToolRun run = RunTool({"run", kExample, "--report", report_file.string()}, {.stdout_to = ">/dev/full"});
  EXPECT_EQ(run.exit_status, 2);
  auto result = nlohmann::json::parse(ReadText(report_file))["result"];
  EXPECT_EQ(result["exit_status"], 2);
  ASSERT_EQ(result["output_errors"].size(), 1u) << result;
  EXPECT_EQ(result["output_errors"][0], "standard output: cannot write: No space left on device");
}

// "-" is standard input for the scenario and the table, standard output for any one output (the trace then
// goes to standard error); two outputs on standard output are refused before the run.
TEST(S3simStreams, ADashIsStandardInputOrStandardOutput) {
  ToolRun piped = RunTool({"run", "-"}, {.stdin_file = kExample});
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(piped.out.rfind("s3sim run <stdin>\n", 0), 0u) << piped.out;
  EXPECT_NE(piped.out.find("result: every step ran and every expectation held (exit 0)"), std::string::npos);

  const fs::path bad = Scratch("bad.json");
  WriteFile(bad, std::string(R"({"steps": ["end-of-dx"]})"));
  ToolRun refused = RunTool({"run", "-"}, {.stdin_file = bad.string()});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.err.rfind("s3sim run: <stdin>: steps[0]: \"end-of-dx\" is not a step", 0), 0u) << refused.err;

  // The table on standard output is the file's bytes, and decode reads it back from standard input.
  const fs::path table = Scratch("dash-table.bin");
  ASSERT_EQ(RunTool({"run", kExample, "--table-out", table.string()}).exit_status, 0);
  ToolRun table_run = RunTool({"run", kExample, "--table-out", "-"});
  EXPECT_EQ(table_run.exit_status, 0) << table_run.err;
  EXPECT_EQ(table_run.out, ReadText(table));
  EXPECT_NE(table_run.err.find("result: every step ran"), std::string::npos) << table_run.err;
  ToolRun decoded = RunTool({"decode", "-"}, {.stdin_file = table.string()});
  EXPECT_EQ(decoded.exit_status, 0) << decoded.err;
  EXPECT_EQ(decoded.out.rfind("<stdin>: 209 bytes, version", 0), 0u) << decoded.out;
  EXPECT_NE(decoded.out.find("\n9 records\n"), std::string::npos) << decoded.out;

  ToolRun page = RunTool({"run", kExample, "--html", "-"});
  EXPECT_EQ(page.exit_status, 0) << page.err;
  EXPECT_EQ(page.out.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.err.find("result: every step ran"), std::string::npos);

  ToolRun two = RunTool({"run", kExample, "--report", "-", "--table-out", "-"});
  EXPECT_EQ(two.exit_status, 2);
  EXPECT_EQ(two.out, "");
  EXPECT_EQ(two.err, "s3sim run: --table-out - and --report - both name standard output: one output at most goes "
                     "there\n");
}

// Colour: on a terminal (script(1) gives one) unless NO_COLOR is set or TERM is dumb; --color=always and
// --color=never overrule all three, into a file as well.
TEST(S3simStreams, ColourFollowsTheTerminalNoColorTermAndTheFlag) {
  const fs::path out = Scratch("colour.txt");
  auto painted = [&](const std::string& environment, const std::string& flag, bool terminal) {
    std::string run = std::string("'") + S3SIM_BINARY_PATH + "' run '" + kExample + "' " + flag;
    std::string command = terminal ? "env " + environment + " script -qec \"" + run + "\" /dev/null"
                                   : "env " + environment + " " + run;
    command += " >'" + out.string() + "' 2>&1 </dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadText(out).find("\x1b[") != std::string::npos;
  };
  EXPECT_TRUE(painted("TERM=xterm", "", true));
  EXPECT_FALSE(painted("TERM=dumb", "", true));
  EXPECT_FALSE(painted("TERM=xterm NO_COLOR=1", "", true));
  EXPECT_FALSE(painted("TERM=xterm", "--color=never", true));
  EXPECT_TRUE(painted("TERM=dumb NO_COLOR=1", "--color=always", true));
  EXPECT_TRUE(painted("TERM=xterm", "--color always", false));
  EXPECT_FALSE(painted("TERM=xterm", "--color=auto", false));

  ToolRun wrong = RunTool({"run", kExample, "--color=alway"});
  EXPECT_EQ(wrong.exit_status, 2);
  EXPECT_EQ(wrong.err, "s3sim run: --color: \"alway\" is not auto, always or never; did you mean \"always\"?\n");
}

// Every error, the command-line parser's included, starts with "s3sim CMD:" and is one line; a mistyped
// command, option, key, step or command word names the one probably meant.
TEST(S3simMessages, EveryErrorNamesTheCommandAndATypoGetsASuggestion) {
  const fs::path typo = Scratch("typo.json");
  WriteFile(typo, std::string(R"({"steps": [{"smi": "AHCl", "bridge": "absent", "controller": "absent"}]})"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"rnu", kExample}, "s3sim: \"rnu\" is not a command (commands: run, decode, import, help); did you mean \"run\"?"},
      {{"simulate"}, "s3sim: \"simulate\" is not a command (commands: run, decode, import, help)\n"},
      {{"help", "decdoe"}, "s3sim: \"decdoe\" is not a command (commands: run, decode, import, help); did you mean \"decode\"?"},
      {{"run"}, "s3sim run: SCENARIO is required"},
      {{"run", kExample, "--tabel-out", "t.bin"}, "s3sim run: unknown option --tabel-out; did you mean \"--table-out\"?"},
      {{"run", kExample, "--image"}, "s3sim run: --image: "},
      {{"run", kExample, "-q", "-v"}, "s3sim run: "},
      {{"decode"}, "s3sim decode: TABLE is required"},
      {{"decode", "a.bin", "b.bin"}, "s3sim decode: unexpected argument \"b.bin\""},
      {{"--versoin"}, "s3sim: "},
      {{"run", typo.string()}, "s3sim run: " + typo.string() + ": steps[0] (smi): smi: \"AHCl\" is not one of \"AHCI\", "
                                "\"IDE0\", \"UREG\" (other command words go in a \"smi-bytes\" step); did you mean "
                                "\"AHCI\"?\n"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args[0]);
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(message.substr(0, message.find(' ') + 1), 0), 0u) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

// "s3sim help [CMD]" is --help; the usage names the program, never the path it was started from.
TEST(S3simMessages, HelpNamesTheProgramNotItsPath) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "Usage: s3sim [OPTIONS] SUBCOMMAND"}, {{"help"}, "Usage: s3sim [OPTIONS] SUBCOMMAND"},
      {{"help", "run"}, "Usage: s3sim run [OPTIONS] SCENARIO"}, {{"run", "--help"}, "Usage: s3sim run [OPTIONS]"},
      {{"help", "decode"}, "Usage: s3sim decode [OPTIONS] TABLE"},
  };
  for (const auto& [args, usage] : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find(usage), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(S3SIM_BINARY_PATH), std::string::npos) << run.out;
  }
  ToolRun run_help = RunTool({"help", "run"});
  for (const char* option : {"--table-out", "--report", "--html", "--color", "standard output"}) {
    EXPECT_NE(run_help.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
