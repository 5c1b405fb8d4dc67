/*
 * Turns a JSON machine description into a MachineDescription and refuses what it does not
 * understand with an error that names the field. Parsing starts from the MSR set of the signature
 * family, builds the processor list from the topology and then applies the other sections on top.
 * Order matters: sections that name processors come after the topology, MSR changes build on one
 * another, and checks that compare several sections run once those are read. Small converters
 * validate single values for the section readers, which fill one shared MachineDescription. Files
 * and presets take the same path.
 */
#include "sim/machine/machine_json.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "lib/signature_families.h"
#include "sim/cpu/cpuid_model.h"
#include "sim/flash/microcode_volume_builder.h"
#include "sim/common/hex.h"
#include "sim/machine/family_model.h"
#include "sim/machine/machine_check_layout.h"
#include "sim/machine/presets.h"
#include "sim/machine/strict_json.h"
#include "sim/pei/pei_foundation.h"

namespace sim {

namespace {

using nlohmann::json;

// Throws for a bad field with its path in front, as in "topology.bsp: names no processor of the
// list". Callers rely on noreturn: some functions that return a value or a reference end with this
// call, and code after a failed check does not run.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw MachineFormatError(where + ": " + what);
}

// Numbers may be JSON numbers or strings: "0x..." is hexadecimal, anything
// else decimal (a leading zero does not make it octal). No sign, no spaces.
uint64_t Number(const json& v, const std::string& where, uint64_t max = ~0ull) {
  uint64_t n = 0;
  // The library reports an unsigned number as an integer too, so the unsigned case has to come
  // first; otherwise a value above the signed 64-bit maximum would go through the int64_t branch.
  // A fraction such as 1.0 fits none of the branches and is refused.
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) Fail(where, "must not be negative");
    n = static_cast<uint64_t>(v.get<int64_t>());
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // stoull by itself would accept leading spaces, a sign and trailing text, so the digits are
    // checked first. That leaves a value beyond 64 bits as the failure for the catch below. The
    // base is passed explicitly, so "010" is ten.
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
      Fail(where, "\"" + s + "\" is not a number");
    try {
      n = std::stoull(digits, nullptr, hex ? 16 : 10);
    } catch (const std::exception&) {
      Fail(where, "\"" + s + "\" does not fit in 64 bits");
    }
  } else {
    Fail(where, "must be a number or a \"0x...\" string");
  }
  if (n > max) Fail(where, "is larger than " + std::to_string(max));
  return n;
}

bool Bool(const json& v, const std::string& where) {
  if (!v.is_boolean()) Fail(where, "must be true or false");
  return v.get<bool>();
}

std::string String(const json& v, const std::string& where) {
  if (!v.is_string()) Fail(where, "must be a string");
  return v.get<std::string>();
}

uint32_t U32(const json& v, const std::string& where) { return static_cast<uint32_t>(Number(v, where, 0xFFFFFFFF)); }

// Separators are dropped before the digits are paired, so "12 34_56" gives the bytes 0x12, 0x34
// and 0x56, and "1 2" is the single byte 0x12. An odd number of digits is refused; a string of
// separators alone gives no bytes.
std::vector<uint8_t> HexBytes(const json& v, const std::string& where) {
  if (!v.is_string()) Fail(where, "must be a string of hex bytes");
  std::string s;
  for (char c : v.get<std::string>())
    if (c != ' ' && c != '_') s.push_back(c);
  if (s.size() % 2 != 0) Fail(where, "hex bytes must come in pairs of digits");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    std::string pair = s.substr(i, 2);
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) Fail(where, "\"" + pair + "\" is not hex");
    out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return out;
}

// Refuses a key outside the list, so a misspelt field is reported instead of being ignored.
// Readers call it before they index the value, which is then known to be an object. A new field
// has to be added to its reader's list as well.
void CheckKeys(const json& obj, const std::string& where, std::initializer_list<const char*> allowed) {
  if (!obj.is_object()) Fail(where, "must be an object");
  std::set<std::string> ok(allowed.begin(), allowed.end());
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!ok.count(it.key())) Fail(where, "unknown field \"" + it.key() + "\"");
}

MsrScope Scope(const json& v, const std::string& where) {
  std::string s = v.is_string() ? v.get<std::string>() : "";
  if (s == "thread") return MsrScope::Thread;
  if (s == "core") return MsrScope::Core;
  if (s == "package") return MsrScope::Package;
  Fail(where, "must be \"thread\", \"core\" or \"package\"");
}

// Smallest number of bits that can number count things: 1 needs 0, 2 needs 1, 6 needs 3. The
// callers allow at most 255, so the result stays at 8 or below and the shift stays within the
// type.
unsigned BitsFor(uint32_t count) {
  unsigned bits = 0;
  while ((1u << bits) < count) ++bits;
  return bits;
}

