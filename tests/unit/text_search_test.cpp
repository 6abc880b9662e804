// The text filter's search at its edges: where a match starts and ends in
// texts of every length around the eight-byte blocks it skips by, bytes that
// differ from a query byte in one bit, periodic queries against near misses,
// queries on either side of the 64 bytes it follows bit by bit, and texts cut
// by an escaped NUL. Everything goes through qtune_filter_and_sort_tracks_json.
#include "unit_support.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

using unit::filter;

// The ids of the tracks, each {"id":i,"title":texts[i]}, that the query
// selects; the texts go in as they are, so a text may hold JSON escapes such
// as \u0000. A failure passes through as "NULL: <message>".
std::string selected(const std::vector<std::string> &texts, const std::string &query) {
  std::vector<std::string> members;
  for (const std::string &text : texts) members.push_back("\"title\":\"" + text + "\"");
  return unit::ids(filter(unit::tracks(members), query.c_str()));
}

// unit, count times.
std::string times(const std::string &unit, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += unit;
  return s;
}

// "0 1 ... n-1".
std::string all_ids(std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) r += ' ';
    r += std::to_string(i);
  }
  return r;
}

std::string repeat(const std::string &unit, std::size_t len) {
  std::string s;
  while (s.size() < len) s += unit;
  s.resize(len);
  return s;
}

// Texts of 0 to 40 bytes with the query (in another case) at every place it
// fits are all selected; with the query's last or first byte spoilt, or cut
// short by the text's end, none is. The filler is a byte no query holds.
TEST(TextSearch, MatchesAtEveryPlaceInTextsOfEveryLength) {
  const char *const queries[] = {"q",         "qz",  "Hello w",    "abcdefgh", "abcdefghi", "x0123456789abcdef",
                                 "aaaaaaaab", "sos", "abcdefghia", "aaaabaaa"};
  for (const char *q : queries) {
    const std::string query = q;
    std::string other_case = query;
    for (char &c : other_case) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    std::string bad_last = other_case, bad_first = other_case;
    bad_last.back() = '.';
    bad_first.front() = '.';
    for (std::size_t n = 0; n <= 40; ++n) {
      SCOPED_TRACE(testing::PrintToString(query) + " in texts of " + std::to_string(n) + " bytes");
      std::vector<std::string> found, spoilt, cut;
      for (std::size_t at = 0; at + query.size() <= n; ++at) {
        std::string text(n, '.');
        found.push_back(text.replace(at, query.size(), other_case));
        std::string a(n, '.'), b(n, '.');
        spoilt.push_back(a.replace(at, query.size(), bad_last));
        spoilt.push_back(b.replace(at, query.size(), bad_first));
      }
      // The text ends with the query's first bytes, or starts with its last
      // ones, never all of them.
      for (std::size_t k = 1; k < query.size() && k <= n; ++k) {
        cut.push_back(std::string(n - k, '.') + other_case.substr(0, k));
        cut.push_back(other_case.substr(query.size() - k) + std::string(n - k, '.'));
      }
      EXPECT_EQ(selected(found, query), all_ids(found.size()));
      EXPECT_EQ(selected(spoilt, query), "");
      EXPECT_EQ(selected(cut, query), "");
    }
  }
}

