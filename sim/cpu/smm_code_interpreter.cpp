/*
 * Runs SMI handler code from the caller's registers until RSM, a fault or the instruction limit.
 * Run repeats Step, which gathers prefixes, decodes one instruction and carries it out through
 * shared helpers for operands, arithmetic and jumps; memory and MSRs are reached through the
 * machine's callbacks. Helpers report failure by returning false with a text in error_, and Step
 * passes that straight up to Run, which adds the address. Operand and address sizes start at 16
 * bits for each instruction and prefixes widen them, so the prefix flags must be settled before
 * any helper runs.
 */
#include "sim/cpu/smm_code_interpreter.h"

#include "sim/common/hex.h"

namespace sim {

namespace {

// Bit positions as in EFLAGS, so the masks apply directly to the register.
constexpr uint32_t kCarry = 1u << 0, kZero = 1u << 6, kSign = 1u << 7, kDirection = 1u << 10, kOverflow = 1u << 11;
// The order is the processor's own register numbering, so a field taken from an opcode or ModRM
// byte indexes gpr directly.
enum Reg { kEax, kEcx, kEdx, kEbx, kEsp, kEbp, kEsi, kEdi };

// One operand of a ModRM byte: a register, or memory at a linear address.
struct Operand {
  bool isRegister = false;
  uint32_t reg = 0;
  uint32_t address = 0;
};

// Holds references to the registers and the machine, so both must outlive it, and register changes
// reach the caller even when the run ends in a fault.
class Cpu {
 public:
  Cpu(SmmRegisters& r, const SmmCodeMachine& m) : r_(r), m_(m) {}

  SmmCodeExit Run(uint64_t maxInstructions) {
    SmmCodeExit exit;
    for (;; ++exit.instructions) {
      // Checked before the step, so with a limit of 5 an RSM that is the fifth instruction still
      // ends the run normally.
      if (exit.instructions >= maxInstructions) {
        exit.end = SmmCodeEnd::Runaway;
        exit.faultAt = r_.csBase + r_.eip;
        exit.error = "the SMI handler ran " + std::to_string(maxInstructions) + " instructions without RSM (now at " +
                     Hex(exit.faultAt) + ")";
        return exit;
      }
      // The callback is optional and is not called before the first instruction has run.
      if (exit.instructions != 0 && exit.instructions % kProgressInterval == 0 && m_.progress) m_.progress();
      // Saved because fetching moves eip; a fault is reported at the first byte, prefixes
      // included.
      at_ = r_.csBase + r_.eip;
      error_.clear();
      bool rsm = false;
      if (!Step(&rsm)) {
        exit.end = SmmCodeEnd::Fault;
        exit.faultAt = at_;
        exit.error = error_ + " (instruction at " + Hex(at_) + ")";
        return exit;
      }
      if (rsm) {
        exit.end = SmmCodeEnd::Rsm;
        // Leaving here bypasses the loop's increment, so RSM is counted by hand.
        ++exit.instructions;
        return exit;
      }
    }
  }

 private:
  bool Fail(const std::string& why) {
    // The first reason wins, so a caller further up cannot replace the more precise text. Run
    // clears it before each step.
    if (error_.empty()) error_ = why;
    return false;
  }

  bool Fetch(uint32_t* out, unsigned bytes) {
    // Zeroed first because a fetch of one or two bytes fills just the low part.
    uint32_t value = 0;
    if (!m_.read(r_.csBase + r_.eip, &value, bytes))
      return Fail("instruction fetch from memory nothing backs at " + Hex(r_.csBase + r_.eip));
    // Moves on after a successful read, so a failed fetch leaves eip at the byte that could not be
    // read.
    r_.eip += bytes;
    *out = value;
    return true;
  }
  bool Fetch8(uint32_t* out) { return Fetch(out, 1); }
  bool FetchImm(uint32_t* out) { return Fetch(out, op32_ ? 4 : 2); }
  unsigned Width() const { return op32_ ? 32 : 16; }

