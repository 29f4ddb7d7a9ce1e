// SPDX-License-Identifier: BSD-2-Clause
// Seeded random orders of the platform's phase events (repeated, skipped, any event before any other)
// mixed with requests, with one copy of the driver and with two (every request reaches both, and only the
// first creates the shared instances and hears of exit boot services and legacy boot). After every step:
//   - a request records all of its registers or none, and none exactly when the boot-script library's
//     phase refuses records (locked outside SMM, or locked in SMM with no table or no room), with
//     out-of-resources as its status then;
//   - once SMM ready-to-lock, exit boot services or legacy boot has come, SMM has called no boot service;
//   - the first record after a resume follows the boot-time script the LockBox holds;
//   - once the table is locked in SMM it agrees with its LockBox copy;
//   - a resume replays exactly what the table held at suspend, or, when the table never reached the
//     LockBox, says so and replays nothing.
// A failing sequence names its seed; RELIABILITY_EVENT_SEED=<n> runs that one sequence alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ReliabilitySupport.h"
#include "tests/BootServicesWatch.h"
#include "sim/probe/CaptureModel.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "sim/probe/TableAgreement.h"

namespace reliability {
namespace {

using s3sim::ModelRecord;

constexpr uint64_t kSequences = 150;
constexpr int kStepsPerSequence = 32;

enum class Event {
  kEndOfDxe,
  kDxeSmmReadyToLock,
  kSmmReadyToLock,
  kExitBootServices,
  kLegacyBoot,
  kS3Suspend,  // S3 entry, then power loss
  kS3Resume,
  kEndOfS3Resume,
  kRequest,
};
const char* EventName(Event event) {
  switch (event) {
    case Event::kEndOfDxe: return "end-of-dxe";
    case Event::kDxeSmmReadyToLock: return "dxe-smm-ready-to-lock";
    case Event::kSmmReadyToLock: return "smm-ready-to-lock";
    case Event::kExitBootServices: return "exit-boot-services";
    case Event::kLegacyBoot: return "legacy-boot";
    case Event::kS3Suspend: return "s3-suspend";
    case Event::kS3Resume: return "s3-resume";
    case Event::kEndOfS3Resume: return "end-of-s3-resume";
    case Event::kRequest: return "request";
  }
  return "?";
}

const s3sim::SataCommand kCommands[] = {
    MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci),        MakeCommand(s3sim::kSignatureAhci, kBridge, kAhci, 2),
    MakeCommand(s3sim::kSignatureIde0, kBridge, kAbsent),      MakeCommand(s3sim::kSignatureIde0, kBridge, kIde, 2),
    MakeCommand(s3sim::kSignatureAhci, kBridge, kAbsent),
};

// The boot-time script as the LockBox keeps it (saved at the first exit boot services or legacy boot).
std::optional<std::vector<ModelRecord>> BootTimeScript(const s3sim::Platform& platform) {
  for (const s3sim::LockBoxRecordView& box : platform.ReadLockBoxes().lockboxes) {
    if (std::memcmp(&box.guid, &gBootScriptBootTimeScriptLockBoxGuid, sizeof(EFI_GUID)) != 0) continue;
    // Saved from a closed table it ends in a terminate record; saved before the table was ever closed,
    // its last three bytes stand where a terminate record would be and only the records before count.
    s3sim::SmramDebugView view(platform);
    const auto* bytes = s3sim::Phys<const uint8_t>(box.smram_copy);
    uint32_t header_length = 0;
    if (box.length >= 13) std::memcpy(&header_length, bytes + 5, sizeof header_length);
    const bool closed = header_length != 0;
    const s3sim::BootScriptDecodeResult decoded = s3sim::DecodeBootScript(
        {bytes, closed || box.length < 3 ? box.length : box.length - 3}, {.require_terminate = closed});
    EXPECT_TRUE(decoded.ok()) << "the boot-time script does not decode";
    return s3sim::ModelRecords(decoded.table.records);
  }
  return std::nullopt;
}

struct Tally {
  uint64_t accepted = 0;
  uint64_t refused = 0;
  uint64_t resumes = 0;
  uint64_t refused_resumes = 0;
};
Tally tally;

class Sequence {
 public:
  Sequence(s3sim::ImageKind image, uint64_t seed, int copies)
      : random_(seed), platform_(NewPlatform()), boot_services_(std::make_unique<s3sim_test::BootServicesWatch>(*platform_)),
        copies_(copies) {
    for (int i = 0; i < copies; ++i) EXPECT_EQ(platform_->LoadModule(image), EFI_SUCCESS);
  }

