// SPDX-License-Identifier: BSD-2-Clause
#include "bench/ConformingFloor.h"

#include <cstring>
#include <stdexcept>

#include "Guids.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/s3/TableFinder.h"

namespace s3bench {
namespace {

constexpr uint32_t kTableLengthOffset = offsetof(s3sim::BootScriptTableHeaderLayout, table_length);
// The boot-script instance's fields (sim/s3/PublishedLayouts.h) a record reads and writes.
constexpr size_t kInstanceTableBase = offsetof(s3sim::ScriptTablePrivateData, table_base);
constexpr size_t kInstanceTableLength = offsetof(s3sim::ScriptTablePrivateData, table_length);
constexpr size_t kInstancePages = offsetof(s3sim::ScriptTablePrivateData, table_memory_page_number);
constexpr size_t kInstanceInSmm = offsetof(s3sim::ScriptTablePrivateData, in_smm);
constexpr size_t kInstanceSmmLocked = offsetof(s3sim::ScriptTablePrivateData, smm_locked);
constexpr size_t kInstanceBackFromS3 = offsetof(s3sim::ScriptTablePrivateData, back_from_s3);
// The command's bytes (SATA_S3_SAVE_COMMAND): the two locations and the save type.
constexpr size_t kCommandBridge = 5;
constexpr size_t kCommandController = 9;
constexpr size_t kCommandSaveType = 12;
constexpr uint8_t kLocationAbsent = 0xFF;
constexpr uint8_t kSavePciConfig = 1;
// Where the floor's message ends: clear of the request's own message, which sits against the guard page.
constexpr uint64_t kFloorMessageEnd = s3sim::kCommGuardPage - 256;

// Where an update stores: the SMRAM copy of the record its lookup found. An update whose lookup finds
// nothing fails, as the store's would.
uint8_t* CopyFound(const s3sim::LockBoxRecordLayout* record) {
  if (record == nullptr) throw std::runtime_error("the conforming floor's lookup found no record");
  return s3sim::Phys<uint8_t>(record->smram_copy);
}

uint32_t HeaderLength(const uint8_t* table) {
  uint32_t length;
  std::memcpy(&length, table + kTableLengthOffset, sizeof length);
  return length;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  uint64_t left[2];
  uint64_t right[2];
  std::memcpy(left, &a, sizeof left);
  std::memcpy(right, &b, sizeof right);
  return left[0] == right[0] && left[1] == right[1];
}

template <typename T>
void Store(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <typename T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

struct Location {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
};

// A PCI-configuration-write record of one register and the terminate record behind it.
void PutRecord(uint8_t* record, uint32_t width, uint32_t length, uint64_t address, uint32_t value) {
  Store<uint16_t>(record + 0, 0x0004);  // PCI configuration write
  Store<uint8_t>(record + 2, static_cast<uint8_t>(length));
  Store<uint32_t>(record + 3, width);
  Store<uint32_t>(record + 7, 1);
  Store<uint64_t>(record + 11, address);
  switch (width) {
    case 0: Store<uint8_t>(record + 19, static_cast<uint8_t>(value)); break;
    case 1: Store<uint16_t>(record + 19, static_cast<uint16_t>(value)); break;
    default: Store<uint32_t>(record + 19, value); break;
  }
  Store<uint16_t>(record + length, 0x00FF);  // the terminate record
  Store<uint8_t>(record + length + 2, static_cast<uint8_t>(kTerminateLength));
}

// A record of a width's length with its terminate record, in stores of known sizes.
void CopyEntry(uint8_t* to, const uint8_t* entry, uint32_t width) {
  switch (width) {
    case 0: std::memcpy(to, entry, 20 + kTerminateLength); break;
    case 1: std::memcpy(to, entry, 21 + kTerminateLength); break;
    default: std::memcpy(to, entry, 23 + kTerminateLength); break;
  }
}

Location ReadLocation(const volatile uint8_t* at) { return {at[0], at[1], at[2]}; }

bool Absent(Location at) {
  return at.bus == kLocationAbsent || at.device == kLocationAbsent || at.function == kLocationAbsent;
}

uint32_t ReadRegister(uint64_t window, uint32_t width) {
  switch (width) {
    case 0: return *s3sim::Phys<volatile uint8_t>(window);
    case 1: return *s3sim::Phys<volatile uint16_t>(window);
    default: return *s3sim::Phys<volatile uint32_t>(window);
  }
}

}  // namespace

ConformingFloor::ConformingFloor(s3sim::Platform& platform)
    : smst_(platform.Smst()),
      message_(platform, gSataS3SaveSmiHandlerGuid, UnknownCommandBytes(), kFloorMessageEnd),
      table_(nullptr),
      room_(0),
      offset_(0),
      command_(s3sim::Phys<const uint8_t>(kFloorMessageEnd - UnknownCommandBytes().size())),
      window_base_(s3sim::kPciExpressBase),
      instance_(s3sim::Phys<uint8_t>(platform.PcdGet(s3sim_test::kSmmPrivateDataToken))) {
  for (size_t i = 0; i < kAhciRequestRecords; ++i) {
    const CapturedRegister& r = kAhciRequestRegisters[i];
    window_[i] = s3sim::kPciExpressBase + s3sim::PciConfigSpace::WindowAddress(r.at, r.offset);
  }
  const s3sim_test::PrivateData data = SmmPrivateData(platform);
  const s3sim::LockBoxRecordLayout* record = FindTableRecord();
  if (data.table_base == 0 || record == nullptr || record->buffer != data.table_base ||
      record->length != uint64_t{data.table_memory_page_number} * s3sim::kPageSize) {
    throw std::runtime_error("the conforming floor finds no LockBox copy of the table");
  }
  table_ = s3sim::Phys<uint8_t>(data.table_base);
  room_ = record->length;
  // The table's private length leaves out the terminate record, which the next record overwrites.
  offset_ = data.table_length;
}

// The store's lookup as its contract has it: the configuration table scanned from its first entry, the
// queue walked from its head.
const s3sim::LockBoxRecordLayout* ConformingFloor::FindTableRecord() const {
  const EFI_SMM_SYSTEM_TABLE2* smst = smst_;
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = smst->SmmConfigurationTable[i];
    if (!SameGuid(entry.VendorGuid, gEfiSmmLockBoxCommunicationGuid)) continue;
    const auto* context = static_cast<const s3sim::LockBoxContextLayout*>(entry.VendorTable);
    const uint64_t head = context->queue_address;
    uint64_t link = s3sim::Phys<const s3sim::LockBoxLinkLayout>(head)->forward_link;
    while (link != head) {
      const auto* record =
          s3sim::Phys<const s3sim::LockBoxRecordLayout>(link - offsetof(s3sim::LockBoxRecordLayout, link));
      if (SameGuid(record->guid, gBootScriptTableLockBoxGuid)) return record;
      link = record->link.forward_link;
    }
    return nullptr;
  }
  return nullptr;
}

void ConformingFloor::RunMinimal() {
  // Delivered as the request figures deliver theirs, with the check that one handler ran: the two are
  // then compared over the same platform and harness work.
  benchmark::DoNotOptimize(message_.Deliver());
  for (size_t i = 0; i < kAhciRequestRecords; ++i) {
    const CapturedRegister& r = kAhciRequestRegisters[i];
    const uint32_t value = ReadRegister(window_[i], r.width);
    const uint32_t length = RecordLength(r.width);
    const uint32_t closed = offset_ + length + kTerminateLength;
    if (closed > room_) throw std::length_error("the conforming floor has filled the table");
    const uint64_t address = (uint64_t{r.at.bus} << 24) | (uint64_t{r.at.device} << 16) |
                             (uint64_t{r.at.function} << 8) | r.offset;
    // The record and its terminate record into the copy its lookup found, the header's length into the
    // copy the second lookup found, then all of it into the table. The clobbers keep the compiler from
    // sharing one lookup between the two updates.
    benchmark::ClobberMemory();
    uint8_t* copy = CopyFound(FindTableRecord());
    for (uint8_t* base : {copy, table_}) {
      PutRecord(base + offset_, r.width, length, address, value);
      if (base == copy) {
        benchmark::ClobberMemory();
        Store<uint32_t>(CopyFound(FindTableRecord()) + kTableLengthOffset, closed);
      } else {
        Store<uint32_t>(base + kTableLengthOffset, closed);
      }
    }
    offset_ += length;
  }
  benchmark::ClobberMemory();
}

uint8_t* ConformingFloor::CheckedUpdate(const s3sim::LockBoxRecordLayout* record, const EFI_GUID* guid,
                                        uint64_t offset, const void* buffer, uint64_t length) {
  if (guid == nullptr || buffer == nullptr || length == 0) throw std::runtime_error("an update's arguments");
  if (record == nullptr) throw std::runtime_error("the conforming floor's lookup found no record");
  if (offset > record->length || length > record->length - offset) throw std::runtime_error("an update's bounds");
  return s3sim::Phys<uint8_t>(record->smram_copy) + offset;
}

void ConformingFloor::Run() {
  benchmark::DoNotOptimize(message_.Deliver());
  // The command, read once from the message: both locations and the save type, each location checked.
  const Location bridge = ReadLocation(command_ + kCommandBridge);
  const Location controller = ReadLocation(command_ + kCommandController);
  const uint8_t save_type = command_[kCommandSaveType];
  if (Absent(bridge) || Absent(controller)) throw std::runtime_error("the floor's command names an absent function");
  for (Location at : {bridge, controller}) {
    if (save_type == kSavePciConfig && (at.device > 31 || at.function > 7)) {
      throw std::runtime_error("the floor's command names a function no bus has");
    }
  }
  for (size_t i = 0; i < kAhciRequestRecords; ++i) {
    const CapturedRegister& r = kAhciRequestRegisters[i];
    const Location at = r.at.bus == kAhciRequestRegisters[0].at.bus && r.at.device == kAhciRequestRegisters[0].at.device &&
                                r.at.function == kAhciRequestRegisters[0].at.function
                            ? bridge
                            : controller;
    const uint64_t window_offset = (uint64_t{at.bus} << 20) | (uint64_t{at.device & 0x1Fu} << 15) |
                                   (uint64_t{at.function & 0x7u} << 12) | r.offset;
    const uint32_t value = ReadRegister(window_base_ + window_offset, r.width);
    const uint32_t length = RecordLength(r.width);
    const uint64_t address = (uint64_t{at.bus} << 24) | (uint64_t{at.device} << 16) |
                             (uint64_t{at.function} << 8) | r.offset;
    // The instance, read for every record as the library reads it: locked in SMM, its table, not back
    // from S3, its bytes in use and its allocation, which the table's LockBox record must match.
    benchmark::ClobberMemory();
    if (instance_[kInstanceSmmLocked] == 0 || instance_[kInstanceInSmm] == 0) {
      throw std::runtime_error("the floor's instance is not locked in SMM");
    }
    const uint64_t base = Load<uint64_t>(instance_ + kInstanceTableBase);
    const uint32_t offset = Load<uint32_t>(instance_ + kInstanceTableLength);
    const uint64_t allocation = uint64_t{Load<uint16_t>(instance_ + kInstancePages)} * s3sim::kPageSize;
    // The first lookup finds the copy for the record's update and shows it is this table's.
    const s3sim::LockBoxRecordLayout* record = FindTableRecord();
    if (base == 0 || record == nullptr || record->buffer != base || record->length != allocation) {
      throw std::runtime_error("the table's LockBox record is not the instance's table");
    }
    if (instance_[kInstanceBackFromS3] != 0) throw std::runtime_error("the floor does not rewind a table");
    const uint64_t needed = uint64_t{offset} + length + kTerminateLength;
    if (needed > record->length) throw std::length_error("the conforming floor has filled the table");
    const uint32_t closed = static_cast<uint32_t>(needed);
    // The record and its terminate record, built once, then into the copy through a checked update, the
    // header's length through another after a second lookup, then all of it into the table.
    uint8_t entry[32];
    PutRecord(entry, r.width, length, address, value);
    CopyEntry(CheckedUpdate(record, &gBootScriptTableLockBoxGuid, offset, entry, closed - offset), entry, r.width);
    benchmark::ClobberMemory();
    Store<uint32_t>(CheckedUpdate(FindTableRecord(), &gBootScriptTableLockBoxGuid, kTableLengthOffset, &closed,
                                  sizeof closed),
                    closed);
    uint8_t* table = s3sim::Phys<uint8_t>(base);
    CopyEntry(table + offset, entry, r.width);
    Store<uint32_t>(table + kTableLengthOffset, closed);
    Store<uint32_t>(instance_ + kInstanceTableLength, closed - kTerminateLength);
  }
  benchmark::ClobberMemory();
}

std::vector<uint8_t> RecordedBytes(s3sim::Platform& platform) {
  const s3sim_test::PrivateData data = SmmPrivateData(platform);
  const std::optional<s3sim::LockBoxRecordView> record = s3sim::FindTableLockBox(platform);
  if (data.table_base == 0 || !record) {
    throw std::runtime_error("no table or no LockBox copy of it to read");
  }
  const uint8_t* table = s3sim::Phys<const uint8_t>(data.table_base);
  const uint8_t* copy = s3sim::Phys<const uint8_t>(record->smram_copy);
  const uint32_t closed = HeaderLength(table);
  if (closed > record->length) throw std::runtime_error("the table's header length passes its copy");
  std::vector<uint8_t> bytes(table, table + closed);
  bytes.insert(bytes.end(), copy, copy + closed);
  return bytes;
}

}  // namespace s3bench
