// The machine-check banks as whole boots leave them, on machines whose
// capabilities (MSR 0x179) the cases describe: every bank's status cleared
// and its control all ones, bank 8's second control register only where it
// exists, the global control and status registers only where the
// capabilities say, and every status cleared before any bank is enabled.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/common/hex.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/whole_boot.h"

using testing_support::BootOnce;
using testing_support::Machine;
using testing_support::WrittenMsr;

namespace {

using Expected = testing_support::ExpectedMsr;
using testing_support::kNotWritten;

constexpr uint64_t kAllOnes = ~uint64_t{0};

// Every register of banks 0 to count - 1 described, so that the machine has
// them whatever its family's own count: controls 0, each status holding an
// old error (valid, bit 63, with the bank number), address and misc 0.
std::string BankRegisters(uint32_t count, bool readOnly = false) {
  std::string out;
  const std::string flags = readOnly ? R"(, "readOnly": true)" : "";
  for (uint32_t bank = 0; bank < count; ++bank) {
    const uint32_t base = 0x400 + 4 * bank;
    out += "\"" + sim::Hex(base) + R"(": {"value": "0x0")" + flags + "}, ";
    out += "\"" + sim::Hex(base + 1) + R"(": {"value": ")" + sim::Hex(0x8000000000000000ull | bank) + "\"" + flags +
           "}, ";
    out += "\"" + sim::Hex(base + 2) + "\": \"0x0\", ";
    out += "\"" + sim::Hex(base + 3) + "\": \"0x0\", ";
  }
  return out;
}

struct BankCase {
  const char* name;
  const char* signature;
  uint64_t capabilities;   // MSR 0x179
  uint32_t describedBanks; // bank registers the machine describes
  std::string extraMsrs;   // further "msrs" entries, each followed by ", "
  const char* cpuid;       // the "cpuid" field
  uint32_t enabledBanks;   // banks set up: status 0, control all ones
  Expected secondControl8; // MSR 0x288
  Expected globalControl;  // MSR 0x17B
  Expected globalStatus;   // MSR 0x178
};

// Capabilities: bits 7:0 the bank count, bit 8 the global control register,
// bit 10 corrected-error interrupts (the second control registers 0x280 + i),
// bit 24 the global status bit 0 to clear.
TEST(MachineCheck, BanksAndGlobalRegistersFollowTheCapabilities) {
  const std::string second8 = R"("0x288": "0x5", )";
  const std::string globalStatus = R"("0x178": "0x7", )";
  const BankCase cases[] = {
      {"no banks", "0x206a7", 0xD00, 0, "", "[]", 0, kNotWritten, kAllOnes, kNotWritten},
      {"7 banks", "0x206a7", 0xC07, 7, "", "[]", 7, kNotWritten, kNotWritten, kNotWritten},
      // Bank 8 does not exist with 8 banks (0 to 7): nor does its register.
      {"8 banks", "0x206a7", 0xC08, 8, "", "[]", 8, kNotWritten, kNotWritten, kNotWritten},
      {"9 banks", "0x206a7", 0xC09, 9, "", "[]", 9, 0x0, kNotWritten, kNotWritten},
      {"9 banks without corrected-error interrupts", "0x206a7", 0x809, 9, "", "[]", 9, kNotWritten, kNotWritten,
       kNotWritten},
      {"32 banks with global control", "0x206e6", 0x1000D20, 32, "", "[]", 32, 0x0, kAllOnes,
       0x6},
      {"bit 24 clears only bit 0 of the global status", "0x206a7", 0x1000C09, 9, "", "[]", 9, 0x0,
       kNotWritten, 0x6},
      {"no machine-check architecture", "0x206a7", 0x1000D09, 9, "",
       R"([{"leaf": 1, "edx": "0xbfebbfff"}])", 0, kNotWritten, kNotWritten, kNotWritten},
      {"no machine-check exception on APIC ID 1", "0x206a7", 0x1000D09, 9, "",
       R"([{"leaf": 1, "edx": "0xbfebfb7f", "apicId": 1}])", 0, kNotWritten, kNotWritten, kNotWritten},
  };
  for (const BankCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The registers the capabilities give the machine, with values that show
    // whether they were written.
    std::string extra = c.extraMsrs;
    if ((c.capabilities & 0x100) != 0) extra += R"("0x17b": "0x0", )";
    if ((c.capabilities & (1u << 24)) != 0) extra += globalStatus;
    if ((c.capabilities & 0xFF) > 8 && (c.capabilities & 0x400) != 0) extra += second8;
    std::string msrs = "\"0x179\": \"" + sim::Hex(c.capabilities) + "\", " + BankRegisters(c.describedBanks) + extra;
    msrs.resize(msrs.size() - 2);  // the last ", "
    const testing_support::OneBoot run = BootOnce(Machine(std::string(R"("signature": ")") + c.signature +
                                                          R"(", "topology": {"threadsPerCore": 2}, "msrs": {)" + msrs +
                                                          R"(}, "cpuid": )" + c.cpuid));
    const sim::BootRecord& boot = run.boot();
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    ASSERT_EQ(boot.processors.size(), 2u);
    for (const sim::ProcessorRecord& p : boot.processors) {
      SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
      for (uint32_t bank = 0; bank < 32; ++bank) {
        SCOPED_TRACE("bank " + std::to_string(bank));
        const bool enabled = bank < c.enabledBanks;
        EXPECT_EQ(WrittenMsr(p, 0x400 + 4 * bank), enabled ? Expected{kAllOnes} : kNotWritten);
        EXPECT_EQ(WrittenMsr(p, 0x401 + 4 * bank), enabled ? Expected{0} : kNotWritten);
        EXPECT_EQ(WrittenMsr(p, 0x402 + 4 * bank), kNotWritten);
        EXPECT_EQ(WrittenMsr(p, 0x403 + 4 * bank), kNotWritten);
        if (bank != 8) {
          EXPECT_EQ(WrittenMsr(p, 0x280 + bank), kNotWritten);
        }
      }
      EXPECT_EQ(WrittenMsr(p, 0x288), c.secondControl8);
      EXPECT_EQ(WrittenMsr(p, 0x17B), c.globalControl);
      EXPECT_EQ(WrittenMsr(p, 0x178), c.globalStatus);
    }
  }
}

// The order of the writes, from the platform's log of every MSR write: on
// each processor every bank's status is cleared before any bank's control
// is enabled, and the global control comes between the two passes.
TEST(MachineCheck, EveryStatusIsClearedBeforeAnyBankIsEnabled) {
  constexpr uint32_t kBanks = 4;
  const testing_support::OneBoot run = BootOnce(
      Machine(R"("topology": {"threadsPerCore": 2}, "msrs": {"0x179": "0x104", )" + BankRegisters(kBanks) + R"("0x17b": "0x0"})"));
  const sim::BootRecord& boot = run.boot();
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  ASSERT_EQ(boot.processors.size(), 2u);
  for (uint32_t cpu = 0; cpu < 2; ++cpu) {
    SCOPED_TRACE("processor " + std::to_string(cpu));
    std::vector<uint32_t> order;
    for (const sim::MsrWriteRecord& w : boot.msrWrites) {
      if (w.cpu != cpu || !((w.index >= 0x400 && w.index < 0x400 + 4 * kBanks) || w.index == 0x17B)) continue;
      EXPECT_FALSE(w.refused) << sim::Hex(w.index);
      if (w.index != 0x17B) {
        EXPECT_EQ(w.value, (w.index & 1) != 0 ? 0 : kAllOnes) << sim::Hex(w.index);
      }
      order.push_back(w.index);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{0x401, 0x405, 0x409, 0x40D, 0x17B, 0x400, 0x404, 0x408, 0x40C}));
  }
}

}  // namespace
