// SPDX-License-Identifier: BSD-2-Clause
// The boot-script library at and after the locks: the table closed and saved into the LockBox, records
// after the lock within the allocation and its LockBox entry, modules loaded after a lock. Both images.
#include "tests/BootScriptTestSupport.h"

namespace boot_script_test {
namespace {

class BootScriptLockTest : public BootScriptTest {};

// DXE SMM ready-to-lock closes the table and saves it (the whole allocation) and its address, both to be
// restored in place. From then until SMM ready-to-lock every record is refused. Seeing the lock again,
// directly or through SMM ready-to-lock, closes and saves nothing more.
TEST_P(BootScriptLockTest, DxeReadyToLockClosesAndSavesOnce) {
  ASSERT_EQ(Record(2), EFI_SUCCESS);
  ASSERT_EQ(Record(0), EFI_SUCCESS);
  platform_->EndOfDxe();
  platform_->DxeSmmReadyToLock();

  PrivateData d = BootTime();
  EXPECT_EQ(d.smm_locked, 1);
  uint32_t closed = d.table_length + kTerminateLength;
  EXPECT_EQ(Read32(d.table_base + 5), closed);
  EXPECT_EQ(Bytes(d.table_base + d.table_length, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  auto table = FindLockBox(*platform_, gBootScriptTableLockBoxGuid);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->buffer, d.table_base);
  EXPECT_EQ(table->length, uint64_t{kFirstPages} * kPage);
  EXPECT_EQ(table->attributes, 1u);
  EXPECT_EQ(Bytes(table->smram_copy, closed), Bytes(d.table_base, closed));
  auto base = FindLockBox(*platform_, gBootScriptTableBaseLockBoxGuid);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->buffer, platform_->PcdGet(kBootTimePrivateDataToken));
  EXPECT_EQ(base->length, 8u);
  EXPECT_EQ(base->attributes, 1u);

  std::vector<uint8_t> allocation = Bytes(d.table_base, kFirstPages * kPage);
  EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BootTime().table_length, d.table_length);
  EXPECT_EQ(Bytes(d.table_base, kFirstPages * kPage), allocation);

