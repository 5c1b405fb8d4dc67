#include "tools/sweep/topology_generator.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "sim/common/hex.h"
#include "sim/machine/machine_json.h"
#include "sim/runtime/seeded_random.h"

using sim::Hex;

namespace sweep {
namespace {

// The families whose CPUID 1 ECX has no x2APIC bit cannot start in x2APIC
// mode, so they get no IDs above 255.
bool HasX2Apic(uint32_t family) { return family != 0x106A0 && family != 0x206C0; }

const char* LayoutName(IdLayout l) { return l == IdLayout::Dense ? "dense" : l == IdLayout::Gaps ? "gaps" : "x2apic"; }
const char* BspName(BspPosition b) { return b == BspPosition::First ? "first" : b == BspPosition::Middle ? "middle" : "last"; }

std::string NameOf(const TopologyCase& c) {
  return "n=" + std::to_string(c.processors) + " " + LayoutName(c.layout) + (c.shuffled ? " shuffled" : "") +
         " bsp=" + BspName(c.bsp) + " dead=" + std::to_string(c.deadAps) + " family=" + Hex(c.family) +
         " seed=" + std::to_string(c.seed);
}

TopologyCase Case(uint32_t n, IdLayout layout, BspPosition bsp, uint32_t dead, uint32_t family, bool shuffled,
                  uint64_t seed) {
  if (layout == IdLayout::X2Apic && !HasX2Apic(family)) layout = IdLayout::Gaps;
  if (layout == IdLayout::Gaps && n > 240) layout = IdLayout::Dense;  // 8-bit IDs leave no room for gaps
  if (n == 1) dead = 0;
  dead = std::min(dead, n - 1);
  TopologyCase c{"", n, layout, bsp, dead, family, shuffled, seed};
  c.name = NameOf(c);
  return c;
}

// n IDs of two-thread cores drawn from [0, space), ascending. Gaps are
// whole cores, as on a part with disabled cores: a core that is there has
// its first thread (the one that owns the core's MTRRs, no-evict mode and
// microcode), and an odd n leaves the last core drawn with that thread alone.
std::vector<uint32_t> DrawIds(sim::SeededRandom& random, uint32_t n, uint32_t space) {
  std::set<uint32_t> cores;
  while (cores.size() < (n + 1) / 2) cores.insert(static_cast<uint32_t>(random.Between(0, space / 2 - 1)));
  std::vector<uint32_t> ids;
  for (uint32_t core : cores) {
    ids.push_back(core * 2);
    if (ids.size() < n) ids.push_back(core * 2 + 1);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

const std::vector<uint32_t>& SweepFamilies() {
  static const std::vector<uint32_t> families = {0x106A0, 0x206A0, 0x206C0, 0x206D0, 0x206E0, 0x206F0, 0x306A0};
  return families;
}

std::vector<TopologyCase> WholeTopologySweep(uint64_t seed) {
  std::vector<TopologyCase> cases;
  sim::SeededRandom random(seed);
  const auto& families = SweepFamilies();
  for (uint32_t n = 1; n <= 255; ++n) {
    const auto layout = static_cast<IdLayout>(random.Between(0, 2));
    const auto bsp = static_cast<BspPosition>(random.Between(0, 2));
    const uint32_t dead = random.Chance(3000) ? static_cast<uint32_t>(random.Between(1, 3)) : 0;
    cases.push_back(Case(n, layout, bsp, dead, families[n % families.size()], random.Chance(3300), seed + n));
  }
  // The corners: every family with every layout and BSP position at a small
  // count, and the largest machine in every layout.
  for (uint32_t family : families)
    for (uint32_t l = 0; l < 3; ++l)
      for (uint32_t b = 0; b < 3; ++b)
        cases.push_back(Case(6 + l, static_cast<IdLayout>(l), static_cast<BspPosition>(b), b, family, l == 1,
                             seed + 1000 + cases.size()));
  for (uint32_t l = 0; l < 3; ++l)
    cases.push_back(Case(255, static_cast<IdLayout>(l), BspPosition::Last, 0, families[l + 1], false, seed + 2000 + l));
  return cases;
}

sim::MachineDescription MachineOf(const TopologyCase& c) {
  sim::SeededRandom random(c.seed);
  const uint32_t n = c.processors;
  std::vector<uint32_t> ids;
  switch (c.layout) {
    case IdLayout::Dense:
      for (uint32_t i = 0; i < n; ++i) ids.push_back(i);
      break;
    case IdLayout::Gaps:
      // xAPIC IDs fit 8 bits (0xFF is the broadcast).
      ids = DrawIds(random, n, 255);
      break;
    case IdLayout::X2Apic:
      // Some above 255, none at 0xFFFFFFFF (the broadcast ID).
      ids = DrawIds(random, n, 0x1000);
      if (ids.back() < 0x100) ids = DrawIds(random, n, 0x1000);  // drawn again until one is above 255
      while (ids.back() < 0x100) ids = DrawIds(random, n, 0x1000);
      break;
  }
  const uint32_t bspId = c.bsp == BspPosition::First ? ids.front() : c.bsp == BspPosition::Last ? ids.back() : ids[n / 2];
  // The order the platform brings them up in.
  if (c.shuffled)
    for (uint32_t i = n; i > 1; --i) std::swap(ids[i - 1], ids[random.Between(0, i - 1)]);
  // Dead APs: never the BSP, and never the first thread of a core whose
  // second thread runs (the module gives each core's first thread the work
  // of the core, by its APIC ID).
  std::vector<uint32_t> dead;
  for (uint32_t tries = 0; dead.size() < c.deadAps && tries < 1000; ++tries) {
    const uint32_t id = ids[random.Between(0, n - 1)];
    const bool siblingRuns = (id & 1) == 0 && std::find(ids.begin(), ids.end(), id + 1) != ids.end() &&
                             std::find(dead.begin(), dead.end(), id + 1) == dead.end();
    if (id != bspId && !siblingRuns && std::find(dead.begin(), dead.end(), id) == dead.end()) dead.push_back(id);
  }
  std::string list;
  for (uint32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  std::string overrides;
  for (uint32_t id : dead) overrides += std::string(overrides.empty() ? "" : ",") + R"({"apicId": )" + std::to_string(id) + R"(, "answersStartup": false})";
  // Two threads a core, 16 addressable cores a package: packages follow
  // from the IDs.
  const uint32_t signature = c.family | (c.family == 0x106A0 ? 5 : c.family == 0x306A0 ? 9 : 2);
  std::string json = R"({"name": ")" + c.name + R"(", "signature": ")" + Hex(signature) + R"(", "family": ")" +
                     Hex(c.family) + R"(", "topology": {"coresPerPackage": 16, "threadsPerCore": 2, "apicIds": [)" +
                     list + R"(], "bspApicId": )" + std::to_string(bspId) + "}" +
                     (c.layout == IdLayout::X2Apic ? R"(, "x2apicAtReset": true)" : "") +
                     (overrides.empty() ? "" : R"(, "processorOverrides": [)" + overrides + "]") +
                     R"(, "timing": {"seed": )" + std::to_string(c.seed % 100000 + 1) + "}}";
  return sim::ParseMachineDescription(json);
}

}  // namespace sweep
