#include "core/linux_loader.h"

#include "core/acpi_table_loader.h"
#include "core/core_memory.h"
#include "core/e820_map.h"
#include "core/fw_cfg.h"
#include "core/mtrr_memory_type.h"
#include "core/report_line.h"

namespace {

// The setup header's fields, as offsets in the kernel's first sectors and
// in the boot parameters page alike.
constexpr UINT32 kHeaderStart = 0x1F1;
constexpr UINT32 kBootFlag = 0x1FE;          // 0xAA55
constexpr UINT32 kHeaderEndByte = 0x201;     // the header ends at 0x202 + this byte
constexpr UINT32 kHeaderMagic = 0x202;       // "HdrS"
constexpr UINT32 kProtocolVersion = 0x206;
constexpr UINT32 kTypeOfLoader = 0x210;
constexpr UINT32 kLoadFlags = 0x211;
constexpr UINT32 kCode32Start = 0x214;
constexpr UINT32 kRamdiskImage = 0x218;
constexpr UINT32 kRamdiskSize = 0x21C;
constexpr UINT32 kCommandLinePointer = 0x228;
constexpr UINT32 kInitrdAddressMax = 0x22C;
constexpr UINT32 kCommandLineSizeMax = 0x238;
constexpr UINT32 kSetupData = 0x250;
// The boot parameters page beyond the header.
constexpr UINT32 kAcpiRsdpAddress = 0x070;
constexpr UINT32 kE820Count = 0x1E8;
constexpr UINT32 kE820Table = 0x2D0;

constexpr UINT32 kHeaderMagicValue = 0x53726448;  // "HdrS"
constexpr UINT16 kBootFlagValue = 0xAA55;
// cmdline_size, which bounds the command line, is there from 2.06 on.
constexpr UINT16 kMinimumProtocol = 0x0206;
constexpr UINT8 kLoadedHigh = 0x01;        // the protected-mode kernel runs at 1 MB
constexpr UINT8 kUndefinedLoader = 0xFF;   // a loader without an assigned ID

constexpr UINT32 kKernelAddress = 0x00100000;
constexpr UINT32 kBootParamsAddress = 0x00090000;
constexpr UINT32 kBootParamsSize = 0x1000;
constexpr UINT32 kCommandLineAddress = 0x00091000;
constexpr UINT32 kCommandLineRoom = 0x1000;
constexpr UINT32 kSetupReadLength = 0x400;  // the first two sectors hold the whole header

constexpr UINT32 kMiB = 0x100000;
constexpr UINT32 kPage = 0x1000;
// Kept out of the usable RAM besides SMRAM and the module's memory:
// - the default SMBASE's entry point and save state: on a boot that does
//   not relocate SMBASE (every boot but an S3 resume with resume data) the
//   processors still enter SMM there;
// - the PCI Express configuration space the chipset decodes at PCIEXBAR;
// - the flash part at the top of 4 GB.
constexpr UINT32 kDefaultSmmBase = 0x30000, kDefaultSmmSize = 0x10000;
constexpr UINT32 kPciExpressBase = 0xE0000000, kPciExpressSize = 0x10000000;
constexpr UINT32 kFlashBase = 0xFF800000, kFlashSize = 0x00800000;

UINT8 gSetup[kSetupReadLength];
E820Map gMap;

UINT32 Setup32(UINT32 at) { return gSetup[at] | (gSetup[at + 1] << 8) | (gSetup[at + 2] << 16) | (UINT32{gSetup[at + 3]} << 24); }
UINT16 Setup16(UINT32 at) { return static_cast<UINT16>(gSetup[at] | (gSetup[at + 1] << 8)); }

volatile UINT8* Page() { return Physical<UINT8>(kBootParamsAddress); }
void Put8(UINT32 at, UINT8 v) { Page()[at] = v; }
void Put32(UINT32 at, UINT32 v) { *reinterpret_cast<volatile UINT32*>(Page() + at) = v; }
void Put64(UINT32 at, UINT64 v) {
  Put32(at, static_cast<UINT32>(v));
  Put32(at + 4, static_cast<UINT32>(v >> 32));
}

UINT32 AlignDown(UINT32 v, UINT32 align) { return v & ~(align - 1); }
UINT32 AlignUp(UINT32 v, UINT32 align) { return (v + align - 1) & ~(align - 1); }

const char* CheckHeader(UINT32 setupSize) {
  if (setupSize < kSetupReadLength) return "linux-setup-too-short";
  if (!FwCfgReadItem(kFwCfgSetupData, gSetup, kSetupReadLength)) return "linux-setup-not-read";
  if (Setup16(kBootFlag) != kBootFlagValue || Setup32(kHeaderMagic) != kHeaderMagicValue)
    return "linux-kernel-without-setup-header";
  if (Setup16(kProtocolVersion) < kMinimumProtocol) return "linux-boot-protocol-too-old";
  if ((gSetup[kLoadFlags] & kLoadedHigh) == 0) return "linux-kernel-not-loaded-high";
  if (Setup32(kCode32Start) != kKernelAddress) return "linux-code32-start-not-at-1-MB";
  return nullptr;
}

// RAM that the MTRRs leave uncacheable (above SMRAM's top where the
// register's steps cannot reach the top of low RAM, the RAM above 4 GB that
// the plan does not cover) is no RAM a kernel can use: it would trim it, or
// run from it uncached. Each such range becomes reserved, with a note. The
// MTRRs are this processor's, the kernel's first; below 1 MB the fixed
// ranges rule, and the kernel keeps its own account of that megabyte.
bool ReserveUncachedRam(E820Map* map) {
  for (UINT32 pass = 0; pass <= kMaxE820Entries; ++pass) {
    UINT64 base = 0, end = 0;
    for (UINT32 i = 0; i < map->Count && end == 0; ++i) {
      const E820Entry& e = map->Entries[i];
      const UINT64 entryEnd = e.Base + e.Length;
      if (e.Type != kE820Ram || entryEnd <= kMiB) continue;
      for (UINT64 at = e.Base > kMiB ? e.Base : kMiB, next = at; at < entryEnd && end == 0; at = next) {
        if (WriteBackAt(at, entryEnd, &next)) continue;
        base = at;
        for (end = next; end < entryEnd && !WriteBackAt(end, entryEnd, &next);) end = next;
      }
    }
    if (end == 0) return true;
    ReportRangeNote("e820: RAM", base, end, "reserved, not usable: the MTRRs leave it uncacheable");
    if (!ClaimRange(map, base, end - base, kE820Reserved)) return false;
  }
  return false;
}

// QEMU's memory map with the ranges this boot keeps and the ACPI tables'
// region [acpiBase, peiBase) taken out of the usable RAM.
const char* BuildMemoryMap(UINT32 smramBase, UINT32 smramSize, UINT32 peiBase, UINT32 acpiBase) {
  const char* problem = ReadQemuE820(&gMap);
  if (problem != nullptr) return problem;
  if (TopOfLowRam(gMap) < UINT64{smramBase} + smramSize) return "e820-ram-ends-below-smram's-top";
  const bool claimed = ClaimRange(&gMap, kDefaultSmmBase, kDefaultSmmSize, kE820Reserved) &&
                       ClaimRange(&gMap, acpiBase, peiBase - acpiBase, kE820AcpiTables) &&
                       ClaimRange(&gMap, peiBase, smramBase - peiBase, kE820Reserved) &&
                       ClaimRange(&gMap, smramBase, smramSize, kE820Reserved) &&
                       ClaimRange(&gMap, kPciExpressBase, kPciExpressSize, kE820Reserved) &&
                       ClaimRange(&gMap, kFlashBase, kFlashSize, kE820Reserved) && ReserveUncachedRam(&gMap);
  if (!claimed) return "e820-map-full";
  SortE820(&gMap);
  return nullptr;
}

void WriteMemoryMap() {
  for (UINT32 i = 0; i < gMap.Count; ++i) {
    const E820Entry& e = gMap.Entries[i];
    ReportLine("e820").Hex("index", i, 2).Hex("base", e.Base, 16).Hex("length", e.Length, 16).Hex("type", e.Type, 1);
    const UINT32 at = kE820Table + i * sizeof(E820Entry);
    Put64(at, e.Base);
    Put64(at + 8, e.Length);
    Put32(at + 16, e.Type);
  }
  Put8(kE820Count, static_cast<UINT8>(gMap.Count));
}

// The command line as QEMU has it (its size counts the NUL), cut to what
// the kernel takes.
UINT32 LoadCommandLine() {
  UINT32 size = FwCfgItem32(kFwCfgCommandLineSize);
  UINT32 room = Setup32(kCommandLineSizeMax) + 1;
  if (room > kCommandLineRoom) room = kCommandLineRoom;
  if (size > room) size = room;
  volatile UINT8* line = Physical<UINT8>(kCommandLineAddress);
  CoreFill(const_cast<UINT8*>(line), kCommandLineRoom, 0);
  if (size > 0) FwCfgReadItem(kFwCfgCommandLineData, const_cast<UINT8*>(line), size);
  line[size > 0 ? size - 1 : 0] = 0;
  return size > 0 ? size - 1 : 0;
}

}  // namespace

