// procinit-sim diff: what differs between two boots, each given as a report
// (procinit-sim run --json) or as a machine description booted on the spot.
#pragma once

#include <chrono>
#include <string>

struct DiffOptions {
  std::string oldFile, newFile;
  bool json = false;         // the comparison as JSON on standard output
  std::string bootModes;     // for a machine description: the boots to run
  std::chrono::milliseconds stuckAfter{10000};
};

// 0 the boots agree, 1 they differ; throws UsageError or
// sim::MachineFormatError for input it cannot use.
int RunDiff(const DiffOptions& options);
