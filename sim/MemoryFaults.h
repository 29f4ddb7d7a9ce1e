// The platform's SIGSEGV and SIGBUS handler, installed while a Platform exists, on top of whatever handler
// was there before (AddressSanitizer's in that build, the default otherwise); every fault the platform
// does not take is passed on to that one. It takes an access from outside SMM to SMRAM the gate has
// closed (sim/SmramGate.h), which becomes a platform violation instead of a crash.
#ifndef SATA_S3_SIM_MEMORY_FAULTS_H_
#define SATA_S3_SIM_MEMORY_FAULTS_H_

#include <signal.h>

#include "sim/SmramGate.h"

namespace s3sim {

class MemoryFaultHandler {
 public:
  explicit MemoryFaultHandler(SmramGate& gate);
  ~MemoryFaultHandler();
  MemoryFaultHandler(const MemoryFaultHandler&) = delete;
  MemoryFaultHandler& operator=(const MemoryFaultHandler&) = delete;

 private:
  static void OnFault(int signal, siginfo_t* info, void* context);

  struct ::sigaction previous_segv_ {};
  struct ::sigaction previous_bus_ {};
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_FAULTS_H_
