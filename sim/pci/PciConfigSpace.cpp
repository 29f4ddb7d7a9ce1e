// SPDX-License-Identifier: BSD-2-Clause
// The PCI Express window and the functions behind it.
//
// The window is 256 buses x 1 MiB. A memfd filled with 0xFF (a few buses of absent functions) is mapped
// privately over and over, read-only, so every function of every bus reads all ones while the host holds
// the one image: 4 MiB mapped 64 times, or 16 MiB mapped 16 times in a process that builds many platforms
// (see Window below). The image is filled by writes into the file rather than through a mapping, so its
// pages are never faulted in one by one. Its size weighs the fill against the mappings: areas for the
// kernel to walk wherever the window is protected as a whole, which the access trap does once per run or
// per input, not per request.
//
// The window is mapped once per process, by the first configuration space, and kept: a harness that
// builds a platform per input would otherwise map and unmap it every time. Only one configuration space
// exists at a time, and each leaves the window as it found it (every function absent): what it attached
// is mapped back to the absent-function image when it goes.
//
// A function that is attached gets a page of its own in a second memfd, mapped twice: read-only over its
// place in the window, which is what firmware sees, and writable somewhere else, through which the
// platform reads and writes it (Read, Write, SetByDevice, Attach and PowerLoss), so that the platform's own
// accesses never touch the window, which may be closed under the access trap. The window itself never
// becomes writable, so firmware that stored into it directly would fault instead of bypassing the device
// model.
#include "sim/pci/PciConfigSpace.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sim/pci/PciDeviceModels.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"

namespace s3sim {
namespace {

constexpr uint64_t kBusWindowSize = 1ull << 20;
constexpr unsigned kBusCount = 256;
static_assert(kBusWindowSize * kBusCount == kPciExpressSize, "the window is 256 buses of 1 MiB each");
static_assert(kPciConfigSize == kPageSize, "one function's configuration space is one page, copied on write alone");

[[noreturn, gnu::noinline]] void ThrowNoSuchLocation(PciLocation at) {
  throw std::out_of_range("PCI location " + at.ToString() + " cannot exist (device <= 0x1f, function <= 7)");
}

[[noreturn, gnu::noinline]] void ThrowOutsideFunction(PciLocation at, uint32_t offset, unsigned bytes) {
  throw std::out_of_range("configuration access of " + std::to_string(bytes) + " bytes at " + HexString(offset) +
                          " of " + at.ToString() + " leaves the function's 4 KiB");
}

// Every configuration access passes these checks, so the messages are built out of line.
inline void CheckLocation(PciLocation at) {
  if (at.device > kPciMaxDevice || at.function > kPciMaxFunction) ThrowNoSuchLocation(at);
}

inline void CheckAccess(PciLocation at, uint32_t offset, unsigned bytes) {
  CheckLocation(at);
  if (bytes == 0 || bytes > 8 || offset > kPciConfigSize || bytes > kPciConfigSize - offset) {
    ThrowOutsideFunction(at, offset, bytes);
  }
}

// The order of PciLocation (bus, then device, then function) as one integer compare.
struct LocationOrder {
  static uint32_t Key(PciLocation at) { return uint32_t{at.bus} << 16 | uint32_t{at.device} << 8 | at.function; }
  bool operator()(PciLocation a, PciLocation b) const { return Key(a) < Key(b); }
};

std::error_code LastError() { return {errno, std::generic_category()}; }

void PlaceRegisters(PciFunctionModel& model, std::span<const PciRegisterSpec> registers) {
  for (const PciRegisterSpec& reg : registers) {
    for (unsigned i = 0; i < reg.width; ++i) {
      const unsigned shift = 8 * i;
      model.reset[reg.offset + i] = static_cast<uint8_t>(reg.reset >> shift);
      model.writable[reg.offset + i] = static_cast<uint8_t>(reg.writable >> shift);
      model.write_one_to_clear[reg.offset + i] = static_cast<uint8_t>(reg.write_one_to_clear >> shift);
    }
  }
}

}  // namespace

std::string PciLocation::ToString() const {
  char text[16];
  snprintf(text, sizeof text, "%02x:%02x.%x", bus, device, function);
  return text;
}

const char* PciDeviceKindName(PciDeviceKind kind) {
  switch (kind) {
    case PciDeviceKind::kBridge: return "bridge";
    case PciDeviceKind::kAhci: return "ahci";
    case PciDeviceKind::kIde: return "ide";
    case PciDeviceKind::kPlain: return "plain";
  }
  return "unknown";
}

std::optional<PciDeviceKind> PciDeviceKindFromName(std::string_view name) {
  for (PciDeviceKind kind : {PciDeviceKind::kBridge, PciDeviceKind::kAhci, PciDeviceKind::kIde, PciDeviceKind::kPlain}) {
    if (name == PciDeviceKindName(kind)) return kind;
  }
  return std::nullopt;
}

std::span<const PciRegisterSpec> PciNamedRegisters(PciDeviceKind kind) {
  switch (kind) {
    case PciDeviceKind::kBridge: return pci::BridgeRegisters();
    case PciDeviceKind::kAhci: return pci::AhciRegisters();
    case PciDeviceKind::kIde: return pci::IdeRegisters();
    case PciDeviceKind::kPlain: return pci::PlainRegisters();
  }
  return {};
}

PciFunctionModel MakePciFunctionModel(PciDeviceKind kind) {
  PciFunctionModel model;
  model.kind = kind;
  if (kind == PciDeviceKind::kPlain) model.writable.fill(0xFF);
  PlaceRegisters(model, PciNamedRegisters(kind));
  return model;
}

struct PciConfigSpace::Impl {
  int function_fd = -1;  // one page per attached function, in the order they were attached
  // An attached function: its model and the platform's writable view of its page, found with one lookup
  // by every configuration write.
  struct Function {
    PciFunctionModel model;
    uint8_t* page = nullptr;
  };
  std::map<PciLocation, Function, LocationOrder> functions;
  std::map<PciLocation, uint8_t*, LocationOrder> writable;  // every page mapped, for the page count and unmapping

