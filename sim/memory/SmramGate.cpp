// SPDX-License-Identifier: BSD-2-Clause
// The SMRAM gate: no-access mappings outside SMM after the lock, each page's own protection restored
// while SMM code or a platform reader holds it open, and notes of every access that found it closed.
#include "sim/memory/SmramGate.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "sim/memory/PhysicalMemory.h"

namespace s3sim {
namespace {

struct Mapping {
  uint64_t start;
  uint64_t end;
  int protection;
};

// The process's mappings, from /proc/self/maps: "start-end rwxp offset dev inode path". Read whole and
// parsed in place: an image load and the lock each take it, and a sanitizer build has many mappings.
std::vector<Mapping> ProcessMappings() {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("cannot read /proc/self/maps to take the protections of SMRAM");
  }
  std::string text;
  char chunk[1 << 16];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
    if (got < 0) {
      // A signal can interrupt the read before it returns any data; the same chunk is then asked
      // for again.
      if (errno == EINTR) continue;
      close(fd);
      throw std::runtime_error("cannot read /proc/self/maps to take the protections of SMRAM");
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  std::vector<Mapping> mappings;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline ends at the text's end; `at` then passes text.size() and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    const char* line = text.c_str() + at;
    char* next = nullptr;
    const uint64_t start = std::strtoull(line, &next, 16);
    if (*next == '-') {
      const uint64_t stop = std::strtoull(next + 1, &next, 16);
      // Four characters must remain, the space and three permission letters, so next[1] to next[3]
      // stay inside this line. "20000000-22000000 rw-p" gives 0x20000000, 0x22000000 and PROT_READ
      // | PROT_WRITE.
      if (*next == ' ' && text.c_str() + end - next >= 4) {
        Mapping mapping{start, stop, PROT_NONE};
        if (next[1] == 'r') mapping.protection |= PROT_READ;
        if (next[2] == 'w') mapping.protection |= PROT_WRITE;
        if (next[3] == 'x') mapping.protection |= PROT_EXEC;
        mappings.push_back(mapping);
      }
    }
    at = end + 1;
  }
  return mappings;
}

// The kernel's query of one mapping by address (PROCMAP_QUERY on /proc/self/maps, Linux 6.11 on), as its
// interface publishes it: far cheaper than the whole text when only a few spans' mappings are wanted.
struct ProcmapQuery {
  uint64_t size;
  uint64_t query_flags;
  uint64_t query_addr;
  uint64_t vma_start;
  uint64_t vma_end;
  uint64_t vma_flags;
  uint64_t vma_page_size;
  uint64_t vma_offset;
  uint64_t inode;
  uint32_t dev_major;
  uint32_t dev_minor;
  uint32_t vma_name_size;
  uint32_t build_id_size;
  uint64_t vma_name_addr;
  uint64_t build_id_addr;
};
static_assert(sizeof(ProcmapQuery) == 104, "the kernel takes the query's size from its first field");
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr uint64_t kQueryReadable = 0x01;
constexpr uint64_t kQueryWritable = 0x02;
constexpr uint64_t kQueryExecutable = 0x04;
constexpr uint64_t kQueryCoveringOrNext = 0x10;

// The mappings that meet [start, end) of each span, in span order and address order within each, asked
// of the kernel one by one; false (nothing filled) where the kernel has no such query.
bool QueriedMappings(const std::vector<std::pair<uint64_t, uint64_t>>& spans, std::vector<Mapping>& out) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<Mapping> mappings;
  bool answered = true;
  for (const auto& [start, end] : spans) {
    for (uint64_t at = start; at < end && answered;) {
      ProcmapQuery query{};
      query.size = sizeof query;
      query.query_flags = kQueryCoveringOrNext;
      query.query_addr = at;
      if (ioctl(fd, kProcmapQuery, &query) != 0) {
        answered = errno == ENOENT;  // no mapping at or after it; anything else: no such query
        break;
      }
      if (query.vma_start >= end) break;
      Mapping mapping{query.vma_start, query.vma_end, PROT_NONE};
      if ((query.vma_flags & kQueryReadable) != 0) mapping.protection |= PROT_READ;
      if ((query.vma_flags & kQueryWritable) != 0) mapping.protection |= PROT_WRITE;
      if ((query.vma_flags & kQueryExecutable) != 0) mapping.protection |= PROT_EXEC;
      mappings.push_back(mapping);
      at = query.vma_end;
    }
    if (!answered) break;
  }
  close(fd);
  if (answered) out = std::move(mappings);
  return answered;
}

std::string AccessText(uint64_t error_code) {
  constexpr uint64_t kWrite = 0x2;             // page-fault error code: the access was a write
  constexpr uint64_t kInstructionFetch = 0x10;  // ... an instruction fetch
  // Tested first because a fetch leaves the write bit clear and would otherwise be called a read:
  // 0x15 gives "ran code from", 0x7 "wrote", 0x5 "read".
  if ((error_code & kInstructionFetch) != 0) return "ran code from";
  return (error_code & kWrite) != 0 ? "wrote" : "read";
}

SmramGate* g_current = nullptr;

}  // namespace

SmramGate::SmramGate(ViolationLog& log) : log_(log) {
  if (g_current == nullptr) g_current = this;
}

SmramGate::~SmramGate() {
  // Restores the pages and writes pending notes to log_, so the log must outlive the gate.
  Unlock();
  if (g_current == this) g_current = nullptr;
}

