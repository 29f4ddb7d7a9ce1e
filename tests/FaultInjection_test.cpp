// SPDX-License-Identifier: BSD-2-Clause
// Fault injection over a whole cycle: load, a request at boot time, the lock, a request after it, exit
// boot services, a request at runtime, suspend and resume, a request after the resume, and a second
// suspend and resume. The sweep fails the k-th allocation of each kind for every k the cycle reaches,
// and every protocol lookup the cycle makes, one at a time. Each run must end without a crash or misuse
// of the platform, with the statuses the failure calls for, and with every record whose save succeeded
// replayed by the next resume. The one exception is stated where it is checked: when the table's own
// LockBox entry could not be saved, the resume path finds no table and says so, replaying nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ReliabilitySupport.h"
#include "sim/probe/CaptureModel.h"
#include "sim/Platform.h"
#include "sim/probe/TableAgreement.h"

namespace reliability {
namespace {

using s3sim::AllocationKind;
using s3sim::ModelRecord;

// The protocol lookups the module makes, seen on their way to the two protocol databases.
struct LookupLog {
  EFI_LOCATE_PROTOCOL boot_locate = nullptr;
  EFI_LOCATE_PROTOCOL smm_locate = nullptr;
  std::vector<EFI_GUID> guids;
};
LookupLog* g_lookups = nullptr;

void Note(const EFI_GUID* guid) {
  if (g_lookups == nullptr || guid == nullptr) return;
  for (const EFI_GUID& seen : g_lookups->guids) {
    if (std::memcmp(&seen, guid, sizeof seen) == 0) return;
  }
  g_lookups->guids.push_back(*guid);
}
EFI_STATUS EFIAPI NoteBootLookup(CONST EFI_GUID* protocol, VOID* registration, VOID** interface) {
  Note(protocol);
  return g_lookups->boot_locate(protocol, registration, interface);
}
EFI_STATUS EFIAPI NoteSmmLookup(CONST EFI_GUID* protocol, VOID* registration, VOID** interface) {
  Note(protocol);
  return g_lookups->smm_locate(protocol, registration, interface);
}

struct Request {
  const char* name;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<ModelRecord> expected;  // every record accepted
  std::vector<ModelRecord> added;     // what the table gained
};

struct Cycle {
  EFI_STATUS entry = EFI_SUCCESS;
  bool smm_instance = false;   // the SMM boot-script instance exists
  bool boot_instance = false;  // the boot-time instance exists
  Request boot_time{"boot-time AHCI"};
  Request locked{"IDE0 after the lock"};
  Request runtime{"AHCI memory writes at runtime"};
  Request resumed{"AHCI after the resume"};
  bool table_saved = false;  // the table has a LockBox copy at the first suspend
  std::vector<ModelRecord> boot_script;     // the table at exit boot services
  std::vector<ModelRecord> at_suspend;      // the table at the first suspend
  s3sim::ResumeReport first_resume;
  bool rewinds = false;                     // the SMM instance came back from S3 flagged
  std::vector<ModelRecord> at_second_suspend;
  s3sim::ResumeReport second_resume;
  uint64_t counts[4] = {};
  std::vector<std::string> violations;
};

// What a request added to the table. A request that follows a resume may first rewind the table to the
// boot-time script; then its records follow that script.
std::vector<ModelRecord> Added(const std::vector<ModelRecord>& before, const std::vector<ModelRecord>& after,
                               const std::vector<ModelRecord>& rewind_to) {
  if (after == before) return {};
  for (const std::vector<ModelRecord>* base : {&before, &rewind_to}) {
    if (after.size() > base->size() && std::equal(base->begin(), base->end(), after.begin())) {
      return {after.begin() + static_cast<std::ptrdiff_t>(base->size()), after.end()};
    }
  }
  ADD_FAILURE() << "the table neither grew from what it held nor from the boot-time script:\nbefore"
                << Describe(before) << "\nafter" << Describe(after);
  return {};
}

void Send(s3sim::Platform& platform, Request& request, const s3sim::SataCommand& command,
          const std::vector<ModelRecord>& rewind_to = {}) {
  request.expected = Expected(platform, command);
  const std::vector<ModelRecord> before = TableRecords(platform);
  request.status = platform.SendCommand(command).status;
  request.added = Added(before, TableRecords(platform), rewind_to);
}

// One whole cycle on a fresh platform; `inject` arms the faults before the module loads.
Cycle PlayCycle(s3sim::ImageKind image, const std::function<void(s3sim::Platform&)>& inject,
                LookupLog* lookups = nullptr) {
  Cycle cycle;
  std::unique_ptr<s3sim::Platform> platform = NewPlatform();
  EFI_BOOT_SERVICES* boot = platform->SystemTable()->BootServices;
  EFI_SMM_SYSTEM_TABLE2* smst = platform->Smst();
  if (lookups != nullptr) {
    g_lookups = lookups;
    lookups->boot_locate = boot->LocateProtocol;
    lookups->smm_locate = smst->SmmLocateProtocol;
    boot->LocateProtocol = &NoteBootLookup;
    smst->SmmLocateProtocol = &NoteSmmLookup;
  }
  inject(*platform);

  cycle.entry = platform->LoadModule(image);
  cycle.boot_instance = s3sim::ReadScriptInstance(*platform, false).has_value();
  cycle.smm_instance = s3sim::ReadScriptInstance(*platform, true).has_value();
  Send(*platform, cycle.boot_time, MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci));
  platform->EndOfDxe();
  platform->DxeSmmReadyToLock();
  platform->SmmReadyToLock();
  Send(*platform, cycle.locked, MakeCommand(s3sim::kSignatureIde0, kBridge, kAbsent));
  platform->ExitBootServices();
  cycle.boot_script = TableRecords(*platform);
  Send(*platform, cycle.runtime, MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci, 2));

