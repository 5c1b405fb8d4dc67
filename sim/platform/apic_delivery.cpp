// The local APIC as the module drives it: the APIC base register, the
// x2APIC registers, and INIT and start-up IPIs sent through the interrupt
// command register, including the real-mode start of a woken processor.
#include <cstdio>
#include <cstring>

#include "arch/ap_entry.h"
#include "sim/cpu/real_mode_interpreter.h"
#include "sim/platform/platform.h"

namespace sim {

namespace {

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

constexpr uint32_t kApicBaseX2Apic = 1u << 10;
constexpr uint32_t kApicBaseEnable = 1u << 11;

// Local APIC registers after a reset of the APIC.
void ResetLapic(SimProcessor& cpu) {
  cpu.lapic.fill(0);
  // lapic holds 32-bit words, so a register's byte offset is divided by 4. The xAPIC ID field is
  // the top byte only: APIC ID 0x105 is stored as 0x05000000.
  cpu.lapic[0x20 / 4] = (cpu.described.apicId & 0xFF) << 24;
  cpu.lapic[0x30 / 4] = 0x00060015;
  cpu.lapic[0xF0 / 4] = 0xFF;
  // Offsets 0x320 to 0x370 are the local vector table entries; bit 16 masks each one.
  for (uint32_t lvt = 0x320; lvt <= 0x370; lvt += 0x10) cpu.lapic[lvt / 4] = 0x10000;
}

}  // namespace

bool Platform::InX2ApicMode(const SimProcessor& cpu) {
  return (msrs_.Peek(cpu.index, 0x1B).value_or(0) & kApicBaseX2Apic) != 0;
}

// Judges a write of MSR 0x1B against the value now in force, without storing it. From 0xFEE00C00
// (enabled, x2APIC) a write of 0xFEE00800 is refused, while 0xFEE00000 passes and resets the
// registers.
bool Platform::ApicBaseWrite(uint64_t value) {
  SimProcessor& cpu = Current();
  uint64_t old = msrs_.Peek(cpu.index, 0x1B).value_or(0);
  bool oldEnabled = old & kApicBaseEnable, oldX2 = old & kApicBaseX2Apic;
  bool newEnabled = value & kApicBaseEnable, newX2 = value & kApicBaseX2Apic;
  // The transitions a processor refuses with #GP.
  const char* refused = nullptr;
  // Any matching test refuses the write; if several match, the last one gives the reason.
  if (newX2 && !newEnabled) refused = "x2APIC mode without the global enable";
  if (oldEnabled && oldX2 && newEnabled && !newX2) refused = "from x2APIC straight to xAPIC mode";
  if (newX2 && !oldX2 && (LookupCpuid(cpu.cpuid, 1, 0)[2] & (1u << 21)) == 0)
    refused = "x2APIC mode on a processor without x2APIC (CPUID 1 ECX bit 21 clear)";
  if (refused != nullptr) {
    AddFault("msr", 0x1B, std::string("APIC base write ") + Hex(value) + ": " + refused);
    return false;
  }
  if (oldEnabled && !newEnabled) ResetLapic(cpu);
  return true;
}

// MSR 0x800 + n maps to byte offset n * 0x10, so 0x80F reads offset 0xF0, word 0x3C of lapic. A
// refusal leaves *value untouched.
bool Platform::X2ApicMsrRead(uint32_t index, uint64_t* value) {
  SimProcessor& cpu = Current();
  if (!InX2ApicMode(cpu)) {
    // The texts of read faults must not contain "write": IsWrite in boot_runner.cpp searches for
    // that word to tell refused writes from refused reads.
    AddFault("msr", index, "x2APIC register read while the local APIC is not in x2APIC mode");
    return false;
  }
  uint32_t offset = (index - 0x800) * 0x10;
  // Taken from the description because lapic keeps only the low eight bits of the ID.
  if (index == 0x802) {
    *value = cpu.described.apicId;
  } else if (index == 0x830) {
    *value = uint64_t{cpu.lapic[0x310 / 4]} << 32 | cpu.lapic[0x300 / 4];
  } else if (offset < 0x400) {
    *value = cpu.lapic[offset / 4];
  } else {
    AddFault("msr", index, "x2APIC register the local APIC does not have");
    return false;
  }
  return true;
}

bool Platform::X2ApicMsrWrite(uint32_t index, uint64_t value) {
  SimProcessor& cpu = Current();
  if (!InX2ApicMode(cpu)) {
    AddFault("msr", index, "x2APIC register write while the local APIC is not in x2APIC mode");
    return false;
  }
  uint32_t offset = (index - 0x800) * 0x10;
  if (index == 0x802 || index == 0x803 || offset >= 0x400) {
    AddFault("msr", index, "write of a read-only or missing x2APIC register");
    return false;
  }
  // Noted only after the checks, since Collect reports every index in this set as written.
  cpu.x2apicMsrsWritten.insert(index);
  if (index == 0x830) {
    cpu.lapic[0x300 / 4] = static_cast<uint32_t>(value);
    cpu.lapic[0x310 / 4] = static_cast<uint32_t>(value >> 32);
    // Returns true even when SendIpi records a fault and delivers nothing: the register write
    // itself was accepted.
    SendIpi(static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32), true);
    return true;
  }
  cpu.lapic[offset / 4] = static_cast<uint32_t>(value);
  return true;
}