// Builds m.processors, against which later sections check their APIC IDs. An APIC ID holds the
// thread number in its low bits, the core above it and the package on top, with widths rounded up
// to whole bits. IDs are either generated from the three counts or listed in apicIds. In both
// cases the fields are decoded back from the ID, and the counts still set the widths.
void ReadTopology(const json& t, MachineDescription& m, uint32_t signature, uint32_t platformId,
                  uint32_t microcodeRevision) {
  const std::string where = "topology";
  CheckKeys(t, where, {"packages", "coresPerPackage", "threadsPerCore", "apicIds", "bsp", "bspApicId"});
  m.packages = t.contains("packages") ? U32(t["packages"], where + ".packages") : 1;
  m.coresPerPackage = t.contains("coresPerPackage") ? U32(t["coresPerPackage"], where + ".coresPerPackage") : 1;
  m.threadsPerCore = t.contains("threadsPerCore") ? U32(t["threadsPerCore"], where + ".threadsPerCore") : 1;
  if (m.packages == 0 || m.coresPerPackage == 0 || m.threadsPerCore == 0)
    Fail(where, "packages, coresPerPackage and threadsPerCore must be at least 1");
  if (m.packages > 255 || m.coresPerPackage > 255 || m.threadsPerCore > 255)
    Fail(where, "packages, coresPerPackage and threadsPerCore must be at most 255");
  const unsigned threadBits = BitsFor(m.threadsPerCore);
  const unsigned coreBits = BitsFor(m.coresPerPackage);

  std::vector<uint32_t> ids;
  if (t.contains("apicIds")) {
    if (!t["apicIds"].is_array() || t["apicIds"].empty()) Fail(where + ".apicIds", "must be a non-empty array");
    for (size_t i = 0; i < t["apicIds"].size(); ++i)
      ids.push_back(U32(t["apicIds"][i], where + ".apicIds[" + std::to_string(i) + "]"));
  } else {
    if (m.packages * m.coresPerPackage * m.threadsPerCore > 255)
      Fail(where, "the platform holds at most 255 logical processors");
    // With 6 cores of 2 threads the core field takes 3 bits and the thread field 1. Package 1,
    // core 5, thread 1 becomes 1 << 4 | 5 << 1 | 1 = 27. Core numbers 6 and 7 go unused, so
    // package 0 ends at ID 11 and package 1 starts at 16.
    for (uint32_t p = 0; p < m.packages; ++p)
      for (uint32_t c = 0; c < m.coresPerPackage; ++c)
        for (uint32_t th = 0; th < m.threadsPerCore; ++th) ids.push_back(p << (coreBits + threadBits) | c << threadBits | th);
  }
  if (ids.size() > 255) Fail(where, "the platform holds at most 255 logical processors");
  std::set<uint32_t> seen;
  for (uint32_t id : ids) {
    if (!seen.insert(id).second) Fail(where + ".apicIds", "APIC ID " + std::to_string(id) + " appears twice");
    ProcessorDescription p;
    p.apicId = id;
    p.thread = id & ((1u << threadBits) - 1);
    p.core = (id >> threadBits) & ((1u << coreBits) - 1);
    p.package = id >> (coreBits + threadBits);
    p.signature = signature;
    p.platformId = platformId;
    p.microcodeRevision = microcodeRevision;
    m.processors.push_back(p);
  }
  if (t.contains("bsp") && t.contains("bspApicId")) Fail(where, "give either bsp or bspApicId");
  m.bspIndex = 0;
  if (t.contains("bsp")) {
    m.bspIndex = U32(t["bsp"], where + ".bsp");
    if (m.bspIndex >= m.processors.size()) Fail(where + ".bsp", "names no processor of the list");
  }
  if (t.contains("bspApicId")) {
    uint32_t id = U32(t["bspApicId"], where + ".bspApicId");
    auto it = std::find_if(m.processors.begin(), m.processors.end(), [&](const ProcessorDescription& p) { return p.apicId == id; });
    if (it == m.processors.end()) Fail(where + ".bspApicId", "no processor has APIC ID " + std::to_string(id));
    m.bspIndex = static_cast<uint32_t>(it - m.processors.begin());
  }
  // Listed APIC IDs may reach into packages beyond the given count, so the count is raised to
  // cover them. With one core and one thread per package, the IDs 0 and 3 mean packages 0 and 3,
  // and packages becomes 4. It is not lowered.
  uint32_t maxPackage = 0;
  for (auto& p : m.processors) maxPackage = std::max(maxPackage, p.package);
  m.packages = std::max(m.packages, maxPackage + 1);
}

// Null means the variable does not exist, while an empty object means it exists with defaultSize
// zero bytes. The contents are built in layers: zeros, then bytes, then patches.
VariableDescription ReadVariable(const json& v, const std::string& where, size_t defaultSize) {
  VariableDescription var;
  if (v.is_null()) return var;  // absent
  CheckKeys(v, where, {"size", "patches", "bytes"});
  var.present = true;
  size_t size = v.contains("size") ? Number(v["size"], where + ".size", 0x10000) : defaultSize;
  var.bytes.assign(size, 0);
  if (v.contains("bytes")) {
    // Without a size, the length of bytes replaces the default. With one, shorter bytes are padded
    // with zeros: size 4 and bytes "0102" give 01 02 00 00, and a patch of "FF" at offset 3 makes
    // it 01 02 00 FF.
    var.bytes = HexBytes(v["bytes"], where + ".bytes");
    if (var.bytes.size() > 0x10000) Fail(where + ".bytes", "is larger than 65536 bytes");
    if (v.contains("size")) {
      if (var.bytes.size() > size) Fail(where + ".bytes", "holds more bytes than the size");
      var.bytes.resize(size, 0);
    }
  }
  if (v.contains("patches")) {
    const json& patches = v["patches"];
    if (!patches.is_object()) Fail(where + ".patches", "must map offsets to hex bytes");
    // Patches are visited in the order of the object's keys as text, not as written in the file.
    // Refusing overlaps keeps the result from depending on that order.
    std::vector<bool> patched(var.bytes.size(), false);
    for (auto it = patches.begin(); it != patches.end(); ++it) {
      std::string w = where + ".patches[" + it.key() + "]";
      uint64_t offset = Number(json(it.key()), w, 0xFFFF);
      std::vector<uint8_t> bytes = HexBytes(it.value(), w);
      if (offset + bytes.size() > var.bytes.size()) Fail(w, "runs past the end of the variable");
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (patched[offset + i]) Fail(w, "overlaps another patch");
        patched[offset + i] = true;
        var.bytes[offset + i] = bytes[i];
      }
    }
  }
  return var;
}

// The machine-check registers follow MSR 0x179, the one place a description
// says how many banks there are and which optional registers it has; an entry
// for one of them that contradicts it is refused rather than half taken.
void LayOutMachineCheck(const json& msrs, const std::map<uint32_t, std::string>& keyOf, MachineDescription& m) {
  auto capabilityKey = keyOf.find(kMachineCheckCapability);
  const std::string capabilityWhere =
      "msrs[" + (capabilityKey != keyOf.end() ? capabilityKey->second : std::string("0x179")) + "]";
  // The layout comes first, so the loop below compares the description's entries with the finished
  // set. MSR 0x179 can be looked up afterwards because it is not itself a register the layout adds
  // or removes.
  if (std::optional<std::string> why = LayMachineCheckRegisters(m.msrs)) Fail(capabilityWhere, *why);
  auto capability = m.msrs.find(kMachineCheckCapability);
  for (const auto& [index, key] : keyOf) {
    if (!IsMachineCheckLayoutRegister(index)) continue;
    const bool exists = capability != m.msrs.end() && MachineCheckRegisterExists(capability->second.value, index);
    const std::string where = "msrs[" + key + "]";
    const std::string follows = capability == m.msrs.end()
                                    ? "the machine has no MSR 0x179"
                                    : "MSR 0x179 (" + Hex(capability->second.value) + ") " +
                                          (exists ? "gives the machine this register" : "gives the machine no such register");
    // Null agrees with a register that does not exist, and a value with one that does. If 0x179
    // counts 6 banks, "0x418": null passes, while "0x418": 0 asks for bank 6 and is refused;
    // "0x400": null is refused too, as bank 0 exists. The keys were collected from this same
    // object, so the lookup finds them.
    if (msrs[key].is_null() == !exists) continue;  // it says what the capability says
    Fail(where, "is a machine-check register, which follows " + capabilityWhere + ": " + follows);
  }
}

// MSR 0xFE promises the SMRR pair (bit 11) and the package range pair (bit
// 12): a machine that sets a bit its family lacks gets the registers, at 0,
// unless it lists them itself. Where the bit is clear they do not exist,
// whatever the list says (sim/devices/smm_range_registers.h).
void LayOutSmmRangeRegisters(const std::map<uint32_t, std::string>& keyOf, MachineDescription& m) {
  auto capability = m.msrs.find(0xFE);
  if (capability == m.msrs.end()) return;
  auto add = [&](uint32_t index, MsrScope scope) {
    // A listed index counts even when its entry was null: ReadMsrs has erased the register by
    // then, and adding it here would bring it back. An MSR the machine already has keeps its own
    // value and scope.
    if (keyOf.count(index) || m.msrs.count(index)) return;
    MsrDescription d;
    d.scope = scope;
    m.msrs[index] = d;
  };
  if (capability->second.value & (1u << 11)) {
    add(0x1F2, MsrScope::Thread);
    add(0x1F3, MsrScope::Thread);
  }
  if (capability->second.value & (1u << 12)) {
    add(0x1F4, MsrScope::Core);
    add(0x1F5, MsrScope::Core);
  }
}

