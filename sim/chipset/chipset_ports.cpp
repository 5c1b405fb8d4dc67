/*
 * Decodes accesses by port and width, holding one mutex for each access but not across a pair, so
 * another processor can come between an index or address write and its data access. CMOS data uses
 * the byte the shared index selects, PCI data the register the shared address selects. An access
 * that matches no port and width returns false and changes nothing.
 */
#include "sim/chipset/chipset_ports.h"

namespace sim {

ChipsetPorts::ChipsetPorts(CmosRam& cmos, PciConfigSpace& pci) : cmos_(cmos), pci_(pci) {}

std::map<uint32_t, uint32_t> ChipsetPorts::CmosIndexWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cmosOrder_.IndexWrites();
}

bool ChipsetPorts::Read(uint32_t apicId, uint16_t port, unsigned width, uint32_t* value, std::string* cmosFault) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (port == 0x21 && width == 1) {
    *value = picMask_;
  } else if (port == 0x70 && width == 1) {
    *value = cmosIndex_;
  } else if (port == 0x71 && width == 1) {
    *cmosFault = cmosOrder_.DataAccess(apicId, false);
    *value = cmos_.bytes[cmosIndex_ & 0x7F];
  } else if (port == 0x430 && width == 4) {
    *value = smiControl_;
  } else if (port == 0xCF8 && width == 4) {
    *value = pciAddress_;
  } else if (port >= 0xCFC && port <= 0xCFF && port + width <= 0xD00) {
    // With bit 31 clear no function is addressed, so the read gives all ones at its width; width 4
    // is split off because shifting 1u by 32 is undefined.
    if ((pciAddress_ & 0x80000000u) == 0) {
      *value = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    } else {
      *value = pci_.Read((pciAddress_ >> 16) & 0xFF, (pciAddress_ >> 11) & 0x1F, (pciAddress_ >> 8) & 7,
                         (pciAddress_ & 0xFC) + (port - 0xCFC), width);
    }
  } else if (port == 0xCF9 && width == 1) {
    *value = resetControl_;
  } else {
    return false;
  }
  return true;
}

bool ChipsetPorts::Write(uint32_t apicId, uint16_t port, unsigned width, uint32_t value, std::optional<uint8_t>* reset,
                         std::string* cmosFault) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (port == 0x21 && width == 1) {
    picMask_ = static_cast<uint8_t>(value);
  } else if (port == 0x70 && width == 1) {
    // Bit 7 is kept for reading back port 0x70, but masked off when the index selects a byte.
    cmosIndex_ = static_cast<uint8_t>(value);
    cmosOrder_.IndexWrite(apicId, cmosIndex_);
  } else if (port == 0x71 && width == 1) {
    *cmosFault = cmosOrder_.DataAccess(apicId, true);
    cmos_.bytes[cmosIndex_ & 0x7F] = static_cast<uint8_t>(value);
    cmos_.written.insert(cmosIndex_ & 0x7F);
  } else if (port == 0x430 && width == 4) {
    smiControl_ = value;
  } else if (port == 0xCF8 && width == 4) {
    pciAddress_ = value;
  } else if (port >= 0xCFC && port <= 0xCFF && port + width <= 0xD00) {
    // The port adds the low offset bits: address 0x800000D8 with port 0xCFE reaches offset 0xDA.
    if (pciAddress_ & 0x80000000u)
      pci_.Write((pciAddress_ >> 16) & 0xFF, (pciAddress_ >> 11) & 0x1F, (pciAddress_ >> 8) & 7,
                 (pciAddress_ & 0xFC) + (port - 0xCFC), width, value, true);
  } else if (port == 0xE1 && width == 1) {
    ++delayWrites_;  // only a delay
  } else if (port == 0xCF9 && width == 1) {
    // Bit 2 starts the reset the other bits describe.
    resetControl_ = static_cast<uint8_t>(value & ~4u);
    // The caller gets the whole byte, start bit included: writing 6 stores 2 and returns 6.
    if (value & 4) *reset = static_cast<uint8_t>(value);
  } else {
    return false;
  }
  return true;
}

}  // namespace sim
