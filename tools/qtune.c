/* qtune: try the library from a shell.
 *
 *   qtune version
 *   qtune url [--base URL] QUERY
 *   qtune filter [--query Q] [--downloaded-only] [--cached FILE]
 *                [--sort title|artist|newest|shortest|downloaded|CODE] [FILE|-]
 *   qtune normalize [FILE|-]
 *   qtune selftest
 *
 * Results go to standard output with a newline. A failed call prints
 * "qtune: " and the library's last-error text to standard error and exits 1;
 * a usage error exits 2. Inputs are passed to the library as read, byte for
 * byte.
 */
#include "qtune.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char usage_text[] =
    "usage: qtune version\n"
    "       qtune url [--base URL] QUERY\n"
    "       qtune filter [--query Q] [--downloaded-only] [--cached FILE]\n"
    "                    [--sort title|artist|newest|shortest|downloaded|CODE] [FILE|-]\n"
    "       qtune normalize [FILE|-]\n"
    "       qtune selftest\n";

static int usage(void) {
  fputs(usage_text, stderr);
  return 2;
}

/* Reads a whole file ("-" for standard input) into a NUL-terminated heap
 * buffer; *len gets the byte count, NUL bytes inside included. */
static char *read_all(const char *path, size_t *len) {
  FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t cap = 1 << 16, n = 0;
  char *buf = malloc(cap);
  while (buf != NULL) {
    if (n + 1 >= cap) {
      char *bigger = cap <= SIZE_MAX / 2 ? realloc(buf, cap * 2) : NULL;
      if (bigger == NULL) {
        free(buf);
        buf = NULL;
        break;
      }
      buf = bigger;
      cap *= 2;
    }
    size_t got = fread(buf + n, 1, cap - 1 - n, f);
    n += got;
    if (got == 0) {
      if (ferror(f)) {
        free(buf);
        buf = NULL;
      }
      break;
    }
  }
  if (f != stdin) fclose(f);
  if (buf != NULL) {
    buf[n] = '\0';
    *len = n;
  }
  return buf;
}

static char *read_file_or_complain(const char *path, size_t *len) {
  char *text = read_all(path, len);
  if (text == NULL) fprintf(stderr, "qtune: cannot read %s\n", path);
  return text;
}

/* Prints a result and releases it, or reports the failure. */
static int finish(char *result) {
  if (result == NULL) {
    const char *err = qtune_last_error();
    fprintf(stderr, "qtune: %s\n", *err != '\0' ? err : "out of memory");
    return 1;
  }
  puts(result);
  qtune_free(result);
  return 0;
}

static int cmd_url(int argc, char **argv) {
  const char *base = NULL;
  int i = 0;
  if (i + 1 < argc && strcmp(argv[i], "--base") == 0) {
    base = argv[i + 1];
    i += 2;
  }
  if (argc - i != 1) return usage();
  return finish(qtune_build_search_url(base, argv[i]));
}

static int parse_sort(const char *s, int *order) {
  static const char *const names[] = {"title", "artist", "newest", "shortest", "downloaded"};
  for (int k = 0; k < 5; ++k) {
    if (strcmp(s, names[k]) == 0) {
      *order = k + 1;
      return 1;
    }
  }
  char *end = NULL;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return 0;
  *order = (int)v;
  return 1;
}

static int cmd_filter(int argc, char **argv) {
  const char *query = NULL, *cached_path = NULL, *path = "-";
  int downloaded_only = 0, order = 0, have_path = 0;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--query") == 0 && i + 1 < argc) {
      query = argv[++i];
    } else if (strcmp(argv[i], "--downloaded-only") == 0) {
      downloaded_only = 1;
    } else if (strcmp(argv[i], "--cached") == 0 && i + 1 < argc) {
      cached_path = argv[++i];
    } else if (strcmp(argv[i], "--sort") == 0 && i + 1 < argc) {
      if (!parse_sort(argv[++i], &order)) return usage();
    } else if (!have_path && (argv[i][0] != '-' || strcmp(argv[i], "-") == 0)) {
      path = argv[i];
      have_path = 1;
    } else {
      return usage();
    }
  }
  size_t len = 0;
  char *cached = NULL;
  if (cached_path != NULL && (cached = read_file_or_complain(cached_path, &len)) == NULL) return 1;
  char *tracks = read_file_or_complain(path, &len);
  if (tracks == NULL) {
    free(cached);
    return 1;
  }
  int rc = finish(qtune_filter_and_sort_tracks_json(tracks, query, downloaded_only, cached, order));
  free(tracks);
  free(cached);
  return rc;
}

static int cmd_normalize(int argc, char **argv) {
  if (argc > 1) return usage();
  const char *path = argc == 1 ? argv[0] : "-";
  size_t len = 0;
  char *raw = read_file_or_complain(path, &len);
  if (raw == NULL) return 1;
  /* The exact length: a NUL byte inside the response is rejected, not a cut.
   * An empty input is passed as "" with length 0, which is rejected too. */
  int rc = finish(qtune_normalize_unified_results_json(raw, len));
  free(raw);
  return rc;
}

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const char *cmd = argv[1];
  if (strcmp(cmd, "version") == 0 && argc == 2) {
    printf("%s (interface %d)\n", qtune_version(), qtune_abi_version());
    return 0;
  }
  if (strcmp(cmd, "url") == 0) return cmd_url(argc - 2, argv + 2);
  if (strcmp(cmd, "filter") == 0) return cmd_filter(argc - 2, argv + 2);
  if (strcmp(cmd, "normalize") == 0) return cmd_normalize(argc - 2, argv + 2);
  if (strcmp(cmd, "selftest") == 0 && argc == 2) {
    int code = qtune_selftest();
    printf("%d\n", code);
    return code;
  }
  return usage();
}
