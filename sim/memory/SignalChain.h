// SPDX-License-Identifier: BSD-2-Clause
// Passing a signal on to the handler that was installed before one's own, from inside one's handler. A
// handler with SA_SIGINFO is called with the same arguments; the default action is put back so that the
// faulting instruction, run again, takes it (a core dump, as without us); an ignored signal returns.
#ifndef SATA_S3_SIM_MEMORY_SIGNAL_CHAIN_H_
#define SATA_S3_SIM_MEMORY_SIGNAL_CHAIN_H_

#include <signal.h>

namespace s3sim {

inline void ChainSignal(const struct sigaction& previous, int signal, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler == SIG_IGN) {
    return;
  } else if (previous.sa_handler == SIG_DFL || previous.sa_handler == nullptr) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
  } else {
    previous.sa_handler(signal);
  }
}

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_SIGNAL_CHAIN_H_
