/*
 * Each access selects an index at one port and then moves a byte through the other, between Take
 * and Give on the caller's lock.
 */
#include "lib/cmos.h"

#include "arch/access.h"

namespace {

constexpr UINT16 kCmosIndexPort = 0x70;
constexpr UINT16 kCmosDataPort = 0x71;

void Take(volatile UINT32* Lock) {
  while (AtomicExchange32(Lock, 1) != 0) CpuPause();
}

void Give(volatile UINT32* Lock) { AtomicStore32(Lock, 0); }

}  // namespace

UINT8 CmosRead(volatile UINT32* Lock, UINT8 Index) {
  Take(Lock);
  IoWrite8(kCmosIndexPort, Index);
  UINT8 value = IoRead8(kCmosDataPort);
  Give(Lock);
  return value;
}

void CmosWrite(volatile UINT32* Lock, UINT8 Index, UINT8 Value) {
  Take(Lock);
  IoWrite8(kCmosIndexPort, Index);
  IoWrite8(kCmosDataPort, Value);
  Give(Lock);
}

void CmosWriteIfZero(volatile UINT32* Lock, UINT8 Index, UINT8 Value) {
  Take(Lock);
  IoWrite8(kCmosIndexPort, Index);
  // The index written above still selects the same byte, so the write needs no second index write.
  if (IoRead8(kCmosDataPort) == 0) IoWrite8(kCmosDataPort, Value);
  Give(Lock);
}
