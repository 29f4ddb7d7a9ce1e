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
        movq    $0, 0x50(%rcx)          // clear the upper half of the MXCSR slot
        stmxcsr 0x50(%rcx)
        movdqu  %xmm6, 0x58(%rcx)
        movdqu  %xmm7, 0x68(%rcx)
        movdqu  %xmm8, 0x78(%rcx)
        movdqu  %xmm9, 0x88(%rcx)
        movdqu  %xmm10, 0x98(%rcx)
        movdqu  %xmm11, 0xA8(%rcx)
        movdqu  %xmm12, 0xB8(%rcx)
        movdqu  %xmm13, 0xC8(%rcx)
        movdqu  %xmm14, 0xD8(%rcx)
        movdqu  %xmm15, 0xE8(%rcx)
        xorl    %eax, %eax
        jmpq    *%rdx
#ifdef __ELF__
        .size   SetJump, . - SetJump
#endif

// VOID EFIAPI LongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer /* RCX */, UINTN Value /* RDX */)
        .p2align 4
LongJump:
        movq    %rdx, %rax              // SetJump's second return value
        movl    $1, %edx
        testq   %rax, %rax
        cmovzq  %rdx, %rax              // a Value of 0 would read as the first return: make it 1
        ldmxcsr 0x50(%rcx)
        movdqu  0x58(%rcx), %xmm6
        movdqu  0x68(%rcx), %xmm7
        movdqu  0x78(%rcx), %xmm8
        movdqu  0x88(%rcx), %xmm9
        movdqu  0x98(%rcx), %xmm10
        movdqu  0xA8(%rcx), %xmm11
        movdqu  0xB8(%rcx), %xmm12
        movdqu  0xC8(%rcx), %xmm13
        movdqu  0xD8(%rcx), %xmm14
        movdqu  0xE8(%rcx), %xmm15
        movq    0x00(%rcx), %rbx
        movq    0x08(%rcx), %rsp
        movq    0x10(%rcx), %rbp
        movq    0x18(%rcx), %rdi
        movq    0x20(%rcx), %rsi
        movq    0x28(%rcx), %r12
        movq    0x30(%rcx), %r13
        movq    0x38(%rcx), %r14
        movq    0x40(%rcx), %r15
        jmpq    *0x48(%rcx)
#ifdef __ELF__
        .size   LongJump, . - LongJump

        .section .note.GNU-stack, "", @progbits
#endif
