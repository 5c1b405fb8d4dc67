// Whether CMOS accesses of processors running at once interleave. A CMOS
// access is a pair: an index write to port 0x70, then data accesses to port
// 0x71 that land on whatever index the chipset holds. When another
// processor writes the index between a processor's index write and its data
// access, the data access lands on the other processor's index: on a board
// that reads or overwrites the wrong byte, so the sim calls it a platform
// fault, whichever bytes happen to be involved.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sim {

class CmosAccessOrder {
 public:
  void IndexWrite(uint32_t apicId, uint8_t index);
  // A data access by `apicId`: what went wrong, or "" when the index it
  // lands on is the one it wrote last and nobody wrote one since. A data
  // access by a processor that never wrote the index is no pair and no fault.
  std::string DataAccess(uint32_t apicId, bool write);

  // Per processor (APIC ID): how many index writes it made.
  std::map<uint32_t, uint32_t> IndexWrites() const { return indexWrites_; }

 private:
  struct IndexWriteRecord {
    uint8_t index = 0;
    uint64_t sequence = 0;
  };
  uint64_t sequence_ = 0;  // index writes so far
  IndexWriteRecord lastWrite_;
  uint32_t lastWriter_ = 0;
  std::map<uint32_t, IndexWriteRecord> ownLast_;  // per processor: its latest index write
  std::map<uint32_t, uint32_t> indexWrites_;
};

}  // namespace sim
