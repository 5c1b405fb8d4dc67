/*
 * Builds the machine-readable report of a boot sequence as one JSON value. BuildJsonReport writes
 * the machine description and then calls Boot for each boot record; Boot fills one key after
 * another, mostly from a helper that only reads the record and returns its own JSON. The helpers
 * share no state. Registers, addresses and counts become hex strings through HexString, raw memory
 * becomes digit strings through HexBytes, and an optional that holds nothing becomes null so that
 * its key is still present. One order inside Boot matters: the CPU private PPI entry is made from
 * the HOB list already stored in the result.
 */
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>

#include "sim/common/hex.h"
#include "sim/pei/pei_foundation.h"
#include "sim/report/handoff_entries.h"
#include "sim/report/hob_decoder.h"
#include "sim/report/report.h"
#include "sim/report/status_code_names.h"

namespace sim {

namespace {

using nlohmann::json;

const char* ScopeName(MsrScope scope) {
  switch (scope) {
    case MsrScope::Thread:
      return "thread";
    case MsrScope::Core:
      return "core";
    case MsrScope::Package:
      return "package";
  }
  // Reached only by a value outside the cases above. The switch has no default label, so a
  // compiler can warn when a new scope is added without a name here.
  return "?";
}

json StatusCodes(const BootRecord& boot) {
  json codes = json::array();
  for (const StatusCodeRecord& c : boot.statusCodes) {
    json code;
    code["type"] = HexString(c.type);
    code["value"] = HexString(c.value);
    code["instance"] = HexString(c.instance);
    code["callerId"] = c.callerId ? json(GuidToString(*c.callerId)) : json(nullptr);
    // Null means that the code came with no data at all, while data of length zero gives an empty
    // string, so a reader can tell the two apart.
    code["data"] = c.data ? json(HexBytes(c.data->data(), c.data->size())) : json(nullptr);
    code["meaning"] = StatusCodeMeaning(c.type, c.value);
    // Only self-test codes get the "bist" key. On those, null says that the data was absent or
    // that BistOfStatusData found no BIST in it.
    if (c.value == kSelfTestStatusValue) {
      std::optional<uint32_t> bist = c.data ? BistOfStatusData(*c.data) : std::nullopt;
      code["bist"] = bist ? json(HexString(*bist)) : json(nullptr);
    }
    code["virtualTimeUs"] = HexString(c.virtualTimeUs);
    codes.push_back(code);
  }
  return codes;
}

// The greatest stack use of any AP of the boot; null without one.
json DeepestApStack(const BootRecord& boot) {
  // Stays empty until a processor with a recorded depth turns up, so a measured depth of 0 is
  // reported as a number and not as null. Depths of none, 0x120 and 0x80 give 0x120.
  std::optional<uint32_t> deepest;
  for (const ProcessorRecord& p : boot.processors)
    if (p.apStackDeepest) deepest = std::max(deepest.value_or(0), *p.apStackDeepest);
  return deepest ? json(HexString(*deepest)) : json(nullptr);
}

json Processors(const BootRecord& boot) {
  json list = json::array();
  for (const ProcessorRecord& p : boot.processors) {
    json cpu;
    cpu["apicId"] = HexString(p.apicId);
    cpu["number"] = p.moduleNumber ? json(HexString(*p.moduleNumber)) : json(nullptr);
    cpu["apicOrder"] = p.apicOrder ? json(HexString(*p.apicOrder)) : json(nullptr);
    cpu["stackTop"] = HexString(p.stackTop);
    cpu["apStackDeepest"] = p.apStackDeepest ? json(HexString(*p.apStackDeepest)) : json(nullptr);
    cpu["bist"] = p.bist ? json(HexString(*p.bist)) : json(nullptr);
    cpu["x2apic"] = p.x2apic;
    // In nlohmann::json a braced list whose items are all pairs starting with a string becomes an
    // object, not an array. The nested literals in this file depend on that, so a pair that does
    // not start with a string would change the shape.
    cpu["localApic"] = {{"svr", HexString(p.svr)}, {"lint0", HexString(p.lint0)}, {"lint1", HexString(p.lint1)}};
    cpu["activity"] = p.activity;
    cpu["memoryWindow"] = {{"reads", HexString(p.windowWalk.reads)},
                           {"ascending", p.windowWalk.ascending},
                           {"overlapped", p.windowWalk.overlapped}};
    cpu["bsp"] = p.bsp;
    cpu["bootProcessor"] = p.bootProcessor;
    cpu["state"] = RunStateName(p.state);
    cpu["interruptFlag"] = p.interruptFlag;
    cpu["cr0"] = HexString(p.cr0);
    cpu["cr4"] = HexString(p.cr4);
    cpu["x87ControlWord"] = HexString(p.x87ControlWord);
    cpu["idtr"] = HexBytes(p.idtr.data(), p.idtr.size());
    // Keyed by register number in lower-case hex without padding, such as "0x1b". The diff tool
    // parses these keys back into numbers and needs the "0x" prefix. A 32-bit index takes at most
    // ten characters and the terminator, which fits the buffer.
    json msrs = json::object();
    for (auto [index, value] : p.msrsWritten) {
      char name[16];
      std::snprintf(name, sizeof(name), "0x%x", index);
      msrs[name] = HexString(value);
    }
    cpu["msrs"] = msrs;
    // Both kinds of fault go into one list with the same four keys. Those from apicFaults come
    // after the others and have null as their value, so a fault's place in the list does not tell
    // when it happened.
    json faults = json::array();
    for (const MsrFault& f : p.faults)
      faults.push_back({{"msr", HexString(f.index)},
                        {"access", f.write ? "write" : "read"},
                        {"value", HexString(f.value)},
                        {"reason", f.reason}});
    for (const ApicMsrFault& f : p.apicFaults)
      faults.push_back({{"msr", HexString(f.msr)}, {"access", f.write ? "write" : "read"}, {"value", nullptr}, {"reason", f.reason}});
    cpu["faults"] = faults;
    cpu["smbase"] = HexString(p.smbase);
    // The entry point is added in 64 bits, so an SMBASE close to 4 GiB does not wrap around. An
    // entry without an exit keeps a null "exitSequence", and an empty fault text is reported as
    // null.
    json entries = json::array();
    for (const SmmEntryRecord& e : p.smmEntries)
      entries.push_back({{"smbase", HexString(e.smbase)},
                         {"entryPoint", HexString(uint64_t{e.smbase} + SmmEntry::kEntryOffset)},
                         {"smbaseAfter", HexString(e.smbaseAfter)},
                         {"resumed", e.resumed},
                         {"instructions", HexString(e.instructions)},
                         {"virtualTimeUs", HexString(e.virtualTimeUs)},
                         {"entrySequence", e.entrySequence},
                         {"exitSequence", e.exitSequence ? json(*e.exitSequence) : json(nullptr)},
                         {"fault", e.fault.empty() ? json(nullptr) : json(e.fault)}});
    cpu["smmEntries"] = entries;
    list.push_back(cpu);
  }
  return list;
}

// The bits of a register that are each processor's own and differ between
// processors as they should: the BSP flag of the APIC base (MSR 0x1B bit 8).
uint64_t PerProcessorBits(uint32_t index) { return index == 0x1B ? 0x100 : 0; }

// Registers written on several processors that ended with different values
// beyond their per-processor bits: what should agree and does not. The
// values are listed whole.
json Disagreements(const BootRecord& boot, const MachineDescription& machine) {
  // Two views of the same writes: byValue keeps the exact values and who holds them, for the
  // listing, and shared decides whether there is anything to list. With MSR 0x1B at 0xFEE00900 on
  // one processor and 0xFEE00800 on the rest, shared holds just 0xFEE00800 and nothing is
  // reported. If another one ends with 0xFEE00C00, shared has two values and all three exact
  // values are listed.
  std::map<uint32_t, std::map<uint64_t, std::vector<uint32_t>>> byValue;
  std::map<uint32_t, std::set<uint64_t>> shared;  // the values without their per-processor bits
  for (const ProcessorRecord& p : boot.processors)
    for (auto [index, value] : p.msrsWritten) {
      byValue[index][value].push_back(p.apicId);
      shared[index].insert(value & ~PerProcessorBits(index));
    }
  json out = json::array();
  for (const auto& [index, values] : byValue) {
    // A register written by a single processor also stops here. Processors that did not write the
    // register take no part, so a missing write is not reported as a disagreement.
    if (shared[index].size() < 2) continue;
    auto description = machine.msrs.find(index);
    json entry;
    entry["msr"] = HexString(index);
    // The scope comes from the machine description; a register it does not list is still reported,
    // with "unknown".
    entry["scope"] = description != machine.msrs.end() ? ScopeName(description->second.scope) : "unknown";
    json groups = json::array();
    for (const auto& [value, ids] : values) {
      json apicIds = json::array();
      for (uint32_t id : ids) apicIds.push_back(HexString(id));
      groups.push_back({{"value", HexString(value)}, {"apicIds", apicIds}});
    }
    entry["values"] = groups;
    out.push_back(entry);
  }
  return out;
}

// Per core: the revision at reset and at the end, and every write of the
// update trigger by its threads.
json Microcode(const BootRecord& boot) {
  json cores = json::array();
  for (const CoreMicrocode& c : boot.microcode) {
    json apicIds = json::array();
    for (uint32_t id : c.apicIds) apicIds.push_back(HexString(id));
    // The revision is cast to 32 bits before HexString widens it to 64. Without the cast a
    // negative signed value would be sign-extended, and -1 would print with 64 set bits instead of
    // 32.
    json attempts = json::array();
    for (const MicrocodeLoadAttempt& a : c.attempts)
      attempts.push_back({{"apicId", HexString(a.apicId)},
                          {"value", HexString(a.value)},
                          {"header", HexString(a.header)},
                          {"updateRevision", HexString(static_cast<uint32_t>(a.revision))},
                          {"revisionBefore", HexString(a.revisionBefore)},
                          {"loaded", a.loaded},
                          {"outcome", a.outcome},
                          {"virtualTimeUs", HexString(a.virtualTimeUs)},
                          {"sequence", HexString(a.sequence)}});
    // "revisionBefore" occurs at two levels: here it is the core's revision at reset, inside
    // "loads" it is the one recorded with that attempt.
    cores.push_back({{"package", HexString(c.package)},
                     {"core", HexString(c.core)},
                     {"apicIds", apicIds},
                     {"revisionBefore", HexString(c.revisionAtReset)},
                     {"revisionAfter", HexString(c.revision)},
                     {"loads", attempts}});
  }
  return cores;
}

// The effective memory map: one group when every processor's MTRRs give the
// same types, else one group per distinct map with the processors it holds.
json MemoryMap(const BootRecord& boot) {
  // A vector searched in order, so groups appear in the order of their first processor and
  // MemoryRange needs only equality. Two processors share a group only if their range lists match
  // in length, order and every element.
  std::vector<std::pair<std::vector<MemoryRange>, std::vector<uint32_t>>> groups;
  for (const ProcessorRecord& p : boot.processors) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == p.memoryMap; });
    if (it == groups.end()) {
      groups.push_back({p.memoryMap, {}});
      // push_back may move the vector's storage and invalidate the old iterator, so it has to be
      // taken again before use.
      it = std::prev(groups.end());
    }
    it->second.push_back(p.apicId);
  }
  json out;
  // Also true when the boot has no processors and so no group.
  out["agreed"] = groups.size() <= 1;
  json list = json::array();
  for (const auto& [ranges, ids] : groups) {
    json apicIds = json::array();
    for (uint32_t id : ids) apicIds.push_back(HexString(id));
    json r = json::array();
    for (const MemoryRange& range : ranges)
      r.push_back({{"base", HexString(range.base)}, {"end", HexString(range.end)}, {"type", MemoryTypeName(range.type)}});
    list.push_back({{"apicIds", apicIds}, {"ranges", r}});
  }
  out["groups"] = list;
  return out;
}

