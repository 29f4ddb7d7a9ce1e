// SPDX-License-Identifier: BSD-2-Clause
// Stand-ins for every service-table slot the platform does not implement. A call records
// "module called <table>.<member>, which this platform does not provide" in the active platform's
// violation log and returns EFI_UNSUPPORTED, whatever arguments the caller passed (with the Microsoft x64
// convention the caller owns its argument space, so a stand-in taking none is safe to call with any).
#ifndef SATA_S3_SIM_SERVICES_UNPROVIDED_SERVICE_H_
#define SATA_S3_SIM_SERVICES_UNPROVIDED_SERVICE_H_

#include "sim/memory/Violations.h"

namespace s3sim {

// Returns the stand-in for table.member (the same function for the same names). Both strings must
// outlive the process (string literals). Throws std::length_error when the stand-ins run out.
void* UnprovidedService(const char* table, const char* member);

// The log the stand-ins record into; set by the Platform for its lifetime, nullptr otherwise.
void SetUnprovidedServiceLog(ViolationLog* log);

// Fills every null pointer-sized slot in [first, first + count) with its stand-in; names[i] is the
// member name of slot i.
void FillUnprovided(void** first, const char* const* names, size_t count, const char* table);

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_UNPROVIDED_SERVICE_H_
