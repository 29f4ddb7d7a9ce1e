// SPDX-License-Identifier: BSD-2-Clause
// libFuzzer harness for the driver's SMI handler from any state the platform can be in. The input's first
// bytes choose the state, the rest is a sequence of requests and platform events:
//
//   byte 0  phase: boot time, between the two locks, after SMM ready-to-lock, at runtime (exit boot
//           services), after one resume, after two resumes
//   byte 1  guard: accepts all, refuses the buffer, refuses chosen ranges, absent, answers warnings,
//           installed late (never found)
//   byte 2  devices present: bit 0 the bridge, bit 1 the AHCI function, bit 2 the IDE function
//   byte 3  table fullness: below 240 as the phase left it; from 240 on, filled after the lock until
//           about 8 * (byte - 240) bytes of room are left (down to no room for one record)
//   byte 4  the guard's parameter: which status it answers, which registers' ranges it refuses
//   then    operations: a request (a raw message, or one built from a command, two locations and a save
//           type), the next phase event in a machine's order, any event in any order, an S3 cycle, or
//           (rarely) an operating system write of 1 to 8 bytes into the boot-time private data
//
// Every input builds its own platform, with the shipped PE32+ image (its load is a copy into SMRAM, so a
// platform per input costs little). After every request:
//   - the status is the one the model predicts from the records the request made, both ways: success
//     exactly when every record it asked for was made; otherwise the first failure's status (the guard's
//     error, a full or locked table, a save type of neither kind, a function no bus has);
//   - the records are exactly those the model predicts from the table's state before the request (phase
//     flags, bytes in use and allocation, read from the shared private data) and the guard's answers;
//   - the capture read the window once per table entry walked, and no byte of the message twice;
//   - after SMM ready-to-lock, the table and its LockBox copy agree.
// After every S3 cycle the resume replays exactly the table's records (but those naming a function no bus
// has, which it skips), so every record a request reported saved is replayed. The platform reports no
// misuse.
//
// Once the operating system has written the private data (TableBase, TableLength, the flags), the model
// no longer says what the module records: from then on every request runs with the per-SMI counters on
// and is followed by the host's own readers of what the module published (the table finder, the
// agreement check, the closed-table decode), which must name what they cannot read rather than fault on
// it. A fault in the module's own code (a record written through a rewritten TableBase) ends the input.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/probe/AccessTrap.h"
#include "sim/s3/BootScriptReader.h"
#include "sim/probe/CaptureModel.h"
#include "sim/probe/MessageReads.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/SmramGate.h"
#include "fuzz/SmiHarnessSupport.h"
#include "sim/Platform.h"
#include "sim/probe/TableAgreement.h"
#include "sim/s3/TableFinder.h"
#include "sim/memory/Violations.h"

