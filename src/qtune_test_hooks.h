/*
 * Test hooks of the library: present only in the test-hook build (the source
 * compiled with QTUNE_SELFTEST_HOOK, as tests/selftest builds it), never in the
 * shipped library, whose version script exports none of them. Not installed.
 */
#ifndef QTUNE_TEST_HOOKS_H
#define QTUNE_TEST_HOOKS_H

#include "qtune.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The URL builder and the track filter, as the self-test calls them. */
typedef char *(*qtune_build_url_fn)(const char *hub_base, const char *query);
typedef char *(*qtune_filter_fn)(const char *tracks_json, const char *query, int downloaded_only,
                                 const char *cached_urls_json, int sort_order);

/**
 * Runs the self-test's checks over the given functions instead of the
 * exported ones, so a test can show that each check fails; returns what
 * qtune_selftest() would.
 */
QTUNE_API int qtune_selftest_with(qtune_build_url_fn build_url, qtune_filter_fn filter) QTUNE_NOEXCEPT;

/**
 * Nonzero: every later call takes the path of a run-time yyjson other than the
 * one built against (results through a mutable document); 0: the usual path.
 * Not thread-safe: set it before any call.
 */
QTUNE_API void qtune_test_use_public_writer(int on) QTUNE_NOEXCEPT;

/**
 * Nonzero: blocks are sized for glibc's heap whatever malloc the process
 * runs with, as under a heap hook that hands every call on to glibc; 0: only
 * when malloc is glibc's own. Not thread-safe: set it before any call.
 */
QTUNE_API void qtune_test_size_blocks_for_glibc(int on) QTUNE_NOEXCEPT;

/**
 * The sorted results since the process started whose tracks did not come out
 * of the writer at the lengths laid out for them, and were written another
 * way (through a mutable document) instead.
 */
QTUNE_API unsigned long qtune_test_laid_out_fallbacks(void) QTUNE_NOEXCEPT;

/**
 * rank >= 0: in every later sorted result, the selected track of that rank
 * (in input order) is laid out one byte longer than its text, as a wrong
 * length would be, and with balanced nonzero the next one a byte shorter, so
 * that their sum is right; -1: none. Not thread-safe: set it before any call.
 */
QTUNE_API void qtune_test_skew_laid_out_length(long rank, int balanced) QTUNE_NOEXCEPT;

/**
 * bytes >= 0: every later sorted result of a list whose values take no more
 * than bytes is written by putting the selected tracks' values in order in
 * the read document and writing the list in one call; every other by laying
 * the result out first. -1: the library's own limit. Not thread-safe: set it
 * before any call.
 */
QTUNE_API void qtune_test_sorted_in_place_bytes(long long bytes) QTUNE_NOEXCEPT;

/** The ways a filter result is written, as qtune_test_last_filter_path() reports them. */
enum {
  QTUNE_TEST_PATH_FILTERED_IN_PLACE = 0,  /* input order: the list filtered in the read document */
  QTUNE_TEST_PATH_SORTED_IN_DOCUMENT = 1, /* a sorted list of few values, put in order in the read document */
  QTUNE_TEST_PATH_LAID_OUT = 2,           /* a longer sorted list, each track written at its laid-out place */
  QTUNE_TEST_PATH_PUBLIC_API = 3          /* through a mutable document, with yyjson's public API only */
};

/**
 * The way the calling thread's last successful filter call wrote its result
 * (one of the values above; QTUNE_TEST_PATH_PUBLIC_API before any call).
 */
QTUNE_API int qtune_test_last_filter_path(void) QTUNE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QTUNE_TEST_HOOKS_H */
