// SPDX-License-Identifier: BSD-2-Clause
// The boot-script library across an S3 cycle: the replay, the rewind to the boot-time script with the
// first record after the resume, the runtime event that saves the boot-time script, and the saves
// accepting exactly the records the resume runs. Both images.
#include "tests/BootScriptTestSupport.h"

namespace boot_script_test {
namespace {

class BootScriptResumeTest : public BootScriptTest {};

// A whole S3 cycle, for either runtime event: the resume replays exactly the records made, in order;
// the first record after the resume rewinds the table and its copy to the boot-time script (dropping
// what was recorded after the runtime event) and lands over the boot-time terminate record; the next
// resume replays the rewound table.
TEST_P(BootScriptResumeTest, ResumeReplaysAndTheFirstRecordAfterItRewinds) {
  for (void (Platform::*runtime_event)() : {&Platform::ExitBootServices, &Platform::LegacyBoot}) {
    SCOPED_TRACE(runtime_event == &Platform::ExitBootServices ? "exit boot services" : "legacy boot");
    Boot();
    auto mem_write = [&](int slot) {
      return probe_->MemWrite(2, probe_->ScratchAddress(0x800 + 4 * slot), 0xC0DE0000u + slot);
    };
    auto replayed_slots = [&](const s3sim::ResumeReport& report) {
      std::vector<int> slots;
      for (const auto& r : report.replayed) slots.push_back(static_cast<int>((r.address - probe_->ScratchAddress(0x800)) / 4));
      return slots;
    };
    auto suspend_and_resume = [&] {
      std::memset(probe_->Scratch(0x800), 0, 64);
      platform_->S3Entry();
      platform_->PowerLoss();
      return platform_->S3Resume();
    };

    ASSERT_EQ(mem_write(0), EFI_SUCCESS);
    ASSERT_EQ(mem_write(1), EFI_SUCCESS);
    Lock();
    ASSERT_EQ(mem_write(2), EFI_SUCCESS);
    ExpectTableMatchesLockBox();
    (platform_.get()->*runtime_event)();
    ASSERT_EQ(mem_write(3), EFI_SUCCESS);
    ExpectTableMatchesLockBox();

    s3sim::ResumeReport first = suspend_and_resume();
    ASSERT_TRUE(first.ok()) << *first.error;
    EXPECT_EQ(replayed_slots(first), (std::vector<int>{0, 1, 2, 3}));
    for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(Read32(probe_->ScratchAddress(0x800 + 4 * slot)), 0xC0DE0000u + slot);
    platform_->EndOfS3Resume();

    PrivateData d = Smm();
    EXPECT_EQ(d.back_from_s3, 1);
    EXPECT_EQ(d.at_runtime, 1);
    const uint32_t boot_script = d.boot_time_script_length;
    EXPECT_EQ(boot_script, kHeaderLength + 3 * 23 + kTerminateLength);
    auto saved_script = FindLockBox(*platform_, gBootScriptBootTimeScriptLockBoxGuid);
    ASSERT_TRUE(saved_script.has_value());
    EXPECT_EQ(saved_script->length, boot_script);

    ASSERT_EQ(mem_write(4), EFI_SUCCESS);
    d = Smm();
    EXPECT_EQ(d.back_from_s3, 0);
    EXPECT_EQ(d.table_length, boot_script - kTerminateLength + 23);
    // The boot-time script, apart from the header's TableLength, which now counts the new record too.
    auto without_length = [&](uint64_t table) {
      std::vector<uint8_t> bytes = Bytes(table, boot_script - kTerminateLength);
      std::fill(bytes.begin() + 5, bytes.begin() + 9, 0);
      return bytes;
    };
    EXPECT_EQ(without_length(d.table_base), without_length(saved_script->smram_copy));
    EXPECT_EQ(Read32(d.table_base + boot_script - kTerminateLength + 11), probe_->ScratchAddress(0x800 + 16));
    ExpectTableMatchesLockBox();

    s3sim::ResumeReport second = suspend_and_resume();
    ASSERT_TRUE(second.ok()) << *second.error;
    EXPECT_EQ(replayed_slots(second), (std::vector<int>{0, 1, 2, 4}));
    EXPECT_EQ(Read32(probe_->ScratchAddress(0x800 + 12)), 0u);
    EXPECT_TRUE(platform_->Violations().empty());
  }
}

// Exit boot services or legacy boot, whichever comes first: the table is first put back as its LockBox
// copy holds it, so the boot-time script is taken from the copy, not from memory others could have
// written; the script and the private data (marked back from S3, restored in place on a resume) are
// saved; the other event later changes nothing.
TEST_P(BootScriptResumeTest, RuntimeEventSavesTheBootTimeScriptFromTheLockBoxCopy) {
  using Event = void (Platform::*)();
  for (auto [first, second] : {std::pair<Event, Event>{&Platform::ExitBootServices, &Platform::LegacyBoot},
                               std::pair<Event, Event>{&Platform::LegacyBoot, &Platform::ExitBootServices}}) {
    SCOPED_TRACE(first == &Platform::ExitBootServices ? "exit boot services first" : "legacy boot first");
    Boot();
    ASSERT_EQ(Record(2), EFI_SUCCESS);
    Lock();
    ASSERT_EQ(Record(0), EFI_SUCCESS);
    PrivateData d = Smm();
    const uint32_t closed = d.table_length + kTerminateLength;
    const std::vector<uint8_t> table = Bytes(d.table_base, closed);
    // The record made after the lock is overwritten outside SMM.
    platform_->OsWrite(d.table_base + d.table_length - 20, std::vector<uint8_t>(20, 0xEE));
    (platform_.get()->*first)();

    d = Smm();
    EXPECT_EQ(d.at_runtime, 1);
    EXPECT_EQ(d.back_from_s3, 0);
    EXPECT_EQ(d.boot_time_script_length, closed);
    EXPECT_EQ(Bytes(d.table_base, closed), table) << "the table was not put back from its LockBox copy";
    auto script = FindLockBox(*platform_, gBootScriptBootTimeScriptLockBoxGuid);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->buffer, d.table_base);
    EXPECT_EQ(script->length, closed);
    EXPECT_EQ(script->attributes, 0u);
    EXPECT_EQ(Bytes(script->smram_copy, closed), table);
    auto saved = FindLockBox(*platform_, gBootScriptPrivateDataLockBoxGuid);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->buffer, platform_->PcdGet(kSmmPrivateDataToken));
    EXPECT_EQ(saved->length, 24u);
    EXPECT_EQ(saved->attributes, 1u);
    std::vector<uint8_t> expected = Bytes(saved->buffer, 24);
    expected[21] = 1;  // BackFromS3, in the copy only
    EXPECT_EQ(Bytes(saved->smram_copy, 24), expected);

