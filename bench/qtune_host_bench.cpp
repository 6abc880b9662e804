// Host-run benchmark: one case of the track filter or the unified-results
// normaliser, or one floor, measured in a fresh process the way a host app
// calls the library. scripts/bench-host.sh starts one process per case, size,
// heap and round and prints the tables; this program measures one of them.
//
// Unlike bench/qtune_bench.cpp, nothing here tunes the heap: the process runs
// with its malloc as it starts, glibc's (its mmap threshold and trimming
// adapting to the calls as they come, as in a host that never heard of
// mallopt) or scudo's, preloaded, as on Android.
//
// Built twice from this file:
//   qtune_host_bench  times the calls. Links nothing but the library and
//                     yyjson, so every heap call goes to the process's malloc
//                     unwrapped.
//   qtune_host_heap   links the heap hook (tests/support/alloc_hook) and counts
//                     the peak heap of one call; never used for times, and
//                     only with glibc.
//
//   qtune_host_bench --inputs=DIR --tracks=N --case=NAME [--heap=glibc|scudo]
//                    [--warmup=N] [--min-time=S] [--min-calls=N] [--max-calls=N]
//   qtune_host_heap  --inputs=DIR --tracks=N --case=NAME [--heap=glibc] [--warmup=N]
//   qtune_host_bench --profile --inputs=DIR --tracks=N --case=NAME [--seconds=S]
//   qtune_host_bench --list
//
// DIR holds the inputs that `qtune_bench --qtune_write_inputs=DIR` writes:
// tracks-N.json, cached-N.json and unified-N.json (or one shape's folder of
// `qtune_bench --qtune_write_shapes=DIR`, the same three files with N the
// shape's element count); or the hostile lists repetitive-N.json and
// numbers-N.json (see input_kind), which scripts/bench-host.sh writes. Reading
// them is not timed.
//
// --keep-freed=BYTES (qtune_host_bench only) makes the heap setting of
// docs/platforms.md, the largest freed block kept, before the first call;
// --as-android=1 (scudo) first sets scudo's largest kept block to Android's 2
// MiB, as Android's own configuration has it (the standalone runtime's is
// smaller). --threads=N runs the case on N threads at once: each other thread
// makes the warm-up and --min-calls calls beside this one's, whose calls alone
// are timed; faults are per call over all threads.
//
// --heap says which malloc the process runs with. glibc (the default): the
// environment must leave glibc's heap as it starts, so LD_PRELOAD,
// GLIBC_TUNABLES and the MALLOC_* variables are refused. scudo: LD_PRELOAD
// must name exactly one library, whose file name contains "scudo", and malloc
// must resolve to it; GLIBC_TUNABLES, MALLOC_* and SCUDO_OPTIONS are refused.
//
// The timing run reads the inputs, then records its resident set (VmRSS of
// /proc/self/status) and resets its peak (writes "5" to /proc/self/clear_refs).
// It makes --warmup calls (default 2), then calls until at least --min-calls
// calls (default 5) and --min-time seconds (default 0.3) are done, at most
// --max-calls (default 100000). It prints one line of key=value fields:
//   case, tracks, heap, input_bytes, warmup, calls
//   median_s, min_s, max_s  wall time of the call alone: the library's call,
//                           or for a floor yyjson's read, write and free of
//                           the read document
//   release_median_s, release_min_s, release_max_s
//                           wall time of the result's release: qtune_free, or
//                           for a floor free() of the written text
//   with_release_median_s   median of the two together, call by call (what
//                           scripts/bench-jvm.sh sets beside a JVM call, which
//                           releases its result inside)
//   minflt_per_call         minor page faults (getrusage ru_minflt) over the
//                           timed calls and their releases, per call
//   rss_before_kb           VmRSS after reading the inputs, before the warm-up
//   peak_rss_kb             VmHWM after the timed calls: the peak resident set
//                           since the reset, so over the warm-up and timed calls
//   peak_rss_growth_kb      peak_rss_kb - rss_before_kb
//   threads                 --threads
//   rss_after_kb            VmRSS after the last call (-1: unknown)
//   rss_after_trim_kb       VmRSS after the kept blocks are given back (scudo's
//                           M_PURGE_ALL or M_PURGE, glibc's malloc_trim(0))
//   result_bytes            the length of the last call's result (0 for a floor)
// peak_rss_kb and peak_rss_growth_kb are "unknown" when the peak could not be
// reset (the kernel's peak would be that of the whole process). The harness's
// own look at a result's length is in neither time.
//
// The heap run makes --warmup calls (default 1) and then one call counted by
// the hook, and prints case, tracks, heap, input_bytes, peak_bytes (the most
// heap bytes the thread held at once during the call, results included) and
// heap_calls; peak_bytes=unknown when the hook is not active (a sanitizer
// build).
//
// --profile (qtune_host_bench only) is for a sampling profiler, not for
// times: after one call that must succeed it repeats the case's call and its
// release for --seconds seconds (default 10), with no timing of single calls,
// no fault or resident-set counting and no result bookkeeping, so that
// `perf record -g` of the process sees little but the library's reading,
// selecting, sorting and writing (or, for a floor, yyjson's). It prints one
// line: case, tracks, heap, input_bytes, calls, seconds (the whole loop's wall
// time), mean_s (seconds per call and release together, only a hint). See
// "Profiling one case" in bench/README.md.
//
// --list prints the cases, one a line: name, its floor's name, the label for
// the table and its inputs ("sized", "repetitive" or "numbers"), separated by
// tabs; a floor lists itself as its floor.
//
// A call that returns NULL is reported on stderr with the library's last-error
// text and the program exits 1; bad arguments, unreadable inputs or an
// environment that does not fit --heap exit 2.