// Whether every application processor that answers start-up ended parked:
// all processors but the one the entry returned on.
json ApsParked(const BootRecord& boot) {
  uint32_t aps = 0, parked = 0;
  json notParked = json::array();
  for (const ProcessorRecord& p : boot.processors) {
    // A processor without an apicOrder is left out of both counts, and the final BSP is skipped as
    // well, so neither can appear in "notParked".
    if (boot.finalBspApicId == p.apicId || !p.apicOrder) continue;
    ++aps;
    // Matches the activity text exactly. If the wording changes where the record is filled, every
    // AP counts as not parked until this string follows.
    if (p.activity == "parked (halted, interrupts off)") {
      ++parked;
    } else {
      notParked.push_back({{"apicId", HexString(p.apicId)}, {"activity", p.activity}});
    }
  }
  // With four APs of which three are parked this gives 0x4, 0x3, false and a list of one. With no
  // APs the counts are both zero and "everyApParked" is true.
  return {{"aps", HexString(aps)}, {"parked", HexString(parked)}, {"everyApParked", parked == aps}, {"notParked", notParked}};
}

json Smm(const BootRecord& boot) {
  json smis = json::array();
  for (const SmiRecord& r : boot.smis)
    smis.push_back({{"sentUs", HexString(r.sentUs)},
                    {"senderApicId", HexString(r.senderApicId)},
                    {"targetApicId", HexString(r.targetApicId)},
                    {"taken", r.taken},
                    {"fate", r.fate}});
  // The base comes from the record, but the size is a constant 8 MiB written here.
  return {{"smramBase", HexString(boot.smramBase)}, {"smramSize", HexString(0x800000)}, {"smis", smis}};
}

