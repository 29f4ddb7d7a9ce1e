// The access trap: PROT_NONE pages, a SIGSEGV handler that opens the faulting page and single-steps the
// instruction with the trap flag, and a SIGTRAP handler that counts it and closes the page again.
#include "sim/probe/AccessTrap.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "sim/memory/SignalChain.h"

namespace s3sim {
namespace {

constexpr uint64_t kTrapPage = 0x1000;
constexpr greg_t kTrapFlag = 0x100;  // EFLAGS.TF: trap after the next instruction

AccessTrap* g_armed_trap = nullptr;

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
  if (armed_) {
    throw std::logic_error("AccessTrap::Watch on an armed trap");
  }
  if (length == 0) {
    return;
  }
  const uint64_t start = address & ~(kTrapPage - 1);
  const uint64_t end = (address + length + kTrapPage - 1) & ~(kTrapPage - 1);
  ranges_.push_back({start, end, protection});
}

void AccessTrap::SetAfterAccess(AfterAccess callback, void* context) {
  after_access_ = callback;
  after_access_context_ = context;
}

void AccessTrap::SetAfterInstruction(AfterInstruction callback, void* context) {
  after_instruction_ = callback;
  after_instruction_context_ = context;
}

void AccessTrap::KeepDetails(bool keep) {
  if (armed_) {
    throw std::logic_error("AccessTrap::KeepDetails on an armed trap");
  }
  details_.assign(keep ? kMaxRecorded : 0, Detail{});
}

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
  pending_ = false;
  pending_captured_ = 0;
  open_count_ = 0;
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

// A fault on a watched page: open it and single-step the instruction. Any other fault goes to the handler
// installed before Arm, which may handle it and return (the platform's, for closed SMRAM) and leaves this
// one installed.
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
  const uint64_t page = address & ~(kTrapPage - 1);
  mprotect(reinterpret_cast<void*>(page), kTrapPage, range->protection);
  trap->open_pages_[trap->open_count_++] = page;
  auto* user = static_cast<ucontext_t*>(context);
  if (!trap->pending_) {
    trap->pending_ = true;
    trap->pending_address_ = address;
    trap->pending_instruction_ = static_cast<uint64_t>(user->uc_mcontext.gregs[REG_RIP]);
    trap->pending_write_ = false;
    trap->pending_captured_ = 0;
    if (!trap->details_.empty() && trap->count_ < kMaxRecorded) {
      static_assert(NGREG == kRegisterCount, "a Detail keeps every general register of the signal frame");
      Detail& detail = trap->details_[trap->count_];
      detail.fault_address = address;
      for (size_t i = 0; i < kRegisterCount; ++i) {
        detail.registers[i] = static_cast<uint64_t>(user->uc_mcontext.gregs[i]);
      }
      // The instruction's bytes, read without faulting. The kernel stops a partial read only between
      // pieces, so the bytes up to the code's page end and those after it are two pieces: where the
      // mapping ends, the read stops.
      const uint64_t first = kTrapPage - (trap->pending_instruction_ & (kTrapPage - 1));
      const size_t head = first < kMaxInstructionLength ? static_cast<size_t>(first) : kMaxInstructionLength;
      struct iovec local {detail.code, kMaxInstructionLength};
      struct iovec remote[2] = {{reinterpret_cast<void*>(trap->pending_instruction_), head},
                                {reinterpret_cast<void*>(trap->pending_instruction_ + head),
                                 kMaxInstructionLength - head}};
      const ssize_t got = process_vm_readv(getpid(), &local, 1, remote, head < kMaxInstructionLength ? 2 : 1, 0);
      detail.code_length = got > 0 ? static_cast<uint8_t>(got) : 0;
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
  if (trap->count_ < kMaxRecorded) {
    trap->addresses_[trap->count_] = trap->pending_address_;
    if (!trap->details_.empty()) {
      trap->details_[trap->count_].write = trap->pending_write_;
      trap->details_[trap->count_].next_instruction = static_cast<uint64_t>(user->uc_mcontext.gregs[REG_RIP]);
    }
  }
  ++trap->count_;
  trap->pending_ = false;
  if (trap->after_access_ != nullptr) {
    trap->after_access_(trap->after_access_context_, trap->pending_address_);
  }
  if (trap->after_instruction_ != nullptr) {
    trap->after_instruction_(trap->after_instruction_context_, access);
  }
}

}  // namespace s3sim