  cycle.table_saved = s3sim::FindTableLockBox(*platform).has_value();
  cycle.at_suspend = TableRecords(*platform);
  platform->S3Entry();
  platform->PowerLoss();
  cycle.first_resume = platform->S3Resume();
  platform->EndOfS3Resume();
  const auto instance = s3sim::ReadScriptInstance(*platform, true);
  if (instance) {
    cycle.rewinds = instance->back_from_s3;
  } else {
    // The instance cannot be found from outside: it came back flagged if the resume restored it.
    for (const s3sim::LockBoxRecordView& restored : cycle.first_resume.restored) {
      if (std::memcmp(&restored.guid, &gBootScriptPrivateDataLockBoxGuid, sizeof(EFI_GUID)) == 0) cycle.rewinds = true;
    }
  }

  Send(*platform, cycle.resumed, MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci),
       cycle.rewinds ? cycle.boot_script : std::vector<ModelRecord>{});
  cycle.at_second_suspend = TableRecords(*platform);
  platform->S3Entry();
  platform->PowerLoss();
  cycle.second_resume = platform->S3Resume();

  for (AllocationKind kind : {AllocationKind::kBootPages, AllocationKind::kBootPool, AllocationKind::kSmmPool,
                              AllocationKind::kSmmPages}) {
    cycle.counts[static_cast<int>(kind)] = platform->AllocationCount(kind);
  }
  cycle.violations = platform->Violations();
  if (lookups != nullptr) {
    s3sim::SmramDebugView view(*platform);  // the SMM services table lies in SMRAM
    boot->LocateProtocol = lookups->boot_locate;
    smst->SmmLocateProtocol = lookups->smm_locate;
    g_lookups = nullptr;
  }
  return cycle;
}

// How a failed lookup changes what can be checked. Without the guard every request is refused with
// success and no effect. Without the PCD protocol the module keeps its boot-script instances to itself,
// so the table cannot be found from outside before it reaches the LockBox: then each request's records
// are taken to be the model's when it returned success, and the resumes show whether they were kept.
struct LookupEffect {
  bool guard_found = true;
  bool table_visible = true;
};

