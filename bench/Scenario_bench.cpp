// SPDX-License-Identifier: BSD-2-Clause
// s3sim's cost per step against the length of the scenario: the same "AHCI" request played 1,000 and 16,000
// times by the scenario runner, with the trace written (to a stream that discards it), in the two kinds of
// long scenario:
//   - boot-time: every request before the lock; the table grows by two pages every 42 requests and moves
//     to its new allocation each time (16,000 requests leave 144,000 records, 2.9 MiB);
//   - after-lock: one boot-time request, the lock, then the requests; the reserve takes the first 290 and
//     the rest are refused for want of room, the table's LockBox copy staying as large as the reserve;
//   - mixed: the requests before the lock, then as many after it, the table's LockBox copy as large as
//     the boot-time table (2.9 MiB after 16,000).
// Each iteration plays both lengths on fresh platforms and times the steps alone (from the first to the
// last, the platform's construction outside); the figure is the long run's time per step over the short
// run's, 1 when a step costs the same whatever came before it. Beside it, reading the boot-time scenario
// file of each length, per step.
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "bench/BenchSupport.h"
#include "tools/scenario/ScenarioParser.h"
#include "tools/run/ScenarioRunner.h"
#include "tools/report/TraceWriter.h"

namespace s3bench {
namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { kBootTime, kAfterLock, kMixed };

constexpr int kShortRun = 1000;
constexpr int kLongRun = 16000;

std::string ScenarioText(Kind kind, int requests) {
  const std::string request = R"({"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"})";
  const std::string lock = R"("end-of-dxe", "dxe-smm-ready-to-lock", "smm-ready-to-lock")";
  std::string steps;
  if (kind == Kind::kAfterLock) steps = request + ", " + lock + ", ";
  for (int i = 0; i < requests; ++i) steps += (i == 0 ? "" : ", ") + request;
  if (kind == Kind::kMixed) {
    steps += ", " + lock;
    for (int i = 0; i < requests; ++i) steps += ", " + request;
  }
  return R"({"devices": [{"at": "00:1c.0", "kind": "bridge"}, {"at": "01:00.0", "kind": "ahci"}], "steps": [)" +
         steps + "]}";
}

// Takes every character and keeps none, so that the trace is built and written as s3sim writes it.
class DiscardBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The trace, and when the steps began and the last one ended.
class StepClock : public s3sim::tool::RunListener {
 public:
  StepClock() : out_(&discard_), trace_(out_) {}
  void OnStart(const s3sim::tool::RunReport& report) override {
    trace_.OnStart(report);
    first_ = Clock::now();
  }
  void OnStep(const s3sim::tool::RunReport& report, const s3sim::tool::StepReport& step) override {
    trace_.OnStep(report, step);
    last_ = Clock::now();
  }
  void OnEnd(const s3sim::tool::RunReport& report) override { trace_.OnEnd(report); }
  double Seconds() const { return std::chrono::duration<double>(last_ - first_).count(); }

 private:
  DiscardBuffer discard_;
  std::ostream out_;
  s3sim::tool::TraceWriter trace_;
  Clock::time_point first_;
  Clock::time_point last_;
};

// Seconds per step of one run of the scenario; throws when the run did not play every step.
double SecondsPerStep(const s3sim::tool::Scenario& scenario) {
  StepClock clock;
  const s3sim::tool::RunReport report = s3sim::tool::RunScenario(scenario, {}, &clock);
  if (report.ExitStatus() != 0 || report.steps.size() != scenario.steps.size()) {
    throw std::runtime_error("the scenario did not run through: " + report.error.value_or("an expectation failed"));
  }
  return clock.Seconds() / static_cast<double>(report.steps.size());
}

void BM_StepCost(benchmark::State& state, Kind kind) {
  const s3sim::tool::Scenario short_run = s3sim::tool::ParseScenario(ScenarioText(kind, kShortRun), "short.json");
  const s3sim::tool::Scenario long_run = s3sim::tool::ParseScenario(ScenarioText(kind, kLongRun), "long.json");
  double short_seconds = 0;
  double long_seconds = 0;
  for (auto _ : state) {
    try {
      const double short_step = SecondsPerStep(short_run);
      const double long_step = SecondsPerStep(long_run);
      short_seconds += short_step;
      long_seconds += long_step;
      state.SetIterationTime(long_step);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["us_per_step_1000"] = short_seconds / iterations * 1e6;
  state.counters["us_per_step_16000"] = long_seconds / iterations * 1e6;
  state.counters["ratio_16000_to_1000"] = long_seconds / short_seconds;
}

void BM_Parse(benchmark::State& state, int requests) {
  const std::string text = ScenarioText(Kind::kBootTime, requests);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s3sim::tool::ParseScenario(text, "scenario.json"));
  }
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(requests),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

}  // namespace

void RegisterScenarioBenchmarks() {
  for (int requests : {kShortRun, kLongRun}) {
    benchmark::RegisterBenchmark(("Scenario/parse/requests:" + std::to_string(requests)).c_str(), BM_Parse, requests)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("Scenario/step-cost/boot-time", BM_StepCost, Kind::kBootTime)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(1)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("Scenario/step-cost/after-lock", BM_StepCost, Kind::kAfterLock)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(1)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("Scenario/step-cost/mixed", BM_StepCost, Kind::kMixed)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(1)
      ->Repetitions(3);
}

}  // namespace s3bench
