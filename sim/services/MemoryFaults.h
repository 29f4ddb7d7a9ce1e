// SPDX-License-Identifier: BSD-2-Clause
// The platform's SIGSEGV and SIGBUS handler, installed while a Platform exists, on top of whatever handler
// was there before (AddressSanitizer's in that build, the default otherwise); every fault the platform
// does not take is passed on to that one. It takes, in this order:
//   - an access from outside SMM to SMRAM the gate has closed (sim/memory/SmramGate.h): noted as a platform
//     violation, SMRAM opened, the access run again;
//   - any other fault while the platform is calling into module code (sim/services/ModuleCalls.h): the call is
//     abandoned and fails with the fault.
#ifndef SATA_S3_SIM_SERVICES_MEMORY_FAULTS_H_
#define SATA_S3_SIM_SERVICES_MEMORY_FAULTS_H_

#include <signal.h>

#include "sim/services/ModuleCalls.h"
#include "sim/memory/SmramGate.h"

namespace s3sim {

class MemoryFaultHandler {
 public:
  MemoryFaultHandler(SmramGate& gate, ModuleCalls& calls);
  ~MemoryFaultHandler();
  MemoryFaultHandler(const MemoryFaultHandler&) = delete;
  MemoryFaultHandler& operator=(const MemoryFaultHandler&) = delete;

 private:
  static void OnFault(int signal, siginfo_t* info, void* context);

  struct ::sigaction previous_segv_ {};
  struct ::sigaction previous_bus_ {};
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_MEMORY_FAULTS_H_