json S3Resume(const BootRecord& boot) {
  json table = nullptr;
  if (boot.s3Table) {
    json entries = json::array();
    // Each entry is 16 bytes: the register number in bytes 0 to 3 and its value in bytes 8 to 15.
    // Bytes 4 to 7 are not decoded and show up only in the raw "bytes". A tail shorter than 16
    // bytes is not read as an entry: a table of 40 bytes yields two.
    for (size_t at = 0; at + 16 <= boot.s3Table->bytes.size(); at += 16) {
      uint32_t msr;
      uint64_t value;
      // Copied with memcpy because the byte buffer promises no alignment for wider types. The
      // fields are taken in the host's byte order.
      std::memcpy(&msr, boot.s3Table->bytes.data() + at, 4);
      std::memcpy(&value, boot.s3Table->bytes.data() + at + 8, 8);
      entries.push_back({{"msr", HexString(msr)}, {"value", HexString(value)}});
    }
    table = {{"address", HexString(boot.s3Table->address)},
             {"source", boot.s3Table->source},
             {"bytes", HexBytes(boot.s3Table->bytes.data(), boot.s3Table->bytes.size())},
             {"entries", entries}};
  }
  return {{"variable", boot.cpuS3ResumeVariable ? json(HexString(*boot.cpuS3ResumeVariable)) : json(nullptr)},
          {"table", table}};
}

