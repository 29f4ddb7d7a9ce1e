// SPDX-License-Identifier: BSD-2-Clause
// The boot-script library at boot time: the first record creates the table, record forms, refused
// arguments, growth past the open pages, failed allocations, and the boot-time instance that cannot be used. Both images.
#include "tests/BootScriptTestSupport.h"

namespace boot_script_test {
namespace {

class BootScriptBootTimeTest : public BootScriptTest {};

// The first record creates the table: 14 pages below 4 GiB, the header at offset 0 with TableLength 0,
// the record at offset 13 in its exact byte form.
TEST_P(BootScriptBootTimeTest, FirstRecordCreatesTheTable) {
  EXPECT_EQ(BootTime().table_base, 0u);
  uint64_t address = PciAddress(1, 2, 3, 0x40);
  ASSERT_EQ(probe_->PciCfgWrite(2, address, 0x11223344), EFI_SUCCESS);

  PrivateData d = BootTime();
  ASSERT_NE(d.table_base, 0u);
  EXPECT_LE(d.table_base + kFirstPages * kPage, 0x100000000ull);
  EXPECT_FALSE(platform_->InsideSmram(d.table_base, kFirstPages * kPage));
  EXPECT_EQ(d.table_memory_page_number, kFirstPages);
  EXPECT_EQ(d.table_length, kHeaderLength + 23);
  EXPECT_EQ(d.smm_locked, 0);
  const std::vector<uint8_t> expected = {
      0xAA, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,              // header through TableLength
      0x04, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // opcode, length, width, count
      0x40, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00,                    // address
      0x44, 0x33, 0x22, 0x11};                                           // data
  std::vector<uint8_t> actual = Bytes(d.table_base, 9);
  std::vector<uint8_t> record = Bytes(d.table_base + kHeaderLength, 23);
  actual.insert(actual.end(), record.begin(), record.end());
  EXPECT_EQ(actual, expected);

  // The table and the boot-time instance are reserved memory, which the operating system leaves alone.
  const uint64_t instance = platform_->PcdGet(kBootTimePrivateDataToken);
  for (const auto& pages : platform_->ModulePages(AllocationKind::kBootPages)) {
    if (pages.address != d.table_base && pages.address != instance) continue;
    SCOPED_TRACE(pages.address == instance ? "boot-time instance" : "table");
    EXPECT_EQ(pages.pages, pages.address == instance ? 1u : kFirstPages);
    EXPECT_EQ(pages.memory_type, static_cast<uint32_t>(EfiReservedMemoryType));
  }
}

// Record forms: the length and data follow the width code, Count items of data, as the resume path
// decodes them.
TEST_P(BootScriptBootTimeTest, RecordFormsFollowTheWidth) {
  struct Case {
    LOCK_BOX_PROBE_OPERATION op;
    uint32_t width;
    uint64_t count;
    uint8_t length;
  };
  const std::vector<Case> cases = {
      {LockBoxProbePciCfgWrite, 0, 1, 20}, {LockBoxProbePciCfgWrite, 1, 1, 21},
      {LockBoxProbePciCfgWrite, 2, 1, 23}, {LockBoxProbeMemWrite, 3, 1, 27},
      {LockBoxProbeMemWrite, 8, 1, 20},  // fill, 8-bit
      {LockBoxProbeMemWrite, 2, 3, 31},  // three 32-bit items
      {LockBoxProbeMemWrite, 2, 1, 23},  // at an address above 4 GiB (the case below)
      // The value form: the same records, the item's low bytes as data.
      {LockBoxProbePciCfgWriteValue, 0, 1, 20}, {LockBoxProbePciCfgWriteValue, 1, 1, 21},
      {LockBoxProbePciCfgWriteValue, 2, 1, 23}, {LockBoxProbePciCfgWriteValue, 6, 1, 23},  // FIFO, 32-bit
  };
  // Every case's data are the value's bytes followed by zeros, as the probe's buffer holds them.
  std::vector<uint8_t> buffer(256, 0);
  const uint64_t value = 0x0102030405060708ull;
  std::memcpy(buffer.data(), &value, sizeof(value));
  // The memory write above 4 GiB keeps all 64 bits of its address (it lies outside SMRAM, so it is one the
  // resume runs).
  constexpr uint64_t kHighAddress = 0x0000012300000100ull;
  std::vector<uint64_t> addresses;
  for (const Case& c : cases) {
    uint64_t address = c.op == LockBoxProbeMemWrite ? probe_->ScratchAddress(0x100) : PciAddress(0, 1, 0, 0x10);
    if (&c == &cases[6]) address = kHighAddress;
    addresses.push_back(address);
    ASSERT_EQ(probe_->Write(c.op, c.width, address, value, c.count), EFI_SUCCESS);
  }
  PrivateData d = BootTime();
  auto decoded = s3sim::DecodeBootScript(std::span(reinterpret_cast<const uint8_t*>(d.table_base), d.table_length),
                                         {.require_terminate = false});
  ASSERT_TRUE(decoded.ok()) << decoded.error->message;
  ASSERT_EQ(decoded.table.records.size(), cases.size());
  uint32_t offset = kHeaderLength;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = decoded.table.records[i];
    EXPECT_EQ(r.offset, offset);
    EXPECT_EQ(r.opcode, cases[i].op == LockBoxProbeMemWrite ? s3sim::kBootScriptMemWriteOpcode
                                                             : s3sim::kBootScriptPciCfgWriteOpcode);
    EXPECT_EQ(r.length, cases[i].length);
    EXPECT_EQ(r.width, cases[i].width);
    EXPECT_EQ(r.count, cases[i].count);
    EXPECT_EQ(r.address, addresses[i]);
    ASSERT_EQ(r.data.size(), cases[i].length - 19u);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), buffer.begin()));
    offset += r.length;
  }
}

