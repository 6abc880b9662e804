// Sorted results are laid out before they are written: every selected
// track's text length is worked out from its values, the tracks are placed by
// those lengths, and then yyjson writes each one at its place. These tests
// hold each kind of value to the length yyjson's own writer gives it, through
// the exported filter of the test-hook build, which counts the results whose
// tracks did not come out at the lengths laid out (and were then written
// another way, so that the text alone could not tell).

#include "qtune.h"
#include "qtune_test_hooks.h"
#include "unit_support.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using unit::filter;

// The text yyjson writes of each element of the JSON array `list`, in order.
std::vector<std::string> written_elements(const std::string &list) {
  yyjson_doc *doc = yyjson_read(list.data(), list.size(), 0);
  EXPECT_NE(doc, nullptr) << list;
  std::vector<std::string> out;
  if (doc == nullptr) return out;
  std::size_t idx, max;
  yyjson_val *v;
  yyjson_arr_foreach(yyjson_doc_get_root(doc), idx, max, v) {
    char *text = yyjson_val_write(v, 0, nullptr);
    out.emplace_back(text != nullptr ? text : "<unwritable>");
    std::free(text);
  }
  yyjson_doc_free(doc);
  return out;
}

std::string as_array(const std::vector<std::string> &elements, const std::vector<std::size_t> &order) {
  std::string s = "[";
  for (std::size_t i : order) {
    if (s.size() > 1) s += ',';
    s += elements[i];
  }
  return s + "]";
}

// The filter's result, held to the way it was meant to be written: a test of
// one way that another way passed would hold nothing.
std::string filter_by(int path, const std::string &list, const char *query, int order) {
  std::string out = filter(list, query, 0, nullptr, order);
  EXPECT_EQ(qtune_test_last_filter_path(), path) << "written another way than the test holds";
  return out;
}
std::string laid_out(const std::string &list, const char *query, int order) {
  return filter_by(QTUNE_TEST_PATH_LAID_OUT, list, query, order);
}

class LaidOut : public ::testing::Test {
 protected:
  // Short lists are sorted in the read document instead; these are held to
  // the layout.
  void SetUp() override {
    qtune_test_skew_laid_out_length(-1, 0);
    qtune_test_sorted_in_place_bytes(0);
    fallbacks_ = qtune_test_laid_out_fallbacks();
  }
  void TearDown() override {
    qtune_test_skew_laid_out_length(-1, 0);
    qtune_test_sorted_in_place_bytes(-1);
  }
  unsigned long fallbacks() const { return qtune_test_laid_out_fallbacks() - fallbacks_; }

 private:
  unsigned long fallbacks_ = 0;
};

// Values written as the writer writes them, whatever the input's spelling:
// numbers in their shortest form (or with ".0"), strings with yyjson's
// escapes only, containers without whitespace.
const char *const kValues[] = {
    // integers around every count of digits, and the ends of both ranges
    "0", "-0", "9", "10", "-9", "-10", "99", "100", "999999999", "1000000000", "4294967295", "4294967296",
    "999999999999999999", "1000000000000000000", "9999999999999999999", "10000000000000000000",
    "18446744073709551615", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
    "-1000000000000000000", "-999999999999999999",
    // reals: zeros, exponents on both sides of where the writer switches, the
    // extremes, and integers too large for 64 bits
    "-0.0", "0.0", "300.0", "1E2", "1.50", "2.5E+3", "1e20", "1e21", "1e22", "-1e21", "0.000001", "1e-7",
    "1.5e-7", "0.1", "0.3", "123.456", "-12.5", "5e-324", "2.2250738585072014e-308",
    "1.7976931348623157e308", "-9223372036854775809", "123456789012345678901234", "1447826783619.123",
    "1480876557252.5", "243.26", "190.497",
    // strings: every escape the writer keeps, control bytes written as
    // \u00XX, bytes it copies, escapes the reader decodes
    R"("")", R"("plain")", R"("\"")", R"("\\")", R"("\/")", R"("\b\f\n\r\t")", R"("\u0000")",
    R"("a\u0000b")", R"("\u0001\u001f\u007f")", R"("\u00e9\u20ac\ud83c\udfb5")", "\"\xC3\xA9\xE2\x82\xAC\"",
    R"("\u2028\u2029")", R"("tab\there, quote\" and \\ end")",
    // literals and containers
    "true", "false", "null", "[]", "{}", "[[]]", "{\"a\":{}}", "[1,[2,[3,{\"k\":[]}]]]",
    "{\"\\n\":\"\\u0000\",\"\":0.5}",
};

// Three tracks around the value, titled "ca", "aa", "ba" so that the order by
// title is a permutation, with the value as a member, inside an array and
// under an escaped key. The third track ("zz") is selected by no query "a", so
// that with a query the tracks written are not all the list's.
std::string list_with(const std::string &v) {
  return "[{\"title\":\"ca\",\"v\":" + v + "},{\"title\":\"aa\",\"l\":[" + v + "," + v + "],\"x\":1}," +
         "{\"title\":\"zz\"},{\"title\":\"ba\",\"k\\u00e9\\n\":{\"in\":" + v + "},\"duration\":" +
         (v == "0" ? "1" : "2") + "}]";
}

