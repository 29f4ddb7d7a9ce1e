// SPDX-License-Identifier: BSD-2-Clause
// One "AHCI" request after SMM ready-to-lock, on the host module and on SataS3Save.efi: nine window reads,
// nine records, eighteen LockBox updates, with its ratio to the conforming floor (bench/ConformingFloor.h)
// taken in the same repetitions, on a platform of its own built the same way and over the same runs.
// Beside it, the floor of every request: a command word the driver does not know, which costs the SMM
// core's dispatch and the buffer guard's check and nothing else; and that floor again with SMRAM closed
// outside SMM, as tests and s3sim run, which adds the platform's mprotect calls at the SMI's entry and
// exit (every other figure leaves SMRAM open, see BenchSupport.h).
//
// After the lock each request takes 193 bytes of the table's fixed room (about 57 KiB), so a run is a
// fixed number of requests on a freshly locked platform, repeated; the set-up is outside the timing.
#include "bench/BenchSupport.h"
#include "bench/ConformingFloor.h"

namespace s3bench {
namespace {

constexpr int kRequestsPerRun = 200;  // 200 * 193 bytes: well inside the room after the lock
constexpr int kRuns = 15;
constexpr int kWarmUpRequests = 20;  // untimed, so the first timed request does not pay for a cold cache

// The platform as tests and s3sim build it: SMRAM closed outside SMM after the lock, and only the pages
// something touched resident (each resident page is one more entry that every close and open rewrites).
std::unique_ptr<s3sim::Platform> ClosingSataPlatform() {
  auto platform = std::make_unique<s3sim::Platform>();
  platform->Pci().Attach(kBridge, s3sim::PciDeviceKind::kBridge);
  platform->Pci().Attach(kController, s3sim::PciDeviceKind::kAhci);
  return platform;
}

// A locked platform with the driver and a table that holds one boot-time request.
std::unique_ptr<s3sim::Platform> LockedDriverPlatform(benchmark::State& state, s3sim::ImageKind kind,
                                                     bool close_smram = false) {
  auto platform = close_smram ? ClosingSataPlatform() : MakeSataPlatform();
  if (platform->LoadModule(kind) != EFI_SUCCESS) {
    state.SkipWithError("the driver's entry failed");
    return nullptr;
  }
  s3sim::SmiRequest boot_time;
  boot_time.data = AhciCommandBytes();
  if (platform->Communicate(boot_time).status != EFI_SUCCESS) {
    state.SkipWithError("the boot-time request failed");
    return nullptr;
  }
  LockPlatform(*platform);
  return platform;
}

// The floor's half of a repetition, set up and timed as the request's half is: a platform of its own,
// built and locked the same way (the two cannot exist at once: each maps the machine's memory at its
// fixed addresses), the same untimed warm-up, then as many runs as the request's loop made, between two
// reads of the CPU clock as the library's loop is. Its records go into the table and the copy at the
// offsets the request's went to, so the floor stores into as many lines no earlier run touched. Seconds
// per run, or a negative value when its platform could not be built (the error is set) or the floor did
// not leave the bytes the requests left.
double FloorSecondsPerRun(benchmark::State& state, s3sim::ImageKind kind, int64_t runs,
                          const std::vector<uint8_t>& recorded, bool minimal) {
  auto platform = LockedDriverPlatform(state, kind);
  if (!platform) return -1;
  ConformingFloor floor(*platform);
  auto run = [&] { minimal ? floor.RunMinimal() : floor.Run(); };
  for (int i = 0; i < kWarmUpRequests; ++i) run();
  const double start = ClockSeconds(BenchClock::kCpu);
  for (int64_t i = 0; i < runs; ++i) run();
  const double seconds = ClockSeconds(BenchClock::kCpu) - start;
  return RecordedBytes(*platform) == recorded ? seconds / static_cast<double>(runs) : -1;
}

void BM_AhciRequest(benchmark::State& state, s3sim::ImageKind kind) {
  std::vector<uint8_t> recorded;
  {
    auto platform = LockedDriverPlatform(state, kind);
    if (!platform) return;
    PlacedMessage request(*platform, gSataS3SaveSmiHandlerGuid, AhciCommandBytes());
    for (int i = 0; i < kWarmUpRequests; ++i) request.DeliverUnchecked();
    const uint64_t room_before = RoomLeft(*platform);
    EFI_STATUS failed = EFI_SUCCESS;
    for (auto _ : state) {
      failed |= request.Deliver();
    }
    // A figure of refused requests would measure the wrong path.
    const uint64_t used = room_before - RoomLeft(*platform);
    if (failed != EFI_SUCCESS || used != static_cast<uint64_t>(state.iterations()) * AhciRequestRecordBytes()) {
      state.SkipWithError("a request did not record its nine registers");
      return;
    }
    AddBaselineRatio(state, Baseline::kRequest);
    recorded = RecordedBytes(*platform);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAhciRequestRecords));
  // The complete floor (x_floor) and the minimal one (x_floor_minimal), each on a platform of its own.
  for (const bool minimal : {false, true}) {
    const double floor =
        FloorSecondsPerRun(state, kind, static_cast<int64_t>(state.iterations()), recorded, minimal);
    if (floor < 0) {
      if (!state.error_occurred()) {
        state.SkipWithError("the conforming floor did not store the bytes the requests stored");
      }
      return;
    }
    SetRatio(state, minimal ? "x_floor_minimal" : "x_floor", floor);
  }
}

void BM_UnknownCommand(benchmark::State& state, s3sim::ImageKind kind, bool close_smram) {
  auto platform = LockedDriverPlatform(state, kind, close_smram);
  if (!platform) return;
  PlacedMessage request(*platform, gSataS3SaveSmiHandlerGuid, UnknownCommandBytes());
  for (int i = 0; i < kWarmUpRequests; ++i) request.DeliverUnchecked();
  const uint64_t room_before = RoomLeft(*platform);
  for (auto _ : state) {
    benchmark::DoNotOptimize(request.Deliver());
  }
  if (RoomLeft(*platform) != room_before) {
    state.SkipWithError("an unknown command recorded something");
    return;
  }
  AddBaselineRatio(state, Baseline::kRequest);
}

}  // namespace

void RegisterRequestBenchmarks() {
  for (s3sim::ImageKind kind : kImages) {
    const std::string image = s3sim::ImageKindName(kind);
    benchmark::RegisterBenchmark(("Request/AHCI/" + image).c_str(), BM_AhciRequest, kind)
        ->Iterations(kRequestsPerRun)
        ->Repetitions(kRuns)
        ->ReportAggregatesOnly(true);
    // The guard records every call it answers, so this run is bounded as well.
    for (bool close_smram : {false, true}) {
      const std::string name = "Request/unknown-command/" + image + (close_smram ? "/smram-closed" : "");
      benchmark::RegisterBenchmark(name.c_str(), BM_UnknownCommand, kind, close_smram)
          ->Iterations(kRequestsPerRun)
          ->Repetitions(kRuns)
          ->ReportAggregatesOnly(true);
    }
  }
}

}  // namespace s3bench
