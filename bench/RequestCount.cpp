// SPDX-License-Identifier: BSD-2-Clause
// sata_s3_count: runs requests after SMM ready-to-lock on a platform with one bridge and one AHCI
// controller, for deterministic counts rather than times.
//
//   sata_s3_count --image host|efi [--command ahci|ide|unknown|floor|floor-minimal] [--requests N] [--counters]
//   sata_s3_count --image host|efi --resume [--requests N]
//   sata_s3_count --footprint
//
// Under valgrind --tool=callgrind --toggle-collect=SataS3CountMeasuredRequests (scripts/callgrind.sh) the
// instructions of exactly the N requests are collected: the SMM core's dispatch, the buffer guard and the
// module's own work, nothing of the set-up. --command floor runs the request's conforming floor
// (bench/ConformingFloor.h) N times instead (SataS3CountMeasuredFloor). With --counters (not under valgrind: the counters trap
// accesses with the processor's trap flag) it prints what the platform counted for each request.
//
// With --resume the table is filled after exit boot services until it takes no more, and the N measured
// calls are whole resumes (SataS3CountMeasuredResumes): the LockBox walk, the in-place restores and the
// replay, with the report each one returns and frees. It prints the records each resume replayed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "bench/BenchSupport.h"
#include "bench/ConformingFloor.h"
#include "bench/SmramFootprint.h"

namespace {

struct Options {
  s3sim::ImageKind image = s3sim::ImageKind::kEfi;
  std::string command = "ahci";
  unsigned long requests = 10;
  bool counters = false;
  bool resume = false;
};

[[noreturn]] void Usage(const char* error) {
  std::fprintf(stderr,
               "sata_s3_count: %s\n"
               "usage: sata_s3_count --image host|efi [--command ahci|ide|unknown|floor|floor-minimal] [--requests N] [--counters]\n"
               "       sata_s3_count --image host|efi --resume [--requests N]\n"
               "       sata_s3_count --footprint\n",
               error);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options options;
  bool image_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) Usage(("no value after " + std::string(arg)).c_str());
      return argv[++i];
    };
    if (arg == "--image") {
      std::string_view v = value();
      if (v == "host") {
        options.image = s3sim::ImageKind::kHost;
      } else if (v == "efi") {
        options.image = s3sim::ImageKind::kEfi;
      } else {
        Usage("--image takes host or efi");
      }
      image_given = true;
    } else if (arg == "--command") {
      options.command = std::string(value());
      if (options.command != "ahci" && options.command != "ide" && options.command != "unknown" &&
          options.command != "floor" && options.command != "floor-minimal") {
        Usage("--command takes ahci, ide, unknown, floor or floor-minimal");
      }
    } else if (arg == "--requests") {
      std::string v(value());
      char* end = nullptr;
      options.requests = std::strtoul(v.c_str(), &end, 10);
      // After the lock the table's room takes about 290 "AHCI" requests; more would be refused.
      if (end == v.c_str() || *end != '\0' || options.requests == 0 || options.requests > 100) {
        Usage("--requests takes 1 to 100");
      }
    } else if (arg == "--counters") {
      options.counters = true;
    } else if (arg == "--resume") {
      options.resume = true;
    } else {
      Usage(("unknown argument " + std::string(arg)).c_str());
    }
  }
  if (!image_given) Usage("--image is required");
  if (options.resume && options.counters) Usage("--counters counts requests, not resumes");
  if (options.command.starts_with("floor") && options.counters) Usage("--counters counts requests, not the floor");
  return options;
}

}  // namespace

// The measured part, kept out of line under a plain name so that callgrind can collect it alone.
extern "C" __attribute__((noinline)) EFI_STATUS SataS3CountMeasuredRequests(s3bench::PlacedMessage* message,
                                                                         unsigned long requests) {
  EFI_STATUS failed = EFI_SUCCESS;
  for (unsigned long i = 0; i < requests; ++i) {
    failed |= message->Deliver();
  }
  return failed;
}

// The same for runs of the conforming floor.
extern "C" __attribute__((noinline)) void SataS3CountMeasuredFloor(s3bench::ConformingFloor* floor,
                                                                  unsigned long runs, bool minimal) {
  for (unsigned long i = 0; i < runs; ++i) minimal ? floor->RunMinimal() : floor->Run();
}

