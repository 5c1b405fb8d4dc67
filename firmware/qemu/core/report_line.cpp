#include "core/report_line.h"

#include "core/serial_port.h"

namespace {

void WriteHexDigits(UINT64 value, UINT32 digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (UINT32 i = digits; i > 0; --i) SerialWrite(kDigits[(value >> ((i - 1) * 4)) & 0xF]);
}

void WriteKey(const char* key) {
  SerialWrite(' ');
  SerialWrite(key);
  SerialWrite('=');
}

}  // namespace

ReportLine::ReportLine(const char* kind) {
  SerialWrite("@procinit ");
  SerialWrite(kind);
}

ReportLine::~ReportLine() { SerialWrite("\r\n"); }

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
  UINT32 indexDigits = 1;
  while (indexDigits < 8 && (index >> (indexDigits * 4)) != 0) ++indexDigits;
  WriteHexDigits(index, indexDigits);
  SerialWrite("=0x");
  WriteHexDigits(value, digits);
  return *this;
}

ReportLine& ReportLine::Text(const char* key, const char* text) {
  WriteKey(key);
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
  for (; i < 64 && name[i] != 0; ++i) {
    CHAR16 c = name[i];
    SerialWrite(c > 0x20 && c < 0x7F && c != '=' ? static_cast<char>(c) : '?');
  }
  if (i == 0) SerialWrite('-');
  return *this;
}

void ReportNote(const char* text) {
  SerialWrite("# ");
  SerialWrite(text);
  SerialWrite("\r\n");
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