// Applies the description's MSRs over those already in m.msrs, which hold the family's set and a
// changed variable MTRR count if one was given. Null removes a register, a plain number replaces
// its reset value, and an object replaces the attributes it names.
void ReadMsrs(const json& msrs, MachineDescription& m) {
  if (!msrs.is_object()) Fail("msrs", "must map MSR numbers to values");
  std::map<uint32_t, std::string> keyOf;  // "0x1a0" and "416" are one MSR
  for (auto it = msrs.begin(); it != msrs.end(); ++it) {
    std::string where = "msrs[" + it.key() + "]";
    uint32_t index = static_cast<uint32_t>(Number(json(it.key()), where, 0xFFFFFFFF));
    if (!keyOf.emplace(index, it.key()).second) Fail(where, "is the same MSR as msrs[" + keyOf[index] + "]");
    const json& v = it.value();
    if (v.is_null()) {  // not implemented by this machine
      m.msrs.erase(index);
      continue;
    }
    // Starts from the current entry, so a register given only a value keeps its scope, read-only
    // flag and writable mask. A register new to the machine starts from the defaults: thread scope
    // and all bits writable.
    MsrDescription description = m.msrs.count(index) ? m.msrs[index] : MsrDescription{};
    if (v.is_object()) {
      CheckKeys(v, where, {"value", "scope", "readOnly", "writableMask"});
      if (v.contains("value")) description.value = Number(v["value"], where + ".value");
      if (v.contains("scope")) description.scope = Scope(v["scope"], where + ".scope");
      if (v.contains("readOnly")) description.readOnly = Bool(v["readOnly"], where + ".readOnly");
      if (v.contains("writableMask")) description.writableMask = Number(v["writableMask"], where + ".writableMask");
    } else {
      description.value = Number(v, where);
    }
    m.msrs[index] = description;
  }
  // Both layouts depend on capability registers that may stand anywhere in the object, so they
  // wait until the whole list is applied.
  LayOutMachineCheck(msrs, keyOf, m);
  LayOutSmmRangeRegisters(keyOf, m);
}

// Registers an entry does not name stay unset in fields, which differs from naming them with 0.
// The entries keep their list order. The processors must already be known, since an apicId is
// checked against them.
void ReadCpuid(const json& list, MachineDescription& m) {
  if (!list.is_array()) Fail("cpuid", "must be an array");
  for (size_t i = 0; i < list.size(); ++i) {
    std::string where = "cpuid[" + std::to_string(i) + "]";
    const json& e = list[i];
    CheckKeys(e, where, {"leaf", "subleaf", "eax", "ebx", "ecx", "edx", "apicId"});
    if (!e.contains("leaf")) Fail(where, "needs a leaf");
    CpuidOverride o;
    o.leaf = U32(e["leaf"], where + ".leaf");
    o.subleaf = e.contains("subleaf") ? U32(e["subleaf"], where + ".subleaf") : 0;
    const char* regs[4] = {"eax", "ebx", "ecx", "edx"};
    for (int r = 0; r < 4; ++r)
      if (e.contains(regs[r])) o.fields[r] = U32(e[regs[r]], where + "." + regs[r]);
    if (e.contains("apicId")) {
      o.apicId = U32(e["apicId"], where + ".apicId");
      if (std::none_of(m.processors.begin(), m.processors.end(), [&](const ProcessorDescription& p) { return p.apicId == *o.apicId; }))
        Fail(where + ".apicId", "no processor has APIC ID " + std::to_string(*o.apicId));
    }
    m.cpuid.push_back(o);
  }
}

ProcessorDescription& ProcessorByApicId(MachineDescription& m, uint32_t id, const std::string& where) {
  for (auto& p : m.processors)
    if (p.apicId == id) return p;
  Fail(where, "no processor has APIC ID " + std::to_string(id));
}

// Package entries are applied before processor entries, so a processor's own signature, platform
// or revision wins over its package's. Within a list a later entry overwrites an earlier one,
// except that two different revisions for one core among the processor entries are refused. Null
// stands for a missing list.
void ReadOverrides(const json& pkgs, const json& procs, MachineDescription& m) {
  if (!pkgs.is_null()) {
    if (!pkgs.is_array()) Fail("packageOverrides", "must be an array");
    for (size_t i = 0; i < pkgs.size(); ++i) {
      std::string where = "packageOverrides[" + std::to_string(i) + "]";
      CheckKeys(pkgs[i], where, {"package", "signature", "platformId", "microcodeRevision"});
      uint32_t pkg = U32(pkgs[i].value("package", json(0)), where + ".package");
      if (std::none_of(m.processors.begin(), m.processors.end(), [&](const ProcessorDescription& p) { return p.package == pkg; }))
        Fail(where + ".package", "no processor is in package " + std::to_string(pkg));
      for (auto& p : m.processors) {
        if (p.package != pkg) continue;
        if (pkgs[i].contains("signature")) p.signature = U32(pkgs[i]["signature"], where + ".signature");
        if (pkgs[i].contains("platformId")) p.platformId = static_cast<uint32_t>(Number(pkgs[i]["platformId"], where + ".platformId", 7));
        if (pkgs[i].contains("microcodeRevision")) p.microcodeRevision = U32(pkgs[i]["microcodeRevision"], where + ".microcodeRevision");
      }
    }
  }
  if (!procs.is_null()) {
    if (!procs.is_array()) Fail("processorOverrides", "must be an array");
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> coreRevisions;  // (package, core) -> (revision, APIC ID)
    for (size_t i = 0; i < procs.size(); ++i) {
      std::string where = "processorOverrides[" + std::to_string(i) + "]";
      const json& e = procs[i];
      CheckKeys(e, where,
                {"apicId", "signature", "platformId", "microcodeRevision", "answersStartup", "answersSmi", "bist", "x2apic"});
      if (!e.contains("apicId")) Fail(where, "needs an apicId");
      ProcessorDescription& p = ProcessorByApicId(m, U32(e["apicId"], where + ".apicId"), where + ".apicId");
      if (e.contains("signature")) p.signature = U32(e["signature"], where + ".signature");
      if (e.contains("platformId")) p.platformId = static_cast<uint32_t>(Number(e["platformId"], where + ".platformId", 7));
      if (e.contains("microcodeRevision")) {
        // The SMT threads of a core share one microcode: the revision is the core's.
        const uint32_t revision = U32(e["microcodeRevision"], where + ".microcodeRevision");
        // Remembers the first revision given for a core and the APIC ID it came with. With two
        // threads per core, IDs 2 and 3 are core 1: giving ID 2 revision 0x20 sets both threads,
        // repeating 0x20 for ID 3 is accepted, and 0x21 for ID 3 is refused. Revisions from
        // packageOverrides are not recorded here and are simply replaced.
        auto [given, inserted] = coreRevisions.try_emplace(p.package << 16 | p.core, revision, p.apicId);
        if (!inserted && given->second.first != revision)
          Fail(where + ".microcodeRevision", "the threads of a core share one microcode, and APIC ID " +
                                                 std::to_string(given->second.second) + " of this core was given another revision");
        for (auto& sibling : m.processors)
          if (sibling.package == p.package && sibling.core == p.core) sibling.microcodeRevision = revision;
      }
      if (e.contains("answersStartup")) p.answersStartup = Bool(e["answersStartup"], where + ".answersStartup");
      if (e.contains("answersSmi")) p.answersSmi = Bool(e["answersSmi"], where + ".answersSmi");
      if (e.contains("bist")) p.bist = U32(e["bist"], where + ".bist");
      if (e.contains("x2apic")) p.x2apicAtReset = Bool(e["x2apic"], where + ".x2apic");
    }
  }
}

