/*
 * Compares two JSON boot reports and lists what differs as entries of "what", "old" and "new".
 * DiffReports checks the shape of both reports, compares the machines, pairs the boots by position
 * and hands each pair to CompareBoot, which collects named sections and keeps those with
 * differences. Most values are flattened to paths and compared path by path; processors are paired
 * by APIC ID, HOBs by kind, and lists whose order should not matter as multisets. Fields that
 * change from run to run are skipped by key name. RenderTextDiff then prints the resulting JSON
 * and needs nothing from the reports themselves.
 */
#include "sim/report/report_diff.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "sim/report/msr_names.h"

namespace sim {

namespace {

using json = nlohmann::json;
using Keys = std::set<std::string>;

// One shared null that outlives every caller, so that functions returning a reference have
// something to refer to when a value is absent.
const json& Missing() {
  static const json none;
  return none;
}

// Does not throw on a missing key or on a value that is no object, so lookups can be chained:
// At(At(x, "decoded"), "kind") is null if either level is absent. The result refers into the
// object passed in, which must live at least as long.
const json& At(const json& object, const std::string& key) {
  if (!object.is_object()) return Missing();
  auto it = object.find(key);
  return it == object.end() ? Missing() : *it;
}

// Fields that hold host addresses of the sim process, which move from run
// to run: where pool, pages and the HOB list landed, the stacks, the IDT and
// the pointers the module keeps to them.
const Keys kHostAddressesOfHobs = {"address", "memoryTop", "memoryBottom", "freeMemoryTop", "freeMemoryBottom",
                                   "endOfHobList"};
const Keys kHostAddressesOfProcessors = {"stackTop", "idtr"};
const Keys kHostAddressesOfPpi = {"descriptorAddress", "address", "mpContext", "policy", "cpuInfoHob"};
const Keys kHostAddressesOfAllocations = {"address"};
// The diagnosis of a stuck boot counts host progress (operations, pauses),
// which differs between any two runs; the outcome says whether a boot stuck.
const Keys kBootFields = {"bootMode", "outcome", "clean", "entryReturned", "entryStatus", "endOfPeiInstalled",
                          "virtualTimeUs"};

// A JSON value as scalars by path ("records[3].apicId"), in document order.
using Flat = std::vector<std::pair<std::string, json>>;

// Recurses down to scalars: {"a": {"b": [1, 2]}} gives "a.b[0]" = 1 and "a.b[1]" = 2. The skip
// names are tested at every depth, not just the top, so skipping "address" drops each field of
// that name below the value. An empty object or list leaves no path at all.
void Flatten(const json& value, const std::string& path, const Keys& skip, Flat& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!skip.count(it.key())) Flatten(it.value(), path.empty() ? it.key() : path + "." + it.key(), skip, out);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) Flatten(value[i], path + "[" + std::to_string(i) + "]", skip, out);
  } else {
    out.emplace_back(path, value);
  }
}

// Null on one side stands for a value that side does not have; RenderTextDiff tells "added" and
// "gone" from a change by it.
void Add(json& differences, const std::string& what, const json& oldValue, const json& newValue) {
  differences.push_back({{"what", what}, {"old", oldValue}, {"new", newValue}});
}

// Every path whose value differs, or that only one side has: the old side's
// paths in order, then those only the new side has.
void CompareFlat(const Flat& oldFlat, const Flat& newFlat, const std::string& prefix, json& differences) {
  // Holds pointers into newFlat, which must not change while the map is in use.
  std::map<std::string, const json*> newByPath;
  for (const auto& [path, value] : newFlat) newByPath[path] = &value;
  // The paths handled in the first loop, so that the second adds only those the old side lacks and
  // a changed value is not listed twice.
  std::set<std::string> seen;
  for (const auto& [path, value] : oldFlat) {
    seen.insert(path);
    auto it = newByPath.find(path);
    const json& other = it == newByPath.end() ? Missing() : *it->second;
    if (other != value) Add(differences, prefix + path, value, other);
  }
  for (const auto& [path, value] : newFlat)
    if (!seen.count(path)) Add(differences, prefix + path, Missing(), value);
}

void CompareValues(const json& oldValue, const json& newValue, const Keys& skip, const std::string& prefix,
                   json& differences) {
  Flat a, b;
  Flatten(oldValue, "", skip, a);
  Flatten(newValue, "", skip, b);
  CompareFlat(a, b, prefix, differences);
}

