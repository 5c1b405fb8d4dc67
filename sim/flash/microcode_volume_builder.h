// Firmware volumes with microcode files, assembled byte by byte: the flash
// of a simulated machine (docs/machine-format.md, "Flash") and the tests of
// the microcode search. Checksums are filled in as a well-formed volume has
// them (the module checks none; the simulated processor checks an update's
// before it loads it); byte patches laid over an update afterwards make the
// malformed cases.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

struct ExtendedSignature {
  uint32_t signature = 0;
  uint32_t flags = 0;
};

// One update. Its bytes are the 48-byte header, the data (zeros; 2000 bytes
// when DataSize is 0, making the 2048-byte default size) and, when it has
// one, the extended table at header + 48 + DataSize.
struct MicrocodeUpdate {
  uint32_t signature = 0;
  uint32_t flags = 0;
  int32_t revision = 1;
  uint32_t dataSize = 0x100;
  std::optional<uint32_t> totalSize;  // the TotalSize field; by default the update's bytes
  uint32_t headerVersion = 1;
  std::vector<ExtendedSignature> extended;
  bool extendedTable = false;             // a table even when `extended` is empty
  std::optional<uint32_t> extendedCount;  // the count field; by default extended.size()
  uint32_t loaderRevision = 1;
  // Bytes laid over the update's bytes once they are complete (checksums
  // included), at offsets from its header: (offset, bytes) pairs.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> patches;
};

struct VolumeFile {
  std::array<uint8_t, 16> name{};        // MicrocodeFile and OtherFile set it
  std::vector<MicrocodeUpdate> updates;  // the contents of a microcode file
  std::vector<uint8_t> contents;         // the contents of any other file
  std::optional<uint32_t> size;          // the Size field; by default 24 + the contents
};

VolumeFile MicrocodeFile(std::vector<MicrocodeUpdate> updates);
VolumeFile OtherFile(uint32_t contentBytes);

struct VolumeImage {
  // The volume, erased (0xFF) behind its files up to FvLength. When FvLength
  // is given shorter than the files, the files are still laid out whole
  // behind it, so that a walk reading past the volume's end would find them.
  std::vector<uint8_t> bytes;
  uint32_t fvLength = 0;
  std::vector<uint32_t> files;                 // offset of each file header
  std::vector<std::vector<uint32_t>> updates;  // per file, the offset of each update
};

// A volume header of 0x48 bytes, then the files, each 8-byte aligned. The
// updates of a microcode file follow one another from behind its 24-byte
// header, each at the previous one's start plus its step (2048 when DataSize
// is 0, else TotalSize) rounded up to 16, or behind the previous one's bytes
// when the step is shorter than they are. fvLength defaults to 0x10000.
VolumeImage BuildVolume(const std::vector<VolumeFile>& files, std::optional<uint32_t> fvLength = {});

void Put32(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t value);

}  // namespace sim
