// Reading what a boot handed on: CPU_INFO_HOB and the CPU HOB found in the
// HOB list a boot left, and the status codes of a kind.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/cpu_info_hob.h"
#include "sim/platform/boot_runner.h"

namespace testing_support {

// A field of a packed layout by value: GoogleTest's comparisons take their
// operands by reference, and a reference to a misaligned field is not
// allowed.
template <typename T>
T Value(T field) {
  return field;
}

struct HobView {
  uint16_t type = 0;
  std::vector<uint8_t> bytes;  // the whole HOB, header included
};

// Every HOB of the list, in order, up to the end HOB.
std::vector<HobView> HobsOf(const sim::BootRecord& boot);

// The one CPU_INFO_HOB of the list; none when the boot created none. Fails
// the test when there are several.
std::optional<HobView> CpuInfoHobOf(const sim::BootRecord& boot);
// The fixed part and record n of a CPU_INFO_HOB's bytes.
CPU_INFO_HOB CpuInfoHeader(const HobView& hob);
CPU_INFO_RECORD CpuInfoRecord(const HobView& hob, uint32_t n);

// The one CPU_SMM_BASES_HOB of the list; none when the boot created none.
// Fails the test when there are several.
std::optional<HobView> SmmBasesHobOf(const sim::BootRecord& boot);

// The CPU HOBs (type 6) of the list.
std::vector<EFI_HOB_CPU> CpuHobsOf(const sim::BootRecord& boot);

// The status codes with the given value, in order.
std::vector<sim::StatusCodeRecord> CodesWithValue(const sim::BootRecord& boot, uint32_t value);

// The processor of the boot with the given APIC ID.
const sim::ProcessorRecord& ProcessorOf(const sim::BootRecord& boot, uint32_t apicId);

}  // namespace testing_support
