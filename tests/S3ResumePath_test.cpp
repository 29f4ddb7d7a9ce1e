// SPDX-License-Identifier: BSD-2-Clause
// The S3 resume path, run against a LockBox queue and a boot-script table laid out by hand in SMRAM and
// in memory outside it (no Platform alive), with a target that logs every write. A valid store restores
// its in-place records and replays the table in order; every malformed structure stops the resume before
// anything is written.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Uefi.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/s3/S3ResumePath.h"
#include "tests/BootScriptTableBuilder.h"

namespace s3sim {
namespace {

using testing::BootScriptTableBuilder;

constexpr PciLocation kBridge{0, 0x1C, 0};
constexpr PciLocation kSata{2, 0, 0};

// Outside SMRAM: the table's reserved pages and the boot-time private data.
constexpr uint64_t kTableBase = kBootPagesBase + 0x10000;
constexpr uint64_t kTableAllocation = 2 * kPageSize;
constexpr uint64_t kBootPrivateData = kBootPagesBase + 0x100;
constexpr uint64_t kMemWriteTarget = kBootPagesBase + 0x8000;
// Inside SMRAM: the store and the SMM instance of the private data.
constexpr uint64_t kContext = kSmramBase + 0x1000;
constexpr uint64_t kQueueHead = kSmramBase + 0x1010;
constexpr uint64_t kSmmPrivateData = kSmramBase + 0x1800;
constexpr uint64_t kFirstRecord = kSmramBase + 0x2000;
constexpr uint64_t kFirstCopy = kSmramBase + 0x100000;

constexpr EFI_GUID kUnrelatedGuid = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};

struct LoggedWrite {
  bool pci = false;
  PciLocation at{};
  uint64_t address = 0;  // memory address, or configuration register
  unsigned bytes = 0;
  uint64_t value = 0;
  bool operator==(const LoggedWrite&) const = default;
};
LoggedWrite Pci(PciLocation at, uint32_t reg, unsigned bytes, uint64_t value) { return {true, at, reg, bytes, value}; }
LoggedWrite Mem(uint64_t address, unsigned bytes, uint64_t value) { return {false, {}, address, bytes, value}; }

std::ostream& operator<<(std::ostream& os, const LoggedWrite& w) {
  return os << (w.pci ? "pci " + w.at.ToString() : std::string("mem")) << " @" << std::hex << w.address << " "
            << std::dec << w.bytes << "B =" << std::hex << w.value << std::dec;
}

// Logs every write; memory writes that land in the mapped boot pages are also stored there.
class LoggingTarget : public S3ResumeTarget {
 public:
  void MemWrite(uint64_t address, unsigned bytes, uint64_t value) override {
    writes.push_back(Mem(address, bytes, value));
    if (address >= kBootPagesBase && address + bytes <= kBootPagesBase + kBootPagesMapped) {
      std::memcpy(Phys<void>(address), &value, bytes);
    }
  }
  void PciCfgWrite(PciLocation at, uint32_t offset, unsigned bytes, uint64_t value) override {
    writes.push_back(Pci(at, offset, bytes, value));
  }
  bool InsideSmram(uint64_t address, uint64_t length) const override {
    return address >= kSmramBase && length <= kSmramSize && address - kSmramBase <= kSmramSize - length;
  }
  bool InsideModuleData(uint64_t address, uint64_t length) const override {
    return address >= module_data && length <= kModuleDataSize && address - module_data <= kModuleDataSize - length;
  }
  bool OutsideSmram(uint64_t address, uint64_t length) const override {
    return length != 0 && address <= UINT64_MAX - (length - 1) &&
           (address + (length - 1) < kSmramBase || address >= kSmramBase + kSmramSize);
  }
  static constexpr uint64_t kBootPagesMapped = 1ull << 20;
  static constexpr uint64_t kModuleDataSize = 0x100;
  uint64_t module_data = 0;  // a host module's globals, outside the simulated SMRAM
  std::vector<LoggedWrite> writes;
};

// The table every valid resume replays: header at 0, records at 13, 33, 56, 77 (the memory write) and
// 100; Build adds the terminate record at 120 and closes the table (TableLength 123).
BootScriptTableBuilder ValidTable() {
  BootScriptTableBuilder table;
  table.PciWrite(0, kBridge, 0x1C, 0xF1)
      .PciWrite(2, kBridge, 0x18, 0x00020100)
      .PciWrite(1, kSata, 0x92, 0x000F)
      .MemWrite(2, kMemWriteTarget, 0xFEB00000)
      .PciWrite(0, kSata, 0x04, 0x07);
  return table;
}

// Members are public so that the malformed cases' edits can reach the layout.
class S3ResumePathTest : public ::testing::Test {
 public:
  S3ResumePathTest()
      : smram_(kSmramBase, kSmramSize, PROT_READ | PROT_WRITE),
        boot_pages_(kBootPagesBase, LoggingTarget::kBootPagesMapped, PROT_READ | PROT_WRITE) {}

