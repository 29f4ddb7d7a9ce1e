// SPDX-License-Identifier: BSD-2-Clause
// Checks, byte by byte, how a handler read its communication message: every trapped access to the
// communication area is decoded to the bytes it touched (sim/probe/AccessBytes.h), whatever the width of the
// load, and the first of these faults is reported:
//   - an access that cannot be accounted for (the decode refused it);
//   - a read of a byte outside the message;
//   - a byte of the message read twice (a second fetch, by any instruction and any width);
//   - when the handler was given the message length in the caller's buffer (the size word of the
//     communication header), a byte of that word read twice: a caller can change it between the reads.
// Accesses outside the area (the PCI Express window, SMRAM copies) are not the message's and are skipped.
#ifndef SATA_S3_SIM_MEMORY_MESSAGE_READS_H_
#define SATA_S3_SIM_MEMORY_MESSAGE_READS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/probe/AccessTrap.h"

namespace s3sim {

struct MessageReadCheck {
  uint64_t message = 0;     // the message's first byte
  uint64_t size = 0;        // its bytes
  uint64_t area_start = 0;  // the communication area the trap watched
  uint64_t area_end = 0;    // exclusive
  // The UINTN through which the handler was given the message's length, when it lies in the area (the
  // SMM core handed over the header's own MessageLength); 0 when the length came from SMRAM.
  uint64_t size_word = 0;
};

// nullopt when every byte of the message (and of the size word) was read at most once and nothing else of
// the area was read.
std::optional<std::string> CheckMessageReads(std::span<const AccessTrap::Detail> accesses,
                                             const MessageReadCheck& check);

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_MESSAGE_READS_H_
