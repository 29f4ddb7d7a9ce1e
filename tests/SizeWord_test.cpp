// SPDX-License-Identifier: BSD-2-Clause
// An SMM core that hands the handler the message length where the communication header holds it, in
// the caller's buffer: the caller can change that word while the handler runs. The handler must read it
// once, judge the buffer by that one value and copy by it; under the byte-exact read check (the
// double-fetch oracle) a second read of the size word is a finding, whatever the caller did with it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ReliabilitySupport.h"
#include "sim/Platform.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/probe/AccessTrap.h"
#include "sim/probe/MessageReads.h"

namespace {

using reliability::Expected;
using reliability::kAhci;
using reliability::kBridge;
using reliability::MakeCommand;
using reliability::TableRecords;

class SizeWordTest : public testing::TestWithParam<s3sim::ImageKind> {};

// Once the guard has approved the buffer by its length, the caller shrinks the length to 3 bytes or
// grows it past the area. A handler that read the word once records the command whole; each byte of the
// message and of the size word is read once, and nothing else of the area.
TEST_P(SizeWordTest, LengthIsReadOnceWhateverTheCallerWritesAfterTheGuard) {
  struct Rewrite {
    const char* name;
    UINTN length;
  };
  s3sim::PlatformOptions options;
  options.comm_size_word = s3sim::PlatformOptions::CommSizeWord::kCallerHeader;
  auto platform = reliability::NewPlatform(options);
  ASSERT_EQ(platform->LoadModule(GetParam()), EFI_SUCCESS);
  const s3sim::SataCommand command = MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci);
  ASSERT_EQ(platform->SendCommand(command).status, EFI_SUCCESS);  // the table, made at boot time
  platform->EndOfDxe();
  platform->DxeSmmReadyToLock();
  platform->SmmReadyToLock();

  s3sim::AccessTrap trap;
  trap.Watch(s3sim::kCommBase, s3sim::kCommSize, PROT_READ | PROT_WRITE);
  trap.KeepDetails(true);
  platform->SetSmiEntryHook([&] { trap.Arm(); });
  UINTN rewritten = 0;
  uint64_t size_word = 0;
  uint64_t message = 0;
  platform->SetValidateBufferHook([&](void* buffer, UINTN) {
    message = s3sim::AddressOf(buffer);
    size_word = message - SMM_COMMUNICATE_HEADER_SIZE + offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength);
    const uint64_t page = size_word & ~(s3sim::kPageSize - 1);
    mprotect(s3sim::Phys<void>(page), s3sim::kPageSize, PROT_READ | PROT_WRITE);
    std::memcpy(s3sim::Phys<void>(size_word), &rewritten, sizeof(rewritten));
    mprotect(s3sim::Phys<void>(page), s3sim::kPageSize, PROT_NONE);
  });

  for (const Rewrite& r : {Rewrite{"shrunk below the command word", 3}, Rewrite{"grown past the area", 0x20000}}) {
    SCOPED_TRACE(r.name);
    rewritten = r.length;
    const std::vector<s3sim::ModelRecord> before = TableRecords(*platform);
    const std::vector<s3sim::ModelRecord> expected = Expected(*platform, command);
    EXPECT_EQ(platform->SendCommand(command).status, EFI_SUCCESS);
    trap.Disarm();
    const std::vector<s3sim::ModelRecord> after = TableRecords(*platform);
    ASSERT_EQ(after.size(), before.size() + expected.size());
    EXPECT_EQ(std::vector<s3sim::ModelRecord>(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()),
              expected);
    const s3sim::MessageReadCheck reads{message, command.Bytes().size(), s3sim::kCommBase, s3sim::kCommGuardPage,
                                        size_word};
    EXPECT_EQ(s3sim::CheckMessageReads(trap.Details(), reads), std::nullopt);
  }
  EXPECT_TRUE(platform->Violations().empty()) << testing::PrintToString(platform->Violations());
}

INSTANTIATE_TEST_SUITE_P(BothImages, SizeWordTest, testing::ValuesIn(reliability::kBothImages),
                         reliability::ImageName);

}  // namespace