#ifdef QTUNE_HOST_BENCH_HEAP
#include "alloc_hook.h"
#endif
#include "qtune.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char **environ;

namespace {

#ifdef QTUNE_HOST_BENCH_HEAP
constexpr const char *k_program = "qtune_host_heap";
#else
constexpr const char *k_program = "qtune_host_bench";
#endif

// Every result's length is added here, so that no call can be dropped as
// unused.
volatile std::size_t g_sink = 0;

void sink(std::size_t n) { g_sink = g_sink + n; }

// What a case reads: the track list, the track list and the cached list, or
// the unified response, all of the usual shape and of --tracks=N tracks; or
// one of two hostile track lists: N tracks whose title and artist are 1,000
// times "a" (repetitive-N.json), or N numbers (numbers-N.json).
enum class input_kind { tracks, tracks_and_cached, unified, repetitive, numbers };

// The longest query that still fits before the 255-byte cut, and the costliest
// for a search that starts over after a partial match: 254 "a" then "b".
const std::string k_worst_query = std::string(254, 'a') + 'b';

struct bench_case {
  const char *name;
  const char *label;
  input_kind input;
  bool is_floor;
  const char *query;      // filter cases
  bool with_cached;       // the cached list goes to the filter
  int downloaded_only;
  int sort_order;
};

const bench_case k_cases[] = {
    {"all_order0", "filter: no query, no cached list, input order (0)", input_kind::tracks, false,
     nullptr, false, 0, QTUNE_SORT_NONE},
    {"all_order1", "filter: no query, by title (1)", input_kind::tracks, false, nullptr, false, 0,
     QTUNE_SORT_TITLE},
    {"all_order2", "filter: no query, by artist (2)", input_kind::tracks, false, nullptr, false, 0,
     QTUNE_SORT_ARTIST},
    {"all_order3", "filter: no query, newest first (3)", input_kind::tracks, false, nullptr, false, 0,
     QTUNE_SORT_NEWEST},
    {"all_order4", "filter: no query, shortest first (4)", input_kind::tracks, false, nullptr, false, 0,
     QTUNE_SORT_SHORTEST},
    {"all_order5", "filter: no query, no cached list, downloaded first (5)", input_kind::tracks, false,
     nullptr, false, 0, QTUNE_SORT_DOWNLOADED},
    {"query_an_order0", "filter: query \"an\", input order (0)", input_kind::tracks, false, "an", false,
     0, QTUNE_SORT_NONE},
    {"query_an_order1", "filter: query \"an\", by title (1)", input_kind::tracks, false, "an", false, 0,
     QTUNE_SORT_TITLE},
    {"cached_order0", "filter: cached list, no filter, input order (0)", input_kind::tracks_and_cached,
     false, nullptr, true, 0, QTUNE_SORT_NONE},
    {"downloaded_order5", "filter: downloaded only, downloaded first (5)", input_kind::tracks_and_cached,
     false, nullptr, true, 1, QTUNE_SORT_DOWNLOADED},
    {"downloaded_order0", "filter: downloaded only, input order (0)", input_kind::tracks_and_cached,
     false, nullptr, true, 1, QTUNE_SORT_NONE},
    {"normalize", "normalise unified response", input_kind::unified, false, nullptr, false, 0, 0},
    {"floor_tracks", "track list", input_kind::tracks, true, nullptr, false, 0, 0},
    {"floor_tracks_cached", "track list + cached list", input_kind::tracks_and_cached, true, nullptr,
     false, 0, 0},
    {"floor_unified", "unified response", input_kind::unified, true, nullptr, false, 0, 0},
    {"repeat_query_b", "filter: query \"b\", input order (0)", input_kind::repetitive, false, "b", false, 0,
     QTUNE_SORT_NONE},
    {"repeat_query_worst", "filter: query of 254 \"a\" then \"b\", input order (0)", input_kind::repetitive,
     false, k_worst_query.c_str(), false, 0, QTUNE_SORT_NONE},
    {"floor_repetitive", "tracks of 1,000 \"a\"", input_kind::repetitive, true, nullptr, false, 0, 0},
    {"numbers_order1", "filter: no query, by title (1)", input_kind::numbers, false, nullptr, false, 0,
     QTUNE_SORT_TITLE},
    {"numbers_order4", "filter: no query, shortest first (4)", input_kind::numbers, false, nullptr, false, 0,
     QTUNE_SORT_SHORTEST},
    {"floor_numbers", "list of numbers, read only", input_kind::numbers, true, nullptr, false, 0, 0},
};

const char *floor_of(input_kind k) {
  switch (k) {
    case input_kind::tracks: return "floor_tracks";
    case input_kind::tracks_and_cached: return "floor_tracks_cached";
    case input_kind::unified: return "floor_unified";
    case input_kind::repetitive: return "floor_repetitive";
    case input_kind::numbers: return "floor_numbers";
  }
  return "";
}

// The inputs of a case: "sized" for those written by qtune_bench, otherwise
// the stem of its one file.
const char *inputs_of(input_kind k) {
  switch (k) {
    case input_kind::repetitive: return "repetitive";
    case input_kind::numbers: return "numbers";
    default: return "sized";
  }
}

const bench_case *find_case(std::string_view name) {
  for (const bench_case &c : k_cases) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The texts of one size; only those the case reads are loaded.
struct inputs {
  std::string tracks;
  std::string cached;
  std::string unified;
};

bool read_file(const std::string &path, std::string *text) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    // One block of the final size, allocated before anything is measured.
    text->resize(static_cast<std::size_t>(size));
    ok = std::fread(text->data(), 1, text->size(), f) == text->size();
  }
  std::fclose(f);
  return ok;
}

