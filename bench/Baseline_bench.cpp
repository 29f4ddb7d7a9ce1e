// The work a request cannot avoid, measured first so that every later figure can be given as a multiple
// of it: each register read once through the window, each record's bytes written once into the table and
// once into the SMRAM copy. Nothing else (no dispatch, no guard, no lookup) is in it.
#include "bench/BenchSupport.h"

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
}

}  // namespace s3bench
