/*
 * Runs the loader's commands in one pass: ReadCommands fills gCommands, then PlaceAcpiTables hands
 * each record to Allocate, AddPointer or AddChecksum. Allocate appends to gFiles and the other two
 * look their files up there by name, so a file must be allocated before a command refers to it.
 * The first problem ends the run, with earlier files and patches left in memory and the placement
 * unwritten. AcpiTablesSpace reads the same commands into the same buffer to size the region.
 */
#include "core/acpi_table_loader.h"

#include "core/core_memory.h"
#include "core/fw_cfg.h"
#include "core/report_line.h"

namespace {

constexpr UINT32 kNameLength = 56;
constexpr UINT32 kCommandSize = 128;
constexpr UINT32 kMaxCommands = 64;
constexpr UINT32 kMaxFiles = 8;
enum Command : UINT32 { kAllocate = 1, kAddPointer = 2, kAddChecksum = 3, kWritePointer = 4 };
constexpr UINT8 kZoneHigh = 1, kZoneFseg = 2;
// The RSDP's file: the one whose place the operating system is told.
constexpr char kRsdpFile[] = "etc/acpi/rsdp";

struct __attribute__((packed)) LoaderCommand {
  UINT32 Command;
  union {
    struct __attribute__((packed)) {
      char File[kNameLength];
      UINT32 Align;
      UINT8 Zone;
    } Allocate;
    struct __attribute__((packed)) {
      char DestinationFile[kNameLength];
      char SourceFile[kNameLength];
      UINT32 Offset;
      UINT8 Size;
    } Pointer;
    struct __attribute__((packed)) {
      char File[kNameLength];
      UINT32 Offset;
      UINT32 Start;
      UINT32 Length;
    } Checksum;
    // Brings the union to 124 bytes, since its largest variant, Pointer, takes only 117; steps
    // through the array then match the file's 128-byte records.
    UINT8 Pad[kCommandSize - 4];
  };
};
static_assert(sizeof(LoaderCommand) == kCommandSize);

LoaderCommand gCommands[kMaxCommands];

struct PlacedFile {
  char Name[kNameLength];
  UINT32 Address, Size;
};
PlacedFile gFiles[kMaxFiles];
UINT32 gFileCount;

// The bound lets a name that fills all 56 bytes without a terminating zero compare without running
// past its field.
bool SameName(const char* a, const char* b) {
  for (UINT32 i = 0; i < kNameLength; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

const PlacedFile* Placed(const char* name) {
  for (UINT32 i = 0; i < gFileCount; ++i)
    if (SameName(gFiles[i].Name, name)) return &gFiles[i];
  return nullptr;
}

// The command list; its count, or a negative count when it cannot be read.
INT32 ReadCommands() {
  FwCfgFile file;
  // Checked before the read so that gCommands receives whole records and at most 64 of them, 8192
  // bytes. An empty file passes with a count of 0, which PlaceAcpiTables refuses.
  if (!FwCfgFind("etc/table-loader", &file) || file.Size % kCommandSize != 0 || file.Size > sizeof(gCommands))
    return -1;
  return static_cast<INT32>(FwCfgRead(file, gCommands, file.Size) / kCommandSize);
}

// The mask works only for a power of two: 0x1234 with align 0x40 gives 0x1273 & ~0x3F = 0x1240.
UINT32 AlignUp(UINT32 v, UINT32 align) { return (v + align - 1) & ~(align - 1); }
bool PowerOfTwo(UINT32 v) { return v != 0 && (v & (v - 1)) == 0; }

const char* Allocate(const LoaderCommand& c, UINT32 base, UINT32 size, UINT32* next) {
  const auto& a = c.Allocate;
  if (!PowerOfTwo(a.Align) || (a.Zone != kZoneHigh && a.Zone != kZoneFseg)) return "acpi-allocate-malformed";
  if (gFileCount == kMaxFiles || Placed(a.File) != nullptr) return "acpi-allocate-too-many-files";
  FwCfgFile file;
  if (!FwCfgFind(a.File, &file)) return "acpi-allocate-file-missing";
  // Both zones come from the one region: the RSDP reaches the kernel
  // through the boot parameters, not by a scan of the F segment.
  const UINT32 at = AlignUp(*next, a.Align);
  // The first two tests catch a wrap past 4 GiB, in the rounding and then in the addition; a
  // wrapped end would otherwise seem to fit.
  if (at < *next || at + file.Size < at || at + file.Size > base + size) return "acpi-tables-larger-than-their-region";
  CoreFill(const_cast<UINT8*>(Physical<UINT8>(at)), file.Size, 0);  // QEMU's allocation is zero-filled past the file's bytes
  FwCfgRead(file, const_cast<UINT8*>(Physical<UINT8>(at)), file.Size);
  PlacedFile& placed = gFiles[gFileCount++];
  CoreCopy(placed.Name, a.File, kNameLength);
  placed.Address = at;
  placed.Size = file.Size;
  *next = at + file.Size;
  return nullptr;
}

const char* AddPointer(const LoaderCommand& c) {
  const auto& p = c.Pointer;
  const PlacedFile* destination = Placed(p.DestinationFile);
  const PlacedFile* source = Placed(p.SourceFile);
  if (destination == nullptr || source == nullptr) return "acpi-pointer-into-unplaced-file";
  if ((p.Size != 1 && p.Size != 2 && p.Size != 4 && p.Size != 8) || p.Offset + p.Size > destination->Size ||
      p.Offset + p.Size < p.Offset)
    return "acpi-pointer-malformed";
  volatile UINT8* field = Physical<UINT8>(destination->Address + p.Offset);
  // The field holds an offset within the source file: 0x40 with the source placed at 0x7F000000
  // becomes 0x7F000040. Working byte by byte, lowest first, needs no alignment, and a field
  // narrower than 8 bytes keeps just the low bytes of the sum.
  UINT64 value = 0;
  for (UINT32 i = 0; i < p.Size; ++i) value |= static_cast<UINT64>(field[i]) << (8 * i);
  value += source->Address;
  for (UINT32 i = 0; i < p.Size; ++i) field[i] = static_cast<UINT8>(value >> (8 * i));
  return nullptr;
}

const char* AddChecksum(const LoaderCommand& c) {
  const auto& k = c.Checksum;
  const PlacedFile* file = Placed(k.File);
  if (file == nullptr) return "acpi-checksum-of-unplaced-file";
  if (k.Offset >= file->Size || k.Start + k.Length > file->Size || k.Start + k.Length < k.Start)
    return "acpi-checksum-malformed";
  volatile UINT8* bytes = Physical<UINT8>(file->Address);
  // Cleared first so that its old value stays out of the sum when it lies inside the range. If the
  // other bytes add up to 0x1F0, sum is 0xF0 and 0x10 is stored, which brings the total to 0x200,
  // whose low byte is zero.
  bytes[k.Offset] = 0;
  UINT8 sum = 0;
  for (UINT32 i = 0; i < k.Length; ++i) sum = static_cast<UINT8>(sum + bytes[k.Start + i]);
  bytes[k.Offset] = static_cast<UINT8>(-sum);
  return nullptr;
}

}  // namespace

UINT32 AcpiTablesSpace() {
  const INT32 count = ReadCommands();
  UINT32 space = 0;
  for (INT32 i = 0; i < count; ++i) {
    if (gCommands[i].Command != kAllocate) continue;
    FwCfgFile file;
    if (!FwCfgFind(gCommands[i].Allocate.File, &file)) continue;
    // One whole alignment per file covers the padding AlignUp may put before it, at most align - 1
    // bytes. With an unreadable list the count is -1, the loop does not run and the result is 0.
    space += file.Size + (PowerOfTwo(gCommands[i].Allocate.Align) ? gCommands[i].Allocate.Align : 0);
  }
  return space;
}

const char* PlaceAcpiTables(UINT32 base, UINT32 size, AcpiPlacement* placement) {
  // Without this a second call would take the names of the first for duplicates.
  gFileCount = 0;
  const INT32 count = ReadCommands();
  if (count <= 0) return "no-acpi-table-loader-in-fw_cfg";
  UINT32 next = base;
  for (INT32 i = 0; i < count; ++i) {
    const LoaderCommand& c = gCommands[i];
    const char* problem = nullptr;
    switch (c.Command) {
      case 0: break;  // an unused entry
      case kAllocate: problem = Allocate(c, base, size, &next); break;
      case kAddPointer: problem = AddPointer(c); break;
      case kAddChecksum: problem = AddChecksum(c); break;
      // Writes an address back into a fw_cfg file (devices such as the VM
      // generation ID use it); this machine has none.
      case kWritePointer: problem = "acpi-write-pointer-not-supported"; break;
      default: problem = "acpi-loader-command-unknown"; break;
    }
    if (problem != nullptr) {
      ReportLine("check-failed").Text("what", "acpi-table-loader").Hex("value", i).Hex("expected", c.Command);
      return problem;
    }
  }
  const PlacedFile* rsdp = Placed(kRsdpFile);
  if (rsdp == nullptr) return "acpi-rsdp-not-placed";
  *placement = {base, next - base, rsdp->Address, gFileCount};
  return nullptr;
}
