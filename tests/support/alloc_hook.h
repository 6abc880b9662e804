// Heap hook for tests and benchmarks: counts and fails the heap calls that the
// calling thread makes between start() and stop(), whoever makes them (this
// library, yyjson, libc). Linked into an executable, its malloc, calloc,
// realloc and free come first in symbol lookup, so every shared library of the
// process calls them. Not for sanitizer or valgrind builds, which bring their
// own allocator.
#pragma once

#include <cstddef>

namespace alloc_hook {

struct stats {
  std::size_t calls;        // malloc, calloc and realloc calls seen
  std::size_t resizes;      // of those, reallocs of a block (not a new one)
  std::size_t failed;       // of those, how many were made to fail
  long long live_blocks;    // blocks allocated minus blocks released
  long long live_bytes;     // bytes allocated minus bytes released
  long long peak_bytes;     // highest live_bytes seen
  // What the first failed call asked for: its size, and whether it was a
  // realloc of a block (not a new one).
  std::size_t first_failed_bytes;
  bool first_failed_resize;
};

// True when the hook is linked in and working (false under sanitizers).
bool active();

// Starts counting on the calling thread. fail_at: the 1-based number of the
// first call to fail (0: none); fail_all_after: fail every call from fail_at
// on, not only that one.
void start(std::size_t fail_at = 0, bool fail_all_after = false);

// Stops counting and returns what was seen since start().
stats stop();

}  // namespace alloc_hook
