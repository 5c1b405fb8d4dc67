// The service-failure sweep: boot a machine once to record every call the
// module makes to the PEI Foundation, then boot it again once per call with
// that call failing (first pass: that call alone; second pass: that call and
// every later call of its service), and judge each boot. A boot holds when
// the entry returns 0, End of PEI is installed and the boot completes, no
// processor faults, nothing sticks, and the failure is reported where the
// module reports failures (or the expectation table says why it cannot be).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/machine/machine_description.h"
#include "sim/platform/boot_runner.h"

namespace sweep {

// What a failed call must leave in the status-code log.
enum class FailureReport {
  MissingService,  // 0x03038009 with the expectation's instance
  S3DataMissing,   // 0x03038008: the resume data could not be read
  Silent,          // nothing: the row's reason says why
};

// One row of the expectation table: the calls of `service` whose detail
// (the PPI's GUID or the variable's name) or calling function is `match`
// ("" matches every call of the service not matched by an earlier row).
struct ServiceExpectation {
  const char* service;
  const char* match;
  FailureReport report;
  uint32_t instance;
  const char* reason;
};

const std::vector<ServiceExpectation>& ExpectationTable();

// A call as the recording boot saw it, with the function that made it.
struct RecordedCall {
  std::string service;
  uint32_t ordinal = 0;  // the n-th call of its service, from 0
  std::string caller;    // the module function that called, "" when unknown
  std::string detail;
};

// A machine and boot mode the sweep boots: a preset booted normally, or
// resuming from S3 with resume data (the table a normal boot of it saved).
struct SweepMachine {
  std::string name;  // "<preset> normal" or "<preset> s3"
  sim::MachineDescription machine;
  uint32_t bootMode = 0;
};
std::vector<SweepMachine> SweepMachinesOf(const std::string& preset);

enum class FailurePass { ThatCallOnly, ThatCallAndLater };

struct FailedBoot {
  std::string machine;
  RecordedCall call;
  FailurePass pass = FailurePass::ThatCallOnly;
  std::vector<std::string> problems;  // empty: the boot held
};

struct ServiceSweepResult {
  uint32_t machines = 0;
  uint32_t boots = 0;
  uint32_t held = 0;
  std::vector<FailedBoot> failures;  // the boots that did not hold
};

struct ServiceSweepOptions {
  std::vector<FailurePass> passes = {FailurePass::ThatCallOnly, FailurePass::ThatCallAndLater};
  std::chrono::milliseconds stuckAfter{10000};
  // Told of every boot as it ends, for progress output.
  std::function<void(const FailedBoot&)> onBoot;
};

// The calls a boot of `m` makes, in order.
std::vector<RecordedCall> RecordCalls(const SweepMachine& m, std::chrono::milliseconds stuckAfter);

// What is wrong with a boot of `m` whose `call` was made to fail, measured
// against `baseline`, the same machine's boot without failures.
std::vector<std::string> JudgeFailedBoot(const sim::SequenceResult& failed, const sim::BootRecord& baseline,
                                         const RecordedCall& call);

ServiceSweepResult SweepServiceFailures(const std::vector<SweepMachine>& machines, const ServiceSweepOptions& options);

std::string Describe(const FailedBoot& boot);

}  // namespace sweep
