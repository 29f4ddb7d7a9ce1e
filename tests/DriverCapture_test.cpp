// SPDX-License-Identifier: BSD-2-Clause
// The capture: which registers an "AHCI" or "IDE0" request records, where, in which order and with which
// bytes, for both save types, on both images.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "sim/probe/TableAgreement.h"
#include "tests/DriverTestSupport.h"
#include "tests/hooks/DriverTestSaveHook.h"

namespace {

using drivertest::Concat;
using drivertest::Contents;
using drivertest::DriverTest;
using drivertest::ExpectedRecords;
using drivertest::kAbsent;
using drivertest::kAhciTable;
using drivertest::kBridge;
using drivertest::kBridgeTable;
using drivertest::kController;
using drivertest::kIdeTable;
using drivertest::MakeCommand;
using drivertest::ProgramRegisters;
using drivertest::RecordContents;
using drivertest::TableRecords;
using s3sim::GuardPolicy;
using s3sim::PciDeviceKind;
using s3sim::PciLocation;
using s3sim::Platform;

class DriverCaptureTest : public DriverTest {
 protected:
  // The bridge and the controller with every recorded register holding a distinct value.
  Platform& ProgrammedPlatform(s3sim::PlatformOptions options = {}) {
    Platform& platform = LoadedPlatform(std::move(options));
    ProgramRegisters(platform, kBridge, kBridgeTable);
    ProgramRegisters(platform, kBridge, kIdeTable);  // "IDE0" reads its table at the bridge location
    ProgramRegisters(platform, kBridge, kBridgeTable);
    ProgramRegisters(platform, kController, kAhciTable);
    return platform;
  }

  // Bytes the locked table can still take, its terminate record aside.
  static uint64_t RoomLeft(Platform& platform) {
    const std::optional<s3sim::ScriptInstanceView> smm = s3sim::ReadScriptInstance(platform, true);
    EXPECT_TRUE(smm && smm->smm_locked && smm->table_base != 0);
    return smm ? uint64_t{smm->pages} * s3sim::kPageSize - smm->table_length - sizeof(s3sim::BootScriptTerminateLayout) : 0;
  }

  // Brings the room of the locked table down to `room` bytes with requests of the driver itself: "IDE0"
  // (the bridge and IDE tables), and "AHCI" with the bridge alone or the controller alone, whose sizes
  // share no divisor, so that any room far enough below the allocation can be reached.
  void FillLockedTableTo(Platform& platform, uint64_t room) {
    auto bytes = [&](uint32_t signature, PciLocation bridge, PciLocation controller) {
      uint64_t total = 0;
      for (const RecordContents& r : ExpectedRecords(platform, MakeCommand(signature, bridge, controller))) {
        total += 19 + r.data.size();
      }
      return total;
    };
    const uint64_t ide = bytes(s3sim::kSignatureIde0, kBridge, kAbsent);
    const uint64_t bridge_alone = bytes(s3sim::kSignatureAhci, kBridge, kAbsent);
    const uint64_t controller_alone = bytes(s3sim::kSignatureAhci, kAbsent, kController);
    auto send = [&](uint32_t signature, PciLocation bridge, PciLocation controller, uint64_t times) {
      for (uint64_t i = 0; i < times; ++i) {
        ASSERT_EQ(platform.SendCommand(MakeCommand(signature, bridge, controller)).status, EFI_SUCCESS);
      }
    };
    const uint64_t left = RoomLeft(platform);
    ASSERT_GE(left, room + bridge_alone * controller_alone);
    uint64_t to_fill = left - room;
    // Leave at least bridge_alone * controller_alone for the two small requests: every sum that large is
    // one of them.
    const uint64_t ide_requests = (to_fill - bridge_alone * controller_alone) / ide;
    ASSERT_NO_FATAL_FAILURE(send(s3sim::kSignatureIde0, kBridge, kAbsent, ide_requests));
    to_fill -= ide_requests * ide;
    uint64_t bridge_requests = 0;
    while ((to_fill - bridge_requests * bridge_alone) % controller_alone != 0) ++bridge_requests;
    ASSERT_NO_FATAL_FAILURE(send(s3sim::kSignatureAhci, kBridge, kAbsent, bridge_requests));
    ASSERT_NO_FATAL_FAILURE(send(s3sim::kSignatureAhci, kAbsent, kController,
                                 (to_fill - bridge_requests * bridge_alone) / controller_alone));
    ASSERT_EQ(RoomLeft(platform), room);
  }