// Each text holds near misses of its query, or its query, at offsets 0 to 24
// of a longer text, so that they fall at every place of a block and of the
// last, overlapping block. A byte one bit off a query byte must not match it
// unless the bit is 0x20 and the bytes are letters; a byte one less or one
// more must not match either (a borrow or a carry across bytes would).
TEST(TextSearch, NearMissesAtEveryOffset) {
  struct search_case {
    const char *inner;
    const char *query;
    bool found;
  };
  const search_case cases[] = {
      {"a`b", "ab", false},  // '`' is one less than 'a': no borrow from the 'a' before may flag it
      {"`ab", "ab", true},
      {"abb", "ab", true},
      {"a@b", "a`b", false},  // '@' and '`' differ in 0x20 but are not letters
      {"a`b", "a@b", false},
      {"[x]", "{x}", false},
      {"{x}", "[X]", false},
      {"x\xC3\x89y", "x\xC3\xA9y", false},  // 0x89 and 0xA9 differ in 0x20 alone
      {"\xC3\x89y", "\xC3\xA9", false},
      {"\xC3\x89y", "\x89Y", true},
      {"\xC3\xA9y", "\x89Y", false},
      {"\xC3\xA1", "\xC3\x81", false},
      {"ba", "ca", false},
      {"bc", "bb", false},
      {"abc", "abd", false},
      {"AbC", "aBc", true},
      {"\x7F\x7F", "\x7F\x7F", true},
      {"\x7F\x7E", "\x7F\x7F", false},
      {"ab\\u0001", "ab\x01", true},
      {"ab\\u0001", "ab\x02", false},
      {"abcdefgh", "abcdefgh", true},
      {"abcdefgh", "abcdefgi", false},
      {"abcdefgh", "bcdefgha", false},
      {"abcdefghijklmnopq", "abcdefghijklmnopq", true},
      {"abcdefghijklmnopq", "abcdefghijklmnop!", false},
  };
  for (const search_case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.inner)) + " / " + testing::PrintToString(std::string(c.query)));
    std::vector<std::string> texts;
    for (std::size_t at = 0; at <= 24; ++at) {
      texts.push_back(std::string(at, '.') + c.inner + std::string(40 - at, '.'));
    }
    EXPECT_EQ(selected(texts, c.query), c.found ? all_ids(texts.size()) : "");
  }
}

// Periodic queries against texts that match them a long way and then fail,
// and texts shorter or longer than the query by one byte.
TEST(TextSearch, PeriodicQueriesAgainstNearMisses) {
  struct periodic_case {
    std::string text;
    std::string query;
    bool found;
  };
  const std::string a63(63, 'a'), a64(64, 'a'), a65(65, 'a');
  const periodic_case cases[] = {
      {std::string(20, 'a'), std::string(21, 'a'), false},
      {std::string(21, 'a'), std::string(21, 'A'), true},
      {std::string(40, 'a'), std::string(19, 'a') + "b", false},
      {std::string(40, 'a') + "b", std::string(19, 'a') + "b", true},
      {std::string("b") + std::string(40, 'a'), std::string("b") + std::string(19, 'a'), true},
      {std::string("b") + std::string(18, 'a') + "b", std::string("b") + std::string(19, 'a'), false},
      {repeat("ab", 40), repeat("ab", 20) + 'c', false},
      {repeat("ab", 40) + 'c', repeat("ab", 20) + 'c', true},
      {times("aab", 13), times("aab", 3) + "ab", false},
      {times("aab", 13) + "ab", times("aab", 3) + "ab", true},
      {times("abcab", 8), "abcababcabc", false},
      {times("abcab", 8) + "c", "abcababcabc", true},
      {times("aaab", 7) + "aab", "aaabaaabaab", true},
      {times("aaab", 7) + "aaa", times("aaab", 3) + "aaaa", false},
      // On either side of the 64 bytes the search follows bit by bit.
      {a63, a64, false},
      {a64, a64, true},
      {a64, a65, false},
      {a65, a65, true},
      {a63 + "b" + a64, a64 + "b", false},
      {a63 + "b" + a64 + "b", a64 + "b", true},
      {a63 + "b" + a65, a65, true},
      {a64 + "b" + a64, a65, false},
      {repeat("ab", 300), repeat("ab", 100) + "b", false},
      {repeat("ab", 300) + "b", repeat("ab", 100) + "b", true},
      {repeat("aaaab", 300), repeat("aaaab", 40) + "aaaaa", false},
      {std::string(600, 'a'), std::string(200, 'a') + "b" + std::string(54, 'a'), false},
      {std::string(300, 'a') + "b" + std::string(54, 'a'), std::string(200, 'a') + "b" + std::string(54, 'a'), true},
      {std::string(300, 'a') + "b" + std::string(53, 'a'), std::string(200, 'a') + "b" + std::string(54, 'a'), false},
      // Cut to 255 bytes, the query must still match all of its first 255.
      {std::string(255, 'a'), std::string(300, 'a'), true},
      {std::string(254, 'a'), std::string(300, 'a'), false},
      {std::string(1000, 'a'), std::string(254, 'a') + "b", false},
      {std::string(600, 'a') + "b", std::string(254, 'a') + "b", true},
      {std::string(600, 'a') + "b", std::string(254, 'a') + "bbbb", true},
      {std::string(600, 'a') + "c", std::string(255, 'a') + "b", true},  // the "b" is past the cut
  };
  for (const periodic_case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.query) + " in " + testing::PrintToString(c.text));
    EXPECT_EQ(selected({c.text}, c.query), c.found ? "0" : "");
  }
}

