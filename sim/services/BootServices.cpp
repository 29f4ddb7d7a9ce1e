// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/BootServices.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/services/TableHeader.h"
#include "sim/services/UnprovidedService.h"

namespace s3sim {

namespace {

// Provides the UEFI boot services and system table that modules call on the simulated platform.
// The constructor builds both tables in boot pool memory, and their static entry points reach the
// instance through Active, so a platform must exist whenever a module calls. Pages and pool come
// from the shared PlatformCore, protocols from the database, and events from a local map with a
// queue of pending notifications. A protocol notification goes through SignalEvent like any other
// signal, and DispatchPending runs it once the current TPL allows. Misuse such as freeing unknown
// pages or signalling a closed event is recorded as a violation as well as returned as an error.
constexpr uint32_t kUefiRevision = (2u << 16) | 70u;
constexpr char16_t kFirmwareVendor[] = u"s3sim host platform";

// Slot names of EFI_BOOT_SERVICES after the header, in table order.
constexpr const char* kBootServiceNames[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
    "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx"};
// Only the count is checked. The order must be kept by hand to match EFI_BOOT_SERVICES, or a name
// would be paired with the wrong slot.
static_assert(sizeof(kBootServiceNames) / sizeof(kBootServiceNames[0]) ==
                  (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*),
              "one name per boot-services slot, so every stand-in reports the member it stands for");

}  // namespace

BootServices* BootServices::active_ = nullptr;

BootServices& BootServices::Active() {
  if (active_ == nullptr) {
    // A module outlived its platform; nothing sensible can be done for it.
    throw std::logic_error("boot services called with no platform");
  }
  return *active_;
}

BootServices::BootServices(PlatformCore& core)
    : core_(core),
      system_table_(core.NewIn<EFI_SYSTEM_TABLE>(core.boot_pool)),
      table_(core.NewIn<EFI_BOOT_SERVICES>(core.boot_pool)),
      database_(core.tokens) {
  // The size is in bytes and includes the terminator: 19 characters plus the null make 20
  // char16_t, or 40 bytes. The copy below counts elements instead.
  auto vendor = core.boot_pool.Allocate(sizeof(kFirmwareVendor));
  if (!vendor) {
    throw std::runtime_error("platform memory exhausted");
  }
  std::copy(std::begin(kFirmwareVendor), std::end(kFirmwareVendor), Phys<char16_t>(*vendor));

  EFI_BOOT_SERVICES& bs = *table_;
  bs.AllocatePages = &AllocatePagesEntry;
  bs.FreePages = &FreePagesEntry;
  bs.AllocatePool = &AllocatePoolEntry;
  bs.FreePool = &FreePoolEntry;
  bs.CreateEvent = &CreateEventEntry;
  bs.SignalEvent = &SignalEventEntry;
  bs.CloseEvent = &CloseEventEntry;
  bs.InstallProtocolInterface = &InstallProtocolInterfaceEntry;
  bs.UninstallProtocolInterface = &UninstallProtocolInterfaceEntry;
  bs.HandleProtocol = &HandleProtocolEntry;
  bs.RegisterProtocolNotify = &RegisterProtocolNotifyEntry;
  bs.InstallConfigurationTable = &InstallConfigurationTableEntry;
  bs.LocateProtocol = &LocateProtocolEntry;
  // RaiseTPL is the first slot after the header, so the table is handed over as an array of
  // pointers parallel to the names. This comes after the provided services are assigned and before
  // Reserved is cleared, since the name list covers Reserved too.
  FillUnprovided(reinterpret_cast<void**>(&bs.RaiseTPL), kBootServiceNames,
                 sizeof(kBootServiceNames) / sizeof(kBootServiceNames[0]), "EFI_BOOT_SERVICES");
  bs.Reserved = nullptr;  // the one slot that must hold NULL
  // Sealed once every slot has its final value, because the header's CRC covers the whole table; a
  // slot changed later would need the CRC computed again.
  SealTableHeader(&bs.Hdr, EFI_BOOT_SERVICES_SIGNATURE, kUefiRevision, sizeof(EFI_BOOT_SERVICES));

  EFI_SYSTEM_TABLE& st = *system_table_;
  st.FirmwareVendor = Phys<CHAR16>(*vendor);
  st.FirmwareRevision = 0x00010000;
  st.BootServices = table_;
  // Installing a configuration table changes the entry count and pointer inside the system table,
  // so the callback renews that table's CRC each time. It captures this, which ties the
  // ConfigurationTable to the lifetime of this object.
  configuration_ = std::make_unique<ConfigurationTable>(
      core.boot_pool, &st.NumberOfTableEntries, &st.ConfigurationTable,
      [this] { UpdateTableCrc(&system_table_->Hdr); });
  SealTableHeader(&st.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, kUefiRevision, sizeof(EFI_SYSTEM_TABLE));

  // Set last, so that a constructor that throws leaves no pointer to a half-built instance; the
  // destructor would not run to clear it.
  active_ = this;
}

BootServices::~BootServices() {
  // A later instance may have taken over as the active one, and destroying this one must not
  // detach it.
  if (active_ == this) {
    active_ = nullptr;
  }
}

EFI_HANDLE BootServices::InstallOnNewHandle(const EFI_GUID& protocol, void* interface) {
  // A null handle on input asks Install to create a new one and store it here.
  EFI_HANDLE handle = nullptr;
  database_.Install(&handle, &protocol, EFI_NATIVE_INTERFACE, interface);
  return handle;
}

std::vector<PageAllocationView> BootServices::ModulePages() const {
  std::vector<PageAllocationView> pages = core_.boot_pages.Allocations();
  // Pool chunks and the platform's own pages share the arena with the modules' pages. Dropping
  // those two types leaves the direct page allocations; FreePages applies the same distinction.
  std::erase_if(pages, [](const PageAllocationView& view) {
    return view.memory_type == kPoolChunkMemoryType || view.memory_type == kPlatformMemoryType;
  });
  return pages;
}

// Pages: top-down from the arena, AllocateMaxAddress keeping the last byte at or below *memory.
EFI_STATUS BootServices::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || type >= MaxAllocateType || !ValidBootMemoryType(memory_type) || pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Asked only after the arguments have passed, so an invalid call returns its own error and never
  // reaches the fault injection.
  if (core_.faults.NextAllocationFails(AllocationKind::kBootPages)) {
    return EFI_OUT_OF_RESOURCES;
  }
  switch (type) {
    case AllocateAnyPages:
    case AllocateMaxAddress: {
      // Any-pages is the max-address case with the highest possible limit. *memory is read only
      // for AllocateMaxAddress, as it need not be initialised for AllocateAnyPages.
      uint64_t max_address = type == AllocateAnyPages ? ~uint64_t{0} : *memory;
      auto address = core_.boot_pages.AllocateTopDown(pages, max_address, memory_type);
      if (!address) {
        return EFI_OUT_OF_RESOURCES;
      }
      *memory = *address;
      FillNewAllocation(*memory, pages * kPageSize);
      return EFI_SUCCESS;
    }
    case AllocateAddress:
      if (!core_.boot_pages.AllocateAt(*memory, pages, memory_type)) {
        return EFI_NOT_FOUND;
      }
      FillNewAllocation(*memory, pages * kPageSize);
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS BootServices::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto type = core_.boot_pages.AllocationType(memory);
  // The type is tested before Free is called, so a module cannot release a pool chunk or platform
  // pages by address. An unknown address gives no type and fails in the same way.
  bool module_pages = type && *type != kPoolChunkMemoryType && *type != kPlatformMemoryType;
  if (!module_pages || !core_.boot_pages.Free(memory, pages)) {
    core_.violations.Record("module freed " + std::to_string(pages) + " boot-service pages at " +
                            HexString(memory) + ", which were not allocated as one allocation of that size");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !ValidBootMemoryType(pool_type)) {
    return EFI_INVALID_PARAMETER;
  }
  return core_.AllocateModulePool(core_.boot_pool, AllocationKind::kBootPool, size, buffer);
}

EFI_STATUS BootServices::FreePool(VOID* buffer) {
  return core_.FreeModulePool(core_.boot_pool, "boot-services pool", buffer);
}

// Events: plain events and EVT_NOTIFY_SIGNAL; a signalled notification runs as soon as the current TPL
// is below its own, which for the platform's callers (at TPL_APPLICATION) is at once.
EFI_STATUS BootServices::CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                     EFI_EVENT* event) {
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (type != 0 && type != EVT_NOTIFY_SIGNAL) {
    core_.violations.Record("module created an event of type " + HexString(type) +
                            ", which this platform does not provide");
    return EFI_UNSUPPORTED;
  }
  // The bounds are exclusive: TPL_CALLBACK (8) and TPL_NOTIFY (16) pass, while TPL_APPLICATION (4)
  // and TPL_HIGH_LEVEL (31) do not. A plain event skips this check; its notify is stored as null,
  // so signalling it queues nothing.
  if (type == EVT_NOTIFY_SIGNAL && (notify == nullptr || notify_tpl <= TPL_APPLICATION ||
                                    notify_tpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT token = core_.tokens.Next(TokenKind::kEvent);
  events_.emplace(token, Event{type, notify_tpl, type == EVT_NOTIFY_SIGNAL ? notify : nullptr, context, false});
  *event = token;
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::SignalEvent(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    core_.violations.Record("module signalled event " + HexString(AddressOf(event)) +
                            ", which is not an open event");
    return EFI_INVALID_PARAMETER;
  }
  // Signals to an event already in the queue merge into one run. The flag is cleared before the
  // notification starts, so one that signals its own event is queued again.
  if (it->second.notify != nullptr && !it->second.pending) {
    it->second.pending = true;
    pending_.push_back(event);
  }
  DispatchPending();
  return EFI_SUCCESS;
}

// Runs the pending notification of the highest TPL above the current one, first signalled first, until
// none is left; a notification that signals an event of its own TPL has it run after it returns.
void BootServices::DispatchPending() {
  for (;;) {
    auto best = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      EFI_TPL tpl = events_.at(*it).tpl;
      // The strict comparison between candidates keeps the earliest signalled on a tie. With TPLs
      // 8, 16, 16 pending at TPL 4, the first 16 runs, then the second, then the 8.
      if (tpl > current_tpl_ && (best == pending_.end() || tpl > events_.at(*best).tpl)) {
        best = it;
      }
    }
    if (best == pending_.end()) {
      return;
    }
    EFI_EVENT event = *best;
    // Removed from the queue before the call, because the notification may signal or close events
    // and so change pending_. For the same reason each pass searches again from the start rather
    // than keeping an iterator.
    pending_.erase(best);
    Event& record = events_.at(event);
    record.pending = false;
    // Copies: the notification may close its own event.
    EFI_EVENT_NOTIFY notify = record.notify;
    void* context = record.context;
    EFI_TPL saved = current_tpl_;
    // Raising the TPL makes a nested SignalEvent run only higher notifications at once: from TPL
    // 8, an event at 16 interrupts, while another at 8 waits for the outer loop.
    current_tpl_ = record.tpl;
    try {
      core_.calls.Call("a boot-services event notification", notify, event, context);
    } catch (...) {
      // Without this a fault would leave the TPL raised, and later notifications at or below it
      // would stay queued.
      current_tpl_ = saved;
      throw;
    }
    current_tpl_ = saved;
  }
}

EFI_STATUS BootServices::CloseEvent(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    core_.violations.Record("module closed event " + HexString(AddressOf(event)) + ", which is not an open event");
    return EFI_INVALID_PARAMETER;
  }
  events_.erase(it);
  // DispatchPending looks up each queued event with at(), which throws for an unknown one, so a
  // closed event must leave the queue too. Protocol notifies owned by the event go next, as they
  // would otherwise keep signalling it.
  std::erase(pending_, event);
  database_.RemoveNotifiesOwnedBy(event);
  return EFI_SUCCESS;
}