std::size_t input_bytes(const inputs &in, input_kind k) {
  switch (k) {
    case input_kind::tracks:
    case input_kind::repetitive:
    case input_kind::numbers: return in.tracks.size();
    case input_kind::tracks_and_cached: return in.tracks.size() + in.cached.size();
    case input_kind::unified: return in.unified.size();
  }
  return 0;
}

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// The length of the last call's result, printed so that other harnesses
// (scripts/bench-jvm.sh) can check that they got the same result.
std::size_t g_result_bytes = 0;

// What went wrong in the first failed call.
std::string g_failure;

// The wall times of one call: the call alone and the release of its result.
// call_s is negative when the call failed.
struct call_times {
  double call_s = -1;
  double release_s = 0;
};

// One library call: the call, then qtune_free of its result.
call_times call_library(const bench_case &c, const inputs &in) {
  const auto t0 = clock_type::now();
  char *out = nullptr;
  if (c.input == input_kind::unified) {
    out = qtune_normalize_unified_results_json(in.unified.data(), in.unified.size());
  } else {
    out = qtune_filter_and_sort_tracks_json(in.tracks.c_str(), c.query, c.downloaded_only,
                                            c.with_cached ? in.cached.c_str() : nullptr, c.sort_order);
  }
  const auto t1 = clock_type::now();
  if (out == nullptr) {
    const char *error = qtune_last_error();
    g_failure = std::string("the call returned NULL, last error \"") + error + "\"";
    return {};
  }
  g_result_bytes = std::strlen(out);
  sink(g_result_bytes);
  const auto t2 = clock_type::now();
  qtune_free(out);
  const auto t3 = clock_type::now();
  return {seconds(t1 - t0), seconds(t3 - t2)};
}

