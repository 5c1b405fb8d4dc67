// A PEI module's dependency expression, the contents of its PEI_DEPEX
// section: a postfix program over a stack of truth values, which says
// whether the module may be dispatched now. PUSH (0x02) followed by a GUID
// pushes whether a PPI of that GUID is installed; TRUE (0x06) and FALSE
// (0x07) push a constant; AND (0x03) and OR (0x04) replace the top two
// values by one, NOT (0x05) the top value by its negation; END (0x08) is
// the last byte and leaves exactly one value, the answer. BEFORE, AFTER
// and SOR order DXE drivers and are not allowed in the PEI phase.
//
// Pure logic (no hardware, no report), so that it is tested on the host.
#pragma once

#include "platform/guid.h"
#include "platform/types.h"

enum class DependencyVerdict : UINT8 { Holds, DoesNotHold, Malformed };

struct DependencyResult {
  DependencyVerdict Verdict;
  // For Malformed: what is wrong (report text) and the offset of the byte at
  // fault (the length itself when the expression ends too early).
  const char* Problem;
  UINT32 Offset;
};

// Whether a PPI of this GUID is installed. The GUID lies in a local copy,
// aligned, whatever the alignment of the expression's bytes.
typedef bool (*PPI_INSTALLED)(const EFI_GUID* guid);

// The stack of values holds at most this many (deeper is Malformed).
constexpr UINT32 kDependencyStackDepth = 32;

// Reads exactly length bytes; a well-formed expression is judged on the
// PPIs installed at the call.
DependencyResult EvaluateDependency(const UINT8* expression, UINT32 length, PPI_INSTALLED installed);
