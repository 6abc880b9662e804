/* A host that binds the library the way a foreign-function layer does: the
 * file is opened by path with dlopen, every function is looked up by name,
 * nothing is linked at build time. Compiled as C11 without extensions, so it
 * also shows that the public header is plain C.
 *
 *   qtune_dlopen_test PATH-OF-LIBRARY
 *
 * Exit 0 when every check passes; otherwise each failed check is printed. */
#define _GNU_SOURCE /* dlvsym */
#include "qtune.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#ifndef QTUNE_TEST_DEFAULT_HUB_BASE
#error "the build passes the library's default hub base as QTUNE_TEST_DEFAULT_HUB_BASE"
#endif

typedef const char *(*version_fn)(void);
typedef int (*abi_version_fn)(void);
typedef const char *(*last_error_fn)(void);
typedef void (*free_fn)(void *);
typedef char *(*build_url_fn)(const char *, const char *);
typedef char *(*filter_fn)(const char *, const char *, int, const char *, int);
typedef char *(*normalize_fn)(const char *, size_t);
typedef int (*selftest_fn)(void);

/* The header declares exactly these types. _Generic does not evaluate its
 * operand, so this refers to no symbol and needs no link. */
#define HAS_TYPE(fn, type) _Generic(&(fn), type: 1, default: 0)
_Static_assert(HAS_TYPE(qtune_version, version_fn), "qtune_version");
_Static_assert(HAS_TYPE(qtune_abi_version, abi_version_fn), "qtune_abi_version");
_Static_assert(HAS_TYPE(qtune_last_error, last_error_fn), "qtune_last_error");
_Static_assert(HAS_TYPE(qtune_free, free_fn), "qtune_free");
_Static_assert(HAS_TYPE(qtune_build_search_url, build_url_fn), "qtune_build_search_url");
_Static_assert(HAS_TYPE(qtune_filter_and_sort_tracks_json, filter_fn), "qtune_filter_and_sort_tracks_json");
_Static_assert(HAS_TYPE(qtune_normalize_unified_results_json, normalize_fn), "qtune_normalize_unified_results_json");
_Static_assert(HAS_TYPE(qtune_selftest, selftest_fn), "qtune_selftest");
_Static_assert(sizeof(void *) == sizeof(version_fn), "function and data pointers differ in size");

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* The address of a function by name, also under its version node. Copied
 * byte for byte: ISO C has no conversion from void * to a function pointer. */
static void lookup(void *lib, const char *name, void *fn_out) {
  void *plain = dlsym(lib, name);
  void *versioned = dlvsym(lib, name, "QTUNE_1.0");
  if (plain == NULL) fprintf(stderr, "FAILED: dlsym(%s): %s\n", name, dlerror());
  if (versioned != plain) fprintf(stderr, "FAILED: dlvsym(%s, QTUNE_1.0) is not dlsym's address\n", name);
  if (plain == NULL || versioned != plain) ++failures;
  memcpy(fn_out, &plain, sizeof plain);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH-OF-LIBRARY\n", argv[0]);
    return 2;
  }
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "FAILED: dlopen(%s): %s\n", argv[1], dlerror());
    return 1;
  }

  version_fn version = NULL;
  abi_version_fn abi_version = NULL;
  last_error_fn last_error = NULL;
  free_fn release = NULL;
  build_url_fn build_url = NULL;
  filter_fn filter = NULL;
  normalize_fn normalize = NULL;
  selftest_fn selftest = NULL;
  lookup(lib, "qtune_version", &version);
  lookup(lib, "qtune_abi_version", &abi_version);
  lookup(lib, "qtune_last_error", &last_error);
  lookup(lib, "qtune_free", &release);
  lookup(lib, "qtune_build_search_url", &build_url);
  lookup(lib, "qtune_filter_and_sort_tracks_json", &filter);
  lookup(lib, "qtune_normalize_unified_results_json", &normalize);
  lookup(lib, "qtune_selftest", &selftest);
  if (failures != 0) return 1;

  /* Internal names stay hidden. */
  check(dlsym(lib, "set_err") == NULL && dlsym(lib, "g_last_err") == NULL, "internal names are not exported");

  check(strcmp(version(), "1.0.0") == 0, "qtune_version() is \"1.0.0\"");
  check(abi_version() == 1, "qtune_abi_version() is 1");
  check(last_error() != NULL && last_error()[0] == '\0', "last error starts empty");
  check(selftest() == 0, "qtune_selftest() is 0");

  char *url = build_url(NULL, "blue harbor");
  check(url != NULL && strcmp(url, QTUNE_TEST_DEFAULT_HUB_BASE "/search/api?q=blue%20harbor&format=json") == 0,
        "qtune_build_search_url(NULL, \"blue harbor\")");
  release(url);
  check(build_url(NULL, NULL) == NULL && strcmp(last_error(), "null query") == 0, "null query");

  char *sorted = filter("[{\"title\":\"b\"},{\"title\":\"A\"}]", NULL, 0, NULL, 1);
  check(sorted != NULL && strcmp(sorted, "[{\"title\":\"A\"},{\"title\":\"b\"}]") == 0,
        "qtune_filter_and_sort_tracks_json by title");
  release(sorted);

  char *unified = normalize("{}", 0);
  check(unified != NULL && strcmp(unified, "{\"localCount\":0,\"catalogueCount\":0,\"local\":[],\"catalogue\":[]}") == 0,
        "qtune_normalize_unified_results_json(\"{}\")");
  release(unified);
  release(NULL);

  check(dlclose(lib) == 0, "dlclose");
  return failures == 0 ? 0 : 1;
}
