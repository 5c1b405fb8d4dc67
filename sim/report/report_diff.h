// What differs between two boot reports (as BuildJsonReport writes them),
// grouped the way an engineer reads a boot: per boot of the sequence, then
// per processor (by APIC ID), per HOB, the status codes, CMOS, resets, the
// memory map and the rest. Host addresses (pool, pages, HOB list, stacks,
// descriptor tables), which change from run to run, are not differences.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace sim {

// A report the comparison cannot read: a field it needs is missing or of
// the wrong kind. The message names the field.
struct ReportShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// {"agree": bool, "machine": [differences], "boots": [{"boot": n (from 1),
// "only": null | "old" | "new", "sections": [{"section": name,
// "differences": [{"what", "old", "new"}]}]}]}; a difference's "old" or
// "new" is null where that side has nothing.
nlohmann::json DiffReports(const nlohmann::json& oldReport, const nlohmann::json& newReport);

// The comparison as text: "The boots agree." or one block per boot with
// differences, one line per difference ("what: old -> new").
std::string RenderTextDiff(const nlohmann::json& diff);

}  // namespace sim
