// LoadCpuPolicy: reading the two setup variables into fresh pool buffers,
// every failure leaving no policy, and short stored variables reading zeros
// past their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "policy/cpu_policy.h"
#include "tests/support/sim_fixture.h"

namespace {

// Runs LoadCpuPolicy on a simulated boot processor and judges it by its status, by the pointer it
// hands back and by the service calls and allocations the platform recorded. Failures are injected
// through the machine's JSON, which makes a chosen service fail, shrinks the pool or changes the
// stored variables. The out pointer usually starts as this sentinel, which is neither null nor a
// real policy, so a test can tell a pointer that was set to null from one that was left alone.
CPU_POLICY* const kUntouched = reinterpret_cast<CPU_POLICY*>(0x0BAD0BAD);

// Counts the recorded calls of one service by exact name. The failure cases count on a refused
// call being recorded too.
size_t CountCalls(sim::Platform& platform, const std::string& service) {
  auto calls = platform.Pei().Calls();
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const sim::ServiceCallRecord& c) { return c.service == service; }));
}

}  // namespace

// Allocation order is part of what is checked: the policy first, then the Setup buffer, then the
// OCMR buffer.
TEST(LoadCpuPolicy, ReadsBothVariablesIntoThreeFreshPoolAllocations) {
  auto machine = testing_support::OneProcessorMachine();
  // The two variables get different byte patterns, starting 1, 4, 7 here and 2, 7, 12 below, so
  // swapped buffers or a shifted copy would fail the comparisons.
  for (size_t i = 0; i < machine.setup.bytes.size(); ++i) machine.setup.bytes[i] = static_cast<uint8_t>(i * 3 + 1);
  for (size_t i = 0; i < machine.ocmr.bytes.size(); ++i) machine.ocmr.bytes[i] = static_cast<uint8_t>(i * 5 + 2);
  testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
    CPU_POLICY* policy = kUntouched;
    ASSERT_EQ(LoadCpuPolicy(platform.Pei().ServicesPointer(), &policy), EFI_SUCCESS);
    ASSERT_NE(policy, nullptr);
    ASSERT_NE(policy, kUntouched);
    auto allocations = platform.Pei().Allocations();
    // An ASSERT, since the lines below index all three entries. Inside the lambda it returns from
    // the lambda only.
    ASSERT_EQ(allocations.size(), 3u);
    EXPECT_EQ(allocations[0].size, sizeof(CPU_POLICY));
    EXPECT_EQ(allocations[0].address, PointerToU32(policy));
    EXPECT_EQ(allocations[1].size, kSetupVariableSize);
    EXPECT_EQ(allocations[1].address, PointerToU32(policy->SetupBuffer));
    EXPECT_EQ(allocations[2].size, kOcmrVariableSize);
    EXPECT_EQ(allocations[2].address, PointerToU32(policy->OcmrBuffer));
    EXPECT_EQ(std::memcmp(policy->SetupBuffer, machine.setup.bytes.data(), kSetupVariableSize), 0);
    EXPECT_EQ(std::memcmp(policy->OcmrBuffer, machine.ocmr.bytes.data(), kOcmrVariableSize), 0);
    EXPECT_TRUE(platform.Pei().StatusCodes().empty()) << "the policy reports nothing itself";
  });
}

// The two call counts show where the load stopped: a step after the failing one would raise one of
// them.
TEST(LoadCpuPolicy, AnyFailingStepLeavesNoPolicyReturnsItsErrorAndStops) {
  struct Case {
    const char* what;
    std::string json;
    EFI_STATUS expected;
    // The refused call is included, so a pool that fails at once gives 1, not 0.
    size_t allocations;    // AllocatePool calls made
    size_t variableReads;  // GetVariable calls made
  };
  // Rows follow the order of the work: locate the variable PPI, allocate three buffers, read
  // Setup, read the OCMR settings. "after": n lets n calls succeed first, so 1 fails the Setup
  // buffer's allocation. The 256-byte pool holds the policy but not Setup's buffer; 2400 bytes
  // hold both but not the OCMR buffer as well. The oversized variables are one byte longer than
  // their buffers.
  const Case cases[] = {
      {"no variable PPI", R"("serviceFailures": [{"service": "LocatePpi", "ppi": "variable", "status": "0x8000000e"}])",
       EFI_NOT_FOUND, 0, 0},
      {"pool exhausted at the policy", R"("serviceFailures": [{"service": "AllocatePool", "after": 0}])",
       EFI_OUT_OF_RESOURCES, 1, 0},
      {"pool exhausted at the Setup buffer", R"("serviceFailures": [{"service": "AllocatePool", "after": 1}])",
       EFI_OUT_OF_RESOURCES, 2, 0},
      {"pool exhausted at the OCMR buffer", R"("serviceFailures": [{"service": "AllocatePool", "after": 2}])",
       EFI_OUT_OF_RESOURCES, 3, 0},
      {"a pool too small for the Setup buffer", R"("limits": {"poolBytes": 256})", EFI_OUT_OF_RESOURCES, 2, 0},
      {"a pool too small for the OCMR buffer", R"("limits": {"poolBytes": 2400})", EFI_OUT_OF_RESOURCES, 3, 0},
      {"Setup missing", R"("variables": {"Setup": null})", EFI_NOT_FOUND, 3, 1},
      {"OCMR settings missing (a readable Setup is discarded too)", R"("variables": {"VARSTORE_OCMR_SETTINGS_NAME": null})",
       EFI_NOT_FOUND, 3, 2},
      {"stored Setup larger than its buffer", R"("variables": {"Setup": {"size": "0x90e"}})", EFI_BUFFER_TOO_SMALL, 3, 1},
      {"stored OCMR settings larger than their buffer",
       R"("variables": {"VARSTORE_OCMR_SETTINGS_NAME": {"size": "0x53c"}})", EFI_BUFFER_TOO_SMALL, 3, 2},
      {"the variable service fails on the second read",
       R"("serviceFailures": [{"service": "GetVariable", "after": 1, "status": "0x80000007"}])", 0x80000007u, 3, 2},
  };
  for (const Case& c : cases) {
    auto machine = testing_support::OneProcessorMachine("0x206a7", c.json);
    testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
      // Started at the sentinel, so the null expected below has to be stored by LoadCpuPolicy
      // itself.
      CPU_POLICY* policy = kUntouched;
      EXPECT_EQ(LoadCpuPolicy(platform.Pei().ServicesPointer(), &policy), c.expected) << c.what;
      EXPECT_EQ(policy, nullptr) << c.what;
      EXPECT_EQ(CountCalls(platform, "AllocatePool"), c.allocations) << c.what;
      EXPECT_EQ(CountCalls(platform, "GetVariable"), c.variableReads) << c.what;
    });
  }
}

