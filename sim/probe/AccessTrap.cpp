// SPDX-License-Identifier: BSD-2-Clause
// The access trap: PROT_NONE pages and a SIGSEGV handler that runs a plain move itself or opens the
// faulting page and single-steps the instruction with the trap flag, and a SIGTRAP handler that counts a
// stepped instruction and closes the page again.
#include "sim/probe/AccessTrap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/SignalChain.h"
#include "sim/probe/AccessBytes.h"

namespace s3sim {
namespace {

constexpr uint64_t kTrapPage = 0x1000;
constexpr greg_t kTrapFlag = 0x100;  // EFLAGS.TF: trap after the next instruction

AccessTrap* g_armed_trap = nullptr;

// What the fault handler needs to run plain moves, made once per process outside signal context (the
// first Arm): the decoder, a cache of decoded instructions and the process's memory file. Only the
// armed trap uses it, and one trap is armed at a time.
struct Emulator {
  TrapDecoder decoder;
  // /proc/self/mem: reads and writes reach a page whatever its protection, so the watched pages stay
  // closed. Without it (a sandbox that hides it) the handler opens the pages for the one access.
  int memory = -1;

  // The same few instructions fault again and again (a capture's loads, a copy's stores): each decode is
  // kept by its address and bytes, so a module loaded later at the same address is decoded anew.
  struct Entry {
    uint64_t rip = 0;
    uint8_t code_length = 0;
    bool plain = false;
    uint8_t code[AccessTrap::kMaxInstructionLength] = {};
    TrapInstruction instruction;
  };
  static constexpr size_t kEntries = 256;
  Entry entries[kEntries];

  Emulator() { memory = open("/proc/self/mem", O_RDWR | O_CLOEXEC); }