    const size_t lockboxes = platform_->ReadLockBoxes().lockboxes.size();
    ASSERT_EQ(Record(1), EFI_SUCCESS);
    (platform_.get()->*second)();
    EXPECT_EQ(Smm().boot_time_script_length, closed);
    EXPECT_EQ(platform_->ReadLockBoxes().lockboxes.size(), lockboxes);
    EXPECT_EQ(Bytes(script->smram_copy, closed), table);
    EXPECT_EQ(Bytes(saved->smram_copy, 24), expected);
  }
}

// The boot-time script could not be saved at exit boot services (no SMRAM left). The first record after a
// resume still rewinds to it, taking it from the table's own LockBox copy, which begins with it: what the
// operating system wrote into the table after the resume never reaches the copy, and the next resume
// replays the boot-time records and the new one.
TEST_P(BootScriptResumeTest, RewindWithoutTheSavedBootTimeScriptTakesNothingFromMemory) {
  const uint64_t slots = probe_->ScratchAddress(0x800);
  auto mem_write = [&](int slot) { return probe_->MemWrite(2, slots + 4 * slot, 0xC0DE0000u + slot); };
  ASSERT_EQ(mem_write(0), EFI_SUCCESS);
  Lock();
  ASSERT_EQ(mem_write(1), EFI_SUCCESS);
  platform_->FailAllocation(AllocationKind::kSmmPages, 1);
  platform_->ExitBootServices();
  ASSERT_FALSE(FindLockBox(*platform_, gBootScriptBootTimeScriptLockBoxGuid).has_value());
  ASSERT_EQ(mem_write(2), EFI_SUCCESS);
  platform_->S3Entry();
  platform_->PowerLoss();
  ASSERT_TRUE(platform_->S3Resume().ok());
  platform_->EndOfS3Resume();

  // The operating system aims the first record at an address of its choosing.
  const uint64_t forged = probe_->ScratchAddress(0xF00);
  platform_->OsWrite(Smm().table_base + kHeaderLength + 11,
                     std::span(reinterpret_cast<const uint8_t*>(&forged), sizeof(forged)));
  ASSERT_EQ(mem_write(3), EFI_SUCCESS);
  ExpectTableMatchesLockBox();

  platform_->S3Entry();
  platform_->PowerLoss();
  const s3sim::ResumeReport resumed = platform_->S3Resume();
  ASSERT_TRUE(resumed.ok()) << *resumed.error;
  std::vector<uint64_t> addresses;
  for (const auto& r : resumed.replayed) addresses.push_back(r.address);
  EXPECT_EQ(addresses, (std::vector<uint64_t>{slots, slots + 4, slots + 12}));
}

