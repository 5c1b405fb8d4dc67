#include "lib/hob_list.h"

EFI_STATUS GetNextHobByType(UINT16 Type, void** HobInOut) {
  if (HobInOut == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* hob = static_cast<UINT8*>(*HobInOut);
  auto header = [](UINT8* h) { return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h); };
  if (header(hob)->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
  for (;;) {
    UINT16 length = header(hob)->HobLength;
    // A zero-length HOB would keep the walk in place for ever: the list is
    // broken, so treat it as ended.
    if (length == 0) return EFI_NOT_FOUND;
    hob += length;
    if (header(hob)->HobType == Type) {
      *HobInOut = hob;
      return EFI_SUCCESS;
    }
    if (header(hob)->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
  }
}
