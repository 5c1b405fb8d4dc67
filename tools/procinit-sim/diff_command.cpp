/*
 * Brings both inputs to the same form, a JSON report, and compares those. An input that already is
 * a report is taken as it stands; any other is loaded as a machine and booted with the options'
 * modes and time limit. The old input is loaded, and if need be booted, before the new one is
 * looked at.
 */
#include "tools/procinit-sim/diff_command.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/machine/machine_json.h"
#include "sim/platform/boot_runner.h"
#include "sim/report/report.h"
#include "sim/report/report_diff.h"
#include "tools/procinit-sim/boot_modes.h"
#include "tools/procinit-sim/progress.h"

namespace {

// A report is an object with "boots" (and "machine"); a machine description
// has neither, so anything else is read as one, with its own error messages.
nlohmann::json LoadBoots(const std::string& path, const DiffOptions& options) {
  // The error_code overload does not throw for a path that does not exist; that case falls through
  // to the open below. A directory needs its own test because opening one for reading can succeed.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw UsageError(path + ": is a directory");
  std::ifstream in(path);
  if (!in) throw UsageError(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, text that is not JSON gives a discarded value, which is no object, so it
  // goes on to LoadMachineFile.
  nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object() && parsed.contains("boots")) return parsed;
  sim::MachineDescription machine = sim::LoadMachineFile(path);
  sim::BootOptions boot;
  if (!options.bootModes.empty()) boot.bootModes = ParseBootModes(options.bootModes);
  boot.stuckAfter = options.stuckAfter;
  Progress progress("diff: booting " + path, boot.bootModes.size());
  boot.bootBegins = [&](size_t, uint32_t mode) { progress.Step("boot, mode " + sim::HexString(mode)); };
  return sim::BuildJsonReport(sim::RunBootSequence(machine, boot));
}

}  // namespace

int RunDiff(const DiffOptions& options) {
  const nlohmann::json oldReport = LoadBoots(options.oldFile, options);
  const nlohmann::json newReport = LoadBoots(options.newFile, options);
  nlohmann::json diff;
  try {
    diff = sim::DiffReports(oldReport, newReport);
  } catch (const sim::ReportShapeError& e) {
    // Which of the two: the one the comparison stops on reading alone.
    std::string culprit = options.newFile;
    // Comparing the old report with itself leaves the new one out of it: if that throws too, the
    // old file is to blame, otherwise the new one. When both are malformed, the old one is named.
    try {
      sim::DiffReports(oldReport, oldReport);
    } catch (const sim::ReportShapeError&) {
      culprit = options.oldFile;
    }
    throw UsageError(culprit + ": " + e.what());
  }
  if (options.json) {
    std::cout << diff.dump(2) << "\n";
  } else {
    std::cout << sim::RenderTextDiff(diff);
  }
  return diff["agree"].get<bool>() ? 0 : 1;
}
