// SPDX-License-Identifier: BSD-2-Clause
// A fault in module code, as the platform reports it: the process goes on, the step that ran the code
// fails with what faulted and where, and the platform stays stopped (see sim/services/ModuleCalls.h).
#ifndef SATA_S3_SIM_SERVICES_MODULE_FAULT_H_
#define SATA_S3_SIM_SERVICES_MODULE_FAULT_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace s3sim {

struct ModuleFault {
  enum class Access { kRead, kWrite, kExecute, kUnknown };
  int signal = 0;            // SIGSEGV or SIGBUS
  uint64_t address = 0;      // the address the access touched
  Access access = Access::kUnknown;
  uint64_t instruction = 0;  // where the faulting instruction lies
  std::string code;          // the image and offset of that instruction, or the host code that holds it
  std::string memory;        // what lies at the address: "no memory is mapped there", "SMRAM", ...
  std::string during;        // the platform's call into the module: "an SMI handler", ...

  // "a fault in module code during an SMI handler: the instruction at 0x... (PE32+ image at ... at
  // offset 0x...) wrote 0x40000010, where no memory is mapped (SIGSEGV)"
  std::string Describe() const;
};

// Thrown by the platform's call that ran the module code, once the fault has been taken and the platform
// put back in order; thrown again by every later call into module code, since the platform stops there.
class ModuleFaultError : public std::runtime_error {
 public:
  ModuleFaultError(const ModuleFault& fault, bool earlier);
  const ModuleFault& fault() const { return fault_; }

 private:
  ModuleFault fault_;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_MODULE_FAULT_H_
