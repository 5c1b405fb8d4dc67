/*
 * Reads QEMU's fw_cfg items by selecting a key and then taking bytes from the data port, or by a
 * single DMA transfer. Selecting restarts an item, and port reads then advance one position held
 * by the device, so the reads of two items must not be mixed. Named files are found by scanning
 * the directory item, and text numbers build on that lookup.
 */
#include "core/fw_cfg.h"

#include "core/cpu_io.h"

namespace {

constexpr UINT16 kSelectorPort = 0x510;
constexpr UINT16 kDataPort = 0x511;
constexpr UINT16 kDmaAddressHigh = 0x514;  // big-endian halves; the low one starts the transfer
constexpr UINT16 kDmaAddressLow = 0x518;
constexpr UINT16 kSignature = 0x0000;
constexpr UINT16 kFeatures = 0x0001;
constexpr UINT32 kFeatureDma = 1u << 1;
constexpr UINT32 kDmaError = 0x01, kDmaRead = 0x02, kDmaSelect = 0x08;
constexpr UINT16 kRamSize = 0x0003;
constexpr UINT16 kCpuCount = 0x0005;
constexpr UINT16 kFileDirectory = 0x0019;
constexpr UINT32 kNameLength = 56;

void Select(UINT16 key) { cpu::Out16(kSelectorPort, key); }
UINT8 ReadByte() { return cpu::In8(kDataPort); }

UINT32 ReadBigEndian(UINT32 bytes) {
  UINT32 v = 0;
  for (UINT32 i = 0; i < bytes; ++i) v = (v << 8) | ReadByte();
  return v;
}

UINT64 ReadLittleEndian(UINT32 bytes) {
  UINT64 v = 0;
  for (UINT32 i = 0; i < bytes; ++i) v |= static_cast<UINT64>(ReadByte()) << (8 * i);
  return v;
}

UINT32 BigEndian32(UINT32 v) { return __builtin_bswap32(v); }

// The DMA interface's request: control, length and address, all big-endian.
struct __attribute__((packed)) DmaAccess {
  UINT32 Control;
  UINT32 Length;
  UINT64 Address;
};

bool DmaOffered() {
  Select(kFeatures);
  return (ReadLittleEndian(4) & kFeatureDma) != 0;
}

bool DmaRead(UINT16 key, void* buffer, UINT32 length) {
  // The key sits above the command bits: key 0x11 gives 0x0011000A before the swap. Shifting the
  // swapped 32-bit address up puts its big-endian bytes in the field's last four bytes and leaves
  // the upper half of the address zero.
  volatile DmaAccess access = {BigEndian32((UINT32{key} << 16) | kDmaSelect | kDmaRead), BigEndian32(length),
                               static_cast<UINT64>(BigEndian32(PointerToU32(buffer))) << 32};
  cpu::Out32(kDmaAddressHigh, 0);
  cpu::Out32(kDmaAddressLow, BigEndian32(PointerToU32(const_cast<DmaAccess*>(&access))));
  // QEMU completes the transfer within the port write; the control word is
  // then 0, or has the error bit.
  __asm__ __volatile__("" : : : "memory");
  // The request is volatile, so the control word is loaded again here instead of being taken from
  // the value stored above.
  return (BigEndian32(access.Control) & kDmaError) == 0;
}

void PortRead(void* buffer, UINT32 length) {
  UINT32 address = PointerToU32(buffer);
  // The string instruction changes EDI and ECX, hence the read-write operands; cld makes the
  // addresses ascend.
  __asm__ __volatile__("cld; rep insb" : "+D"(address), "+c"(length) : "d"(kDataPort) : "memory");
}

}  // namespace

UINT32 FwCfgItem32(UINT16 key) {
  // The signature check selects an item of its own, so it must come before Select(key).
  if (!FwCfgPresent()) return 0;
  Select(key);
  return static_cast<UINT32>(ReadLittleEndian(4));
}

