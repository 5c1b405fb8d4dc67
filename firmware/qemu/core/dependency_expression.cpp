/*
 * Runs a dependency expression in one forward pass, keeping truth values on a fixed local stack.
 * Each opcode checks the depth and the bytes it needs before touching either, so a bad expression
 * ends in a Malformed result with its offset. Only END yields a verdict, and the callback is asked
 * about a PPI when its PUSH is reached.
 */
#include "core/dependency_expression.h"

namespace {

// The opcodes of a dependency expression.
enum : UINT8 {
  kOpBefore = 0x00,
  kOpAfter = 0x01,
  kOpPush = 0x02,
  kOpAnd = 0x03,
  kOpOr = 0x04,
  kOpNot = 0x05,
  kOpTrue = 0x06,
  kOpFalse = 0x07,
  kOpEnd = 0x08,
  kOpSor = 0x09,
};

DependencyResult Malformed(const char* problem, UINT32 offset) {
  return {DependencyVerdict::Malformed, problem, offset};
}

}  // namespace

DependencyResult EvaluateDependency(const UINT8* expression, UINT32 length, PPI_INSTALLED installed) {
  bool stack[kDependencyStackDepth];
  UINT32 depth = 0;
  if (length == 0) return Malformed("empty", 0);
  for (UINT32 at = 0; at < length;) {
    const UINT8 opcode = expression[at];
    switch (opcode) {
      case kOpPush:
      case kOpTrue:
      case kOpFalse: {
        if (depth == kDependencyStackDepth) return Malformed("stack-too-deep", at);
        bool value = opcode == kOpTrue;
        if (opcode == kOpPush) {
          // at is below length here, so the subtraction cannot wrap. With length 16 and PUSH at 0,
          // 15 bytes remain and the GUID does not fit.
          if (length - at - 1 < sizeof(EFI_GUID)) return Malformed("push-cut-short", at);
          EFI_GUID guid;
          auto* copy = reinterpret_cast<UINT8*>(&guid);
          for (UINT32 i = 0; i < sizeof(EFI_GUID); ++i) copy[i] = expression[at + 1 + i];
          value = installed(&guid);
          // Skips the GUID only; the increment after the switch passes the opcode, so PUSH at 0
          // continues at 17.
          at += sizeof(EFI_GUID);
        }
        stack[depth++] = value;
        break;
      }
      case kOpAnd:
      case kOpOr:
        if (depth < 2) return Malformed("operand-missing", at);
        --depth;
        // After the decrement stack[depth] is the former top, still intact, and the result
        // replaces the value below it.
        stack[depth - 1] = opcode == kOpAnd ? (stack[depth - 1] && stack[depth]) : (stack[depth - 1] || stack[depth]);
        break;
      case kOpNot:
        if (depth < 1) return Malformed("operand-missing", at);
        stack[depth - 1] = !stack[depth - 1];
        break;
      case kOpEnd:
        if (at + 1 != length) return Malformed("bytes-after-end", at + 1);
        if (depth != 1) return Malformed("end-leaves-not-one-value", at);
        return {stack[0] ? DependencyVerdict::Holds : DependencyVerdict::DoesNotHold, nullptr, 0};
      case kOpBefore:
      case kOpAfter:
      case kOpSor:
        return Malformed("opcode-not-allowed-in-pei", at);
      default:
        return Malformed("unknown-opcode", at);
    }
    ++at;
  }
  return Malformed("no-end", length);
}
