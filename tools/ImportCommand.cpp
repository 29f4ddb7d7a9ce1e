// SPDX-License-Identifier: BSD-2-Clause
#include "tools/ImportCommand.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "tools/report/OutputFiles.h"
#include "tools/scenario/ConfigSource.h"
#include "tools/scenario/FileIo.h"
#include "tools/scenario/ScenarioImport.h"

namespace s3sim::tool {
namespace {

namespace fs = std::filesystem;

// The function a binary configuration file holds, from its name ("00:1f.2.bin", "0000:00:1f.2") or the
// name of the directory that holds it (sysfs: 0000:00:1f.2/config).
std::optional<SegmentLocation> LocationOfFile(const fs::path& path) {
  std::string name = path.filename().string();
  // The length test keeps a file called just ".bin" from being cut to an empty name. "00:1f.2.bin"
  // has 11 characters and is cut to the 7 of "00:1f.2".
  if (name.size() > 4 && name.ends_with(".bin")) name.resize(name.size() - 4);
  // The file's own name wins; the directory is asked only when that name does not parse.
  if (auto location = ParseSegmentLocation(name)) return location;
  // Made absolute first, because a bare "config" given from inside 0000:00:1f.2 has an empty
  // parent path.
  return ParseSegmentLocation(fs::absolute(path).parent_path().filename().string());
}

ImportedFunction BinaryFunction(const fs::path& path, std::vector<uint8_t> bytes) {
  auto location = LocationOfFile(path);
  if (!location) {
    throw ConfigSourceError(fmt::format("{}: a binary configuration file, but its name does not say which function "
                                        "it holds: name it for the function (00:1f.2.bin) or keep it as the config "
                                        "of a directory so named (0000:00:1f.2/config)",
                                        path.string()));
  }
  return ImportedFunction{ConfigFunction{*location, "", 0, std::move(bytes)}, path.string()};
}

// Appends one function for a binary file, or one for each function a text dump holds. Errors are
// left to the caller, so a source named on the command line that fails ends the import.
void ReadFileSource(const fs::path& path, std::vector<ImportedFunction>& functions) {
  ConfigFileContents contents = ReadConfigFile(path.string());
  if (!contents.text) {
    functions.push_back(BinaryFunction(path, std::move(contents.bytes)));
    return;
  }
  for (ConfigFunction& function : contents.functions) {
    // The origin of a function from a dump is path and line, such as "dump.txt:12"; a binary file
    // has only its path.
    std::string from = fmt::format("{}:{}", path.string(), function.line);
    functions.push_back(ImportedFunction{std::move(function), std::move(from)});
  }
}

// A sysfs devices directory: every entry named for a function with a config file in it, in name order. An
// entry that cannot be read is left out and said so.
void ReadDirectorySource(const fs::path& dir, std::vector<ImportedFunction>& functions,
                         std::vector<std::string>& unreadable) {
  // The directory is itself one function's. Its config goes through ReadFileSource, so a failure
  // is thrown here and not added to `unreadable`.
  if (fs::is_regular_file(dir / "config")) {
    ReadFileSource(dir / "config", functions);
    return;
  }
  std::vector<fs::path> entries;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    if (ParseSegmentLocation(entry.path().filename().string()) && fs::exists(entry.path() / "config")) {
      entries.push_back(entry.path());
    }
  }
  // A directory that cannot be opened yields the end iterator, so the loop above ran zero times.
  // Testing the error before the empty list gives the real reason and not "holds no function
  // directories".
  if (error) throw ConfigSourceError(fmt::format("{}: cannot list: {}", dir.string(), error.message()));
  if (entries.empty()) {
    throw ConfigSourceError(fmt::format("{}: holds no function directories (dddd:bb:dd.f/config) and no config file",
                                        dir.string()));
  }
  // directory_iterator promises no order; sorting makes the functions' order repeatable.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    try {
      const fs::path config = entry / "config";
      std::vector<uint8_t> bytes = ReadFileBytes(config.string(), kPciConfigSize);
      // The location comes from the parent directory's name, since "config" names no function; the
      // loop above kept only entries whose names parse.
      functions.push_back(BinaryFunction(config, CheckBinaryConfig(bytes, config.string())));
    } catch (const std::runtime_error& failure) {
      unreadable.push_back(failure.what());
    }
  }
}

}  // namespace

int RunImportCommand(const ImportOptions& options, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> sources =
      options.sources.empty() ? std::vector<std::string>{kDefaultSysfsDevices} : options.sources;
  // Checked before any source is read, so a refused output path costs nothing. Standard output is
  // no file that could clash with a source, so it skips the check.
  if (options.output && *options.output != kStandardStreamPath) {
    std::vector<NamedPath> inputs;
    for (const std::string& source : sources) inputs.push_back({"a source", source});
    if (auto refusal = CheckOutputPaths(inputs, {{"-o", *options.output}})) {
      err << "s3sim import: " << *refusal << "\n";
      return 2;
    }
  }
  std::vector<ImportedFunction> functions;
  std::vector<std::string> unreadable;
  // One failing source ends the whole command with 2, even when earlier ones gave functions;
  // nothing has been written by then.
  try {
    for (const std::string& source : sources) {
      std::error_code error;
      // With an error code the test does not throw: a path that cannot be examined counts as no
      // directory and goes to ReadFileSource.
      if (fs::is_directory(source, error)) {
        ReadDirectorySource(source, functions, unreadable);
      } else {
        ReadFileSource(source, functions);
      }
    }
  } catch (const ConfigSourceError& error) {
    err << "s3sim import: " << error.what() << "\n";
    return 2;
  }

  std::string named;
  // Joins the sources for messages and the scenario: "a" and "b" become "a, b".
  for (const std::string& source : sources) named += (named.empty() ? "" : ", ") + source;
  ImportResult result = ImportScenario(functions, named);
  for (const std::string& line : result.found) err << "s3sim import: found " << line << "\n";
  for (const std::string& line : unreadable) err << "s3sim import: could not read " << line << "\n";
  for (const std::string& line : result.unplaced) err << "s3sim import: could not place " << line << "\n";
  // Tested after the lines above are printed, so a user without a controller still sees what was
  // found, unreadable or unplaced.
  if (result.controllers == 0) {
    err << "s3sim import: no SATA controller (class 01:06 AHCI or 01:01 IDE) in the " << functions.size()
        << (functions.size() == 1 ? " function" : " functions") << " of " << named << "\n";
    return 1;
  }
  const std::string text = ImportedScenarioText(result.scenario);
  if (!options.output || *options.output == kStandardStreamPath) {
    out << text;
    // Output may sit in the stream's buffer, so a failed write can show only at the flush; without
    // it the command could return 0 for a lost scenario.
    if (auto failure = FlushStream(out, "standard output")) {
      err << "s3sim import: " << *failure << "\n";
      return 2;
    }
    return 0;
  }
  try {
    ReplaceFile(*options.output, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  } catch (const ToolError& error) {
    err << "s3sim import: " << error.what() << "\n";
    return 2;
  }
  err << "s3sim import: wrote " << *options.output << "\n";
  return 0;
}

}  // namespace s3sim::tool
