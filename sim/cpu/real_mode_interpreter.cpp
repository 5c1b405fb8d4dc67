/*
 * Executes 16-bit start-up code byte by byte against a register set and memory callbacks the
 * caller supplies. Each pass of the main loop collects prefixes, picks the instruction by its
 * opcode and has the decoder pull operand bytes, the instruction pointer advancing with each byte
 * fetched. A far jump to 32-bit code is the one successful end; an unknown form, memory that does
 * not answer or an exhausted budget ends with an error text. The caller's state is changed in
 * place, so after a failure it shows how far the code got.
 */
#include "sim/cpu/real_mode_interpreter.h"

#include <cstdio>

namespace sim {

namespace {

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", v);
  return text;
}

class Decoder {
 public:
  Decoder(RealModeState& s, const RealModeMachine& m) : s_(s), m_(m) {}

  bool Fetch8(uint8_t* out) {
    if (!m_.read(s_.csBase + s_.ip, out, 1)) return Fail("instruction fetch from unbacked memory at " + Hex(s_.csBase + s_.ip));
    // The pointer is 16 bits wide, so it wraps from 0xFFFF to the start of the segment.
    ++s_.ip;
    return true;
  }
  bool Fetch16(uint16_t* out) {
    uint8_t lo, hi;
    // The low byte comes first, so the bytes 34 12 give 0x1234.
    if (!Fetch8(&lo) || !Fetch8(&hi)) return false;
    *out = static_cast<uint16_t>(lo | hi << 8);
    return true;
  }
  bool Fetch32(uint32_t* out) {
    uint16_t lo, hi;
    if (!Fetch16(&lo) || !Fetch16(&hi)) return false;
    *out = lo | uint32_t{hi} << 16;
    return true;
  }
  bool Fail(const std::string& why) {
    error = why;
    return false;
  }
  // A memory operand of the forms the stubs use: [disp16] or, with the
  // address-size prefix, [disp32]. Anything else is refused.
  bool DirectAddress(uint8_t modrm, bool addr32, uint32_t* address) {
    uint8_t mod = modrm >> 6, rm = modrm & 7;
    if (!addr32 && mod == 0 && rm == 6) {
      uint16_t disp;
      if (!Fetch16(&disp)) return false;
      *address = s_.dsBase + disp;
      return true;
    }
    if (addr32 && mod == 0 && rm == 5) {
      uint32_t disp;
      if (!Fetch32(&disp)) return false;
      *address = s_.dsBase + disp;
      return true;
    }
    return Fail("memory operand form (ModRM " + Hex(modrm) + ") the interpreter does not know");
  }

  std::string error;

 private:
  RealModeState& s_;
  const RealModeMachine& m_;
};

}  // namespace

