// SPDX-License-Identifier: BSD-2-Clause
// Everything the module sees of the platform: UEFI and PI tables, the protocols it calls and the GUIDs.
#ifndef SATA_S3_UEFI_H_
#define SATA_S3_UEFI_H_

#include "Base.h"
#include "Guids.h"
#include "Pi/SmmServices.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmBufferGuard.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmSxDispatch2.h"
#include "Uefi/SystemTable.h"

#endif  // SATA_S3_UEFI_H_
