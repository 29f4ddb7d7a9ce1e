// SPDX-License-Identifier: BSD-2-Clause
// A fault in code the platform calls as module code, at every kind of call and at one call nested inside
// another (a handler whose service call runs a notification that faults): the outermost platform call
// fails with ModuleFaultError naming the fault, the platform is back out of SMM with SMRAM closed again,
// and every later call into module code fails with the same fault. The end-to-end case, the driver itself
// faulting under s3sim, is in S3simCli_test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Guids.h"
#include "Protocol/SmmSxDispatch2.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"

namespace {

using s3sim::ModuleFault;
using s3sim::ModuleFaultError;
using s3sim::Platform;

constexpr EFI_GUID kFaultGuid = {0x3d0c6a51, 0x94e2, 0x4b7f, {0xa1, 0x3c, 0x5e, 0x80, 0x27, 0xd4, 0x19, 0x6b}};
constexpr uint64_t kUnmapped = 0x40000000;  // between the communication area and the PCI Express window

EFI_SMM_SYSTEM_TABLE2* g_smst = nullptr;
EFI_BOOT_SERVICES* g_bs = nullptr;
EFI_EVENT g_event = nullptr;

uint8_t ReadUnmapped() { return *s3sim::Phys<volatile uint8_t>(kUnmapped); }

EFI_STATUS EFIAPI FaultingHandler(EFI_HANDLE, CONST VOID*, VOID*, UINTN*) { return ReadUnmapped(); }
EFI_STATUS EFIAPI FaultingNotify(CONST EFI_GUID*, VOID*, EFI_HANDLE) { return ReadUnmapped(); }
VOID EFIAPI FaultingEvent(EFI_EVENT, VOID*) { ReadUnmapped(); }

// Handlers that reach the faulting code through a service of the platform.
EFI_STATUS EFIAPI InstallsNotifiedProtocol(EFI_HANDLE, CONST VOID*, VOID*, UINTN*) {
  EFI_HANDLE handle = nullptr;
  return g_smst->SmmInstallProtocolInterface(&handle, &kFaultGuid, EFI_NATIVE_INTERFACE, nullptr);
}
EFI_STATUS EFIAPI SignalsEvent(EFI_HANDLE, CONST VOID*, VOID*, UINTN*) { return g_bs->SignalEvent(g_event); }

struct Case {
  const char* during;
  void (*arm)(Platform& platform);
  bool by_s3_entry;  // the fault comes at S3 entry; otherwise at an SMI
};

void RegisterHandler(Platform& platform, EFI_SMM_HANDLER_ENTRY_POINT2 handler) {
  EFI_HANDLE dispatch = nullptr;
  ASSERT_EQ(platform.Smst()->SmiHandlerRegister(handler, &kFaultGuid, &dispatch), EFI_SUCCESS);
}

const Case kCases[] = {
    {"an SMI handler", [](Platform& platform) { RegisterHandler(platform, &FaultingHandler); }, false},
    {"an SMM notification",
     [](Platform& platform) {
       VOID* registration = nullptr;
       ASSERT_EQ(g_smst->SmmRegisterProtocolNotify(&kFaultGuid, &FaultingNotify, &registration), EFI_SUCCESS);
       RegisterHandler(platform, &InstallsNotifiedProtocol);
     },
     false},
    {"a boot-services event notification",
     [](Platform& platform) {
       ASSERT_EQ(g_bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &FaultingEvent, nullptr, &g_event), EFI_SUCCESS);
       RegisterHandler(platform, &SignalsEvent);
     },
     false},
    {"an Sx dispatch handler",
     [](Platform&) {
       EFI_SMM_SX_DISPATCH2_PROTOCOL* sx = nullptr;
       ASSERT_EQ(g_smst->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, nullptr, reinterpret_cast<VOID**>(&sx)),
                 EFI_SUCCESS);
       EFI_SMM_SX_REGISTER_CONTEXT context{SxS3, SxEntry};
       EFI_HANDLE dispatch = nullptr;
       ASSERT_EQ(sx->Register(sx, &FaultingHandler, &context, &dispatch), EFI_SUCCESS);
     },
     true},
};

TEST(ModuleFaultTest, EveryCallIntoModuleCodeEndsInTheFaultAndLeavesThePlatformInOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.during);
    Platform platform;
    g_smst = platform.Smst();
    g_bs = platform.SystemTable()->BootServices;
    c.arm(platform);
    platform.EndOfDxe();
    platform.DxeSmmReadyToLock();
    platform.SmmReadyToLock();

    auto trigger = [&] {
      if (c.by_s3_entry) {
        platform.S3Entry();
      } else {
        s3sim::SmiRequest request;
        request.guid = kFaultGuid;
        request.data.assign(4, 0);
        platform.Communicate(request);
      }
    };
    try {
      trigger();
      ADD_FAILURE() << "no fault was reported";
    } catch (const ModuleFaultError& error) {
      const ModuleFault& fault = error.fault();
      EXPECT_EQ(fault.during, c.during);
      EXPECT_EQ(fault.address, kUnmapped);
      EXPECT_EQ(fault.access, ModuleFault::Access::kRead);
      EXPECT_EQ(fault.memory, "where no memory is mapped");
      EXPECT_EQ(std::string(error.what()).rfind("a fault in module code during " + std::string(c.during) +
                                                    ": the instruction at 0x",
                                                0),
                0u)
          << error.what();
    }
    ASSERT_TRUE(platform.Fault().has_value());
    EXPECT_FALSE(platform.InSmm());
    EXPECT_TRUE(platform.Violations().empty()) << testing::PrintToString(platform.Violations());

    // SMRAM is closed again: a read from here is a breach.
    (void)*s3sim::Phys<volatile uint64_t>(s3sim::AddressOf(platform.Smst()));
    EXPECT_EQ(platform.Violations().size(), 1u);

    // The platform stopped at the fault.
    try {
      trigger();
      ADD_FAILURE() << "a call into module code ran after the fault";
    } catch (const ModuleFaultError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("the platform stopped at a fault in module code", 0), 0u)
          << error.what();
    }
  }
}

// With faults not taken (a fuzz harness's choice) the fault goes on to the handler that was there before
// the platform's: the sanitizer's report, or the default action.
TEST(ModuleFaultDeathTest, NotTakenTheFaultEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        s3sim::PlatformOptions options;
        options.take_module_faults = false;
        Platform platform(options);
        RegisterHandler(platform, &FaultingHandler);
        s3sim::SmiRequest request;
        request.guid = kFaultGuid;
        platform.Communicate(request);
      },
      "");
}

}  // namespace
