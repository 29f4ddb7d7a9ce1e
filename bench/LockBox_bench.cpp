// SPDX-License-Identifier: BSD-2-Clause
// The LockBox lookup with 4, 64 and 512 records in the queue. Every data operation of the store looks the
// published context up in the SMM configuration table and walks the queue from its head, comparing GUIDs;
// nothing is cached. The figure is an update of 4 bytes of the record saved last, the one the walk
// reaches last: the lookup and a copy of the size of the header-length update each record makes.
#include <string>

#include "bench/BenchSupport.h"

namespace s3bench {
namespace {

EFI_GUID NthGuid(uint32_t n) {
  EFI_GUID guid = {0x51a0c3e7, 0x6b2d, 0x4f18, {0x9c, 0x41, 0x7e, 0x05, 0xd2, 0x88, 0x13, 0x6a}};
  guid.Data1 += n;
  return guid;
}

void BM_LockBoxLookup(benchmark::State& state, s3sim::ImageKind kind, int records) {
  auto owner = MakePlatform();
  s3sim::Platform& platform = *owner;
  s3sim_test::Probe probe = s3sim_test::LoadProbe(platform, kind, 0);
  for (int i = 0; i < records; ++i) {
    const EFI_GUID guid = NthGuid(static_cast<uint32_t>(i));
    if (probe.Save(&guid, probe.ScratchAddress(), 16) != EFI_SUCCESS) {
      state.SkipWithError("a LockBox could not be saved");
      return;
    }
  }
  LOCK_BOX_PROBE_COMMAND update{};
  update.Operation = LockBoxProbeUpdate;
  update.Flags = LOCK_BOX_PROBE_INLINE_BUFFER;
  update.Guid = NthGuid(static_cast<uint32_t>(records - 1));
  update.Offset = 0;
  update.Length = 4;
  const uint8_t bytes[4] = {1, 2, 3, 4};
  PlacedMessage message(platform, ProbeHandlerGuid(0), ProbeMessage(update, bytes));
  EFI_STATUS failed = EFI_SUCCESS;
  for (auto _ : state) {
    failed |= message.Deliver();
  }
  if (failed != EFI_SUCCESS) {
    state.SkipWithError("the update did not find its record");
    return;
  }
  state.counters["queue"] = records;
  AddBaselineRatio(state, Baseline::kRecord);
}

}  // namespace

void RegisterLockBoxBenchmarks() {
  for (s3sim::ImageKind kind : kImages) {
    const std::string image = s3sim::ImageKindName(kind);
    for (int records : {4, 64, 512}) {
      benchmark::RegisterBenchmark(("LockBox/lookup/queue:" + std::to_string(records) + "/" + image).c_str(),
                                   BM_LockBoxLookup, kind, records)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
  }
}

}  // namespace s3bench
