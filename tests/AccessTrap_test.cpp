// SPDX-License-Identifier: BSD-2-Clause
// The access trap runs plain loads and stores itself and steps everything else: each instruction below
// runs on a watched page once with emulation and once stepped, and both must leave the same registers,
// the same page bytes and the same record (count, addresses, details, captured store bytes); the plain
// moves must never be stepped, the others always; on private memory and on shared memory alike.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/memory/PhysicalMemory.h"
#include "sim/probe/AccessTrap.h"

namespace {

constexpr size_t kPage = 4096;

// What one snippet leaves in registers, stored outside the page.
struct Out {
  uint64_t a = 0;
  uint64_t b = 0;
  uint8_t vector[16] = {};
};

using Snippet = void (*)(uint8_t* page, Out* out);

// 8- and 16-bit loads keep the register's other bits, a 32-bit load clears the upper half.
void LoadHighByte(uint8_t* p, Out* o) {
  asm volatile("movabsq $0x1122334455667788, %%rax\n\tmovb 3(%1), %%ah\n\tmovq %%rax, %0" : "=m"(o->a) : "r"(p) : "rax", "memory");
}
void LoadWord(uint8_t* p, Out* o) {
  asm volatile("movq $-1, %%rax\n\tmovw 2(%1), %%ax\n\tmovq %%rax, %0" : "=m"(o->a) : "r"(p) : "rax", "memory");
}
void LoadDword(uint8_t* p, Out* o) {
  asm volatile("movq $-1, %%rax\n\tmovl 4(%1), %%eax\n\tmovq %%rax, %0" : "=m"(o->a) : "r"(p) : "rax", "memory");
}
void LoadExtended(uint8_t* p, Out* o) {
  asm volatile("movq $-1, %%rax\n\tmovzbw 0x85(%2), %%ax\n\tmovq %%rax, %0\n\t"
               "movq $-1, %%rcx\n\tmovswl 0x86(%2), %%ecx\n\tmovq %%rcx, %1"
               : "=m"(o->a), "=m"(o->b) : "r"(p) : "rax", "rcx", "memory");
}
void LoadSigned(uint8_t* p, Out* o) {
  asm volatile("movsbq 0x90(%2), %%rax\n\tmovq %%rax, %0\n\tmovslq 0xf0(%2), %%rcx\n\tmovq %%rcx, %1"
               : "=m"(o->a), "=m"(o->b) : "r"(p) : "rax", "rcx", "memory");
}
void LoadIndexed(uint8_t* p, Out* o) {
  asm volatile("movl $3, %%ecx\n\tmovq 8(%1,%%rcx,8), %%rax\n\tmovq %%rax, %0" : "=m"(o->a) : "r"(p) : "rax", "rcx", "memory");
}
void LoadVectors(uint8_t* p, Out* o) {
  asm volatile("pcmpeqb %%xmm1, %%xmm1\n\tmovq 0x40(%2), %%xmm1\n\tmovdqu %%xmm1, %1\n\t"
               "movdqu 0x51(%2), %%xmm2\n\tmovq %%xmm2, %0"
               : "=m"(o->a), "=m"(o->vector) : "r"(p) : "xmm1", "xmm2", "memory");
}
void Stores(uint8_t* p, Out*) {
  asm volatile("movabsq $0x0102030405060708, %%rax\n\tmovb %%ah, 0x200(%0)\n\tmovw %%ax, 0x203(%0)\n\t"
               "movl %%eax, 0x209(%0)\n\tmovq %%rax, 0x211(%0)\n\tmovl $-7, 0x220(%0)\n\tmovb $0x5a, 0x2ff(%0)\n\t"
               "movq %%rax, %%xmm3\n\tmovdqu %%xmm3, 0x230(%0)\n\tmovd %%xmm3, 0x245(%0)"
               : : "r"(p) : "rax", "xmm3", "memory");
}
// Not plain moves: a read-modify-write and a string copy, stepped.
void ReadModifyWrite(uint8_t* p, Out*) { asm volatile("addl $1, 0x300(%0)" : : "r"(p) : "cc", "memory"); }
void StringCopy(uint8_t* p, Out* o) {
  void* destination = o->vector;
  const void* source = p + 0x10;
  size_t count = 5;
  asm volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
}

// One access as the trap recorded it: its detail (the stack pointer and RIP as the instruction began, its
// code, where it went next, whether it wrote) and, for a store, the bytes the callback saw before and
// after. (The scratch registers hold what the code around the two runs left in them.)
struct Seen {
  uint64_t fault_address;
  std::array<uint64_t, 2> registers;
  std::vector<uint8_t> code;
  uint64_t next_instruction;
  bool write;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
  bool operator==(const Seen&) const = default;
};

struct TrapRun {
  Out out;
  std::vector<uint8_t> page;
  std::vector<Seen> seen;
  size_t emulated = 0;
  size_t stepped = 0;
};

// Both runs of a case use the same page, so that their records can be compared address for address.
TrapRun RunOnWatchedPage(uint8_t* page, Snippet snippet, bool emulate) {
  for (size_t i = 0; i < kPage; ++i) page[i] = static_cast<uint8_t>(i * 7 + 1);
  TrapRun run;
  std::vector<s3sim::AccessTrap::Access> accesses;
  accesses.reserve(64);
  s3sim::AccessTrap trap;
  trap.Watch(reinterpret_cast<uint64_t>(page), kPage, PROT_READ | PROT_WRITE);
  trap.KeepDetails(true);
  trap.SetEmulation(emulate);
  trap.SetAfterInstruction([](void* context, const s3sim::AccessTrap::Access& access) {
    static_cast<std::vector<s3sim::AccessTrap::Access>*>(context)->push_back(access);
  }, &accesses);
  trap.Arm();
  snippet(page, &run.out);
  trap.Disarm();
  run.page.assign(page, page + kPage);
  for (size_t i = 0; i < trap.Details().size(); ++i) {
    const s3sim::AccessTrap::Detail& detail = trap.Details()[i];
    Seen seen{detail.fault_address, {}, {detail.code, detail.code + detail.code_length}, detail.next_instruction,
              detail.write, {}, {}};
    seen.registers = {detail.registers[REG_RSP], detail.registers[REG_RIP]};
    if (i < accesses.size()) {
      seen.before.assign(accesses[i].before, accesses[i].before + accesses[i].captured);
      seen.after.assign(accesses[i].after, accesses[i].after + accesses[i].captured);
    }
    run.seen.push_back(std::move(seen));
  }
  EXPECT_EQ(accesses.size(), trap.Count());
  run.emulated = trap.Emulated();
  run.stepped = trap.Stepped();
  return run;
}

struct Case {
  const char* what;
  Snippet snippet;
  size_t accesses;
  bool plain;
};

TEST(AccessTrapTest, EmulatedMovesLeaveWhatSteppedOnesLeave) {
  const Case cases[] = {
      {"8-bit load into a high byte", LoadHighByte, 1, true},
      {"16-bit load", LoadWord, 1, true},
      {"32-bit load", LoadDword, 1, true},
      {"zero and sign extension into 16 and 32 bits", LoadExtended, 2, true},
      {"sign extension into 64 bits", LoadSigned, 2, true},
      {"indexed load", LoadIndexed, 1, true},
      {"vector loads", LoadVectors, 2, true},
      {"stores of every width, from registers, immediates and XMM", Stores, 8, true},
      {"read-modify-write", ReadModifyWrite, 1, false},
      {"rep movsb, one count per element", StringCopy, 5, false},
  };
  void* mapped = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // And a page of shared memory, as SMRAM is: the trap reaches its closed pages through the region's
  // always-open alias (the memory file writes no closed page of a shared mapping).
  constexpr uint64_t kSharedPage = 0x48000000;  // between the communication area and the window: unused
  s3sim::MappedRegion shared(kSharedPage, kPage, PROT_READ | PROT_WRITE);
  ASSERT_TRUE(shared.MoveToSharedMemory(PROT_READ | PROT_WRITE));
  for (auto* page : {static_cast<uint8_t*>(mapped), s3sim::Phys<uint8_t>(kSharedPage)}) {
    const char* memory = page == mapped ? "private memory" : "shared memory";
    for (const Case& c : cases) {
      const TrapRun emulated = RunOnWatchedPage(page, c.snippet, true);
      const TrapRun stepped = RunOnWatchedPage(page, c.snippet, false);
      EXPECT_EQ(emulated.out.a, stepped.out.a) << c.what << ", " << memory;
      EXPECT_EQ(emulated.out.b, stepped.out.b) << c.what << ", " << memory;
      EXPECT_EQ(0, std::memcmp(emulated.out.vector, stepped.out.vector, sizeof emulated.out.vector))
          << c.what << ", " << memory;
      EXPECT_EQ(emulated.page, stepped.page) << c.what << ", " << memory;
      EXPECT_EQ(emulated.seen.size(), c.accesses) << c.what << ", " << memory;
      EXPECT_TRUE(emulated.seen == stepped.seen) << c.what << ", " << memory;
      EXPECT_EQ(emulated.emulated, c.plain ? c.accesses : 0) << c.what << ", " << memory;
      EXPECT_EQ(stepped.stepped, c.accesses) << c.what << ", " << memory;
    }
  }
  munmap(mapped, kPage);
}

// A trap armed for a whole run: a paused trap runs the accesses but counts none, and ranges watched and
// unwatched while armed close and open at once.
TEST(AccessTrapTest, StaysArmedAcrossRequests) {
  void* mapped = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* pages = static_cast<volatile uint8_t*>(mapped);
  pages[5] = 42;
  pages[kPage + 5] = 43;
  s3sim::AccessTrap trap;
  trap.Watch(reinterpret_cast<uint64_t>(mapped), kPage, PROT_READ | PROT_WRITE);
  trap.Arm();
  trap.Pause();
  EXPECT_EQ(pages[5], 42);
  EXPECT_EQ(trap.Count(), 0u);
  trap.Resume();
  trap.Watch(reinterpret_cast<uint64_t>(mapped) + kPage, kPage, PROT_READ | PROT_WRITE);
  EXPECT_EQ(pages[kPage + 5], 43);
  pages[5] = 44;
  EXPECT_EQ(trap.Count(), 2u);
  trap.Unwatch(reinterpret_cast<uint64_t>(mapped) + kPage, kPage);
  EXPECT_EQ(pages[kPage + 5], 43);
  EXPECT_EQ(trap.Count(), 2u);
  trap.Disarm();
  EXPECT_EQ(pages[5], 44);
  munmap(mapped, 2 * kPage);
}

}  // namespace
