/*
 * Keeps a single line on standard error up to date by rewriting it from a carriage return. The
 * steps are counted even when nothing is shown, and shown_ remembers how many characters have to
 * be overwritten.
 */
#include "tools/procinit-sim/progress.h"

#include <unistd.h>

#include <cstdio>

Progress::Progress(std::string what, size_t total)
    : what_(std::move(what)), total_(total), terminal_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { Clear(); }

void Progress::Clear() {
  if (!terminal_ || shown_ == 0) return;
  // "%*s" with an empty string prints shown_ blanks over the old text; the second carriage return
  // puts the cursor back at the start.
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
  std::fflush(stderr);
  shown_ = 0;
}

void Progress::Step(const std::string& label) {
  ++done_;
  if (!terminal_) return;
  std::string line = what_ + ": " + std::to_string(done_);
  if (total_ != 0) line += "/" + std::to_string(total_);
  if (!label.empty()) line += " " + label;
  // Padded over what the line held before, so that a shorter one leaves no tail.
  const int pad = shown_ > line.size() ? static_cast<int>(shown_ - line.size()) : 0;
  std::fprintf(stderr, "\r%s%*s", line.c_str(), pad, "");
  std::fflush(stderr);
  shown_ = line.size();
}
