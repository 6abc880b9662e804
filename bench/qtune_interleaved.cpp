// Two builds of the library against each other in one process: their calls
// and the floor (yyjson reading the input and writing it back out) are taken
// in turn, A, B, floor, then B, A, floor, and so on, and each one's median
// is printed. On a machine where one process can run a case 40% slower than
// the next, this tells a few per cent apart, which fresh processes
// (scripts/bench-host.sh) cannot: both builds and the floor see the same
// process.
//
//   qtune_interleaved LIB_A LIB_B TRACKS_JSON ORDER [CALLS [QUERY
//                     [DOWNLOADED_ONLY CACHED_JSON]]]
//
// LIB_A and LIB_B are paths of two copies of the shared library (two paths of
// one file would load it once); TRACKS_JSON a track list such as those of
// `qtune_bench --qtune_write_inputs=DIR`; ORDER the sort order code; CALLS
// the timed rounds (default 100), after three untimed ones; QUERY the text
// filter ("" for none); DOWNLOADED_ONLY 0 or 1, and CACHED_JSON a cached list
// ("-" for none), whose reading and writing the floor then takes too, as
// bench/qtune_host_bench's does. Prints one line: the three medians in ms,
// each build's ratio to the floor, and B over A.

#include <yyjson.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using filter_fn = char *(*)(const char *, const char *, int, const char *, int);
using free_fn = void (*)(void *);

struct build {
  filter_fn filter = nullptr;
  free_fn release = nullptr;
};

bool load(const char *path, build *b) {
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "qtune_interleaved: %s\n", dlerror());
    return false;
  }
  b->filter = reinterpret_cast<filter_fn>(dlsym(h, "qtune_filter_and_sort_tracks_json"));
  b->release = reinterpret_cast<free_fn>(dlsym(h, "qtune_free"));
  if (b->filter == nullptr || b->release == nullptr) {
    std::fprintf(stderr, "qtune_interleaved: %s exports no qtune filter\n", path);
    return false;
  }
  return true;
}

bool slurp(const char *path, std::string *out) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->append(buf, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The floor's work on one input: yyjson reads it and writes it back out.
bool read_and_write(const std::string &json) {
  yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
  char *out = doc != nullptr ? yyjson_write(doc, 0, nullptr) : nullptr;
  yyjson_doc_free(doc);
  std::free(out);
  return out != nullptr;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5 || argc > 9) {
    std::fprintf(stderr,
                 "usage: qtune_interleaved LIB_A LIB_B TRACKS_JSON ORDER [CALLS [QUERY [DOWNLOADED_ONLY "
                 "CACHED_JSON]]]\n");
    return 2;
  }
  build builds[2];
  std::string text;
  if (!load(argv[1], &builds[0]) || !load(argv[2], &builds[1])) return 2;
  if (!slurp(argv[3], &text)) {
    std::fprintf(stderr, "qtune_interleaved: cannot read %s\n", argv[3]);
    return 2;
  }
  const int order = std::atoi(argv[4]);
  const int calls = argc > 5 ? std::atoi(argv[5]) : 100;
  const char *query = argc > 6 && argv[6][0] != '\0' ? argv[6] : nullptr;
  const int downloaded_only = argc > 7 ? std::atoi(argv[7]) : 0;
  std::string cached;
  const bool have_cached = argc > 8 && std::string(argv[8]) != "-";
  if (have_cached && !slurp(argv[8], &cached)) {
    std::fprintf(stderr, "qtune_interleaved: cannot read %s\n", argv[8]);
    return 2;
  }
  if (calls < 1) {
    std::fprintf(stderr, "qtune_interleaved: CALLS must be at least 1\n");
    return 2;
  }
  constexpr int untimed = 3;
  std::vector<double> times[2], floor_times;
  for (int round = 0; round < untimed + calls; ++round) {
    for (int k = 0; k < 2; ++k) {
      const build &b = builds[(round + k) % 2];
      const auto t0 = clock_type::now();
      char *out = b.filter(text.c_str(), query, downloaded_only, have_cached ? cached.c_str() : nullptr, order);
      if (out == nullptr) {
        std::fprintf(stderr, "qtune_interleaved: a call failed\n");
        return 1;
      }
      b.release(out);
      if (round >= untimed) times[(round + k) % 2].push_back(ms_since(t0));
    }
    const auto t0 = clock_type::now();
    if (!read_and_write(text) || (have_cached && !read_and_write(cached))) {
      std::fprintf(stderr, "qtune_interleaved: yyjson could not read and write the input\n");
      return 1;
    }
    if (round >= untimed) floor_times.push_back(ms_since(t0));
  }
  const double f = median(floor_times), a = median(times[0]), b = median(times[1]);
  std::printf("floor_ms=%.3f a_ms=%.3f b_ms=%.3f a_x_floor=%.3f b_x_floor=%.3f b_over_a=%.3f\n", f, a, b, a / f,
              b / f, b / a);
  return 0;
}
