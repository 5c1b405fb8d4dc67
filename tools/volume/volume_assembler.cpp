// The volume assembler behind volume_assembler.h: the test helper that lays
// out volumes from updates (tests/support/microcode_volume.h) does the
// layout; this file checks the input and turns it into that helper's terms.
#include "tools/volume/volume_assembler.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/microcode_volume.h"

namespace volume_tool {

namespace {

// Each update must have at least these bytes left before any of its fields are read.
constexpr uint32_t kUpdateHeaderBytes = 48;
// The length of an update whose DataSize is 0. Its TotalSize is then not used.
constexpr uint32_t kDefaultUpdateBytes = 0x800;
constexpr uint32_t kBlock = 0x1000;
constexpr uint64_t kMaxFileSize = 0xFFFFFF;  // the 24-bit Size of a file header

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Copies with memcpy because the offset need not be aligned for a uint32_t. There is no bounds
// check here, so the caller must have made sure that four bytes follow the offset.
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// Adds alignment - 1 before dividing, so an exact multiple stays as it is: with 0x1000, 0x1000
// stays 0x1000 and 0x1001 becomes 0x2000. Zero stays zero.
uint32_t RoundUp(uint64_t value, uint32_t alignment) {
  return static_cast<uint32_t>((value + alignment - 1) / alignment * alignment);
}

// The volume's length: the given one, or the blocks that hold `needed` bytes.
uint32_t FvLength(uint64_t needed, uint32_t given) {
  // Must come before the rounding: the largest length let through, 0xFFFFEFFF, rounds up to
  // 0xFFFFF000, which still fits in 32 bits.
  if (needed > 0xFFFFFFFFull - kBlock) throw VolumeInputError("the updates do not fit in a volume below 4 GB");
  // Zero stands for "not given", so a caller that passes 0 explicitly gets the shortest length
  // too.
  if (given == 0) return RoundUp(needed, kBlock);
  if (given < needed)
    throw VolumeInputError("--fv-length: " + Hex(given) + " does not hold the volume's " + Hex(needed) + " bytes");
  // The block map counts 4-KB blocks: a length between blocks is not a volume's.
  if (given % kBlock != 0) throw VolumeInputError("--fv-length: " + Hex(given) + " is not a multiple of 4 KB");
  return given;
}

// Where the volume's files end, for a layout with these files.
uint64_t FilesEnd(const std::vector<testing_support::VolumeFile>& files) {
  // Laid out with the shortest FvLength, the image is exactly its files.
  return testing_support::BuildVolume(files, 0x48).bytes.size();
}

}  // namespace

std::vector<uint8_t> ReadInputFile(const std::string& path) {
  std::error_code error;
  // Some platforms let a directory be opened as a stream and fail only on reading, so it is
  // refused by name first. With the error code the test does not throw, and a missing path falls
  // through to the open below.
  if (std::filesystem::is_directory(path, error)) throw VolumeInputError(path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw VolumeInputError(path + ": cannot be read");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw VolumeInputError(path + ": cannot be read");
  return bytes;
}

// Steps from header to header using the sizes the updates state, and throws at the first one that
// does not fit. Returning normally means that the last update ended exactly at the end of the
// bytes.
void CheckRawUpdates(const std::vector<uint8_t>& bytes, const std::string& what) {
  if (bytes.empty()) throw VolumeInputError(what + ": holds no update");
  for (size_t at = 0; at < bytes.size();) {
    const std::string where = what + ": the update at " + Hex(at);
    if (bytes.size() - at < kUpdateHeaderBytes)
      throw VolumeInputError(where + " is cut short: " + Hex(bytes.size() - at) +
                             " bytes, less than its 48-byte header");
    uint32_t version = Get32(bytes, at);
    if (version != 1)
      throw VolumeInputError(where + ": header version " + Hex(version) + " is not 1 (not an update file?)");
    uint32_t dataSize = Get32(bytes, at + 0x1C);
    uint32_t totalSize = Get32(bytes, at + 0x20);
    uint64_t size = dataSize == 0 ? kDefaultUpdateBytes : totalSize;
    // The sum is made in 64 bits, so a DataSize near 4 GB cannot wrap to a small number. For
    // DataSize 0x100 the total must be at least 0x130. This also keeps size at 48 or more, so the
    // loop always moves forward.
    if (dataSize != 0 && size < uint64_t{dataSize} + kUpdateHeaderBytes)
      throw VolumeInputError(where + ": total size " + Hex(totalSize) + " is less than its header and " +
                             Hex(dataSize) + " bytes of data");
    // Compares with the bytes left instead of adding to the offset first; at + size below can then
    // not pass the end.
    if (size > bytes.size() - at)
      throw VolumeInputError(where + " is cut short: it is " + Hex(size) + " bytes long, the file has " +
                             Hex(bytes.size() - at) + " from there");
    // Only an update with another behind it needs the multiple of 16. The last one may have any
    // length, since VolumeFromRawUpdates pads after it.
    if (at + size < bytes.size() && size % 16 != 0)
      throw VolumeInputError(where + ": size " + Hex(size) +
                             " is not a multiple of 16, so the search would not find the update behind it");
    at += size;
  }
}

// Does not look into the updates: callers run CheckRawUpdates on each file first.
std::vector<uint8_t> VolumeFromRawUpdates(const std::vector<std::vector<uint8_t>>& files, uint32_t fvLength) {
  testing_support::VolumeFile file = testing_support::MicrocodeFile({});
  for (const std::vector<uint8_t>& updates : files) {
    file.contents.insert(file.contents.end(), updates.begin(), updates.end());
    // Padding after each file puts the next file's first update on a multiple of 16 within the
    // contents. A file that brings the contents to 0x138 bytes gets eight bytes of 0xFF, up to
    // 0x140.
    file.contents.resize(RoundUp(file.contents.size(), 16), 0xFF);
  }
  // The 24 bytes are the file's own header, which its 24-bit Size counts along with the contents.
  if (file.contents.size() + 24 > kMaxFileSize)
    throw VolumeInputError("the updates (" + Hex(file.contents.size()) +
                           " bytes) do not fit in one file of at most 16 MB");
  std::vector<testing_support::VolumeFile> list = {file};
  // The files are laid out twice: FilesEnd measures them, then the final layout uses the length
  // chosen from that.
  return testing_support::BuildVolume(list, FvLength(FilesEnd(list), fvLength)).bytes;
}

// Copies the list into the helper's type, refuses sizes that cannot fit, lays the volume out and
// writes the patches last. Fields that would be wrong in a real update are passed on as given, so
// that broken updates can be built on purpose.
std::vector<uint8_t> VolumeFromSyntheticUpdates(const std::vector<SyntheticUpdate>& updates, uint32_t fvLength) {
  if (updates.empty()) throw VolumeInputError("the list holds no update");
  std::vector<testing_support::MicrocodeUpdate> list;
  for (const SyntheticUpdate& u : updates) {
    testing_support::MicrocodeUpdate m;
    m.signature = u.signature;
    m.flags = u.flags;
    m.revision = u.revision;
    m.dataSize = u.dataSize;
    m.totalSize = u.totalSize;
    m.headerVersion = u.headerVersion;
    for (const ExtendedEntry& e : u.extended) m.extended.push_back({e.signature, e.flags});
    m.extendedTable = u.extendedTable;
    m.extendedCount = u.extendedCount;
    list.push_back(m);
  }
  // Each update starts where the one before it steps to: sizes that would
  // place one beyond a file's 16 MB are refused before anything is laid out.
  uint64_t at = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const testing_support::MicrocodeUpdate& m = list[i];
    // An upper estimate of the update's bytes: header, data, a 20-byte table header even if there
    // is no table, and 12 bytes per entry. DataSize 0 counts as 2000 bytes of data, which with the
    // header makes 2048.
    const uint64_t bytes = 48 + uint64_t{m.dataSize == 0 ? 2000 : m.dataSize} + 20 + 12 * m.extended.size();
    const uint64_t step = m.dataSize == 0 ? kDefaultUpdateBytes : m.totalSize.value_or(0);
    // With DataSize 0x100, no entries and TotalSize 0x10000, an update followed by another adds
    // 0x10000, but as the last one only its 324 bytes, because nothing is placed behind it.
    at += i + 1 < list.size() ? std::max(bytes, step) : bytes;
    if (at > kMaxFileSize)
      throw VolumeInputError("update " + std::to_string(i) +
                             ": the updates up to it do not fit in one file of at most 16 MB");
  }
  std::vector<testing_support::VolumeFile> files = {testing_support::MicrocodeFile(list)};
  const uint64_t end = FilesEnd(files);
  // The sums above are estimates from the fields; this tests the length the helper really laid
  // out.
  if (end > kMaxFileSize) throw VolumeInputError("the updates do not fit in one file of at most 16 MB");
  testing_support::VolumeImage volume = testing_support::BuildVolume(files, FvLength(end, fvLength));
  // Patches go in after the layout, so checksums are not adjusted to them. They are applied in
  // list order, and where two overlap the later one wins.
  for (size_t i = 0; i < updates.size(); ++i) {
    const uint32_t start = volume.updates[0][i];
    for (const Patch& patch : updates[i].patches) {
      // The limit is the volume's end, not the update's, so a patch may reach into what lies
      // behind its update. The 64-bit sum keeps a large offset from wrapping past the test.
      if (uint64_t{start} + patch.offset + patch.bytes.size() > volume.bytes.size())
        throw VolumeInputError("update " + std::to_string(i) + ": the patch at " + Hex(patch.offset) +
                               " runs past the volume's end");
      std::copy(patch.bytes.begin(), patch.bytes.end(), volume.bytes.begin() + start + patch.offset);
    }
  }
  return volume.bytes;
}

}  // namespace volume_tool