// Refused arguments come back before any room is reserved: no table is created.
TEST_P(BootScriptBootTimeTest, RefusedArgumentsCreateNothing) {
  struct Case {
    const char* name;
    LOCK_BOX_PROBE_OPERATION op;
    uint32_t width;
    uint64_t count;
    bool no_buffer;
  };
  for (const Case& c : {
           Case{"64-bit configuration write", LockBoxProbePciCfgWrite, 3, 1, false},
           Case{"64-bit FIFO configuration write", LockBoxProbePciCfgWrite, 7, 1, false},
           Case{"64-bit fill configuration write", LockBoxProbePciCfgWrite, 11, 1, false},
           Case{"unknown width code", LockBoxProbePciCfgWrite, 12, 1, false},
           Case{"64-bit configuration write by value", LockBoxProbePciCfgWriteValue, 3, 1, false},
           Case{"64-bit FIFO configuration write by value", LockBoxProbePciCfgWriteValue, 7, 1, false},
           Case{"64-bit fill configuration write by value", LockBoxProbePciCfgWriteValue, 11, 1, false},
           Case{"unknown width code by value", LockBoxProbePciCfgWriteValue, 12, 1, false},
           Case{"unknown width code, memory", LockBoxProbeMemWrite, 0x80000000u, 1, false},
           Case{"width code 12, memory", LockBoxProbeMemWrite, 12, 1, false},
           Case{"zero count", LockBoxProbeMemWrite, 2, 0, false},
           Case{"data past a one-byte record length", LockBoxProbeMemWrite, 2, 60, false},
           Case{"no data buffer", LockBoxProbeMemWrite, 2, 1, true},
       }) {
    SCOPED_TRACE(c.name);
    // An address the record may hold, so that only the argument at fault refuses it.
    const uint64_t address = c.op == LockBoxProbeMemWrite ? probe_->ScratchAddress(0x100) : PciAddress(1, 2, 3, 0x10);
    EXPECT_EQ(probe_->Write(c.op, c.width, address, 1, c.count, c.no_buffer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(BootTime().table_base, 0u);
  }
}

// Boot-time growth: a record for which TableLength + L + 3 is exactly the two open pages fits in place;
// one byte more moves the table to 16 new pages, with the bytes in use copied and the 14 old pages freed.
TEST_P(BootScriptBootTimeTest, BootTimeTableGrowsPastTheOpenPages) {
  struct Case {
    uint32_t after_last;  // TableLength + 3 after the record that tests the limit
    bool moves;
  };
  for (const Case& c : {Case{2 * kPage, false}, Case{2 * kPage + 1, true}}) {
    SCOPED_TRACE(c.after_last);
    Boot();
    // Fill so that the last record (20 bytes) lands TableLength + 3 on after_last.
    ASSERT_NO_FATAL_FAILURE(FillBootTimeTo(c.after_last - 20));
    PrivateData before = BootTime();
    std::vector<uint8_t> in_use = Bytes(before.table_base, before.table_length);
    FreePagesSpy spy(*platform_);
    ASSERT_EQ(Record(0), EFI_SUCCESS);

    PrivateData after = BootTime();
    EXPECT_EQ(after.table_length, before.table_length + 20);
    EXPECT_EQ(Bytes(after.table_base, before.table_length), in_use);
    if (c.moves) {
      EXPECT_NE(after.table_base, before.table_base);
      EXPECT_EQ(after.table_memory_page_number, kFirstPages + 2);
      EXPECT_LE(after.table_base + (kFirstPages + 2) * kPage, 0x100000000ull);
      EXPECT_EQ(spy.freed, (std::vector<std::pair<uint64_t, UINTN>>{{before.table_base, kFirstPages}}));
    } else {
      EXPECT_EQ(after.table_base, before.table_base);
      EXPECT_EQ(after.table_memory_page_number, kFirstPages);
      EXPECT_TRUE(spy.freed.empty());
    }
  }
}

// A failed allocation means no room and changes nothing: neither at the first record nor at a growth.
TEST_P(BootScriptBootTimeTest, FailedAllocationLeavesTheTableAsItWas) {
  platform_->FailAllocation(AllocationKind::kBootPages, 1);
  EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BootTime().table_base, 0u);

  ASSERT_NO_FATAL_FAILURE(FillBootTimeTo(2 * kPage));
  PrivateData before = BootTime();
  std::vector<uint8_t> in_use = Bytes(before.table_base, before.table_length);
  platform_->FailAllocation(AllocationKind::kBootPages, 1);
  EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
  PrivateData after = BootTime();
  EXPECT_EQ(after.table_base, before.table_base);
  EXPECT_EQ(after.table_length, before.table_length);
  EXPECT_EQ(after.table_memory_page_number, kFirstPages);
  EXPECT_EQ(Bytes(after.table_base, after.table_length), in_use);

  EXPECT_EQ(Record(0), EFI_SUCCESS);
  EXPECT_EQ(BootTime().table_memory_page_number, kFirstPages + 2);
}

// Before the lock the boot-time path runs in SMM on an instance that other code can write: it refuses,
// with EFI_OUT_OF_RESOURCES, a table that overlaps SMRAM, whether the instance names one or boot services
// hand one out, and writes nothing there. The locks neither close nor save such a table (the resume path
// would restore over it), so no record after them is accepted either.
TEST_P(BootScriptBootTimeTest, BootTimePathRefusesATableOverlappingSmram) {
  const uint64_t target = s3sim::kSmramBase;  // the bottom of SMRAM; allocations there go top-down
  const std::vector<uint8_t> smram = Bytes(target, 2 * kFirstPages * kPage);

  // The instance's TableBase aimed at SMRAM, a page short of it, and inside it a table that ends past it.
  for (uint64_t base : {target, target - kPage, target - kFirstPages * kPage + kPage}) {
    SCOPED_TRACE(s3sim::HexString(base));
    Boot();
    std::vector<uint8_t> forged(24, 0);
    std::memcpy(forged.data(), &base, 8);
    const uint32_t length = kHeaderLength;
    const uint16_t pages = kFirstPages;
    std::memcpy(forged.data() + 8, &length, 4);
    std::memcpy(forged.data() + 12, &pages, 2);
    platform_->OsWrite(platform_->PcdGet(kBootTimePrivateDataToken), forged);
    EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Bytes(target, smram.size()), smram);
    Lock();
    EXPECT_EQ(Bytes(target, smram.size()), smram);
    EXPECT_FALSE(FindLockBox(*platform_, gBootScriptTableLockBoxGuid).has_value());
    EXPECT_EQ(Record(0), EFI_NOT_FOUND);
  }

  // Boot services that hand out SMRAM for the table.
  Boot();
  struct SmramPages {
    static EFI_STATUS EFIAPI Allocate(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS* memory) {
      *memory = s3sim::kSmramBase;
      return EFI_SUCCESS;
    }
  };
  EFI_BOOT_SERVICES* bs = platform_->SystemTable()->BootServices;
  const EFI_ALLOCATE_PAGES original = bs->AllocatePages;
  bs->AllocatePages = &SmramPages::Allocate;
  EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
  bs->AllocatePages = original;
  EXPECT_EQ(Bytes(target, smram.size()), smram);
  EXPECT_EQ(BootTime().table_base, 0u);
  EXPECT_EQ(Record(0), EFI_SUCCESS);
}

// When the boot-time instance cannot be allocated there is no current instance: every record is refused
// with EFI_OUT_OF_RESOURCES in every phase, and nothing else is set up.
TEST_P(BootScriptBootTimeTest, NoBootTimeInstanceRefusesEveryRecord) {
  probe_.reset();
  platform_.reset();
  platform_ = std::make_unique<Platform>();
  platform_->FailAllocation(AllocationKind::kBootPages, 1);
  probe_ = std::make_unique<Probe>(LoadProbe(*platform_, GetParam(), 0));
  ASSERT_EQ(platform_->PcdGet(kBootTimePrivateDataToken), 0u);
  EXPECT_EQ(platform_->PcdGet(kSmmPrivateDataToken), 0u);
  EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
  Lock();
  EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
  platform_->ExitBootServices();
  EXPECT_EQ(Record(0), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform_->ReadLockBoxes().lockboxes.empty());
}

INSTANTIATE_TEST_SUITE_P(BothImages, BootScriptBootTimeTest, ::testing::Values(ImageKind::kHost, ImageKind::kEfi),
                         [](const auto& info) { return std::string(s3sim::ImageKindName(info.param)); });

}  // namespace
}  // namespace boot_script_test
