/*
 * Drives the two sweeps from their arguments to an exit status. The service sweep turns presets
 * into machines, hands them all to SweepServiceFailures and prints through a callback as boots
 * end. The topology sweep takes the cases a seed gives and passes them one by one to
 * BootAndCheckTopology, which boots and judges a case without printing. Both time themselves,
 * finish with a summary line and return 1 if at least one boot or machine fell short.
 */
#include "tools/sweep/sweep_command.h"

#include <chrono>
#include <cstdio>

#include "sim/machine/machine_json.h"
#include "sim/machine/presets.h"
#include "tools/sweep/service_failure_sweep.h"
#include "tools/sweep/topology_invariants.h"

namespace sweep {

int RunServiceSweep(const std::vector<std::string>& presetList, const std::string& passes, bool verbose) {
  std::vector<std::string> presets = presetList;
  if (presets.empty())
    for (const auto& p : sim::EmbeddedPresets()) presets.push_back(p.name);
  ServiceSweepOptions options;
  // "alone" and "later" each narrow the sweep to one pass; other text keeps the default of both.
  if (passes == "alone") options.passes = {FailurePass::ThatCallOnly};
  if (passes == "later") options.passes = {FailurePass::ThatCallAndLater};
  options.onBoot = [&](const FailedBoot& boot) {
    if (verbose || !boot.problems.empty()) std::printf("%s\n", Describe(boot).c_str());
    std::fflush(stdout);
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<SweepMachine> machines;
  for (const std::string& preset : presets)
    for (SweepMachine& m : SweepMachinesOf(preset)) machines.push_back(std::move(m));
  ServiceSweepResult result = SweepServiceFailures(machines, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("service-failure sweep: %u machines, %u boots, %u held, %zu did not (%.0f s)\n", result.machines,
              result.boots, result.held, result.failures.size(), seconds);
  return result.failures.empty() ? 0 : 1;
}

std::vector<std::string> BootAndCheckTopology(const TopologyCase& c) {
  sim::BootOptions options;
  // The order matters: the resume needs the table that the normal boot before it saved.
  options.bootModes = {0, 0x11};
  options.stuckAfter = std::chrono::milliseconds(20000);
  sim::SequenceResult result = sim::RunBootSequence(MachineOf(c), options);
  std::vector<std::string> problems;
  // A sequence cut short counts as a problem in itself, because the loop below judges just the
  // boots that ran and would report nothing for a missing one.
  if (result.boots.size() != 2) problems.push_back(std::to_string(result.boots.size()) + " boots ran, not normal and S3");
  for (size_t i = 0; i < result.boots.size(); ++i)
    for (const std::string& p : TopologyProblems(result, i))
      problems.push_back(std::string(result.boots[i].bootMode == 0x11 ? "s3: " : "normal: ") + p);
  return problems;
}

int RunTopologySweep(uint64_t seed, bool verbose) {
  const auto start = std::chrono::steady_clock::now();
  uint32_t machines = 0, held = 0;
  for (const TopologyCase& c : WholeTopologySweep(seed)) {
    ++machines;
    std::vector<std::string> problems = BootAndCheckTopology(c);
    if (problems.empty()) ++held;
    // A failing machine gets its name alone here, with its problems indented beneath.
    if (verbose || !problems.empty()) std::printf("%s: %s\n", c.name.c_str(), problems.empty() ? "held" : "");
    for (const std::string& p : problems) std::printf("    %s\n", p.c_str());
    std::fflush(stdout);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("topology sweep (seed %llu): %u machines, each booted normally and resuming from S3, %u held, %u did not (%.0f s)\n",
              static_cast<unsigned long long>(seed), machines, held, machines - held, seconds);
  return held == machines ? 0 : 1;
}

}  // namespace sweep
