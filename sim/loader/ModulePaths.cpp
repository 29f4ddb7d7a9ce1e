// SPDX-License-Identifier: BSD-2-Clause
// Where the driver's two images are. An installed s3sim finds them in its image directory, a path
// relative to the directory of its own executable (bin/ -> libexec/s3sim/), so that a package can be unpacked
// under any root; a program run from the build tree finds none there and takes the build's own paths,
// which the build compiles in. A build that defines no image directory (the fuzz harnesses) takes those
// paths alone.
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "sim/loader/ModuleImage.h"

#ifndef SATA_S3_HOST_MODULE_PATH
#error "the build defines SATA_S3_HOST_MODULE_PATH, the host module's path"
#endif
#ifndef SATA_S3_EFI_IMAGE_PATH
#error "the build defines SATA_S3_EFI_IMAGE_PATH, SataS3Save.efi's path"
#endif

namespace s3sim {

const char* ImageKindName(ImageKind kind) { return kind == ImageKind::kHost ? "host" : "efi"; }
void PrintTo(ImageKind kind, std::ostream* os) { *os << ImageKindName(kind); }

namespace {

// The installed copy of the image named like build_path, when the running executable has one beside it.
std::string InstalledOrBuildPath(const std::string& build_path) {
#ifdef SATA_S3_INSTALLED_IMAGE_DIR
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    std::filesystem::path installed =
        self.parent_path() / SATA_S3_INSTALLED_IMAGE_DIR / std::filesystem::path(build_path).filename();
    if (std::filesystem::is_regular_file(installed, error)) {
      return installed.lexically_normal().string();
    }
  }
#endif
  return build_path;
}

}  // namespace

std::string DefaultHostModulePath() { return InstalledOrBuildPath(SATA_S3_HOST_MODULE_PATH); }
std::string DefaultEfiImagePath() { return InstalledOrBuildPath(SATA_S3_EFI_IMAGE_PATH); }

}  // namespace s3sim