// The floor of one text: yyjson reads it, writes the read document back out
// (unless read_only) and frees the document, as a call frees what it read
// before it returns; then the written text is freed, as a caller releases a
// result. Adds the two wall times to *t; false when yyjson failed.
bool read_and_write(const std::string &text, call_times *t, bool read_only = false) {
  const auto t0 = clock_type::now();
  yyjson_read_err err{};
  // Without YYJSON_READ_INSITU yyjson never writes to the text.
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text.data()), text.size(), 0, nullptr, &err);
  std::size_t len = 0;
  char *out = doc != nullptr && !read_only ? yyjson_write_opts(doc, 0, nullptr, &len, nullptr) : nullptr;
  if (doc == nullptr || (out == nullptr && !read_only)) {
    g_failure = doc == nullptr ? std::string("yyjson could not read the input: ") + err.msg +
                                     " at byte " + std::to_string(err.pos)
                               : std::string("yyjson could not write the document");
    yyjson_doc_free(doc);
    return false;
  }
  const std::size_t values = yyjson_doc_get_val_count(doc);
  yyjson_doc_free(doc);
  const auto t1 = clock_type::now();
  sink(read_only ? values : len);
  const auto t2 = clock_type::now();
  std::free(out);
  const auto t3 = clock_type::now();
  t->call_s += seconds(t1 - t0);
  t->release_s += seconds(t3 - t2);
  return true;
}

call_times call_floor(const bench_case &c, const inputs &in) {
  call_times t{0, 0};
  bool ok = false;
  switch (c.input) {
    case input_kind::tracks:
    case input_kind::repetitive: ok = read_and_write(in.tracks, &t); break;
    // The calls on a list of numbers select nothing: their floor is the read.
    case input_kind::numbers: ok = read_and_write(in.tracks, &t, true); break;
    case input_kind::tracks_and_cached:
      ok = read_and_write(in.tracks, &t) && read_and_write(in.cached, &t);
      break;
    case input_kind::unified: ok = read_and_write(in.unified, &t); break;
  }
  if (!ok) t.call_s = -1;
  return t;
}

call_times call_once(const bench_case &c, const inputs &in) {
  return c.is_floor ? call_floor(c, in) : call_library(c, in);
}

// The malloc a process runs with.
enum class heap_kind { glibc, scudo };

const char *heap_name(heap_kind h) { return h == heap_kind::scudo ? "scudo" : "glibc"; }

#ifndef QTUNE_HOST_BENCH_HEAP
// The heap setting of docs/platforms.md ("Keeping freed blocks"), as a host
// pastes it: bionic's and scudo's largest cached block; glibc's mmap and trim
// thresholds and top pad. Options glibc's <malloc.h> does not name are bionic's.
constexpr int k_m_purge = -101;
constexpr int k_m_purge_all = -104;
constexpr int k_m_cache_size_max = -201;

bool keep_freed_blocks(heap_kind heap, int max_block_bytes) {
  if (heap == heap_kind::scudo) return mallopt(k_m_cache_size_max, max_block_bytes) == 1;
  const bool from_heap = mallopt(M_MMAP_THRESHOLD, max_block_bytes) == 1 || mallopt(M_MMAP_MAX, 0) == 1;
  const long long trim = std::min(3LL * max_block_bytes, 0x7fffffffLL);
  return from_heap && mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim)) == 1 &&
         mallopt(M_TOP_PAD, max_block_bytes) == 1;
}

// Gives the kept blocks back, once for the process: scudo's purge, glibc's
// malloc_trim (free pages in every heap, and the top of the first thread's).
void give_back(heap_kind heap) {
  if (heap == heap_kind::scudo) {
    if (mallopt(k_m_purge_all, 0) != 1) mallopt(k_m_purge, 0);
  } else {
    malloc_trim(0);
  }
}

// glibc, with the setting, on each thread that called: the free top of a
// thread's own heap goes back only in a free that reaches it, so one block is
// freed there under glibc's default thresholds, then the setting is made again.
void give_back_thread_top(heap_kind heap, int max_block_bytes) {
  if (heap != heap_kind::glibc || max_block_bytes == 0) return;
  mallopt(M_TOP_PAD, 0);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  std::free(std::malloc(1 << 20));
  keep_freed_blocks(heap, max_block_bytes);
}
#endif

