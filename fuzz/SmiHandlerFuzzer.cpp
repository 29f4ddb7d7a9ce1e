// SPDX-License-Identifier: BSD-2-Clause
// libFuzzer harness for the driver's SMI handler. The input is the communication message: its bytes and
// its size, placed by the platform flush against the no-access guard page, so a read past the message
// faults. The platform is past SMM ready-to-lock and exit boot services, with a bridge, an AHCI and an
// IDE function present and a guard that approves everything, so every input reaches the capture.
//
// After every input:
//   - the records the request added are exactly those the reference model gives for the message;
//   - its status is the model's, and a save command succeeds exactly when every record it asked for was
//     made (none is for a device above 31 or a function above 7, which the library refuses);
//   - the capture read the PCI Express window exactly once per table entry walked (at most 9 reads for
//     "AHCI", 23 for "IDE0", none for anything else), counted with an access trap;
//   - no byte of the message was fetched twice, and nothing outside it was read, judged by the bytes
//     each instruction touched (sim/probe/MessageReads.h), whatever the width of its load;
//   - the table and its LockBox copy agree and the table stays within its allocation;
//   - an S3 cycle (entry, power loss, resume) replays exactly the table's records, and the platform
//     reports no misuse.
// The S3 cycle also brings every input back to the same state: the first record after a resume rewinds
// the table to the boot-time script, so the table never fills and inputs do not depend on each other.
//
// Built twice: SATA_S3_FUZZ_RACE makes the caller rewrite the message after every read the handler makes
// of it (a second processor racing the request). Then what is recorded must be the records of one
// command whose every byte the message held at some moment: the handler works on one copy.
//
// The platform is rebuilt every kInputsPerPlatform inputs so that its logs stay bounded. The host
// module carries coverage counters that libFuzzer keeps reading, so every loaded copy is pinned
// (RTLD_NODELETE) and stays mapped after its platform is gone.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/probe/AccessTrap.h"
#include "sim/probe/CaptureModel.h"
#include "sim/probe/MessageReads.h"
#include "sim/memory/PhysicalMemory.h"
#include "fuzz/SmiHarnessSupport.h"
#include "sim/Platform.h"
#include "sim/probe/TableAgreement.h"
#include "sim/memory/Violations.h"

#ifndef SATA_S3_FUZZ_HOST_MODULE_PATH
#error "the build defines SATA_S3_FUZZ_HOST_MODULE_PATH, the coverage-instrumented host module"
#endif

namespace {

using namespace smi_harness;  // NOLINT: the harnesses' shared pieces
using s3sim::ModelRecord;
using s3sim::PciDeviceKind;
using s3sim::PciLocation;

constexpr uint64_t kInputsPerPlatform = 20000;
constexpr size_t kMaxMessage = 4096;

[[noreturn]] void Finding(const std::string& what) {
  fprintf(stderr, "SMI harness finding: %s\n", what.c_str());
  abort();
}

s3sim::SataCommand Command(uint32_t signature, PciLocation bridge, PciLocation controller) {
  return s3sim::SataCommand::For(signature, bridge, controller);
}

// The racing caller: the message flips between the input (A) and another command (B) after every read.
struct Race {
  uint64_t message = 0;
  size_t size = 0;
  uint64_t pages_start = 0;
  uint64_t pages_end = 0;
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  size_t flips = 0;
};
Race g_race;

[[maybe_unused]] void FlipMessage(void* context, uint64_t) {
  auto* race = static_cast<Race*>(context);
  void* pages = reinterpret_cast<void*>(race->pages_start);
  const size_t length = race->pages_end - race->pages_start;
  mprotect(pages, length, PROT_READ | PROT_WRITE);
  ++race->flips;
  const std::vector<uint8_t>& next = race->flips % 2 == 1 ? race->b : race->a;
  std::memcpy(reinterpret_cast<void*>(race->message), next.data(), race->size);
  mprotect(pages, length, PROT_NONE);
}

// B: the other save command, the two locations swapped, the other save type.
[[maybe_unused]] std::vector<uint8_t> RivalOf(const std::vector<uint8_t>& a) {
  std::vector<uint8_t> b = a;
  uint32_t signature = 0;
  if (a.size() >= 4) std::memcpy(&signature, a.data(), 4);
  const uint32_t rival = signature == s3sim::kSignatureAhci ? s3sim::kSignatureIde0 : s3sim::kSignatureAhci;
  for (size_t i = 0; i < 4 && i < b.size(); ++i) b[i] = static_cast<uint8_t>(rival >> (8 * i));
  for (size_t i = 0; i < 3 && 9 + i < b.size(); ++i) std::swap(b[5 + i], b[9 + i]);
  if (b.size() > 12) b[12] = static_cast<uint8_t>(a[12] ^ 3);
  return b;
}

class Harness {
 public:
  void Run(const uint8_t* data, size_t size);

