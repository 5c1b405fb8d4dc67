/*
 * Prepares two pieces of the report from raw bytes the module handed on. One helper checks a
 * status code's extended data and takes the BIST word out of it; the other turns a captured PPI
 * into JSON and compares its HOB pointer with the decoded HOB list.
 */
#include "sim/report/handoff_entries.h"

#include <cstring>

#include "platform/cpu_bist.h"
#include "platform/cpu_private_ppi.h"
#include "platform/module_guids.h"
#include "sim/pei/pei_foundation.h"
#include "sim/report/report.h"

namespace sim {

using nlohmann::json;

std::optional<uint32_t> BistOfStatusData(const std::vector<uint8_t>& data) {
  // The size must match exactly, so the copy below fills the whole record; longer data is refused
  // as well.
  if (data.size() != sizeof(CPU_BIST_STATUS_DATA)) return std::nullopt;
  CPU_BIST_STATUS_DATA record;
  std::memcpy(&record, data.data(), sizeof(record));
  if (record.Header.HeaderSize != sizeof(EFI_STATUS_CODE_DATA) || record.Header.Size != sizeof(record.Bist) ||
      std::memcmp(&record.Header.Type, &gCpuBistStatusDataGuid, sizeof(EFI_GUID)) != 0)
    return std::nullopt;
  return record.Bist;
}

json CpuPrivatePpiEntry(const std::optional<CpuPrivatePpiRecord>& ppi, const json& hobs) {
  if (!ppi) return nullptr;
  json entry;
  entry["descriptorFlags"] = HexString(ppi->descriptorFlags);
  entry["descriptorAddress"] = HexString(ppi->descriptorAddress);
  entry["address"] = HexString(ppi->address);
  entry["installed"] = HexString(ppi->installed);
  entry["readable"] = ppi->bytes.has_value();
  const char* fields[] = {"mpContext", "policy", "s3ResumeData", "cpuInfoHob", "pointsToCpuInfoHob", "waitEach"};
  // The fields start as null so that the entry has the same keys whether or not the PPI's bytes
  // could be read.
  for (const char* field : fields) entry[field] = nullptr;
  if (!ppi->bytes) return entry;
  CPU_PRIVATE_PPI p;
  std::memcpy(&p, ppi->bytes->data(), sizeof(p));
  entry["mpContext"] = HexString(PointerToU32(p.MpContext));
  entry["policy"] = HexString(PointerToU32(p.Policy));
  entry["s3ResumeData"] = HexString(p.S3ResumeData);
  entry["cpuInfoHob"] = HexString(PointerToU32(p.CpuInfoHob));
  entry["waitEach"] = HexString(p.WaitEach);
  // The first CPU_INFO_HOB of the list is the one later phases find.
  const std::string guid = GuidToString(gCpuInfoHobGuid);
  bool points = false;
  for (const json& hob : hobs) {
    // HOBs without a GUID carry null here, which never equals the text.
    if (hob["guid"] != guid) continue;
    // Both sides are hex text, so the match relies on both having been formatted alike.
    points = hob["address"] == entry["cpuInfoHob"];
    // The search stops at the first such HOB even on a mismatch; a pointer to a later one gives
    // false.
    break;
  }
  entry["pointsToCpuInfoHob"] = points;
  return entry;
}

}  // namespace sim
