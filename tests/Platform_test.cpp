// SPDX-License-Identifier: BSD-2-Clause
// The host platform's own contract, where a fault would mislead every other suite: its fixed memory, the
// page allocator's limits, SMM protocol notifications and their cancel, the SMM configuration table,
// where a communication message is placed, the strict guard's edges, stand-ins for services it does not
// provide, and module loads that each get their own globals.
#include "sim/Platform.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace s3sim {
namespace {

constexpr EFI_GUID kTestProtocolGuid = {0x7c1f9a20, 0x3b44, 0x4d51, {0x8e, 0x60, 0x12, 0x9a, 0x4f, 0x0b, 0x6d, 0x01}};
constexpr EFI_STATUS kHandlerStatus = 0x5EA;  // a warning no service returns, to see it passed through
constexpr EFI_GUID kOtherProtocolGuid = {0x7c1f9a20, 0x3b44, 0x4d51, {0x8e, 0x60, 0x12, 0x9a, 0x4f, 0x0b, 0x6d, 0x02}};

bool Mapped(uint64_t address) {
  // msync fails with ENOMEM exactly when the page is not mapped.
  return msync(reinterpret_cast<void*>(address), kPageSize, MS_ASYNC) == 0 || errno != ENOMEM;
}

bool HasViolation(const Platform& platform, const std::string& text) {
  for (const std::string& violation : platform.Violations()) {
    if (violation.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The regions of a process's first platforms exist exactly while each does (from the fourth on the
// communication area is kept: see below), and a second Platform beside the first is refused
// before it could clash with the first one's fixed mappings.
TEST(PlatformMemoryTest, RegionsMapAndUnmapWithThePlatform) {
  const uint64_t regions[] = {kBootPagesBase, kSmramBase, kCommBase, kCommGuardPage};
  {
    Platform platform;
    for (uint64_t base : regions) {
      EXPECT_TRUE(Mapped(base)) << std::hex << base;
    }
    EXPECT_THROW(Platform second, std::logic_error);
    EXPECT_TRUE(Mapped(kSmramBase)) << "the refused second platform must leave the first one's memory alone";
  }
  for (uint64_t base : regions) {
    EXPECT_FALSE(Mapped(base)) << std::hex << base;
  }
  Platform again;  // the slot and the addresses are free again
  EXPECT_TRUE(again.Violations().empty());
}

// A process that goes on building platforms keeps one communication area from its fourth on, in shared
// memory: every platform still finds it all zero, whatever the one before left in it, and the access
// trap reaches it through the shared region's second mapping.
TEST(PlatformMemoryTest, KeptCommunicationAreaIsClearForEveryPlatform) {
  for (int round = 0; round < 6; ++round) {
    Platform platform;
    const auto* area = Phys<const volatile uint8_t>(kCommBase);
    bool zero = true;
    for (uint64_t i = 0; i < kCommSize; ++i) zero = zero && area[i] == 0;
    EXPECT_TRUE(zero) << "round " << round << ": the last platform's bytes are still in the area";
    std::memset(Phys<void>(kCommBase), 0xA5, kCommSize);
    if (round >= 3) EXPECT_NE(s3sim::AlwaysOpenAlias(kCommBase, kCommSize), nullptr) << "round " << round;
  }
}

// AllocateMaxAddress keeps the allocation's last byte at or below the limit, top-down otherwise; a limit
// below the arena cannot be met; a free with another page count than the allocation's is refused.
TEST(PlatformMemoryTest, BootPagesHonourTheLimitAndTheirCount) {
  Platform platform;
  EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
  const uint64_t limit = kBootPagesBase + kBootPagesSize / 2 + 0x123;  // not on a page boundary

  EFI_PHYSICAL_ADDRESS below = limit;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 3, &below), EFI_SUCCESS);
  EXPECT_LE(below + 3 * kPageSize - 1, limit);
  EXPECT_GT(below + 3 * kPageSize - 1, limit - kPageSize) << "the highest fit is the one a core hands out";

  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 1, &any), EFI_SUCCESS);
  EXPECT_GT(any, limit);

