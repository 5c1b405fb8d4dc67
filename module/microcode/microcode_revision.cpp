/*
 * Compares two microcode revisions as signed numbers.
 */
#include "microcode/microcode_revision.h"

BOOLEAN IsMicrocodeRevisionNewer(INT32 UpdateRevision, UINT32 CurrentRevision) {
  // Equal revisions give kFalse; -1 against 7 gives kTrue.
  return UpdateRevision < 0 || UpdateRevision > static_cast<INT32>(CurrentRevision) ? kTrue : kFalse;
}