// What holds after any single fault.
void CheckCycle(Cycle cycle, const std::string& fault, LookupEffect effect = {}) {
  SCOPED_TRACE(fault);
  if (!effect.table_visible) {
    for (Request* request : {&cycle.boot_time, &cycle.locked, &cycle.runtime, &cycle.resumed}) {
      ASSERT_TRUE(request->added.empty()) << request->name;
      if (request->status == EFI_SUCCESS) request->added = request->expected;
    }
    cycle.at_suspend = Concat(Concat(cycle.boot_time.added, cycle.locked.added), cycle.runtime.added);
    cycle.boot_script = Concat(cycle.boot_time.added, cycle.locked.added);
    cycle.at_second_suspend =
        Concat(cycle.rewinds ? cycle.boot_script : cycle.at_suspend, cycle.resumed.added);
  }
  EXPECT_TRUE(cycle.violations.empty()) << testing::PrintToString(cycle.violations);

  for (const Request* request : {&cycle.boot_time, &cycle.locked, &cycle.runtime, &cycle.resumed}) {
    SCOPED_TRACE(request->name);
    // A fault can cost records, never invent or reorder them.
    EXPECT_TRUE(IsSubsequence(request->added, request->expected))
        << "added" << Describe(request->added) << "\nexpected" << Describe(request->expected);
    // A request tells of every register it lost: success exactly when every record was made.
    if (!effect.guard_found) {
      EXPECT_EQ(request->status, EFI_SUCCESS);
      EXPECT_TRUE(request->added.empty());
    } else if (!request->expected.empty() && cycle.entry == EFI_SUCCESS) {
      EXPECT_EQ(request->status == EFI_SUCCESS, request->added == request->expected)
          << "status " << s3sim::HexString(request->status);
    }
  }

  // Every record whose save succeeded is in the table at suspend and is replayed by the resume.
  const std::vector<ModelRecord> made =
      Concat(Concat(cycle.boot_time.added, cycle.locked.added), cycle.runtime.added);
  EXPECT_EQ(cycle.at_suspend, made) << "the table at suspend" << Describe(cycle.at_suspend);
  if (cycle.table_saved) {
    ASSERT_TRUE(cycle.first_resume.ok()) << *cycle.first_resume.error;
    EXPECT_EQ(s3sim::ModelRecords(cycle.first_resume.replayed), made);
  } else {
    // Without a LockBox copy of the table the resume path has no table to run: it says so and replays
    // nothing. Records saved after the lock returned success all the same (the library does not look at
    // the store's statuses), so they are lost; the run shows that nothing half-done is replayed instead.
    ASSERT_FALSE(cycle.first_resume.ok());
    EXPECT_TRUE(cycle.first_resume.replayed.empty()) << *cycle.first_resume.error;
  }

  // After the resume the table starts again from the boot-time script, when the private data came back
  // flagged; else it goes on from where it stood.
  const std::vector<ModelRecord> expected_second =
      Concat(cycle.rewinds ? cycle.boot_script : cycle.at_suspend, cycle.resumed.added);
  if (cycle.table_saved && cycle.first_resume.ok()) {
    EXPECT_EQ(cycle.at_second_suspend, expected_second) << "the table at the second suspend";
    ASSERT_TRUE(cycle.second_resume.ok()) << *cycle.second_resume.error;
    EXPECT_EQ(s3sim::ModelRecords(cycle.second_resume.replayed), cycle.at_second_suspend);
  }
}

class FaultInjectionTest : public testing::TestWithParam<s3sim::ImageKind> {};

const char* KindName(AllocationKind kind) {
  switch (kind) {
    case AllocationKind::kBootPages: return "boot-service pages";
    case AllocationKind::kBootPool: return "boot-service pool";
    case AllocationKind::kSmmPool: return "SMM pool";
    case AllocationKind::kSmmPages: return "SMM pages";
  }
  return "?";
}

// The cycle without faults: every request records all its registers and every resume replays them.
TEST_P(FaultInjectionTest, CycleWithoutFaultsKeepsEveryRecord) {
  const Cycle cycle = PlayCycle(GetParam(), [](s3sim::Platform&) {});
  ASSERT_EQ(cycle.entry, EFI_SUCCESS);
  for (const Request* request : {&cycle.boot_time, &cycle.locked, &cycle.runtime, &cycle.resumed}) {
    EXPECT_EQ(request->status, EFI_SUCCESS) << request->name;
    EXPECT_EQ(request->added, request->expected) << request->name;
  }
  EXPECT_TRUE(cycle.table_saved);
  EXPECT_TRUE(cycle.rewinds);
  CheckCycle(cycle, "no fault");
  std::printf("[ reliability ] %s image: a cycle makes %llu boot page, %llu boot pool, %llu SMM pool and %llu SMM page "
              "allocations\n",
              s3sim::ImageKindName(GetParam()), static_cast<unsigned long long>(cycle.counts[0]),
              static_cast<unsigned long long>(cycle.counts[1]), static_cast<unsigned long long>(cycle.counts[2]),
              static_cast<unsigned long long>(cycle.counts[3]));
  // Every kind is used by the cycle, so the sweep below injects into each of them.
  EXPECT_GT(cycle.counts[static_cast<int>(AllocationKind::kBootPages)], 0u);
  EXPECT_GT(cycle.counts[static_cast<int>(AllocationKind::kSmmPool)], 0u);
  EXPECT_GT(cycle.counts[static_cast<int>(AllocationKind::kSmmPages)], 0u);
}

