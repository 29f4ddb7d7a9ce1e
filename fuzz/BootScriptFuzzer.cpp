// libFuzzer harness for the boot-script reader and the resume path's replay. The input is a table's
// bytes, as they might stand in the table's LockBox copy in SMRAM after anything went wrong.
//
//   1. The reader decodes the bytes as the resume path (a closed table) and as s3sim decode (a table
//      that may never have been closed) would; what it returns must describe the bytes: records in
//      order, each within the bytes, data of the size its width and count give.
//   2. The bytes replace the table's LockBox copy of a platform past exit boot services and the whole
//      resume path runs on them. It must refuse or replay without writing into SMRAM or outside a
//      function's configuration header; when it replays, it replays exactly the records the reader
//      finds in the copy.
// The platform is built once per process. The replay writes go to a recording target, not to memory,
// so no input changes what the next one finds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/BootScriptReader.h"
#include "sim/CaptureModel.h"
#include "sim/PhysicalMemory.h"
#include "sim/Platform.h"
#include "sim/S3ResumePath.h"
#include "sim/TableAgreement.h"
#include "sim/Violations.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
  fprintf(stderr, "boot-script harness finding: %s\n", what.c_str());
  abort();
}

void CheckDecode(std::span<const uint8_t> bytes, bool require_terminate) {
  const s3sim::BootScriptDecodeResult result = s3sim::DecodeBootScript(bytes, {.require_terminate = require_terminate});
  uint64_t previous_end = 13;
  for (const s3sim::BootScriptRecord& record : result.table.records) {
    if (record.offset < previous_end || record.offset > bytes.size() || record.length > bytes.size() - record.offset) {
      Finding("record at " + std::to_string(record.offset) + " (length " + std::to_string(record.length) +
              ") does not follow the previous one within the " + std::to_string(bytes.size()) + " bytes");
    }
    if (record.opcode == s3sim::kBootScriptMemWriteOpcode || record.opcode == s3sim::kBootScriptPciCfgWriteOpcode) {
      const uint64_t data = uint64_t{record.count} * s3sim::BootScriptWidthBytes(record.width);
      if (record.data.size() != data || 19 + data > record.length) {
        Finding("write record at " + std::to_string(record.offset) + " holds " + std::to_string(record.data.size()) +
                " data bytes for count " + std::to_string(record.count));
      }
    }
    previous_end = uint64_t{record.offset} + record.length;
  }
  if (result.table.end_offset > bytes.size()) {
    Finding("the decoded table ends past the bytes given");
  }
  if (result.ok() && require_terminate &&
      (!result.table.terminated || result.table.end_offset != result.table.table_length)) {
    Finding("a closed table decoded without its terminate record at its header's length");
  }
}

// Where the replay's writes would go: checked and counted, never made.
class RecordingTarget : public s3sim::S3ResumeTarget {
 public:
  explicit RecordingTarget(const s3sim::Platform& platform) : platform_(platform) {}
  void MemWrite(uint64_t address, unsigned bytes, uint64_t) override {
    if (bytes == 0 || bytes > 8 || !platform_.OutsideSmram(address, bytes)) {
      Finding("the resume path wrote " + std::to_string(bytes) + " bytes at " + s3sim::HexString(address));
    }
    ++mem_writes;
  }
  void PciCfgWrite(s3sim::PciLocation at, uint32_t offset, unsigned bytes, uint64_t) override {
    if (at.device > s3sim::kPciMaxDevice || at.function > s3sim::kPciMaxFunction || bytes == 0 || bytes > 8 ||
        offset + bytes > s3sim::kPciHeaderAndDeviceSpecificSize) {
      Finding("the resume path wrote " + std::to_string(bytes) + " bytes at register " + s3sim::HexString(offset) +
              " of " + at.ToString());
    }
    ++pci_writes;
  }
  bool InsideSmram(uint64_t address, uint64_t length) const override { return platform_.InsideSmram(address, length); }
  bool OutsideSmram(uint64_t address, uint64_t length) const override {
    return platform_.OutsideSmram(address, length);
  }
  uint64_t mem_writes = 0;
  uint64_t pci_writes = 0;

