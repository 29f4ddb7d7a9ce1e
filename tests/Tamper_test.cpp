// SPDX-License-Identifier: BSD-2-Clause
// Tampering from outside SMRAM. Between SMM ready-to-lock and suspend the operating system owns every
// byte of the reserved memory that holds the boot-script table and the boot-time instance, and it can
// rewrite a communication buffer while a request runs. None of that may change what the resume replays:
// exactly the records the driver made. The strict guard refuses a buffer or a range that overlaps SMRAM
// by a single byte.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ReliabilitySupport.h"
#include "sim/probe/AccessTrap.h"
#include "sim/probe/MessageReads.h"
#include "sim/probe/CaptureModel.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "sim/probe/TableAgreement.h"

namespace reliability {
namespace {

using s3sim::ModelRecord;

// Where the operating system writes: the table and the boot-time instance as they stand when it writes.
struct Target {
  uint64_t table = 0;
  uint32_t header_length = 0;
  uint64_t boot_instance = 0;
};

struct TamperCase {
  const char* name;
  std::function<void(s3sim::Platform&, const Target&)> write;
  friend void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }
};

void Fill(s3sim::Platform& platform, uint64_t address, size_t length, uint8_t value) {
  const std::vector<uint8_t> bytes(length, value);
  platform.OsWrite(address, bytes);
}
void Put32(s3sim::Platform& platform, uint64_t address, uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  platform.OsWrite(address, bytes);
}

const TamperCase kTamperCases[] = {
    // The records rewritten with garbage: the replay must come from the LockBox copy.
    {"RecordsOverwritten", [](s3sim::Platform& p, const Target& t) { Fill(p, t.table + 13, t.header_length - 13, 0xCC); }},
    // The whole table zeroed, header included.
    {"TableZeroed", [](s3sim::Platform& p, const Target& t) { Fill(p, t.table, t.header_length, 0x00); }},
    // The header's length made huge, then tiny: the resume must not run past the records or stop short.
    {"HeaderLengthHuge", [](s3sim::Platform& p, const Target& t) { Put32(p, t.table + 5, 0xFFFFFFF0); }},
    {"HeaderLengthTiny", [](s3sim::Platform& p, const Target& t) { Put32(p, t.table + 5, 16); }},
    // A forged memory write appended behind the terminate record, the header stretched over it.
    {"ForgedRecordAppended",
     [](s3sim::Platform& p, const Target& t) {
       const uint64_t at = t.table + t.header_length - 3;
       std::vector<uint8_t> forged = {0x02, 0x00, 23, 2, 0, 0, 0, 1, 0, 0, 0};
       const uint64_t aim = s3sim::kBootPagesBase;  // somewhere the OS chose
       for (int i = 0; i < 8; ++i) forged.push_back(static_cast<uint8_t>(aim >> (8 * i)));
       for (uint8_t byte : {0xEF, 0xBE, 0xAD, 0xDE, 0xFF, 0x00, 0x03}) forged.push_back(byte);
       p.OsWrite(at, forged);
       Put32(p, t.table + 5, t.header_length + 23);
     }},
    // The boot-time instance rewritten, its TableBase pointed at a fake table the OS laid out.
    {"BootInstanceRedirected",
     [](s3sim::Platform& p, const Target& t) {
       Fill(p, t.boot_instance, 24, 0x5A);
       uint8_t base[8];
       const uint64_t fake = t.table + 0x3000;
       std::memcpy(base, &fake, 8);
       p.OsWrite(t.boot_instance, base);
     }},
};

// When the operating system writes: before exit boot services (the table is restored over its memory at
// that event) or after it, just before suspend.
enum class When { kBeforeExitBootServices, kBeforeSuspend };
const char* WhenName(When when) {
  return when == When::kBeforeExitBootServices ? "BeforeExitBootServices" : "BeforeSuspend";
}
void PrintTo(When when, std::ostream* os) { *os << WhenName(when); }

class TamperTest : public testing::TestWithParam<std::tuple<s3sim::ImageKind, TamperCase, When>> {};

// A cycle with one tampering: what the resume replays is what the driver recorded, and the boot-time
// instance's TableBase is back where the table is.
TEST_P(TamperTest, ResumeReplaysExactlyTheDriversRecords) {
  const s3sim::ImageKind image = std::get<0>(GetParam());
  const TamperCase& tamper = std::get<1>(GetParam());
  const When when = std::get<2>(GetParam());
  auto platform = NewPlatform();
  ASSERT_EQ(platform->LoadModule(image), EFI_SUCCESS);
  const s3sim::SataCommand boot = MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci);
  const s3sim::SataCommand locked = MakeCommand(s3sim::kSignatureIde0, kBridge, kAbsent);
  const s3sim::SataCommand runtime = MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci, 2);
  std::vector<ModelRecord> made = Expected(*platform, boot);
  ASSERT_EQ(platform->SendCommand(boot).status, EFI_SUCCESS);
  platform->EndOfDxe();
  platform->DxeSmmReadyToLock();
  platform->SmmReadyToLock();
  made = Concat(made, Expected(*platform, locked));
  ASSERT_EQ(platform->SendCommand(locked).status, EFI_SUCCESS);

  auto write = [&] {
    const auto smm = s3sim::ReadScriptInstance(*platform, true);
    const auto boot_instance = s3sim::ReadScriptInstance(*platform, false);
    ASSERT_TRUE(smm && boot_instance);
    Target target{smm->table_base, smm->table_length + 3, boot_instance->address};
    tamper.write(*platform, target);
  };
  if (when == When::kBeforeExitBootServices) write();
  platform->ExitBootServices();
  made = Concat(made, Expected(*platform, runtime));
  ASSERT_EQ(platform->SendCommand(runtime).status, EFI_SUCCESS);
  if (when == When::kBeforeSuspend) write();

  const uint64_t table = s3sim::ReadScriptInstance(*platform, true)->table_base;
  platform->S3Entry();
  platform->PowerLoss();
  const s3sim::ResumeReport resumed = platform->S3Resume();
  ASSERT_TRUE(resumed.ok()) << *resumed.error;
  EXPECT_EQ(s3sim::ModelRecords(resumed.replayed), made) << "replayed" << Describe(s3sim::ModelRecords(resumed.replayed));
  EXPECT_EQ(s3sim::ReadScriptInstance(*platform, false)->table_base, table);
  EXPECT_FALSE(s3sim::CheckTableAgreement(*platform).has_value());
  EXPECT_TRUE(platform->Violations().empty()) << testing::PrintToString(platform->Violations());
}

