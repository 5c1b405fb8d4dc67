// The interpreter of SMM entry code on its own: the instruction forms it
// knows do what the processor does, and what it does not know, memory that
// nothing backs, an MSR access that raises #GP and a handler that never
// reaches RSM each end it with a diagnosis.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/cpu/smm_code_interpreter.h"

namespace {

// Code goes 0x8000 above the CS base, so the first instruction of a case is at linear 0x18000 and
// the expected fault addresses count from there.
constexpr uint32_t kCsBase = 0x10000;  // code at kCsBase + 0x8000
// Backs the whole 64 KB above kCsBase, 0x10000 to 0x1FFFF, and the 64 KB below it that the cases
// with flat DS write to. An access reaching past 0x20000 is refused.
constexpr uint32_t kMemorySize = 0x20000;

// One run's memory, registers and MSR log. Tests build a fresh one per case, because memory,
// registers and counters carry over from one Run to the next and the expected values count on
// zeroed memory.
struct Bench {
  std::vector<uint8_t> memory = std::vector<uint8_t>(kMemorySize, 0);
  std::vector<std::pair<uint32_t, uint64_t>> msrWrites;
  // No test writes MSR 0xFFFFFFFF, so by default each WRMSR is accepted. A test sets an index here
  // to have that one refused.
  uint32_t refusedMsr = 0xFFFFFFFF;
  uint32_t progressCalls = 0;
  sim::SmmRegisters registers;