TEST_F(LaidOut, EveryKindOfValueHasTheLengthYyjsonWritesItAt) {
  for (const char *value : kValues) {
    SCOPED_TRACE(value);
    const std::string list = list_with(value);
    const std::vector<std::string> e = written_elements(list);
    ASSERT_EQ(e.size(), 4u);
    // By title: aa, ba, ca, zz. With the query: aa, ba, ca, the third track
    // left out.
    EXPECT_EQ(laid_out(list, nullptr, QTUNE_SORT_TITLE), as_array(e, {1, 3, 0, 2}));
    EXPECT_EQ(laid_out(list, "a", QTUNE_SORT_TITLE), as_array(e, {1, 3, 0}));
    EXPECT_EQ(laid_out(list, nullptr, QTUNE_SORT_SHORTEST), as_array(e, {0, 1, 2, 3}));
  }
  EXPECT_EQ(fallbacks(), 0u);
}

// Reals of every common shape: short decimals, integers below and above
// 2^53, and their neighbours, whose shortest forms have 16 or 17 digits;
// powers of two, which have a closer double below than above; and the ends of
// the range the writer writes without an exponent.
std::vector<std::string> real_values() {
  std::vector<std::string> v;
  auto add = [&v](double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // A real stays a real: "%.17g" writes 1 for 1.0, which reads as an integer.
    std::string text = buf;
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    v.push_back(text);
  };
  const double near_each[] = {0, -1, 1};
  const unsigned long long ks[] = {1, 3, 5, 9, 10, 25, 99, 125, 999, 1001, 12345, 99999, 123457, 999999,
                                   4503599627370495ull, 9007199254740991ull, 1480876557252ull};
  for (unsigned long long k : ks) {
    for (int places = 0; places <= 8; ++places) {
      const double d = static_cast<double>(k) / std::pow(10.0, places);
      for (double dir : near_each) {
        const double x = dir == 0 ? d : std::nextafter(d, dir * 1e300);
        add(x);
        add(-x);
      }
    }
  }
  for (int e = -24; e <= 54; ++e) {
    add(std::ldexp(1.0, e));
    add(std::ldexp(1.0, e) * 1.5);
    add(std::nextafter(std::ldexp(1.0, e), 0.0));
  }
  for (double d : {1e-5, 1e-6, 1e-7, 9.99999e-6, 0.000123, 0.1 + 0.2, 1.0 / 3, 999999.999999, 1e15 + 0.5, 1e21}) {
    add(d);
    add(std::nextafter(d, 1.0));
  }
  return v;
}

TEST_F(LaidOut, RealsHaveTheLengthYyjsonWritesThemAt) {
  const std::vector<std::string> reals = real_values();
  std::string list = "[";
  for (std::size_t i = 0; i < reals.size(); ++i) {
    if (i != 0) list += ',';
    // Titles in input order: the order by title is the list as it stands.
    char title[32];
    std::snprintf(title, sizeof title, "t%06zu", i);
    list += std::string("{\"title\":\"") + title + "\",\"duration\":" + reals[i] + ",\"in\":[" + reals[i] + "]}";
  }
  list += "]";
  const std::vector<std::string> e = written_elements(list);
  ASSERT_EQ(e.size(), reals.size());
  std::vector<std::size_t> in_order(e.size());
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  EXPECT_EQ(laid_out(list, nullptr, QTUNE_SORT_TITLE), as_array(e, in_order));
  EXPECT_EQ(fallbacks(), 0u);
}

TEST_F(LaidOut, RealsPastTheTextsKeptAreFormattedByTheWriter) {
  // Far more reals than the texts kept of a call hold (a megabyte): the
  // first tracks' reals are written from their kept texts, the rest by the
  // writer, and every one comes out as the writer writes it. Shuffled titles,
  // so that the tracks of both kinds are placed among each other.
  const std::vector<std::string> reals = real_values();
  const int tracks = 12000;
  std::string list = "[";
  std::vector<std::string> titles;
  for (int i = 0; i < tracks; ++i) {
    if (i != 0) list += ',';
    titles.push_back(std::to_string((i * 7919) % tracks));
    list += "{\"title\":\"";
    list += titles.back();
    list += "\",\"v\":[";
    for (std::size_t k = 0; k < 8; ++k) {
      if (k != 0) list += ',';
      list += reals[(8 * static_cast<std::size_t>(i) + k) % reals.size()];
    }
    list += "]}";
  }
  list += "]";
  ASSERT_GT(list.size(), std::size_t{1} << 21);
  const std::vector<std::string> e = written_elements(list);
  std::vector<std::size_t> by_title(e.size());
  for (std::size_t i = 0; i < by_title.size(); ++i) by_title[i] = i;
  std::stable_sort(by_title.begin(), by_title.end(),
                   [&titles](std::size_t x, std::size_t y) { return titles[x] < titles[y]; });
  EXPECT_EQ(laid_out(list, nullptr, QTUNE_SORT_TITLE), as_array(e, by_title));
  EXPECT_EQ(fallbacks(), 0u);
}

