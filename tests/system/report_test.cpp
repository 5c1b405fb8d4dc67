// What the boot report says of each processor and of the platform: the
// numbers and BISTs the module recorded, the faults of the local APIC, the
// x87 control word, and the I/O APIC lines of the readable report.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim/platform/boot_runner.h"
#include "sim/platform/module_image.h"
#include "sim/report/report.h"
#include "tests/support/mp_fixture.h"

namespace {

using nlohmann::json;

json ReportOf(const sim::MachineDescription& machine) {
  sim::BootOptions options;
  options.stuckAfter = std::chrono::milliseconds(20000);
  return sim::BuildJsonReport(sim::RunBootSequence(machine, options));
}

const json& ProcessorOf(const json& report, const std::string& apicId) {
  for (const json& p : report["boots"][0]["processors"])
    if (p["apicId"] == apicId) return p;
  static const json none;
  ADD_FAILURE() << "no processor with APIC ID " << apicId;
  return none;
}

// "0x..." or null, as the report writes an optional number.
json Hex(std::optional<uint32_t> value) {
  if (!value) return nullptr;
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", *value);
  return text;
}

}  // namespace

// A dead AP (APIC ID 2) below a live one, the BSP in the middle (it lacks a
// feature, so it stays the BSP), and BISTs in the machine file for all
// three: the report gives numbers and BISTs only where the module recorded
// them.
TEST(ProcessorReport, NumbersAndBistsAreTheModulesOwnWithADeadAp) {
  const json report = ReportOf(testing_support::Machine(
      R"("topology": {"apicIds": [0, 1, 2, 3], "threadsPerCore": 1, "coresPerPackage": 4, "bspApicId": 1},
         "processorOverrides": [{"apicId": 0, "bist": "0x5a5a"}, {"apicId": 1, "bist": "0x11"},
                                {"apicId": 2, "bist": "0x22", "answersStartup": false}],
         "cpuid": [{"leaf": "0x80000001", "ecx": 0, "apicId": 1}])"));
  ASSERT_EQ(report["clean"], true) << report["boots"][0]["diagnosis"];
  struct Expected {
    const char* apicId;
    std::optional<uint32_t> number, apicOrder, bist;
    const char* x87ControlWord;
  };
  const Expected expected[] = {
      {"0x0", 0, 0, 0x5A5A, "0x27f"},                          // an AP: what its entry holds
      {"0x1", 1, 1, std::nullopt, "0x37f"},                    // the BSP: the module keeps no BIST for it
      {"0x2", std::nullopt, std::nullopt, std::nullopt, "0x37f"},  // never woke: nothing recorded
      {"0x3", 2, 2, 0, "0x27f"},                               // numbered past the dead one
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.apicId);
    const json& p = ProcessorOf(report, e.apicId);
    EXPECT_EQ(p["number"], Hex(e.number));
    EXPECT_EQ(p["apicOrder"], Hex(e.apicOrder));
    EXPECT_EQ(p["bist"], Hex(e.bist));
    EXPECT_EQ(p["x87ControlWord"], e.x87ControlWord);
  }
  const std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("BIST 0x5a5a, "), std::string::npos) << text;
  EXPECT_NE(text.find("BIST none kept, "), std::string::npos);
  EXPECT_NE(text.find("x87 control word 0x27f"), std::string::npos);
}

// The local APIC's refusals are MSR faults of the processor that made them,
// and platform faults of kind "msr".
TEST(ProcessorReport, AccessesTheLocalApicRefusesAreFaultsOfTheProcessor) {
  struct Case {
    const char* name;
    uint32_t msr;
    std::optional<uint64_t> write;  // else a read
    const char* access;
    const char* reason;  // part of it
  };
  const Case cases[] = {
      {"x2APIC mode without the enable", 0x1B, 0xFEE00400, "write", "without the global enable"},
      {"x2APIC register read in xAPIC mode", 0x802, std::nullopt, "read", "not in x2APIC mode"},
      {"x2APIC register write in xAPIC mode", 0x808, 0, "write", "not in x2APIC mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ReloadModuleImage();
    sim::CmosRam cmos;
    sim::Platform platform(testing_support::Machine(R"("topology": {"coresPerPackage": 2})"), 0, cmos);
    ASSERT_TRUE(platform.RunOnBootProcessor(
        [&] {
          if (c.write) {
            platform.MsrWrite(c.msr, *c.write);
          } else {
            platform.MsrRead(c.msr);
          }
        },
        std::chrono::milliseconds(20000)));
    sim::BootRecord boot;
    boot.entryReturned = true;
    sim::Collect(platform, boot);
    sim::SequenceResult result;
    result.machine = platform.Machine();
    result.boots.push_back(boot);
    const json report = sim::BuildJsonReport(result);
    EXPECT_EQ(report["boots"][0]["clean"], false);

    const json& faults = ProcessorOf(report, "0x0")["faults"];
    ASSERT_EQ(faults.size(), 1u) << faults.dump();
    EXPECT_EQ(faults[0]["msr"], Hex(c.msr));
    EXPECT_EQ(faults[0]["access"], c.access);
    EXPECT_TRUE(faults[0]["value"].is_null());
    EXPECT_NE(faults[0]["reason"].get<std::string>().find(c.reason), std::string::npos) << faults[0]["reason"];
    EXPECT_TRUE(ProcessorOf(report, "0x1")["faults"].empty());

    const json& platformFaults = report["boots"][0]["faults"];
    ASSERT_EQ(platformFaults.size(), 1u);
    EXPECT_EQ(platformFaults[0]["kind"], "msr");
    EXPECT_EQ(platformFaults[0]["apicId"], "0x0");
    const std::string text = sim::RenderTextReport(report);
    EXPECT_NE(text.find(std::string("FAULT: ") + c.access + " of MSR " + Hex(c.msr).get<std::string>()), std::string::npos)
        << text;
  }
}

// In x2APIC mode the BSP routes legacy interrupts through redirection entry 0;
// the readable report shows the entry decoded. The processor that booted
// lacks one extended feature, so that it stays the BSP.
TEST(PlatformReport, TheTextShowsTheIoApicEntriesTheBootWrote) {
  const json report = ReportOf(testing_support::Machine(
      R"("x2apicAtReset": true, "topology": {"apicIds": ["0x100", 5, 0], "threadsPerCore": 1, "coresPerPackage": 255, "bspApicId": 5},
         "cpuid": [{"leaf": "0x80000001", "ecx": 0, "apicId": 5}])"));
  ASSERT_EQ(report["clean"], true) << report["boots"][0]["diagnosis"];
  const std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("I/O APIC written:\n  redirection entry 0: ExtINT, vector 0x0, unmasked, edge, active high, "
                      "physical, destination 0x5 ([0x10] = 0x700, [0x11] = 0x5000000)\n"),
            std::string::npos)
      << text;

  const json xapic = ReportOf(testing_support::Machine(R"("topology": {"coresPerPackage": 2})"));
  EXPECT_NE(sim::RenderTextReport(xapic).find("I/O APIC written: none\n"), std::string::npos);
}
