// The S3 boot-script library driven through the real platform: records made by the probe module in every
// phase, read back by their published layout from the table, the shared private data and the LockBox,
// and replayed by the platform's resume path. Both images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "sim/memory/Violations.h"
#include "tests/BootServicesWatch.h"
#include "tests/ProbeTest.h"
#include "tests/modules/ProbeClient.h"

namespace {

using s3sim::AllocationKind;
using s3sim::ImageKind;
using s3sim::Platform;
using s3sim::PlatformOptions;
using s3sim_test::BootServicesWatch;
using s3sim_test::Bytes;
using s3sim_test::FindLockBox;
using s3sim_test::kBootTimePrivateDataToken;
using s3sim_test::kSmmPrivateDataToken;
using s3sim_test::LoadProbe;
using s3sim_test::PrivateData;
using s3sim_test::Probe;
using s3sim_test::ReadPrivateData;

constexpr uint32_t kHeaderLength = 13;
constexpr uint32_t kTerminateLength = 3;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kFirstPages = 14;  // 12 reserved for after the lock + 2 open at boot time

// The boot-script PCI address: bus 31-24, device 23-16, function 15-8, register 7-0.
constexpr uint64_t PciAddress(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg) {
  return (uint64_t{bus} << 24) | (uint64_t{device} << 16) | (uint64_t{function} << 8) | reg;
}

uint32_t Read32(uint64_t address) {
  s3sim::SmramDebugView view;  // the address may lie in SMRAM (a LockBox copy)
  uint32_t value = 0;
  std::memcpy(&value, reinterpret_cast<const void*>(address), 4);
  return value;
}

// Wraps the boot services' FreePages to record what the library gives back.
class FreePagesSpy {
 public:
  explicit FreePagesSpy(Platform& platform)
      : bs_(platform.SystemTable()->BootServices), original_(bs_->FreePages) {
    active_ = this;
    bs_->FreePages = &Hook;
  }
  ~FreePagesSpy() {
    bs_->FreePages = original_;
    active_ = nullptr;
  }
  FreePagesSpy(const FreePagesSpy&) = delete;
  FreePagesSpy& operator=(const FreePagesSpy&) = delete;

  std::vector<std::pair<uint64_t, UINTN>> freed;

 private:
  static EFI_STATUS EFIAPI Hook(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    active_->freed.emplace_back(memory, pages);
    return active_->original_(memory, pages);
  }
  static inline FreePagesSpy* active_ = nullptr;
  EFI_BOOT_SERVICES* bs_;
  EFI_FREE_PAGES original_;
};

// Wraps the boot services' CreateEvent and RegisterProtocolNotify and the SMM services'
// SmmRegisterProtocolNotify to record what a loading module asks to be told of.
class NotificationSpy {
 public:
  explicit NotificationSpy(Platform& platform)
      : bs_(platform.SystemTable()->BootServices),
        smst_(platform.Smst()),
        create_event_(bs_->CreateEvent),
        register_notify_(bs_->RegisterProtocolNotify),
        smm_register_notify_(smst_->SmmRegisterProtocolNotify) {
    active_ = this;
    bs_->CreateEvent = &CreateEvent;
    bs_->RegisterProtocolNotify = &RegisterNotify;
    smst_->SmmRegisterProtocolNotify = &SmmRegisterNotify;
  }
  ~NotificationSpy() {
    bs_->CreateEvent = create_event_;
    bs_->RegisterProtocolNotify = register_notify_;
    smst_->SmmRegisterProtocolNotify = smm_register_notify_;
    active_ = nullptr;
  }
  NotificationSpy(const NotificationSpy&) = delete;
  NotificationSpy& operator=(const NotificationSpy&) = delete;

  size_t events = 0;
  std::vector<EFI_GUID> boot_notifies;
  std::vector<EFI_GUID> smm_notifies;  // registrations only, not cancellations

