// 64-bit shifts and the memory copy, fill and compare of the 32-bit module.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/base_memory.h"
#include "tests/support/sim_fixture.h"

namespace {

// Runs the body on the boot processor of a simulated one-processor machine. The platform argument
// is dropped because these tests look only at memory and return values.
void OnBootProcessor(const std::function<void()>& body) {
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine(), [&](sim::Platform&) { body(); });
}

struct ShiftCase {
  uint64_t value;
  uint32_t count;
  uint64_t right;
  uint64_t left;
};

}  // namespace

TEST(Shift64, CountsFrom0To256GiveTheLogicalShiftAndOnlyTheLow8BitsOfCountCount) {
  // The results are written out because C++ leaves a shift of a 64-bit value by 64 or more
  // undefined. For count 31, the right shift joins the upper half doubled, 0x2468ACF0, with the
  // top bit of the lower half, giving 0x2468ACF1.
  const ShiftCase cases[] = {
      {0x123456789ABCDEF0ull, 0, 0x123456789ABCDEF0ull, 0x123456789ABCDEF0ull},
      {0x123456789ABCDEF0ull, 4, 0x0123456789ABCDEFull, 0x23456789ABCDEF00ull},
      {0x123456789ABCDEF0ull, 31, 0x2468ACF1ull, 0x4D5E6F7800000000ull},
      // 32 moves one half into the other and clears the vacated half.
      {0x123456789ABCDEF0ull, 32, 0x0000000012345678ull, 0x9ABCDEF000000000ull},
      {0xFFFFFFFFFFFFFFFFull, 32, 0x00000000FFFFFFFFull, 0xFFFFFFFF00000000ull},
      {0x8000000180000001ull, 33, 0x0000000040000000ull, 0x0000000200000000ull},
      // 63 leaves one bit.
      {0xFFFFFFFFFFFFFFFFull, 63, 1, 0x8000000000000000ull},
      {0x7FFFFFFFFFFFFFFEull, 63, 0, 0},
      // 64 and more give 0.
      {0xFFFFFFFFFFFFFFFFull, 64, 0, 0},
      {0xFFFFFFFFFFFFFFFFull, 100, 0, 0},
      {0xFFFFFFFFFFFFFFFFull, 255, 0, 0},
      // Only the low 8 bits of the count: 256 is 0, 260 is 4, 0x13F is 63.
      {0x123456789ABCDEF0ull, 256, 0x123456789ABCDEF0ull, 0x123456789ABCDEF0ull},
      {0x123456789ABCDEF0ull, 260, 0x0123456789ABCDEFull, 0x23456789ABCDEF00ull},
      {0xFFFFFFFFFFFFFFFFull, 0x13F, 1, 0x8000000000000000ull},
      {0xFFFFFFFFFFFFFFFFull, 0x140, 0, 0},
  };
  OnBootProcessor([&] {
    for (const ShiftCase& c : cases) {
      EXPECT_EQ(RShiftU64(c.value, c.count), c.right) << std::hex << c.value << " >> " << std::dec << c.count;
      EXPECT_EQ(LShiftU64(c.value, c.count), c.left) << std::hex << c.value << " << " << std::dec << c.count;
    }
  });
}

namespace {

// What CopyMem must leave: a byte-by-byte copy, backwards when the
// destination overlaps the tail of the source, forwards otherwise.
void ReferenceCopy(uint8_t* dst, const uint8_t* src, size_t length) {
  // Backwards is needed when dst lies inside the source, or the first writes would destroy bytes
  // still to be read. When src + length equals dst the ranges only touch, and either direction
  // gives the same result.
  if (src < dst && src + length >= dst) {
    // The test uses i before the decrement and the body sees it after, so i runs from length - 1
    // down to 0, and length 0 copies nothing.
    for (size_t i = length; i-- != 0;) dst[i] = src[i];
  } else {
    for (size_t i = 0; i < length; ++i) dst[i] = src[i];
  }
}

// The ranges start at 8 plus an offset. The furthest CopyMem case ends at 8 + 15 + 13 = 36, which
// leaves at least 8 bytes in front and 12 behind to reveal stray writes.
constexpr size_t kArena = 48;

// The fixed alignment makes the loop offsets decide the misalignment: the base is a multiple of
// 16, and the added 8 does not change an offset's remainder modulo 4.
struct alignas(16) Arena {
  uint8_t bytes[kArena];
};

void FillPattern(Arena& a) {
  // The last value is 0x40 + 47 * 3 = 205, so nothing wraps and all 48 bytes differ. A byte copied
  // from the wrong place therefore cannot look right.
  for (size_t i = 0; i < kArena; ++i) a.bytes[i] = static_cast<uint8_t>(0x40 + i * 3);
}

}  // namespace

TEST(CopyMem, EveryPlacementWithinOneBufferEqualsAByteCopyInTheSafeDirection) {
  // Source and destination at every pair of offsets 0..15 of one aligned
  // buffer: overlaps both ways at distances 1 to 15, equal and different
  // misalignments, lengths 0 to 13 around the 4-byte word paths.
  OnBootProcessor([] {
    // The loops make 16 * 16 * 14 = 3584 copies. All mismatches are counted, but only the first
    // ten are reported one by one.
    int failures = 0;
    for (size_t s = 0; s < 16; ++s) {
      for (size_t d = 0; d < 16; ++d) {
        for (size_t length = 0; length <= 13; ++length) {
          Arena actual, expected;
          FillPattern(actual);
          FillPattern(expected);
          CopyMem(actual.bytes + 8 + d, actual.bytes + 8 + s, length);
          ReferenceCopy(expected.bytes + 8 + d, expected.bytes + 8 + s, length);
          // The whole arena is compared, so a write outside the destination fails as well. The
          // memcmp must stay on the left of the &&, or the counter would also rise for good
          // copies.
          if (std::memcmp(actual.bytes, expected.bytes, kArena) != 0 && ++failures <= 10)
            ADD_FAILURE() << "source offset " << s << ", destination offset " << d << ", length " << length;
        }
      }
    }
    EXPECT_EQ(failures, 0);
  });
}

