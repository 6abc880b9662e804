// Inputs a host should never send but might: very deep nesting, very large
// lists and strings, megabyte queries and bases, bytes that are not UTF-8,
// lengths that cut a text anywhere, and bytes after the JSON root.
//
// The HostileLarge suite holds the biggest inputs (ctest label "large");
// QTUNE_TEST_SMALL=1 shrinks them for valgrind.
#include "../support/url_model.h"
#include "json_support.h"
#include "qtune.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using reliability::array_elements;
using reliability::doc_ptr;
using reliability::outcome;
using reliability::read_json;
using reliability::small_mode;
using reliability::take;
using qtune_model::percent_encoded;

outcome url(const char *base, const std::string &query) {
  return take(qtune_build_search_url(base, query.c_str()));
}

outcome filter(const std::string &tracks, const char *query, int downloaded_only, const char *cached, int order) {
  return take(qtune_filter_and_sort_tracks_json(tracks.c_str(), query, downloaded_only, cached, order));
}

// Parses exactly `len` bytes from a heap block of exactly that size, so a
// read past the end is caught by the sanitizers and valgrind.
outcome normalise_exact(const std::string &text, std::size_t len) {
  std::unique_ptr<char[]> block(new char[len == 0 ? 1 : len]);
  std::memcpy(block.get(), text.data(), len);
  return take(qtune_normalize_unified_results_json(block.get(), len));
}

std::string nested_arrays(std::size_t depth) {
  std::string s(depth, '[');
  s.append(depth, ']');
  return s;
}

// A deterministic run of lower-case letters (no "needle" in it: no "n").
std::string letters(std::size_t n, std::uint32_t seed) {
  std::string s(n, 'a');
  for (char &c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>('o' + (seed >> 24) % 12);  // 'o'..'z'
  }
  return s;
}

// ------------------------------------------------------------------ large

TEST(HostileLarge, DeepNestingInsideATrackAndAResponseElement) {
  const std::size_t depth = 1000000;
  const std::string deep = nested_arrays(depth);
  const std::string track = "{\"title\":\"deep\",\"streamURL\":\"u1\",\"nest\":" + deep + "}";
  const std::string tracks = "[" + track + ",{\"title\":\"flat\",\"streamURL\":\"u2\"}]";
  const std::string cached = "[" + deep + ",\"u1\"]";

  outcome o = filter(tracks, "DEEP", 1, cached.c_str(), 2);
  ASSERT_FALSE(o.null) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.text == "[" + track + "]") << "output of " << o.text.size() << " bytes";

  const std::string response =
      "{\"tracks\":[" + deep + "],\"catalogue\":{\"albums\":[" + deep + "],\"artists\":[" + track + "]}}";
  o = take(qtune_normalize_unified_results_json(response.c_str(), 0));
  ASSERT_FALSE(o.null) << o.err;
  EXPECT_TRUE(o.text == "{\"localCount\":1,\"catalogueCount\":2,\"local\":[" + deep + "],\"catalogue\":[" + deep +
                            "," + track + "]}")
      << "output of " << o.text.size() << " bytes";
}