// Decodes the command and hands it to each processor it hits. For 0xC4608 the mode is 6
// (start-up), the shorthand 3 (all but the sender) and the vector 0x08; 0xC4500 is an INIT to the
// same targets.
void Platform::SendIpi(uint32_t icrLow, uint32_t destination, bool x2apic) {
  SimProcessor& sender = Current();
  const uint32_t mode = (icrLow >> 8) & 7;
  const uint32_t shorthand = (icrLow >> 18) & 3;
  const bool assert = (icrLow >> 14) & 1;
  if (mode == 5 && !assert) return;  // INIT level de-assert: nothing to deliver
  if (mode != 5 && mode != 6) {
    AddFault("ipi", icrLow, "interrupt command with a delivery mode the platform does not model");
    return;
  }
  // The destination mode bit counts only without a shorthand, as the shorthands ignore the
  // destination.
  if (shorthand == 0 && ((icrLow >> 11) & 1)) {
    AddFault("ipi", icrLow, "logical destination mode is not modelled");
    return;
  }
  for (auto& cpu : processors_) {
    SimProcessor& target = *cpu;
    bool self = &target == &sender;
    bool hit = false;
    switch (shorthand) {
      case 0:
        // Outside x2APIC mode only the low byte is compared, so destination 5 hits APIC IDs 0x05
        // and 0x105 alike.
        hit = x2apic ? target.described.apicId == destination : (target.described.apicId & 0xFF) == (destination & 0xFF);
        break;
      case 1:
        hit = self;
        break;
      case 2:
        hit = true;
        break;
      case 3:
        hit = !self;
        break;
    }
    if (!hit) continue;
    // Shorthand 2 includes the sender: that delivery becomes a fault, and the loop still serves
    // the others.
    if (self) {
      AddFault("ipi", icrLow, "a processor sent INIT or start-up to itself");
      continue;
    }
    if (mode == 5) {
      DeliverInit(target);
    } else {
      DeliverStartup(target, static_cast<uint8_t>(icrLow & 0xFF));
    }
  }
}

void Platform::DeliverInit(SimProcessor& target) {
  // On hardware the sender's own way to the INIT takes thousands of cycles,
  // in which the target gets as far as it can (a parking AP reaches its HLT);
  // the sim gives it the same chance before the INIT lands.
  for (int i = 0; i < 100000 && !Settled(target); ++i) std::this_thread::sleep_for(std::chrono::microseconds(10));
  {
    std::lock_guard<std::mutex> lock(target.mutex);
    // Already waiting for a start-up IPI with nothing pending: INIT changes nothing.
    if (target.state.load() == RunState::WaitForSipi && !target.task) return;
    // Drops a start-up that has not begun and flags the running one to be given up. Until abandon
    // is cleared, DeliverStartup ignores start-up IPIs.
    target.task = nullptr;
    target.abandon = true;
  }
  target.wake.notify_all();
  {
    // The target may be waiting on either condition variable, so both are notified. Raising the
    // count under pauseMutex keeps a waiter that checks it under that lock from missing the
    // change.
    std::lock_guard<std::mutex> lock(target.pauseMutex);
    target.wakes.fetch_add(1);
  }
  target.pauseWake.notify_all();
}