std::string TamperName(const testing::TestParamInfo<TamperTest::ParamType>& info) {
  return std::string(s3sim::ImageKindName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name +
         "_" + WhenName(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(OsWrites, TamperTest,
                         testing::Combine(testing::ValuesIn(kBothImages), testing::ValuesIn(kTamperCases),
                                          testing::Values(When::kBeforeExitBootServices, When::kBeforeSuspend)),
                         TamperName);


// Between DXE SMM ready-to-lock and SMM ready-to-lock the table is saved but SMM still runs on the
// boot-time instance, which code outside SMM can write. One byte of it rewritten, before or after a
// request in that window, changes nothing SMM does: the request in the window is refused as locked, SMM
// ready-to-lock takes the table's state from its LockBox entries, the request after it is made, and the
// resume replays every record answered EFI_SUCCESS, the boot-time ones too.
class WindowWriterTest : public testing::TestWithParam<s3sim::ImageKind> {};

TEST_P(WindowWriterTest, BootTimeInstanceRewrittenBetweenTheLocksSteersNothing) {
  const s3sim::SataCommand boot = MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci);
  const s3sim::SataCommand window = MakeCommand(s3sim::kSignatureIde0, kBridge, kAbsent);
  const s3sim::SataCommand locked = MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci, 2);
  for (size_t offset = 0; offset < 24; ++offset) {
    for (int point = 0; point < 2; ++point) {
      for (int value = 0; value < 3; ++value) {
        auto platform = NewPlatform();
        ASSERT_EQ(platform->LoadModule(GetParam()), EFI_SUCCESS);
        std::vector<ModelRecord> made = Expected(*platform, boot);
        ASSERT_EQ(platform->SendCommand(boot).status, EFI_SUCCESS);
        platform->EndOfDxe();
        platform->DxeSmmReadyToLock();
        const uint64_t instance = s3sim::ReadScriptInstance(*platform, false)->address;
        auto rewrite = [&] {
          const uint8_t was = *s3sim::Phys<const uint8_t>(instance + offset);
          const uint8_t now[] = {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(was ^ 0x10)};
          platform->OsWrite(instance + offset, std::span<const uint8_t>(&now[value], 1));
          return testing::PrintToString(offset) + ": " + s3sim::HexString(was) + " -> " + s3sim::HexString(now[value]);
        };
        std::string written;
        if (point == 0) written = rewrite();
        const std::vector<ModelRecord> window_records = Expected(*platform, window);
        const EFI_STATUS in_window = platform->SendCommand(window).status;
        if (point == 1) written = rewrite();
        SCOPED_TRACE("byte " + written + (point == 0 ? ", before" : ", after") + " the request in the window");
        EXPECT_EQ(in_window, EFI_OUT_OF_RESOURCES) << "a record was taken after the table was locked";
        if (in_window == EFI_SUCCESS) made = Concat(made, window_records);
        platform->SmmReadyToLock();
        const std::vector<ModelRecord> locked_records = Expected(*platform, locked);
        const EFI_STATUS after_lock = platform->SendCommand(locked).status;
        EXPECT_EQ(after_lock, EFI_SUCCESS);
        if (after_lock == EFI_SUCCESS) made = Concat(made, locked_records);
        platform->ExitBootServices();
        platform->S3Entry();
        platform->PowerLoss();
        const s3sim::ResumeReport resumed = platform->S3Resume();
        ASSERT_TRUE(resumed.ok()) << *resumed.error;
        EXPECT_EQ(s3sim::ModelRecords(resumed.replayed), made) << "replayed" << Describe(s3sim::ModelRecords(resumed.replayed));
        EXPECT_TRUE(platform->Violations().empty()) << testing::PrintToString(platform->Violations());
        if (HasFailure()) return;
      }
    }
  }
}

// The same window, the boot-time instance rewritten whole: unlocked, its table elsewhere in memory outside
// SMRAM. The lock already saved its entries, so neither lock event closes a table again: nothing is
// written where the instance now points.
TEST_P(WindowWriterTest, NoLockClosesATableAgainWhereTheInstanceNowPoints) {
  auto platform = NewPlatform();
  ASSERT_EQ(platform->LoadModule(GetParam()), EFI_SUCCESS);
  ASSERT_EQ(platform->SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci)).status, EFI_SUCCESS);
  platform->EndOfDxe();
  platform->DxeSmmReadyToLock();
  const uint64_t elsewhere = s3sim::kCommBase;
  const std::vector<uint8_t> pattern(64, 0x5A);
  platform->OsWrite(elsewhere, pattern);
  std::vector<uint8_t> instance(24, 0);
  const uint32_t length = 0x20;
  const uint16_t pages = 1;
  std::memcpy(instance.data(), &elsewhere, 8);
  std::memcpy(instance.data() + 8, &length, 4);
  std::memcpy(instance.data() + 12, &pages, 2);
  platform->OsWrite(s3sim::ReadScriptInstance(*platform, false)->address, instance);
  platform->DxeSmmReadyToLock();
  platform->SmmReadyToLock();
  const auto* bytes = s3sim::Phys<const uint8_t>(elsewhere);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + pattern.size()), pattern) << "a lock closed a table there";
}

