// sata_s3_count: runs requests after SMM ready-to-lock on a platform with one bridge and one AHCI
// controller, for deterministic counts rather than times.
//
//   sata_s3_count --image host|efi [--command ahci|ide|unknown] [--requests N] [--counters]
//
// Under valgrind --tool=callgrind --toggle-collect=SataS3CountMeasuredRequests (scripts/callgrind.sh) the
// instructions of exactly the N requests are collected: the SMM core's dispatch, the buffer guard and the
// module's own work, nothing of the set-up. With --counters (not under valgrind: the counters trap
// accesses with the processor's trap flag) it prints what the platform counted for each request.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "bench/BenchSupport.h"

namespace {

struct Options {
  s3sim::ImageKind image = s3sim::ImageKind::kEfi;
  std::string command = "ahci";
  unsigned long requests = 10;
  bool counters = false;
};

[[noreturn]] void Usage(const char* error) {
  std::fprintf(stderr,
               "sata_s3_count: %s\n"
               "usage: sata_s3_count --image host|efi [--command ahci|ide|unknown] [--requests N] [--counters]\n",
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
      if (options.command != "ahci" && options.command != "ide" && options.command != "unknown") {
        Usage("--command takes ahci, ide or unknown");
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
    } else {
      Usage(("unknown argument " + std::string(arg)).c_str());
    }
  }
  if (!image_given) Usage("--image is required");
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

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  try {
    s3sim::PlatformOptions platform_options;
    auto platform = s3bench::MakeSataPlatform(platform_options);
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
