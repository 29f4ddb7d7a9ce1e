// SPDX-License-Identifier: BSD-2-Clause
// The SMM LockBox store driven through the real platform: the probe module calls SaveLockBox,
// SetLockBoxAttributes, UpdateLockBox and RestoreLockBox in SMM, and the test reads the records back the
// way an outside reader does (by their published layout), in both images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/Platform.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/s3/S3ResumePath.h"
#include "tests/ProbeTest.h"
#include "tests/modules/ProbeClient.h"

namespace {

using s3sim::ImageKind;
using s3sim::Platform;
using s3sim::PlatformOptions;
using s3sim_test::Bytes;
using s3sim_test::FindLockBox;
using s3sim_test::LoadProbe;
using s3sim_test::Probe;

constexpr uint64_t kInPlace = 1;
constexpr uint64_t kS3Only = 2;

constexpr EFI_GUID kGuidA = {0x1d6e2b40, 0x5a31, 0x4c7e, {0x9b, 0x02, 0x6f, 0x11, 0x8a, 0x3c, 0x50, 0xa1}};
constexpr EFI_GUID kGuidB = {0x1d6e2b40, 0x5a31, 0x4c7e, {0x9b, 0x02, 0x6f, 0x11, 0x8a, 0x3c, 0x50, 0xb2}};
constexpr EFI_GUID kUnknownGuid = {0x1d6e2b40, 0x5a31, 0x4c7e, {0x9b, 0x02, 0x6f, 0x11, 0x8a, 0x3c, 0x50, 0xff}};

// Scratch layout used by the tests: saved data at 0, restore targets at 0x2000, a UINTN length at 0x3000.
constexpr uint64_t kDataOffset = 0;
constexpr uint64_t kTargetOffset = 0x2000;
constexpr uint64_t kLengthOffset = 0x3000;

// Wraps the SMST's SmmAllocatePages to record the page count of every request, so the SMRAM cost of a
// save can be seen. The modules read the member at every call, so the wrap takes effect at once.
class SmmPagesSpy {
 public:
  explicit SmmPagesSpy(Platform& platform) : smst_(platform.Smst()), original_(smst_->SmmAllocatePages) {
    active_ = this;
    smst_->SmmAllocatePages = &Hook;
  }
  ~SmmPagesSpy() {
    smst_->SmmAllocatePages = original_;
    active_ = nullptr;
  }
  SmmPagesSpy(const SmmPagesSpy&) = delete;
  SmmPagesSpy& operator=(const SmmPagesSpy&) = delete;

  std::vector<UINTN> requests;

 private:
  static EFI_STATUS EFIAPI Hook(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory) {
    active_->requests.push_back(pages);
    return active_->original_(type, memory_type, pages, memory);
  }
  static inline SmmPagesSpy* active_ = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst_;
  EFI_ALLOCATE_PAGES original_;
};

// Wraps the SMST's SmmRegisterProtocolNotify to record the registration of every notification registered
// (a function given) and of every one cancelled (none given).
class NotifySpy {
 public:
  explicit NotifySpy(Platform& platform) : smst_(platform.Smst()), original_(smst_->SmmRegisterProtocolNotify) {
    active_ = this;
    smst_->SmmRegisterProtocolNotify = &Hook;
  }
  ~NotifySpy() {
    smst_->SmmRegisterProtocolNotify = original_;
    active_ = nullptr;
  }
  NotifySpy(const NotifySpy&) = delete;
  NotifySpy& operator=(const NotifySpy&) = delete;

  std::vector<VOID*> registered;
  std::vector<VOID*> cancelled;

 private:
  static EFI_STATUS EFIAPI Hook(CONST EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function, VOID** registration) {
    const EFI_STATUS status = active_->original_(protocol, function, registration);
    (function != nullptr ? active_->registered : active_->cancelled).push_back(*registration);
    return status;
  }
  static inline NotifySpy* active_ = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst_;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY original_;
};

class LockBoxTest : public s3sim_test::ProbeTest {
 protected:
  // Fills length bytes of the scratch at offset with a pattern that differs by seed.
  void Fill(uint64_t offset, uint64_t length, uint8_t seed) {
    for (uint64_t i = 0; i < length; ++i) probe_->Scratch(offset)[i] = static_cast<uint8_t>(seed + i * 7);
  }
  UINTN& LengthCell() { return *reinterpret_cast<UINTN*>(probe_->Scratch(kLengthOffset)); }
  EFI_STATUS RestoreInto(const EFI_GUID& guid, UINTN room) {
    LengthCell() = room;
    return probe_->Restore(&guid, probe_->ScratchAddress(kTargetOffset), probe_->ScratchAddress(kLengthOffset));
  }
  EFI_STATUS RestoreInPlace(const EFI_GUID& guid) { return probe_->Restore(&guid, 0, 0); }
};

// The SMRAM copy is whole pages: 4096 is the last length that fits one page, 4097 the first that needs two.
TEST_P(LockBoxTest, SaveCopiesIntoWholeSmramPages) {
  struct Case {
    uint64_t length;
    UINTN pages;
  };
  uint8_t tag = 0;
  for (const Case& c : {Case{1, 1}, Case{4096, 1}, Case{4097, 2}}) {
    SCOPED_TRACE(c.length);
    EFI_GUID guid = kGuidA;
    guid.Data4[7] = ++tag;
    Fill(kDataOffset, c.length, tag);
    SmmPagesSpy spy(*platform_);
    ASSERT_EQ(probe_->Save(&guid, probe_->ScratchAddress(kDataOffset), c.length), EFI_SUCCESS);
    EXPECT_EQ(spy.requests, std::vector<UINTN>{c.pages});

    auto record = FindLockBox(*platform_, guid);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->buffer, probe_->ScratchAddress(kDataOffset));
    EXPECT_EQ(record->length, c.length);
    EXPECT_EQ(record->attributes, 0u);
    EXPECT_TRUE(platform_->InsideSmram(record->smram_copy, c.pages * 4096));
    EXPECT_EQ(Bytes(record->smram_copy, c.length), Bytes(probe_->ScratchAddress(kDataOffset), c.length));
  }
}

