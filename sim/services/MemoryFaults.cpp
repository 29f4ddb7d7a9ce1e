// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/MemoryFaults.h"

#include <ucontext.h>

#include <cstdint>
#include <stdexcept>

#include "sim/memory/SignalChain.h"
#include "sim/loader/TemporaryFiles.h"

namespace s3sim {
namespace {

SmramGate* g_gate = nullptr;
ModuleCalls* g_calls = nullptr;
MemoryFaultHandler* g_handler = nullptr;
struct ::sigaction g_previous_segv {};
struct ::sigaction g_previous_bus {};

}  // namespace

MemoryFaultHandler::MemoryFaultHandler(SmramGate& gate, ModuleCalls& calls) {
  if (g_handler != nullptr) {
    throw std::logic_error("only one platform fault handler can be installed at a time");
  }
  struct sigaction action {};
  // SA_NODEFER: the handler may leave by a jump, and a fault must not stay blocked behind it.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = &MemoryFaultHandler::OnFault;
  sigaction(SIGSEGV, &action, &previous_segv_);
  sigaction(SIGBUS, &action, &previous_bus_);
  g_previous_segv = previous_segv_;
  g_previous_bus = previous_bus_;
  g_gate = &gate;
  g_calls = &calls;
  g_handler = this;
}

MemoryFaultHandler::~MemoryFaultHandler() {
  sigaction(SIGSEGV, &previous_segv_, nullptr);
  sigaction(SIGBUS, &previous_bus_, nullptr);
  g_gate = nullptr;
  g_calls = nullptr;
  g_handler = nullptr;
}

void MemoryFaultHandler::OnFault(int signal, siginfo_t* info, void* context) {
  const auto* user = static_cast<const ucontext_t*>(context);
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  const uint64_t instruction = static_cast<uint64_t>(user->uc_mcontext.gregs[REG_RIP]);
  const uint64_t error_code = static_cast<uint64_t>(user->uc_mcontext.gregs[REG_ERR]);
  if (signal == SIGSEGV && g_gate != nullptr && g_gate->OnFault(address, instruction, error_code)) {
    return;  // SMRAM is open now: the access runs again and succeeds
  }
  if (g_calls != nullptr) {
    g_calls->OnFault(signal, info->si_code, address, instruction, error_code);  // jumps when it takes it
  }
  // A fault nothing here takes ends the process, as a rule: the run's files go first.
  RemoveTemporaryFiles();
  ChainSignal(signal == SIGBUS ? g_previous_bus : g_previous_segv, signal, info, context);
}

}  // namespace s3sim
