// The JSON list of synthetic updates (docs/volume-tool.md): an array of
// objects, numbers as JSON numbers or "0x..." strings, unknown fields
// refused so that a misspelt one is not silently left at its default.
#include <nlohmann/json.hpp>
#include <set>

#include "tools/volume/volume_assembler.h"

namespace volume_tool {

namespace {

using nlohmann::json;

// `where` grows into a path as parsing descends, so a message names the exact field, as in "list:
// update 2.extended[0].flags: -1 is out of range". Being noreturn, it lets callers carry on after
// a failed check without an else branch.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw VolumeInputError(where + ": " + what);
}

// A whole number in [min, max]: a JSON integer, or a string of decimal or
// "0x" hexadecimal digits, with an optional leading minus.
int64_t Number(const json& v, const std::string& where, int64_t min, int64_t max) {
  int64_t n = 0;
  if (v.is_number_integer()) {
    // A value above INT64_MAX would turn negative in the signed read below, and the range check
    // would then judge the wrong number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) Fail(where, "is too large");
    n = v.get<int64_t>();
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s = s.substr(1);
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    // Sixteen digits always fit 64 bits in either base, so stoull cannot overflow or throw after
    // this check. A lone "-" leaves no digits and is refused; a bare "0x" is too short to count as
    // hexadecimal, so its x fails the decimal digit test.
    if (digits.empty() || digits.size() > 16 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
      Fail(where, "\"" + v.get<std::string>() + "\" is not a number");
    const uint64_t u = std::stoull(digits, nullptr, hex ? 16 : 10);
    if (u > static_cast<uint64_t>(INT64_MAX)) Fail(where, "is too large");
    // The magnitude is at most INT64_MAX here, so negating it cannot overflow: "-0x10" gives -16.
    n = negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  } else {
    Fail(where, "must be a whole number or a string of one");
  }
  if (n < min || n > max) Fail(where, std::to_string(n) + " is out of range");
  return n;
}

// The range check comes before the cast, so -1 is refused and does not wrap to 0xFFFFFFFF.
uint32_t U32(const json& v, const std::string& where) { return static_cast<uint32_t>(Number(v, where, 0, 0xFFFFFFFF)); }

// Checks first that `v` is an object, which the field lookups callers make afterwards rely on.
void OnlyFields(const json& v, const std::string& where, const std::set<std::string>& known) {
  if (!v.is_object()) Fail(where, "must be an object");
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!known.count(it.key())) Fail(where, "unknown field \"" + it.key() + "\"");
}

std::vector<uint8_t> HexBytes(const json& v, const std::string& where) {
  if (!v.is_string()) Fail(where, "must be a string of hex bytes");
  const std::string s = v.get<std::string>();
  // Each byte takes two digits with no prefix or separator: "0fA0" gives 0x0F, 0xA0. An empty
  // string is an error, so a patch holds at least one byte.
  if (s.empty() || s.size() % 2 != 0) Fail(where, "hex bytes must come in pairs of digits");
  if (s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) Fail(where, "\"" + s + "\" is not hex");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < s.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return bytes;
}

SyntheticUpdate ParseUpdate(const json& v, const std::string& where) {
  OnlyFields(v, where,
             {"signature", "flags", "revision", "dataSize", "totalSize", "headerVersion", "extended", "extendedTable",
              "extendedCount", "patches"});
  SyntheticUpdate u;
  if (!v.contains("signature")) Fail(where, "has no signature");
  u.signature = U32(v["signature"], where + ".signature");
  // An optional field is looked up only after contains(), since operator[] on a const object needs
  // the key to exist. One left out keeps the value SyntheticUpdate starts with.
  if (v.contains("flags")) u.flags = U32(v["flags"], where + ".flags");
  // A revision is signed; "0x8..." spells a negative one too.
  if (v.contains("revision"))
    u.revision = static_cast<int32_t>(Number(v["revision"], where + ".revision", INT32_MIN, 0xFFFFFFFF));
  if (v.contains("dataSize")) u.dataSize = U32(v["dataSize"], where + ".dataSize");
  if (v.contains("totalSize")) u.totalSize = U32(v["totalSize"], where + ".totalSize");
  if (v.contains("headerVersion")) u.headerVersion = U32(v["headerVersion"], where + ".headerVersion");
  if (v.contains("extended")) {
    const json& list = v["extended"];
    if (!list.is_array()) Fail(where + ".extended", "must be a list");
    if (list.size() > 0x10000) Fail(where + ".extended", "lists too many signatures");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string w = where + ".extended[" + std::to_string(i) + "]";
      OnlyFields(list[i], w, {"signature", "flags"});
      if (!list[i].contains("signature")) Fail(w, "has no signature");
      ExtendedEntry e;
      e.signature = U32(list[i]["signature"], w + ".signature");
      if (list[i].contains("flags")) e.flags = U32(list[i]["flags"], w + ".flags");
      u.extended.push_back(e);
    }
  }
  if (v.contains("extendedTable")) {
    if (!v["extendedTable"].is_boolean()) Fail(where + ".extendedTable", "must be true or false");
    u.extendedTable = v["extendedTable"].get<bool>();
  }
  // Read independently of the list above, so the count may differ from the number of entries in
  // `extended`.
  if (v.contains("extendedCount")) u.extendedCount = U32(v["extendedCount"], where + ".extendedCount");
  if (v.contains("patches")) {
    const json& patches = v["patches"];
    if (!patches.is_object()) Fail(where + ".patches", "must map offsets to hex bytes");
    for (auto it = patches.begin(); it != patches.end(); ++it) {
      const std::string w = where + ".patches[\"" + it.key() + "\"]";
      // JSON keys are strings, so the key is wrapped as a JSON value to let Number accept "48" and
      // "0x30" alike, up to 0xFFFFFF. Patches are stored in the text order of their keys, not by
      // offset: "0x10" comes before "0x8".
      u.patches.push_back({static_cast<uint32_t>(Number(json(it.key()), w, 0, 0xFFFFFF)), HexBytes(it.value(), w)});
    }
  }
  return u;
}

}  // namespace

std::vector<SyntheticUpdate> ParseSyntheticUpdates(const std::string& jsonText, const std::string& what) {
  json list;
  try {
    list = json::parse(jsonText);
  } catch (const json::exception& e) {
    // Turns the parser's exception into a VolumeInputError, so malformed text reaches the caller
    // as the same type as a bad field.
    Fail(what, "not valid JSON");
  }
  if (!list.is_array()) Fail(what, "must be a list of updates");
  std::vector<SyntheticUpdate> updates;
  // Updates are numbered from 0 in messages. The first bad one throws, so the caller gets the
  // whole list or none of it; an empty array gives an empty list.
  for (size_t i = 0; i < list.size(); ++i)
    updates.push_back(ParseUpdate(list[i], what + ": update " + std::to_string(i)));
  return updates;
}

}  // namespace volume_tool