// Items that are compared as a whole and can only be added or gone.
void CompareMultisets(const std::vector<std::string>& oldItems, const std::vector<std::string>& newItems,
                      const std::string& what, json& differences) {
  // Old occurrences minus new ones. For old A, A, B and new A, C the counts are A 1, B 1 and C -1:
  // one A and the B are reported as gone, C as added. A list that was merely reordered gives all
  // zeros and no difference.
  std::map<std::string, int> count;
  for (const std::string& s : oldItems) ++count[s];
  for (const std::string& s : newItems) --count[s];
  // Walks the items and not the map, so that differences come in list order. Moving the count
  // towards zero at each report stops equal items from being reported too often.
  for (const std::string& s : oldItems)
    if (count[s] > 0) {
      --count[s];
      Add(differences, what, s, Missing());
    }
  for (const std::string& s : newItems)
    if (count[s] < 0) {
      ++count[s];
      Add(differences, what, Missing(), s);
    }
}

// Byte strings (lower-case hex, two digits a byte) byte by byte.
void CompareBytes(const json& oldHex, const json& newHex, const std::string& prefix, json& differences) {
  // Anything but a string counts as no bytes, so each byte of the other side is then reported as
  // added or gone.
  const std::string a = oldHex.is_string() ? oldHex.get<std::string>() : "";
  const std::string b = newHex.is_string() ? newHex.get<std::string>() : "";
  // Runs to the end of the longer string, two digits a step. "0a1b" against "0a2b" differs at
  // position 2, which is byte offset 0x1, with 0x1b as old and 0x2b as new. Past the end of the
  // shorter string its side is null.
  for (size_t at = 0; at < std::max(a.size(), b.size()); at += 2) {
    const json x = at + 2 <= a.size() ? json("0x" + a.substr(at, 2)) : json();
    const json y = at + 2 <= b.size() ? json("0x" + b.substr(at, 2)) : json();
    char offset[24];
    std::snprintf(offset, sizeof(offset), "0x%zx", at / 2);
    if (x != y) Add(differences, prefix + offset, x, y);
  }
}

// Accepts only strings that start with "0x" and that strtoull reads to the end, so "0x1b" gives 27
// and "0x1g" throws. The place passed in goes into the error message, which says "missing" for
// null.
uint64_t HexNumber(const json& value, const std::string& where) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    char* end = nullptr;
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
      const unsigned long long n = std::strtoull(s.c_str() + 2, &end, 16);
      if (end != nullptr && *end == '\0') return n;
    }
  }
  throw ReportShapeError(where + ": " + (value.is_null() ? std::string("missing") : value.dump()) +
                         " is not a \"0x...\" number");
}

// A list that is absent or null counts as empty, so a report without that field can still be
// compared. A value of another type is an error, as reading it as empty would hide it. The static
// empty list keeps the returned reference valid.
const json& ArrayAt(const json& object, const std::string& key, const std::string& where) {
  const json& value = At(object, key);
  if (value.is_null()) {
    static const json empty = json::array();
    return empty;
  }
  if (!value.is_array()) throw ReportShapeError(where + "." + key + ": not a list");
  return value;
}

// A heading and the differences under it. CompareBoot drops sections that end up empty, so a
// section may be added before anything is known to differ.
struct Section {
  std::string name;
  json differences = json::array();
};