  // Signal context.
  const TrapInstruction* Decode(uint64_t rip, const uint8_t* code, size_t code_length) {
    Entry& entry = entries[(rip ^ (rip >> 8)) % kEntries];
    if (entry.rip != rip || entry.code_length != code_length || std::memcmp(entry.code, code, code_length) != 0) {
      entry.rip = rip;
      entry.code_length = static_cast<uint8_t>(code_length);
      std::memcpy(entry.code, code, code_length);
      entry.plain = decoder.Decode(code, code_length, rip, &entry.instruction);
    }
    return entry.plain ? &entry.instruction : nullptr;
  }
};

Emulator& TheEmulator() {
  static Emulator emulator;
  return emulator;
}
Emulator* g_emulator = nullptr;

// The instruction's bytes, read without faulting: up to the longest instruction, fewer where the code's
// mapping ends. Within the page they are read directly; across its end the kernel reads them in two
// pieces and stops a partial read between them.
size_t ReadCode(uint64_t rip, uint8_t* out) {
  constexpr size_t kLongest = AccessTrap::kMaxInstructionLength;
  const uint64_t first = kTrapPage - (rip & (kTrapPage - 1));
  if (first >= kLongest) {
    const auto* code = reinterpret_cast<const volatile uint8_t*>(rip);
    for (size_t i = 0; i < kLongest; ++i) out[i] = code[i];
    return kLongest;
  }
  const size_t head = static_cast<size_t>(first);
  struct iovec local {out, kLongest};
  struct iovec remote[2] = {{reinterpret_cast<void*>(rip), head},
                            {reinterpret_cast<void*>(rip + head), kLongest - head}};
  const ssize_t got = process_vm_readv(getpid(), &local, 1, remote, 2, 0);
  return got > 0 ? static_cast<size_t>(got) : 0;
}

// Moves bytes to or from watched memory without opening it: through the always-open mapping of shared
// memory (SMRAM), for a load through a read alias (the window's pages as the platform holds them), the
// process's memory file (which writes no page of a shared mapping that its protection closes), or by
// opening the pages for the copy alone. Signal context.
bool CopyWatched(uint64_t address, uint8_t* bytes, size_t length, bool write, int protection) {
  if (write) {
    if (volatile uint8_t* alias = AlwaysOpenAlias(address, length)) {
      for (size_t i = 0; i < length; ++i) alias[i] = bytes[i];
      return true;
    }
  } else if (const volatile uint8_t* alias = ReadAlias(address, length)) {
    for (size_t i = 0; i < length; ++i) bytes[i] = alias[i];
    return true;
  }
  if (g_emulator->memory >= 0) {
    const ssize_t done = write ? pwrite(g_emulator->memory, bytes, length, static_cast<off_t>(address))
                               : pread(g_emulator->memory, bytes, length, static_cast<off_t>(address));
    if (done == static_cast<ssize_t>(length)) return true;
    if (write && done > 0) return false;  // never seen: a store half made cannot be taken back
  }
  const uint64_t start = address & ~(kTrapPage - 1);
  const uint64_t end = (address + length + kTrapPage - 1) & ~(kTrapPage - 1);
  if (mprotect(reinterpret_cast<void*>(start), end - start, protection) != 0) return false;
  auto* memory = reinterpret_cast<volatile uint8_t*>(address);
  for (size_t i = 0; i < length; ++i) {
    if (write) {
      memory[i] = bytes[i];
    } else {
      bytes[i] = memory[i];
    }
  }
  mprotect(reinterpret_cast<void*>(start), end - start, PROT_NONE);
  return true;
}

// The register a load writes, as the processor writes it: 8- and 16-bit registers keep their other
// bits, a 32-bit one clears its upper half.
void SetGeneral(greg_t* registers, const TrapInstruction& instruction, uint64_t value) {
  uint64_t reg = static_cast<uint64_t>(registers[instruction.slot]);
  switch (instruction.register_width) {
    case 8: reg = value; break;
    case 4: reg = value & 0xFFFFFFFFu; break;
    case 2: reg = (reg & ~uint64_t{0xFFFF}) | (value & 0xFFFF); break;
    default:
      reg = instruction.high_byte ? (reg & ~uint64_t{0xFF00}) | ((value & 0xFF) << 8)
                                  : (reg & ~uint64_t{0xFF}) | (value & 0xFF);
      break;
  }
  registers[instruction.slot] = static_cast<greg_t>(reg);
}

void ProtectOrThrow(uint64_t start, uint64_t end, int protection) {
  if (mprotect(reinterpret_cast<void*>(start), end - start, protection) != 0) {
    throw std::system_error(errno, std::generic_category(), "protecting a watched range of the access trap");
  }
}

}  // namespace

AccessTrap::~AccessTrap() {
  if (armed_) {
    Disarm();
  }
}

void AccessTrap::Watch(uint64_t address, uint64_t length, int protection) {
  if (length == 0) {
    return;
  }
  const uint64_t start = address & ~(kTrapPage - 1);
  const uint64_t end = (address + length + kTrapPage - 1) & ~(kTrapPage - 1);
  ranges_.push_back({start, end, protection});
  if (armed_) ProtectOrThrow(start, end, PROT_NONE);
}

void AccessTrap::Unwatch(uint64_t address, uint64_t length) {
  if (length == 0) {
    return;
  }
  const uint64_t start = address & ~(kTrapPage - 1);
  const uint64_t end = (address + length + kTrapPage - 1) & ~(kTrapPage - 1);
  for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
    if (it->start != start || it->end != end) continue;
    const Range range = *it;
    ranges_.erase(it);
    if (armed_) ProtectOrThrow(range.start, range.end, range.protection);
    return;
  }
  throw std::logic_error("AccessTrap::Unwatch of a range it does not watch");
}

void AccessTrap::SetAfterAccess(AfterAccess callback, void* context) {
  after_access_ = callback;
  after_access_context_ = context;
}

void AccessTrap::SetAfterInstruction(AfterInstruction callback, void* context) {
  after_instruction_ = callback;
  after_instruction_context_ = context;
}

void AccessTrap::SetAfterDecoded(AfterDecoded callback, void* context) {
  after_decoded_ = callback;
  after_decoded_context_ = context;
}

void AccessTrap::SetEmulation(bool emulate) {
  if (armed_) {
    throw std::logic_error("AccessTrap::SetEmulation on an armed trap");
  }
  emulate_ = emulate;
}

// The record of details comes from zeroed pages: a Detail is plain data whose default is all zero bytes.
static_assert(std::is_aggregate_v<AccessTrap::Detail> && std::is_trivially_copyable_v<AccessTrap::Detail>);

