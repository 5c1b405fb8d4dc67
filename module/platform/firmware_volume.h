// Firmware volume and file headers: the parts of the PI layouts the module
// reads when it walks a volume in flash. All fields are little-endian.
#pragma once

#include "platform/guid.h"
#include "platform/types.h"

constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;  // the whole volume, header included
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;  // the first file header lies this far from the base
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved;
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // ended by an entry of zeros
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 0x40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ZeroVector) == 0x00);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Reserved) == 0x36);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);

// The first 0x32 bytes hold everything a walk reads: length, signature and
// where the files begin.
constexpr UINT32 kFvHeaderBytesRead = offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) + 2;

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;          // first 32 bits all ones: the free space after the last file
  UINT16 IntegrityCheck;  // header checksum (low byte) and file checksum (high byte)
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];  // the file, header included, 24 bits little-endian
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Name) == 0x00);
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 0x10);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 0x12);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 0x13);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 0x14);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 0x17);

constexpr UINT32 kFfsFileAlignment = 8;  // every file header starts 8-byte aligned