 private:
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY function, VOID* context,
                                       EFI_EVENT* event) {
    ++active_->events;
    return active_->create_event_(type, tpl, function, context, event);
  }
  static EFI_STATUS EFIAPI RegisterNotify(CONST EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
    active_->boot_notifies.push_back(*protocol);
    return active_->register_notify_(protocol, event, registration);
  }
  static EFI_STATUS EFIAPI SmmRegisterNotify(CONST EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                                             VOID** registration) {
    if (function != nullptr) active_->smm_notifies.push_back(*protocol);
    return active_->smm_register_notify_(protocol, function, registration);
  }
  static inline NotificationSpy* active_ = nullptr;
  EFI_BOOT_SERVICES* bs_;
  EFI_SMM_SYSTEM_TABLE2* smst_;
  EFI_CREATE_EVENT create_event_;
  EFI_REGISTER_PROTOCOL_NOTIFY register_notify_;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY smm_register_notify_;
};

std::vector<std::string> Names(const std::vector<EFI_GUID>& guids) {
  const std::pair<const EFI_GUID*, const char*> known[] = {
      {&gEfiSmmReadyToLockProtocolGuid, "smm-ready-to-lock"},
      {&gEfiSmmEndOfDxeProtocolGuid, "end-of-dxe"},
      {&gEndOfS3ResumeGuid, "end-of-s3-resume"},
      {&gSmmExitBootServicesProtocolGuid, "exit-boot-services"},
      {&gSmmLegacyBootProtocolGuid, "legacy-boot"},
      {&gEfiDxeSmmReadyToLockProtocolGuid, "dxe-smm-ready-to-lock"}};
  std::vector<std::string> names;
  for (const EFI_GUID& guid : guids) {
    const char* name = "other";
    for (const auto& [value, text] : known) name = s3sim_test::SameGuid(guid, *value) ? text : name;
    names.push_back(name);
  }
  return names;
}

class BootScriptTest : public s3sim_test::ProbeTest {
 protected:
  PrivateData BootTime() const { return ReadPrivateData(platform_->PcdGet(kBootTimePrivateDataToken)); }
  PrivateData Smm() const { return ReadPrivateData(platform_->PcdGet(kSmmPrivateDataToken)); }

  void Lock() {
    platform_->EndOfDxe();
    platform_->DxeSmmReadyToLock();
    platform_->SmmReadyToLock();
  }

  // A fresh platform whose probe could not allocate the SMM instance: the SMM pool request that would
  // hold it is the first whose failure leaves build setting 423 at 0.
  void BootWithoutSmmInstance() {
    for (uint64_t k = 1; k <= 4; ++k) {
      probe_.reset();
      platform_.reset();
      platform_ = std::make_unique<Platform>();
      platform_->FailAllocation(AllocationKind::kSmmPool, k);
      probe_ = std::make_unique<Probe>(LoadProbe(*platform_, GetParam(), 0));
      if (platform_->PcdGet(kSmmPrivateDataToken) == 0) break;
    }
    ASSERT_EQ(platform_->PcdGet(kSmmPrivateDataToken), 0u);
  }

  // A configuration-write record of the given width to a register of 01:02.3 (never past 0xF8).
  EFI_STATUS Record(uint32_t width, const Probe* probe = nullptr) {
    register_ = (register_ + 8) & 0xF8;
    uint64_t address = PciAddress(1, 2, 3, register_);
    return (probe ? probe : probe_.get())->PciCfgWrite(width, address, 0xA5A5A5A5u + register_);
  }

