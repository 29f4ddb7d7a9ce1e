// SPDX-License-Identifier: BSD-2-Clause
#include "tools/DecodeCommand.h"

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "tools/scenario/FileIo.h"
#include "tools/report/OutputFiles.h"
#include "tools/run/RecordText.h"
#include "tools/report/ReportJson.h"
#include "tools/run/TableImage.h"

namespace s3sim::tool {

namespace {

// How many records of each opcode other than the two writes the table holds: decode lists them by opcode
// and length without reading their fields.
std::map<uint16_t, size_t> UnreadOpcodes(const BootScriptTable& table) {
  // The map keeps its keys sorted, so both the text and the JSON output list opcodes in ascending
  // order, whatever their order in the table.
  std::map<uint16_t, size_t> unread;
  for (const auto& record : table.records) {
    if (!IsBootScriptWrite(record.opcode)) ++unread[record.opcode];
  }
  return unread;
}

void PrintText(const std::string& path, size_t size, const BootScriptDecodeResult& decoded, std::ostream& out) {
  const BootScriptTable& table = decoded.table;
  // An error at offset 0 means the header itself could not be read, so its version and TableLength
  // are left out. An error further on still lets them be printed.
  bool header_read = !(decoded.error && decoded.error->offset == 0);
  out << fmt::format("{}: {} bytes", path, size);
  if (header_read) {
    out << fmt::format(", version 0x{:04X}, TableLength 0x{:X}{}", table.version, table.table_length,
                       table.table_length == 0 ? " (never closed: records up to the end of the bytes)" : " (closed)");
  }
  out << "\n";
  if (header_read) out << fmt::format("  +0x{:04X} {:<13} TableLength 0x{:X}\n", 0, "header", table.table_length);
  for (const auto& record : table.records) out << "  " << RecordLine(record) << "\n";
  // end_offset lies just past the three-byte terminate record, so an end_offset of 0x40 prints the
  // record at +0x003D.
  if (table.terminated) out << fmt::format("  +0x{:04X} {}\n", table.end_offset - 3, "terminate");
  out << fmt::format("{} record{}", table.records.size(), table.records.size() == 1 ? "" : "s");
  const std::map<uint16_t, size_t> unread = UnreadOpcodes(table);
  if (!unread.empty()) {
    size_t total = 0;
    std::string counts;
    // Two records of opcode 0x0005 and one of 0x0007 give "3 not read (2 of opcode 0x0005, 1 of
    // opcode 0x0007)".
    for (const auto& [opcode, records] : unread) {
      total += records;
      counts += fmt::format("{}{} of opcode 0x{:04X}", counts.empty() ? "" : ", ", records, opcode);
    }
    out << fmt::format(", {} not read ({})", total, counts);
  }
  // Leftover bytes are counted only after a clean decode that reached a terminate record;
  // otherwise end_offset does not mark a finished table.
  if (decoded.ok() && table.terminated && table.end_offset < size) {
    out << fmt::format(", {} bytes after the terminate record not read", size - table.end_offset);
  }
  out << "\n";
}

}  // namespace

int RunDecodeCommand(const DecodeOptions& options, std::ostream& out, std::ostream& err) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadInputBytes(options.path, kMaxTableFileBytes);
  } catch (const ToolError& error) {
    err << "s3sim decode: " << error.what() << "\n";
    return 2;
  }
  BootScriptDecodeResult decoded = DecodeTableBytes(bytes, /*read_other_opcodes=*/true);
  // Drops any errno left by reading the file, so a value found after the output cannot stem from
  // that read.
  errno = 0;
  if (options.json) {
    nlohmann::ordered_json json;
    json["schema"] = kReportSchema;
    json["file"] = InputName(options.path);
    json["size"] = bytes.size();
    json.update(TableJson(decoded));
    nlohmann::ordered_json unread = nlohmann::ordered_json::array();
    for (const auto& [opcode, records] : UnreadOpcodes(decoded.table)) {
      unread.push_back({{"opcode", fmt::format("0x{:X}", opcode)}, {"records", records}});
    }
    json["not_read"] = std::move(unread);
    // The replace handler substitutes invalid UTF-8, which a file name may contain, where the
    // default handler would throw.
    out << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  } else {
    PrintText(InputName(options.path), bytes.size(), decoded, out);
  }
  // Output is flushed before the decode error is reported, so the partial listing is out first and
  // a failed write is the error named when both occur.
  if (auto failure = FlushStream(out, "standard output")) {
    err << "s3sim decode: " << *failure << "\n";
    return 2;
  }
  if (decoded.error) {
    err << "s3sim decode: " << InputName(options.path) << ": " << FormatBootScriptError(*decoded.error) << "\n";
    return 2;
  }
  return 0;
}

}  // namespace s3sim::tool
