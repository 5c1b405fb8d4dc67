// Walking the HOB list for the next HOB of a type.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/hob_list.h"
#include "tests/support/sim_fixture.h"

namespace {

void OnBootProcessor(const std::function<void()>& body) {
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine(), [&](sim::Platform&) { body(); });
}

// A HOB list laid out in an 8-byte aligned buffer: (type, length) per HOB,
// each HOB's bytes after the header filled with its index.
class HobList {
 public:
  struct Entry {
    uint16_t type;
    uint16_t length;
  };
  explicit HobList(std::initializer_list<Entry> entries) : storage_(512) {
    uint8_t* p = Base();
    for (const Entry& e : entries) {
      starts_.push_back(p);
      EFI_HOB_GENERIC_HEADER h{e.type, e.length, 0};
      std::memcpy(p, &h, sizeof(h));
      for (uint16_t i = sizeof(h); i < e.length; ++i) p[i] = static_cast<uint8_t>(starts_.size());
      // A zero-length HOB still takes room for its header here, so that the
      // entries after it exist in memory (a broken list, as it would be found).
      p += e.length != 0 ? e.length : sizeof(h);
    }
  }
  void* At(size_t index) { return starts_.at(index); }

 private:
  uint8_t* Base() {
    auto address = reinterpret_cast<uintptr_t>(storage_.data());
    return storage_.data() + ((8 - (address & 7)) & 7);
  }
  std::vector<uint8_t> storage_;
  std::vector<uint8_t*> starts_;
};

}  // namespace

TEST(GetNextHobByType, FindsTheNextHobOfTheTypeAfterTheOneGiven) {
  OnBootProcessor([] {
    HobList list({{1, 56}, {4, 24}, {6, 16}, {4, 32}, {6, 16}, {0xFFFF, 8}});
    void* hob = list.At(0);
    EXPECT_EQ(GetNextHobByType(6, &hob), EFI_SUCCESS);
    EXPECT_EQ(hob, list.At(2));
    // Starting at a match finds the one after it, never the same HOB.
    EXPECT_EQ(GetNextHobByType(6, &hob), EFI_SUCCESS);
    EXPECT_EQ(hob, list.At(4));
    EXPECT_EQ(GetNextHobByType(6, &hob), EFI_NOT_FOUND);
    EXPECT_EQ(hob, list.At(4)) << "a failed search leaves the pointer alone";

    hob = list.At(1);
    EXPECT_EQ(GetNextHobByType(4, &hob), EFI_SUCCESS);
    EXPECT_EQ(hob, list.At(3));
  });
}

TEST(GetNextHobByType, TheFirstHobBeingTheOnlyMatchIsNotFound) {
  OnBootProcessor([] {
    HobList list({{6, 16}, {1, 56}, {4, 24}, {0xFFFF, 8}});
    void* hob = list.At(0);
    EXPECT_EQ(GetNextHobByType(6, &hob), EFI_NOT_FOUND);
    EXPECT_EQ(hob, list.At(0));
  });
}

TEST(GetNextHobByType, AListThatEndsFirstOrAnEndHobToStartFromIsNotFound) {
  OnBootProcessor([] {
    HobList list({{1, 56}, {4, 24}, {0xFFFF, 8}, {6, 16}});  // a type-6 HOB only after the end
    void* hob = list.At(0);
    EXPECT_EQ(GetNextHobByType(6, &hob), EFI_NOT_FOUND);
    hob = list.At(2);
    EXPECT_EQ(GetNextHobByType(6, &hob), EFI_NOT_FOUND);
    EXPECT_EQ(hob, list.At(2));
  });
}

TEST(GetNextHobByType, ANullHobInOutIsAnInvalidParameter) {
  OnBootProcessor([] { EXPECT_EQ(GetNextHobByType(6, nullptr), EFI_INVALID_PARAMETER); });
}

TEST(GetNextHobByType, AZeroLengthHobEndsTheWalkOfABrokenList) {
  OnBootProcessor([] {
    // Without the guard the walk would stay on the zero-length HOB for ever.
    HobList list({{1, 56}, {4, 0}, {6, 16}, {0xFFFF, 8}});
    void* hob = list.At(0);
    EXPECT_EQ(GetNextHobByType(6, &hob), EFI_NOT_FOUND);
    EXPECT_EQ(hob, list.At(0));
    hob = list.At(1);
    EXPECT_EQ(GetNextHobByType(6, &hob), EFI_NOT_FOUND);
    // A zero-length HOB of the wanted type is still found: it is reached
    // before its length matters.
    HobList matching({{1, 56}, {6, 0}, {0xFFFF, 8}});
    hob = matching.At(0);
    EXPECT_EQ(GetNextHobByType(6, &hob), EFI_SUCCESS);
    EXPECT_EQ(hob, matching.At(1));
  });
}

TEST(GetNextHobByType, FindsTheCpuHobInTheFoundationsList) {
  auto machine = testing_support::OneProcessorMachine("0x206a7", R"("cpuHob": {"sizeOfMemorySpace": 39})");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    const EFI_PEI_SERVICES** services = platform.Pei().ServicesPointer();
    void* hob = nullptr;
    ASSERT_EQ((*services)->GetHobList(services, &hob), EFI_SUCCESS);
    void* start = hob;
    ASSERT_EQ(GetNextHobByType(EFI_HOB_TYPE_CPU, &hob), EFI_SUCCESS);
    EXPECT_NE(hob, start);
    EXPECT_EQ(static_cast<EFI_HOB_CPU*>(hob)->SizeOfMemorySpace, 39);
    EXPECT_EQ(GetNextHobByType(EFI_HOB_TYPE_CPU, &hob), EFI_NOT_FOUND);
  });
}

TEST(GetNextHobByType, AWalkFromTheHandOffTableReadsNothingPastTheEndHob) {
  OnBootProcessor([] {
    // Hand-off table, a GUID HOB whose length runs 64 bytes past the end
    // HOB, the end HOB, then a CPU HOB that is not the list's.
    alignas(8) uint8_t bytes[56 + 24 + 8 + 16] = {};
    auto put = [&](size_t at, uint16_t type, uint16_t length) {
      EFI_HOB_GENERIC_HEADER h{type, length, 0};
      std::memcpy(bytes + at, &h, sizeof(h));
    };
    put(0, EFI_HOB_TYPE_HANDOFF, 56);
    const uint64_t end = reinterpret_cast<uintptr_t>(bytes + 80);
    std::memcpy(bytes + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end, sizeof(end));
    put(56, EFI_HOB_TYPE_GUID_EXTENSION, 24 + 64);
    put(80, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
    put(88, EFI_HOB_TYPE_CPU, 16);
    void* hob = bytes;
    EXPECT_EQ(GetNextHobByType(EFI_HOB_TYPE_CPU, &hob), EFI_NOT_FOUND);
    // A CPU HOB whose own length reaches past the end HOB is not found either.
    put(56, EFI_HOB_TYPE_CPU, 32);
    EXPECT_EQ(GetNextHobByType(EFI_HOB_TYPE_CPU, &hob), EFI_NOT_FOUND);
    // Whole HOBs are found as before.
    put(56, EFI_HOB_TYPE_CPU, 24);
    EXPECT_EQ(GetNextHobByType(EFI_HOB_TYPE_CPU, &hob), EFI_SUCCESS);
    EXPECT_EQ(hob, bytes + 56);
  });
}