  std::vector<RecordContents> AhciRequestRecords(Platform& platform, uint8_t save_type = 1) {
    return ExpectedRecords(platform, MakeCommand(s3sim::kSignatureAhci, kBridge, kController, save_type));
  }
};

// "AHCI": the bridge's six registers, then the controller's three, each one record with the register's
// boot-script PCI address, its width code, a count of 1 and exactly its bytes.
TEST_P(DriverCaptureTest, AhciRecordsBridgeThenControllerInTableOrder) {
  Platform& platform = ProgrammedPlatform();
  EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kController)).status, EFI_SUCCESS);
  EXPECT_EQ(Contents(TableRecords(platform)), AhciRequestRecords(platform));
}

// "IDE0": the bridge's and the IDE table's records, the IDE table read and recorded at the bridge
// location, not the controller's.
TEST_P(DriverCaptureTest, IdeRecordsItsTableAtTheBridgeLocation) {
  Platform& platform = ProgrammedPlatform();
  EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureIde0, kBridge, kController)).status, EFI_SUCCESS);
  const std::vector<RecordContents> expected =
      ExpectedRecords(platform, MakeCommand(s3sim::kSignatureIde0, kBridge, kController));
  ASSERT_EQ(expected.size(), drivertest::kIdeRecords);
  for (size_t i = kBridgeTable.size(); i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].address >> 8,
              (uint64_t{kBridge.bus} << 16) | (uint64_t{kBridge.device} << 8) | kBridge.function) << i;
  }
  EXPECT_EQ(Contents(TableRecords(platform)), expected);
}

// A location with 0xFF in any byte is absent: the work that needs it is skipped and the request still
// succeeds. "IDE0" never tests the controller location.
TEST_P(DriverCaptureTest, AbsentLocationsSkipTheirTables) {
  struct Case {
    const char* name;
    uint32_t signature;
    PciLocation bridge;
    PciLocation controller;
    size_t records;
  };
  const Case cases[] = {
      {"AhciBridgeBusAbsent", s3sim::kSignatureAhci, {0xFF, 0x1C, 0x00}, kController, kAhciTable.size()},
      {"AhciBridgeDeviceAbsent", s3sim::kSignatureAhci, {0x00, 0xFF, 0x00}, kController, kAhciTable.size()},
      {"AhciBridgeFunctionAbsent", s3sim::kSignatureAhci, {0x00, 0x1C, 0xFF}, kController, kAhciTable.size()},
      {"AhciControllerAbsent", s3sim::kSignatureAhci, kBridge, {0x02, 0x00, 0xFF}, kBridgeTable.size()},
      {"AhciBothAbsent", s3sim::kSignatureAhci, kAbsent, kAbsent, 0},
      {"IdeBridgeAbsent", s3sim::kSignatureIde0, {0x00, 0xFF, 0x00}, kController, 0},
      {"IdeControllerAbsent", s3sim::kSignatureIde0, kBridge, kAbsent, drivertest::kIdeRecords},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform& platform = ProgrammedPlatform();
    EXPECT_EQ(platform.SendCommand(MakeCommand(c.signature, c.bridge, c.controller)).status, EFI_SUCCESS);
    const std::vector<RecordContents> expected = ExpectedRecords(platform, MakeCommand(c.signature, c.bridge, c.controller));
    EXPECT_EQ(expected.size(), c.records);
    EXPECT_EQ(Contents(TableRecords(platform)), expected);
  }
}

