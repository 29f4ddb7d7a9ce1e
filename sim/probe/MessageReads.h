// Checks, byte by byte, how a handler read its communication message: every trapped access to the
// communication area is decoded to the bytes it touched (sim/probe/AccessBytes.h), whatever the width of the
// load, and the first of these faults is reported:
//   - an access that cannot be accounted for (the decode refused it);
//   - a read of a byte outside the message;
//   - a byte of the message read twice (a second fetch, by any instruction and any width).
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
};

// nullopt when every byte of the message was read at most once and nothing else of the area was read.
std::optional<std::string> CheckMessageReads(std::span<const AccessTrap::Detail> accesses,
                                             const MessageReadCheck& check);

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_MESSAGE_READS_H_
