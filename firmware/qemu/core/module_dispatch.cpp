#include "core/module_dispatch.h"

#include "core/boot_result.h"
#include "core/core_memory.h"
#include "core/dependency_expression.h"
#include "core/firmware_volume.h"
#include "core/memory_map.h"
#include "core/ppi_database.h"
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

// A PEI module of the volume, and whether its fate is settled.
struct Candidate {
  const EFI_FFS_FILE_HEADER* File;
  const UINT8* Expression;  // its dependency expression; null: the file has none
  UINT32 ExpressionLength;
  bool Settled;
};

bool PpiInstalled(const EFI_GUID* guid) { return PpiLocate(guid, 0, nullptr, nullptr) == EFI_SUCCESS; }

void ReportDependency(const Candidate& c, const char* result, const DependencyResult* malformed = nullptr) {
  ReportLine line("depex");
  line.Guid("file", &c.File->Name).Text("result", result).Bytes("expression", c.Expression, c.ExpressionLength);
  if (malformed != nullptr) line.Text("problem", malformed->Problem).Hex("at", malformed->Offset);
}

// Whether the module may run now; a malformed expression settles it unrun.
bool MayRunNow(Candidate& c) {
  if (c.Expression == nullptr) return true;
  DependencyResult r = EvaluateDependency(c.Expression, c.ExpressionLength, PpiInstalled);
  if (r.Verdict == DependencyVerdict::Malformed) {
    ReportDependency(c, "malformed", &r);
    RecordFailure("module-dependency-expression-malformed");
    c.Settled = true;
    return false;
  }
  if (r.Verdict == DependencyVerdict::DoesNotHold) return false;
  ReportDependency(c, "holds");
  return true;
}

}  // namespace

UINT32 DispatchVolume(UINT32 volumeBase, const EFI_PEI_SERVICES** services) {
  UINT32 run = 0;
  const char* damage = nullptr;
  // Files are collected first: a module must not be able to change the walk.
  Candidate modules[8];
  UINT32 count = 0;
  WalkVolume(
      volumeBase,
      [&](const EFI_FFS_FILE_HEADER* file) {
        if (file->Type == EFI_FV_FILETYPE_PEIM && count < 8) {
          Candidate& c = modules[count++];
          c = {file, nullptr, 0, false};
          c.Expression = FindSection(file, EFI_SECTION_PEI_DEPEX, &c.ExpressionLength);
        }
        return false;
      },
      &damage);
  if (damage != nullptr) {
    ReportLine("volume").Hex("base", volumeBase).Text("error", damage);
    RecordFailure("module-volume-damaged");
  }
  // As a PEI Foundation dispatches: pass after pass over the modules not yet
  // run, each run as soon as its expression holds, until a pass runs none (a
  // module run may install what another one waits for).
  for (bool progress = true; progress;) {
    progress = false;
    for (UINT32 i = 0; i < count; ++i) {
      Candidate& c = modules[i];
      if (c.Settled || !MayRunNow(c)) continue;
      c.Settled = true;
      progress = true;
      run += RunModule(c.File, services) ? 1 : 0;
    }
  }
  for (UINT32 i = 0; i < count; ++i) {
    if (modules[i].Settled) continue;
    ReportDependency(modules[i], "never-satisfied");
    RecordFailure("module-dependency-never-satisfied");
  }
  if (run == 0) RecordFailure("no-module-run");
  return run;
}
