// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/SmmCore.h"

#include <array>
#include <span>
#include <stdexcept>
#include <string>

#include "sim/services/TableHeader.h"
#include "sim/services/UnprovidedService.h"

namespace s3sim {

namespace {

// Builds the SMM system table in SMRAM and carries out the services behind it: pool and pages,
// protocols and their notifications, and SMI handlers. Module code enters through static functions
// in the table, which find the object through Active and forward to a method or to the database.
// Pages and pool come from allocators in PlatformCore, which also supplies fault injection and the
// violation log. Paths that run module code hold an SmmMode::Scope, so the processor counts as in
// SMM until they return, and they make the call through core_.calls.
constexpr uint32_t kPiRevision = (1u << 16) | 70u;

bool IsSmramPageType(uint32_t type) { return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData; }

// Pool chunks and platform images come from the same page arena as the module's own pages; the
// memory type is what tells them apart. An address with no allocation has no type and yields
// false.
bool IsModuleAllocation(std::optional<uint32_t> type) {
  return type && *type != kPoolChunkMemoryType && *type != kPlatformMemoryType;
}

}  // namespace

SmmCore* SmmCore::active_ = nullptr;

// Table functions receive no object of their own, so they depend on the one that was constructed
// last. Throws rather than returning a status when there is none.
SmmCore& SmmCore::Active() {
  if (active_ == nullptr) {
    throw std::logic_error("SMM services called with no platform");
  }
  return *active_;
}

SmmCore::SmmCore(PlatformCore& core)
    : core_(core),
      smst_(core.NewIn<EFI_SMM_SYSTEM_TABLE2>(core.smram_pool)),
      comm_size_(core.NewIn<UINTN>(core.smram_pool)),
      database_(core.tokens) {
  // NewIn returned the table zero-filled, so a field not set below reads as zero or null.
  EFI_SMM_SYSTEM_TABLE2& smst = *smst_;
  smst.SmmFirmwareVendor = nullptr;
  smst.SmmFirmwareRevision = 0x00010000;
  smst.SmmInstallConfigurationTable = &InstallConfigurationTableEntry;
  smst.SmmIo.Mem.Read = reinterpret_cast<EFI_SMM_CPU_IO2>(UnprovidedService("EFI_SMM_SYSTEM_TABLE2", "SmmIo.Mem.Read"));
  smst.SmmIo.Mem.Write =
      reinterpret_cast<EFI_SMM_CPU_IO2>(UnprovidedService("EFI_SMM_SYSTEM_TABLE2", "SmmIo.Mem.Write"));
  smst.SmmIo.Io.Read = reinterpret_cast<EFI_SMM_CPU_IO2>(UnprovidedService("EFI_SMM_SYSTEM_TABLE2", "SmmIo.Io.Read"));
  smst.SmmIo.Io.Write = reinterpret_cast<EFI_SMM_CPU_IO2>(UnprovidedService("EFI_SMM_SYSTEM_TABLE2", "SmmIo.Io.Write"));
  smst.SmmAllocatePool = &AllocatePoolEntry;
  smst.SmmFreePool = &FreePoolEntry;
  smst.SmmAllocatePages = &AllocatePagesEntry;
  smst.SmmFreePages = &FreePagesEntry;
  smst.SmmStartupThisAp =
      reinterpret_cast<EFI_SMM_STARTUP_THIS_AP>(UnprovidedService("EFI_SMM_SYSTEM_TABLE2", "SmmStartupThisAp"));
  smst.CurrentlyExecutingCpu = 0;
  smst.NumberOfCpus = 1;
  smst.SmmInstallProtocolInterface = &InstallProtocolInterfaceEntry;
  smst.SmmUninstallProtocolInterface = reinterpret_cast<EFI_UNINSTALL_PROTOCOL_INTERFACE>(
      UnprovidedService("EFI_SMM_SYSTEM_TABLE2", "SmmUninstallProtocolInterface"));
  smst.SmmHandleProtocol = &HandleProtocolEntry;
  smst.SmmRegisterProtocolNotify = &RegisterProtocolNotifyEntry;
  smst.SmmLocateHandle =
      reinterpret_cast<EFI_LOCATE_HANDLE>(UnprovidedService("EFI_SMM_SYSTEM_TABLE2", "SmmLocateHandle"));
  smst.SmmLocateProtocol = &LocateProtocolEntry;
  smst.SmiManage = &SmiManageEntry;
  smst.SmiHandlerRegister = &SmiHandlerRegisterEntry;
  smst.SmiHandlerUnRegister = &SmiHandlerUnRegisterEntry;
  // The configuration table works on the count and pointer fields inside the SMST itself. Its
  // callback recomputes the header CRC, which would otherwise no longer match after those fields
  // change. The callback captures this, so the object must not be moved.
  configuration_ = std::make_unique<ConfigurationTable>(core.smram_pool, &smst.NumberOfTableEntries,
                                                        &smst.SmmConfigurationTable,
                                                        [this] { UpdateTableCrc(&smst_->Hdr); });
  // Done after the slots are filled, since the header's CRC covers the whole table by the size
  // passed here. kPiRevision is 0x10046: major 1 in the upper 16 bits, 70 (0x46) in the lower.
  SealTableHeader(&smst.Hdr, SMM_SMST_SIGNATURE, kPiRevision, sizeof(EFI_SMM_SYSTEM_TABLE2));
  active_ = this;
}

SmmCore::~SmmCore() {
  // Leaves active_ alone when a later SmmCore has replaced this one.
  if (active_ == this) {
    active_ = nullptr;
  }
}

EFI_HANDLE SmmCore::InstallOnNewHandle(const EFI_GUID& protocol, void* interface) {
  SmmMode::Scope in_smm(core_.smm);
  EFI_HANDLE handle = nullptr;
  // The status can be ignored: a null handle, a real GUID and the native interface type pass every
  // check in Install.
  database_.Install(&handle, &protocol, EFI_NATIVE_INTERFACE, interface);
  return handle;
}

std::vector<PageAllocationView> SmmCore::ModulePages() const {
  std::vector<PageAllocationView> pages = core_.smram_pages.Allocations();
  // Keeps only what the module asked for as pages; pool chunks and image pages would otherwise
  // show up as module allocations.
  std::erase_if(pages, [](const PageAllocationView& view) { return !IsModuleAllocation(view.memory_type); });
  return pages;
}

uint64_t SmmCore::AllocateImagePages(uint64_t pages) {
  // Goes straight to the arena, so loading an image neither counts as a module request nor fails
  // by fault injection. The platform type keeps the pages out of ModulePages and makes FreePages
  // refuse them. Returns 0 when no room is left.
  return core_.smram_pages.AllocateTopDown(pages, ~uint64_t{0}, kPlatformMemoryType).value_or(0);
}

void SmmCore::FreeImagePages(uint64_t address, uint64_t pages) { core_.smram_pages.Free(address, pages); }

// SMRAM pool: EfiRuntimeServicesData only.
EFI_STATUS SmmCore::AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID** buffer) {
  // Rejected requests return before the fault plan sees them, so they do not shift the numbering
  // of the requests a test wants to fail.
  if (buffer == nullptr || pool_type != EfiRuntimeServicesData) {
    return EFI_INVALID_PARAMETER;
  }
  return core_.AllocateModulePool(core_.smram_pool, AllocationKind::kSmmPool, size, buffer);
}

