// The per-package range register pair: which base each processor takes, the
// writes in their order, and the pairs left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "smm/package_range_register.h"
#include "tests/support/sim_fixture.h"

namespace {

// Runs ProgramPackageRangeRegister on a simulated one-processor machine and compares the recorded
// MSR writes with an expected sequence. The processor number is an argument, so that one machine
// can stand in for a processor of either package. A programmed pair shows as three writes: base
// plus 6, the mask, and the mask again with bit 10. An empty list means the pair was left alone.
constexpr uint32_t kFirst = 0x1F600000, kSecond = 0x1F700000;

struct Write {
  uint32_t msr;
  uint64_t value;
  bool operator==(const Write&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Write& w) {
  return os << std::hex << "{0x" << w.msr << " = 0x" << w.value << "}";
}

std::vector<Write> WritesOf(sim::Platform& platform) {
  std::vector<Write> writes;
  // Only index and value are kept, so a refused write would look like any other here; the fault
  // check in the table test covers that.
  for (const auto& w : platform.MsrWrites()) writes.push_back({w.index, w.value});
  return writes;
}

}  // namespace

TEST(PackageRangeRegister, EachCoreTakesItsPackagesBaseAndLocksThePair) {
  struct Case {
    const char* what;
    const char* extra;     // topology and further MSRs
    const char* mtrrCap;
    const char* mask;      // MSR 0x1F5 at reset
    uint32_t cpuNumber;
    std::vector<Write> expected;
  };
  // 36 address bits: the mask's high half 0xF, its low half the 2-MB mask.
  const PACKAGE_RANGE_PARAMS params{0xFFFFFFFFFull, kFirst, kSecond};
  // The mask goes out first without bit 10 and then with it, so the lock closes only after base
  // and mask are in place.
  const std::vector<Write> first = {{0x1F4, kFirst + 6}, {0x1F5, 0xFFE00000ull | 0xFull << 32},
                                    {0x1F5, 0xFFE00400ull | 0xFull << 32}};
  const std::vector<Write> second = {{0x1F4, kSecond + 6}, {0x1F5, 0xFFE00000ull | 0xFull << 32},
                                     {0x1F5, 0xFFE00400ull | 0xFull << 32}};
  // The low half of MSR 0x35 counts the package's threads: 8 / 8 gives package 1 and the second
  // base, 8 / 16 gives package 0 and the first.
  const Case cases[] = {
      {"first package: a number below the package's 8 threads", R"("0x35": "0x40008")", "0x1d0a", "0", 7, first},
      {"second package: the number 8 of 8 threads a package", R"("0x35": "0x40008")", "0x1d0a", "0", 8, second},
      {"a package of 16 threads: 8 is in the first", R"("0x35": "0x80010")", "0x1d0a", "0", 8, first},
      {"no range pair (MSR 0xFE bit 12 clear)", R"("0x35": "0x40008")", "0xd0a", "0", 0, {}},
      {"already locked (bit 10)", R"("0x35": "0x40008")", "0x1d0a", "0x400", 0, {}},
      {"already valid (bit 11)", R"("0x35": "0x40008")", "0x1d0a", "0x800", 0, {}},
  };
  for (const Case& c : cases) {
    auto machine = testing_support::OneProcessorMachine(
        "0x206a7", std::string(R"("msrs": {)") + c.extra + R"(, "0xfe": ")" + c.mtrrCap + R"(", "0x1f4": "0", "0x1f5": ")" +
                       c.mask + "\"}");
    testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
      ProgramPackageRangeRegister(c.cpuNumber, PointerToU32(&params));
      EXPECT_EQ(WritesOf(platform), c.expected) << c.what;
      EXPECT_TRUE(platform.Msrs().Faults().empty()) << c.what;
    });
  }
}

// The second thread of a core leaves the pair to the first.
TEST(PackageRangeRegister, TheSecondThreadOfACoreWritesNothing) {
  const PACKAGE_RANGE_PARAMS params{0xFFFFFFFFFull, kFirst, kSecond};
  // MSR 0xFE has bit 12 set and 0x1F5 is 0, so none of the table's reasons for leaving the pair
  // alone applies here.
  auto machine = testing_support::OneProcessorMachine(
      "0x206a7", R"("topology": {"threadsPerCore": 2, "bsp": 1}, "msrs": {"0xfe": "0x1d0a", "0x1f4": "0", "0x1f5": "0"})");
  testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
    ProgramPackageRangeRegister(1, PointerToU32(&params));
    EXPECT_EQ(WritesOf(platform), std::vector<Write>{});
  });
}
