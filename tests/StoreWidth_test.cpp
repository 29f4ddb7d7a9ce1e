// SPDX-License-Identifier: BSD-2-Clause
// The width of a store from its encoding alone (what the per-SMI counters take for each store into a
// LockBox copy): the stores compilers emit for copies and assignments, each addressing form once, with the
// instruction's length that the single step is checked against; no width where there is no memory operand
// or no instruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/probe/AccessBytes.h"

namespace {

using s3sim::StoreWidth;

struct StoreCase {
  const char* what;
  std::vector<uint8_t> code;
  std::optional<StoreWidth> expected;
};

const StoreCase kCases[] = {
    // Plain moves.
    {"mov %cl,(%rax,%r11,1)", {0x42, 0x88, 0x0C, 0x18}, StoreWidth{1, 4}},
    {"mov %bl,-0x1(%rax,%rcx,1)", {0x88, 0x5C, 0x08, 0xFF}, StoreWidth{1, 4}},
    {"mov %ecx,(%r10,%rbx,1)", {0x41, 0x89, 0x0C, 0x1A}, StoreWidth{4, 4}},
    {"mov %cx,0x10(%rdi)", {0x66, 0x89, 0x4F, 0x10}, StoreWidth{2, 4}},
    {"mov %rax,0x12345678(%rdi)", {0x48, 0x89, 0x87, 0x78, 0x56, 0x34, 0x12}, StoreWidth{8, 7}},
    {"mov %eax,0x0(%rip)", {0x89, 0x05, 0, 0, 0, 0}, StoreWidth{4, 6}},
    {"mov %eax,(disp32 through SIB)", {0x89, 0x04, 0x25, 0, 0x10, 0, 0}, StoreWidth{4, 7}},
    {"movb $0xff,0x2(%rax)", {0xC6, 0x40, 0x02, 0xFF}, StoreWidth{1, 4}},
    {"movw $0xaa,(%rax)", {0x66, 0xC7, 0x00, 0xAA, 0x00}, StoreWidth{2, 5}},
    {"movq $0x3,(%rax)", {0x48, 0xC7, 0x00, 0x03, 0, 0, 0}, StoreWidth{8, 7}},
    {"movnti %rax,(%rdi)", {0x48, 0x0F, 0xC3, 0x07}, StoreWidth{8, 4}},
    {"addb %al,(%rdi) (read-modify-write)", {0x00, 0x07}, StoreWidth{1, 2}},
    // Vector moves, legacy, VEX and EVEX; the scalar MOVSD is no string instruction.
    {"movups %xmm0,(%r10,%rdi,1)", {0x41, 0x0F, 0x11, 0x04, 0x3A}, StoreWidth{16, 5}},
    {"movups %xmm1,0x30(%rax,%rdi,1)", {0x0F, 0x11, 0x4C, 0x38, 0x30}, StoreWidth{16, 5}},
    {"movss %xmm0,(%rdi)", {0xF3, 0x0F, 0x11, 0x07}, StoreWidth{4, 4}},
    {"movsd %xmm0,(%rdi)", {0xF2, 0x0F, 0x11, 0x07}, StoreWidth{8, 4}},
    {"movdqu %xmm0,(%rdi)", {0xF3, 0x0F, 0x7F, 0x07}, StoreWidth{16, 4}},
    {"movq %xmm0,(%rdi)", {0x66, 0x0F, 0xD6, 0x07}, StoreWidth{8, 4}},
    {"movq %xmm0,(%rdi) as 66 REX.W 0F 7E", {0x66, 0x48, 0x0F, 0x7E, 0x07}, StoreWidth{8, 5}},
    {"vmovups %ymm0,(%rdi)", {0xC5, 0xFC, 0x11, 0x07}, StoreWidth{32, 4}},
    {"vmovdqu %xmm0,(%rdi)", {0xC5, 0xFA, 0x7F, 0x07}, StoreWidth{16, 4}},
    {"vmovdqu %ymm1,0x20(%rdi) (3-byte VEX)", {0xC4, 0xE1, 0x7E, 0x7F, 0x4F, 0x20}, StoreWidth{32, 6}},
    {"vmovdqu64 %zmm0,(%rdi) (EVEX)", {0x62, 0xF1, 0xFE, 0x48, 0x7F, 0x07}, StoreWidth{64, 6}},
    // String stores: one element per step, whatever follows the instruction.
    {"rep movsb", {0xF3, 0xA4}, StoreWidth{1, 2, true}},
    {"rep movsb, then other bytes", {0xF3, 0xA4, 0x12, 0x34}, StoreWidth{1, 2, true}},
    {"rep movsq", {0xF3, 0x48, 0xA5}, StoreWidth{8, 3, true}},
    {"stosl", {0xAB}, StoreWidth{4, 1, true}},
    // No memory operand, or no instruction: no width.
    {"mov %cl,%al (register form)", {0x88, 0xC8}, std::nullopt},
    {"movl $1,(%rax) with reg field 1 (no instruction)", {0xC7, 0x08, 1, 0, 0, 0}, std::nullopt},
    {"truncated displacement", {0x48, 0x89, 0x87, 0x78}, std::nullopt},
    {"nothing", {}, std::nullopt},
};

TEST(StoreWidthTest, StoresGiveTheirWidthAndLength) {
  for (const StoreCase& c : kCases) {
    EXPECT_EQ(s3sim::DecodeStoreWidth(c.code), c.expected) << c.what;
  }
}

// Fifteen prefixes leave no room for an opcode: an instruction is never read past 15 bytes.
TEST(StoreWidthTest, StopsAtTheLongestInstruction) {
  std::vector<uint8_t> code(15, 0x66);
  code.insert(code.end(), {0x89, 0x07});
  EXPECT_EQ(s3sim::DecodeStoreWidth(code), std::nullopt);
}

}  // namespace
