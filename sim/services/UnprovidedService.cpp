// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/UnprovidedService.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "Base.h"

namespace s3sim {

std::string HexString(uint64_t value) {
  // The longest text is 19 bytes: "0x", 16 digits and the terminator.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

namespace {

constexpr size_t kStandIns = 192;

struct StandInName {
  const char* table = nullptr;
  const char* member = nullptr;
};

std::array<StandInName, kStandIns> g_names;
size_t g_used = 0;
ViolationLog* g_log = nullptr;

EFI_STATUS Report(size_t index) {
  if (g_log != nullptr) {
    g_log->Record(std::string("module called ") + g_names[index].table + "." + g_names[index].member +
                  ", which this platform does not provide");
  }
  return EFI_UNSUPPORTED;
}

// A call brings no context, so the template argument alone tells which slot was used.
template <size_t I>
EFI_STATUS EFIAPI StandIn() {
  return Report(I);
}

template <size_t... I>
std::array<void*, sizeof...(I)> MakeStandIns(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&StandIn<I>)...};
}

const std::array<void*, kStandIns> g_stand_ins = MakeStandIns(std::make_index_sequence<kStandIns>{});

}  // namespace

// Every platform fills its tables' empty slots from here, with the same literals each time: a slot is
// nearly always found by its names' addresses, and only a name not seen at that address yet is compared
// as text.
void* UnprovidedService(const char* table, const char* member) {
  for (size_t i = 0; i < g_used; ++i) {
    if (g_names[i].table == table && g_names[i].member == member) return g_stand_ins[i];
  }
  for (size_t i = 0; i < g_used; ++i) {
    if (std::strcmp(g_names[i].table, table) == 0 && std::strcmp(g_names[i].member, member) == 0) {
      return g_stand_ins[i];
    }
  }
  if (g_used == kStandIns) {
    throw std::length_error("no stand-in left for " + std::string(table) + "." + member);
  }
  g_names[g_used] = {table, member};
  return g_stand_ins[g_used++];
}

void SetUnprovidedServiceLog(ViolationLog* log) { g_log = log; }

void FillUnprovided(void** first, const char* const* names, size_t count, const char* table) {
  for (size_t i = 0; i < count; ++i) {
    if (first[i] == nullptr) {
      first[i] = UnprovidedService(table, names[i]);
    }
  }
}

}  // namespace s3sim
