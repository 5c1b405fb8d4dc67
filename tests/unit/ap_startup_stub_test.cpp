// The AP start-up stub: its exact bytes, and what a processor does running them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arch/ap_entry.h"
#include "mp/mp_context.h"
#include "sim/cpu/real_mode_interpreter.h"

namespace {

// Offset, bytes: the layout the wake-up relies on.
struct Piece {
  uint32_t offset;
  std::vector<uint8_t> bytes;
  const char* what;
};

// The pieces follow one another without gaps except at 0x2C to 0x2F. Those four bytes are the far
// jump's target, which is filled in before the stub runs, so the layout check leaves them out. The
// last piece ends at 0x32.
const Piece kLayout[] = {
    {0x00, {0xF0, 0x66, 0x67, 0xFF, 0x05, 0x10, 0x00, 0x00, 0x00}, "lock inc dword [0x10]"},
    {0x09, {0xF0, 0x66, 0x67, 0xFF, 0x05, 0x14, 0x00, 0x00, 0x00}, "lock inc dword [0x14]"},
    {0x12, {0xDB, 0xE3}, "fninit"},
    {0x14, {0x66, 0x85, 0xC0, 0x74, 0x03, 0x0F, 0x6E, 0xC0}, "test eax, eax; jz; movd mm0, eax"},
    {0x1C, {0x66, 0x0F, 0x01, 0x16, 0x00, 0x00}, "lgdt [0x0] with a 32-bit base"},
    {0x22, {0x0F, 0x20, 0xC0, 0x0C, 0x01, 0x0F, 0x22, 0xC0}, "set CR0.PE"},
    {0x2A, {0x66, 0xEA}, "far jump, 32-bit offset"},
    {0x30, {0x10, 0x00}, "selector 0x10"},
};

// Low memory for the interpreter: the mailbox at 0 and the stub at 0x1000.
struct LowMemory {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x2000, 0);
  // The callbacks hold a pointer to this object, so it must stay alive and in place for as long as
  // the returned machine is used.
  sim::RealModeMachine Machine() {
    sim::RealModeMachine m;
    // An access beyond the 0x2000 bytes returns false and leaves the memory untouched.
    m.read = [this](uint32_t a, void* out, uint32_t n) {
      if (a + n > bytes.size()) return false;
      std::memcpy(out, &bytes[a], n);
      return true;
    };
    m.write = [this](uint32_t a, const void* in, uint32_t n) {
      if (a + n > bytes.size()) return false;
      std::memcpy(&bytes[a], in, n);
      return true;
    };
    // A plain read, add and write is enough because a single interpreter uses this memory. The
    // cast makes a negative delta wrap as on the processor: -1 adds 0xFFFFFFFF.
    m.lockedAdd32 = [this](uint32_t a, int32_t d) {
      if (a + 4 > bytes.size()) return false;
      uint32_t v;
      std::memcpy(&v, &bytes[a], 4);
      v += static_cast<uint32_t>(d);
      std::memcpy(&bytes[a], &v, 4);
      return true;
    };
    return m;
  }
  uint32_t Word(uint32_t a) const {
    uint32_t v;
    std::memcpy(&v, &bytes[a], 4);
    return v;
  }
};

}  // namespace

TEST(ApStartupStub, HasExactlyTheLaidOutBytesWithItsSizeBehind) {
  EXPECT_EQ(ApStartupStubSize(), kStartupStubSize);
  // The size symbol must sit directly behind the last stub byte, since its address marks the end
  // of the code.
  EXPECT_EQ(MpApStartupStubSize, MpApStartupStub + kStartupStubSize);
  for (const Piece& p : kLayout)
    EXPECT_EQ(std::vector<uint8_t>(MpApStartupStub + p.offset, MpApStartupStub + p.offset + p.bytes.size()), p.bytes)
        << p.what << " at 0x" << std::hex << p.offset;
  EXPECT_EQ(kStartupStubJumpOffset, 0x2Cu);
}

TEST(ApStartupStub, RunsToTheFarJumpCountingItselfAndKeepingAFailedBist) {
  for (uint32_t bist : {0u, 0x0000BAD1u}) {
    LowMemory mem;
    // The limit 0x17 covers three 8-byte descriptors and the base is 0x12342000. Selector 0x10
    // names the third, at bytes 0x10 to 0x17, so it just fits.
    const uint8_t gdtr[6] = {0x17, 0x00, 0x00, 0x20, 0x34, 0x12};
    std::memcpy(&mem.bytes[0], gdtr, 6);
    std::memcpy(&mem.bytes[0x1000], MpApStartupStub, kStartupStubSize);
    const uint32_t entry = 0x00C0FFEE;
    // The entry address goes into the copy at 0x102C, after the stub has been copied; in the other
    // order the copy would overwrite it.
    std::memcpy(&mem.bytes[0x1000 + kStartupStubJumpOffset], &entry, 4);

    sim::RealModeState state;
    state.eax = bist;
    // PE, bit 0, is clear at the start, so finding it set afterwards proves the stub's own write.
    state.cr0 = 0x60000010;
    // A marker value: with EAX 0 the jz skips the three bytes of the movd, and 0x1111 must
    // survive. With 0xBAD1 the movd replaces it.
    state.mm0 = 0x1111;
    state.csBase = 0x1000;
    sim::RealModeExit exit = sim::RunRealMode(state, mem.Machine());
    ASSERT_TRUE(exit.ok) << exit.error;
    EXPECT_EQ(exit.selector, 0x10);
    EXPECT_EQ(exit.offset, entry);
    EXPECT_EQ(mem.Word(0x10), 1u);  // StartedCount
    EXPECT_EQ(mem.Word(0x14), 1u);  // InFlightCount
    EXPECT_EQ(state.cr0 & 1, 1u);
    EXPECT_EQ(std::memcmp(state.gdtr.data(), gdtr, 6), 0);
    EXPECT_EQ(state.mm0, bist != 0 ? bist : 0x1111u) << "MM0 keeps only a failed BIST";
    EXPECT_TRUE(state.x87Initialized);
  }
}

TEST(RealModeInterpreter, RefusesInstructionsItDoesNotKnow) {
  struct Case {
    std::vector<uint8_t> code;
    const char* expect;
  };
  // Each program must stop with an error naming the cause. The jump to itself is refused at its
  // opcode, so the test cannot hang. In FF 0E the middle three bits of the second byte are 1,
  // which selects dec; inc would be 0.
  const Case cases[] = {
      {{0x90}, "instruction 0x90"},                         // nop is not part of any stub
      {{0xF0, 0x90}, "LOCK prefix"},                        // lock on something else
      {{0xFF, 0x0E, 0x10, 0x00}, "FF /1"},                  // dec, not inc
      {{0x66, 0xEA, 0, 0, 0, 0, 0x10, 0}, "CR0.PE clear"},  // far jump still in real mode
      {{0xEB, 0xFE}, "instruction 0xeb"},                   // a jump back to itself
  };
  for (const Case& c : cases) {
    LowMemory mem;
    std::memcpy(&mem.bytes[0x1000], c.code.data(), c.code.size());
    // Memory and registers are new for each case, so nothing carries over from the program before.
    sim::RealModeState state;
    state.csBase = 0x1000;
    sim::RealModeExit exit = sim::RunRealMode(state, mem.Machine());
    EXPECT_FALSE(exit.ok);
    EXPECT_NE(exit.error.find(c.expect), std::string::npos) << exit.error;
  }
}
