// SPDX-License-Identifier: BSD-2-Clause
// sim/Platform.{h,cpp}: the one place that wires the rooms below (memory/, pci/, loader/, services/, s3/)
// into a machine; no room includes this header.
//
// The host platform: boot services, the PI SMM core, the platform protocols, PCI Express configuration
// space, the buffer guard and the S3 resume path, composed into one machine that moves through the
// phases a machine does. Only one Platform exists at a time (its memory sits at fixed addresses).
//
// Phases, in a machine's order; every one can be repeated or skipped:
//   LoadModule ... -> EndOfDxe -> DxeSmmReadyToLock -> SmmReadyToLock -> ExitBootServices | LegacyBoot
//   -> S3Entry -> PowerLoss -> S3Resume -> EndOfS3Resume -> (requests, S3Entry ...)
// Requests (Communicate) can be sent in any phase. Memory outside SMRAM can be written between phases by
// "the operating system" (OsWrite).
#ifndef SATA_S3_SIM_PLATFORM_H_
#define SATA_S3_SIM_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Uefi.h"
#include "sim/services/GuardConfig.h"
#include "sim/s3/MachineView.h"
#include "sim/services/ModuleFault.h"
#include "sim/services/SmramMapConfig.h"
#include "sim/loader/ModuleImage.h"
#include "sim/memory/PageArena.h"
#include "sim/pci/PciConfigSpace.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/s3/S3ResumePath.h"
#include "sim/probe/SmiCounters.h"

namespace s3sim {

struct PlatformOptions {
  GuardConfig guard;
  bool smm_base = true;     // EFI_SMM_BASE2_PROTOCOL in the boot-services database
  bool smm_access = true;   // EFI_SMM_ACCESS2_PROTOCOL in the boot-services database
  SmramMapConfig smram_map;  // what its GetCapabilities answers: the SMRAM region alone unless told more
  bool sx_dispatch = true;  // EFI_SMM_SX_DISPATCH2_PROTOCOL in the SMM database
  bool pcd = true;          // the PCD protocol in the boot-services database
  // SMRAM closed to code outside SMM after SMM ready-to-lock (sim/memory/SmramGate.h), as on a machine. Tests
  // and s3sim always run with it; a benchmark may measure without the gate's mprotect calls at every SMI
  // entry and exit, and then says so; the fuzz harnesses go without it, since libFuzzer touches the host
  // module's coverage counters from outside SMM.
  bool close_smram = true;
  // A fault in module code ends the platform call that ran it with ModuleFaultError (sim/services/ModuleCalls.h).
  // A fuzz harness turns this off, so that such a fault reaches the sanitizer, whose report shows the
  // module's own stack, and is a finding with its input kept.
  bool take_module_faults = true;
  // Every configuration access module code makes through the PCI Express window judged as a machine
  // would take it (CheckConfigAccess, sim/pci/PciConfigSpace.h): the window is trapped while module code
  // runs, and an access that is not one configuration cycle is a platform violation. Tests and s3sim run
  // with it; the fuzz harnesses go without it, for speed, as they go without the SMRAM gate.
  bool check_config_access = true;
  // Where the SMM core hands a communication's length to the handlers: a UINTN in SMRAM it copied the
  // header's MessageLength into (what a careful core does), or the header's own MessageLength in the
  // caller's buffer (as the communication header holds it), which the caller can change while the handler
  // runs. In that mode the header is placed 8-byte aligned, so the message may end short of the guard page.
  enum class CommSizeWord { kSmramCopy, kCallerHeader };
  CommSizeWord comm_size_word = CommSizeWord::kSmramCopy;
};

// One SMM communication request as a caller outside SMM builds it.
struct SmiRequest {
  EFI_GUID guid = gSataS3SaveSmiHandlerGuid;
  std::vector<uint8_t> data;               // the message (Data of the communicate header)
  std::optional<uint64_t> message_length;  // MessageLength; defaults to data.size()
  // The message is placed so that its last byte is flush against the communication area's
  // no-access guard page: any read past data.size() faults.
  bool null_buffer = false;  // deliver CommBuffer = NULL
  bool null_size = false;    // deliver CommBufferSize = NULL
};

struct SmiResult {
  EFI_STATUS status = EFI_SUCCESS;  // the last handler's status, or EFI_NOT_FOUND when none is registered
  size_t handlers_called = 0;
};

// The 13-byte command of the driver's SMI interface.
struct SataCommand {
  uint32_t signature = 0;  // "AHCI" = 0x49434841, "IDE0" = 0x30454449, "UREG" = 0x47455255
  uint8_t reserved1 = 0;
  uint8_t bridge[3] = {0, 0, 0};
  uint8_t reserved2 = 0;
  uint8_t controller[3] = {0, 0, 0};
  uint8_t save_type = 1;
  std::vector<uint8_t> Bytes() const;  // exactly 13 bytes

