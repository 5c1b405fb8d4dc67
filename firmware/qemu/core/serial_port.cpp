#include "core/serial_port.h"

#include "core/cpu_io.h"

namespace {
constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kLineStatus = kCom1 + 5;
constexpr UINT8 kTransmitHoldingEmpty = 0x20;
}  // namespace

void SerialInit() {
  cpu::Out8(kCom1 + 1, 0x00);  // no interrupts
  cpu::Out8(kCom1 + 3, 0x80);  // divisor latch
  cpu::Out8(kCom1 + 0, 0x01);  // 115200 baud
  cpu::Out8(kCom1 + 1, 0x00);
  cpu::Out8(kCom1 + 3, 0x03);  // 8 bits, no parity, one stop bit
  cpu::Out8(kCom1 + 2, 0xC7);  // FIFO on and cleared
  cpu::Out8(kCom1 + 4, 0x03);  // DTR, RTS
}

void SerialWrite(char c) {
  // Bounded wait: a missing UART must not stop the boot.
  for (UINT32 spins = 0; spins < 100000 && (cpu::In8(kLineStatus) & kTransmitHoldingEmpty) == 0; ++spins) {
  }
  cpu::Out8(kCom1, static_cast<UINT8>(c));
}

void SerialWrite(const char* text) {
  while (*text != 0) SerialWrite(*text++);
}
