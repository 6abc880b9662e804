// Every heap call of an operation made to fail in turn.
//
// For each operation and input, the heap calls of one successful call are
// counted (N). The call is then repeated N times with exactly one call
// failing (the 1st, the 2nd, ... the N-th) and N times with every call from
// the k-th on failing. Each run must end in one of the outcomes a host can
// handle:
//  - search URL: NULL with the last-error text left as it was, or the full URL;
//  - JSON operations: NULL with an empty last-error text, whichever heap call
//    failed: a result is complete or there is none;
// and the thread's heap must hold no block more than before the call once the
// result is released.
//
// A failure while reading a JSON input is exhaustion too: it must never be
// taken for a text that is not JSON ("tracks_json must be array", "invalid
// search json") nor make the cached list silently absent.
#include "alloc_hook.h"
#include "qtune.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#if defined(QTUNE_TEST_PUBLIC_WRITER) || defined(QTUNE_TEST_GLIBC_SIZING)
// In the test-hook build: the path taken when the run-time yyjson is not the
// one the library was built with, or blocks sized for glibc's heap.
#include "qtune_test_hooks.h"
#endif

namespace {

// Written into the last-error text before every run: the URL builder must
// leave it, the JSON operations must replace it with "".
constexpr const char *kPreset = "null query";

void preset_last_error() {
  char *r = qtune_build_search_url(nullptr, nullptr);
  qtune_free(r);
}

// What one call left behind, copied out after the hook stopped counting.
struct run_result {
  bool null = true;
  std::string text;
  std::string err;
  alloc_hook::stats st{};
};

using call_fn = std::function<char *()>;
// Returns what is wrong with a run, or "" when it is acceptable.
using check_fn = std::function<std::string(const run_result &)>;

// Calls `call` with the hook counting (and failing call fail_at, or every call
// from fail_at on), copies the result and the last-error text into buffers
// reserved beforehand, releases the result, and only then stops counting, so
// live_blocks covers the call and the release of its result.
run_result run_once(const call_fn &call, std::size_t fail_at, bool all_after) {
  static std::vector<char> text_buf(std::size_t{1} << 20);
  char err_buf[256];
  std::size_t len = 0;
  bool clipped = false;

  preset_last_error();
  alloc_hook::start(fail_at, all_after);
  char *r = call();
  const bool null = r == nullptr;
  if (r != nullptr) {
    len = std::strlen(r);
    clipped = len > text_buf.size();
    std::memcpy(text_buf.data(), r, clipped ? text_buf.size() : len);
  }
  const char *e = qtune_last_error();
  std::size_t elen = e != nullptr ? strnlen(e, sizeof err_buf - 1) : 0;
  if (elen != 0) std::memcpy(err_buf, e, elen);
  err_buf[elen] = '\0';
  qtune_free(r);
  run_result out;
  out.st = alloc_hook::stop();

  out.null = null;
  out.err = err_buf;
  if (!null) out.text.assign(text_buf.data(), clipped ? text_buf.size() : len);
  if (clipped) out.text += "<clipped>";
  return out;
}

// Runs the baseline and both failure sweeps of one case; returns the number
// of failing runs made (the failure points exercised). *recovered, when
// given, gets the heap counts of the runs in which one heap call failed and
// the call still gave its full result: an allocation it could do without.
std::size_t sweep(const std::string &name, const call_fn &call,
                  const std::function<check_fn(const run_result &)> &make_check,
                  std::vector<alloc_hook::stats> *recovered = nullptr) {
  const run_result base = run_once(call, 0, false);
  if (base.null) {
    ADD_FAILURE() << name << ": the call fails without any heap failure; last error '" << base.err << "'";
    return 0;
  }
  EXPECT_EQ(base.err, "") << name;
  EXPECT_EQ(base.st.live_blocks, 0) << name << ": blocks left after a successful call";
  const std::size_t n = base.st.calls;
  EXPECT_GT(n, 0u) << name;
  const check_fn check = make_check(base);
  {
    const std::string why = check(base);
    EXPECT_EQ(why, "") << name << ": the baseline itself fails the check";
  }

  std::vector<std::string> problems;  // the first few, for the report
  std::size_t bad_runs = 0;
  std::size_t points = 0;
  for (std::size_t k = 1; k <= n; ++k) {
    for (bool all_after : {false, true}) {
      const run_result r = run_once(call, k, all_after);
      ++points;
      std::string why = check(r);
      if (recovered != nullptr && r.st.failed == 1 && !r.null && why.empty()) recovered->push_back(r.st);
      if (r.st.live_blocks != 0) {
        why += (why.empty() ? "" : "; ") + std::to_string(r.st.live_blocks) + " block(s) leaked";
      }
      if (!why.empty()) ++bad_runs;
      if (!why.empty() && problems.size() < 12) {
        problems.push_back((all_after ? "calls " + std::to_string(k) + ".. fail: " :
                                        "call " + std::to_string(k) + " fails: ") + why);
      }
    }
  }
  if (!problems.empty()) {
    std::string all;
    for (const std::string &p : problems) all += "\n  " + p;
    ADD_FAILURE() << name << " (" << n << " heap calls): " << bad_runs << " of " << points << " runs wrong:" << all;
  }
  return points;
}

void report_points(const char *op, std::size_t cases, std::size_t points) {
  std::printf("[ alloc    ] %s: %zu failure points over %zu inputs\n", op, points, cases);
  ::testing::Test::RecordProperty("failure_points", static_cast<int>(points));
}

class AllocFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!alloc_hook::active()) GTEST_SKIP() << "heap hook inactive (sanitizer or valgrind build)";
    qtune_last_error();  // the thread's error text exists before counting starts
