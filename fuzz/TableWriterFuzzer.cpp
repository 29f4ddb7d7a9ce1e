// SPDX-License-Identifier: BSD-2-Clause
// libFuzzer harness for a writer outside SMM racing the driver: a DMA engine or another processor that
// rewrites memory the moment after SMM touched it. Every load SMM makes of the message and every store it
// makes into the table's pages (reserved memory) is trapped (sim/probe/AccessTrap.h), and the input decides,
// access by access, whether the writer then rewrites bytes there, which and with what.
//
// The input: a request count, then per request a command (word, locations, save type, as the SMI state
// harness builds them), then a stream of writer decisions, one or more bytes each, taken as the accesses
// come. Each input then suspends and resumes the platform.
//
// What must hold:
//   - SMM reads no byte of the message twice and never reads the table;
//   - each request records exactly what the command it read (each byte as it stood when SMM read it)
//     stands for, and answers the status of that command, its records reported saved;
//   - the resume replays exactly the boot-time script and the records the requests reported saved since
//     the last resume (but those naming a function no bus has, which it skips): nothing the writer put
//     into the table reaches the replay, and nothing reported saved is missing from it.
// The platform is rebuilt every kInputsPerPlatform inputs; each input ends where the next one starts,
// just after a resume.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/probe/AccessBytes.h"
#include "sim/probe/AccessTrap.h"
#include "sim/s3/BootScriptReader.h"
#include "sim/probe/CaptureModel.h"
#include "sim/s3/MachineView.h"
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
using s3sim::PciLocation;

constexpr uint64_t kInputsPerPlatform = 5000;
constexpr size_t kMaxRequests = 4;
constexpr size_t kSnapshot = 64;  // message bytes kept per access (messages are at most this long)

[[noreturn]] void Finding(const std::string& what) {
  fprintf(stderr, "table writer harness finding: %s\n", what.c_str());
  abort();
}

// The writer, run in the trap's signal handler after each access: plain memory and mprotect only.
struct Writer {
  const uint8_t* decisions = nullptr;
  size_t size = 0;
  size_t at = 0;
  uint64_t table = 0;
  uint64_t table_length = 0;
  uint64_t message = 0;
  uint64_t message_size = 0;
  size_t accesses = 0;
  size_t table_reads = 0;
  size_t rewrites = 0;
  uint8_t snapshots[s3sim::AccessTrap::kMaxRecorded][kSnapshot];

  uint8_t Next() { return at < size ? decisions[at++] : 0; }

  static void After(void* context, const s3sim::AccessTrap::Access& access) {
    auto* w = static_cast<Writer*>(context);
    const size_t index = w->accesses++;
    const bool in_message = access.fault_address >= w->message && access.fault_address < s3sim::kCommGuardPage;
    if (in_message) {
      // What the load just read: the message as it stands now, before the writer acts.
      if (index < s3sim::AccessTrap::kMaxRecorded) {
        const uint8_t* bytes = s3sim::Phys<const uint8_t>(w->message);
        const uint64_t page = w->message & ~(s3sim::kPageSize - 1);
        mprotect(s3sim::Phys<void>(page), s3sim::kCommGuardPage - page, PROT_READ | PROT_WRITE);
        std::memcpy(w->snapshots[index], bytes, w->message_size);
        const uint8_t decision = w->Next();
        if ((decision & 1) != 0 && w->message_size != 0) {
          // Rewrites one byte of the message, chosen by the input.
          const uint8_t where = w->Next();
          const uint8_t value = w->Next();
          s3sim::Phys<uint8_t>(w->message)[where % w->message_size] = value;
          ++w->rewrites;
        }
        mprotect(s3sim::Phys<void>(page), s3sim::kCommGuardPage - page, PROT_NONE);
      }
      return;
    }
    if (access.fault_address < w->table || access.fault_address - w->table >= w->table_length) return;
    if (!access.write) {
      ++w->table_reads;
      return;
    }
    const uint8_t decision = w->Next();
    if ((decision & 1) == 0) return;
    // Rewrites up to 8 bytes at a distance from the store the input chooses (-64 .. +63), or with bit 1 a
    // run of the page the store went to.
    void* table = s3sim::Phys<void>(w->table);
    mprotect(table, w->table_length, PROT_READ | PROT_WRITE);
    uint8_t* bytes = static_cast<uint8_t*>(table);
    const uint64_t stored = access.fault_address - w->table;
    const int64_t distance = static_cast<int64_t>(w->Next() % 128) - 64;
    const uint64_t length = (decision & 2) != 0 ? 64 : 1 + (decision >> 5);
    const uint8_t value = w->Next();
    const int64_t start = static_cast<int64_t>(stored) + distance;
    for (uint64_t i = 0; i < length; ++i) {
      const int64_t at = start + static_cast<int64_t>(i);
      if (at >= 0 && static_cast<uint64_t>(at) < w->table_length) bytes[at] = static_cast<uint8_t>(value + i);
    }
    ++w->rewrites;
    mprotect(table, w->table_length, PROT_NONE);
  }
};

class Harness {
 public:
  Harness() { trap_.KeepDetails(true); }
  void Run(const uint8_t* data, size_t size);