void AccessTrap::KeepDetails(bool keep) {
  if (armed_) {
    throw std::logic_error("AccessTrap::KeepDetails on an armed trap");
  }
  details_.reset();
  if (keep) {
    void* pages = ::mmap(nullptr, kMaxRecorded * sizeof(Detail), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      throw std::system_error(errno, std::generic_category(), "AccessTrap::KeepDetails: mmap of the record of details");
    }
    details_.reset(static_cast<Detail*>(pages));
  }
}

void AccessTrap::DetailPages::operator()(Detail* details) const { ::munmap(details, kMaxRecorded * sizeof(Detail)); }

const AccessTrap::Range* AccessTrap::Find(uint64_t address) const {
  for (const Range& range : ranges_) {
    if (address >= range.start && address < range.end) {
      return &range;
    }
  }
  return nullptr;
}

size_t AccessTrap::CaptureOpenBytes(uint64_t address, uint8_t* out) const {
  size_t n = 0;
  while (n < kCapturedBytes) {
    const uint64_t at = address + n;
    const uint64_t page = at & ~(kTrapPage - 1);
    bool open = false;
    for (size_t i = 0; i < open_count_ && !open; ++i) open = open_pages_[i] == page;
    if (!open) break;
    const uint64_t in_page = page + kTrapPage - at;
    const size_t take = in_page < kCapturedBytes - n ? static_cast<size_t>(in_page) : kCapturedBytes - n;
    const auto* bytes = reinterpret_cast<const volatile uint8_t*>(at);
    for (size_t i = 0; i < take; ++i) out[n + i] = bytes[i];
    n += take;
  }
  return n;
}

void AccessTrap::CloseAll() const {
  for (const Range& range : ranges_) {
    mprotect(reinterpret_cast<void*>(range.start), range.end - range.start, PROT_NONE);
  }
}

void AccessTrap::OpenAll() const {
  for (const Range& range : ranges_) {
    mprotect(reinterpret_cast<void*>(range.start), range.end - range.start, range.protection);
  }
}

void AccessTrap::Arm() {
  if (g_armed_trap != nullptr) {
    throw std::logic_error("another AccessTrap is armed");
  }
  count_ = 0;
  emulated_ = 0;
  counting_ = true;
  pending_ = false;
  pending_captured_ = 0;
  open_count_ = 0;
  if (g_emulator == nullptr) g_emulator = &TheEmulator();
  struct sigaction action {};
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = &AccessTrap::OnSegv;
  sigaction(SIGSEGV, &action, &previous_segv_);
  sigaction(SIGBUS, &action, &previous_bus_);
  action.sa_sigaction = &AccessTrap::OnTrap;
  sigaction(SIGTRAP, &action, &previous_trap_);
  g_armed_trap = this;
  armed_ = true;
  for (const Range& range : ranges_) {
    ProtectOrThrow(range.start, range.end, PROT_NONE);
  }
}

void AccessTrap::Disarm() {
  if (!armed_) {
    return;
  }
  OpenAll();
  sigaction(SIGSEGV, &previous_segv_, nullptr);
  sigaction(SIGBUS, &previous_bus_, nullptr);
  sigaction(SIGTRAP, &previous_trap_, nullptr);
  g_armed_trap = nullptr;
  armed_ = false;
}

size_t AccessTrap::CountIn(uint64_t address, uint64_t length) const {
  size_t n = 0;
  for (uint64_t at : Addresses()) {
    if (at >= address && at - address < length) {
      ++n;
    }
  }
  return n;
}

bool AccessTrap::Allows(uint64_t address, uint64_t length, bool write) const {
  const int needed = write ? PROT_WRITE : PROT_READ;
  for (uint64_t page = address & ~(kTrapPage - 1); page < address + length; page += kTrapPage) {
    const Range* range = Find(page);
    if (range == nullptr || (range->protection & needed) == 0) return false;
  }
  return true;
}