#ifdef QTUNE_TEST_PUBLIC_WRITER
    qtune_test_use_public_writer(1);
#endif
#ifdef QTUNE_TEST_GLIBC_SIZING
    // And every sorted result laid out, as those of longer lists are, so
    // that both ways of writing one meet every failure.
    qtune_test_size_blocks_for_glibc(1);
    qtune_test_sorted_in_place_bytes(0);
#endif
  }
};

// ---------------------------------------------------------------- search URL

TEST_F(AllocFailure, SearchUrl) {
  std::string multibyte;
  while (multibyte.size() < 3000) multibyte += "  Sigur R\xC3\xB3s \xE6\x97\xA5\xE6\x9C\xAC & +/%~ \xF0\x9F\x8E\xB5";
  struct url_case {
    const char *name;
    const char *base;  // nullptr: the default base
    std::string query;
  };
  const std::vector<url_case> cases = {
      {"plain query, default base", nullptr, "blue harbor"},
      {"plain query, own base", "https://hub.example.test///", "blue harbor"},
      {"long multibyte query", "https://hub.example.test", multibyte},
  };
  std::size_t points = 0;
  for (const url_case &c : cases) {
    const call_fn call = [&c] { return qtune_build_search_url(c.base, c.query.c_str()); };
    points += sweep(c.name, call, [](const run_result &base) -> check_fn {
      return [want = base.text](const run_result &r) -> std::string {
        if (r.null) {
          return r.err == kPreset ? "" : "NULL and the last error changed to '" + r.err + "'";
        }
        if (r.text != want) return "a URL different from the full one: " + r.text.substr(0, 120);
        return r.err.empty() ? "" : "a URL with the last error '" + r.err + "'";
      };
    });
  }
  report_points("qtune_build_search_url", cases.size(), points);
}

// -------------------------------------------------------------- track filter

const char *const kTracks = R"([
 {"title":"Zeta Line","artist":"Bravo","streamURL":"u1","duration":300,"publishTimestamp":10,
  "extra":{"tags":["a","b"],"n":null}},
 {"title":"alpha","artist":"Charlie","streamURL":"u2","duration":120.5,"publishTimestamp":30},
 7,
 {"title":"\u00c9chelle","artist":"","streamURL":"u3","duration":200,"publishTimestamp":-5,"x":[1,[2,[3]]]},
 {"artist":"alpine","streamURL":"u4","duration":90,"publishTimestamp":20},
 {"title":"Mid","artist":"Alpha Band","streamURL":"u5","publishTimestamp":1e3,"art":{"w":1,"h":2}},
 "str",
 {"title":"Beta","artist":"delta","streamURL":"","duration":150,"title":"ignored"}
])";
const char *const kCached = R"(["u3","u5",7,null,"u1",""])";

