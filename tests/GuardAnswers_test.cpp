// SPDX-License-Identifier: BSD-2-Clause
// The handler and the recording over a guard that can answer any status: a warning is no refusal, an
// error is, the guard's own status answers a message that is no command, and ValidateBuffer judges the
// caller's whole buffer. On both images.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/memory/Violations.h"
#include "tests/DriverTestSupport.h"

namespace {

using drivertest::DriverTest;
using drivertest::kBridge;
using drivertest::kController;
using drivertest::MakeCommand;
using drivertest::TableRecords;
using s3sim::GuardAnswer;
using s3sim::GuardMember;

constexpr EFI_STATUS kWarning = 4;  // EFI_WARN_BUFFER_TOO_SMALL: a warning, top bit clear
constexpr EFI_STATUS kSecurityViolation = 0x800000000000001AULL;

std::vector<uint8_t> Bytes(uint32_t signature, uint8_t save_type = 1, size_t size = 13) {
  std::vector<uint8_t> bytes = MakeCommand(signature, kBridge, kController, save_type).Bytes();
  bytes.resize(size, 0xA5);
  return bytes;
}

uint32_t Word(const char (&text)[5]) {
  uint32_t value;
  std::memcpy(&value, text, 4);
  return value;
}

// Where the capture reads the controller's Command byte, the last register of an "AHCI" request.
uint64_t ControllerCommandByte() {
  return s3sim::kPciExpressBase + s3sim::PciConfigSpace::WindowAddress(kController, 0x04);
}

class GuardAnswersTest : public DriverTest {};

TEST_P(GuardAnswersTest, RequestsFollowTheGuardsStatusClass) {
  struct Case {
    const char* name;
    std::vector<GuardAnswer> answers;
    std::vector<uint8_t> message;
    EFI_STATUS status;  // the handler's answer
    size_t records;
    uint16_t opcode;  // of every record made
    size_t handlers_after = 1;
  };
  const GuardAnswer validate_warns{GuardMember::kValidateBuffer, {}, kWarning};
  const GuardAnswer check_warns{GuardMember::kCheckRange, {}, kWarning};
  const uint16_t pci = s3sim::kBootScriptPciCfgWriteOpcode;
  const uint16_t mem = s3sim::kBootScriptMemWriteOpcode;
  const uint64_t tail = s3sim::kCommGuardPage - 12;  // the last 12 bytes of a message placed flush
  const Case cases[] = {
      // A message that is no command is answered with the guard's own status, a warning unchanged.
      {"UnknownWordAnswersTheWarning", {validate_warns}, Bytes(Word("ahci")), kWarning, 0, pci},
      {"FourByteUnknownWordAnswersTheWarning", {validate_warns}, Bytes(Word("NOPE"), 1, 4), kWarning, 0, pci},
      // A warning from ValidateBuffer lets every command run; the save commands answer their records.
      {"ValidateWarningLetsAhciRun", {validate_warns}, Bytes(s3sim::kSignatureAhci), EFI_SUCCESS, drivertest::kAhciRecords, pci},
      {"ValidateWarningLetsIde0Run", {validate_warns}, Bytes(s3sim::kSignatureIde0), EFI_SUCCESS, drivertest::kIdeRecords, pci},
      {"ValidateWarningLetsUregRun", {validate_warns}, Bytes(s3sim::kSignatureUreg, 1, 4), EFI_SUCCESS, 0, pci, 0},
      // An error of any kind refuses the request, which is answered with success.
      {"ValidateErrorRefuses",
       {{GuardMember::kValidateBuffer, {}, EFI_INVALID_PARAMETER}},
       Bytes(s3sim::kSignatureAhci),
       EFI_SUCCESS,
       0,
       pci},
      // ValidateBuffer is given the caller's whole size: a 32-byte message whose tail alone lies in a
      // refused range is refused, though its first 13 bytes would pass.
      {"WholeSizeIsJudged",
       {{GuardMember::kValidateBuffer, {tail, 12}, EFI_ACCESS_DENIED}},
       Bytes(s3sim::kSignatureAhci, 1, 32),
       EFI_SUCCESS,
       0,
       pci},
      // A warning from CheckRange lets each memory-write record be written; the request answers the
      // records' status, not the guard's warning.
      {"RangeWarningLetsMemoryWritesBeWritten", {check_warns}, Bytes(s3sim::kSignatureAhci, 2), EFI_SUCCESS,
       drivertest::kAhciRecords, mem},
      {"RangeWarningOnTheLastRegister",
       {{GuardMember::kCheckRange, {ControllerCommandByte(), 1}, kWarning}},
       Bytes(s3sim::kSignatureAhci, 2),
       EFI_SUCCESS,
       drivertest::kAhciRecords,
       mem},
      // An error from CheckRange comes back unchanged and that register gets no record.
      {"RangeErrorOnTheLastRegister",
       {{GuardMember::kCheckRange, {ControllerCommandByte(), 1}, kSecurityViolation}},
       Bytes(s3sim::kSignatureAhci, 2),
       kSecurityViolation,
       drivertest::kAhciRecords - 1,
       mem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s3sim::Platform& platform = LoadedPlatform({.guard = {.policy = s3sim::GuardPolicy::kStrict, .answers = c.answers}});
    const s3sim::SmiResult result = platform.Communicate({.data = c.message});
    EXPECT_EQ(result.handlers_called, 1u);
    EXPECT_EQ(result.status, c.status) << s3sim::HexString(result.status);

    const std::vector<s3sim::BootScriptRecord> records = TableRecords(platform);
    EXPECT_EQ(records.size(), c.records);
    for (const s3sim::BootScriptRecord& record : records) EXPECT_EQ(record.opcode, c.opcode);
    EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), c.handlers_after);

    ASSERT_FALSE(platform.GuardCalls().empty());
    const s3sim::GuardCall& validate = platform.GuardCalls().front();
    EXPECT_EQ(validate.kind, s3sim::GuardCall::kValidateBuffer);
    EXPECT_EQ(validate.address, s3sim::kCommGuardPage - c.message.size());
    EXPECT_EQ(validate.length, c.message.size());
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, GuardAnswersTest, testing::ValuesIn(drivertest::kBothImages),
                         drivertest::ImageName);

}  // namespace
