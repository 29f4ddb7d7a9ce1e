// The encodings, after the processor manuals' opcode tables, 64-bit mode only:
//
//   [legacy prefixes] [REX] opcode [ModRM [SIB] [disp]] [imm]        or        C5/C4 VEX ... opcode ModRM ...
//
// Only forms whose ModRM names memory (mod != 3) are stores.
#include "sim/probe/StoreDecoder.h"

namespace s3sim {
namespace {

constexpr size_t kMaxInstructionLength = 15;

enum class Simd { kNone, k66, kF3, kF2 };  // the mandatory prefix, legacy or VEX.pp

struct Cursor {
  std::span<const uint8_t> code;
  size_t at = 0;
  bool Next(uint8_t& byte) {
    if (at >= code.size() || at >= kMaxInstructionLength) return false;
    byte = code[at++];
    return true;
  }
  bool Skip(size_t n) {
    if (code.size() < at + n || at + n > kMaxInstructionLength) return false;
    at += n;
    return true;
  }
};

// Consumes ModRM and what its addressing form brings (SIB, displacement); false for a register operand
// or too few bytes.
bool MemoryOperand(Cursor& cursor) {
  uint8_t modrm = 0;
  if (!cursor.Next(modrm)) return false;
  const unsigned mod = modrm >> 6;
  const unsigned rm = modrm & 7;
  if (mod == 3) return false;
  size_t displacement = mod == 1 ? 1 : (mod == 2 ? 4 : 0);
  if (rm == 4) {
    uint8_t sib = 0;
    if (!cursor.Next(sib)) return false;
    if (mod == 0 && (sib & 7) == 5) displacement = 4;
  } else if (mod == 0 && rm == 5) {
    displacement = 4;  // RIP-relative
  }
  return cursor.Skip(displacement);
}

// The ModRM reg field, without consuming anything.
std::optional<unsigned> RegField(const Cursor& cursor) {
  if (cursor.at >= cursor.code.size()) return std::nullopt;
  return (cursor.code[cursor.at] >> 3) & 7;
}

std::optional<DecodedStore> Done(Cursor& cursor, unsigned bytes, size_t immediate = 0) {
  if (!MemoryOperand(cursor) || !cursor.Skip(immediate)) return std::nullopt;
  return DecodedStore{bytes, cursor.at};
}

// Opcodes of the 0F map, for the legacy and the VEX encodings; `vector` is 16 or 32 (VEX.L).
std::optional<DecodedStore> TwoByteOpcode(Cursor& cursor, uint8_t opcode, Simd simd, bool wide, unsigned vector,
                                          bool vex) {
  const unsigned d_or_q = wide ? 8 : 4;
  switch (opcode) {
    case 0x11:  // MOVUPS, MOVUPD, MOVSS, MOVSD (store forms)
      if (simd == Simd::kF3) return Done(cursor, 4);
      if (simd == Simd::kF2) return Done(cursor, 8);
      return Done(cursor, vector);
    case 0x13:  // MOVLPS, MOVLPD
    case 0x17:  // MOVHPS, MOVHPD
      if (simd == Simd::kF3 || simd == Simd::kF2) return std::nullopt;
      return Done(cursor, 8);
    case 0x29:  // MOVAPS, MOVAPD
    case 0x2B:  // MOVNTPS, MOVNTPD
      if (simd == Simd::kF3 || simd == Simd::kF2) return std::nullopt;
      return Done(cursor, vector);
    case 0x7E:  // MOVD/MOVQ r/m from an XMM (66) or MMX (none) register; F3 0F 7E is a load
      if (simd == Simd::k66 || (simd == Simd::kNone && !vex)) return Done(cursor, d_or_q);
      return std::nullopt;
    case 0x7F:  // MOVDQA (66), MOVDQU (F3), MOVQ from an MMX register (none)
      if (simd == Simd::k66 || simd == Simd::kF3) return Done(cursor, vector);
      if (simd == Simd::kNone && !vex) return Done(cursor, 8);
      return std::nullopt;
    case 0xD6:  // MOVQ m64 from an XMM register
      if (simd == Simd::k66) return Done(cursor, 8);
      return std::nullopt;
    case 0xE7:  // MOVNTDQ (66), MOVNTQ (none)
      if (simd == Simd::k66) return Done(cursor, vector);
      if (simd == Simd::kNone && !vex) return Done(cursor, 8);
      return std::nullopt;
    case 0xC3:  // MOVNTI
      if (simd != Simd::kNone || vex) return std::nullopt;
      return Done(cursor, d_or_q);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<DecodedStore> DecodeStore(std::span<const uint8_t> code) {
  Cursor cursor{code};
  bool operand_size = false;
  Simd simd = Simd::kNone;
  uint8_t byte = 0;
  for (;;) {
    if (!cursor.Next(byte)) return std::nullopt;
    if (byte == 0x66) {
      operand_size = true;
    } else if (byte == 0xF2 || byte == 0xF3) {
      simd = byte == 0xF2 ? Simd::kF2 : Simd::kF3;
    } else if (byte == 0x67 || byte == 0xF0 || byte == 0x2E || byte == 0x36 || byte == 0x3E || byte == 0x26 ||
               byte == 0x64 || byte == 0x65) {
      // address size, lock, segments: no bearing on the width
    } else {
      break;
    }
  }
  if (simd == Simd::kNone && operand_size) simd = Simd::k66;

  bool wide = false;
  if ((byte & 0xF0) == 0x40) {  // REX: the last byte before the opcode
    wide = (byte & 0x08) != 0;
    if (!cursor.Next(byte)) return std::nullopt;
  }

  if (byte == 0xC5 || byte == 0xC4) {  // VEX; no legacy SIMD or REX prefix may stand before it
    if (operand_size || simd != Simd::kNone || wide) return std::nullopt;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    if (!cursor.Next(p1)) return std::nullopt;
    if (byte == 0xC4) {
      if ((p1 & 0x1F) != 1) return std::nullopt;  // only the 0F map holds the stores
      if (!cursor.Next(p2)) return std::nullopt;
      wide = (p2 & 0x80) != 0;
    } else {
      p2 = p1;
    }
    const unsigned vector = (p2 & 0x04) != 0 ? 32 : 16;
    const Simd pp[] = {Simd::kNone, Simd::k66, Simd::kF3, Simd::kF2};
    uint8_t opcode = 0;
    if (!cursor.Next(opcode)) return std::nullopt;
    return TwoByteOpcode(cursor, opcode, pp[p2 & 3], wide, vector, /*vex=*/true);
  }
  if (byte == 0x62) return std::nullopt;  // EVEX: not decoded

  const unsigned word = wide ? 8 : (operand_size ? 2 : 4);
  switch (byte) {
    case 0x88:  // MOV r/m8, r8
      return Done(cursor, 1);
    case 0x89:  // MOV r/m, r
      return Done(cursor, word);
    case 0xC6:  // MOV r/m8, imm8
      if (RegField(cursor) != 0u) return std::nullopt;
      return Done(cursor, 1, 1);
    case 0xC7:  // MOV r/m, imm16/imm32 (sign-extended for 64 bits)
      if (RegField(cursor) != 0u) return std::nullopt;
      return Done(cursor, word, operand_size && !wide ? 2 : 4);
    case 0xA4:  // MOVSB, STOSB (one element per step, with or without REP)
    case 0xAA:
      return DecodedStore{1, cursor.at, true};
    case 0xA5:  // MOVS, STOS
    case 0xAB:
      return DecodedStore{word, cursor.at, true};
    case 0x0F: {
      uint8_t opcode = 0;
      if (!cursor.Next(opcode)) return std::nullopt;
      return TwoByteOpcode(cursor, opcode, simd, wide, 16, /*vex=*/false);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace s3sim
