/* qtune: try the library from a shell.
 *
 *   qtune version | --version
 *   qtune url [--base URL] QUERY
 *   qtune filter [--query Q] [--downloaded-only] [--cached FILE]
 *                [--sort title|artist|newest|shortest|downloaded|CODE] [FILE|-]
 *   qtune normalize [FILE|-]
 *   qtune selftest
 *   qtune --help | -h          the commands, one line each
 *   qtune COMMAND --help | -h  the command's usage, options and an example
 *
 * Results go to standard output with a newline; so do --help (the commands)
 * and COMMAND --help (that command's own usage), which exit 0. A failed call
 * prints "qtune: " and the library's last-error text (or, for a file, its name
 * and the system's reason) to standard error and exits 1; a usage error names
 * the argument at fault and exits 2. Inputs are passed to the library as read,
 * byte for byte.
 */
#include "qtune.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each command's own help: usage, what it does, its options, an example. */
static const char version_help[] =
    "usage: qtune version | --version\n"
    "\n"
    "Prints the library's version and its interface level, as \"1.0.0 (interface 1)\".\n"
    "\n"
    "Example:\n"
    "  qtune version\n";

static const char url_help[] =
    "usage: qtune url [--base URL] QUERY\n"
    "\n"
    "Prints the hub's search URL for QUERY, URL/search/api?q=QUERY&format=json,\n"
    "with QUERY percent-encoded (a space is %20). QUERY is one argument: quote a\n"
    "query that has spaces. Leading whitespace is skipped; a blank query is an\n"
    "error (exit 1).\n"
    "\n"
    "Options:\n"
    "  --base URL   the hub's origin; default: the one built into the library.\n"
    "               Trailing '/' are dropped.\n"
    "  --           ends the options, for a QUERY such as --help\n"
    "\n"
    "Example:\n"
    "  qtune url \"blue harbor\"\n";

static const char filter_help[] =
    "usage: qtune filter [--query Q] [--downloaded-only] [--cached FILE]\n"
    "                    [--sort title|artist|newest|shortest|downloaded|CODE] [FILE|-]\n"
    "\n"
    "Filters and sorts the JSON array of track objects in FILE (default, or \"-\":\n"
    "standard input) and prints the tracks kept as a JSON array.\n"
    "\n"
    "Options:\n"
    "  --query Q          keep the tracks whose \"title\" or \"artist\" contains Q\n"
    "                     (ASCII letters in any case); a blank Q keeps all\n"
    "  --downloaded-only  keep only the tracks whose \"streamURL\" is cached\n"
    "  --cached FILE      the JSON array of cached stream URLs; default: none\n"
    "  --sort ORDER       title, artist, newest, shortest, downloaded (cached\n"
    "                     first), or the library's code 1-5; default and any other\n"
    "                     code: the input order\n"
    "  --                 ends the options, for a FILE whose name starts with '-'\n"
    "\n"
    "Example:\n"
    "  qtune filter --query blue --sort newest examples/tracks.json\n";

static const char normalize_help[] =
    "usage: qtune normalize [FILE|-]\n"
    "\n"
    "Reshapes the hub's unified search response in FILE (default, or \"-\":\n"
    "standard input), read byte for byte, and prints\n"
    "{\"localCount\":N,\"catalogueCount\":M,\"local\":[...],\"catalogue\":[...]}:\n"
    "\"local\" holds the response's \"tracks\", \"catalogue\" its \"catalogue\".\"albums\"\n"
    "then \"catalogue\".\"artists\".\n"
    "\n"
    "Options:\n"
    "  --   ends the options, for a FILE whose name starts with '-'\n"
    "\n"
    "Example:\n"
    "  qtune normalize examples/unified-response.json\n";

static const char selftest_help[] =
    "usage: qtune selftest\n"
    "\n"
    "Runs the library's self-test, prints its code and exits with it: 0 passed,\n"
    "1 the URL check failed, 2 the sort check failed.\n"
    "\n"
    "Example:\n"
    "  qtune selftest\n";

struct command {
  const char *name;
  const char *summary; /* the one line of qtune --help */
  const char *help;
  int (*run)(int argc, char **argv);
};

static int cmd_version(int argc, char **argv);
static int cmd_url(int argc, char **argv);
static int cmd_filter(int argc, char **argv);
static int cmd_normalize(int argc, char **argv);
static int cmd_selftest(int argc, char **argv);