// Device 0x21 function 9 on bus 3: the window decodes only 5 device and 3 function bits, so the registers
// are read at device 1 function 1. As save type 1 the records would carry 0x21 and 9 whole, which no resume
// can replay: the library refuses each of them, the request answers EFI_INVALID_PARAMETER, and the records
// at the other location are made as ever. Save type 2 records the window address the capture read and
// succeeds. The controller location of "IDE0" reaches the hooks alone and plays no part.
TEST_P(DriverCaptureTest, OversizedDeviceOrFunctionIsMaskedInTheWindowAndRefusedAsConfigurationWrites) {
  struct Case {
    const char* name;
    uint32_t signature;
    PciLocation bridge;
    PciLocation controller;
    uint8_t save_type;
    EFI_STATUS status;
    uint64_t first_address;  // of the first record made, worked out by hand
  };
  const Case cases[] = {
      {"AhciControllerDeviceAndFunction", s3sim::kSignatureAhci, kAbsent, {0x03, 0x21, 0x09}, 1,
       EFI_INVALID_PARAMETER, 0},
      {"AhciControllerDeviceOnly", s3sim::kSignatureAhci, kAbsent, {0x03, 0x21, 0x01}, 1, EFI_INVALID_PARAMETER, 0},
      {"AhciControllerFunctionOnly", s3sim::kSignatureAhci, kAbsent, {0x03, 0x01, 0x09}, 1, EFI_INVALID_PARAMETER, 0},
      {"AhciBridgeOnly", s3sim::kSignatureAhci, {0x00, 0x3C, 0x08}, kController, 1, EFI_INVALID_PARAMETER,
       0x02000092},
      {"AhciControllerAfterAGoodBridge", s3sim::kSignatureAhci, kBridge, {0x03, 0x21, 0x09}, 1, EFI_INVALID_PARAMETER,
       0x001C001C},
      {"IdeBridge", s3sim::kSignatureIde0, {0x00, 0x3C, 0x00}, kAbsent, 1, EFI_INVALID_PARAMETER, 0},
      {"AhciMemoryWrites", s3sim::kSignatureAhci, {0x00, 0x3C, 0x08}, {0x03, 0x21, 0x09}, 2, EFI_SUCCESS,
       0x600E001C},
      {"IdeControllerReachesOnlyTheHooks", s3sim::kSignatureIde0, kBridge, {0x03, 0x21, 0x09}, 1, EFI_SUCCESS,
       0x001C001C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform& platform = ProgrammedPlatform();
    platform.Pci().Attach({0x03, 0x01, 0x01}, PciDeviceKind::kAhci);
    ProgramRegisters(platform, {0x03, 0x01, 0x01}, kAhciTable);

    EXPECT_EQ(platform.SendCommand(MakeCommand(c.signature, c.bridge, c.controller, c.save_type)).status, c.status);
    const std::vector<RecordContents> expected =
        ExpectedRecords(platform, MakeCommand(c.signature, c.bridge, c.controller, c.save_type));
    EXPECT_EQ(expected.empty() ? 0 : expected.front().address, c.first_address);
    EXPECT_EQ(Contents(TableRecords(platform)), expected);

    // The resume runs every record made and skips none.
    platform.EndOfDxe();
    platform.DxeSmmReadyToLock();
    platform.SmmReadyToLock();
    platform.ExitBootServices();
    platform.S3Entry();
    platform.PowerLoss();
    const s3sim::ResumeReport resumed = platform.S3Resume();
    if (!expected.empty()) {
      ASSERT_TRUE(resumed.ok()) << *resumed.error;
      EXPECT_EQ(resumed.replayed.size(), expected.size());
    }
    EXPECT_TRUE(resumed.skipped.empty());
  }
}

// Save type 2 with a guard that approves everything: the same registers, in the same order and with the
// same widths, counts and bytes, as memory writes at the addresses the window read them from, each range
// checked for exactly the register's bytes.
TEST_P(DriverCaptureTest, MemorySaveTypeRecordsWindowAddresses) {
  Platform& platform = ProgrammedPlatform({.guard = {.policy = GuardPolicy::kAcceptAll}});
  EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kController, 2)).status, EFI_SUCCESS);
  std::vector<RecordContents> expected = AhciRequestRecords(platform, 2);
  EXPECT_EQ(Contents(TableRecords(platform)), expected);

  const std::vector<s3sim::GuardCall>& calls = platform.GuardCalls();
  ASSERT_EQ(calls.size(), 1 + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls[1 + i].kind, s3sim::GuardCall::kCheckRange);
    EXPECT_EQ(calls[1 + i].address, expected[i].address);
    EXPECT_EQ(calls[1 + i].length, expected[i].data.size());
  }
}