// A plain move, run here: its bytes through CopyWatched, its register in the interrupted context, which
// then goes on after the instruction. Recorded as a stepped one would be: the registers before it, its
// bytes and length, and for a store the bytes around it before and after, as far as the pages it touched.
bool AccessTrap::Emulate(uint64_t address, void* context) {
  auto* user = static_cast<ucontext_t*>(context);
  greg_t* registers = user->uc_mcontext.gregs;
  const uint64_t rip = static_cast<uint64_t>(registers[REG_RIP]);
  uint8_t code[kMaxInstructionLength];
  const size_t code_length = ReadCode(rip, code);
  const TrapInstruction* instruction = g_emulator->Decode(rip, code, code_length);
  if (instruction == nullptr) return false;
  static_assert(NGREG == kRegisterCount, "a Detail keeps every general register of the signal frame");
  uint64_t before_registers[kRegisterCount];
  for (size_t i = 0; i < kRegisterCount; ++i) before_registers[i] = static_cast<uint64_t>(registers[i]);
  const uint64_t at = instruction->Address(before_registers, rip);
  const bool write = instruction->kind == TrapInstruction::Kind::kStore;
  const unsigned width = instruction->width;
  pending_decoded_ = {at, width, write, false};
  if (!emulate_ || at % instruction->alignment != 0 || address < at || address - at >= width ||
      !Allows(at, width, write)) {
    return false;
  }
  const int protection = Find(at)->protection;

  Access access{address, rip, rip + instruction->length, write};
  uint8_t value[16] = {};
  if (write) {
    if (instruction->side == TrapInstruction::Side::kImmediate) {
      std::memcpy(value, &instruction->immediate, width);
    } else if (instruction->side == TrapInstruction::Side::kGeneral) {
      const uint64_t reg = before_registers[instruction->slot] >> (instruction->high_byte ? 8 : 0);
      std::memcpy(value, &reg, width);
    } else {
      std::memcpy(value, user->uc_mcontext.fpregs->_xmm[instruction->vector].element, width);
    }
    // The bytes from the fault on, up to kCapturedBytes within the pages the store touches.
    const uint64_t pages_end = ((at + width - 1) & ~(kTrapPage - 1)) + kTrapPage;
    access.captured = pages_end - address < kCapturedBytes ? pages_end - address : kCapturedBytes;
    if (after_instruction_ != nullptr &&
        !CopyWatched(address, access.before, access.captured, false, protection)) {
      return false;
    }
    if (!CopyWatched(at, value, width, true, protection)) return false;
    if (after_instruction_ == nullptr) {
      access.captured = 0;
    } else {
      std::memcpy(access.after, access.before, access.captured);
      for (unsigned i = 0; i < width; ++i) {
        if (at + i >= address && at + i - address < access.captured) access.after[at + i - address] = value[i];
      }
    }
  } else {
    if (!CopyWatched(at, value, width, false, protection)) return false;
    if (instruction->side == TrapInstruction::Side::kVector) {
      auto& xmm = user->uc_mcontext.fpregs->_xmm[instruction->vector];
      std::memcpy(xmm.element, value, sizeof xmm.element);  // the bytes past the value read as zero
    } else {
      uint64_t loaded = 0;
      std::memcpy(&loaded, value, width);
      if (instruction->fill == TrapInstruction::Fill::kSign && width < 8) {
        const unsigned shift = 64 - 8 * width;
        loaded = static_cast<uint64_t>(static_cast<int64_t>(loaded << shift) >> shift);
      }
      SetGeneral(registers, *instruction, loaded);
    }
  }
  registers[REG_RIP] = static_cast<greg_t>(rip + instruction->length);

  if (counting_ && details_ != nullptr && count_ < kMaxRecorded) {
    Detail& detail = details_.get()[count_];
    detail.fault_address = address;
    for (size_t i = 0; i < kRegisterCount; ++i) detail.registers[i] = before_registers[i];
    std::memcpy(detail.code, code, code_length);
    detail.code_length = static_cast<uint8_t>(code_length);
  }
  if (counting_) ++emulated_;
  Record(access, {at, width, write, true});
  return true;
}

void AccessTrap::Record(const Access& access, const DecodedAccess& decoded) {
  if (!counting_) return;
  if (count_ < kMaxRecorded) {
    addresses_[count_] = access.fault_address;
    if (details_ != nullptr) {
      Detail& detail = details_.get()[count_];
      detail.write = access.write;
      detail.next_instruction = access.next_instruction;
      detail.decoded = decoded;
    }
  }
  ++count_;
  if (after_decoded_ != nullptr) after_decoded_(after_decoded_context_, decoded);
  if (after_access_ != nullptr) after_access_(after_access_context_, access.fault_address);
  if (after_instruction_ != nullptr) after_instruction_(after_instruction_context_, access);
}