  void Play() {
    for (int step = 0; step < kStepsPerSequence && !testing::Test::HasFatalFailure(); ++step) {
      const Event event = NextEvent();
      SCOPED_TRACE("step " + std::to_string(step) + ": " + EventName(event));
      const bool smram_closed = smm_current_;
      Apply(event);
      CheckAfterStep();
      ASSERT_TRUE(boot_services_->SmmCalls().empty()) << "SMM called " << boot_services_->SmmCalls().front()
                                                      << " after the lock";
      // DXE SMM ready-to-lock after SMM ready-to-lock runs the module's DXE event, whose code and data lie
      // in SMRAM, outside SMM: the platform reports that access, and nothing else may be reported.
      const std::vector<std::string>& violations = platform_->Violations();
      for (size_t i = violations_seen_; i < violations.size(); ++i) {
        const bool dxe_event_in_closed_smram = event == Event::kDxeSmmReadyToLock && smram_closed &&
                                               violations[i].starts_with("code outside SMM");
        ASSERT_TRUE(dxe_event_in_closed_smram) << violations[i];
      }
      violations_seen_ = violations.size();
    }
  }
  const std::string& History() const { return history_; }

 private:
  // Requests make up about four steps in ten; the events come in any order, any number of times.
  Event NextEvent() {
    const int n = std::uniform_int_distribution<int>(0, 13)(random_);
    return n >= 8 ? Event::kRequest : static_cast<Event>(n);
  }

  void Apply(Event event) {
    history_ += std::string(EventName(event)) + " ";
    switch (event) {
      case Event::kEndOfDxe: platform_->EndOfDxe(); break;
      case Event::kDxeSmmReadyToLock: platform_->DxeSmmReadyToLock(); break;
      // Each of these moves the module to the SMM instance for good (exit boot services and legacy boot
      // take the SMM ready-to-lock step when it has not come), and from then on SMM has no boot services.
      case Event::kSmmReadyToLock: platform_->SmmReadyToLock(); break;
      case Event::kExitBootServices: platform_->ExitBootServices(); break;
      case Event::kLegacyBoot: platform_->LegacyBoot(); break;
      case Event::kS3Suspend:
        platform_->S3Entry();
        platform_->PowerLoss();
        break;
      case Event::kS3Resume: Resume(); break;
      case Event::kEndOfS3Resume: platform_->EndOfS3Resume(); break;
      case Event::kRequest: Request(); break;
    }
    if (event == Event::kSmmReadyToLock || event == Event::kExitBootServices || event == Event::kLegacyBoot) {
      smm_current_ = true;
      boot_services_->Arm();
    }
  }

  // The instance the module works on now.
  std::optional<s3sim::ScriptInstanceView> Current() const {
    return s3sim::ReadScriptInstance(*platform_, smm_current_);
  }

  void Request() {
    const s3sim::SataCommand& command = kCommands[std::uniform_int_distribution<size_t>(0, std::size(kCommands) - 1)(random_)];
    // Each copy makes the request's records in turn; the copies agree on the phase, and the reserved pages
    // hold every copy's records of the few requests a sequence makes after the lock.
    std::vector<ModelRecord> expected;
    for (int i = 0; i < copies_; ++i) expected = Concat(expected, Expected(*platform_, command));
    const std::optional<s3sim::ScriptInstanceView> instance = Current();
    ASSERT_TRUE(instance.has_value());
    // What the library's phase says of a new record, by its rules.
    bool accepts;
    bool rewinds = false;
    EFI_STATUS refusal = EFI_OUT_OF_RESOURCES;
    if (!smm_current_) {
      accepts = !instance->smm_locked;  // boot time: created or grown as needed; locked outside SMM: refused
    } else if (!instance->smm_locked || !instance->in_smm || instance->table_base == 0) {
      accepts = false;
    } else if (!s3sim::FindTableLockBox(*platform_).has_value()) {
      accepts = false;  // nothing would replay it
      refusal = EFI_NOT_FOUND;
    } else {
      rewinds = instance->back_from_s3;
      const uint32_t in_use = rewinds ? instance->boot_time_script_length - 3 : instance->table_length;
      uint64_t need = 0;
      for (const ModelRecord& r : expected) need += 19 + r.data.size();
      accepts = instance->table_base != 0 && in_use + need + 3 <= uint64_t{instance->pages} * s3sim::kPageSize;
    }
    const std::optional<std::vector<ModelRecord>> boot_script = BootTimeScript(*platform_);
    const std::vector<ModelRecord> before = TableRecords(*platform_);
    history_ += "(" + std::to_string(command.signature & 0xFF) + "/" + std::to_string(command.save_type) + ") ";

    const EFI_STATUS status = platform_->SendCommand(command).status;
    const std::vector<ModelRecord> after = TableRecords(*platform_);
    ++(accepts ? tally.accepted : tally.refused);
    if (!accepts) {
      EXPECT_EQ(status, refusal);
      EXPECT_EQ(after, before) << "a refused request changed the table";
      return;
    }
    EXPECT_EQ(status, EFI_SUCCESS);
    if (rewinds) {
      ASSERT_TRUE(boot_script.has_value()) << "back from S3 without a boot-time script in the LockBox";
      EXPECT_EQ(after, Concat(*boot_script, expected)) << "the first record after a resume does not follow the "
                                                           "boot-time script";
    } else {
      EXPECT_EQ(after, Concat(before, expected));
    }
  }

