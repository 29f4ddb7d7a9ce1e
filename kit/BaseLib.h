// SPDX-License-Identifier: BSD-2-Clause
// The kit's jump buffer: SetJump saves the Microsoft x64 non-volatile state and LongJump returns through
// it. The entry chain uses the pair so that ExitDriver can leave the driver entry from any depth.
#ifndef SATA_S3_KIT_BASE_LIB_H_
#define SATA_S3_KIT_BASE_LIB_H_

#include "Base.h"

// Laid out for kit/SetJumpLongJump.S, which addresses every field by the offsets noted here.
typedef struct {
  UINT64 Rbx;             // 0x00
  UINT64 Rsp;             // 0x08 the caller's stack pointer once SetJump has returned
  UINT64 Rbp;             // 0x10
  UINT64 Rdi;             // 0x18
  UINT64 Rsi;             // 0x20
  UINT64 R12;             // 0x28
  UINT64 R13;             // 0x30
  UINT64 R14;             // 0x38
  UINT64 R15;             // 0x40
  UINT64 Rip;             // 0x48 SetJump's return address
  UINT64 MxCsr;           // 0x50 the low 32 bits hold MXCSR
  UINT8 XmmBuffer[160];   // 0x58 XMM6 to XMM15, 16 bytes each, unaligned stores
} BASE_LIBRARY_JUMP_BUFFER;

static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rsp) == 0x08, "SetJumpLongJump.S stores RSP at 0x08");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rbp) == 0x10, "SetJumpLongJump.S stores RBP at 0x10");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rdi) == 0x18, "SetJumpLongJump.S stores RDI at 0x18");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rsi) == 0x20, "SetJumpLongJump.S stores RSI at 0x20");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, R12) == 0x28, "SetJumpLongJump.S stores R12 at 0x28");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, R15) == 0x40, "SetJumpLongJump.S stores R15 at 0x40");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rip) == 0x48, "SetJumpLongJump.S stores RIP at 0x48");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, MxCsr) == 0x50, "SetJumpLongJump.S stores MXCSR at 0x50");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, XmmBuffer) == 0x58, "SetJumpLongJump.S stores XMM6 at 0x58");
static_assert(sizeof(BASE_LIBRARY_JUMP_BUFFER) == 0xF8, "ten XMM registers end the buffer at 0xF8");

extern "C" {
// Saves the non-volatile registers into JumpBuffer and returns 0; returns again, with LongJump's Value,
// each time LongJump is called with the same buffer while the caller of SetJump is still active.
__attribute__((returns_twice)) UINTN EFIAPI SetJump(OUT BASE_LIBRARY_JUMP_BUFFER *JumpBuffer);
// Restores JumpBuffer and resumes after its SetJump, which then returns Value (1 when Value is 0, so
// that the second return can never be taken for the first).
[[noreturn]] VOID EFIAPI LongJump(IN BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, IN UINTN Value);
}

#endif  // SATA_S3_KIT_BASE_LIB_H_
