/*
 * Stamps index writes from one counter shared by the processors, so a data access can tell whether
 * its processor's latest write is still the newest.
 */
#include "sim/chipset/cmos_access_order.h"

#include "sim/common/hex.h"

namespace sim {

void CmosAccessOrder::IndexWrite(uint32_t apicId, uint8_t index) {
  lastWrite_ = {index, ++sequence_};
  lastWriter_ = apicId;
  ownLast_[apicId] = lastWrite_;
  ++indexWrites_[apicId];
}

std::string CmosAccessOrder::DataAccess(uint32_t apicId, bool write) {
  auto own = ownLast_.find(apicId);
  // Stamps are compared, not indexes, so another processor rewriting the same index is still
  // reported.
  if (own == ownLast_.end() || own->second.sequence == sequence_) return "";
  return std::string(write ? "write" : "read") + " of port 0x71 by APIC ID " + Hex(apicId) + " after its index write of " +
         Hex(own->second.index) + " lands on index " + Hex(lastWrite_.index) + ", written since by APIC ID " +
         Hex(lastWriter_) + ": the CMOS accesses of processors running at once interleave";
}

}  // namespace sim