  // Appends boot-time records until TableLength + 3 == target exactly, ending on a record of width 0.
  void FillBootTimeTo(uint32_t target) {
    uint32_t used = BootTime().table_base ? BootTime().table_length : kHeaderLength;
    uint32_t left = target - kTerminateLength - used;  // bytes of records still to add
    uint32_t wide = left % 20;  // 21-byte records make up the remainder modulo 20
    ASSERT_GE(left, wide * 21);
    uint32_t narrow = (left - wide * 21) / 20;
    for (uint32_t i = 0; i < wide; ++i) ASSERT_EQ(Record(1), EFI_SUCCESS);
    for (uint32_t i = 0; i < narrow; ++i) ASSERT_EQ(Record(0), EFI_SUCCESS);
    ASSERT_EQ(BootTime().table_length + kTerminateLength, target);
  }

  // After the lock, after every record: the table and its LockBox copy are the same bytes from offset 0
  // through the terminate record, and both headers hold TableLength + 3.
  void ExpectTableMatchesLockBox() {
    PrivateData d = Smm();
    auto copy = FindLockBox(*platform_, gBootScriptTableLockBoxGuid);
    ASSERT_TRUE(copy.has_value());
    uint32_t closed = d.table_length + kTerminateLength;
    ASSERT_LE(closed, copy->length);
    EXPECT_EQ(Read32(d.table_base + 5), closed);
    EXPECT_EQ(Read32(copy->smram_copy + 5), closed);
    const std::vector<uint8_t> terminate = {0xFF, 0x00, 0x03};
    EXPECT_EQ(Bytes(d.table_base + d.table_length, 3), terminate);
    EXPECT_EQ(Bytes(d.table_base, closed), Bytes(copy->smram_copy, closed));
  }

  uint32_t register_ = 0;
};

// The first record creates the table: 14 pages below 4 GiB, the header at offset 0 with TableLength 0,
// the record at offset 13 in its exact byte form.
TEST_P(BootScriptTest, FirstRecordCreatesTheTable) {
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
TEST_P(BootScriptTest, RecordFormsFollowTheWidth) {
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
      // The value form: the same records, the item's low bytes as data.
      {LockBoxProbePciCfgWriteValue, 0, 1, 20}, {LockBoxProbePciCfgWriteValue, 1, 1, 21},
      {LockBoxProbePciCfgWriteValue, 2, 1, 23}, {LockBoxProbePciCfgWriteValue, 6, 1, 23},  // FIFO, 32-bit
  };
  // Every case's data are the value's bytes followed by zeros, as the probe's buffer holds them.
  std::vector<uint8_t> buffer(256, 0);
  const uint64_t value = 0x0102030405060708ull;
  std::memcpy(buffer.data(), &value, sizeof(value));
  for (const Case& c : cases) {
    uint64_t address = c.op == LockBoxProbeMemWrite ? probe_->ScratchAddress(0x100) : PciAddress(0, 1, 0, 0x10);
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
    ASSERT_EQ(r.data.size(), cases[i].length - 19u);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), buffer.begin()));
    offset += r.length;
  }
}

// Refused arguments come back before any room is reserved: no table is created.
TEST_P(BootScriptTest, RefusedArgumentsCreateNothing) {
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
           Case{"zero count", LockBoxProbeMemWrite, 2, 0, false},
           Case{"data past a one-byte record length", LockBoxProbeMemWrite, 2, 60, false},
           Case{"no data buffer", LockBoxProbeMemWrite, 2, 1, true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_->Write(c.op, c.width, probe_->ScratchAddress(0x100), 1, c.count, c.no_buffer),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(BootTime().table_base, 0u);
  }
}

