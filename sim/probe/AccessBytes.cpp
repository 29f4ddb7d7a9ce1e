// SPDX-License-Identifier: BSD-2-Clause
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

// A general register as a destination or source of a plain move: its slot, width and whether it is one of
// the four high bytes.
struct GeneralRegister {
  int slot;
  uint8_t width;
  bool high;
};

std::optional<GeneralRegister> GeneralOf(unsigned reg) {
  if (const std::optional<RegisterSlot> wide = SlotOf(reg)) {
    return GeneralRegister{wide->slot, static_cast<uint8_t>(wide->mask == ~uint64_t{0} ? 8 : 4), false};
  }
  switch (reg) {
    case X86_REG_AX: return GeneralRegister{REG_RAX, 2, false};
    case X86_REG_BX: return GeneralRegister{REG_RBX, 2, false};
    case X86_REG_CX: return GeneralRegister{REG_RCX, 2, false};
    case X86_REG_DX: return GeneralRegister{REG_RDX, 2, false};
    case X86_REG_SI: return GeneralRegister{REG_RSI, 2, false};
    case X86_REG_DI: return GeneralRegister{REG_RDI, 2, false};
    case X86_REG_BP: return GeneralRegister{REG_RBP, 2, false};
    case X86_REG_SP: return GeneralRegister{REG_RSP, 2, false};
    case X86_REG_AL: return GeneralRegister{REG_RAX, 1, false};
    case X86_REG_BL: return GeneralRegister{REG_RBX, 1, false};
    case X86_REG_CL: return GeneralRegister{REG_RCX, 1, false};
    case X86_REG_DL: return GeneralRegister{REG_RDX, 1, false};
    case X86_REG_SIL: return GeneralRegister{REG_RSI, 1, false};
    case X86_REG_DIL: return GeneralRegister{REG_RDI, 1, false};
    case X86_REG_BPL: return GeneralRegister{REG_RBP, 1, false};
    case X86_REG_SPL: return GeneralRegister{REG_RSP, 1, false};
    case X86_REG_AH: return GeneralRegister{REG_RAX, 1, true};
    case X86_REG_BH: return GeneralRegister{REG_RBX, 1, true};
    case X86_REG_CH: return GeneralRegister{REG_RCX, 1, true};
    case X86_REG_DH: return GeneralRegister{REG_RDX, 1, true};
    default: break;
  }
  static constexpr int kExtended[8] = {REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  if (reg >= X86_REG_R8W && reg <= X86_REG_R15W) return GeneralRegister{kExtended[reg - X86_REG_R8W], 2, false};
  if (reg >= X86_REG_R8B && reg <= X86_REG_R15B) return GeneralRegister{kExtended[reg - X86_REG_R8B], 1, false};
  return std::nullopt;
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

// The moves the trap runs itself, and how each fills its destination.
enum class MoveKind { kNone, kMove, kZeroExtend, kSignExtend, kVector16, kVector16Aligned, kVectorLow };

MoveKind MoveKindOf(unsigned id) {
  switch (id) {
    case X86_INS_MOV: case X86_INS_MOVABS: return MoveKind::kMove;
    case X86_INS_MOVZX: return MoveKind::kZeroExtend;
    case X86_INS_MOVSX: case X86_INS_MOVSXD: return MoveKind::kSignExtend;
    case X86_INS_MOVUPS: case X86_INS_MOVUPD: case X86_INS_MOVDQU: case X86_INS_LDDQU: return MoveKind::kVector16;
    case X86_INS_MOVAPS: case X86_INS_MOVAPD: case X86_INS_MOVDQA: return MoveKind::kVector16Aligned;
    case X86_INS_MOVQ: case X86_INS_MOVD: case X86_INS_MOVSS: case X86_INS_MOVSD: return MoveKind::kVectorLow;
    default: return MoveKind::kNone;
  }
}

}  // namespace

uint64_t TrapInstruction::Address(const uint64_t* registers, uint64_t rip) const {
  uint64_t address = static_cast<uint64_t>(displacement);
  if (base == kNextInstruction) {
    address += rip + length;
  } else if (base != kNoRegister) {
    address += registers[base] & base_mask;
  }
  if (index != kNoRegister) address += (registers[index] & index_mask) * scale;
  return address & address_mask;
}

TrapDecoder::TrapDecoder() {
  csh handle = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) return;
  handle_ = handle;
  if (cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK) return;
  insn_ = cs_malloc(handle);
}

TrapDecoder::~TrapDecoder() {
  if (insn_ != nullptr) cs_free(insn_, 1);
  if (handle_ != 0) {
    csh handle = handle_;
    cs_close(&handle);
  }
}