// A save with a missing argument allocates nothing and creates no record.
TEST_P(LockBoxTest, SaveRefusesMissingArgumentsBeforeAllocating) {
  struct Case {
    const char* name;
    const EFI_GUID* guid;
    bool null_buffer;
    uint64_t length;
  };
  for (const Case& c : {Case{"null guid", nullptr, false, 8}, Case{"null buffer", &kGuidA, true, 8},
                        Case{"zero length", &kGuidA, false, 0}}) {
    SCOPED_TRACE(c.name);
    SmmPagesSpy spy(*platform_);
    uint64_t pool_before = platform_->AllocationCount(s3sim::AllocationKind::kSmmPool);
    EXPECT_EQ(probe_->Save(c.guid, c.null_buffer ? 0 : probe_->ScratchAddress(), c.length), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(spy.requests.empty());
    EXPECT_EQ(platform_->AllocationCount(s3sim::AllocationKind::kSmmPool), pool_before);
    EXPECT_FALSE(FindLockBox(*platform_, kGuidA).has_value());
  }
}

// A save that cannot have its SMRAM pages, or its record block once it holds the pages, is refused with
// out-of-resources, creates no record and keeps no SMRAM page; the same save succeeds afterwards.
TEST_P(LockBoxTest, SaveWithoutSmramKeepsNothing) {
  auto held_pages = [&] {
    std::vector<std::pair<uint64_t, uint64_t>> held;
    for (const auto& p : platform_->ModulePages(s3sim::AllocationKind::kSmmPages)) {
      held.emplace_back(p.address, p.pages);
    }
    return held;
  };
  const auto before = held_pages();
  for (s3sim::AllocationKind kind : {s3sim::AllocationKind::kSmmPages, s3sim::AllocationKind::kSmmPool}) {
    SCOPED_TRACE(kind == s3sim::AllocationKind::kSmmPages ? "no SMRAM pages" : "no record block");
    platform_->FailAllocation(kind, 1);
    EXPECT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 5000), EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(FindLockBox(*platform_, kGuidA).has_value());
    EXPECT_EQ(held_pages(), before) << "the copy's pages were kept";
  }
  EXPECT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 5000), EFI_SUCCESS);
  EXPECT_EQ(held_pages().size(), before.size() + 1);
}

// A GUID is saved once: the second save is refused and the first record keeps its data, length and
// attributes.
TEST_P(LockBoxTest, SecondSaveOfAGuidChangesNothing) {
  Fill(0, 24, 1);
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 24), EFI_SUCCESS);
  ASSERT_EQ(probe_->SetAttributes(&kGuidA, kInPlace), EFI_SUCCESS);
  auto first = FindLockBox(*platform_, kGuidA);
  std::vector<uint8_t> first_copy = Bytes(first->smram_copy, 24);

  Fill(0x100, 50, 9);
  SmmPagesSpy spy(*platform_);
  EXPECT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0x100), 50), EFI_ALREADY_STARTED);
  EXPECT_TRUE(spy.requests.empty());

  auto after = FindLockBox(*platform_, kGuidA);
  EXPECT_EQ(after->record_address, first->record_address);
  EXPECT_EQ(after->buffer, first->buffer);
  EXPECT_EQ(after->length, 24u);
  EXPECT_EQ(after->attributes, kInPlace);
  EXPECT_EQ(Bytes(after->smram_copy, 24), first_copy);
  EXPECT_EQ(platform_->ReadLockBoxes().lockboxes.size(), 1u);
}

// An in-place restore needs the in-place attribute; once set, the SMRAM copy (with its updates) goes
// back to the saved-from address. Updates change the copy only, never the saved-from memory.
TEST_P(LockBoxTest, RestoreInPlaceOnlyAfterMarking) {
  Fill(0, 24, 3);
  std::vector<uint8_t> saved = Bytes(probe_->ScratchAddress(0), 24);
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 24), EFI_SUCCESS);
  const std::vector<uint8_t> patch = {0xAB, 0xCD};
  ASSERT_EQ(probe_->Update(&kGuidA, 4, patch, patch.size()), EFI_SUCCESS);
  EXPECT_EQ(Bytes(probe_->ScratchAddress(0), 24), saved) << "an update must not touch the saved-from memory";

  Fill(0, 25, 77);  // the memory changes after the save
  std::vector<uint8_t> changed = Bytes(probe_->ScratchAddress(0), 24);
  const uint8_t byte_after = probe_->Scratch(24)[0];
  EXPECT_EQ(RestoreInPlace(kGuidA), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Bytes(probe_->ScratchAddress(0), 24), changed);

  ASSERT_EQ(probe_->SetAttributes(&kGuidA, kInPlace), EFI_SUCCESS);
  EXPECT_EQ(RestoreInPlace(kGuidA), EFI_SUCCESS);
  std::vector<uint8_t> expected = saved;
  expected[4] = 0xAB;
  expected[5] = 0xCD;
  EXPECT_EQ(Bytes(probe_->ScratchAddress(0), 24), expected);
  EXPECT_EQ(probe_->Scratch(24)[0], byte_after) << "restored past the record's length";
}

// Restoring into a caller's buffer: the record's length is always handed back; a room smaller than the
// record copies nothing; the copy never runs past the record's length.
TEST_P(LockBoxTest, RestoreIntoBufferHonoursTheRoom) {
  Fill(0, 24, 5);
  std::vector<uint8_t> saved = Bytes(probe_->ScratchAddress(0), 24);
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 24), EFI_SUCCESS);

  struct Case {
    UINTN room;
    EFI_STATUS status;
    bool copied;
  };
  for (const Case& c : {Case{10, EFI_BUFFER_TOO_SMALL, false}, Case{23, EFI_BUFFER_TOO_SMALL, false},
                        Case{24, EFI_SUCCESS, true}, Case{100, EFI_SUCCESS, true}}) {
    SCOPED_TRACE(c.room);
    std::memset(probe_->Scratch(kTargetOffset), 0xEE, 128);
    EXPECT_EQ(RestoreInto(kGuidA, c.room), c.status);
    EXPECT_EQ(LengthCell(), 24u);
    std::vector<uint8_t> target = Bytes(probe_->ScratchAddress(kTargetOffset), 24);
    EXPECT_EQ(target, c.copied ? saved : std::vector<uint8_t>(24, 0xEE));
    EXPECT_EQ(probe_->Scratch(kTargetOffset)[24], 0xEE) << "copied past the record's length";
  }
}

