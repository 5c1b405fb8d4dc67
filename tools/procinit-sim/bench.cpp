/*
 * Measures what the simulated module costs in host time and in virtual time, and prints one table
 * row per measurement. It first boots machines of growing size from start to end, several times
 * each, and then times repeated dispatch rounds on a single 64-processor platform whose MP
 * services it sets up itself. A boot that is not clean is reported and the run goes on, while
 * dispatch rounds that do not finish end it at once; both give exit code 1.
 */
#include "tools/procinit-sim/bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "mp/mp_services.h"
#include "platform/module_guids.h"
#include "sim/machine/machine_json.h"
#include "sim/platform/boot_runner.h"
#include "sim/platform/module_image.h"
#include "tools/procinit-sim/progress.h"

namespace {

using Clock = std::chrono::steady_clock;

// A machine of `count` logical processors, two threads per core, one package.
sim::MachineDescription MachineOf(uint32_t count) {
  std::string ids;
  for (uint32_t i = 0; i < count; ++i) ids += (i ? "," : "") + std::to_string(i);
  // 128 cores of two threads span 256 APIC IDs, so even the largest bench size, with IDs 0 to 254,
  // stays within one package.
  return sim::ParseMachineDescription(R"({"name": "bench-)" + std::to_string(count) +
                                      R"(", "signature": "0x206a7", "topology": {"apicIds": [)" + ids +
                                      R"(], "threadsPerCore": 2, "coresPerPackage": 128}})");
}

// Takes the vector by value, so the sort leaves the caller's order alone. It needs at least one
// element; for an even count it gives the upper of the two middle values, so 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Does nothing, so that a round's time is the cost of the dispatch alone.
void NoWork(UINT32, UINT32) {}

}  // namespace

int RunBench(int repeats) {
  // Per boot: host time; the module's virtual time; that time over the sum
  // of the Stall waits it made (what the wake-up's delays cost at the least:
  // the rest is the modelled progress of the processors); the deepest use
  // any AP made of its painted stack page.
  std::printf("%-34s %12s %16s %10s %12s\n", "what", "host ms", "simulated us", "/stalls", "AP stack");
  bool ok = true;
  constexpr uint32_t kSizes[] = {1, 8, 64, 255};
  // One step per boot and one for the dispatch rounds: 3 repeats make 4 * 3 + 1 = 13.
  Progress progress("bench", std::size(kSizes) * repeats + 1);
  for (uint32_t count : kSizes) {
    sim::MachineDescription machine = MachineOf(count);
    std::vector<double> wall;
    // Each repeat overwrites the two times, so the row shows those of the last boot, next to the
    // median host time and the deepest stack use over all repeats.
    uint64_t simulated = 0, stalled = 0;
    uint32_t deepest = 0;
    for (int r = 0; r < repeats; ++r) {
      progress.Step(std::to_string(count) + " processors");
      sim::BootOptions options;
      auto start = Clock::now();
      sim::SequenceResult result = sim::RunBootSequence(machine, options);
      wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      const sim::BootRecord& boot = result.boots.at(0);
      simulated = boot.virtualTimeUs;
      stalled = boot.stalledUs;
      // A processor without a stack measurement counts as 0 and cannot raise the maximum.
      for (const sim::ProcessorRecord& p : boot.processors) deepest = std::max(deepest, p.apStackDeepest.value_or(0));
      if (!boot.Clean()) {
        progress.Clear();
        std::fprintf(stderr, "bench: the %u-processor boot was not clean\n%s\n", count, boot.diagnosis.c_str());
        ok = false;
      }
    }
    progress.Clear();
    // Cut to five characters, not rounded: 15000 us over 12000 us of stalls is "1.250000" and
    // prints as "1.250". A boot without stalls prints "-" instead of dividing by zero.
    const std::string ratio = stalled ? std::to_string(static_cast<double>(simulated) / stalled).substr(0, 5) : "-";
    std::printf("%-34s %12.1f %16llu %10s %12u\n", ("whole boot, " + std::to_string(count) + " processors").c_str(),
                Median(wall), static_cast<unsigned long long>(simulated), ratio.c_str(), deepest);
  }

  // One dispatch round on 64 processors, after the wake-up and numbering.
  progress.Step("dispatch rounds");
  constexpr int kRounds = 200;
  sim::ReloadModuleImage();
  sim::CmosRam cmos;
  sim::Platform platform(MachineOf(64), 0, cmos);
  double perRound = 0;
  uint64_t simulatedRound = 0;
  // The lambda fills perRound and simulatedRound by reference; they are printed only when the run
  // came back within the time limit.
  bool returned = platform.RunOnBootProcessor(
      [&] {
        const EFI_PEI_SERVICES** services = platform.Pei().ServicesPointer();
        void* stall = nullptr;
        (*services)->LocatePpi(services, &gPeiStallPpiGuid, 0, nullptr, &stall);
        MP_SERVICES_CONTEXT* mp = nullptr;
        MpServicesInitialize(services, static_cast<EFI_PEI_STALL_PPI*>(stall), &mp);
        MpAssignCpuNumbers(services, mp);
        // Both clocks are read after the set-up and numbering, which therefore do not count
        // towards the rounds.
        uint64_t before = platform.VirtualTimeUs();
        auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) MpRunOnAllCpus(mp, kTrue, kFalse, kTrue, NoWork, 0);
        perRound = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds;
        // Integer division drops the fraction: 3999 us over 200 rounds shows as 19.
        simulatedRound = (platform.VirtualTimeUs() - before) / kRounds;
      },
      std::chrono::milliseconds(60000));
  if (!returned) {
    progress.Clear();
    std::fprintf(stderr, "bench: the dispatch rounds did not finish\n%s\n", platform.Diagnosis().c_str());
    return 1;
  }
  progress.Clear();
  std::printf("%-34s %12.3f %16llu\n", "MpRunOnAllCpus round, 64 processors", perRound,
              static_cast<unsigned long long>(simulatedRound));
  // The rows are all printed by now; one boot that was not clean is enough for a 1.
  return ok ? 0 : 1;
}
