// SPDX-License-Identifier: BSD-2-Clause
// How the tool writes boot-script records, LockBox entries, GUIDs and bytes for a reader: one place, so the
// run trace, the decode listing and the JSON report say the same thing the same way.
#ifndef SATA_S3_TOOLS_RECORD_TEXT_H_
#define SATA_S3_TOOLS_RECORD_TEXT_H_

#include <cstdint>
#include <span>
#include <string>

#include "Uefi.h"
#include "sim/s3/BootScriptReader.h"

namespace s3sim::tool {

// "8-bit", "16-bit", ..., "fifo 8-bit", "fill 32-bit"; "code 12" for a code outside 0..11.
std::string WidthName(uint32_t width);

// "pci-cfg-write", "mem-write", "terminate", "header", or "opcode 0x0033".
std::string OpcodeName(uint16_t opcode);

// What a record's address means: "00:1c.0 reg 0x1C" for a PCI configuration write; for a memory write
// into the PCI Express window "window 00:1c.0 reg 0x01C"; otherwise empty.
std::string AddressMeaning(const BootScriptRecordView& record);

// The data: "0x0020" for one access of up to 8 bytes (the value, as the access writes it), else the bytes.
std::string DataText(const BootScriptRecordView& record);

// One line: "+0x000D pci-cfg-write 8-bit count 1 address 0x001C001C (00:1c.0 reg 0x1C) = 0x20".
// A record of another opcode by its opcode, length and bytes: "+0x0021 opcode 0x0007 length 11, not read: 0a 00".
std::string RecordLine(const BootScriptRecordView& record);

// "AEA6B965-DCF5-4311-B4B8-0F12464494D2"
std::string GuidText(const EFI_GUID& guid);

// What the boot-script library keeps under a LockBox GUID ("boot-script table", ...); empty for others.
std::string LockBoxName(const EFI_GUID& guid);

// "restore-in-place", "restore-in-s3-only", "restore-in-place|restore-in-s3-only", "none", "0x.." for
// unknown bits.
std::string AttributesText(uint64_t attributes);

// "20 00 1c" (at most `limit` bytes, then "... (N bytes)").
std::string HexBytes(std::span<const uint8_t> bytes, size_t limit = 32);
// "20001c", for JSON.
std::string HexString(std::span<const uint8_t> bytes);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_RECORD_TEXT_H_
