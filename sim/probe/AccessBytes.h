// SPDX-License-Identifier: BSD-2-Clause
// The exact bytes one trapped instruction touched (sim/probe/AccessTrap.h keeps, for each counted access, the
// instruction's bytes and the registers as they stood before it ran). The instruction is decoded in full
// by a disassembler library, each of its memory operands' addresses is computed from those registers, and
// its width is the operand's size, so a 16-byte vector load is 16 bytes and a string instruction under
// REP one element per step (the trap steps every element).
//
// The answer is sound or refused: an instruction that cannot be accounted for (it does not decode, it
// addresses through FS or GS, whose bases the signal frame lacks, or through a vector index, its step
// went where its length says it cannot, or none of its operands covers the address that faulted) gives
// an error naming it rather than a guess.
#ifndef SATA_S3_SIM_MEMORY_ACCESS_BYTES_H_
#define SATA_S3_SIM_MEMORY_ACCESS_BYTES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/probe/AccessTrap.h"

struct cs_insn;  // Capstone's decoded instruction

namespace s3sim {

struct TouchedBytes {
  uint64_t address = 0;
  uint64_t length = 0;
  bool read = false;
  bool write = false;
};

struct AccessBytes {
  std::vector<TouchedBytes> operands;  // every memory operand of the instruction
  std::string instruction;             // its disassembly, for messages
  std::optional<std::string> error;    // set when the instruction cannot be accounted for
};

AccessBytes DecodeAccessBytes(const AccessTrap::Detail& detail);

// How the access trap runs a plain load or store itself, in its fault handler, instead of stepping it: one
// memory operand whose address is base + index * scale + displacement over the general registers (or the
// next instruction's address), and the register or immediate on the other side. Every other instruction
// (a string instruction, a read-modify-write, a vector load under VEX, an access through FS or GS) is left
// to the step.
struct TrapInstruction {
  enum class Kind : uint8_t { kLoad, kStore };
  // How a load widens the bytes it read to its register: with zeros or with their sign (MOVSX, MOVSXD).
  // The register then takes them as the processor writes it: an 8- or 16-bit register keeps its other
  // bits, a 32-bit one clears the upper half, and an XMM register (kVector) takes the bytes with zeros
  // above them.
  enum class Fill : uint8_t { kZero, kSign, kVector };
  static constexpr int kNoRegister = -1;
  static constexpr int kNextInstruction = -2;  // RIP-relative: the base is the next instruction's address

  Kind kind = Kind::kLoad;
  uint8_t length = 0;  // the instruction's bytes
  uint8_t width = 0;   // the memory operand's bytes: 1, 2, 4, 8 or 16
  uint8_t alignment = 1;  // the address must be a multiple of it (aligned vector moves)
  // The operand's address.
  int base = kNoRegister;   // a slot of the signal frame's general registers, or one of the two above
  uint64_t base_mask = 0;
  int index = kNoRegister;
  uint64_t index_mask = 0;
  uint8_t scale = 1;
  int64_t displacement = 0;
  uint64_t address_mask = ~uint64_t{0};
  // The other side: a general register (a slot, its width in bytes and whether it is a high byte: AH,
  // BH, CH, DH), an XMM register, or an immediate (stores only).
  enum class Side : uint8_t { kGeneral, kVector, kImmediate };
  Side side = Side::kGeneral;
  int slot = kNoRegister;
  uint8_t register_width = 0;
  bool high_byte = false;
  uint8_t vector = 0;
  uint64_t immediate = 0;
  Fill fill = Fill::kZero;

  uint64_t Address(const uint64_t* registers, uint64_t rip) const;
};

// A Capstone decoder for the access trap's fault handler: its handle and instruction are made here, so
// that Decode allocates nothing and can run in signal context. One per trap; not shared between threads.
class TrapDecoder {
 public:
  TrapDecoder();
  ~TrapDecoder();
  TrapDecoder(const TrapDecoder&) = delete;
  TrapDecoder& operator=(const TrapDecoder&) = delete;
  bool Ready() const { return insn_ != nullptr; }
  // Signal context. True, with `out` filled, for a plain load or store the trap can run itself.
  bool Decode(const uint8_t* code, size_t size, uint64_t rip, TrapInstruction* out) const;

 private:
  size_t handle_ = 0;
  ::cs_insn* insn_ = nullptr;
};

// What one execution of a store at the start of `code` (at most 15 bytes are looked at) writes, from its
// encoding alone, for a reader that has the instruction's bytes but not its registers and knows it wrote
// (the per-SMI counters): the width of its memory operand (one element for a string instruction) and the
// instruction's length. nullopt when it does not decode, has no memory operand, or its memory operands
// differ in width.
struct StoreWidth {
  unsigned bytes = 0;
  size_t length = 0;            // of the whole instruction, prefixes included
  bool string_element = false;  // MOVS/STOS and the like: under REP, one element per step
  bool operator==(const StoreWidth&) const = default;
};
std::optional<StoreWidth> DecodeStoreWidth(std::span<const uint8_t> code);

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_ACCESS_BYTES_H_
