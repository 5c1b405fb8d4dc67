// After the End of PEI, when every AP is parked: how deep each AP went into
// its 4-KB stack page over the whole boot. The pages came painted from
// PeiAllocatePages; the deepest byte is the lowest one of the page that no
// longer holds the paint, counted from the top the processor's table entry
// gives it. One "ap-stack" line per AP (cpu, top, deepest) and an
// "ap-stack-deepest" line with the greatest; the harness holds it to 1 KiB.
#pragma once

void ReportApStackDepths();