// The CPUID table is built from the machine and the processor together, so this is asked only
// after the cpuid section and the processor overrides are in place. Index 2 of the answer is ECX.
bool HasX2Apic(const MachineDescription& m, const ProcessorDescription& p) {
  return (LookupCpuid(BuildCpuidTable(m, p), 1, 0)[2] & (1u << 21)) != 0;
}

// A local APIC can start in x2APIC mode only where CPUID 1 ECX bit 21 offers
// it, and must where the APIC ID does not fit the 8 bits of xAPIC mode.
void CheckX2ApicAtReset(const json& procs, const MachineDescription& m) {
  if (procs.is_array()) {
    for (size_t i = 0; i < procs.size(); ++i) {
      if (!procs[i].contains("x2apic")) continue;
      const std::string where = "processorOverrides[" + std::to_string(i) + "].x2apic";
      // ReadOverrides has already checked that apicId names a processor and that x2apic is a
      // boolean, so the find_if below has a match to dereference and get<bool> gets the right
      // type. The two functions must stay in this order.
      const uint32_t id = U32(procs[i]["apicId"], where);
      const ProcessorDescription& p =
          *std::find_if(m.processors.begin(), m.processors.end(), [&](const ProcessorDescription& q) { return q.apicId == id; });
      if (!procs[i]["x2apic"].get<bool>() && id > 0xFF)
        Fail(where, "APIC ID " + std::to_string(id) + " cannot be expressed in xAPIC mode");
      if (procs[i]["x2apic"].get<bool>() && !HasX2Apic(m, p))
        Fail(where, "the processor has no x2APIC (CPUID 1 ECX bit 21 is clear)");
    }
  }
  for (const ProcessorDescription& p : m.processors) {
    // Tests whether the processor has a setting of its own, not whether that setting is true. Such
    // settings were checked in the loop above, so only processors that follow the machine-wide
    // flag remain. ID 256 is refused here when that flag is false, and a processor without x2APIC
    // when it is true.
    if (p.x2apicAtReset) continue;
    if (p.apicId > 0xFF && !m.x2apicAtReset)
      Fail("topology", "APIC ID " + std::to_string(p.apicId) + " needs x2APIC mode: set \"x2apicAtReset\": true, or \"x2apic\": true in its processorOverrides entry");
    if (m.x2apicAtReset && !HasX2Apic(m, p))
      Fail("x2apicAtReset", "the processor with APIC ID " + std::to_string(p.apicId) +
                                " has no x2APIC (CPUID 1 ECX bit 21 is clear)");
  }
}

// "flash": the firmware volumes at their two bases, each a list of
// microcode updates (assembled into a volume with one microcode file) or a
// volume file.
constexpr uint32_t kFlashVolumeBases[] = {0xFF9B0000, 0xFFFC0000};
// Runs parallel to kFlashVolumeBases: entry i is the room of the volume at base i. The first works
// out to 0x610000 bytes. ReadFlash searches with a fixed count of 2, so another volume needs an
// entry in both arrays and a new count there.
constexpr uint32_t kFlashVolumeRoom[] = {0xFFFC0000 - 0xFF9B0000, 0x40000};  // up to the next volume, or 4 GB

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ReadPatches(const json& v, const std::string& where,
                                                                    uint32_t limit) {
  if (!v.is_object()) Fail(where, "must map offsets to hex bytes");
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> patches;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string w = where + "[" + it.key() + "]";
    const uint32_t offset = static_cast<uint32_t>(Number(json(it.key()), w, limit));
    std::vector<uint8_t> bytes = HexBytes(it.value(), w);
    // Widened to 64 bits before adding, so the sum cannot wrap. The end of the patch is what
    // counts: with limit 0x40000, four bytes at 0x3FFFC fit and four at 0x3FFFD do not.
    if (uint64_t{offset} + bytes.size() > limit) Fail(w, "runs past " + std::to_string(limit) + " bytes");
    patches.emplace_back(offset, std::move(bytes));
  }
  return patches;
}

// Only the signature is required. Some defaults are set here, while totalSize, headerVersion and
// loaderRevision keep what MicrocodeUpdate starts with when they are left out. The comment key is
// accepted but not read.
MicrocodeUpdate ReadUpdate(const json& e, const std::string& where) {
  CheckKeys(e, where, {"signature", "platformFlags", "revision", "dataSize", "totalSize", "headerVersion",
                       "loaderRevision", "extendedSignatures", "extendedCount", "patches", "comment"});
  if (!e.contains("signature")) Fail(where, "needs a signature");
  MicrocodeUpdate u;
  u.signature = U32(e["signature"], where + ".signature");
  u.flags = e.contains("platformFlags") ? static_cast<uint32_t>(Number(e["platformFlags"], where + ".platformFlags", 0xFF)) : 0xFF;
  // Stored signed but read as 32 unsigned bits, so "0xFFFFFFFF" becomes -1. Writing -1 itself is
  // refused by Number.
  u.revision = e.contains("revision") ? static_cast<int32_t>(U32(e["revision"], where + ".revision")) : 1;
  // Sizes are bounded so that an update stays a few hundred KB of host memory.
  u.dataSize = e.contains("dataSize") ? static_cast<uint32_t>(Number(e["dataSize"], where + ".dataSize", 0x40000)) : 0x400;
  if (u.dataSize % 4 != 0) Fail(where + ".dataSize", "must be a multiple of 4");
  if (e.contains("totalSize")) u.totalSize = U32(e["totalSize"], where + ".totalSize");
  if (e.contains("headerVersion")) u.headerVersion = U32(e["headerVersion"], where + ".headerVersion");
  if (e.contains("loaderRevision")) u.loaderRevision = U32(e["loaderRevision"], where + ".loaderRevision");
  if (e.contains("extendedSignatures")) {
    const json& list = e["extendedSignatures"];
    if (!list.is_array()) Fail(where + ".extendedSignatures", "must be an array");
    if (list.size() > 255) Fail(where + ".extendedSignatures", "holds more than 255 entries");
    // Set by the presence of the list, so an empty one turns the flag on as well. extendedCount
    // below does the same and is stored apart from the entries, so a description can give a count
    // that differs from the number of entries listed.
    u.extendedTable = true;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string w = where + ".extendedSignatures[" + std::to_string(i) + "]";
      CheckKeys(list[i], w, {"signature", "platformFlags"});
      if (!list[i].contains("signature")) Fail(w, "needs a signature");
      u.extended.push_back({U32(list[i]["signature"], w + ".signature"),
                            list[i].contains("platformFlags")
                                ? static_cast<uint32_t>(Number(list[i]["platformFlags"], w + ".platformFlags", 0xFF))
                                : 0xFF});
    }
  }
  if (e.contains("extendedCount")) {
    u.extendedTable = true;
    u.extendedCount = U32(e["extendedCount"], where + ".extendedCount");
  }
  if (e.contains("patches")) u.patches = ReadPatches(e["patches"], where + ".patches", 0x40000 + 48);
  return u;
}

