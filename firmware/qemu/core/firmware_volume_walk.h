// The file walk of firmware_volume.h (a template: it takes the visitor).
#pragma once

// Steps through a volume's files in address order and hands each to the visitor, until the visitor
// accepts one, free space or the end is reached, or a check fails. A null result alone does not
// tell damage from a plain miss; *damage does.
template <typename Visit>
const EFI_FFS_FILE_HEADER* WalkVolume(UINT32 base, Visit visit, const char** damage) {
  *damage = nullptr;
  auto* volume = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(base);
  if (volume->Signature != kFvSignature) {
    *damage = "volume-signature";
    return nullptr;
  }
  // Summed in 64 bits, so that a volume ending exactly at 4 GB does not wrap to zero.
  UINT64 end = UINT64{base} + volume->FvLength;
  if (end > 0x100000000ull || volume->HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    *damage = "volume-header";
    return nullptr;
  }
  UINT64 at = UINT64{base} + volume->HeaderLength;
  while (at + sizeof(EFI_FFS_FILE_HEADER) <= end) {
    auto* file = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(static_cast<UINT32>(at));
    if (file->Name.Data1 == 0xFFFFFFFFu && file->Size[0] == 0xFF && file->Size[1] == 0xFF && file->Size[2] == 0xFF)
      return nullptr;  // free space
    UINT32 size = Size24(file->Size);
    if (size < sizeof(EFI_FFS_FILE_HEADER) || at + size > end) {
      *damage = "file-size";
      return nullptr;
    }
    if (visit(file)) return file;
    // A file ending at 0xFFF00065 is followed by one at 0xFFF00068.
    at = (at + size + 7) & ~UINT64{7};
  }
  return nullptr;
}
