// SPDX-License-Identifier: BSD-2-Clause
#include "tools/run/TableImage.h"

#include <cstring>

#include <fmt/format.h>

namespace s3sim::tool {
namespace {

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

std::optional<TableInMemory> LocateTableInMemory(const Platform& platform) {
  const std::optional<ScriptInstanceView> boot = ReadScriptInstance(platform, false);
  if (!boot || boot->table_base == 0) return std::nullopt;
  return TableInMemory{boot->table_base, boot->allocation()};
}

TableImage ReadTableImage(const Platform& platform) {
  SmramDebugView view(platform);  // the bytes may be the LockBox copy's, in SMRAM
  TableLocation location = LocateTableImage(platform);
  const std::span<const uint8_t> bytes = PublishedBytes(location.bytes_at, location.length);
  location.image.bytes.assign(bytes.begin(), bytes.end());
  return std::move(location.image);
}

TableLocation LocateTableImage(const Platform& platform) {
  TableLocation location;
  TableImage& image = location.image;
  const TableWhereabouts found = FindTable(platform);
  const std::optional<LockBoxRecordView>& table_box = found.lockbox;
  if (found.queue_error) image.note = "LockBox queue unreadable: " + *found.queue_error;

  if (table_box) {
    SmramDebugView view(platform);  // the copy lies in SMRAM
    image.source = TableSource::kLockBox;
    image.base = table_box->buffer;
    image.allocation = table_box->length;
    if (table_box->length < kHeaderSize || !InSmramRegion(table_box->smram_copy, table_box->length)) {
      image.note = fmt::format("the table's LockBox copy at 0x{:X} ({} bytes) does not lie in SMRAM or cannot hold "
                               "a header",
                               table_box->smram_copy, table_box->length);
      return location;
    }
    const uint32_t table_length = *ReadHeaderTableLength(table_box->smram_copy);
    // A header that claims more than the copy holds is written out whole, so that decoding it names the fault.
    uint64_t take = table_length != 0 && table_length <= table_box->length ? table_length : table_box->length;
    if (table_length == 0) image.note = "the LockBox copy's header TableLength is 0";
    location.bytes_at = table_box->smram_copy;
    location.length = take;
    return location;
  }

  const std::optional<ScriptInstanceView>& data = found.boot;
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
  image.allocation = data->allocation();
  // TableBase sits in memory the operating system can write: only the reserved-memory arena is read.
  if (!InReservedMemory(data->table_base, kHeaderSize)) {
    image.note = fmt::format("TableBase 0x{:X} does not lie in reserved memory", data->table_base);
    image.source = TableSource::kNone;
    return location;
  }
  const uint32_t header_length = *ReadHeaderTableLength(data->table_base);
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
  if (bytes.size() >= kHeaderSize) {
    std::memcpy(&table_length, bytes.data() + offsetof(BootScriptTableHeaderLayout, table_length), sizeof table_length);
  }
  options.require_terminate = table_length != 0;
  return DecodeBootScript(bytes, options);
}

}  // namespace s3sim::tool