 private:
  void Build();
  std::vector<ModelRecord> CopyRecords();
  std::vector<uint8_t> Command(const uint8_t*& data, const uint8_t* end);

  std::unique_ptr<s3sim::Platform> platform_;
  uint64_t inputs_ = 0;
  std::vector<ModelRecord> boot_script_;
  s3sim::AccessTrap trap_;
  bool trap_ready_ = false;
  std::unique_ptr<Writer> writer_ = std::make_unique<Writer>();
};

void Harness::Build() {
  platform_.reset();
  s3sim::PlatformOptions options;
  options.guard.policy = s3sim::GuardPolicy::kAcceptAll;
  // libFuzzer reads and resets the host module's coverage counters, which lie among its globals, from
  // outside SMM between inputs: SMRAM stays open.
  options.close_smram = false;
  options.check_config_access = false;  // the window reads follow the fixed tables, whatever the input
  platform_ = std::make_unique<s3sim::Platform>(options);
  platform_->Pci().Attach(kBridge, s3sim::PciDeviceKind::kBridge);
  platform_->Pci().Attach(kAhci, s3sim::PciDeviceKind::kAhci);
  platform_->Pci().Attach(kIde, s3sim::PciDeviceKind::kIde);
  EFI_SMM_SYSTEM_TABLE2* smst = platform_->Smst();
  g_register = smst->SmiHandlerRegister;
  g_handler = nullptr;
  smst->SmiHandlerRegister = &CatchRegistration;
  const EFI_STATUS loaded = platform_->LoadModuleFile(s3sim::ImageKind::kHost, FuzzHostModulePath(SATA_S3_FUZZ_HOST_MODULE_PATH));
  smst->SmiHandlerRegister = g_register;
  if (!PinLatestModule()) Finding("the loaded host module could not be pinned");
  if (loaded != EFI_SUCCESS || g_handler == nullptr) Finding("the driver did not load and register its handler");

  platform_->SendCommand(s3sim::SataCommand::For(s3sim::kSignatureAhci, kBridge, kAhci));
  platform_->EndOfDxe();
  platform_->DxeSmmReadyToLock();
  platform_->SmmReadyToLock();
  platform_->ExitBootServices();
  boot_script_ = CopyRecords();
  platform_->S3Entry();
  platform_->PowerLoss();
  if (!platform_->S3Resume().ok()) Finding("the first resume failed");
  platform_->EndOfS3Resume();
  inputs_ = 0;

  const std::optional<s3sim::ScriptInstanceView> smm = s3sim::ReadScriptInstance(*platform_, true);
  if (!smm || smm->table_base == 0) Finding("no SMM instance with a table");
  writer_->table = smm->table_base;
  writer_->table_length = uint64_t{smm->pages} * s3sim::kPageSize;
  if (!trap_ready_) {
    trap_.Watch(s3sim::kCommBase, s3sim::kCommSize, PROT_READ | PROT_WRITE);
    trap_.Watch(writer_->table, writer_->table_length, PROT_READ | PROT_WRITE);
    trap_.SetAfterInstruction(&Writer::After, writer_.get());
    trap_ready_ = true;
  }
  platform_->SetValidateBufferHook([this](void*, UINTN) {
    if (!trap_.Armed()) trap_.Arm();
  });
}

// The records of the table's LockBox copy, the one the resume replays, through its header's length.
std::vector<ModelRecord> Harness::CopyRecords() {
  s3sim::SmramDebugView view(*platform_);  // the copy lies in SMRAM
  const std::optional<s3sim::LockBoxRecordView> box = s3sim::FindTableLockBox(*platform_);
  if (!box) Finding("the table has no LockBox copy");
  const uint8_t* copy = s3sim::Phys<const uint8_t>(box->smram_copy);
  uint32_t length = 0;
  std::memcpy(&length, copy + 5, sizeof length);
  if (length < 16 || length > box->length) Finding("the LockBox copy's header length is past the copy");
  const s3sim::BootScriptDecodeResult decoded = s3sim::DecodeBootScript({copy, length}, {.require_terminate = true});
  if (!decoded.ok()) Finding("the LockBox copy does not decode: " + s3sim::FormatBootScriptError(*decoded.error));
  return s3sim::ModelRecords(decoded.table.records);
}

std::vector<uint8_t> Harness::Command(const uint8_t*& data, const uint8_t* end) {
  auto next = [&]() -> uint8_t { return data < end ? *data++ : 0; };
  const uint32_t words[] = {s3sim::kSignatureAhci, s3sim::kSignatureIde0, s3sim::kSignatureAhci,
                            s3sim::kSignatureIde0, s3sim::kSignatureUreg, 0x69636861};
  const PciLocation places[] = {kBridge, kAhci, kIde, {0xFF, 0xFF, 0xFF}, {0x03, 0x21, 0x09}, {0x00, 0x1C, 0xFF}};
  const uint8_t save_types[] = {1, 2, 1, 2, 0, 3};
  const uint8_t choice = next();
  const uint8_t locations = next();
  std::vector<uint8_t> bytes =
      s3sim::SataCommand::For(words[choice % std::size(words)], places[locations % std::size(places)],
                              places[(locations / 8) % std::size(places)], save_types[(choice / 8) % std::size(save_types)])
          .Bytes();
  if ((choice & 0x80) != 0) bytes.resize(next() % kSnapshot, 0x5A);
  return bytes;
}

