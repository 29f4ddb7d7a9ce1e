// SPDX-License-Identifier: BSD-2-Clause
// The PI SMM core: EFI_SMM_SYSTEM_TABLE2 in SMRAM with SMRAM pool and pages, the SMM protocol database and
// its notifications, the SMM configuration table (its array in SMRAM too), SMI handler registration and
// SmiManage. Slots the platform does not provide (SmmIo, SmmStartupThisAp, SmmUninstallProtocolInterface,
// SmmLocateHandle) are stand-ins that report the call.
#ifndef SATA_S3_SIM_SERVICES_SMM_CORE_H_
#define SATA_S3_SIM_SERVICES_SMM_CORE_H_

#include <memory>
#include <vector>

#include "Uefi.h"
#include "sim/services/ConfigurationTable.h"
#include "sim/loader/ModuleImage.h"
#include "sim/services/PlatformCore.h"
#include "sim/services/ProtocolDatabase.h"

namespace s3sim {

class SmmCore : public SmramPageAllocator {
 public:
  explicit SmmCore(PlatformCore& core);
  ~SmmCore() override;
  SmmCore(const SmmCore&) = delete;
  SmmCore& operator=(const SmmCore&) = delete;

  EFI_SMM_SYSTEM_TABLE2* Smst() { return smst_; }
  const EFI_SMM_SYSTEM_TABLE2* Smst() const { return smst_; }
  ProtocolDatabase& Database() { return database_; }

  // The platform's own installation on a new handle, inside SMM (notifications run).
  EFI_HANDLE InstallOnNewHandle(const EFI_GUID& protocol, void* interface);

  // Calls every handler of the type (NULL: the root handlers) in registration order, inside SMM. Returns
  // the last handler's status, EFI_NOT_FOUND when there is none; *called counts the calls.
  EFI_STATUS Manage(const EFI_GUID* type, const void* context, void* comm_buffer, UINTN* comm_buffer_size,
                    size_t* called = nullptr);
  size_t HandlerCount(const EFI_GUID& type) const;

  // A UINTN in SMRAM through which a communication's length reaches the handlers.
  UINTN* CommSizeCell() { return comm_size_; }

  // The pages of SMRAM modules hold (not the platform's own or the loaded images').
  std::vector<PageAllocationView> ModulePages() const;

  // SmramPageAllocator: pages for loaded images, never counted or failed as a module's allocation.
  uint64_t AllocateImagePages(uint64_t pages) override;
  void FreeImagePages(uint64_t address, uint64_t pages) override;

 private:
  struct Handler {
    EFI_HANDLE dispatch;
    bool root;
    EFI_GUID type;
    EFI_SMM_HANDLER_ENTRY_POINT2 entry;
  };

  static SmmCore& Active();

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function, VOID** registration);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      VOID* interface);
  EFI_STATUS HandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 entry, const EFI_GUID* type, EFI_HANDLE* dispatch);
  EFI_STATUS HandlerUnRegister(EFI_HANDLE dispatch);

  static EFI_STATUS EFIAPI InstallConfigurationTableEntry(CONST EFI_SMM_SYSTEM_TABLE2*, CONST EFI_GUID*, VOID*,
                                                          UINTN);
  static EFI_STATUS EFIAPI AllocatePoolEntry(EFI_MEMORY_TYPE, UINTN, VOID**);
  static EFI_STATUS EFIAPI FreePoolEntry(VOID*);
  static EFI_STATUS EFIAPI AllocatePagesEntry(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*);
  static EFI_STATUS EFIAPI FreePagesEntry(EFI_PHYSICAL_ADDRESS, UINTN);
  static EFI_STATUS EFIAPI InstallProtocolInterfaceEntry(EFI_HANDLE*, CONST EFI_GUID*, EFI_INTERFACE_TYPE, VOID*);
  static EFI_STATUS EFIAPI HandleProtocolEntry(EFI_HANDLE, CONST EFI_GUID*, VOID**);
  static EFI_STATUS EFIAPI RegisterProtocolNotifyEntry(CONST EFI_GUID*, EFI_SMM_NOTIFY_FN, VOID**);
  static EFI_STATUS EFIAPI LocateProtocolEntry(CONST EFI_GUID*, VOID*, VOID**);
  static EFI_STATUS EFIAPI SmiManageEntry(CONST EFI_GUID*, CONST VOID*, VOID*, UINTN*);
  static EFI_STATUS EFIAPI SmiHandlerRegisterEntry(EFI_SMM_HANDLER_ENTRY_POINT2, CONST EFI_GUID*, EFI_HANDLE*);
  static EFI_STATUS EFIAPI SmiHandlerUnRegisterEntry(EFI_HANDLE);

  static SmmCore* active_;

  PlatformCore& core_;
  EFI_SMM_SYSTEM_TABLE2* smst_;
  UINTN* comm_size_;
  ProtocolDatabase database_;
  std::unique_ptr<ConfigurationTable> configuration_;
  std::vector<Handler> handlers_;  // in registration order
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_SMM_CORE_H_
