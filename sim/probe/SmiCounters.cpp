// SPDX-License-Identifier: BSD-2-Clause
#include "sim/probe/SmiCounters.h"

#include <sys/mman.h>

#include <cstring>
#include <exception>
#include <map>
#include <span>
#include <vector>

#include "sim/probe/AccessBytes.h"
#include "sim/probe/AccessTrap.h"
#include "sim/s3/BootScriptReader.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/s3/MachineView.h"
#include "sim/s3/TableFinder.h"

namespace s3sim {
namespace {

constexpr size_t kMaxStores = size_t{1} << 17;
constexpr size_t kMaxInstructionLength = 15;
constexpr uint64_t kMaxStringInstruction = 4;  // a segment prefix, REP, REX, the opcode

// The instance every module's library works on when the SMI begins (the SMM one once it locates a table,
// else the boot-time one) and what it held; nullopt when neither is readable.
struct Instance {
  bool smm = false;
  ScriptInstanceView data;
};

std::optional<Instance> CurrentInstance(const MachineView& platform) {
  const TableWhereabouts found = FindTable(platform);
  const ScriptInstanceView* current = found.Current();
  if (current == nullptr) return std::nullopt;
  return Instance{current == &*found.smm, *current};
}

// The records of the table, as any module finds it, from `first_offset` (where the table stood for its next
// record when the SMI began) on: the header's TableLength bounds a closed table, the instance's an open one.
// Only what the SMI could have added is read, so that counting does not cost more as the table grows. A
// table the instance places outside reserved memory is not read: `unread` says so.
size_t RecordsFrom(const Instance& instance, uint64_t first_offset, std::optional<std::string>& unread) {
  const ScriptInstanceView& data = instance.data;
  if (data.table_base == 0) return 0;
  const char* which = instance.smm ? "SMM" : "boot-time";
  if ((unread = TableUnreadable(data, sizeof(BootScriptTableHeaderLayout), which))) return 0;
  const uint32_t closed_length = *ReadHeaderTableLength(data.table_base);
  const uint32_t length = closed_length != 0 ? closed_length : data.table_length;
  if (length < sizeof(BootScriptTableHeaderLayout)) return 0;
  if ((unread = TableUnreadable(data, length, which))) return 0;
  BootScriptDecodeResult decoded = DecodeBootScriptFrom({Phys<const uint8_t>(data.table_base), length}, first_offset,
                                                        {.require_terminate = closed_length != 0});
  return decoded.table.records.size();
}

struct CopyRange {
  uint64_t start;
  uint64_t end;
};

struct Store {
  uint64_t address;
  uint64_t instruction;  // where the store's instruction lies
  uint8_t stepped;       // how far the step went past it (0: a string instruction with elements left)
  unsigned bytes;        // 0: unknown width (filled in once the trap is disarmed)
  size_t copy;
  uint32_t unchanged;  // bit i: byte i of the store was seen and holds what it held before
};

// Bit i set when byte i of the access was captured and the store left it as it was.
uint32_t UnchangedBytes(const AccessTrap::Access& access) {
  static_assert(AccessTrap::kCapturedBytes <= 32, "one bit per captured byte");
  uint32_t mask = 0;
  for (size_t i = 0; i < access.captured; ++i) {
    if (access.before[i] == access.after[i]) mask |= uint32_t{1} << i;
  }
  return mask;
}

// True when every byte the store shares with [low, high) was stored again with the value it held, as the
// overlapping stores of one copy do; false when the store changed one of them (a new copy over the end
// of the last one) or one was not seen.
bool RewritesOnlyUnchanged(const Store& store, uint64_t low, uint64_t high) {
  const uint64_t from = store.address > low ? store.address : low;
  const uint64_t end = store.address + store.bytes;
  const uint64_t to = end < high ? end : high;
  for (uint64_t at = from; at < to; ++at) {
    if ((store.unchanged & (uint32_t{1} << (at - store.address))) == 0) return false;
  }
  return true;
}

}  // namespace

// Filled in signal context: the stores of one SMI, reserved once and never grown there.
struct SmiCountingTrap::State {
  AccessTrap trap;
  std::vector<Store> stores;
  uint64_t window_reads = 0;
  bool truncated = false;
  std::vector<CopyRange> copies;

  bool recording = false;

  State() {
    stores.reserve(kMaxStores);
    trap.KeepDetails(true);
  }