INSTANTIATE_TEST_SUITE_P(BothImages, WindowWriterTest, testing::ValuesIn(kBothImages), ImageName);

// After exit boot services or legacy boot the operating system owns the boot-services table, through
// which a driver's start-up runs in SMM; no core dispatches a driver then. The platform refuses the load
// (here after the operating system aimed LocateProtocol into its own memory), naming why, and runs none
// of the image's code. A load after SMM ready-to-lock and before that end still works.
class LateLoadTest : public testing::TestWithParam<s3sim::ImageKind> {};

TEST_P(LateLoadTest, NoDriverIsLoadedOnceBootServicesAreGone) {
  struct End {
    const char* name;
    void (s3sim::Platform::*event)();
  };
  for (const End& end : {End{"exit boot services", &s3sim::Platform::ExitBootServices},
                         End{"legacy boot", &s3sim::Platform::LegacyBoot}}) {
    SCOPED_TRACE(end.name);
    auto platform = NewPlatform();
    ASSERT_EQ(platform->LoadModule(GetParam()), EFI_SUCCESS);
    platform->EndOfDxe();
    platform->DxeSmmReadyToLock();
    platform->SmmReadyToLock();
    ASSERT_EQ(platform->LoadModule(GetParam()), EFI_SUCCESS) << "a load after SMM ready-to-lock";
    ((*platform).*end.event)();
    EFI_BOOT_SERVICES* bs = platform->SystemTable()->BootServices;
    const uint64_t slot = reinterpret_cast<uint64_t>(&bs->LocateProtocol);
    const uint64_t os_code = s3sim::kCommBase;
    platform->OsWrite(slot, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&os_code), 8));
    std::string refusal;
    try {
      platform->LoadModule(GetParam());
    } catch (const std::exception& error) {
      refusal = error.what();
    }
    EXPECT_NE(refusal.find(std::string("no driver is loaded after ") + end.name), std::string::npos) << refusal;
    EXPECT_FALSE(platform->Fault().has_value()) << "the image's code ran";
    EXPECT_EQ(platform->Modules().size(), 2u);
    EXPECT_TRUE(platform->Violations().empty()) << testing::PrintToString(platform->Violations());
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, LateLoadTest, testing::ValuesIn(kBothImages), ImageName);