// A record that fails (the guard refuses its range) leaves that register out and the passes go on, and
// the request answers the refusal wherever the record stood: in the bridge pass, mid-table, or last.
TEST_P(DriverCaptureTest, RefusedRangeDropsOneRecordAndTheRequestSaysSo) {
  struct Case {
    const char* name;
    PciLocation at;
    uint32_t offset;
    size_t dropped;  // index in the request's records
  };
  const Case cases[] = {
      {"BridgeMemoryWindow", kBridge, 0x20, 3},
      {"BridgeCommandByte", kBridge, 0x04, 5},
      {"ControllerBaseAddress", kController, 0x24, 7},
      {"ControllerCommandByte", kController, 0x04, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t refused = s3sim::kPciExpressBase + s3sim::PciConfigSpace::WindowAddress(c.at, c.offset);
    Platform& platform = ProgrammedPlatform({.guard = {.refuse = {{refused, 1}}}});
    EFI_STATUS status = platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kController, 2)).status;

    std::vector<RecordContents> expected = AhciRequestRecords(platform, 2);
    expected.erase(expected.begin() + c.dropped);
    EXPECT_EQ(Contents(TableRecords(platform)), expected);
    ASSERT_FALSE(platform.GuardCalls().empty());
    const s3sim::GuardCall& refusal = platform.GuardCalls()[1 + c.dropped];
    EXPECT_EQ(refusal.address, refused);
    EXPECT_TRUE(EFI_ERROR(refusal.status));
    EXPECT_EQ(status, refusal.status);
  }
}

// When the locked table runs out of room in the middle of a request, the records that still fit are made
// and the request answers the first failure among its records: the out-of-resources of a base address
// register the table could not take, even though the Command byte after it still fit; the guard's refusal
// of that register, ahead of a Command byte that did not fit; and a location no resume can replay, whose
// records are refused before the room is looked at.
TEST_P(DriverCaptureTest, RequestAnswersTheFirstFailureAmongItsRecords) {
  struct Case {
    const char* name;
    PciLocation controller;
    uint8_t save_type;
    uint32_t room;              // bytes the table can still take, its terminate record aside
    std::vector<size_t> kept;   // indexes in the controller's records (0x92, base address, Command)
    EFI_STATUS status;
  };
  const Case cases[] = {
      // 0x92 (21 bytes) fits, the base address register (23) does not, the Command byte (20) does.
      {"BaseAddressLostCommandKept", kController, 1, 42, {0, 2}, EFI_OUT_OF_RESOURCES},
      // The guard refuses the base address register; then the Command byte finds 9 bytes of room.
      {"RefusalBeforeFullTable", kController, 2, 30, {0}, EFI_ACCESS_DENIED},
      // A function no bus has: every record refused as an invalid parameter before any room is sought.
      {"ImpossibleLocationBeforeAnyRoom", {0x02, 0x20, 0x08}, 1, 42, {}, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t base_address = s3sim::kPciExpressBase + s3sim::PciConfigSpace::WindowAddress(kController, 0x24);
    Platform& platform = ProgrammedPlatform({.guard = {.refuse = {{base_address, 4}}}});
    ASSERT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kController)).status, EFI_SUCCESS);
    platform.EndOfDxe();
    platform.DxeSmmReadyToLock();
    platform.SmmReadyToLock();
    ASSERT_NO_FATAL_FAILURE(FillLockedTableTo(platform, c.room));
    const size_t before = TableRecords(platform).size();

    EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, kAbsent, c.controller, c.save_type)).status,
              c.status);
    const std::vector<RecordContents> all =
        ExpectedRecords(platform, MakeCommand(s3sim::kSignatureAhci, kAbsent, c.controller, c.save_type));
    std::vector<RecordContents> expected;
    for (size_t index : c.kept) expected.push_back(all[index]);
    const std::vector<RecordContents> records = Contents(TableRecords(platform));
    ASSERT_GE(records.size(), before);
    EXPECT_EQ(std::vector<RecordContents>(records.begin() + static_cast<std::ptrdiff_t>(before), records.end()),
              expected);
  }
}

// A save type that is neither 1 nor 2 records nothing and says so.
TEST_P(DriverCaptureTest, UnknownSaveTypeRecordsNothing) {
  for (uint8_t save_type : {0, 3, 0xFF}) {
    SCOPED_TRACE(int{save_type});
    Platform& platform = ProgrammedPlatform();
    EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kController, save_type)).status,
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(TableRecords(platform).empty());
  }
}