// Gets the volume's bytes from one of two sources, a list of updates assembled by BuildVolume or a
// file, and then lets patches change them. The result fits in room bytes, so it cannot run into
// the next volume or past 4 GB.
FlashVolumeDescription ReadVolume(const json& v, const std::string& where, uint32_t base, uint32_t room,
                                  const std::string& baseDirectory) {
  CheckKeys(v, where, {"microcode", "file", "fvLength", "patches"});
  FlashVolumeDescription volume;
  volume.base = base;
  if (v.contains("microcode") == v.contains("file")) Fail(where, "give either microcode or file");
  if (v.contains("microcode")) {
    const json& list = v["microcode"];
    if (!list.is_array()) Fail(where + ".microcode", "must be an array of updates");
    std::vector<MicrocodeUpdate> updates;
    for (size_t i = 0; i < list.size(); ++i) updates.push_back(ReadUpdate(list[i], where + ".microcode[" + std::to_string(i) + "]"));
    std::optional<uint32_t> fvLength;
    if (v.contains("fvLength")) fvLength = static_cast<uint32_t>(Number(v["fvLength"], where + ".fvLength", room));
    volume.bytes = BuildVolume({MicrocodeFile(std::move(updates))}, fvLength).bytes;
    volume.source = "updates";
  } else {
    if (v.contains("fvLength")) Fail(where + ".fvLength", "is the volume file's own");
    std::filesystem::path path(String(v["file"], where + ".file"));
    // A relative path is taken from baseDirectory, which LoadMachineFile sets to the directory of
    // the machine file. With an empty baseDirectory it stays relative to the working directory of
    // the process.
    if (path.is_relative() && !baseDirectory.empty()) path = std::filesystem::path(baseDirectory) / path;
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) Fail(where + ".file", path.string() + " is a directory");
    // Only a regular file has an end to read to: a device or a pipe named
    // here (/dev/zero, a terminal, a FIFO) would be read, or waited on, for ever.
    if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error))
      Fail(where + ".file", path.string() + " is not a regular file");
    // A file too large for its place is refused before it is read into memory.
    const uintmax_t fileSize = std::filesystem::file_size(path, error);
    if (!error && fileSize > room)
      Fail(where, "the volume's " + std::to_string(fileSize) + " bytes do not fit the " + std::to_string(room) +
                      " bytes up to the next volume or 4 GB");
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(where + ".file", path.string() + " cannot be read");
    volume.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (volume.bytes.empty()) Fail(where + ".file", path.string() + " is empty");
    volume.source = path.string();
  }
  // Needed for both sources: a built volume has not been measured yet, and for a file this covers
  // the case where file_size failed.
  if (volume.bytes.size() > room)
    Fail(where, "the volume's " + std::to_string(volume.bytes.size()) + " bytes do not fit the " +
                    std::to_string(room) + " bytes up to the next volume or 4 GB");
  if (v.contains("patches")) {
    for (auto& [offset, bytes] : ReadPatches(v["patches"], where + ".patches", room)) {
      // A patch may lie beyond the current end. The volume then grows, and the gap is filled with
      // 0xFF like erased flash: 4 bytes at 0x200 in a volume of 0x100 bytes make it 0x204 long.
      // max keeps a patch inside the volume from shortening it, and the limit given to ReadPatches
      // keeps the growth within room.
      volume.bytes.resize(std::max<size_t>(volume.bytes.size(), offset + bytes.size()), 0xFF);
      std::copy(bytes.begin(), bytes.end(), volume.bytes.begin() + offset);
    }
  }
  return volume;
}

void ReadFlash(const json& f, MachineDescription& m, const std::string& baseDirectory) {
  if (!f.is_object()) Fail("flash", "must map volume bases to volumes");
  std::map<uint32_t, std::string> keyOf;
  for (auto it = f.begin(); it != f.end(); ++it) {
    const std::string where = "flash[" + it.key() + "]";
    const uint32_t base = U32(json(it.key()), where);
    // The base is recorded before the null test, so two spellings of one base are refused even
    // when one of them is null.
    if (!keyOf.emplace(base, it.key()).second) Fail(where, "is the same volume as flash[" + keyOf[base] + "]");
    size_t slot = 0;
    while (slot < 2 && kFlashVolumeBases[slot] != base) ++slot;
    if (slot == 2) Fail(where, "volumes lie at 0xff9b0000 and 0xfffc0000 only");
    if (it.value().is_null()) continue;  // absent
    m.flashVolumes.push_back(ReadVolume(it.value(), where, base, kFlashVolumeRoom[slot], baseDirectory));
  }
}

// Takes one of two names or a number, so "s3", "0x11" and 17 mean the same. Another word ends in
// U32, which refuses it as not a number.
uint32_t BootModeValue(const json& v) {
  if (v.is_string() && v.get<std::string>() == "normal") return 0;
  if (v.is_string() && v.get<std::string>() == "s3") return 0x11;
  return U32(v, "bootMode");
}

