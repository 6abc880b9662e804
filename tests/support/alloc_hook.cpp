/*
 * Wraps the C heap functions: each allocating call first asks should_fail, then goes on to glibc's
 * own __libc_ function and is booked by note_alloc, while releases are booked by note_free. All
 * state is thread-local, so start(), the calls to be measured and stop() must run on the same
 * thread. Releasing a block that was allocated before start() still lowers the live figures, which
 * can therefore go below zero.
 */
#include "alloc_hook.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
}

namespace {

// Static TLS of the executable: touching it never allocates.
thread_local bool t_on = false;
thread_local std::size_t t_fail_at = 0;
thread_local bool t_fail_all_after = false;
thread_local alloc_hook::stats t_stats{};

[[maybe_unused]] bool should_fail(std::size_t bytes, bool resize) {
  if (!t_on) return false;
  ++t_stats.calls;
  if (resize) ++t_stats.resizes;
  bool fail = t_fail_at != 0 &&
              (t_stats.calls == t_fail_at || (t_fail_all_after && t_stats.calls > t_fail_at));
  // True only for the first failure. With fail_at 3 and t_fail_all_after set, calls 3, 4 and 5 all
  // fail, but only call 3 is described.
  if (fail && t_stats.failed++ == 0) {
    t_stats.first_failed_bytes = bytes;
    t_stats.first_failed_resize = resize;
  }
  return fail;
}

[[maybe_unused]] void note_alloc(void *p) {
  if (!t_on || p == nullptr) return;
  ++t_stats.live_blocks;
  t_stats.live_bytes += static_cast<long long>(malloc_usable_size(p));
  if (t_stats.live_bytes > t_stats.peak_bytes) t_stats.peak_bytes = t_stats.live_bytes;
}

[[maybe_unused]] void note_free(void *p) {
  if (!t_on || p == nullptr) return;
  --t_stats.live_blocks;
  t_stats.live_bytes -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

#ifndef QTUNE_ALLOC_HOOK_DISABLED

extern "C" {

void *malloc(std::size_t n) {
  if (should_fail(n, false)) { errno = ENOMEM; return nullptr; }
  void *p = __libc_malloc(n);
  note_alloc(p);
  return p;
}

void *calloc(std::size_t n, std::size_t size) {
  if (should_fail(n * size, false)) { errno = ENOMEM; return nullptr; }
  void *p = __libc_calloc(n, size);
  note_alloc(p);
  return p;
}

void *realloc(void *old, std::size_t n) {
  if (old == nullptr) return malloc(n);
  if (should_fail(n, true)) { errno = ENOMEM; return nullptr; }
  // Must come before the real realloc: afterwards old may be released and its size can no longer
  // be asked for.
  note_free(old);
  void *p = __libc_realloc(old, n);
  note_alloc(p != nullptr ? p : old);  // a failed realloc keeps the old block
  return p;
}

void free(void *p) {
  note_free(p);
  __libc_free(p);
}

}  // extern "C"

#endif  // !QTUNE_ALLOC_HOOK_DISABLED

namespace alloc_hook {

// Uses start() and stop() itself, so calling it during a measurement ends that measurement and
// discards its figures.
bool active() {
#ifdef QTUNE_ALLOC_HOOK_DISABLED
  return false;
#endif
  // A sanitizer's or valgrind's malloc never reaches the hook: probe it.
  start();
  void *volatile p = std::malloc(1);  // volatile: the pair must not be elided
  stats s = stop();
  std::free(p);
  return s.calls == 1;
}

void start(std::size_t fail_at, bool fail_all_after) {
  t_stats = stats{};
  t_fail_at = fail_at;
  t_fail_all_after = fail_all_after;
  t_on = true;
}

stats stop() {
  t_on = false;
  return t_stats;
}

}  // namespace alloc_hook