std::string many_tracks(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += "{\"title\":\"Track " + std::to_string((i * 7919) % n) + "\",\"artist\":\"Artist " +
         std::to_string(i % 17) + "\",\"streamURL\":\"u" + std::to_string(i) +
         "\",\"duration\":" + std::to_string(60 + (i * 31) % 400) +
         ",\"publishTimestamp\":" + std::to_string((i * 104729) % 100000) +
         ",\"meta\":{\"i\":" + std::to_string(i) + ",\"tags\":[\"x\",\"y\"]}}";
  }
  return s + "]";
}

std::string cached_every(int n, int step) {
  std::string s = "[";
  for (int i = 0; i < n; i += step) {
    if (i != 0) s += ',';
    s += "\"u" + std::to_string(i) + "\"";
  }
  return s + "]";
}

struct filter_case {
  const char *name;
  std::string tracks;
  const char *query;
  int downloaded_only;
  std::string cached;  // "-": pass NULL
  int order;
};

char *call_filter(const filter_case &c) {
  return qtune_filter_and_sort_tracks_json(c.tracks.c_str(), c.query, c.downloaded_only,
                                           c.cached == "-" ? nullptr : c.cached.c_str(), c.order);
}

// A JSON operation gives its full result or, once a heap call of the run has
// failed, NULL with an empty last-error text: never a shorter or otherwise
// different result, never a message that blames the input. Some blocks are
// made larger than needed only to spare the heap work, and are asked for
// again at their plain size when that fails; the full result is then right.
check_fn json_check(const run_result &base) {
  return [want = base.text](const run_result &r) -> std::string {
    if (r.st.failed == 0) return r.null || r.text != want ? "not the full result although no heap call failed" : "";
    if (!r.null) return r.text == want ? "" : "a result other than the full one after a failed heap call: " + r.text.substr(0, 200);
    return r.err.empty() ? "" : "NULL with the last error '" + r.err + "'";
  };
}

// n objects without members: a list whose read document has no spare room,
// so that a long sort by number takes its scratch from the heap.
std::string bare_objects(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i == 0 ? "{}" : ",{}";
  return s + "]";
}

// n tracks whose text comes out of the writer longer than it went in
// ("1e9" as "1000000000.0"), so that a sorted result outgrows the block made
// for it; or with every tenth track holding a text of 6,000 bytes, which
// outgrows the writer's first buffer.
std::string growing_tracks(int n, bool long_texts) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += "{\"title\":\"t" + std::to_string((i * 7) % n) + "\",\"artist\":\"a" + std::to_string(i % 3) +
         "\",\"v\":[1e9,1e9,1e9],\"duration\":" + std::to_string(i % 11) + "}";
    if (long_texts && i % 10 == 0) s.insert(s.size() - 1, ",\"notes\":\"" + std::string(6000, 'n') + "\"");
  }
  return s + "]";
}

std::vector<filter_case> filter_cases() {
  const std::string big = many_tracks(300);
  const std::string growing = growing_tracks(300, false);
  const std::string long_texts = growing_tracks(300, true);
  const std::string big_cached = cached_every(300, 3);
  const std::string bare = bare_objects(300);
  const std::string wide = bare_objects(20000);
  return {
      {"no filter, input order", kTracks, nullptr, 0, "-", 0},
      {"title order", kTracks, nullptr, 0, kCached, 1},
      {"artist order", kTracks, nullptr, 0, kCached, 2},
      {"newest first", kTracks, nullptr, 0, kCached, 3},
      {"shortest first", kTracks, nullptr, 0, kCached, 4},
      {"downloaded first", kTracks, nullptr, 0, kCached, 5},
      {"downloaded only", kTracks, nullptr, 1, kCached, 3},
      {"query", kTracks, "  AL\t", 0, kCached, 1},
      {"query and downloaded only", kTracks, "a", 1, kCached, 5},
      {"cached list that is not JSON", kTracks, nullptr, 0, "[\"u1\",", 5},
      {"300 tracks, artist order", big, nullptr, 0, big_cached, 2},
      {"300 tracks, query, downloaded first", big, "track 1", 0, big_cached, 5},
      {"300 tracks, downloaded only", big, nullptr, 1, big_cached, 4},
      {"300 tracks, newest first", big, nullptr, 0, big_cached, 3},
      {"300 tracks, shortest first", big, nullptr, 0, big_cached, 4},
      {"300 tracks, downloaded first", big, nullptr, 0, big_cached, 5},
      {"300 bare objects, newest first", bare, nullptr, 0, "-", 3},
      {"20,000 bare objects, shortest first", wide, nullptr, 0, "-", 4},
      {"20,000 bare objects, downloaded first", wide, nullptr, 0, big_cached, 5},
      {"300 tracks longer written than read, by title", growing, nullptr, 0, "-", 1},
      {"300 tracks longer written than read, query, shortest first", growing, "t1", 0, "-", 4},
      {"300 tracks, some with long texts, by artist", long_texts, nullptr, 0, "-", 2},
  };
}