  EFI_PHYSICAL_ADDRESS too_low = kBootPagesBase - 1;
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &too_low), EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS taken = below;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &taken), EFI_NOT_FOUND);

  auto pages = platform.ModulePages(AllocationKind::kBootPages);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].address, below);
  EXPECT_EQ(pages[0].pages, 3u);
  EXPECT_TRUE(platform.Violations().empty());

  EXPECT_EQ(bs->FreePages(below, 2), EFI_NOT_FOUND);
  EXPECT_TRUE(HasViolation(platform, "freed 2 boot-service pages"));
  EXPECT_EQ(bs->FreePages(below, 3), EFI_SUCCESS);
  EXPECT_EQ(platform.ModulePages(AllocationKind::kBootPages).size(), 1u);
}

// Fault injection counts well-formed requests from the moment it is asked for.
TEST(PlatformMemoryTest, TheNthAllocationOfAKindFails) {
  Platform platform;
  EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  platform.FailAllocation(AllocationKind::kSmmPool, 2);
  void* block = nullptr;
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 72, &block), EFI_SUCCESS);
  EXPECT_TRUE(platform.InsideSmram(AddressOf(block), 72));
  EXPECT_EQ(AddressOf(block) % 8, 0u);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 72, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 72, &block), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmAllocatePool(EfiBootServicesData, 72, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.AllocationCount(AllocationKind::kSmmPool), 3u);
  EXPECT_EQ(platform.AllocationCount(AllocationKind::kSmmPages), 0u);
}

// SMM notifications: the callback runs inside SMM for every later installation of its GUID (none for
// what was installed before), and stops after the cancel; a second cancel finds nothing.
struct NotifyLog {
  Platform* platform = nullptr;
  std::vector<void*> interfaces;
  bool always_in_smm = true;
};
NotifyLog g_notify_log;

EFI_STATUS EFIAPI RecordNotify(CONST EFI_GUID*, VOID* interface, EFI_HANDLE) {
  g_notify_log.interfaces.push_back(interface);
  g_notify_log.always_in_smm = g_notify_log.always_in_smm && g_notify_log.platform->InSmm();
  return EFI_SUCCESS;
}

TEST(PlatformSmmCoreTest, ProtocolNotifyRunsForLaterInstallsUntilCancelled) {
  Platform platform;
  g_notify_log = {&platform, {}, true};
  EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  int before = 0, first = 0, second = 0, other = 0, after = 0;

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&handle, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &before),
            EFI_SUCCESS);
  VOID* registration = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kTestProtocolGuid, &RecordNotify, &registration), EFI_SUCCESS);
  for (void* interface : {static_cast<void*>(&first), static_cast<void*>(&second)}) {
    handle = nullptr;
    ASSERT_EQ(smst->SmmInstallProtocolInterface(&handle, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, interface),
              EFI_SUCCESS);
  }
  handle = nullptr;
  smst->SmmInstallProtocolInterface(&handle, &kOtherProtocolGuid, EFI_NATIVE_INTERFACE, &other);
  EXPECT_EQ(g_notify_log.interfaces, (std::vector<void*>{&first, &second}));
  EXPECT_TRUE(g_notify_log.always_in_smm);
  EXPECT_FALSE(platform.InSmm());

  VOID* wrong_guid = registration;
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&kOtherProtocolGuid, nullptr, &wrong_guid), EFI_NOT_FOUND);
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kTestProtocolGuid, nullptr, &registration), EFI_SUCCESS);
  handle = nullptr;
  smst->SmmInstallProtocolInterface(&handle, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &after);
  EXPECT_EQ(g_notify_log.interfaces.size(), 2u) << "a cancelled notification ran";
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&kTestProtocolGuid, nullptr, &registration), EFI_NOT_FOUND);

  VOID* found = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&kTestProtocolGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &before) << "LocateProtocol hands out the first installation";
  platform.FailLookup(kTestProtocolGuid);
  EXPECT_EQ(smst->SmmLocateProtocol(&kTestProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

// A boot-services protocol notification: the event's notify runs once per installation, outside SMM,
// and LocateProtocol with the registration hands out each new instance once; closing the event drops
// the registration.
struct EventLog {
  Platform* platform = nullptr;
  EFI_BOOT_SERVICES* bs = nullptr;
  void* registration = nullptr;
  std::vector<void*> located;
  int runs = 0;
  bool ran_in_smm = false;
};
EventLog g_event_log;

VOID EFIAPI LocateOnSignal(EFI_EVENT, VOID* context) {
  auto* log = static_cast<EventLog*>(context);
  ++log->runs;
  log->ran_in_smm = log->ran_in_smm || log->platform->InSmm();
  VOID* interface = nullptr;
  while (log->bs->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, log->registration, &interface) == EFI_SUCCESS) {
    log->located.push_back(interface);
  }
}

TEST(PlatformBootServicesTest, ProtocolNotifyEventsRunOutsideSmmUntilClosed) {
  Platform platform;
  EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
  g_event_log = {&platform, bs};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &LocateOnSignal, &g_event_log, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, event, &g_event_log.registration),
            EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(event), EFI_SUCCESS);  // as a library does once, to catch an earlier install
  EXPECT_EQ(g_event_log.runs, 1);
  EXPECT_TRUE(g_event_log.located.empty());

  platform.DxeSmmReadyToLock();
  EXPECT_EQ(g_event_log.runs, 2);
  EXPECT_EQ(g_event_log.located, std::vector<void*>{nullptr}) << "one new instance, with its NULL interface";
  EXPECT_FALSE(g_event_log.ran_in_smm);

  ASSERT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  platform.DxeSmmReadyToLock();
  EXPECT_EQ(g_event_log.runs, 2) << "a closed event's registration fired";
  EXPECT_TRUE(platform.Violations().empty());
  EXPECT_EQ(bs->SignalEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(HasViolation(platform, "signalled event"));
}