  sim::SmmCodeExit Run(const std::vector<uint8_t>& code, uint64_t maxInstructions = 1000) {
    // The copy has no bound of its own: code may be at most 0x8000 bytes, the space from 0x18000
    // to the end of memory.
    std::memcpy(memory.data() + kCsBase + 0x8000, code.data(), code.size());
    registers.csBase = kCsBase;
    // Selector and base must agree as in real mode: 0x1000 for base 0x10000.
    registers.cs = kCsBase >> 4;
    sim::SmmCodeMachine machine;
    machine.read = [this](uint32_t address, void* bytes, uint32_t length) {
      // The sum is taken in 64 bits because in 32 bits an access near 4 GB would wrap, 0xFFFFFFFE
      // + 4 giving 2, and pass as backed.
      if (uint64_t{address} + length > memory.size()) return false;
      std::memcpy(bytes, memory.data() + address, length);
      return true;
    };
    machine.write = [this](uint32_t address, const void* bytes, uint32_t length) {
      if (uint64_t{address} + length > memory.size()) return false;
      std::memcpy(memory.data() + address, bytes, length);
      return true;
    };
    machine.wrmsr = [this](uint32_t index, uint64_t value) {
      // Returning false stands for #GP, and the refused write is not logged.
      if (index == refusedMsr) return false;
      msrWrites.emplace_back(index, value);
      return true;
    };
    // The value depends on the index, so a test can tell the halves apart: MSR 0x1F2 reads as EDX
    // 0x1F2 and EAX 0x55.
    machine.rdmsr = [](uint32_t index, uint64_t* value) {
      *value = uint64_t{index} << 32 | 0x55;
      return true;
    };
    machine.progress = [this] { ++progressCalls; };
    return sim::RunSmmCode(registers, machine, maxInstructions);
  }
  uint32_t Word32(uint32_t address) const {
    uint32_t v;
    std::memcpy(&v, memory.data() + address, 4);
    return v;
  }
};

const std::vector<uint8_t> kRsm = {0x0F, 0xAA};

// The left side is taken by value, so appending kRsm leaves the case table's code unchanged.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The order is the processor's register encoding, not alphabetical, because these index
// registers.gpr.
enum { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };

// Each case ends in RSM and leaves one register or one dword of memory.
TEST(SmmCodeInterpreter, InstructionFormsDoWhatTheProcessorDoes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    int reg;           // -1: look at memory
    uint32_t address;  // when reg is -1
    uint32_t expected;
  };
  // Code starts with 16-bit operands and addresses; prefix 0x66 makes the operand 32-bit and 0x67
  // the address. Skipping cases expect 0, the register's starting value, since the skipped mov
  // would have changed it. In the stosd case, rel8 0xFA goes back 6 bytes to the stosd, and the
  // fourth store lands at 0x3000 + 3 * 4 = 0x300C. The moffs case stores one byte at CS:0x808F,
  // read back as the top byte of the dword at 0x808C.
  const Case cases[] = {
      {"mov ax, imm16 keeps the high half", {0x66, 0xB8, 0x78, 0x56, 0x34, 0x12, 0xB8, 0xCD, 0xAB}, EAX, 0, 0x1234ABCD},
      {"mov ah, imm8", {0xB4, 0x7F}, EAX, 0, 0x7F00},
      {"mov [cs:bx], eax stores CS-relative", {0x66, 0xB8, 4, 3, 2, 1, 0xBB, 0x10, 0x00, 0x66, 0x2E, 0x89, 0x07},
       -1, kCsBase + 0x10, 0x01020304},
      {"mov [bx+si+disp8], ax with flat DS", {0xB8, 0x22, 0x11, 0xBB, 0x00, 0x01, 0xBE, 0x20, 0x00, 0x89, 0x40, 0x04},
       -1, 0x124, 0x1122},
      {"16-bit addresses wrap at 64 KB", {0xB8, 0x33, 0x44, 0xBB, 0xFF, 0xFF, 0x89, 0x47, 0x02}, -1, 0x1, 0x4433},
      {"mov [eax+disp32], ebx", {0x66, 0xB8, 0, 0x10, 0, 0, 0x66, 0xBB, 9, 0, 0, 0, 0x67, 0x66, 0x89, 0x98, 4, 0x80, 0, 0},
       -1, 0x9004, 9},
      {"mov [eax+ecx*4+disp8] through SIB", {0x66, 0xB8, 0, 0x20, 0, 0, 0x66, 0xB9, 2, 0, 0, 0, 0x66, 0xBA, 7, 0, 0, 0,
                                              0x67, 0x66, 0x89, 0x54, 0x88, 0x10},
       -1, 0x2018, 7},
      {"add edi, imm32", {0x66, 0xBF, 1, 0, 0, 0, 0x66, 0x81, 0xC7, 0, 0, 0x10, 0}, EDI, 0, 0x100001},
      {"add with a sign-extended imm8", {0x66, 0xB9, 5, 0, 0, 0, 0x66, 0x83, 0xC1, 0xFE}, ECX, 0, 3},
      {"inc ecx", {0x66, 0xB9, 0xF2, 0x01, 0, 0, 0x66, 0x41}, ECX, 0, 0x1F3},
      {"xor eax, eax", {0x66, 0xB8, 1, 2, 3, 4, 0x66, 0x33, 0xC0}, EAX, 0, 0},
      {"or bx, bx; jnz taken when BX is not 0", {0xBB, 1, 0, 0x0B, 0xDB, 0x75, 0x02, 0xB0, 0x11}, EAX, 0, 0},
      {"or bx, bx; jnz falls through on 0", {0xBB, 0, 0, 0x0B, 0xDB, 0x75, 0x02, 0xB0, 0x11}, EAX, 0, 0x11},
      {"cmp and jb on the carry", {0xB8, 1, 0, 0x3D, 2, 0, 0x72, 0x02, 0xB1, 0x22}, ECX, 0, 0},
      {"jmp rel8 skips", {0xEB, 0x02, 0xB2, 0x33, 0x90}, EDX, 0, 0},
      {"stosd with 32-bit addressing, then loop on ecx",
       {0x66, 0xBF, 0, 0x30, 0, 0, 0x66, 0xB8, 0xEF, 0xBE, 0xAD, 0xDE, 0x66, 0xB9, 4, 0, 0, 0, 0x66, 0x67, 0xAB, 0x67,
        0xE2, 0xFA},
       -1, 0x300C, 0xDEADBEEF},
      {"loop stops at ecx 0", {0x66, 0xB9, 3, 0, 0, 0, 0x66, 0x40, 0x67, 0xE2, 0xFB}, EAX, 0, 3},
      {"rep stosb", {0x66, 0xBF, 0, 0x40, 0, 0, 0xB0, 0x5A, 0x66, 0xB9, 3, 0, 0, 0, 0xF3, 0x67, 0xAA}, -1, 0x4000, 0x5A5A5A},
      {"mov [cs:moffs16], al", {0xB0, 0x01, 0x2E, 0xA2, 0x8F, 0x80}, -1, kCsBase + 0x808C, 0x01000000},
      {"rdmsr gives edx:eax", {0x66, 0xB9, 0xF2, 0x01, 0, 0, 0x0F, 0x32}, EDX, 0, 0x1F2},
  };
  for (const Case& c : cases) {
    Bench bench;
    const sim::SmmCodeExit exit = bench.Run(c.code + kRsm);
    // Without RSM the registers and memory hold a half-finished run, so the test stops here
    // instead of comparing them.
    ASSERT_EQ(exit.end, sim::SmmCodeEnd::Rsm) << c.what << ": " << exit.error;
    const uint32_t got = c.reg >= 0 ? bench.registers.gpr[c.reg] : bench.Word32(c.address);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(SmmCodeInterpreter, WrmsrPassesEdxEaxToTheMsrInEcx) {
  Bench bench;
  // ECX is 0x1F2, EAX 0x7F000006 and EDX 1, so the value written is 1 << 32 | 0x7F000006 =
  // 0x17F000006.
  const auto exit = bench.Run(std::vector<uint8_t>{0x66, 0xB9, 0xF2, 0x01, 0, 0, 0x66, 0xB8, 6, 0, 0, 0x7F, 0x66, 0xBA, 1, 0, 0, 0,
                               0x0F, 0x30} + kRsm);
  ASSERT_EQ(exit.end, sim::SmmCodeEnd::Rsm) << exit.error;
  ASSERT_EQ(bench.msrWrites.size(), 1u);
  EXPECT_EQ(bench.msrWrites[0].first, 0x1F2u);
  EXPECT_EQ(bench.msrWrites[0].second, 0x17F000006ull);
}

// What stops the handler, and where: the diagnosis names the instruction.
TEST(SmmCodeInterpreter, WhatItCannotRunEndsItWithADiagnosis) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    // Linear address of the failing instruction's first byte, prefixes included: the store follows
    // a 6-byte mov, so its fault is at 0x8006, where its 0x67 prefix lies.
    uint32_t faultAt;
    const char* says;
  };
  const Case cases[] = {
      {"an opcode it does not know (HLT)", {0x90, 0xF4}, kCsBase + 0x8001, "instruction 0xf4 is not known"},
      {"a two-byte opcode it does not know (UD2)", {0x0F, 0x0B}, kCsBase + 0x8000, "instruction 0f 0xb is not known"},
      {"a store to memory nothing backs", {0x66, 0xB8, 0, 0, 0, 0x80, 0x67, 0x66, 0x89, 0x18}, kCsBase + 0x8006,
       "nothing backs"},
      {"a WRMSR that raises #GP", {0x66, 0xB9, 0xF3, 0x01, 0, 0, 0x0F, 0x30}, kCsBase + 0x8006, "raised #GP"},
      {"a REP on an instruction that takes none", {0xF3, 0x90}, kCsBase + 0x8000, "REP prefix"},
  };
  for (const Case& c : cases) {
    Bench bench;
    bench.refusedMsr = 0x1F3;
    // No RSM is appended, as each case must end at its fault.
    const auto exit = bench.Run(c.code);
    EXPECT_EQ(exit.end, sim::SmmCodeEnd::Fault) << c.what;
    EXPECT_EQ(exit.faultAt, c.faultAt) << c.what;
    EXPECT_NE(exit.error.find(c.says), std::string::npos) << c.what << ": " << exit.error;
  }
}

TEST(SmmCodeInterpreter, AHandlerThatNeverResumesIsBounded) {
  Bench bench;
  // The jump goes back over its own 2 bytes, so each pass is one instruction at 0x8000. That makes
  // both the count and the final address exact when the limit ends the run.
  const auto exit = bench.Run({0xEB, 0xFE}, 200000);  // jmp $
  EXPECT_EQ(exit.end, sim::SmmCodeEnd::Runaway);
  EXPECT_EQ(exit.instructions, 200000u);
  EXPECT_EQ(exit.faultAt, kCsBase + 0x8000);
  EXPECT_NE(exit.error.find("without RSM"), std::string::npos) << exit.error;
  // A long handler reports progress as it goes.
  EXPECT_EQ(bench.progressCalls, 200000 / sim::kProgressInterval);
}

}  // namespace