// Every allocation of every kind, failed in turn, until a run no longer reaches the k-th one.
TEST_P(FaultInjectionTest, EveryAllocationOfTheCycleFailedInTurn) {
  uint64_t injected = 0;
  for (AllocationKind kind : {AllocationKind::kBootPages, AllocationKind::kBootPool, AllocationKind::kSmmPool,
                              AllocationKind::kSmmPages}) {
    for (uint64_t k = 1;; ++k) {
      const Cycle cycle = PlayCycle(GetParam(), [&](s3sim::Platform& p) { p.FailAllocation(kind, k); });
      if (cycle.counts[static_cast<int>(kind)] < k) break;  // the k-th allocation never came: done
      ++injected;
      CheckCycle(cycle, std::string(KindName(kind)) + " allocation " + std::to_string(k) + " failed");
    }
  }
  RecordProperty("injected_allocation_faults", static_cast<int>(injected));
  std::printf("[ reliability ] %s image: %llu allocation faults injected\n", s3sim::ImageKindName(GetParam()),
              static_cast<unsigned long long>(injected));
}

// The boot-time instance's page fails: nothing can be recorded, every save command says so, and nothing
// breaks.
TEST_P(FaultInjectionTest, WithoutTheBootTimeInstanceNoRequestRecords) {
  const Cycle cycle = PlayCycle(GetParam(), [](s3sim::Platform& p) { p.FailAllocation(AllocationKind::kBootPages, 1); });
  ASSERT_EQ(cycle.entry, EFI_SUCCESS);  // the chain does not act on the initialiser's status
  EXPECT_FALSE(cycle.boot_instance);
  for (const Request* request : {&cycle.boot_time, &cycle.locked, &cycle.runtime, &cycle.resumed}) {
    EXPECT_TRUE(request->added.empty()) << request->name;
    EXPECT_TRUE(EFI_ERROR(request->status)) << request->name << ": " << s3sim::HexString(request->status);
  }
  CheckCycle(cycle, "boot-time instance");
}

// The SMM instance's pool block fails: after the lock every record is refused with out-of-resources,
// while the boot-time records are kept and replayed.
TEST_P(FaultInjectionTest, WithoutTheSmmInstanceRecordsAfterTheLockAreRefused) {
  // Find the SMM pool request that creates the SMM instance: the first that leaves PCD 423 at 0.
  for (uint64_t k = 1; k < 8; ++k) {
    const Cycle cycle = PlayCycle(GetParam(), [&](s3sim::Platform& p) { p.FailAllocation(AllocationKind::kSmmPool, k); });
    if (cycle.smm_instance) continue;
    EXPECT_EQ(cycle.boot_time.added, cycle.boot_time.expected);
    for (const Request* request : {&cycle.locked, &cycle.runtime, &cycle.resumed}) {
      EXPECT_EQ(request->status, EFI_OUT_OF_RESOURCES) << request->name;
      EXPECT_TRUE(request->added.empty()) << request->name;
    }
    CheckCycle(cycle, "SMM instance");
    return;
  }
  FAIL() << "no SMM pool failure left the SMM instance uncreated";
}

// Every protocol the cycle looks up, made unfindable in turn.
TEST_P(FaultInjectionTest, EveryProtocolLookupOfTheCycleFailedInTurn) {
  LookupLog lookups;
  PlayCycle(GetParam(), [](s3sim::Platform&) {}, &lookups);
  ASSERT_GE(lookups.guids.size(), 4u) << "the cycle looks up SMM base, SMM access, the PCD protocol, the guard...";
  for (const EFI_GUID& guid : lookups.guids) {
    char name[64];
    std::snprintf(name, sizeof name, "lookup of %08x-%04x-%04x failed", guid.Data1, guid.Data2, guid.Data3);
    const Cycle cycle = PlayCycle(GetParam(), [&](s3sim::Platform& p) { p.FailLookup(guid); });
    LookupEffect effect;
    effect.guard_found = std::memcmp(&guid, &gSmmBufferGuardProtocolGuid, sizeof guid) != 0;
    effect.table_visible = std::memcmp(&guid, &gPcdProtocolGuid, sizeof guid) != 0;
    CheckCycle(cycle, name, effect);
  }
  RecordProperty("failed_lookups", static_cast<int>(lookups.guids.size()));
  std::printf("[ reliability ] %s image: %zu protocol lookups failed in turn\n", s3sim::ImageKindName(GetParam()),
              lookups.guids.size());
}

INSTANTIATE_TEST_SUITE_P(BothImages, FaultInjectionTest, testing::ValuesIn(kBothImages), ImageName);

}  // namespace
}  // namespace reliability
