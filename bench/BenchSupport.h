// SPDX-License-Identifier: BSD-2-Clause
// What the benchmark programs share: platforms built to the phase a figure needs, SMI messages delivered
// the way the SMM core delivers them, the baselines every figure is compared with, and the counters that
// carry those comparisons into the report.
//
// Every timed loop delivers an SMI straight to the handlers of its GUID (Platform::CallHandlers) with a
// message placed once in the communication area, so that what is timed is the SMM core's dispatch and
// the module's own work, not the platform's preparation of a fresh communication buffer.
#ifndef SATA_S3_BENCH_BENCH_SUPPORT_H_
#define SATA_S3_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/pci/PciConfigSpace.h"
#include "sim/Platform.h"
#include "tests/modules/ProbeClient.h"

namespace s3bench {

inline constexpr s3sim::PciLocation kBridge{0x00, 0x1C, 0x00};
inline constexpr s3sim::PciLocation kController{0x02, 0x00, 0x00};

// The registers an "AHCI" request reads, in record order: the bridge's six, then the controller's three.
struct CapturedRegister {
  s3sim::PciLocation at;
  uint32_t offset;
  uint32_t width;  // S3_BOOT_SCRIPT_LIB_WIDTH code
};
inline constexpr CapturedRegister kAhciRequestRegisters[] = {
    {kBridge, 0x1C, 0},     {kBridge, 0x1D, 0},     {kBridge, 0x18, 2},
    {kBridge, 0x20, 2},     {kBridge, 0x24, 2},     {kBridge, 0x04, 0},
    {kController, 0x92, 1}, {kController, 0x24, 2}, {kController, 0x04, 0},
};
inline constexpr size_t kAhciRequestRecords = std::size(kAhciRequestRegisters);

inline constexpr unsigned WidthBytes(uint32_t width) { return 1u << (width & 3); }
// A write record: the 19-byte fixed part and the data.
inline constexpr unsigned RecordLength(uint32_t width) { return 19 + WidthBytes(width); }
inline constexpr unsigned kTerminateLength = 3;

// The bytes the nine records of one "AHCI" request take in the table (193).
constexpr unsigned AhciRequestRecordBytes() {
  unsigned bytes = 0;
  for (const CapturedRegister& r : kAhciRequestRegisters) bytes += RecordLength(r.width);
  return bytes;
}
static_assert(AhciRequestRecordBytes() == 193, "six bridge records (129 bytes) and three controller records (64)");

// ---- Platforms ------------------------------------------------------------------------------------------

// The benchmarks measure the firmware's work, so their platforms leave SMRAM open after SMM ready-to-lock:
// closing it costs the platform a few mprotect calls at every SMI entry and exit, more than a whole
// request. Request/unknown-command/*/smram-closed measures that cost on its own.
inline s3sim::PlatformOptions BenchPlatformOptions() {
  s3sim::PlatformOptions options;
  options.close_smram = false;
  options.check_config_access = false;  // the window trap would dwarf the request it watches
  return options;
}

// A platform whose reserved memory and SMRAM are resident before any module runs. On a machine both are
// always backed; on the host their pages would otherwise be faulted in by the kernel at first touch, in
// the middle of whichever figure touched them first.
std::unique_ptr<s3sim::Platform> MakePlatform(s3sim::PlatformOptions options = BenchPlatformOptions());

// MakePlatform with a bridge at 00:1c.0 and an AHCI controller at 02:00.0 behind it, whose registers hold
// distinct values.
std::unique_ptr<s3sim::Platform> MakeSataPlatform(s3sim::PlatformOptions options = BenchPlatformOptions());

// The phases from the end of DXE through SMM ready-to-lock, in a machine's order.
void LockPlatform(s3sim::Platform& platform);

// MakeSataPlatform with the driver loaded, one boot-time "AHCI" request recorded (so that the table exists
// when it is closed) and locked; null when the entry or the request fails.
std::unique_ptr<s3sim::Platform> LockedDriverPlatform(s3sim::ImageKind kind);

// The driver loaded, one boot-time request, locked, exit boot services, then "AHCI" requests until the
// table takes no more, S3 entry and power loss: the platform as the resume finds it with a full table.
// Null (with `error` set) when the driver's entry fails.
std::unique_ptr<s3sim::Platform> FullTablePlatform(s3sim::ImageKind kind, std::string& error);

// The platform's SMM boot-script private data (PCD 423), read by its published layout.
s3sim_test::PrivateData SmmPrivateData(const s3sim::Platform& platform);

// Bytes a table may still take after the lock, terminate record included: the allocation less what is in use.
uint64_t RoomLeft(const s3sim::Platform& platform);

// ---- SMI delivery ---------------------------------------------------------------------------------------

// One message placed once in the communication area (outside SMRAM) and delivered to the handlers of its
// GUID as often as asked; nothing of it is rebuilt between deliveries. It ends where `end` says, by
// default flush against the area's no-access page; two messages that live side by side need two places.
class PlacedMessage {
 public:
  PlacedMessage(s3sim::Platform& platform, const EFI_GUID& guid, std::span<const uint8_t> bytes,
                uint64_t end = s3sim::kCommGuardPage);
  // The status of the last handler; throws std::runtime_error when no handler or more than one ran.
  EFI_STATUS Deliver();
  EFI_STATUS DeliverUnchecked() { return platform_->CallHandlers(guid_, buffer_, &size_).status; }