// The file name of the object that malloc resolves to in this process, or ""
// when the dynamic linker cannot tell.
std::string malloc_object() {
  Dl_info info{};
  // A function's address as data: what dladdr takes.
  if (dladdr(reinterpret_cast<void *>(&std::malloc), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Refuses to run when the environment does not give the heap that --heap
// names: with glibc, anything that changes its heap (and LD_PRELOAD could also
// take the heap hook's place); with scudo, anything but scudo alone preloaded
// with its default options. The times would not be those of that allocator.
bool heap_environment_fits(heap_kind heap) {
  bool fits = true;
  const char *preload = nullptr;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    if (name == "LD_PRELOAD") {
      preload = *e + name.size() + 1;
      if (heap == heap_kind::scudo) continue;
    } else if (name == "SCUDO_OPTIONS") {
      if (heap == heap_kind::glibc) continue;
    } else if (name != "GLIBC_TUNABLES" && !name.starts_with("MALLOC_")) {
      // glibc still reads MALLOC_ARENA_MAX, MALLOC_TOP_PAD_ and their kin.
      continue;
    }
    std::fprintf(stderr, "%s: %.*s is set; unset it to measure with %s's default heap\n", k_program,
                 static_cast<int>(name.size()), name.data(), heap_name(heap));
    fits = false;
  }
  if (heap == heap_kind::glibc || !fits) return fits;

  // The dynamic linker splits LD_PRELOAD at spaces and colons.
  std::vector<std::string_view> libraries;
  const std::string_view list = preload != nullptr ? preload : "";
  for (std::size_t i = 0; i < list.size();) {
    const std::size_t end = std::min(list.find_first_of(" :", i), list.size());
    if (end > i) libraries.push_back(list.substr(i, end - i));
    i = end + 1;
  }
  if (libraries.size() != 1 || base_name(libraries[0]).find("scudo") == std::string_view::npos) {
    std::fprintf(stderr, "%s: --heap=scudo needs LD_PRELOAD set to the scudo library alone, not '%.*s'\n",
                 k_program, static_cast<int>(list.size()), list.data());
    return false;
  }
  const std::string object = malloc_object();
  if (base_name(object).find("scudo") == std::string_view::npos) {
    std::fprintf(stderr, "%s: --heap=scudo, but malloc comes from '%s', not the preloaded %.*s\n", k_program,
                 object.c_str(), static_cast<int>(libraries[0].size()), libraries[0].data());
    return false;
  }
  return true;
}

struct options {
  std::string inputs_dir;
  std::size_t tracks = 0;
  std::string case_name;
  long warmup = -1;  // -1: the default of the program
  double min_time = 0.3;
  long min_calls = 5;
  long max_calls = 100000;
  heap_kind heap = heap_kind::glibc;
  long keep_freed = 0;   // the heap setting's largest kept block, 0 for none
  bool as_android = false;  // scudo's largest kept block set to Android's 2 MiB first
  long threads = 1;
  bool list = false;
  bool profile = false;
  double profile_seconds = 10;
};

bool parse_long(const char *text, long *value) {
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0) return false;
  *value = v;
  return true;
}

bool parse_args(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const char *value = eq == std::string_view::npos ? nullptr : argv[i] + eq + 1;
    long n = 0;
    bool ok = true;
    if (name == "--list" && value == nullptr) {
      o->list = true;
    } else if (name == "--profile" && value == nullptr) {
      o->profile = true;
    } else if (value == nullptr) {
      ok = false;
    } else if (name == "--inputs") {
      o->inputs_dir = value;
    } else if (name == "--case") {
      o->case_name = value;
    } else if (name == "--heap") {
      const std::string_view heap(value);
      ok = heap == "glibc" || heap == "scudo";
      o->heap = heap == "scudo" ? heap_kind::scudo : heap_kind::glibc;
    } else if (name == "--keep-freed") {
      ok = parse_long(value, &o->keep_freed) && o->keep_freed > 0 && o->keep_freed <= 0x7fffffffL;
    } else if (name == "--as-android" && std::string_view(value) == "1") {
      o->as_android = true;
    } else if (name == "--threads") {
      ok = parse_long(value, &o->threads) && o->threads > 0;
    } else if (name == "--tracks") {
      ok = parse_long(value, &n) && n > 0;
      o->tracks = static_cast<std::size_t>(n);
    } else if (name == "--warmup") {
      ok = parse_long(value, &o->warmup);
    } else if (name == "--min-calls") {
      ok = parse_long(value, &o->min_calls) && o->min_calls > 0;
    } else if (name == "--max-calls") {
      ok = parse_long(value, &o->max_calls) && o->max_calls > 0;
    } else if (name == "--min-time") {
      char *end = nullptr;
      o->min_time = std::strtod(value, &end);
      ok = end != value && *end == '\0' && o->min_time >= 0;
    } else if (name == "--seconds") {
      char *end = nullptr;
      o->profile_seconds = std::strtod(value, &end);
      ok = end != value && *end == '\0' && o->profile_seconds > 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: bad argument '%s' (see the head of bench/qtune_host_bench.cpp)\n",
                   k_program, argv[i]);
      return false;
    }
  }
  if (o->list) return true;
