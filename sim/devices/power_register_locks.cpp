#include "sim/devices/power_register_locks.h"

namespace sim {

namespace {

// What a write leaves in a register that may be locked: the covered bits
// as they are held while the lock is set, the written value elsewhere.
uint64_t AfterLock(uint32_t index, uint64_t held, uint64_t value) {
  if ((held & PowerRegisterLocks::LockBit(index)) == 0) return value;
  const uint64_t covered = PowerRegisterLocks::LockedBits(index);
  return (held & covered) | (value & ~covered);
}

}  // namespace

bool PowerRegisterLocks::Owns(uint32_t index) {
  switch (index) {
    case 0x610:
    case 0x638:
    case 0x640:
    case 0x601:
    case 0x602:
    case 0xE2:
      return true;
    default:
      return false;
  }
}

uint64_t PowerRegisterLocks::LockBit(uint32_t index) {
  if (index == 0x610) return 1ull << 63;
  if (index == 0xE2) return 1ull << 15;
  return 1ull << 31;
}

uint64_t PowerRegisterLocks::LockedBits(uint32_t index) { return index == 0xE2 ? 0xFFFFull : ~0ull; }

bool PowerRegisterLocks::MsrWrite(const SimProcessor& cpu, uint32_t index, uint64_t value) {
  // The held value is looked at and the write made under one hold of the
  // MSR file, so that threads of a package writing its one copy at once
  // cannot slip a write past a lock another thread has just set. The write
  // still counts as the processor's.
  return msrs_.WriteFromHeld(cpu.index, index, value, AfterLock);
}

}  // namespace sim
