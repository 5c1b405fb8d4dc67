// Firmware volumes in the flash part as the core reads them: the volume
// header, the FFS files one after the other (8-byte aligned), the sections
// of a file (4-byte aligned), and the PE32 headers of an image.
#pragma once

#include "platform/guid.h"
#include "platform/types.h"

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved;
  UINT8 Revision;
  // the block map follows
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 0x38);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum;
  UINT8 FileChecksum;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 0x14);

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

constexpr UINT32 kFvSignature = 0x4856465F;  // "_FVH"
constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
constexpr UINT8 EFI_FV_FILETYPE_PEIM = 0x06;
constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;
constexpr UINT8 EFI_SECTION_PE32 = 0x10;
constexpr UINT8 EFI_SECTION_PEI_DEPEX = 0x1B;

inline UINT32 Size24(const UINT8 size[3]) { return size[0] | (UINT32{size[1]} << 8) | (UINT32{size[2]} << 16); }

// Walks the files of the volume at base. Visit returns true to stop; the
// walk returns the file it stopped at, or null. A damaged volume (wrong
// signature, a file running past the end) ends the walk with *damage set.
template <typename Visit>
const EFI_FFS_FILE_HEADER* WalkVolume(UINT32 base, Visit visit, const char** damage);

// The first file of the volume with that name, or null.
const EFI_FFS_FILE_HEADER* FindFile(UINT32 volumeBase, const EFI_GUID* name, const char** damage);
// The contents of the first section of that type in the file; null if none.
const UINT8* FindSection(const EFI_FFS_FILE_HEADER* file, UINT8 type, UINT32* length);

// PE32 image headers: what the dispatcher needs of them.
struct PE32_IMAGE_FACTS {
  UINT32 ImageBase;
  UINT32 EntryPoint;  // absolute address
  UINT32 SizeOfImage;
};
// Null when the image is a PE32 image for IA32, else what is wrong.
const char* ReadPe32Image(const UINT8* image, UINT32 length, PE32_IMAGE_FACTS* facts);

#include "core/firmware_volume_walk.h"