TEST_F(AllocFailure, TrackFilter) {
  const std::vector<filter_case> cases = filter_cases();
  std::size_t points = 0;
  for (const filter_case &c : cases) {
    points += sweep(c.name, [&c] { return call_filter(c); }, json_check);
  }
  report_points("qtune_filter_and_sort_tracks_json", cases.size(), points);
}

// n tracks, each around an array of one-digit numbers: more values per byte
// than the reader guesses from the text's length, so it grows its value block
// while it reads.
std::string tracks_around_digits(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    s += i == 0 ? "" : ",";
    s += "{\"title\":\"T" + std::to_string((i * 7) % n) + "\",\"duration\":" + std::to_string(i % 90) + ",\"v\":[";
    for (int k = 0; k < 64; ++k) {
      if (k != 0) s += ',';
      s += static_cast<char>('0' + (i + k) % 10);
    }
    s += "]}";
  }
  return s + "]";
}

// The allocations a call can do without, told apart by what the failed heap
// call asked for (input: the input's length):
//   'v' the reader's value block, first asked for larger than the input;
//   'g' the value block grown, larger than the input, while reading;
//   '?' any other.
std::string kinds_recovered(const std::vector<alloc_hook::stats> &runs, std::size_t input) {
  std::string kinds;
  for (const alloc_hook::stats &st : runs) {
    const char k = st.first_failed_bytes <= input ? '?' : st.first_failed_resize ? 'g' : 'v';
    if (kinds.find(k) == std::string::npos) kinds += k;
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

// Lists large enough for the reader's value block to be made larger than
// asked, by what the call will lay out beside it, where blocks are sized for
// glibc's heap. Failing that larger block (first made or grown) must leave the
// full result; failing any other heap call must leave nothing. Each case
// names the larger blocks it must survive.
TEST_F(AllocFailure, LargerBlocksAreAGainNotACondition) {
  const std::string tracks = many_tracks(1000);
  // The same list with spaces between the members: read with the reader's
  // other guess of values per byte, and written shorter than read.
  std::string pretty;
  for (char c : tracks) pretty += c == ',' ? std::string_view(",\n    ") : std::string_view(&c, 1);
  pretty += '\n';
  const std::string digits = tracks_around_digits(1000);
  // Where pointers have 32 bits glibc's largest mmap threshold is 512 KiB:
  // no block is made larger past it, nor grown larger than asked.
  constexpr bool wide = sizeof(void *) >= 8;
  struct gain_case {
    filter_case call;
    const char *kinds;  // sorted
  };
  const std::vector<gain_case> cases = {
      {{"1,000 tracks, input order", tracks, nullptr, 0, "-", 0}, "v"},
      {{"1,000 tracks, by title", tracks, nullptr, 0, "-", 1}, "v"},
      {{"1,000 tracks, newest first", tracks, nullptr, 0, cached_every(1000, 4), 3}, "v"},
      {{"1,000 tracks with spaces, query", pretty, "track 1", 0, "-", 0}, "v"},
      {{"1,000 tracks around digits, input order", digits, nullptr, 0, "-", 0}, "v"},
      {{"1,000 tracks around digits, shortest first", digits, nullptr, 0, "-", 4}, wide ? "gv" : "v"},
      {{"1,000 tracks around digits, by artist", digits, nullptr, 0, "-", 2}, wide ? "gv" : "v"},
  };
  // Elsewhere (the hook's malloc is not glibc's own; through yyjson's public
  // API alone the reader's blocks are its own) nothing is made larger.
#ifdef QTUNE_TEST_GLIBC_SIZING
  constexpr bool gains = true;
#else
  constexpr bool gains = false;
#endif
  for (const gain_case &g : cases) {
    const filter_case &c = g.call;
    std::vector<alloc_hook::stats> recovered;
    sweep(c.name, [&c] { return call_filter(c); }, json_check, &recovered);
    EXPECT_EQ(kinds_recovered(recovered, c.tracks.size()), gains ? g.kinds : "") << c.name;
  }
  const std::string response = "{\"tracks\":" + tracks + ",\"catalogue\":{\"albums\":" + digits + "}}";
  const call_fn normalise = [&response] { return qtune_normalize_unified_results_json(response.c_str(), 0); };
  std::vector<alloc_hook::stats> recovered;
  sweep("response of 2,000 entries", normalise, json_check, &recovered);
  EXPECT_EQ(kinds_recovered(recovered, response.size()), gains && wide ? "v" : "") << "response of 2,000 entries";
}

// ---------------------------------------------------------------- normaliser

std::string big_response(int n) {
  std::string s = "{\"tracks\":[";
  for (int i = 0; i < n; ++i) {
    s += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"title\":\"T" + std::to_string(i) + "\"}";
  }
  s += "],\"catalogue\":{\"albums\":[";
  for (int i = 0; i < n / 2; ++i) s += (i ? "," : "") + std::string("{\"album\":") + std::to_string(i) + "}";
  s += "],\"artists\":[";
  for (int i = 0; i < n / 2; ++i) s += (i ? "," : "") + std::string("\"artist ") + std::to_string(i) + "\"";
  return s + "]}}";
}

std::string nested_response(int depth) {
  std::string inner(static_cast<std::size_t>(depth), '[');
  inner += "{\"k\":\"v\"}";
  inner += std::string(static_cast<std::size_t>(depth), ']');
  return "{\"tracks\":[" + inner + ",{\"a\":{\"b\":{\"c\":[1,2.5,\"x\"]}}}],\"catalogue\":{\"albums\":[" +
         inner + "],\"artists\":[[[[]]],{}]}}";
}

TEST_F(AllocFailure, Normaliser) {
  struct norm_case {
    const char *name;
    std::string text;
    bool exact_len;  // pass the length, from a block without a NUL after it
  };
  const std::string full =
      R"({"tracks":[{"title":"a","n":[1,2,{"x":null}]},3,null,"s"],"extra":true,)"
      R"("catalogue":{"artists":["Art One",{"name":"B"}],"albums":[{"id":1,"tracks":[{"t":1}]},{"id":2}]}})";
  const std::vector<norm_case> cases = {
      {"full response", full, false},
      {"full response, exact length", full, true},
      {"empty object", "{}", false},
      {"tracks only", R"({"tracks":[{"a":1},{"b":[2]}]})", false},
      {"albums only", R"({"catalogue":{"albums":[{"a":1}]}})", false},
      {"members of other types", R"({"tracks":1,"catalogue":{"albums":{},"artists":[1,"two"]}})", false},
      {"nested values", nested_response(200), true},
      {"800 entries", big_response(400), false},
  };
  std::size_t points = 0;
  for (const norm_case &c : cases) {
    // The block is made before counting starts, exactly as long as the text.
    std::unique_ptr<char[]> block(new char[c.text.size()]);
    std::memcpy(block.get(), c.text.data(), c.text.size());
    const char *p = c.exact_len ? block.get() : c.text.c_str();
    const std::size_t len = c.exact_len ? c.text.size() : 0;
    points += sweep(c.name, [p, len] { return qtune_normalize_unified_results_json(p, len); }, json_check);
  }
  report_points("qtune_normalize_unified_results_json", cases.size(), points);
}

// ------------------------------------------------- failures while reading

// Heap calls yyjson's reader makes for one text, as the library reads it.
alloc_hook::stats reader_stats(const std::string &text) {
  alloc_hook::start();
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  const alloc_hook::stats st = alloc_hook::stop();
  yyjson_doc_free(doc);
  return st;
}
std::size_t reader_calls(const std::string &text) { return reader_stats(text).calls; }

// The blocks that yyjson's reader grows when it reads text.
std::size_t reader_resizes(const std::string &text) { return reader_stats(text).resizes; }

// Fails each of the first `count` heap calls (alone, and with all after it)
// and expects NULL with an empty last-error text every time.
void expect_exhaustion_for_first(const std::string &name, const call_fn &call, std::size_t count) {
  ASSERT_GT(count, 0u) << name;
  for (std::size_t k = 1; k <= count; ++k) {
    for (bool all_after : {false, true}) {
      const run_result r = run_once(call, k, all_after);
      const std::string what = name + (all_after ? ", calls from " : ", call ") + std::to_string(k) + " failing";
      EXPECT_TRUE(r.null) << what << ": returned " << r.text.substr(0, 200);
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(r.st.live_blocks, 0) << what;
    }
  }
  std::printf("[ alloc    ] %s: first %zu heap calls failed in turn (%zu runs)\n", name.c_str(), count, 2 * count);
}

TEST_F(AllocFailure, ReadingAnInputIsExhaustion) {
  const std::string tracks = kTracks;
  const std::string cached = kCached;
  const std::size_t rt = reader_calls(tracks);
  const std::size_t rc = reader_calls(cached);

  // After the reader the call needs at least the result's text and, with
  // cached strings, the lookup table of cached URLs; none of them is optional.
  expect_exhaustion_for_first("track list", [&] {
    return qtune_filter_and_sort_tracks_json(tracks.c_str(), nullptr, 0, nullptr, 1);
  }, rt + 1);
  // The cached list is read after the track list: its failures must not
  // turn into "no cached list" ("[]" here, or the unsorted list below).
  expect_exhaustion_for_first("cached list, downloaded only", [&] {
    return qtune_filter_and_sort_tracks_json(tracks.c_str(), nullptr, 1, cached.c_str(), 0);
  }, rt + rc + 2);
  expect_exhaustion_for_first("cached list, downloaded first", [&] {
    return qtune_filter_and_sort_tracks_json(tracks.c_str(), "", 0, cached.c_str(), 5);
  }, rt + rc + 2);

  // After the reader, at least the result's text.
  const std::string response = nested_response(20);
  const std::size_t rr = reader_calls(response);
  expect_exhaustion_for_first("response", [&] {
    return qtune_normalize_unified_results_json(response.c_str(), 0);
  }, rr + 1);
  std::unique_ptr<char[]> block(new char[response.size()]);
  std::memcpy(block.get(), response.data(), response.size());
  expect_exhaustion_for_first("response, exact length", [&] {
    return qtune_normalize_unified_results_json(block.get(), response.size());
  }, rr + 1);
}

// A sorted list is written into the block made for it before the selection:
// on a list whose text is as long as its input, no order grows a block (which
// some heaps do by a copy into a block of their own). The albums' lengths
// take the text from 12 to 18 bytes a value, across the writer's first guess
// of 18.
TEST_F(AllocFailure, SortedOrdersGrowNoBlock) {
#ifdef QTUNE_TEST_PUBLIC_WRITER
  GTEST_SKIP() << "the public API's path builds a document of its own";
#endif
  for (std::size_t album = 0; album <= 100; album += 5) {
    std::string list = "[";
    for (int i = 0; i < 1000; ++i) {
      if (i != 0) list += ',';
      const std::string n = std::to_string((i * 7919) % 1000);
      list += "{\"id\":\"trk-" + n + "\",\"title\":\"Title " + n + "\",\"artist\":\"Artist " +
              std::to_string(i % 37) + "\",\"album\":\"" + std::string(album, 'a') + "\",\"duration\":" +
              std::to_string(90 + i % 300) + ".25,\"publishTimestamp\":" +
              std::to_string(1500000000000LL + (i * 104729LL) % 1000000) +
              ",\"streamURL\":\"https://stream.example.com/v1/audio/" + n + ".m4a\",\"explicit\":false}";
    }
    list += "]";
    const auto call = [&list](const char *query, int order) {
      return [&list, query, order] { return qtune_filter_and_sort_tracks_json(list.c_str(), query, 0, nullptr, order); };
    };
    const run_result input_order = run_once(call(nullptr, 0), 0, false);
    ASSERT_FALSE(input_order.null);
    EXPECT_EQ(input_order.st.resizes, 0u) << "album of " << album << " bytes, input order";
    for (int order = 1; order <= 5; ++order) {
      for (const char *query : {static_cast<const char *>(nullptr), "title 1"}) {
        const run_result r = run_once(call(query, order), 0, false);
        ASSERT_FALSE(r.null) << order;
        EXPECT_EQ(r.st.resizes, 0u) << "album of " << album << " bytes, order " << order
                                    << (query ? ", with a query" : "");
      }
    }
  }
  // Lists of one to a few tracks, whose values come out longer than written
  // ("1e5" as "100000.0"): the first block's guess must hold them too. The
  // reader may grow its own value block on such short texts; no other block
  // may grow.
  for (const std::string list : {R"([{"title":"a","v":1e5}])", R"([{"title":"b","v":1e5},{"title":"a","v":1e5}])",
                                 R"([{"title":"c","v":[1e5,1e5]},{"title":"b"},{"title":"a","v":1e5}])",
                                 R"([1e5,{"v":1e5}])"}) {
    const std::size_t reader = reader_resizes(list);
    for (int order = 0; order <= 5; ++order) {
      const run_result r = run_once(
          [&list, order] { return qtune_filter_and_sort_tracks_json(list.c_str(), nullptr, 0, nullptr, order); }, 0,
          false);
      ASSERT_FALSE(r.null) << list;
      EXPECT_LE(r.st.resizes, reader) << list << ", order " << order;
    }
  }
}

// Text that is not JSON keeps its outcome when nothing fails; when a heap
// call fails, only that outcome or exhaustion (NULL, "") is acceptable.
TEST_F(AllocFailure, BadTextKeepsItsOutcome) {
  struct bad_case {
    const char *name;
    call_fn call;
    const char *message;   // expected last error with a NULL result, or
    const char *result;    // the expected result text
  };
  const std::string tracks = kTracks;
  const std::vector<bad_case> cases = {
      {"track list cut short", [] { return qtune_filter_and_sort_tracks_json("[{\"title\":1}", nullptr, 0, nullptr, 0); },
       "tracks_json must be array", nullptr},
      {"track list with a bad number", [] { return qtune_filter_and_sort_tracks_json("[{\"duration\":1e400}]", nullptr, 0, nullptr, 0); },
       "tracks_json must be array", nullptr},
      {"track list that is an object", [] { return qtune_filter_and_sort_tracks_json("{\"a\":[]}", nullptr, 0, nullptr, 0); },
       "tracks_json must be array", nullptr},
      {"cached list cut short", [&] { return qtune_filter_and_sort_tracks_json(tracks.c_str(), nullptr, 1, "[\"u1\"", 0); },
       nullptr, "[]"},
      {"cached list that is an object", [&] { return qtune_filter_and_sort_tracks_json(tracks.c_str(), nullptr, 1, "{\"u1\":1}", 0); },
       nullptr, "[]"},
      {"response cut short", [] { return qtune_normalize_unified_results_json("{\"tracks\":[}", 0); },
       "invalid search json", nullptr},
      {"response that is an array", [] { return qtune_normalize_unified_results_json("[{}]", 0); },
       "invalid search json", nullptr},
  };
  for (const bad_case &c : cases) {
    const run_result base = run_once(c.call, 0, false);
    if (c.message != nullptr) {
      EXPECT_TRUE(base.null) << c.name;
      EXPECT_EQ(base.err, c.message) << c.name;
    } else {
      EXPECT_EQ(base.text, c.result) << c.name;
      EXPECT_EQ(base.err, "") << c.name;
    }
    EXPECT_EQ(base.st.live_blocks, 0) << c.name;
    for (std::size_t k = 1; k <= base.st.calls; ++k) {
      for (bool all_after : {false, true}) {
        const run_result r = run_once(c.call, k, all_after);
        const std::string what = std::string(c.name) + (all_after ? ", calls from " : ", call ") + std::to_string(k);
        const bool exhausted = r.null && r.err.empty();
        const bool same = c.message != nullptr ? (r.null && r.err == c.message)
                                               : (!r.null && r.text == c.result && r.err.empty());
        EXPECT_TRUE(exhausted || same) << what << ": null=" << r.null << " err='" << r.err << "' text=" << r.text;
        EXPECT_EQ(r.st.live_blocks, 0) << what;
      }
    }
  }
}

}  // namespace