json Boot(const BootRecord& boot, const MachineDescription& machine) {
  json b;
  b["bootMode"] = HexString(boot.bootMode);
  b["outcome"] = BootOutcomeName(boot.outcome);
  b["clean"] = boot.Clean();
  b["entryReturned"] = boot.entryReturned;
  b["entryStatus"] = HexString(boot.entryStatus);
  b["endOfPeiInstalled"] = boot.endOfPeiInstalled;
  b["virtualTimeUs"] = HexString(boot.virtualTimeUs);
  b["diagnosis"] = boot.diagnosis.empty() ? json(nullptr) : json(boot.diagnosis);
  b["statusCodes"] = StatusCodes(boot);
  b["hobs"] = DecodeHobList(boot.hobBytes, boot.hobListAddress);
  // Reads the "hobs" value stored by the line before. Were the two swapped, operator[] would
  // insert a null there and the PPI entry would be built without any HOBs.
  b["cpuPrivatePpi"] = CpuPrivatePpiEntry(boot.cpuPrivatePpi, b["hobs"]);
  b["processors"] = Processors(boot);
  b["apsParked"] = ApsParked(boot);
  b["apStackDeepest"] = DeepestApStack(boot);
  b["smm"] = Smm(boot);
  b["s3Resume"] = S3Resume(boot);
  b["disagreements"] = Disagreements(boot, machine);
  b["microcode"] = Microcode(boot);
  b["memoryMap"] = MemoryMap(boot);
  json faults = json::array();
  for (const PlatformFault& f : boot.faults)
    faults.push_back({{"apicId", HexString(f.apicId)}, {"kind", f.kind}, {"address", HexString(f.address)}, {"detail", f.detail}});
  b["faults"] = faults;
  json written = json::object();
  // Only the CMOS bytes that were written, by index, with their final contents; the whole CMOS
  // follows under "bytes".
  for (uint8_t index : boot.cmos.written) written[HexString(index)] = HexString(boot.cmos.bytes[index]);
  json indexWrites = json::object();
  for (auto [apicId, count] : boot.cmosIndexWrites) indexWrites[HexString(apicId)] = HexString(count);
  b["cmos"] = {{"bytes", HexBytes(boot.cmos.bytes.data(), boot.cmos.bytes.size())},
               {"written", written},
               {"indexWrites", indexWrites}};
  json resets = json::array();
  // Walks the two optional requests in a fixed order, so "resets" has at most two items and the
  // one that took effect stands before the ignored one, whatever their times.
  for (const auto& [request, ignored] : {std::pair{boot.reset, false}, std::pair{boot.ignoredReset, true}})
    if (request)
      resets.push_back({{"port", "0xcf9"},
                        {"value", HexString(request->value)},
                        {"apicId", HexString(request->apicId)},
                        {"virtualTimeUs", HexString(request->virtualTimeUs)},
                        {"ignored", ignored}});
  b["resets"] = resets;
  json kept = json::array();
  for (const KeptRegister& r : boot.keptAcrossReset)
    kept.push_back({{"package", HexString(r.package)}, {"msr", HexString(r.msr)}, {"value", HexString(r.value)}});
  b["keptAcrossReset"] = kept;
  b["chipset"] = {{"picMask", HexString(boot.picMask)},
                  {"smiControl", HexString(boot.smiControl)},
                  {"delayPortWrites", HexString(boot.delayPortWrites)}};
  json ioApic = json::object();
  // The flags in written run parallel to registers. A register that was not written is left out,
  // even if it holds a value, so a reader must not take a missing index for zero.
  for (size_t i = 0; i < boot.ioApic.registers.size(); ++i)
    if (boot.ioApic.written[i]) ioApic[HexString(i)] = HexString(boot.ioApic.registers[i]);
  b["ioApic"] = ioApic;
  json allocations = json::array();
  for (const AllocationRecord& a : boot.allocations)
    allocations.push_back({{"service", a.service}, {"size", HexString(a.size)}, {"address", HexString(a.address)}, {"status", HexString(a.status)}});
  b["allocations"] = allocations;
  return b;
}

}  // namespace