TEST_F(LaidOut, ResultsLongerThanTheirInputGrowTheirBlock) {
  // "1e9" comes out as "1000000000.0" and "\u0001" as "\u0001" but "\t" is
  // one byte in and two out: results far longer than the input's text.
  // Titles that share their first eight bytes are ordered by the rest of
  // their keys, which move with the block.
  for (const char *value : {"1e9", "\"\\t\\t\\t\\t\\t\\t\"", "[1e9,1e9,1e9,1e9]"}) {
    for (const std::string prefix : {"t", "track no. "}) {
      SCOPED_TRACE(testing::Message() << value << ", titles from " << prefix);
      std::string list = "[";
      for (int i = 0; i < 600; ++i) {
        if (i != 0) list += ',';
        list += "{\"title\":\"" + prefix + std::to_string((i * 7919) % 600) + "\",\"v\":" + value + "}";
      }
      list += "]";
      const std::vector<std::string> e = written_elements(list);
      std::vector<std::size_t> by_title(e.size());
      for (std::size_t i = 0; i < by_title.size(); ++i) by_title[i] = i;
      std::stable_sort(by_title.begin(), by_title.end(), [](std::size_t x, std::size_t y) {
        return std::to_string((x * 7919) % 600) < std::to_string((y * 7919) % 600);
      });
      EXPECT_EQ(laid_out(list, nullptr, QTUNE_SORT_TITLE), as_array(e, by_title));
    }
  }
  EXPECT_EQ(fallbacks(), 0u);
}

TEST_F(LaidOut, ATrackAtAnotherLengthIsWrittenAnotherWay) {
  // Short lists sort in place; from 256 tracks the sort's scratch, and the
  // sorted keys, are in the result's block, which the writing then covers.
  for (int n : {5, 300}) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
      if (i != 0) list += ',';
      // Time stamps below 256 differ in one byte of their keys: one radix
      // pass, so the sorted keys end in the sort's scratch, not where they
      // were made.
      list += "{\"title\":\"t" + std::to_string((i * 37) % n) + "\",\"duration\":" + std::to_string(n - i) +
              ".5,\"publishTimestamp\":" + std::to_string((i * 37) % 251) + ",\"tags\":[\"x\",{\"y\":null}]}";
    }
    list += "]";
    for (int order : {QTUNE_SORT_TITLE, QTUNE_SORT_ARTIST, QTUNE_SORT_SHORTEST, QTUNE_SORT_NEWEST}) {
      SCOPED_TRACE(testing::Message() << n << " tracks, order " << order);
      qtune_test_skew_laid_out_length(-1, 0);
      const std::string want = laid_out(list, nullptr, order);
      const unsigned long before = fallbacks();
      // One length off, and (written by the same call of the writer) one
      // byte too long followed by one too short, which leave the sum right.
      for (long rank : {0L, static_cast<long>(n / 2), static_cast<long>(n - 1)}) {
        qtune_test_skew_laid_out_length(rank, 0);
        EXPECT_EQ(filter_by(QTUNE_TEST_PATH_PUBLIC_API, list, nullptr, order), want) << "rank " << rank;
      }
      for (long rank : {0L, static_cast<long>(n / 2)}) {
        qtune_test_skew_laid_out_length(rank, 1);
        EXPECT_EQ(filter_by(QTUNE_TEST_PATH_PUBLIC_API, list, nullptr, order), want) << "rank " << rank << ", balanced";
      }
      EXPECT_EQ(fallbacks() - before, 5u);
    }
  }
}

TEST_F(LaidOut, ShortListsSortedInTheDocumentAgreeWithTheLayout) {
  // Short lists are sorted by gathering their values at the end of the
  // result's block, past the keys and the sort's scratch: strings of every
  // length move that end across the scratch of 300 and 600 tracks.
  for (int n : {5, 300, 600}) {
    for (std::size_t len = 0; len <= 240; len += 8) {
      std::string list = "[";
      for (int i = 0; i < n; ++i) {
        if (i != 0) list += ',';
        list += "{\"title\":\"t" + std::to_string((i * 37) % n) + "\",\"publishTimestamp\":" +
                std::to_string((i * 53) % 97) + ",\"v\":\"" + std::string(len, 'a' + i % 26) + "\"}";
      }
      list += "]";
      for (int order : {QTUNE_SORT_TITLE, QTUNE_SORT_ARTIST, QTUNE_SORT_NEWEST}) {
        for (const char *query : {static_cast<const char *>(nullptr), "t1"}) {
          SCOPED_TRACE(testing::Message() << n << " tracks, " << len << " bytes, order " << order
                                          << (query ? ", query" : ""));
          qtune_test_sorted_in_place_bytes(0);
          const std::string want = laid_out(list, query, order);
          qtune_test_sorted_in_place_bytes(1LL << 40);
          EXPECT_EQ(filter_by(QTUNE_TEST_PATH_SORTED_IN_DOCUMENT, list, query, order), want);
        }
      }
    }
  }
  EXPECT_EQ(fallbacks(), 0u);
}

}  // namespace