TEST(LoadCpuPolicy, AWarningFromTheVariableServiceCountsAsSuccess) {
  // A warning status (bit 31 clear) with nothing filled in: the policy is
  // made, and its fields read as the cleared buffers, not as pool leftovers.
  auto machine = testing_support::OneProcessorMachine(
      "0x206a7", R"("serviceFailures": [{"service": "GetVariable", "status": "0x00000004"}],
                    "variables": {"Setup": {"patches": {"0x3c": "07"}}})");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    CPU_POLICY* policy = nullptr;
    ASSERT_EQ(LoadCpuPolicy(platform.Pei().ServicesPointer(), &policy), EFI_SUCCESS);
    ASSERT_NE(policy, nullptr);
    // Setup holds 07 at offset 0x3c, but the call that returned the warning delivered no bytes, so
    // these getters see only what the buffers were cleared to.
    EXPECT_EQ(X2ApicAtHandoff(policy), 0);
    EXPECT_EQ(OcAltRatioSelect(policy), 0);
    EXPECT_EQ(OverclockingActive(policy), 0);
  });
}

TEST(LoadCpuPolicy, FieldsPastTheEndOfAShortStoredVariableReadZero) {
  // 0x30 bytes of Setup and 1 byte of the OCMR settings are stored.
  auto machine = testing_support::OneProcessorMachine(
      "0x206a7", R"("variables": {"Setup": {"bytes": ")" + std::string(0x30 * 2, '1') +
                     R"("}, "VARSTORE_OCMR_SETTINGS_NAME": {"bytes": "01"}})");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    const EFI_PEI_SERVICES** services = platform.Pei().ServicesPointer();
    // What a fresh pool buffer holds before anything writes it.
    void* fresh = nullptr;
    // Takes a buffer of Setup's size first to show that the simulated pool hands out memory filled
    // with 0xA5. Without that proof, the zeros checked further down could come from the pool and
    // not from LoadCpuPolicy.
    ASSERT_EQ((*services)->AllocatePool(services, kSetupVariableSize, &fresh), EFI_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t*>(fresh)[0x75], 0xA5);

    CPU_POLICY* policy = nullptr;
    ASSERT_EQ(LoadCpuPolicy(services, &policy), EFI_SUCCESS);
    ASSERT_NE(policy, nullptr);
    // The 0x60 digits '1' decode to 0x30 bytes of 0x11, so a field inside the stored part reads
    // 0x11.
    EXPECT_EQ(ExecuteDisableEnable(policy), 0x11) << "a stored field";
    // Past the stored end: zeros.
    EXPECT_EQ(VirtualizationEnable(policy), 0);
    EXPECT_EQ(X2ApicAtHandoff(policy), 0);
    EXPECT_EQ(InitialRatioCapA(policy), 0);
    EXPECT_EQ(TurboRatioMode(policy), 1) << "OcControlWord 0x0001 makes overclocking active";
    EXPECT_EQ(OcAltRatioSelect(policy), 0);
    EXPECT_EQ(PackageCStateLimit(policy), 0) << "PowerMgmtMode reads 0";
    EXPECT_EQ(Plane1CurrentLimit(policy), 0);
    // Sweeps the whole tail, not just the offsets the getters use. ASSERT stops at the first bad
    // byte, which keeps one mistake from printing thousands of failures.
    for (uint32_t i = 0x30; i < kSetupVariableSize; ++i) ASSERT_EQ(policy->SetupBuffer[i], 0) << "Setup offset " << i;
    EXPECT_EQ(policy->OcmrBuffer[0], 1);
    for (uint32_t i = 1; i < kOcmrVariableSize; ++i) ASSERT_EQ(policy->OcmrBuffer[i], 0) << "OCMR offset " << i;
  });
}