  // The firmware's view of a function: its page in the window.
  static uint8_t* Page(PciLocation at) {
    return Phys<uint8_t>(kPciExpressBase + WindowAddress(at, 0));
  }

  // Gives an attached function its page: a new page of function_fd, mapped writable for the platform and
  // read-only over the function's place in the window.
  uint8_t* MapFunctionPage(PciLocation at) {
    const off_t offset = static_cast<off_t>(writable.size() * kPciConfigSize);
    if (ftruncate(function_fd, offset + static_cast<off_t>(kPciConfigSize)) != 0) {
      throw std::system_error(LastError(), "growing the PCI Express function pages");
    }
    void* view = mmap(nullptr, kPciConfigSize, PROT_READ | PROT_WRITE, MAP_SHARED, function_fd, offset);
    if (view == MAP_FAILED) {
      throw std::system_error(LastError(), "mapping the platform's view of " + at.ToString());
    }
    if (mmap(Page(at), kPciConfigSize, PROT_READ, MAP_SHARED | MAP_FIXED, function_fd, offset) == MAP_FAILED) {
      const std::error_code error = LastError();
      munmap(view, kPciConfigSize);
      throw std::system_error(error, "mapping " + at.ToString() + " into the PCI Express window");
    }
    uint8_t* page = static_cast<uint8_t*>(view);
    writable.emplace(at, page);
    SetPageReadAlias(AddressOf(Page(at)), page);
    return page;
  }

  // Stores a whole page image of an attached function.
  void StorePage(PciLocation at, const std::array<uint8_t, kPciConfigSize>& bytes) {
    std::memcpy(writable.at(at), bytes.data(), bytes.size());
  }

