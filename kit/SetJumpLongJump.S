// SPDX-License-Identifier: BSD-2-Clause
// SetJump and LongJump for x86-64 in the Microsoft x64 convention (first argument in RCX, second in RDX),
// assembled unchanged for the host module (ELF) and for the PE32+ image (COFF). The buffer layout is
// BASE_LIBRARY_JUMP_BUFFER in kit/BaseLib.h.

        .text

        .globl  SetJump
        .globl  LongJump
#ifdef __ELF__
        .hidden SetJump
        .hidden LongJump
        .type   SetJump, @function
        .type   LongJump, @function
#endif

// Both address the XMM slots through RCX moved 0x80 into the buffer, so that every slot is a one-byte
// displacement from it (0x58 - 0x80 to 0xE8 - 0x80), and move them with MOVUPS, which moves the same 128
// bits as MOVDQU in one byte less: about 60 bytes of SMRAM and flash between the two.
#define XMM_BIAS 0x80

// UINTN EFIAPI SetJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer /* RCX */)
        .p2align 4
SetJump:
        popq    %rdx                    // return address; RSP is now the caller's after the return
        movq    %rbx, 0x00(%rcx)
        movq    %rsp, 0x08(%rcx)
        movq    %rbp, 0x10(%rcx)
        movq    %rdi, 0x18(%rcx)
        movq    %rsi, 0x20(%rcx)
        movq    %r12, 0x28(%rcx)
        movq    %r13, 0x30(%rcx)
        movq    %r14, 0x38(%rcx)
        movq    %r15, 0x40(%rcx)
        movq    %rdx, 0x48(%rcx)
        andq    $0, 0x50(%rcx)          // clear the upper half of the MXCSR slot
        stmxcsr 0x50(%rcx)
        subq    $-XMM_BIAS, %rcx
        movups  %xmm6, 0x58 - XMM_BIAS(%rcx)
        movups  %xmm7, 0x68 - XMM_BIAS(%rcx)
        movups  %xmm8, 0x78 - XMM_BIAS(%rcx)
        movups  %xmm9, 0x88 - XMM_BIAS(%rcx)
        movups  %xmm10, 0x98 - XMM_BIAS(%rcx)
        movups  %xmm11, 0xA8 - XMM_BIAS(%rcx)
        movups  %xmm12, 0xB8 - XMM_BIAS(%rcx)
        movups  %xmm13, 0xC8 - XMM_BIAS(%rcx)
        movups  %xmm14, 0xD8 - XMM_BIAS(%rcx)
        movups  %xmm15, 0xE8 - XMM_BIAS(%rcx)
        xorl    %eax, %eax
        jmpq    *%rdx
#ifdef __ELF__
        .size   SetJump, . - SetJump
#endif

// VOID EFIAPI LongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer /* RCX */, UINTN Value /* RDX */)
// Not aligned: it runs once, when a driver entry gives up, and the padding would be SMRAM spent.
LongJump:
        movq    %rdx, %rax              // SetJump's second return value
        movl    $1, %edx
        testq   %rax, %rax
        cmovzq  %rdx, %rax              // a Value of 0 would read as the first return: make it 1
        ldmxcsr 0x50(%rcx)
        subq    $-XMM_BIAS, %rcx
        movups  0x58 - XMM_BIAS(%rcx), %xmm6
        movups  0x68 - XMM_BIAS(%rcx), %xmm7
        movups  0x78 - XMM_BIAS(%rcx), %xmm8
        movups  0x88 - XMM_BIAS(%rcx), %xmm9
        movups  0x98 - XMM_BIAS(%rcx), %xmm10
        movups  0xA8 - XMM_BIAS(%rcx), %xmm11
        movups  0xB8 - XMM_BIAS(%rcx), %xmm12
        movups  0xC8 - XMM_BIAS(%rcx), %xmm13
        movups  0xD8 - XMM_BIAS(%rcx), %xmm14
        movups  0xE8 - XMM_BIAS(%rcx), %xmm15
        movq    0x00 - XMM_BIAS(%rcx), %rbx
        movq    0x08 - XMM_BIAS(%rcx), %rsp
        movq    0x10 - XMM_BIAS(%rcx), %rbp
        movq    0x18 - XMM_BIAS(%rcx), %rdi
        movq    0x20 - XMM_BIAS(%rcx), %rsi
        movq    0x28 - XMM_BIAS(%rcx), %r12
        movq    0x30 - XMM_BIAS(%rcx), %r13
        movq    0x38 - XMM_BIAS(%rcx), %r14
        movq    0x40 - XMM_BIAS(%rcx), %r15
        jmpq    *0x48 - XMM_BIAS(%rcx)
#ifdef __ELF__
        .size   LongJump, . - LongJump

        .section .note.GNU-stack, "", @progbits
#endif
