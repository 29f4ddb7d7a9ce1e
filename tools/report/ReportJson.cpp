// SPDX-License-Identifier: BSD-2-Clause
#include "tools/report/ReportJson.h"

#include <fmt/format.h>

#include "tools/run/RecordText.h"
#include "tools/scenario/StatusText.h"

namespace s3sim::tool {

using OrderedJson = nlohmann::ordered_json;

std::string HexNumber(uint64_t value) { return fmt::format("0x{:X}", value); }
// The inner braces take `digits` as the minimum width; a longer value is not cut, so 0x12345 with
// 4 digits stays 0x12345.
std::string RegisterHex(uint64_t value, unsigned digits) { return fmt::format("0x{:0{}X}", value, digits); }

OrderedJson StatusJson(uint64_t status) {
  OrderedJson json;
  auto name = StatusName(status);
  json["name"] = name ? std::string(*name) : nullptr;
  json["value"] = HexNumber(status);
  return json;
}

// Keys appear in the order they are assigned, as the type is ordered_json. A record that is not a
// write returns early with "read" false and has none of the keys from "width" on, so a reader must
// check for that first.
OrderedJson RecordJson(const BootScriptRecordView& record) {
  OrderedJson json;
  json["offset"] = HexNumber(record.offset);
  json["opcode"] = HexNumber(record.opcode);
  json["kind"] = OpcodeName(record.opcode);
  json["length"] = record.length;
  if (!IsBootScriptWrite(record.opcode)) {
    // Only decode lists such a record: its bytes after OpCode and Length, not interpreted.
    json["read"] = false;
    json["data"] = HexString(record.data);
    return json;
  }
  const unsigned n = BootScriptWidthBytes(record.width);
  json["width"] = 8 * n;
  json["width_code"] = record.width;
  switch (BootScriptAccessModeOf(record.width)) {
    case BootScriptAccessMode::kPlain: json["access"] = "plain"; break;
    case BootScriptAccessMode::kFifo: json["access"] = "fifo"; break;
    case BootScriptAccessMode::kFill: json["access"] = "fill"; break;
  }
  json["count"] = record.count;
  json["address"] = HexNumber(record.address);
  std::string meaning = AddressMeaning(record);
  json["target"] = meaning.empty() ? OrderedJson(nullptr) : OrderedJson(meaning);
  // One access: the value it writes, little-endian as the bytes stand.
  if (record.count == 1 && record.data.size() == n) {
    // The first byte is the lowest: the bytes 07 04 of a 2-byte access give 0x07 | 0x04 << 8,
    // written as "0x0407". The byte is widened to 64 bits before the shift, since an int could not
    // be shifted by 32 or more. Several accesses, or data of another size, leave "value" null and
    // only "data" tells.
    uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value |= uint64_t{record.data[i]} << (8 * i);
    json["value"] = RegisterHex(value, 2 * n);
  } else {
    json["value"] = nullptr;
  }
  json["data"] = HexString(record.data);
  return json;
}

// A GUID without a known name gets a null "name". StepJson adds its own keys to the object
// returned here, so a new key must not clash with those.
OrderedJson LockBoxJson(const LockBoxRecordView& lockbox) {
  OrderedJson json;
  json["guid"] = GuidText(lockbox.guid);
  std::string name = LockBoxName(lockbox.guid);
  json["name"] = name.empty() ? OrderedJson(nullptr) : OrderedJson(name);
  json["record"] = HexNumber(lockbox.record_address);
  json["buffer"] = HexNumber(lockbox.buffer);
  json["length"] = lockbox.length;
  json["attributes"] = HexNumber(lockbox.attributes);
  json["smram_copy"] = HexNumber(lockbox.smram_copy);
  return json;
}

OrderedJson TableJson(const BootScriptDecodeResult& decoded) {
  OrderedJson json;
  json["version"] = decoded.table.version;
  json["table_length"] = decoded.table.table_length;
  json["terminated"] = decoded.table.terminated;
  json["end_offset"] = HexNumber(decoded.table.end_offset);
  OrderedJson records = OrderedJson::array();
  // Records are listed even when decoding ended in an error, so "records" and a non-null "error"
  // can stand together.
  for (const auto& record : decoded.table.records) records.push_back(RecordJson(record));
  json["records"] = std::move(records);
  if (decoded.error) {
    json["error"] = {{"offset", HexNumber(decoded.error->offset)}, {"message", decoded.error->message}};
  } else {
    json["error"] = nullptr;
  }
  return json;
}

}  // namespace s3sim::tool
