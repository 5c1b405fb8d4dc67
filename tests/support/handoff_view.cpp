/*
 * Turns the raw HOB bytes and records of a finished boot into values a test can compare. HobsOf
 * cuts the byte list into separate HOBs, and the searches by GUID or type run over its result.
 * Structures are copied out with memcpy, since the bytes carry no alignment guarantee. Malformed
 * or absent data is reported as a GoogleTest failure, and the helpers still return something so
 * the test can go on.
 */
#include "tests/support/handoff_view.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/guid.h"
#include "platform/module_guids.h"

namespace testing_support {

std::vector<HobView> HobsOf(const sim::BootRecord& boot) {
  std::vector<HobView> hobs;
  size_t at = 0;
  // The loop goes on only while a whole header fits, so a list that stops without an end HOB ends
  // quietly here.
  while (at + sizeof(EFI_HOB_GENERIC_HEADER) <= boot.hobBytes.size()) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, boot.hobBytes.data() + at, sizeof(header));
    // A length below the header size must stop the walk: with length 0 the offset would never
    // advance. The second test keeps the copy below inside the list.
    if (header.HobLength < sizeof(header) || at + header.HobLength > boot.hobBytes.size()) {
      ADD_FAILURE() << "a HOB at offset " << at << " runs outside the list";
      break;
    }
    hobs.push_back({header.HobType, std::vector<uint8_t>(boot.hobBytes.begin() + static_cast<long>(at),
                                                         boot.hobBytes.begin() + static_cast<long>(at + header.HobLength))});
    // The end HOB itself is included in the result; bytes after it are not looked at.
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    at += header.HobLength;
  }
  return hobs;
}

namespace {

std::optional<HobView> OneGuidHob(const sim::BootRecord& boot, const EFI_GUID& guid, const char* what) {
  std::optional<HobView> found;
  for (const HobView& hob : HobsOf(boot)) {
    if (hob.type != EFI_HOB_TYPE_GUID_EXTENSION || hob.bytes.size() < sizeof(EFI_HOB_GUID_TYPE)) continue;
    EFI_GUID name;
    // The GUID sits directly after the generic header; the size check above guarantees that it is
    // there.
    std::memcpy(&name, hob.bytes.data() + sizeof(EFI_HOB_GENERIC_HEADER), sizeof(name));
    if (!GuidEquals(&name, &guid)) continue;
    // The expectation does not stop the loop, so with duplicates the test fails and the last one
    // is returned.
    EXPECT_FALSE(found.has_value()) << "two " << what << "s";
    found = hob;
  }
  return found;
}

}  // namespace

std::optional<HobView> CpuInfoHobOf(const sim::BootRecord& boot) {
  return OneGuidHob(boot, gCpuInfoHobGuid, "CPU_INFO_HOB");
}

std::optional<HobView> SmmBasesHobOf(const sim::BootRecord& boot) {
  return OneGuidHob(boot, gCpuSmmBasesHobGuid, "CPU_SMM_BASES_HOB");
}

CPU_INFO_HOB CpuInfoHeader(const HobView& hob) {
  CPU_INFO_HOB header{};
  if (hob.bytes.size() < sizeof(header)) {
    ADD_FAILURE() << "CPU_INFO_HOB shorter than its fixed part";
    return header;
  }
  std::memcpy(&header, hob.bytes.data(), sizeof(header));
  return header;
}

CPU_INFO_RECORD CpuInfoRecord(const HobView& hob, uint32_t n) {
  CPU_INFO_RECORD record{};
  // Records follow the fixed part back to back: record 2 starts two record sizes after it.
  const size_t at = sizeof(CPU_INFO_HOB) + n * sizeof(CPU_INFO_RECORD);
  if (at + sizeof(record) > hob.bytes.size()) {
    ADD_FAILURE() << "CPU_INFO_HOB holds no record " << n;
    return record;
  }
  std::memcpy(&record, hob.bytes.data() + at, sizeof(record));
  return record;
}

std::vector<EFI_HOB_CPU> CpuHobsOf(const sim::BootRecord& boot) {
  std::vector<EFI_HOB_CPU> cpuHobs;
  for (const HobView& hob : HobsOf(boot)) {
    if (hob.type != EFI_HOB_TYPE_CPU) continue;
    EFI_HOB_CPU cpu{};
    EXPECT_EQ(hob.bytes.size(), sizeof(cpu));
    // The copy is bounded by the smaller size, so a short HOB leaves the remaining fields zero.
    std::memcpy(&cpu, hob.bytes.data(), std::min(hob.bytes.size(), sizeof(cpu)));
    cpuHobs.push_back(cpu);
  }
  return cpuHobs;
}

std::vector<sim::StatusCodeRecord> CodesWithValue(const sim::BootRecord& boot, uint32_t value) {
  std::vector<sim::StatusCodeRecord> codes;
  for (const auto& code : boot.statusCodes)
    if (code.value == value) codes.push_back(code);
  return codes;
}

const sim::ProcessorRecord& ProcessorOf(const sim::BootRecord& boot, uint32_t apicId) {
  for (const auto& p : boot.processors)
    if (p.apicId == apicId) return p;
  ADD_FAILURE() << "no processor with APIC ID " << apicId;
  // A reference must be returned, so the first processor stands in after the failure; at() throws
  // if the boot has none.
  return boot.processors.at(0);
}

}  // namespace testing_support