// The same for whole resumes; the records the last one replayed, or -1 when one failed.
extern "C" __attribute__((noinline)) long SataS3CountMeasuredResumes(s3sim::Platform* platform,
                                                                    unsigned long resumes) {
  long replayed = 0;
  for (unsigned long i = 0; i < resumes; ++i) {
    const s3sim::ResumeReport report = platform->S3Resume();
    replayed = report.ok() ? static_cast<long>(report.replayed.size()) : -1;
  }
  return replayed;
}

namespace {

int CountResumes(const Options& options) {
  std::string error;
  auto platform = s3bench::FullTablePlatform(options.image, error);
  if (!platform) {
    std::fprintf(stderr, "sata_s3_count: %s\n", error.c_str());
    return 1;
  }
  const long replayed = SataS3CountMeasuredResumes(platform.get(), options.requests);
  if (replayed < 0) {
    std::fprintf(stderr, "sata_s3_count: the resume failed: %s\n", platform->S3Resume().error->c_str());
    return 1;
  }
  std::printf("%s resume: %lu resumes, %ld records replayed each\n", s3sim::ImageKindName(options.image),
              options.requests, replayed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--footprint") {
    try {
      return s3bench::PrintSmramFootprint();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "sata_s3_count: %s\n", error.what());
      return 1;
    }
  }
  const Options options = Parse(argc, argv);
  try {
    if (options.resume) return CountResumes(options);
    // SMRAM stays open after the lock, as in every benchmark (bench/BenchSupport.h): the instructions
    // counted are the SMM core's, the guard's and the module's, not the gate's mprotect calls, which stand
    // for what the processor does on SMI entry and exit at no cost in instructions.
    auto platform = s3bench::MakeSataPlatform(s3bench::BenchPlatformOptions());
    if (platform->LoadModule(options.image) != EFI_SUCCESS) {
      std::fprintf(stderr, "sata_s3_count: the driver's entry failed\n");
      return 1;
    }
    s3sim::SmiRequest boot_time;
    boot_time.data = s3bench::AhciCommandBytes();
    platform->Communicate(boot_time);
    s3bench::LockPlatform(*platform);

    // "IDE0" reads its table at the bridge location, so the bridge answers every read.
    std::vector<uint8_t> bytes = options.command == "unknown" ? s3bench::UnknownCommandBytes()
                                                              : s3bench::AhciCommandBytes();
    if (options.command == "ide") {
      std::memcpy(bytes.data(), &s3sim::kSignatureIde0, 4);
    }
    if (options.command == "floor" || options.command == "floor-minimal") {
      s3bench::ConformingFloor floor(*platform);
      const bool minimal = options.command == "floor-minimal";
      SataS3CountMeasuredFloor(&floor, options.requests, minimal);
      std::printf("%s %s: %lu runs\n", s3sim::ImageKindName(options.image), options.command.c_str(), options.requests);
      return 0;
    }
    s3bench::PlacedMessage message(*platform, gSataS3SaveSmiHandlerGuid, bytes);
    const uint64_t room_before = s3bench::RoomLeft(*platform);

    EFI_STATUS failed = EFI_SUCCESS;
    if (options.counters) {
      platform->EnableSmiCounters(true);
      for (unsigned long i = 0; i < options.requests; ++i) {
        failed |= message.Deliver();
        std::printf("request %lu: %s\n", i + 1, s3sim::FormatSmiCounts(*platform->LastSmiCounts()).c_str());
      }
    } else {
      failed = SataS3CountMeasuredRequests(&message, options.requests);
    }
    const uint64_t used = room_before - s3bench::RoomLeft(*platform);
    std::printf("%s %s: %lu requests, status %s, %llu table bytes used\n", s3sim::ImageKindName(options.image),
                options.command.c_str(), options.requests, failed == EFI_SUCCESS ? "success" : "error",
                static_cast<unsigned long long>(used));
    return failed == EFI_SUCCESS ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sata_s3_count: %s\n", error.what());
    return 1;
  }
}
