// SPDX-License-Identifier: BSD-2-Clause
// sim/loader/: how modules get into the machine. The PE32+ format and its checked reader, the loader that
// maps an image into SMRAM pages with its relocations and section protections, the host module loaded as a
// private copy for every load, and where the driver's two images are found. Built on sim/memory/.
//
// A module as the SMM core sees it once loaded: an entry point with the image's own copy of its globals.
// Two kinds: the host module (a shared object, copied to a private file for each load so that each load
// has its own data) and SataS3Save.efi (a PE32+ image mapped into SMRAM by PeLoader).
#ifndef SATA_S3_SIM_LOADER_MODULE_IMAGE_H_
#define SATA_S3_SIM_LOADER_MODULE_IMAGE_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Uefi.h"

namespace s3sim {

// The two builds of a module: the host module and the PE32+ image.
enum class ImageKind { kHost, kEfi };
const char* ImageKindName(ImageKind kind);  // "host", "efi"
// Prints the kind by its name, so a test run over both images is listed as "host" and "efi".
void PrintTo(ImageKind kind, std::ostream* os);

using ModuleEntryPoint = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

class ModuleImage {
 public:
  virtual ~ModuleImage() = default;
  virtual ModuleEntryPoint Entry() const = 0;
  virtual std::string Describe() const = 0;  // "host module <path>" or "SataS3Save.efi at 0x..."
  // Where the image lives, for the guard and traces; the host module reports 0, 0.
  virtual uint64_t Base() const = 0;
  virtual uint64_t Size() const = 0;
  // Memory of the loaded image that lies outside the SMRAM region and that the platform must treat as
  // SMRAM all the same: the host module is mapped wherever the host's loader put it, yet plays an image
  // the SMM core loaded into SMRAM, so its globals (a published LockBox context and queue head) count as
  // SMRAM for the guard and the resume path. A PE image, mapped inside SMRAM, has none.
  struct HostRange {
    uint64_t address = 0;
    uint64_t length = 0;
  };
  virtual std::vector<HostRange> HostRanges() const { return {}; }
};

// Raised by a loader for an image it refuses; the message names the fault.
class ImageLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::unique_ptr<ModuleImage> LoadHostModule(const std::string& shared_object_path);

// Allocator of SMRAM pages for the PE loader (the SMM core's pages).
class SmramPageAllocator {
 public:
  virtual ~SmramPageAllocator() = default;
  virtual uint64_t AllocateImagePages(uint64_t pages) = 0;  // 0 when out of SMRAM
  virtual void FreeImagePages(uint64_t address, uint64_t pages) = 0;
};

std::unique_ptr<ModuleImage> LoadPeImage(std::span<const uint8_t> file, SmramPageAllocator& smram);

// Paths of the two images built with this tree (compiled in by the build).
std::string DefaultHostModulePath();
std::string DefaultEfiImagePath();

}  // namespace s3sim

#endif  // SATA_S3_SIM_LOADER_MODULE_IMAGE_H_
