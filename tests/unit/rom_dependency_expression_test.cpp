// The QEMU ROM's reading of a PEI module's dependency expression
// (firmware/qemu/core/dependency_expression.*): what it answers over a set
// of installed PPIs, and every form it refuses as malformed, with where.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/dependency_expression.h"

namespace {

using Bytes = std::vector<uint8_t>;

// PUSH is the one opcode here with an operand, the 16 GUID bytes right behind it; the others are a
// single byte. The tests write opcodes the evaluator must refuse, such as 0x00, 0x01 and 0x09, as
// plain numbers.
constexpr uint8_t kOpPush = 0x02, kOpAnd = 0x03, kOpOr = 0x04, kOpNot = 0x05, kOpTrue = 0x06, kOpFalse = 0x07, kOpEnd = 0x08;

// Three PPIs: the first two installed, the third not.
const EFI_GUID kMemory = {0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};
const EFI_GUID kStall = {0x1F4C6F90, 0xB06B, 0x48D8, {0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56}};
const EFI_GUID kNobodys = {0x0BAD0BAD, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// Written by Installed, which is handed over as a plain function and so has nowhere else to keep
// its record. It holds copies, in the order asked, because the buffer the GUIDs came from is gone
// once Evaluate returns.
std::vector<EFI_GUID> gAsked;
bool gMisaligned = false;

// The alignment is noted before the GUID is read. Since the expression starts at an odd address,
// the flag stays clear only if the evaluator hands over an aligned copy and not a pointer into the
// expression.
bool Installed(const EFI_GUID* guid) {
  gMisaligned |= reinterpret_cast<uintptr_t>(guid) % alignof(EFI_GUID) != 0;
  gAsked.push_back(*guid);
  return std::memcmp(guid, &kMemory, sizeof *guid) == 0 || std::memcmp(guid, &kStall, sizeof *guid) == 0;
}

// The fill puts the opcode in all 17 bytes, then the GUID overwrites the last 16. Hence the
// offsets below: an END behind two pushes lies at 34.
Bytes Push(const EFI_GUID& guid) {
  Bytes b(1 + sizeof guid, kOpPush);
  std::memcpy(b.data() + 1, &guid, sizeof guid);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Op(uint8_t opcode) { return {opcode}; }

// Parentheses select the count-and-value constructor: Repeat(0xFF, 8) is eight bytes of 0xFF.
// Braces would mean a list of two elements.
Bytes Repeat(uint8_t opcode, size_t times) { return Bytes(times, opcode); }

// Evaluated from a buffer of exactly its length, at an odd address, so that
// the GUIDs after PUSH lie misaligned and a read past the end shows under
// the sanitizers.
DependencyResult Evaluate(const Bytes& expression) {
  Bytes buffer = {0xEE};
  buffer.insert(buffer.end(), expression.begin(), expression.end());
  gAsked.clear();
  gMisaligned = false;
  // An empty expression goes in as a null pointer with length 0, so the evaluator has to answer
  // from the length before it reads a byte.
  return EvaluateDependency(expression.empty() ? nullptr : buffer.data() + 1, static_cast<UINT32>(expression.size()),
                            Installed);
}

const char* Name(DependencyVerdict v) {
  switch (v) {
    case DependencyVerdict::Holds:
      return "holds";
    case DependencyVerdict::DoesNotHold:
      return "does not hold";
    case DependencyVerdict::Malformed:
      return "malformed";
  }
  // Reached only by a value outside the three enumerators.
  return "?";
}

}  // namespace

// Results are worked out on a stack. FALSE TRUE TRUE AND OR goes F,T,T to F,T to T; an AND that
// folded the whole stack would leave OR short of an operand. The deepest case fills the stack
// exactly, then one AND fewer than the values brings it down to one.
TEST(RomDependencyExpression, AWellFormedExpressionIsJudgedOnThePpisInstalled) {
  const struct {
    const char* what;
    Bytes expression;
    DependencyVerdict verdict;
  } cases[] = {
      {"an installed PPI", Cat({Push(kMemory), Op(kOpEnd)}), DependencyVerdict::Holds},
      {"a PPI nobody installs", Cat({Push(kNobodys), Op(kOpEnd)}), DependencyVerdict::DoesNotHold},
      {"the module's: memory AND stall", Cat({Push(kMemory), Push(kStall), Op(kOpAnd), Op(kOpEnd)}),
       DependencyVerdict::Holds},
      {"memory AND stall AND nobody's", Cat({Push(kMemory), Push(kStall), Op(kOpAnd), Push(kNobodys), Op(kOpAnd), Op(kOpEnd)}),
       DependencyVerdict::DoesNotHold},
      {"nobody's OR stall", Cat({Push(kNobodys), Push(kStall), Op(kOpOr), Op(kOpEnd)}), DependencyVerdict::Holds},
      {"nobody's OR nobody's", Cat({Push(kNobodys), Push(kNobodys), Op(kOpOr), Op(kOpEnd)}),
       DependencyVerdict::DoesNotHold},
      {"NOT nobody's", Cat({Push(kNobodys), Op(kOpNot), Op(kOpEnd)}), DependencyVerdict::Holds},
      {"NOT memory", Cat({Push(kMemory), Op(kOpNot), Op(kOpEnd)}), DependencyVerdict::DoesNotHold},
      {"TRUE", Cat({Op(kOpTrue), Op(kOpEnd)}), DependencyVerdict::Holds},
      {"FALSE", Cat({Op(kOpFalse), Op(kOpEnd)}), DependencyVerdict::DoesNotHold},
      {"NOT (TRUE OR FALSE)", Cat({Op(kOpTrue), Op(kOpFalse), Op(kOpOr), Op(kOpNot), Op(kOpEnd)}),
       DependencyVerdict::DoesNotHold},
      {"AND takes the top two only", Cat({Op(kOpFalse), Op(kOpTrue), Op(kOpTrue), Op(kOpAnd), Op(kOpOr), Op(kOpEnd)}),
       DependencyVerdict::Holds},
      {"the deepest stack it keeps", Cat({Repeat(kOpTrue, kDependencyStackDepth), Repeat(kOpAnd, kDependencyStackDepth - 1),
                                          Op(kOpEnd)}),
       DependencyVerdict::Holds},
  };
  for (const auto& c : cases) {
    DependencyResult r = Evaluate(c.expression);
    EXPECT_STREQ(Name(r.Verdict), Name(c.verdict)) << c.what << (r.Problem ? r.Problem : "");
    EXPECT_FALSE(gMisaligned) << c.what;
  }
}

TEST(RomDependencyExpression, EveryPushAsksAboutItsOwnGuid) {
  // Stall already decides the OR, yet nobody's PPI must still be asked about: there is no short
  // cut, and the order is that of the bytes.
  Evaluate(Cat({Push(kStall), Push(kNobodys), Op(kOpOr), Push(kMemory), Op(kOpAnd), Op(kOpEnd)}));
  ASSERT_EQ(gAsked.size(), 3u);
  EXPECT_EQ(std::memcmp(&gAsked[0], &kStall, 16), 0);
  EXPECT_EQ(std::memcmp(&gAsked[1], &kNobodys, 16), 0);
  EXPECT_EQ(std::memcmp(&gAsked[2], &kMemory, 16), 0);
}

TEST(RomDependencyExpression, AMalformedExpressionIsNamedWithTheOffsetAtFault) {
  // A whole PUSH, kept in a variable so that both iterators of a cut come from one vector. Its
  // first 11 bytes are the opcode and 10 GUID bytes; dropping the last byte leaves 15.
  const Bytes pushCut = Cat({Push(kMemory)});
  const struct {
    const char* what;
    Bytes expression;
    const char* problem;
    uint32_t offset;
  } cases[] = {
      {"no bytes", {}, "empty", 0},
      {"END alone", Op(kOpEnd), "end-leaves-not-one-value", 0},
      {"two values left", Cat({Push(kMemory), Push(kStall), Op(kOpEnd)}), "end-leaves-not-one-value", 34},
      {"AND of nothing", Cat({Op(kOpAnd), Op(kOpEnd)}), "operand-missing", 0},
      {"OR of one value", Cat({Op(kOpTrue), Op(kOpOr), Op(kOpEnd)}), "operand-missing", 1},
      {"NOT of nothing", Cat({Op(kOpNot), Op(kOpEnd)}), "operand-missing", 0},
      {"no END", Cat({Push(kMemory)}), "no-end", 17},
      {"a GUID cut short", Bytes(pushCut.begin(), pushCut.begin() + 11), "push-cut-short", 0},
      {"a GUID cut short behind a value", Cat({Op(kOpTrue), Bytes(pushCut.begin(), pushCut.end() - 1)}),
       "push-cut-short", 1},
      {"a byte behind END", Cat({Push(kMemory), Op(kOpEnd), Op(0x00)}), "bytes-after-end", 18},
      {"BEFORE a GUID", Cat({Op(0x00), Bytes(16, 0x11), Op(kOpEnd)}), "opcode-not-allowed-in-pei", 0},
      {"AFTER", Cat({Op(kOpTrue), Op(0x01), Op(kOpEnd)}), "opcode-not-allowed-in-pei", 1},
      {"SOR", Cat({Op(0x09), Op(kOpTrue), Op(kOpEnd)}), "opcode-not-allowed-in-pei", 0},
      {"an opcode of no meaning", Cat({Op(kOpTrue), Op(0x0A), Op(kOpEnd)}), "unknown-opcode", 1},
      {"erased flash", Repeat(0xFF, 8), "unknown-opcode", 0},
      {"a stack deeper than it keeps", Cat({Repeat(kOpTrue, kDependencyStackDepth + 1), Op(kOpEnd)}), "stack-too-deep",
       kDependencyStackDepth},
  };
  for (const auto& c : cases) {
    DependencyResult r = Evaluate(c.expression);
    EXPECT_STREQ(Name(r.Verdict), "malformed") << c.what;
    EXPECT_STREQ(r.Problem ? r.Problem : "", c.problem) << c.what;
    // Offsets count from the expression's first byte, not from the pad byte. A cut PUSH is named
    // by its opcode, a missing END by the length (17 after one push), and surplus bytes by the
    // first one behind END.
    EXPECT_EQ(r.Offset, c.offset) << c.what;
  }
}
