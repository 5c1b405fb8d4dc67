#include "core/report_line.h"

#include "core/cpu_io.h"
#include "core/serial_port.h"

namespace {

void WriteHexDigits(UINT64 value, UINT32 digits) {
  static const char kDigits[] = "0123456789abcdef";
  // Highest digit first; bits above the width are dropped, so 0x1234 in 2 digits prints 34.
  for (UINT32 i = digits; i > 0; --i) SerialWrite(kDigits[(value >> ((i - 1) * 4)) & 0xF]);
}

void WriteKey(const char* key) {
  SerialWrite(' ');
  SerialWrite(key);
  SerialWrite('=');
}

// One line at a time, machine-wide: APs write their own lines while the
// processor running the core may write its (the parked APs' lines, an
// exception on an AP). The owner is a processor's initial APIC ID + 1, so
// that a line begun inside another on the same processor (an exception
// while a line is written) goes on instead of waiting for itself.
UINT32 gLineOwner = 0;
UINT32 gLineDepth = 0;  // the owner's own
bool gClocked = false;
UINT64 gLineStart = 0;  // the owner's own
UINT64 gLineTicks = 0;

UINT32 ThisProcessor() {
  UINT32 eax = 1, ebx, ecx = 0, edx;
  __asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
  return (ebx >> 24) + 1;
}

void LockLine() {
  const UINT32 self = ThisProcessor();
  if (__atomic_load_n(&gLineOwner, __ATOMIC_ACQUIRE) == self) {
    ++gLineDepth;
    return;
  }
  UINT32 expected = 0;
  while (!__atomic_compare_exchange_n(&gLineOwner, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    expected = 0;
    __asm__ __volatile__("pause");
  }
  gLineDepth = 1;
  if (gClocked) gLineStart = cpu::ReadTsc();
}

void UnlockLine() {
  if (--gLineDepth != 0) return;
  if (gClocked) gLineTicks += cpu::ReadTsc() - gLineStart;
  __atomic_store_n(&gLineOwner, 0, __ATOMIC_RELEASE);
}

}  // namespace

UINT64 ClockReportLines(bool on) {
  const UINT64 ticks = gLineTicks;
  gLineTicks = 0;
  gClocked = on;
  return ticks;
}

ReportLine::ReportLine(const char* kind) {
  LockLine();
  SerialWrite("@procinit ");
  SerialWrite(kind);
}

ReportLine::~ReportLine() {
  SerialWrite("\r\n");
  UnlockLine();
}

ReportLine& ReportLine::Hex(const char* key, UINT64 value, UINT32 digits) {
  WriteKey(key);
  SerialWrite("0x");
  WriteHexDigits(value, digits);
  return *this;
}

ReportLine& ReportLine::Register(const char* prefix, UINT32 index, UINT64 value, UINT32 digits) {
  SerialWrite(' ');
  SerialWrite(prefix);
  SerialWrite("0x");
  // As many digits as the index needs: 0x1A0 takes three, 0 takes one. The limit of 8 also keeps
  // the shift below 32 bits.
  UINT32 indexDigits = 1;
  while (indexDigits < 8 && (index >> (indexDigits * 4)) != 0) ++indexDigits;
  WriteHexDigits(index, indexDigits);
  SerialWrite("=0x");
  WriteHexDigits(value, digits);
  return *this;
}

ReportLine& ReportLine::Text(const char* key, const char* text) {
  WriteKey(key);
  // A space separates fields, so one inside the text would split the value.
  for (; *text != 0; ++text) SerialWrite(*text == ' ' ? '_' : *text);
  return *this;
}

ReportLine& ReportLine::Bytes(const char* key, const void* data, UINT32 length) {
  WriteKey(key);
  auto* bytes = static_cast<const volatile UINT8*>(data);
  for (UINT32 i = 0; i < length; ++i) WriteHexDigits(bytes[i], 2);
  if (length == 0) SerialWrite('-');
  return *this;
}

ReportLine& ReportLine::Guid(const char* key, const EFI_GUID* guid) {
  if (guid == nullptr) return Text(key, "none");
  WriteKey(key);
  WriteHexDigits(guid->Data1, 8);
  SerialWrite('-');
  WriteHexDigits(guid->Data2, 4);
  SerialWrite('-');
  WriteHexDigits(guid->Data3, 4);
  SerialWrite('-');
  for (UINT32 i = 0; i < 8; ++i) {
    if (i == 2) SerialWrite('-');
    WriteHexDigits(guid->Data4[i], 2);
  }
  return *this;
}

ReportLine& ReportLine::Name(const char* key, const CHAR16* name) {
  if (name == nullptr) return Text(key, "none");
  WriteKey(key);
  UINT32 i = 0;
  // At most 64 characters are read, which bounds a name without a terminator; a space or '='
  // becomes '?' to keep the value one field.
  for (; i < 64 && name[i] != 0; ++i) {
    CHAR16 c = name[i];
    SerialWrite(c > 0x20 && c < 0x7F && c != '=' ? static_cast<char>(c) : '?');
  }
  if (i == 0) SerialWrite('-');
  return *this;
}

void ReportNote(const char* text) {
  LockLine();
  SerialWrite("# ");
  SerialWrite(text);
  SerialWrite("\r\n");
  UnlockLine();
}

void ReportRangeNote(const char* before, UINT64 base, UINT64 end, const char* after) {
  SerialWrite("# ");
  SerialWrite(before);
  SerialWrite(" 0x");
  WriteHexDigits(base, 9);
  SerialWrite("-0x");
  WriteHexDigits(end - 1, 9);
  SerialWrite(' ');
  SerialWrite(after);
  SerialWrite("\r\n");
}
