// SPDX-License-Identifier: BSD-2-Clause
// The host platform composed: memory, boot services, the SMM core and the platform protocols, PCI
// configuration space, the buffer guard and the S3 resume path, moved through a machine's phases.
#include "sim/Platform.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "sim/probe/WindowAccesses.h"
#include "sim/services/BootServices.h"
#include "sim/services/BufferGuard.h"
#include "sim/services/PcdDatabase.h"
#include "sim/services/PlatformCore.h"
#include "sim/services/SmmAccess.h"
#include "sim/services/SmmCore.h"
#include "sim/services/SxDispatch.h"
#include "sim/services/UnprovidedService.h"

namespace s3sim {

std::vector<uint8_t> SataCommand::Bytes() const {
  return {static_cast<uint8_t>(signature),       static_cast<uint8_t>(signature >> 8),
          static_cast<uint8_t>(signature >> 16), static_cast<uint8_t>(signature >> 24),
          reserved1,                             bridge[0],
          bridge[1],                             bridge[2],
          reserved2,                             controller[0],
          controller[1],                         controller[2],
          save_type};
}

SataCommand SataCommand::For(uint32_t signature, PciLocation bridge, PciLocation controller, uint8_t save_type) {
  SataCommand command;
  command.signature = signature;
  command.bridge[0] = bridge.bus;
  command.bridge[1] = bridge.device;
  command.bridge[2] = bridge.function;
  command.controller[0] = controller.bus;
  command.controller[1] = controller.device;
  command.controller[2] = controller.function;
  command.save_type = save_type;
  return command;
}

namespace {

bool g_platform_exists = false;

// Claims the one-platform slot before any region is mapped, so a second Platform fails with a clear
// error rather than with a clash of fixed mappings.
struct PlatformSlot {
  PlatformSlot() {
    if (g_platform_exists) {
      throw std::logic_error("only one s3sim::Platform can exist at a time (its memory sits at fixed addresses)");
    }
    g_platform_exists = true;
  }
  ~PlatformSlot() { g_platform_exists = false; }
  PlatformSlot(const PlatformSlot&) = delete;
  PlatformSlot& operator=(const PlatformSlot&) = delete;
};

bool WhollyIn(const MappedRegion& region, uint64_t address, uint64_t length) {
  return region.Contains(address, length);
}

}  // namespace

struct Platform::Impl {
  explicit Impl(PlatformOptions platform_options);
  ~Impl();

  bool MappedWritable(uint64_t address, uint64_t length) const {
    return WhollyIn(core.boot_region, address, length) || WhollyIn(core.comm_region, address, length);
  }