namespace {

using namespace smi_harness;  // NOLINT: the harnesses' shared pieces
using s3sim::GuardAnswer;
using s3sim::GuardMember;
using s3sim::ModelRecord;
using s3sim::PciLocation;

constexpr size_t kMaxOperations = 24;
constexpr unsigned kMaxS3Cycles = 4;  // the phase's own (up to two) and two more

[[noreturn]] void Finding(const std::string& what) {
  fprintf(stderr, "SMI state harness finding: %s\n", what.c_str());
  abort();
}

// SMI_STATE_TRACE=1 prints each request and event of an input (for reading a finding).
bool Tracing() {
  static const bool tracing = std::getenv("SMI_STATE_TRACE") != nullptr;
  return tracing;
}

// Reads the input front to back; past its end every read is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool Empty() const { return at_ >= size_; }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out;
    while (n-- > 0 && !Empty()) out.push_back(Byte());
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

enum class Phase { kBootTime, kBetweenLocks, kLocked, kRuntime, kOneResume, kTwoResumes };
enum class Guard { kAcceptAll, kRefuseBuffer, kRefuseRanges, kAbsent, kWarnings, kLate };

constexpr EFI_STATUS kErrors[] = {EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER, 0x800000000000001AULL /* security */,
                                  EFI_UNSUPPORTED};
constexpr EFI_STATUS kWarnings[] = {1, 2, 3, 4, 6};

// The guard as configured: the harness's own account of what each member answers.
struct GuardPlan {
  Guard kind = Guard::kAcceptAll;
  std::vector<GuardAnswer> answers;
  bool present() const { return kind != Guard::kAbsent && kind != Guard::kLate; }
  EFI_STATUS Answer(GuardMember member, uint64_t address, uint64_t length) const {
    const uint64_t last = address + (length == 0 ? 0 : length - 1);
    for (const GuardAnswer& a : answers) {
      if (a.member != member) continue;
      if (a.range.length == 0 || (address <= a.range.address + (a.range.length - 1) && a.range.address <= last)) {
        return a.status;
      }
    }
    return EFI_SUCCESS;  // accept-all: the message and the window lie outside SMRAM
  }
};

GuardPlan PlanGuard(uint8_t kind, uint8_t parameter) {
  GuardPlan plan;
  plan.kind = static_cast<Guard>(kind % 6);
  const EFI_STATUS error = kErrors[parameter % std::size(kErrors)];
  const EFI_STATUS warning = kWarnings[parameter % std::size(kWarnings)];
  switch (plan.kind) {
    case Guard::kRefuseBuffer:
      plan.answers.push_back({GuardMember::kValidateBuffer, {}, error});
      break;
    case Guard::kRefuseRanges: {
      // One register of the bridge, the AHCI or the IDE function, by the parameter's bits: its range, and
      // with bit 7 every range of that function.
      const PciLocation at[] = {kBridge, kAhci, kIde};
      const PciLocation& where = at[(parameter >> 4) % 3];
      const uint32_t offsets[] = {0x04, 0x18, 0x1C, 0x1D, 0x20, 0x24, 0x92, 0x90, 0x10, 0x40, 0x4A, 0x3C};
      const uint64_t base = s3sim::kPciExpressBase + s3sim::PciConfigSpace::WindowAddress(where, 0);
      if ((parameter & 0x80) != 0) {
        plan.answers.push_back({GuardMember::kCheckRange, {base, 0x1000}, error});
      } else {
        plan.answers.push_back({GuardMember::kCheckRange, {base + offsets[parameter % std::size(offsets)], 1}, error});
      }
      break;
    }
    case Guard::kWarnings:
      plan.answers.push_back({GuardMember::kValidateBuffer, {}, warning});
      plan.answers.push_back({GuardMember::kCheckRange, {}, kWarnings[(parameter / 8) % std::size(kWarnings)]});
      break;
    default:
      break;
  }
  return plan;
}

// The current boot-script instance as every module finds it: the SMM one once the modules took it at SMM
// ready-to-lock, else the boot-time one.
std::optional<s3sim::ScriptInstanceView> CurrentInstance(const s3sim::Platform& platform, bool smm) {
  return s3sim::ReadScriptInstance(platform, smm);
}

// The table's records as they stand: through the header's length once closed, else through the bytes in
// use of the instance. Copied once and read as views of the copy: a filled table holds thousands of
// records, and an S3 cycle compares every one with what the resume replayed.
struct TableRecords {
  std::vector<uint8_t> bytes;
  std::vector<s3sim::BootScriptRecordView> records;  // views of `bytes`
};
void TableNow(const s3sim::Platform& platform, bool smm, TableRecords& out) {
  out.bytes.clear();
  out.records.clear();
  const std::optional<s3sim::ScriptInstanceView> instance = CurrentInstance(platform, smm);
  if (!instance || instance->table_base == 0) return;
  uint32_t closed = 0;
  std::memcpy(&closed, s3sim::Phys<void>(instance->table_base + offsetof(s3sim::BootScriptTableHeaderLayout, table_length)),
              sizeof closed);
  const uint32_t length = closed != 0 ? closed : instance->table_length;
  const uint8_t* base = s3sim::Phys<const uint8_t>(instance->table_base);
  out.bytes.assign(base, base + length);
  s3sim::BootScriptCursor cursor(out.bytes, {.require_terminate = closed != 0});
  for (s3sim::BootScriptRecordView record; cursor.Next(record);) out.records.push_back(record);
  if (cursor.error()) Finding("the table does not decode: " + s3sim::FormatBootScriptError(*cursor.error()));
}

// The fields a record stands for (as ModelRecord compares them): kind, width, count, location, data.
bool SameRecord(const s3sim::BootScriptRecordView& a, const s3sim::BootScriptRecordView& b) {
  return a.opcode == b.opcode && a.width == b.width && a.count == b.count && a.address == b.address &&
         std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end());
}