TEST(CopyMem, DestinationOneAboveSourceShiftsTheBytesUpByOne) {
  OnBootProcessor([] {
    Arena a;
    for (size_t i = 0; i < kArena; ++i) a.bytes[i] = static_cast<uint8_t>(i);
    // Source bytes 4 to 11 move to 5 to 12. A forward byte copy would read its own output and fill
    // the range with 4s. The closing 13 in the expected bytes shows that the copy stops in time.
    CopyMem(a.bytes + 5, a.bytes + 4, 8);
    const uint8_t expected[] = {0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 13};
    EXPECT_EQ(std::memcmp(a.bytes, expected, sizeof(expected)), 0);
  });
}

TEST(CopyMem, DestinationOneBelowSourceShiftsTheBytesDownByOne) {
  OnBootProcessor([] {
    Arena a;
    for (size_t i = 0; i < kArena; ++i) a.bytes[i] = static_cast<uint8_t>(i);
    // The mirror case: source bytes 4 to 11 move to 3 to 10. Copying backwards would spread the 11
    // over the range. Byte 11 keeps its value, hence the two 11s in a row.
    CopyMem(a.bytes + 3, a.bytes + 4, 8);
    const uint8_t expected[] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 11, 12};
    EXPECT_EQ(std::memcmp(a.bytes, expected, sizeof(expected)), 0);
  });
}

TEST(CopyMem, LongCopiesBetweenSeparateBuffersAtEveryAlignment) {
  OnBootProcessor([] {
    for (size_t s = 0; s < 4; ++s) {
      for (size_t d = 0; d < 4; ++d) {
        // 4 and 64 are whole numbers of 4-byte words; 5, 63 and 257 leave a remainder of 1 or 3
        // bytes.
        for (size_t length : {4u, 5u, 63u, 64u, 257u}) {
          // The 8 spare bytes hold the largest offset, 3, and at least 5 more behind the copy.
          // They keep 0xEE in dest, so a copy that writes too much is seen.
          std::vector<uint8_t> source(length + 8), dest(length + 8, 0xEE), expected(length + 8, 0xEE);
          for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
          CopyMem(dest.data() + d, source.data() + s, length);
          std::memcpy(expected.data() + d, source.data() + s, length);
          EXPECT_EQ(dest, expected) << "source offset " << s << ", destination offset " << d << ", length " << length;
        }
      }
    }
  });
}

TEST(SetMem, FillsExactlyTheRangeAtEveryAlignmentAndLength) {
  OnBootProcessor([] {
    // 0x80 and 0xFF have the top bit set, which would show a fill value wrongly sign-extended when
    // it is widened to a word.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x5C}, uint8_t{0x80}, uint8_t{0xFF}}) {
      for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; length <= 19; ++length) {
          Arena a;
          FillPattern(a);
          // The copy is taken before either fill, so the bytes around the range must still hold
          // the pattern afterwards.
          Arena expected = a;
          std::memset(expected.bytes + 8 + offset, value, length);
          SetMem(a.bytes + 8 + offset, length, value);
          EXPECT_EQ(std::memcmp(a.bytes, expected.bytes, kArena), 0)
              << "value " << int{value} << ", offset " << offset << ", length " << length;
        }
      }
    }
  });
}

TEST(CompareMem, AnswersTheSignedDifferenceOfTheFirstDifferingBytes) {
  struct Case {
    std::vector<uint8_t> first, second;
    size_t length;
    int32_t expected;
  };
  // The result is first minus second with both bytes read as signed: 0x80 against 0x01 is -128 - 1
  // = -129, and 0x7F against 0x80 is 127 + 128 = 255. Such values do not fit in 8 bits, so the
  // difference has to be taken in a wider type.
  const Case cases[] = {
      {{0x80}, {0x01}, 1, -129},  // 0x80 is -128 as a signed byte
      {{0x01}, {0x80}, 1, 129},
      {{0xFF}, {0x01}, 1, -2},
      {{0x7F}, {0x80}, 1, 255},
      {{0x10}, {0x0F}, 1, 1},
      {{1, 2, 3, 4}, {1, 2, 3, 4}, 4, 0},
      {{9, 9}, {1, 2}, 0, 0},  // Length 0 compares nothing
      {{1, 2, 0x80, 0x7F}, {1, 2, 0x01, 0x00}, 4, -129},  // the first difference decides
      {{1, 2, 3, 0x80}, {1, 2, 4, 0x01}, 4, -1},
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}, 4, 0},  // a difference past Length does not count
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}, 5, -1},
  };
  OnBootProcessor([&] {
    for (const Case& c : cases) {
      // The failure message reads the first byte, so a case needs at least one byte even when its
      // length is 0.
      EXPECT_EQ(CompareMem(c.first.data(), c.second.data(), c.length), c.expected)
          << "first byte " << int{c.first[0]} << ", length " << c.length;
    }
  });
}
