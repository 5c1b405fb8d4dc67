// Fuzz target of the HOB walk: a HOB list whose hand-off table and end HOB
// are the foundation's (EfiEndOfHobList names the end HOB) and whose HOBs in
// between are arbitrary bytes, as other modules may leave them. The list is
// one heap block of exactly its size (fuzz::HobList), so AddressSanitizer
// stops a read past its end; libFuzzer's timeout stops a walk that does not
// end.
//
// Input: the type to look for (2 bytes), then the HOBs between the hand-off
// table and the end HOB (padded with zeros to 8 bytes, as the foundation
// lays HOBs out).
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/hob_list.h"
#include "tests/fuzz/support/fuzz_hob_list.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/fuzz/support/fuzz_machine.h"

namespace {

// A walk from the hand-off table, as the module walks: the HOB found lies
// wholly after the start and inside the list, before or at the end HOB, and
// has the type asked for. (Only a walk from the hand-off table knows where
// the list ends; one from a HOB in the middle trusts the lengths it meets.)
void Walk(uint8_t* list, size_t size, uint16_t type) {
  void* hob = list;
  if (GetNextHobByType(type, &hob) != EFI_SUCCESS) {
    if (hob != list) fuzz::Fail("a failed walk moved its place");
    return;
  }
  auto* at = static_cast<uint8_t*>(hob);
  if (at <= list || at + sizeof(EFI_HOB_GENERIC_HEADER) > list + size) fuzz::Fail("a HOB found outside the list");
  EFI_HOB_GENERIC_HEADER header;
  std::memcpy(&header, at, sizeof(header));
  if (header.HobType != type) fuzz::Fail("a HOB of another type found", header.HobType);
  const uint8_t* endHob = list + size - sizeof(header);
  if (at != endHob && at + header.HobLength > endHob) fuzz::Fail("a HOB found that reaches past the end HOB", header.HobLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint16_t type = in.U16();
  size_t middle = in.Left();
  const uint8_t* hobs = in.Bytes(middle);
  const fuzz::HobList list(hobs, middle);

  fuzz::ResetMachine();
  for (uint16_t t : {type, EFI_HOB_TYPE_CPU, EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_END_OF_HOB_LIST})
    Walk(list.Start(), list.Size(), t);
  return 0;
}
