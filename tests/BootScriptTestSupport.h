// SPDX-License-Identifier: BSD-2-Clause
// The boot-script suites' fixture (tests/BootScript*_test.cpp, one per phase): the S3 boot-script library
// driven through the real platform, records made by the probe module, read back by their published layout
// from the table, the shared private data and the LockBox, and replayed by the platform's resume path.
// Both images.
#ifndef SATA_S3_TESTS_BOOT_SCRIPT_TEST_SUPPORT_H_
#define SATA_S3_TESTS_BOOT_SCRIPT_TEST_SUPPORT_H_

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

namespace boot_script_test {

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

inline uint32_t Read32(uint64_t address) {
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

inline std::vector<std::string> Names(const std::vector<EFI_GUID>& guids) {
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

}  // namespace boot_script_test

#endif  // SATA_S3_TESTS_BOOT_SCRIPT_TEST_SUPPORT_H_