bool FwCfgReadItem(UINT16 key, void* buffer, UINT32 length) {
  // The probe leaves the features item selected, so the port path has to select the key after it.
  // That path has no error to report.
  if (DmaOffered()) return DmaRead(key, buffer, length);
  Select(key);
  PortRead(buffer, length);
  return true;
}

bool FwCfgPresent() {
  Select(kSignature);
  // The && operators fix the order of the reads and stop at the first byte that differs.
  return ReadByte() == 'Q' && ReadByte() == 'E' && ReadByte() == 'M' && ReadByte() == 'U';
}

UINT16 FwCfgCpuCount() {
  if (!FwCfgPresent()) return 0;
  Select(kCpuCount);
  return static_cast<UINT16>(ReadLittleEndian(2));
}

UINT64 FwCfgRamSize() {
  if (!FwCfgPresent()) return 0;
  Select(kRamSize);
  return ReadLittleEndian(8);
}

bool FwCfgFind(const char* name, FwCfgFile* file) {
  if (!FwCfgPresent()) return false;
  Select(kFileDirectory);
  UINT32 count = ReadBigEndian(4);
  // The cap keeps a nonsensical count from holding the boot in this loop.
  for (UINT32 i = 0; i < count && i < 4096; ++i) {
    UINT32 size = ReadBigEndian(4);
    UINT16 select = static_cast<UINT16>(ReadBigEndian(2));
    // An entry takes 64 bytes: size, key, these two unused bytes and the name. They are read only
    // to move on to the name.
    ReadBigEndian(2);
    bool same = true;
    bool ended = false;
    for (UINT32 c = 0; c < kNameLength; ++c) {
      char got = static_cast<char>(ReadByte());
      // The rest of the 56 name bytes must still be read, or the next entry would start in the
      // wrong place.
      if (ended) continue;
      // Compared before the end test, so a name that is merely the start of the other fails at its
      // NUL. Stopping at either NUL also keeps name[c] within the string.
      if (got != name[c]) same = false;
      if (got == 0 || name[c] == 0) ended = true;
    }
    if (same) {
      file->Select = select;
      file->Size = size;
      return true;
    }
  }
  return false;
}

UINT32 FwCfgRead(const FwCfgFile& file, void* buffer, UINT32 length) {
  UINT32 count = length < file.Size ? length : file.Size;
  Select(file.Select);
  auto* out = static_cast<UINT8*>(buffer);
  for (UINT32 i = 0; i < count; ++i) out[i] = ReadByte();
  return count;
}

bool FwCfgReadNumber(const char* name, UINT32* value, bool* malformed) {
  *malformed = false;
  FwCfgFile file;
  if (!FwCfgFind(name, &file)) return false;
  char text[24] = {};
  // At most 23 bytes are read, which leaves room for the NUL.
  UINT32 length = FwCfgRead(file, text, sizeof(text) - 1);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
  text[length] = 0;
  UINT32 base = 10;
  UINT32 i = 0;
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // Catches a file with nothing but line ends or spaces, and one of 24 bytes or more, whose tail
  // was not read. A bare "0x" stays decimal and fails at the x.
  if (i == length || file.Size >= sizeof(text)) {
    *malformed = true;
    return false;
  }
  UINT64 v = 0;
  for (; i < length; ++i) {
    char c = text[i];
    UINT32 digit;
    if (c >= '0' && c <= '9') digit = static_cast<UINT32>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<UINT32>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<UINT32>(c - 'A' + 10);
    else {
      *malformed = true;
      return false;
    }
    v = v * base + digit;
    // Checked after each digit, so v fits 32 bits before the next multiplication and the 64-bit
    // sum cannot overflow. 4294967296 is refused at its last digit.
    if (v > 0xFFFFFFFFu) {
      *malformed = true;
      return false;
    }
  }
  *value = static_cast<UINT32>(v);
  return true;
}