  // Where the resume path's writes go: configuration space for the PCI Express window, memory for the
  // rest of what is mapped. SMRAM is closed to it and unmapped addresses do not exist; both are dropped
  // and reported, since no record the module makes should aim there.
  class ResumeTarget : public S3ResumeTarget {
   public:
    explicit ResumeTarget(Impl& impl) : impl_(impl) {}
    void MemWrite(uint64_t address, unsigned bytes, uint64_t value) override {
      if (bytes == 0 || bytes > 8) {
        impl_.core.violations.Record("resume path wrote " + std::to_string(bytes) + " bytes at " +
                                     HexString(address) + ", which is not a memory access width; dropped");
        return;
      }
      if (PciConfigSpace::InWindow(address, bytes)) {
        impl_.JudgeReplayedAccess(address, bytes, true, "a memory-write record");
        impl_.pci.WriteWindow(address, bytes, value);
      } else if (impl_.MappedWritable(address, bytes)) {
        std::memcpy(Phys<void>(address), &value, bytes);  // little-endian host: the low bytes first
      } else {
        impl_.core.violations.Record("resume path wrote " + std::to_string(bytes) + " bytes at " +
                                     HexString(address) +
                                     (impl_.core.OverlapsSmram(address, bytes)
                                          ? ", inside SMRAM, which is closed to it; dropped"
                                          : ", where no memory is mapped; dropped"));
      }
    }
    // A range wholly inside mapped memory (which the window, SMRAM and the unmapped gaps never share) is
    // one copy; any other range goes piece by piece through MemWrite, which routes or refuses each piece.
    void MemWriteBytes(uint64_t address, std::span<const uint8_t> bytes) override {
      if (!bytes.empty() && impl_.MappedWritable(address, bytes.size())) {
        std::memcpy(Phys<void>(address), bytes.data(), bytes.size());
        return;
      }
      S3ResumeTarget::MemWriteBytes(address, bytes);
    }
    void PciCfgWrite(PciLocation at, uint32_t offset, unsigned bytes, uint64_t value) override {
      if (at.device <= kPciMaxDevice && at.function <= kPciMaxFunction && offset < kPciConfigSize) {
        impl_.JudgeReplayedAccess(kPciExpressBase + PciConfigSpace::WindowAddress(at, offset), bytes, true,
                                  "a PCI-configuration-write record");
      }
      try {
        impl_.pci.Write(at, offset, bytes, value);
      } catch (const std::out_of_range& error) {
        impl_.core.violations.Record(std::string("resume path PCI configuration write refused: ") + error.what());
      }
    }
    bool InsideSmram(uint64_t address, uint64_t length) const override {
      return impl_.core.InsideSmram(address, length);
    }
    bool OutsideSmram(uint64_t address, uint64_t length) const override {
      return OutsideOfSmram(impl_.core, address, length);
    }

   private:
    Impl& impl_;
  };

  static bool OutsideOfSmram(const PlatformCore& core, uint64_t address, uint64_t length) {
    if (length != 0 && address + (length - 1) < address) {
      return false;  // wraps
    }
    return !core.OverlapsSmram(address, length);
  }

  void InstallGuard() {
    smm.InstallOnNewHandle(gSmmBufferGuardProtocolGuid, guard.Protocol());
    guard_installed = true;
  }

  // While module code runs (the outermost platform call that runs it), the window is watched and every
  // configuration access judged when the call ends; an access no machine would take is a violation.
  // While the counters' trap is armed over the window it is the one read (a counted SMI records anyway;
  // other module code records from here to the end).
  class ModuleCodeScope {
   public:
    explicit ModuleCodeScope(Impl& impl) : impl_(impl) {
      if (!impl_.options.check_config_access || impl_.module_code_depth++ != 0) return;
      SmiCountingTrap* counting = impl_.counting_trap;
      if (counting != nullptr && counting->Armed()) {
        impl_.judge_counted = true;
        impl_.pause_counted = !counting->Recording();
        if (impl_.pause_counted) counting->Record();
      } else {
        impl_.window_watch.Begin();
      }
    }
    ~ModuleCodeScope() {
      if (!impl_.options.check_config_access) return;
      if (--impl_.module_code_depth != 0) return;
      impl_.JudgeWindowAccesses();
      if (impl_.pause_counted && impl_.counting_trap != nullptr) impl_.counting_trap->Pause();
      impl_.pause_counted = false;
    }
    ModuleCodeScope(const ModuleCodeScope&) = delete;
    ModuleCodeScope& operator=(const ModuleCodeScope&) = delete;

   private:
    Impl& impl_;
  };

  // Judges what the call's module code did to the window so far; the rest of the call goes unjudged.
  void JudgeWindowAccesses() {
    const std::vector<WindowWatch::Seen> accesses =
        judge_counted && counting_trap != nullptr ? WindowAccessesOf(counting_trap->Details(), counting_trap->Count())
                                                  : window_watch.End();
    judge_counted = false;
    for (const WindowWatch::Seen& seen : accesses) {
      if (!seen.error.empty()) {
        core.violations.Record("a configuration access cannot be accounted for: " + seen.error);
      } else if (std::optional<std::string> violation = CheckConfigAccess(seen.access, seen.instruction)) {
        core.violations.Record(std::move(*violation));
      }
    }
  }

