// Containers with about 2^24 children: where size_t has 32 bits, yyjson's
// reader can keep only the low 24 bits of such a container's length, and the
// library must give it its real length back. On every target each call must
// give the whole result a 64-bit build gives, below 2^24 children, at 2^24
// (which a cut length reads back as 0) and beyond, whether the wide container
// is part of the result or only beside it.
//
// Each input is some 30 to 85 MB, so these run in their own executable under
// the ctest label "wide", at full size even where QTUNE_TEST_SMALL is set:
// the cross builds under qemu are where they matter.
#include "json_support.h"
#include "qtune.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace {

using reliability::outcome;
using reliability::take;

constexpr std::size_t k_kept = std::size_t{1} << 24;

// head, then n copies of item separated by commas inside brackets[0] and
// brackets[1], then tail.
std::string repeated(const std::string &head, std::size_t n, const std::string &item, const std::string &tail,
                     const char *brackets = "[]") {
  std::string s;
  s.reserve(head.size() + n * (item.size() + 1) + tail.size() + 2);
  s += head;
  s += brackets[0];
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += item;
  }
  s += brackets[1];
  s += tail;
  return s;
}

// One call on a container of n children, and the whole result it must give.
struct wide_case {
  const char *name;
  outcome (*call)(std::size_t n);
  std::string (*whole)(std::size_t n);
};

std::string object_list(std::size_t n) { return repeated("", n, "{}", ""); }
std::string member_object(std::size_t n) { return repeated("[{\"m\":", n, "\"\":0", "}]", "{}"); }
// One track with n members besides its title.
std::string wide_track(std::size_t n) { return repeated("[", n, "\"\":0", "]", "{}").insert(2, "\"title\":\"t\","); }
// {"localCount":n,...} of a response whose only list is "tracks" [0, ... 0].
std::string unified_of_zeros(std::size_t n) {
  return repeated("{\"localCount\":" + std::to_string(n) + ",\"catalogueCount\":0,\"local\":", n, "0",
                  ",\"catalogue\":[]}");
}
constexpr char k_two_tracks_unified[] = "{\"localCount\":2,\"catalogueCount\":0,\"local\":[1,2],\"catalogue\":[]}";

outcome normalize(const std::string &raw) { return take(qtune_normalize_unified_results_json(raw.data(), raw.size())); }

outcome filter_plain(const std::string &tracks, int order) {
  return take(qtune_filter_and_sort_tracks_json(tracks.c_str(), nullptr, 0, nullptr, order));
}

const wide_case k_cases[] = {
    {"track list, input order", [](std::size_t n) { return filter_plain(object_list(n), -1); }, object_list},
    {"track list, by title", [](std::size_t n) { return filter_plain(object_list(n), QTUNE_SORT_TITLE); },
     object_list},
    {"track list, by duration", [](std::size_t n) { return filter_plain(object_list(n), QTUNE_SORT_SHORTEST); },
     object_list},
    {"track list whose first element is a wide array",
     [](std::size_t n) { return filter_plain(repeated("[", n, "0", ",{\"title\":\"t\"}]"), -1); },
     [](std::size_t) { return std::string("[{\"title\":\"t\"}]"); }},
    {"cached list whose last URL is the track's",
     [](std::size_t n) {
       std::string cached = repeated("", n - 1, "\"\"", "");
       cached.insert(cached.size() - 1, ",\"u\"");
       return take(qtune_filter_and_sort_tracks_json("[{\"streamURL\":\"u\"}]", nullptr, 1, cached.c_str(), -1));
     },
     [](std::size_t) { return std::string("[{\"streamURL\":\"u\"}]"); }},
    {"cached list that is a wide object",
     [](std::size_t n) {
       const std::string cached = repeated("", n, "\"u\":0", "", "{}");
       return take(qtune_filter_and_sort_tracks_json("[{\"streamURL\":\"u\"}]", nullptr, 0, cached.c_str(),
                                                     QTUNE_SORT_DOWNLOADED));
     },
     [](std::size_t) { return std::string("[{\"streamURL\":\"u\"}]"); }},
    {"track whose tags array is wide",
     [](std::size_t n) { return filter_plain(repeated("[{\"tags\":", n, "0", "}]"), QTUNE_SORT_TITLE); },
     [](std::size_t n) { return repeated("[{\"tags\":", n, "0", "}]"); }},
    {"track whose member object is wide",
     [](std::size_t n) { return filter_plain(member_object(n), -1); }, member_object},
    {"track with a wide number of members, by title",
     [](std::size_t n) { return filter_plain(wide_track(n), QTUNE_SORT_TITLE); }, wide_track},
    {"unified response with wide tracks",
     [](std::size_t n) { return normalize(repeated("{\"tracks\":", n, "0", "}")); }, unified_of_zeros},
    {"unified response with a wide member beside its tracks",
     [](std::size_t n) { return normalize(repeated("{\"other\":", n, "0", ",\"tracks\":[1,2]}")); },
     [](std::size_t) { return std::string(k_two_tracks_unified); }},
    {"unified response with a wide number of members",
     [](std::size_t n) {
       std::string raw = repeated("", n, "\"\":0", "", "{}");
       raw.insert(raw.size() - 1, ",\"tracks\":[1,2]");
       return normalize(raw);
     },
     [](std::size_t) { return std::string(k_two_tracks_unified); }},
};

void PrintTo(const wide_case &c, std::ostream *os) { *os << c.name; }

class WideContainer : public testing::TestWithParam<wide_case> {};

// Below, at and beyond the first length a 24-bit field cuts.
TEST_P(WideContainer, EveryTargetGivesTheWholeResult) {
  const wide_case &c = GetParam();
  for (const std::size_t n : {k_kept - 1, k_kept, k_kept + 5}) {
    const outcome o = c.call(n);
    ASSERT_FALSE(o.null) << n << " children: NULL, error \"" << o.err << "\"";
    EXPECT_TRUE(o.text == c.whole(n)) << n << " children: a result of " << o.text.size()
                                      << " bytes is not the whole one";
    EXPECT_EQ(o.err, "");
  }
}

std::string case_name(const testing::TestParamInfo<wide_case> &info) {
  std::string s;
  for (const char *p = info.param.name; *p != '\0'; ++p) {
    const char ch = *p;
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
      s += ch;
    } else if (!s.empty() && s.back() != '_') {
      s += '_';
    }
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, WideContainer, testing::ValuesIn(k_cases), case_name);

}  // namespace
