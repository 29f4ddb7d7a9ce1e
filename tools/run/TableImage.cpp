#include "tools/run/TableImage.h"

#include <cstring>

#include <fmt/format.h>

#include "Guids.h"
#include "sim/s3/BootScriptReader.h"
#include "sim/memory/PhysicalMemory.h"

namespace s3sim::tool {
namespace {

bool InRegion(uint64_t address, uint64_t length, uint64_t base, uint64_t size) {
  return address >= base && length <= size && address - base <= size - length;
}

// Reserved memory (the table, the boot-time instance) lies in the boot-service page arena; SMRAM copies and
// the SMM instance in SMRAM. Anything else is not read.
bool InReservedMemory(uint64_t address, uint64_t length) {
  return InRegion(address, length, kBootPagesBase, kBootPagesSize);
}
bool Readable(uint64_t address, uint64_t length) {
  return InReservedMemory(address, length) || InRegion(address, length, kSmramBase, kSmramSize);
}

std::vector<uint8_t> CopyOut(uint64_t address, uint64_t length) {
  const uint8_t* first = Phys<const uint8_t>(address);
  return std::vector<uint8_t>(first, first + length);
}

uint32_t HeaderTableLength(const uint8_t* table) {
  uint32_t length;
  std::memcpy(&length, table + offsetof(BootScriptTableHeaderLayout, table_length), sizeof length);
  return length;
}

constexpr uint64_t kHeaderSize = sizeof(BootScriptTableHeaderLayout);

}  // namespace

const char* TableSourceName(TableSource source) {
  switch (source) {
    case TableSource::kLockBox:
      return "lockbox";
    case TableSource::kMemory:
      return "memory";
    case TableSource::kNone:
      break;
  }
  return "none";
}

std::optional<ScriptTablePrivateData> ReadPrivateData(const Platform& platform, UINTN token) {
  uint64_t address = platform.PcdGet(token);
  if (address == 0 || !Readable(address, sizeof(ScriptTablePrivateData))) return std::nullopt;
  ScriptTablePrivateData data;
  SmramDebugView view(platform);  // the SMM instance lies in SMRAM
  std::memcpy(&data, Phys<const void>(address), sizeof data);
  return data;
}

std::optional<TableInMemory> LocateTableInMemory(const Platform& platform) {
  auto data = ReadPrivateData(platform, kPcdTokenBootScriptPrivateData);
  if (!data || data->table_base == 0) return std::nullopt;
  return TableInMemory{data->table_base, uint64_t{data->table_memory_page_number} * kPageSize};
}

TableImage ReadTableImage(const Platform& platform) {
  SmramDebugView view(platform);  // the bytes may be the LockBox copy's, in SMRAM
  TableLocation location = LocateTableImage(platform);
  if (location.length != 0) location.image.bytes = CopyOut(location.bytes_at, location.length);
  return std::move(location.image);
}

TableLocation LocateTableImage(const Platform& platform) {
  TableLocation location;
  TableImage& image = location.image;
  ResumeReport lockboxes = platform.ReadLockBoxes();
  const LockBoxRecordView* table_box = nullptr;
  for (const auto& box : lockboxes.lockboxes) {
    if (std::memcmp(&box.guid, &gBootScriptTableLockBoxGuid, sizeof(EFI_GUID)) == 0) {
      table_box = &box;
      break;
    }
  }
  if (!lockboxes.ok()) image.note = "LockBox queue unreadable: " + *lockboxes.error;

  if (table_box != nullptr) {
    SmramDebugView view(platform);  // the copy lies in SMRAM
    image.source = TableSource::kLockBox;
    image.base = table_box->buffer;
    image.allocation = table_box->length;
    if (table_box->length < kHeaderSize || !InRegion(table_box->smram_copy, table_box->length, kSmramBase, kSmramSize)) {
      image.note = fmt::format("the table's LockBox copy at 0x{:X} ({} bytes) does not lie in SMRAM or cannot hold "
                               "a header",
                               table_box->smram_copy, table_box->length);
      return location;
    }
    uint32_t table_length = HeaderTableLength(Phys<const uint8_t>(table_box->smram_copy));
    // A header that claims more than the copy holds is written out whole, so that decoding it names the fault.
    uint64_t take = table_length != 0 && table_length <= table_box->length ? table_length : table_box->length;
    if (table_length == 0) image.note = "the LockBox copy's header TableLength is 0";
    location.bytes_at = table_box->smram_copy;
    location.length = take;
    return location;
  }

  auto data = ReadPrivateData(platform, kPcdTokenBootScriptPrivateData);
  if (!data) {
    image.note = "no boot-script private data (build setting 323 is 0)";
    return location;
  }
  if (data->table_base == 0) {
    image.note = "no boot-script table yet (no record has been made)";
    return location;
  }
  image.source = TableSource::kMemory;
  image.base = data->table_base;
  image.allocation = uint64_t{data->table_memory_page_number} * kPageSize;
  // TableBase sits in memory the operating system can write: only the reserved-memory arena is read.
  if (!InReservedMemory(data->table_base, kHeaderSize)) {
    image.note = fmt::format("TableBase 0x{:X} does not lie in reserved memory", data->table_base);
    image.source = TableSource::kNone;
    return location;
  }
  uint32_t header_length = HeaderTableLength(Phys<const uint8_t>(data->table_base));
  uint64_t take = header_length != 0 ? header_length : data->table_length;
  if (take < kHeaderSize) take = kHeaderSize;
  if (!InReservedMemory(data->table_base, take)) {
    image.note = fmt::format("the table's {} bytes at 0x{:X} do not lie in reserved memory", take, data->table_base);
    take = kHeaderSize;
  }
  location.bytes_at = data->table_base;
  location.length = take;
  return location;
}

BootScriptDecodeResult DecodeTableBytes(std::span<const uint8_t> bytes, bool read_other_opcodes) {
  BootScriptDecodeOptions options;
  options.read_other_opcodes = read_other_opcodes;
  uint32_t table_length = 0;
  if (bytes.size() >= kHeaderSize) table_length = HeaderTableLength(bytes.data());
  options.require_terminate = table_length != 0;
  return DecodeBootScript(bytes, options);
}

}  // namespace s3sim::tool