  // Lays out the store and the table the way the firmware leaves them after exit boot services: the
  // table, its address, the boot-time script (not in place) and the SMM private data, in saving order.
  void Build(BootScriptTableBuilder table, const std::function<void(BootScriptTableBuilder&)>& edit = nullptr) {
    table.Terminate().Close();
    if (edit) edit(table);
    std::vector<uint8_t> allocation = table.bytes();
    allocation.resize(kTableAllocation, 0);
    table_bytes_ = allocation;
    std::memcpy(Phys<void>(kTableBase), allocation.data(), allocation.size());

    Put(context_, kLockBoxContextSignature);
    Put(context_ + 8, head_);
    Put(head_, head_);
    Put(head_ + 8, head_);

    std::vector<uint8_t> table_base(8);
    std::memcpy(table_base.data(), &kTableBase, 8);
    std::vector<uint8_t> private_data(24, 0);
    std::memcpy(private_data.data(), &kTableBase, 8);
    private_data[14] = 1;  // InSmm
    private_data[15] = 1;  // AtRuntime
    private_data[20] = 1;  // SmmLocked
    private_data[21] = 1;  // BackFromS3
    private_data_ = private_data;

    table_record_ = AddRecord(gBootScriptTableLockBoxGuid, kTableBase, allocation, kLockBoxAttributeRestoreInPlace);
    AddRecord(gBootScriptTableBaseLockBoxGuid, kBootPrivateData, table_base, kLockBoxAttributeRestoreInPlace);
    std::vector<uint8_t> boot_time_script(table.bytes());
    boot_time_record_ = AddRecord(gBootScriptBootTimeScriptLockBoxGuid, kTableBase, boot_time_script, 0);
    private_record_ = AddRecord(gBootScriptPrivateDataLockBoxGuid, kSmmPrivateData, private_data,
                                kLockBoxAttributeRestoreInPlace);

    // The LockBox entry is not the first one: the scan must walk the table.
    configuration_ = {{kUnrelatedGuid, Phys<void>(kSmramBase)}, {gEfiSmmLockBoxCommunicationGuid, Phys<void>(context_)}};
    smst_.NumberOfTableEntries = configuration_.size();
    smst_.SmmConfigurationTable = configuration_.data();
  }

  // A record at the tail of the queue; copies are packed at 16-byte steps (the resume path does not care
  // where in SMRAM they are).
  uint64_t AddRecord(const EFI_GUID& guid, uint64_t buffer, const std::vector<uint8_t>& data, uint64_t attributes) {
    const uint64_t record = next_record_;
    next_record_ += sizeof(LockBoxRecordLayout);
    const uint64_t copy = next_copy_;
    next_copy_ += (data.size() + 15) / 16 * 16;
    std::memcpy(Phys<void>(copy), data.data(), data.size());

    LockBoxRecordLayout layout{};
    layout.signature = kLockBoxRecordSignature;
    layout.guid = guid;
    layout.buffer = buffer;
    layout.length = data.size();
    layout.attributes = attributes;
    layout.smram_copy = copy;
    const uint64_t link = record + offsetof(LockBoxRecordLayout, link);
    const uint64_t tail = Get(head_ + 8);
    layout.link = {head_, tail};
    std::memcpy(Phys<void>(record), &layout, sizeof layout);
    Put(tail, link);              // tail.ForwardLink
    Put(head_ + 8, link);         // head.BackLink
    return record;
  }