  // Registers by width: 8-bit numbers 4 to 7 are AH, CH, DH, BH.
  uint32_t GetReg(uint32_t reg, unsigned width) const {
    if (width == 32) return r_.gpr[reg];
    if (width == 16) return r_.gpr[reg] & 0xFFFF;
    // Number 5 is CH: it takes bits 8 to 15 of register 1, ECX.
    return reg < 4 ? r_.gpr[reg] & 0xFF : (r_.gpr[reg - 4] >> 8) & 0xFF;
  }
  void SetReg(uint32_t reg, unsigned width, uint32_t value) {
    if (width == 32) {
      r_.gpr[reg] = value;
    } else if (width == 16) {
      // Narrow writes keep the rest of the register, as the processor does; EAX 0x12345678 with AX
      // set to 1 becomes 0x12340001.
      r_.gpr[reg] = (r_.gpr[reg] & 0xFFFF0000u) | (value & 0xFFFF);
    } else if (reg < 4) {
      r_.gpr[reg] = (r_.gpr[reg] & 0xFFFFFF00u) | (value & 0xFF);
    } else {
      r_.gpr[reg - 4] = (r_.gpr[reg - 4] & 0xFFFF00FFu) | (value & 0xFF) << 8;
    }
  }

  // The code-segment prefix lets a handler address data relative to its own code; other operands
  // use the data base.
  uint32_t SegmentBase() const { return csOverride_ ? r_.csBase : r_.dataBase; }

  bool Signed8(uint32_t* out) {
    // Sign-extended to 32 bits so that plain unsigned addition moves backwards: 0xFE becomes
    // 0xFFFFFFFE, which adds -2.
    uint32_t b;
    if (!Fetch8(&b)) return false;
    *out = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
    return true;
  }

  // Consumes the ModRM byte and any SIB and displacement bytes after it. An immediate comes later
  // in the instruction, so callers must fetch it after this call.
  bool DecodeModRm(uint32_t* regField, Operand* operand) {
    uint32_t modrm;
    if (!Fetch8(&modrm)) return false;
    const uint32_t mod = modrm >> 6, rm = modrm & 7;
    *regField = (modrm >> 3) & 7;
    if (mod == 3) {
      operand->isRegister = true;
      operand->reg = rm;
      return true;
    }
    uint32_t offset = 0, disp = 0;
    if (!addr32_) {
      // Base and index register for each 16-bit rm value, with -1 for none; rm 0 is BX+SI and rm 4
      // is SI alone.
      static constexpr int kBase[8] = {kEbx, kEbx, kEbp, kEbp, -1, -1, kEbp, kEbx};
      static constexpr int kIndex[8] = {kEsi, kEdi, kEsi, kEdi, kEsi, kEdi, -1, -1};
      // This pair would mean plain BP, but the encoding uses it for a bare 16-bit displacement.
      if (mod == 0 && rm == 6) {
        if (!Fetch(&disp, 2)) return false;
      } else {
        if (kBase[rm] >= 0) offset += GetReg(static_cast<uint32_t>(kBase[rm]), 16);
        if (kIndex[rm] >= 0) offset += GetReg(static_cast<uint32_t>(kIndex[rm]), 16);
        if (mod == 1 && !Signed8(&disp)) return false;
        if (mod == 2 && !Fetch(&disp, 2)) return false;
      }
      // The offset wraps at 64 KiB before the base is added: BX 0xFFFF plus displacement 2
      // addresses offset 1.
      operand->address = SegmentBase() + ((offset + disp) & 0xFFFF);
      return true;
    }
    if (rm == 4) {
      uint32_t sib;
      if (!Fetch8(&sib)) return false;
      const uint32_t scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
      // Index number 4 means no index, since ESP cannot be one.
      if (index != kEsp) offset += r_.gpr[index] << scale;
      // With mod 0, base number 5 stands for a 32-bit displacement instead of EBP.
      if (base == kEbp && mod == 0) {
        if (!Fetch(&disp, 4)) return false;
      } else {
        offset += r_.gpr[base];
      }
    } else if (mod == 0 && rm == 5) {
      if (!Fetch(&disp, 4)) return false;
    } else {
      offset += r_.gpr[rm];
    }
    // Displacements follow the SIB byte, so they are read last. With mod 0 disp is zero or was
    // already fetched above.
    if (mod == 1 && !Signed8(&disp)) return false;
    if (mod == 2 && !Fetch(&disp, 4)) return false;
    operand->address = SegmentBase() + offset + disp;
    return true;
  }