 private:
  s3sim::Platform* platform_;
  EFI_GUID guid_;
  void* buffer_;
  UINTN size_ = 0;
};

std::vector<uint8_t> AhciCommandBytes(uint8_t save_type = 1);
// A 13-byte command whose word is none of the driver's: the handler validates the buffer and returns.
std::vector<uint8_t> UnknownCommandBytes();

// ---- The LockBox probe ----------------------------------------------------------------------------------

// A probe message: a LOCK_BOX_PROBE_COMMAND followed by inline data.
std::vector<uint8_t> ProbeMessage(const LOCK_BOX_PROBE_COMMAND& command, std::span<const uint8_t> inline_data = {});
// One PCI-configuration-write record of a 32-bit register (23 bytes in the table), data inline.
std::vector<uint8_t> ProbeRecordMessage(uint64_t address, uint32_t value);
EFI_GUID ProbeHandlerGuid(uint8_t instance);

// Loads the probe, makes one record at boot time (so that the table exists when it is closed) and, when
// `lock` is set, moves the platform through SMM ready-to-lock.
s3sim_test::Probe LoadProbeWithTable(s3sim::Platform& platform, s3sim::ImageKind kind, bool lock);

// ---- Baselines and ratios -------------------------------------------------------------------------------

// The work no request can avoid, done as directly as the host can: each register read once through the
// window with a load of its width, and each record's bytes written once into a table and once into a
// second buffer that stands for the SMRAM copy.
class UnavoidableWork {
 public:
  explicit UnavoidableWork(std::span<const CapturedRegister> registers);
  void Run();

 private:
  std::span<const CapturedRegister> registers_;
  std::vector<uint64_t> window_;  // each register's address in the window, worked out once
  std::vector<uint8_t> table_;
  std::vector<uint8_t> smram_;
  size_t offset_ = 0;
};

enum class Baseline { kRequest, kRecord };
const char* BaselineBenchmarkName(Baseline baseline);  // "Baseline/request", "Baseline/record"

// The clocks figures are taken on: the thread's CPU time (what the library reports by default) and the
// wall clock (what a benchmark with manual timing reports).
enum class BenchClock { kCpu, kWall };
double ClockSeconds(BenchClock clock);

// Seconds per run of `work`, run at least `runs` times in a row and for at least 200 microseconds now,
// after a few untimed runs (a figure's timed runs follow warm-up runs as well). The clock is read only
// between batches that double the runs made: reading the CPU clock is a system call of a few hundred
// nanoseconds, many times a baseline's run.
template <typename Work>
double SecondsPerRun(BenchClock clock, double runs, Work&& work) {
  constexpr double kMinSeconds = 200e-6;
  constexpr int kWarmUpRuns = 5;
  for (int i = 0; i < kWarmUpRuns; ++i) work();
  uint64_t batch = runs > 1 ? static_cast<uint64_t>(runs + 0.5) : 1;
  uint64_t done = 0;
  const double start = ClockSeconds(clock);
  for (;;) {
    for (uint64_t i = 0; i < batch; ++i) work();
    done += batch;
    const double elapsed = ClockSeconds(clock) - start;
    if (elapsed >= kMinSeconds) return elapsed / static_cast<double>(done);
    batch = done;
  }
}

// Sets the ratio counter `name`: the figure's time per iteration, as the library measures it, over
// `units_per_iteration` runs of a baseline that take `seconds_per_unit` each. Every ratio is taken this
// way, its baseline timed in the same repetition as the figure, right after it and on the clock the
// figure is reported on (CPU time; the wall clock for manual timing), so a change in the machine's speed
// between repetitions moves both sides of a ratio alike; the report's median is over repetitions.
void SetRatio(benchmark::State& state, const char* name, double seconds_per_unit, double units_per_iteration = 1);

// SetRatio against the unavoidable work of a request or of a record, timed now: the counter
// x_request_baseline or x_record_baseline. The work reads the PCI Express window, so a platform must
// exist when it is called.
void AddBaselineRatio(benchmark::State& state, Baseline baseline, double units_per_iteration = 1,
                      BenchClock clock = BenchClock::kCpu);

// The console reporter, showing ratio counters (x_...) as the plain numbers they are; the library would
// format them as rates from the flags that compute them.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using benchmark::ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& reports) override;
};

// Registration, in the order the program lists them: the baselines first.
void RegisterBaselineBenchmarks();
void RegisterRequestBenchmarks();
void RegisterRecordBenchmarks();
void RegisterLockBoxBenchmarks();
void RegisterResumeBenchmarks();
void RegisterBootTimeBenchmarks();
void RegisterScenarioBenchmarks();

inline const s3sim::ImageKind kImages[] = {s3sim::ImageKind::kHost, s3sim::ImageKind::kEfi};

}  // namespace s3bench

#endif  // SATA_S3_BENCH_BENCH_SUPPORT_H_
