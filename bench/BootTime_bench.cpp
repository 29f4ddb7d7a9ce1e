// SPDX-License-Identifier: BSD-2-Clause
// Boot-time records until the table has grown several times. Before the lock the table may use all but
// its 12 reserved pages; when a record does not fit, the table moves to an allocation two pages larger and
// the bytes in use are copied over. Each growth therefore copies the whole table, and the copies grow with
// it: recording n bytes at boot time copies about n^2 / 16 KiB bytes in all.
//
// Two figures per number of growths G: the record that causes growth G + 1 (one copy of the table as it
// stands), and the average record over a fill from an empty table through G growths.
#include <chrono>
#include <string>

#include "bench/BenchSupport.h"
#include "sim/memory/PhysicalMemory.h"

namespace s3bench {
namespace {

constexpr uint64_t kRecordLength = 23;
constexpr uint64_t kReservedPages = 12;
constexpr uint64_t kFirstPages = 14;

s3sim_test::PrivateData BootTimeData(const s3sim::Platform& platform) {
  return s3sim_test::ReadPrivateData(platform.PcdGet(s3sim_test::kBootTimePrivateDataToken));
}

// Growths so far, and whether the next 23-byte record makes one more.
uint64_t Growths(const s3sim_test::PrivateData& data) { return (data.table_memory_page_number - kFirstPages) / 2; }
bool NextRecordGrows(const s3sim_test::PrivateData& data) {
  const uint64_t open = (data.table_memory_page_number - kReservedPages) * s3sim::kPageSize;
  return data.table_length + kRecordLength + 3 > open;
}

struct BootTimeRig {
  std::unique_ptr<s3sim::Platform> platform;
  std::unique_ptr<PlacedMessage> record;
};

BootTimeRig MakeRig(s3sim::ImageKind kind) {
  BootTimeRig rig;
  rig.platform = MakePlatform();
  LoadProbeWithTable(*rig.platform, kind, /*lock=*/false);
  rig.record = std::make_unique<PlacedMessage>(*rig.platform, ProbeHandlerGuid(0),
                                               ProbeRecordMessage(0x02000024, 0xFEB00000));
  return rig;
}

using Clock = std::chrono::steady_clock;

void BM_GrowthRecord(benchmark::State& state, s3sim::ImageKind kind, int growths) {
  uint64_t copied = 0;
  for (auto _ : state) {
    BootTimeRig rig = MakeRig(kind);
    for (;;) {
      const s3sim_test::PrivateData data = BootTimeData(*rig.platform);
      if (Growths(data) == static_cast<uint64_t>(growths) && NextRecordGrows(data)) break;
      rig.record->DeliverUnchecked();
    }
    copied = BootTimeData(*rig.platform).table_length;
    const auto start = Clock::now();
    const EFI_STATUS status = rig.record->DeliverUnchecked();
    const auto stop = Clock::now();
    if (status != EFI_SUCCESS || Growths(BootTimeData(*rig.platform)) != static_cast<uint64_t>(growths) + 1) {
      state.SkipWithError("the record did not grow the table");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    rig = {};  // one platform at a time
  }
  state.counters["copied_bytes"] = static_cast<double>(copied);
  const auto window = MakeSataPlatform();  // the baseline reads the window, which lives with a platform
  AddBaselineRatio(state, Baseline::kRecord, 1, BenchClock::kWall);
}

void BM_FillThroughGrowths(benchmark::State& state, s3sim::ImageKind kind, int growths) {
  uint64_t records = 0;
  uint64_t copied = 0;
  for (auto _ : state) {
    BootTimeRig rig = MakeRig(kind);
    records = 0;
    copied = 0;
    const auto start = Clock::now();
    for (;;) {
      const s3sim_test::PrivateData data = BootTimeData(*rig.platform);
      if (Growths(data) == static_cast<uint64_t>(growths) && NextRecordGrows(data)) break;
      if (NextRecordGrows(data)) copied += data.table_length;
      rig.record->DeliverUnchecked();
      ++records;
    }
    const auto stop = Clock::now();
    // The loop reads the private data beside each record: a few loads, against records that cost far more.
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    rig = {};
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["copied_bytes"] = static_cast<double>(copied);
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(records),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
  const auto window = MakeSataPlatform();  // the baseline reads the window, which lives with a platform
  AddBaselineRatio(state, Baseline::kRecord, static_cast<double>(records), BenchClock::kWall);
}

}  // namespace

void RegisterBootTimeBenchmarks() {
  for (s3sim::ImageKind kind : kImages) {
    const std::string image = s3sim::ImageKindName(kind);
    for (int growths : {0, 1, 2, 4, 8, 16, 32}) {
      benchmark::RegisterBenchmark(("BootTime/growth-record/grown:" + std::to_string(growths) + "/" + image).c_str(),
                                   BM_GrowthRecord, kind, growths)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond)
          ->Iterations(20);
    }
    for (int growths : {0, 1, 2, 4, 8, 16, 32}) {
      benchmark::RegisterBenchmark(("BootTime/fill/grown:" + std::to_string(growths) + "/" + image).c_str(),
                                   BM_FillThroughGrowths, kind, growths)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond)
          ->Iterations(5);
    }
  }
}

}  // namespace s3bench