#ifdef QTUNE_HOST_BENCH_HEAP
  if (o->profile) {
    std::fprintf(stderr, "%s: counts the heap of one call; --profile is qtune_host_bench's\n", k_program);
    return false;
  }
  if (o->heap != heap_kind::glibc) {
    // The hook counts glibc's heap calls; it cannot stand beside another malloc.
    std::fprintf(stderr, "%s: counts the heap with glibc only (--heap=glibc)\n", k_program);
    return false;
  }
#endif
  if (o->inputs_dir.empty() || o->tracks == 0 || o->case_name.empty()) {
    std::fprintf(stderr, "%s: needs --inputs=DIR, --tracks=N and --case=NAME\n", k_program);
    return false;
  }
  return true;
}

bool load_inputs(const options &o, const bench_case &c, inputs *in) {
  std::string tail = "-";  // built step by step: g++ 12 warns on "-" + std::string&&
  tail += std::to_string(o.tracks);
  tail += ".json";
  const auto load = [&](const char *stem, std::string *text) {
    const std::string path = o.inputs_dir + "/" + stem + tail;
    if (read_file(path, text)) return true;
    std::fprintf(stderr, "%s: cannot read %s\n", k_program, path.c_str());
    return false;
  };
  switch (c.input) {
    case input_kind::tracks: return load("tracks", &in->tracks);
    case input_kind::tracks_and_cached: return load("tracks", &in->tracks) && load("cached", &in->cached);
    case input_kind::unified: return load("unified", &in->unified);
    case input_kind::repetitive: return load("repetitive", &in->tracks);
    case input_kind::numbers: return load("numbers", &in->tracks);
  }
  return false;
}

int fail(const options &o, long call) {
  std::fprintf(stderr, "%s: case %s, %zu tracks, call %ld: %s\n", k_program, o.case_name.c_str(),
               o.tracks, call, g_failure.c_str());
  return 1;
}

#ifdef QTUNE_HOST_BENCH_HEAP

int measure(const options &o, const bench_case &c, const inputs &in) {
  const long warmup = o.warmup < 0 ? 1 : o.warmup;
  for (long i = 0; i < warmup; ++i) {
    if (call_once(c, in).call_s < 0) return fail(o, i + 1);
  }
  const bool hooked = alloc_hook::active();
  alloc_hook::start();
  const bool ok = call_once(c, in).call_s >= 0;
  const alloc_hook::stats s = alloc_hook::stop();
  if (!ok) return fail(o, warmup + 1);
  std::printf("case=%s tracks=%zu heap=%s input_bytes=%zu", c.name, o.tracks, heap_name(o.heap),
              input_bytes(in, c.input));
  if (hooked) {
    std::printf(" peak_bytes=%lld heap_calls=%zu\n", s.peak_bytes, s.calls);
  } else {
    std::printf(" peak_bytes=unknown heap_calls=unknown\n");
  }
  return 0;
}

