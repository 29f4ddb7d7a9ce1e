// SPDX-License-Identifier: BSD-2-Clause
// The SMI command interface: refusals, the command table, and buffers shorter than their command, on both
// images.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/DriverTestSupport.h"

namespace {

using drivertest::DriverTest;
using drivertest::kBridge;
using drivertest::kController;
using drivertest::MakeCommand;
using drivertest::TableRecords;
using s3sim::GuardPolicy;
using s3sim::Platform;

class DriverHandlerTest : public DriverTest {};

uint32_t Word(const char (&text)[5]) {
  uint32_t value;
  std::memcpy(&value, text, 4);
  return value;
}

// A NULL buffer or a NULL size is refused before the guard is asked.
TEST_P(DriverHandlerTest, NullBufferOrSizeIsRefusedWithoutAskingTheGuard) {
  Platform& platform = LoadedPlatform();
  std::vector<uint8_t> command = MakeCommand(s3sim::kSignatureAhci, kBridge, kController).Bytes();
  UINTN size = command.size();

  EXPECT_EQ(platform.CallHandlers(gSataS3SaveSmiHandlerGuid, nullptr, &size).status, EFI_SUCCESS);
  EXPECT_EQ(platform.CallHandlers(gSataS3SaveSmiHandlerGuid, command.data(), nullptr).status, EFI_SUCCESS);
  EXPECT_TRUE(platform.GuardCalls().empty());
  EXPECT_TRUE(TableRecords(platform).empty());
}

// A buffer the guard refuses is answered with success and never read: here it lies on an unmapped page,
// so a single read of it would fault.
TEST_P(DriverHandlerTest, RefusedBufferIsAnsweredWithSuccessAndNeverRead) {
  const uint64_t unmapped = s3sim::kCommGuardPage;
  Platform& platform = LoadedPlatform({.guard = {.refuse = {{s3sim::kCommBase, s3sim::kCommSize + s3sim::kPageSize}}}});

  UINTN size = 13;
  EXPECT_EQ(platform.CallHandlers(gSataS3SaveSmiHandlerGuid, s3sim::Phys<void>(unmapped), &size).status, EFI_SUCCESS);
  EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kController)).status, EFI_SUCCESS);

  ASSERT_EQ(platform.GuardCalls().size(), 2u);
  for (const s3sim::GuardCall& call : platform.GuardCalls()) {
    EXPECT_EQ(call.kind, s3sim::GuardCall::kValidateBuffer);
    EXPECT_TRUE(EFI_ERROR(call.status));
  }
  EXPECT_TRUE(TableRecords(platform).empty());
}

// The command word is matched exactly over all four bytes, case included; anything but the three
// commands does nothing and returns the guard's verdict (success here).
TEST_P(DriverHandlerTest, CommandWordMatchesExactly) {
  struct Case {
    const char word[5];
    size_t records;
  };
  const Case cases[] = {
      {"AHCI", drivertest::kAhciRecords}, {"IDE0", drivertest::kIdeRecords}, {"ahci", 0}, {"AHCi", 0}, {"BHCI", 0}, {"AHCJ", 0},
      {"ide0", 0}, {"IDE1", 0},  {"IDEO", 0}, {"ureg", 0}, {"UREg", 0}, {"VREG", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Platform& platform = LoadedPlatform();
    s3sim::SmiResult result = platform.SendCommand(MakeCommand(Word(c.word), kBridge, kController));
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(result.handlers_called, 1u);
    EXPECT_EQ(TableRecords(platform).size(), c.records);
    EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 1u);
  }
}

// "UREG" removes the registration it came through: its result is the unregistration's, and the next
// "AHCI" reaches no handler of the driver and records nothing.
TEST_P(DriverHandlerTest, UregRemovesTheHandlerForGood) {
  Platform& platform = LoadedPlatform();
  EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureUreg, kBridge, kController)).status, EFI_SUCCESS);
  EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 0u);

  s3sim::SmiResult after = platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kController));
  EXPECT_EQ(after.handlers_called, 0u);
  EXPECT_TRUE(TableRecords(platform).empty());
}