TEST_P(LockBoxTest, RestoreArgumentErrors) {
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 24), EFI_SUCCESS);
  ASSERT_EQ(probe_->SetAttributes(&kGuidA, kInPlace), EFI_SUCCESS);
  LengthCell() = 100;
  const uint64_t target = probe_->ScratchAddress(kTargetOffset);
  const uint64_t length = probe_->ScratchAddress(kLengthOffset);
  struct Case {
    const char* name;
    const EFI_GUID* guid;
    uint64_t buffer;
    uint64_t length_address;
    EFI_STATUS status;
  };
  for (const Case& c : {Case{"buffer without length", &kGuidA, target, 0, EFI_INVALID_PARAMETER},
                        Case{"length without buffer", &kGuidA, 0, length, EFI_INVALID_PARAMETER},
                        Case{"null guid", nullptr, target, length, EFI_INVALID_PARAMETER},
                        Case{"unknown guid", &kUnknownGuid, target, length, EFI_NOT_FOUND}}) {
    SCOPED_TRACE(c.name);
    std::memset(probe_->Scratch(kTargetOffset), 0xEE, 24);
    EXPECT_EQ(probe_->Restore(c.guid, c.buffer, c.length_address), c.status);
    EXPECT_EQ(Bytes(target, 24), std::vector<uint8_t>(24, 0xEE));
    EXPECT_EQ(LengthCell(), 100u);
  }
}

// Update bounds: Offset + Length up to the record's length is accepted, one byte more is refused, and a
// sum that wraps past 64 bits counts as too long. A refused update changes nothing.
TEST_P(LockBoxTest, UpdateStaysWithinTheRecord) {
  Fill(0, 24, 11);
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 24), EFI_SUCCESS);
  auto record = FindLockBox(*platform_, kGuidA);
  ASSERT_TRUE(record.has_value());

  struct Case {
    const char* name;
    const EFI_GUID* guid;
    uint64_t offset;
    uint64_t length;
    bool with_data;
    EFI_STATUS status;
  };
  const std::vector<uint8_t> data(8, 0x5A);
  for (const Case& c : {
           Case{"ends one byte past the record", &kGuidA, 21, 4, true, EFI_BUFFER_TOO_SMALL},
           Case{"starts at the end", &kGuidA, 24, 1, true, EFI_BUFFER_TOO_SMALL},
           Case{"offset + length wraps", &kGuidA, ~0ull, 2, true, EFI_BUFFER_TOO_SMALL},
           Case{"length wraps", &kGuidA, 1, ~0ull, true, EFI_BUFFER_TOO_SMALL},
           Case{"null guid", nullptr, 0, 4, true, EFI_INVALID_PARAMETER},
           Case{"null buffer", &kGuidA, 0, 4, false, EFI_INVALID_PARAMETER},
           Case{"zero length", &kGuidA, 0, 0, true, EFI_INVALID_PARAMETER},
           Case{"unknown guid", &kUnknownGuid, 0, 4, true, EFI_NOT_FOUND},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> before = Bytes(record->smram_copy, 4096);
    EXPECT_EQ(probe_->Update(c.guid, c.offset, c.with_data ? std::span<const uint8_t>(data) : std::span<const uint8_t>{},
                             c.length),
              c.status);
    EXPECT_EQ(Bytes(record->smram_copy, 4096), before);
  }

  // Offset + Length == Length of the record: the last four bytes change, nothing else does.
  std::vector<uint8_t> expected = Bytes(record->smram_copy, 24);
  std::fill(expected.begin() + 20, expected.end(), 0x5A);
  EXPECT_EQ(probe_->Update(&kGuidA, 20, data, 4), EFI_SUCCESS);
  EXPECT_EQ(Bytes(record->smram_copy, 24), expected);
  auto after = FindLockBox(*platform_, kGuidA);
  EXPECT_EQ(after->length, 24u);
  EXPECT_EQ(after->buffer, record->buffer);
}

// The attribute word is replaced, not OR-ed; words with unknown bits are refused; on a record that holds
// the S3-only bit every word but the S3-only bit alone is refused (one that sets the in-place bit, and one
// that clears the S3-only bit). Each refusal leaves the word as it was.
TEST_P(LockBoxTest, SetAttributesReplacesTheWordWithinTheKnownBits) {
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 8), EFI_SUCCESS);
  struct Step {
    const EFI_GUID* guid;
    uint64_t attributes;
    EFI_STATUS status;
    uint64_t word_after;
  };
  for (const Step& s : {
           Step{&kGuidA, 4, EFI_INVALID_PARAMETER, 0},
           Step{&kGuidA, 1ull << 63, EFI_INVALID_PARAMETER, 0},
           Step{&kGuidA, kInPlace, EFI_SUCCESS, kInPlace},
           Step{&kGuidA, kS3Only, EFI_SUCCESS, kS3Only},  // replaced: the in-place bit is gone
           Step{&kGuidA, kInPlace, EFI_INVALID_PARAMETER, kS3Only},
           Step{&kGuidA, kInPlace | kS3Only, EFI_INVALID_PARAMETER, kS3Only},
           Step{&kGuidA, kInPlace | 8, EFI_INVALID_PARAMETER, kS3Only},
           Step{&kGuidA, 0, EFI_INVALID_PARAMETER, kS3Only},  // would clear the S3-only bit
           Step{&kGuidA, kS3Only, EFI_SUCCESS, kS3Only},      // the same word again
           Step{nullptr, kInPlace, EFI_INVALID_PARAMETER, kS3Only},
           Step{&kUnknownGuid, kInPlace, EFI_NOT_FOUND, kS3Only},
       }) {
    SCOPED_TRACE(s.attributes);
    EXPECT_EQ(probe_->SetAttributes(s.guid, s.attributes), s.status);
    EXPECT_EQ(FindLockBox(*platform_, kGuidA)->attributes, s.word_after);
  }
}

