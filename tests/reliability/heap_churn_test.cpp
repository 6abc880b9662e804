// Calls in a steady loop on glibc's heap take no new pages.
//
// glibc gives the free top of its heap back to the system when it passes the
// trim threshold (twice the largest block it has mapped and freed); a call
// whose blocks pass it has its pages faulted in again by the next call. Each
// case here makes a few calls to let glibc's thresholds settle, then counts
// the minor page faults of more calls on the same input, their results
// released as a host would. Lists of several shapes, as public services send
// them: dense small records (the reader grows its value block; fewer of them,
// the heap's top pad counts), long strings
// (the writer's own first guess falls short), small objects around number
// arrays (no spare room after the values).
//
// Each case runs in its own process (one ctest test each), so that no earlier
// call of another shape has raised glibc's thresholds. Skipped where the heap
// is not glibc's (sanitizers, valgrind) and where pointers have 32 bits: glibc
// then maps every block above 512 KiB afresh, whatever the sizes.
#include "qtune.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// A fixed pseudo-random sequence (xorshift), so every run reads the same bytes.
struct rng {
  unsigned long long s = 0x9E3779B97F4A7C15ull;
  unsigned next(unsigned below) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<unsigned>(s % below);
  }
  std::string word(std::size_t n) {
    std::string w;
    for (std::size_t i = 0; i < n; ++i) w += "abcdefghijklmnopqrstuvwxyz     "[next(31)];
    return w;
  }
};

std::string url(int i) { return "https://cdn.example.test/a/" + std::to_string(i) + ".m4a"; }

// n records of fourteen short members: about 160 bytes each.
std::string small_records(int n) {
  rng r;
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    s += i == 0 ? "{" : ",{";
    s += "\"id\":" + std::to_string(i) + ",\"a\":" + std::to_string(i % 7) + ",\"b\":true,\"c\":null,\"d\":\"x\"";
    s += ",\"e\":" + std::to_string(i * 3) + ",\"f\":\"yz\",\"g\":false,\"title\":\"" + r.word(8) + "\"";
    s += ",\"artist\":\"" + r.word(6) + "\",\"duration\":" + std::to_string(r.next(30000)) + ".5";
    s += ",\"streamURL\":\"" + url(i) + "\",\"h\":1,\"j\":\"k\"}";
  }
  return s + "]";
}

// 1,000 records, about 160 KB.
std::string small_records() { return small_records(1000); }

// 750 records, about 140 KB: the value block just above glibc's first mmap
// threshold, where the call's other blocks and the heap's top pad added at
// each growth pass the trim threshold unless the value block covers them.
std::string few_small_records() { return small_records(750); }

// 800 listings with a description of 480 letters: about 520 KB.
std::string long_strings() {
  rng r;
  std::string s = "[";
  for (int i = 0; i < 800; ++i) {
    s += i == 0 ? "{" : ",{";
    s += "\"id\":" + std::to_string(i) + ",\"title\":\"" + r.word(30) + "\",\"artist\":\"" + r.word(15) + "\"";
    s += ",\"streamURL\":\"" + url(i) + "\",\"description\":\"" + r.word(480) + "\"";
    s += ",\"duration\":" + std::to_string(60 + r.next(540)) + ",\"publishTimestamp\":" +
         std::to_string(1600000000000ull + r.next(100000000)) + "}";
  }
  return s + "]";
}

// 33,000 small objects around eight numbers each: about 3.3 MB.
std::string number_arrays() {
  rng r;
  std::string s = "[";
  for (int i = 0; i < 33000; ++i) {
    s += i == 0 ? "{" : ",{";
    s += "\"title\":\"" + r.word(6) + "\",\"duration\":" + std::to_string(1 + r.next(900)) + ",\"v\":[";
    for (int k = 0; k < 8; ++k) {
      if (k != 0) s += ',';
      char num[32];
      std::snprintf(num, sizeof num, "%s%u.%04u", r.next(2) != 0 ? "-" : "", r.next(100), r.next(10000));
      s += num;
    }
    s += "]}";
  }
  return s + "]";
}

