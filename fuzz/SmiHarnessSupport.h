// SPDX-License-Identifier: BSD-2-Clause
// What the three SMI harnesses share: the driver's handler caught on its way to the SMM core (so that an
// input ending in "UREG" can be followed by the registration the driver made at load), the host module's
// copy kept mapped for good (so the coverage counters libFuzzer reads stay where they were), the records
// of a finding written one per line, and the locations of the harnesses' devices.
#ifndef SATA_S3_FUZZ_SMI_HARNESS_SUPPORT_H_
#define SATA_S3_FUZZ_SMI_HARNESS_SUPPORT_H_

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Guids.h"
#include "Uefi.h"
#include "sim/Platform.h"
#include "sim/pci/PciConfigSpace.h"
#include "sim/probe/CaptureModel.h"

namespace smi_harness {

// The harnesses' platform: a root-port bridge with an AHCI controller behind it, and an integrated IDE
// controller on bus 0.
inline constexpr s3sim::PciLocation kBridge{0x00, 0x1C, 0x00};
inline constexpr s3sim::PciLocation kAhci{0x02, 0x00, 0x00};
inline constexpr s3sim::PciLocation kIde{0x00, 0x1F, 0x02};

// The coverage-instrumented host module: beside the harness when it was copied there with it (a build
// for a fuzzing cluster puts everything a harness needs in one folder), else where the build made it.
inline std::string FuzzHostModulePath(const char* built) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path beside = self.parent_path() / std::filesystem::path(built).filename();
    if (std::filesystem::is_regular_file(beside, error)) return beside.string();
  }
  return built;
}

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline std::string Describe(const std::vector<s3sim::ModelRecord>& records) {
  std::string out;
  for (const s3sim::ModelRecord& r : records) out += "\n    " + s3sim::DescribeModelRecord(r);
  return out.empty() ? " (none)" : out;
}

// The SMM core's registration and the driver's handler, as CatchRegistration saw it go by.
inline EFI_SMM_INTERRUPT_REGISTER g_register = nullptr;
inline EFI_SMM_HANDLER_ENTRY_POINT2 g_handler = nullptr;
inline EFI_STATUS EFIAPI CatchRegistration(EFI_SMM_HANDLER_ENTRY_POINT2 handler, CONST EFI_GUID* type,
                                           EFI_HANDLE* dispatch) {
  if (type != nullptr && SameGuid(*type, gSataS3SaveSmiHandlerGuid)) g_handler = handler;
  return g_register(handler, type, dispatch);
}

// After an input's "UREG" took the driver's handler away: registers the handler the driver registered at
// load again, as if the driver had never been asked to leave, so that every input meets the same driver.
inline void RestoreDriverHandler(const s3sim::Platform& platform) {
  if (platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid) != 0) return;
  EFI_HANDLE dispatch = nullptr;
  g_register(g_handler, &gSataS3SaveSmiHandlerGuid, &dispatch);
}

// Keeps the most recently loaded copy of the host module mapped for good; false when there is none.
inline bool PinLatestModule() {
  std::string latest;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "s3sim-module-") != nullptr) {
          *static_cast<std::string*>(data) = info->dlpi_name;
        }
        return 0;
      },
      &latest);
  return !latest.empty() && dlopen(latest.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

}  // namespace smi_harness

#endif  // SATA_S3_FUZZ_SMI_HARNESS_SUPPORT_H_
