// SPDX-License-Identifier: BSD-2-Clause
#include "bench/BenchSupport.h"

#include <sys/mman.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/memory/PhysicalMemory.h"

namespace s3bench {

std::unique_ptr<s3sim::Platform> MakePlatform(s3sim::PlatformOptions options) {
  auto platform = std::make_unique<s3sim::Platform>(std::move(options));
  // The contents stay as they are: the pages are only made present and writable.
  static bool warned = false;
  // Both ranges are populated before any caller can load a module, because every platform in these
  // benchmarks is made here.
  for (auto [base, size] : {std::pair{s3sim::kBootPagesBase, s3sim::kBootPagesSize},
                            std::pair{s3sim::kSmramBase, s3sim::kSmramSize}}) {
    // A refusal only costs accuracy, so the platform is still returned. The static flag keeps the
    // message to one per process, however many platforms the benchmarks build.
    if (madvise(s3sim::Phys<void>(base), size, MADV_POPULATE_WRITE) != 0 && !warned) {
      std::perror("madvise(MADV_POPULATE_WRITE): figures will include first-touch page faults");
      warned = true;
    }
  }
  return platform;
}

std::unique_ptr<s3sim::Platform> MakeSataPlatform(s3sim::PlatformOptions options) {
  auto platform = MakePlatform(std::move(options));
  platform->Pci().Attach(kBridge, s3sim::PciDeviceKind::kBridge);
  platform->Pci().Attach(kController, s3sim::PciDeviceKind::kAhci);
  // Distinct register contents, as far as the models let them be written.
  uint32_t value = 0x10203040;
  for (const CapturedRegister& r : kAhciRequestRegisters) {
    platform->Pci().Write(r.at, r.offset, WidthBytes(r.width), value);
    // Unsigned arithmetic wraps modulo 2^32, and the odd multiplier keeps the step one-to-one, so
    // different values stay different. The low bytes, which matter for the one-byte registers, run
    // 0x40, 0x41, 0xF2 for the first three.
    value = value * 2654435761u + 0x01010101u;
  }
  return platform;
}

void LockPlatform(s3sim::Platform& platform) {
  platform.EndOfDxe();
  platform.DxeSmmReadyToLock();
  platform.SmmReadyToLock();
}

std::unique_ptr<s3sim::Platform> LockedDriverPlatform(s3sim::ImageKind kind) {
  auto platform = MakeSataPlatform();
  if (platform->LoadModule(kind) != EFI_SUCCESS) return nullptr;
  s3sim::SmiRequest boot_time;
  boot_time.data = AhciCommandBytes();
  // This must come before LockPlatform, and a refused request yields null rather than a platform
  // whose figures would time something else.
  if (platform->Communicate(boot_time).status != EFI_SUCCESS) return nullptr;
  LockPlatform(*platform);
  return platform;
}

std::unique_ptr<s3sim::Platform> FullTablePlatform(s3sim::ImageKind kind, std::string& error) {
  auto platform = MakeSataPlatform();
  if (platform->LoadModule(kind) != EFI_SUCCESS) {
    error = "the driver's entry failed";
    return nullptr;
  }
  s3sim::SmiRequest boot_time;
  boot_time.data = AhciCommandBytes();
  platform->Communicate(boot_time);
  LockPlatform(*platform);
  platform->ExitBootServices();
  PlacedMessage request(*platform, gSataS3SaveSmiHandlerGuid, AhciCommandBytes());
  // The loop watches the room, not the status, so a request that gets only some of its nine
  // records in still counts as progress. It ends at the first delivery that leaves the room
  // unchanged.
  for (uint64_t room = RoomLeft(*platform);;) {
    request.DeliverUnchecked();
    const uint64_t now = RoomLeft(*platform);
    if (now == room) break;  // not even one record fitted
    room = now;
  }
  platform->S3Entry();
  platform->PowerLoss();
  return platform;
}

s3sim_test::PrivateData SmmPrivateData(const s3sim::Platform& platform) {
  const uint64_t address = platform.PcdGet(s3sim_test::kSmmPrivateDataToken);
  // Zero means no private data has been published, so there is no address to read the layout from.
  if (address == 0) {
    throw std::runtime_error("no SMM boot-script instance (PCD 423 is 0)");
  }
  return s3sim_test::ReadPrivateData(address);
}

uint64_t RoomLeft(const s3sim::Platform& platform) {
  const s3sim_test::PrivateData data = SmmPrivateData(platform);
  // The page count is widened before the multiplication, so the product cannot overflow 32 bits.
  // The comparison below then keeps the unsigned subtraction from wrapping to a huge number when
  // the length reaches the allocation; the result is 0 instead.
  const uint64_t allocation = uint64_t{data.table_memory_page_number} * s3sim::kPageSize;
  return allocation > data.table_length ? allocation - data.table_length : 0;
}

PlacedMessage::PlacedMessage(s3sim::Platform& platform, const EFI_GUID& guid, std::span<const uint8_t> bytes,
                             uint64_t end)
    : platform_(&platform), guid_(guid), size_(bytes.size()) {
  // The order matters: end is known to be no lower than the area's base before the base is
  // subtracted from it. The end is exclusive, so it may equal the guard page's address, and the
  // last byte then lies just below that page.
  if (bytes.empty() || end < s3sim::kCommBase || end > s3sim::kCommGuardPage || bytes.size() > end - s3sim::kCommBase) {
    throw std::invalid_argument("a placed message must have 1 to 64 KiB and lie in the communication area");
  }
  // By default flush against the communication area's no-access page, as the platform places its own
  // messages, so a read past the message faults.
  const uint64_t address = end - bytes.size();
  std::memcpy(s3sim::Phys<void>(address), bytes.data(), bytes.size());
  // The buffer is the platform's memory and platform_ is a plain pointer, so a message must not be
  // delivered after its platform is gone.
  buffer_ = s3sim::Phys<void>(address);
}

EFI_STATUS PlacedMessage::Deliver() {
  s3sim::SmiResult result = platform_->CallHandlers(guid_, buffer_, &size_);
  // With no handler there would be no meaningful status, and with several the time would cover
  // more than one module's work, so both stop the benchmark with an exception.
  if (result.handlers_called != 1) {
    throw std::runtime_error("a placed message reached " + std::to_string(result.handlers_called) +
                             " handlers instead of one");
  }
  return result.status;
}

std::vector<uint8_t> AhciCommandBytes(uint8_t save_type) {
  return s3sim::SataCommand::For(s3sim::kSignatureAhci, kBridge, kController, save_type).Bytes();
}

std::vector<uint8_t> UnknownCommandBytes() {
  std::vector<uint8_t> bytes = AhciCommandBytes();
  // Only the first byte changes, so the length and the other fields remain those of a real
  // command.
  bytes[0] = 'a';  // "aHCI": another word
  return bytes;
}

std::vector<uint8_t> ProbeMessage(const LOCK_BOX_PROBE_COMMAND& command, std::span<const uint8_t> inline_data) {
  std::vector<uint8_t> message(sizeof(command));
  std::memcpy(message.data(), &command, sizeof(command));
  message.insert(message.end(), inline_data.begin(), inline_data.end());
  return message;
}

std::vector<uint8_t> ProbeRecordMessage(uint64_t address, uint32_t value) {
  // Value initialization zeroes the fields that are not set below. Width 2 is a code, not a byte
  // count: 1 << 2 gives the four data bytes, and 19 + 4 gives the 23-byte record.
  LOCK_BOX_PROBE_COMMAND command{};
  command.Operation = LockBoxProbePciCfgWrite;
  command.Flags = LOCK_BOX_PROBE_INLINE_BUFFER;
  command.Width = 2;
  command.Address = address;
  command.Count = 1;
  std::array<uint8_t, 4> data{};
  std::memcpy(data.data(), &value, sizeof(value));
  return ProbeMessage(command, data);
}

EFI_GUID ProbeHandlerGuid(uint8_t instance) { return LockBoxProbeGuid(kLockBoxProbeHandlerGuidBase, instance); }

s3sim_test::Probe LoadProbeWithTable(s3sim::Platform& platform, s3sim::ImageKind kind, bool lock) {
  s3sim_test::Probe probe = s3sim_test::LoadProbe(platform, kind, 0);
  // The address packs bus 2, device 0, function 0 and offset 0x24, the same encoding
  // UnavoidableWork::Run builds.
  if (probe.PciCfgWrite(2, 0x02000024, 0xFEB00000) != EFI_SUCCESS) {
    throw std::runtime_error("the probe's boot-time record was refused");
  }
  if (lock) {
    LockPlatform(platform);
  }
  return probe;
}

// The span is kept, not copied, so the register array must outlive this object.
UnavoidableWork::UnavoidableWork(std::span<const CapturedRegister> registers)
    : registers_(registers), table_(64 * 1024), smram_(64 * 1024) {
  for (const CapturedRegister& r : registers_) {
    window_.push_back(s3sim::kPciExpressBase + s3sim::PciConfigSpace::WindowAddress(r.at, r.offset));
  }
}

// The records go one after the other, as in a table, and wrap before the buffers end.
void UnavoidableWork::Run() {
  for (size_t i = 0; i < registers_.size(); ++i) {
    const CapturedRegister& r = registers_[i];
    const uint64_t window = window_[i];
    uint32_t value = 0;
    // The volatile access makes the compiler perform the load although nothing else needs it, at
    // the register's own width.
    switch (r.width) {
      case 0:
        value = *s3sim::Phys<volatile uint8_t>(window);
        break;
      case 1:
        value = *s3sim::Phys<volatile uint16_t>(window);
        break;
      default:
        value = *s3sim::Phys<volatile uint32_t>(window);
        break;
    }
    const unsigned length = RecordLength(r.width);
    // The offset carries over between runs. For the nine-register request, 339 runs fill 65427
    // bytes; the next five records take the remaining 109 exactly, and the sixth starts again at
    // 0. Both buffers have the same size, so one check covers both.
    if (offset_ + length > table_.size()) {
      offset_ = 0;
    }
    // Each field is stored once into the table and once into the copy, with sizes the compiler knows: a
    // few moves per record, and no load of bytes just stored.
    uint8_t* table = table_.data() + offset_;
    uint8_t* copy = smram_.data() + offset_;
    const uint16_t opcode = 0x0004;
    const uint8_t length_byte = static_cast<uint8_t>(length);
    const uint32_t count = 1;
    // For the controller at 02:00.0 and offset 0x24 this gives 0x02000024.
    const uint64_t address = (uint64_t{r.at.bus} << 24) | (uint64_t{r.at.device} << 16) |
                             (uint64_t{r.at.function} << 8) | r.offset;
    // The fields are packed without padding: 2 + 1 + 4 + 4 + 8 bytes put the data at offset 19.
    // Several fields are unaligned, hence memcpy rather than typed stores.
    for (uint8_t* record : {table, copy}) {
      std::memcpy(record + 0, &opcode, 2);
      std::memcpy(record + 2, &length_byte, 1);
      std::memcpy(record + 3, &r.width, 4);
      std::memcpy(record + 7, &count, 4);
      std::memcpy(record + 11, &address, 8);
      switch (r.width) {
        case 0:
          std::memcpy(record + 19, &value, 1);
          break;
        case 1:
          std::memcpy(record + 19, &value, 2);
          break;
        default:
          std::memcpy(record + 19, &value, 4);
          break;
      }
    }
    offset_ += length;
  }
  // Nothing reads the buffers back, so this keeps the compiler from dropping the stores as dead.
  benchmark::ClobberMemory();
}

const char* BaselineBenchmarkName(Baseline baseline) {
  return baseline == Baseline::kRequest ? "Baseline/request" : "Baseline/record";
}

double ClockSeconds(BenchClock clock) {
  timespec now{};
  // The CPU clock counts the calling thread only. Either clock's value has an arbitrary start, so
  // only differences between two readings on the same clock mean anything.
  clock_gettime(clock == BenchClock::kCpu ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// For example, 1000 iterations taking 2 ms against a baseline of 0.5 microseconds and one unit
// give 0.0000005 * 1000 / 0.002 = 0.25, inverted to 4. A non-positive input sets no counter at
// all.
void SetRatio(benchmark::State& state, const char* name, double seconds_per_unit, double units_per_iteration) {
  if (seconds_per_unit <= 0 || units_per_iteration <= 0) return;
  // Finished by the library as (time / iterations) / (seconds * units): kIsIterationInvariantRate gives
  // value * iterations / time, and kInvert turns that over.
  state.counters[name] = benchmark::Counter(seconds_per_unit * units_per_iteration,
                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void AddBaselineRatio(benchmark::State& state, Baseline baseline, double units_per_iteration, BenchClock clock) {
  // One of each per process: the buffers are made once (and touched by their zero fill), the window's
  // addresses are fixed.
  static UnavoidableWork request{std::span<const CapturedRegister>(kAhciRequestRegisters)};
  static UnavoidableWork record{std::span<const CapturedRegister>(&kAhciRequestRegisters[2], 1)};
  UnavoidableWork& work = baseline == Baseline::kRequest ? request : record;
  // Call this after the timed loop, since the iteration count sizes the baseline's run: 200
  // iterations of one unit ask for at least 200 runs.
  const double runs = static_cast<double>(state.iterations()) * units_per_iteration;
  const double per_unit = SecondsPerRun(clock, runs, [&work] { work.Run(); });
  SetRatio(state, baseline == Baseline::kRequest ? "x_request_baseline" : "x_record_baseline", per_unit,
           units_per_iteration);
}

void RatioReporter::ReportRuns(const std::vector<Run>& reports) {
  // The flags are changed on a copy, because the reports are const and the same ones go on to the
  // JSON reporter. The values are already computed by now, so clearing the flags alters only how
  // they are printed.
  std::vector<Run> shown = reports;
  for (Run& run : shown) {
    for (auto& [name, counter] : run.counters) {
      // The prefix is the only test, so a ratio counter with another name would still be printed
      // as a rate.
      if (name.starts_with("x_")) counter.flags = benchmark::Counter::kDefaults;
    }
  }
  benchmark::ConsoleReporter::ReportRuns(shown);
}

}  // namespace s3bench
