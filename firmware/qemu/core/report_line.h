// One line of the machine-readable serial report:
//   @procinit <kind> key=value key=value ...
// Numbers are 0x-prefixed lower-case hex, byte strings plain hex, text has no
// spaces. The line is finished when the object goes out of scope.
#pragma once

#include "platform/guid.h"
#include "platform/types.h"

class ReportLine {
 public:
  explicit ReportLine(const char* kind);
  ~ReportLine();
  ReportLine(const ReportLine&) = delete;
  ReportLine& operator=(const ReportLine&) = delete;

  ReportLine& Hex(const char* key, UINT64 value, UINT32 digits = 8);
  // A numbered register: " <prefix>0x<index>=0x<value>", the index in as
  // few digits as it needs (msr.0x1a0=0x0000000000000001).
  ReportLine& Register(const char* prefix, UINT32 index, UINT64 value, UINT32 digits);
  ReportLine& Text(const char* key, const char* text);
  ReportLine& Bytes(const char* key, const void* data, UINT32 length);
  ReportLine& Guid(const char* key, const EFI_GUID* guid);  // "none" for null
  ReportLine& Name(const char* key, const CHAR16* name);    // UTF-16, shown as ASCII
};

// A free-text diagnostic line for people (ignored by the report's readers).
void ReportNote(const char* text);
// The same with a range of addresses: "# <before> 0x<first>-0x<last> <after>".
void ReportRangeNote(const char* before, UINT64 base, UINT64 end, const char* after);

// While on, the TSC ticks spent writing lines are summed (outermost lines
// only); turning it off returns the sum and clears it.
UINT64 ClockReportLines(bool on);