// A "UREG" the SMM core refuses is answered with the core's status, not the guard's, and the handler stays
// registered and keeps recording.
TEST_P(DriverHandlerTest, FailedUnregistrationReturnsItsStatus) {
  Platform& platform = LoadedPlatform();
  const EFI_SMM_INTERRUPT_UNREGISTER unregister = platform.Smst()->SmiHandlerUnRegister;
  platform.Smst()->SmiHandlerUnRegister = [](EFI_HANDLE) EFIAPI -> EFI_STATUS { return EFI_ACCESS_DENIED; };
  EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureUreg, kBridge, kController)).status, EFI_ACCESS_DENIED);
  platform.Smst()->SmiHandlerUnRegister = unregister;

  EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 1u);
  EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kController)).status, EFI_SUCCESS);
  EXPECT_EQ(TableRecords(platform).size(), 9u);
}

// Bytes 4 and 8 are not read: whatever they hold, a command makes the same records.
TEST_P(DriverHandlerTest, ReservedBytesDoNotInfluenceAnyCommand) {
  for (uint32_t signature : {s3sim::kSignatureAhci, s3sim::kSignatureIde0}) {
    Platform& platform = LoadedPlatform();
    std::vector<drivertest::RecordContents> runs[3];
    const uint8_t fillers[3][2] = {{0x00, 0x00}, {0xFF, 0xFF}, {0x5A, 0xA5}};
    for (int i = 0; i < 3; ++i) {
      s3sim::SataCommand command = MakeCommand(signature, kBridge, kController);
      command.reserved1 = fillers[i][0];
      command.reserved2 = fillers[i][1];
      const size_t before = TableRecords(platform).size();
      EXPECT_EQ(platform.SendCommand(command).status, EFI_SUCCESS);
      std::vector<s3sim::BootScriptRecord> records = TableRecords(platform);
      runs[i] = drivertest::Contents({records.begin() + before, records.end()});
    }
    EXPECT_FALSE(runs[0].empty());
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
  }
}

// A buffer shorter than its command needs (4 bytes for any command, 13 to save registers) is refused with
// EFI_BUFFER_TOO_SMALL and has no effect. Each message ends flush against an unmapped page, so a read past
// its last byte would fault.
TEST_P(DriverHandlerTest, ShortBuffersAreRefusedWithoutReadingPastTheirEnd) {
  struct Case {
    uint32_t signature;
    size_t size;
    EFI_STATUS expected;
    size_t records;
    size_t handlers_left;
  };
  const Case cases[] = {
      {s3sim::kSignatureAhci, 0, EFI_BUFFER_TOO_SMALL, 0, 1},
      {s3sim::kSignatureUreg, 3, EFI_BUFFER_TOO_SMALL, 0, 1},
      {s3sim::kSignatureAhci, 4, EFI_BUFFER_TOO_SMALL, 0, 1},
      {s3sim::kSignatureAhci, 7, EFI_BUFFER_TOO_SMALL, 0, 1},
      {s3sim::kSignatureAhci, 12, EFI_BUFFER_TOO_SMALL, 0, 1},
      {s3sim::kSignatureIde0, 4, EFI_BUFFER_TOO_SMALL, 0, 1},
      {s3sim::kSignatureIde0, 12, EFI_BUFFER_TOO_SMALL, 0, 1},
      // Enough for what each command reads.
      {s3sim::kSignatureAhci, 13, EFI_SUCCESS, drivertest::kAhciRecords, 1},
      {s3sim::kSignatureIde0, 13, EFI_SUCCESS, drivertest::kIdeRecords, 1},
      {Word("NONE"), 4, EFI_SUCCESS, 0, 1},
      {s3sim::kSignatureUreg, 4, EFI_SUCCESS, 0, 0},
      {s3sim::kSignatureUreg, 6, EFI_SUCCESS, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.signature << " in " << std::dec << c.size << " bytes");
    Platform& platform = LoadedPlatform({.guard = {.policy = GuardPolicy::kAcceptAll}});
    std::vector<uint8_t> bytes = MakeCommand(c.signature, kBridge, kController).Bytes();
    bytes.resize(c.size);
    s3sim::SmiRequest request;
    request.data = bytes;
    EXPECT_EQ(platform.Communicate(request).status, c.expected);
    EXPECT_EQ(TableRecords(platform).size(), c.records);
    EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), c.handlers_left);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, DriverHandlerTest, testing::ValuesIn(drivertest::kBothImages),
                         drivertest::ImageName);

}  // namespace