TEST(HostileLarge, HundredMegabyteTrackList) {
  const std::size_t target = small_mode() ? (std::size_t{8} << 20) : (std::size_t{100} << 20);
  std::string tracks = "[";
  std::string cached = "[";
  std::size_t n = 0;
  while (tracks.size() < target) {
    const std::string i = std::to_string(n);
    if (n != 0) tracks += ',';
    tracks += "{\"title\":\"Title " + i + "\",\"artist\":\"Artist " + std::to_string(n % 1000) +
              "\",\"streamURL\":\"https://cdn.example.test/stream/" + i + ".mp3\",\"duration\":" +
              std::to_string(30 + n % 600) + ",\"publishTimestamp\":" + std::to_string((n * 2654435761u) % 2000000000u) +
              ",\"tags\":[\"one\",\"two\",\"three\"],\"meta\":{\"index\":" + i + ",\"explicit\":false,\"gain\":-3.5}}";
    if (n % 7 == 0) cached += (n ? ",\"" : "\"") + std::string("https://cdn.example.test/stream/") + i + ".mp3\"";
    ++n;
  }
  tracks += "]";
  cached += "]";
  std::printf("[ large    ] track list of %zu bytes, %zu tracks; cached list of %zu bytes\n", tracks.size(), n,
              cached.size());

  {
    // Every track, newest first.
    outcome o = filter(tracks, nullptr, 0, cached.c_str(), 3);
    ASSERT_FALSE(o.null) << o.err;
    doc_ptr doc = read_json(o.text);
    ASSERT_TRUE(doc);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    ASSERT_EQ(yyjson_arr_size(root), n);
    std::size_t idx, max;
    yyjson_val *v;
    double prev = 1e300;
    bool ordered = true;
    yyjson_arr_foreach(root, idx, max, v) {
      const double ts = yyjson_get_num(yyjson_obj_get(v, "publishTimestamp"));
      ordered = ordered && ts <= prev;
      prev = ts;
    }
    EXPECT_TRUE(ordered);
  }
  {
    // Cached tracks whose title or artist holds "7": every seventh track is
    // cached, and all of them are, so input order stays.
    outcome o = filter(tracks, "  7 ", 1, cached.c_str(), 5);
    ASSERT_FALSE(o.null) << o.err;
    doc_ptr doc = read_json(o.text);
    ASSERT_TRUE(doc);
    std::vector<std::uint64_t> want;
    for (std::size_t i = 0; i < n; i += 7) {
      if (std::to_string(i).find('7') != std::string::npos || std::to_string(i % 1000).find('7') != std::string::npos) {
        want.push_back(i);
      }
    }
    std::vector<std::uint64_t> got;
    std::size_t idx, max;
    yyjson_val *v;
    yyjson_arr_foreach(yyjson_doc_get_root(doc.get()), idx, max, v) {
      got.push_back(yyjson_get_uint(yyjson_obj_get(yyjson_obj_get(v, "meta"), "index")));
    }
    EXPECT_EQ(got, want);
  }
}

TEST(HostileLarge, TenMegabyteStrings) {
  const std::size_t n = small_mode() ? (std::size_t{1} << 20) : (std::size_t{10} << 20);
  const std::string title = letters(n, 1) + "Needle";
  const std::string artist = letters(n, 2);
  const std::string stream = "https://cdn.example.test/" + letters(n, 3);
  std::string near = stream;
  near.back() = near.back() == 'z' ? 'y' : 'z';
  const std::string track = "{\"title\":\"" + title + "\",\"artist\":\"" + artist + "\",\"streamURL\":\"" + stream + "\"}";
  const std::string other = "{\"title\":\"" + artist + "\",\"streamURL\":\"" + near + "\"}";
  const std::string tracks = "[" + other + "," + track + "]";
  const std::string cached = "[\"" + near.substr(0, near.size() - 1) + "\",\"" + stream + "\"]";

  outcome o = filter(tracks, "nEEDLE", 1, cached.c_str(), 1);
  ASSERT_FALSE(o.null) << o.err;
  EXPECT_TRUE(o.text == "[" + track + "]") << o.text.size() << " bytes";

  // Only the second track is cached; the first is found through its title.
  o = filter(tracks, nullptr, 0, cached.c_str(), 5);
  ASSERT_FALSE(o.null) << o.err;
  EXPECT_TRUE(o.text == "[" + track + "," + other + "]") << o.text.size() << " bytes";

  const std::string response = "{\"tracks\":[\"" + title + "\"],\"catalogue\":{\"artists\":[" + track + "]}}";
  o = normalise_exact(response, response.size());
  ASSERT_FALSE(o.null) << o.err;
  EXPECT_TRUE(o.text == "{\"localCount\":1,\"catalogueCount\":1,\"local\":[\"" + title + "\"],\"catalogue\":[" + track +
                            "]}")
      << o.text.size() << " bytes";
}

// ------------------------------------------------------------------ normal