// An S3-only record can be restored freely before SMM ready-to-lock; after it only between the S3-entry
// SMI and the end of that resume.
TEST_P(LockBoxTest, S3OnlyRecordOpensOnlyDuringAResume) {
  Fill(0, 16, 21);
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 16), EFI_SUCCESS);
  ASSERT_EQ(probe_->SetAttributes(&kGuidA, kS3Only), EFI_SUCCESS);

  struct Step {
    const char* phase;
    void (Platform::*event)();
    EFI_STATUS restore;
  };
  for (const Step& s : {
           Step{"boot", nullptr, EFI_SUCCESS},
           Step{"end of DXE", &Platform::EndOfDxe, EFI_SUCCESS},
           Step{"SMM ready-to-lock", &Platform::SmmReadyToLock, EFI_ACCESS_DENIED},
           Step{"exit boot services", &Platform::ExitBootServices, EFI_ACCESS_DENIED},
           Step{"S3 entry", &Platform::S3Entry, EFI_SUCCESS},
           Step{"end of S3 resume", &Platform::EndOfS3Resume, EFI_ACCESS_DENIED},
           Step{"second S3 entry", &Platform::S3Entry, EFI_SUCCESS},
           Step{"second end of S3 resume", &Platform::EndOfS3Resume, EFI_ACCESS_DENIED},
       }) {
    SCOPED_TRACE(s.phase);
    if (s.event != nullptr) (platform_.get()->*s.event)();
    std::memset(probe_->Scratch(kTargetOffset), 0, 16);
    EXPECT_EQ(RestoreInto(kGuidA, 16), s.restore);
    EXPECT_EQ(Bytes(probe_->ScratchAddress(kTargetOffset), 16) == Bytes(probe_->ScratchAddress(0), 16),
              s.restore == EFI_SUCCESS);
  }
}

// An S3-only record stays S3-only: no word can clear the bit, so neither clearing it and then marking the
// record in place, nor marking it in place at once, opens it outside a resume after SMM ready-to-lock.
TEST_P(LockBoxTest, S3OnlyBitCannotBeClearedToRestoreOutsideAResume) {
  Fill(0, 16, 23);
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 16), EFI_SUCCESS);
  ASSERT_EQ(probe_->SetAttributes(&kGuidA, kS3Only), EFI_SUCCESS);
  platform_->EndOfDxe();
  platform_->SmmReadyToLock();
  for (uint64_t word : {uint64_t{0}, kInPlace}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(probe_->SetAttributes(&kGuidA, word), EFI_INVALID_PARAMETER);
    EXPECT_EQ(probe_->SetAttributes(&kGuidA, kInPlace), EFI_INVALID_PARAMETER);
    EXPECT_EQ(FindLockBox(*platform_, kGuidA)->attributes, kS3Only);
    Fill(0, 16, 99);  // what a restore in place would overwrite
    const std::vector<uint8_t> before = Bytes(probe_->ScratchAddress(0), 16);
    EXPECT_EQ(RestoreInPlace(kGuidA), EFI_ACCESS_DENIED);
    EXPECT_EQ(RestoreInto(kGuidA, 16), EFI_ACCESS_DENIED);
    EXPECT_EQ(Bytes(probe_->ScratchAddress(0), 16), before);
  }
}

// A module loaded after SMM ready-to-lock never sees that notification: its store must still know the
// lock has come, or it would hand out another module's S3-only record outside a resume.
TEST_P(LockBoxTest, ModuleLoadedAfterTheLockKeepsS3OnlyRecordsClosed) {
  Fill(0, 16, 31);
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 16), EFI_SUCCESS);
  ASSERT_EQ(probe_->SetAttributes(&kGuidA, kS3Only), EFI_SUCCESS);
  platform_->EndOfDxe();
  platform_->SmmReadyToLock();
  Probe late = LoadProbe(*platform_, GetParam(), 1);
  *reinterpret_cast<UINTN*>(late.Scratch(kLengthOffset)) = 16;
  EXPECT_EQ(late.Restore(&kGuidA, late.ScratchAddress(kTargetOffset), late.ScratchAddress(kLengthOffset)),
            EFI_ACCESS_DENIED);
  EXPECT_NE(Bytes(late.ScratchAddress(kTargetOffset), 16), Bytes(probe_->ScratchAddress(0), 16));
}

// Without the Sx dispatcher the S3-entry handler is never registered, so after SMM ready-to-lock an
// S3-only record stays closed even through an S3 entry.
TEST_P(LockBoxTest, S3OnlyRecordStaysClosedWithoutSxDispatch) {
  PlatformOptions options;
  options.sx_dispatch = false;
  Boot(options);
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 16), EFI_SUCCESS);
  ASSERT_EQ(probe_->SetAttributes(&kGuidA, kS3Only), EFI_SUCCESS);
  platform_->EndOfDxe();
  platform_->SmmReadyToLock();
  platform_->S3Entry();
  EXPECT_EQ(RestoreInto(kGuidA, 16), EFI_ACCESS_DENIED);
}

// The queue as an outside reader walks it: the context "LOCKB_64" in the SMM configuration table, a head
// that links to itself before any record exists (set up as data, with no code run), and records
// "LOCKBOXD" whose links point 0x38 bytes into the next record, in save order, closing back at the head.
TEST_P(LockBoxTest, QueueHasThePublishedLayout) {
  auto context = s3sim_test::SmmConfigurationEntry(*platform_, gEfiSmmLockBoxCommunicationGuid);
  ASSERT_TRUE(context.has_value());
  uint64_t signature = 0, head = 0;
  std::memcpy(&signature, reinterpret_cast<void*>(*context), 8);
  std::memcpy(&head, reinterpret_cast<void*>(*context + 8), 8);
  EXPECT_EQ(signature, 0x34365F424B434F4Cull);
  auto link = [](uint64_t at, int which) {
    uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<void*>(at + 8 * which), 8);
    return value;
  };
  EXPECT_EQ(link(head, 0), head);
  EXPECT_EQ(link(head, 1), head);

  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 8), EFI_SUCCESS);
  ASSERT_EQ(probe_->Save(&kGuidB, probe_->ScratchAddress(8), 8), EFI_SUCCESS);
  uint64_t a_link = link(head, 0);
  uint64_t b_link = link(a_link, 0);
  EXPECT_EQ(link(b_link, 0), head);
  EXPECT_EQ(link(head, 1), b_link);
  EXPECT_EQ(link(b_link, 1), a_link);
  EXPECT_EQ(link(a_link, 1), head);
  for (auto [at, guid] : {std::pair{a_link - 0x38, kGuidA}, std::pair{b_link - 0x38, kGuidB}}) {
    std::memcpy(&signature, reinterpret_cast<void*>(at), 8);
    EXPECT_EQ(signature, 0x44584F424B434F4Cull);
    EXPECT_TRUE(s3sim_test::SameGuid(*reinterpret_cast<const EFI_GUID*>(at + 8), guid));
  }
}