  static void AfterInstruction(void* context, const AccessTrap::Access& access) {
    auto* state = static_cast<State*>(context);
    if (access.fault_address >= kPciExpressBase && access.fault_address - kPciExpressBase < kPciExpressSize) {
      ++state->window_reads;
      return;
    }
    if (!access.write) return;  // a read of a copy (a restore) copies nothing into SMRAM
    for (size_t i = 0; i < state->copies.size(); ++i) {
      const CopyRange& copy = state->copies[i];
      if (access.fault_address < copy.start || access.fault_address >= copy.end) continue;
      if (state->stores.size() == state->stores.capacity()) {
        state->truncated = true;
        return;
      }
      const uint64_t stepped = access.next_instruction - access.instruction;
      state->stores.push_back({access.fault_address, access.instruction,
                               static_cast<uint8_t>(stepped <= kMaxInstructionLength ? stepped : 0xFF), 0, i,
                               UnchangedBytes(access)});
      return;
    }
  }

  // The width of a store, or 0, decoded once the trap is disarmed (decoding allocates, which the signal
  // handler must not). A string instruction under REP stays at its own address until its last element,
  // so its length cannot be checked then; any other decode must match the step.
  static unsigned WidthOf(const Store& store) {
    const uint64_t stepped = store.stepped;
    // Only the instruction's own bytes are read (they are mapped, they just ran); a string instruction
    // that has not finished is at most a few prefixes, REX and its opcode, within its page.
    uint64_t readable = stepped;
    if (stepped == 0) {
      const uint64_t page_left = kPageSize - (store.instruction & (kPageSize - 1));
      readable = page_left < kMaxStringInstruction ? page_left : kMaxStringInstruction;
    }
    if (readable > kMaxInstructionLength) return 0;
    const std::span<const uint8_t> code(Phys<const uint8_t>(store.instruction), readable);
    const std::optional<StoreWidth> width = DecodeStoreWidth(code);
    if (!width) return 0;
    if (width->length == stepped || (stepped == 0 && width->string_element)) return width->bytes;
    return 0;
  }

  // Stops watching this SMI's copies; the window stays watched.
  void EndSmi() {
    trap.Pause();
    recording = false;
    for (const CopyRange& copy : copies) trap.Unwatch(copy.start, copy.end - copy.start);
    copies.clear();
  }

  // As a new one: disarmed, watching nothing, nothing counted or kept. The window is watched exactly
  // while the trap is armed (SmiCounter watches it to arm and unwatches it when arming fails).
  void Reset() {
    if (trap.Armed()) {
      EndSmi();
      trap.Disarm();
      trap.Unwatch(kPciExpressBase, kPciExpressSize);
    }
    trap.Clear();
    trap.Resume();
    stores.clear();
    window_reads = 0;
    truncated = false;
    copies.clear();
    recording = false;
  }
};

std::unique_ptr<SmiCountingTrap::State>& SmiCountingTrap::Spare() {
  static std::unique_ptr<State> spare;
  return spare;
}

SmiCountingTrap::SmiCountingTrap() : state_(Spare() ? std::move(Spare()) : std::make_unique<State>()) {}

SmiCountingTrap::~SmiCountingTrap() {
  state_->Reset();
  if (!Spare()) Spare() = std::move(state_);
}

bool SmiCountingTrap::Armed() const { return state_->trap.Armed(); }
bool SmiCountingTrap::Recording() const { return state_->recording; }
void SmiCountingTrap::Record() {
  state_->trap.Clear();
  state_->trap.Resume();
  state_->recording = true;
}
void SmiCountingTrap::Pause() {
  state_->trap.Pause();
  state_->recording = false;
}
std::span<const AccessTrap::Detail> SmiCountingTrap::Details() const { return state_->trap.Details(); }
size_t SmiCountingTrap::Count() const { return state_->trap.Count(); }

struct SmiCounter::State {
  const MachineView& platform;
  SmiCountingTrap::State& counting;
  std::optional<Instance> before;
  bool watching = false;
  bool finished = false;
  std::optional<std::string> error;