std::string HexString(uint64_t value) { return Hex(value); }

// Two lower-case digits a byte, high half first, with no prefix or separator: the bytes 0x0F and
// 0xA0 give "0fa0". CompareBytes in the diff relies on this fixed width. Length zero gives an
// empty string without touching the pointer.
std::string HexBytes(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

nlohmann::json BuildJsonReport(const SequenceResult& result) {
  json report;
  const MachineDescription& m = result.machine;
  report["machine"] = {{"name", m.name},
                       {"description", m.description},
                       {"family", HexString(m.family)},
                       {"processors", HexString(m.processors.size())}};
  json volumes = json::array();
  for (const FlashVolumeDescription& v : m.flashVolumes)
    volumes.push_back({{"base", HexString(v.base)}, {"bytes", HexString(v.bytes.size())}, {"source", v.source}});
  // Added to the object assigned above, so it must come after that assignment, which would
  // otherwise replace it.
  report["machine"]["flashVolumes"] = volumes;
  json boots = json::array();
  for (const BootRecord& boot : result.boots) boots.push_back(Boot(boot, m));
  report["boots"] = boots;
  // Starts as false for a sequence without boots, so an empty result is not reported as clean.
  // Otherwise a single boot that is not clean makes the whole report not clean.
  bool clean = !result.boots.empty();
  for (const BootRecord& boot : result.boots) clean = clean && boot.Clean();
  report["clean"] = clean;
  return report;
}

}  // namespace sim