// The table's bytes in use (header and records, not the terminate record), copied into `out` (whose
// storage is kept from one request to the next: a filled table is tens of kilobytes).
void TableBytes(const s3sim::Platform& platform, bool smm, std::vector<uint8_t>& out) {
  out.clear();
  const std::optional<s3sim::ScriptInstanceView> instance = CurrentInstance(platform, smm);
  if (!instance || instance->table_base == 0) return;
  uint32_t closed = 0;
  std::memcpy(&closed, s3sim::Phys<void>(instance->table_base + offsetof(s3sim::BootScriptTableHeaderLayout, table_length)),
              sizeof closed);
  const uint32_t used = closed != 0 ? closed - 3 : instance->table_length;
  if (used < 13 || used > uint64_t{instance->pages} * 4096) Finding("the table's length is past its allocation");
  const uint8_t* base = s3sim::Phys<const uint8_t>(instance->table_base);
  out.assign(base, base + used);
}

// The records of bytes[from, end), read as a table of their own (a header before them, a terminate
// record after), so that a request's records are decoded without the whole table.
std::vector<ModelRecord> RecordsOf(const std::vector<uint8_t>& bytes, size_t from) {
  std::vector<uint8_t> table(bytes.begin(), bytes.begin() + 13);
  const uint32_t length = static_cast<uint32_t>(13 + (bytes.size() - from) + 3);
  std::memcpy(table.data() + offsetof(s3sim::BootScriptTableHeaderLayout, table_length), &length, sizeof length);
  table.insert(table.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
  table.insert(table.end(), {0xFF, 0x00, 0x03});
  std::vector<ModelRecord> records;
  s3sim::BootScriptCursor cursor(table, {.require_terminate = true});
  for (s3sim::BootScriptRecordView r; cursor.Next(r);) {
    records.push_back({r.opcode, r.width, r.count, r.address, {r.data.begin(), r.data.end()}});
  }
  if (cursor.error()) Finding("the request's records do not decode: " + s3sim::FormatBootScriptError(*cursor.error()));
  return records;
}

// The access trap, one per process: its record of details (a few hundred kilobytes) is made once. It is
// armed over the window for a whole input (and paused, counting nothing, between requests); each checked
// request watches the communication area for its SMI and clears the record first, so nothing of one
// request's accesses reaches the next.
s3sim::AccessTrap& WatchedTrap() {
  static s3sim::AccessTrap* const trap = [] {
    auto* made = new s3sim::AccessTrap;
    made->Watch(s3sim::kPciExpressBase, s3sim::kPciExpressSize, PROT_READ);
    made->KeepDetails(true);
    return made;
  }();
  return *trap;
}

class Run {
 public:
  Run(Input& input) : input_(input) {}
  ~Run() {
    trap_.Disarm();  // before the platform and its window go
    // SMRAM open for good before the view goes: the platform is taken apart next, which would open it
    // again straight after the view's release closed it.
    if (platform_) platform_->Gate().Unlock();
  }
  void Go();

 private:
  void Build();
  void Fill(uint64_t room);
  void Event(unsigned which);
  void NextPhase();
  void S3Cycle();
  void Request(const std::vector<uint8_t>& message);
  std::vector<uint8_t> BuildMessage(uint8_t kind);
  void OsWrite();
  void RequestAfterOsWrite(const std::vector<uint8_t>& message);
  uint64_t Room() const;
  // SMRAM held open (a debug view, as the platform's own readers hold it) from the first request on,
  // for the rest of the input but for DXE SMM ready-to-lock, the one step that runs module code outside
  // SMM (the module's boot-services event, whose access to SMRAM after SMM ready-to-lock the platform
  // reports). Everything else module code does runs inside SMM, where SMRAM is open anyway, and between
  // those steps only the harness and the platform run outside SMM (laying out messages, reading the
  // table, the resume path, which reads SMRAM through a view of its own): one opening for the input
  // rather than one per request, per look into SMRAM and per event.
  void HoldSmramOpen() {
    if (!smram_view_) smram_view_.emplace(*platform_);
  }
  void CloseSmram() { smram_view_.reset(); }
  // Whether the modules record into the SMM instance: once one of them filled it (at SMM ready-to-lock,
  // or at the first event after it that closes the table from SMM), as every module finds it.
  bool SmmCurrent() const {
    const std::optional<s3sim::ScriptInstanceView> smm = s3sim::ReadScriptInstance(*platform_, true);
    return smm && smm->in_smm;
  }

  Input& input_;
  std::unique_ptr<s3sim::Platform> platform_;
  std::optional<s3sim::SmramDebugView> smram_view_;  // before the platform goes
  GuardPlan guard_;
  s3sim::AccessTrap& trap_ = WatchedTrap();
  TableRecords table_;  // the table before each S3 cycle
  std::vector<uint8_t> before_, after_;  // the table's bytes around a request
  Phase phase_ = Phase::kBootTime;
  // Events seen, in any order.
  bool dxe_lock_ = false;
  bool smm_ready_ = false;
  bool runtime_ = false;
  bool watching_ = true;  // the trap counts checked requests only
  bool message_watched_ = false;
  size_t violations_seen_ = 0;  // reports the order of events explains (see Event)
  unsigned s3_cycles_ = 0;
  bool os_written_ = false;  // the operating system wrote the private data: no model from here on
  bool stopped_ = false;     // module code faulted: the platform runs no more module code
};

void Run::Build() {
  const uint8_t phase = input_.Byte();
  const uint8_t guard = input_.Byte();
  const uint8_t devices = input_.Byte();
  const uint8_t fullness = input_.Byte();
  const uint8_t parameter = input_.Byte();
  guard_ = PlanGuard(guard, parameter);

  s3sim::PlatformOptions options;
  options.guard.policy = guard_.kind == Guard::kAbsent ? s3sim::GuardPolicy::kAbsent
                         : guard_.kind == Guard::kLate ? s3sim::GuardPolicy::kLate
                                                       : s3sim::GuardPolicy::kAcceptAll;
  options.guard.answers = guard_.answers;
  options.check_config_access = false;  // the window reads follow the fixed tables, whatever the input
  platform_ = std::make_unique<s3sim::Platform>(options);
  if ((devices & 1) != 0) platform_->Pci().Attach(kBridge, s3sim::PciDeviceKind::kBridge);
  if ((devices & 2) != 0) platform_->Pci().Attach(kAhci, s3sim::PciDeviceKind::kAhci);
  if ((devices & 4) != 0) platform_->Pci().Attach(kIde, s3sim::PciDeviceKind::kIde);

  EFI_SMM_SYSTEM_TABLE2* smst = platform_->Smst();
  g_register = smst->SmiHandlerRegister;
  g_handler = nullptr;
  smst->SmiHandlerRegister = &CatchRegistration;
  // The image's path, found once: finding it looks at the file system.
  static const std::string image = s3sim::DefaultEfiImagePath();
  const EFI_STATUS loaded = platform_->LoadModuleFile(s3sim::ImageKind::kEfi, image);
  smst->SmiHandlerRegister = g_register;
  if (loaded != EFI_SUCCESS || g_handler == nullptr) Finding("the driver did not load and register its handler");
  if (guard_.kind == Guard::kLate) platform_->InstallLateGuard();

  trap_.Arm();
  trap_.Pause();
  platform_->SetValidateBufferHook([this](void*, UINTN) {
    if (!watching_ || message_watched_) return;
    trap_.Watch(s3sim::kCommBase, s3sim::kCommSize, PROT_READ | PROT_WRITE);
    message_watched_ = true;
    trap_.Resume();
  });

  // A boot-time request, so that the boot-time script holds records.
  Request(s3sim::SataCommand::For(s3sim::kSignatureAhci, kBridge, kAhci).Bytes());
  const unsigned steps = phase % 6;
  for (unsigned i = 0; i < steps; ++i) NextPhase();
  phase_ = static_cast<Phase>(steps);
  if (fullness >= 240 && SmmCurrent()) Fill(uint64_t{fullness - 240u} * 8);
}

// After the lock: requests until about `room` bytes are left in the allocation.
void Run::Fill(uint64_t room) {
  const std::vector<uint8_t> ide = s3sim::SataCommand::For(s3sim::kSignatureIde0, kBridge, kIde).Bytes();
  const std::vector<uint8_t> ahci = s3sim::SataCommand::For(s3sim::kSignatureAhci, {0xFF, 0xFF, 0xFF}, kAhci).Bytes();
  // Sent without the checks (they would decode the growing table twice per request).
  auto send = [this](const std::vector<uint8_t>& message) {
    s3sim::SmiRequest request;
    request.data = message;
    platform_->Communicate(request);
  };
  watching_ = false;
  trap_.Disarm();  // the fill's requests go unwatched
  // SMRAM is held open for the whole fill: between its SMIs only the harness and the platform's message
  // layout run outside SMM.
  const s3sim::SmramDebugView view(*platform_);
  // The room is read once for the bulk (each reading opens SMRAM) and the IDE requests' bytes counted.
  auto bytes_of = [this](const std::vector<uint8_t>& message) {
    uint64_t bytes = 0;
    for (const ModelRecord& r : s3sim::ExpectedCapture(platform_->Pci(), message).records) bytes += 19 + r.data.size();
    return bytes;
  };
  const uint64_t left = Room();
  if (left > room + 600) {
    const uint64_t requests = (left - room - 600) / bytes_of(ide) + 1;
    for (uint64_t i = 0; i < requests && i < 400; ++i) send(ide);
  }
  for (int guard = 0; guard < 40 && Room() >= room + 64; ++guard) send(ahci);
  watching_ = true;
  trap_.Arm();
  trap_.Pause();
}

uint64_t Run::Room() const {
  const s3sim::SmramDebugView view(*platform_);  // both reads under one opening
  const std::optional<s3sim::ScriptInstanceView> instance = CurrentInstance(*platform_, SmmCurrent());
  if (!instance || instance->table_base == 0) return 0;
  const uint64_t capacity = uint64_t{instance->pages} * 4096;
  const uint64_t used = uint64_t{instance->table_length} + 3;
  return used >= capacity ? 0 : capacity - used;
}

void Run::NextPhase() {
  if (!dxe_lock_) {
    Event(0);
    Event(1);
  } else if (!smm_ready_) {
    Event(2);
  } else if (!runtime_) {
    Event(3);
  } else {
    S3Cycle();
  }
}

// 0 end of DXE, 1 DXE SMM ready-to-lock, 2 SMM ready-to-lock, 3 exit boot services, 4 legacy boot, 5 S3.
void Run::Event(unsigned which) {
  if (Tracing()) fprintf(stderr, "  event %u\n", which % 6);
  switch (which % 6) {
    case 0: platform_->EndOfDxe(); break;
    case 1: {
      // DXE SMM ready-to-lock after SMM ready-to-lock runs the module's DXE event, whose code and data lie
      // in SMRAM, outside SMM: the platform reports that access (no machine signals the two in this
      // order), and nothing else may be reported.
      const bool closed = SmmCurrent();
      CloseSmram();
      platform_->DxeSmmReadyToLock();
      HoldSmramOpen();
      dxe_lock_ = true;
      const std::vector<std::string>& violations = platform_->Violations();
      for (; closed && violations_seen_ < violations.size(); ++violations_seen_) {
        if (!violations[violations_seen_].starts_with("code outside SMM")) break;
      }
      break;
    }
    case 2: platform_->SmmReadyToLock(); smm_ready_ = true; dxe_lock_ = true; break;
    case 3: platform_->ExitBootServices(); runtime_ = true; break;
    case 4: platform_->LegacyBoot(); runtime_ = true; break;
    default: S3Cycle(); break;
  }
}

// Suspend and resume: the replay must be the table, every record a request reported saved among it.
void Run::S3Cycle() {
  if (!runtime_) return;  // no boot is suspended before the operating system runs
  if (os_written_) return;  // the replay is compared with a table the harness can no longer trust
  // Each cycle replays the whole table: a few per input keep inputs cheap (a cycle over a full table
  // costs as much as many requests).
  if (++s3_cycles_ > kMaxS3Cycles) return;
  // SMRAM is held open for the whole cycle: the Sx handlers and the end-of-resume notifications run inside
  // SMM, the resume path reads through a debug view of its own, and no module code runs outside SMM.
  const s3sim::SmramDebugView view(*platform_);
  TableNow(*platform_, SmmCurrent(), table_);
  const std::vector<s3sim::BootScriptRecordView>& table = table_.records;
  platform_->S3Entry();
  platform_->PowerLoss();
  const s3sim::ResumeReport resumed = platform_->S3Resume();
  if (!s3sim::FindTableLockBox(*platform_)) {
    // No table was ever made (no request got through before the lock), so none was saved: the resume has
    // nothing to run, and no request can have reported a record saved.
    if (resumed.ok() || !table.empty()) Finding("a resume without a saved table ran or the table holds records");
    platform_->EndOfS3Resume();
    return;
  }
  if (!resumed.ok()) Finding("the resume failed: " + *resumed.error);
  // The replay is the table's records in order, every one of them: the library refuses a record naming a
  // function no bus has, so the resume skips none.
  bool same = resumed.replayed.size() == table.size();
  for (size_t i = 0; same && i < table.size(); ++i) same = SameRecord(resumed.replayed[i], table[i]);
  if (!same) {
    std::vector<ModelRecord> expected;
    for (const s3sim::BootScriptRecordView& record : table) {
      expected.push_back(s3sim::ModelRecords(std::vector{record.ToRecord()}).front());
    }
    Finding("the resume replayed" + Describe(s3sim::ModelRecords(resumed.replayed)) + "\n  where the table holds" +
            Describe(expected));
  }
  if (!resumed.skipped.empty()) Finding("the resume skipped a record the library accepted");
  platform_->EndOfS3Resume();
}

// A message: raw bytes, or a command built from the input's choices.
std::vector<uint8_t> Run::BuildMessage(uint8_t kind) {
  if (kind % 5 == 0) return input_.Bytes(input_.Byte() % 24);
  const uint32_t words[] = {s3sim::kSignatureAhci, s3sim::kSignatureIde0, s3sim::kSignatureAhci, s3sim::kSignatureIde0,
                            s3sim::kSignatureUreg, 0x69636861 /* "ahci" */};
  const PciLocation places[] = {kBridge, kAhci, kIde, {0xFF, 0xFF, 0xFF}, {0x03, 0x21, 0x09}, {0x00, 0x1C, 0xFF}};
  const uint8_t choice = input_.Byte();
  const uint8_t save_types[] = {1, 2, 1, 2, 0, 3};
  const uint8_t locations = input_.Byte();
  s3sim::SataCommand command =
      s3sim::SataCommand::For(words[choice % std::size(words)], places[locations % std::size(places)],
                              places[(locations / 8) % std::size(places)], save_types[(choice / 8) % std::size(save_types)]);
  std::vector<uint8_t> bytes = command.Bytes();
  if ((choice & 0x80) != 0) bytes.resize(input_.Byte() % 20, 0x5A);  // short or long
  return bytes;
}

// 1 to 8 bytes of the input at an offset into the 24 bytes of the boot-time private data.
void Run::OsWrite() {
  const uint64_t instance = platform_->PcdGet(s3sim::kPcdTokenBootScriptPrivateData);
  const uint8_t offset = input_.Byte() % sizeof(s3sim::ScriptTablePrivateData);
  const size_t length = 1 + input_.Byte() % 8;
  std::vector<uint8_t> bytes = input_.Bytes(std::min<size_t>(length, sizeof(s3sim::ScriptTablePrivateData) - offset));
  if (instance == 0 || bytes.empty()) return;
  if (Tracing()) fprintf(stderr, "  os-write %zu bytes at +%u of the boot-time private data\n", bytes.size(), offset);
  platform_->OsWrite(instance + offset, bytes);
  os_written_ = true;
}

// A request after the private data were written: no model, but the counters and the host's readers of
// the published state run over whatever the module left, and must not fault.
void Run::RequestAfterOsWrite(const std::vector<uint8_t>& message) {
  watching_ = false;
  // The counters arm a trap of their own over the window, and only one trap is armed at a time: the
  // harness's goes for the rest of the input (every later request comes this way).
  if (trap_.Armed()) trap_.Disarm();
  platform_->EnableSmiCounters(true);
  s3sim::SmiRequest request;
  request.data = message;
  try {
    platform_->Communicate(request);
  } catch (const s3sim::ModuleFaultError&) {
    stopped_ = true;
    return;
  }
  RestoreDriverHandler(*platform_);
  const s3sim::TableWhereabouts found = s3sim::FindTable(*platform_);
  (void)found.Standing();
  (void)s3sim::CheckTableAgreement(*platform_);
  // The closed table read record by record as the decoder reads it, into views: thousands of records
  // once the table was filled, and only whether the reader gets through them matters here.
  const s3sim::ClosedTableBytes closed = s3sim::FindClosedTable(*platform_);
  if (!closed.error) {
    s3sim::BootScriptCursor cursor(closed.bytes, {.require_terminate = true});
    for (s3sim::BootScriptRecordView record; cursor.Next(record);) {
    }
  }
  const std::optional<s3sim::SmiCounts>& counts = platform_->LastSmiCounts();
  if (!counts) Finding("a request after an operating system write was not counted");
  if (counts->error) Finding("a request after an operating system write was not counted: " + *counts->error);
}

void Run::Request(const std::vector<uint8_t>& message) {
  if (os_written_) {
    RequestAfterOsWrite(message);
    return;
  }
  HoldSmramOpen();
  const bool smm = SmmCurrent();
  std::vector<uint8_t>& before = before_;
  TableBytes(*platform_, smm, before);
  const std::optional<s3sim::ScriptInstanceView> instance = CurrentInstance(*platform_, smm);
  const s3sim::CaptureExpectation capture = s3sim::ExpectedCapture(platform_->Pci(), message);
  const uint64_t address = s3sim::kCommGuardPage - message.size();

  trap_.Clear();
  s3sim::SmiRequest request;
  request.data = message;
  const s3sim::SmiResult result = platform_->Communicate(request);
  trap_.Pause();
  if (message_watched_) trap_.Unwatch(s3sim::kCommBase, s3sim::kCommSize);
  message_watched_ = false;
  RestoreDriverHandler(*platform_);
  std::vector<uint8_t>& after = after_;
  TableBytes(*platform_, smm, after);

  // What the request added: appended records, or after a resume the table rewound to the boot-time
  // script with the new records behind it.
  // (The rewind is told by the flag, not by the records: a request that makes the same records as the
  // boot before leaves the same table.)
  std::vector<ModelRecord> added;
  const std::optional<s3sim::ScriptInstanceView> later = CurrentInstance(*platform_, smm);
  const bool rewound = instance && instance->back_from_s3 && later && !later->back_from_s3;
  // Bytes of the table before that must stand unchanged: all of them, or after a rewind the boot-time
  // script (the table before began with it).
  // A table the request created holds its header before the first record.
  const size_t kept = rewound ? instance->boot_time_script_length - 3 : (before.empty() && !after.empty() ? 13 : before.size());
  const size_t compared = before.empty() ? 0 : kept;
  // The header's TableLength (bytes 5 to 8) follows every record after the lock; the rest stays.
  auto same = [&](size_t from, size_t to) {
    return std::equal(before.begin() + static_cast<std::ptrdiff_t>(from), before.begin() + static_cast<std::ptrdiff_t>(to),
                      after.begin() + static_cast<std::ptrdiff_t>(from));
  };
  if (kept > after.size() || compared > before.size() ||
      (compared != 0 && (compared < 13 || !same(0, 5) || !same(9, compared)))) {
    Finding(rewound ? "after a resume the table was not rewound to its boot-time script"
                    : "the table changed other than by records appended");
  }
  if (after.size() > kept) added = RecordsOf(after, kept);
  if (!rewound && after.size() < before.size()) Finding("the table lost bytes under a request");

  // The model. The handler: refused requests and short buffers; then the command word.
  const uint32_t word = message.size() >= 4 ? (uint32_t{message[0]} | uint32_t{message[1]} << 8 |
                                                uint32_t{message[2]} << 16 | uint32_t{message[3]} << 24)
                                             : 0;
  const EFI_STATUS validate = guard_.Answer(GuardMember::kValidateBuffer, address, message.size());
  const bool runs = guard_.present() && !EFI_ERROR(validate);
  const bool save = word == s3sim::kSignatureAhci || word == s3sim::kSignatureIde0;
  std::vector<ModelRecord> made;
  made.reserve(capture.records.size());
  EFI_STATUS status = EFI_SUCCESS;
  if (!runs) {
    status = EFI_SUCCESS;
  } else if (message.size() < 4 || (save && message.size() < 13)) {
    status = EFI_BUFFER_TOO_SMALL;
  } else if (word == s3sim::kSignatureUreg) {
    status = EFI_SUCCESS;
  } else if (!save) {
    status = validate;
  } else {
    // The records, one by one: the guard's range check for memory writes, then room in the table.
    const uint8_t save_type = message[12];
    std::optional<EFI_STATUS> first_failure;
    uint64_t length = instance ? instance->table_length : 0;
    uint64_t capacity = instance ? uint64_t{instance->pages} * 4096 : 0;
    bool back = instance && instance->back_from_s3;
    const bool locked = instance && instance->smm_locked;
    const bool in_smm = instance && instance->in_smm;
    const bool table = instance && instance->table_base != 0;
    for (size_t index = 0; index <= capture.records.size(); ++index) {
      // The library refuses a record of an unknown save type or at a function no bus has, in its turn.
      if (capture.first_refused == index && !first_failure) first_failure = EFI_INVALID_PARAMETER;
      if (index == capture.records.size()) break;
      const ModelRecord& record = capture.records[index];
      EFI_STATUS outcome = EFI_SUCCESS;
      if (save_type == 2) {
        const EFI_STATUS range = guard_.Answer(GuardMember::kCheckRange, record.address, record.data.size());
        if (EFI_ERROR(range)) outcome = range;
      }
      if (outcome == EFI_SUCCESS) {
        const uint64_t l = 19 + record.data.size();
        if (!locked) {
          // Before the lock the table is created or grown as needed.
        } else if (!in_smm || !table) {
          outcome = EFI_OUT_OF_RESOURCES;
        } else {
          if (back) {
            length = instance->boot_time_script_length - 3;
            back = false;
          }
          if (length + l + 3 <= capacity) {
            length += l;
          } else {
            outcome = EFI_OUT_OF_RESOURCES;
          }
        }
      }
      if (outcome == EFI_SUCCESS) {
        made.push_back(record);
      } else if (!first_failure) {
        first_failure = outcome;
      }
    }
    status = first_failure ? *first_failure : EFI_SUCCESS;
  }

  // The request as a finding names it, put together only for a finding or a trace.
  auto describe = [&] {
    return "request of " + std::to_string(message.size()) + " bytes (word " + s3sim::HexString(word) + ", phase " +
           std::to_string(static_cast<int>(phase_)) + ", guard " + std::to_string(static_cast<int>(guard_.kind)) + ")";
  };
  if (Tracing()) {
    fprintf(stderr, "  %s: status %s, %zu records (model %s, %zu)\n", describe().c_str(), s3sim::HexString(result.status).c_str(),
            added.size(), s3sim::HexString(status).c_str(), made.size());
  }
  if (added != made) {
    Finding(describe() + " recorded" + Describe(added) + "\n  where the model expects" + Describe(made));
  }
  // Both ways: success exactly when every record asked for was made.
  if (result.status != status) {
    Finding(describe() + " answered " + s3sim::HexString(result.status) + " where the model expects " +
            s3sim::HexString(status));
  }
  if (result.handlers_called != 1) Finding(describe() + " reached " + std::to_string(result.handlers_called) + " handlers");

  size_t window_reads = 0;
  for (uint64_t at : trap_.Addresses()) {
    if (at >= s3sim::kPciExpressBase && at - s3sim::kPciExpressBase < s3sim::kPciExpressSize) ++window_reads;
  }
  const size_t expected_reads = runs && save && message.size() >= 13 ? capture.window_reads : 0;
  if (window_reads != expected_reads) {
    Finding(describe() + " read the window " + std::to_string(window_reads) + " times, the tables walked " +
            std::to_string(expected_reads));
  }
  const s3sim::MessageReadCheck reads{address, message.size(), s3sim::kCommBase, s3sim::kCommGuardPage};
  if (const std::optional<std::string> finding = s3sim::CheckMessageReads(trap_.Details(), reads)) {
    Finding(describe() + ": " + *finding);
  }
  if (smm) {
    if (auto disagreement = s3sim::CheckTableAgreement(*platform_)) Finding(describe() + ": " + *disagreement);
  }
}

void Run::Go() {
  Build();
  for (size_t i = 0; i < kMaxOperations && !input_.Empty() && !stopped_; ++i) {
    const uint8_t op = input_.Byte();
    try {
      switch (op % 8) {
        case 4:
          if ((op & 0x80) != 0) {
            OsWrite();
          } else {
            Request(BuildMessage(op));
          }
          break;
        case 5: NextPhase(); break;
        case 6: Event(input_.Byte()); break;
        case 7: S3Cycle(); break;
        default: Request(BuildMessage(op)); break;
      }
    } catch (const s3sim::ModuleFaultError&) {
      // Module code may fault on what the operating system wrote (a phase event copying the table through
      // a rewritten TableBase); without such a write a fault is a finding.
      if (!os_written_) throw;
      stopped_ = true;
    }
    // What the module does with rewritten private data is the trust boundary's business, not this
    // harness's: after such a write only the host's readers are checked.
    if (os_written_) continue;
    if (platform_->Violations().size() > violations_seen_) {
      Finding("platform misuse: " + platform_->Violations()[violations_seen_]);
    }
  }
  if (!os_written_ && platform_->Violations().size() > violations_seen_) {
    Finding("platform misuse: " + platform_->Violations()[violations_seen_]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  Run run(input);
  run.Go();
  return 0;
}
