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
#include <string>
#include <vector>

#include "sim/probe/AccessTrap.h"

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

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_ACCESS_BYTES_H_