// Ties a protocol to an open event: the callback passed to the database merely signals it. The
// event is also given as the owner, which is how CloseEvent finds the notify to remove.
EFI_STATUS BootServices::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  if (protocol == nullptr || registration == nullptr || events_.count(event) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *registration = database_.AddNotify(
      *protocol, [this, event](const EFI_GUID&, void*, EFI_HANDLE) { SignalEvent(event); }, event);
  return EFI_SUCCESS;
}

// The EFIAPI entry points: the module's calls arrive here and go to the active platform's instance.
EFI_STATUS EFIAPI BootServices::AllocatePagesEntry(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                                   EFI_PHYSICAL_ADDRESS* memory) {
  return Active().AllocatePages(type, memory_type, pages, memory);
}
EFI_STATUS EFIAPI BootServices::FreePagesEntry(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return Active().FreePages(memory, pages);
}
EFI_STATUS EFIAPI BootServices::AllocatePoolEntry(EFI_MEMORY_TYPE pool_type, UINTN size, VOID** buffer) {
  return Active().AllocatePool(pool_type, size, buffer);
}
EFI_STATUS EFIAPI BootServices::FreePoolEntry(VOID* buffer) { return Active().FreePool(buffer); }
EFI_STATUS EFIAPI BootServices::CreateEventEntry(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                                                 VOID* context, EFI_EVENT* event) {
  return Active().CreateEvent(type, notify_tpl, notify, context, event);
}
// The two services that run module code in turn (event notifications) carry a fault in it on.
EFI_STATUS EFIAPI BootServices::SignalEventEntry(EFI_EVENT event) {
  BootServices& active = Active();
  return active.core_.calls.Service([&] { return active.SignalEvent(event); });
}
EFI_STATUS EFIAPI BootServices::CloseEventEntry(EFI_EVENT event) { return Active().CloseEvent(event); }
EFI_STATUS EFIAPI BootServices::InstallProtocolInterfaceEntry(EFI_HANDLE* handle, CONST EFI_GUID* protocol,
                                                              EFI_INTERFACE_TYPE interface_type, VOID* interface) {
  // Installing can set off a registered protocol notify, which signals an event and may run module
  // code before Install returns; hence the same Service wrapper as in SignalEventEntry.
  BootServices& active = Active();
  return active.core_.calls.Service(
      [&] { return active.database_.Install(handle, protocol, interface_type, interface); });
}
EFI_STATUS EFIAPI BootServices::UninstallProtocolInterfaceEntry(EFI_HANDLE handle, CONST EFI_GUID* protocol,
                                                                VOID* interface) {
  return Active().database_.Uninstall(handle, protocol, interface);
}
EFI_STATUS EFIAPI BootServices::HandleProtocolEntry(EFI_HANDLE handle, CONST EFI_GUID* protocol, VOID** interface) {
  return Active().database_.HandleProtocol(handle, protocol, interface);
}
EFI_STATUS EFIAPI BootServices::RegisterProtocolNotifyEntry(CONST EFI_GUID* protocol, EFI_EVENT event,
                                                            VOID** registration) {
  return Active().RegisterProtocolNotify(protocol, event, registration);
}
EFI_STATUS EFIAPI BootServices::InstallConfigurationTableEntry(CONST EFI_GUID* guid, VOID* table) {
  return Active().configuration_->Install(guid, table);
}
EFI_STATUS EFIAPI BootServices::LocateProtocolEntry(CONST EFI_GUID* protocol, VOID* registration,
                                                    VOID** interface) {
  BootServices& active = Active();
  return active.core_.LocateProtocol(active.database_, protocol, registration, interface);
}

}  // namespace s3sim
