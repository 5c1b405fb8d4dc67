// What `volume show` prints. What the search reads and where it stops comes
// from the module's walk through its observer; this file only reads the
// fields it names in order to print them, within the bytes the walk allows.
#include "tools/volume/volume_show.h"

#include <cstdio>
#include <cstring>

#include "microcode/microcode_search.h"
#include "platform/firmware_volume.h"
#include "tools/volume/volume_assembler.h"

namespace volume_tool {

namespace {

constexpr uint32_t kNoPlatform = 0xFFFFFFFF;  // matches no update: the walk visits all it reaches

// The width is a minimum, filled with zeros: 0x48 with width 6 prints as 0x000048, and a longer
// value is not cut.
std::string Hex(uint64_t value, int width = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

// Does not check the offset; callers compare it with the end of the file or volume, or take it
// from the walk.
uint32_t Get32(const std::vector<uint8_t>& b, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Joins three bytes, lowest first: 00 10 00 gives 0x1000. The size counts from the file's header,
// so file + FileSize is where the file ends.
uint32_t FileSize(const std::vector<uint8_t>& b, uint64_t file) {
  return b[file + 0x14] | b[file + 0x15] << 8 | b[file + 0x16] << 16;
}

// The first three groups are stored lowest byte first and are turned round for printing, the last
// eight bytes are printed in order. A name starting 78 56 34 12 prints as 12345678.
std::string Guid(const std::vector<uint8_t>& b, uint64_t at) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Get32(b, at),
                b[at + 4] | b[at + 5] << 8, b[at + 6] | b[at + 7] << 8, b[at + 8], b[at + 9], b[at + 10], b[at + 11],
                b[at + 12], b[at + 13], b[at + 14], b[at + 15]);
  return text;
}

// Takes the Detail of the event that ended a walk without a match. A value with no case here is
// still printed, as its number.
std::string StopReason(uint32_t why) {
  switch (why) {
    case MicrocodeStopVolumeTooShort:
      return "the volume is shorter than its header";
    case MicrocodeStopSignature:
      return "the volume has no \"_FVH\" signature";
    case MicrocodeStopFvLength:
      return "FvLength is shorter than the header or longer than the volume's bytes";
    case MicrocodeStopFileListEnd:
      return "the next file header would run past the volume's end, and no microcode file came before it";
    case MicrocodeStopFreeSpace:
      return "free space (a name starting with 0xFFFFFFFF), and no microcode file came before it";
    case MicrocodeStopFileSizeZero:
      return "a file of size 0 ends the file list, and no microcode file came before it";
    case MicrocodeStopUpdatePastFile:
      return "an update header would run past the end of the microcode file";
    case MicrocodeStopHeaderVersion:
      return "an update header whose HeaderVersion is not 1";
    case MicrocodeStopExtendedTablePastFile:
      return "an extended signature table would run past the end of the microcode file";
    case MicrocodeStopExtendedCount:
      return "an extended signature table of 20 signatures or more";
    case MicrocodeStopExtendedEntriesPastFile:
      return "the extended signatures would run past the end of the microcode file";
    case MicrocodeStopStepZero:
      return "an update whose size would not advance the walk (TotalSize 0 with data)";
    case MicrocodeStopEndOfFile:
      return "the next update would start at or past the end of the microcode file";
  }
  return "stop " + std::to_string(why);
}

// What one walk of the module reports.
struct Walk {
  std::vector<uint64_t> files;  // file headers read
  std::optional<uint64_t> microcodeFile;
  std::vector<uint64_t> updates;            // update headers tested
  // ShowVolume reads this without testing it, so it relies on each walk reporting how it ended.
  std::optional<MICROCODE_WALK_EVENT> end;  // found or stopped
  // Only compared with null here; where the update lies is taken from the end event's Offset.
  MICROCODE_UPDATE_HEADER* result = nullptr;
};

// Called by the walk for each event, with the Walk that RunWalk passed as context. Kinds without a
// case of their own are taken as the end, and a later one replaces an earlier one.
void Record(void* context, const MICROCODE_WALK_EVENT* event) {
  Walk& walk = *static_cast<Walk*>(context);
  switch (event->Kind) {
    case MicrocodeWalkFileHeader:
      walk.files.push_back(event->Offset);
      break;
    case MicrocodeWalkMicrocodeFile:
      walk.microcodeFile = event->Offset;
      break;
    case MicrocodeWalkUpdateHeader:
      walk.updates.push_back(event->Offset);
      break;
    default:
      walk.end = *event;
      break;
  }
}

// The observer points at the local walk, so it is good for this call only. The size is narrowed to
// 32 bits, which ShowVolume makes possible by refusing larger files first.
Walk RunWalk(std::vector<uint8_t>& bytes, uint32_t signature, uint32_t platformId) {
  Walk walk;
  const MICROCODE_WALK_OBSERVER observer{Record, &walk};
  walk.result =
      SearchMicrocodeVolume(bytes.data(), static_cast<uint32_t>(bytes.size()), signature, platformId, &observer);
  return walk;
}

// Adds the 32-bit words modulo 2^32; a well-formed range sums to 0. The range is compared with the
// end before anything is read. Bytes left over after the last whole word are not added: of 306
// bytes, the last two.
std::string WordSumIs0(const std::vector<uint8_t>& b, uint64_t begin, uint64_t length, uint64_t end) {
  if (begin + length > end) return "not checked (runs past the file)";
  uint32_t sum = 0;
  for (uint64_t i = 0; i + 4 <= length; i += 4) sum += Get32(b, begin + i);
  return sum == 0 ? "valid" : "NOT valid";
}

void ShowFile(const std::vector<uint8_t>& b, uint64_t file, bool microcode, std::ostream& out) {
  out << "  " << Hex(file, 6) << "  " << Guid(b, file) << "  size " << Hex(FileSize(b, file), 6)
      << (microcode ? "  the microcode file" : "") << "\n";
}

// Reads the header fields without a bounds check, so u must be an offset that the walk reported as
// an update header. Everything behind the header is compared with fileEnd before it is read.
void ShowUpdate(const std::vector<uint8_t>& b, uint64_t u, uint64_t fileEnd, std::ostream& out) {
  const uint32_t version = Get32(b, u), signature = Get32(b, u + 0x0C), checksum = Get32(b, u + 0x10);
  const uint32_t flags = Get32(b, u + 0x18), dataSize = Get32(b, u + 0x1C), totalSize = Get32(b, u + 0x20);
  // The revision is signed and is printed both ways: 0x80000001 also shows as -2147483647. The
  // cast back to unsigned when printing keeps a negative one from widening to 16 hex digits.
  const int32_t revision = static_cast<int32_t>(Get32(b, u + 0x04));
  out << "  " << Hex(u, 6) << "  signature " << Hex(signature, 8) << "  flags " << Hex(flags, 2) << "  revision "
      << Hex(static_cast<uint32_t>(revision)) << " (" << revision << ")  data " << Hex(dataSize) << "  total "
      << Hex(totalSize) << "  header version " << version;
  if (version != 1) {
    out << "\n";
    return;
  }
  // The header's checksum covers header and data but not the extended table: 0x130 bytes for
  // DataSize 0x100, and 0x800 for DataSize 0.
  out << "  checksum " << WordSumIs0(b, u, dataSize == 0 ? 0x800 : 48 + uint64_t{dataSize}, fileEnd) << "\n";
  // A table is there only if TotalSize goes beyond header and data. With DataSize 0x100, a total
  // of 0x130 ends here, while 0x150 puts a table at u + 0x130.
  if (totalSize <= uint64_t{dataSize} + 48) return;
  const uint64_t table = u + 48 + dataSize;
  out << "            extended table at " << Hex(table, 6);
  // The table's 20-byte header must fit before its count can be read.
  if (table + 20 > fileEnd) {
    out << ": runs past the file\n";
    return;
  }
  const uint32_t count = Get32(b, table);
  out << ", " << count << " signature" << (count == 1 ? "" : "s");
  // The same limit as the walk's stop for 20 signatures or more; it also bounds the loop below.
  if (count >= 20) {
    out << " (20 or more: not read)\n";
    return;
  }
  // Two entries need 20 + 24 = 44 bytes. Once this holds, the loop can read each entry without a
  // test of its own.
  if (table + 20 + 12ull * count > fileEnd) {
    out << ": the entries run past the file\n";
    return;
  }
  out << ", checksum " << WordSumIs0(b, table, 20 + 12ull * count, fileEnd) << "\n";
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = table + 20 + 12ull * i;
    // The sum of the header's words must stay the same, so the checksum makes up for the change in
    // signature and flags. With checksum 0x1000, signature 0x10 and flags 1 in the header, an
    // entry with signature 0x20 and flags 2 needs 0x1000 + 0x11 - 0x22 = 0xFEF. Unsigned wrapping
    // is intended.
    const uint32_t es = Get32(b, e), ef = Get32(b, e + 4), ec = Get32(b, e + 8);
    // An entry's checksum is the one the update would carry with this
    // signature and these flags in its header.
    const bool valid = ec == checksum + signature + flags - es - ef;
    out << "              " << Hex(es, 8) << "  flags " << Hex(ef, 2) << "  checksum "
        << (valid ? "valid" : "NOT valid") << "\n";
  }
}

}  // namespace