// Per processor, by APIC ID: the MSRs by number and name, then the rest.
void CompareProcessors(const json& oldBoot, const json& newBoot, const std::string& where,
                       std::vector<Section>& sections) {
  // The old processor comes first in the pair, the new one second, and a null pointer marks a side
  // without that APIC ID. The map orders the output by number, so the order of the lists in the
  // reports does not matter.
  std::map<uint64_t, std::pair<const json*, const json*>> byApicId;
  for (int side = 0; side < 2; ++side) {
    const json& list = ArrayAt(side == 0 ? oldBoot : newBoot, "processors", where);
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string at = where + ".processors[" + std::to_string(i) + "]";
      if (!list[i].is_object()) throw ReportShapeError(at + ": not an object");
      auto& slot = byApicId[HexNumber(At(list[i], "apicId"), at + ".apicId")];
      (side == 0 ? slot.first : slot.second) = &list[i];
    }
  }
  for (const auto& [apicId, pair] : byApicId) {
    char name[40];
    std::snprintf(name, sizeof(name), "processor APIC ID 0x%llx", static_cast<unsigned long long>(apicId));
    Section s{name};
    // Must come before the field comparison, which dereferences both pointers. A processor on one
    // side only becomes a single difference instead of one for each field.
    if (pair.first == nullptr || pair.second == nullptr) {
      Add(s.differences, "processor", pair.first ? json("present") : json(), pair.second ? json("present") : json());
      sections.push_back(s);
      continue;
    }
    const json& oldMsrs = At(*pair.first, "msrs");
    const json& newMsrs = At(*pair.second, "msrs");
    // Collects the registers of both sides by their numeric value. The JSON keys sort as text,
    // which would put "0x10a" before "0x8b".
    std::map<uint64_t, std::string> msrs;  // by number, in order
    for (const json* m : {&oldMsrs, &newMsrs})
      if (m->is_object())
        for (auto it = m->begin(); it != m->end(); ++it) msrs[HexNumber(json(it.key()), where + ".msrs")] = it.key();
    for (const auto& [number, key] : msrs) {
      const json& a = At(oldMsrs, key);
      const json& b = At(newMsrs, key);
      if (a == b) continue;
      const std::string msrName = MsrName(static_cast<uint32_t>(number));
      Add(s.differences, "MSR " + key + (msrName.empty() ? "" : " " + msrName), a, b);
    }
    // The registers were compared above under their names, so they are skipped here or each change
    // would appear twice.
    Keys skip = kHostAddressesOfProcessors;
    skip.insert("msrs");
    CompareValues(*pair.first, *pair.second, skip, "", s.differences);
    if (!s.differences.empty()) sections.push_back(s);
  }
}

std::string HobSectionName(const std::string& kind) {
  // rfind with position 0 matches only at the start of the string, which makes this a prefix test.
  if (kind.rfind("CPU_SMM_BASES_HOB", 0) == 0) return "SMBASE plan (" + kind + ")";
  return "HOB " + kind;
}

// A HOB the report decodes no further than its kind and data length.
bool Undecoded(const json& decoded) {
  // Decides whether CompareHobs falls back to raw bytes. One key besides "kind" and "dataLength"
  // is enough to count as decoded; a missing "decoded" object counts as undecoded.
  if (!decoded.is_object()) return true;
  for (auto it = decoded.begin(); it != decoded.end(); ++it)
    if (it.key() != "kind" && it.key() != "dataLength") return false;
  return true;
}

// HOBs are paired by kind and place among the HOBs of that kind, so that a
// HOB added early does not make every later one differ.
void CompareHobs(const json& oldBoot, const json& newBoot, const std::string& where, std::vector<Section>& sections) {
  // Keys in the order first met: all HOBs of the old report, then those only the new one has. The
  // map alone would sort them by kind.
  std::vector<std::string> order;
  std::map<std::string, std::pair<const json*, const json*>> byKind;
  std::map<std::string, size_t> most;  // HOBs of each kind, on the side with more
  for (int side = 0; side < 2; ++side) {
    const json& list = ArrayAt(side == 0 ? oldBoot : newBoot, "hobs", where);
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string at = where + ".hobs[" + std::to_string(i) + "]";
      const json& kind = At(At(list[i], "decoded"), "kind");
      if (!kind.is_string()) throw ReportShapeError(at + ".decoded.kind: missing");
      const std::string k = kind.get<std::string>();
      // The kind, a line break and the place among HOBs of that kind, counted from 0 on each side.
      // The third HOB of a kind gets place 2 and is shown as "(3)". The loop below splits the key
      // at the first line break.
      const std::string key = k + "\n" + std::to_string(seen[k]++);
      if (!byKind.count(key)) order.push_back(key);
      auto& slot = byKind[key];
      (side == 0 ? slot.first : slot.second) = &list[i];
    }
    // Taken over both sides, so a HOB gets a number in its heading even if only one report has
    // several of its kind.
    for (const auto& [k, n] : seen) most[k] = std::max(most[k], n);
  }
  for (const std::string& key : order) {
    const std::string kind = key.substr(0, key.find('\n'));
    const size_t place = std::stoul(key.substr(key.find('\n') + 1));
    Section s{HobSectionName(kind) + (most[kind] > 1 ? " (" + std::to_string(place + 1) + ")" : "")};
    const auto& [a, b] = byKind[key];
    if (a == nullptr || b == nullptr) {
      Add(s.differences, "HOB", a ? json("present") : json(), b ? json("present") : json());
    } else {
      // The raw bytes are left out because a change in a decoded field would otherwise show a
      // second time as one long byte string.
      CompareValues(*a, *b, [] {
        Keys k = kHostAddressesOfHobs;
        k.insert("bytes");
        return k;
      }(), "", s.differences);
      // Bytes are compared only if neither side is decoded any further, as they are then the only
      // view of the contents.
      if (Undecoded(At(*a, "decoded")) && Undecoded(At(*b, "decoded")))
        CompareBytes(At(*a, "bytes"), At(*b, "bytes"), "byte ", s.differences);
    }
    if (!s.differences.empty()) sections.push_back(s);
  }
}

