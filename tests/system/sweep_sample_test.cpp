// Fixed samples of the two sweeps (the whole ones are `procinit-sim
// sweep-services` and `procinit-sim sweep-topologies`, docs/testing.md):
// every PEI service call of a boot failed in turn on a small preset,
// normally and on an S3 resume, and a spread of generated topologies.
#include <gtest/gtest.h>

#include <algorithm>

#include "tools/sweep/service_failure_sweep.h"
#include "tools/sweep/sweep_command.h"
#include "tools/sweep/topology_generator.h"

namespace {

// Boots the sweep finds not holding, each with why it is left as it is.
// The test fails if one of them starts holding, so that the list shrinks as
// they are dealt with.
struct KnownOpen {
  const char* machine;
  const char* service;
  const char* why;
};
const KnownOpen kKnownOpen[] = {
    {"sig-206a1-1p2c1t s3", "Stall",
     "(the last delay of the wake-up, from MpSendInitSipiSipi) a Stall that fails takes no virtual time in the sim, so the SMI of the S3 relocation that follows is sent "
     "while the BSP's APIC still delivers the last start-up IPI and is lost; the relocation waits for it for ever"},
};

bool IsKnownOpen(const sweep::FailedBoot& boot) {
  return std::any_of(std::begin(kKnownOpen), std::end(kKnownOpen), [&](const KnownOpen& k) {
    return boot.machine == k.machine && boot.call.service == k.service;
  });
}

}  // namespace

TEST(ServiceFailureSweep, EveryCallOfASmallMachineFailedAloneAndWithEveryLaterCall) {
  // The S3 resume with resume data: it makes every call a normal boot makes
  // and those of the resume (the resume variable, the relocation's pool).
  std::vector<sweep::SweepMachine> machines = {sweep::SweepMachinesOf("sig-206a1-1p2c1t").at(1)};
  sweep::ServiceSweepOptions options;
  options.stuckAfter = std::chrono::milliseconds(1500);  // the known-open boots stick; a live one progresses far more often
  sweep::ServiceSweepResult result = sweep::SweepServiceFailures(machines, options);
  // The recording boot must have seen the module's calls of every kind it
  // makes on this machine, or the sweep proves nothing.
  std::set<std::string> services;
  for (const auto& m : machines)
    for (const auto& c : sweep::RecordCalls(m, options.stuckAfter)) services.insert(c.service);
  for (const char* s : {"LocatePpi", "AllocatePool", "AllocatePages", "CreateHob", "GetVariable", "Stall",
                        "ReportStatusCode", "InstallPpi", "NotifyPpi", "GetBootMode", "GetHobList"})
    EXPECT_TRUE(services.count(s)) << s << " never called";
  EXPECT_GT(result.boots, 0u);
  std::set<std::string> openSeen;
  for (const sweep::FailedBoot& boot : result.failures) {
    if (IsKnownOpen(boot)) {
      openSeen.insert(boot.machine + boot.call.service);
      continue;
    }
    ADD_FAILURE() << sweep::Describe(boot);
  }
  for (const KnownOpen& k : kKnownOpen)
    EXPECT_TRUE(openSeen.count(std::string(k.machine) + k.service))
        << k.machine << " " << k.service << " holds now: take it off the list";
}

TEST(ServiceFailureSweep, AFailureTheModuleDoesNotReportIsCaught) {
  // The judge itself: a boot whose failed allocation left no report fails.
  std::vector<sweep::SweepMachine> machines = sweep::SweepMachinesOf("sig-206a1-1p2c1t");
  sim::BootOptions options;
  options.bootModes = {0};
  sim::SequenceResult baseline = sim::RunBootSequence(machines[0].machine, options);
  sweep::RecordedCall call{"AllocatePool", 3, "MpServicesInitialize", ""};
  auto problems = sweep::JudgeFailedBoot(baseline, baseline.boots.back(), call);
  EXPECT_TRUE(problems.empty()) << "a boot where nothing failed has nothing to report";
  sim::MachineDescription failing = machines[0].machine;
  failing.serviceFailures.push_back({"ReportStatusCode", 0, 0x80000009, "", std::nullopt});
  failing.serviceFailures.push_back({"AllocatePool", 3, 0x80000009, "", 1});
  sim::SequenceResult unreported = sim::RunBootSequence(failing, options);
  problems = sweep::JudgeFailedBoot(unreported, baseline.boots.back(), call);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("not reported"), std::string::npos) << problems[0];
}

TEST(TopologySweep, AFixedSampleHoldsEveryInvariant) {
  // Small and large, every layout and BSP position, dead APs, several
  // families; each booted normally and resuming from S3.
  const std::vector<sweep::TopologyCase> all = sweep::WholeTopologySweep(1);
  std::vector<sweep::TopologyCase> sample;
  for (const auto& c : all)
    if (c.processors == 1 || c.processors == 5 || c.processors == 33)
      sample.push_back(c);
  for (size_t i = 255; i < all.size(); i += 16) sample.push_back(all[i]);  // corners of several families
  for (const sweep::TopologyCase& c : sample) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : sweep::BootAndCheckTopology(c)) ADD_FAILURE() << p;
  }
}
