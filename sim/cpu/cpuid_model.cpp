#include "sim/cpu/cpuid_model.h"

#include "sim/machine/family_model.h"

namespace sim {

namespace {

unsigned BitsFor(uint32_t count) {
  unsigned bits = 0;
  while ((1u << bits) < count) ++bits;
  return bits;
}

}  // namespace

bool CpuidLeafHasSubleaves(uint32_t leaf) { return leaf == 4 || leaf == 7 || leaf == 0xB || leaf == 0xD; }

CpuidTable BuildCpuidTable(const MachineDescription& machine, const ProcessorDescription& p) {
  FamilyModel model = FamilyModelFor(machine.family);
  const unsigned threadBits = BitsFor(machine.threadsPerCore);
  const unsigned packageShift = threadBits + BitsFor(machine.coresPerPackage);
  const uint32_t logicalPerPackage = 1u << packageShift;  // addressable IDs per package
  const uint32_t initialApicId = p.apicId & 0xFF;

  CpuidTable t;
  t[{0, 0}] = {model.maxBasicLeaf, 0, 0, 0};
  uint32_t leaf1Ebx = initialApicId << 24 | (logicalPerPackage & 0xFF) << 16 | 8u << 8;
  uint32_t leaf1Edx = model.leaf1Edx;
  if (logicalPerPackage > 1) leaf1Edx |= 1u << 28;  // several logical processors per package
  t[{1, 0}] = {p.signature, leaf1Ebx, model.leaf1Ecx, leaf1Edx};
  t[{6, 0}] = {model.leaf6Eax, 2, model.leaf6Ecx, 0};
  // Extended topology: SMT level, then core level. EDX is the x2APIC ID.
  t[{0xB, 0}] = {threadBits, machine.threadsPerCore, 0x100, p.apicId};
  t[{0xB, 1}] = {packageShift, machine.threadsPerCore * machine.coresPerPackage, 0x201, p.apicId};
  t[{0xB, 2}] = {0, 0, 2, p.apicId};
  t[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
  t[{0x80000001, 0}] = {0, 0, model.ext1Ecx, model.ext1Edx};
  t[{0x80000008, 0}] = {machine.physicalAddressBits | 48u << 8, 0, 0, 0};

  for (const CpuidOverride& o : machine.cpuid) {
    if (o.apicId && *o.apicId != p.apicId) continue;
    auto& regs = t[{o.leaf, CpuidLeafHasSubleaves(o.leaf) ? o.subleaf : 0}];
    for (int r = 0; r < 4; ++r)
      if (o.fields[r]) regs[r] = *o.fields[r];
  }
  return t;
}

std::array<uint32_t, 4> LookupCpuid(const CpuidTable& table, uint32_t leaf, uint32_t subleaf) {
  // A leaf above the processor's highest basic or extended leaf answers with
  // the data of the highest basic leaf, as the parts do (not with zeros).
  const uint32_t maxBasic = table.count({0, 0}) ? table.at({0, 0})[0] : 0;
  const uint32_t maxExtended = table.count({0x80000000, 0}) ? table.at({0x80000000, 0})[0] : 0;
  const bool beyond = leaf < 0x80000000u ? leaf > maxBasic : leaf > maxExtended;
  if (beyond) leaf = maxBasic;
  auto it = table.find({leaf, CpuidLeafHasSubleaves(leaf) ? subleaf : 0});
  if (it != table.end()) return it->second;
  if (leaf == 0xB) return {0, 0, subleaf & 0xFF, table.count({0xB, 0}) ? table.at({0xB, 0})[3] : 0};
  return {0, 0, 0, 0};
}

}  // namespace sim