 private:
  const s3sim::Platform& platform_;
};

struct ReplayPlatform {
  ReplayPlatform() {
    s3sim::PlatformOptions options;
    options.guard.policy = s3sim::GuardPolicy::kAcceptAll;
    platform = std::make_unique<s3sim::Platform>(options);
    platform->Pci().Attach({0x00, 0x1C, 0x00}, s3sim::PciDeviceKind::kBridge);
    platform->Pci().Attach({0x02, 0x00, 0x00}, s3sim::PciDeviceKind::kAhci);
    if (platform->LoadModule(s3sim::ImageKind::kHost) != EFI_SUCCESS) Finding("the driver did not load");
    s3sim::SataCommand command;
    command.signature = s3sim::kSignatureAhci;
    command.bridge[1] = 0x1C;
    command.controller[0] = 0x02;
    platform->SendCommand(command);
    platform->EndOfDxe();
    platform->DxeSmmReadyToLock();
    platform->SmmReadyToLock();
    platform->ExitBootServices();
    std::optional<s3sim::LockBoxRecordView> box = s3sim::FindTableLockBox(*platform);
    if (!box) Finding("the table has no LockBox copy");
    copy = s3sim::Phys<uint8_t>(box->smram_copy);
    copy_length = box->length;
  }
  std::unique_ptr<s3sim::Platform> platform;
  uint8_t* copy = nullptr;
  uint64_t copy_length = 0;
};

void CheckReplay(std::span<const uint8_t> bytes) {
  static ReplayPlatform replay;
  const size_t n = bytes.size() < replay.copy_length ? bytes.size() : replay.copy_length;
  std::memset(replay.copy, 0, replay.copy_length);
  if (n != 0) std::memcpy(replay.copy, bytes.data(), n);

  RecordingTarget target(*replay.platform);
  const s3sim::ResumeReport report = s3sim::RunS3Resume(*replay.platform->Smst(), target);
  const s3sim::BootScriptDecodeResult decoded =
      s3sim::DecodeBootScript({replay.copy, replay.copy_length}, {.require_terminate = true});
  if (report.ok()) {
    if (!decoded.ok()) Finding("the resume replayed a table the reader refuses");
    // Every record runs but those naming a device above 31 or a function above 7, which are skipped.
    std::vector<s3sim::BootScriptRecord> runnable;
    size_t impossible = 0;
    for (const s3sim::BootScriptRecord& record : decoded.table.records) {
      const bool names_no_function = record.opcode == s3sim::kBootScriptPciCfgWriteOpcode &&
                                     (((record.address >> 16) & 0xFF) > s3sim::kPciMaxDevice ||
                                      ((record.address >> 8) & 0xFF) > s3sim::kPciMaxFunction);
      if (names_no_function) {
        if (impossible >= report.skipped.size() || report.skipped[impossible].offset != record.offset) {
          Finding("the resume did not report the record at offset " + std::to_string(record.offset) +
                  " that names no possible function");
        }
        ++impossible;
      } else {
        runnable.push_back(record);
      }
    }
    if (impossible != report.skipped.size()) Finding("the resume skipped a record a bus can take");
    if (s3sim::ModelRecords(report.replayed) != s3sim::ModelRecords(runnable)) {
      Finding("the resume replayed " + std::to_string(report.replayed.size()) + " records, the table holds " +
              std::to_string(runnable.size()) + " that a bus can take");
    }
  } else if (target.pci_writes != 0 || target.mem_writes != 0) {
    Finding("a refused resume wrote: " + *report.error);
  }
  if (!replay.platform->Violations().empty()) {
    Finding("platform misuse: " + replay.platform->Violations().front());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  CheckDecode(bytes, true);
  CheckDecode(bytes, false);
  CheckReplay(bytes);
  return 0;
}