SmramGate* SmramGate::Current() { return g_current; }

void SmramGate::AddSpan(uint64_t address, uint64_t length, MappedRegion* region) {
  if (length != 0) spans_.push_back({address, address + length, PROT_NONE});
  if (length != 0 && region != nullptr) regions_.push_back(region);
}

void SmramGate::NameImage(uint64_t address, uint64_t length, std::string name) {
  if (length != 0) images_.push_back({address, address + length, std::move(name)});
}

void SmramGate::Snapshot() {
  if (!open_) {
    throw std::logic_error("the protections of SMRAM can only be taken while it is open");
  }
  std::vector<std::pair<uint64_t, uint64_t>> wanted;
  for (const Run& span : spans_) wanted.emplace_back(span.start, span.end);
  std::vector<Mapping> mappings;
  if (!QueriedMappings(wanted, mappings)) mappings = ProcessMappings();
  std::vector<Run> runs;
  for (const Run& span : spans_) {
    for (const Mapping& mapping : mappings) {
      const uint64_t start = mapping.start > span.start ? mapping.start : span.start;
      const uint64_t end = mapping.end < span.end ? mapping.end : span.end;
      if (start >= end) continue;
      if (!runs.empty() && runs.back().end == start && runs.back().protection == mapping.protection) {
        runs.back().end = end;
      } else {
        runs.push_back({start, end, mapping.protection});
      }
    }
  }
  runs_ = std::move(runs);
}

void SmramGate::Lock() {
  if (locked_ || unlocked_) return;
  Snapshot();
  for (MappedRegion* region : regions_) {
    // The move leaves one protection over the region; Open gives every run its own back.
    if (!region->Shared() && region->ResidentPages() >= kSharedFromPages &&
        region->MoveToSharedMemory(PROT_READ | PROT_WRITE)) {
      Open();
    }
  }
  locked_ = true;
  if (holds_ == 0) Close();
}

void SmramGate::Unlock() {
  // Also stops later Release and Lock calls from closing SMRAM again.
  unlocked_ = true;
  if (!open_) Open();
  DrainNotes();
}

// One call per contiguous stretch of runs: the region is one, each host module one more. The pages of a span
// in shared memory (the region, when it moved at the lock) leave the page tables first, keeping their
// contents: the change then costs what was touched while SMRAM was open, and a page comes back on its next
// touch.
void SmramGate::Close() {
  open_ = false;
  for (const Run& span : spans_) DropPages(span.start, span.end - span.start);
  for (size_t i = 0; i < runs_.size();) {
    size_t j = i + 1;
    while (j < runs_.size() && runs_[j].start == runs_[j - 1].end) ++j;
    mprotect(reinterpret_cast<void*>(runs_[i].start), runs_[j - 1].end - runs_[i].start, PROT_NONE);
    i = j;
  }
}

// Async-signal-safe: OnFault calls it.
void SmramGate::Open() {
  for (const Run& run : runs_) {
    mprotect(reinterpret_cast<void*>(run.start), run.end - run.start, run.protection);
  }
  open_ = true;
}

bool SmramGate::Covers(uint64_t address) const {
  for (const Run& span : spans_) {
    if (address >= span.start && address < span.end) return true;
  }
  return false;
}

bool SmramGate::OnFault(uint64_t address, uint64_t instruction, uint64_t error_code) {
  if (open_ || !Covers(address)) return false;
  // The array is fixed because the interrupted code may be inside the allocator; accesses beyond
  // its 32 entries are only counted.
  if (note_count_ < kMaxNotes) {
    notes_[note_count_] = {address, instruction, error_code};
    note_count_ = note_count_ + 1;
  } else {
    notes_dropped_ = notes_dropped_ + 1;
  }
  // Opens all runs, not just the faulting page, so further accesses go unnoted until the next
  // Close.
  Open();
  return true;
}

void SmramGate::RecordNotes() {
  // Builds strings and grows the log, so it must run outside the signal handler.
  for (size_t i = 0; i < note_count_; ++i) {
    const Note& note = notes_[i];
    log_.Record("code outside SMM " + AccessText(note.error_code) + " SMRAM at " + HexString(note.address) +
                " after SMM ready-to-lock (the instruction at " + HexString(note.instruction) + ", " +
                DescribeCode(note.instruction) + ")");
  }
  if (notes_dropped_ != 0) {
    log_.Record(std::to_string(notes_dropped_) + " more accesses to closed SMRAM from outside SMM were not noted");
  }
  note_count_ = 0;
  notes_dropped_ = 0;
}

std::string SmramGate::DescribeCode(uint64_t instruction) const {
  for (const Image& image : images_) {
    if (instruction >= image.start && instruction < image.end) {
      return image.name + " at offset " + HexString(instruction - image.start);
    }
  }
  Dl_info info{};
  // Zero means that no loaded object contains the address.
  if (dladdr(reinterpret_cast<void*>(instruction), &info) == 0) return "in no loaded image";
  std::string where = std::string("in ") + (info.dli_fname != nullptr ? info.dli_fname : "an unnamed object");
  if (info.dli_sname != nullptr) {
    int status = 0;
    // The demangler returns malloc'ed memory, hence std::free. A plain C name such as "main" does
    // not demangle and is shown as it is.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                     &std::free);
    where += std::string(", ") + (status == 0 && demangled ? demangled.get() : info.dli_sname);
  }
  return where;
}

}  // namespace s3sim
