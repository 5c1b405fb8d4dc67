#include <cstdio>
#include "sim/machine/machine_json.h"
#include "sim/platform/boot_runner.h"
int main() {
  auto m = sim::LoadPreset("sig-206a7-1p4c2t");
  sim::BootOptions o;
  auto r = sim::RunBootSequence(m, o);
  for (auto& b : r.boots) {
    std::printf("outcome %s, codes %zu\n", sim::BootOutcomeName(b.outcome), b.statusCodes.size());
    for (auto& c : b.statusCodes) std::printf("  %08x %08x\n", c.type, c.value);
    for (auto& f : b.msrFaults) std::printf("  fault msr %x\n", f.index);
  }
}