// Takes the bytes by value because the walk wants a pointer to writable data. The header is
// checked first, then one walk that matches nothing lists files and updates, and a second one
// answers the query.
int ShowVolume(std::vector<uint8_t> bytes, const std::string& name, const std::optional<ProcessorQuery>& query,
               std::ostream& out) {
  // Has to come first, since the checks after it read fields of the header.
  if (bytes.size() < kFvHeaderBytesRead)
    throw VolumeInputError(name + ": is cut short: " + std::to_string(bytes.size()) +
                           " bytes, less than a volume header");
  if (Get32(bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE)
    throw VolumeInputError(name + ": not a firmware volume (no \"_FVH\" signature at 0x28)");
  const uint32_t fvLength = Get32(bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  // Only a file shorter than FvLength is refused; bytes behind the volume are allowed and counted
  // in the first line of output.
  if (fvLength > bytes.size())
    throw VolumeInputError(name + ": is cut short: FvLength is " + Hex(fvLength) + ", the file has " +
                           Hex(bytes.size()) + " bytes");
  if (fvLength < kFvHeaderBytesRead)
    throw VolumeInputError(name + ": FvLength " + Hex(fvLength) + " is shorter than a volume header");
  if (bytes.size() > 0xFFFFFFFFu) throw VolumeInputError(name + ": is larger than 4 GB");

  const uint16_t headerLength = bytes[0x30] | bytes[0x31] << 8;
  out << "volume " << name << ": FvLength " << Hex(fvLength) << ", files from " << Hex(headerLength);
  if (bytes.size() > fvLength) out << ", " << Hex(bytes.size() - fvLength) << " bytes behind it";
  out << "\n";

  // The listing needs a walk of its own, because a search for a real processor ends at the update
  // it finds.
  Walk all = RunWalk(bytes, 0, kNoPlatform);
  out << "files the search reads:\n";
  // When no microcode file was reported the optional is empty and equals no offset, so no file is
  // marked.
  for (uint64_t file : all.files) ShowFile(bytes, file, all.microcodeFile == file, out);
  if (!all.microcodeFile) {
    out << "no microcode file; the walk ends at " << Hex(all.end->Offset, 6) << ": " << StopReason(all.end->Detail)
        << "\n";
  } else {
    // Shown as the volume's layout has them; the search reads none of them.
    const uint64_t file = *all.microcodeFile;
    std::vector<uint64_t> behind;
    // File headers start on multiples of 8 from the volume's start: a file at 0x48 of size 0x1005
    // ends at 0x104D, and the next header is at 0x1050. The 24 bytes of a header must lie within
    // FvLength before it is read.
    for (uint64_t f = (file + FileSize(bytes, file) + 7) / 8 * 8; FileSize(bytes, file) != 0 && f + 24 <= fvLength;) {
      // Free space or a size of 0 ends the list. A file of size 0 would also leave f where it is,
      // and the loop would not end.
      if (Get32(bytes, f) == 0xFFFFFFFF || FileSize(bytes, f) == 0) break;
      behind.push_back(f);
      f = (f + FileSize(bytes, f) + 7) / 8 * 8;
    }
    if (!behind.empty()) {
      out << "files behind it (not read by the search):\n";
      for (uint64_t f : behind) ShowFile(bytes, f, false, out);
    }
    uint64_t fileEnd = file + FileSize(bytes, file);
    // A file's size may claim more than the volume has. Cut to FvLength, which is no more than the
    // bytes read, fileEnd is a limit that ShowUpdate can rely on.
    if (fileEnd > fvLength) fileEnd = fvLength;
    out << "updates in the microcode file, " << Hex(file + 24, 6) << " to " << Hex(fileEnd, 6) << ":\n";
    for (uint64_t u : all.updates) ShowUpdate(bytes, u, fileEnd, out);
    out << "the walk ends at " << Hex(all.end->Offset, 6) << ": " << StopReason(all.end->Detail) << "\n";
  }

  if (!query) return 0;
  Walk search = RunWalk(bytes, query->signature, query->platformId);
  out << "search for signature " << Hex(query->signature, 8) << ", platform ID " << query->platformId << ": ";
  // Finding nothing is an answer and not an input error, so it is printed and returned as status 1
  // instead of thrown.
  if (search.result == nullptr) {
    out << "no update; the walk ends at " << Hex(search.end->Offset, 6) << ": " << StopReason(search.end->Detail)
        << "\n";
    return 1;
  }
  out << "the update at " << Hex(search.end->Offset, 6);
  // For a match, Detail is 0 for the header itself and otherwise the entry's index plus one: 3
  // means extended signature 2, counted from 0.
  if (search.end->Detail == 0) {
    out << " (its header matches)\n";
  } else {
    out << " (its extended signature " << search.end->Detail - 1 << " matches)\n";
  }
  return 0;
}

}  // namespace volume_tool