void ReadServiceFailures(const json& list, MachineDescription& m) {
  static const std::set<std::string> services = {"InstallPpi", "LocatePpi", "NotifyPpi", "GetBootMode",
                                                 "GetHobList", "CreateHob", "AllocatePages", "AllocatePool",
                                                 "ReportStatusCode", "GetVariable", "Stall"};
  if (!list.is_array()) Fail("serviceFailures", "must be an array");
  for (size_t i = 0; i < list.size(); ++i) {
    std::string where = "serviceFailures[" + std::to_string(i) + "]";
    const json& e = list[i];
    CheckKeys(e, where, {"service", "after", "times", "status", "ppi"});
    ServiceFailure f;
    if (!e.contains("service")) Fail(where, "needs a service");
    f.service = String(e["service"], where + ".service");
    if (!services.count(f.service)) Fail(where + ".service", "\"" + f.service + "\" is no service of the foundation");
    if (e.contains("after")) f.afterCalls = U32(e["after"], where + ".after");
    if (e.contains("times")) f.times = U32(e["times"], where + ".times");
    if (e.contains("status")) f.status = U32(e["status"], where + ".status");
    if (e.contains("ppi")) {
      static const std::set<std::string> ppiServices = {"InstallPpi", "LocatePpi", "NotifyPpi"};
      static const std::set<std::string> names = {"stall", "variable", "bist", "endOfPei", "cpuPrivate"};
      // Only these three services take a PPI, so the field is refused elsewhere rather than
      // ignored.
      if (!ppiServices.count(f.service)) Fail(where + ".ppi", "only InstallPpi, LocatePpi and NotifyPpi name a PPI");
      f.ppi = String(e["ppi"], where + ".ppi");
      if (!names.count(f.ppi) && !GuidFromString(f.ppi))
        Fail(where + ".ppi", "\"" + f.ppi + "\" is neither stall, variable, bist, endOfPei, cpuPrivate nor a GUID");
    }
    m.serviceFailures.push_back(f);
  }
}

void ReadSavedMtrrTable(const json& list, MachineDescription& m) {
  if (!list.is_array()) Fail("savedMtrrTable", "must be an array of {msr, value}");
  for (size_t i = 0; i < list.size(); ++i) {
    std::string where = "savedMtrrTable[" + std::to_string(i) + "]";
    CheckKeys(list[i], where, {"msr", "value"});
    if (!list[i].contains("msr")) Fail(where, "needs an msr");
    SavedMtrrEntry e;
    e.msr = U32(list[i]["msr"], where + ".msr");
    // A zero would end the table at this entry and hide the ones after it. A missing value, by
    // contrast, simply means 0.
    if (e.msr == 0) Fail(where + ".msr", "0 ends the table; the terminator is laid after the last entry");
    e.value = Number(list[i].value("value", json(0)), where + ".value");
    m.savedMtrrTable.push_back(e);
  }
}

// A duration: one number, or {"min", "max"} to draw from.
MicrosecondRange ReadRange(const json& v, const std::string& where, uint64_t limit) {
  MicrosecondRange r;
  if (v.is_object()) {
    CheckKeys(v, where, {"min", "max"});
    if (!v.contains("min") || !v.contains("max")) Fail(where, "needs both min and max");
    r.min = Number(v["min"], where + ".min", limit);
    r.max = Number(v["max"], where + ".max", limit);
    if (r.min > r.max) Fail(where, "min is larger than max");
  } else {
    r.min = r.max = Number(v, where, limit);
  }
  return r;
}

// Overwrites just the fields that are given; the rest keep the defaults of TimingDescription. The
// two rates use different scales: firstStartupMissPercent runs to 100, the jitter's perTenThousand
// to 10000, where 250 means 2.5 percent.
void ReadTiming(const json& t, TimingDescription& timing) {
  CheckKeys(t, "timing",
            {"seed", "ipiLatencyUs", "initRecoveryUs", "startupLatencyUs", "firstStartupMissPercent", "jitter",
             "initSettle"});
  if (t.contains("seed")) timing.seed = Number(t["seed"], "timing.seed");
  // Virtual durations up to a second: longer ones would only be mistakes.
  if (t.contains("ipiLatencyUs")) timing.ipiLatencyUs = ReadRange(t["ipiLatencyUs"], "timing.ipiLatencyUs", 1000000);
  // These parts leave the reset of an INIT within 10 ms.
  if (t.contains("initRecoveryUs"))
    timing.initRecoveryUs = ReadRange(t["initRecoveryUs"], "timing.initRecoveryUs", 10000);
  if (t.contains("startupLatencyUs"))
    timing.startupLatencyUs = ReadRange(t["startupLatencyUs"], "timing.startupLatencyUs", 1000000);
  if (t.contains("firstStartupMissPercent"))
    timing.firstStartupMissPercent =
        static_cast<uint32_t>(Number(t["firstStartupMissPercent"], "timing.firstStartupMissPercent", 100));
  if (t.contains("jitter")) {
    const json& j = t["jitter"];
    CheckKeys(j, "timing.jitter", {"perTenThousand", "maxSleepUs"});
    if (j.contains("perTenThousand"))
      timing.jitterPerTenThousand = static_cast<uint32_t>(Number(j["perTenThousand"], "timing.jitter.perTenThousand", 10000));
    // Host sleeps: kept short, or the suite's host time grows.
    if (j.contains("maxSleepUs"))
      timing.jitterMaxSleepUs = static_cast<uint32_t>(Number(j["maxSleepUs"], "timing.jitter.maxSleepUs", 1000));
  }
  if (t.contains("initSettle")) timing.initSettle = Bool(t["initSettle"], "timing.initSettle");
}

// Another count of variable MTRR pairs than the family's: MSR 0xFE bits 7:0
// and the registers 0x200 to 0x200 + 2 * count - 1.
void SetVariableMtrrCount(const json& value, MachineDescription& m) {
  const uint32_t count = static_cast<uint32_t>(Number(value, "variableMtrrs", 32));
  if (count == 0) Fail("variableMtrrs", "must be 1 to 32");
  if (!m.msrs.count(0xFE)) Fail("variableMtrrs", "the family has no MTRR capability register");
  MsrDescription& capability = m.msrs[0xFE];
  // Replaces bits 7:0 only; the other capability bits, such as the SMRR bit 11, stay as the family
  // has them.
  capability.value = (capability.value & ~0xFFull) | count;
  // The description of 0x200 is the pattern for the whole range, so the registers share its reset
  // value, scope and mask. With count 10, 0x200 to 0x213 are set and 0x214 to 0x23F erased; the
  // maximum of 32 reaches exactly the end of the loop.
  const MsrDescription like = m.msrs.count(0x200) ? m.msrs[0x200] : MsrDescription{};
  for (uint32_t index = 0x200; index < 0x240; ++index) {
    if (index < 0x200 + 2 * count)
      m.msrs[index] = like;
    else
      m.msrs.erase(index);
  }
}

void ReadNoEvictCores(const json& value, MachineDescription& m) {
  if (!value.is_array()) Fail("noEvictModeAtReset", "must be an array of APIC IDs");
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < value.size(); ++i) {
    std::string where = "noEvictModeAtReset[" + std::to_string(i) + "]";
    uint32_t id = U32(value[i], where);
    bool known = false;
    for (const auto& p : m.processors) known = known || p.apicId == id;
    if (!known) Fail(where, "names no processor of the topology");
    ids.push_back(id);
  }
  // Assigned even for an empty array: a list that is set but empty names no core, while an unset
  // one stands for the BSP's core.
  m.noEvictModeAtReset = ids;
}