  // What modules hold now: page runs (boot services and SMRAM) and pool blocks, by address.
  struct Holdings {
    std::map<uint64_t, std::pair<AllocationKind, uint64_t>> held;  // address -> kind, pages (0 for pool)
  };
  Holdings ModuleHoldings() const {
    Holdings holdings;
    for (const PageAllocationView& run : boot.ModulePages()) {
      holdings.held[run.address] = {AllocationKind::kBootPages, run.pages};
    }
    for (const PageAllocationView& run : smm.ModulePages()) {
      holdings.held[run.address] = {AllocationKind::kSmmPages, run.pages};
    }
    for (const auto& [address, kind] : core.module_pool_blocks) holdings.held[address] = {kind, 0};
    return holdings;
  }

  // A module whose entry failed is torn down: it must have given back every page and pool block it took
  // while its entry ran. What it handed to the LockBox store (records and their SMRAM copies, which the
  // store keeps for the life of SMM whoever saved them) is not its own to give back.
  void CheckGivenBack(const Holdings& before, const std::string& module, EFI_STATUS status) {
    Holdings kept = ModuleHoldings();
    for (const auto& [address, what] : before.held) kept.held.erase(address);
    if (kept.held.empty()) return;
    for (const LockBoxRecordView& record : s3sim::ReadLockBoxes(*smm.Smst(), resume_target).lockboxes) {
      kept.held.erase(record.record_address);
      kept.held.erase(record.smram_copy);
    }
    for (const auto& [address, what] : kept.held) {
      const auto [kind, pages] = what;
      std::string held;
      switch (kind) {
        case AllocationKind::kBootPages:
          held = std::to_string(pages) + (pages == 1 ? " boot-services page" : " boot-services pages");
          break;
        case AllocationKind::kSmmPages: held = std::to_string(pages) + (pages == 1 ? " SMRAM page" : " SMRAM pages"); break;
        case AllocationKind::kBootPool: held = "a boot-services pool block"; break;
        case AllocationKind::kSmmPool: held = "an SMM pool block"; break;
      }
      core.violations.Record(module + " failed its entry (" + HexString(status) + ") and kept " + held + " at " +
                             HexString(address) + " that it took while its entry ran");
    }
  }

  // A configuration access the resume path makes for a record, judged as the firmware's own are.
  void JudgeReplayedAccess(uint64_t address, unsigned bytes, bool write, const char* record) {
    if (std::optional<std::string> violation = CheckConfigAccess({address, bytes, write}, record)) {
      core.violations.Record("resume path: " + std::move(*violation));
    }
  }

