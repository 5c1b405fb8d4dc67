// The walk over one firmware volume: its files, then the updates of the
// microcode file. Positions are offsets from the volume's base, kept in 64
// bits so that no sum of sizes read from flash can wrap.
#include "lib/base_memory.h"
#include "microcode/microcode_search.h"
#include "platform/firmware_volume.h"
#include "platform/module_guids.h"

namespace {

UINT32 Read32(const UINT8* p) {
  UINT32 value;
  __builtin_memcpy(&value, p, sizeof(value));
  return value;
}

UINT16 Read16(const UINT8* p) {
  UINT16 value;
  __builtin_memcpy(&value, p, sizeof(value));
  return value;
}

UINT64 RoundUp(UINT64 value, UINT32 alignment) { return (value + alignment - 1) & ~static_cast<UINT64>(alignment - 1); }

constexpr UINT32 kFfsHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr UINT32 kUpdateHeaderSize = sizeof(MICROCODE_UPDATE_HEADER);
constexpr UINT32 kFreeSpaceName = 0xFFFFFFFF;

UINT32 FileSize(const UINT8* file) {
  const UINT8* size = file + offsetof(EFI_FFS_FILE_HEADER, Size);
  return static_cast<UINT32>(size[0]) | static_cast<UINT32>(size[1]) << 8 | static_cast<UINT32>(size[2]) << 16;
}

void Tell(const MICROCODE_WALK_OBSERVER* observer, UINT32 kind, UINT64 offset, UINT32 detail = 0) {
  if (observer == nullptr) return;
  MICROCODE_WALK_EVENT event = {kind, detail, offset};
  observer->Notify(observer->Context, &event);
}

// Tells why the walk ends at offset; the walk then returns no result.
void Stopped(const MICROCODE_WALK_OBSERVER* observer, UINT32 why, UINT64 offset) {
  Tell(observer, MicrocodeWalkStopped, offset, why);
}

// Finds the first file named by the microcode GUID; false when the file
// list ends without one or is damaged.
bool FindMicrocodeFile(const UINT8* volume, UINT64 volumeEnd, UINT64* found, const MICROCODE_WALK_OBSERVER* observer) {
  UINT64 file = Read16(volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  for (;;) {
    if (file + kFfsHeaderSize > volumeEnd) return Stopped(observer, MicrocodeStopFileListEnd, file), false;
    const UINT8* header = volume + file;
    Tell(observer, MicrocodeWalkFileHeader, file);
    if (Read32(header) == kFreeSpaceName) return Stopped(observer, MicrocodeStopFreeSpace, file), false;
    if (CompareMem(header, &gMicrocodeFileGuid, sizeof(EFI_GUID)) == 0) {
      Tell(observer, MicrocodeWalkMicrocodeFile, file);
      *found = file;
      return true;
    }
    UINT32 size = FileSize(header);
    if (size == 0) return Stopped(observer, MicrocodeStopFileSizeZero, file), false;
    file = RoundUp(file + size, kFfsFileAlignment);
  }
}

struct Match {
  UINT32 signature;
  UINT32 platformBit;
  bool operator()(UINT32 updateSignature, UINT32 flags) const {
    return updateSignature == signature && (flags & platformBit) != 0;
  }
};

// The extended signature table at offset table: 1 + the index of the first
// matching entry, 0 when none matches, -1 when the table ends the search (20
// entries or more, or running past end).
INT32 SearchExtendedTable(const UINT8* volume, UINT64 table, UINT64 end, const Match& matches,
                          const MICROCODE_WALK_OBSERVER* observer) {
  if (table + sizeof(MICROCODE_EXTENDED_TABLE) > end)
    return Stopped(observer, MicrocodeStopExtendedTablePastFile, table), -1;
  UINT32 count = Read32(volume + table + offsetof(MICROCODE_EXTENDED_TABLE, ExtendedSignatureCount));
  if (count >= kMicrocodeExtendedSignatureLimit) return Stopped(observer, MicrocodeStopExtendedCount, table), -1;
  UINT64 entry = table + sizeof(MICROCODE_EXTENDED_TABLE);
  if (entry + static_cast<UINT64>(count) * sizeof(MICROCODE_EXTENDED_SIGNATURE) > end)
    return Stopped(observer, MicrocodeStopExtendedEntriesPastFile, table), -1;
  for (UINT32 i = 0; i < count; ++i, entry += sizeof(MICROCODE_EXTENDED_SIGNATURE)) {
    const UINT8* e = volume + entry;
    if (matches(Read32(e + offsetof(MICROCODE_EXTENDED_SIGNATURE, ProcessorSignature)),
                Read32(e + offsetof(MICROCODE_EXTENDED_SIGNATURE, ProcessorFlags))))
      return static_cast<INT32>(i) + 1;
  }
  return 0;
}

}  // namespace

MICROCODE_UPDATE_HEADER* SearchMicrocodeVolume(UINT8* Volume, UINT32 Length, UINT32 Signature, UINT32 PlatformId,
                                               const MICROCODE_WALK_OBSERVER* Observer) {
  if (Length < kFvHeaderBytesRead) return Stopped(Observer, MicrocodeStopVolumeTooShort, 0), nullptr;
  if (Read32(Volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE)
    return Stopped(Observer, MicrocodeStopSignature, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)), nullptr;
  // Only the low half of FvLength counts: the volume lies below 4 GB.
  UINT32 volumeLength = Read32(Volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  if (volumeLength < kFvHeaderBytesRead || volumeLength > Length)
    return Stopped(Observer, MicrocodeStopFvLength, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength)), nullptr;

  UINT64 file = 0;
  if (!FindMicrocodeFile(Volume, volumeLength, &file, Observer)) return nullptr;
  // Only this first microcode file is searched; it is read no further than
  // the volume's end.
  UINT64 fileEnd = file + FileSize(Volume + file);
  if (fileEnd > volumeLength) fileEnd = volumeLength;

  const Match matches{Signature, PlatformId < 32 ? 1u << PlatformId : 0u};
  for (UINT64 update = file + kFfsHeaderSize;;) {
    if (update + kUpdateHeaderSize > fileEnd) return Stopped(Observer, MicrocodeStopUpdatePastFile, update), nullptr;
    UINT8* header = Volume + update;
    Tell(Observer, MicrocodeWalkUpdateHeader, update);
    if (Read32(header + offsetof(MICROCODE_UPDATE_HEADER, HeaderVersion)) != kMicrocodeHeaderVersion)
      return Stopped(Observer, MicrocodeStopHeaderVersion, update), nullptr;
    UINT32 dataSize = Read32(header + offsetof(MICROCODE_UPDATE_HEADER, DataSize));
    UINT32 totalSize = Read32(header + offsetof(MICROCODE_UPDATE_HEADER, TotalSize));
    if (matches(Read32(header + offsetof(MICROCODE_UPDATE_HEADER, ProcessorSignature)),
                Read32(header + offsetof(MICROCODE_UPDATE_HEADER, ProcessorFlags)))) {
      Tell(Observer, MicrocodeWalkFound, update);
      return reinterpret_cast<MICROCODE_UPDATE_HEADER*>(header);
    }
    if (totalSize > static_cast<UINT64>(dataSize) + kUpdateHeaderSize) {
      INT32 found = SearchExtendedTable(Volume, update + kUpdateHeaderSize + dataSize, fileEnd, matches, Observer);
      if (found < 0) return nullptr;
      if (found > 0) {
        Tell(Observer, MicrocodeWalkFound, update, static_cast<UINT32>(found));
        return reinterpret_cast<MICROCODE_UPDATE_HEADER*>(header);
      }
    }
    UINT64 step = RoundUp(dataSize == 0 ? kMicrocodeDefaultTotalSize : totalSize, kMicrocodeUpdateAlignment);
    // A step of 0 (TotalSize 0 with data) would find the same update again.
    if (step == 0) return Stopped(Observer, MicrocodeStopStepZero, update), nullptr;
    if (update + step >= fileEnd) return Stopped(Observer, MicrocodeStopEndOfFile, update + step), nullptr;
    update += step;
  }
}