// Without its SMRAM map (the snapshot's pool block refused at load, or no SMM access protocol) SMM cannot
// tell SMRAM from reserved memory, so it writes no boot-time table at all: the request is refused with
// EFI_OUT_OF_RESOURCES, a boot-time TableBase that code outside SMM aimed at SMRAM writes nothing there,
// and no table is created in reserved memory either.
class NoSmramMapTest : public testing::TestWithParam<s3sim::ImageKind> {};

TEST_P(NoSmramMapTest, NoBootTimeTableIsWritten) {
  struct Cause {
    const char* name;
    bool smm_access;
    bool fail_snapshot_block;  // the module's first SMM pool request, initialiser 3's
  };
  const s3sim::SataCommand command = MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci);
  for (const Cause& cause : {Cause{"snapshot block refused", true, true}, Cause{"no SMM access protocol", false, false}}) {
    for (const bool forged : {false, true}) {
      SCOPED_TRACE(std::string(cause.name) + (forged ? ", TableBase aimed at SMRAM" : ""));
      auto platform = NewPlatform({.smm_access = cause.smm_access});
      if (cause.fail_snapshot_block) platform->FailAllocation(s3sim::AllocationKind::kSmmPool, 1);
      ASSERT_EQ(platform->LoadModule(GetParam()), EFI_SUCCESS);
      const auto boot_instance = s3sim::ReadScriptInstance(*platform, false);
      ASSERT_TRUE(boot_instance.has_value());
      const uint64_t target = s3sim::kSmramBase;
      if (forged) {
        std::vector<uint8_t> instance(24, 0);
        const uint32_t length = 13;
        const uint16_t pages = 14;
        std::memcpy(instance.data(), &target, 8);
        std::memcpy(instance.data() + 8, &length, 4);
        std::memcpy(instance.data() + 12, &pages, 2);
        platform->OsWrite(boot_instance->address, instance);
      }
      const auto* smram = s3sim::Phys<const uint8_t>(target);
      const std::vector<uint8_t> before(smram, smram + 2 * s3sim::kPageSize);
      EXPECT_EQ(platform->SendCommand(command).status, EFI_OUT_OF_RESOURCES);
      EXPECT_TRUE(std::equal(before.begin(), before.end(), smram)) << "a record was written into SMRAM";
      EXPECT_EQ(s3sim::ReadScriptInstance(*platform, false)->table_base, forged ? target : 0u);
      EXPECT_TRUE(platform->ModulePages(s3sim::AllocationKind::kBootPages).size() <= 1u) << "a table was allocated";
      EXPECT_TRUE(platform->Violations().empty()) << testing::PrintToString(platform->Violations());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, NoSmramMapTest, testing::ValuesIn(kBothImages), ImageName);

// A writer outside SMM (a DMA engine, another processor) that rewrites the table the moment after every
// store SMM makes into it, through every step of a cycle that writes there: records after the lock, exit
// boot services (the table put back from its LockBox copy), and the first record after a resume (the
// table rewound to the boot-time script). Whatever it writes, SMM never reads the table back: the LockBox
// copy, and so what each resume replays, holds exactly the records the driver made.
struct TableWriter {
  const char* name;
  // Called with the table open for writing, the store's address and the store's ordinal.
  void (*write)(uint8_t* table, uint64_t length, uint64_t stored_at, uint64_t ordinal);
};

// The bridge's secondary bus number register, as a boot-script PCI address: a record aimed there resets
// the bus the controller sits on.
constexpr uint64_t kForgedAddress = (uint64_t{kBridge.bus} << 24) | (uint64_t{kBridge.device} << 16) |
                                    (uint64_t{kBridge.function} << 8) | 0x19;

const TableWriter kTableWriters[] = {
    // The eight bytes from the one just stored become the forged address: a record's address field, once
    // SMM has written it, names the bridge's secondary bus.
    {"AddressForgedAfterEachStore",
     [](uint8_t* table, uint64_t length, uint64_t stored_at, uint64_t) {
       const uint64_t at = stored_at + 8 <= length ? stored_at : length - 8;
       std::memcpy(table + at, &kForgedAddress, 8);
     }},
    // The whole page of the store scrambled.
    {"PageScrambledAfterEachStore",
     [](uint8_t* table, uint64_t length, uint64_t stored_at, uint64_t ordinal) {
       const uint64_t page = stored_at & ~(s3sim::kPageSize - 1);
       for (uint64_t i = page; i < page + s3sim::kPageSize && i < length; ++i) {
         table[i] = static_cast<uint8_t>((i * 131 + ordinal * 7) ^ 0x5A);
       }
     }},
    // One byte anywhere in the allocation, a new place and value after each store.
    {"AnyByteAfterEachStore",
     [](uint8_t* table, uint64_t length, uint64_t, uint64_t ordinal) {
       uint64_t x = (ordinal + 1) * 0x9E3779B97F4A7C15ull;
       x ^= x >> 29;
       table[x % length] = static_cast<uint8_t>(x >> 56);
     }},
    // Only the 40th store of each step is followed by a write, over the stored byte and the 23 after it.
    {"OneChosenMoment",
     [](uint8_t* table, uint64_t length, uint64_t stored_at, uint64_t ordinal) {
       if (ordinal != 40) return;
       for (uint64_t i = stored_at; i < stored_at + 24 && i < length; ++i) table[i] = 0xA5;
     }},
};

void PrintTo(const TableWriter& writer, std::ostream* os) { *os << writer.name; }

class TableWriterTest : public testing::TestWithParam<std::tuple<s3sim::ImageKind, TableWriter>> {};

TEST_P(TableWriterTest, StoresIntoTheTableAreNeverReadBack) {
  const s3sim::ImageKind image = std::get<0>(GetParam());
  const TableWriter& writer = std::get<1>(GetParam());
  auto platform = NewPlatform();
  ASSERT_EQ(platform->LoadModule(image), EFI_SUCCESS);
  const s3sim::SataCommand boot = MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci);
  const s3sim::SataCommand locked = MakeCommand(s3sim::kSignatureIde0, kBridge, kAbsent);
  const s3sim::SataCommand runtime = MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci, 2);
  const std::vector<ModelRecord> boot_records = Expected(*platform, boot);
  ASSERT_EQ(platform->SendCommand(boot).status, EFI_SUCCESS);
  platform->EndOfDxe();
  platform->DxeSmmReadyToLock();
  platform->SmmReadyToLock();
  const auto smm = s3sim::ReadScriptInstance(*platform, true);
  ASSERT_TRUE(smm && smm->table_base != 0);

  struct Writer {
    const TableWriter* writer;
    uint64_t table;
    uint64_t length;
    uint64_t stores = 0;
    uint64_t reads = 0;
  } state{&writer, smm->table_base, uint64_t{smm->pages} * s3sim::kPageSize};
  s3sim::AccessTrap trap;
  trap.Watch(state.table, state.length, PROT_READ | PROT_WRITE);
  trap.SetAfterInstruction(
      [](void* context, const s3sim::AccessTrap::Access& access) {
        auto* w = static_cast<Writer*>(context);
        if (!access.write) {
          ++w->reads;
          return;
        }
        ++w->stores;
        void* table = s3sim::Phys<void>(w->table);
        mprotect(table, w->length, PROT_READ | PROT_WRITE);
        w->writer->write(static_cast<uint8_t*>(table), w->length, access.fault_address - w->table, w->stores);
        mprotect(table, w->length, PROT_NONE);
      },
      &state);
  // Only SMM code runs while the trap is armed; each step starts counting its stores afresh.
  auto in_smm = [&](const std::function<void()>& step) {
    state.stores = 0;
    trap.Arm();
    step();
    trap.Disarm();
  };
  auto suspend_and_resume = [&] {
    platform->S3Entry();
    platform->PowerLoss();
    return platform->S3Resume();
  };

  const std::vector<ModelRecord> locked_records = Expected(*platform, locked);
  in_smm([&] { EXPECT_EQ(platform->SendCommand(locked).status, EFI_SUCCESS); });
  in_smm([&] { platform->ExitBootServices(); });
  const std::vector<ModelRecord> runtime_records = Expected(*platform, runtime);
  in_smm([&] { EXPECT_EQ(platform->SendCommand(runtime).status, EFI_SUCCESS); });
  const s3sim::ResumeReport first = suspend_and_resume();
  ASSERT_TRUE(first.ok()) << *first.error;
  EXPECT_EQ(s3sim::ModelRecords(first.replayed), Concat(Concat(boot_records, locked_records), runtime_records))
      << "replayed" << Describe(s3sim::ModelRecords(first.replayed));
  platform->EndOfS3Resume();

  // The first record after the resume rewinds the table to the boot-time script.
  const std::vector<ModelRecord> resumed_records = Expected(*platform, locked);
  in_smm([&] { EXPECT_EQ(platform->SendCommand(locked).status, EFI_SUCCESS); });
  const s3sim::ResumeReport second = suspend_and_resume();
  ASSERT_TRUE(second.ok()) << *second.error;
  EXPECT_EQ(s3sim::ModelRecords(second.replayed), Concat(Concat(boot_records, locked_records), resumed_records))
      << "replayed" << Describe(s3sim::ModelRecords(second.replayed));
  EXPECT_EQ(state.reads, 0u) << "SMM read the table after the lock";
  EXPECT_TRUE(platform->Violations().empty()) << testing::PrintToString(platform->Violations());
}

