// Low memory the module borrows and must give back: 0x0-0x1F and the 0x32
// bytes at 0x1000 (processor start-up), 0x38000-0x3808F and 0x3FC00-0x3FFFF
// (SMM base relocation). The core fills them with a pattern before the
// module runs and reports them before and after; a region that differs is
// a failure of the boot ("borrowed-low-memory-not-restored").
#pragma once

void FillBorrowedLowMemory();
void ReportBorrowedLowMemory();
