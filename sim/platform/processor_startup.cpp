// A processor woken by a start-up IPI: it runs the exact bytes at the
// vector through the real-mode interpreter, and the far jump at their end
// must land on the module's protected-mode entry through the BSP's GDT.
#include <cstdio>
#include <cstring>

#include "arch/ap_entry.h"
#include "sim/common/hex.h"
#include "sim/cpu/real_mode_interpreter.h"
#include "sim/platform/platform.h"

namespace sim {

void Platform::RunStartup(uint8_t vector) {
  SimProcessor& cpu = Current();
  Checkpoint("start-up IPI");
  NoteTrace(TraceKind::Startup, vector);
  cpu.pausedIdle = false;
  cpu.interruptFlag = false;
  RealModeState state;
  state.eax = cpu.described.bist;
  state.cr0 = cpu.cr0;
  state.mm0 = cpu.mm0;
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
    __atomic_add_fetch(static_cast<uint32_t*>(p), static_cast<uint32_t>(delta), __ATOMIC_SEQ_CST);
    SharedStore(PointerToU32(p));
    return true;
  };
  RealModeExit exit = RunRealMode(state, machine);
  if (!exit.ok) Fatal("APIC ID " + Hex(cpu.described.apicId) + " in its start-up code: " + exit.error);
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