#else

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// A "Vm...:" line of /proc/self/status in kB, or -1. Read with plain system
// calls into a buffer on the stack, so that the heap is left as it is.
long status_kb(const char *field) {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[8192];
  std::size_t len = 0;
  for (ssize_t n = 0; len + 1 < sizeof buf; len += static_cast<std::size_t>(n)) {
    n = read(fd, buf + len, sizeof buf - 1 - len);
    if (n <= 0) break;
  }
  close(fd);
  buf[len] = '\0';
  const std::size_t field_len = std::strlen(field);
  for (const char *line = buf; *line != '\0';) {
    if (std::strncmp(line, field, field_len) == 0 && line[field_len] == ':') {
      char *end = nullptr;
      const long kb = std::strtol(line + field_len + 1, &end, 10);
      return end != line + field_len + 1 ? kb : -1;
    }
    const char *next = std::strchr(line, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
  return -1;
}

// Sets the process's peak resident set (VmHWM) to its resident set now; false
// when the kernel refused (clear_refs needs Linux 4.0).
bool reset_peak_rss() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

double median_of(std::vector<double> *xs) {
  std::sort(xs->begin(), xs->end());
  const std::size_t mid = xs->size() / 2;
  return xs->size() % 2 != 0 ? (*xs)[mid] : ((*xs)[mid - 1] + (*xs)[mid]) / 2;
}

int measure(const options &o, const bench_case &c, const inputs &in) {
  // Reserved before the first call, so that the timed calls see no growth of
  // these, and while glibc still maps blocks of this size apart: reserved
  // after the warm-up, they would come from the heap's top, where the calls'
  // blocks were, and move those onto fresh pages once.
  const std::size_t room = static_cast<std::size_t>(std::min(o.max_calls, 100000L));
  std::vector<double> calls, releases, totals;
  calls.reserve(room);
  releases.reserve(room);
  totals.reserve(room);
  // Android's own largest kept block, then the host's setting, as an app's
  // process has them before its first call.
  if (o.as_android && mallopt(k_m_cache_size_max, 2 << 20) != 1) {
    std::fprintf(stderr, "%s: mallopt(M_CACHE_SIZE_MAX) refused\n", k_program);
    return 2;
  }
  if (o.keep_freed > 0 && !keep_freed_blocks(o.heap, static_cast<int>(o.keep_freed))) {
    std::fprintf(stderr, "%s: the heap setting was refused\n", k_program);
    return 2;
  }
  const long rss_before = status_kb("VmRSS");
  const bool peak_reset = rss_before >= 0 && reset_peak_rss();
  const long warmup = o.warmup < 0 ? 2 : o.warmup;
  // The other threads, when there are, warm up and make as many calls as
  // this one's --min-calls at once with it, untimed; then, once the resident
  // set is read, each gives the top of its heap back.
  const int keep = static_cast<int>(o.keep_freed);
  std::barrier step(static_cast<std::ptrdiff_t>(o.threads));
  std::vector<std::thread> others;
  std::vector<char> others_failed(static_cast<std::size_t>(o.threads), 0);
  for (long t = 1; t < o.threads; ++t) {
    others.emplace_back([&, t] {
      bool ok = true;
      for (long i = 0; i < warmup; ++i) ok = call_once(c, in).call_s >= 0 && ok;
      step.arrive_and_wait();  // warmed up
      step.arrive_and_wait();  // faults counted from here
      for (long i = 0; i < o.min_calls; ++i) ok = call_once(c, in).call_s >= 0 && ok;
      others_failed[static_cast<std::size_t>(t)] = ok ? 0 : 1;
      step.arrive_and_wait();  // calls done
      step.arrive_and_wait();  // resident set read
      give_back_thread_top(o.heap, keep);
      step.arrive_and_wait();
    });
  }
  // A failure on this thread still walks the other threads through their steps.
  const auto finish_others = [&](int steps_left) {
    for (int i = 0; i < steps_left; ++i) step.arrive_and_wait();
    for (std::thread &t : others) t.join();
  };
  for (long i = 0; i < warmup; ++i) {
    if (call_once(c, in).call_s < 0) {
      finish_others(5);
      return fail(o, i + 1);
    }
  }
  step.arrive_and_wait();
  double total = 0;
  const long faults_before = minor_faults();
  step.arrive_and_wait();
  while (static_cast<long>(calls.size()) < o.max_calls &&
         (static_cast<long>(calls.size()) < o.min_calls || (o.threads == 1 && total < o.min_time))) {
    const call_times t = call_once(c, in);
    if (t.call_s < 0) {
      finish_others(3);
      return fail(o, warmup + static_cast<long>(calls.size()) + 1);
    }
    calls.push_back(t.call_s);
    releases.push_back(t.release_s);
    totals.push_back(t.call_s + t.release_s);
    total += t.call_s + t.release_s;
  }
  step.arrive_and_wait();
  const long faults = minor_faults() - faults_before;
  const long peak_rss = peak_reset ? status_kb("VmHWM") : -1;
  const long rss_after = status_kb("VmRSS");
  step.arrive_and_wait();
  give_back(o.heap);
  give_back_thread_top(o.heap, keep);
  step.arrive_and_wait();
  for (std::thread &t : others) t.join();
  const long rss_after_trim = status_kb("VmRSS");
  if (std::find(others_failed.begin(), others_failed.end(), 1) != others_failed.end()) {
    g_failure = "a call on another thread failed";
    return fail(o, 0);
  }
  const double n = static_cast<double>(calls.size()) * static_cast<double>(o.threads);
  const double call_median = median_of(&calls);
  const double release_median = median_of(&releases);
  std::printf("case=%s tracks=%zu heap=%s input_bytes=%zu warmup=%ld calls=%zu median_s=%.9g min_s=%.9g "
              "max_s=%.9g release_median_s=%.9g release_min_s=%.9g release_max_s=%.9g "
              "with_release_median_s=%.9g minflt_per_call=%.6g",
              c.name, o.tracks, heap_name(o.heap), input_bytes(in, c.input), warmup, calls.size(), call_median,
              calls.front(), calls.back(), release_median, releases.front(), releases.back(),
              median_of(&totals), static_cast<double>(faults) / n);
  if (rss_before >= 0) {
    std::printf(" rss_before_kb=%ld", rss_before);
  } else {
    std::printf(" rss_before_kb=unknown");
  }
  if (peak_rss >= 0) {
    std::printf(" peak_rss_kb=%ld peak_rss_growth_kb=%ld", peak_rss, peak_rss - rss_before);
  } else {
    std::printf(" peak_rss_kb=unknown peak_rss_growth_kb=unknown");
  }
  std::printf(" threads=%ld rss_after_kb=%ld rss_after_trim_kb=%ld result_bytes=%zu\n", o.threads, rss_after,
              rss_after_trim, g_result_bytes);
  return 0;
}

// One call of the case and the release of its result, untimed; false when it
// failed. What --profile repeats.
bool run_library(const bench_case &c, const inputs &in) {
  char *out = c.input == input_kind::unified
                  ? qtune_normalize_unified_results_json(in.unified.data(), in.unified.size())
                  : qtune_filter_and_sort_tracks_json(in.tracks.c_str(), c.query, c.downloaded_only,
                                                      c.with_cached ? in.cached.c_str() : nullptr, c.sort_order);
  if (out == nullptr) return false;
  // The first byte only: a strlen of the result would show in the profile.
  sink(static_cast<unsigned char>(out[0]));
  qtune_free(out);
  return true;
}

bool run_floor_text(const std::string &text, bool read_only) {
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text.data()), text.size(), 0, nullptr, nullptr);
  if (doc == nullptr) return false;
  std::size_t len = 0;
  char *out = read_only ? nullptr : yyjson_write_opts(doc, 0, nullptr, &len, nullptr);
  yyjson_doc_free(doc);
  if (out == nullptr && !read_only) return false;
  sink(read_only ? text.size() : len);
  std::free(out);
  return true;
}

