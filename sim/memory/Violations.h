// SPDX-License-Identifier: BSD-2-Clause
// What a module did to the platform that a firmware core would not let pass: calls into services this
// platform does not provide, frees of memory it never got, use of events it never created. Every part of
// the platform records into the one log of its Platform; a test fails when the log is not empty.
#ifndef SATA_S3_SIM_MEMORY_VIOLATIONS_H_
#define SATA_S3_SIM_MEMORY_VIOLATIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace s3sim {

class ViolationLog {
 public:
  void Record(std::string what) { entries_.push_back(std::move(what)); }
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

std::string HexString(uint64_t value);  // "0x1f"

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_VIOLATIONS_H_