// The URLs of every third track of n.
std::string cached_of(int n) {
  std::string s = "[";
  for (int i = 0; i < n; i += 3) s += (i == 0 ? "\"" : ",\"") + url(i) + "\"";
  return s + "]";
}

struct shape {
  const char *name;
  std::string (*make)();
  int tracks;
};

const shape k_shapes[] = {
    {"small_records", small_records, 1000},
    {"few_small_records", few_small_records, 750},
    {"long_strings", long_strings, 800},
    {"number_arrays", number_arrays, 33000},
};

enum class call_kind { input_order, query, cached, by_title, shortest_first, normaliser };

struct churn_case {
  const shape *input;
  call_kind call;
  const char *label;
};

std::vector<churn_case> all_cases() {
  const std::pair<call_kind, const char *> calls[] = {
      {call_kind::input_order, "input_order"}, {call_kind::query, "query"},
      {call_kind::cached, "cached_list"},      {call_kind::by_title, "by_title"},
      {call_kind::shortest_first, "shortest_first"}, {call_kind::normaliser, "normaliser"},
  };
  std::vector<churn_case> v;
  for (const shape &s : k_shapes) {
    for (const auto &[call, label] : calls) v.push_back({&s, call, label});
  }
  return v;
}

void PrintTo(const churn_case &c, std::ostream *os) { *os << c.input->name << ", " << c.label; }

class HeapChurn : public ::testing::TestWithParam<churn_case> {};

TEST_P(HeapChurn, SteadyCallsTakeNoNewPages) {
  if (sizeof(void *) < 8) GTEST_SKIP() << "glibc maps every block above 512 KiB afresh here";
#if defined(__GLIBC__)
  if (mallinfo2().arena == 0) GTEST_SKIP() << "the heap is not glibc's (sanitizer or valgrind)";
#else
  GTEST_SKIP() << "not glibc";
#endif
  const churn_case &c = GetParam();
  const std::string tracks = c.input->make();
  const std::string cached = cached_of(c.input->tracks);
  const std::string response = "{\"tracks\":" + tracks + ",\"catalogue\":{\"albums\":[],\"artists\":[]}}";
  const auto call = [&]() -> char * {
    switch (c.call) {
      case call_kind::input_order: return qtune_filter_and_sort_tracks_json(tracks.c_str(), nullptr, 0, nullptr, 0);
      case call_kind::query: return qtune_filter_and_sort_tracks_json(tracks.c_str(), "a", 0, nullptr, 0);
      case call_kind::cached: return qtune_filter_and_sort_tracks_json(tracks.c_str(), nullptr, 0, cached.c_str(), 0);
      case call_kind::by_title: return qtune_filter_and_sort_tracks_json(tracks.c_str(), nullptr, 0, nullptr, 1);
      case call_kind::shortest_first:
        return qtune_filter_and_sort_tracks_json(tracks.c_str(), nullptr, 0, nullptr, 4);
      case call_kind::normaliser: return qtune_normalize_unified_results_json(response.c_str(), 0);
    }
    return nullptr;
  };
  // The first call maps its blocks and, freeing them, raises glibc's
  // thresholds; the second faults in the heap they then come from.
  for (int i = 0; i < 3; ++i) {
    char *r = call();
    ASSERT_NE(r, nullptr);
    qtune_free(r);
  }
  constexpr int calls = 6;
  const long before = minor_faults();
  bool all = true;
  for (int i = 0; i < calls; ++i) {
    char *r = call();
    all = all && r != nullptr;
    qtune_free(r);
  }
  const long faults = minor_faults() - before;
  ASSERT_TRUE(all);
  // A page or two a call is noise (a stack page, the kernel's own); a call that
  // gives its heap back faults in hundreds to thousands.
  EXPECT_LE(faults, 2 * calls) << c.input->name << ", " << c.label << ": " << faults << " minor faults in "
                               << calls << " calls";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HeapChurn, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<churn_case> &p) {
                           return std::string(p.param.input->name) + "_" + p.param.label;
                         });

}  // namespace