// The caller ID and the virtual time are not part of the line, so the same code reported at
// another moment still matches. Type, value, instance, data and meaning must all agree.
std::vector<std::string> StatusCodeLines(const json& boot, const std::string& where) {
  std::vector<std::string> lines;
  for (const json& c : ArrayAt(boot, "statusCodes", where)) {
    std::string line = At(c, "meaning").is_string() ? At(c, "meaning").get<std::string>() : "?";
    line += " (type " + At(c, "type").dump() + ", value " + At(c, "value").dump() + ", instance " +
            At(c, "instance").dump();
    if (!At(c, "data").is_null()) line += ", data " + At(c, "data").dump();
    lines.push_back(line + ")");
  }
  return lines;
}

// Each item of a list as one line of its fields ("port 0xcf9, value 0x6, ...").
std::vector<std::string> ItemLines(const json& boot, const std::string& field, const std::string& where) {
  // Here every field goes into the line, the time included, so a reset that happens at another
  // virtual time appears as one item gone and one added.
  std::vector<std::string> lines;
  for (const json& item : ArrayAt(boot, field, where)) {
    Flat flat;
    Flatten(item, "", {}, flat);
    std::string line;
    for (const auto& [path, value] : flat)
      line += (line.empty() ? "" : ", ") + path + " " + (value.is_string() ? value.get<std::string>() : value.dump());
    lines.push_back(line);
  }
  return lines;
}

// One line for each group, such as "APIC IDs 0x0 0x2: [0x0, 0xa0000) ...". A processor that moves
// from one group to another changes the lines of both, and each then appears as gone and added.
std::vector<std::string> MemoryMapLines(const json& boot, const std::string& where) {
  std::vector<std::string> lines;
  for (const json& g : ArrayAt(At(boot, "memoryMap"), "groups", where + ".memoryMap")) {
    std::string line = "APIC IDs";
    for (const json& id : ArrayAt(g, "apicIds", where)) line += " " + (id.is_string() ? id.get<std::string>() : id.dump());
    line += ":";
    for (const json& r : ArrayAt(g, "ranges", where)) {
      auto text = [&](const char* key) {
        const json& v = At(r, key);
        return v.is_string() ? v.get<std::string>() : v.dump();
      };
      line += " [" + text("base") + ", " + text("end") + ") " + text("type") + ";";
    }
    lines.push_back(line);
  }
  return lines;
}

json CompareBoot(const json& a, const json& b, const std::string& where) {
  if (!a.is_object() || !b.is_object()) throw ReportShapeError(where + ": not an object");
  std::vector<Section> sections;
  Section boot{"boot"};
  // Only the fields named in kBootFields are looked at, so a new scalar of the boot is not
  // compared until it is added there.
  for (const std::string& field : kBootFields)
    if (At(a, field) != At(b, field)) Add(boot.differences, field, At(a, field), At(b, field));
  sections.push_back(boot);
  CompareProcessors(a, b, where, sections);
  CompareHobs(a, b, where, sections);

  Section codes{"status codes"};
  CompareMultisets(StatusCodeLines(a, where), StatusCodeLines(b, where), "status code", codes.differences);
  sections.push_back(codes);

  Section cmos{"CMOS"};
  // The CMOS contents are compared byte by byte to show offsets; the second call covers what is
  // left and skips "bytes" so as not to repeat them.
  CompareBytes(At(At(a, "cmos"), "bytes"), At(At(b, "cmos"), "bytes"), "byte ", cmos.differences);
  CompareValues(At(a, "cmos"), At(b, "cmos"), {"bytes"}, "", cmos.differences);
  sections.push_back(cmos);

  Section resets{"resets"};
  CompareMultisets(ItemLines(a, "resets", where), ItemLines(b, "resets", where), "reset", resets.differences);
  CompareMultisets(ItemLines(a, "keptAcrossReset", where), ItemLines(b, "keptAcrossReset", where),
                   "kept across the reset", resets.differences);
  sections.push_back(resets);

  Section map{"memory map"};
  CompareMultisets(MemoryMapLines(a, where), MemoryMapLines(b, where), "processors and their ranges",
                   map.differences);
  sections.push_back(map);

  struct Rest {
    const char* section;
    const char* field;
    Keys skip;
  };
  // The remaining parts need no pairing of their own and are compared by path, each with its own
  // skip names. Their list items are matched by index, so an item inserted early makes the later
  // ones differ as well. The order of the rows is the order of the sections in the output.
  const Rest rest[] = {
      {"CPU private PPI", "cpuPrivatePpi", kHostAddressesOfPpi},
      {"APs parked", "apsParked", {}},
      {"SMM", "smm", {}},
      {"S3 resume", "s3Resume", {}},
      {"microcode", "microcode", {}},
      {"disagreements", "disagreements", {}},
      {"faults", "faults", {}},
      {"chipset", "chipset", {}},
      {"I/O APIC", "ioApic", {}},
      {"allocations", "allocations", kHostAddressesOfAllocations},
  };
  for (const Rest& r : rest) {
    Section s{r.section};
    CompareValues(At(a, r.field), At(b, r.field), r.skip, r.field, s.differences);
    sections.push_back(s);
  }

  json out = json::array();
  for (const Section& s : sections)
    if (!s.differences.empty()) out.push_back({{"section", s.name}, {"differences", s.differences}});
  return out;
}

