// SPDX-License-Identifier: BSD-2-Clause
// The boot-script library's two appends after the lock against each other: the inline path, which takes
// the configuration-write record given by value when it can, and the general path, which takes every
// record given in a buffer. The same records through each must leave the same table, LockBox copy and
// private data, byte for byte, and answer the same statuses. Both images.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Platform.h"
#include "tests/ProbeTest.h"
#include "tests/modules/ProbeClient.h"

namespace {

using s3sim_test::Bytes;
using s3sim_test::FindLockBox;
using s3sim_test::kSmmPrivateDataToken;

constexpr uint64_t kPage = 4096;
constexpr size_t kPrivateDataSize = 24;

// What a run leaves: the status of every record, and after each record the SMM instance's 24 bytes and
// the bytes the record could have touched in the table and in its copy (the header, and from where the
// record went to the end of its terminate record); at each phase's end the whole allocation and the whole
// copy.
struct PathRun {
  std::vector<EFI_STATUS> statuses;
  std::vector<std::vector<uint8_t>> after_each;
  std::vector<std::vector<uint8_t>> at_phase_end;
};

enum class Start {
  kBootTimeRecords,  // records before the lock: the table exists and its copy is saved at the lock
  kNoTable,          // no record before the lock: no table, no copy
};

class BootScriptAppendPathsTest : public s3sim_test::ProbeTest {
 protected:
  uint64_t SmmInstance() const { return platform_->PcdGet(kSmmPrivateDataToken); }

  // The whole allocation and the whole copy, or nothing of what is not there.
  std::vector<uint8_t> Whole() const {
    const s3sim_test::PrivateData d = s3sim_test::ReadPrivateData(SmmInstance());
    std::vector<uint8_t> bytes = Bytes(SmmInstance(), kPrivateDataSize);
    if (d.table_base != 0) {
      const std::vector<uint8_t> table = Bytes(d.table_base, d.table_memory_page_number * kPage);
      bytes.insert(bytes.end(), table.begin(), table.end());
    }
    if (auto copy = FindLockBox(*platform_, gBootScriptTableLockBoxGuid)) {
      const std::vector<uint8_t> saved = Bytes(copy->smram_copy, copy->length);
      bytes.insert(bytes.end(), saved.begin(), saved.end());
    }
    return bytes;
  }

  // The private data, and the header and the bytes [from, to) of the table and of its copy.
  std::vector<uint8_t> Touched(uint64_t from, uint64_t to) const {
    const s3sim_test::PrivateData d = s3sim_test::ReadPrivateData(SmmInstance());
    std::vector<uint8_t> bytes = Bytes(SmmInstance(), kPrivateDataSize);
    auto append = [&](uint64_t base, uint64_t size) {
      const std::vector<uint8_t> header = Bytes(base, 13);
      bytes.insert(bytes.end(), header.begin(), header.end());
      if (from < to && to <= size) {
        const std::vector<uint8_t> span = Bytes(base + from, to - from);
        bytes.insert(bytes.end(), span.begin(), span.end());
      }
    };
    if (d.table_base != 0) append(d.table_base, d.table_memory_page_number * kPage);
    if (auto copy = FindLockBox(*platform_, gBootScriptTableLockBoxGuid)) append(copy->smram_copy, copy->length);
    return bytes;
  }

  // One record per width code the configuration write takes (8, 16 and 32 bits, and their FIFO and fill
  // forms), at registers that keep each access within the function's 256 bytes, cycled; the 64-bit codes
  // are refused by both.
  void Record(LOCK_BOX_PROBE_OPERATION op, PathRun& run) {
    static constexpr uint32_t kWidths[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11};
    const uint32_t width = kWidths[next_ % std::size(kWidths)];
    const uint64_t reg = (next_ * 4) & 0xFC;
    const uint64_t address = (uint64_t{1} << 24) | (uint64_t{2} << 16) | (uint64_t{3} << 8) | reg;
    const uint64_t value = 0x8877665544332211ull ^ (next_ * 0x0101010101010101ull);
    ++next_;
    const uint32_t before = s3sim_test::ReadPrivateData(SmmInstance()).table_length;
    run.statuses.push_back(probe_->Write(op, width, address, value));
    // The longest record is 23 bytes and its terminate record 3 more.
    run.after_each.push_back(Touched(before, uint64_t{before} + 26));
  }