static const struct command commands[] = {
    {"version", "print the library's version and interface level", version_help, cmd_version},
    {"url", "print the hub's search URL for a query", url_help, cmd_url},
    {"filter", "filter and sort a JSON track list", filter_help, cmd_filter},
    {"normalize", "reshape the hub's unified search response", normalize_help, cmd_normalize},
    {"selftest", "run the library's self-test and exit with its code", selftest_help, cmd_selftest},
};
#define N_COMMANDS (sizeof commands / sizeof commands[0])

static const struct command *find_command(const char *name) {
  for (size_t k = 0; k < N_COMMANDS; ++k) {
    if (strcmp(name, commands[k].name) == 0) return &commands[k];
  }
  return NULL;
}

/* qtune --help: the commands, one line each. */
static int overview_help(void) {
  fputs("usage: qtune version | --version\n"
        "       qtune COMMAND [OPTION...] [ARGUMENT...]\n"
        "       qtune COMMAND --help     that command's usage, options and an example\n"
        "\n"
        "Calls the qtune library from a shell. Commands:\n",
        stdout);
  for (size_t k = 0; k < N_COMMANDS; ++k) printf("  %-10s %s\n", commands[k].name, commands[k].summary);
  fputs("\n"
        "Results go to standard output. A failed call exits 1, a usage error 2.\n",
        stdout);
  return 0;
}

/* qtune CMD --help. */
static int help(const char *cmd) {
  const struct command *c = find_command(cmd);
  if (c == NULL) return overview_help();
  fputs(c->help, stdout);
  return 0;
}

/* A usage error: what was wrong, after the command it was found in, and where
 * the usage is. */
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
static int usage_error(const char *cmd, const char *fmt, ...) {
  fputs("qtune: ", stderr);
  if (cmd != NULL) fprintf(stderr, "%s: ", cmd);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputs("\nTry 'qtune --help' for more information.\n", stderr);
  return 2;
}

/* The value after the option at argv[*i], or NULL (reported) when there is none. */
static const char *option_value(const char *cmd, int argc, char **argv, int *i) {
  if (*i + 1 == argc) {
    usage_error(cmd, "%s needs a value", argv[*i]);
    return NULL;
  }
  return argv[++*i];
}