  bool Load(const Operand& o, unsigned width, uint32_t* value) {
    if (o.isRegister) {
      *value = GetReg(o.reg, width);
      return true;
    }
    // Zeroed so that an 8-bit or 16-bit read comes back zero-extended, which the unsigned
    // comparisons in Alu depend on.
    uint32_t v = 0;
    if (!m_.read(o.address, &v, width / 8))
      return Fail("read of " + std::to_string(width / 8) + " bytes at " + Hex(o.address) + ", which nothing backs");
    *value = v;
    return true;
  }
  bool Store(const Operand& o, unsigned width, uint32_t value) {
    if (o.isRegister) {
      SetReg(o.reg, width, value);
      return true;
    }
    if (!m_.write(o.address, &value, width / 8))
      return Fail("write of " + std::to_string(width / 8) + " bytes at " + Hex(o.address) + ", which nothing backs");
    return true;
  }

  // The result may have bits above the width; zero and sign are judged within it. Carry and
  // overflow depend on the operands, so the caller works them out.
  void SetResultFlags(uint32_t result, unsigned width, bool carry, bool overflow) {
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    r_.eflags &= ~(kCarry | kZero | kSign | kOverflow);
    if ((result & mask) == 0) r_.eflags |= kZero;
    if (result & (1u << (width - 1))) r_.eflags |= kSign;
    if (carry) r_.eflags |= kCarry;
    if (overflow) r_.eflags |= kOverflow;
  }

  // The ALU operations of the /digit and opcode-row encodings: 0 ADD, 1 OR,
  // 4 AND, 5 SUB, 6 XOR, 7 CMP. ADC and SBB are not known.
  bool Alu(uint32_t kind, unsigned width, uint32_t a, uint32_t b, uint32_t* result, bool* writeBack) {
    // 64-bit, so that the carry out of a 32-bit sum is still visible above the mask. Both operands
    // must already fit the width.
    const uint64_t mask = width == 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
    const uint32_t sign = 1u << (width - 1);
    uint32_t r = 0;
    *writeBack = kind != 7;
    switch (kind) {
      case 0: {
        const uint64_t sum = uint64_t{a} + b;
        r = static_cast<uint32_t>(sum & mask);
        // Overflow means both operands differ in sign from the result. In 16 bits 0x7FFF + 1 gives
        // 0x8000 with overflow and no carry, while 0xFFFF + 1 gives 0 with carry and no overflow.
        SetResultFlags(r, width, sum > mask, ((a ^ r) & (b ^ r) & sign) != 0);
        break;
      }
      case 5:
      case 7:
        r = static_cast<uint32_t>((uint64_t{a} - b) & mask);
        // Carry is the borrow: in 16 bits 1 - 2 gives 0xFFFF with carry set. Overflow needs
        // operands of different sign and a result whose sign differs from a.
        SetResultFlags(r, width, a < b, ((a ^ b) & (a ^ r) & sign) != 0);
        break;
      case 1:
        r = a | b;
        SetResultFlags(r, width, false, false);
        break;
      case 4:
        r = a & b;
        SetResultFlags(r, width, false, false);
        break;
      case 6:
        r = a ^ b;
        SetResultFlags(r, width, false, false);
        break;
      default:
        return Fail("ALU operation /" + std::to_string(kind) + " is not known");
    }
    *result = r;
    return true;
  }

