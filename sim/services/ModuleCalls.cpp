// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/ModuleCalls.h"

#include "sim/pci/PciConfigSpace.h"
#include "sim/services/PlatformCore.h"
#include "sim/memory/Violations.h"

namespace s3sim {
namespace {

const char* AccessVerb(ModuleFault::Access access) {
  switch (access) {
    case ModuleFault::Access::kRead:
      return "read";
    case ModuleFault::Access::kWrite:
      return "wrote";
    case ModuleFault::Access::kExecute:
      return "jumped to";
    case ModuleFault::Access::kUnknown:
      break;
  }
  return "accessed";
}

// What lies at the address, for the message.
std::string MemoryAt(const PlatformCore& core, int signal, int code, uint64_t address) {
  // Tested first, since an unmapped address needs no region name. An address in none of the
  // regions below can yield an empty string, and Describe then drops the clause.
  if (signal == SIGSEGV && code == SEGV_MAPERR) return "where no memory is mapped";
  std::string where;
  if (core.OverlapsSmram(address, 1)) {
    where = "in SMRAM";
  } else if (core.boot_region.Contains(address, 1)) {
    where = "in reserved memory";
  } else if (core.comm_region.Contains(address, 1)) {
    where = "in the communication area";
  } else if (core.comm_guard.Contains(address, 1)) {
    where = "in the communication area's guard page";
  } else if (PciConfigSpace::InWindow(address, 1)) {
    where = "in the PCI Express window";
  }
  if (signal == SIGSEGV && code == SEGV_ACCERR) {
    where += where.empty() ? "where the page does not allow that access" : ", where the page does not allow that access";
  }
  return where;
}

}  // namespace

std::string ModuleFault::Describe() const {
  std::string text = "a fault in module code during " + during + ": the instruction at " + HexString(instruction) +
                     " (" + code + ") " + AccessVerb(access) + " " + HexString(address);
  if (!memory.empty()) text += ", " + memory;
  text += signal == SIGBUS ? " (SIGBUS)" : " (SIGSEGV)";
  return text;
}

ModuleFaultError::ModuleFaultError(const ModuleFault& fault, bool earlier)
    : std::runtime_error(earlier ? "the platform stopped at " + fault.Describe() : fault.Describe()), fault_(fault) {}

bool ModuleCalls::OnFault(int signal, int code, uint64_t address, uint64_t instruction, uint64_t error_code) {
  JumpPoint* point = top_;
  // Returning false hands the fault back to the signal handler, which passes it down the chain.
  if (point == nullptr || !taking_) return false;
  raw_ = {signal, code, address, instruction, error_code};
  raw_pending_ = true;
  // The point was set without saving the signal mask, so the jump does not restore one; this
  // relies on the handler being installed with SA_NODEFER.
  siglongjmp(point->buffer, kTaken);
}

void ModuleCalls::ThrowFault(const JumpPoint& point) {
  // Pending means the jump came from OnFault. Otherwise Service forwarded it, and fault_ is
  // rethrown as it stands, with during still naming the call that faulted and not this outer
  // point.
  if (raw_pending_) {
    raw_pending_ = false;
    constexpr uint64_t kWrite = 0x2;              // page-fault error code: the access was a write
    constexpr uint64_t kInstructionFetch = 0x10;  // ... an instruction fetch
    ModuleFault fault;
    fault.signal = raw_.signal;
    fault.address = raw_.address;
    fault.instruction = raw_.instruction;
    if (raw_.signal == SIGSEGV) {
      // The fetch bit is tested before the write bit: 0x14 gives kExecute, 0x6 kWrite and 0x4
      // kRead. A SIGBUS skips this and keeps the default access.
      fault.access = (raw_.error_code & kInstructionFetch) != 0 ? ModuleFault::Access::kExecute
                     : (raw_.error_code & kWrite) != 0          ? ModuleFault::Access::kWrite
                                                                : ModuleFault::Access::kRead;
    }
    fault.code = core_.gate.DescribeCode(raw_.instruction);
    fault.memory = MemoryAt(core_, raw_.signal, raw_.code, raw_.address);
    fault.during = point.during;
    fault_ = std::move(fault);
  }
  throw ModuleFaultError(*fault_, false);
}

}  // namespace s3sim
