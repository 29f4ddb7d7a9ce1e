// Where the images built with this tree are; the build compiles the paths in.
#include "sim/ModuleImage.h"

#ifndef SATA_S3_HOST_MODULE_PATH
#error "the build defines SATA_S3_HOST_MODULE_PATH, the host module's path"
#endif
#ifndef SATA_S3_EFI_IMAGE_PATH
#error "the build defines SATA_S3_EFI_IMAGE_PATH, SataS3Save.efi's path"
#endif

namespace s3sim {

std::string DefaultHostModulePath() { return SATA_S3_HOST_MODULE_PATH; }
std::string DefaultEfiImagePath() { return SATA_S3_EFI_IMAGE_PATH; }

}  // namespace s3sim
