// SPDX-License-Identifier: BSD-2-Clause
// Base types of the firmware half: widths, calling convention, EFI_GUID, LIST_ENTRY and the status codes.
// Only the compiler's own stdint.h and stddef.h are included, so nothing of a C or C++ runtime reaches
// firmware code through this header.
#ifndef SATA_S3_BASE_H_
#define SATA_S3_BASE_H_

#include <stddef.h>
#include <stdint.h>

// Every public interface (entry point, protocol members, callbacks handed to the core) uses the
// Microsoft x64 convention; on an ELF host the attribute asks the compiler for it explicitly.
#define EFIAPI __attribute__((ms_abi))

#define IN
#define OUT
#define OPTIONAL
#define CONST const

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL nullptr
#endif

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(UINTN) == 8, "the module is built for x86-64 only: every published layout assumes 8-byte UINTN");
static_assert(sizeof(VOID *) == 8, "64-bit addresses are stored in the boot-script and LockBox layouts");
static_assert(sizeof(BOOLEAN) == 1, "flags are one byte in the published private data");
static_assert(sizeof(CHAR16) == 2, "UEFI strings are UCS-2");

// A GUID in UEFI byte order: Data1..Data3 little-endian, Data4 as bytes.
typedef struct {
  UINT32 Data1;  // 0x00
  UINT16 Data2;  // 0x04
  UINT16 Data3;  // 0x06
  UINT8 Data4[8];  // 0x08
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "a GUID is compared and copied as 16 bytes");
static_assert(offsetof(EFI_GUID, Data4) == 8, "Data4 follows the three little-endian fields");

// Circular doubly linked list node; an empty list is a head whose links point at itself.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY *ForwardLink;  // 0x00
  struct _LIST_ENTRY *BackLink;     // 0x08
} LIST_ENTRY;
static_assert(sizeof(LIST_ENTRY) == 16, "outside readers walk the LockBox queue as two 64-bit links");

// Status codes: errors have the top bit set, with the UEFI numbering in the low bits.
#define MAX_BIT 0x8000000000000000ULL
#define ENCODE_ERROR(StatusCode) ((EFI_STATUS)(MAX_BIT | (StatusCode)))
#define EFI_ERROR(Status) (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)

#define EFI_PAGE_SIZE 0x1000
#define EFI_PAGE_SHIFT 12
#define EFI_SIZE_TO_PAGES(Size) (((Size) >> EFI_PAGE_SHIFT) + (((Size) & (EFI_PAGE_SIZE - 1)) ? 1 : 0))
#define EFI_PAGES_TO_SIZE(Pages) ((Pages) << EFI_PAGE_SHIFT)

#define SIGNATURE_16(A, B) ((A) | ((B) << 8))
#define SIGNATURE_32(A, B, C, D) (SIGNATURE_16(A, B) | (SIGNATURE_16(C, D) << 16))
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
  (SIGNATURE_32(A, B, C, D) | ((UINT64)(SIGNATURE_32(E, F, G, H)) << 32))

#endif  // SATA_S3_BASE_H_