// A second module finds the published context and works on the same queue: one configuration-table
// entry, records visible from either module.
TEST_P(LockBoxTest, SecondModuleSharesTheQueue) {
  Probe second = LoadProbe(*platform_, GetParam(), 1);
  EXPECT_EQ(s3sim_test::SmmConfigurationEntryCount(*platform_, gEfiSmmLockBoxCommunicationGuid), 1u);

  Fill(0, 24, 31);
  ASSERT_EQ(second.Save(&kGuidA, probe_->ScratchAddress(0), 24), EFI_SUCCESS);
  EXPECT_EQ(RestoreInto(kGuidA, 24), EFI_SUCCESS);
  EXPECT_EQ(Bytes(probe_->ScratchAddress(kTargetOffset), 24), Bytes(probe_->ScratchAddress(0), 24));
  ASSERT_EQ(probe_->Save(&kGuidB, probe_->ScratchAddress(0), 4), EFI_SUCCESS);
  EXPECT_EQ(second.Save(&kGuidB, probe_->ScratchAddress(0), 4), EFI_ALREADY_STARTED);
  EXPECT_EQ(platform_->ReadLockBoxes().lockboxes.size(), 2u);
}

// With no context published every data operation answers EFI_NOT_FOUND and changes nothing.
TEST_P(LockBoxTest, NoPublishedContextMeansNotFound) {
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 8), EFI_SUCCESS);
  EFI_SMM_SYSTEM_TABLE2* smst = platform_->Smst();
  ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &gEfiSmmLockBoxCommunicationGuid, nullptr, 0), EFI_SUCCESS);

  const std::vector<uint8_t> data(4, 1);
  SmmPagesSpy spy(*platform_);
  EXPECT_EQ(probe_->Save(&kGuidB, probe_->ScratchAddress(0), 8), EFI_NOT_FOUND);
  EXPECT_EQ(probe_->SetAttributes(&kGuidA, kInPlace), EFI_NOT_FOUND);
  EXPECT_EQ(probe_->Update(&kGuidA, 0, data, 4), EFI_NOT_FOUND);
  EXPECT_EQ(RestoreInto(kGuidA, 8), EFI_NOT_FOUND);
  EXPECT_TRUE(spy.requests.empty());
}

// A module whose entry fails withdraws the context it published and cancels its notifications; later
// phases run without it, and the next module publishes afresh. A failing module that found another's
// context leaves it alone.
TEST_P(LockBoxTest, FailedModuleTearsDownOnlyWhatItSetUp) {
  EFI_SMM_SYSTEM_TABLE2* smst = platform_->Smst();
  static uint64_t marker = 0;
  auto fail_next_loads = [&](bool on) {
    s3sim::SmramDebugView view(*platform_);  // the configuration table lies in SMRAM
    smst->SmmInstallConfigurationTable(smst, &kLockBoxProbeFailLoadGuid, on ? &marker : nullptr, on ? 8 : 0);
  };

  // Second module fails: the first one's context and records stay.
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 8), EFI_SUCCESS);
  fail_next_loads(true);
  EXPECT_EQ(platform_->LoadModuleFile(GetParam(), s3sim_test::ProbePath(GetParam())), EFI_UNSUPPORTED);
  EXPECT_EQ(s3sim_test::SmmConfigurationEntryCount(*platform_, gEfiSmmLockBoxCommunicationGuid), 1u);
  EXPECT_EQ(RestoreInto(kGuidA, 8), EFI_SUCCESS);

  // First module fails on a fresh platform: nothing of it stays published or notified.
  probe_.reset();
  platform_.reset();
  platform_ = std::make_unique<Platform>();
  smst = platform_->Smst();
  fail_next_loads(true);
  EXPECT_EQ(platform_->LoadModuleFile(GetParam(), s3sim_test::ProbePath(GetParam())), EFI_UNSUPPORTED);
  EXPECT_FALSE(s3sim_test::SmmConfigurationEntry(*platform_, gEfiSmmLockBoxCommunicationGuid).has_value());
  platform_->EndOfDxe();
  platform_->SmmReadyToLock();
  platform_->EndOfS3Resume();

  fail_next_loads(false);
  probe_ = std::make_unique<Probe>(LoadProbe(*platform_, GetParam(), 0));
  EXPECT_TRUE(s3sim_test::SmmConfigurationEntry(*platform_, gEfiSmmLockBoxCommunicationGuid).has_value());
  EXPECT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 8), EFI_SUCCESS);
}

// A module whose entry fails cancels every SMM notification its libraries registered (the store's three
// and the boot-script library's), each through the registration it was given: none of them can run into
// a module that gave up.
TEST_P(LockBoxTest, FailedModuleCancelsEveryNotificationItRegistered) {
  EFI_SMM_SYSTEM_TABLE2* smst = platform_->Smst();
  static uint64_t marker = 0;
  {
    s3sim::SmramDebugView view(*platform_);  // the configuration table lies in SMRAM
    smst->SmmInstallConfigurationTable(smst, &kLockBoxProbeFailLoadGuid, &marker, 8);
  }
  NotifySpy spy(*platform_);
  const EFI_STATUS status = platform_->LoadModuleFile(GetParam(), s3sim_test::ProbePath(GetParam()));
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_GE(spy.registered.size(), 4u) << "the store's three and at least one of the boot-script library's";
  std::vector<VOID*> registered = spy.registered;
  std::vector<VOID*> cancelled = spy.cancelled;
  std::sort(registered.begin(), registered.end());
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, registered);
}

