// SPDX-License-Identifier: BSD-2-Clause
// The byte-exact view of trapped accesses: each load below is one known instruction on a watched page,
// and the bytes the decode gives must be exactly the ones it touched; the message check built on it
// finds a byte read twice even when the second read starts inside an earlier, wider load.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/probe/AccessBytes.h"
#include "sim/probe/AccessTrap.h"
#include "sim/probe/MessageReads.h"

namespace {

constexpr size_t kPage = 4096;

// One page of its own, watched by a trap that keeps details.
class WatchedPage {
 public:
  WatchedPage() {
    void* page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<uint8_t*>(page);
    for (size_t i = 0; i < kPage; ++i) base_[i] = static_cast<uint8_t>(i);
    trap_.Watch(reinterpret_cast<uint64_t>(base_), kPage, PROT_READ | PROT_WRITE);
    trap_.KeepDetails(true);
  }
  ~WatchedPage() {
    trap_.Disarm();
    munmap(base_, kPage);
  }
  uint8_t* base() const { return base_; }
  uint64_t address() const { return reinterpret_cast<uint64_t>(base_); }
  s3sim::AccessTrap& trap() { return trap_; }

 private:
  uint8_t* base_ = nullptr;
  s3sim::AccessTrap trap_;
};

// Each touches the page through one instruction of a known width.
void LoadByte(uint8_t* p) { asm volatile("movzbl 3(%0), %%eax" : : "r"(p) : "eax", "memory"); }
void LoadWord(uint8_t* p) { asm volatile("movzwl 2(%0), %%eax" : : "r"(p) : "eax", "memory"); }
void LoadDword(uint8_t* p) { asm volatile("movl 4(%0), %%eax" : : "r"(p) : "eax", "memory"); }
void LoadQword(uint8_t* p) { asm volatile("movq (%0), %%rax" : : "r"(p) : "rax", "memory"); }
void LoadVector(uint8_t* p) { asm volatile("movdqu 16(%0), %%xmm0" : : "r"(p) : "xmm0", "memory"); }
void LoadIndexed(uint8_t* p) {
  asm volatile("movl $5, %%ecx\n\tcmpb $0, 1(%0,%%rcx,2)" : : "r"(p) : "rcx", "cc", "memory");
}
void CopyString(uint8_t* p) {
  uint8_t local[5];
  void* destination = local;
  const void* source = p + 8;
  size_t count = sizeof local;
  asm volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
}

struct Range {
  uint64_t offset;
  uint64_t length;
  bool operator==(const Range&) const = default;
};

// The page's bytes each access read, by offset, in order.
std::vector<Range> ReadRanges(WatchedPage& page, void (*load)(uint8_t*)) {
  page.trap().Arm();
  load(page.base());
  page.trap().Disarm();
  std::vector<Range> ranges;
  for (const s3sim::AccessTrap::Detail& detail : page.trap().Details()) {
    const s3sim::AccessBytes bytes = s3sim::DecodeAccessBytes(detail);
    EXPECT_FALSE(bytes.error) << *bytes.error;
    for (const s3sim::TouchedBytes& operand : bytes.operands) {
      if (!operand.read || operand.address < page.address() || operand.address - page.address() >= kPage) continue;
      ranges.push_back({operand.address - page.address(), operand.length});
    }
  }
  return ranges;
}

TEST(AccessBytesTest, EachLoadGivesTheBytesItRead) {
  struct Case {
    const char* name;
    void (*load)(uint8_t*);
    std::vector<Range> read;
  };
  const Case cases[] = {
      {"byte", LoadByte, {{3, 1}}},
      {"word", LoadWord, {{2, 2}}},
      {"dword", LoadDword, {{4, 4}}},
      {"qword", LoadQword, {{0, 8}}},
      {"vector", LoadVector, {{16, 16}}},
      {"base plus scaled index", LoadIndexed, {{11, 1}}},
      // Under REP the trap steps every element: one byte per step, in order.
      {"rep movsb", CopyString, {{8, 1}, {9, 1}, {10, 1}, {11, 1}, {12, 1}}},
  };
  WatchedPage page;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadRanges(page, c.load), c.read);
  }
}

// A wide load, then a narrow one inside it: the first trapped addresses differ (0 and 3), but byte 3 was
// fetched twice, and the byte-exact check says so.
TEST(MessageReadsTest, FindsASecondFetchInsideAnEarlierWiderLoad) {
  WatchedPage page;
  page.trap().Arm();
  LoadQword(page.base());
  LoadByte(page.base());
  page.trap().Disarm();
  ASSERT_EQ(page.trap().Count(), 2u);
  EXPECT_NE(page.trap().Addresses()[0], page.trap().Addresses()[1]);

  const s3sim::MessageReadCheck check{page.address(), 13, page.address(), page.address() + kPage};
  const std::optional<std::string> finding = s3sim::CheckMessageReads(page.trap().Details(), check);
  ASSERT_TRUE(finding);
  EXPECT_NE(finding->find("message byte 3 was read twice"), std::string::npos) << *finding;
}

TEST(MessageReadsTest, ReadsOnceEachAndWithinPass) {
  WatchedPage page;
  page.trap().Arm();
  LoadQword(page.base());  // bytes 0..7
  CopyString(page.base());  // bytes 8..12
  page.trap().Disarm();
  const s3sim::MessageReadCheck check{page.address(), 13, page.address(), page.address() + kPage};
  EXPECT_EQ(s3sim::CheckMessageReads(page.trap().Details(), check), std::nullopt);

  // The same reads over a 12-byte message: byte 12 lies past it.
  const s3sim::MessageReadCheck shorter{page.address(), 12, page.address(), page.address() + kPage};
  const std::optional<std::string> finding = s3sim::CheckMessageReads(page.trap().Details(), shorter);
  ASSERT_TRUE(finding);
  EXPECT_NE(finding->find("outside the 12-byte message"), std::string::npos) << *finding;
}

// The size word the handler was given lies in the area, beside the message: reading it once is the
// handler's due, a second read of any of its bytes is a finding, and neither counts as outside the message.
TEST(MessageReadsTest, SizeWordReadOnceOnly) {
  WatchedPage page;
  uint8_t* size_word = page.base() + 0x100;
  page.trap().Arm();
  LoadQword(size_word);
  LoadQword(page.base());  // message bytes 0..7
  page.trap().Disarm();
  const s3sim::MessageReadCheck check{page.address(), 13, page.address(), page.address() + kPage,
                                      page.address() + 0x100};
  EXPECT_EQ(s3sim::CheckMessageReads(page.trap().Details(), check), std::nullopt);

  page.trap().Arm();
  LoadQword(size_word);
  LoadByte(size_word);  // byte 3 again
  page.trap().Disarm();
  const std::optional<std::string> finding = s3sim::CheckMessageReads(page.trap().Details(), check);
  ASSERT_TRUE(finding);
  EXPECT_NE(finding->find("the size word's byte 3 was read twice"), std::string::npos) << *finding;
}

}  // namespace
