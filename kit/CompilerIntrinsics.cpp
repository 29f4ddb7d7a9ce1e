// SPDX-License-Identifier: BSD-2-Clause
// The memory functions the compiler may emit on its own (structure copies, zero-initialised locals),
// since no C runtime is linked into a module. Each forwards to the kit's operation of the same meaning.
#include "kit/BaseMemoryLib.h"

extern "C" {

__attribute__((no_builtin)) void *memcpy(void *Destination, const void *Source, size_t Length) {
  return CopyMem(Destination, Source, Length);
}

__attribute__((no_builtin)) void *memmove(void *Destination, const void *Source, size_t Length) {
  return CopyMem(Destination, Source, Length);
}

__attribute__((no_builtin)) void *memset(void *Buffer, int Value, size_t Length) {
  return SetMem(Buffer, Length, (UINT8)Value);
}

__attribute__((no_builtin)) int memcmp(const void *Left, const void *Right, size_t Length) {
  INTN Difference = CompareMem(Left, Right, Length);
  return Difference < 0 ? -1 : (Difference > 0 ? 1 : 0);
}

}  // extern "C"
