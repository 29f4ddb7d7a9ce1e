// SPDX-License-Identifier: BSD-2-Clause
// The benchmark program: the baselines on their own, then the figures in the order of a request's life:
// the request, one record, the LockBox lookup, the resume, the boot-time growth of the table, and s3sim's
// cost per step as a scenario grows long. Each figure's ratio to its baseline is measured within the
// figure's own repetitions (bench/BenchSupport.h, SetRatio), so no figure depends on when or whether the
// baselines' own rows ran. --benchmark_filter selects among them all.
//
// --benchmark_out=FILE is handled here rather than by the library, so the console and the JSON report are
// written by one reporter pair from the same runs.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

// Both reporters in one: the console, which also keeps the baselines, and the JSON file when asked for.
// The context is reported once; the JSON report is closed by main after the last set.
class TeeReporter : public benchmark::BenchmarkReporter {
 public:
  TeeReporter(benchmark::BenchmarkReporter& console, benchmark::BenchmarkReporter* json)
      : console_(console), json_(json) {}
  bool ReportContext(const Context& context) override {
    if (context_reported_) return true;
    context_reported_ = true;
    const bool ok = console_.ReportContext(context);
    return (json_ == nullptr || json_->ReportContext(context)) && ok;
  }
  void ReportRuns(const std::vector<Run>& reports) override {
    console_.ReportRuns(reports);
    if (json_ != nullptr) json_->ReportRuns(reports);
  }

 private:
  benchmark::BenchmarkReporter& console_;
  benchmark::BenchmarkReporter* json_;
  bool context_reported_ = false;
};

// Takes --benchmark_out=FILE and --benchmark_out_format=json out of argv; the file name, or "".
std::string TakeOutputArguments(int& argc, char** argv, bool& bad_format) {
  constexpr std::string_view kOut = "--benchmark_out=";
  constexpr std::string_view kFormat = "--benchmark_out_format=";
  std::string out;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kOut)) {
      out = std::string(arg.substr(kOut.size()));
    } else if (arg.starts_with(kFormat)) {
      bad_format = bad_format || arg.substr(kFormat.size()) != "json";
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool bad_format = false;
  const std::string out_path = TakeOutputArguments(argc, argv, bad_format);
  if (bad_format) {
    std::cerr << "sata_s3_bench writes its report file as JSON only (--benchmark_out_format=json)\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::ofstream out_file;
  std::unique_ptr<benchmark::JSONReporter> json;
  if (!out_path.empty()) {
    out_file.open(out_path);
    if (!out_file) {
      std::cerr << "cannot write the benchmark report " << out_path << "\n";
      return 1;
    }
    json = std::make_unique<benchmark::JSONReporter>();
    json->SetOutputStream(&out_file);
    json->SetErrorStream(&std::cerr);
  }
  s3bench::RatioReporter console(benchmark::ConsoleReporter::OO_Tabular);
  TeeReporter reporter(console, json.get());

  s3bench::RegisterBaselineBenchmarks();
  s3bench::RegisterRequestBenchmarks();
  s3bench::RegisterRecordBenchmarks();
  s3bench::RegisterLockBoxBenchmarks();
  s3bench::RegisterResumeBenchmarks();
  s3bench::RegisterBootTimeBenchmarks();
  s3bench::RegisterScenarioBenchmarks();
  benchmark::RunSpecifiedBenchmarks(&reporter);

  if (json) json->Finalize();
  benchmark::Shutdown();
  return 0;
}
