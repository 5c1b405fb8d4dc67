/*
 * Looks up files and sections in a flash volume and checks that a PE32 image is fit to run.
 * FindFile leaves the stepping to WalkVolume, while FindSection returns a pointer into the file
 * itself, not a copy. ReadPe32Image reports the first problem it meets as text and fills in the
 * facts only once its checks have passed.
 */
#include "core/firmware_volume.h"

#include "core/core_memory.h"

const EFI_FFS_FILE_HEADER* FindFile(UINT32 volumeBase, const EFI_GUID* name, const char** damage) {
  return WalkVolume(volumeBase, [name](const EFI_FFS_FILE_HEADER* file) { return SameGuid(&file->Name, name); },
                    damage);
}

const UINT8* FindSection(const EFI_FFS_FILE_HEADER* file, UINT8 type, UINT32* length) {
  auto* base = reinterpret_cast<const UINT8*>(file);
  UINT32 fileSize = Size24(file->Size);
  for (UINT32 at = sizeof(EFI_FFS_FILE_HEADER); at + sizeof(EFI_COMMON_SECTION_HEADER) <= fileSize;) {
    auto* section = reinterpret_cast<const EFI_COMMON_SECTION_HEADER*>(base + at);
    UINT32 size = Size24(section->Size);
    // The size counts the 4-byte header. A size of zero would leave the loop standing still, and
    // one past the file's end would expose bytes of the next file. The subtraction cannot wrap,
    // because the loop condition keeps at below fileSize.
    if (size < sizeof(EFI_COMMON_SECTION_HEADER) || size > fileSize - at) return nullptr;
    if (section->Type == type) {
      *length = size - sizeof(EFI_COMMON_SECTION_HEADER);
      return base + at + sizeof(EFI_COMMON_SECTION_HEADER);
    }
    // Padding is counted from the file header: a section at 24 with size 21 ends at 45, and the
    // next starts at 48.
    at = (at + size + 3) & ~3u;
  }
  return nullptr;
}

namespace {

// The parts of the DOS, COFF and optional headers that are read.
constexpr UINT32 kDosNewHeaderOffset = 0x3C;
constexpr UINT32 kCoffHeaderSize = 20;
constexpr UINT16 kMachineI386 = 0x014C;
constexpr UINT16 kPe32Magic = 0x010B;

struct PE32_OPTIONAL_HEADER_START {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 Versions[6];
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
};
static_assert(offsetof(PE32_OPTIONAL_HEADER_START, AddressOfEntryPoint) == 16);
static_assert(offsetof(PE32_OPTIONAL_HEADER_START, ImageBase) == 28);
static_assert(offsetof(PE32_OPTIONAL_HEADER_START, SizeOfImage) == 56);

UINT32 Read32(const UINT8* p) { return p[0] | (UINT32{p[1]} << 8) | (UINT32{p[2]} << 16) | (UINT32{p[3]} << 24); }

}  // namespace

const char* ReadPe32Image(const UINT8* image, UINT32 length, PE32_IMAGE_FACTS* facts) {
  if (length < 0x40 || image[0] != 'M' || image[1] != 'Z') return "pe32-no-dos-header";
  UINT32 pe = Read32(image + kDosNewHeaderOffset);
  // The first test keeps length - pe from wrapping. From pe on, 84 bytes must remain: 4 of
  // signature, 20 of COFF header and 60 of optional header.
  if (pe > length || length - pe < 4 + kCoffHeaderSize + sizeof(PE32_OPTIONAL_HEADER_START))
    return "pe32-headers-truncated";
  if (Read32(image + pe) != 0x00004550u) return "pe32-no-signature";
  UINT16 machine = static_cast<UINT16>(image[pe + 4] | (image[pe + 5] << 8));
  if (machine != kMachineI386) return "pe32-not-ia32";
  PE32_OPTIONAL_HEADER_START optional;
  // Copied instead of cast, since pe comes from the image and need not be aligned for the
  // structure.
  CoreCopy(&optional, image + pe + 4 + kCoffHeaderSize, sizeof(optional));
  if (optional.Magic != kPe32Magic) return "pe32-optional-header-magic";
  if (optional.AddressOfEntryPoint == 0 || optional.AddressOfEntryPoint >= optional.SizeOfImage)
    return "pe32-entry-outside-image";
  facts->ImageBase = optional.ImageBase;
  facts->EntryPoint = optional.ImageBase + optional.AddressOfEntryPoint;
  facts->SizeOfImage = optional.SizeOfImage;
  return nullptr;
}
