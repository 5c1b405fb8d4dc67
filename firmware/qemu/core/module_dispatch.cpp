/*
 * Runs the PEIMs of one volume in the order in which they lie there. DispatchVolume gathers the
 * files, then RunModule checks each one's PE32 image and calls its entry point in place. A module
 * that is refused or returns an error is recorded as a failure, and the loop goes on to the next.
 */
#include "core/module_dispatch.h"

#include "core/boot_result.h"
#include "core/core_memory.h"
#include "core/firmware_volume.h"
#include "core/memory_map.h"
#include "core/report_line.h"

namespace {

typedef EFI_STATUS (*PEIM_ENTRY_POINT)(const void* FileHandle, const EFI_PEI_SERVICES** PeiServices);

void SetReentryMarker() { *Physical<UINT32>(REENTRY_MARKER_ADDRESS) = REENTRY_MAGIC; }

bool RunModule(const EFI_FFS_FILE_HEADER* file, const EFI_PEI_SERVICES** services) {
  UINT32 length = 0;
  const UINT8* image = FindSection(file, EFI_SECTION_PE32, &length);
  if (image == nullptr) {
    ReportLine("dispatch").Guid("file", &file->Name).Text("error", "no-pe32-section");
    RecordFailure("module-without-pe32-section");
    return false;
  }
  PE32_IMAGE_FACTS facts;
  const char* problem = ReadPe32Image(image, length, &facts);
  // Nothing is copied or relocated here, so the link address must be the very address of the
  // section's contents.
  if (problem == nullptr && facts.ImageBase != PointerToU32(image)) problem = "image-not-linked-where-it-lies";
  // An image that needs more than its section holds would reach into whatever follows it in flash.
  if (problem == nullptr && facts.SizeOfImage > length) problem = "image-larger-in-memory-than-in-flash";
  if (problem != nullptr) {
    ReportLine("dispatch").Guid("file", &file->Name).Hex("image", PointerToU32(image)).Text("error", problem);
    RecordFailure(problem);
    return false;
  }
  ReportLine("dispatch").Guid("file", &file->Name).Hex("image", facts.ImageBase).Hex("entry", facts.EntryPoint);
  SetReentryMarker();
  auto entry = reinterpret_cast<PEIM_ENTRY_POINT>(facts.EntryPoint);
  EFI_STATUS status = entry(file, services);
  ReportLine("return").Guid("file", &file->Name).Hex("status", status);
  if (status != EFI_SUCCESS) RecordFailure("module-returned-an-error");
  // True means that the module ran, not that it succeeded: one returning an error still counts.
  return true;
}

}  // namespace

UINT32 DispatchVolume(UINT32 volumeBase, const EFI_PEI_SERVICES** services) {
  UINT32 run = 0;
  const char* damage = nullptr;
  // Files are collected first: a module must not be able to change the walk.
  const EFI_FFS_FILE_HEADER* modules[8];
  UINT32 count = 0;
  WalkVolume(
      volumeBase,
      [&](const EFI_FFS_FILE_HEADER* file) {
        // The bound keeps the list within its eight places, and returning false carries the walk
        // on to the volume's end.
        if (file->Type == EFI_FV_FILETYPE_PEIM && count < 8) modules[count++] = file;
        return false;
      },
      &damage);
  // Damage does not cancel the dispatch: modules found ahead of it are still run below.
  if (damage != nullptr) {
    ReportLine("volume").Hex("base", volumeBase).Text("error", damage);
    RecordFailure("module-volume-damaged");
  }
  for (UINT32 i = 0; i < count; ++i) run += RunModule(modules[i], services) ? 1 : 0;
  if (run == 0) RecordFailure("no-module-run");
  return run;
}
