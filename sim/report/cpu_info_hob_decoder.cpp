/*
 * Turns the raw bytes of a CPU_INFO_HOB into JSON with its numbers as hex text. The length is
 * tested twice: a HOB shorter than the fixed part returns at once with only its data length and
 * kind, while one too short for its record count is marked broken but still decoded as far as
 * whole records reach.
 */
#include "sim/report/cpu_info_hob_decoder.h"

#include <cstring>

#include "platform/cpu_info_hob.h"
#include "sim/report/report.h"

namespace sim {

namespace {

using nlohmann::json;

// Copying with memcpy lets the offset be unaligned for T. Nothing is checked here, so the caller
// must know that sizeof(T) bytes lie at the offset.
template <typename T>
T At(const uint8_t* bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

json Record(const CPU_INFO_RECORD& r) {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  return {{"present", HexString(r.Present)},
          {"reserved01", HexString(r.Reserved01)},
          {"signature", HexString(r.Signature)},
          {"featureFlags", HexString(r.FeatureFlags)},
          {"stepping", HexString(r.Stepping)},
          {"bist", HexString(r.Bist)},
          {"apicId", HexString(r.ApicId)},
          {"apicVersion", HexString(r.ApicVersion)},
          {"pStateControl", HexString(r.PStateControl)},
          {"maxNonTurboRatio", HexString(r.MaxNonTurboRatio)},
          {"minRatio", HexString(r.MinRatio)},
          {"reserved1C", HexString(r.Reserved1C)},
          {"reserved1D", HexString(r.Reserved1D)},
          {"ratioStep", HexString(r.RatioStep)}};
}

}  // namespace

json DecodeCpuInfoHob(const uint8_t* hob, size_t length) {
  json d = json::object();
  // The data length leaves out the GUID HOB header. A HOB shorter than that header reports 0,
  // since the unsigned subtraction would wrap.
  d["dataLength"] = HexString(length >= sizeof(EFI_HOB_GUID_TYPE) ? length - sizeof(EFI_HOB_GUID_TYPE) : 0);
  if (length < sizeof(CPU_INFO_HOB)) {
    d["kind"] = "CPU_INFO_HOB (broken: " + HexString(length) + " bytes are shorter than its fixed part of " +
                HexString(sizeof(CPU_INFO_HOB)) + ")";
    return d;
  }
  const auto h = At<CPU_INFO_HOB>(hob, 0);
  // The count comes from the HOB itself, so this is what it claims to need, not what it has.
  const size_t needed = sizeof(CPU_INFO_HOB) + size_t{h.CpuCount} * sizeof(CPU_INFO_RECORD);
  d["kind"] = length < needed ? "CPU_INFO_HOB (broken: " + HexString(length) + " bytes hold no " +
                                    HexString(h.CpuCount) + " records, which take " + HexString(needed) + ")"
                              : "CPU_INFO_HOB";
  d["cpuCount"] = HexString(h.CpuCount);
  d["bspIndex"] = HexString(h.BspIndex);
  d["fixed1A"] = HexString(h.Fixed1A);
  d["smramKind"] = HexString(h.SmramKind);
  d["smramBase"] = HexString(h.SmramBase);
  d["smramBaseHigh"] = HexString(h.SmramBaseHigh);
  d["smramSize"] = HexString(h.SmramSize);
  d["fixed2B"] = HexString(h.Fixed2B);
  json words = json::array();
  // The number of words follows from the size of the array in the structure.
  for (size_t w = 0; w < sizeof(h.CommonFeatureWords) / 4; ++w)
    words.push_back(HexString(At<uint32_t>(h.CommonFeatureWords, 4 * w)));
  d["commonFeatureWords"] = words;
  // Only the records that lie wholly inside the HOB.
  json records = json::array();
  for (size_t n = 0; n < h.CpuCount; ++n) {
    const size_t at = sizeof(CPU_INFO_HOB) + n * sizeof(CPU_INFO_RECORD);
    // Records lie back to back, so the first that doesn't fit ends the loop, however large the
    // count. A HOB that claims four but has room for two and a half yields two.
    if (at + sizeof(CPU_INFO_RECORD) > length) break;
    records.push_back(Record(At<CPU_INFO_RECORD>(hob, at)));
  }
  d["records"] = records;
  return d;
}

}  // namespace sim
