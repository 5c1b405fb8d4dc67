/*
 * Reaches PCI configuration registers first through the port pair 0xCF8/0xCFC and, once PCIEXBAR
 * is programmed, through memory at kPciExpressBase. ProgramChipset depends on that order: it
 * identifies the host bridge, opens the memory window, sets up the power-management block and last
 * writes the SMRAM base register through the window. The first check that fails ends the work with
 * its reason.
 */
#include "core/chipset_q35.h"

#include "core/cpu_io.h"
#include "core/memory_map.h"

namespace {

constexpr UINT16 kConfigAddress = 0xCF8;
constexpr UINT16 kConfigData = 0xCFC;
// 0:0.0, the host bridge.
constexpr UINT8 kPciExBarLow = 0x60;
constexpr UINT8 kPciExBarHigh = 0x64;
// 0:1F.0, the LPC bridge with the ACPI registers.
constexpr UINT8 kLpcDevice = 0x1F;
constexpr UINT8 kPmBaseRegister = 0x40;
constexpr UINT8 kAcpiControl = 0x44;
constexpr UINT32 kAcpiEnable = 0x80;
constexpr UINT8 kSmramDevice = 5;
constexpr UINT8 kSmramOffset = 0xD0;

UINT32 ConfigAddress(UINT8 bus, UINT8 device, UINT8 function, UINT8 offset) {
  // Bit 31 enables the access, and the low two offset bits are dropped because the data port
  // covers an aligned dword: 0:1F.0 offset 0x44 gives 0x8000F844.
  return 0x80000000u | (UINT32{bus} << 16) | (UINT32{device} << 11) | (UINT32{function} << 8) | (offset & 0xFCu);
}

}  // namespace

static_assert(PCIEXBAR_VALUE == (kPciExpressBase | 1), "the reset code recognises this boot's PCIEXBAR");
static_assert(PCIEXBAR_CONFIG_ADDRESS == 0x80000000u + kPciExBarLow);

UINT32 PciConfigRead32(UINT8 bus, UINT8 device, UINT8 function, UINT8 offset) {
  cpu::Out32(kConfigAddress, ConfigAddress(bus, device, function, offset));
  return cpu::In32(kConfigData);
}

void PciConfigWrite32(UINT8 bus, UINT8 device, UINT8 function, UINT8 offset, UINT32 value) {
  cpu::Out32(kConfigAddress, ConfigAddress(bus, device, function, offset));
  cpu::Out32(kConfigData, value);
}

const char* ProgramChipset(UINT32 smramRegisterValue) {
  constexpr UINT32 kQ35HostBridge = 0x29C08086;  // vendor 8086, device 29C0
  if (PciConfigRead32(0, 0, 0, 0) != kQ35HostBridge) return "not-a-q35-machine(use:-machine_q35,smm=on)";

  // 256 MB of configuration space at 0xE0000000 (length field 0 = 256 buses).
  PciConfigWrite32(0, 0, 0, kPciExBarHigh, 0);
  // The high half is cleared first, so the enable bit in this half cannot turn the window on at a
  // stray address above 4 GB.
  PciConfigWrite32(0, 0, 0, kPciExBarLow, PCIEXBAR_VALUE);
  if (cpu::MmioRead32(kPciExpressBase) != kQ35HostBridge) return "pci-express-configuration-space-not-at-0xe0000000";

  PciConfigWrite32(0, kLpcDevice, 0, kPmBaseRegister, kPmBase | 1u);
  PciConfigWrite32(0, kLpcDevice, 0, kAcpiControl, kAcpiEnable);
  // The mask drops the low seven bits, among them the I/O-space bit written as 1, and leaves the
  // base to compare.
  if ((PciConfigRead32(0, kLpcDevice, 0, kPmBaseRegister) & 0xFF80u) != kPmBase) return "pmbase-not-accepted";

  // A configuration read from an absent device returns all ones.
  if (PciConfigRead32(0, kSmramDevice, 0, 0) == 0xFFFFFFFFu)
    return "no-device-at-00:05.0(add:-device_pci-testdev,addr=05.0)";
  cpu::MmioWrite32(kSmramBaseRegister, smramRegisterValue);
  if (cpu::MmioRead32(kSmramBaseRegister) != smramRegisterValue) return "smram-base-register-at-00:05.0+0xd0-not-writable";
  return nullptr;
}