  // A command naming the bridge and the controller by location, each byte as the command carries it.
  static SataCommand For(uint32_t signature, PciLocation bridge, PciLocation controller, uint8_t save_type = 1);
};
inline constexpr uint32_t kSignatureAhci = 0x49434841;
inline constexpr uint32_t kSignatureIde0 = 0x30454449;
inline constexpr uint32_t kSignatureUreg = 0x47455255;

struct LoadedModule {
  ImageKind kind;
  EFI_STATUS entry_status = EFI_SUCCESS;
  std::string description;
  // Whether its start-up was handed the SMRAM map (EFI_SMM_ACCESS2_PROTOCOL.GetCapabilities with room for
  // it): without one the module cannot tell SMRAM from other memory.
  bool smram_map = false;
  // The boot-services pages its start-up took and still held when the entry returned, in address order.
  std::vector<PageAllocationView> start_up_pages;
};

class Platform;

// Raised by LoadModule and LoadModuleFile for a load no core would make now: once exit boot services or
// legacy boot has come, no driver is dispatched, since its start-up would run in SMM through a
// boot-services table the operating system owns. The message names the event.
class LoadRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every member that runs module code (loads, phase events, requests, the S3 entry) throws ModuleFaultError
// when that code faults; the platform then stays stopped, and every later call into module code throws
// the same fault again. Readers (ReadLockBoxes, debug views) still work.
class Platform final : public MachineView {
 public:
  explicit Platform(PlatformOptions options = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Loads a new copy of an image (its own globals) and calls its entry with the system table, inside
  // SMM. Returns the entry status. Throws ImageLoadError when the image is refused, and LoadRefusedError
  // after exit boot services or legacy boot (nothing of the image is read or run then).
  EFI_STATUS LoadModule(ImageKind kind);
  EFI_STATUS LoadModuleFile(ImageKind kind, const std::string& path);
  const std::vector<LoadedModule>& Modules() const;

  // Phase events.
  void EndOfDxe();           // installs the SMM end-of-DXE protocol in the SMM database
  void DxeSmmReadyToLock();  // installs the DXE SMM ready-to-lock protocol (boot services): events at TPL_CALLBACK
  void SmmReadyToLock();     // installs the SMM ready-to-lock protocol in the SMM database; SMRAM closes
  void ExitBootServices();   // installs the SMM exit-boot-services protocol
  void LegacyBoot();         // installs the SMM legacy-boot protocol
  void S3Entry();            // runs the Sx dispatch handlers registered for {SxS3, SxEntry}
  void PowerLoss();          // every PCI function back to its reset values; memory is kept (self-refresh)
  ResumeReport S3Resume();   // the resume path: LockBox restore, then the boot-script replay
  void EndOfS3Resume();      // installs the end-of-S3-resume protocol in the SMM database
  void InstallLateGuard();   // the kLate policy's guard, installed now

  // SMM communication.
  SmiResult Communicate(const SmiRequest& request);
  SmiResult SendCommand(const SataCommand& command);
  // Calls the handlers of a handler type directly with the given pointers (for NULL buffer/size cases).
  SmiResult CallHandlers(const EFI_GUID& type, void* comm_buffer, UINTN* comm_buffer_size);
  size_t SmiHandlerCount(const EFI_GUID& type) const;
  // Per-SMI counters (sim/probe/SmiCounters.h): while enabled, each Communicate, SendCommand and CallHandlers
  // counts the window reads, records, LockBox updates and bytes copied into SMRAM of its SMI, and
  // LastSmiCounts holds those of the latest one (nullopt before the first counted SMI).
  void EnableSmiCounters(bool enabled);
  const std::optional<SmiCounts>& LastSmiCounts() const;
  // Where the latest counted SMI stored into the LockBox copies (incomplete before the first one).
  const SmiCopyWrites& LastSmiCopyWrites() const;
  // Called by the guard's ValidateBuffer after it decided, before it returns: lets a test play a
  // caller that changes the message while the request runs. The window watch of check_config_access
  // stands aside for the rest of the request, so the hook may arm an access trap of its own.
  void SetValidateBufferHook(std::function<void(void* buffer, UINTN size)> hook);
  // Called by Communicate once the message stands in the communication area, just before the SMM core
  // calls the handlers: a test may arm an access trap over the area there (the window watch then stands
  // aside for the request).
  void SetSmiEntryHook(std::function<void()> hook);

  // Memory outside SMRAM written by the operating system; throws std::invalid_argument for a range that
  // touches SMRAM or is not mapped. Writes into the PCI Express window go to configuration space.
  void OsWrite(uint64_t address, std::span<const uint8_t> bytes);
  bool InsideSmram(uint64_t address, uint64_t length) const override;
  bool OutsideSmram(uint64_t address, uint64_t length) const override;

  // Devices.
  PciConfigSpace& Pci();

  // The dynamic build settings (PCD database).
  uint64_t PcdGet(UINTN token) const override;

  // Tables, for readers outside the module.
  EFI_SYSTEM_TABLE* SystemTable();
  EFI_SMM_SYSTEM_TABLE2* Smst();
  ResumeReport ReadLockBoxes() const override;
  // The gate that closes SMRAM to code outside SMM (what a SmramDebugView holds open).
  SmramGate& Gate() const override;

  // Fault injection: the nth (1-based, counted from now) allocation of a kind fails; lookups of a GUID
  // (boot services LocateProtocol or SmmLocateProtocol) fail with the given status while listed (the
  // first listing of a GUID decides).
  // AllocationCount is the number of well-formed allocation requests of the kind that modules have made
  // (failed ones included); the platform's own memory is never counted.
  void FailAllocation(AllocationKind kind, uint64_t nth);
  void FailLookup(const EFI_GUID& guid, EFI_STATUS status = EFI_NOT_FOUND);
  uint64_t AllocationCount(AllocationKind kind) const;

  // The pages modules hold now (kBootPages or kSmmPages; the pool kinds give none), in address order,
  // with the memory type each was asked for.
  std::vector<PageAllocationView> ModulePages(AllocationKind kind) const;
  // Every ValidateBuffer and CheckRange the guard answered, in order.
  const std::vector<GuardCall>& GuardCalls() const;
  // Whether SMM code is running now (true only while the platform runs a module's SMM code).
  bool InSmm() const;

  // Calls into service-table members this platform does not provide, other misuse of the platform by a
  // module (e.g. freeing memory it never allocated), and every access to SMRAM from outside SMM after
  // SMM ready-to-lock. A test fails when this is not empty.
  const std::vector<std::string>& Violations() const;
  // Whether SMRAM is closed to code outside SMM now (after SMM ready-to-lock).
  bool SmramLocked() const;
  // The fault in module code that stopped the platform, if one did.
  const std::optional<ModuleFault>& Fault() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool count_smis_ = false;
  std::unique_ptr<SmiCountingTrap> counting_trap_;  // while counting: armed over the window until dropped
  std::function<void()> smi_entry_hook_;
  std::optional<SmiCounts> last_smi_counts_;
  SmiCopyWrites last_smi_copy_writes_;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_PLATFORM_H_