  Function* Find(PciLocation at) {
    auto it = functions.find(at);
    return it == functions.end() ? nullptr : &it->second;
  }
  const Function* Find(PciLocation at) const {
    auto it = functions.find(at);
    return it == functions.end() ? nullptr : &it->second;
  }
};

namespace {

// The absent-function image (all ones) of a size, filled by writes into its memfd.
int MakeAbsentImage(uint64_t size) {
  const int fd = memfd_create("pci-express-absent-functions", MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(LastError(), "memfd_create for the PCI Express window");
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const std::error_code error = LastError();
    close(fd);
    throw std::system_error(error, "sizing the PCI Express absent-function image");
  }
  std::vector<uint8_t> ones(kBusWindowSize, 0xFF);
  for (uint64_t filled = 0; filled < size;) {
    const ssize_t wrote = pwrite(fd, ones.data(), ones.size(), static_cast<off_t>(filled));
    if (wrote <= 0) {
      const std::error_code error = wrote < 0 ? LastError() : std::make_error_code(std::errc::no_space_on_device);
      close(fd);
      throw std::system_error(error, "filling the PCI Express absent-function image");
    }
    filled += static_cast<uint64_t>(wrote);
  }
  return fd;
}

// What every absent function's page holds, for reads of the window that must not touch it (the access
// trap's, while the window is closed): see SetReadAliasRange.
const uint8_t* AbsentPage() {
  static const std::array<uint8_t, kPciConfigSize> page = [] {
    std::array<uint8_t, kPciConfigSize> ones;
    ones.fill(0xFF);
    return ones;
  }();
  return page.data();
}

// The window with every function absent, kept for the process. The first configuration spaces map it
// with the small image, so that a process that builds one platform (s3sim) pays the smallest fill; a
// process that goes on building them (a test program, a fuzz harness with a platform per input) maps it
// again at its kLargeImageFrom-th with the large one: one more fill, about 5 ms, for a quarter of the
// areas, which every protection change of the whole window walks (the access trap closing and opening
// it: about 45 us instead of 160 us).
class Window {
 public:
  static constexpr uint64_t kSmallImageSize = 4 * kBusWindowSize;
  static constexpr uint64_t kLargeImageSize = 16 * kBusWindowSize;
  static constexpr unsigned kLargeImageFrom = 4;
  static_assert(kPciExpressSize % kLargeImageSize == 0 && kLargeImageSize % kSmallImageSize == 0,
                "the window is a whole number of absent-function images of either size");

  // Mapped (again, with the large image) as a new configuration space needs it. Only while no space
  // exists: no function is attached, so the window is the image alone. A failure throws and leaves the
  // window as it was.
  void Prepare() {
    ++spaces_;
    const uint64_t wanted = spaces_ >= kLargeImageFrom ? kLargeImageSize : kSmallImageSize;
    // Every page absent: the read aliases say so again (no page of an earlier space stays in them).
    if (image_size_ == wanted) {
      SetReadAliasRange(kPciExpressBase, kPciExpressSize, AbsentPage());
      return;
    }
    const int fd = MakeAbsentImage(wanted);
    // The first mapping may not replace anything the host has there; a later one replaces the window.
    const int placement = image_size_ == 0 ? MAP_FIXED_NOREPLACE : MAP_FIXED;
    for (uint64_t done = 0; done < kPciExpressSize; done += wanted) {
      const uint64_t at = kPciExpressBase + done;
      void* want = Phys<void>(at);
      void* got = mmap(want, wanted, PROT_READ, MAP_PRIVATE | placement, fd, 0);
      if (got != want) {
        const std::error_code error = got == MAP_FAILED ? LastError() : std::make_error_code(std::errc::file_exists);
        if (got != MAP_FAILED) munmap(got, wanted);  // a kernel that took the address as a hint
        if (image_size_ == 0) {
          if (done > 0) munmap(Phys<void>(kPciExpressBase), done);
          close(fd);
          throw std::system_error(error, "mapping the PCI Express window at " + HexString(at) + " (address taken?)");
        }
        // Never seen (the addresses are the window's own): part of the window maps one image and part
        // the other, which the pages put back later would not match.
        std::perror("mapping the PCI Express window with its larger absent-function image");
        std::abort();
      }
    }
    if (image_fd_ >= 0) close(image_fd_);
    image_fd_ = fd;
    image_size_ = wanted;
    SetReadAliasRange(kPciExpressBase, kPciExpressSize, AbsentPage());
  }

