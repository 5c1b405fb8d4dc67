// Fixed-width types of the PEI environment, as the module sees them.
// The module is a 32-bit image: pointers and UINTN are 32 bits wide.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint32_t UINTN;
typedef uint16_t CHAR16;
typedef UINT8 BOOLEAN;  // 0 is FALSE, anything else TRUE
typedef UINT32 EFI_STATUS;

static_assert(sizeof(void*) == 4, "the module is a 32-bit image in both flavours");

constexpr BOOLEAN kFalse = 0;
constexpr BOOLEAN kTrue = 1;

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002u;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009u;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x80000005u;
constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000Eu;

// Bit 31 marks an error; warnings (bit 31 clear) count as success.
constexpr bool EfiError(EFI_STATUS status) { return (status & 0x80000000u) != 0; }

// Boot mode of an S3 resume; no other boot mode is told apart.
constexpr UINT32 BOOT_ON_S3_RESUME = 0x11;

// Converts a pointer to the 32-bit value the module stores in its tables.
inline UINT32 PointerToU32(const void* p) { return static_cast<UINT32>(reinterpret_cast<uintptr_t>(p)); }
template <typename T>
inline T* U32ToPointer(UINT32 value) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(value));
}