  static void Put(uint64_t address, uint64_t value) { std::memcpy(Phys<void>(address), &value, 8); }
  static uint64_t Get(uint64_t address) {
    uint64_t value;
    std::memcpy(&value, Phys<void>(address), 8);
    return value;
  }
  MappedRegion smram_;
  MappedRegion boot_pages_;
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  std::vector<EFI_CONFIGURATION_TABLE> configuration_;
  LoggingTarget target_;
  uint64_t context_ = kContext;
  uint64_t head_ = kQueueHead;
  uint64_t next_record_ = kFirstRecord;
  uint64_t next_copy_ = kFirstCopy;
  uint64_t table_record_ = 0;
  uint64_t boot_time_record_ = 0;
  uint64_t private_record_ = 0;
  std::vector<uint8_t> table_bytes_;
  std::vector<uint8_t> private_data_;
};

// The report holds what ran, not a view of the SMRAM copy it was read from: that copy is rewound and
// rewritten by the first request after the resume, and the report (and every copy of it) must not change.
TEST_F(S3ResumePathTest, TheReportKeepsWhatRanAfterTheCopyChanges) {
  Build(ValidTable());
  const ResumeReport report = RunS3Resume(smst_, target_);
  ASSERT_TRUE(report.ok()) << *report.error;
  const ResumeReport kept = report;
  auto lines = [](const ResumeReport& r) {
    std::vector<std::string> out;
    for (const BootScriptRecordView& record : r.replayed) out.push_back(DescribeBootScriptRecord(record));
    return out;
  };
  const std::vector<std::string> ran = lines(report);
  ASSERT_EQ(ran.size(), 5u);

  std::memset(Phys<void>(Get(table_record_ + offsetof(LockBoxRecordLayout, smram_copy))), 0xEE, table_bytes_.size());
  EXPECT_EQ(lines(report), ran);
  EXPECT_EQ(lines(kept), ran);
}

// The operating system overwrote the table and the private data in memory; the resume puts back what the
// LockBox holds, leaves the boot-time script (not in place) alone, and replays the table in order.
TEST_F(S3ResumePathTest, RestoresInPlaceRecordsThenReplaysTheTableInOrder) {
  Build(ValidTable());
  std::memset(Phys<void>(kTableBase), 0xCC, 64);
  Put(kBootPrivateData, 0xDEAD);
  std::memset(Phys<void>(kSmmPrivateData), 0, 24);

  const ResumeReport report = RunS3Resume(smst_, target_);
  ASSERT_TRUE(report.ok()) << *report.error;

  ASSERT_EQ(report.lockboxes.size(), 4u);
  EXPECT_EQ(report.lockboxes[0].record_address, table_record_);
  EXPECT_EQ(report.lockboxes[2].attributes, 0u);
  ASSERT_EQ(report.restored.size(), 3u);
  EXPECT_EQ(report.restored[0].record_address, table_record_);
  EXPECT_EQ(report.restored[2].record_address, private_record_);
  EXPECT_EQ(std::memcmp(Phys<void>(kTableBase), table_bytes_.data(), table_bytes_.size()), 0);
  EXPECT_EQ(Get(kBootPrivateData), kTableBase);
  EXPECT_EQ(std::memcmp(Phys<void>(kSmmPrivateData), private_data_.data(), 24), 0)
      << "the private data comes back into its SMM instance, BackFromS3 set";

  EXPECT_EQ(report.table_base, kTableBase);
  EXPECT_EQ(report.table_length, 123u);
  ASSERT_EQ(report.replayed.size(), 5u);
  EXPECT_EQ(report.replayed[3].offset, 77u);

  // After the restores' memory writes come the replay's, in table order.
  std::vector<LoggedWrite> replay(target_.writes.end() - 5, target_.writes.end());
  const std::vector<LoggedWrite> expected = {
      Pci(kBridge, 0x1C, 1, 0xF1), Pci(kBridge, 0x18, 4, 0x00020100), Pci(kSata, 0x92, 2, 0x000F),
      Mem(kMemWriteTarget, 4, 0xFEB00000), Pci(kSata, 0x04, 1, 0x07)};
  EXPECT_EQ(replay, expected);
  // The table restore itself: 8-byte pieces covering the whole allocation, then the table address.
  EXPECT_EQ(target_.writes.size(), kTableAllocation / 8 + 1 + 5);
}

// A request may name device 0x21 or function 9: the driver records the bytes whole. No bus has such a
// function, so those records are skipped and reported by offset, and every other record still runs: one
// such request must not cost the rest of the table its restore.
TEST_F(S3ResumePathTest, SkipsRecordsNamingNoPossibleFunctionAndRunsTheRest) {
  struct Case {
    const char* name;
    uint64_t address;
    const char* reason;
  };
  const Case cases[] = {
      {"DeviceAbove31", 0x00210004, "PCI address 0x210004 names device 0x21 (at most 0x1f)"},
      {"FunctionAbove7", 0x001C0904, "PCI address 0x1c0904 names function 0x9 (at most 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target_.writes.clear();
    BootScriptTableBuilder table;
    table.Write(kBootScriptPciCfgWriteOpcode, 0, 1, 0x001C001C, {0xF1})
        .Write(kBootScriptPciCfgWriteOpcode, 0, 1, c.address, {0x07})
        .Write(kBootScriptPciCfgWriteOpcode, 0, 1, 0x02000004, {0x06});
    Build(table);

    const ResumeReport report = RunS3Resume(smst_, target_);
    ASSERT_TRUE(report.ok()) << *report.error;
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0].offset, 13u + 20u);
    EXPECT_EQ(report.skipped[0].message, c.reason);
    ASSERT_EQ(report.replayed.size(), 2u);
    std::vector<LoggedWrite> replay(target_.writes.end() - 2, target_.writes.end());
    const std::vector<LoggedWrite> expected = {Pci(kBridge, 0x1C, 1, 0xF1), Pci(kSata, 0x04, 1, 0x06)};
    EXPECT_EQ(replay, expected);
  }
}

