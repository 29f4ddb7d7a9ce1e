#include "bench/ConformingFloor.h"

#include <cstring>
#include <stdexcept>

#include "Guids.h"
#include "sim/memory/PhysicalMemory.h"

namespace s3bench {
namespace {

constexpr uint32_t kHeaderLength = 13;
constexpr uint32_t kTableLengthOffset = 5;
constexpr size_t kBufferSize = 64 * 1024;
// Where the floor's message ends: clear of the request's own message, which sits against the guard page.
constexpr uint64_t kFloorMessageEnd = s3sim::kCommGuardPage - 256;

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
      table_(kBufferSize),
      copy_(kBufferSize),
      offset_(kHeaderLength) {
  for (size_t i = 0; i < kAhciRequestRecords; ++i) {
    const CapturedRegister& r = kAhciRequestRegisters[i];
    window_[i] = s3sim::kPciExpressBase + s3sim::PciConfigSpace::WindowAddress(r.at, r.offset);
  }
  if (FindTableRecord() == nullptr) {
    throw std::runtime_error("the conforming floor finds no LockBox record of the table");
  }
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

void ConformingFloor::Run() {
  // Delivered as the request figures deliver theirs, with the check that one handler ran: the two are
  // then compared over the same platform and harness work.
  benchmark::DoNotOptimize(message_.Deliver());
  for (size_t i = 0; i < kAhciRequestRecords; ++i) {
    const CapturedRegister& r = kAhciRequestRegisters[i];
    const uint32_t value = ReadRegister(window_[i], r.width);
    const uint32_t length = RecordLength(r.width);
    if (offset_ + length + kTerminateLength > kBufferSize) offset_ = kHeaderLength;
    const uint32_t table_length = offset_ + length + kTerminateLength;
    const uint64_t address = (uint64_t{r.at.bus} << 24) | (uint64_t{r.at.device} << 16) |
                             (uint64_t{r.at.function} << 8) | r.offset;
    for (uint8_t* base : {table_.data(), copy_.data()}) {
      uint8_t* record = base + offset_;
      Store<uint16_t>(record + 0, 0x0004);  // PCI configuration write
      Store<uint8_t>(record + 2, static_cast<uint8_t>(length));
      Store<uint32_t>(record + 3, r.width);
      Store<uint32_t>(record + 7, 1);
      Store<uint64_t>(record + 11, address);
      switch (r.width) {
        case 0: Store<uint8_t>(record + 19, static_cast<uint8_t>(value)); break;
        case 1: Store<uint16_t>(record + 19, static_cast<uint16_t>(value)); break;
        default: Store<uint32_t>(record + 19, value); break;
      }
      Store<uint16_t>(record + length, 0x00FF);  // the terminate record
      Store<uint8_t>(record + length + 2, static_cast<uint8_t>(kTerminateLength));
      Store<uint32_t>(base + kTableLengthOffset, table_length);
    }
    // The two updates each look the record up afresh; the clobbers keep the compiler from sharing one
    // lookup between them.
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(FindTableRecord());
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(FindTableRecord());
    offset_ += length;
  }
  benchmark::ClobberMemory();
}

}  // namespace s3bench
