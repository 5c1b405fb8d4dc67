// The prefetcher switches of MSR 0x1A4, set on every processor inside the
// MTRR window from the four conditions on the settings and the signature.
#include <gtest/gtest.h>

#include <string>

#include "sim/platform/boot_runner.h"
#include "sim/platform/module_image.h"
#include "tests/support/mp_fixture.h"

using testing_support::Machine;

TEST(Prefetchers, EveryProcessorSetsTheBitsItsSettingsAndSignatureCallFor) {
  struct Case {
    const char* name;
    const char* signature;
    const char* variables;  // the "variables" field
    uint64_t expected;      // MSR 0x1A4 from a reset value of 0x100000008
  };
  // Setup bytes 0x38 to 0x3B: hardware, adjacent-line, data and "6" prefetcher enables.
  const Case cases[] = {
      {"all off, 0x206A0", "0x206a7", R"({"Setup": {"patches": {"0x38": "00000000"}}})", 0x10000000Bull},
      {"all on", "0x206c2", R"({"Setup": {"patches": {"0x38": "01010101"}}})", 0x100000008ull},
      {"all off, 0x206C0 stepping 2", "0x206c2", R"({"Setup": {"patches": {"0x38": "00000000"}}})", 0x10000004Full},
      {"all off, 0x206C0 stepping 0", "0x206c0", R"({"Setup": {"patches": {"0x38": "00000000"}}})", 0x10000000Full},
      {"adjacent line and 6 off, 0x206C0", "0x206c2", R"({"Setup": {"patches": {"0x38": "01000100"}}})", 0x10000004Aull},
      {"data and 6 off outside 0x206C0", "0x306a9", R"({"Setup": {"patches": {"0x38": "01010000"}}})", 0x100000008ull},
      {"no policy: every setting reads 1", "0x206c2", R"({"Setup": null, "VARSTORE_OCMR_SETTINGS_NAME": null})", 0x100000008ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootOptions options;
    options.stuckAfter = std::chrono::milliseconds(20000);
    const sim::SequenceResult result = sim::RunBootSequence(
        Machine(std::string(R"("signature": ")") + c.signature +
                R"(", "topology": {"coresPerPackage": 2, "threadsPerCore": 2}, "msrs": {"0x1a4": "0x100000008"}, "variables": )" +
                c.variables),
        options);
    ASSERT_EQ(result.boots.size(), 1u);
    const sim::BootRecord& boot = result.boots[0];
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    for (const sim::ProcessorRecord& p : boot.processors) {
      ASSERT_TRUE(p.msrsWritten.count(0x1A4)) << p.apicId;  // written back once, even unchanged
      EXPECT_EQ(p.msrsWritten.at(0x1A4), c.expected) << p.apicId;
    }
  }
}