  // Puts the image back over one function's page: the image's page for that place, read-only, as
  // Prepare mapped it (the kernel joins it to the mapping around it again).
  bool MapAbsentPage(uint8_t* page) const {
    const uint64_t offset = (AddressOf(page) - kPciExpressBase) % image_size_;
    return mmap(page, kPciConfigSize, PROT_READ, MAP_PRIVATE | MAP_FIXED, image_fd_, static_cast<off_t>(offset)) !=
           MAP_FAILED;
  }

 private:
  int image_fd_ = -1;
  uint64_t image_size_ = 0;  // 0 while unmapped
  unsigned spaces_ = 0;
};

Window& TheWindow() {
  static Window window;
  return window;
}

bool g_config_space_exists = false;

}  // namespace

PciConfigSpace::PciConfigSpace() {
  if (g_config_space_exists) {
    throw std::logic_error("only one PCI Express configuration space can exist at a time (the window sits at a "
                           "fixed address)");
  }
  TheWindow().Prepare();
  auto impl = std::make_unique<Impl>();
  impl->function_fd = memfd_create("pci-express-functions", MFD_CLOEXEC);
  if (impl->function_fd < 0) {
    throw std::system_error(LastError(), "memfd_create for the PCI Express function pages");
  }
  impl_ = std::move(impl);
  g_config_space_exists = true;
}

// Every function attached goes absent again, so the next configuration space starts from an empty bus.
PciConfigSpace::~PciConfigSpace() {
  for (const auto& [at, page] : impl_->writable) {
    ClearPageReadAlias(AddressOf(Impl::Page(at)));
    if (!TheWindow().MapAbsentPage(Impl::Page(at))) {
      // Never seen (the address is the window's own): the function's page cannot stay behind for the
      // next platform to find, so the process stops rather than run on a bus that is not empty.
      std::perror("restoring an absent function in the PCI Express window");
      std::abort();
    }
    munmap(page, kPciConfigSize);
  }
  close(impl_->function_fd);
  g_config_space_exists = false;
}

void PciConfigSpace::Attach(PciLocation at, PciDeviceKind kind) { Attach(at, MakePciFunctionModel(kind)); }

void PciConfigSpace::Attach(PciLocation at, PciFunctionModel model, std::span<const uint8_t> state) {
  CheckLocation(at);
  if (impl_->functions.contains(at)) {
    throw std::invalid_argument("PCI location " + at.ToString() + " already holds a " +
                                PciDeviceKindName(impl_->functions.at(at).model.kind));
  }
  if (state.size() > kPciConfigSize) {
    throw std::invalid_argument("the state of " + at.ToString() + " is larger than its 4 KiB configuration space");
  }
  uint8_t* page = impl_->MapFunctionPage(at);
  std::memcpy(page, model.reset.data(), model.reset.size());
  for (size_t i = 0; i < state.size(); ++i) page[i] = PciHeldByte(model, i, state[i]);
  impl_->functions.emplace(at, Impl::Function{std::move(model), page});
}

bool PciConfigSpace::Present(PciLocation at) const { return impl_->functions.contains(at); }

std::optional<PciDeviceKind> PciConfigSpace::KindAt(PciLocation at) const {
  auto it = impl_->functions.find(at);
  if (it == impl_->functions.end()) return std::nullopt;
  return it->second.model.kind;
}

std::vector<PciLocation> PciConfigSpace::Locations() const {
  std::vector<PciLocation> out;
  out.reserve(impl_->functions.size());
  for (const auto& [at, function] : impl_->functions) out.push_back(at);
  return out;
}

// Per byte, as a PCI function takes a configuration write: writable bits take the new value, a one in a
// write-one-to-clear bit clears it, every other bit keeps what it held.
void PciConfigSpace::Write(PciLocation at, uint32_t offset, unsigned bytes, uint64_t value) {
  CheckAccess(at, offset, bytes);
  Impl::Function* function = impl_->Find(at);
  if (function == nullptr) return;  // nothing answers: the write is dropped
  const PciFunctionModel* model = &function->model;
  uint8_t* page = function->page;
  for (unsigned i = 0; i < bytes; ++i) {
    const uint32_t index = offset + i;
    const uint8_t in = static_cast<uint8_t>(value >> (8 * i));
    const uint8_t writable = model->writable[index];
    const uint8_t clear = model->write_one_to_clear[index];
    uint8_t byte = static_cast<uint8_t>((page[index] & ~writable) | (in & writable));
    byte = static_cast<uint8_t>(byte & ~(in & clear));
    page[index] = byte;
  }
}

uint64_t PciConfigSpace::Read(PciLocation at, uint32_t offset, unsigned bytes) const {
  CheckAccess(at, offset, bytes);
  const Impl::Function* function = impl_->Find(at);
  if (function == nullptr) return bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;  // nothing answers
  const uint8_t* page = function->page;
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(page[offset + i]) << (8 * i);
  return value;
}

void PciConfigSpace::SetByDevice(PciLocation at, uint32_t offset, unsigned bytes, uint64_t bits) {
  CheckAccess(at, offset, bytes);
  Impl::Function* function = impl_->Find(at);
  if (function == nullptr) return;
  uint8_t* page = function->page;
  for (unsigned i = 0; i < bytes; ++i) page[offset + i] |= static_cast<uint8_t>(bits >> (8 * i));
}

bool PciConfigSpace::InWindow(uint64_t address, uint64_t length) {
  return address >= kPciExpressBase && length <= kPciExpressSize &&
         address - kPciExpressBase <= kPciExpressSize - length;
}

bool PciConfigSpace::WriteWindow(uint64_t address, unsigned bytes, uint64_t value) {
  if (bytes == 0 || bytes > 8 || !InWindow(address, bytes)) return false;
  unsigned done = 0;
  while (done < bytes) {
    const uint64_t offset_in_window = address + done - kPciExpressBase;
    const PciLocation at{static_cast<uint8_t>(offset_in_window >> 20),
                         static_cast<uint8_t>((offset_in_window >> 15) & 0x1F),
                         static_cast<uint8_t>((offset_in_window >> 12) & 0x7)};
    const uint32_t offset = static_cast<uint32_t>(offset_in_window & 0xFFF);
    const unsigned chunk = std::min<unsigned>(bytes - done, static_cast<unsigned>(kPciConfigSize - offset));
    Write(at, offset, chunk, value >> (8 * done));
    done += chunk;
  }
  return true;
}

std::optional<std::string> CheckConfigAccess(const ConfigAccess& access, std::string_view by) {
  const bool width = access.bytes == 1 || access.bytes == 2 || access.bytes == 4;
  if (width && access.address % access.bytes == 0) return std::nullopt;
  std::string what = std::string("a ") + std::to_string(access.bytes) + "-byte configuration " +
                     (access.write ? "write" : "read");
  if (PciConfigSpace::InWindow(access.address, 1)) {
    const uint64_t offset = access.address - kPciExpressBase;
    const PciLocation at{static_cast<uint8_t>(offset >> 20), static_cast<uint8_t>((offset >> 15) & 0x1F),
                         static_cast<uint8_t>((offset >> 12) & 0x7)};
    what += " at register " + HexString(offset & 0xFFF) + " of " + at.ToString();
  }
  what += " (window address " + HexString(access.address) + ")";
  if (!by.empty()) what += " by " + std::string(by);
  if (!width) return what + " is not one configuration cycle: the window takes 1, 2 or 4 bytes at a time";
  return what + " is not naturally aligned" +
         (access.address / 4 != (access.address + access.bytes - 1) / 4 ? " and crosses a dword boundary" : "");
}

void PciConfigSpace::PowerLoss() {
  for (const auto& [at, function] : impl_->functions) impl_->StorePage(at, function.model.reset);
}

uint64_t PciConfigSpace::WindowAddress(PciLocation at, uint32_t offset) {
  return (static_cast<uint64_t>(at.bus) << 20) | (static_cast<uint64_t>(at.device & 0x1F) << 15) |
         (static_cast<uint64_t>(at.function & 0x7) << 12) | (offset & 0xFFF);
}

}  // namespace s3sim
