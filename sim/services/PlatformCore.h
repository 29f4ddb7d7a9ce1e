// SPDX-License-Identifier: BSD-2-Clause
// sim/services/: the firmware services around the module. Boot services and the PI SMM core with their
// protocol databases and configuration tables, the PCD database, SMM base and SMM access, Sx dispatch, the
// buffer guard, stand-ins for every service slot the platform does not provide, and the calls into module
// code that outlive a fault in it. This header is what they all share. Built on sim/memory/, sim/pci/ and
// sim/loader/.
//
// What every part of the host platform shares: the memory regions and their allocators, the violation
// log, the opaque-value source, fault injection and whether the processor is in SMM. Private to sim/.
#ifndef SATA_S3_SIM_SERVICES_PLATFORM_CORE_H_
#define SATA_S3_SIM_SERVICES_PLATFORM_CORE_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "Uefi.h"
#include "sim/services/MemoryFaults.h"
#include "sim/memory/MemoryPool.h"
#include "sim/services/ModuleCalls.h"
#include "sim/memory/PageArena.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/services/ProtocolDatabase.h"
#include "sim/memory/SmramGate.h"
#include "sim/services/Tokens.h"
#include "sim/memory/Violations.h"

namespace s3sim {

// Counts the allocation requests of each kind and fails the ones a test asked for.
class FaultPlan {
 public:
  void FailAllocation(AllocationKind kind, uint64_t nth);
  // Counts one request of the kind; true when it is to fail.
  bool NextAllocationFails(AllocationKind kind);
  uint64_t Count(AllocationKind kind) const { return counts_[Index(kind)]; }

  void FailLookup(const EFI_GUID& guid, EFI_STATUS status) { failed_lookups_.push_back({guid, status}); }
  // The status a lookup of the GUID fails with, or nullopt when it is not failed.
  std::optional<EFI_STATUS> LookupFailure(const EFI_GUID& guid) const;

 private:
  static size_t Index(AllocationKind kind) { return static_cast<size_t>(kind); }
  std::array<uint64_t, 4> counts_{};
  std::array<std::multiset<uint64_t>, 4> failing_{};  // absolute request numbers, 1-based
  struct FailedLookup {
    EFI_GUID guid;
    EFI_STATUS status;
  };
  std::vector<FailedLookup> failed_lookups_;
};

// The processor's mode: SMM code (module loads, SMIs, SMM notifications) runs inside a Scope; scopes nest,
// since an SMM notification can install a protocol whose notifications run in turn. SMRAM is held open
// while one is live.
class SmmMode {
 public:
  explicit SmmMode(SmramGate& gate) : gate_(gate) {}
  bool InSmm() const { return depth_ > 0; }
  class Scope {
   public:
    explicit Scope(SmmMode& mode) : mode_(mode) {
      mode_.gate_.Hold();
      ++mode_.depth_;
    }
    ~Scope() {
      --mode_.depth_;
      mode_.gate_.Release();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SmmMode& mode_;
  };

 private:
  SmramGate& gate_;
  int depth_ = 0;
};

// Memory types a module may ask boot services for: the UEFI types other than conventional memory, and
// the OEM and OS ranges.
bool ValidBootMemoryType(uint32_t type);

// A module's new allocation (boot-service or SMRAM pages, either pool) holds this byte everywhere, as
// memory no firmware core clears for its caller holds whatever was there: a module that relies on fresh
// memory being zero shows.
inline constexpr uint8_t kNewAllocationFill = 0xAF;
void FillNewAllocation(uint64_t address, uint64_t length);

struct PlatformCore {
  PlatformCore();

  // Mapped first, unmapped last: every other part may touch this memory until it is gone.
  MappedRegion boot_region;
  MappedRegion smram_region;
  std::unique_ptr<MappedRegion> own_comm_region;  // this platform's, unless the process keeps one
  MappedRegion& comm_region;  // all zero when the platform is made, kept or not (see CommunicationArea)
  MappedRegion comm_guard;  // no access: a read past a flush-placed message faults here

  PageArena boot_pages;
  MemoryPool boot_pool;
  PageArena smram_pages;
  MemoryPool smram_pool;

  ViolationLog violations;
  TokenSource tokens;
  FaultPlan faults;
  // After SMM ready-to-lock, SMRAM is closed to code outside SMM; the fault handler takes the accesses
  // that find it closed.
  SmramGate gate;
  // Calls into module code, which a fault in the module ends with ModuleFaultError.
  ModuleCalls calls;
  MemoryFaultHandler fault_handler;
  SmmMode smm;

  // SMRAM is the SMRAM region and the memory of loaded host modules (see ModuleImage::HostRanges). A
  // range is inside when it lies wholly in one of them; it overlaps when it shares a byte with any.
  bool InsideSmram(uint64_t address, uint64_t length) const;
  bool OverlapsSmram(uint64_t address, uint64_t length) const;
  struct Range {
    uint64_t address;
    uint64_t length;
  };
  std::vector<Range> host_image_ranges;

  // What the boot-services table and the SMST do alike, each with its own pool or database: a module's
  // pool allocation (counted as `kind`, failed where a test asked), a free that must name a live block of
  // `pool` (a violation naming `pool_name` otherwise), and LocateProtocol with its registration form and
  // the lookups a test failed.
  EFI_STATUS AllocateModulePool(MemoryPool& pool, AllocationKind kind, UINTN size, VOID** buffer);
  // Every pool block modules hold now, by address, with its kind (kBootPool or kSmmPool).
  std::map<uint64_t, AllocationKind> module_pool_blocks;
  EFI_STATUS FreeModulePool(MemoryPool& pool, const char* pool_name, VOID* buffer);
  EFI_STATUS LocateProtocol(ProtocolDatabase& database, const EFI_GUID* protocol, VOID* registration,
                            VOID** interface);

  // A zero-filled block of platform data (tables, protocol structures) from a pool; never counted as a
  // module's allocation and never failed by fault injection.
  template <typename T>
  T* NewIn(MemoryPool& pool) {
    auto address = pool.Allocate(sizeof(T));
    if (!address) {
      throw std::runtime_error("platform memory exhausted");
    }
    T* object = Phys<T>(*address);
    *object = T{};
    return object;
  }
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_PLATFORM_CORE_H_
