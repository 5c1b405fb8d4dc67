#include "sim/flash/microcode_volume_builder.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr std::array<uint8_t, 16> kMicrocodeFileName = {0x72, 0x85, 0x08, 0x17, 0x7F, 0x37, 0xEF, 0x44,
                                                        0x8F, 0x4E, 0xB0, 0x9F, 0xFF, 0x46, 0xA0, 0x70};
// The PI file system of FFS version 2.
constexpr std::array<uint8_t, 16> kFileSystemGuid = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                                     0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
constexpr uint32_t kVolumeHeaderLength = 0x48;
constexpr uint32_t kDefaultFvLength = 0x10000;

uint32_t RoundUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Copying through memcpy allows unaligned offsets. There is no bounds check, and the bytes are
// taken in the host's order, so the little-endian layout needs a little-endian host.
uint32_t Get32(const std::vector<uint8_t>& bytes, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

void Put16(std::vector<uint8_t>& bytes, uint32_t offset, uint16_t value) {
  std::memcpy(bytes.data() + offset, &value, 2);
}

// The value that makes the 32-bit words of [begin, end) sum to 0 when it
// takes the place of a checksum word that is still 0.
uint32_t Complement32(const std::vector<uint8_t>& bytes, uint32_t begin, uint32_t end) {
  uint32_t sum = 0;
  for (uint32_t i = begin; i + 4 <= end; i += 4) sum += Get32(bytes, i);
  // Unsigned arithmetic wraps, which is what the checksum relies on: words 1 and 2 give
  // 0xFFFFFFFD, and the three together sum to 0.
  return 0u - sum;
}

std::vector<uint8_t> UpdateBytes(const MicrocodeUpdate& u) {
  uint32_t dataBytes = u.dataSize == 0 ? 2000 : u.dataSize;
  bool hasTable = u.extendedTable || !u.extended.empty();
  uint32_t tableOffset = 48 + u.dataSize;
  uint32_t tableBytes = hasTable ? 20 + 12 * static_cast<uint32_t>(u.extended.size()) : 0;
  // With DataSize 0x100 and two extended signatures, the table starts at 48 + 256 = 304 and takes
  // 20 + 24 = 44 bytes, so the length is 348.
  uint32_t length = std::max(48 + dataBytes, hasTable ? tableOffset + tableBytes : 0);
  std::vector<uint8_t> bytes(RoundUp(length, 4), 0);
  Put32(bytes, 0x00, u.headerVersion);
  Put32(bytes, 0x04, static_cast<uint32_t>(u.revision));
  Put32(bytes, 0x08, 0x07132026);
  Put32(bytes, 0x0C, u.signature);
  Put32(bytes, 0x14, u.loaderRevision);
  Put32(bytes, 0x18, u.flags);
  Put32(bytes, 0x1C, u.dataSize);
  Put32(bytes, 0x20, u.totalSize.value_or(length));
  // Every other header field must be in place by now, and the word at 0x10 must still be 0. The
  // sum covers header and data, not the extended table.
  uint32_t checksum = Complement32(bytes, 0, 48 + dataBytes);
  Put32(bytes, 0x10, checksum);
  if (hasTable) {
    Put32(bytes, tableOffset, u.extendedCount.value_or(static_cast<uint32_t>(u.extended.size())));
    for (size_t i = 0; i < u.extended.size(); ++i) {
      uint32_t entry = tableOffset + 20 + 12 * static_cast<uint32_t>(i);
      Put32(bytes, entry, u.extended[i].signature);
      Put32(bytes, entry + 4, u.extended[i].flags);
      // The checksum the update would carry with this signature in its header.
      Put32(bytes, entry + 8, checksum + u.signature + u.flags - u.extended[i].signature - u.extended[i].flags);
    }
    // Comes after the count and the entries, while the table's own checksum word is still 0.
    Put32(bytes, tableOffset + 4, Complement32(bytes, tableOffset, tableOffset + tableBytes));
  }
  for (const auto& [offset, patch] : u.patches) {
    // A patch may reach past the end: the update grows, with zeros in any gap, but its TotalSize
    // field keeps what was written above.
    bytes.resize(std::max<size_t>(bytes.size(), offset + patch.size()), 0);
    std::copy(patch.begin(), patch.end(), bytes.begin() + offset);
  }
  return bytes;
}

// The updates laid out one after the other; offsets relative to the first.
std::vector<uint8_t> MicrocodeContents(const std::vector<MicrocodeUpdate>& updates, std::vector<uint32_t>* offsets) {
  std::vector<uint8_t> contents;
  uint32_t at = 0;
  for (const MicrocodeUpdate& u : updates) {
    std::vector<uint8_t> bytes = UpdateBytes(u);
    offsets->push_back(at);
    // The 0xFF fill shows where the previous update's step went beyond its bytes: after 304 bytes
    // with a TotalSize of 0x400, the next update starts at 1024 and the 720 bytes between are
    // erased flash.
    contents.resize(std::max<size_t>(contents.size(), at + bytes.size()), 0xFF);
    std::copy(bytes.begin(), bytes.end(), contents.begin() + at);
    uint32_t step = u.dataSize == 0 ? 0x800 : u.totalSize.value_or(static_cast<uint32_t>(bytes.size()));
    // Taking the larger of the two keeps updates from overlapping when TotalSize is overridden
    // with something too small; a TotalSize of 0 still advances by the update's real bytes.
    at += std::max(RoundUp(step, 16), RoundUp(static_cast<uint32_t>(bytes.size()), 16));
  }
  return contents;
}

}  // namespace

