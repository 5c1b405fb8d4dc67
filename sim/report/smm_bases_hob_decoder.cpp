/*
 * Turns the raw bytes of one HOB into a JSON object of hex strings, reading each field at its
 * offset from the HOB header. A length below the fixed part ends the decoding with only dataLength
 * and kind set. A longer HOB gets its fixed fields and as many SMBASEs as its length really holds,
 * even when kind calls it broken.
 */
#include "sim/report/smm_bases_hob_decoder.h"

#include <cstring>

#include "sim/report/report.h"

namespace sim {

namespace {

using nlohmann::json;

// The layout after the 8-byte HOB header and the 16-byte GUID.
constexpr size_t kSmramBase = 0x18, kSmramSize = 0x1C, kFreeSmramBase = 0x20, kFreeSmramSize = 0x24;
constexpr size_t kReservedRegionBase = 0x28, kReservedRegionSize = 0x2C, kNumberOfCpus = 0x30, kBspCpuNumber = 0x32;
constexpr size_t kSmBase = 0x34;  // u32 per processor, by processor number

// memcpy reads a field at any alignment. The caller must already have checked that offset +
// sizeof(T) lies within the HOB.
template <typename T>
T At(const uint8_t* bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

}  // namespace

json DecodeSmmBasesHob(const uint8_t* hob, size_t length) {
  json d = json::object();
  d["dataLength"] = HexString(length >= 0x18 ? length - 0x18 : 0);
  if (length < kSmBase) {
    d["kind"] = "CPU_SMM_BASES_HOB (broken: " + HexString(length) + " bytes are shorter than its fixed part of " +
                HexString(kSmBase) + ")";
    return d;
  }
  const uint16_t count = At<uint16_t>(hob, kNumberOfCpus);
  const size_t needed = kSmBase + size_t{count} * 4;
  d["kind"] = length < needed ? "CPU_SMM_BASES_HOB (broken: " + HexString(length) + " bytes hold no " +
                                    HexString(count) + " SMBASEs, which take " + HexString(needed) + ")"
                              : "CPU_SMM_BASES_HOB";
  d["smramBase"] = HexString(At<uint32_t>(hob, kSmramBase));
  d["smramSize"] = HexString(At<uint32_t>(hob, kSmramSize));
  d["freeSmramBase"] = HexString(At<uint32_t>(hob, kFreeSmramBase));
  d["freeSmramSize"] = HexString(At<uint32_t>(hob, kFreeSmramSize));
  d["reservedRegionBase"] = HexString(At<uint32_t>(hob, kReservedRegionBase));
  d["reservedRegionSize"] = HexString(At<uint32_t>(hob, kReservedRegionSize));
  d["numberOfCpus"] = HexString(count);
  d["bspCpuNumber"] = HexString(At<uint16_t>(hob, kBspCpuNumber));
  json bases = json::array();
  // Stops at the count or after the last whole entry, whichever comes first: 0x3A bytes with a
  // count of 2 yield one SMBASE, since the second would end at 0x3C.
  for (size_t n = 0; n < count && kSmBase + 4 * n + 4 <= length; ++n) bases.push_back(HexString(At<uint32_t>(hob, kSmBase + 4 * n)));
  d["smBase"] = bases;
  return d;
}

}  // namespace sim
