// The fuzz targets' PEI Foundation: the services the module calls, over the
// state of fuzz::Pei. A service the module has no business calling stops the
// run.
#include "tests/fuzz/support/fuzz_pei.h"

#include <cstdlib>
#include <cstring>

#include "platform/hob.h"
#include "tests/fuzz/support/fuzz_machine.h"

namespace fuzz {

namespace {

Pei pei;
EFI_PEI_SERVICES table;
// The module is handed the address of this pointer, so it needs static storage; ResetPei rewrites
// the table behind it and the address stays the same from input to input.
const EFI_PEI_SERVICES* tablePointer = &table;

EFI_STATUS LocatePpi(const EFI_PEI_SERVICES**, const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                     void** ppi) {
  if (guid == nullptr || ppi == nullptr) Fail("LocatePpi without a GUID or a place for the PPI");
  if (descriptor != nullptr) Fail("LocatePpi asked for the descriptor");
  UINTN seen = 0;
  // The GUID test comes first in the condition, so seen counts only matching entries. With PPIs A,
  // B, A and instance 1 for A, the first A raises seen to 1, B leaves it alone, and the second A
  // is answered.
  for (const Pei::Ppi& p : pei.ppis)
    if (std::memcmp(p.guid, guid, sizeof(EFI_GUID)) == 0 && seen++ == instance) {
      *ppi = p.ppi;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS GetBootMode(const EFI_PEI_SERVICES**, UINT32* mode) {
  if (mode == nullptr) Fail("GetBootMode without a place for the mode");
  *mode = pei.bootMode;
  return EFI_SUCCESS;
}

EFI_STATUS GetHobList(const EFI_PEI_SERVICES**, void** list) {
  if (list == nullptr) Fail("GetHobList without a place for the list");
  *list = pei.hobList;
  return pei.hobList != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS CreateHob(const EFI_PEI_SERVICES**, UINT16 type, UINT16 length, void** hob) {
  // The length includes the generic header, which is written below, so a smaller block could not
  // hold it.
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) Fail("CreateHob with no place or a short length", length);
  if (pei.failCreateHob) return EFI_OUT_OF_RESOURCES;
  auto* block = static_cast<EFI_HOB_GENERIC_HEADER*>(std::calloc(1, length));
  if (block == nullptr) std::abort();
  block->HobType = type;
  block->HobLength = length;
  // The block is recorded for ReleasePei and for the target to inspect. It is not joined to
  // pei.hobList, so GetHobList does not lead to it.
  pei.createdHobs.push_back(block);
  *hob = block;
  return EFI_SUCCESS;
}

EFI_STATUS AllocatePool(const EFI_PEI_SERVICES**, UINTN size, void** buffer) {
  if (buffer == nullptr) Fail("AllocatePool without a place for the buffer");
  ++pei.poolCalls;
  // The call is counted before the test, so failPoolFrom = 2 lets the first allocation through and
  // refuses the second and later ones; 1 refuses them all.
  if (pei.failPoolFrom != 0 && pei.poolCalls >= pei.failPoolFrom) return EFI_OUT_OF_RESOURCES;
  // Filled with a pattern: the module may not count on pool memory being clear.
  void* block = std::malloc(size != 0 ? size : 1);
  // The host running out of memory ends the process, so it can't pass for the simulated
  // EFI_OUT_OF_RESOURCES above.
  if (block == nullptr) std::abort();
  std::memset(block, 0xA5, size);
  pei.pool.push_back(block);
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS ReportStatusCode(const EFI_PEI_SERVICES**, UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID*,
                            const EFI_STATUS_CODE_DATA* data) {
  // Extended data must be what its header says it is.
  if (data != nullptr && data->HeaderSize != sizeof(EFI_STATUS_CODE_DATA)) Fail("status code data header", data->HeaderSize);
  pei.codes.push_back({type, value, instance});
  return EFI_SUCCESS;
}

void Unused() { Fail("a PEI service the module does not use"); }
// Fail never returns, which is why these stubs need no return statement despite their EFI_STATUS
// type.
EFI_STATUS NoInstall(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR*) { Fail("InstallPpi"); }
EFI_STATUS NoNotify(const EFI_PEI_SERVICES**, const EFI_PEI_NOTIFY_DESCRIPTOR*) { Fail("NotifyPpi"); }
EFI_STATUS NoPages(const EFI_PEI_SERVICES**, UINT32, UINTN, UINT64*) { Fail("AllocatePages"); }

}  // namespace

Pei& ThePei() { return pei; }

// The blocks are freed before the assignment, which drops the vectors holding their addresses. The
// HOB list and the PPIs belong to the target and are only forgotten. A second call finds empty
// vectors and frees nothing.
void ReleasePei() {
  for (void* block : pei.pool) std::free(block);
  for (void* block : pei.createdHobs) std::free(block);
  pei = Pei{};
}

// Releasing also clears the target's settings, so PPIs, boot mode, HOB list and failure switches
// must be set after this call. Table fields not assigned below stay zero.
const EFI_PEI_SERVICES** ResetPei() {
  ReleasePei();
  std::memset(&table, 0, sizeof(table));
  table.InstallPpi = NoInstall;
  table.NotifyPpi = NoNotify;
  table.AllocatePages = NoPages;
  table.LocatePpi = LocatePpi;
  table.GetBootMode = GetBootMode;
  table.GetHobList = GetHobList;
  table.CreateHob = CreateHob;
  table.AllocatePool = AllocatePool;
  table.ReportStatusCode = ReportStatusCode;
  table.ReInstallPpi = table.SetBootMode = table.FfsFindNextVolume = table.FfsFindNextFile = Unused;
  table.FfsFindSectionData = table.InstallPeiMemory = table.CopyMem = table.SetMem = table.ResetSystem = Unused;
  return &tablePointer;
}

}  // namespace fuzz