// With no SMM base protocol at load there is no SMM services table: the store registers and publishes
// nothing and nothing dereferences the missing table (the probe's own entry then fails).
TEST_P(LockBoxTest, WithoutSmmBaseTheStoreStaysQuiet) {
  probe_.reset();
  platform_.reset();
  PlatformOptions options;
  options.smm_base = false;
  platform_ = std::make_unique<Platform>(options);
  EXPECT_TRUE(EFI_ERROR(platform_->LoadModuleFile(GetParam(), s3sim_test::ProbePath(GetParam()))));
  EXPECT_FALSE(s3sim_test::SmmConfigurationEntry(*platform_, gEfiSmmLockBoxCommunicationGuid).has_value());
  platform_->EndOfDxe();
  platform_->SmmReadyToLock();
  platform_->S3Entry();
  EXPECT_TRUE(platform_->ReadLockBoxes().lockboxes.empty());
}

// SaveLockBoxFrom keeps the bytes of its source and the address it is given as the saved-from one, where an
// in-place restore writes them; a missing source is refused like a missing buffer. The source may be a
// copy the store holds (the boot-script library saves its boot-time script from the table's copy).
TEST_P(LockBoxTest, SaveFromKeepsTheSourceBytesUnderTheBufferAddress) {
  Fill(0, 24, 41);
  Fill(0x100, 24, 42);
  const uint64_t source = probe_->ScratchAddress(0);
  const uint64_t buffer = probe_->ScratchAddress(0x100);
  EXPECT_EQ(probe_->SaveFrom(&kGuidA, buffer, 0, 24), EFI_INVALID_PARAMETER);
  ASSERT_EQ(probe_->SaveFrom(&kGuidA, buffer, source, 24), EFI_SUCCESS);
  auto record = FindLockBox(*platform_, kGuidA);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->buffer, buffer);
  EXPECT_EQ(Bytes(record->smram_copy, 24), Bytes(source, 24));
  ASSERT_EQ(probe_->SetAttributes(&kGuidA, kInPlace), EFI_SUCCESS);
  ASSERT_EQ(RestoreInPlace(kGuidA), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer, 24), Bytes(source, 24));

  ASSERT_EQ(probe_->SaveFrom(&kGuidB, probe_->ScratchAddress(0x200), record->smram_copy, 24), EFI_SUCCESS);
  EXPECT_EQ(Bytes(FindLockBox(*platform_, kGuidB)->smram_copy, 24), Bytes(source, 24));
}

// No record ever holds both the in-place and the S3-only bit, whichever word comes first; setting the word a
// record already holds is accepted; a record that holds the S3-only bit keeps it.
TEST_P(LockBoxTest, NoRecordHoldsBothAttributeBits) {
  constexpr uint64_t kBoth = kInPlace | kS3Only;
  struct Step {
    uint64_t attributes;
    EFI_STATUS status;
    uint64_t word_after;
  };
  const std::vector<std::vector<Step>> orders = {
      {{kBoth, EFI_INVALID_PARAMETER, 0}, {0, EFI_SUCCESS, 0}},
      {{kInPlace, EFI_SUCCESS, kInPlace}, {kBoth, EFI_INVALID_PARAMETER, kInPlace}, {kInPlace, EFI_SUCCESS, kInPlace}},
      {{kS3Only, EFI_SUCCESS, kS3Only}, {kBoth, EFI_INVALID_PARAMETER, kS3Only}, {kS3Only, EFI_SUCCESS, kS3Only}},
  };
  uint8_t tag = 0;
  for (const std::vector<Step>& order : orders) {
    EFI_GUID guid = kGuidA;
    guid.Data4[7] = ++tag;
    ASSERT_EQ(probe_->Save(&guid, probe_->ScratchAddress(0), 8), EFI_SUCCESS);
    for (const Step& s : order) {
      SCOPED_TRACE(std::to_string(tag) + ": word " + std::to_string(s.attributes));
      EXPECT_EQ(probe_->SetAttributes(&guid, s.attributes), s.status);
      EXPECT_EQ(FindLockBox(*platform_, guid)->attributes, s.word_after);
    }
  }
}

// S3-only records open to every copy of the store during an S3 resume, also to one loaded after SMM end of
// DXE, which never heard of it: each copy takes the phase from what the platform has published by the time
// it loads, and closes the records again at the end of the resume.
TEST_P(LockBoxTest, LateCopyOpensS3OnlyRecordsDuringAResume) {
  struct Case {
    const char* name;
    bool after_ready_to_lock;
  };
  for (const Case& c : {Case{"loaded after end of DXE", false}, Case{"loaded after SMM ready-to-lock", true}}) {
    SCOPED_TRACE(c.name);
    Boot();
    Fill(0, 16, 61);
    ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 16), EFI_SUCCESS);
    ASSERT_EQ(probe_->SetAttributes(&kGuidA, kS3Only), EFI_SUCCESS);
    platform_->EndOfDxe();
    if (c.after_ready_to_lock) platform_->SmmReadyToLock();
    Probe late = LoadProbe(*platform_, GetParam(), 1);
    if (!c.after_ready_to_lock) platform_->SmmReadyToLock();
    auto late_restore = [&] {
      *reinterpret_cast<UINTN*>(late.Scratch(kLengthOffset)) = 16;
      std::memset(late.Scratch(kTargetOffset), 0, 16);
      return late.Restore(&kGuidA, late.ScratchAddress(kTargetOffset), late.ScratchAddress(kLengthOffset));
    };
    EXPECT_EQ(late_restore(), EFI_ACCESS_DENIED);
    platform_->ExitBootServices();
    platform_->S3Entry();
    EXPECT_EQ(late_restore(), EFI_SUCCESS);
    EXPECT_EQ(Bytes(late.ScratchAddress(kTargetOffset), 16), Bytes(probe_->ScratchAddress(0), 16));
    EXPECT_EQ(RestoreInto(kGuidA, 16), EFI_SUCCESS);
    platform_->EndOfS3Resume();
    EXPECT_EQ(late_restore(), EFI_ACCESS_DENIED);
    EXPECT_EQ(RestoreInto(kGuidA, 16), EFI_ACCESS_DENIED);
  }
}