INSTANTIATE_TEST_SUITE_P(DmaWrites, TableWriterTest,
                         testing::Combine(testing::ValuesIn(kBothImages), testing::ValuesIn(kTableWriters)),
                         [](const testing::TestParamInfo<TableWriterTest::ParamType>& info) {
                           return std::string(s3sim::ImageKindName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

class RacingCallerTest : public testing::TestWithParam<s3sim::ImageKind> {};

// The caller rewrites its buffer after every read the handler makes of it, flipping between two
// commands. The handler must read each byte once, nothing outside the message, and record the records
// of one command whose bytes the buffer held.
TEST_P(RacingCallerTest, RecordsComeFromOneCopyOfTheMessage) {
  struct Pair {
    s3sim::SataCommand a;
    s3sim::SataCommand b;
  };
  const Pair pairs[] = {
      {MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci), MakeCommand(s3sim::kSignatureIde0, kAhci, kBridge, 2)},
      {MakeCommand(s3sim::kSignatureIde0, kBridge, kAbsent), MakeCommand(s3sim::kSignatureAhci, kAbsent, kAhci, 2)},
      {MakeCommand(s3sim::kSignatureAhci, kAbsent, kAhci), MakeCommand(s3sim::kSignatureUreg, kBridge, kBridge)},
  };
  auto platform = NewPlatform();
  ASSERT_EQ(platform->LoadModule(GetParam()), EFI_SUCCESS);
  ASSERT_EQ(platform->SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci)).status, EFI_SUCCESS);
  platform->EndOfDxe();
  platform->DxeSmmReadyToLock();
  platform->SmmReadyToLock();

  struct Flipper {
    uint64_t message;
    std::vector<uint8_t> versions[2];
    size_t flips = 0;
  } flipper{};
  s3sim::AccessTrap trap;
  trap.Watch(s3sim::kCommBase, s3sim::kCommSize, PROT_READ | PROT_WRITE);
  trap.KeepDetails(true);
  trap.SetAfterAccess(
      [](void* context, uint64_t) {
        auto* f = static_cast<Flipper*>(context);
        const uint64_t page = f->message & ~(s3sim::kPageSize - 1);
        const size_t length = s3sim::kCommGuardPage - page;
        mprotect(s3sim::Phys<void>(page), length, PROT_READ | PROT_WRITE);
        ++f->flips;
        std::memcpy(s3sim::Phys<void>(f->message), f->versions[f->flips % 2].data(), f->versions[0].size());
        mprotect(s3sim::Phys<void>(page), length, PROT_NONE);
      },
      &flipper);
  platform->SetValidateBufferHook([&](void*, UINTN) { trap.Arm(); });

  for (const Pair& pair : pairs) {
    SCOPED_TRACE(testing::PrintToString(pair.a.Bytes()));
    flipper.versions[0] = pair.a.Bytes();
    flipper.versions[1] = pair.b.Bytes();
    flipper.message = s3sim::kCommGuardPage - flipper.versions[0].size();
    flipper.flips = 0;
    const std::vector<ModelRecord> before = TableRecords(*platform);
    platform->SendCommand(pair.a);
    trap.Disarm();
    EXPECT_GT(flipper.flips, 0u) << "the handler never read its buffer";
    // By the bytes each load touched, whatever its width: every byte once, nothing outside the message.
    const s3sim::MessageReadCheck reads{flipper.message, flipper.versions[0].size(), s3sim::kCommBase,
                                        s3sim::kCommGuardPage};
    EXPECT_EQ(s3sim::CheckMessageReads(trap.Details(), reads), std::nullopt);
    const std::vector<ModelRecord> after = TableRecords(*platform);
    ASSERT_GE(after.size(), before.size());
    const std::vector<ModelRecord> added(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
    EXPECT_TRUE(s3sim::RecordsOfOneMix(platform->Pci(), flipper.versions[0], flipper.versions[1], added))
        << "recorded" << Describe(added);
    EXPECT_FALSE(s3sim::CheckTableAgreement(*platform).has_value());
  }
  EXPECT_TRUE(platform->Violations().empty()) << testing::PrintToString(platform->Violations());
}

INSTANTIATE_TEST_SUITE_P(BothImages, RacingCallerTest, testing::ValuesIn(kBothImages), ImageName);

class StrictGuardTest : public testing::TestWithParam<s3sim::ImageKind> {};

// Buffers placed against either end of SMRAM in memory mapped around it: the last placement wholly
// outside is approved and recorded, one byte further in is refused with success and no effect.
TEST_P(StrictGuardTest, BufferOverlappingSmramByOneByteIsRefused) {
  s3sim::MappedRegion below(s3sim::kSmramBase - s3sim::kPageSize, s3sim::kPageSize, PROT_READ | PROT_WRITE);
  s3sim::MappedRegion above(s3sim::kSmramBase + s3sim::kSmramSize, s3sim::kPageSize, PROT_READ | PROT_WRITE);
  auto platform = NewPlatform();
  ASSERT_EQ(platform->LoadModule(GetParam()), EFI_SUCCESS);
  const s3sim::SataCommand command = MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci);
  ASSERT_EQ(platform->SendCommand(command).status, EFI_SUCCESS);
  platform->EndOfDxe();
  platform->DxeSmmReadyToLock();
  platform->SmmReadyToLock();

  const std::vector<uint8_t> bytes = command.Bytes();
  const uint64_t n = bytes.size();
  const uint64_t smram_end = s3sim::kSmramBase + s3sim::kSmramSize;
  struct Placement {
    const char* name;
    uint64_t address;
    bool approved;
  };
  const Placement placements[] = {
      {"ends on the byte before SMRAM", s3sim::kSmramBase - n, true},
      {"last byte is SMRAM's first", s3sim::kSmramBase - n + 1, false},
      {"first byte is SMRAM's last", smram_end - 1, false},
      {"starts on the byte after SMRAM", smram_end, true},
  };
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.name);
    // Only the bytes outside SMRAM are the caller's to write.
    for (uint64_t i = 0; i < n; ++i) {
      if (!platform->InsideSmram(placement.address + i, 1)) *s3sim::Phys<uint8_t>(placement.address + i) = bytes[i];
    }
    const std::vector<ModelRecord> before = TableRecords(*platform);
    UINTN size = n;
    const s3sim::SmiResult result =
        platform->CallHandlers(gSataS3SaveSmiHandlerGuid, s3sim::Phys<void>(placement.address), &size);
    EXPECT_EQ(result.status, EFI_SUCCESS);
    ASSERT_FALSE(platform->GuardCalls().empty());
    const s3sim::GuardCall& call = platform->GuardCalls().back();
    EXPECT_EQ(call.address, placement.address);
    EXPECT_EQ(call.length, n);
    EXPECT_EQ(!EFI_ERROR(call.status), placement.approved) << s3sim::HexString(call.status);
    const size_t added = TableRecords(*platform).size() - before.size();
    EXPECT_EQ(added, placement.approved ? 9u : 0u);
  }
  EXPECT_TRUE(platform->Violations().empty()) << testing::PrintToString(platform->Violations());
}

