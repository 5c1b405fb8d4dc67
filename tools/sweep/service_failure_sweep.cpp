/*
 * Boots a machine once undisturbed to record the module's service calls, then boots it again for
 * each of those calls with that call made to fail. Each failing boot is judged against the
 * undisturbed one: it must still run to its end, and must report the failure where the expectation
 * table asks for a report. The table is searched from the top, so the order of its rows is part of
 * its meaning. The failing boots work on copies of the machine, so one failure does not carry over
 * into the next boot.
 */
#include "tools/sweep/service_failure_sweep.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "sim/common/hex.h"
#include "sim/machine/machine_json.h"
#include "sim/machine/presets.h"
#include "sim/platform/procedure_names.h"

using sim::Hex;

namespace sweep {
namespace {

// The status codes looked for in a boot's record: the first for rows marked MissingService, where
// the instance number tells the cases apart, the second for rows marked S3DataMissing.
constexpr uint32_t kCodeServiceMissing = 0x03038009;
constexpr uint32_t kCodeS3DataMissing = 0x03038008;
// These are compared as text with the detail recorded for a call, so their spelling, upper case
// included, must be the one the record uses.
constexpr const char* kStallPpi = "1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56";
constexpr const char* kVariablePpi = "3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA";
constexpr const char* kBistPpi = "A7E2CE72-DC32-4BC0-9E35-FEB30AE5CC47";
constexpr const char* kCpuPrivatePpi = "D9389382-08D8-4F7E-BFB0-1762FB5AF335";

// Returns the first row that fits the call: the service must be equal, and the row's match text
// must be empty or equal to the call's detail or its caller. AllocatePool called from
// LoadCpuPolicy thus finds its Silent row, while a call from a function without a row of its own
// falls to the general row and expects instance 3.
const ServiceExpectation& ExpectationFor(const RecordedCall& call) {
  for (const ServiceExpectation& row : ExpectationTable()) {
    if (call.service != row.service) continue;
    if (row.match[0] == 0 || call.detail == row.match || call.caller == row.match) return row;
  }
  // Static because a reference to it is returned. A call that no row covers, such as LocatePpi for
  // a PPI not listed, is expected to be reported with instance 0, so a gap in the table tends to
  // show up as a problem instead of passing unnoticed.
  static const ServiceExpectation unknown{"", "", FailureReport::MissingService, 0, "no row of the table"};
  return unknown;
}

uint32_t CountCode(const sim::BootRecord& boot, uint32_t value, uint32_t instance) {
  return static_cast<uint32_t>(std::count_if(boot.statusCodes.begin(), boot.statusCodes.end(), [&](const auto& c) {
    return c.value == value && c.instance == instance;
  }));
}

}  // namespace

// Rows with a match text must stand before the general row of the same service, or they would
// never be reached. Order also decides between two specific rows: a look-up of the variable PPI
// made in LoadCpuPolicy fits both the caller row and the PPI row, and is Silent because the caller
// row comes first. The instance counts only for rows that expect a report.
const std::vector<ServiceExpectation>& ExpectationTable() {
  static const std::vector<ServiceExpectation> table = {
      {"ReportStatusCode", "", FailureReport::Silent, 0,
       "the status-code service is the only channel a failure is reported on: a report that fails cannot be reported"},
      {"LocatePpi", "LoadCpuPolicy", FailureReport::Silent, 0,
       "the policy's own look-up of the variable PPI, after the entry's, which reported a missing one: the policy "
       "reports by its status, and the entry then takes every default"},
      {"LocatePpi", kStallPpi, FailureReport::MissingService, 1, "no Stall PPI: no AP is woken"},
      {"LocatePpi", kVariablePpi, FailureReport::MissingService, 2, "no variable PPI: every setting its default"},
      {"LocatePpi", kCpuPrivatePpi, FailureReport::MissingService, 5, "End of PEI finds nothing to finish"},
      {"LocatePpi", kBistPpi, FailureReport::Silent, 0,
       "the BIST PPI is optional (many platforms have none): its absence is a normal boot, the processors' own "
       "self-test results stand"},
      {"InstallPpi", kCpuPrivatePpi, FailureReport::MissingService, 5,
       "reported when End of PEI cannot find the PPI that was never installed"},
      {"NotifyPpi", "", FailureReport::Silent, 0,
       "the registration for End of PEI is the module's last act; nothing of the boot so far is lost, and the "
       "End-of-PEI work does not run"},
      {"GetBootMode", "", FailureReport::Silent, 0, "an unreadable boot mode counts as a normal boot"},
      {"GetHobList", "", FailureReport::Silent, 0,
       "only the search for an existing CPU HOB reads the list: without it the module creates its own CPU HOB"},
      {"CreateHob", "", FailureReport::MissingService, 4, "the HOB is absent and nothing is written for it"},
      {"AllocatePool", "LoadCpuPolicy", FailureReport::Silent, 0,
       "the policy reports its failure by its status (and no policy): every setting takes its default"},
      {"AllocatePages", "", FailureReport::MissingService, 3,
       "the AP stacks: the woken APs stay in the start-up loop and the BSP goes on alone"},
      {"AllocatePool", "MpSendInitSipiSipi", FailureReport::Silent, 0,
       "the buffer that keeps the bytes at 0x1000 during a wake-up: the wake-up goes on without it"},
      {"AllocatePool", "", FailureReport::MissingService, 3, "the boot goes on without the block"},
      {"GetVariable", "CpuS3Resume", FailureReport::S3DataMissing, 0, "the resume data counts as unreadable"},
      {"GetVariable", "", FailureReport::Silent, 0,
       "an unreadable setup variable is a policy of defaults (zeros), as on a board whose variable store is new"},
      {"Stall", "", FailureReport::Silent, 0,
       "a delay that returns early shortens a wait; every wait after it checks what it waits for"},
  };
  return table;
}

// Gives two machines per preset, a normal boot and an S3 resume. The preset is booted once here,
// without any failure, to obtain the data for the second. The boot mode is set both in the
// description and beside it; Boot runs the one beside it.
std::vector<SweepMachine> SweepMachinesOf(const std::string& preset) {
  SweepMachine normal{preset + " normal", sim::LoadPreset(preset), 0};
  normal.machine.bootMode = 0;
  // The S3 machine resumes with the MTRR table a normal boot of it saved,
  // the resume data a real resume finds.
  sim::BootOptions options;
  options.bootModes = {0};
  sim::SequenceResult first = sim::RunBootSequence(normal.machine, options);
  SweepMachine s3{preset + " s3", normal.machine, 0x11};
  s3.machine.bootMode = 0x11;
  // A description that brings its own cpuS3Resume keeps it; the saved table is filled in only
  // where there is none.
  if (!s3.machine.cpuS3Resume) s3.machine.s3Resume.tableBytes = first.boots.back().savedMtrrTable;
  return {normal, s3};
}

namespace {

sim::SequenceResult Boot(const SweepMachine& m, std::chrono::milliseconds stuckAfter,
                         std::vector<sim::ServiceFailure> failures = {}) {
  // A copy, since the failures are written into the description and the caller's machine is used
  // again for the next boot.
  sim::MachineDescription machine = m.machine;
  machine.serviceFailures = std::move(failures);
  sim::BootOptions options;
  options.bootModes = {m.bootMode};
  options.stuckAfter = stuckAfter;
  return sim::RunBootSequence(machine, options);
}

// The function of the module a call came from, by the return address the
// foundation recorded (as an offset from the program's load address). A
// return address points just past the call, which may be the first byte
// after its function: look one byte back. The sweep's tables name functions,
// not the file they are local to: "(anonymous namespace)::" is left out.
std::string CallerName(uint32_t callerOffset) {
  std::string name = sim::FunctionNameAt(sim::ProgramLoadAddress() + callerOffset - 1);
  // 23 is the length of the text being erased, and the loop takes out every occurrence. The table
  // compares caller names whole, so a function local to a file would not match "LoadCpuPolicy"
  // with the prefix still on.
  for (size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;) name.erase(at, 23);
  return name;
}

// The module's calls of a boot: the foundation's own (its installation of
// End of PEI) have no caller in the module and are no call site of it.
std::vector<RecordedCall> RecordedCallsOf(const sim::BootRecord& boot) {
  std::vector<RecordedCall> calls;
  for (const sim::ServiceCallSite& c : boot.serviceCallSites)
    if (c.callerOffset != 0) calls.push_back({c.service, c.ordinal, CallerName(c.callerOffset), c.detail});
  return calls;
}

}  // namespace

// Boots the machine with no failure set and lists the calls of the last boot, the same way the
// sweep takes its baseline.
std::vector<RecordedCall> RecordCalls(const SweepMachine& m, std::chrono::milliseconds stuckAfter) {
  return RecordedCallsOf(Boot(m, stuckAfter).boots.back());
}

// Returns what went wrong, one text per problem; an empty list means the boot held. Stuck or
// stopped boots and faults count in every boot of the sequence, while the entry's result and the
// reporting are judged on the last one.
std::vector<std::string> JudgeFailedBoot(const sim::SequenceResult& failed, const sim::BootRecord& baseline,
                                         const RecordedCall& call) {
  std::vector<std::string> problems;
  // Has to come first, because the last boot is read further down.
  if (failed.boots.empty()) return {"no boot ran"};
  for (const sim::BootRecord& boot : failed.boots) {
    if (boot.outcome == sim::BootOutcome::Stuck) problems.push_back("stuck: " + boot.diagnosis);
    if (boot.outcome == sim::BootOutcome::Stopped) problems.push_back("stopped: " + boot.diagnosis);
    for (const auto& f : boot.msrFaults)
      problems.push_back("MSR fault on APIC ID " + Hex(f.apicId) + ": " + (f.write ? "write" : "read") + " of " +
                         Hex(f.index));
    for (const auto& f : boot.faults) problems.push_back("platform fault: " + f.detail);
  }
  const sim::BootRecord& last = failed.boots.back();
  // The entry is checked only for a boot that completed. A stuck or stopped one is already listed
  // by the loop above, and adding that its entry did not return would name the same problem twice.
  if (last.outcome == sim::BootOutcome::Completed) {
    if (!last.entryReturned) problems.push_back("the entry did not return");
    if (last.entryStatus != 0) problems.push_back("entry status " + Hex(last.entryStatus));
    if (!last.endOfPeiInstalled) problems.push_back("End of PEI was not reached");
  } else if (last.outcome == sim::BootOutcome::Reset) {
    problems.push_back("the sequence ended on a reset");
  }
  // Did the failure actually happen? A call the failing boot never made
  // (its path changed before) fails nothing, which holds trivially.
  const bool happened = std::any_of(last.serviceCallSites.begin(), last.serviceCallSites.end(),
                                    [](const sim::ServiceCallSite& c) { return c.failed; });
  const ServiceExpectation& row = ExpectationFor(call);
  if (happened && row.report != FailureReport::Silent) {
    const uint32_t value = row.report == FailureReport::MissingService ? kCodeServiceMissing : kCodeS3DataMissing;
    // The baseline may report the same code for reasons of its own, so the count has to rise. If
    // the code appears once without the failure, once with it is a problem and twice is a report.
    if (CountCode(last, value, row.instance) <= CountCode(baseline, value, row.instance))
      problems.push_back("the failure was not reported (code " + Hex(value) + " instance " + Hex(row.instance) +
                         " no more often than without it)");
  }
  return problems;
}

// Takes one baseline per machine, then one boot per pass and call: 10 calls and two passes make 1
// baseline and 20 failing boots. Only the failing ones are counted in boots, so held plus the
// number of failures equals boots.
ServiceSweepResult SweepServiceFailures(const std::vector<SweepMachine>& machines, const ServiceSweepOptions& options) {
  ServiceSweepResult result;
  for (const SweepMachine& m : machines) {
    ++result.machines;
    sim::SequenceResult baseline = Boot(m, options.stuckAfter);
    std::vector<RecordedCall> calls = RecordedCallsOf(baseline.boots.back());
    for (FailurePass pass : options.passes) {
      for (const RecordedCall& call : calls) {
        sim::ServiceFailure failure;
        failure.service = call.service;
        // The ordinal comes from the baseline, so it points at the same call only as long as the
        // failing boot makes the same calls up to there. A boot in which nothing failed is not
        // asked for a report.
        failure.afterCalls = call.ordinal;
        // Left unset in the other pass, so that the later calls of the service fail too.
        if (pass == FailurePass::ThatCallOnly) failure.times = 1;
        sim::SequenceResult failed = Boot(m, options.stuckAfter, {failure});
        FailedBoot boot{m.name, call, pass, JudgeFailedBoot(failed, baseline.boots.back(), call)};
        ++result.boots;
        if (boot.problems.empty()) {
          ++result.held;
        } else {
          result.failures.push_back(boot);
        }
        // Called for boots that held as well, so the receiver can show progress or print every
        // boot; it may be left empty.
        if (options.onBoot) options.onBoot(boot);
      }
    }
  }
  return result;
}

// A boot that held gives a single line, such as "NAME normal: Stall call 3 from Foo failed alone:
// held". Otherwise each problem follows on an indented line of its own, and a caller without a
// name is shown as a question mark.
std::string Describe(const FailedBoot& boot) {
  std::ostringstream out;
  out << boot.machine << ": " << boot.call.service << " call " << boot.call.ordinal;
  if (!boot.call.detail.empty()) out << " (" << boot.call.detail << ")";
  out << " from " << (boot.call.caller.empty() ? "?" : boot.call.caller)
      << (boot.pass == FailurePass::ThatCallOnly ? " failed alone" : " failed with every later call");
  if (boot.problems.empty()) return out.str() + ": held";
  for (const std::string& p : boot.problems) out << "\n    " << p;
  return out.str();
}

}  // namespace sweep