TEST(Hostile, MegabyteQuery) {
  const std::size_t mb = std::size_t{1} << 20;
  // Every byte value but NUL, over and over.
  std::string all;
  while (all.size() < mb) {
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  }
  std::string q = "x" + all;
  outcome o = url("https://hub.example.test", q);
  ASSERT_FALSE(o.null) << o.err;
  EXPECT_TRUE(o.text == "https://hub.example.test/search/api?q=" + percent_encoded(q) + "&format=json");
  EXPECT_EQ(o.err, "");

  // A megabyte of leading whitespace goes; trailing whitespace is encoded.
  std::string spaces;
  while (spaces.size() < mb) spaces += " \t\n\v\f\r";
  o = url("https://hub.example.test", spaces + "x" + spaces);
  ASSERT_FALSE(o.null) << o.err;
  EXPECT_TRUE(o.text == "https://hub.example.test/search/api?q=x" + percent_encoded(spaces) + "&format=json");
  o = url(nullptr, spaces);
  EXPECT_TRUE(o.null);
  EXPECT_EQ(o.err, "empty query");

  const std::string tracks = "[{\"title\":\"alpha\",\"streamURL\":\"u1\"},{\"title\":\"" + std::string(300, 'q') +
                             "\"},{\"artist\":\"" + std::string(254, 'q') + "\"}]";
  struct filter_case {
    const char *name;
    std::string query;
    std::string want;
  };
  const std::vector<filter_case> cases = {
      {"surrounded by a megabyte of whitespace", spaces + "ALPHA" + spaces, "[{\"title\":\"alpha\",\"streamURL\":\"u1\"}]"},
      {"cut to 255 bytes, still matching", std::string(mb, 'Q'), "[{\"title\":\"" + std::string(300, 'q') + "\"}]"},
      {"cut to 255 bytes, no longer matching", "alpha" + std::string(mb, 'z'), "[]"},
      {"every byte value", all, "[]"},
  };
  for (const filter_case &c : cases) {
    o = filter(tracks, c.query.c_str(), 0, nullptr, 1);
    ASSERT_FALSE(o.null) << c.name << ": " << o.err;
    EXPECT_EQ(o.text, c.want) << c.name;
  }
}

TEST(Hostile, MegabyteBase) {
  const std::size_t mb = std::size_t{1} << 20;
  const std::string host = "https://" + std::string(mb, 'h');
  outcome o = url((host + std::string(1000, '/')).c_str(), "q");
  ASSERT_FALSE(o.null) << o.err;
  EXPECT_TRUE(o.text == host + "/search/api?q=q&format=json");

  o = url(std::string(mb, '/').c_str(), "q");
  ASSERT_FALSE(o.null) << o.err;
  EXPECT_EQ(o.text, "/search/api?q=q&format=json");

  // Bytes that are not UTF-8 in the base travel unchanged.
  std::string odd = "https://\xC3\xFF\x80\xED\xA0\x80/";
  for (int b = 0x80; b < 0x100; ++b) odd += static_cast<char>(b);
  o = url(odd.c_str(), "q");
  ASSERT_FALSE(o.null) << o.err;
  EXPECT_EQ(o.text, odd + "/search/api?q=q&format=json");
}

// Where size_t has 32 bits, the size of the encoded query passes SIZE_MAX
// with a query that fits in memory. The call must fail as an allocation
// failure would, never wrap and write past a buffer. 64-bit builds cannot
// reach that size: there the test is not built, and ctest lists it as not run
// with that reason (tests/reliability/CMakeLists.txt). The 32-bit cross builds
// run it.
#if SIZE_MAX <= UINT32_MAX
TEST(Hostile, EncodedQueryLargerThanTheAddressSpace) {
  const std::size_t n = (SIZE_MAX - 1) / 3 + 1;  // 3 x n + 1 passes SIZE_MAX
  std::unique_ptr<char, decltype(&std::free)> query(static_cast<char *>(std::malloc(n + 1)), &std::free);
  if (!query) GTEST_SKIP() << "no memory for a query of " << n << " bytes";
  std::memset(query.get(), 'a', n);
  query.get()[n] = '\0';

  char *primed = qtune_build_search_url(nullptr, "  ");
  ASSERT_EQ(primed, nullptr);
  char *r = qtune_build_search_url(nullptr, query.get());
  EXPECT_EQ(r, nullptr);
  qtune_free(r);
  EXPECT_STREQ(qtune_last_error(), "empty query") << "exhaustion must leave the last error untouched";
}
#endif

TEST(Hostile, BytesThatAreNotUtf8InTheQuery) {
  std::string high = "a";
  for (int b = 0x80; b < 0x100; ++b) high += static_cast<char>(b);
  const std::vector<std::string> queries = {
      high, "\xC3", "\xE6\x97", "\xFF\xFE", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xC3\x89" "CHELLE",
  };
  for (const std::string &q : queries) {
    outcome o = url(nullptr, q);
    ASSERT_FALSE(o.null) << o.err;
    const std::string tail = "/search/api?q=" + percent_encoded(q) + "&format=json";
    ASSERT_GE(o.text.size(), tail.size());
    EXPECT_EQ(o.text.substr(o.text.size() - tail.size()), tail);
  }

  // The filter compares bytes: a lone lead byte matches inside a character,
  // and only ASCII letters ignore case.
  const std::string tracks =
      "[{\"title\":\"\xC3\x89" "chelle\"},{\"title\":\"caf\xC3\xA9\"},{\"artist\":\"\xE6\x97\xA5\xE6\x9C\xAC\"}]";
  struct filter_case {
    std::string query;
    std::vector<int> want;  // indices into the track list
  };
  const std::vector<filter_case> cases = {
      {"\xC3", {0, 1}},          {"\xC3\x89" "CHELLE", {0}}, {"\xC3\xA9" "chelle", {}}, {"\xE6\x97", {2}},
      {"\xFF", {}},              {"\xED\xA0\x80", {}},       {"\xC0\xAF", {}},          {high, {}},
      {"\x80", {}},              {"\x89", {0}},
  };
  const auto all = array_elements(tracks);
  ASSERT_TRUE(all);
  for (const filter_case &c : cases) {
    outcome o = filter(tracks, c.query.c_str(), 0, nullptr, 0);
    ASSERT_FALSE(o.null) << o.err;
    const auto got = array_elements(o.text);
    ASSERT_TRUE(got) << o.text;
    std::vector<std::string> want;
    for (int i : c.want) want.push_back((*all)[static_cast<std::size_t>(i)]);
    EXPECT_EQ(*got, want) << "query bytes " << percent_encoded(c.query);
  }
}

