// SPDX-License-Identifier: BSD-2-Clause
// The baselines as figures of their own: the work a request cannot avoid (each register read once through
// the window, each record's bytes written once into the table and once into the SMRAM copy), the same for
// one record, and the conforming floor of a request on each image (bench/ConformingFloor.h). Every other
// figure's ratio to a baseline is measured in its own repetitions (SetRatio); these rows show what the
// baselines cost on their own.
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/BenchSupport.h"
#include "bench/ConformingFloor.h"

namespace s3bench {
namespace {

void BM_Baseline(benchmark::State& state, std::span<const CapturedRegister> registers) {
  auto platform = MakeSataPlatform();
  UnavoidableWork work(registers);
  for (auto _ : state) {
    work.Run();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * registers.size()));
}

void BM_ConformingFloor(benchmark::State& state, s3sim::ImageKind kind, bool minimal) {
  auto platform = LockedDriverPlatform(kind);
  if (!platform) {
    state.SkipWithError("the driver's entry or its boot-time request failed");
    return;
  }
  ConformingFloor floor(*platform);
  auto run = [&] { minimal ? floor.RunMinimal() : floor.Run(); };
  for (int i = 0; i < 20; ++i) run();  // untimed, as many as the request's figure makes
  for (auto _ : state) {
    run();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAhciRequestRecords));
}

}  // namespace

void RegisterBaselineBenchmarks() {
  // The request: the nine registers of an "AHCI" request, 193 record bytes.
  benchmark::RegisterBenchmark(BaselineBenchmarkName(Baseline::kRequest), BM_Baseline,
                               std::span<const CapturedRegister>(kAhciRequestRegisters))
      ->MinTime(0.1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  // One record: a 32-bit register, 23 record bytes, the size of the record the single-record figures make.
  benchmark::RegisterBenchmark(BaselineBenchmarkName(Baseline::kRecord), BM_Baseline,
                               std::span<const CapturedRegister>(&kAhciRequestRegisters[2], 1))
      ->MinTime(0.1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  // The floor's records go into the platform's table, and the guard records every call it answers: runs
  // as long as the request's.
  for (s3sim::ImageKind kind : kImages) {
    for (bool minimal : {false, true}) {
      benchmark::RegisterBenchmark(("Baseline/conforming-floor" + std::string(minimal ? "-minimal/" : "/") +
                                    s3sim::ImageKindName(kind)).c_str(),
                                   BM_ConformingFloor, kind, minimal)
          ->Iterations(200)
          ->Repetitions(15)
          ->ReportAggregatesOnly(true);
    }
  }
}

}  // namespace s3bench