// cs_disasm_iter decodes into the instruction made at construction: no allocation, so the fault handler
// may call it.
bool TrapDecoder::Decode(const uint8_t* code, size_t size, uint64_t rip, TrapInstruction* out) const {
  if (insn_ == nullptr) return false;
  const uint8_t* at = code;
  uint64_t address = rip;
  if (!cs_disasm_iter(handle_, &at, &size, &address, insn_)) return false;
  const cs_insn& insn = *insn_;
  const cs_x86& x86 = insn.detail->x86;
  const MoveKind move = MoveKindOf(insn.id);
  if (move == MoveKind::kNone || x86.op_count != 2 || x86.prefix[0] == X86_PREFIX_LOCK) return false;
  const bool store = x86.operands[0].type == X86_OP_MEM;
  const cs_x86_op& memory = x86.operands[store ? 0 : 1];
  const cs_x86_op& other = x86.operands[store ? 1 : 0];
  if (memory.type != X86_OP_MEM || other.type == X86_OP_MEM) return false;
  if (memory.mem.segment != X86_REG_INVALID && memory.mem.segment != X86_REG_DS &&
      memory.mem.segment != X86_REG_SS && memory.mem.segment != X86_REG_ES && memory.mem.segment != X86_REG_CS) {
    return false;
  }

  TrapInstruction decoded;
  decoded.kind = store ? TrapInstruction::Kind::kStore : TrapInstruction::Kind::kLoad;
  decoded.length = static_cast<uint8_t>(insn.size);
  decoded.width = memory.size;
  decoded.address_mask = x86.addr_size == 4 ? 0xFFFFFFFFu : ~uint64_t{0};
  decoded.displacement = memory.mem.disp;
  if (memory.mem.base == X86_REG_RIP) {
    decoded.base = TrapInstruction::kNextInstruction;
  } else if (memory.mem.base != X86_REG_INVALID) {
    const std::optional<RegisterSlot> base = SlotOf(memory.mem.base);
    if (!base) return false;
    decoded.base = base->slot;
    decoded.base_mask = base->mask;
  }
  if (memory.mem.index != X86_REG_INVALID) {
    const std::optional<RegisterSlot> index = SlotOf(memory.mem.index);
    if (!index) return false;
    decoded.index = index->slot;
    decoded.index_mask = index->mask;
    decoded.scale = static_cast<uint8_t>(memory.mem.scale);
  }

  if (other.type == X86_OP_IMM) {
    if (!store || move != MoveKind::kMove) return false;
    decoded.side = TrapInstruction::Side::kImmediate;
    decoded.immediate = static_cast<uint64_t>(other.imm);
  } else if (other.type != X86_OP_REG) {
    return false;
  } else if (move == MoveKind::kMove || move == MoveKind::kZeroExtend || move == MoveKind::kSignExtend) {
    const std::optional<GeneralRegister> reg = GeneralOf(other.reg);
    if (!reg) return false;
    decoded.side = TrapInstruction::Side::kGeneral;
    decoded.slot = reg->slot;
    decoded.register_width = reg->width;
    decoded.high_byte = reg->high;
    if (move == MoveKind::kMove && reg->width != decoded.width) return false;
    if (move != MoveKind::kMove && (store || reg->width <= decoded.width)) return false;
    decoded.fill = move == MoveKind::kSignExtend ? TrapInstruction::Fill::kSign : TrapInstruction::Fill::kZero;
  } else {
    // Legacy SSE moves between memory and XMM0..XMM15; the string MOVSD and MMX registers are not these.
    if (other.reg < X86_REG_XMM0 || other.reg > X86_REG_XMM15) return false;
    decoded.side = TrapInstruction::Side::kVector;
    decoded.vector = static_cast<uint8_t>(other.reg - X86_REG_XMM0);
    decoded.register_width = 16;
    decoded.fill = TrapInstruction::Fill::kVector;
    if (move == MoveKind::kVectorLow ? decoded.width != 4 && decoded.width != 8 : decoded.width != 16) return false;
    if (move == MoveKind::kVector16Aligned) decoded.alignment = 16;
  }
  if (decoded.width != 1 && decoded.width != 2 && decoded.width != 4 && decoded.width != 8 && decoded.width != 16) {
    return false;
  }
  *out = decoded;
  return true;
}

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

std::optional<StoreWidth> DecodeStoreWidth(std::span<const uint8_t> code) {
  Engine& engine = TheEngine();
  if (!engine.ready || code.empty()) return std::nullopt;
  const size_t length = code.size() < AccessTrap::kMaxInstructionLength ? code.size() : AccessTrap::kMaxInstructionLength;
  cs_insn* raw = nullptr;
  const size_t decoded = cs_disasm(engine.handle, code.data(), length, 0, 1, &raw);
  std::unique_ptr<cs_insn, InstructionDeleter> insn(decoded == 1 ? raw : nullptr);
  if (decoded != 1) {
    if (raw != nullptr) cs_free(raw, decoded);
    return std::nullopt;
  }
  // The width of its memory operands (both of a MOVS, which agree). The decoder's access flags are not
  // used: it marks the destination of some vector stores as read, and the caller knows the access wrote.
  const cs_x86& x86 = insn->detail->x86;
  unsigned width = 0;
  bool has_register = false;
  for (uint8_t i = 0; i < x86.op_count; ++i) {
    const cs_x86_op& op = x86.operands[i];
    has_register = has_register || op.type == X86_OP_REG;
    if (op.type != X86_OP_MEM) continue;
    if (op.size == 0 || (width != 0 && width != op.size)) return std::nullopt;
    width = op.size;
  }
  if (width == 0) return std::nullopt;
  // MOVSD and CMPSD name both a string instruction and a scalar SSE one; only the string form has no
  // register operand.
  const bool sse_twin = (insn->id == X86_INS_MOVSD || insn->id == X86_INS_CMPSD) && has_register;
  return StoreWidth{width, insn->size, IsStringInstruction(*insn) && !sse_twin};
}

}  // namespace s3sim