  // The upper three bits of the code choose a test and the lowest one inverts it: opcode 0x75 has
  // code 5, so it tests zero and inverts, a jump when not zero.
  bool Condition(uint32_t code, bool* taken) {
    const bool cf = r_.eflags & kCarry, zf = r_.eflags & kZero, sf = r_.eflags & kSign, of = r_.eflags & kOverflow;
    bool v = false;
    switch (code >> 1) {
      case 0: v = of; break;
      case 1: v = cf; break;
      case 2: v = zf; break;
      case 3: v = cf || zf; break;
      case 4: v = sf; break;
      case 5: return Fail("a jump on parity is not known (the interpreter keeps no parity flag)");
      case 6: v = sf != of; break;
      case 7: v = zf || sf != of; break;
    }
    *taken = (code & 1) ? !v : v;
    return true;
  }

  // Relative to the next instruction, so the displacement must already have been fetched. With
  // 16-bit operands the target wraps within 64 KiB.
  void Jump(uint32_t displacement) {
    r_.eip += displacement;
    if (!op32_) r_.eip &= 0xFFFF;
  }

  // The address size, not the operand size, chooses between CX and ECX for REP and LOOP.
  uint32_t CountRegister() const { return addr32_ ? r_.gpr[kEcx] : r_.gpr[kEcx] & 0xFFFF; }
  void SetCountRegister(uint32_t v) { SetReg(kEcx, addr32_ ? 32 : 16, v); }

  // Stores one element and moves the destination by its size, downwards when the direction flag is
  // set: a 4-byte store at 0x1000 then leaves 0xFFC. The flags are not changed.
  bool Stos(unsigned width) {
    const uint32_t value = GetReg(kEax, width);
    const uint32_t offset = addr32_ ? r_.gpr[kEdi] : r_.gpr[kEdi] & 0xFFFF;
    const uint32_t address = r_.dataBase + offset;  // ES, which no prefix overrides
    if (!m_.write(address, &value, width / 8))
      return Fail("STOS of " + std::to_string(width / 8) + " bytes at " + Hex(address) + ", which nothing backs");
    const uint32_t step = (r_.eflags & kDirection) ? static_cast<uint32_t>(-static_cast<int32_t>(width / 8)) : width / 8;
    // With 16-bit addressing only DI moves and wraps, and the upper half of EDI is kept.
    SetReg(kEdi, addr32_ ? 32 : 16, offset + step);
    return true;
  }

