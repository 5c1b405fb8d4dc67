// Which machine-check registers a machine has follows from one register:
// MSR 0x179, the machine-check capabilities. Bits 7:0 count the banks (each
// bank i has MSRs 0x400 + 4i to 0x403 + 4i), bit 8 promises the global
// control register 0x17B, bit 10 a second control register 0x280 + i per
// bank, bit 24 (recoverable machine checks) MSR 0x178.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/machine/machine_description.h"

namespace sim {

// MSRs 0x400 to 0x47F: the sim models at most 32 banks.
constexpr uint32_t kMaxMachineCheckBanks = 32;
constexpr uint32_t kMachineCheckCapability = 0x179;
constexpr uint32_t kMachineCheckGlobalControl = 0x17B;
constexpr uint32_t kMachineCheckRecoveryControl = 0x178;
constexpr uint32_t kFirstBankRegister = 0x400;
constexpr uint32_t kFirstBankControl2 = 0x280;

// True for the registers whose existence MSR 0x179 decides.
bool IsMachineCheckLayoutRegister(uint32_t index);

// Whether `index` exists on a machine whose MSR 0x179 reads `capability`.
bool MachineCheckRegisterExists(uint64_t capability, uint32_t index);

// Lays out the registers MSR 0x179 of `msrs` promises and removes those it
// does not (every such register, if `msrs` lacks 0x179). A register that
// stays keeps its description; one that appears is thread scope, writable,
// 0 at reset. Returns why the capability cannot be modelled (more banks than
// kMaxMachineCheckBanks), leaving `msrs` unchanged; nullopt when laid out.
std::optional<std::string> LayMachineCheckRegisters(std::map<uint32_t, MsrDescription>& msrs);

}  // namespace sim