bool LinuxKernelGiven() { return FwCfgItem32(kFwCfgKernelSize) != 0; }

const char* PrepareLinuxHandoff(UINT32 smramBase, UINT32 smramSize, UINT32 peiMemorySize, LinuxHandoff* handoff) {
  const UINT32 kernelSize = FwCfgItem32(kFwCfgKernelSize);
  const UINT32 setupSize = FwCfgItem32(kFwCfgSetupSize);
  const UINT32 initrdSize = FwCfgItem32(kFwCfgInitrdSize);
  const char* problem = CheckHeader(setupSize);
  if (problem != nullptr) return problem;

  // Top down from the module's memory: the ACPI tables, then the initrd,
  // below the highest address the kernel takes one at (initrd_addr_max:
  // 2 GB for many, below the top of low RAM from 2 GB up); the kernel waits
  // above its own place at 1 MB until the jump.
  const UINT32 peiBase = smramBase - peiMemorySize;
  const UINT32 acpiBase = AlignDown(peiBase - AcpiTablesSpace(), 0x10000);
  const UINT64 initrdLimit = UINT64{Setup32(kInitrdAddressMax)} + 1;
  const UINT32 initrdTop = initrdLimit < acpiBase ? static_cast<UINT32>(initrdLimit) : acpiBase;
  if (initrdSize > initrdTop) return "linux-initrd-above-its-limit";
  const UINT32 initrdBase = AlignDown(initrdTop - initrdSize, kPage);
  const UINT32 staging = AlignUp(kKernelAddress + kernelSize, kMiB);
  if (staging + kernelSize > initrdBase) return "linux-kernel-and-initrd-do-not-fit-below-the-module's-memory";

  problem = BuildMemoryMap(smramBase, smramSize, peiBase, acpiBase);
  if (problem != nullptr) return problem;
  AcpiPlacement acpi;
  problem = PlaceAcpiTables(acpiBase, peiBase - acpiBase, &acpi);
  if (problem != nullptr) return problem;

  // The zero page: zeros, then the kernel's own setup header.
  CoreFill(const_cast<UINT8*>(Page()), kBootParamsSize, 0);
  const UINT32 headerEnd = 0x202 + gSetup[kHeaderEndByte];
  for (UINT32 at = kHeaderStart; at < headerEnd && at < kSetupReadLength; ++at) Put8(at, gSetup[at]);
  const UINT32 qemuSetupData = Setup32(kSetupData);
  Put8(kTypeOfLoader, kUndefinedLoader);
  Put32(kCommandLinePointer, kCommandLineAddress);
  Put32(kRamdiskImage, initrdSize != 0 ? initrdBase : 0);
  Put32(kRamdiskSize, initrdSize);
  // QEMU's copy of the header may link setup data it appended to the kernel
  // at the place it would have loaded it; this loader passes none.
  Put64(kSetupData, 0);
  Put64(kAcpiRsdpAddress, acpi.Rsdp);
  WriteMemoryMap();
  const UINT32 commandLineLength = LoadCommandLine();

  if (!FwCfgReadItem(kFwCfgKernelData, const_cast<UINT8*>(Physical<UINT8>(staging)), kernelSize))
    return "linux-kernel-not-read";
  if (initrdSize != 0 && !FwCfgReadItem(kFwCfgInitrdData, const_cast<UINT8*>(Physical<UINT8>(initrdBase)), initrdSize))
    return "linux-initrd-not-read";

  *handoff = {staging, kKernelAddress, kernelSize, Setup32(kCode32Start), kBootParamsAddress};
  ReportLine("linux")
      .Hex("protocol", Setup16(kProtocolVersion), 4)
      .Hex("setup-size", setupSize)
      .Hex("kernel-size", kernelSize)
      .Hex("entry", handoff->Entry)
      .Hex("boot-params", kBootParamsAddress)
      .Hex("cmdline-length", commandLineLength)
      .Hex("initrd", initrdSize != 0 ? initrdBase : 0)
      .Hex("initrd-size", initrdSize)
      .Hex("acpi-base", acpi.Base)
      .Hex("acpi-size", acpi.Size)
      .Hex("acpi-files", acpi.Files)
      .Hex("rsdp", acpi.Rsdp)
      .Hex("qemu-setup-data", qemuSetupData);
  return nullptr;
}