  size_t lockboxes = platform_->ReadLockBoxes().lockboxes.size();
  platform_->DxeSmmReadyToLock();
  platform_->SmmReadyToLock();
  EXPECT_EQ(platform_->ReadLockBoxes().lockboxes.size(), lockboxes);
  EXPECT_EQ(Bytes(d.table_base, kFirstPages * kPage), allocation);
  PrivateData smm = Smm();
  EXPECT_EQ(smm.table_base, d.table_base);
  EXPECT_EQ(smm.table_length, d.table_length);
  EXPECT_EQ(smm.in_smm, 1);
  EXPECT_EQ(smm.smm_locked, 1);
}

// After the lock the table never grows: a record for which TableLength + L + 3 equals the allocation
// fits, one byte more is refused with nothing changed in the table or its LockBox copy. The table and
// its copy agree after every record.
TEST_P(BootScriptLockTest, AfterTheLockRecordsFitTheAllocationExactly) {
  ASSERT_EQ(Record(2), EFI_SUCCESS);
  Lock();
  const uint32_t allocation = kFirstPages * kPage;
  auto left = [&] { return allocation - Smm().table_length - kTerminateLength; };
  // Bring the room left down to exactly 20 bytes, checking the copy after every record.
  uint32_t to_fill = left() - 20;
  uint32_t wide = to_fill % 20;
  for (uint32_t i = 0; i < wide + (to_fill - wide * 21) / 20; ++i) {
    ASSERT_EQ(Record(i < wide ? 1 : 0), EFI_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectTableMatchesLockBox());
  }
  ASSERT_EQ(left(), 20u);

  auto snapshot = [&] {
    auto copy = FindLockBox(*platform_, gBootScriptTableLockBoxGuid);
    std::vector<uint8_t> bytes = Bytes(Smm().table_base, allocation);
    std::vector<uint8_t> saved = Bytes(copy->smram_copy, allocation);
    bytes.insert(bytes.end(), saved.begin(), saved.end());
    return bytes;
  };
  std::vector<uint8_t> before = snapshot();
  EXPECT_EQ(Record(1), EFI_OUT_OF_RESOURCES);  // 21 bytes into 20
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(left(), 20u);

  EXPECT_EQ(Record(0), EFI_SUCCESS);  // 20 bytes into 20
  EXPECT_EQ(left(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectTableMatchesLockBox());
  before = snapshot();
  EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(Smm().table_memory_page_number, kFirstPages);
}

// A module loaded after DXE SMM ready-to-lock closes the table through the signal it gives at
// registration, so no record slips in before SMM ready-to-lock.
TEST_P(BootScriptLockTest, ModuleLoadedAfterDxeReadyToLockSeesTheLock) {
  probe_.reset();
  platform_.reset();
  platform_ = std::make_unique<Platform>();
  platform_->EndOfDxe();
  platform_->DxeSmmReadyToLock();
  probe_ = std::make_unique<Probe>(LoadProbe(*platform_, GetParam(), 0));
  EXPECT_EQ(BootTime().smm_locked, 1);
  EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
}

// SMM ready-to-lock without DXE SMM ready-to-lock before it: the table is closed and saved from SMM all the
// same, so the SMM instance is locked from the start and no record after it takes the boot-time path (no
// allocation, no growth, no boot service): with a table the record reaches the LockBox copy, without one
// it is refused.
TEST_P(BootScriptLockTest, SmmReadyToLockAloneClosesAndSavesTheTable) {
  for (bool with_table : {true, false}) {
    SCOPED_TRACE(with_table ? "a table before the lock" : "no table before the lock");
    Boot();
    if (with_table) ASSERT_EQ(Record(2), EFI_SUCCESS);
    platform_->EndOfDxe();
    platform_->SmmReadyToLock();
    BootServicesWatch watch(*platform_);
    watch.Arm();
    EXPECT_EQ(Smm().smm_locked, 1);
    EXPECT_EQ(Smm().in_smm, 1);
    EXPECT_EQ(FindLockBox(*platform_, gBootScriptTableLockBoxGuid).has_value(), with_table);
    platform_->ExitBootServices();
    EXPECT_EQ(Record(0), with_table ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
    if (with_table) ExpectTableMatchesLockBox();
    EXPECT_EQ(Smm().table_memory_page_number, with_table ? kFirstPages : 0u);
    EXPECT_TRUE(watch.SmmCalls().empty()) << "SMM called " << watch.SmmCalls().front();
  }
}

// A module loaded after both locks takes the SMM instance: its records go to the shared table and its
// LockBox copy, and the boot-time instance, in memory the operating system owns after exit boot services,
// steers nothing, even rewritten to say unlocked with its table inside SMRAM.
TEST_P(BootScriptLockTest, ModuleLoadedAfterTheLocksTakesTheSmmInstance) {
  ASSERT_EQ(Record(2), EFI_SUCCESS);
  Lock();
  Probe late = LoadProbe(*platform_, GetParam(), 1);
  platform_->ExitBootServices();
  auto copy = FindLockBox(*platform_, gBootScriptTableLockBoxGuid);
  ASSERT_TRUE(copy.has_value());
  std::vector<uint8_t> forged(24, 0);
  std::memcpy(forged.data(), &copy->smram_copy, 8);  // TableBase: the table's SMRAM copy
  const uint32_t length = kHeaderLength;
  const uint16_t pages = kFirstPages;
  std::memcpy(forged.data() + 8, &length, 4);
  std::memcpy(forged.data() + 12, &pages, 2);
  platform_->OsWrite(platform_->PcdGet(kBootTimePrivateDataToken), forged);  // unlocked, not in SMM

  BootServicesWatch watch(*platform_);
  watch.Arm();
  const uint32_t before = Smm().table_length;
  ASSERT_EQ(Record(0, &late), EFI_SUCCESS);
  EXPECT_EQ(Smm().table_length, before + 20);
  ExpectTableMatchesLockBox();
  EXPECT_TRUE(watch.SmmCalls().empty()) << "SMM called " << watch.SmmCalls().front();
}

// Exit boot services or legacy boot with no SMM ready-to-lock before it: only the module that created the
// SMM instance is told. A second module and a module left without an SMM instance must both stop using the
// boot-time instance, which the operating system now owns: rewritten to say unlocked with no table, it
// would have SMM allocate a table through the boot services. A module with the SMM instance records
// through it; the module without one refuses. (No module is loaded after the event: no core dispatches
// one once boot services are gone.)
TEST_P(BootScriptLockTest, BootTimeEndsInEveryModuleWithoutSmmReadyToLock) {
  enum class Recorder { kSecondModule, kNoSmmInstance };
  struct Case {
    const char* name;
    Recorder recorder;
    bool legacy_boot;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"SecondModuleAtExitBootServices", Recorder::kSecondModule, false, EFI_SUCCESS},
      {"SecondModuleAtLegacyBoot", Recorder::kSecondModule, true, EFI_SUCCESS},
      {"NoSmmInstanceAtExitBootServices", Recorder::kNoSmmInstance, false, EFI_OUT_OF_RESOURCES},
      {"NoSmmInstanceAtLegacyBoot", Recorder::kNoSmmInstance, true, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.recorder == Recorder::kNoSmmInstance) {
      ASSERT_NO_FATAL_FAILURE(BootWithoutSmmInstance());
    } else {
      Boot();
    }
    std::optional<Probe> second;
    if (c.recorder == Recorder::kSecondModule) second.emplace(LoadProbe(*platform_, GetParam(), 1));
    ASSERT_EQ(Record(2, second ? &*second : nullptr), EFI_SUCCESS);
    platform_->EndOfDxe();
    platform_->DxeSmmReadyToLock();
    c.legacy_boot ? platform_->LegacyBoot() : platform_->ExitBootServices();
    platform_->OsWrite(platform_->PcdGet(kBootTimePrivateDataToken), std::vector<uint8_t>(24, 0));

    BootServicesWatch watch(*platform_);
    watch.Arm();
    EXPECT_EQ(Record(0, second ? &*second : nullptr), c.status);
    EXPECT_TRUE(watch.SmmCalls().empty()) << "SMM called " << watch.SmmCalls().front();
    EXPECT_EQ(BootTime().table_base, 0u) << "a table was made through the boot-time instance";
    if (c.status == EFI_SUCCESS) ExpectTableMatchesLockBox();
  }
}

// When the SMM instance cannot be allocated the module keeps the boot-time instance, which lies in
// memory the operating system owns after exit boot services. Whatever the operating system writes there
// (a table "inside SMRAM", flags saying locked in SMM or not locked at all), no record is made after SMM
// ready-to-lock and nothing is written through it: here it aims at the SMRAM copy of the table.
TEST_P(BootScriptLockTest, WithoutTheSmmInstanceAForgedBootTimeInstanceIsNeverUsed) {
  struct Forgery {
    const char* name;
    uint8_t smm_locked;
    uint8_t back_from_s3;
  };
  for (const Forgery& f : {Forgery{"locked in SMM", 1, 0}, Forgery{"back from S3", 1, 1}, Forgery{"unlocked", 0, 0}}) {
    SCOPED_TRACE(f.name);
    ASSERT_NO_FATAL_FAILURE(BootWithoutSmmInstance());
    ASSERT_EQ(Record(2), EFI_SUCCESS);
    Lock();
    platform_->ExitBootServices();
    auto copy = FindLockBox(*platform_, gBootScriptTableLockBoxGuid);
    ASSERT_TRUE(copy.has_value());

    // TableBase at the SMRAM copy, room for anything, the flags as forged.
    std::vector<uint8_t> forged(24, 0);
    std::memcpy(forged.data(), &copy->smram_copy, 8);
    const uint32_t length = kHeaderLength;
    const uint16_t pages = 0xFFFF;
    const uint32_t script = 0x100;
    std::memcpy(forged.data() + 8, &length, 4);
    std::memcpy(forged.data() + 12, &pages, 2);
    forged[14] = 1;  // InSmm
    forged[15] = 1;  // AtRuntime
    std::memcpy(forged.data() + 16, &script, 4);
    forged[20] = f.smm_locked;
    forged[21] = f.back_from_s3;
    platform_->OsWrite(platform_->PcdGet(kBootTimePrivateDataToken), forged);

    const std::vector<uint8_t> smram = Bytes(copy->smram_copy, copy->length);
    EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Bytes(copy->smram_copy, copy->length), smram) << "a record was written into SMRAM";
  }
}

// After the lock a record is made only where the next resume will find it: when the table's LockBox entry
// was never saved (no SMRAM for its copy at DXE SMM ready-to-lock) every record is refused with
// EFI_NOT_FOUND and neither the table nor the instance changes.
TEST_P(BootScriptLockTest, AfterTheLockRecordsNeedTheTablesLockBoxEntry) {
  ASSERT_EQ(Record(2), EFI_SUCCESS);
  platform_->EndOfDxe();
  platform_->FailAllocation(AllocationKind::kSmmPages, 1);  // the table's SMRAM copy
  platform_->DxeSmmReadyToLock();
  platform_->SmmReadyToLock();
  ASSERT_FALSE(FindLockBox(*platform_, gBootScriptTableLockBoxGuid).has_value());
  const PrivateData before = Smm();
  const std::vector<uint8_t> allocation = Bytes(before.table_base, kFirstPages * kPage);
  EXPECT_EQ(Record(0), EFI_NOT_FOUND);
  platform_->ExitBootServices();
  EXPECT_EQ(Record(0), EFI_NOT_FOUND);
  EXPECT_EQ(Smm().table_length, before.table_length);
  EXPECT_EQ(Bytes(before.table_base, kFirstPages * kPage), allocation);
}

// Without the PCD protocol each module keeps a private table, but all of them share the table's LockBox
// GUID: only the first table saved reaches the LockBox. A module whose table is not that one has every
// record after the lock refused with EFI_NOT_FOUND, and the first module's copy gets none of its bytes.
TEST_P(BootScriptLockTest, WithoutThePcdProtocolOnlyTheSavedTableTakesRecordsAfterTheLock) {
  PlatformOptions options;
  options.pcd = false;
  Boot(options);
  Probe second = LoadProbe(*platform_, GetParam(), 1);
  ASSERT_EQ(Record(2), EFI_SUCCESS);
  ASSERT_EQ(Record(2, &second), EFI_SUCCESS);
  Lock();
  auto copy = FindLockBox(*platform_, gBootScriptTableLockBoxGuid);
  ASSERT_TRUE(copy.has_value());
  const std::vector<uint8_t> saved = Bytes(copy->smram_copy, copy->length);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Record(0, &second), EFI_NOT_FOUND) << i;
  EXPECT_EQ(Bytes(copy->smram_copy, copy->length), saved) << "the second module wrote into the first one's copy";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Record(0), EFI_SUCCESS) << i;

  platform_->S3Entry();
  platform_->PowerLoss();
  const s3sim::ResumeReport resumed = platform_->S3Resume();
  ASSERT_TRUE(resumed.ok()) << *resumed.error;
  EXPECT_EQ(resumed.replayed.size(), 4u) << "the first module's four records";
}

INSTANTIATE_TEST_SUITE_P(BothImages, BootScriptLockTest, ::testing::Values(ImageKind::kHost, ImageKind::kEfi),
                         [](const auto& info) { return std::string(s3sim::ImageKindName(info.param)); });

}  // namespace
}  // namespace boot_script_test