// The memory-write range check, asked directly: a range wholly outside SMRAM passes, one that shares a
// single byte with it (at either end), covers it or wraps the address space is refused.
TEST(StrictGuard, RangeOverlappingSmramByOneByteIsRefused) {
  auto platform = NewPlatform();
  SMM_BUFFER_GUARD_PROTOCOL* guard = nullptr;
  ASSERT_EQ(platform->Smst()->SmmLocateProtocol(&gSmmBufferGuardProtocolGuid, nullptr, reinterpret_cast<VOID**>(&guard)),
            EFI_SUCCESS);
  const uint64_t end = s3sim::kSmramBase + s3sim::kSmramSize;
  struct Range {
    uint64_t address;
    UINTN length;
    bool approved;
  };
  const Range ranges[] = {
      {s3sim::kSmramBase - 8, 8, true},  {s3sim::kSmramBase - 7, 8, false}, {s3sim::kSmramBase - 1, 1, true},
      {end - 1, 1, false},               {end, 8, true},                     {end - 1, 8, false},
      {s3sim::kSmramBase - 8, static_cast<UINTN>(s3sim::kSmramSize + 16), false},
      {~uint64_t{0} - 3, 8, false},      {s3sim::kPciExpressBase, 4, true},
  };
  for (const Range& range : ranges) {
    const bool approved = !EFI_ERROR(guard->CheckRange(range.address, range.length));
    EXPECT_EQ(approved, range.approved) << s3sim::HexString(range.address) << " + " << range.length;
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, StrictGuardTest, testing::ValuesIn(kBothImages), ImageName);

}  // namespace
}  // namespace reliability