// The save operations accept exactly the records the resume path runs: a configuration write names a
// device of at most 31 and a function of at most 7, keeps address bits 63..32 clear and stays within the
// function's 256 bytes; a memory write lies wholly outside SMRAM and does not wrap past 2^64. Every other
// record is refused with EFI_INVALID_PARAMETER, where the width is checked, before the phase or the room
// is: so also between the locks, where every record the resume could run is refused for want of room.
// A refusal leaves the table and its LockBox copy as they were; the resume then runs every record that
// was accepted and skips none.
TEST_P(BootScriptResumeTest, SavesAcceptOnlyRecordsTheResumeRuns) {
  constexpr LOCK_BOX_PROBE_OPERATION kPci = LockBoxProbePciCfgWrite;
  constexpr LOCK_BOX_PROBE_OPERATION kValue = LockBoxProbePciCfgWriteValue;
  constexpr LOCK_BOX_PROBE_OPERATION kMem = LockBoxProbeMemWrite;
  constexpr EFI_STATUS kRuns = EFI_SUCCESS;  // whatever a record the resume can run gets in this phase
  constexpr uint64_t kSmramEnd = s3sim::kSmramBase + s3sim::kSmramSize;
  struct Case {
    const char* name;
    LOCK_BOX_PROBE_OPERATION op;
    uint32_t width;
    uint64_t address;  // for memory writes below 0x1000: an offset into the probe's scratch area
    uint64_t count;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"8 bits at the last register", kPci, 0, PciAddress(1, 2, 3, 0xFF), 1, kRuns},
      {"16 bits at the last register", kPci, 1, PciAddress(1, 2, 3, 0xFF), 1, EFI_INVALID_PARAMETER},
      {"16 bits ending at the last register", kValue, 1, PciAddress(1, 2, 3, 0xFE), 1, kRuns},
      {"32 bits ending at the last register", kValue, 2, PciAddress(1, 2, 3, 0xFC), 1, kRuns},
      {"32 bits one register past", kValue, 2, PciAddress(1, 2, 3, 0xFD), 1, EFI_INVALID_PARAMETER},
      {"two 32-bit items ending at the last register", kPci, 2, PciAddress(1, 2, 3, 0xF8), 2, kRuns},
      {"two 32-bit items past the last register", kPci, 2, PciAddress(1, 2, 3, 0xFC), 2, EFI_INVALID_PARAMETER},
      {"FIFO items at the last dword", kPci, 6, PciAddress(1, 2, 3, 0xFC), 4, kRuns},
      {"fill items past the last register", kPci, 10, PciAddress(1, 2, 3, 0xFC), 2, EFI_INVALID_PARAMETER},
      {"address bit 32", kPci, 0, PciAddress(1, 2, 3, 0x10) | 1ull << 32, 1, EFI_INVALID_PARAMETER},
      {"address bit 63 by value", kValue, 0, PciAddress(1, 2, 3, 0x10) | 1ull << 63, 1, EFI_INVALID_PARAMETER},
      {"device 31 function 7", kValue, 0, PciAddress(1, 31, 7, 0x10), 1, kRuns},
      {"device 32", kValue, 0, PciAddress(1, 32, 0, 0x10), 1, EFI_INVALID_PARAMETER},
      {"device 0xFF", kPci, 0, PciAddress(1, 0xFF, 0, 0x10), 1, EFI_INVALID_PARAMETER},
      {"function 8", kPci, 0, PciAddress(1, 0, 8, 0x10), 1, EFI_INVALID_PARAMETER},
      {"function 8 by value", kValue, 2, PciAddress(1, 0, 8, 0x10), 1, EFI_INVALID_PARAMETER},
      {"memory outside SMRAM", kMem, 3, 0x100, 2, kRuns},
      {"memory across the start of SMRAM", kMem, 2, s3sim::kSmramBase - 2, 1, EFI_INVALID_PARAMETER},
      {"memory items reaching into SMRAM", kMem, 2, s3sim::kSmramBase - 8, 3, EFI_INVALID_PARAMETER},
      {"memory inside SMRAM", kMem, 0, s3sim::kSmramBase + 0x1000, 1, EFI_INVALID_PARAMETER},
      {"memory across the end of SMRAM", kMem, 2, kSmramEnd - 2, 1, EFI_INVALID_PARAMETER},
      {"memory wrapping past 2^64", kMem, 2, ~0ull - 1, 1, EFI_INVALID_PARAMETER},
      {"memory fill wrapping past 2^64", kMem, 8, ~0ull, 2, EFI_INVALID_PARAMETER},
  };
  enum class Phase { kBootTime, kBetweenTheLocks, kAfterTheLock };
  for (Phase phase : {Phase::kBootTime, Phase::kBetweenTheLocks, Phase::kAfterTheLock}) {
    SCOPED_TRACE(phase == Phase::kBootTime ? "boot time" : phase == Phase::kAfterTheLock ? "after the lock"
                                                                                          : "between the locks");
    Boot();
    ASSERT_EQ(Record(2), EFI_SUCCESS);
    platform_->EndOfDxe();
    if (phase != Phase::kBootTime) platform_->DxeSmmReadyToLock();
    if (phase == Phase::kAfterTheLock) platform_->SmmReadyToLock();
    const EFI_STATUS runs = Record(0);  // what this phase answers a record the resume can run
    auto current = [&] { return phase == Phase::kAfterTheLock ? Smm() : BootTime(); };
    auto snapshot = [&] {
      const PrivateData d = current();
      std::vector<uint8_t> bytes = Bytes(d.table_base, uint64_t{d.table_memory_page_number} * kPage);
      if (auto copy = FindLockBox(*platform_, gBootScriptTableLockBoxGuid)) {
        const std::vector<uint8_t> saved = Bytes(copy->smram_copy, copy->length);
        bytes.insert(bytes.end(), saved.begin(), saved.end());
      }
      bytes.push_back(static_cast<uint8_t>(d.table_length));
      bytes.push_back(static_cast<uint8_t>(d.table_length >> 8));
      return bytes;
    };
    size_t accepted = 2;  // the two records above
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const uint64_t address = c.op == kMem && c.address < 0x1000 ? probe_->ScratchAddress(0x800 + c.address) : c.address;
      const std::vector<uint8_t> before = snapshot();
      const EFI_STATUS status = probe_->Write(c.op, c.width, address, 0x1122334455667788ull, c.count);
      EXPECT_EQ(status, c.status == kRuns ? runs : c.status);
      if (status == EFI_SUCCESS) {
        ++accepted;
      } else {
        EXPECT_EQ(snapshot(), before) << "a refused record changed the table or its LockBox copy";
      }
    }
    if (phase == Phase::kBetweenTheLocks) continue;
    if (phase == Phase::kBootTime) {
      platform_->DxeSmmReadyToLock();
      platform_->SmmReadyToLock();
    }
    platform_->ExitBootServices();
    platform_->S3Entry();
    platform_->PowerLoss();
    const s3sim::ResumeReport resumed = platform_->S3Resume();
    ASSERT_TRUE(resumed.ok()) << *resumed.error;
    EXPECT_TRUE(resumed.skipped.empty()) << resumed.skipped.front().message;
    EXPECT_EQ(resumed.replayed.size(), accepted);
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, BootScriptResumeTest, ::testing::Values(ImageKind::kHost, ImageKind::kEfi),
                         [](const auto& info) { return std::string(s3sim::ImageKindName(info.param)); });

}  // namespace
}  // namespace boot_script_test
