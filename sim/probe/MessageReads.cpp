// SPDX-License-Identifier: BSD-2-Clause
#include "sim/probe/MessageReads.h"

#include <vector>

#include "sim/probe/AccessBytes.h"
#include "sim/memory/Violations.h"

namespace s3sim {

std::optional<std::string> CheckMessageReads(std::span<const AccessTrap::Detail> accesses,
                                             const MessageReadCheck& check) {
  std::vector<uint8_t> reads(check.size, 0);
  uint8_t size_word_reads[sizeof(uint64_t)] = {};
  for (const AccessTrap::Detail& access : accesses) {
    if (access.fault_address < check.area_start || access.fault_address >= check.area_end) continue;
    // A plain move comes with its one operand as the trap decoded it; only another instruction, or a
    // finding (which names the instruction), needs the full decode.
    AccessBytes bytes;
    if (access.decoded.width != 0) {
      bytes.operands.push_back({access.decoded.address, access.decoded.width, !access.decoded.write, access.decoded.write});
    } else {
      bytes = DecodeAccessBytes(access);
    }
    if (bytes.error) return "an access to the message cannot be accounted for: " + *bytes.error;
    auto named = [&]() -> AccessBytes& {
      if (bytes.instruction.empty()) bytes.instruction = DecodeAccessBytes(access).instruction;
      return bytes;
    };
    for (const TouchedBytes& operand : bytes.operands) {
      if (!operand.read) continue;
      // Operand bytes outside the area belong to something else the instruction touched (the other side
      // of a copy); inside it they are the message's or an over-read.
      for (uint64_t i = 0; i < operand.length; ++i) {
        const uint64_t at = operand.address + i;
        if (at < check.area_start || at >= check.area_end) continue;
        if (check.size_word != 0 && at >= check.size_word && at - check.size_word < sizeof(uint64_t)) {
          if (++size_word_reads[at - check.size_word] == 2) {
            return "the size word's byte " + std::to_string(at - check.size_word) +
                   " was read twice, the second time by " + named().instruction + " (" +
                   std::to_string(operand.length) + " bytes at " + HexString(operand.address) +
                   "): the caller can change the length between the two reads";
          }
          continue;
        }
        if (at < check.message || at - check.message >= check.size) {
          return named().instruction + " read " + HexString(at) + ", outside the " + std::to_string(check.size) +
                 "-byte message at " + HexString(check.message);
        }
        if (++reads[at - check.message] == 2) {
          return "message byte " + std::to_string(at - check.message) + " was read twice, the second time by " +
                 named().instruction + " (" + std::to_string(operand.length) + " bytes at " +
                 HexString(operand.address) + ")";
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace s3sim