// The saved state of an S3 resume: where the MTRR table lies, the machine's
// own table as raw bytes, and whether the variable is there at all. The
// table must lie where the sim has memory to lay it.
void ReadS3Resume(const json& v, MachineDescription& m) {
  const std::string where = "s3Resume";
  CheckKeys(v, where, {"tableAddress", "tableBytes", "variable"});
  S3ResumeDescription& s3 = m.s3Resume;
  // The address is only stored here. Whether the table fits there depends on its size, and so on
  // other sections, which CheckS3TablePlace looks at afterwards.
  if (v.contains("tableAddress")) s3.tableAddress = U32(v["tableAddress"], where + ".tableAddress");
  if (v.contains("variable")) s3.variable = Bool(v["variable"], where + ".variable");
  if (v.contains("tableBytes")) {
    s3.tableBytes = HexBytes(v["tableBytes"], where + ".tableBytes");
    if (s3.tableBytes->size() > 0x10000) Fail(where + ".tableBytes", "is larger than 65536 bytes");
  }
}

// Runs after the MSRs, the saved table, the SMRAM base and s3Resume are read, because all four
// enter the decision. It also runs for a description without s3Resume, then with the default
// address.
void CheckS3TablePlace(const MachineDescription& m) {
  if (m.cpuS3Resume) return;  // the machine's own variable: its table lies there
  // The table saved by default holds the fixed ranges and the variable MTRRs
  // the machine implements among those MSR 0xFE counts.
  const uint32_t vcnt = m.msrs.count(0xFE) ? static_cast<uint32_t>(m.msrs.at(0xFE).value & 0xFF) : 0;
  uint64_t variable = 0;
  for (uint32_t index = 0x200; index < 0x200 + 2 * vcnt; ++index) variable += m.msrs.count(index);
  // Sixteen bytes an entry: 11 fixed ranges, the variable registers present and the terminator.
  // With 10 pairs that is 16 * (11 + 20 + 1) = 512 bytes, which at 0x9F000 end at 0x9F200.
  uint64_t size = 16 * (11 + variable + 1);
  // The later assignment wins: a savedMtrrTable replaces the default size, and raw tableBytes
  // replace both, measured as they are with no terminator added.
  if (!m.savedMtrrTable.empty()) size = 16 * (m.savedMtrrTable.size() + 1);
  if (m.s3Resume.tableBytes) size = m.s3Resume.tableBytes->size();
  const uint64_t at = m.s3Resume.tableAddress, end = at + size;
  // With the base register at 0x7C000000 the window runs from 0x7F000000 to 0x7F800000. The
  // table's end is computed in 64 bits, so a table near 4 GB cannot wrap round and pass as low
  // memory.
  const uint64_t smram = (m.smramBaseRegister & 0xFC000000u) + 0x03000000u;
  if (end <= 0xA0000 || (at >= smram && end <= smram + 0x800000)) return;
  Fail("s3Resume.tableAddress", "the table's " + std::to_string(size) + " bytes at " + Hex(at) +
                                    " do not lie in low memory (below 0xa0000) or in SMRAM, where the sim can lay them");
}

}  // namespace

