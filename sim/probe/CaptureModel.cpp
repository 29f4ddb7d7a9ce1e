// SPDX-License-Identifier: BSD-2-Clause
// The capture model: the three register tables and the two passes as the driver's interface documents
// them, including the IDE pass's use of the bridge location.
#include "sim/probe/CaptureModel.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>

#include "Uefi.h"
#include "sim/memory/PhysicalMemory.h"

namespace s3sim {
namespace {

constexpr ModelTableEntry kBridgeTable[] = {{0x1C, 0}, {0x1D, 0}, {0x18, 2}, {0x20, 2}, {0x24, 2}, {0x04, 0}};
constexpr ModelTableEntry kAhciTable[] = {{0x92, 1}, {0x24, 2}, {0x04, 0}};
constexpr ModelTableEntry kIdeTable[] = {{0x90, 0}, {0x09, 0}, {0x3C, 0}, {0x40, 2}, {0x44, 0}, {0x48, 0},
                                         {0x4A, 1}, {0x54, 2}, {0x74, 1}, {0x92, 1}, {0x10, 2}, {0x14, 2},
                                         {0x18, 2}, {0x1C, 2}, {0x20, 2}, {0x24, 2}, {0x04, 0}};

constexpr size_t kCommandSize = 13;
constexpr uint8_t kSaveTypePciConfig = 1;
constexpr uint8_t kSaveTypeMemory = 2;
// The command words, as the message's first four bytes read little-endian.
constexpr uint32_t kCommandAhci = 0x49434841;  // "AHCI"
constexpr uint32_t kCommandIde0 = 0x30454449;  // "IDE0"
constexpr uint32_t kCommandUreg = 0x47455255;  // "UREG"

bool Absent(const uint8_t* location) { return location[0] == 0xFF || location[1] == 0xFF || location[2] == 0xFF; }

// One table walked at a location: a record per entry for the two save types, reads in every case.
void Walk(const PciConfigSpace& pci, std::span<const ModelTableEntry> table, const uint8_t* location,
          uint8_t save_type, CaptureExpectation& out) {
  // The window decodes 5 device and 3 function bits; the boot-script address keeps the whole bytes.
  const PciLocation read_at{location[0], static_cast<uint8_t>(location[1] & 0x1F),
                            static_cast<uint8_t>(location[2] & 0x07)};
  // No bus has such a function: the library refuses its configuration writes, which no resume could run.
  const bool refused = save_type == kSaveTypePciConfig && (location[1] > kPciMaxDevice || location[2] > kPciMaxFunction);
  out.records.reserve(out.records.size() + table.size());
  for (const ModelTableEntry& entry : table) {
    const unsigned bytes = BootScriptWidthBytes(entry.width);
    const uint64_t value = pci.Read(read_at, entry.offset, bytes);
    ++out.window_reads;
    ModelRecord record{.width = entry.width, .count = 1};
    if (refused || (save_type != kSaveTypePciConfig && save_type != kSaveTypeMemory)) {
      if (!out.first_refused) out.first_refused = out.records.size();
      continue;  // read, but refused
    }
    if (save_type == kSaveTypePciConfig) {
      record.opcode = kBootScriptPciCfgWriteOpcode;
      record.address = (uint64_t{location[0]} << 24) + (uint64_t{location[1]} << 16) +
                       (uint64_t{location[2]} << 8) + entry.offset;
    } else {
      record.opcode = kBootScriptMemWriteOpcode;
      record.address = kPciExpressBase + PciConfigSpace::WindowAddress(read_at, entry.offset);
    }
    uint8_t data[sizeof value];
    for (unsigned i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
    record.data.assign(data, data + bytes);
    out.records.push_back(std::move(record));
  }
}

}  // namespace

std::span<const ModelTableEntry> ModelBridgeTable() { return kBridgeTable; }
std::span<const ModelTableEntry> ModelAhciTable() { return kAhciTable; }
std::span<const ModelTableEntry> ModelIdeTable() { return kIdeTable; }

std::string DescribeModelRecord(const ModelRecord& record) {
  char text[96];
  snprintf(text, sizeof text, "{op %u, width %u, count %u, address 0x%llx, data", record.opcode, record.width,
           record.count, static_cast<unsigned long long>(record.address));
  std::string out = text;
  for (uint8_t byte : record.data) {
    snprintf(text, sizeof text, " %02x", byte);
    out += text;
  }
  return out + "}";
}

void PrintTo(const ModelRecord& record, std::ostream* os) { *os << DescribeModelRecord(record); }

std::vector<ModelRecord> ModelRecords(const std::vector<BootScriptRecord>& records) {
  std::vector<ModelRecord> out;
  out.reserve(records.size());
  for (const BootScriptRecord& r : records) out.push_back({r.opcode, r.width, r.count, r.address, r.data});
  return out;
}

std::vector<ModelRecord> ModelRecords(const BootScriptRecordList& records) {
  std::vector<ModelRecord> out;
  out.reserve(records.size());
  for (const BootScriptRecordView& r : records) {
    out.push_back({r.opcode, r.width, r.count, r.address, std::vector<uint8_t>(r.data.begin(), r.data.end())});
  }
  return out;
}

CaptureExpectation ExpectedCapture(const PciConfigSpace& pci, std::span<const uint8_t> message) {
  CaptureExpectation out;
  if (message.size() < 4) {
    out.status = EFI_BUFFER_TOO_SMALL;  // no command word
    return out;
  }
  uint32_t signature = 0;
  std::memcpy(&signature, message.data(), 4);
  out.unregister = signature == kCommandUreg;
  if (signature != kCommandAhci && signature != kCommandIde0) {
    return out;  // the guard's EFI_SUCCESS, or the unregistration's
  }
  if (message.size() < kCommandSize) {
    out.status = EFI_BUFFER_TOO_SMALL;
    return out;
  }
  out.save_command = true;
  const uint8_t* bridge = message.data() + 5;
  const uint8_t* controller = message.data() + 9;
  const uint8_t save_type = message[12];
  if (!Absent(bridge)) {
    Walk(pci, kBridgeTable, bridge, save_type, out);
  }
  if (signature == kCommandAhci) {
    if (!Absent(controller)) Walk(pci, kAhciTable, controller, save_type, out);
  } else if (!Absent(bridge)) {
    Walk(pci, kIdeTable, bridge, save_type, out);  // IDE registers at the bridge location
  }
  if (out.records.size() != out.window_reads) {
    // A save type the recording does not know, or configuration writes to a function no bus has: those
    // records are refused as invalid parameters.
    out.status = EFI_INVALID_PARAMETER;
  }
  return out;
}

bool RecordsOfOneMix(const PciConfigSpace& pci, std::span<const uint8_t> a, std::span<const uint8_t> b,
                     const std::vector<ModelRecord>& records) {
  // Only the bytes the command uses matter: the command word, the two locations and the save type.
  std::vector<size_t> differing;
  for (size_t i = 0; i < a.size() && i < b.size() && i < kCommandSize; ++i) {
    if (a[i] != b[i] && i != 4 && i != 8) differing.push_back(i);
  }
  std::set<std::vector<uint8_t>> candidates;
  for (uint32_t mask = 0; mask < (1u << differing.size()); ++mask) {
    std::vector<uint8_t> mix(a.begin(), a.end());
    for (size_t k = 0; k < differing.size(); ++k) {
      if ((mask & (1u << k)) != 0) mix[differing[k]] = b[differing[k]];
    }
    candidates.insert(std::move(mix));
  }
  for (const std::vector<uint8_t>& candidate : candidates) {
    if (ExpectedCapture(pci, candidate).records == records) return true;
  }
  return false;
}

}  // namespace s3sim