// Strings are printed without their JSON quotes, other values as JSON.
std::string Text(const json& value) {
  if (value.is_null()) return "(none)";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

json DiffReports(const json& oldReport, const json& newReport) {
  // Checked before anything is compared, because At treats absent parts as null: without this, two
  // unrelated JSON objects could come out as agreeing.
  for (const json* r : {&oldReport, &newReport}) {
    if (!r->is_object() || !At(*r, "boots").is_array() || !At(*r, "machine").is_object())
      throw ReportShapeError("not a boot report: it needs \"machine\" and a list \"boots\"");
  }
  json diff;
  json machine = json::array();
  // Flash volumes that differ only in "source" count as the same; their base and size are still
  // compared.
  CompareValues(At(oldReport, "machine"), At(newReport, "machine"), {"source"}, "", machine);
  diff["machine"] = machine;
  bool agree = machine.empty();
  json boots = json::array();
  const json& a = At(oldReport, "boots");
  const json& b = At(newReport, "boots");
  // Boots are paired by position. With three old boots and two new ones the third is listed with
  // "only" set to "old" and no sections.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // The number shown counts from 1, while the places in error messages count from 0, so boot 1
    // is "boots[0]" there.
    json boot = {{"boot", i + 1}, {"only", nullptr}, {"sections", json::array()}};
    if (i >= a.size()) {
      boot["only"] = "new";
    } else if (i >= b.size()) {
      boot["only"] = "old";
    } else {
      boot["sections"] = CompareBoot(a[i], b[i], "boots[" + std::to_string(i) + "]");
    }
    // Boots that agree are left out of the list, which is why each entry carries its own number.
    if (!boot["only"].is_null() || !boot["sections"].empty()) {
      agree = false;
      boots.push_back(boot);
    }
  }
  diff["boots"] = boots;
  diff["agree"] = agree;
  return diff;
}

std::string RenderTextDiff(const json& diff) {
  if (diff.at("agree").get<bool>()) return "The boots agree.\n";
  std::ostringstream out;
  // at() throws if the key is absent, while operator[] on a const value does not check, so the
  // checked lookup has to come first.
  if (!diff.at("machine").empty()) {
    out << "machine:\n";
    for (const json& d : diff["machine"]) out << "  " << Text(d["what"]) << ": " << Text(d["old"]) << " -> " << Text(d["new"]) << "\n";
  }
  for (const json& boot : diff.at("boots")) {
    out << "boot " << boot["boot"].get<size_t>();
    if (!boot["only"].is_null()) {
      out << ": only in the " << Text(boot["only"]) << " report\n";
      continue;
    }
    out << ":\n";
    for (const json& s : boot["sections"]) {
      out << "  " << Text(s["section"]) << ":\n";
      for (const json& d : s["differences"]) {
        out << "    " << Text(d["what"]) << ": ";
        // Within a boot, null on the old side is printed as "added" and on the new side as "gone".
        // The machine lines above always use the arrow, with "(none)" for an absent side.
        if (d["old"].is_null()) {
          out << "added " << Text(d["new"]) << "\n";
        } else if (d["new"].is_null()) {
          out << "gone " << Text(d["old"]) << "\n";
        } else {
          out << Text(d["old"]) << " -> " << Text(d["new"]) << "\n";
        }
      }
    }
  }
  return out.str();
}

}  // namespace sim
