// Fuzz target of the setup variables: arbitrary bytes of any length as
// "Setup" and "VARSTORE_OCMR_SETTINGS_NAME", read through LoadCpuPolicy from
// a read-only variable PPI that answers as a real one does (buffer-too-small
// with the size needed for a variable longer than the buffer), then every
// accessor of the policy. The policy's buffers are pool blocks of exactly
// their size, so AddressSanitizer stops an accessor that reads past one.
// The entry's own copy of "Setup" (CopySetupVariable) reads the same bytes.
//
// Input: flags (1 byte: bit 0 "Setup" stored, bit 1 the OCMR variable stored,
// bit 2 no variable PPI, bit 3 the PPI located but null, bits 5:4 the pool
// allocation that fails, 0 for none), the maximum non-turbo ratio (1 byte,
// MSR 0xCE bits 15:8), the length of "Setup" (2 bytes, taken modulo what is
// left), then the bytes of "Setup" and of the OCMR variable.
#include <cstdint>
#include <cstring>

#include "entry/entry_steps.h"
#include "lib/msr_index.h"
#include "platform/module_guids.h"
#include "policy/cpu_policy.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/fuzz/support/fuzz_machine.h"
#include "tests/fuzz/support/fuzz_pei.h"
#include "tests/fuzz/support/fuzz_variables.h"

namespace {

// Every accessor; the values only need to be computed, but are folded so
// that the calls cannot be dropped.
uint32_t CallEveryAccessor(const CPU_POLICY* p) {
  uint32_t sum = 0;
  uint32_t number = 0x5A5A5A5A;
  if (PolicySelectsBsp(p, &number) != kFalse || number != 0x5A5A5A5A) fuzz::Fail("the policy named a BSP");
  sum += ExecuteDisableEnable(p) + VirtualizationEnable(p) + HwPrefetcherEnable(p) + AdjacentLinePrefetchEnable(p);
  sum += DataPrefetcherEnable(p) + Prefetcher6Enable(p) + X2ApicAtHandoff(p) + ThermalMonitorEnable(p);
  sum += InitialRatioCapA(p) + InitialRatioCapB(p) + TurboPowerLimitWatts(p) + TurboCurrentLimitAmps(p);
  sum += TurboRatioLimit1(p) + TurboRatioLimit2(p) + TurboRatioLimit3(p) + TurboRatioLimit4(p);
  sum += TurboRatioLimit5(p) + TurboRatioLimit6(p) + TurboRatioLimit7(p) + TurboRatioLimit8(p);
  sum += FlexControlLowByte(p) + PackagePowerLimit1Window(p) + UncoreRatioOverride(p) + Plane0PowerLimitEnable(p);
  sum += PackagePowerLimit2Enable(p) + Plane0PowerLimit(p) + Plane0PowerLimitWindow(p) + Plane1CurrentLimit(p);
  sum += OcAltRatioSelect(p) + OverclockingActive(p) + TurboRatioMode(p) + FlexRatio(p) + EnhancedC1Enable(p);
  sum += PackageCStateLimit(p) + TurboEnable(p) + PStateCoordination(p) + EnergyPerfBias(p);
  sum += PackagePowerLimit1(p) + PackagePowerLimit2(p) + Plane0CurrentLimit(p);
  return sum;
}

// A buffer the module filled holds the stored variable, then zeros.
void CheckBuffer(const uint8_t* buffer, uint32_t size, const uint8_t* stored, size_t storedSize, bool present) {
  const size_t copied = present ? storedSize : 0;
  if (copied > size) fuzz::Fail("a policy from a variable longer than its buffer", static_cast<uint32_t>(storedSize));
  if (copied != 0 && std::memcmp(buffer, stored, copied) != 0) fuzz::Fail("the policy does not hold the variable");
  for (size_t i = copied; i < size; ++i)
    if (buffer[i] != 0) fuzz::Fail("the policy holds pool contents past the variable", static_cast<uint32_t>(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const uint8_t maxNonTurbo = in.U8();
  size_t setupSize = in.U16() % (in.Left() + 1);
  const uint8_t* setup = in.Bytes(setupSize);
  size_t ocmrSize = in.Left();
  const uint8_t* ocmr = in.Bytes(ocmrSize);
  const bool setupStored = (flags & 1) != 0;
  const bool ocmrStored = (flags & 2) != 0;

  fuzz::ResetMachine();
  fuzz::SetMsr(MSR_PLATFORM_INFO, static_cast<uint64_t>(maxNonTurbo) << 8);
  const EFI_PEI_SERVICES** services = fuzz::ResetPei();
  fuzz::Pei& pei = fuzz::ThePei();
  pei.failPoolFrom = (flags >> 4) & 3;
  fuzz::ResetVariables();
  if (setupStored) fuzz::StoreVariable(kSetupVariableName, &gSetupVariableGuid, setup, setupSize);
  if (ocmrStored) fuzz::StoreVariable(kOcmrSettingsVariableName, &gOcmrSettingsVariableGuid, ocmr, ocmrSize);
  if ((flags & 4) == 0)
    pei.ppis.push_back({&gPeiReadOnlyVariablePpiGuid, (flags & 8) != 0 ? nullptr : fuzz::VariablePpi()});

  CPU_POLICY* policy = reinterpret_cast<CPU_POLICY*>(0x1);
  const EFI_STATUS status = LoadCpuPolicy(services, &policy);
  if (EfiError(status) != (policy == nullptr)) fuzz::Fail("LoadCpuPolicy's status and policy disagree", status);
  if (policy != nullptr) {
    CheckBuffer(policy->SetupBuffer, kSetupVariableSize, setup, setupSize, setupStored);
    CheckBuffer(policy->OcmrBuffer, kOcmrVariableSize, ocmr, ocmrSize, ocmrStored);
  }
  // The entry's copy: whatever could be read, zeros otherwise (a variable
  // longer than the copy is not read at all).
  const EFI_PEI_READ_ONLY_VARIABLE_PPI* ppi = (flags & 0xC) == 0 ? fuzz::VariablePpi() : nullptr;
  const bool poolFails = pei.failPoolFrom != 0 && pei.poolCalls + 1 >= pei.failPoolFrom;
  const UINT8* copy = CopySetupVariable(services, ppi);
  if ((copy == nullptr) != poolFails) fuzz::Fail("the Setup copy and the pool disagree");
  if (copy != nullptr) {
    const bool read = ppi != nullptr && setupStored && setupSize <= kSetupVariableSize;
    CheckBuffer(copy, kSetupVariableSize, setup, setupSize, read);
  }
  // Without the variables the module runs on the accessors' defaults.
  volatile uint32_t sink = CallEveryAccessor(policy) + CallEveryAccessor(nullptr);
  (void)sink;
  fuzz::ReleasePei();
  return 0;
}
