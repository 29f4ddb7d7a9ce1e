// SPDX-License-Identifier: BSD-2-Clause
// The resume path replaying a full table: the LockBox walk, the in-place restores (the whole table
// allocation among them) and the replay of every record up to the terminate record. The table is filled
// by "AHCI" requests after exit boot services until it takes no more.
#include "bench/BenchSupport.h"

namespace s3bench {
namespace {

void BM_ResumeFullTable(benchmark::State& state, s3sim::ImageKind kind) {
  std::string error;
  auto platform = FullTablePlatform(kind, error);
  if (!platform) {
    state.SkipWithError(error.c_str());
    return;
  }
  size_t replayed = 0;
  uint32_t table_length = 0;
  for (auto _ : state) {
    s3sim::ResumeReport report = platform->S3Resume();
    replayed = report.replayed.size();
    table_length = report.table_length;
    if (!report.ok()) {
      state.SkipWithError(("the resume failed: " + *report.error).c_str());
      return;
    }
  }
  state.counters["records"] = static_cast<double>(replayed);
  state.counters["table_bytes"] = table_length;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * replayed));
  AddBaselineRatio(state, Baseline::kRequest);
}

// One PCI configuration write as the platform's device model takes it, the replay's unit of work for
// every record: the write masks, then the window page opened for writing and closed again (the window is
// read-only to firmware).
void BM_PlatformConfigWrite(benchmark::State& state) {
  auto platform = MakeSataPlatform();
  uint8_t value = 0;
  for (auto _ : state) {
    platform->Pci().Write(kBridge, 0x1C, 1, value++);
  }
  AddBaselineRatio(state, Baseline::kRecord);
}

}  // namespace

void RegisterResumeBenchmarks() {
  benchmark::RegisterBenchmark("Resume/platform-config-write", BM_PlatformConfigWrite)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  // The resume path is the platform's, the same for both images; the table is the shipped image's.
  benchmark::RegisterBenchmark("Resume/full-table/efi", BM_ResumeFullTable, s3sim::ImageKind::kEfi)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

}  // namespace s3bench