MachineDescription ParseMachineDescription(const std::string& jsonText, const std::string& baseDirectory) {
  json doc = ParseJsonStrictly(jsonText);
  try {
    CheckKeys(doc, "machine",
              {"name", "description", "family", "signature", "platformId", "microcodeRevision", "topology",
               "packageOverrides", "processorOverrides", "physicalAddressBits", "msrs", "cpuid", "variables",
               "smramBaseRegister", "pci", "cmos", "bootMode", "cpuHob", "bistPpi", "serviceFailures", "limits",
               "x2apicAtReset", "timing", "flash", "variableMtrrs", "noEvictModeAtReset", "savedMtrrTable", "smiControl", "resetControl",
               "s3Resume"});
    MachineDescription m;
    m.name = doc.contains("name") ? String(doc["name"], "name") : "unnamed";
    m.description = doc.contains("description") ? String(doc["description"], "description") : "";
    if (!doc.contains("signature")) Fail("signature", "is required");
    uint32_t signature = U32(doc["signature"], "signature");
    // The family follows from the signature unless it is given, which lets a machine use the model
    // of another family. FamilyModelFor reports an unknown one by invalid_argument, turned here
    // into an error that names the field.
    m.family = doc.contains("family") ? U32(doc["family"], "family") : SignatureFamily(signature);
    FamilyModel model;
    try {
      model = FamilyModelFor(m.family);
    } catch (const std::invalid_argument&) {
      char text[16];
      std::snprintf(text, sizeof(text), "0x%X", m.family);
      Fail("family", std::string(text) + " is no signature family the sim models");
    }
    m.msrs = model.msrs;
    uint32_t platformId = doc.contains("platformId") ? static_cast<uint32_t>(Number(doc["platformId"], "platformId", 7)) : 0;
    uint32_t microcode = doc.contains("microcodeRevision") ? U32(doc["microcodeRevision"], "microcodeRevision") : 0;
    // The topology comes before the overrides, noEvictModeAtReset and cpuid, which check APIC IDs
    // against the processors it creates. A missing topology is read as an empty object, giving one
    // package with one core and one thread.
    ReadTopology(doc.contains("topology") ? doc["topology"] : json::object(), m, signature, platformId, microcode);
    ReadOverrides(doc.value("packageOverrides", json()), doc.value("processorOverrides", json()), m);
    if (doc.contains("physicalAddressBits"))
      m.physicalAddressBits = static_cast<uint32_t>(Number(doc["physicalAddressBits"], "physicalAddressBits", 64));
    // Done before msrs, so that an explicit entry for 0xFE or one of the MTRR registers has the
    // last word. The other way round, SetVariableMtrrCount would overwrite it.
    if (doc.contains("variableMtrrs")) SetVariableMtrrCount(doc["variableMtrrs"], m);
    if (doc.contains("msrs")) ReadMsrs(doc["msrs"], m);
    if (doc.contains("noEvictModeAtReset")) ReadNoEvictCores(doc["noEvictModeAtReset"], m);
    if (doc.contains("cpuid")) ReadCpuid(doc["cpuid"], m);

    // Both setup variables are there, zero-filled, unless the machine says otherwise.
    json vars = doc.value("variables", json::object());
    CheckKeys(vars, "variables", {"Setup", "VARSTORE_OCMR_SETTINGS_NAME", "CpuS3Resume"});
    m.setup = ReadVariable(vars.contains("Setup") ? vars["Setup"] : json::object(), "variables.Setup", 0x90D);
    m.ocmr = ReadVariable(vars.contains("VARSTORE_OCMR_SETTINGS_NAME") ? vars["VARSTORE_OCMR_SETTINGS_NAME"] : json::object(),
                          "variables.VARSTORE_OCMR_SETTINGS_NAME", 0x53B);
    // Null and a missing entry both leave cpuS3Resume unset. A value also switches off the check
    // in CheckS3TablePlace.
    if (vars.contains("CpuS3Resume") && !vars["CpuS3Resume"].is_null())
      m.cpuS3Resume = U32(vars["CpuS3Resume"], "variables.CpuS3Resume");

    if (doc.contains("savedMtrrTable")) ReadSavedMtrrTable(doc["savedMtrrTable"], m);
    if (doc.contains("flash")) ReadFlash(doc["flash"], m, baseDirectory);
    if (doc.contains("smramBaseRegister")) m.smramBaseRegister = U32(doc["smramBaseRegister"], "smramBaseRegister");
    if (doc.contains("pci")) {
      if (!doc["pci"].is_array()) Fail("pci", "must be an array");
      for (size_t i = 0; i < doc["pci"].size(); ++i) {
        std::string where = "pci[" + std::to_string(i) + "]";
        const json& e = doc["pci"][i];
        CheckKeys(e, where, {"bus", "device", "function", "offset", "value"});
        PciRegisterDescription r;
        r.bus = static_cast<uint32_t>(Number(e.value("bus", json(0)), where + ".bus", 255));
        r.device = static_cast<uint32_t>(Number(e.value("device", json(0)), where + ".device", 31));
        r.function = static_cast<uint32_t>(Number(e.value("function", json(0)), where + ".function", 7));
        // 0xFFC is the last aligned register of a 4 KB configuration space. Left-out fields mean
        // 0, so an entry may name as little as its value.
        r.offset = static_cast<uint32_t>(Number(e.value("offset", json(0)), where + ".offset", 0xFFC));
        if (r.offset % 4 != 0) Fail(where + ".offset", "must be a multiple of 4");
        r.value = U32(e.value("value", json(0)), where + ".value");
        m.pciRegisters.push_back(r);
      }
    }
    if (doc.contains("cmos")) {
      if (!doc["cmos"].is_object()) Fail("cmos", "must map indexes to byte values");
      std::map<uint8_t, std::string> keyOf;
      for (auto it = doc["cmos"].begin(); it != doc["cmos"].end(); ++it) {
        std::string where = "cmos[" + it.key() + "]";
        // Limited to 0x7F, so the cast to uint8_t loses nothing. keyOf catches two spellings of
        // one index, such as "0x10" and "16", which the JSON object holds as separate keys.
        const uint8_t index = static_cast<uint8_t>(Number(json(it.key()), where, 0x7F));
        if (!keyOf.emplace(index, it.key()).second) Fail(where, "is the same byte as cmos[" + keyOf[index] + "]");
        m.cmos[index] = static_cast<uint8_t>(Number(it.value(), where, 0xFF));
      }
    }
    if (doc.contains("bootMode")) m.bootMode = BootModeValue(doc["bootMode"]);
    if (doc.contains("smiControl")) m.smiControl = U32(doc["smiControl"], "smiControl");
    if (doc.contains("resetControl")) {
      const json& v = doc["resetControl"];
      const std::string what = v.is_string() ? v.get<std::string>() : "";
      if (what != "resets" && what != "ignored") Fail("resetControl", "must be \"resets\" or \"ignored\"");
      m.resetControlIgnored = what == "ignored";
    }
    if (doc.contains("cpuHob")) {
      CheckKeys(doc["cpuHob"], "cpuHob", {"sizeOfMemorySpace"});
      // An object without the size means 0xFF address bits, so the HOB exists as soon as cpuHob is
      // given.
      m.existingCpuHobAddressBits = static_cast<uint8_t>(Number(doc["cpuHob"].value("sizeOfMemorySpace", json(0xFF)), "cpuHob.sizeOfMemorySpace", 0xFF));
    }
    if (doc.contains("bistPpi") && !doc["bistPpi"].is_null()) {
      if (!doc["bistPpi"].is_array()) Fail("bistPpi", "must be an array of {apicId, bist}");
      // Set for an empty array too, which keeps a PPI without entries apart from no PPI at all,
      // written as null or by leaving the field out.
      m.bistPpiPresent = true;
      for (size_t i = 0; i < doc["bistPpi"].size(); ++i) {
        std::string where = "bistPpi[" + std::to_string(i) + "]";
        CheckKeys(doc["bistPpi"][i], where, {"apicId", "bist"});
        m.bistPpi.emplace_back(U32(doc["bistPpi"][i].value("apicId", json(0)), where + ".apicId"),
                               U32(doc["bistPpi"][i].value("bist", json(0)), where + ".bist"));
      }
    }
    if (doc.contains("serviceFailures")) ReadServiceFailures(doc["serviceFailures"], m);
    if (doc.contains("x2apicAtReset")) {
      if (!doc["x2apicAtReset"].is_boolean()) Fail("x2apicAtReset", "must be true or false");
      m.x2apicAtReset = doc["x2apicAtReset"].get<bool>();
    }
    // Waits until the overrides, cpuid and x2apicAtReset are all in m, as the check weighs them
    // against one another. The overrides are passed again so that an error can name the entry by
    // its index.
    CheckX2ApicAtReset(doc.value("processorOverrides", json()), m);
    if (doc.contains("timing")) ReadTiming(doc["timing"], m.timing);
    if (doc.contains("s3Resume")) ReadS3Resume(doc["s3Resume"], m);
    CheckS3TablePlace(m);
    if (doc.contains("limits")) {
      CheckKeys(doc["limits"], "limits", {"poolBytes", "pages"});
      // Both are host memory of the 32-bit sim process: at most 64 MB each.
      if (doc["limits"].contains("poolBytes"))
        m.poolBytes = static_cast<uint32_t>(Number(doc["limits"]["poolBytes"], "limits.poolBytes", 64u << 20));
      if (doc["limits"].contains("pages"))
        m.pageCount = static_cast<uint32_t>(Number(doc["limits"]["pages"], "limits.pages", 16384));
    }
    return m;
  } catch (const json::exception& e) {
    // Errors of the JSON library become MachineFormatError, the type LoadMachineFile catches to
    // put the path in front.
    throw MachineFormatError(std::string("wrong type in machine description: ") + e.what());
  }
}

MachineDescription LoadMachineFile(const std::string& path) {
  std::error_code error;
  // Some platforms let a directory be opened as a stream, which would then yield no text and a
  // confusing parse error, so it is refused by name first.
  if (std::filesystem::is_directory(path, error)) throw MachineFormatError(path + ": is a directory");
  std::ifstream in(path);
  if (!in) throw MachineFormatError(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  try {
    // The directory of the file becomes the base for relative volume paths. For a bare name such
    // as "machine.json" it is empty, and those paths then follow the working directory.
    return ParseMachineDescription(text.str(), std::filesystem::path(path).parent_path().string());
  } catch (const MachineFormatError& e) {
    throw MachineFormatError(path + ": " + e.what());
  }
}

MachineDescription LoadPreset(const std::string& name) {
  // Presets are JSON texts built into the program and pass through the same checks as a file. The
  // first one with the name is taken.
  for (const auto& preset : EmbeddedPresets())
    if (name == preset.name) return ParseMachineDescription(preset.json);
  throw MachineFormatError("no preset named \"" + name + "\" (procinit-sim presets lists them)");
}

}  // namespace sim