TEST(Hostile, NormaliserLengthsThatCutTheText) {
  const std::string text =
      "{\"tracks\":[\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xB5\",{\"t\":\"\xE6\x9C\xAC\"}],"
      "\"catalogue\":{\"albums\":[\"\xC3\x89\"],\"artists\":[1.5e3]}}";
  const std::string want =
      "{\"localCount\":2,\"catalogueCount\":2,\"local\":[\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xB5\",{\"t\":\"\xE6\x9C\xAC\"}],"
      "\"catalogue\":[\"\xC3\x89\",1500.0]}";
  for (std::size_t len = 1; len < text.size(); ++len) {
    outcome o = normalise_exact(text, len);
    EXPECT_TRUE(o.null) << "len " << len << ": " << o.text;
    EXPECT_EQ(o.err, "invalid search json") << "len " << len;
  }
  outcome o = normalise_exact(text, text.size());
  EXPECT_EQ(o.text, want);
  o = take(qtune_normalize_unified_results_json(text.c_str(), 0));
  EXPECT_EQ(o.text, want);
  // The length counts the NUL after the text.
  o = take(qtune_normalize_unified_results_json(text.c_str(), text.size() + 1));
  EXPECT_TRUE(o.null);
  EXPECT_EQ(o.err, "invalid search json");
}

TEST(Hostile, BytesAfterTheRoot) {
  const std::vector<std::string> trailers = {" x", "]", "}", "[]", "{}", "\v", "\f", " ,", "\x01", "\x7F", "\xC3\xA9",
                                             " 0", " \"s\"", " null", "/", " //", "\xEF\xBB\xBF"};
  const std::string tracks = "[{\"title\":\"a\",\"streamURL\":\"u1\"}]";
  for (const std::string &t : trailers) {
    outcome o = filter("[]" + t, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(o.null) << "track list followed by " << percent_encoded(t);
    EXPECT_EQ(o.err, "tracks_json must be array") << percent_encoded(t);

    // A cached list with bytes after it is no cached list.
    const std::string cached = "[\"u1\"]" + t;
    o = filter(tracks, nullptr, 1, cached.c_str(), 0);
    EXPECT_EQ(o.text, "[]") << "cached list followed by " << percent_encoded(t);
    EXPECT_EQ(o.err, "");

    const std::string response = "{}" + t;
    o = normalise_exact(response, response.size());
    EXPECT_TRUE(o.null) << "response followed by " << percent_encoded(t);
    EXPECT_EQ(o.err, "invalid search json") << percent_encoded(t);
    o = take(qtune_normalize_unified_results_json(response.c_str(), 0));
    EXPECT_EQ(o.err, "invalid search json") << percent_encoded(t);
  }

  // Bytes after a NUL inside the length, and JSON whitespace after the root.
  const std::string with_nul("{}\0x", 4);
  outcome o = normalise_exact(with_nul, with_nul.size());
  EXPECT_TRUE(o.null);
  EXPECT_EQ(o.err, "invalid search json");

  const std::string ws = " \t\r\n";
  o = filter("[]" + ws, nullptr, 0, nullptr, 0);
  EXPECT_EQ(o.text, "[]");
  o = filter(tracks, nullptr, 1, ("[\"u1\"]" + ws).c_str(), 0);
  EXPECT_EQ(o.text, tracks);
  o = normalise_exact("{}" + ws, 2 + ws.size());
  EXPECT_EQ(o.text, "{\"localCount\":0,\"catalogueCount\":0,\"local\":[],\"catalogue\":[]}");
}

}  // namespace
