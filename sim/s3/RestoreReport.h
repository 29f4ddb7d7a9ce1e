// SPDX-License-Identifier: BSD-2-Clause
// What an S3 cycle brought back. A snapshot takes the whole configuration space of every attached function
// (right before S3 entry, say), with the byte ranges some source set on it; after the resume, CompareRestore
// says register by register which came back as they were and which did not: every named register of each
// device model, every register a replayed boot-script record wrote (PCI configuration writes, and memory
// writes that land in the PCI Express window), every register a source set, and every byte of a plain
// function.
#ifndef SATA_S3_SIM_S3_RESTORE_REPORT_H_
#define SATA_S3_SIM_S3_RESTORE_REPORT_H_

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/pci/PciConfigSpace.h"

namespace s3sim {

// Bytes [offset, offset + length) of a function's configuration space.
struct PciByteRange {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// What some source set on each function before the steps ran: a scenario's registers, a configuration
// dump's bytes. Any source adds its ranges; CompareRestore compares each range whether or not the model
// names its registers.
using PciSetRanges = std::map<PciLocation, std::vector<PciByteRange>>;

struct PciFunctionSnapshot {
  PciDeviceKind kind = PciDeviceKind::kPlain;
  std::array<uint8_t, kPciConfigSize> bytes{};
  std::vector<PciByteRange> set;  // from the PciSetRanges the snapshot was given
};
using PciSnapshot = std::map<PciLocation, PciFunctionSnapshot>;

PciSnapshot TakePciSnapshot(const PciConfigSpace& pci, const PciSetRanges& set = {});

struct RegisterComparison {
  std::string name;  // the model's name, or "0x92" for a register the model does not name
  uint32_t offset = 0;
  unsigned width = 0;  // bytes
  uint64_t before = 0;
  uint64_t after = 0;
  bool restored() const { return before == after; }
};

// Bits high..low of a register that differ between before and after, with the model's name of the field
// (empty for bits no field of the model covers). Numbered within the register the model names, so the
// upper byte of Command is bits 15-8 even in a comparison of that byte alone.
struct ChangedBits {
  std::string field;
  unsigned high = 0;
  unsigned low = 0;
  uint64_t before = 0;
  uint64_t after = 0;
};

// How much of a register the replayed records wrote.
enum class Recording { kWhole, kPart, kNone };
const char* RecordingName(Recording recording);  // "whole", "part", "no"

// One register of a device's comparison, listed once however many lists hold it.
struct RegisterVerdict {
  RegisterComparison reg;
  Recording recorded = Recording::kNone;
  bool named = false;  // the model names it
  bool set = false;    // a source set some of its bytes
  std::vector<ChangedBits> changed;  // empty when it came back, or when the model knows no fields of it
};

struct DeviceRestoreReport {
  PciLocation location;
  PciDeviceKind kind = PciDeviceKind::kPlain;
  std::vector<RegisterComparison> named;     // every named register of the model, in offset order
  std::vector<RegisterComparison> recorded;  // every register a replayed record wrote, in offset order
  // The set ranges of at most 8 bytes (a register) where no named register covers them, cut into pieces of
  // at most four bytes within one aligned dword, in offset order.
  std::vector<RegisterComparison> set;
  // The bytes of a source's bulk (a configuration dump: a set range longer than 8 bytes) and, for a plain
  // function, every byte, where no named, recorded or set register covers them, compared in the same
  // pieces: those that did not come back, and how many did.
  std::vector<RegisterComparison> rest_not_back;
  size_t rest_back = 0;
  std::vector<PciByteRange> set_ranges;  // as the snapshot held them

  size_t NamedRestored() const;
  size_t RecordedRestored() const;
  size_t SetRestored() const;
  bool AllRecordedRestored() const { return RecordedRestored() == recorded.size(); }
  // Every compared register as before the suspend.
  bool Back() const;
  // Every compared register once, in offset order: the named ones, the recorded ones a named register does
  // not cover whole, the set pieces no recorded register matches, the rest that did not come back.
  std::vector<RegisterVerdict> Registers() const;
  std::vector<RegisterVerdict> NotBack() const;
};

struct RestoreReport {
  std::vector<DeviceRestoreReport> devices;  // every function of the snapshot, in location order
  // Functions the replay wrote that the snapshot does not hold (absent before suspend); named for traces.
  std::vector<PciLocation> unknown_targets;
  bool AllRecordedRestored() const;
  const DeviceRestoreReport* Find(PciLocation at) const;
};

// Compares the snapshot with the configuration space as it is now. A function attached after the snapshot
// was taken is not compared.
RestoreReport CompareRestore(const PciSnapshot& before, const PciConfigSpace& after,
                             std::span<const BootScriptRecord> replayed);
RestoreReport CompareRestore(const PciSnapshot& before, const PciConfigSpace& after,
                             const BootScriptRecordList& replayed);

// The bits of a comparison that changed, by the fields of the named register that holds it; empty when the
// values are equal or no named register of the kind holds the comparison whole.
std::vector<ChangedBits> ChangedBitsOf(PciDeviceKind kind, const RegisterComparison& reg);
// "bit 10 Interrupt Disable 1 -> 0, bits 15-11 0x1 -> 0x0"
std::string ChangedBitsText(const std::vector<ChangedBits>& changed);
// "Command (0x04, 16-bit)"; the name alone carries the offset of an unnamed register.
std::string RegisterPlaceText(const RegisterComparison& reg);
// "Command (0x04, 16-bit) 0x0407 -> 0x0007"
std::string RegisterChangeText(const RegisterComparison& reg);
// "recorded", "part recorded", "not recorded"
std::string RecordingText(Recording recording);

// "Command (0x04, 16-bit) 0x0407 -> 0x0007 (bit 10 Interrupt Disable 1 -> 0, part recorded)"
std::string RegisterVerdictText(const RegisterVerdict& verdict);
// Every verdict of the list, joined by "; ".
std::string RegisterVerdictsText(const std::vector<RegisterVerdict>& verdicts);

// The readable form: one block per device, one line per register that did not come back and a count of
// those that did.
std::string FormatRestoreReport(const RestoreReport& report, bool list_restored = false);

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_RESTORE_REPORT_H_
