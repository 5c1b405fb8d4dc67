#include "lib/hob_list.h"

namespace {

// Headers are read a byte at a time: other modules' HOBs need not keep the
// 8-byte lengths that would leave every header aligned.
UINT16 Read16(const UINT8* at) { return static_cast<UINT16>(at[0] | at[1] << 8); }
UINT32 Read32(const UINT8* at) { return Read16(at) | static_cast<UINT32>(Read16(at + 2)) << 16; }
UINT16 TypeOf(const UINT8* hob) { return Read16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobType)); }
UINT16 LengthOf(const UINT8* hob) { return Read16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)); }

// Where the list ends, when the walk starts at the hand-off table: the
// foundation keeps the address of the end HOB there. Null when the start is
// another HOB or the field names no place after it.
const UINT8* ListEnd(const UINT8* start) {
  if (TypeOf(start) != EFI_HOB_TYPE_HANDOFF || LengthOf(start) < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) return nullptr;
  const UINT8* field = start + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);
  if (Read32(field + 4) != 0) return nullptr;
  const UINT32 end = Read32(field);
  if (end <= PointerToU32(start)) return nullptr;
  return U32ToPointer<const UINT8>(end);
}

}  // namespace

EFI_STATUS GetNextHobByType(UINT16 Type, void** HobInOut) {
  if (HobInOut == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* hob = static_cast<UINT8*>(*HobInOut);
  if (TypeOf(hob) == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
  const UINT8* end = ListEnd(hob);
  for (;;) {
    UINT16 length = LengthOf(hob);
    // A zero-length HOB would keep the walk in place for ever: the list is
    // broken, so treat it as ended.
    if (length == 0) return EFI_NOT_FOUND;
    // So is a HOB that reaches past the end HOB: what lies beyond is not the
    // list's, and is never read.
    if (end != nullptr && length > static_cast<UINT32>(end - hob)) return EFI_NOT_FOUND;
    hob += length;
    // Before the end HOB, a HOB whose own length runs past it is damaged too:
    // a caller would take bytes of the end HOB, or beyond, as its fields.
    if (end != nullptr && hob != end &&
        (static_cast<UINT32>(end - hob) < sizeof(EFI_HOB_GENERIC_HEADER) || LengthOf(hob) > static_cast<UINT32>(end - hob)))
      return EFI_NOT_FOUND;
    if (TypeOf(hob) == Type) {
      *HobInOut = hob;
      return EFI_SUCCESS;
    }
    if (TypeOf(hob) == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
  }
}