void Platform::DeliverStartup(SimProcessor& target, uint8_t vector) {
  if (!target.described.answersStartup) return;
  {
    std::lock_guard<std::mutex> lock(target.mutex);
    // Of two start-up IPIs in a row the first sets Running and a task, so the second is dropped
    // here.
    if (target.state.load() != RunState::WaitForSipi || target.task || target.abandon) return;
    target.state = RunState::Running;
    target.task = [this, vector] { RunStartup(vector); };
  }
  target.wake.notify_all();
}

// Runs as the task of the woken processor, which it finds through Current(). Real-mode code is
// interpreted up to its far jump; from there the module's entry is called as a native function.
void Platform::RunStartup(uint8_t vector) {
  SimProcessor& cpu = Current();
  Checkpoint("start-up IPI");
  cpu.pausedIdle = false;
  cpu.interruptFlag = false;
  RealModeState state;
  state.eax = cpu.described.bist;
  state.cr0 = 0x60000010;
  state.mm0 = cpu.mm0;
  // The vector is a 4-KB page number: 0x08 starts the code at 0x8000.
  state.csBase = uint32_t{vector} << 12;
  RealModeMachine machine;
  machine.read = [this](uint32_t address, void* bytes, uint32_t length) {
    void* p = memory_.Map(address, length);
    if (p == nullptr) return false;
    std::memcpy(bytes, p, length);
    return true;
  };
  machine.write = [this](uint32_t address, const void* bytes, uint32_t length) {
    void* p = memory_.Map(address, length);
    if (p == nullptr) return false;
    std::memcpy(p, bytes, length);
    SharedStore(PointerToU32(p));
    return true;
  };
  machine.lockedAdd32 = [this](uint32_t address, int32_t delta) {
    void* p = memory_.Map(address, 4);
    if (p == nullptr || reinterpret_cast<uintptr_t>(p) % 4 != 0) return false;
    // A true atomic add, since several processors may update the same word at once. A delta of -1
    // becomes 0xFFFFFFFF, which subtracts 1 by wrapping.
    __atomic_add_fetch(static_cast<uint32_t*>(p), static_cast<uint32_t>(delta), __ATOMIC_SEQ_CST);
    SharedStore(PointerToU32(p));
    return true;
  };
  RealModeExit exit = RunRealMode(state, machine);
  if (!exit.ok) Fatal("APIC ID " + Hex(cpu.described.apicId) + " in its start-up code: " + exit.error);
  // Copied back before the checks below, which compare cpu.gdtr with the platform's.
  cpu.cr0 = state.cr0;
  cpu.mm0 = state.mm0;
  cpu.gdtr = state.gdtr;
  cpu.x87ControlWord = state.x87ControlWord;
  cpu.codeSegment = exit.selector;
  // The far jump must land on flat 32-bit code of the GDT in force, and on
  // code the sim can run: the module's protected-mode entry.
  if (exit.selector != 0x10 || cpu.gdtr != platformGdtr_)
    Fatal("APIC ID " + Hex(cpu.described.apicId) + " left real mode with selector " + Hex(exit.selector) +
          " and a GDT that is not the BSP's");
  if (exit.offset != PointerToU32(reinterpret_cast<const void*>(&MpApProtectedModeEntry)))
    Fatal("APIC ID " + Hex(cpu.described.apicId) + " jumped to " + Hex(exit.offset) +
          ", which is not the module's protected-mode entry");
  MpApProtectedModeEntry();
  Fatal("the protected-mode entry of APIC ID " + Hex(cpu.described.apicId) + " returned");
}

}  // namespace sim