static int is_help(const char *arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

/* Reads a whole file ("-" for standard input) into a NUL-terminated heap
 * buffer; *len gets the byte count, NUL bytes inside included. On failure
 * errno tells why. */
static char *read_all(const char *path, size_t *len) {
  FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t cap = 1 << 16, n = 0;
  char *buf = malloc(cap);
  int err = buf == NULL ? ENOMEM : 0;
  while (buf != NULL) {
    if (n + 1 >= cap) {
      char *bigger = cap <= SIZE_MAX / 2 ? realloc(buf, cap * 2) : NULL;
      if (bigger == NULL) {
        free(buf);
        buf = NULL;
        err = ENOMEM;
        break;
      }
      buf = bigger;
      cap *= 2;
    }
    errno = 0;
    size_t got = fread(buf + n, 1, cap - 1 - n, f);
    n += got;
    if (got == 0) {
      if (ferror(f)) {
        err = errno != 0 ? errno : EIO;
        free(buf);
        buf = NULL;
      }
      break;
    }
  }
  if (f != stdin) fclose(f);
  if (buf == NULL) {
    errno = err;
    return NULL;
  }
  buf[n] = '\0';
  *len = n;
  return buf;
}

static char *read_file_or_complain(const char *path, size_t *len) {
  char *text = read_all(path, len);
  if (text == NULL) {
    fprintf(stderr, "qtune: cannot read %s: %s\n", strcmp(path, "-") == 0 ? "standard input" : path,
            strerror(errno));
  }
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

/* For commands that take no arguments: -1 when there are none, else the exit
 * code of the help or the usage error that the first one asks for. */
static int no_arguments(const char *cmd, int argc, char **argv) {
  if (argc == 0) return -1;
  if (is_help(argv[0])) return help(cmd);
  return usage_error(cmd, "unexpected argument '%s'", argv[0]);
}

/* One option of a command: one that takes the next argument as its value,
 * or a flag. */
struct option {
  const char *name;
  const char **value; /* set to the argument after it; NULL for a flag */
  int *flag;          /* set to 1 for a flag */
};

/* Reads a command's arguments by the usual conventions: --help or -h prints
 * the usage, -- ends the options, each option must be one of opts, and one
 * other argument at most is taken into *word (unexpected_hint says why a
 * second is wrong). A word may start with '-' only after -- unless
 * dashed_words is set. Returns -1 when every argument was taken, else the exit
 * code of the help or the usage error. */
static int parse_arguments(const char *cmd, int argc, char **argv, const struct option *opts, size_t n_opts,
                           const char **word, const char *unexpected_hint, int dashed_words) {
  int options = 1;
  for (int i = 0; i < argc; ++i) {
    const char *arg = argv[i];
    if (options && is_help(arg)) return help(cmd);
    if (options && strcmp(arg, "--") == 0) {
      options = 0;
      continue;
    }
    const struct option *opt = NULL;
    for (size_t k = 0; options && k < n_opts && opt == NULL; ++k) {
      if (strcmp(arg, opts[k].name) == 0) opt = &opts[k];
    }
    if (opt != NULL && opt->value != NULL) {
      if ((*opt->value = option_value(cmd, argc, argv, &i)) == NULL) return 2;
    } else if (opt != NULL) {
      *opt->flag = 1;
    } else if (options && !dashed_words && arg[0] == '-' && arg[1] != '\0') {
      return usage_error(cmd, "unknown option '%s'", arg);
    } else if (*word == NULL) {
      *word = arg;
    } else {
      return usage_error(cmd, "unexpected argument '%s' (%s)", arg, unexpected_hint);
    }
  }
  return -1;
}

static int cmd_url(int argc, char **argv) {
  const char *base = NULL, *query = NULL;
  const struct option opts[] = {{"--base", &base, NULL}};
  /* A query may start with '-'. */
  int rc = parse_arguments("url", argc, argv, opts, 1, &query, "quote a query that has spaces", 1);
  if (rc >= 0) return rc;
  if (query == NULL) return usage_error("url", "%s", "no QUERY given");
  return finish(qtune_build_search_url(base, query));
}

static const char sort_values[] = "title, artist, newest, shortest, downloaded, or a number";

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
  const char *query = NULL, *cached_path = NULL, *sort = NULL, *path = NULL;
  int downloaded_only = 0, order = 0;
  const struct option opts[] = {{"--query", &query, NULL},
                                {"--cached", &cached_path, NULL},
                                {"--sort", &sort, NULL},
                                {"--downloaded-only", NULL, &downloaded_only}};
  int rc = parse_arguments("filter", argc, argv, opts, sizeof opts / sizeof opts[0], &path, "one FILE at most", 0);
  if (rc >= 0) return rc;
  if (sort != NULL && !parse_sort(sort, &order)) {
    return usage_error("filter", "unknown --sort value '%s' (accepted: %s)", sort, sort_values);
  }
  size_t len = 0;
  char *cached = NULL;
  if (cached_path != NULL && (cached = read_file_or_complain(cached_path, &len)) == NULL) return 1;
  char *tracks = read_file_or_complain(path != NULL ? path : "-", &len);
  if (tracks == NULL) {
    free(cached);
    return 1;
  }
  rc = finish(qtune_filter_and_sort_tracks_json(tracks, query, downloaded_only, cached, order));
  free(tracks);
  free(cached);
  return rc;
}

static int cmd_normalize(int argc, char **argv) {
  const char *path = NULL;
  int rc = parse_arguments("normalize", argc, argv, NULL, 0, &path, "one FILE at most", 0);
  if (rc >= 0) return rc;
  size_t len = 0;
  char *raw = read_file_or_complain(path != NULL ? path : "-", &len);
  if (raw == NULL) return 1;
  /* The exact length: a NUL byte inside the response is rejected, not a cut.
   * An empty input is passed as "" with length 0, which is rejected too. */
  rc = finish(qtune_normalize_unified_results_json(raw, len));
  free(raw);
  return rc;
}

static int cmd_version(int argc, char **argv) {
  int rc = no_arguments("version", argc, argv);
  if (rc >= 0) return rc;
  printf("%s (interface %d)\n", qtune_version(), qtune_abi_version());
  return 0;
}

static int cmd_selftest(int argc, char **argv) {
  int rc = no_arguments("selftest", argc, argv);
  if (rc >= 0) return rc;
  int code = qtune_selftest();
  printf("%d\n", code);
  return code;
}

int main(int argc, char **argv) {
  if (argc < 2) return usage_error(NULL, "%s", "no command given");
  const char *cmd = argv[1];
  if (is_help(cmd)) return overview_help();
  if (strcmp(cmd, "--version") == 0) cmd = "version";
  const struct command *c = find_command(cmd);
  if (c != NULL) return c->run(argc - 2, argv + 2);
  if (cmd[0] == '-') return usage_error(NULL, "unknown option '%s'", cmd);
  return usage_error(NULL, "unknown command '%s'", cmd);
}
