// After the entry has returned: the module's private PPI, located by its
// GUID in the core's PPI database, and its five fields as one
// "private-ppi" line (or status=... alone when it is not installed). The
// harness checks them against the MP control block, the pool buffers and
// the HOB list of the same report.
#pragma once

void ReportPrivatePpi();
