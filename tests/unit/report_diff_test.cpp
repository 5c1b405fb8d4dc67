// procinit-sim diff's comparison of two boot reports: what it names, what
// it leaves alone (host addresses), and the reports it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "sim/machine/machine_json.h"
#include "sim/report/report.h"
#include "sim/report/report_diff.h"
#include "tests/support/whole_boot.h"

namespace {

using nlohmann::json;
using testing_support::BootOnce;
using testing_support::PatchSetup;

// Boots a small simulated machine, turns the result into a JSON report and checks what
// sim::DiffReports says about pairs of such reports. Differences come either from a second boot
// with a patched Setup byte or from editing a copy of one report, which leaves everything else
// identical. Named flattens a diff into (section, what) pairs, so a test can demand exactly the
// expected differences and no others. The last test feeds in malformed reports and expects a
// ReportShapeError that names the field.
sim::MachineDescription FourThreads() {
  return sim::ParseMachineDescription(
      R"({"name": "diff", "signature": "0x206a7", "topology": {"packages": 1, "coresPerPackage": 2, "threadsPerCore": 2}})");
}

json ReportOf(const sim::MachineDescription& machine) { return sim::BuildJsonReport(BootOnce(machine).result); }

// Every (section, what) the comparison names.
std::set<std::pair<std::string, std::string>> Named(const json& diff) {
  // A set drops order and repeats, so a difference reported twice under the same names goes
  // unnoticed. The diff is const, where operator[] needs the key to exist: every boot entry passed
  // in must have sections.
  std::set<std::pair<std::string, std::string>> named;
  for (const json& boot : diff["boots"])
    for (const json& s : boot["sections"])
      for (const json& d : s["differences"]) named.insert({s["section"].get<std::string>(), d["what"].get<std::string>()});
  return named;
}

TEST(ReportDiff, TwoBootsOfOneMachineAgree) {
  const sim::MachineDescription machine = FourThreads();
  // Two separate boots, not one report compared with itself, so a value that varies from run to
  // run would show up here unless the diff ignores it.
  const json diff = sim::DiffReports(ReportOf(machine), ReportOf(machine));
  EXPECT_TRUE(diff["agree"].get<bool>()) << diff.dump(2);
  EXPECT_EQ(sim::RenderTextDiff(diff), "The boots agree.\n");
}

// One Setup byte changed: the diff names the register that byte governs on
// every processor, and nothing else.
TEST(ReportDiff, OneSetupByteNamesExactlyTheRegisterItGoverns) {
  struct Case {
    uint32_t setupOffset;
    std::string what;
  };
  const Case cases[] = {
      {0x38, "MSR 0x1a4 PREFETCH_CONTROL"},  // hardware prefetcher: bit 0
      {0x2D, "MSR 0x1a0 MISC_ENABLE"},       // execute disable: bit 34
      {0x36, "MSR 0x3a FEATURE_CONTROL"},    // virtualization: the VMX enable
  };
  // One baseline boot serves all the cases; each case then boots its own patched machine.
  const json before = ReportOf(FourThreads());
  for (const Case& c : cases) {
    // A fresh description each time, so patched bytes do not pile up from case to case.
    sim::MachineDescription machine = FourThreads();
    PatchSetup(machine, c.setupOffset, {1});
    const json diff = sim::DiffReports(before, ReportOf(machine));
    std::set<std::pair<std::string, std::string>> expected;
    // One package of 2 cores with 2 threads each gives the four APIC IDs 0x0 to 0x3.
    for (const char* apicId : {"0x0", "0x1", "0x2", "0x3"})
      expected.insert({std::string("processor APIC ID ") + apicId, c.what});
    EXPECT_FALSE(diff["agree"].get<bool>());
    EXPECT_EQ(Named(diff), expected) << "Setup byte " << c.setupOffset << "\n" << sim::RenderTextDiff(diff);
  }
}

// A report with one field changed as a host address moves between runs
// still agrees; the same place changed in a field that is no address does
// not.
TEST(ReportDiff, HostAddressesAreNoDifference) {
  const json original = ReportOf(FourThreads());
  struct Case {
    std::function<void(json& boot)> change;
    bool aHostAddress;
  };
  // The explicit json& return type matters: without it the lambda would return a copy and the
  // edits below would be lost.
  auto hit = [](json& boot) -> json& { return boot["hobs"][0]["decoded"]; };
  // Address and non-address fields get the same value, 0x1234000, in most cases, so the verdict
  // must rest on which field changed and not on how the value looks. An allocation's address may
  // move, for example, but its size may not.
  const Case cases[] = {
      {[](json& b) { b["allocations"][0]["address"] = "0x1234000"; }, true},
      {[](json& b) { b["allocations"][0]["size"] = "0x1234000"; }, false},
      {[](json& b) { b["hobs"][1]["address"] = "0x1234000"; }, true},
      {[&](json& b) { hit(b)["freeMemoryBottom"] = "0x1234000"; }, true},
      {[&](json& b) { hit(b)["bootMode"] = "0x1234000"; }, false},
      {[](json& b) { b["processors"][1]["stackTop"] = "0x1234000"; }, true},
      {[](json& b) { b["processors"][1]["idtr"] = "00112233445566"; }, true},
      {[](json& b) { b["processors"][1]["cr0"] = "0x1234000"; }, false},
      {[](json& b) { b["cpuPrivatePpi"]["mpContext"] = "0x1234000"; }, true},
      {[](json& b) { b["cpuPrivatePpi"]["waitEach"] = "0x7"; }, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Copying a json value is deep, so each case starts again from the untouched report.
    json changed = original;
    cases[i].change(changed["boots"][0]);
    EXPECT_EQ(sim::DiffReports(original, changed)["agree"].get<bool>(), cases[i].aHostAddress) << "case " << i;
  }
}

// Each kind of difference lands in the section an engineer looks for it in.
TEST(ReportDiff, DifferencesAreGroupedAsABootIsRead) {
  const json original = ReportOf(FourThreads());
  struct Case {
    std::function<void(json& report)> change;
    std::string section, what;
  };
  // Finds the HOB by its decoded kind, so the cases do not depend on its place in the list.
  // Throwing when there is none makes the test fail instead of editing nothing.
  auto hobOfKind = [](json& boot, const std::string& kind) -> json& {
    for (json& h : boot["hobs"])
      if (h["decoded"]["kind"] == kind) return h;
    throw std::runtime_error("no HOB " + kind);
  };
  // Each case makes a single edit and expects a single pair. List indexes count from 0, while
  // processors are named by APIC ID: entry 3 is reported as APIC ID 0x3.
  const Case cases[] = {
      {[&](json& r) { hobOfKind(r["boots"][0], "CPU_INFO_HOB")["decoded"]["records"][2]["bist"] = "0x5"; },
       "HOB CPU_INFO_HOB", "decoded.records[2].bist"},
      {[&](json& r) { hobOfKind(r["boots"][0], "CPU_SMM_BASES_HOB")["decoded"]["smBase"][1] = "0x5"; },
       "SMBASE plan (CPU_SMM_BASES_HOB)", "decoded.smBase[1]"},
      {[](json& r) { r["boots"][0]["statusCodes"].erase(0); }, "status codes", "status code"},
      {[](json& r) {
         std::string bytes = r["boots"][0]["cmos"]["bytes"];
         // The bytes are one hex string with two digits each, so byte 0x20 starts at character 64.
         // Its high digit becomes 'f', or 'e' if it already was 'f', so the edit changes the byte
         // whatever it held.
         bytes[0x20 * 2] = bytes[0x20 * 2] == 'f' ? 'e' : 'f';
         r["boots"][0]["cmos"]["bytes"] = bytes;
       },
       "CMOS", "byte 0x20"},
      {[](json& r) {
         r["boots"][0]["resets"].push_back({{"port", "0xcf9"}, {"value", "0x6"}, {"apicId", "0x0"}});
       },
       "resets", "reset"},
      {[](json& r) { r["boots"][0]["memoryMap"]["groups"][0]["ranges"][0]["type"] = "UC"; }, "memory map",
       "processors and their ranges"},
      {[](json& r) { r["boots"][0]["outcome"] = "stuck"; }, "boot", "outcome"},
      {[](json& r) { r["boots"][0]["processors"][3]["msrs"]["0x2ff"] = "0x0"; }, "processor APIC ID 0x3",
       "MSR 0x2ff MTRR_DEFAULT_TYPE"},
      {[](json& r) { r["boots"][0]["processors"][3]["activity"] = "idle"; }, "processor APIC ID 0x3", "activity"},
  };
  for (const Case& c : cases) {
    json changed = original;
    c.change(changed);
    const json diff = sim::DiffReports(original, changed);
    // Comparing whole sets also catches an edit that spills over into a second section.
    EXPECT_EQ(Named(diff), (std::set<std::pair<std::string, std::string>>{{c.section, c.what}}))
        << c.section << "\n" << sim::RenderTextDiff(diff);
  }
}

// A sequence is compared boot by boot; a boot only one side has is named.
TEST(ReportDiff, SequencesAreComparedBootByBoot) {
  const json one = ReportOf(FourThreads());
  json two = one;
  // The second report now holds the same first boot plus one more, so the two differ only in
  // length.
  two["boots"].push_back(one["boots"][0]);
  two["boots"][1]["bootMode"] = "0x11";
  json diff = sim::DiffReports(two, two);
  EXPECT_TRUE(diff["agree"].get<bool>());
  diff = sim::DiffReports(one, two);
  // The matching first boot gets no entry; only the unmatched one is listed.
  ASSERT_EQ(diff["boots"].size(), 1u);
  // Boots are numbered from 1 in the diff: index 1 of the list is boot 2.
  EXPECT_EQ(diff["boots"][0]["boot"], 2);
  // "new" is the side of the second argument.
  EXPECT_EQ(diff["boots"][0]["only"], "new");
  EXPECT_NE(sim::RenderTextDiff(diff).find("boot 2: only in the new report"), std::string::npos);
}

TEST(ReportDiff, DamagedReportsAreRefusedNamingTheField) {
  const json good = ReportOf(FourThreads());
  struct Case {
    std::function<void(json&)> damage;
    std::string message;
  };
  // The expected text gives the path to the damaged field with indexes from 0, then the problem:
  // "missing" for an erased key, the quoted value for an APIC ID that cannot be read, or the shape
  // that was expected.
  const Case cases[] = {
      {[](json& r) { r.erase("boots"); }, "not a boot report"},
      {[](json& r) { r["boots"] = "none"; }, "not a boot report"},
      {[](json& r) { r["boots"][0]["processors"][2].erase("apicId"); }, "boots[0].processors[2].apicId: missing"},
      {[](json& r) { r["boots"][0]["processors"][1]["apicId"] = "one"; }, "boots[0].processors[1].apicId: \"one\""},
      {[](json& r) { r["boots"][0]["hobs"] = 3; }, "boots[0].hobs: not a list"},
      {[](json& r) { r["boots"][0]["hobs"][1].erase("decoded"); }, "boots[0].hobs[1].decoded.kind: missing"},
      {[](json& r) { r["boots"][0] = 7; }, "boots[0]: not an object"},
  };
  for (const Case& c : cases) {
    json damaged = good;
    c.damage(damaged);
    try {
      sim::DiffReports(good, damaged);
      // Reached only when nothing was thrown. An exception of another type passes the handler
      // below and fails the test through GoogleTest.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const sim::ReportShapeError& e) {
      // A substring match, so the message may carry more text around the expected part.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
