// Decoding with Capstone in 64-bit mode, with details on: every operand with its type, size, access and,
// for memory, segment, base, index, scale and displacement.
#include "sim/probe/AccessBytes.h"

#include <capstone/capstone.h>
#include <ucontext.h>

#include <memory>

#include "sim/memory/Violations.h"

namespace s3sim {
namespace {

// A general register as a slot of the signal frame and the bits an address takes from it.
struct RegisterSlot {
  int slot;
  uint64_t mask;
};

std::optional<RegisterSlot> SlotOf(unsigned reg) {
  constexpr uint64_t k64 = ~uint64_t{0};
  constexpr uint64_t k32 = 0xFFFFFFFFu;
  switch (reg) {
    case X86_REG_RAX: return RegisterSlot{REG_RAX, k64};
    case X86_REG_RBX: return RegisterSlot{REG_RBX, k64};
    case X86_REG_RCX: return RegisterSlot{REG_RCX, k64};
    case X86_REG_RDX: return RegisterSlot{REG_RDX, k64};
    case X86_REG_RSI: return RegisterSlot{REG_RSI, k64};
    case X86_REG_RDI: return RegisterSlot{REG_RDI, k64};
    case X86_REG_RBP: return RegisterSlot{REG_RBP, k64};
    case X86_REG_RSP: return RegisterSlot{REG_RSP, k64};
    case X86_REG_R8: return RegisterSlot{REG_R8, k64};
    case X86_REG_R9: return RegisterSlot{REG_R9, k64};
    case X86_REG_R10: return RegisterSlot{REG_R10, k64};
    case X86_REG_R11: return RegisterSlot{REG_R11, k64};
    case X86_REG_R12: return RegisterSlot{REG_R12, k64};
    case X86_REG_R13: return RegisterSlot{REG_R13, k64};
    case X86_REG_R14: return RegisterSlot{REG_R14, k64};
    case X86_REG_R15: return RegisterSlot{REG_R15, k64};
    case X86_REG_EAX: return RegisterSlot{REG_RAX, k32};
    case X86_REG_EBX: return RegisterSlot{REG_RBX, k32};
    case X86_REG_ECX: return RegisterSlot{REG_RCX, k32};
    case X86_REG_EDX: return RegisterSlot{REG_RDX, k32};
    case X86_REG_ESI: return RegisterSlot{REG_RSI, k32};
    case X86_REG_EDI: return RegisterSlot{REG_RDI, k32};
    case X86_REG_EBP: return RegisterSlot{REG_RBP, k32};
    case X86_REG_ESP: return RegisterSlot{REG_RSP, k32};
    case X86_REG_R8D: return RegisterSlot{REG_R8, k32};
    case X86_REG_R9D: return RegisterSlot{REG_R9, k32};
    case X86_REG_R10D: return RegisterSlot{REG_R10, k32};
    case X86_REG_R11D: return RegisterSlot{REG_R11, k32};
    case X86_REG_R12D: return RegisterSlot{REG_R12, k32};
    case X86_REG_R13D: return RegisterSlot{REG_R13, k32};
    case X86_REG_R14D: return RegisterSlot{REG_R14, k32};
    case X86_REG_R15D: return RegisterSlot{REG_R15, k32};
    default: return std::nullopt;
  }
}

struct Engine {
  csh handle = 0;
  bool ready = false;
  Engine() {
    ready = cs_open(CS_ARCH_X86, CS_MODE_64, &handle) == CS_ERR_OK &&
            cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON) == CS_ERR_OK;
  }
  ~Engine() {
    if (handle != 0) cs_close(&handle);
  }
};

Engine& TheEngine() {
  static Engine engine;
  return engine;
}

struct InstructionDeleter {
  void operator()(cs_insn* insn) const { cs_free(insn, 1); }
};

bool IsStringInstruction(const cs_insn& insn) {
  switch (insn.id) {
    case X86_INS_MOVSB: case X86_INS_MOVSW: case X86_INS_MOVSD: case X86_INS_MOVSQ:
    case X86_INS_STOSB: case X86_INS_STOSW: case X86_INS_STOSD: case X86_INS_STOSQ:
    case X86_INS_LODSB: case X86_INS_LODSW: case X86_INS_LODSD: case X86_INS_LODSQ:
    case X86_INS_CMPSB: case X86_INS_CMPSW: case X86_INS_CMPSD: case X86_INS_CMPSQ:
    case X86_INS_SCASB: case X86_INS_SCASW: case X86_INS_SCASD: case X86_INS_SCASQ:
      return true;
    default:
      return false;
  }
}

bool Branches(const cs_insn& insn) {
  for (uint8_t i = 0; i < insn.detail->groups_count; ++i) {
    const uint8_t group = insn.detail->groups[i];
    if (group == CS_GRP_JUMP || group == CS_GRP_CALL || group == CS_GRP_RET || group == CS_GRP_IRET ||
        group == CS_GRP_INT) {
      return true;
    }
  }
  return false;
}

}  // namespace

