// SPDX-License-Identifier: BSD-2-Clause
// Start-up of the driver image: the initialiser chain, the driver entry and, after a failed entry, the
// tear-down chain, on both images.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "tests/DriverTestSupport.h"

namespace {

using drivertest::DriverTest;
using drivertest::MakeCommand;
using s3sim::GuardPolicy;
using s3sim::Platform;
using s3sim::PlatformOptions;

bool GuidEquals(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

bool LockBoxContextPublished(Platform& platform) {
  const EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    if (GuidEquals(smst->SmmConfigurationTable[i].VendorGuid, gEfiSmmLockBoxCommunicationGuid)) {
      return true;
    }
  }
  return false;
}

// Wraps platform services to make the driver entry's own calls fail. The guard lookup is the last
// initialiser, so a call of GetSmstLocation after it can only come from the driver entry.
struct ServiceFaults {
  static inline EFI_SMM_GET_SMST_LOCATION2 get_smst_location = nullptr;
  static inline EFI_LOCATE_PROTOCOL smm_locate_protocol = nullptr;
  static inline bool initialisers_done = false;

  static EFI_STATUS EFIAPI GetSmstLocationAfterInitialisers(CONST EFI_SMM_BASE2_PROTOCOL* self,
                                                            EFI_SMM_SYSTEM_TABLE2** smst) {
    if (initialisers_done) return EFI_DEVICE_ERROR;
    return get_smst_location(self, smst);
  }
  static EFI_STATUS EFIAPI SmmLocateProtocolNotingGuard(CONST EFI_GUID* protocol, VOID* registration,
                                                         VOID** interface) {
    if (GuidEquals(*protocol, gSmmBufferGuardProtocolGuid)) initialisers_done = true;
    return smm_locate_protocol(protocol, registration, interface);
  }
  static EFI_STATUS EFIAPI RefuseHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2, CONST EFI_GUID*, EFI_HANDLE*) {
    return EFI_OUT_OF_RESOURCES;
  }

  static void FailDriverGetSmstLocation(Platform& platform) {
    EFI_SMM_BASE2_PROTOCOL* smm_base = nullptr;
    ASSERT_EQ(platform.SystemTable()->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                                                   reinterpret_cast<VOID**>(&smm_base)),
              EFI_SUCCESS);
    initialisers_done = false;
    get_smst_location = smm_base->GetSmstLocation;
    smm_base->GetSmstLocation = GetSmstLocationAfterInitialisers;
    smm_locate_protocol = platform.Smst()->SmmLocateProtocol;
    platform.Smst()->SmmLocateProtocol = SmmLocateProtocolNotingGuard;
  }
  static void FailHandlerRegister(Platform& platform) {
    platform.Smst()->SmiHandlerRegister = RefuseHandlerRegister;
  }
};

class DriverStartupTest : public DriverTest {};

// The driver entry succeeds: its status is the image's, the handler is live and no library was torn down.
TEST_P(DriverStartupTest, SuccessfulEntryKeepsEverythingSetUp) {
  Platform& platform = MakePlatform();
  EXPECT_EQ(platform.LoadModule(GetParam()), EFI_SUCCESS);
  EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 1u);
  EXPECT_NE(platform.PcdGet(s3sim::kPcdTokenBootScriptPrivateData), 0u);
  EXPECT_NE(platform.PcdGet(s3sim::kPcdTokenBootScriptPrivateSmmData), 0u);
  EXPECT_TRUE(LockBoxContextPublished(platform));
}

