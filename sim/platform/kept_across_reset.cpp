#include "sim/platform/kept_across_reset.h"

#include <map>

namespace sim {

namespace {

constexpr uint32_t kFlexRatio = 0x194;
constexpr uint32_t kPlatformInfo = 0xCE;
constexpr uint64_t kFlexRatioEnable = 1ull << 16;

// The first processor of every package, by its position in the description.
std::map<uint32_t, uint32_t> FirstOfEachPackage(const MachineDescription& machine) {
  std::map<uint32_t, uint32_t> first;
  for (uint32_t i = 0; i < machine.processors.size(); ++i) first.emplace(machine.processors[i].package, i);
  return first;
}

}  // namespace

std::vector<KeptRegister> KeptAcrossReset(const MsrFile& msrs, const MachineDescription& machine) {
  std::vector<KeptRegister> kept;
  if (!msrs.Implemented(kFlexRatio)) return kept;
  for (auto [package, cpu] : FirstOfEachPackage(machine)) {
    const uint64_t flex = msrs.Peek(cpu, kFlexRatio).value_or(0);
    kept.push_back({package, kFlexRatio, flex});
    // The part's own maximum: the machine's reset value, not a flex ratio a
    // reset before this one put in force.
    auto info = machine.msrs.find(kPlatformInfo);
    if (info == machine.msrs.end() || (flex & kFlexRatioEnable) == 0) continue;
    const uint64_t ratio = (flex >> 8) & 0xFF;
    const uint64_t ownMaximum = (info->second.value >> 8) & 0xFF;
    if (ratio == 0 || ratio > ownMaximum) continue;
    kept.push_back({package, kPlatformInfo, (info->second.value & ~0xFF00ull) | ratio << 8});
  }
  return kept;
}

void RestoreKept(MsrFile& msrs, const MachineDescription& machine, const std::vector<KeptRegister>& kept) {
  const std::map<uint32_t, uint32_t> first = FirstOfEachPackage(machine);
  for (const KeptRegister& r : kept) {
    auto cpu = first.find(r.package);
    if (cpu != first.end()) msrs.Poke(cpu->second, r.msr, r.value);
  }
}

}  // namespace sim