void Harness::Run(const uint8_t* data, size_t size) {
  if (!platform_ || inputs_ >= kInputsPerPlatform) Build();
  ++inputs_;
  const uint8_t* end = data + size;
  const size_t requests = 1 + (size > 0 ? *data++ % kMaxRequests : 0);
  std::vector<std::vector<uint8_t>> commands;
  for (size_t i = 0; i < requests; ++i) commands.push_back(Command(data, end));
  Writer& w = *writer_;
  w.decisions = data;
  w.size = static_cast<size_t>(end - data);
  w.at = 0;

  std::vector<ModelRecord> saved = CopyRecords();
  const s3sim::ScriptInstanceView before = *s3sim::ReadScriptInstance(*platform_, true);
  // Until the first record after the resume the copy holds what the boot before recorded; that record
  // rewinds it to the boot-time script.
  bool rewound = !before.back_from_s3;
  std::vector<ModelRecord> reported;  // since the resume, by the requests that answered success
  for (const std::vector<uint8_t>& message : commands) {
    w.message = s3sim::kCommGuardPage - message.size();
    w.message_size = message.size();
    w.accesses = 0;
    w.table_reads = 0;
    trap_.Clear();
    s3sim::SmiRequest request;
    request.data = message;
    const s3sim::SmiResult result = platform_->Communicate(request);
    trap_.Disarm();
    RestoreDriverHandler(*platform_);
    if (w.table_reads != 0) Finding("SMM read the table " + std::to_string(w.table_reads) + " times");
    const s3sim::MessageReadCheck reads{w.message, message.size(), s3sim::kCommBase, s3sim::kCommGuardPage};
    if (const std::optional<std::string> finding = s3sim::CheckMessageReads(trap_.Details(), reads)) Finding(*finding);

    // The command as SMM read it: each byte as it stood at its one read.
    std::vector<uint8_t> read = message;
    const auto details = trap_.Details();
    for (size_t i = 0; i < details.size() && i < s3sim::AccessTrap::kMaxRecorded; ++i) {
      if (details[i].fault_address < w.message || details[i].fault_address >= s3sim::kCommGuardPage) continue;
      for (const s3sim::TouchedBytes& operand : s3sim::DecodeAccessBytes(details[i]).operands) {
        for (uint64_t b = 0; b < operand.length; ++b) {
          const uint64_t at = operand.address + b;
          if (operand.read && at >= w.message && at - w.message < message.size()) read[at - w.message] = w.snapshots[i][at - w.message];
        }
      }
    }
    const s3sim::CaptureExpectation expected = s3sim::ExpectedCapture(platform_->Pci(), read);
    if (result.status != expected.status) {
      Finding("a request answered " + s3sim::HexString(result.status) + " where the command it read answers " +
              s3sim::HexString(expected.status));
    }
    const std::vector<ModelRecord> now = CopyRecords();
    std::vector<ModelRecord> added;
    if (!expected.records.empty() && !rewound) {
      // The first record after the resume: the copy goes back to the boot-time script first.
      if (now.size() < boot_script_.size() || !std::equal(boot_script_.begin(), boot_script_.end(), now.begin())) {
        Finding("after the first record since the resume the copy does not begin with the boot-time script");
      }
      added.assign(now.begin() + static_cast<std::ptrdiff_t>(boot_script_.size()), now.end());
      saved = boot_script_;
      rewound = true;
    } else {
      if (now.size() < saved.size() || !std::equal(saved.begin(), saved.end(), now.begin())) {
        Finding("the LockBox copy lost records it held");
      }
      added.assign(now.begin() + static_cast<std::ptrdiff_t>(saved.size()), now.end());
    }
    if (added != expected.records) {
      Finding("a request recorded" + Describe(added) + "\n  where the command it read stands for" +
              Describe(expected.records));
    }
    saved.insert(saved.end(), added.begin(), added.end());
    reported.insert(reported.end(), added.begin(), added.end());
  }

  // The resume: exactly what was reported saved (on top of what the copy held), nothing the writer wrote.
  platform_->S3Entry();
  platform_->PowerLoss();
  const s3sim::ResumeReport resumed = platform_->S3Resume();
  if (!resumed.ok()) Finding("the resume failed: " + *resumed.error);
  if (s3sim::ModelRecords(resumed.replayed) != saved || !resumed.skipped.empty()) {
    Finding("the resume replayed" + Describe(s3sim::ModelRecords(resumed.replayed)) + "\n  where SMM reported saved" +
            Describe(saved) + "\n  (" + std::to_string(w.rewrites) + " rewrites by the writer, " +
            std::to_string(resumed.skipped.size()) + " records skipped)");
  }
  platform_->EndOfS3Resume();
  if (!platform_->Violations().empty()) Finding("platform misuse: " + platform_->Violations().front());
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