// Each failure of the driver entry: the tear-down runs (the private data instances are freed and their
// settings cleared, the LockBox context is withdrawn) and the image returns the entry's status.
TEST_P(DriverStartupTest, FailedEntryTearsDownAndReturnsItsStatus) {
  struct Case {
    const char* name;
    PlatformOptions options;
    void (*inject)(Platform&);
    EFI_STATUS expected;
  };
  const Case cases[] = {
      // The lookup's own status comes back. Without SMM base gSmst stays NULL as well, so the tear-down
      // must undo only what the initialisers could set up.
      {"SmmBaseMissing", {.smm_base = false}, nullptr, EFI_NOT_FOUND},
      // Whatever status the lookup fails with is the one that comes back.
      {"SmmBaseLookupDenied",
       {},
       [](Platform& platform) { platform.FailLookup(gEfiSmmBase2ProtocolGuid, EFI_ACCESS_DENIED); },
       EFI_ACCESS_DENIED},
      {"GetSmstLocationFails", {}, ServiceFaults::FailDriverGetSmstLocation, EFI_UNSUPPORTED},
      {"SmiHandlerRegisterFails", {}, ServiceFaults::FailHandlerRegister, EFI_OUT_OF_RESOURCES},
      // No SMRAM snapshot block (the first SMM pool block is its): the release has nothing to free and
      // must not read descriptors through the missing block.
      {"SmiHandlerRegisterFailsWithoutSnapshot",
       {},
       [](Platform& platform) {
         platform.FailAllocation(s3sim::AllocationKind::kSmmPool, 1);
         ServiceFaults::FailHandlerRegister(platform);
       },
       EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform& platform = MakePlatform(c.options);
    if (c.inject != nullptr) c.inject(platform);

    EXPECT_EQ(platform.LoadModule(GetParam()), c.expected);
    EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 0u);
    EXPECT_EQ(platform.PcdGet(s3sim::kPcdTokenBootScriptPrivateData), 0u);
    EXPECT_EQ(platform.PcdGet(s3sim::kPcdTokenBootScriptPrivateSmmData), 0u);
    EXPECT_FALSE(LockBoxContextPublished(platform));
  }
}

// A copy of the library told by SMM base that it runs outside SMM keeps to the boot-time instance: it
// creates no SMM instance and registers nothing with the SMM core.
TEST_P(DriverStartupTest, LibraryOutsideSmmCreatesNoSmmInstance) {
  Platform& platform = MakePlatform();
  EFI_SMM_BASE2_PROTOCOL* smm_base = nullptr;
  ASSERT_EQ(platform.SystemTable()->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                                                 reinterpret_cast<VOID**>(&smm_base)),
            EFI_SUCCESS);
  smm_base->InSmm = [](CONST EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* in_smram) EFIAPI -> EFI_STATUS {
    *in_smram = FALSE;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(platform.LoadModule(GetParam()), EFI_SUCCESS);
  EXPECT_NE(platform.PcdGet(s3sim::kPcdTokenBootScriptPrivateData), 0u);
  EXPECT_EQ(platform.PcdGet(s3sim::kPcdTokenBootScriptPrivateSmmData), 0u);
}

// The guard is looked up once, at load: absent then, every request is refused even after it appears.
TEST_P(DriverStartupTest, GuardMissingAtLoadIsNeverUsed) {
  for (GuardPolicy policy : {GuardPolicy::kAbsent, GuardPolicy::kLate}) {
    SCOPED_TRACE(s3sim::GuardPolicyName(policy));
    Platform& platform = LoadedPlatform({.guard = {.policy = policy}});
    EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 1u);
    if (policy == GuardPolicy::kLate) platform.InstallLateGuard();

    EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, drivertest::kBridge,
                                               drivertest::kController)).status,
              EFI_SUCCESS);
    // Not even "UREG" gets through.
    EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureUreg, {}, {})).status, EFI_SUCCESS);
    EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 1u);
    EXPECT_TRUE(drivertest::TableRecords(platform).empty());
    EXPECT_TRUE(platform.GuardCalls().empty());
  }
}

// Initialisers that fail do not stop the load: the later ones run and the driver works. "UREG" reaching
// the guard and removing the handler shows the guard lookup ran after the failure.
TEST_P(DriverStartupTest, FailedInitialiserDoesNotStopTheLoad) {
  struct Case {
    const char* name;
    PlatformOptions options;
    std::optional<s3sim::AllocationKind> failed;  // the first module allocation of this kind fails
  };
  const Case cases[] = {
      // The first boot-service pages a module asks for are the boot-time private data's.
      {"BootScriptInstanceAllocation", {}, s3sim::AllocationKind::kBootPages},
      // The first SMM pool block is the SMRAM snapshot's.
      {"SmramSnapshotAllocation", {}, s3sim::AllocationKind::kSmmPool},
      {"SmmAccessMissing", {.smm_access = false}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform& platform = MakePlatform(c.options);
    if (c.failed) platform.FailAllocation(*c.failed, 1);
    EXPECT_EQ(platform.LoadModule(GetParam()), EFI_SUCCESS);
    ASSERT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 1u);
    EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureUreg, {}, {})).status, EFI_SUCCESS);
    EXPECT_EQ(platform.GuardCalls().size(), 1u);
    EXPECT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, DriverStartupTest, testing::ValuesIn(drivertest::kBothImages),
                         drivertest::ImageName);

}  // namespace
