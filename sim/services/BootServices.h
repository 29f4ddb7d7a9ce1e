// SPDX-License-Identifier: BSD-2-Clause
// The UEFI boot services the module calls, in a full EFI_BOOT_SERVICES table whose other slots are
// stand-ins that report the call: pages and pool from the boot-service pages arena, events with
// TPL-ordered notification, the boot-services protocol database with protocol notifications, and the
// system table's configuration table. The system table, the boot services table and the firmware vendor
// string live in the arena itself, where firmware would find them.
#ifndef SATA_S3_SIM_SERVICES_BOOT_SERVICES_H_
#define SATA_S3_SIM_SERVICES_BOOT_SERVICES_H_

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "Uefi.h"
#include "sim/services/ConfigurationTable.h"
#include "sim/services/PlatformCore.h"
#include "sim/services/ProtocolDatabase.h"

namespace s3sim {

class BootServices {
 public:
  explicit BootServices(PlatformCore& core);
  ~BootServices();
  BootServices(const BootServices&) = delete;
  BootServices& operator=(const BootServices&) = delete;

  EFI_SYSTEM_TABLE* SystemTable() { return system_table_; }
  EFI_BOOT_SERVICES* Table() { return table_; }
  ProtocolDatabase& Database() { return database_; }

  // The platform's own installation on a new handle (phase events, platform protocols).
  EFI_HANDLE InstallOnNewHandle(const EFI_GUID& protocol, void* interface);

  // The pages modules hold, with the memory type they asked for.
  std::vector<PageAllocationView> ModulePages() const;

 private:
  struct Event {
    uint32_t type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void* context;
    bool pending;
  };

  static BootServices& Active();

  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                         EFI_EVENT* event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  void DispatchPending();

  static EFI_STATUS EFIAPI AllocatePagesEntry(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*);
  static EFI_STATUS EFIAPI FreePagesEntry(EFI_PHYSICAL_ADDRESS, UINTN);
  static EFI_STATUS EFIAPI AllocatePoolEntry(EFI_MEMORY_TYPE, UINTN, VOID**);
  static EFI_STATUS EFIAPI FreePoolEntry(VOID*);
  static EFI_STATUS EFIAPI CreateEventEntry(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*);
  static EFI_STATUS EFIAPI SignalEventEntry(EFI_EVENT);
  static EFI_STATUS EFIAPI CloseEventEntry(EFI_EVENT);
  static EFI_STATUS EFIAPI InstallProtocolInterfaceEntry(EFI_HANDLE*, CONST EFI_GUID*, EFI_INTERFACE_TYPE, VOID*);
  static EFI_STATUS EFIAPI UninstallProtocolInterfaceEntry(EFI_HANDLE, CONST EFI_GUID*, VOID*);
  static EFI_STATUS EFIAPI HandleProtocolEntry(EFI_HANDLE, CONST EFI_GUID*, VOID**);
  static EFI_STATUS EFIAPI RegisterProtocolNotifyEntry(CONST EFI_GUID*, EFI_EVENT, VOID**);
  static EFI_STATUS EFIAPI InstallConfigurationTableEntry(CONST EFI_GUID*, VOID*);
  static EFI_STATUS EFIAPI LocateProtocolEntry(CONST EFI_GUID*, VOID*, VOID**);

  static BootServices* active_;

  PlatformCore& core_;
  EFI_SYSTEM_TABLE* system_table_;
  EFI_BOOT_SERVICES* table_;
  ProtocolDatabase database_;
  std::unique_ptr<ConfigurationTable> configuration_;
  std::map<EFI_EVENT, Event> events_;
  std::deque<EFI_EVENT> pending_;  // signalled events whose notification has not run, in signal order
  EFI_TPL current_tpl_ = TPL_APPLICATION;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_BOOT_SERVICES_H_
