#include "tools/sweep/topology_invariants.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "sim/common/hex.h"
#include "sim/report/report.h"

using sim::Hex;

namespace sweep {
namespace {

uint64_t Number(const nlohmann::json& v) { return std::stoull(v.get<std::string>(), nullptr, 16); }

constexpr uint32_t kCpuInfoHobFixed = 0x6C;   // the length with one processor's record
constexpr uint32_t kCpuInfoRecord = 31;       // each further processor's record
constexpr uint32_t kSmmBasesHobFixed = 0x34;  // the length before the SMBASE list
constexpr uint32_t kSmmEntryOffset = 0x8000;
constexpr uint32_t kSmmEntryBytes = 0x400;    // what the plan gives each entry point
constexpr uint32_t kSaveStateOffset = 0xFC00;
constexpr uint32_t kSaveStateEnd = 0x10000;

// Registers whose values differ between packages by design: each package's
// range register pair (MSR 0x1F4) points at its own part of the reserved
// region. They must agree within a package.
const std::set<uint32_t> kPerPackage = {0x1F4};
// The local interrupt pins of an x2APIC (MSRs 0x835 and 0x836): the BSP's
// are the virtual wire (ExtINT, NMI), every AP's masked. The APs must agree.
const std::set<uint32_t> kBspOwn = {0x835, 0x836};
// The x2APIC interrupt command register (MSR 0x830): its writes are the
// interrupts each processor sent, no setting to agree on.
const std::set<uint32_t> kCommands = {0x830};
// Leaving x2APIC mode for the hand-off, only the lowest-numbered processor
// of each 8-bit initial APIC ID takes its local APIC back into xAPIC mode
// (an 8-bit ID can name one processor); the others keep it disabled, so
// their APIC base (MSR 0x1B) and the spurious-vector register (MSR 0x80F)
// last written in x2APIC mode differ from the rest by design.
const std::set<uint32_t> kShadowedMayDiffer = {0x1B, 0x80F};

uint32_t PackageOf(const sim::MachineDescription& m, uint32_t apicId) {
  for (const auto& p : m.processors)
    if (p.apicId == apicId) return p.package;
  return 0;
}

}  // namespace

std::vector<std::string> TopologyProblems(const sim::SequenceResult& result, size_t index) {
  std::vector<std::string> problems;
  const sim::BootRecord& boot = result.boots.at(index);
  const sim::MachineDescription& machine = result.machine;
  auto fail = [&](const std::string& what) { problems.push_back(what); };

  if (boot.outcome != sim::BootOutcome::Completed) fail(std::string("outcome ") + sim::BootOutcomeName(boot.outcome) + ": " + boot.diagnosis);
  if (!boot.entryReturned || boot.entryStatus != 0) fail("entry status " + Hex(boot.entryStatus) + (boot.entryReturned ? "" : " (no return)"));
  if (!boot.endOfPeiInstalled) fail("End of PEI not reached");
  for (const auto& f : boot.msrFaults) fail("MSR fault on APIC ID " + Hex(f.apicId) + ": " + (f.write ? "write " : "read ") + Hex(f.index) + " " + f.reason);
  for (const auto& f : boot.faults) fail("platform fault: " + f.detail);
  if (!problems.empty()) return problems;  // the rest reads what a completed boot leaves

  // Numbering: the processors that run, numbered in ascending APIC-ID order;
  // the ones that never started, not at all.
  uint32_t running = 0, bspFlags = 0;
  const sim::ProcessorRecord* first = nullptr;
  for (const auto& p : boot.processors) {
    if (p.apicOrder) ++running;
    if (p.bsp) ++bspFlags;
    if (p.moduleNumber != p.apicOrder)
      fail("APIC ID " + Hex(p.apicId) + " numbered " + (p.moduleNumber ? Hex(*p.moduleNumber) : "none") +
           ", its place in APIC-ID order is " + (p.apicOrder ? Hex(*p.apicOrder) : "none"));
    if (!p.apicOrder) continue;
    if (first == nullptr) {
      first = &p;
      continue;
    }
    if (p.memoryMap != first->memoryMap) fail("APIC ID " + Hex(p.apicId) + " has another memory map than " + Hex(first->apicId));
    for (uint32_t msr : {0x250u, 0x258u, 0x259u, 0x2FFu}) {
      auto a = p.msrsWritten.find(msr), b = first->msrsWritten.find(msr);
      const bool differ = (a == p.msrsWritten.end()) != (b == first->msrsWritten.end()) ||
                          (a != p.msrsWritten.end() && a->second != b->second);
      if (differ) fail("MTRR " + Hex(msr) + " of APIC ID " + Hex(p.apicId) + " differs from " + Hex(first->apicId));
    }
    for (uint32_t msr = 0x200; msr < 0x240; ++msr) {
      auto a = p.msrsWritten.find(msr), b = first->msrsWritten.find(msr);
      if (a != p.msrsWritten.end() && b != first->msrsWritten.end() && a->second != b->second)
        fail("MTRR " + Hex(msr) + " of APIC ID " + Hex(p.apicId) + " differs from " + Hex(first->apicId));
    }
  }
  if (bspFlags != 1) fail(std::to_string(bspFlags) + " processors carry the BSP flag");

  // The processors whose 8-bit initial APIC ID a lower-numbered one has.
  std::set<uint32_t> shadowed;
  {
    std::map<uint32_t, uint32_t> lowest;  // low 8 bits -> lowest APIC order
    for (const auto& p : boot.processors)
      if (p.apicOrder) {
        auto [it, fresh] = lowest.emplace(p.apicId & 0xFF, *p.apicOrder);
        if (!fresh) it->second = std::min(it->second, *p.apicOrder);
      }
    for (const auto& p : boot.processors)
      if (p.apicOrder && lowest[p.apicId & 0xFF] != *p.apicOrder) {
        shadowed.insert(p.apicId);
        auto base = p.msrsWritten.find(0x1B);
        if (boot.bootMode == 0x11 && base != p.msrsWritten.end() && (base->second & 0xC00) != 0)
          fail("APIC ID " + Hex(p.apicId) + " shares its 8-bit ID with a lower-numbered processor but its local APIC is left enabled: " + Hex(base->second));
      }
  }

  nlohmann::json report = sim::BuildJsonReport(result)["boots"][index];
  if (!report["apsParked"]["everyApParked"].get<bool>()) fail("not every AP parked: " + report["apsParked"]["notParked"].dump());
  for (const auto& d : report["disagreements"]) {
    const uint32_t msr = static_cast<uint32_t>(Number(d["msr"]));
    if (kCommands.count(msr)) continue;
    if (kPerPackage.count(msr)) {
      std::map<uint32_t, std::set<std::string>> perPackage;
      for (const auto& group : d["values"])
        for (const auto& id : group["apicIds"]) perPackage[PackageOf(machine, static_cast<uint32_t>(Number(id)))].insert(group["value"]);
      if (std::all_of(perPackage.begin(), perPackage.end(), [](const auto& e) { return e.second.size() == 1; })) continue;
    }
    if (kShadowedMayDiffer.count(msr) && !shadowed.empty()) {
      std::set<uint64_t> rest;
      for (const auto& group : d["values"])
        for (const auto& id : group["apicIds"])
          if (!shadowed.count(static_cast<uint32_t>(Number(id))) &&
              (!boot.finalBspApicId || Number(id) != *boot.finalBspApicId))
            rest.insert(Number(group["value"]) & ~(msr == 0x1B ? 0x100ull : 0));
      if (rest.size() <= 1) continue;
    }
    if (kBspOwn.count(msr)) {
      std::set<std::string> apValues;
      for (const auto& group : d["values"])
        for (const auto& id : group["apicIds"])
          if (!boot.finalBspApicId || Number(id) != *boot.finalBspApicId) apValues.insert(group["value"]);
      if (apValues.size() <= 1) continue;
    }
    fail("processors disagree on MSR " + d["msr"].get<std::string>() + ": " + d["values"].dump());
  }

  // The HOBs: exactly one of each, of the length the count gives.
  const uint32_t n = running;
  uint32_t cpuInfo = 0, smmBases = 0;
  for (const auto& c : boot.serviceCalls) {
    if (c.service != "CreateHob" || c.status != 0) continue;
    if (c.detail == "type 4 length " + std::to_string((n - 1) * kCpuInfoRecord + kCpuInfoHobFixed)) ++cpuInfo;
    if (c.detail == "type 4 length " + std::to_string(kSmmBasesHobFixed + 4 * n)) ++smmBases;
  }
  nlohmann::json plan;
  uint32_t decodedInfo = 0, decodedBases = 0;
  for (const auto& h : report["hobs"]) {
    const auto& d = h["decoded"];
    if (!d.is_object() || !d.contains("kind")) continue;
    if (d["kind"] == "CPU_INFO_HOB") {
      ++decodedInfo;
      if (Number(d["cpuCount"]) != n) fail("CPU_INFO_HOB counts " + d["cpuCount"].get<std::string>() + " processors, " + std::to_string(n) + " run");
    }
    if (d["kind"] == "CPU_SMM_BASES_HOB") {
      ++decodedBases;
      plan = d;
    }
  }
  if (cpuInfo != 1 || decodedInfo != 1)
    fail("CPU_INFO_HOB of length " + Hex((n - 1) * kCpuInfoRecord + kCpuInfoHobFixed) + ": " + std::to_string(cpuInfo) + " created, " + std::to_string(decodedInfo) + " in the list");
  if (smmBases != 1 || decodedBases != 1)
    fail("CPU_SMM_BASES_HOB of length " + Hex(kSmmBasesHobFixed + 4 * n) + ": " + std::to_string(smmBases) + " created, " + std::to_string(decodedBases) + " in the list");

  // The SMBASE plan: each processor's entry point and save-state area inside
  // SMRAM, below the reserved region, and no two areas overlapping.
  if (plan.is_object()) {
    const uint64_t smram = Number(plan["smramBase"]), reserved = Number(plan["reservedRegionBase"]);
    if (plan["smBase"].size() != n || Number(plan["numberOfCpus"]) != n)
      fail("CPU_SMM_BASES_HOB plans " + std::to_string(plan["smBase"].size()) + " SMBASEs for " + std::to_string(n) + " processors");
    std::vector<std::pair<uint64_t, uint64_t>> areas;
    for (const auto& s : plan["smBase"]) {
      const uint64_t base = Number(s);
      if (base + kSmmEntryOffset < smram || base + kSaveStateEnd > reserved)
        fail("SMBASE " + Hex(base) + " puts its areas outside SMRAM below the reserved region (" + Hex(smram) + " to " + Hex(reserved) + ")");
      areas.push_back({base + kSmmEntryOffset, base + kSmmEntryOffset + kSmmEntryBytes});
      areas.push_back({base + kSaveStateOffset, base + kSaveStateEnd});
    }
    std::sort(areas.begin(), areas.end());
    for (size_t i = 1; i < areas.size(); ++i)
      if (areas[i].first < areas[i - 1].second) fail("SMM areas overlap at " + Hex(areas[i].first));
  }
  return problems;
}

}  // namespace sweep