// Count accesses per record: plain codes advance address and data, FIFO codes keep the address, fill codes
// keep the data.
TEST_F(S3ResumePathTest, ReplaysCountedAccessesByWidthCode) {
  BootScriptTableBuilder table;
  const uint64_t fifo = kMemWriteTarget, fill = kMemWriteTarget + 0x100;
  table.Write(kBootScriptMemWriteOpcode, 4 + 2, 3, fifo, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})
      .Write(kBootScriptMemWriteOpcode, 8 + 1, 3, fill, {0xAA, 0xAA, 0x11, 0x11, 0x22, 0x22})
      .Write(kBootScriptPciCfgWriteOpcode, 0, 2, 0x001C001C, {0xF1, 0x01});
  Build(table);

  const ResumeReport report = RunS3Resume(smst_, target_);
  ASSERT_TRUE(report.ok()) << *report.error;
  std::vector<LoggedWrite> replay(target_.writes.end() - 8, target_.writes.end());
  const std::vector<LoggedWrite> expected = {
      Mem(fifo, 4, 1), Mem(fifo, 4, 2), Mem(fifo, 4, 3),
      Mem(fill, 2, 0xAAAA), Mem(fill + 2, 2, 0xAAAA), Mem(fill + 4, 2, 0xAAAA),
      Pci(kBridge, 0x1C, 1, 0xF1), Pci(kBridge, 0x1D, 1, 0x01)};
  EXPECT_EQ(replay, expected);
}

// A host module keeps the context and the queue head in its own globals, outside the simulated SMRAM:
// the walk accepts them there when the target says they are module data, but never a record.
TEST_F(S3ResumePathTest, ContextAndQueueHeadMayLieInModuleData) {
  target_.module_data = kBootPagesBase + 0x400;
  context_ = target_.module_data;
  head_ = target_.module_data + 0x10;
  Build(ValidTable());
  const ResumeReport report = RunS3Resume(smst_, target_);
  ASSERT_TRUE(report.ok()) << *report.error;
  EXPECT_EQ(report.replayed.size(), 5u);

  target_.writes.clear();
  Put(head_, target_.module_data + 0x40 + offsetof(LockBoxRecordLayout, link));
  const ResumeReport refused = RunS3Resume(smst_, target_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error->find("record at 0x10000440"), std::string::npos) << *refused.error;
  EXPECT_TRUE(target_.writes.empty());
}

