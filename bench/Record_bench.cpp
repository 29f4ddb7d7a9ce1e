// SPDX-License-Identifier: BSD-2-Clause
// One record made after the lock, with the table's room after the lock 0 %, 50 % and 95 % used. The
// record is appended within the fixed allocation and reaches the LockBox through two updates of its own
// bytes and of the header's length, so its cost must not depend on how full the table is.
//
// The records are made through the LockBox probe, a test module built from the same libraries whose SMI
// runs one library call; its floor (an SMI that runs no call) is measured beside them.
#include <algorithm>
#include <string>

#include "bench/BenchSupport.h"

namespace s3bench {
namespace {

constexpr int kRecordsPerRun = 100;  // 100 * 23 bytes: inside the 5 % left at the fullest level
constexpr int kRuns = 15;
constexpr uint64_t kRecordLength = 23;  // a 32-bit PCI configuration write
constexpr uint64_t kRegisterAddress = 0x02000024;
constexpr int kWarmUpRecords = 5;  // untimed, so the first timed record does not pay for a cold cache

void BM_RecordAfterLock(benchmark::State& state, s3sim::ImageKind kind, int fill_percent) {
  auto owner = MakePlatform();
  s3sim::Platform& platform = *owner;
  s3sim_test::Probe probe = LoadProbeWithTable(platform, kind, /*lock=*/true);
  (void)probe;
  PlacedMessage record(platform, ProbeHandlerGuid(0), ProbeRecordMessage(kRegisterAddress, 0xFEB00000));
  const uint64_t room = RoomLeft(platform);
  const uint64_t to_fill =
      std::max<uint64_t>(room * static_cast<uint64_t>(fill_percent) / 100, kWarmUpRecords * kRecordLength);
  while (room - RoomLeft(platform) + kRecordLength <= to_fill) {
    if (record.Deliver() != EFI_SUCCESS) {
      state.SkipWithError("a record was refused while the table was filled");
      return;
    }
  }
  const uint64_t room_before = RoomLeft(platform);
  EFI_STATUS failed = EFI_SUCCESS;
  for (auto _ : state) {
    failed |= record.Deliver();
  }
  if (failed != EFI_SUCCESS ||
      room_before - RoomLeft(platform) != static_cast<uint64_t>(state.iterations()) * kRecordLength) {
    state.SkipWithError("a timed record was refused");
    return;
  }
  state.counters["used_percent"] = 100.0 * static_cast<double>(room - room_before) / static_cast<double>(room);
  state.SetItemsProcessed(state.iterations());
  AddBaselineRatio(state, Baseline::kRecord);
}

void BM_ProbeFloor(benchmark::State& state, s3sim::ImageKind kind) {
  auto owner = MakePlatform();
  s3sim::Platform& platform = *owner;
  s3sim_test::Probe probe = LoadProbeWithTable(platform, kind, /*lock=*/true);
  (void)probe;
  LOCK_BOX_PROBE_COMMAND nothing{};  // operation 0: the probe answers EFI_UNSUPPORTED and calls nothing
  PlacedMessage message(platform, ProbeHandlerGuid(0), ProbeMessage(nothing));
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.Deliver());
  }
  AddBaselineRatio(state, Baseline::kRecord);
}

}  // namespace

void RegisterRecordBenchmarks() {
  for (s3sim::ImageKind kind : kImages) {
    const std::string image = s3sim::ImageKindName(kind);
    for (int fill : {0, 50, 95}) {
      benchmark::RegisterBenchmark(("Record/after-lock/used:" + std::to_string(fill) + "%/" + image).c_str(),
                                   BM_RecordAfterLock, kind, fill)
          ->Iterations(kRecordsPerRun)
          ->Repetitions(kRuns)
          ->ReportAggregatesOnly(true);
    }
    benchmark::RegisterBenchmark(("Record/probe-floor/" + image).c_str(), BM_ProbeFloor, kind)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
}

}  // namespace s3bench
