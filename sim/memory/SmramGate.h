// SPDX-License-Identifier: BSD-2-Clause
// SMRAM as a machine closes it: after SMM ready-to-lock, code that runs outside SMM cannot reach it. The
// gate maps the SMRAM region, and the memory of loaded host modules that stands for SMRAM, no-access
// whenever nothing holds it open; SMM code (module entry, SMIs, SMM notifications, Sx handlers) and the
// platform's own readers (a SmramDebugView) hold it open while they run.
//
//   before Lock:  always open
//   after Lock:   open while held (Hold ... Release, nested), no access otherwise
//
// An access from outside SMM to closed SMRAM faults; the platform's fault handler passes it to OnFault,
// which notes it and opens SMRAM so that the access and what follows it can run. The next Release or
// Lock closes it again, and the note becomes a platform violation then (or when the log is read).
//
// Opening restores each page's own protection (an image's code stays read-execute), taken from the
// process's mappings when the layout changes (AddSpan, Lock, Snapshot); closing is one mprotect per span.
//
// A protection change costs the kernel a step for every page of its range in the page tables. When SMRAM's
// region holds much at the lock (a LockBox copy of a table of megabytes), the gate moves it into shared
// memory (sim/memory/PhysicalMemory.h) and takes its pages out of the page tables before each close, so
// that closing, opening and the counters' watch of a copy cost what was touched since, not what SMRAM holds.
#ifndef SATA_S3_SIM_MEMORY_SMRAM_GATE_H_
#define SATA_S3_SIM_MEMORY_SMRAM_GATE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"

namespace s3sim {

class SmramGate {
 public:
  explicit SmramGate(ViolationLog& log);
  ~SmramGate();
  // The gate of the platform that exists now (one at a time), or nullptr.
  static SmramGate* Current();
  SmramGate(const SmramGate&) = delete;
  SmramGate& operator=(const SmramGate&) = delete;

  // A span of memory that counts as SMRAM (the region itself, a host module's mapping), page-aligned.
  // `region`, when given, is the mapping the span lies in, which the lock may move into shared memory.
  void AddSpan(uint64_t address, uint64_t length, MappedRegion* region = nullptr);
  // Names the memory of a loaded image, so that a note can say which image an instruction belongs to.
  void NameImage(uint64_t address, uint64_t length, std::string name);
  // Takes the protections of every span as they are now (after an image was mapped). Only while open.
  void Snapshot();

  // From now on SMRAM is closed whenever nothing holds it. A region of AddSpan that holds at least
  // kSharedFromPages pages moves into shared memory here (its bytes and protections kept); below that,
  // closing private memory costs less than bringing back, after every close, the pages SMM touches.
  static constexpr uint64_t kSharedFromPages = 256;
  void Lock();
  bool Locked() const { return locked_; }
  // Open for good (the platform is being taken apart: images unmapped, pages given back).
  void Unlock();

  // SMM code (or a platform reader) holds SMRAM open while it runs; the last release closes it again once
  // locked. Inline: every SMI entry and exit takes both, and mostly nothing changes.
  void Hold() {
    if (holds_++ == 0 && !open_) Open();
  }
  void Release() {
    if (--holds_ == 0 && locked_ && !unlocked_) Close();
    DrainNotes();
  }

  // Signal context: true when `address` lies in closed SMRAM. The access is noted (its instruction and
  // kind, from the page-fault error code) and SMRAM opened; the faulting instruction can run again.
  bool OnFault(uint64_t address, uint64_t instruction, uint64_t error_code);
  // Whether the address lies in one of the spans.
  bool Covers(uint64_t address) const;

  // Turns the notes taken in signal context into violations. Every SMI's exit drains, and nearly always
  // there is nothing to drain: that test costs no call.
  void DrainNotes() {
    if (note_count_ != 0 || notes_dropped_ != 0) RecordNotes();
  }

  // Where an instruction lies: "<image name> at offset 0x..", or the host function or file that holds it.
  std::string DescribeCode(uint64_t instruction) const;

 private:
  void RecordNotes();
  struct Run {
    uint64_t start;
    uint64_t end;
    int protection;
  };
  struct Image {
    uint64_t start;
    uint64_t end;
    std::string name;
  };
  struct Note {
    uint64_t address;
    uint64_t instruction;
    uint64_t error_code;
  };
  static constexpr size_t kMaxNotes = 32;

  void Open();
  void Close();

  ViolationLog& log_;
  std::vector<Run> spans_;  // closed with PROT_NONE, one call each
  std::vector<MappedRegion*> regions_;  // the mappings of spans that may move into shared memory
  std::vector<Run> runs_;   // the protections Open restores
  std::vector<Image> images_;
  bool locked_ = false;
  bool unlocked_ = false;
  int holds_ = 0;

  // Written in signal context: plain fields and a fixed array.
  volatile bool open_ = true;
  Note notes_[kMaxNotes] = {};
  volatile size_t note_count_ = 0;
  volatile size_t notes_dropped_ = 0;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_SMRAM_GATE_H_
