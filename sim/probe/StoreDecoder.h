// How many bytes one x86-64 instruction stores to memory, read from its encoding: the per-SMI counters
// (sim/probe/SmiCounters.h) see each store into a LockBox copy as a trapped instruction and need its width to
// count bytes. Only the stores a compiler emits for copies and plain assignments are known (MOV, MOVNTI,
// the SSE/AVX vector moves, MOVS/STOS); anything else is reported as unknown rather than guessed.
//
// The decoder also works out the instruction's length; a caller that knows the length (the distance the
// processor stepped) refuses a decode whose length disagrees, so a misread encoding cannot pass as a
// store of the wrong width.
#ifndef SATA_S3_SIM_MEMORY_STORE_DECODER_H_
#define SATA_S3_SIM_MEMORY_STORE_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace s3sim {

struct DecodedStore {
  unsigned bytes = 0;           // stored per execution (per element for MOVS/STOS)
  size_t length = 0;            // of the whole instruction, prefixes included
  bool string_element = false;  // MOVS/STOS: under REP, one element per step
  bool operator==(const DecodedStore&) const = default;
};

// The store of the instruction at the start of `code` (at most 15 bytes are looked at), or nullopt when
// the instruction is not one of the known stores to memory (a register form, another opcode, an EVEX
// encoding, too few bytes).
std::optional<DecodedStore> DecodeStore(std::span<const uint8_t> code);

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_STORE_DECODER_H_