  // After the lock until the table is full, then over an S3 cycle: records after exit
  // boot services, the resume, the first record after it (the general path's rewind) and more.
  PathRun Play(LOCK_BOX_PROBE_OPERATION op, Start start) {
    Boot();
    next_ = 0;
    PathRun run;
    if (start == Start::kBootTimeRecords) {
      for (int i = 0; i < 40; ++i) {
        const uint64_t address = (uint64_t{1} << 24) | (uint64_t{2} << 16) | (uint64_t{3} << 8) | (i * 4 & 0xFC);
        EXPECT_EQ(probe_->PciCfgWrite(2, address, 0xC0DE0000u + i), EFI_SUCCESS);
      }
    }
    platform_->EndOfDxe();
    platform_->DxeSmmReadyToLock();
    for (int i = 0; i < 4; ++i) Record(op, run);  // between the locks: refused by both
    platform_->SmmReadyToLock();
    run.at_phase_end.push_back(Whole());
    // Until the table has refused a record of each length for want of room.
    size_t no_room = 0;
    while (no_room < 4 && run.statuses.size() < 4000) {
      Record(op, run);
      no_room += run.statuses.back() == EFI_OUT_OF_RESOURCES ? 1 : 0;
    }
    run.at_phase_end.push_back(Whole());
    // A fresh platform for the cycle, filled only part of the way, so records after the resume fit.
    Boot();
    if (start == Start::kBootTimeRecords) {
      EXPECT_EQ(probe_->PciCfgWrite(2, (uint64_t{1} << 24) | 0x10, 0xC0DE), EFI_SUCCESS);
    }
    platform_->EndOfDxe();
    platform_->DxeSmmReadyToLock();
    platform_->SmmReadyToLock();
    for (int i = 0; i < 30; ++i) Record(op, run);
    platform_->ExitBootServices();
    for (int i = 0; i < 30; ++i) Record(op, run);
    run.at_phase_end.push_back(Whole());
    platform_->S3Entry();
    platform_->PowerLoss();
    const s3sim::ResumeReport resumed = platform_->S3Resume();
    if (start == Start::kBootTimeRecords) EXPECT_TRUE(resumed.ok()) << *resumed.error;
    platform_->EndOfS3Resume();
    for (int i = 0; i < 30; ++i) Record(op, run);
    run.at_phase_end.push_back(Whole());
    return run;
  }

  uint64_t next_ = 0;
};

// Every record the inline path takes leaves what the general path leaves for it, and every record it
// hands on gets the general path's answer: across the widths, up to the record that fills the allocation
// and the ones refused after it, between the locks, over an S3 cycle whose first record after the resume
// rewinds the table, and with no table at the lock.
TEST_P(BootScriptAppendPathsTest, InlineAndGeneralPathsLeaveTheSameBytes) {
  for (Start start : {Start::kBootTimeRecords, Start::kNoTable}) {
    SCOPED_TRACE(start == Start::kBootTimeRecords ? "boot-time records" : "no table at the lock");
    const PathRun general = Play(LockBoxProbePciCfgWrite, start);
    const PathRun inline_path = Play(LockBoxProbePciCfgWriteValue, start);
    ASSERT_EQ(inline_path.statuses.size(), general.statuses.size());
    size_t accepted = 0;
    for (size_t i = 0; i < general.statuses.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      ASSERT_EQ(inline_path.statuses[i], general.statuses[i]);
      ASSERT_EQ(inline_path.after_each[i], general.after_each[i]);
      accepted += general.statuses[i] == EFI_SUCCESS ? 1 : 0;
    }
    ASSERT_EQ(inline_path.at_phase_end.size(), general.at_phase_end.size());
    for (size_t i = 0; i < general.at_phase_end.size(); ++i) {
      SCOPED_TRACE("phase end " + std::to_string(i));
      EXPECT_TRUE(inline_path.at_phase_end[i] == general.at_phase_end[i]);
    }
    // The runs reached what they are for: with a table, the allocation filled (about 57 KB of records).
    // With no table, nothing at all.
    if (start == Start::kBootTimeRecords) {
      EXPECT_GT(accepted, 2000u);
    } else {
      EXPECT_EQ(accepted, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, BootScriptAppendPathsTest,
                         ::testing::Values(s3sim::ImageKind::kHost, s3sim::ImageKind::kEfi),
                         [](const auto& info) { return std::string(s3sim::ImageKindName(info.param)); });

}  // namespace
