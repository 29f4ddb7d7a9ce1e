/*
 * Turns decoded boot-script tables, their records, lock boxes and status codes into JSON objects.
 * TableJson builds the whole table and calls RecordJson for each record, while the lock box and
 * status objects stand alone. The ordered JSON type keeps keys as inserted, so the order of the
 * assignments is the order in the output.
 */
#include "tools/ReportJson.h"

#include <fmt/format.h>

#include "tools/RecordText.h"
#include "tools/StatusText.h"

namespace s3sim::tool {

using OrderedJson = nlohmann::ordered_json;

// Gives upper-case digits without padding, so 255 becomes "0xFF". As a string, a 64-bit value
// survives readers that hold numbers as doubles, which are exact only up to 2^53.
std::string HexNumber(uint64_t value) { return fmt::format("0x{:X}", value); }

OrderedJson StatusJson(uint64_t status) {
  OrderedJson json;
  auto name = StatusName(status);
  json["name"] = name ? std::string(*name) : nullptr;
  json["value"] = HexNumber(status);
  return json;
}

OrderedJson RecordJson(const BootScriptRecordView& record) {
  OrderedJson json;
  json["offset"] = record.offset;
  json["opcode"] = HexNumber(record.opcode);
  json["kind"] = OpcodeName(record.opcode);
  json["length"] = record.length;
  if (!IsBootScriptWrite(record.opcode)) {
    // Only decode lists such a record: its bytes after OpCode and Length, not interpreted.
    json["read"] = false;
    json["data"] = HexString(record.data);
    return json;
  }
  json["width"] = record.width;
  json["count"] = record.count;
  json["address"] = HexNumber(record.address);
  std::string meaning = AddressMeaning(record);
  // The key is left out when the address has no known meaning, unlike a lock box's name, which is
  // then null.
  if (!meaning.empty()) json["target"] = meaning;
  json["data"] = HexString(record.data);
  return json;
}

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
  json["end_offset"] = decoded.table.end_offset;
  OrderedJson records = OrderedJson::array();
  for (const auto& record : decoded.table.records) records.push_back(RecordJson(record));
  json["records"] = std::move(records);
  if (decoded.error) {
    // Two pairs that each start with a string make the library build an object here, not an array.
    // The records decoded are listed beside the error.
    json["error"] = {{"offset", decoded.error->offset}, {"message", decoded.error->message}};
  } else {
    json["error"] = nullptr;
  }
  return json;
}

}  // namespace s3sim::tool