// An escaped NUL ends the text: a match after it, or one that runs into it,
// is no match, wherever the NUL falls in a block.
TEST(TextSearch, AnEscapedNulEndsTheText) {
  const std::string q = "abc";
  for (std::size_t at = 0; at <= 20; ++at) {
    SCOPED_TRACE("the NUL after " + std::to_string(at) + " bytes");
    const std::string head(at, '.');
    const std::vector<std::string> texts = {
        head + "\\u0000abc" + std::string(20, '.'),  // 0: after the NUL
        head + "ab\\u0000c" + std::string(20, '.'),  // 1: across the NUL
        head + "abc\\u0000" + std::string(20, '.'),  // 2: just before it
        head + "a\\u0000" + "abc",                   // 3: after it, at the end
    };
    EXPECT_EQ(selected(texts, q), "2");
  }
}

// The search against the plainest one for queries of up to 300 bytes, on
// either side of the 64 bytes, over texts of up to 700 bytes of two letters
// in both cases: long partial matches, periodic queries and late mismatches
// are common.
TEST(TextSearch, LongQueriesAgreeWithANaiveSearch) {
  auto fold_byte = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 0x20) : ch; };
  auto occurs = [&](const std::string &text, std::string q) {
    q.resize(std::min<std::size_t>(q.size(), 255));
    for (std::size_t at = 0; at + q.size() <= text.size(); ++at) {
      std::size_t k = 0;
      while (k < q.size() && fold_byte(text[at + k]) == fold_byte(q[k])) ++k;
      if (k == q.size()) return true;
    }
    return false;
  };
  const unsigned seed = 20261226;
  std::mt19937 rng(seed);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char letters[] = {'a', 'b', 'A', 'B'};
  for (int round = 0; round < 300; ++round) {
    // Texts of one short piece repeated, a stray letter here and there, each
    // letter in either case.
    std::vector<std::string> texts(8);
    std::string piece;
    for (std::size_t n = 1 + pick(5); n > 0; --n) piece += letters[pick(2)];
    for (std::string &t : texts) {
      const std::size_t len = pick(700);
      while (t.size() < len) t += pick(8) == 0 ? std::string(1, letters[pick(4)]) : piece;
      for (char &c : t) {
        if (pick(3) == 0) c = fold_byte(c) == 'a' ? letters[2 * pick(2)] : letters[1 + 2 * pick(2)];
      }
    }
    const std::string &source = texts[pick(texts.size())];
    const std::size_t len = 50 + pick(251);
    std::string q = source.size() > len ? source.substr(pick(source.size() - len), len) : repeat(piece, len);
    if (pick(2) == 0) q[pick(q.size())] = letters[pick(4)];
    std::string want;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!occurs(texts[i], q)) continue;
      if (!want.empty()) want += ' ';
      want += std::to_string(i);
    }
    const std::string got = selected(texts, q);
    if (got != want) {
      ADD_FAILURE() << "seed " << seed << ", round " << round << ", query of " << q.size() << " bytes "
                    << testing::PrintToString(q) << "\n  found in: " << got << "\n  expected: " << want;
      return;  // the first difference is the one to look at
    }
  }
}

}  // namespace