// A fault on a watched page: run the instruction here when it is a plain move, else open the page and
// single-step it. Any other fault goes to the handler installed before Arm, which may handle it and
// return (the platform's, for closed SMRAM) and leaves this one installed.
void AccessTrap::OnSegv(int signal, siginfo_t* info, void* context) {
  AccessTrap* trap = g_armed_trap;
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  const Range* range = trap != nullptr ? trap->Find(address) : nullptr;
  if (range == nullptr || trap->open_count_ == kMaxOpenPages) {
    if (trap != nullptr) {
      ChainSignal(signal == SIGBUS ? trap->previous_bus_ : trap->previous_segv_, signal, info, context);
    } else {
      ::signal(signal, SIG_DFL);
    }
    return;
  }
  auto* user = static_cast<ucontext_t*>(context);
  if (!trap->pending_) {
    trap->pending_decoded_ = {address, 0, false, false};
    if (trap->Emulate(address, context)) return;
  }
  const uint64_t page = address & ~(kTrapPage - 1);
  mprotect(reinterpret_cast<void*>(page), kTrapPage, range->protection);
  trap->open_pages_[trap->open_count_++] = page;
  if (!trap->pending_) {
    trap->pending_ = true;
    trap->pending_address_ = address;
    trap->pending_instruction_ = static_cast<uint64_t>(user->uc_mcontext.gregs[REG_RIP]);
    trap->pending_write_ = false;
    trap->pending_captured_ = 0;
    if (trap->counting_ && trap->details_ != nullptr && trap->count_ < kMaxRecorded) {
      Detail& detail = trap->details_.get()[trap->count_];
      detail.fault_address = address;
      for (size_t i = 0; i < kRegisterCount; ++i) {
        detail.registers[i] = static_cast<uint64_t>(user->uc_mcontext.gregs[i]);
      }
      detail.code_length = static_cast<uint8_t>(ReadCode(trap->pending_instruction_, detail.code));
    }
  }
  constexpr greg_t kPageFaultWrite = 0x2;  // the page-fault error code's W bit
  trap->pending_write_ = trap->pending_write_ || (user->uc_mcontext.gregs[REG_ERR] & kPageFaultWrite) != 0;
  // A faulting store has stored nothing yet: taken again at each fault, with every page opened so far.
  if (trap->pending_write_) {
    trap->pending_captured_ = trap->CaptureOpenBytes(trap->pending_address_, trap->pending_before_);
  }
  user->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

// The instruction has run: count it, close what it opened, stop stepping.
void AccessTrap::OnTrap(int signal, siginfo_t* info, void* context) {
  AccessTrap* trap = g_armed_trap;
  auto* user = static_cast<ucontext_t*>(context);
  if (trap == nullptr || !trap->pending_) {
    // Not a step of ours (a breakpoint, a debugger): hand it on.
    if (trap != nullptr) {
      sigaction(signal, &trap->previous_trap_, nullptr);
      user->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
      raise(signal);
    }
    (void)info;
    return;
  }
  user->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  Access access{trap->pending_address_, trap->pending_instruction_,
                static_cast<uint64_t>(user->uc_mcontext.gregs[REG_RIP]), trap->pending_write_};
  if (trap->pending_write_ && trap->after_instruction_ != nullptr) {
    access.captured = trap->CaptureOpenBytes(trap->pending_address_, access.after);
    if (trap->pending_captured_ < access.captured) access.captured = trap->pending_captured_;
    for (size_t i = 0; i < access.captured; ++i) access.before[i] = trap->pending_before_[i];
  }
  for (size_t i = 0; i < trap->open_count_; ++i) {
    mprotect(reinterpret_cast<void*>(trap->open_pages_[i]), kTrapPage, PROT_NONE);
  }
  trap->open_count_ = 0;
  trap->pending_ = false;
  DecodedAccess decoded = trap->pending_decoded_;
  if (decoded.width == 0) decoded.write = trap->pending_write_;
  trap->Record(access, decoded);
}

}  // namespace s3sim
