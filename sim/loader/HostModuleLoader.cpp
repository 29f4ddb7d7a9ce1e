// SPDX-License-Identifier: BSD-2-Clause
// Loads the host build of a module so that every load has globals of its own: the shared object is
// copied to a private temporary file and that copy is dlopen()ed with RTLD_LOCAL (the module links with
// -Bsymbolic, so its references bind to its own copy too). The copy is unloaded and deleted when the
// image is destroyed; until then the module's notifications and handlers may be called.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/loader/ModuleImage.h"
#include "sim/loader/TemporaryFiles.h"

namespace s3sim {

namespace {

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The private copy is removed by its owner on every ordinary path, and by sim/loader/TemporaryFiles.h when the
// process ends early.
void RemoveCopy(const std::string& path) {
  unlink(path.c_str());
  ForgetTemporaryFile(path);
}

// Copies source to a new file named after the template; returns its path.
std::string PrivateCopy(const std::string& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    throw ImageLoadError("host module " + source + " cannot be read");
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string path = TemporaryDirectory() + "/s3sim-module-XXXXXX.so";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  int fd = mkstemps(name.data(), 3);
  if (fd < 0) {
    throw ImageLoadError("cannot create a private copy of host module " + source + ": " + std::strerror(errno));
  }
  path = name.data();
  NoteTemporaryFile(path);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int error = errno;
      close(fd);
      RemoveCopy(path);
      throw ImageLoadError("cannot write the private copy " + path + ": " + std::strerror(error));
    }
    written += static_cast<size_t>(n);
  }
  fchmod(fd, 0700);
  close(fd);
  return path;
}

// The loadable segments of the object loaded from path, page-rounded as they are mapped.
std::vector<ModuleImage::HostRange> LoadedSegments(const std::string& path) {
  struct Search {
    const std::string* path;
    std::vector<ModuleImage::HostRange> ranges;
  } search{&path, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* search = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || *search->path != info->dlpi_name) {
          return 0;
        }
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || segment.p_memsz == 0) {
            continue;
          }
          uint64_t start = (info->dlpi_addr + segment.p_vaddr) & ~uint64_t{0xFFF};
          uint64_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + 0xFFF) & ~uint64_t{0xFFF};
          search->ranges.push_back({start, end - start});
        }
        return 1;
      },
      &search);
  return search.ranges;
}

class HostModule : public ModuleImage {
 public:
  HostModule(std::string source, std::string copy, void* library, ModuleEntryPoint entry)
      : source_(std::move(source)),
        copy_(std::move(copy)),
        library_(library),
        entry_(entry),
        ranges_(LoadedSegments(copy_)) {}
  ~HostModule() override {
    dlclose(library_);
    RemoveCopy(copy_);
  }
  ModuleEntryPoint Entry() const override { return entry_; }
  std::string Describe() const override { return "host module " + source_; }
  uint64_t Base() const override { return 0; }
  uint64_t Size() const override { return 0; }
  std::vector<HostRange> HostRanges() const override { return ranges_; }

 private:
  std::string source_;
  std::string copy_;
  void* library_;
  ModuleEntryPoint entry_;
  std::vector<HostRange> ranges_;
};

}  // namespace

std::unique_ptr<ModuleImage> LoadHostModule(const std::string& shared_object_path) {
  std::string copy = PrivateCopy(shared_object_path);
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    RemoveCopy(copy);
    throw ImageLoadError("host module " + shared_object_path + " cannot be loaded: " +
                         (error != nullptr ? error : "unknown error"));
  }
  void* symbol = dlsym(library, "_ModuleEntryPoint");
  if (symbol == nullptr) {
    dlclose(library);
    RemoveCopy(copy);
    throw ImageLoadError("host module " + shared_object_path + " has no _ModuleEntryPoint");
  }
  return std::make_unique<HostModule>(shared_object_path, std::move(copy), library,
                                      reinterpret_cast<ModuleEntryPoint>(symbol));
}

}  // namespace s3sim