  // Returns true when the instruction is complete, with eip at the next one to run; rsm is set for
  // RSM alone.
  bool Step(bool* rsm) {
    // Prefixes hold for one instruction, so nothing may carry over from the previous one.
    op32_ = addr32_ = csOverride_ = rep_ = false;
    uint32_t op;
    for (;;) {
      if (!Fetch8(&op)) return false;
      if (op == 0x66) {
        op32_ = true;
      } else if (op == 0x67) {
        addr32_ = true;
      } else if (op == 0x2E) {
        csOverride_ = true;
      } else if (op == 0x26 || op == 0x36 || op == 0x3E || op == 0x64 || op == 0x65) {
        // Among several segment prefixes the last counts, so this cancels an earlier 0x2E.
        csOverride_ = false;  // every data segment is flat
      } else if (op == 0xF3) {
        rep_ = true;
      } else {
        break;
      }
    }
    // The STOS cases are the ones that look at rep_; elsewhere a REP would be silently ignored.
    if (rep_ && op != 0xAA && op != 0xAB) return Fail("REP prefix on instruction " + Hex(op));
    const unsigned w = Width();
    uint32_t reg = 0, imm = 0, a = 0, result = 0;
    bool writeBack = false;
    Operand o;
    if (op == 0x90) return true;
    if (op >= 0xB0 && op <= 0xB7) {
      if (!Fetch8(&imm)) return false;
      SetReg(op - 0xB0, 8, imm);
      return true;
    }
    if (op >= 0xB8 && op <= 0xBF) {
      if (!FetchImm(&imm)) return false;
      SetReg(op - 0xB8, w, imm);
      return true;
    }
    if (op >= 0x40 && op <= 0x4F) {  // INC and DEC keep the carry flag
      const uint32_t target = op & 7;
      const uint32_t carry = r_.eflags & kCarry;
      const bool inc = op < 0x48;
      // Alu rewrites the carry, hence the copy saved above and restored below. The return value
      // needs no check, since operations 0 and 5 are both known.
      Alu(inc ? 0 : 5, w, GetReg(target, w), 1, &result, &writeBack);
      r_.eflags = (r_.eflags & ~kCarry) | carry;
      SetReg(target, w, result);
      return true;
    }
    switch (op) {
      case 0x88:
      case 0x89:
      case 0x8A:
      case 0x8B: {
        const unsigned width = (op & 1) ? w : 8;
        if (!DecodeModRm(&reg, &o)) return false;
        // Bit 1 of the opcode gives the direction. The comma expression sets the register after a
        // successful load, so a failed read leaves it unchanged.
        if (op & 2) return Load(o, width, &a) && (SetReg(reg, width, a), true);
        return Store(o, width, GetReg(reg, width));
      }
      case 0xC6:
      case 0xC7: {
        const unsigned width = op == 0xC7 ? w : 8;
        if (!DecodeModRm(&reg, &o)) return false;
        // The reg field extends the opcode here, and /0 is the move.
        if (reg != 0) return Fail("instruction " + Hex(op) + " /" + std::to_string(reg) + " is not known");
        if (!(width == 8 ? Fetch8(&imm) : FetchImm(&imm))) return false;
        return Store(o, width, imm);
      }
      case 0xA0:
      case 0xA1:
      case 0xA2:
      case 0xA3: {
        const unsigned width = (op & 1) ? w : 8;
        uint32_t offset;
        // These forms have no ModRM byte; the offset follows the opcode directly, and its length
        // goes by the address size rather than the operand size.
        if (!Fetch(&offset, addr32_ ? 4 : 2)) return false;
        o.address = SegmentBase() + offset;
        if (op & 2) return Store(o, width, GetReg(kEax, width));
        return Load(o, width, &a) && (SetReg(kEax, width, a), true);
      }
      case 0x01: case 0x03: case 0x09: case 0x0B: case 0x21: case 0x23:
      case 0x29: case 0x2B: case 0x31: case 0x33: case 0x39: case 0x3B: {
        if (!DecodeModRm(&reg, &o)) return false;
        uint32_t rm;
        if (!Load(o, w, &rm)) return false;
        const bool toRegister = op & 2;
        // Operand order matters for SUB and CMP, where the destination is the left side: 0x29
        // subtracts the register from rm, 0x2B subtracts rm from the register.
        const uint32_t left = toRegister ? GetReg(reg, w) : rm, right = toRegister ? rm : GetReg(reg, w);
        // The opcode row is the operation number: 0x29 >> 3 is 5, SUB, and 0x39 >> 3 is 7, CMP.
        if (!Alu(op >> 3, w, left, right, &result, &writeBack)) return false;
        if (!writeBack) return true;
        if (toRegister) {
          SetReg(reg, w, result);
          return true;
        }
        return Store(o, w, result);
      }
      case 0x05: case 0x0D: case 0x25: case 0x2D: case 0x35: case 0x3D:
        if (!FetchImm(&imm) || !Alu(op >> 3, w, GetReg(kEax, w), imm, &result, &writeBack)) return false;
        if (writeBack) SetReg(kEax, w, result);
        return true;
      case 0x81:
      case 0x83: {
        if (!DecodeModRm(&reg, &o)) return false;
        if (!(op == 0x83 ? Signed8(&imm) : FetchImm(&imm))) return false;
        // A sign-extended byte must be cut to the operand width first: 0xFF becomes 0xFFFF for 16
        // bits, as the borrow test compares the operands as they stand.
        if (!Load(o, w, &a) || !Alu(reg, w, a, imm & (w == 32 ? 0xFFFFFFFFu : 0xFFFFu), &result, &writeBack))
          return false;
        // CMP ends here without a store, so it does not write the memory it compares.
        return !writeBack || Store(o, w, result);
      }
      case 0xAA:
      case 0xAB: {
        const unsigned width = op == 0xAB ? w : 8;
        if (!rep_) return Stos(width);
        // One instruction however many it stores, as on the processor.
        for (uint32_t n = CountRegister(); n != 0; n = CountRegister()) {
          if (!Stos(width)) return false;
          // Counted down after the store, so a fault leaves the count and the destination at the
          // element that failed. A count of zero stores nothing.
          SetCountRegister(n - 1);
        }
        return true;
      }
      case 0xE2: {
        uint32_t rel;
        if (!Signed8(&rel)) return false;
        // Decremented before the test, so a count of 0 wraps to the largest value and the jump is
        // taken. The flags stay untouched.
        const uint32_t n = CountRegister() - 1;
        SetCountRegister(n);
        if ((addr32_ ? n : n & 0xFFFF) != 0) Jump(rel);
        return true;
      }
      case 0xEB: {
        uint32_t rel;
        if (!Signed8(&rel)) return false;
        Jump(rel);
        return true;
      }
      case 0xE9: {
        uint32_t rel;
        if (!FetchImm(&rel)) return false;
        if (!op32_) rel = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(rel)));
        Jump(rel);
        return true;
      }
      case 0x0F: {
        uint32_t op2;
        if (!Fetch8(&op2)) return false;
        if (op2 == 0xAA) {
          *rsm = true;
          return true;
        }
        if (op2 == 0x30) {
          // The value is EDX:EAX: EDX 1 and EAX 2 write 0x100000002.
          const uint64_t value = uint64_t{r_.gpr[kEdx]} << 32 | r_.gpr[kEax];
          if (!m_.wrmsr(r_.gpr[kEcx], value))
            return Fail("WRMSR of MSR " + Hex(r_.gpr[kEcx]) + " with " + Hex(value) + " raised #GP");
          return true;
        }
        if (op2 == 0x32) {
          uint64_t value = 0;
          // EAX and EDX are set after success, so a refused read leaves both unchanged.
          if (!m_.rdmsr(r_.gpr[kEcx], &value)) return Fail("RDMSR of MSR " + Hex(r_.gpr[kEcx]) + " raised #GP");
          r_.gpr[kEax] = static_cast<uint32_t>(value);
          r_.gpr[kEdx] = static_cast<uint32_t>(value >> 32);
          return true;
        }
        return Fail("instruction 0f " + Hex(op2) + " is not known");
      }
      default:
        break;
    }
    if (op >= 0x70 && op <= 0x7F) {
      uint32_t rel;
      bool taken = false;
      // The displacement is fetched even when the jump is not taken, so that eip passes over it.
      if (!Signed8(&rel) || !Condition(op & 0xF, &taken)) return false;
      if (taken) Jump(rel);
      return true;
    }
    return Fail("instruction " + Hex(op) + " is not known");
  }

  SmmRegisters& r_;
  const SmmCodeMachine& m_;
  // Linear address of the instruction being run, for the fault report.
  uint32_t at_ = 0;
  // Prefixes of the current instruction, read by the helpers as well as by Step.
  bool op32_ = false, addr32_ = false, csOverride_ = false, rep_ = false;
  std::string error_;
};

}  // namespace

SmmCodeExit RunSmmCode(SmmRegisters& registers, const SmmCodeMachine& machine, uint64_t maxInstructions) {
  // The interpreter object lasts for one run; what outlives it is in registers and the returned
  // exit.
  return Cpu(registers, machine).Run(maxInstructions);
}

}  // namespace sim