AccessBytes DecodeAccessBytes(const AccessTrap::Detail& detail) {
  AccessBytes result;
  const uint64_t rip = detail.registers[REG_RIP];
  Engine& engine = TheEngine();
  if (!engine.ready) {
    result.error = "the disassembler could not be opened";
    return result;
  }
  cs_insn* raw = nullptr;
  const size_t decoded = cs_disasm(engine.handle, detail.code, detail.code_length, rip, 1, &raw);
  std::unique_ptr<cs_insn, InstructionDeleter> insn(decoded == 1 ? raw : nullptr);
  if (decoded != 1) {
    if (raw != nullptr) cs_free(raw, decoded);
    result.error = "the instruction at " + HexString(rip) + " does not decode";
    return result;
  }
  result.instruction = std::string(insn->mnemonic) + " " + insn->op_str;
  const cs_x86& x86 = insn->detail->x86;

  // The step must agree with the decode: the next instruction, or (a string instruction under REP that
  // has elements left) the same one again.
  const uint64_t next = rip + insn->size;
  const bool string = IsStringInstruction(*insn);
  if (!Branches(*insn) && detail.next_instruction != next && !(string && detail.next_instruction == rip)) {
    result.error = "the step from " + result.instruction + " at " + HexString(rip) + " went to " +
                   HexString(detail.next_instruction) + ", not past its " + std::to_string(insn->size) + " bytes";
    return result;
  }
  if (insn->id == X86_INS_LEA || insn->id == X86_INS_NOP) {
    result.error = result.instruction + " at " + HexString(rip) + " touches no memory, yet it faulted";
    return result;
  }

  const uint64_t address_mask = x86.addr_size == 4 ? 0xFFFFFFFFu : ~uint64_t{0};
  bool covers_fault = false;
  for (uint8_t i = 0; i < x86.op_count; ++i) {
    const cs_x86_op& op = x86.operands[i];
    if (op.type != X86_OP_MEM) continue;
    const x86_op_mem& mem = op.mem;
    if (mem.segment == X86_REG_FS || mem.segment == X86_REG_GS) {
      result.error = result.instruction + " at " + HexString(rip) + " addresses through a segment base";
      return result;
    }
    uint64_t address = static_cast<uint64_t>(mem.disp);
    if (mem.base == X86_REG_RIP) {
      address += next;
    } else if (mem.base != X86_REG_INVALID) {
      const std::optional<RegisterSlot> base = SlotOf(mem.base);
      if (!base) {
        result.error = result.instruction + " at " + HexString(rip) + " has a base register no address takes";
        return result;
      }
      address += detail.registers[base->slot] & base->mask;
    }
    if (mem.index != X86_REG_INVALID) {
      const std::optional<RegisterSlot> index = SlotOf(mem.index);
      if (!index) {
        result.error = result.instruction + " at " + HexString(rip) + " has a vector or unknown index register";
        return result;
      }
      address += (detail.registers[index->slot] & index->mask) * static_cast<uint64_t>(mem.scale);
    }
    address &= address_mask;
    if (op.size == 0) {
      result.error = result.instruction + " at " + HexString(rip) + " has a memory operand of no known size";
      return result;
    }
    // An operand whose access the decoder does not know counts as both read and written.
    const bool read = op.access == 0 || (op.access & CS_AC_READ) != 0;
    const bool write = op.access == 0 || (op.access & CS_AC_WRITE) != 0;
    result.operands.push_back({address, op.size, read, write});
    if (detail.fault_address >= address && detail.fault_address - address < op.size) covers_fault = true;
  }
  if (!covers_fault) {
    result.error = "no memory operand of " + result.instruction + " at " + HexString(rip) + " covers the fault at " +
                   HexString(detail.fault_address);
  }
  return result;
}

}  // namespace s3sim
