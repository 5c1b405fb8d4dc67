/*
 * Runs a module function on a simulated one-processor machine and expects the configured signature
 * back through a captured variable.
 */
#include <gtest/gtest.h>

#include "lib/cpu_queries.h"
#include "tests/support/sim_fixture.h"

TEST(SimFixture, RunsModuleCodeOnTheBootProcessor) {
  UINT32 signature = 0;
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine("0x206c2"),
                                      [&](sim::Platform&) { signature = GetProcessorSignature(); });
  EXPECT_EQ(signature, 0x206C2u);
}