 private:
  void Build();
  void CheckInvariants(const std::vector<uint8_t>& message, const s3sim::SmiResult& result,
                       const s3sim::CaptureExpectation& expected);

  std::unique_ptr<s3sim::Platform> platform_;
  uint64_t inputs_ = 0;
  std::vector<ModelRecord> boot_script_;  // the boot-time script every resume rewinds to
  std::vector<ModelRecord> table_;        // what the table holds now
  s3sim::AccessTrap trap_;
  bool trap_ready_ = false;
  bool message_watched_ = false;
  uint64_t message_address_ = 0;
  size_t message_size_ = 0;
};

// A fresh platform, brought to the state every input starts from: the table created at boot time, locked,
// at runtime, then through one S3 cycle so that the SMM instance is back from S3.
void Harness::Build() {
  trap_.Disarm();  // it watches the window of the platform that goes now
  platform_.reset();
  s3sim::PlatformOptions options;
  options.guard.policy = s3sim::GuardPolicy::kAcceptAll;
  // libFuzzer reads and resets the host module's coverage counters, which lie among its globals, between
  // inputs and from outside SMM: SMRAM stays open after the lock (the boundary these harnesses check is
  // the buffer guard's, not the gate's).
  options.close_smram = false;
  options.take_module_faults = false;  // a fault in the module is a finding with the sanitizer's report
  options.check_config_access = false;  // the window reads follow the fixed tables, whatever the input
  platform_ = std::make_unique<s3sim::Platform>(options);
  platform_->Pci().Attach(kBridge, PciDeviceKind::kBridge);
  platform_->Pci().Attach(kAhci, PciDeviceKind::kAhci);
  platform_->Pci().Attach(kIde, PciDeviceKind::kIde);

  EFI_SMM_SYSTEM_TABLE2* smst = platform_->Smst();
  g_register = smst->SmiHandlerRegister;
  g_handler = nullptr;
  smst->SmiHandlerRegister = &CatchRegistration;
  // SATA_S3_FUZZ_IMAGE=efi runs the shipped PE32+ image instead: it carries no coverage counters, so this
  // is for replaying a corpus grown on the host module (run with the corpus folder and -runs=0).
  const char* image = std::getenv("SATA_S3_FUZZ_IMAGE");
  const bool efi = image != nullptr && std::strcmp(image, "efi") == 0;
  const EFI_STATUS loaded = efi ? platform_->LoadModule(s3sim::ImageKind::kEfi)
                                : platform_->LoadModuleFile(s3sim::ImageKind::kHost, FuzzHostModulePath(SATA_S3_FUZZ_HOST_MODULE_PATH));
  smst->SmiHandlerRegister = g_register;
  if (!efi && !PinLatestModule()) Finding("the loaded host module could not be pinned");
  if (loaded != EFI_SUCCESS || g_handler == nullptr) {
    Finding("the driver did not load and register its handler");
  }

  platform_->SendCommand(Command(s3sim::kSignatureAhci, kBridge, kAhci));
  platform_->EndOfDxe();
  platform_->DxeSmmReadyToLock();
  platform_->SmmReadyToLock();
  platform_->ExitBootServices();
  const s3sim::BootScriptDecodeResult boot = s3sim::DecodeClosedTable(*platform_);
  if (!boot.ok() || boot.table.records.size() != 9) {
    Finding("the boot-time script is not the nine records of the boot-time request");
  }
  boot_script_ = s3sim::ModelRecords(boot.table.records);
  table_ = boot_script_;
  platform_->S3Entry();
  platform_->PowerLoss();
  if (!platform_->S3Resume().ok()) {
    Finding("the first resume failed");
  }
  platform_->EndOfS3Resume();
  inputs_ = 0;

  if (!trap_ready_) {
    trap_.Watch(s3sim::kPciExpressBase, s3sim::kPciExpressSize, PROT_READ);
    trap_.KeepDetails(true);
    trap_ready_ = true;
  }
#ifdef SATA_S3_FUZZ_RACE
  trap_.SetAfterAccess(&FlipMessage, &g_race);
#endif
  // The trap stays armed over the window for the platform's inputs, counting nothing between requests.
  // The communication area is watched once the guard has approved the buffer: from then on every read
  // counts.
  trap_.Arm();
  trap_.Pause();
  platform_->SetValidateBufferHook([this](void*, UINTN) {
    if (message_watched_) return;
    trap_.Watch(s3sim::kCommBase, s3sim::kCommSize, PROT_READ | PROT_WRITE);
    message_watched_ = true;
    trap_.Resume();
  });
}

void Harness::Run(const uint8_t* data, size_t size) {
  if (size > kMaxMessage) {
    return;
  }
  if (!platform_ || inputs_ >= kInputsPerPlatform) {
    Build();
  }
  ++inputs_;
  std::vector<uint8_t> message(data, data + size);
  message_size_ = size;
  message_address_ = s3sim::kCommGuardPage - size;
  const s3sim::CaptureExpectation expected = s3sim::ExpectedCapture(platform_->Pci(), message);

#ifdef SATA_S3_FUZZ_RACE
  g_race.message = message_address_;
  g_race.size = size;
  g_race.pages_start = message_address_ & ~(s3sim::kPageSize - 1);
  g_race.pages_end = s3sim::kCommGuardPage;
  g_race.a = message;
  g_race.b = RivalOf(message);
  g_race.flips = 0;
#endif

  trap_.Clear();
  s3sim::SmiRequest request;
  request.data = message;
  const s3sim::SmiResult result = platform_->Communicate(request);
  trap_.Pause();
  if (message_watched_) trap_.Unwatch(s3sim::kCommBase, s3sim::kCommSize);
  message_watched_ = false;
  CheckInvariants(message, result, expected);

  RestoreDriverHandler(*platform_);
}

void Harness::CheckInvariants(const std::vector<uint8_t>& message, const s3sim::SmiResult& result,
                              const s3sim::CaptureExpectation& expected) {
  // Reads of the message, by the bytes each instruction touched whatever its width: each byte fetched
  // once at most, nothing outside the message.
  if (trap_.Count() > s3sim::AccessTrap::kMaxRecorded) {
    Finding("more than " + std::to_string(s3sim::AccessTrap::kMaxRecorded) + " trapped reads in one request");
  }
  size_t window_reads = 0;
  for (uint64_t address : trap_.Addresses()) {
    if (address >= s3sim::kPciExpressBase && address - s3sim::kPciExpressBase < s3sim::kPciExpressSize) {
      ++window_reads;
    }
  }
  const s3sim::MessageReadCheck reads{message_address_, message.size(), s3sim::kCommBase, s3sim::kCommGuardPage};
  if (const std::optional<std::string> finding = s3sim::CheckMessageReads(trap_.Details(), reads)) {
    Finding(*finding);
  }

  // The records the request added.
  const s3sim::BootScriptDecodeResult after = s3sim::DecodeClosedTable(*platform_);
  if (!after.ok()) {
    Finding("the table does not decode: " + s3sim::FormatBootScriptError(*after.error));
  }
  const std::vector<ModelRecord> now = s3sim::ModelRecords(after.table.records);
  std::vector<ModelRecord> added;
  const std::optional<s3sim::ScriptInstanceView> instance = s3sim::ReadScriptInstance(*platform_, true);
  if (!instance) {
    Finding("the SMM boot-script instance is gone");
  }
  if (!instance->back_from_s3) {
    // Something was recorded: the first record after the resume rewound the table to the boot-time script.
    if (now.size() < boot_script_.size() || !std::equal(boot_script_.begin(), boot_script_.end(), now.begin())) {
      Finding("after the request the table does not begin with the boot-time script");
    }
    added.assign(now.begin() + static_cast<std::ptrdiff_t>(boot_script_.size()), now.end());
  } else if (now != table_) {
    Finding("the table changed under a request that recorded nothing");
  }

#ifdef SATA_S3_FUZZ_RACE
  (void)expected;
  (void)result;
  if (message.size() >= 4 && g_race.flips == 0) {
    Finding("the handler acted on a message it never read");
  }
  if (!added.empty() && !s3sim::RecordsOfOneMix(platform_->Pci(), g_race.a, g_race.b, added)) {
    Finding("the records of a raced request are not those of any one command the message held:" + Describe(added));
  }
  if (window_reads > s3sim::ModelBridgeTable().size() + s3sim::ModelIdeTable().size()) {
    Finding("a raced request read the window " + std::to_string(window_reads) + " times");
  }
#else
  if (!expected.records.empty() || !added.empty()) {
    if (added != expected.records) {
      Finding("the request (status " + s3sim::HexString(result.status) + ", " + std::to_string(result.handlers_called) + " handlers, table " + std::to_string(now.size()) + " records) recorded" + Describe(added) + "\n  where the model expects" + Describe(expected.records));
    }
  }
  if (window_reads != expected.window_reads) {
    Finding("the capture read the PCI Express window " + std::to_string(window_reads) + " times, the tables walked " +
            std::to_string(expected.window_reads));
  }
  // The status, both ways: with the guard approving everything and the table never full, a save command
  // loses a record only to a save type the recording does not know or to a function no bus has.
  if (expected.save_command) {
    const bool every_record_made = added.size() == expected.window_reads;
    if ((result.status == EFI_SUCCESS) != every_record_made) {
      Finding("a save command that made " + std::to_string(added.size()) + " of the " +
              std::to_string(expected.window_reads) + " records it asked for returned " +
              s3sim::HexString(result.status));
    }
  }
  if (result.status != expected.status) {
    Finding("the request returned " + s3sim::HexString(result.status) + " where the model expects " +
            s3sim::HexString(expected.status));
  }
#endif
  if (!added.empty()) {
    table_ = boot_script_;
    table_.insert(table_.end(), added.begin(), added.end());
  }

  if (auto disagreement = s3sim::CheckTableAgreement(*platform_)) {
    Finding("after the request: " + *disagreement);
  }

  // Suspend and resume: the replay must be the table.
  platform_->S3Entry();
  platform_->PowerLoss();
  const s3sim::ResumeReport resumed = platform_->S3Resume();
  // Every record the library accepted is one the resume runs: none is skipped.
  if (!resumed.ok()) {
    Finding("the resume failed: " + *resumed.error);
  } else if (s3sim::ModelRecords(resumed.replayed) != table_) {
    Finding("the resume replayed" + Describe(s3sim::ModelRecords(resumed.replayed)) + "\n  where the table holds" +
            Describe(table_));
  } else if (!resumed.skipped.empty()) {
    Finding("the resume skipped " + std::to_string(resumed.skipped.size()) + " records the library accepted");
  }
  platform_->EndOfS3Resume();
  if (auto disagreement = s3sim::CheckTableAgreement(*platform_)) {
    Finding("after the resume: " + *disagreement);
  }
  if (!platform_->Violations().empty()) {
    Finding("platform misuse: " + platform_->Violations().front());
  }
}

Harness& TheHarness() {
  static Harness harness;
  return harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TheHarness().Run(data, size);
  return 0;
}