// The queue holds as many records as the resume path walks and no more: the last one it walks is saved,
// the next save is refused with EFI_OUT_OF_RESOURCES and keeps nothing, and the resume still reads the queue.
TEST_P(LockBoxTest, QueueHoldsNoMoreRecordsThanTheResumeWalks) {
  static_assert(s3sim::kLockBoxMaxRecords == LOCK_BOX_MAX_RECORDS, "one limit for the store and the resume path");
  EFI_GUID guid = kGuidA;
  for (uint32_t i = 0; i < LOCK_BOX_MAX_RECORDS; ++i) {
    std::memcpy(guid.Data4 + 4, &i, 4);
    ASSERT_EQ(probe_->Save(&guid, probe_->ScratchAddress(0), 1), EFI_SUCCESS) << i;
  }
  SmmPagesSpy spy(*platform_);
  const uint64_t pool = platform_->AllocationCount(s3sim::AllocationKind::kSmmPool);
  EXPECT_EQ(probe_->Save(&kGuidB, probe_->ScratchAddress(0), 1), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(spy.requests.empty());
  EXPECT_EQ(platform_->AllocationCount(s3sim::AllocationKind::kSmmPool), pool);
  const s3sim::ResumeReport read = platform_->ReadLockBoxes();
  ASSERT_TRUE(read.ok()) << *read.error;
  EXPECT_EQ(read.lockboxes.size(), LOCK_BOX_MAX_RECORDS);
  EXPECT_FALSE(FindLockBox(*platform_, kGuidB).has_value());
  EXPECT_EQ(RestoreInto(guid, 1), EFI_SUCCESS) << "the last record is found";
}

// A broken queue ends a walk, never SMM: a link that leads out of SMRAM, or to a record that runs out of it,
// serves no forged record there, and
// a record linked to itself or into a loop that never comes back to the head ends the walk at the queue's
// limit. Behind the break every operation answers EFI_NOT_FOUND (a save too, since it cannot see whether
// the GUID is taken), records before it are still found, and the platform's reader reports the break.
TEST_P(LockBoxTest, ABrokenQueueEndsTheWalk) {
  EFI_GUID guids[3] = {kGuidA, kGuidB, kGuidA};
  guids[2].Data4[7] = 0xC3;
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(probe_->Save(&guids[i], probe_->ScratchAddress(8 * i), 8), EFI_SUCCESS);
  const auto first = *FindLockBox(*platform_, guids[0]);
  const auto second = *FindLockBox(*platform_, guids[1]);
  const auto third = *FindLockBox(*platform_, guids[2]);

  // A forged record outside SMRAM, in the probe's scratch, under the third record's GUID.
  const uint64_t forged = probe_->ScratchAddress(0x1000);
  std::vector<uint8_t> record(72, 0);
  const uint64_t signature = 0x44584F424B434F4Cull;
  const uint64_t length = 8;
  const uint64_t copy = probe_->ScratchAddress(0x1800);
  std::memcpy(record.data(), &signature, 8);
  std::memcpy(record.data() + 8, &guids[2], 16);
  std::memcpy(record.data() + 0x18, &copy, 8);
  std::memcpy(record.data() + 0x20, &length, 8);
  std::memcpy(record.data() + 0x30, &copy, 8);
  std::memcpy(record.data() + 0x38, &third.record_address, 8);  // forward: on to the real third record
  std::memcpy(probe_->Scratch(0x1000), record.data(), record.size());

  struct Case {
    const char* name;
    uint64_t next;  // what the second record's forward link is made to hold
  };
  const Case cases[] = {
      {"a link out of SMRAM", forged + 0x38},
      {"a record across the end of SMRAM", s3sim::kSmramBase + s3sim::kSmramSize - 8 + 0x38},
      {"a record linked to itself", second.record_address + 0x38},
      {"a loop back to the first record", first.record_address + 0x38},
  };
  auto set_forward_link = [&](uint64_t value) {
    s3sim::SmramDebugView view(*platform_);
    std::memcpy(reinterpret_cast<void*>(second.record_address + 0x38), &value, 8);
  };
  const std::vector<uint8_t> data(4, 0x77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_forward_link(c.next);
    SmmPagesSpy spy(*platform_);
    EXPECT_EQ(RestoreInto(guids[2], 8), EFI_NOT_FOUND);
    EXPECT_EQ(probe_->SetAttributes(&guids[2], kInPlace), EFI_NOT_FOUND);
    EXPECT_EQ(probe_->Update(&guids[2], 0, data, 4), EFI_NOT_FOUND);
    EXPECT_EQ(probe_->Save(&kUnknownGuid, probe_->ScratchAddress(0x40), 8), EFI_NOT_FOUND);
    EXPECT_TRUE(spy.requests.empty());
    EXPECT_EQ(RestoreInto(guids[0], 8), EFI_SUCCESS) << "a record before the break is found";
    EXPECT_FALSE(platform_->ReadLockBoxes().ok()) << "the platform reports the break";
    EXPECT_EQ(Bytes(copy, 4), std::vector<uint8_t>(4, 0)) << "the forged record was written";
  }
  set_forward_link(third.record_address + 0x38);
  EXPECT_EQ(RestoreInto(guids[2], 8), EFI_SUCCESS);
  EXPECT_TRUE(platform_->ReadLockBoxes().ok());
}

// A copy of the store without an SMRAM map (its snapshot's pool block refused at load) cannot tell a record
// from a forged one: every walk it makes fails closed, so it finds no record, not even one another copy
// saved, and saves none; the copy with a map still finds the record.
TEST_P(LockBoxTest, WithoutAnSmramMapACopyTrustsNoRecord) {
  Fill(0, 8, 81);
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 8), EFI_SUCCESS);
  ASSERT_EQ(probe_->SetAttributes(&kGuidA, kInPlace), EFI_SUCCESS);
  platform_->FailAllocation(s3sim::AllocationKind::kSmmPool, 1);  // the load's first SMM pool block: the map's
  Probe blind = LoadProbe(*platform_, GetParam(), 1);
  const std::vector<uint8_t> data(4, 0x55);
  SmmPagesSpy spy(*platform_);
  EXPECT_EQ(blind.Restore(&kGuidA, 0, 0), EFI_NOT_FOUND);
  EXPECT_EQ(blind.SetAttributes(&kGuidA, 0), EFI_NOT_FOUND);
  EXPECT_EQ(blind.Update(&kGuidA, 0, data, 4), EFI_NOT_FOUND);
  EXPECT_EQ(blind.Save(&kGuidB, blind.ScratchAddress(0), 8), EFI_NOT_FOUND);
  EXPECT_TRUE(spy.requests.empty());
  EXPECT_EQ(FindLockBox(*platform_, kGuidA)->attributes, kInPlace);
  EXPECT_EQ(RestoreInto(kGuidA, 8), EFI_SUCCESS) << "the copy with a map finds it";
  EXPECT_EQ(platform_->ReadLockBoxes().lockboxes.size(), 1u);
}