  State(const MachineView& p, SmiCountingTrap::State& c) : platform(p), counting(c) {}
};

SmiCounter::SmiCounter(const MachineView& platform, SmiCountingTrap& trap)
    : state_(std::make_unique<State>(platform, *trap.state_)) {
  State& state = *state_;
  SmiCountingTrap::State& counting = state.counting;
  SmramDebugView view(platform);  // the SMM instance and the LockBox copies
  try {
    state.before = CurrentInstance(platform);
    counting.stores.clear();
    counting.window_reads = 0;
    counting.truncated = false;
    counting.copies.clear();
    if (!counting.trap.Armed()) {
      counting.trap.SetAfterInstruction(&SmiCountingTrap::State::AfterInstruction, &counting);
      counting.trap.Watch(kPciExpressBase, kPciExpressSize, PROT_READ);
      try {
        counting.trap.Arm();
      } catch (...) {
        counting.trap.Unwatch(kPciExpressBase, kPciExpressSize);
        throw;
      }
      counting.trap.Pause();
    }
    state.watching = true;
    for (const LockBoxRecordView& record : platform.ReadLockBoxes().lockboxes) {
      if (record.length == 0 || !platform.InsideSmram(record.smram_copy, record.length)) continue;
      counting.trap.Watch(record.smram_copy, record.length, PROT_READ | PROT_WRITE);
      counting.copies.push_back({record.smram_copy, record.smram_copy + record.length});
    }
    counting.trap.Clear();
    counting.trap.Resume();
    counting.recording = true;
  } catch (const std::exception& error) {
    if (state.watching) counting.EndSmi();
    state.watching = false;
    state.error = error.what();
  }
}

SmiCounter::~SmiCounter() {
  if (state_ && !state_->finished && state_->watching) state_->counting.EndSmi();
}

SmiCounts SmiCounter::Finish(SmiCopyWrites* writes) {
  State& state = *state_;
  SmiCountingTrap::State& counting = state.counting;
  if (state.watching) counting.EndSmi();
  state.watching = false;
  state.finished = true;
  SmiCounts counts;
  if (writes != nullptr) *writes = {};
  if (state.error) {
    counts.error = state.error;
    return counts;
  }
  counts.window_reads = counting.window_reads;
  counts.truncated = counting.truncated;

  // The SMI's records are those from where the table stood for its next record when the SMI began: the
  // bytes in use, or the end of the boot-time script when the SMI's first record rewound the table after
  // an S3 resume (the flag was set and is clear now). Records that the rewind dropped and the SMI then
  // made again byte for byte count as the SMI's own, as they are.
  SmramDebugView view(state.platform);
  if (state.before) {
    const std::optional<ScriptInstanceView> after = ReadScriptInstance(state.platform, state.before->smm);
    if (after) {
      const ScriptInstanceView& before = state.before->data;
      uint64_t first_offset = before.table_base == 0 ? sizeof(BootScriptTableHeaderLayout) : before.table_length;
      if (before.back_from_s3 && !after->back_from_s3 &&
          before.boot_time_script_length >= sizeof(BootScriptTableHeaderLayout) + sizeof(BootScriptTerminateLayout)) {
        const uint64_t rewound = before.boot_time_script_length - sizeof(BootScriptTerminateLayout);
        if (rewound < first_offset) first_offset = rewound;
      }
      counts.records = RecordsFrom({state.before->smm, *after}, first_offset, counts.unread);
    }
  }

  // Each store's width, decoded once per instruction and step: a copy runs the same few instructions.
  {
    std::map<std::pair<uint64_t, uint8_t>, unsigned> widths;
    for (Store& store : counting.stores) {
      auto [at, fresh] = widths.try_emplace({store.instruction, store.stepped}, 0);
      if (fresh) at->second = SmiCountingTrap::State::WidthOf(store);
      store.bytes = at->second;
    }
  }

  // Runs of stores into one copy, each touching the range the run has covered so far (ending where it
  // begins or beginning where it ends, in either direction, or overlapping it) and changing none of the
  // bytes it shares with it. A run is one update; its bytes are the range it covered, each byte once
  // however many of its stores wrote it.
  bool in_run = false;
  size_t run_copy = 0;
  uint64_t run_low = 0;
  uint64_t run_high = 0;
  auto end_run = [&] {
    if (in_run) counts.smram_bytes += run_high - run_low;
    in_run = false;
  };
  for (const Store& store : counting.stores) {
    if (writes != nullptr && store.bytes != 0) writes->ranges.push_back({store.address, store.bytes});
    if (store.bytes == 0) {
      ++counts.unknown_stores;
      end_run();
      continue;
    }
    const uint64_t low = store.address;
    const uint64_t high = store.address + store.bytes;
    if (in_run && store.copy == run_copy && low <= run_high && high >= run_low &&
        RewritesOnlyUnchanged(store, run_low, run_high)) {
      run_low = low < run_low ? low : run_low;
      run_high = high > run_high ? high : run_high;
      continue;
    }
    end_run();
    ++counts.lockbox_updates;
    in_run = true;
    run_copy = store.copy;
    run_low = low;
    run_high = high;
  }
  end_run();
  if (writes != nullptr) writes->complete = counts.unknown_stores == 0 && !counts.truncated;
  return counts;
}


std::string FormatSmiCounts(const SmiCounts& counts) {
  if (counts.error) return "not counted: " + *counts.error;
  std::string text = std::to_string(counts.window_reads) + " window reads, " + std::to_string(counts.records) +
                     " records, " + std::to_string(counts.lockbox_updates) + " LockBox updates, " +
                     std::to_string(counts.smram_bytes) + " bytes copied into SMRAM";
  if (counts.unknown_stores != 0) {
    text += " (at least: " + std::to_string(counts.unknown_stores) + " stores of unknown width)";
  }
  if (counts.truncated) text += " (at least: more stores than the counter keeps)";
  if (counts.unread) text += "; records not counted: " + *counts.unread;
  return text;
}

}  // namespace s3sim