// The SMM configuration table: add, replace in place, remove closing the gap, and EFI_NOT_FOUND for
// removing an absent GUID; the SMST's count and array follow every step and the array is in SMRAM.
TEST(PlatformSmmCoreTest, ConfigurationTableAddReplaceRemove) {
  Platform platform;
  EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  int a = 0, b = 0, c = 0;
  struct Step {
    const EFI_GUID* guid;
    void* table;
    EFI_STATUS status;
    std::vector<void*> tables_after;  // VendorTable of every entry, in order
  };
  const Step steps[] = {
      {&kTestProtocolGuid, &a, EFI_SUCCESS, {&a}},
      {&kOtherProtocolGuid, &b, EFI_SUCCESS, {&a, &b}},
      {&kTestProtocolGuid, &c, EFI_SUCCESS, {&c, &b}},       // replaced where it stands
      {&kTestProtocolGuid, nullptr, EFI_SUCCESS, {&b}},      // removed, the other moves up
      {&kTestProtocolGuid, nullptr, EFI_NOT_FOUND, {&b}},    // already gone
      {nullptr, &a, EFI_INVALID_PARAMETER, {&b}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, step.guid, step.table, 8), step.status);
    ASSERT_EQ(smst->NumberOfTableEntries, step.tables_after.size());
    for (size_t i = 0; i < step.tables_after.size(); ++i) {
      EXPECT_EQ(smst->SmmConfigurationTable[i].VendorTable, step.tables_after[i]) << i;
    }
    EXPECT_TRUE(platform.InsideSmram(AddressOf(smst->SmmConfigurationTable),
                                     smst->NumberOfTableEntries * sizeof(EFI_CONFIGURATION_TABLE)));
  }
  // Growing past the first allocation keeps every entry.
  EFI_GUID guids[20];
  for (int i = 0; i < 20; ++i) {
    guids[i] = kTestProtocolGuid;
    guids[i].Data1 = 0x1000 + i;
    ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &guids[i], &guids[i], 16), EFI_SUCCESS);
  }
  ASSERT_EQ(smst->NumberOfTableEntries, 21u);
  EXPECT_EQ(smst->SmmConfigurationTable[0].VendorTable, &b);
  EXPECT_EQ(smst->SmmConfigurationTable[20].VendorTable, &guids[19]);
}

// Communication: the handler gets the data, flush against the guard page, and a length cell in SMRAM;
// the header sits right before the data. A handler that unregisters itself mid-call is safe, and
// afterwards the message finds no handler.
struct SeenMessage {
  uint64_t buffer = 0;
  uint64_t size_cell = 0;
  UINTN size = 0;
  EFI_HANDLE dispatch = nullptr;
};
SeenMessage g_seen;
EFI_SMM_SYSTEM_TABLE2* g_smst = nullptr;

