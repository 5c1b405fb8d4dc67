/*
 * Walks a HOB list held in a byte buffer and makes one JSON entry per HOB. DecodeHobList reads the
 * generic header, checks its length against the buffer and only then lets DecodeBody choose a
 * structure by type; two known GUIDs go on to decoders of their own. The walk ends at the end HOB,
 * at a length that can't be right, or when too few bytes remain for a header.
 */
#include "sim/report/hob_decoder.h"

#include <cstring>

#include "platform/hob.h"
#include "platform/module_guids.h"
#include "sim/pei/pei_foundation.h"
#include "sim/report/cpu_info_hob_decoder.h"
#include "sim/report/report.h"
#include "sim/report/smm_bases_hob_decoder.h"

namespace sim {

namespace {

using nlohmann::json;

// The copy allows unaligned offsets but checks no bounds; callers compare the length with the
// structure's size first.
template <typename T>
T Read(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}


// Relies on the caller having checked that `length` bytes from `at` lie inside the buffer. Each
// structure is read only if the HOB is long enough for it, so a known type that is too short comes
// out as "other".
json DecodeBody(uint16_t type, const std::vector<uint8_t>& bytes, size_t at, uint16_t length) {
  json d = json::object();
  if (type == EFI_HOB_TYPE_HANDOFF && length >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    auto h = Read<EFI_HOB_HANDOFF_INFO_TABLE>(bytes, at);
    d["kind"] = "hand-off information table";
    d["version"] = HexString(h.Version);
    d["bootMode"] = HexString(h.BootMode);
    d["memoryTop"] = HexString(h.EfiMemoryTop);
    d["memoryBottom"] = HexString(h.EfiMemoryBottom);
    d["freeMemoryTop"] = HexString(h.EfiFreeMemoryTop);
    d["freeMemoryBottom"] = HexString(h.EfiFreeMemoryBottom);
    d["endOfHobList"] = HexString(h.EfiEndOfHobList);
  } else if (type == EFI_HOB_TYPE_CPU && length >= sizeof(EFI_HOB_CPU)) {
    auto h = Read<EFI_HOB_CPU>(bytes, at);
    d["kind"] = "CPU";
    d["sizeOfMemorySpace"] = HexString(h.SizeOfMemorySpace);
    d["sizeOfIoSpace"] = HexString(h.SizeOfIoSpace);
  } else if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE)) {
    auto h = Read<EFI_HOB_GUID_TYPE>(bytes, at);
    // The GUID decoders receive the whole HOB, header included, and their result replaces the
    // object begun here.
    if (std::memcmp(&h.Name, &gCpuInfoHobGuid, sizeof(EFI_GUID)) == 0) return DecodeCpuInfoHob(bytes.data() + at, length);
    if (std::memcmp(&h.Name, &kCpuSmmBasesHobGuid, sizeof(EFI_GUID)) == 0)
      return DecodeSmmBasesHob(bytes.data() + at, length);
    d["kind"] = "GUID extension";
    // The branch condition guarantees at least a full GUID header, so this can't go below zero.
    d["dataLength"] = HexString(length - sizeof(EFI_HOB_GUID_TYPE));
  } else if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
    d["kind"] = "end of HOB list";
  } else {
    d["kind"] = "other";
  }
  return d;
}

}  // namespace

json DecodeHobList(const std::vector<uint8_t>& bytes, uint32_t address) {
  json hobs = json::array();
  size_t at = 0;
  while (at + sizeof(EFI_HOB_GENERIC_HEADER) <= bytes.size()) {
    auto header = Read<EFI_HOB_GENERIC_HEADER>(bytes, at);
    json hob;
    hob["type"] = HexString(header.HobType);
    hob["length"] = HexString(header.HobLength);
    // `address` is where the first byte of the list lay in memory, so each entry shows its HOB's
    // original address.
    hob["address"] = HexString(address + at);
    hob["guid"] = nullptr;
    // A length below the header size, such as 0, could keep the walk from moving on, and one past
    // the buffer would read outside it. In a buffer of 0x40 bytes, a HOB at 0x30 with length 0x18
    // would end at 0x48, so the remaining 0x10 bytes are dumped and the walk stops.
    if (header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || at + header.HobLength > bytes.size()) {
      hob["bytes"] = HexBytes(bytes.data() + at, bytes.size() - at);
      hob["decoded"] = {{"kind", "broken: the length runs outside the list"}};
      hobs.push_back(hob);
      break;
    }
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.HobLength >= sizeof(EFI_HOB_GUID_TYPE))
      hob["guid"] = GuidToString(Read<EFI_HOB_GUID_TYPE>(bytes, at).Name);
    hob["bytes"] = HexBytes(bytes.data() + at, header.HobLength);
    hob["decoded"] = DecodeBody(header.HobType, bytes, at, header.HobLength);
    hobs.push_back(hob);
    // Bytes after the end HOB are not looked at.
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // The next HOB starts exactly at this length, without rounding up for alignment.
    at += header.HobLength;
  }
  return hobs;
}

}  // namespace sim