EFI_STATUS SmmCore::FreePool(VOID* buffer) { return core_.FreeModulePool(core_.smram_pool, "SMM pool", buffer); }

// SMRAM pages: EfiRuntimeServicesCode or EfiRuntimeServicesData, top-down.
EFI_STATUS SmmCore::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || type >= MaxAllocateType || !IsSmramPageType(memory_type) || pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Counted after the argument checks: if a test fails the second request, a call with zero pages
  // in between does not use up a number.
  if (core_.faults.NextAllocationFails(AllocationKind::kSmmPages)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Here *memory is an input that names the exact start address. On failure it is left as it was,
  // and the status is EFI_NOT_FOUND rather than EFI_OUT_OF_RESOURCES.
  if (type == AllocateAddress) {
    if (!core_.smram_pages.AllocateAt(*memory, pages, memory_type)) {
      return EFI_NOT_FOUND;
    }
    FillNewAllocation(*memory, pages * kPageSize);
    return EFI_SUCCESS;
  }
  // For AllocateMaxAddress *memory holds the caller's upper limit; for AllocateAnyPages its
  // content is ignored and the limit is the highest 64-bit address.
  uint64_t max_address = type == AllocateAnyPages ? ~uint64_t{0} : *memory;
  auto address = core_.smram_pages.AllocateTopDown(pages, max_address, memory_type);
  if (!address) {
    return EFI_OUT_OF_RESOURCES;
  }
  *memory = *address;
  FillNewAllocation(*memory, pages * kPageSize);
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  // The type is tested first, so Free runs only for a module's own pages. In the other order a
  // module could release a platform image or a pool chunk before the check refused it.
  if (!IsModuleAllocation(core_.smram_pages.AllocationType(memory)) || !core_.smram_pages.Free(memory, pages)) {
    core_.violations.Record("module freed " + std::to_string(pages) + " SMRAM pages at " + HexString(memory) +
                            ", which were not allocated as one allocation of that size");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                             VOID* interface) {
  SmmMode::Scope in_smm(core_.smm);  // the notifications are SMM code
  return database_.Install(handle, protocol, type, interface);
}

// SMM notifications: a function per registration, called for every later installation of the protocol.
// Function NULL with *registration = a key first returned cancels that registration.
EFI_STATUS SmmCore::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                                           VOID** registration) {
  if (protocol == nullptr || registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Cancelling needs the GUID the key was registered with; a key paired with another protocol
  // stays registered and gives EFI_NOT_FOUND.
  if (function == nullptr) {
    return database_.RemoveNotify(*registration, *protocol) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  *registration = database_.AddNotify(*protocol, [this, function](const EFI_GUID& guid, void* interface,
                                                                  EFI_HANDLE handle) {
    // Nests inside the scope held by whoever called Install; the depth count in SmmMode returns to
    // its former value when this one ends.
    SmmMode::Scope in_smm(core_.smm);
    // The module gets the address of a copy that lives only for this call, so a write through it
    // cannot change the GUID that the remaining callbacks receive.
    EFI_GUID copy = guid;
    core_.calls.Call("an SMM notification", function, &copy, interface, handle);
  });
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::HandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 entry, const EFI_GUID* type, EFI_HANDLE* dispatch) {
  if (entry == nullptr || dispatch == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE handle = core_.tokens.Next(TokenKind::kDispatch);
  // A null type makes a root handler. The GUID stored for it is never compared, because Manage and
  // HandlerCount test root first. Handlers are kept, and later called, in registration order.
  handlers_.push_back({handle, type == nullptr, type == nullptr ? EFI_GUID{} : *type, entry});
  *dispatch = handle;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::HandlerUnRegister(EFI_HANDLE dispatch) {
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (it->dispatch == dispatch) {
      handlers_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// A handler may unregister itself or others while it runs: the set to call is fixed on entry and each
// one is looked up again just before its call.
EFI_STATUS SmmCore::Manage(const EFI_GUID* type, const void* context, void* comm_buffer, UINTN* comm_buffer_size,
                           size_t* called) {
  // Held across all the handlers, and released by its destructor even if an exception leaves one
  // of the calls.
  SmmMode::Scope in_smm(core_.smm);
  // The handlers to call are taken before any runs: a handler may unregister itself or another, or
  // register a new one. The list lives on the stack for the few handlers an SMI usually has, so that
  // delivering an SMI costs no heap allocation; a longer one goes to the heap.
  constexpr size_t kOnStack = 8;
  std::array<EFI_HANDLE, kOnStack> on_stack;
  std::vector<EFI_HANDLE> on_heap;
  size_t count = 0;
  for (const Handler& handler : handlers_) {
    // A null type selects root handlers only, and a GUID selects only the handlers registered for
    // it; one request never reaches both.
    if (type == nullptr ? handler.root : (!handler.root && SameGuid(handler.type, *type))) {
      // Runs once, at the ninth match: the eight handles collected so far move to the heap, and
      // the ninth is then appended below. With ten matches on_heap ends up with all ten in order.
      if (count == kOnStack) {
        on_heap.assign(on_stack.begin(), on_stack.end());
      }
      if (count < kOnStack) {
        on_stack[count] = handler.dispatch;
      } else {
        on_heap.push_back(handler.dispatch);
      }
      ++count;
    }
  }
  // The span is cut to count because the rest of on_stack was never initialized.
  const std::span<const EFI_HANDLE> to_call =
      count <= kOnStack ? std::span<const EFI_HANDLE>(on_stack.data(), count) : std::span<const EFI_HANDLE>(on_heap);
  EFI_STATUS status = EFI_NOT_FOUND;
  size_t calls = 0;
  for (EFI_HANDLE dispatch : to_call) {
    EFI_SMM_HANDLER_ENTRY_POINT2 entry = nullptr;
    for (const Handler& handler : handlers_) {
      if (handler.dispatch == dispatch) {
        entry = handler.entry;
      }
    }
    // The handler was unregistered by one that ran earlier in this loop. It is skipped and leaves
    // the status as it was.
    if (entry == nullptr) {
      continue;
    }
    // Each call overwrites the status, so the caller sees that of the last handler run, or
    // EFI_NOT_FOUND if none ran. If the first returns an error and the second EFI_SUCCESS, the
    // result is EFI_SUCCESS.
    status = core_.calls.Call("an SMI handler", entry, dispatch, context, comm_buffer, comm_buffer_size);
    ++calls;
  }
  if (called != nullptr) {
    *called = calls;
  }
  return status;
}

size_t SmmCore::HandlerCount(const EFI_GUID& type) const {
  size_t count = 0;
  for (const Handler& handler : handlers_) {
    // The condition adds 1 or 0; root handlers are never counted, whatever GUID is asked for.
    count += !handler.root && SameGuid(handler.type, type);
  }
  return count;
}

EFI_STATUS EFIAPI SmmCore::InstallConfigurationTableEntry(CONST EFI_SMM_SYSTEM_TABLE2*, CONST EFI_GUID* guid,
                                                          VOID* table, UINTN) {
  // The system table pointer and the table size from the caller are ignored; only the GUID and the
  // pointer are recorded.
  return Active().configuration_->Install(guid, table);
}
EFI_STATUS EFIAPI SmmCore::AllocatePoolEntry(EFI_MEMORY_TYPE pool_type, UINTN size, VOID** buffer) {
  return Active().AllocatePool(pool_type, size, buffer);
}
EFI_STATUS EFIAPI SmmCore::FreePoolEntry(VOID* buffer) { return Active().FreePool(buffer); }
EFI_STATUS EFIAPI SmmCore::AllocatePagesEntry(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                              EFI_PHYSICAL_ADDRESS* memory) {
  return Active().AllocatePages(type, memory_type, pages, memory);
}
EFI_STATUS EFIAPI SmmCore::FreePagesEntry(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return Active().FreePages(memory, pages);
}
// The two services that run module code in turn (notifications, handlers) carry a fault in it on.
EFI_STATUS EFIAPI SmmCore::InstallProtocolInterfaceEntry(EFI_HANDLE* handle, CONST EFI_GUID* protocol,
                                                         EFI_INTERFACE_TYPE type, VOID* interface) {
  SmmCore& active = Active();
  return active.core_.calls.Service(
      [&] { return active.InstallProtocolInterface(handle, protocol, type, interface); });
}
EFI_STATUS EFIAPI SmmCore::HandleProtocolEntry(EFI_HANDLE handle, CONST EFI_GUID* protocol, VOID** interface) {
  // Needs neither a scope nor a Service wrapper, since the lookup runs no module code.
  return Active().database_.HandleProtocol(handle, protocol, interface);
}
EFI_STATUS EFIAPI SmmCore::RegisterProtocolNotifyEntry(CONST EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                                                       VOID** registration) {
  return Active().RegisterProtocolNotify(protocol, function, registration);
}
EFI_STATUS EFIAPI SmmCore::LocateProtocolEntry(CONST EFI_GUID* protocol, VOID* registration, VOID** interface) {
  SmmCore& active = Active();
  // With a registration key the search goes by the key's queue; the GUID must still be non-null
  // and is still checked against the lookups a test has failed.
  return active.core_.LocateProtocol(active.database_, protocol, registration, interface);
}
EFI_STATUS EFIAPI SmmCore::SmiManageEntry(CONST EFI_GUID* type, CONST VOID* context, VOID* comm_buffer,
                                          UINTN* comm_buffer_size) {
  SmmCore& active = Active();
  // The number of handlers called is not requested here, so a module learns only the final status.
  return active.core_.calls.Service([&] { return active.Manage(type, context, comm_buffer, comm_buffer_size); });
}
EFI_STATUS EFIAPI SmmCore::SmiHandlerRegisterEntry(EFI_SMM_HANDLER_ENTRY_POINT2 entry, CONST EFI_GUID* type,
                                                   EFI_HANDLE* dispatch) {
  return Active().HandlerRegister(entry, type, dispatch);
}
EFI_STATUS EFIAPI SmmCore::SmiHandlerUnRegisterEntry(EFI_HANDLE dispatch) {
  return Active().HandlerUnRegister(dispatch);
}

}  // namespace s3sim
