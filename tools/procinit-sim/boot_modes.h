// Command-line pieces several procinit-sim commands share.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A command line the tool cannot act on: exit status 2, like input it cannot read.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "normal", "s3" or a number, comma-separated for a sequence of boots.
std::vector<uint32_t> ParseBootModes(const std::string& text);
