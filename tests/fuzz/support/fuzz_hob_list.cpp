/*
 * Builds the list in one zeroed allocation, writing a hand-off table and an end HOB around the
 * caller's bytes, which are copied without any check of their types or lengths.
 */
#include "tests/fuzz/support/fuzz_hob_list.h"

#include <cstdlib>
#include <cstring>

#include "platform/hob.h"

namespace fuzz {

HobList::HobList(const uint8_t* hobs, size_t size) {
  // Rounds up to a multiple of 8: 13 bytes take 16, and the last three keep calloc's zeros.
  const size_t padded = (size + 7) & ~static_cast<size_t>(7);
  size_ = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + padded + sizeof(EFI_HOB_GENERIC_HEADER);
  // calloc keeps the block 8-byte aligned, as the foundation's HOB memory is.
  bytes_ = static_cast<uint8_t*>(std::calloc(1, size_));
  if (bytes_ == nullptr) std::abort();
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(handoff), 0};
  handoff.Version = 9;
  // EndHob() computes from bytes_ and size_, so both must be set by now.
  handoff.EfiEndOfHobList = PointerToU32(EndHob());
  std::memcpy(bytes_, &handoff, sizeof(handoff));
  // An empty input may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size != 0) std::memcpy(bytes_ + sizeof(handoff), hobs, size);
  const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(EndHob(), &end, sizeof(end));
}

HobList::~HobList() { std::free(bytes_); }

uint8_t* HobList::EndHob() const { return bytes_ + size_ - sizeof(EFI_HOB_GENERIC_HEADER); }

}  // namespace fuzz
