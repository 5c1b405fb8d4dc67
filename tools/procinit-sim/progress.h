// Progress of long work (a boot sequence, a sweep of many boots) on one
// carriage-return line of standard error, while standard error is a
// terminal; nothing at all when it is a file or a pipe, so that scripts and
// logs see only the results.
#pragma once

#include <cstddef>
#include <string>

class Progress {
 public:
  // `total`: how many steps the work has (0: not known).
  Progress(std::string what, size_t total);
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The next step begins: "what: 3/12 label".
  void Step(const std::string& label);
  // Takes the line off the terminal before anything else is printed; the
  // next step shows it again.
  void Clear();

 private:
  std::string what_;
  size_t total_;
  size_t done_ = 0;
  size_t shown_ = 0;  // characters of the line now on the terminal
  bool terminal_;
};
