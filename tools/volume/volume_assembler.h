// Firmware volumes with one microcode file, for `procinit-sim volume build`:
// from raw update files and from lists of synthetic updates. The tool sees
// the assembler only through this header.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace volume_tool {

// Input the tool cannot use: a file it cannot read, a raw update file whose
// updates do not add up, a list with a wrong field. The message names the
// file and the place; the tool ends with status 2.
struct VolumeInputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ExtendedEntry {
  uint32_t signature = 0;
  uint32_t flags = 0;
};

// Bytes written over the update's own, from its header on.
struct Patch {
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
};

// One synthetic update: a header as given, zeros as data, checksums filled
// in as a well-formed update has them.
struct SyntheticUpdate {
  uint32_t signature = 0;
  uint32_t flags = 0;
  int32_t revision = 1;
  uint32_t dataSize = 0x100;
  std::optional<uint32_t> totalSize;  // by default the update's bytes
  uint32_t headerVersion = 1;
  std::vector<ExtendedEntry> extended;
  bool extendedTable = false;             // a table even with no entries
  std::optional<uint32_t> extendedCount;  // the count field; by default the entries
  std::vector<Patch> patches;
};

// The updates of one raw file, checked: header version 1, each update's
// size (2048 when DataSize is 0, else TotalSize) at least its header and its
// data, a multiple of 16 when another update follows, and the sizes adding
// up to the file's length. `what` names the file in messages.
void CheckRawUpdates(const std::vector<uint8_t>& bytes, const std::string& what);

// A volume whose only file is the microcode file holding these bytes (raw
// updates back to back, each file's padded to 16 bytes). fvLength 0: the
// smallest multiple of 4 KB that holds the file; a given one shorter than
// that, or not a multiple of 4 KB, is refused.
std::vector<uint8_t> VolumeFromRawUpdates(const std::vector<std::vector<uint8_t>>& files, uint32_t fvLength = 0);
std::vector<uint8_t> VolumeFromSyntheticUpdates(const std::vector<SyntheticUpdate>& updates, uint32_t fvLength = 0);

// The list of synthetic updates in a JSON text (docs/volume-tool.md).
std::vector<SyntheticUpdate> ParseSyntheticUpdates(const std::string& jsonText, const std::string& what);

std::vector<uint8_t> ReadInputFile(const std::string& path);

}  // namespace volume_tool
