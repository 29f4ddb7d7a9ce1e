// SPDX-License-Identifier: BSD-2-Clause
// Counts the instructions that touch chosen memory ranges while a request runs, for checks that a
// capture reads the PCI Express window exactly as often as its tables say and that a handler reads each
// byte of its communication buffer once.
//
// The window and the communication area are plain memory that firmware reads with ordinary loads, so the
// count needs a trap: while armed, every watched page is PROT_NONE, and a load or store that touches one
// faults (SIGSEGV). A plain move between memory and a register (MOV, MOVZX, MOVSX, the legacy SSE moves;
// sim/probe/AccessBytes.h decodes them) is then run by the handler itself: it reads or writes the bytes
// through the process's own memory file, which reaches pages whatever their protection, sets the
// register and moves the interrupted context past the instruction, so the pages stay closed:
//
//   load --SIGSEGV--> decode, read the bytes, set the register, skip the instruction --> count, go on
//
// Anything else (a string instruction, a read-modify-write, an operand that leaves the watched ranges or
// a store where the range is read-only) is stepped: the handler opens the page with its normal
// protection and sets the trap flag, so the processor runs the one instruction and then traps
// (SIGTRAP), where the page is closed again and the access counted:
//
//   load --SIGSEGV--> open page, set TF --> load runs --SIGTRAP--> count, close page, clear TF --> go on
//
// Either way the access is counted and reported alike. An instruction that touches two watched pages
// counts once. A string instruction (rep movs) traps after every iteration and counts once per element.
// Only one trap may be armed at a time; faults outside the watched ranges are passed on to the handler
// that was installed before Arm.
#ifndef SATA_S3_SIM_MEMORY_ACCESS_TRAP_H_
#define SATA_S3_SIM_MEMORY_ACCESS_TRAP_H_

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace s3sim {

class AccessTrap {
 public:
  // Called in the SIGTRAP handler after each counted access (signal context: async-signal-safe work
  // only, e.g. stores and mprotect). `fault_address` is the first watched address the instruction
  // touched. Every watched page is PROT_NONE again by the time it is called.
  using AfterAccess = void (*)(void* context, uint64_t fault_address);

  // The same moment, with what the counted instruction was: where it started and where the processor
  // went next (for a load or a store, the next instruction, so the two give its length), and whether any
  // of its faults was a write. Called after AfterAccess, under the same rules.
  //
  // For a write, the bytes from fault_address on as they were before the instruction and as it left
  // them, as far as they lie in the pages it opened (at most kCapturedBytes, the widest store a compiler
  // emits for a copy): a caller can tell bytes the store changed from bytes it wrote again unchanged.
  static constexpr size_t kCapturedBytes = 32;
  struct Access {
    uint64_t fault_address = 0;
    uint64_t instruction = 0;
    uint64_t next_instruction = 0;
    bool write = false;
    size_t captured = 0;  // bytes held in before and after; 0 for a read
    uint8_t before[kCapturedBytes] = {};
    uint8_t after[kCapturedBytes] = {};
  };
  using AfterInstruction = void (*)(void* context, const Access& access);

  // One memory operand of a counted instruction as the trap decoded it, emulated or stepped: where it
  // begins, its bytes, whether it was written. Reported for plain moves (the instructions the trap can
  // run itself), whichever way they ran; other instructions are reported with width 0.
  struct DecodedAccess {
    uint64_t address = 0;
    unsigned width = 0;
    bool write = false;
    bool emulated = false;
  };
  using AfterDecoded = void (*)(void* context, const DecodedAccess& access);

  // What the processor was about to run when a counted instruction first faulted: its bytes (up to the
  // longest x86 instruction, fewer where the code's mapping ends) and the general registers in the
  // kernel's signal-frame order (gregs of ucontext_t, REG_R8 ... REG_CR2). With these sim/probe/AccessBytes.h
  // tells the exact bytes the instruction touched, whatever its width.
  static constexpr size_t kRegisterCount = 23;
  static constexpr size_t kMaxInstructionLength = 15;
  struct Detail {
    uint64_t fault_address = 0;
    uint64_t registers[kRegisterCount] = {};
    uint8_t code[kMaxInstructionLength] = {};
    uint8_t code_length = 0;
    uint64_t next_instruction = 0;  // where the processor went after the step
    bool write = false;
    DecodedAccess decoded;  // as reported to AfterDecoded
  };


  AccessTrap() = default;
  ~AccessTrap();
  AccessTrap(const AccessTrap&) = delete;
  AccessTrap& operator=(const AccessTrap&) = delete;

  // Watches [address, address + length), page-rounded; `protection` is what the pages hold when not
  // armed and while one access to them runs (PROT_READ for the window, PROT_READ | PROT_WRITE for
  // writable memory). On an armed trap the pages close at once.
  void Watch(uint64_t address, uint64_t length, int protection);
  // Stops watching a range given to Watch with the same bounds; on an armed trap its pages get their
  // protection back. A trap can so stay armed over a fixed range (the window) for a whole run while
  // ranges that move (the LockBox copies, the message) are watched for one request at a time.
  void Unwatch(uint64_t address, uint64_t length);
  void SetAfterAccess(AfterAccess callback, void* context);
  void SetAfterInstruction(AfterInstruction callback, void* context);
  // Called after each counted access with its decoded operand (signal context, as AfterAccess), before
  // AfterAccess and AfterInstruction.
  void SetAfterDecoded(AfterDecoded callback, void* context);
  // Keeps a Detail for each recorded access from the next Arm on (only before Arm).
  void KeepDetails(bool keep);
  // Whether plain moves are run in the fault handler (the default) or stepped like every other
  // instruction (only before Arm). Both count and report the same accesses.
  void SetEmulation(bool emulate);

  // Installs the handlers and closes every watched page; Disarm reopens them and puts the earlier
  // handlers back. Arm clears the counts. Throws std::logic_error when another trap is armed and
  // std::system_error when a page cannot be protected.
  void Arm();
  void Disarm();
  bool Armed() const { return armed_; }
  // Forgets the accesses counted so far (also done by Arm).
  void Clear() {
    count_ = 0;
    emulated_ = 0;
  }
  // While paused an armed trap still runs every access to its pages (the code between two requests),
  // but counts, records and reports none of them. Arm starts counting; Resume counts again.
  void Pause() { counting_ = false; }
  void Resume() { counting_ = true; }

  // Accesses counted since Arm, in order, by the first watched address each touched. At most
  // kMaxRecorded are kept; Count goes on counting past that.
  static constexpr size_t kMaxRecorded = 4096;
  size_t Count() const { return count_; }
  std::span<const uint64_t> Addresses() const { return {addresses_, count_ < kMaxRecorded ? count_ : kMaxRecorded}; }
  // With KeepDetails, one Detail per recorded access, in the same order as Addresses.
  std::span<const Detail> Details() const {
    return {details_.get(), details_ == nullptr ? 0 : Addresses().size()};
  }
  // Accesses whose first watched address lay in [address, address + length).
  size_t CountIn(uint64_t address, uint64_t length) const;
  // Of the counted accesses since Arm, how many the handler ran itself and how many were stepped.
  size_t Emulated() const { return emulated_; }
  size_t Stepped() const { return count_ - emulated_; }

 private:
  struct Range {
    uint64_t start;  // page-aligned
    uint64_t end;    // page-aligned, exclusive
    int protection;
  };
  static constexpr size_t kMaxOpenPages = 4;

  const Range* Find(uint64_t address) const;
  // Copies the bytes from `address` on that lie in open pages, at most kCapturedBytes; how many.
  size_t CaptureOpenBytes(uint64_t address, uint8_t* out) const;
  void CloseAll() const;
  void OpenAll() const;
  // The operand's bytes [address, address + length) all lie in watched pages that allow the access.
  bool Allows(uint64_t address, uint64_t length, bool write) const;
  // Runs the plain move that faulted at `address`; false (nothing done) when it cannot be emulated.
  bool Emulate(uint64_t address, void* context);
  // Counts the instruction that just ran, keeps its record and calls the callbacks.
  void Record(const Access& access, const DecodedAccess& decoded);
  static void OnSegv(int signal, siginfo_t* info, void* context);
  static void OnTrap(int signal, siginfo_t* info, void* context);

  std::vector<Range> ranges_;
  AfterAccess after_access_ = nullptr;
  void* after_access_context_ = nullptr;
  AfterInstruction after_instruction_ = nullptr;
  void* after_instruction_context_ = nullptr;
  AfterDecoded after_decoded_ = nullptr;
  void* after_decoded_context_ = nullptr;
  bool armed_ = false;
  bool emulate_ = true;
  volatile bool counting_ = true;

  // Signal-context state: a fixed array, no allocation.
  size_t count_ = 0;
  size_t emulated_ = 0;
  uint64_t addresses_[kMaxRecorded] = {};
  DecodedAccess pending_decoded_{};
  uint64_t pending_address_ = 0;
  uint64_t pending_instruction_ = 0;
  bool pending_write_ = false;
  size_t pending_captured_ = 0;
  uint8_t pending_before_[kCapturedBytes] = {};
  bool pending_ = false;
  uint64_t open_pages_[kMaxOpenPages] = {};
  int open_protections_[kMaxOpenPages] = {};
  size_t open_count_ = 0;
  // kMaxRecorded entries when kept, made before Arm: fresh zeroed pages (all-zero bytes are Detail{}),
  // which the kernel provides as each is first written, so a run that records a few accesses touches a
  // few pages of the record's megabyte rather than clearing the whole of it.
  struct DetailPages {
    void operator()(Detail* details) const;
  };
  std::unique_ptr<Detail, DetailPages> details_;

  struct ::sigaction previous_segv_ {};
  struct ::sigaction previous_bus_ {};
  struct ::sigaction previous_trap_ {};
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_ACCESS_TRAP_H_
