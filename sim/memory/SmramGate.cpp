// The SMRAM gate: no-access mappings outside SMM after the lock, each page's own protection restored
// while SMM code or a platform reader holds it open, and notes of every access that found it closed.
#include "sim/memory/SmramGate.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace s3sim {
namespace {

struct Mapping {
  uint64_t start;
  uint64_t end;
  int protection;
};

// The process's mappings, from /proc/self/maps: "start-end rwxp offset dev inode path".
std::vector<Mapping> ProcessMappings() {
  std::ifstream maps("/proc/self/maps");
  if (!maps) {
    throw std::runtime_error("cannot read /proc/self/maps to take the protections of SMRAM");
  }
  std::vector<Mapping> mappings;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string perms;
    fields >> range >> perms;
    const size_t dash = range.find('-');
    if (dash == std::string::npos || perms.size() < 3) continue;
    Mapping mapping{std::strtoull(range.substr(0, dash).c_str(), nullptr, 16),
                    std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16), PROT_NONE};
    if (perms[0] == 'r') mapping.protection |= PROT_READ;
    if (perms[1] == 'w') mapping.protection |= PROT_WRITE;
    if (perms[2] == 'x') mapping.protection |= PROT_EXEC;
    mappings.push_back(mapping);
  }
  return mappings;
}

std::string AccessText(uint64_t error_code) {
  constexpr uint64_t kWrite = 0x2;             // page-fault error code: the access was a write
  constexpr uint64_t kInstructionFetch = 0x10;  // ... an instruction fetch
  if ((error_code & kInstructionFetch) != 0) return "ran code from";
  return (error_code & kWrite) != 0 ? "wrote" : "read";
}

SmramGate* g_current = nullptr;

}  // namespace

SmramGate::SmramGate(ViolationLog& log) : log_(log) {
  if (g_current == nullptr) g_current = this;
}

SmramGate::~SmramGate() {
  Unlock();
  if (g_current == this) g_current = nullptr;
}

SmramGate* SmramGate::Current() { return g_current; }

void SmramGate::AddSpan(uint64_t address, uint64_t length) {
  if (length != 0) spans_.push_back({address, address + length, PROT_NONE});
}

void SmramGate::NameImage(uint64_t address, uint64_t length, std::string name) {
  if (length != 0) images_.push_back({address, address + length, std::move(name)});
}

void SmramGate::Snapshot() {
  if (!open_) {
    throw std::logic_error("the protections of SMRAM can only be taken while it is open");
  }
  const std::vector<Mapping> mappings = ProcessMappings();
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
  locked_ = true;
  if (holds_ == 0) Close();
}

void SmramGate::Unlock() {
  unlocked_ = true;
  if (!open_) Open();
  DrainNotes();
}

// One call per contiguous stretch of runs: the region is one, each host module one more.
void SmramGate::Close() {
  open_ = false;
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
  if (note_count_ < kMaxNotes) {
    notes_[note_count_] = {address, instruction, error_code};
    note_count_ = note_count_ + 1;
  } else {
    notes_dropped_ = notes_dropped_ + 1;
  }
  Open();
  return true;
}

void SmramGate::RecordNotes() {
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
  if (dladdr(reinterpret_cast<void*>(instruction), &info) == 0) return "in no loaded image";
  std::string where = std::string("in ") + (info.dli_fname != nullptr ? info.dli_fname : "an unnamed object");
  if (info.dli_sname != nullptr) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                     &std::free);
    where += std::string(", ") + (status == 0 && demangled ? demangled.get() : info.dli_sname);
  }
  return where;
}

}  // namespace s3sim