// The save operations accept exactly the records the resume path runs: a configuration write names a
// device of at most 31 and a function of at most 7, keeps address bits 63..32 clear and stays within the
// function's 256 bytes; a memory write lies wholly outside SMRAM and does not wrap past 2^64. Every other
// record is refused with EFI_INVALID_PARAMETER, where the width is checked, before the phase or the room
// is: so also between the locks, where every record the resume could run is refused for want of room.
// A refusal leaves the table and its LockBox copy as they were; the resume then runs every record that
// was accepted and skips none.
TEST_P(BootScriptTest, SavesAcceptOnlyRecordsTheResumeRuns) {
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

// Boot-time growth: a record for which TableLength + L + 3 is exactly the two open pages fits in place;
// one byte more moves the table to 16 new pages, with the bytes in use copied and the 14 old pages freed.
TEST_P(BootScriptTest, BootTimeTableGrowsPastTheOpenPages) {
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
TEST_P(BootScriptTest, FailedAllocationLeavesTheTableAsItWas) {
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

// DXE SMM ready-to-lock closes the table and saves it (the whole allocation) and its address, both to be
// restored in place. From then until SMM ready-to-lock every record is refused. Seeing the lock again,
// directly or through SMM ready-to-lock, closes and saves nothing more.
TEST_P(BootScriptTest, DxeReadyToLockClosesAndSavesOnce) {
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
TEST_P(BootScriptTest, AfterTheLockRecordsFitTheAllocationExactly) {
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

// A whole S3 cycle, for either runtime event: the resume replays exactly the records made, in order;
// the first record after the resume rewinds the table and its copy to the boot-time script (dropping
// what was recorded after the runtime event) and lands over the boot-time terminate record; the next
// resume replays the rewound table.
TEST_P(BootScriptTest, ResumeReplaysAndTheFirstRecordAfterItRewinds) {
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
TEST_P(BootScriptTest, RuntimeEventSavesTheBootTimeScriptFromTheLockBoxCopy) {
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
TEST_P(BootScriptTest, RewindWithoutTheSavedBootTimeScriptTakesNothingFromMemory) {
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

// A second module finds both build settings set: it creates neither instance, and its records go into
// the same table as the first module's, before and after the lock.
TEST_P(BootScriptTest, SecondModuleUsesTheSharedInstances) {
  const uint64_t boot_time = platform_->PcdGet(kBootTimePrivateDataToken);
  const uint64_t smm = platform_->PcdGet(kSmmPrivateDataToken);
  ASSERT_NE(boot_time, 0u);
  ASSERT_NE(smm, 0u);
  EXPECT_FALSE(platform_->InsideSmram(boot_time, 24));
  EXPECT_TRUE(platform_->InsideSmram(smm, 24));

  uint64_t boot_pages = platform_->AllocationCount(AllocationKind::kBootPages);
  Probe second = LoadProbe(*platform_, GetParam(), 1);
  EXPECT_EQ(platform_->PcdGet(kBootTimePrivateDataToken), boot_time);
  EXPECT_EQ(platform_->PcdGet(kSmmPrivateDataToken), smm);
  // The second load's only boot-service pages are the probe's own scratch area.
  EXPECT_EQ(platform_->AllocationCount(AllocationKind::kBootPages), boot_pages + 1);

  ASSERT_EQ(Record(2), EFI_SUCCESS);
  ASSERT_EQ(Record(2, &second), EFI_SUCCESS);
  EXPECT_EQ(BootTime().table_length, kHeaderLength + 2 * 23);
  Lock();
  ASSERT_EQ(Record(0, &second), EFI_SUCCESS);
  ExpectTableMatchesLockBox();
  ASSERT_EQ(Record(1), EFI_SUCCESS);
  ExpectTableMatchesLockBox();
  EXPECT_EQ(Smm().table_length, kHeaderLength + 2 * 23 + 20 + 21);
  EXPECT_EQ(platform_->ReadLockBoxes().lockboxes.size(), 2u) << "the table and its address, saved once";
}

// The module that creates an instance registers for the events that instance needs; a module that finds
// both build settings set registers for SMM ready-to-lock only, with no DXE event. (The LockBox store
// registers its three notifications first in every module.)
TEST_P(BootScriptTest, OnlyTheCreatingModuleRegistersTheInstancesEvents) {
  probe_.reset();
  platform_.reset();
  platform_ = std::make_unique<Platform>();
  const std::vector<std::string> store = {"smm-ready-to-lock", "end-of-dxe", "end-of-s3-resume"};
  struct Load {
    const char* name;
    size_t events;
    std::vector<std::string> boot_notifies;
    std::vector<std::string> library_smm_notifies;
  };
  for (const Load& load : {Load{"first module", 1, {"dxe-smm-ready-to-lock"},
                                {"exit-boot-services", "legacy-boot", "smm-ready-to-lock"}},
                           Load{"second module", 0, {}, {"smm-ready-to-lock"}}}) {
    SCOPED_TRACE(load.name);
    NotificationSpy spy(*platform_);
    LoadProbe(*platform_, GetParam(), load.events == 1 ? 0 : 1);
    EXPECT_EQ(spy.events, load.events);
    EXPECT_EQ(Names(spy.boot_notifies), load.boot_notifies);
    std::vector<std::string> smm = store;
    smm.insert(smm.end(), load.library_smm_notifies.begin(), load.library_smm_notifies.end());
    EXPECT_EQ(Names(spy.smm_notifies), smm);
  }
}

// A module loaded after DXE SMM ready-to-lock closes the table through the signal it gives at
// registration, so no record slips in before SMM ready-to-lock.
TEST_P(BootScriptTest, ModuleLoadedAfterDxeReadyToLockSeesTheLock) {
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
TEST_P(BootScriptTest, SmmReadyToLockAloneClosesAndSavesTheTable) {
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
// LockBox copy, and the boot-time instance, in memory the operating system owns by then, steers nothing,
// even rewritten to say unlocked with its table inside SMRAM.
TEST_P(BootScriptTest, ModuleLoadedAfterTheLocksTakesTheSmmInstance) {
  ASSERT_EQ(Record(2), EFI_SUCCESS);
  Lock();
  platform_->ExitBootServices();
  Probe late = LoadProbe(*platform_, GetParam(), 1);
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
// SMM instance is told. A second module, a module left without an SMM instance and a module loaded after
// the event must all stop using the boot-time instance, which the operating system now owns: rewritten to
// say unlocked with no table, it would have SMM allocate a table through the boot services. A module
// with the SMM instance records through it; the module without one refuses.
TEST_P(BootScriptTest, BootTimeEndsInEveryModuleWithoutSmmReadyToLock) {
  enum class Recorder { kSecondModule, kNoSmmInstance, kLoadedAfterTheEnd };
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
      {"LoadedAfterExitBootServices", Recorder::kLoadedAfterTheEnd, false, EFI_SUCCESS},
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
    if (c.recorder == Recorder::kLoadedAfterTheEnd) second.emplace(LoadProbe(*platform_, GetParam(), 1));

    BootServicesWatch watch(*platform_);
    watch.Arm();
    EXPECT_EQ(Record(0, second ? &*second : nullptr), c.status);
    EXPECT_TRUE(watch.SmmCalls().empty()) << "SMM called " << watch.SmmCalls().front();
    EXPECT_EQ(BootTime().table_base, 0u) << "a table was made through the boot-time instance";
    if (c.status == EFI_SUCCESS) ExpectTableMatchesLockBox();
  }
}

// Before the lock the boot-time path runs in SMM on an instance that other code can write: it refuses,
// with EFI_OUT_OF_RESOURCES, a table that overlaps SMRAM, whether the instance names one or boot services
// hand one out, and writes nothing there. The locks neither close nor save such a table (the resume path
// would restore over it), so no record after them is accepted either.
TEST_P(BootScriptTest, BootTimePathRefusesATableOverlappingSmram) {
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
TEST_P(BootScriptTest, NoBootTimeInstanceRefusesEveryRecord) {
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

// When the SMM instance cannot be allocated the module keeps the boot-time instance, which lies in
// memory the operating system owns after exit boot services. Whatever the operating system writes there
// (a table "inside SMRAM", flags saying locked in SMM or not locked at all), no record is made after SMM
// ready-to-lock and nothing is written through it: here it aims at the SMRAM copy of the table.
TEST_P(BootScriptTest, WithoutTheSmmInstanceAForgedBootTimeInstanceIsNeverUsed) {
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

// Without the PCD protocol every module keeps private instances; records still work in every phase.
TEST_P(BootScriptTest, WithoutThePcdProtocolTheModuleKeepsPrivateInstances) {
  PlatformOptions options;
  options.pcd = false;
  Boot(options);
  EXPECT_EQ(Record(0), EFI_SUCCESS);
  Lock();
  EXPECT_EQ(Record(0), EFI_SUCCESS);
  platform_->ExitBootServices();
  EXPECT_EQ(Record(0), EFI_SUCCESS);
  EXPECT_NE(FindLockBox(*platform_, gBootScriptTableLockBoxGuid), std::nullopt);
}

// After the lock a record is made only where the next resume will find it: when the table's LockBox entry
// was never saved (no SMRAM for its copy at DXE SMM ready-to-lock) every record is refused with
// EFI_NOT_FOUND and neither the table nor the instance changes.
TEST_P(BootScriptTest, AfterTheLockRecordsNeedTheTablesLockBoxEntry) {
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
TEST_P(BootScriptTest, WithoutThePcdProtocolOnlyTheSavedTableTakesRecordsAfterTheLock) {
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

// A module whose entry fails frees the instances it created and puts their build settings back to 0; a
// failing module that created nothing leaves the shared instances alone.
TEST_P(BootScriptTest, FailedModuleFreesOnlyTheInstancesItCreated) {
  EFI_SMM_SYSTEM_TABLE2* smst = platform_->Smst();
  static uint64_t marker = 0;
  const uint64_t boot_time = platform_->PcdGet(kBootTimePrivateDataToken);
  const uint64_t smm = platform_->PcdGet(kSmmPrivateDataToken);
  ASSERT_EQ(Record(0), EFI_SUCCESS);
  smst->SmmInstallConfigurationTable(smst, &kLockBoxProbeFailLoadGuid, &marker, 8);
  EXPECT_EQ(platform_->LoadModuleFile(GetParam(), s3sim_test::ProbePath(GetParam())), EFI_UNSUPPORTED);
  EXPECT_EQ(platform_->PcdGet(kBootTimePrivateDataToken), boot_time);
  EXPECT_EQ(platform_->PcdGet(kSmmPrivateDataToken), smm);
  EXPECT_EQ(Record(0), EFI_SUCCESS);

  probe_.reset();
  platform_.reset();
  platform_ = std::make_unique<Platform>();
  smst = platform_->Smst();
  smst->SmmInstallConfigurationTable(smst, &kLockBoxProbeFailLoadGuid, &marker, 8);
  EXPECT_EQ(platform_->LoadModuleFile(GetParam(), s3sim_test::ProbePath(GetParam())), EFI_UNSUPPORTED);
  EXPECT_EQ(platform_->PcdGet(kBootTimePrivateDataToken), 0u);
  EXPECT_EQ(platform_->PcdGet(kSmmPrivateDataToken), 0u);

  // The next module starts afresh, and the phases run without reaching the failed one's handlers.
  smst->SmmInstallConfigurationTable(smst, &kLockBoxProbeFailLoadGuid, nullptr, 0);
  probe_ = std::make_unique<Probe>(LoadProbe(*platform_, GetParam(), 0));
  EXPECT_NE(platform_->PcdGet(kBootTimePrivateDataToken), 0u);
  EXPECT_EQ(Record(0), EFI_SUCCESS);
  Lock();
  EXPECT_EQ(Record(0), EFI_SUCCESS);
  platform_->ExitBootServices();
  ExpectTableMatchesLockBox();
}

INSTANTIATE_TEST_SUITE_P(BothImages, BootScriptTest, ::testing::Values(ImageKind::kHost, ImageKind::kEfi),
                         [](const auto& info) { return std::string(s3sim::ImageKindName(info.param)); });

}  // namespace