bool run_floor(const bench_case &c, const inputs &in) {
  switch (c.input) {
    case input_kind::tracks:
    case input_kind::repetitive: return run_floor_text(in.tracks, false);
    case input_kind::numbers: return run_floor_text(in.tracks, true);
    case input_kind::tracks_and_cached: return run_floor_text(in.tracks, false) && run_floor_text(in.cached, false);
    case input_kind::unified: return run_floor_text(in.unified, false);
  }
  return false;
}

int profile(const options &o, const bench_case &c, const inputs &in) {
  // The first call goes through the timed path, which says why a call failed.
  if (call_once(c, in).call_s < 0) return fail(o, 1);
  const auto t0 = clock_type::now();
  const auto until = t0 + std::chrono::duration_cast<clock_type::duration>(
                              std::chrono::duration<double>(o.profile_seconds));
  long calls = 0;
  auto now = t0;
  // One clock read a call: well under a microsecond against the calls of
  // tens of microseconds and more.
  while (now < until) {
    if (!(c.is_floor ? run_floor(c, in) : run_library(c, in))) {
      g_failure = "the call failed in the loop";
      return fail(o, calls + 2);
    }
    ++calls;
    now = clock_type::now();
  }
  const double total = seconds(now - t0);
  std::printf("case=%s tracks=%zu heap=%s input_bytes=%zu calls=%ld seconds=%.3f mean_s=%.9g\n", c.name,
              o.tracks, heap_name(o.heap), input_bytes(in, c.input), calls, total,
              total / static_cast<double>(calls));
  return 0;
}

#endif

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse_args(argc, argv, &o)) return 2;
  if (o.list) {
    for (const bench_case &c : k_cases) {
      std::printf("%s\t%s\t%s\t%s\n", c.name, c.is_floor ? c.name : floor_of(c.input), c.label, inputs_of(c.input));
    }
    return 0;
  }
  if (!heap_environment_fits(o.heap)) return 2;
  const bench_case *c = find_case(o.case_name);
  if (c == nullptr) {
    std::fprintf(stderr, "%s: no case '%s' (see --list)\n", k_program, o.case_name.c_str());
    return 2;
  }
  inputs in;
  if (!load_inputs(o, *c, &in)) return 2;
#ifndef QTUNE_HOST_BENCH_HEAP
  if (o.profile) return profile(o, *c, in);
#endif
  return measure(o, *c, in);
}
