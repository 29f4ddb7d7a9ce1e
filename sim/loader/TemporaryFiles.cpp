// SPDX-License-Identifier: BSD-2-Clause
#include "sim/loader/TemporaryFiles.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

// Present in a sanitizer build: called after the report, before the process exits.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace s3sim {
namespace {

constexpr size_t kMaxFiles = 64;
constexpr size_t kMaxPath = 1024;

// A slot is in use while its first byte is not NUL.
char g_files[kMaxFiles][kMaxPath];

void OnTermination(int signal) {
  RemoveTemporaryFiles();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // The signal is blocked while its own handler runs, so this one is delivered on return and ends
  // the process with the default action.
  raise(signal);
}

}  // namespace

void NoteTemporaryFile(const std::string& path) {
  if (path.empty() || path.size() >= kMaxPath) return;
  for (char* slot : g_files) {
    if (slot[0] == '\0') {
      std::memcpy(slot, path.c_str(), path.size() + 1);
      return;
    }
  }
}

void ForgetTemporaryFile(const std::string& path) {
  for (char* slot : g_files) {
    if (slot[0] != '\0' && path == slot) slot[0] = '\0';
  }
}

void RemoveTemporaryFiles() {
  for (char* slot : g_files) {
    if (slot[0] != '\0') {
      unlink(slot);
      slot[0] = '\0';
    }
  }
}

void RemoveTemporaryFilesAtEarlyEnd() {
  struct sigaction action {};
  action.sa_handler = &OnTermination;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
  // The weak symbol has a null address when no sanitizer is linked in.
  if (&__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(&RemoveTemporaryFiles);
}

}  // namespace s3sim