// The vector must already reach offset + 4, as nothing is resized here.
void Put32(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}

VolumeFile MicrocodeFile(std::vector<MicrocodeUpdate> updates) {
  VolumeFile file;
  file.name = kMicrocodeFileName;
  file.updates = std::move(updates);
  return file;
}

VolumeFile OtherFile(uint32_t contentBytes) {
  VolumeFile file;
  file.name = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01, 0x02};
  file.contents.assign(contentBytes, 0x5A);
  return file;
}

VolumeImage BuildVolume(const std::vector<VolumeFile>& files, std::optional<uint32_t> fvLength) {
  VolumeImage volume;
  volume.fvLength = fvLength.value_or(kDefaultFvLength);
  std::vector<uint8_t>& bytes = volume.bytes;
  bytes.assign(kVolumeHeaderLength, 0);
  uint32_t at = kVolumeHeaderLength;
  for (const VolumeFile& file : files) {
    std::vector<uint32_t> offsets;
    std::vector<uint8_t> contents = file.updates.empty() ? file.contents : MicrocodeContents(file.updates, &offsets);
    uint32_t size = file.size.value_or(24 + static_cast<uint32_t>(contents.size()));
    at = RoundUp(at, 8);
    bytes.resize(at + 24 + contents.size(), 0xFF);
    std::copy(file.name.begin(), file.name.end(), bytes.begin() + at);
    bytes[at + 0x12] = 0x01;  // raw file
    bytes[at + 0x13] = 0;
    bytes[at + 0x14] = static_cast<uint8_t>(size);
    bytes[at + 0x15] = static_cast<uint8_t>(size >> 8);
    bytes[at + 0x16] = static_cast<uint8_t>(size >> 16);
    // The header checksum counts both checksum bytes and State as 0: they
    // still hold the erased 0xFF here.
    bytes[at + 0x10] = 0;
    bytes[at + 0x11] = 0;
    bytes[at + 0x17] = 0;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < 24; ++i) sum = static_cast<uint8_t>(sum + bytes[at + i]);
    bytes[at + 0x10] = static_cast<uint8_t>(0u - sum);
    bytes[at + 0x11] = 0xAA;                            // no file checksum
    bytes[at + 0x17] = 0xF8;                            // header and data valid
    std::copy(contents.begin(), contents.end(), bytes.begin() + at + 24);
    volume.files.push_back(at);
    for (uint32_t& offset : offsets) offset += at + 24;
    volume.updates.push_back(offsets);
    at += 24 + static_cast<uint32_t>(contents.size());
  }
  bytes.resize(std::max<size_t>(bytes.size(), volume.fvLength), 0xFF);

  std::copy(kFileSystemGuid.begin(), kFileSystemGuid.end(), bytes.begin() + 0x10);
  Put32(bytes, 0x20, volume.fvLength);
  Put32(bytes, 0x28, 0x4856465F);  // "_FVH"
  Put32(bytes, 0x2C, 0x0004FEFF);
  Put16(bytes, 0x30, kVolumeHeaderLength);
  bytes[0x37] = 2;
  Put32(bytes, 0x38, volume.fvLength / 0x1000);  // blocks of 4 KB, then the map's end
  Put32(bytes, 0x3C, 0x1000);
  uint16_t sum = 0;
  for (uint32_t i = 0; i < kVolumeHeaderLength; i += 2)
    sum = static_cast<uint16_t>(sum + (bytes[i] | bytes[i + 1] << 8));
  Put16(bytes, 0x32, static_cast<uint16_t>(0u - sum));
  return volume;
}

}  // namespace sim