// The store's own state (its context, its queue head, every record and every copy) is no caller's buffer: a
// save from it (where an in-place restore would later write), a restore into it, explicit or in place, or a
// restore whose returned length lands in it is refused with EFI_ACCESS_DENIED, and nothing changes. Saved
// otherwise, such a record drops the records behind it out of every walk and the next save faults in SMM.
// A range that wraps past 2^64 is refused as well. The byte after a copy is a caller's again.
TEST_P(LockBoxTest, StoreStateIsNoCallersBuffer) {
  Fill(0, 24, 71);
  ASSERT_EQ(probe_->Save(&kGuidA, probe_->ScratchAddress(0), 24), EFI_SUCCESS);
  ASSERT_EQ(probe_->Save(&kGuidB, probe_->ScratchAddress(0), 8), EFI_SUCCESS);
  EFI_GUID one_byte = kGuidA;  // restored into each target: it overlaps exactly the target's first byte
  one_byte.Data4[7] = 0x01;
  ASSERT_EQ(probe_->Save(&one_byte, probe_->ScratchAddress(0), 1), EFI_SUCCESS);
  ASSERT_EQ(probe_->SetAttributes(&one_byte, kInPlace), EFI_SUCCESS);
  const auto a = *FindLockBox(*platform_, kGuidA);
  const auto b = *FindLockBox(*platform_, kGuidB);
  const auto r = *FindLockBox(*platform_, one_byte);
  const uint64_t context = *s3sim_test::SmmConfigurationEntry(*platform_, gEfiSmmLockBoxCommunicationGuid);
  uint64_t head = 0;
  std::memcpy(&head, Bytes(context + 8, 8).data(), 8);

  struct Target {
    const char* name;
    uint64_t address;
    uint64_t length;  // of a save; a restore or a length cell covers the byte at address on
  };
  const Target targets[] = {
      {"the context", context, 16},
      {"the context's last byte", context + 15, 1},
      {"the queue head", head, 16},
      {"the queue head's back link", head + 8, 8},
      {"a record", b.record_address, 72},
      {"a record's links", b.record_address + 0x38, 16},
      {"a record's last byte", b.record_address + 71, 1},
      {"another record's copy", a.smram_copy, 24},
      {"a copy's last byte", a.smram_copy + 23, 1},
  };
  auto state = [&] {
    std::vector<uint8_t> all;
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {context, 16},          {head, 16},         {a.record_address, 72}, {b.record_address, 72},
        {r.record_address, 72}, {a.smram_copy, 24}, {b.smram_copy, 8},      {r.smram_copy, 1}};
    for (auto [at, length] : ranges) {
      const std::vector<uint8_t> bytes = Bytes(at, length);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  };
  auto set_buffer = [&](uint64_t value) {
    s3sim::SmramDebugView view(*platform_);
    std::memcpy(reinterpret_cast<void*>(r.record_address + 0x18), &value, 8);
  };
  const std::vector<uint8_t> before = state();
  SmmPagesSpy spy(*platform_);
  const uint64_t pool = platform_->AllocationCount(s3sim::AllocationKind::kSmmPool);
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(probe_->Save(&kUnknownGuid, t.address, t.length), EFI_ACCESS_DENIED) << "saved from it";
    EXPECT_EQ(probe_->SaveFrom(&kUnknownGuid, t.address, probe_->ScratchAddress(0), t.length), EFI_ACCESS_DENIED)
        << "saved from it, the bytes from elsewhere";
    LengthCell() = 1;
    EXPECT_EQ(probe_->Restore(&one_byte, t.address, probe_->ScratchAddress(kLengthOffset)), EFI_ACCESS_DENIED)
        << "restored into it";
    EXPECT_EQ(probe_->Restore(&one_byte, probe_->ScratchAddress(kTargetOffset), t.address + 1 - 8), EFI_ACCESS_DENIED)
        << "its length handed back into it";
    set_buffer(t.address);
    EXPECT_EQ(RestoreInPlace(one_byte), EFI_ACCESS_DENIED) << "restored in place into it";
    set_buffer(probe_->ScratchAddress(0));
    EXPECT_EQ(state(), before);
  }
  const uint64_t wrapping = ~uint64_t{0} - 7;
  EXPECT_EQ(probe_->SaveFrom(&kUnknownGuid, wrapping, probe_->ScratchAddress(0), 16), EFI_ACCESS_DENIED);
  EXPECT_TRUE(spy.requests.empty());
  EXPECT_EQ(platform_->AllocationCount(s3sim::AllocationKind::kSmmPool), pool);
  EXPECT_FALSE(FindLockBox(*platform_, kUnknownGuid).has_value());
  EXPECT_EQ(state(), before);

  // The byte after a copy is the caller's: the copy holds only what was saved.
  const uint64_t after_copy = a.smram_copy + 24;
  EXPECT_EQ(probe_->Restore(&one_byte, after_copy, probe_->ScratchAddress(kLengthOffset)), EFI_SUCCESS);
  EXPECT_EQ(probe_->SaveFrom(&kUnknownGuid, after_copy, probe_->ScratchAddress(0), 1), EFI_SUCCESS);
  const s3sim::ResumeReport read = platform_->ReadLockBoxes();
  ASSERT_TRUE(read.ok()) << *read.error;
  EXPECT_EQ(read.lockboxes.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(BothImages, LockBoxTest, ::testing::Values(ImageKind::kHost, ImageKind::kEfi),
                         [](const auto& info) { return std::string(s3sim::ImageKindName(info.param)); });

}  // namespace