  void Resume() {
    const bool table_saved = s3sim::FindTableLockBox(*platform_).has_value();
    const std::vector<ModelRecord> held = TableRecords(*platform_);
    const s3sim::ResumeReport report = platform_->S3Resume();
    if (!table_saved) {
      ++tally.refused_resumes;
      EXPECT_FALSE(report.ok()) << "a resume without the table's LockBox copy replayed something";
      EXPECT_TRUE(report.replayed.empty());
      return;
    }
    ASSERT_TRUE(report.ok()) << *report.error;
    EXPECT_EQ(s3sim::ModelRecords(report.replayed), held) << "the resume does not replay what the table held";
    ++tally.resumes;
  }

  void CheckAfterStep() {
    const std::optional<s3sim::ScriptInstanceView> smm = s3sim::ReadScriptInstance(*platform_, true);
    table_locked_in_smm_ = smm_current_ && smm && smm->smm_locked && smm->in_smm && smm->table_base != 0 &&
                           s3sim::FindTableLockBox(*platform_).has_value();
    if (table_locked_in_smm_) {
      const std::optional<std::string> disagreement = s3sim::CheckTableAgreement(*platform_);
      EXPECT_FALSE(disagreement.has_value()) << *disagreement;
    }
  }

  std::mt19937_64 random_;
  std::unique_ptr<s3sim::Platform> platform_;
  std::unique_ptr<s3sim_test::BootServicesWatch> boot_services_;
  bool smm_current_ = false;
  size_t violations_seen_ = 0;
  bool table_locked_in_smm_ = false;
  std::string history_;
  int copies_;
};

class EventOrderTest : public testing::TestWithParam<s3sim::ImageKind> {};

TEST_P(EventOrderTest, InvariantsHoldAfterEveryStepOfRandomOrders) {
  std::vector<uint64_t> seeds;
  if (const char* one = std::getenv("RELIABILITY_EVENT_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 0));
  } else {
    for (uint64_t seed = 1; seed <= kSequences; ++seed) seeds.push_back(seed);
  }
  size_t played = 0;
  for (int copies : {1, 2}) {
    for (uint64_t seed : seeds) {
      Sequence sequence(GetParam(), seed, copies);
      sequence.Play();
      ++played;
      if (HasFailure()) {
        ADD_FAILURE() << "failing sequence: " << copies << " copies, seed " << seed << " (RELIABILITY_EVENT_SEED="
                      << seed << "), events: " << sequence.History();
        return;
      }
    }
  }
  RecordProperty("sequences", static_cast<int>(played));
  std::printf("[ reliability ] %s image: %zu event sequences of %d steps (one copy, then two): %llu requests recorded, %llu refused, "
              "%llu resumes replayed, %llu refused for want of a saved table\n",
              s3sim::ImageKindName(GetParam()), played, kStepsPerSequence, (unsigned long long)tally.accepted,
              (unsigned long long)tally.refused, (unsigned long long)tally.resumes,
              (unsigned long long)tally.refused_resumes);
  tally = {};
}

INSTANTIATE_TEST_SUITE_P(BothImages, EventOrderTest, testing::ValuesIn(kBothImages), ImageName);

}  // namespace
}  // namespace reliability
