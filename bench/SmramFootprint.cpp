// SPDX-License-Identifier: BSD-2-Clause
// The driver's whole SMRAM footprint after the lock (sata_s3_count --footprint): the image's pages, and
// every SMM pool block and SMM page run the driver and its libraries allocated through the SMM services
// table and still hold, with the LockBox copies told apart from the rest. The table's allocation is in
// reserved memory, not SMRAM, and is not counted; nor is anything the platform allocates for itself.
#include "bench/SmramFootprint.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "sim/loader/ModuleImage.h"

namespace s3bench {
namespace {

// What the driver holds, by address: a pool block's size, or a page run's bytes.
struct Held {
  uint64_t bytes;
  bool pages;
};
std::map<uint64_t, Held> g_held;
EFI_SMM_SYSTEM_TABLE2 g_services;  // the table's own entries, called through

EFI_STATUS EFIAPI CountedAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  const EFI_STATUS status = g_services.SmmAllocatePool(type, size, buffer);
  if (status == EFI_SUCCESS && buffer != nullptr) g_held[reinterpret_cast<uint64_t>(*buffer)] = {size, false};
  return status;
}

EFI_STATUS EFIAPI CountedFreePool(VOID* buffer) {
  const EFI_STATUS status = g_services.SmmFreePool(buffer);
  if (status == EFI_SUCCESS) g_held.erase(reinterpret_cast<uint64_t>(buffer));
  return status;
}

EFI_STATUS EFIAPI CountedAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS* memory) {
  const EFI_STATUS status = g_services.SmmAllocatePages(type, memory_type, pages, memory);
  if (status == EFI_SUCCESS && memory != nullptr) g_held[*memory] = {uint64_t{pages} * s3sim::kPageSize, true};
  return status;
}

EFI_STATUS EFIAPI CountedFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  const EFI_STATUS status = g_services.SmmFreePages(memory, pages);
  if (status == EFI_SUCCESS) g_held.erase(memory);
  return status;
}

// SizeOfImage of a PE32+ file: the bytes its load takes in SMRAM.
uint64_t ImageBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  uint32_t pe = 0;
  if (bytes.size() < 0x40) throw std::runtime_error(path + ": too short for a PE32+ image");
  std::memcpy(&pe, bytes.data() + 0x3C, sizeof pe);
  const uint64_t size_of_image = uint64_t{pe} + 24 + 0x38;
  if (size_of_image + 4 > bytes.size()) throw std::runtime_error(path + ": no optional header");
  uint32_t size = 0;
  std::memcpy(&size, bytes.data() + size_of_image, sizeof size);
  return (uint64_t{size} + s3sim::kPageSize - 1) / s3sim::kPageSize * s3sim::kPageSize;
}

}  // namespace

int PrintSmramFootprint() {
  auto platform = MakeSataPlatform(BenchPlatformOptions());
  EFI_SMM_SYSTEM_TABLE2* smst = platform->Smst();
  g_services = *smst;
  g_held.clear();
  smst->SmmAllocatePool = &CountedAllocatePool;
  smst->SmmFreePool = &CountedFreePool;
  smst->SmmAllocatePages = &CountedAllocatePages;
  smst->SmmFreePages = &CountedFreePages;
  if (platform->LoadModule(s3sim::ImageKind::kEfi) != EFI_SUCCESS) {
    std::fprintf(stderr, "sata_s3_count: the driver's entry failed\n");
    return 1;
  }
  s3sim::SmiRequest boot_time;
  boot_time.data = AhciCommandBytes();
  platform->Communicate(boot_time);
  LockPlatform(*platform);
  s3sim::SmiRequest after_lock;
  after_lock.data = AhciCommandBytes();
  platform->Communicate(after_lock);

  uint64_t copy_bytes = 0;
  uint64_t copy_held = 0;
  size_t copies = 0;
  std::map<uint64_t, Held> rest = g_held;
  for (const s3sim::LockBoxRecordView& record : platform->ReadLockBoxes().lockboxes) {
    ++copies;
    copy_bytes += record.length;
    auto it = rest.find(record.smram_copy);
    if (it != rest.end()) {
      copy_held += it->second.bytes;
      rest.erase(it);
    }
  }
  uint64_t pool_bytes = 0;
  uint64_t page_bytes = 0;
  size_t blocks = 0;
  size_t runs = 0;
  std::string sizes;
  for (const auto& [address, held] : rest) {
    (held.pages ? page_bytes : pool_bytes) += held.bytes;
    ++(held.pages ? runs : blocks);
    if (!held.pages) sizes += (sizes.empty() ? "" : ", ") + std::to_string(held.bytes);
  }
  const uint64_t image = ImageBytes(s3sim::DefaultEfiImagePath());
  std::printf("SataS3Save.efi after SMM ready-to-lock and one request after it:\n");
  std::printf("  image            %8llu bytes (%llu pages)\n", static_cast<unsigned long long>(image),
              static_cast<unsigned long long>(image / s3sim::kPageSize));
  std::printf("  SMM pool blocks  %8llu bytes in %zu blocks (%s bytes)\n", static_cast<unsigned long long>(pool_bytes),
              blocks, sizes.c_str());
  std::printf("  SMM pages        %8llu bytes in %zu runs\n", static_cast<unsigned long long>(page_bytes), runs);
  std::printf("  LockBox copies   %8llu bytes held for %zu copies of %llu bytes\n",
              static_cast<unsigned long long>(copy_held), copies, static_cast<unsigned long long>(copy_bytes));
  std::printf("  total            %8llu bytes of SMRAM\n",
              static_cast<unsigned long long>(image + pool_bytes + page_bytes + copy_held));
  return 0;
}

}  // namespace s3bench
