/*
 * qtune.h - search helpers for a music app: search URLs, unified results,
 * track filtering and sorting.
 *
 * A plain C interface over texts. Two promises hold for every function:
 *
 *  - Ownership. Argument texts are borrowed for the call and never modified.
 *    Every `char *` a function returns is a new NUL-terminated block that the
 *    caller owns and releases with qtune_free(), on any thread. Nothing else is
 *    ever passed to qtune_free().
 *
 *  - Failure. A function that returns a text returns NULL on failure and leaves
 *    a short message in the calling thread's last-error text (qtune_last_error).
 *    A call that succeeds leaves the empty text there. When memory runs out, no
 *    message is written: the JSON operations return NULL with an empty
 *    last-error text, qtune_build_search_url() returns NULL and leaves the
 *    last-error text as it was.
 *
 * Every function may be called on any number of threads at once; the library
 * has no initialisation, no shutdown and no state besides each thread's
 * last-error text. Texts are UTF-8 by agreement; the library works on bytes.
 * It never changes the heap's settings; a host calling often on lists above
 * about 6,000 tracks keeps freed blocks with mallopt (docs/platforms.md).
 */
#ifndef QTUNE_H
#define QTUNE_H

#include <stddef.h>

#if defined(QTUNE_BUILDING_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define QTUNE_API __attribute__((visibility("default")))
#else
#define QTUNE_API
#endif

/* No function of the library throws: to C++ callers each is noexcept. */
#if defined(__cplusplus)
#define QTUNE_NOEXCEPT noexcept
#else
#define QTUNE_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==========================================================================
 * Identity and errors
 * ========================================================================== */

/** Version of this header; qtune_version() gives the library's at run time. */
#define QTUNE_VERSION_MAJOR 1
#define QTUNE_VERSION_MINOR 0
#define QTUNE_VERSION_PATCH 0
#define QTUNE_VERSION_STRING "1.0.0"
/** Interface level of this header; qtune_abi_version() gives the library's. */
#define QTUNE_ABI_VERSION 1

/** Returns the library's version text, "1.0.0". Static: never release it. */
QTUNE_API const char *qtune_version(void) QTUNE_NOEXCEPT;

/** Returns the library's interface level, 1. */
QTUNE_API int qtune_abi_version(void) QTUNE_NOEXCEPT;

/**
 * Returns the calling thread's last-error text; never NULL.
 * The address is the same on every call from one thread, and the text changes
 * with the next operation on that thread: copy it to keep it. It is "" before
 * the thread's first call and after every call that succeeded.
 * Messages: "null query", "empty query", "null tracks_json",
 * "tracks_json must be array", "null json", "invalid search json".
 */
QTUNE_API const char *qtune_last_error(void) QTUNE_NOEXCEPT;

/**
 * Releases a text returned by any operation of this library. Accepts NULL and
 * then does nothing. May be called on any thread, not only the one that made
 * the text.
 */
QTUNE_API void qtune_free(void *ptr) QTUNE_NOEXCEPT;

/* ==========================================================================
 * Search URL
 * ========================================================================== */

/**
 * Forms the hub search URL "<base>/search/api?q=<query>&format=json".
 *
 * hub_base: the hub origin, or NULL or "" for the default built into the
 *   library. Trailing "/" bytes are dropped; nothing else is checked.
 * query: the user's query. Leading ASCII whitespace is skipped; every other
 *   byte except A-Z, a-z, 0-9 and "-._~" is percent-encoded as %XX (a space is
 *   %20, never "+"), trailing whitespace included.
 *
 * Returns a new text (release with qtune_free), or NULL with the last error
 * "null query" (query is NULL) or "empty query" (nothing but whitespace).
 * Out of memory: NULL, and the last-error text is left as it was.
 */
QTUNE_API char *qtune_build_search_url(const char *hub_base, const char *query) QTUNE_NOEXCEPT;

/* ==========================================================================
 * Track filter
 * ========================================================================== */

/** Sort orders for qtune_filter_and_sort_tracks_json(); any other value keeps
 *  the input order. Equal tracks always keep their input order. */
#define QTUNE_SORT_NONE 0
#define QTUNE_SORT_TITLE 1           /* title A-Z, ASCII case ignored */
#define QTUNE_SORT_ARTIST 2          /* artist A-Z, then title; no artist after ASCII artists */
#define QTUNE_SORT_NEWEST 3          /* "publishTimestamp", largest first */
#define QTUNE_SORT_SHORTEST 4        /* "duration", smallest first */
#define QTUNE_SORT_DOWNLOADED 5      /* cached tracks first */

/**
 * Selects track objects and returns them as a JSON array text.
 *
 * tracks_json: NUL-terminated JSON array of track objects. Elements that are
 *   not objects are dropped. Members read: "title", "artist", "streamURL"
 *   (strings), "duration", "publishTimestamp" (numbers); all members travel to
 *   the output unchanged, re-serialised without whitespace.
 * query: NULL, "" or blank for no text filter; else, with surrounding ASCII
 *   whitespace removed and cut to 255 bytes, it must occur in the title or the
 *   artist, ASCII letters matched without regard to case.
 * downloaded_only: nonzero keeps only tracks whose "streamURL" is cached.
 * cached_urls_json: NULL, "" or a JSON array of the cached stream URLs; a text
 *   that is not JSON or not an array counts as an empty list, never an error.
 * sort_order: one of the QTUNE_SORT_ codes.
 *
 * Returns a new JSON text (release with qtune_free), or NULL with the last
 * error "null tracks_json" (tracks_json is NULL) or "tracks_json must be array"
 * (not JSON, or its root is not an array). Out of memory: NULL with an empty
 * last-error text.
 */
QTUNE_API char *qtune_filter_and_sort_tracks_json(const char *tracks_json, const char *query,
                                                  int downloaded_only,
                                                  const char *cached_urls_json, int sort_order) QTUNE_NOEXCEPT;

/* ==========================================================================
 * Unified results
 * ========================================================================== */

/**
 * Reshapes the hub's unified search response into
 * {"localCount":N,"catalogueCount":M,"local":[...],"catalogue":[...]}:
 * "local" holds the elements of "tracks", "catalogue" those of
 * "catalogue"."albums" followed by those of "catalogue"."artists", each copied
 * whole, whatever its JSON type. A member that is missing or not an array
 * ("tracks", "catalogue"."albums", "catalogue"."artists"; "catalogue" not an
 * object) contributes no elements, not an error.
 *
 * raw_json: the response text. len: its length in bytes; exactly len bytes are
 *   read and need not be followed by a NUL. len 0 means raw_json is
 *   NUL-terminated.
 *
 * Returns a new JSON text (release with qtune_free), or NULL with the last
 * error "null json" (raw_json is NULL) or "invalid search json" (not JSON, or
 * its root is not an object). Out of memory: NULL with an empty last-error
 * text; never part of a result.
 */
QTUNE_API char *qtune_normalize_unified_results_json(const char *raw_json, size_t len) QTUNE_NOEXCEPT;

/* ==========================================================================
 * Self-test
 * ========================================================================== */

/**
 * Runs two fixed checks through the exported functions and returns 0 when both
 * pass, 1 when the search URL check fails, 2 when the title sort check fails.
 * Needs no network and no files; leaves "" as the last-error text when both
 * checks ran to their end.
 */
QTUNE_API int qtune_selftest(void) QTUNE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QTUNE_H */