// After SMM ready-to-lock, the road every request takes in practice: the records land in the closed table
// behind those made at boot time (the table exists once something was recorded before the lock).
TEST_P(DriverCaptureTest, RequestAfterTheLockAppendsToTheClosedTable) {
  Platform& platform = ProgrammedPlatform();
  const s3sim::SataCommand command = MakeCommand(s3sim::kSignatureAhci, kBridge, kController);
  EXPECT_EQ(platform.SendCommand(command).status, EFI_SUCCESS);
  platform.EndOfDxe();
  platform.DxeSmmReadyToLock();
  platform.SmmReadyToLock();
  EXPECT_EQ(platform.SendCommand(command).status, EFI_SUCCESS);
  EXPECT_EQ(Contents(TableRecords(platform)), Concat(AhciRequestRecords(platform), AhciRequestRecords(platform)));
}

INSTANTIATE_TEST_SUITE_P(Images, DriverCaptureTest, testing::ValuesIn(drivertest::kBothImages),
                         drivertest::ImageName);

// A driver built with one save hook: the hook is called once per controller pass with bytes 9 to 11, and
// the records and the status are those of the driver without it.
class DriverCaptureHookTest : public testing::TestWithParam<s3sim::ImageKind> {};

TEST_P(DriverCaptureHookTest, HookSeesTheControllerLocationAndChangesNothing) {
  const s3sim::ImageKind image = GetParam();
  const char* hooked_path = image == s3sim::ImageKind::kHost ? SATA_S3_HOOK_MODULE_PATH : SATA_S3_HOOK_EFI_PATH;
  struct Case {
    const char* name;
    uint32_t signature;
    PciLocation bridge;
    PciLocation controller;
    uint64_t calls;
  };
  const Case cases[] = {
      {"Ahci", s3sim::kSignatureAhci, kBridge, kController, 1},
      {"AhciControllerAbsent", s3sim::kSignatureAhci, kBridge, kAbsent, 0},
      // The AHCI pass tests the controller alone before its hooks.
      {"AhciBridgeAbsent", s3sim::kSignatureAhci, kAbsent, kController, 1},
      // "IDE0" hands bytes 9 to 11 to the hooks even when they name no location...
      {"IdeControllerAbsent", s3sim::kSignatureIde0, kBridge, kAbsent, 1},
      // ...but calls none without the bridge location, where its table is read.
      {"IdeBridgeAbsent", s3sim::kSignatureIde0, kAbsent, kController, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordContents> records[2];
    EFI_STATUS statuses[2];
    for (int hooked = 0; hooked < 2; ++hooked) {
      Platform platform;
      platform.Pci().Attach(kBridge, PciDeviceKind::kBridge);
      platform.Pci().Attach(kController, PciDeviceKind::kAhci);
      ProgramRegisters(platform, kBridge, kBridgeTable);
      ProgramRegisters(platform, kController, kAhciTable);
      ASSERT_EQ(hooked ? platform.LoadModuleFile(image, hooked_path) : platform.LoadModule(image),
                EFI_SUCCESS);
      statuses[hooked] = platform.SendCommand(MakeCommand(c.signature, c.bridge, c.controller)).status;
      records[hooked] = Contents(TableRecords(platform));
      if (hooked) {
        EXPECT_EQ(platform.PcdGet(DRIVER_TEST_HOOK_CALLS_TOKEN), c.calls);
        if (c.calls) {
          EXPECT_EQ(platform.PcdGet(DRIVER_TEST_HOOK_LOCATION_TOKEN),
                    (uint64_t{c.controller.bus} << 16) | (uint64_t{c.controller.device} << 8) | c.controller.function);
        }
      }
      EXPECT_TRUE(platform.Violations().empty()) << testing::PrintToString(platform.Violations());
    }
    EXPECT_EQ(records[0].empty(), c.signature == s3sim::kSignatureIde0 && c.bridge.bus == 0xFF);
    EXPECT_EQ(records[1], records[0]);
    EXPECT_EQ(statuses[1], statuses[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, DriverCaptureHookTest, testing::ValuesIn(drivertest::kBothImages),
                         drivertest::ImageName);

}  // namespace
