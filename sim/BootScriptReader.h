// Reads a boot-script table by its published layout: the 13-byte header, records of {OpCode, Length, ...},
// the terminate record. Used by the resume path (to replay), by s3sim decode and by the fuzzers. Every read
// is bounds-checked against the bytes given; a malformed table gives an error naming the offset.
#ifndef SATA_S3_SIM_BOOT_SCRIPT_READER_H_
#define SATA_S3_SIM_BOOT_SCRIPT_READER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace s3sim {

inline constexpr uint16_t kBootScriptTableOpcode = 0x00AA;
inline constexpr uint16_t kBootScriptMemWriteOpcode = 0x0002;
inline constexpr uint16_t kBootScriptPciCfgWriteOpcode = 0x0004;
inline constexpr uint16_t kBootScriptTerminateOpcode = 0x00FF;

struct BootScriptRecord {
  uint32_t offset = 0;  // from the table's first byte
  uint16_t opcode = 0;
  uint8_t length = 0;
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;  // count * (1 << (width & 3)) bytes
};

struct BootScriptTable {
  uint16_t version = 0;
  uint32_t table_length = 0;  // the header's TableLength: 0 while the table has never been closed
  std::vector<BootScriptRecord> records;  // in table order, header and terminate not included
  bool terminated = false;                // a terminate record was reached
  uint32_t end_offset = 0;                // offset just past the terminate record (or the last record)
};

struct BootScriptError {
  uint32_t offset = 0;
  std::string message;  // what is wrong at that offset
};

struct BootScriptDecodeResult {
  BootScriptTable table;            // everything read before an error
  std::optional<BootScriptError> error;
  bool ok() const { return !error.has_value(); }
};

struct BootScriptDecodeOptions {
  // The resume path requires a closed table (header TableLength set, a terminate record within it).
  // s3sim decode of a boot-time table (never closed) accepts records up to the end of the bytes.
  bool require_terminate = true;
};

BootScriptDecodeResult DecodeBootScript(std::span<const uint8_t> bytes, BootScriptDecodeOptions options = {});

// The n of a width code: 1 << (width & 3).
inline unsigned BootScriptWidthBytes(uint32_t width) { return 1u << (width & 3u); }

}  // namespace s3sim

#endif  // SATA_S3_SIM_BOOT_SCRIPT_READER_H_
