// The search in the two firmware volumes of the flash part, for the calling
// processor.
#include "arch/access.h"
#include "lib/cpu_queries.h"
#include "microcode/microcode_search.h"
#include "platform/firmware_volume.h"

namespace {
constexpr UINT64 k4Gb = 0x100000000ull;
}  // namespace

MICROCODE_UPDATE_HEADER* FindMicrocodeInVolume(UINT32 VolumeBase) {
  UINT32 signature = GetProcessorSignature();
  UINT32 platformId = GetPlatformId();
  // Only the low half of FvLength is read: the volume lies below 4 GB.
  const auto* header = static_cast<const UINT8*>(MapPhysical(VolumeBase, kFvHeaderBytesRead));
  UINT32 volumeLength;
  __builtin_memcpy(&volumeLength, header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), sizeof(volumeLength));
  // The flash part ends at 4 GB; a length beyond it is not a volume's.
  if (volumeLength < kFvHeaderBytesRead || VolumeBase + static_cast<UINT64>(volumeLength) > k4Gb) return nullptr;
  auto* volume = static_cast<UINT8*>(MapPhysical(VolumeBase, volumeLength));
  return SearchMicrocodeVolume(volume, volumeLength, signature, platformId);
}

MICROCODE_UPDATE_HEADER* FindMicrocodeUpdate() {
  for (UINT32 base : kMicrocodeVolumeBases) {
    MICROCODE_UPDATE_HEADER* update = FindMicrocodeInVolume(base);
    if (update != nullptr) return update;
  }
  return nullptr;
}
