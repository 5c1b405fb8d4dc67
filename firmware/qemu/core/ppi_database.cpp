/*
 * Keeps two tables of pointers and matches them by GUID from both sides: PpiInstall looks for
 * waiting notifications, PpiNotify for PPIs already present, and both call through RunCallback.
 * The descriptors are not copied, so a caller's list must stay valid and in place after the call.
 * Entries are appended and never removed, so table order is the order of installation.
 */
#include "core/ppi_database.h"

#include "core/core_memory.h"
#include "core/report_line.h"

namespace {

constexpr UINT32 kMaxPpis = 64;
constexpr UINT32 kMaxNotifies = 32;
constexpr UINT32 kMaxListLength = 16;  // descriptors per list before it counts as unterminated

const EFI_PEI_PPI_DESCRIPTOR* gPpis[kMaxPpis];
UINT32 gPpiCount = 0;
const EFI_PEI_NOTIFY_DESCRIPTOR* gNotifies[kMaxNotifies];
UINT32 gNotifyCount = 0;

void RunCallback(const EFI_PEI_SERVICES** services, const EFI_PEI_NOTIFY_DESCRIPTOR* notify,
                 const EFI_PEI_PPI_DESCRIPTOR* ppi) {
  // The temporary ends its line with this statement, so whatever the callback reports starts on a
  // line of its own.
  ReportLine("notify").Guid("guid", notify->Guid).Hex("callback", PointerToU32(reinterpret_cast<const void*>(notify->Notify)));
  EFI_STATUS status = notify->Notify(services, notify, ppi->Ppi);
  ReportLine("notify-return").Guid("guid", notify->Guid).Hex("status", status);
}

}  // namespace

EFI_STATUS PpiInstall(const EFI_PEI_SERVICES** services, const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  // The whole list is checked before anything of it is installed.
  UINT32 length = 0;
  // On leaving the loop, length is the index of the last descriptor: a list of three gives 2, and
  // with 62 PPIs installed 62 + 2 + 1 = 65 exceeds 64, so nothing is installed.
  for (;; ++length) {
    if (length == kMaxListLength) return EFI_INVALID_PARAMETER;
    if ((list[length].Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || list[length].Guid == nullptr)
      return EFI_INVALID_PARAMETER;
    if ((list[length].Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  if (gPpiCount + length + 1 > kMaxPpis) return EFI_OUT_OF_RESOURCES;
  for (UINT32 i = 0; i <= length; ++i) gPpis[gPpiCount++] = &list[i];
  // A second pass, so that a callback can already locate every PPI of the list, even those after
  // its own.
  for (UINT32 i = 0; i <= length; ++i) {
    for (UINT32 n = 0; n < gNotifyCount; ++n) {
      if (SameGuid(gNotifies[n]->Guid, list[i].Guid)) RunCallback(services, gNotifies[n], &list[i]);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS PpiLocate(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN seen = 0;
  for (UINT32 i = 0; i < gPpiCount; ++i) {
    if (!SameGuid(gPpis[i]->Guid, guid)) continue;
    // Counts matches only: for instance 1 the first match has seen 0 and is skipped, the second
    // has seen 1 and is returned.
    if (seen++ != instance) continue;
    if (descriptor != nullptr) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(gPpis[i]);
    if (ppi != nullptr) *ppi = gPpis[i]->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PpiNotify(const EFI_PEI_SERVICES** services, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 length = 0;
  for (;; ++length) {
    if (length == kMaxListLength) return EFI_INVALID_PARAMETER;
    if ((list[length].Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0 || list[length].Guid == nullptr ||
        list[length].Notify == nullptr)
      return EFI_INVALID_PARAMETER;
    if ((list[length].Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  if (gNotifyCount + length + 1 > kMaxNotifies) return EFI_OUT_OF_RESOURCES;
  for (UINT32 i = 0; i <= length; ++i) {
    gNotifies[gNotifyCount++] = &list[i];
    for (UINT32 p = 0; p < gPpiCount; ++p) {
      if (SameGuid(gPpis[p]->Guid, list[i].Guid)) RunCallback(services, &list[i], gPpis[p]);
    }
  }
  return EFI_SUCCESS;
}

UINT32 PpiCount() { return gPpiCount; }
const EFI_PEI_PPI_DESCRIPTOR* PpiAt(UINT32 index) { return index < gPpiCount ? gPpis[index] : nullptr; }