RealModeExit RunRealMode(RealModeState& s, const RealModeMachine& m, uint32_t maxInstructions) {
  RealModeExit exit;
  Decoder d(s, m);
  // Lives outside the loop because a TEST sets it for a later JZ; no other instruction here
  // changes it.
  bool zf = false;
  // An empty reason means the decoder has already recorded one, so its text is passed on.
  auto fail = [&](const std::string& why) {
    exit.error = why.empty() ? d.error : why;
    return exit;
  };
  for (; exit.instructions < maxInstructions; ++exit.instructions) {
    // Taken before the prefixes are fetched, so that error texts name the first byte of the
    // instruction.
    const uint32_t at = s.csBase + s.ip;
    bool lock = false, opsize32 = false, addr32 = false;
    uint8_t op;
    for (;;) {
      if (!d.Fetch8(&op)) return fail("");
      if (op == 0xF0) {
        lock = true;
      } else if (op == 0x66) {
        opsize32 = true;
      } else if (op == 0x67) {
        addr32 = true;
      } else {
        break;
      }
    }
    const std::string where = " at " + Hex(at);
    if (op == 0xFF) {  // inc r/m (the /0 form only)
      uint8_t modrm;
      if (!d.Fetch8(&modrm)) return fail("");
      if (((modrm >> 3) & 7) != 0) return fail("FF /" + std::to_string((modrm >> 3) & 7) + where + " is not known");
      uint32_t address;
      if (!d.DirectAddress(modrm, addr32, &address)) return fail(d.error + where);
      // The code runs with 16-bit defaults, so a 32-bit increment must carry the 0x66 prefix.
      if (!opsize32) return fail("16-bit increment" + where + " is not known");
      if (lock) {
        if (!m.lockedAdd32(address, 1)) return fail("locked increment of unbacked memory at " + Hex(address));
      } else {
        uint32_t v;
        if (!m.read(address, &v, 4)) return fail("read of unbacked memory at " + Hex(address));
        ++v;
        if (!m.write(address, &v, 4)) return fail("write of unbacked memory at " + Hex(address));
      }
      continue;
    }
    // The increment above has already continued the loop, so a LOCK that reaches this point
    // belongs to some other instruction.
    if (lock) return fail("LOCK prefix on an instruction that cannot take it" + where);
    if (op == 0xDB) {  // fninit
      uint8_t next;
      if (!d.Fetch8(&next) || next != 0xE3) return fail("x87 form" + where + " is not known");
      s.x87Initialized = true;
      s.x87ControlWord = 0x037F;
    } else if (op == 0x85) {  // test eax, eax
      uint8_t modrm;
      if (!d.Fetch8(&modrm) || modrm != 0xC0 || !opsize32) return fail("TEST form" + where + " is not known");
      zf = s.eax == 0;
    } else if (op == 0x74) {  // jz rel8
      uint8_t rel;
      if (!d.Fetch8(&rel)) return fail("");
      // The displacement counts from the end of the jump, which the pointer has already reached:
      // 0xFE is -2 and leads back to the two-byte JZ itself.
      if (zf) s.ip = static_cast<uint16_t>(s.ip + static_cast<int8_t>(rel));
    } else if (op == 0x0C) {  // or al, imm8
      uint8_t imm;
      if (!d.Fetch8(&imm)) return fail("");
      // The immediate is zero-extended, so the upper 24 bits of EAX stay as they are.
      s.eax |= imm;
    } else if (op == 0x0F) {
      uint8_t op2, modrm;
      if (!d.Fetch8(&op2) || !d.Fetch8(&modrm)) return fail("");
      if (op2 == 0x6E && modrm == 0xC0) {  // movd mm0, eax
        s.mm0 = s.eax;
      } else if (op2 == 0x01 && ((modrm >> 3) & 7) == 2) {  // lgdt
        uint32_t address;
        if (!d.DirectAddress(modrm, addr32, &address)) return fail(d.error + where);
        // Without the operand-size prefix the processor would load just 24 bits of the base, while
        // the read below takes all six bytes: a 16-bit limit, then a 32-bit base.
        if (!opsize32) return fail("LGDT with a 24-bit base" + where + " is not known");
        if (!m.read(address, s.gdtr.data(), 6)) return fail("LGDT from unbacked memory at " + Hex(address));
      } else if (op2 == 0x20 && modrm == 0xC0) {  // mov eax, cr0
        s.eax = s.cr0;
      } else if (op2 == 0x22 && modrm == 0xC0) {  // mov cr0, eax
        s.cr0 = s.eax;
      } else {
        return fail("instruction 0F " + Hex(op2) + " " + Hex(modrm) + where + " is not known");
      }
    } else if (op == 0xEA) {  // jmp far ptr16:32
      if (!opsize32) return fail("16-bit far jump" + where + " is not known");
      // The encoding puts the offset before the selector, so the fetches must keep this order.
      if (!d.Fetch32(&exit.offset) || !d.Fetch16(&exit.selector)) return fail("");
      if ((s.cr0 & 1) == 0) return fail("far jump to 32-bit code with CR0.PE clear" + where);
      exit.ok = true;
      // Returning skips the loop's own increment, so the jump is counted here.
      ++exit.instructions;
      return exit;
    } else {
      return fail("instruction " + Hex(op) + where + " is not known");
    }
  }
  exit.error = "no far jump after " + std::to_string(maxInstructions) + " instructions";
  return exit;
}

}  // namespace sim
