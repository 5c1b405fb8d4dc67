// The simulated foundation's failing services: `after` lets calls through
// first, `times` ends the failures again, and each entry counts only the
// calls that reach it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sim_fixture.h"

namespace {

// Whether each of `calls` pool allocations succeeded.
std::vector<bool> PoolCalls(const std::string& failures, int calls) {
  std::vector<bool> out;
  const auto machine = testing_support::OneProcessorMachine("0x206a7", R"("serviceFailures": )" + failures);
  testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
    const EFI_PEI_SERVICES** services = platform.Pei().ServicesPointer();
    for (int i = 0; i < calls; ++i) {
      void* buffer = nullptr;
      out.push_back((*services)->AllocatePool(services, 16, &buffer) == EFI_SUCCESS);
    }
  });
  return out;
}

TEST(ServiceFailures, AfterAndTimesSayWhichCallsFail) {
  struct Case {
    const char* failures;
    std::vector<bool> succeeded;
  };
  const Case cases[] = {
      {R"([{"service": "AllocatePool", "after": 2}])", {true, true, false, false, false}},
      {R"([{"service": "AllocatePool", "after": 2, "times": 1}])", {true, true, false, true, true}},
      {R"([{"service": "AllocatePool", "times": 2}])", {false, false, true, true, true}},
      {R"([{"service": "AllocatePool", "after": 1, "times": 0}])", {true, true, true, true, true}},
      // The second entry sees only the calls the first let through.
      {R"([{"service": "AllocatePool", "after": 1, "times": 1}, {"service": "AllocatePool", "after": 2, "times": 1}])",
       {true, false, true, false, true}},
      {R"([{"service": "AllocatePages", "times": 3}])", {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(PoolCalls(c.failures, 5), c.succeeded);
  }
}

}  // namespace