EFI_STATUS EFIAPI RecordMessage(EFI_HANDLE dispatch, CONST VOID*, VOID* buffer, UINTN* size) {
  g_seen = {AddressOf(buffer), AddressOf(size), size != nullptr ? *size : 0, dispatch};
  return kHandlerStatus;
}

EFI_STATUS EFIAPI UnregisterSelf(EFI_HANDLE dispatch, CONST VOID*, VOID*, UINTN*) {
  return g_smst->SmiHandlerUnRegister(dispatch);
}

EFI_STATUS EFIAPI ReadOnePastTheMessage(EFI_HANDLE, CONST VOID*, VOID* buffer, UINTN* size) {
  volatile const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  return bytes[*size];
}

TEST(PlatformCommunicateTest, MessageEndsFlushAgainstTheGuardPage) {
  Platform platform;
  EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  g_smst = smst;
  EFI_HANDLE dispatch = nullptr;
  ASSERT_EQ(smst->SmiHandlerRegister(&RecordMessage, &kTestProtocolGuid, &dispatch), EFI_SUCCESS);

  SmiRequest request;
  request.guid = kTestProtocolGuid;
  request.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  SmiResult result = platform.Communicate(request);
  EXPECT_EQ(result.status, kHandlerStatus);
  EXPECT_EQ(result.handlers_called, 1u);
  EXPECT_EQ(g_seen.dispatch, dispatch);
  EXPECT_EQ(g_seen.buffer + request.data.size(), kCommGuardPage);
  EXPECT_EQ(std::memcmp(Phys<void>(g_seen.buffer), request.data.data(), request.data.size()), 0);
  EXPECT_EQ(g_seen.size, 13u);
  EXPECT_TRUE(platform.InsideSmram(g_seen.size_cell, sizeof(UINTN)));
  EXPECT_TRUE(platform.OutsideSmram(g_seen.buffer, g_seen.size));
  EFI_SMM_COMMUNICATE_HEADER header;
  std::memcpy(&header, Phys<void>(g_seen.buffer - SMM_COMMUNICATE_HEADER_SIZE), SMM_COMMUNICATE_HEADER_SIZE);
  EXPECT_EQ(std::memcmp(&header.HeaderGuid, &kTestProtocolGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(header.MessageLength, 13u);

  // A stated length that differs from the data reaches the handler as stated; NULL pointers as NULL.
  request.message_length = 4096;
  request.null_buffer = true;
  platform.Communicate(request);
  EXPECT_EQ(g_seen.size, 4096u);
  EXPECT_EQ(g_seen.buffer, 0u);

  smst->SmiHandlerUnRegister(dispatch);
  ASSERT_EQ(smst->SmiHandlerRegister(&UnregisterSelf, &kTestProtocolGuid, &dispatch), EFI_SUCCESS);
  EXPECT_EQ(platform.Communicate(request).status, EFI_SUCCESS);
  SmiResult none = platform.Communicate(request);
  EXPECT_EQ(none.status, EFI_NOT_FOUND);
  EXPECT_EQ(none.handlers_called, 0u);
  EXPECT_EQ(smst->SmiHandlerUnRegister(dispatch), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(platform.Violations().empty());
}

size_t g_handler_calls = 0;
EFI_HANDLE g_last_dispatch = nullptr;

EFI_STATUS EFIAPI CountCall(EFI_HANDLE, CONST VOID*, VOID*, UINTN*) {
  ++g_handler_calls;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CountAndUnregisterLast(EFI_HANDLE, CONST VOID*, VOID*, UINTN*) {
  ++g_handler_calls;
  return g_smst->SmiHandlerUnRegister(g_last_dispatch);
}

// The core takes the list of handlers to call before any runs; a list longer than it keeps on the stack
// must still call each once, and skip one that an earlier handler unregistered.
TEST(PlatformCommunicateTest, EveryHandlerOfALongListRunsOnceUnlessUnregisteredOnTheWay) {
  Platform platform;
  EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  g_smst = smst;
  g_handler_calls = 0;
  EFI_HANDLE dispatch = nullptr;
  ASSERT_EQ(smst->SmiHandlerRegister(&CountAndUnregisterLast, &kTestProtocolGuid, &dispatch), EFI_SUCCESS);
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(smst->SmiHandlerRegister(&CountCall, &kTestProtocolGuid, &g_last_dispatch), EFI_SUCCESS);
  }
  SmiRequest request;
  request.guid = kTestProtocolGuid;
  request.data = {1};
  const SmiResult result = platform.Communicate(request);
  EXPECT_EQ(result.handlers_called, 11u);
  EXPECT_EQ(g_handler_calls, 11u);
  EXPECT_TRUE(platform.Violations().empty());
}

// The read faults on the guard page, and the platform takes the fault: the request fails with what was
// read and where, the process goes on.
TEST(PlatformCommunicateTest, AReadOneBytePastTheMessageFaults) {
  Platform platform;
  EFI_HANDLE dispatch = nullptr;
  platform.Smst()->SmiHandlerRegister(&ReadOnePastTheMessage, &kTestProtocolGuid, &dispatch);
  SmiRequest request;
  request.guid = kTestProtocolGuid;
  request.data.assign(13, 0x5A);
  try {
    platform.Communicate(request);
    ADD_FAILURE() << "the read past the message did not fault";
  } catch (const s3sim::ModuleFaultError& error) {
    EXPECT_EQ(error.fault().address, kCommGuardPage);
    EXPECT_EQ(error.fault().access, s3sim::ModuleFault::Access::kRead);
    EXPECT_EQ(error.fault().memory, "in the communication area's guard page, where the page does not allow that access");
    EXPECT_EQ(error.fault().during, "an SMI handler");
  }
  EXPECT_FALSE(platform.InSmm());
}

// The strict guard refuses any range that shares a byte with SMRAM, including one that wraps; ranges
// that end right before SMRAM or start right after it pass. Refused ranges apply on top of any policy.
TEST(PlatformGuardTest, StrictPolicyAtOneByteOverlaps) {
  const uint64_t smram_end = kSmramBase + kSmramSize;
  struct Case {
    const char* what;
    uint64_t address;
    uint64_t length;
    EFI_STATUS strict;
    EFI_STATUS accept_all_with_refusal;
  };
  const uint64_t refused = kCommBase + 0x100;
  const Case cases[] = {
      {"ends on the byte before SMRAM", kSmramBase - 16, 16, EFI_SUCCESS, EFI_SUCCESS},
      {"ends on SMRAM's first byte", kSmramBase - 16, 17, EFI_ACCESS_DENIED, EFI_SUCCESS},
      {"SMRAM's last byte", smram_end - 1, 1, EFI_ACCESS_DENIED, EFI_SUCCESS},
      {"starts right after SMRAM", smram_end, 64, EFI_SUCCESS, EFI_SUCCESS},
      {"covers SMRAM", kSmramBase - 1, kSmramSize + 2, EFI_ACCESS_DENIED, EFI_SUCCESS},
      {"wraps past the top", ~uint64_t{0} - 7, 16, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"zero length just before SMRAM", kSmramBase - 1, 0, EFI_SUCCESS, EFI_SUCCESS},
      {"ends on the refused byte", refused - 8, 9, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"ends before the refused byte", refused - 8, 8, EFI_SUCCESS, EFI_SUCCESS},
  };
  for (GuardPolicy policy : {GuardPolicy::kStrict, GuardPolicy::kAcceptAll}) {
    PlatformOptions options;
    options.guard.policy = policy;
    options.guard.refuse = {{refused, 1}};
    Platform platform(options);
    VOID* interface = nullptr;
    ASSERT_EQ(platform.Smst()->SmmLocateProtocol(&gSmmBufferGuardProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    auto* guard = static_cast<SMM_BUFFER_GUARD_PROTOCOL*>(interface);
    for (const Case& c : cases) {
      EFI_STATUS expected = policy == GuardPolicy::kStrict ? c.strict : c.accept_all_with_refusal;
      EXPECT_EQ(guard->CheckRange(c.address, c.length), expected) << GuardPolicyName(policy) << ": " << c.what;
      EXPECT_EQ(guard->ValidateBuffer(Phys<void>(c.address), c.length), expected)
          << GuardPolicyName(policy) << ": " << c.what;
    }
    EXPECT_EQ(platform.GuardCalls().size(), 2 * std::size(cases));
  }
}

// The late guard is in the SMM database only once installed; the absent one never.
TEST(PlatformGuardTest, LateAndAbsentGuards) {
  for (GuardPolicy policy : {GuardPolicy::kLate, GuardPolicy::kAbsent}) {
    PlatformOptions options;
    options.guard.policy = policy;
    Platform platform(options);
    VOID* interface = nullptr;
    EXPECT_EQ(platform.Smst()->SmmLocateProtocol(&gSmmBufferGuardProtocolGuid, nullptr, &interface), EFI_NOT_FOUND);
    if (policy == GuardPolicy::kLate) {
      platform.InstallLateGuard();
      EXPECT_EQ(platform.Smst()->SmmLocateProtocol(&gSmmBufferGuardProtocolGuid, nullptr, &interface), EFI_SUCCESS);
      EXPECT_THROW(platform.InstallLateGuard(), std::logic_error);
    } else {
      EXPECT_THROW(platform.InstallLateGuard(), std::logic_error);
    }
  }
}

// Every slot the platform does not provide answers EFI_UNSUPPORTED and names itself in the violations.
TEST(PlatformStandInTest, UnprovidedServicesAreReported) {
  Platform platform;
  EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
  EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  VOID* interface = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  auto* access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(interface);
  ASSERT_EQ(bs->LocateProtocol(&gPcdProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  auto* pcd = static_cast<PCD_PROTOCOL*>(interface);
  using Untyped = EFI_STATUS(EFIAPI*)();
  struct Case {
    void* slot;
    const char* name;
  };
  const Case cases[] = {
      {bs->Stall, "EFI_BOOT_SERVICES.Stall"},
      {bs->LocateHandleBuffer, "EFI_BOOT_SERVICES.LocateHandleBuffer"},
      {reinterpret_cast<void*>(bs->RaiseTPL), "EFI_BOOT_SERVICES.RaiseTPL"},
      {reinterpret_cast<void*>(smst->SmmIo.Mem.Read), "EFI_SMM_SYSTEM_TABLE2.SmmIo.Mem.Read"},
      {reinterpret_cast<void*>(smst->SmmStartupThisAp), "EFI_SMM_SYSTEM_TABLE2.SmmStartupThisAp"},
      {reinterpret_cast<void*>(smst->SmmLocateHandle), "EFI_SMM_SYSTEM_TABLE2.SmmLocateHandle"},
      {reinterpret_cast<void*>(access->Open), "EFI_SMM_ACCESS2_PROTOCOL.Open"},
      {reinterpret_cast<void*>(access->Lock), "EFI_SMM_ACCESS2_PROTOCOL.Lock"},
      {pcd->Get32, "PCD_PROTOCOL.Get32"},
      {pcd->SetPtr, "PCD_PROTOCOL.SetPtr"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.slot, nullptr) << c.name;
    EXPECT_EQ(reinterpret_cast<Untyped>(c.slot)(), EFI_UNSUPPORTED) << c.name;
    EXPECT_TRUE(HasViolation(platform, std::string("module called ") + c.name + ", which this platform does not provide"))
        << c.name;
  }
  EXPECT_EQ(platform.Violations().size(), std::size(cases));
  EXPECT_EQ(bs->Reserved, nullptr);
}

// SMM base answers from the processor's mode; SMM access reports the whole SMRAM region and asks for
// room when the caller's is short.
EFI_SMM_BASE2_PROTOCOL* g_smm_base = nullptr;
EFI_STATUS g_smst_status_in_smm = EFI_SUCCESS;
EFI_STATUS EFIAPI AskSmmBase(EFI_HANDLE, CONST VOID*, VOID*, UINTN*) {
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  g_smst_status_in_smm = g_smm_base->GetSmstLocation(g_smm_base, &smst);
  return smst == g_smst ? EFI_SUCCESS : EFI_NOT_FOUND;
}

TEST(PlatformProtocolTest, SmmBaseAndSmmAccessAnswerByMode) {
  {
    Platform platform;
    EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
    g_smst = platform.Smst();
    VOID* interface = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    g_smm_base = static_cast<EFI_SMM_BASE2_PROTOCOL*>(interface);
    BOOLEAN in_smm = TRUE;
    EXPECT_EQ(g_smm_base->InSmm(g_smm_base, &in_smm), EFI_SUCCESS);
    EXPECT_EQ(in_smm, FALSE);
    EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
    EXPECT_EQ(g_smm_base->GetSmstLocation(g_smm_base, &smst), EFI_UNSUPPORTED);
    EFI_HANDLE dispatch = nullptr;
    g_smst->SmiHandlerRegister(&AskSmmBase, &kTestProtocolGuid, &dispatch);
    EXPECT_EQ(platform.CallHandlers(kTestProtocolGuid, nullptr, nullptr).status, EFI_SUCCESS);
    EXPECT_EQ(g_smst_status_in_smm, EFI_SUCCESS);

    ASSERT_EQ(bs->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    auto* access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(interface);
    UINTN size = 0;
    EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof(EFI_SMRAM_DESCRIPTOR));
    EFI_SMRAM_DESCRIPTOR map{};
    EXPECT_EQ(access->GetCapabilities(access, &size, &map), EFI_SUCCESS);
    EXPECT_EQ(map.PhysicalStart, kSmramBase);
    EXPECT_EQ(map.CpuStart, kSmramBase);
    EXPECT_EQ(map.PhysicalSize, kSmramSize);
    EXPECT_EQ(map.RegionState & EFI_SMRAM_LOCKED, 0u);
    platform.DxeSmmReadyToLock();
    access->GetCapabilities(access, &size, &map);
    EXPECT_EQ(map.RegionState, EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE);
  }
  // Left out by the options, they are simply not in the database.
  PlatformOptions without;
  without.smm_base = false;
  without.smm_access = false;
  without.pcd = false;
  Platform platform(without);
  EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
  VOID* interface = nullptr;
  for (const EFI_GUID* guid : {&gEfiSmmBase2ProtocolGuid, &gEfiSmmAccess2ProtocolGuid, &gPcdProtocolGuid}) {
    EXPECT_EQ(bs->LocateProtocol(guid, nullptr, &interface), EFI_NOT_FOUND);
  }
}

// Each load of the host module is a private copy: its own mapping, so its own globals, at its own
// addresses, none of them shared with another load.
TEST(PlatformModuleTest, TwoHostLoadsHaveSeparateGlobals) {
  std::unique_ptr<ModuleImage> first = LoadHostModule(DefaultHostModulePath());
  std::unique_ptr<ModuleImage> second = LoadHostModule(DefaultHostModulePath());
  EXPECT_NE(reinterpret_cast<void*>(first->Entry()), reinterpret_cast<void*>(second->Entry()));
  auto ranges_a = first->HostRanges();
  auto ranges_b = second->HostRanges();
  ASSERT_FALSE(ranges_a.empty());
  ASSERT_FALSE(ranges_b.empty());
  for (const auto& a : ranges_a) {
    for (const auto& b : ranges_b) {
      EXPECT_TRUE(a.address + a.length <= b.address || b.address + b.length <= a.address);
    }
  }
  EXPECT_THROW(LoadHostModule("/nonexistent/module.so"), ImageLoadError);
}

// Both images load inside SMM, register their handler and call nothing the platform lacks.
class PlatformImageTest : public ::testing::TestWithParam<ImageKind> {};

TEST_P(PlatformImageTest, LoadsAndRegistersItsHandler) {
  Platform platform;
  EXPECT_EQ(platform.LoadModule(GetParam()), EFI_SUCCESS);
  EXPECT_EQ(platform.LoadModule(GetParam()), EFI_SUCCESS);
  EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 2u);
  ASSERT_EQ(platform.Modules().size(), 2u);
  EXPECT_EQ(platform.Modules()[0].kind, GetParam());
  EXPECT_FALSE(platform.InSmm());
  EXPECT_TRUE(platform.Violations().empty()) << platform.Violations().front();
}

INSTANTIATE_TEST_SUITE_P(BothImages, PlatformImageTest, ::testing::Values(ImageKind::kHost, ImageKind::kEfi),
                         [](const auto& info) { return std::string(ImageKindName(info.param)); });

}  // namespace
}  // namespace s3sim