struct MalformedCase {
  const char* name;
  std::function<void(BootScriptTableBuilder&)> table;  // applied to the closed ValidTable()
  std::function<void(S3ResumePathTest&)> store;        // applied to the built store
  const char* message;                                 // a part of the error text
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class MalformedStoreTest : public S3ResumePathTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedStoreTest, StopsBeforeWritingAnything) {
  const MalformedCase& c = GetParam();
  Build(ValidTable(), c.table);
  if (c.store) c.store(*this);

  const ResumeReport report = RunS3Resume(smst_, target_);
  ASSERT_FALSE(report.ok()) << c.name;
  EXPECT_NE(report.error->find(c.message), std::string::npos) << *report.error;
  EXPECT_TRUE(report.restored.empty());
  EXPECT_TRUE(report.replayed.empty());
  EXPECT_TRUE(target_.writes.empty()) << "first write: " << target_.writes.front();
}

using T = S3ResumePathTest;
constexpr size_t kLinkOffset = offsetof(LockBoxRecordLayout, link);

INSTANTIATE_TEST_SUITE_P(
    S3ResumePathTest, MalformedStoreTest,
    ::testing::Values(
        MalformedCase{"NoContextEntry", nullptr, [](auto& t) { t.configuration_[1].VendorGuid = kUnrelatedGuid; },
                      "no LockBox context"},
        // A context published from memory the operating system can write must not be followed.
        MalformedCase{"ContextOutsideSmram", nullptr,
                      [](auto& t) { t.configuration_[1].VendorTable = Phys<void>(kBootPrivateData); },
                      "context at 0x10000100 lies neither inside SMRAM nor in a loaded module's data"},
        MalformedCase{"ContextSignature", nullptr, [](auto&) { T::Put(kContext, 0x34365F424B434F4D); }, "LOCKB_64"},
        MalformedCase{"QueueHeadOutsideSmram", nullptr, [](auto&) { T::Put(kContext + 8, kBootPrivateData); },
                      "queue head at 0x10000100"},
        MalformedCase{"RecordSignature", nullptr,
                      [](auto&) { T::Put(kFirstRecord + sizeof(LockBoxRecordLayout), 0); }, "LOCKBOXD"},
        MalformedCase{"LinkOutsideSmram", nullptr,
                      [](auto& t) { T::Put(t.table_record_ + kLinkOffset, kBootPagesBase + kLinkOffset); },
                      "record at 0x10000000"},
        // A link below 0x38 would put the record's start below address 0.
        MalformedCase{"LinkBelowRecordOffset", nullptr, [](auto&) { T::Put(kQueueHead, 0x10); },
                      "does not lie inside SMRAM"},
        // The last record points back at the first, not at the head: a walk that trusted it would loop.
        MalformedCase{"CycleBesideTheHead", nullptr,
                      [](auto& t) { T::Put(t.private_record_ + kLinkOffset, t.table_record_ + kLinkOffset); },
                      "visited twice"},
        MalformedCase{"CopyOutsideSmram", nullptr,
                      [](auto& t) { T::Put(t.table_record_ + offsetof(LockBoxRecordLayout, smram_copy), kTableBase); },
                      "copy of 0x2000 bytes at 0x10010000 does not lie inside SMRAM"},
        MalformedCase{"InPlaceLengthZero", nullptr,
                      [](auto& t) { T::Put(t.private_record_ + offsetof(LockBoxRecordLayout, length), 0); },
                      "has length 0"},
        MalformedCase{"DestinationStraddlesSmram", nullptr,
                      [](auto& t) { T::Put(t.private_record_ + offsetof(LockBoxRecordLayout, buffer), kSmramBase - 8); },
                      "straddles the SMRAM boundary"},
        // An in-SMRAM destination may not rewrite the store the resume path is reading.
        MalformedCase{"DestinationOverwritesARecord", nullptr,
                      [](auto& t) { T::Put(t.private_record_ + offsetof(LockBoxRecordLayout, buffer), t.table_record_ + 8); },
                      "overlaps the LockBox store"},
        MalformedCase{"DestinationOverwritesACopy", nullptr,
                      [](auto& t) { T::Put(t.private_record_ + offsetof(LockBoxRecordLayout, buffer), kFirstCopy + 16); },
                      "overlaps the LockBox store"},
        MalformedCase{"NoTableRecord", nullptr,
                      [](auto& t) { std::memcpy(Phys<void>(t.table_record_ + 8), &kUnrelatedGuid, 16); },
                      "no LockBox record holds the boot-script table"},
        MalformedCase{"TableNotInPlace", nullptr,
                      [](auto& t) { T::Put(t.table_record_ + offsetof(LockBoxRecordLayout, attributes), 0); },
                      "is not restore-in-place"},
        // The table's header claims more than its allocation holds.
        MalformedCase{"TableLengthBeyondAllocation", [](auto& t) { t.SetTableLength(kTableAllocation + 1); },
                      nullptr, "offset 0x0: header TableLength 0x2001 exceeds the 0x2000 bytes"},
        MalformedCase{"UnknownOpcode", [](auto& t) { t.Put16(33, 0x0007); }, nullptr, "offset 0x21: opcode 0x7"},
        MalformedCase{"PciAddressUpperBits", [](auto& t) { t.Put64(33 + 11, 0x10000000001C0018); }, nullptr,
                      "offset 0x21: PCI address 0x10000000001c0018 has bits 63..32 set"},
        MalformedCase{"PciWritePastRegisterFF", [](auto& t) { t.Put64(33 + 11, 0x001C00FE); }, nullptr,
                      "offset 0x21: PCI configuration write at register 0xfe of 4 bytes runs past"},
        // The boot script runs outside SMM: a memory write may not reach SMRAM, nor wrap to reach it.
        MalformedCase{"MemWriteIntoSmram", [](auto& t) { t.Put64(77 + 11, kSmramBase + 0x10); }, nullptr,
                      "offset 0x4d: memory write of 4 bytes at 0x20000010 does not lie wholly outside SMRAM"},
        MalformedCase{"MemWriteEndingInSmram", [](auto& t) { t.Put64(77 + 11, kSmramBase - 2); }, nullptr,
                      "offset 0x4d: memory write"},
        MalformedCase{"MemWriteWraps", [](auto& t) { t.Put64(77 + 11, UINT64_MAX - 1); }, nullptr,
                      "offset 0x4d: memory write"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// A queue longer than the walk's bound is refused even when every record is well formed; one record less
// is walked to the end.
TEST_F(S3ResumePathTest, QueueWalkIsBounded) {
  Build(ValidTable());
  while ((next_record_ - kFirstRecord) / sizeof(LockBoxRecordLayout) < kLockBoxMaxRecords) {
    AddRecord(kUnrelatedGuid, kTableBase, {0}, 0);
  }
  const ResumeReport at_bound = ReadLockBoxes(smst_, target_);
  ASSERT_TRUE(at_bound.ok()) << *at_bound.error;
  EXPECT_EQ(at_bound.lockboxes.size(), kLockBoxMaxRecords);

  AddRecord(kUnrelatedGuid, kTableBase, {0}, 0);
  const ResumeReport past_bound = ReadLockBoxes(smst_, target_);
  ASSERT_FALSE(past_bound.ok());
  EXPECT_NE(past_bound.error->find("runs past 4096 records"), std::string::npos) << *past_bound.error;
}

TEST_F(S3ResumePathTest, ReadingTheQueueWritesNothing) {
  Build(ValidTable());
  const ResumeReport report = ReadLockBoxes(smst_, target_);
  ASSERT_TRUE(report.ok()) << *report.error;
  ASSERT_EQ(report.lockboxes.size(), 4u);
  EXPECT_EQ(std::memcmp(&report.lockboxes[3].guid, &gBootScriptPrivateDataLockBoxGuid, 16), 0);
  EXPECT_EQ(report.lockboxes[3].buffer, kSmmPrivateData);
  EXPECT_EQ(report.lockboxes[3].length, 24u);
  EXPECT_TRUE(report.restored.empty());
  EXPECT_TRUE(target_.writes.empty());
}

}  // namespace
}  // namespace s3sim
