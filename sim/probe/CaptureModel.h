// SPDX-License-Identifier: BSD-2-Clause
// A reference model of the driver's capture, written from the outside: for one message it gives the
// records a request should leave in the boot-script table (every record accepted), the number of
// reads of the PCI Express window the capture should make, and the status the request answers then. The
// fuzzers and the reliability tests compare what the module did against it.
#ifndef SATA_S3_SIM_S3_CAPTURE_MODEL_H_
#define SATA_S3_SIM_S3_CAPTURE_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/pci/PciConfigSpace.h"

namespace s3sim {

// What a record holds, its place in the table aside.
struct ModelRecord {
  uint16_t opcode = 0;
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;
  bool operator==(const ModelRecord&) const = default;
};
std::string DescribeModelRecord(const ModelRecord& record);
void PrintTo(const ModelRecord& record, std::ostream* os);  // how test assertions show a record
std::vector<ModelRecord> ModelRecords(const std::vector<BootScriptRecord>& records);
std::vector<ModelRecord> ModelRecords(const BootScriptRecordList& records);

struct CaptureExpectation {
  std::vector<ModelRecord> records;  // in the order they are made
  size_t window_reads = 0;           // capture reads of the window, one per table entry walked, and each
                                     // entry walked is a record asked for (none is made for a save type
                                     // other than 1 and 2, nor for save type 1 at a function no bus has)
  bool save_command = false;         // "AHCI" or "IDE0" with all 13 bytes
  bool unregister = false;           // "UREG"
  // Where, among `records`, the first record the library refuses would have stood (a save type other than
  // 1 and 2, or a save-type-1 record at a function no bus has), when there is one: the request answers its
  // EFI_INVALID_PARAMETER unless a record before it failed first.
  std::optional<size_t> first_refused;
  // The handler's answer when the guard approves the message with EFI_SUCCESS, an unregistration succeeds
  // and every record the library accepts is made: EFI_INVALID_PARAMETER when it refuses some (a save type
  // other than 1 and 2, or save-type-1 records at a device above 31 or a function above 7, which are
  // then missing from `records`), else EFI_SUCCESS.
  uint64_t status = 0;
};

// The message as the handler's buffer holds it (its size is the message length). Device registers are
// read from `pci` as they stand now.
CaptureExpectation ExpectedCapture(const PciConfigSpace& pci, std::span<const uint8_t> message);

// For a message rewritten while the handler reads it, flipping between two versions a and b of the same
// size: true when `records` are exactly the records of one command that takes each of its bytes from a
// or from b. That is what a handler that works on a single copy of the message can record.
bool RecordsOfOneMix(const PciConfigSpace& pci, std::span<const uint8_t> a, std::span<const uint8_t> b,
                     const std::vector<ModelRecord>& records);

// The register tables, as (offset, width code) pairs in record order.
struct ModelTableEntry {
  uint32_t offset;
  uint32_t width;
};
std::span<const ModelTableEntry> ModelBridgeTable();
std::span<const ModelTableEntry> ModelAhciTable();
std::span<const ModelTableEntry> ModelIdeTable();

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_CAPTURE_MODEL_H_
