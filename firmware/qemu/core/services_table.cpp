/*
 * Builds the table of PEI services the module calls through, and wraps the core's own PPI, HOB and
 * memory routines so that calls leave a line on the report. A wrapper usually runs the routine
 * first and reports its status afterwards; NotifyPpi and the two plain getters report first. Slots
 * without an implementation get a stub that knows its own offset and records a failure.
 * PeiServicesPointer fills the table on its first call and hands out the same double pointer from
 * then on.
 */
#include "core/services_table.h"

#include "core/boot_result.h"
#include "core/pei_memory.h"
#include "core/pei_status.h"
#include "core/ppi_database.h"
#include "core/report_line.h"
#include "core/status_log.h"

namespace {

EFI_STATUS InstallPpi(const EFI_PEI_SERVICES** services, const EFI_PEI_PPI_DESCRIPTOR* list) {
  EFI_STATUS status = PpiInstall(services, list);
  // Only the first descriptor's GUID is shown, even when list holds several.
  ReportLine("call").Text("service", "InstallPpi").Guid("guid", list != nullptr ? list->Guid : nullptr).Hex("status", status);
  return status;
}

EFI_STATUS LocatePpi(const EFI_PEI_SERVICES**, const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                     void** ppi) {
  EFI_STATUS status = PpiLocate(guid, instance, descriptor, ppi);
  ReportLine("call").Text("service", "LocatePpi").Guid("guid", guid).Hex("instance", instance).Hex("status", status);
  return status;
}

EFI_STATUS NotifyPpi(const EFI_PEI_SERVICES** services, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  // The line is finished before PpiNotify runs, so it comes ahead of anything reported during that
  // call. The status is therefore not on it.
  ReportLine("call").Text("service", "NotifyPpi").Guid("guid", list != nullptr ? list->Guid : nullptr)
      .Hex("flags", list != nullptr ? list->Flags : 0);
  return PpiNotify(services, list);
}

EFI_STATUS GetBootMode(const EFI_PEI_SERVICES**, UINT32* bootMode) {
  ReportLine("call").Text("service", "GetBootMode");
  if (bootMode == nullptr) return EFI_INVALID_PARAMETER;
  *bootMode = PeiHobList()->BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS GetHobList(const EFI_PEI_SERVICES**, void** hobList) {
  ReportLine("call").Text("service", "GetHobList");
  if (hobList == nullptr) return EFI_INVALID_PARAMETER;
  *hobList = PeiHobList();
  return EFI_SUCCESS;
}

EFI_STATUS CreateHob(const EFI_PEI_SERVICES**, UINT16 type, UINT16 length, void** hob) {
  EFI_STATUS status = PeiCreateHob(type, length, hob);
  // *hob is read only on success; after a failure the address is shown as 0.
  ReportLine("call").Text("service", "CreateHob").Hex("type", type, 4).Hex("length", length, 4).Hex("status", status)
      .Hex("address", status == EFI_SUCCESS ? PointerToU32(*hob) : 0);
  return status;
}

EFI_STATUS AllocatePages(const EFI_PEI_SERVICES**, UINT32 memoryType, UINTN pages, UINT64* memory) {
  EFI_STATUS status = PeiAllocatePages(memoryType, pages, memory);
  ReportLine("call").Text("service", "AllocatePages").Hex("type", memoryType).Hex("pages", pages).Hex("status", status)
      .Hex("address", status == EFI_SUCCESS ? *memory : 0);
  return status;
}

EFI_STATUS AllocatePool(const EFI_PEI_SERVICES**, UINTN size, void** buffer) {
  EFI_STATUS status = PeiAllocatePool(size, buffer);
  ReportLine("call").Text("service", "AllocatePool").Hex("size", size).Hex("status", status)
      .Hex("address", status == EFI_SUCCESS ? PointerToU32(*buffer) : 0);
  return status;
}

EFI_STATUS ReportStatusCode(const EFI_PEI_SERVICES**, UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                            const EFI_STATUS_CODE_DATA* data) {
  // Traced as a "status" line instead of a "call" line; the caller gets success whatever the
  // arguments.
  LogStatusCode(type, value, instance, callerId, data);
  return EFI_SUCCESS;
}

// Entries the module does not use. A call of one is a fault of the caller:
// it is reported with the entry's offset and the boot is failed.
template <UINT32 Offset>
EFI_STATUS Unprovided() {
  ReportLine("call").Text("service", "unprovided").Hex("offset", Offset, 2);
  RecordFailure("unprovided-pei-service-called");
  return EFI_UNSUPPORTED;
}

// Each offset yields its own function, so a stub can name the slot that was called.
template <UINT32 Offset>
EFI_PEI_UNUSED_SERVICE UnprovidedEntry() {
  return reinterpret_cast<EFI_PEI_UNUSED_SERVICE>(&Unprovided<Offset>);
}

// Filled at run time: the unprovided entries take a cast that a constant
// initializer cannot hold, and the core has no static constructors.
EFI_PEI_SERVICES gServices;
// Null until the table is filled, which is how PeiServicesPointer recognises its first call.
const EFI_PEI_SERVICES* gServicesPointer = nullptr;

constexpr UINT64 kPeiServicesSignature = 0x5652455320494550ull;  // "PEI SERV"

}  // namespace

const EFI_PEI_SERVICES** PeiServicesPointer() {
  if (gServicesPointer != nullptr) return &gServicesPointer;
  // The entries are positional: the header takes 0x18 bytes and each pointer 4, so InstallPpi lies
  // at 0x18, the next slot at 0x1C and LocatePpi at 0x20. A stub's template argument must equal
  // the offset of its place.
  gServices = {
    {kPeiServicesSignature, (1u << 16) | 70u, sizeof(EFI_PEI_SERVICES), 0, 0},
    InstallPpi,
    UnprovidedEntry<0x1C>(),
    LocatePpi,
    NotifyPpi,
    GetBootMode,
    UnprovidedEntry<0x2C>(),
    GetHobList,
    CreateHob,
    UnprovidedEntry<0x38>(),
    UnprovidedEntry<0x3C>(),
    UnprovidedEntry<0x40>(),
    UnprovidedEntry<0x44>(),
    AllocatePages,
    AllocatePool,
    UnprovidedEntry<0x50>(),
    UnprovidedEntry<0x54>(),
    ReportStatusCode,
    UnprovidedEntry<0x5C>(),
  };
  gServicesPointer = &gServices;
  return &gServicesPointer;
}
