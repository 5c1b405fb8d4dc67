/*
 * Decides which machine-check MSRs a described machine has, going by the value of MSR 0x179 alone.
 * One predicate names the registers concerned, another answers for a single index, and the layout
 * function walks the whole set, adding to or erasing from the map by that answer. The JSON reader
 * calls the same predicates afterwards to compare a description's own entries with the result.
 */
#include "sim/machine/machine_check_layout.h"

namespace sim {

namespace {

constexpr uint64_t kGlobalControlPresent = 1ull << 8;
constexpr uint64_t kControl2Present = 1ull << 10;
constexpr uint64_t kRecoverable = 1ull << 24;

}  // namespace

bool IsMachineCheckLayoutRegister(uint32_t index) {
  return index == kMachineCheckGlobalControl || index == kMachineCheckRecoveryControl ||
         (index >= kFirstBankRegister && index < kFirstBankRegister + 4 * kMaxMachineCheckBanks) ||
         (index >= kFirstBankControl2 && index < kFirstBankControl2 + kMaxMachineCheckBanks);
}

bool MachineCheckRegisterExists(uint64_t capability, uint32_t index) {
  const uint32_t banks = static_cast<uint32_t>(capability & 0xFF);
  if (index == kMachineCheckGlobalControl) return (capability & kGlobalControlPresent) != 0;
  if (index == kMachineCheckRecoveryControl) return (capability & kRecoverable) != 0;
  // Four consecutive MSRs belong to a bank, so the division gives the bank number. With 6 banks,
  // 0x417 is 23 / 4 = 5 and exists; 0x418 is 24 / 4 = 6 and does not.
  if (index >= kFirstBankRegister && index < kFirstBankRegister + 4 * kMaxMachineCheckBanks)
    return (index - kFirstBankRegister) / 4 < banks;
  if (index >= kFirstBankControl2 && index < kFirstBankControl2 + kMaxMachineCheckBanks)
    return (capability & kControl2Present) != 0 && index - kFirstBankControl2 < banks;
  return false;
}

std::optional<std::string> LayMachineCheckRegisters(std::map<uint32_t, MsrDescription>& msrs) {
  auto capabilityEntry = msrs.find(kMachineCheckCapability);
  const bool present = capabilityEntry != msrs.end();
  const uint64_t capability = present ? capabilityEntry->second.value : 0;
  const uint32_t banks = static_cast<uint32_t>(capability & 0xFF);
  // Checked before the first change, so a refusal leaves the map as it was.
  if (banks > kMaxMachineCheckBanks)
    return "bits 7:0 ask for " + std::to_string(banks) + " machine-check banks; the sim models at most " +
           std::to_string(kMaxMachineCheckBanks) + " (MSRs 0x400 to 0x47f)";
  auto lay = [&](uint32_t index) {
    if (present && MachineCheckRegisterExists(capability, index)) {
      msrs.try_emplace(index, MsrDescription{});
    } else {
      msrs.erase(index);
    }
  };
  lay(kMachineCheckGlobalControl);
  lay(kMachineCheckRecoveryControl);
  for (uint32_t i = 0; i < 4 * kMaxMachineCheckBanks; ++i) lay(kFirstBankRegister + i);
  for (uint32_t i = 0; i < kMaxMachineCheckBanks; ++i) lay(kFirstBankControl2 + i);
  return std::nullopt;
}

}  // namespace sim