  PlatformSlot slot;
  PlatformOptions options;
  PlatformCore core;
  PciConfigSpace pci;
  BootServices boot;
  SmmCore smm;
  SmmBase smm_base;
  SmmAccess smm_access;
  PcdDatabase pcd;
  SxDispatch sx;
  BufferGuard guard;
  bool guard_installed = false;
  ResumeTarget resume_target{*this};
  WindowWatch window_watch;
  int module_code_depth = 0;
  SmiCountingTrap* counting_trap = nullptr;  // the platform's, while it counts
  bool judge_counted = false;  // this call's accesses are read from the counters' trap
  bool pause_counted = false;  // which this call set recording
  std::vector<LoadedModule> modules;
  // The event that ended boot services ("exit boot services" or "legacy boot"); empty while they last.
  std::string boot_services_ended_by;
  // Last, so images go first: a PE image gives its SMRAM pages back to the SMM core.
  std::vector<std::unique_ptr<ModuleImage>> images;
};

Platform::Impl::Impl(PlatformOptions platform_options)
    : options(std::move(platform_options)),
      boot(core),
      smm(core),
      smm_base(core, smm.Smst()),
      smm_access(core, options.smram_map),
      pcd(core),
      sx(core),
      guard(core, options.guard) {
  SetUnprovidedServiceLog(&core.violations);
  core.calls.TakeFaults(options.take_module_faults);
  if (options.smm_base) {
    boot.InstallOnNewHandle(gEfiSmmBase2ProtocolGuid, smm_base.Protocol());
  }
  if (options.smm_access) {
    boot.InstallOnNewHandle(gEfiSmmAccess2ProtocolGuid, smm_access.Protocol());
  }
  if (options.pcd) {
    boot.InstallOnNewHandle(gPcdProtocolGuid, pcd.Protocol());
  }
  if (options.sx_dispatch) {
    smm.InstallOnNewHandle(gEfiSmmSxDispatch2ProtocolGuid, sx.Protocol());
  }
  if (options.guard.policy == GuardPolicy::kStrict || options.guard.policy == GuardPolicy::kAcceptAll) {
    InstallGuard();
  }
}

Platform::Impl::~Impl() {
  // The images are unmapped and their pages given back: SMRAM is open for good from here.
  core.gate.Unlock();
  images.clear();
  SetUnprovidedServiceLog(nullptr);
}

Platform::Platform(PlatformOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The counters' trap watches the window, so it goes first.
Platform::~Platform() { counting_trap_.reset(); }

EFI_STATUS Platform::LoadModule(ImageKind kind) {
  return LoadModuleFile(kind, kind == ImageKind::kHost ? DefaultHostModulePath() : DefaultEfiImagePath());
}

// The image is loaded, then started once inside SMM with a handle of its own. It stays loaded (its
// handlers and notifications callable) until the platform is destroyed, whatever its entry returned.
EFI_STATUS Platform::LoadModuleFile(ImageKind kind, const std::string& path) {
  if (!impl_->boot_services_ended_by.empty()) {
    throw LoadRefusedError("no driver is loaded after " + impl_->boot_services_ended_by +
                           ": boot services are gone, and a driver's start-up would run in SMM through a "
                           "boot-services table the operating system owns");
  }
  // The SMM core loads images into SMRAM from inside SMM.
  SmmMode::Scope in_smm(impl_->core.smm);
  std::unique_ptr<ModuleImage> image;
  if (kind == ImageKind::kHost) {
    image = LoadHostModule(path);
  } else {
    // One sized read: a harness that builds a platform per input loads the image every time.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    std::vector<uint8_t> file(size > 0 ? static_cast<size_t>(size) : 0);
    if (size < 0 || !in.seekg(0) || !in.read(reinterpret_cast<char*>(file.data()), size)) {
      throw ImageLoadError("image " + path + " cannot be read");
    }
    image = LoadPeImage(file, impl_->smm);
  }
  ModuleEntryPoint entry = image->Entry();
  std::string description = image->Describe();
  SmramGate& gate = impl_->core.gate;
  uint64_t host_start = UINT64_MAX;
  uint64_t host_end = 0;
  for (const ModuleImage::HostRange& range : image->HostRanges()) {
    impl_->core.host_image_ranges.push_back({range.address, range.length});
    host_start = std::min(host_start, range.address);
    host_end = std::max(host_end, range.address + range.length);
  }
  if (host_start < host_end) {
    // The host module plays an image loaded into SMRAM: its whole mapping closes with SMRAM.
    gate.AddSpan(host_start, host_end - host_start);
    gate.NameImage(host_start, host_end - host_start, image->Describe());
  } else {
    gate.NameImage(image->Base(), image->Size(), image->Describe());
  }
  gate.Snapshot();
  impl_->images.push_back(std::move(image));
  Impl::ModuleCodeScope module_code(*impl_);
  EFI_HANDLE image_handle = impl_->core.tokens.Next(TokenKind::kImage);
  const Impl::Holdings before = impl_->ModuleHoldings();
  const uint64_t maps = impl_->smm_access.MapsHandedOut();
  const std::vector<PageAllocationView> pages_before = impl_->boot.ModulePages();
  EFI_STATUS status = impl_->core.calls.Call("the entry point of the image", entry, image_handle,
                                             impl_->boot.SystemTable());
  if (EFI_ERROR(status)) impl_->CheckGivenBack(before, description, status);
  std::vector<PageAllocationView> start_up_pages = impl_->boot.ModulePages();
  std::erase_if(start_up_pages, [&](const PageAllocationView& pages) {
    return std::any_of(pages_before.begin(), pages_before.end(),
                       [&](const PageAllocationView& held) { return held.address == pages.address; });
  });
  impl_->modules.push_back({kind, status, std::move(description), impl_->smm_access.MapsHandedOut() > maps,
                            std::move(start_up_pages)});
  return status;
}

const std::vector<LoadedModule>& Platform::Modules() const { return impl_->modules; }

void Platform::EndOfDxe() {
  Impl::ModuleCodeScope module_code(*impl_);
  impl_->smm.InstallOnNewHandle(gEfiSmmEndOfDxeProtocolGuid, nullptr);
}

// SMRAM is locked, then the DXE protocol is installed: its notifications are boot-services events and
// run at TPL_CALLBACK, outside SMM.
void Platform::DxeSmmReadyToLock() {
  Impl::ModuleCodeScope module_code(*impl_);
  impl_->smm_access.Lock();
  impl_->boot.InstallOnNewHandle(gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
}

// Once its notifications have run, SMRAM is closed to everything outside SMM.
void Platform::SmmReadyToLock() {
  Impl::ModuleCodeScope module_code(*impl_);
  impl_->smm.InstallOnNewHandle(gEfiSmmReadyToLockProtocolGuid, nullptr);
  if (impl_->options.close_smram) impl_->core.gate.Lock();
}
// Boot services end at the first of the two; the S3 resume path does not bring them back.
void Platform::ExitBootServices() {
  Impl::ModuleCodeScope module_code(*impl_);
  if (impl_->boot_services_ended_by.empty()) impl_->boot_services_ended_by = "exit boot services";
  impl_->smm.InstallOnNewHandle(gSmmExitBootServicesProtocolGuid, nullptr);
}
void Platform::LegacyBoot() {
  Impl::ModuleCodeScope module_code(*impl_);
  if (impl_->boot_services_ended_by.empty()) impl_->boot_services_ended_by = "legacy boot";
  impl_->smm.InstallOnNewHandle(gSmmLegacyBootProtocolGuid, nullptr);
}

void Platform::S3Entry() {
  Impl::ModuleCodeScope module_code(*impl_);
  if (impl_->options.sx_dispatch) {
    impl_->sx.Run(SxS3, SxEntry);
  }
}

void Platform::PowerLoss() { impl_->pci.PowerLoss(); }

// The resume path is the platform's own PEI code: it runs outside SMM and reads (and restores into)
// SMRAM through a debug view, standing for the store's own path to its copies.
ResumeReport Platform::S3Resume() {
  SmramDebugView view(*this);
  return RunS3Resume(*impl_->smm.Smst(), impl_->resume_target);
}

void Platform::EndOfS3Resume() {
  Impl::ModuleCodeScope module_code(*impl_);
  impl_->smm.InstallOnNewHandle(gEndOfS3ResumeGuid, nullptr);
}

void Platform::InstallLateGuard() {
  if (impl_->options.guard.policy != GuardPolicy::kLate) {
    throw std::logic_error(std::string("InstallLateGuard with the ") + GuardPolicyName(impl_->options.guard.policy) +
                           " guard policy; only the late policy installs its guard on request");
  }
  if (impl_->guard_installed) {
    throw std::logic_error("the late guard is installed already");
  }
  Impl::ModuleCodeScope module_code(*impl_);
  impl_->InstallGuard();
}

// The message is laid out as a caller outside SMM would, header then data, with the data's last byte on
// the last byte before the no-access guard page:
//
//   kCommBase                          header        Data                 kCommGuardPage
//   +----------------------------------+-------------+--------------------+-------------------+
//   | zero                             | Guid, Length| data[0..n)         | guard (no access) |
//   +----------------------------------+-------------+--------------------+-------------------+
SmiResult Platform::Communicate(const SmiRequest& request) {
  const size_t data_size = request.data.size();
  if (data_size > kCommSize - SMM_COMMUNICATE_HEADER_SIZE) {
    throw std::invalid_argument("an SMM communication message of " + std::to_string(data_size) +
                                " bytes does not fit the " + std::to_string(kCommSize) + "-byte communication area");
  }
  const UINTN message_length = request.message_length.value_or(data_size);
  const bool size_in_header = impl_->options.comm_size_word == PlatformOptions::CommSizeWord::kCallerHeader;
  const uint64_t flush_header = kCommGuardPage - data_size - SMM_COMMUNICATE_HEADER_SIZE;
  // Handed to the handlers, the header's MessageLength is a UINTN they load: it stands at its alignment.
  const uint64_t header_address = size_in_header ? flush_header & ~uint64_t{7} : flush_header;
  const uint64_t data_address = header_address + SMM_COMMUNICATE_HEADER_SIZE;
  std::memset(Phys<void>(kCommBase), 0, kCommSize);
  // The header may be unaligned (the data decide where it starts): fields are copied, not assigned.
  std::memcpy(Phys<void>(header_address + offsetof(EFI_SMM_COMMUNICATE_HEADER, HeaderGuid)), &request.guid,
              sizeof(EFI_GUID));
  std::memcpy(Phys<void>(header_address + offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength)), &message_length,
              sizeof(UINTN));
  if (data_size != 0) {
    std::memcpy(Phys<void>(data_address), request.data.data(), data_size);
  }
  // The SMI: the SMM core reads the length once into SMRAM, so the handler's copy cannot change under
  // it. The counters watch from inside it (they trap pages of SMRAM, which must be open).
  SmmMode::Scope in_smm(impl_->core.smm);
  UINTN* size_cell = size_in_header
                         ? Phys<UINTN>(header_address + offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength))
                         : impl_->smm.CommSizeCell();
  *size_cell = message_length;
  SmiResult result;
  std::optional<SmiCounter> counter;
  if (count_smis_) counter.emplace(*this, *counting_trap_);
  if (smi_entry_hook_) smi_entry_hook_();
  // After the counter and the entry hook, whose own traps may watch while the handlers run.
  Impl::ModuleCodeScope module_code(*impl_);
  result.status = impl_->smm.Manage(&request.guid, nullptr, request.null_buffer ? nullptr : Phys<void>(data_address),
                                    request.null_size ? nullptr : size_cell, &result.handlers_called);
  if (counter) last_smi_counts_ = counter->Finish(&last_smi_copy_writes_);
  return result;
}

SmiResult Platform::SendCommand(const SataCommand& command) {
  SmiRequest request;
  request.guid = gSataS3SaveSmiHandlerGuid;
  request.data = command.Bytes();
  return Communicate(request);
}

SmiResult Platform::CallHandlers(const EFI_GUID& type, void* comm_buffer, UINTN* comm_buffer_size) {
  SmmMode::Scope in_smm(impl_->core.smm);
  SmiResult result;
  std::optional<SmiCounter> counter;
  if (count_smis_) counter.emplace(*this, *counting_trap_);
  Impl::ModuleCodeScope module_code(*impl_);
  result.status = impl_->smm.Manage(&type, nullptr, comm_buffer, comm_buffer_size, &result.handlers_called);
  if (counter) last_smi_counts_ = counter->Finish(&last_smi_copy_writes_);
  return result;
}

size_t Platform::SmiHandlerCount(const EFI_GUID& type) const { return impl_->smm.HandlerCount(type); }

void Platform::SetValidateBufferHook(std::function<void(void* buffer, UINTN size)> hook) {
  if (!hook) {
    impl_->guard.SetValidateBufferHook(nullptr);
    return;
  }
  impl_->guard.SetValidateBufferHook([this, hook = std::move(hook)](void* buffer, UINTN size) {
    impl_->JudgeWindowAccesses();  // what the request read so far; the hook may arm a trap of its own
    hook(buffer, size);
  });
}

void Platform::SetSmiEntryHook(std::function<void()> hook) { smi_entry_hook_ = std::move(hook); }

void Platform::OsWrite(uint64_t address, std::span<const uint8_t> bytes) {
  const uint64_t length = bytes.size();
  if (length == 0) {
    return;
  }
  if (address + (length - 1) < address || impl_->core.OverlapsSmram(address, length)) {
    throw std::invalid_argument("the operating system cannot write " + std::to_string(length) + " bytes at " +
                                HexString(address) + ": the range touches SMRAM");
  }
  if (PciConfigSpace::InWindow(address, length)) {
    for (uint64_t done = 0; done < length;) {
      unsigned chunk = static_cast<unsigned>(length - done < 8 ? length - done : 8);
      uint64_t value = 0;
      std::memcpy(&value, bytes.data() + done, chunk);
      impl_->pci.WriteWindow(address + done, chunk, value);
      done += chunk;
    }
    return;
  }
  if (!impl_->MappedWritable(address, length)) {
    throw std::invalid_argument("the operating system cannot write " + std::to_string(length) + " bytes at " +
                                HexString(address) + ": no writable memory is mapped there");
  }
  std::memcpy(Phys<void>(address), bytes.data(), length);
}

bool Platform::InsideSmram(uint64_t address, uint64_t length) const {
  return impl_->core.InsideSmram(address, length);
}

bool Platform::OutsideSmram(uint64_t address, uint64_t length) const {
  return Impl::OutsideOfSmram(impl_->core, address, length);
}

PciConfigSpace& Platform::Pci() { return impl_->pci; }

uint64_t Platform::PcdGet(UINTN token) const { return impl_->pcd.Get(token); }

EFI_SYSTEM_TABLE* Platform::SystemTable() { return impl_->boot.SystemTable(); }
EFI_SMM_SYSTEM_TABLE2* Platform::Smst() { return impl_->smm.Smst(); }

ResumeReport Platform::ReadLockBoxes() const {
  SmramDebugView view(*this);
  return s3sim::ReadLockBoxes(*impl_->smm.Smst(), impl_->resume_target);
}

void Platform::FailAllocation(AllocationKind kind, uint64_t nth) { impl_->core.faults.FailAllocation(kind, nth); }
void Platform::FailLookup(const EFI_GUID& guid, EFI_STATUS status) { impl_->core.faults.FailLookup(guid, status); }
uint64_t Platform::AllocationCount(AllocationKind kind) const { return impl_->core.faults.Count(kind); }

std::vector<PageAllocationView> Platform::ModulePages(AllocationKind kind) const {
  switch (kind) {
    case AllocationKind::kBootPages:
      return impl_->boot.ModulePages();
    case AllocationKind::kSmmPages:
      return impl_->smm.ModulePages();
    default:
      return {};
  }
}

const std::vector<GuardCall>& Platform::GuardCalls() const { return impl_->guard.Calls(); }

bool Platform::InSmm() const { return impl_->core.smm.InSmm(); }

const std::vector<std::string>& Platform::Violations() const {
  impl_->core.gate.DrainNotes();
  return impl_->core.violations.Entries();
}

bool Platform::SmramLocked() const { return impl_->core.gate.Locked(); }

const std::optional<ModuleFault>& Platform::Fault() const { return impl_->core.calls.Fault(); }

SmramGate& Platform::Gate() const { return impl_->core.gate; }

void Platform::EnableSmiCounters(bool enabled) {
  count_smis_ = enabled;
  if (enabled && !counting_trap_) counting_trap_ = std::make_unique<SmiCountingTrap>();
  if (!enabled) counting_trap_.reset();
  impl_->counting_trap = counting_trap_.get();
}

const std::optional<SmiCounts>& Platform::LastSmiCounts() const { return last_smi_counts_; }

const SmiCopyWrites& Platform::LastSmiCopyWrites() const { return last_smi_copy_writes_; }

}  // namespace s3sim
