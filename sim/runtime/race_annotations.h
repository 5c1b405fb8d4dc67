// What the race detector (valgrind's DRD, scripts/race-check) cannot see by
// itself, told to it where the sim synchronises: the sim's threads order
// each other through std::atomic words and the futexes under them, which
// DRD, knowing only the pthread primitives and its client requests, does
// not take as ordering; and a std::atomic load or store that is not a
// locked instruction (every load, a store of 8 bytes on IA-32, one of any
// size after which the compiler puts a fence) is a plain move, which DRD
// cannot tell from a plain access. Outside
// valgrind each of these is a handful of instructions that do nothing.
#pragma once

#if defined(__has_include)
#if __has_include(<valgrind/drd.h>)
#include <valgrind/drd.h>
#define SIM_HAVE_DRD 1
#endif
#endif

#ifndef SIM_HAVE_DRD
#define ANNOTATE_HAPPENS_BEFORE(object) ((void)(object))
#define ANNOTATE_HAPPENS_AFTER(object) ((void)(object))
#define ANNOTATE_BENIGN_RACE_SIZED(address, size, why) ((void)(address), (void)(size))
#endif

namespace sim {

// What the calling thread did so far happens before whatever a thread does
// after a later RaceHappensAfter on the same object.
inline void RaceHappensBefore(const volatile void* object) { ANNOTATE_HAPPENS_BEFORE(const_cast<void*>(object)); }
inline void RaceHappensAfter(const volatile void* object) { ANNOTATE_HAPPENS_AFTER(const_cast<void*>(object)); }

// A std::atomic the detector sees as plain memory (see above).
template <typename Atomic>
void RaceIsAtomic(Atomic& word) {
  ANNOTATE_BENIGN_RACE_SIZED(&word, sizeof(word), "a std::atomic loaded and stored with plain moves");
}

}  // namespace sim
