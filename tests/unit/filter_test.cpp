// qtune_filter_and_sort_tracks_json: the five orders and their tie-breaks,
// the text filter, the offline filter, the output text and the errors.
#include "unit_support.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using unit::filter;

using unit::ids;
using unit::tracks;

struct sort_case {
  const char *name;
  std::vector<std::string> members;
  const char *want;  // ids in output order
  const char *cached = nullptr;
};

void check_order(int order, const std::vector<sort_case> &cases) {
  for (const sort_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(filter(tracks(c.members), nullptr, 0, c.cached, order)), c.want);
  }
}

TEST(SortOrders, TitleIgnoringAsciiCase) {
  check_order(QTUNE_SORT_TITLE, {
      {"alpha before zeta", {R"("title":"Zeta")", R"("title":"Alpha")"}, "1 0"},
      {"already in order", {R"("title":"Alpha")", R"("title":"Zeta")"}, "0 1"},
      {"case-only differences keep input order", {R"("title":"b")", R"("title":"B")", R"("title":"a")", R"("title":"A")"},
       "2 3 0 1"},
      {"upper case first in input stays first", {R"("title":"B")", R"("title":"b")"}, "0 1"},
      {"equal when folded", {R"("title":"bb")", R"("title":"BA")", R"("title":"Ba")"}, "1 2 0"},
      {"missing, empty and non-string titles first, in input order",
       {R"("title":"a")", "", R"("title":"")", R"("title":5)", R"("title":null)", R"("title":["a"])"}, "1 2 3 4 5 0"},
      {"a prefix sorts first", {R"("title":"abc")", R"("title":"ab")", R"("title":"a")"}, "2 1 0"},
      {"the six marks between Z and a sort before letters",
       {R"("title":"a")", R"("title":"Z")", R"("title":"_x")", R"("title":"[")", R"("title":"`")",
        R"("title":"^")", R"("title":"]")", R"("title":"\\")"},
       "3 7 6 5 2 4 0 1"},
      {"punctuation and digits before letters", {R"("title":"b")", R"("title":"1")", R"("title":"!")"}, "2 1 0"},
      // '@' and '[' stand next to A-Z but are not letters: neither folds.
      {"@ before the backquote", {R"("title":"`")", R"("title":"@")"}, "1 0"},
      {"@ before the backquote after sixteen equal bytes",
       {R"("title":"abcdefghijklmnop`")", R"("title":"ABCDEFGHIJKLMNOP@")"}, "1 0"},
      {"[ before {", {R"("title":"{")", R"("title":"[")", R"("title":"abcdefghijklmnop{")",
                      R"("title":"ABCDEFGHIJKLMNOP[")"}, "1 3 2 0"},
      {"non-ASCII after ASCII, by raw unsigned byte",
       {"\"title\":\"\xC3\xA9\"", R"("title":"z")", R"("title":"~")", "\"title\":\"\xC3\x89\"", R"("title":"\u007f")"},
       "1 2 4 3 0"},
      {"non-ASCII letters are not folded", {"\"title\":\"\xC3\xA9t\xC3\xA9\"", "\"title\":\"\xC3\x89T\xC3\x89\""}, "1 0"},
      {"lead bytes from 0xC0 are not folded: 0xC3 stays below 0xE2", {"\"title\":\"\xC3\xA9\"", "\"title\":\"\xE2\x82\xAC\""},
       "0 1"},
      {"bytes from 0x80 up count with all eight bits", {"\"title\":\"b\xC3\xA9\"", R"("title":"c")"}, "0 1"},
      {"difference after the eighth byte", {R"("title":"abcdefghij2")", R"("title":"ABCDEFGHIJ1")"}, "1 0"},
      {"equal eight-byte titles", {R"("title":"abcdefgh")", R"("title":"ABCDEFGH")"}, "0 1"},
      {"eight bytes are a prefix of nine", {R"("title":"abcdefgha")", R"("title":"abcdefgh")"}, "1 0"},
      {"long equal titles", {R"("title":"abcdefghijklmnopqrstuvwxyz")", R"("title":"ABCDEFGHIJKLMNOPQRSTUVWXYZ")"}, "0 1"},
      {"difference after the sixteenth byte", {R"("title":"abcdefghijklmnopq2")", R"("title":"ABCDEFGHIJKLMNOPQ1")"}, "1 0"},
      {"difference at the sixteenth byte", {R"("title":"abcdefghijklmnoz")", R"("title":"ABCDEFGHIJKLMNOA")"}, "1 0"},
      {"equal sixteen-byte titles", {R"("title":"abcdefghijklmnop")", R"("title":"ABCDEFGHIJKLMNOP")"}, "0 1"},
      {"sixteen bytes are a prefix of seventeen", {R"("title":"abcdefghijklmnopa")", R"("title":"abcdefghijklmnop")"}, "1 0"},
      {"fifteen bytes are a prefix of sixteen", {R"("title":"abcdefghijklmnop")", R"("title":"abcdefghijklmno")"}, "1 0"},
      {"after sixteen bytes, a byte from 0x80 up sorts after the end",
       {"\"title\":\"aaaaaaaaaaaaaaaa\xC3\xA9\"", R"("title":"aaaaaaaaaaaaaaaa")"}, "1 0"},
      // A title of 9 to 15 bytes ends inside the key's second word; nothing
      // after its NUL (here the next member, which differs) may be compared.
      {"equal nine-byte titles, the next member differs",
       {R"("title":"abcdefghi","zzzzzzzzzzzz":"zzzzzzzzzzzz")", R"("title":"ABCDEFGHI","aaaaaaaaaaaa":"aaaaaaaaaaaa")"},
       "0 1"},
      {"equal fifteen-byte titles, the next member differs",
       {R"("title":"abcdefghijklmno","zzzzzzzzzzzz":"zzzzzzzzzzzz")",
        R"("title":"ABCDEFGHIJKLMNO","aaaaaaaaaaaa":"aaaaaaaaaaaa")"},
       "0 1"},
      {"long titles, non-ASCII late", {"\"title\":\"abcdefghij\xC3\xA9\"", R"("title":"ABCDEFGHIJZ")"}, "1 0"},
      {"an escaped NUL ends the title", {R"("title":"ab\u0000z")", R"("title":"ab\u0000a")", R"("title":"AB")"}, "0 1 2"},
      {"a title that starts with NUL is empty", {R"("title":"a")", R"("title":"\u0000z")"}, "1 0"},
      {"escapes are decoded before comparing", {R"("title":"\u0062")", R"("title":"a")", R"("title":"\u0041")"}, "1 2 0"},
  });
}

TEST(SortOrders, ArtistThenTitle) {
  check_order(QTUNE_SORT_ARTIST, {
      {"same artist ignoring case, by title", {R"("artist":"x","title":"b")", R"("artist":"X","title":"a")"}, "1 0"},
      {"artist before title", {R"("artist":"b","title":"a")", R"("artist":"a","title":"z")"}, "1 0"},
      {"equal artist and title keep input order",
       {R"("artist":"x","title":"t")", R"("artist":"X","title":"T")", R"("artist":"x","title":"t")"}, "0 1 2"},
      {"no artist after bytes below 0x7F, before bytes from 0x80",
       {"\"artist\":\"\xC3\x89mile\"", R"("title":"b")", R"("artist":"~tilde")", R"("artist":"zed")",
        R"("artist":"","title":"a")", R"("artist":"\u007f","title":"z")", R"("artist":"\u007f\u007f\u007f\u007f")",
        R"("artist":5,"title":"c")"},
       "3 2 5 4 1 7 6 0"},
      {"no artist before a first byte of 0x80",
       {R"("artist":"\u0080")", R"("title":"z")", "\"artist\":\"\xF0\x9F\x8E\xB5\""}, "1 0 2"},
      {"tracks without artist among themselves by title, empty title first",
       {R"("title":"b")", "", R"("artist":"","title":"")", R"("artist":null,"title":"a")"}, "1 2 3 0"},
      {"empty title first within one artist", {R"("artist":"x","title":"a")", R"("artist":"X")"}, "1 0"},
      {"an artist of three DEL bytes ties with no artist", {R"("artist":"\u007f\u007f\u007f","title":"b")", R"("title":"a")"},
       "1 0"},
      {"difference after the eighth byte",
       {R"("artist":"The Beatles Anthology")", R"("artist":"the beatles abbey")"}, "1 0"},
      {"an escaped NUL ends the artist", {R"("artist":"x\u0000b","title":"b")", R"("artist":"X","title":"a")"}, "1 0"},
      {"an artist that starts with NUL counts as none", {R"("artist":"\u0000a")", R"("artist":"z")"}, "1 0"},
  });
}

TEST(SortOrders, NewestFirst) {
  check_order(QTUNE_SORT_NEWEST, {
      {"20 before 10", {R"("publishTimestamp":10)", R"("publishTimestamp":20)"}, "1 0"},
      {"negative after 0 and missing", {R"("publishTimestamp":-5)", R"("publishTimestamp":0)", ""}, "1 2 0"},
      {"equal keep input order", {R"("publishTimestamp":7)", R"("publishTimestamp":7.0)", R"("publishTimestamp":7)"},
       "0 1 2"},
      {"fractions truncate toward zero",
       {R"("publishTimestamp":1)", R"("publishTimestamp":1.9)", R"("publishTimestamp":2)"}, "2 0 1"},
      {"negative fractions truncate toward zero",
       {R"("publishTimestamp":-1.9)", R"("publishTimestamp":-1)", R"("publishTimestamp":-2)"}, "0 1 2"},
      {"fractions of magnitude below one are 0",
       {R"("publishTimestamp":0.9)", "", R"("publishTimestamp":-0.9)", R"("publishTimestamp":1)"}, "3 0 1 2"},
      {"non-numbers are 0",
       {R"("publishTimestamp":"20")", R"("publishTimestamp":1)", R"("publishTimestamp":true)"}, "1 0 2"},
      {"integers go through double: 2^53 and 2^53+1 tie",
       {R"("publishTimestamp":9007199254740992)", R"("publishTimestamp":9007199254740993)"}, "0 1"},
      {"above and below the 64-bit range saturate",
       {R"("publishTimestamp":5)", R"("publishTimestamp":1e300)", R"("publishTimestamp":-1e300)",
        R"("publishTimestamp":-5)"},
       "1 0 3 2"},
      {"1e300 ties with INT64_MAX", {R"("publishTimestamp":1e300)", R"("publishTimestamp":9223372036854775807)"}, "0 1"},
      {"INT64_MAX ties with 1e300", {R"("publishTimestamp":9223372036854775807)", R"("publishTimestamp":1e300)"}, "0 1"},
      {"UINT64_MAX ties with 1e19", {R"("publishTimestamp":18446744073709551615)", R"("publishTimestamp":1e19)"}, "0 1"},
      {"largest double below 2^63 is below 1e300",
       {R"("publishTimestamp":9223372036854774784)", R"("publishTimestamp":1e300)"}, "1 0"},
      {"INT64_MIN ties with -1e300",
       {R"("publishTimestamp":-9223372036854775808)", R"("publishTimestamp":-1e300)"}, "0 1"},
      {"INT64_MIN is oldest",
       {R"("publishTimestamp":-9223372036854775808)", R"("publishTimestamp":-9223372036854774784)"}, "1 0"},
      {"first key counts", {R"("publishTimestamp":"x","publishTimestamp":50)", R"("publishTimestamp":1)"}, "1 0"},
  });
}

TEST(SortOrders, ShortestFirst) {
  check_order(QTUNE_SORT_SHORTEST, {
      {"120 before 300", {R"("duration":300)", R"("duration":120)"}, "1 0"},
      {"equal durations keep input order", {R"("duration":120)", R"("duration":120.0)", R"("duration":1.2e2)"}, "0 1 2"},
      {"missing and non-numbers are 0", {R"("duration":120)", "", R"("duration":-1)", R"("duration":"300")"},
       "2 1 3 0"},
      {"fractions count", {R"("duration":0.5)", R"("duration":0.25)", R"("duration":3)", R"("duration":2.5)"},
       "1 0 3 2"},
      {"zero and negative zero are equal", {R"("duration":0)", R"("duration":-0.0)"}, "0 1"},
      {"negative zero and zero are equal", {R"("duration":-0.0)", R"("duration":0)"}, "0 1"},
      {"integers of every kind",
       {R"("duration":18446744073709551615)", R"("duration":1e300)", R"("duration":-9223372036854775808)"}, "2 0 1"},
      {"first key counts", {R"("duration":"x","duration":5)", R"("duration":1)"}, "0 1"},
  });
}

TEST(SortOrders, DownloadedFirst) {
  const std::vector<std::string> five = {R"("streamURL":"u0")", R"("streamURL":"u1")", R"("streamURL":"u2")",
                                         R"("streamURL":"u3")", R"("streamURL":"u4")"};
  check_order(QTUNE_SORT_DOWNLOADED, {
      {"cached first, each group in input order", five, "1 3 0 2 4", R"(["u3","u1"])"},
      {"all cached", five, "0 1 2 3 4", R"(["u0","u1","u2","u3","u4"])"},
      {"no cached list", five, "0 1 2 3 4"},
      {"URLs differ in case", five, "0 1 2 3 4", R"(["U1","U3"])"},
      {"empty stream URL never cached", {R"("streamURL":"")", R"("streamURL":"u")"}, "1 0", R"(["","u"])"},
  });
}

TEST(SortOrders, CodesWithoutOrderKeepInputOrder) {
  // Every order would swap these two tracks.
  const std::string list = tracks({
      R"("title":"z","artist":"z","publishTimestamp":1,"duration":9,"streamURL":"a")",
      R"("title":"a","artist":"a","publishTimestamp":9,"duration":1,"streamURL":"b")",
  });
  for (int code = 1; code <= 5; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ids(filter(list, nullptr, 0, R"(["b"])", code)), "1 0");
  }
  for (int code : {0, -1, 6, 7, 100, INT_MIN, INT_MAX, INT_MIN + 1, -5}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ids(filter(list, nullptr, 0, R"(["b"])", code)), "0 1");
  }
}

TEST(SortOrders, FewerThanTwoRecords) {
  for (int code : {0, 1, 2, 3, 4, 5, 6, -1}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(filter("[]", nullptr, 0, nullptr, code), "[]");
    EXPECT_EQ(filter(R"([{"title":"a"}])", nullptr, 0, nullptr, code), R"([{"title":"a"}])");
    // Two elements, one of them selected.
    EXPECT_EQ(filter(R"([{"title":"z"},{"title":"a"}])", "z", 0, nullptr, code), R"([{"title":"z"}])");
  }
}

// Orders 3 to 5 on lists long enough to be sorted by key rather than by
// comparison, against a stable sort by the comparators' rules. The values
// share their low bytes (multiples of 256 and of 2^16, whole durations, whose
// doubles end in zero bytes) while the bytes above differ, so that a sort
// that stops at a byte all keys share is seen. Lists of bare objects leave
// the read document no spare room, so the sort's working memory comes from
// the heap.
TEST(SortOrders, NumberOrdersOfLongListsAgreeWithAModel) {
  struct track {
    std::int64_t pub_ts = 0;
    std::string duration = "0";  // as written; read back exactly
    double duration_value = 0;
    bool cached = false;
  };
  struct shape {
    const char *name;
    track (*make)(std::mt19937 &, std::size_t);
  };
  const shape shapes[] = {
      {"nothing but an id", [](std::mt19937 &, std::size_t) { return track{}; }},
      {"time stamps sharing their lowest byte",
       [](std::mt19937 &r, std::size_t) {
         track t;
         t.pub_ts = (static_cast<std::int64_t>(r() % 5000) - 2500) * 256;
         return t;
       }},
      {"time stamps sharing two bytes, in milliseconds since the epoch",
       [](std::mt19937 &r, std::size_t) {
         track t;
         t.pub_ts = 1700000000000 + static_cast<std::int64_t>(r() % 4000) * 65536;
         return t;
       }},
      {"whole durations",
       [](std::mt19937 &r, std::size_t) {
         track t;
         const unsigned d = 30 + r() % 600;
         t.duration = std::to_string(d);
         t.duration_value = d;
         return t;
       }},
      {"durations in halves, negative zero among zeros",
       [](std::mt19937 &r, std::size_t i) {
         track t;
         char text[32];
         std::snprintf(text, sizeof text, "%.1f", (static_cast<int>(r() % 400) - 20) / 2.0);
         t.duration = i % 7 == 0 ? "-0.0" : text;
         t.duration_value = std::strtod(t.duration.c_str(), nullptr);
         return t;
       }},
      {"every third track cached",
       [](std::mt19937 &, std::size_t i) {
         track t;
         t.cached = i % 3 == 1;
         return t;
       }},
  };
  std::mt19937 rng(20261225);
  for (const shape &s : shapes) {
    for (std::size_t n : {256, 300, 20000}) {
      std::vector<track> list(n);
      std::vector<std::string> members(n);
      std::string cached = "[";
      for (std::size_t i = 0; i < n; ++i) {
        list[i] = s.make(rng, i);
        members[i] = "\"publishTimestamp\":" + std::to_string(list[i].pub_ts) + ",\"duration\":" + list[i].duration +
                     ",\"streamURL\":\"u" + std::to_string(i) + '"';
        if (!list[i].cached) continue;
        if (cached.size() > 1) cached += ',';
        cached += "\"u" + std::to_string(i) + '"';
      }
      cached += ']';
      const std::string json = tracks(members);
      for (int order : {QTUNE_SORT_NEWEST, QTUNE_SORT_SHORTEST, QTUNE_SORT_DOWNLOADED}) {
        std::vector<std::size_t> want(n);
        for (std::size_t i = 0; i < n; ++i) want[i] = i;
        std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
          const track &x = list[a], &y = list[b];
          if (order == QTUNE_SORT_NEWEST) return x.pub_ts > y.pub_ts;
          if (order == QTUNE_SORT_SHORTEST) return x.duration_value < y.duration_value;
          return x.cached && !y.cached;
        });
        std::string want_ids;
        for (std::size_t i : want) {
          if (!want_ids.empty()) want_ids += ' ';
          want_ids += std::to_string(i);
        }
        const std::string got = ids(filter(json, nullptr, 0, cached.c_str(), order));
        EXPECT_TRUE(got == want_ids) << s.name << ", " << n << " tracks, order " << order << ": "
                                     << got.substr(0, 200) << "...";
      }
    }
  }
  // Objects without any member, and with numbers only, as the writer sees
  // them: the output is the input, whole.
  for (std::size_t n : {300, 20000}) {
    std::string bare = "[", numbers = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) {
        bare += ',';
        numbers += ',';
      }
      bare += "{}";
      numbers += "{\"n\":[" + std::to_string(i) + ",1.5,-2]}";
    }
    bare += ']';
    numbers += ']';
    for (int order : {QTUNE_SORT_NEWEST, QTUNE_SORT_SHORTEST, QTUNE_SORT_DOWNLOADED}) {
      EXPECT_TRUE(filter(bare, nullptr, 0, nullptr, order) == bare) << n << " bare objects, order " << order;
      EXPECT_TRUE(filter(numbers, nullptr, 0, nullptr, order) == numbers) << n << " objects of numbers, order " << order;
    }
  }
}

// Orders 1 and 2 against a plain model of their comparison: each byte folded
// (only A-Z change), compared as an unsigned value, up to the first NUL; an
// artist that is missing or empty compared as three DEL bytes; equal tracks in
// input order. Texts share long prefixes so that they often differ only past
// the sixteenth byte. The reader takes only valid UTF-8, so bytes from 0x80 up
// (0x80, 0xBF, 0xC3, 0xEF, 0xF4...) come inside whole sequences; the highest
// byte a text can hold is 0xF4.
TEST(SortOrders, TextOrdersAgreeWithAPlainModel) {
  struct token {
    const char *json;
    const char *bytes;  // "" for the escaped NUL, which ends the text
  };
  static const token tokens[] = {
      {"@", "@"}, {"A", "A"}, {"a", "a"}, {"Z", "Z"}, {"z", "z"}, {"[", "["}, {"_", "_"}, {"`", "`"},
      {"~", "~"}, {"\x7F", "\x7F"},
      {"\\u007f", "\x7F"}, {"\xC2\x80", "\xC2\x80"}, {"\xC3\x80", "\xC3\x80"}, {"\xC3\xBF", "\xC3\xBF"},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"}, {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}, {"\\u0000", ""},
  };
  std::mt19937 rng(20261223);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  struct text {
    std::string json;  // the string's content as written
    std::string c;     // what C code sees: the bytes up to the first NUL
  };
  // Adds tokens until at least `bytes` more bytes are written.
  auto extend = [&](text t, std::size_t bytes) {
    bool cut = t.json.find("\\u0000") != std::string::npos;
    std::size_t written = 0;
    while (written < bytes) {
      const token &k = tokens[pick(std::size(tokens))];
      t.json += k.json;
      written += *k.bytes != '\0' ? std::strlen(k.bytes) : 1;
      if (*k.bytes == '\0') cut = true;
      if (!cut) t.c += k.bytes;
    }
    return t;
  };
  auto folded_compare = [](const std::string &a, const std::string &b) {
    auto fold_byte = [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return (c >= 'A' && c <= 'Z') ? c + 0x20 : static_cast<int>(c);
    };
    for (std::size_t i = 0;; ++i) {
      const int ca = i < a.size() ? fold_byte(a[i]) : 0;
      const int cb = i < b.size() ? fold_byte(b[i]) : 0;
      if (ca == 0 || cb == 0 || ca != cb) return ca - cb;
    }
  };

  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Prefixes up to 40 bytes long, so that texts share the first 8, 16 and
    // 32 bytes, and every tenth list long enough to be sorted by its keys'
    // first words and then runs of equal words, every fiftieth by their first
    // two words.
    text prefixes[3];
    for (text &p : prefixes) p = extend({}, pick(41));
    struct track {
      text title, artist;
      bool has_title, has_artist;
    };
    std::vector<track> list(round % 50 == 0 ? 8192 + pick(300) : round % 10 == 0 ? 256 + pick(300) : 2 + pick(30));
    std::vector<std::string> members;
    for (track &t : list) {
      t.has_title = pick(8) != 0;
      t.has_artist = pick(4) != 0;
      t.title = extend(prefixes[pick(3)], pick(16));
      t.artist = extend(prefixes[pick(3)], pick(16));
      std::string m;
      if (t.has_title) {
        m += "\"title\":\"";
        m += t.title.json;
        m += '"';
      }
      if (t.has_artist) {
        if (!m.empty()) m += ',';
        m += "\"artist\":\"";
        m += t.artist.json;
        m += '"';
      }
      members.push_back(m);
      if (!t.has_title) t.title = {};
      if (!t.has_artist) t.artist = {};
    }
    for (int order : {QTUNE_SORT_TITLE, QTUNE_SORT_ARTIST}) {
      std::vector<std::size_t> want(list.size());
      for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
      std::stable_sort(want.begin(), want.end(), [&](std::size_t x, std::size_t y) {
        if (order == QTUNE_SORT_ARTIST) {
          const std::string &ax = list[x].artist.c.empty() ? "\x7F\x7F\x7F" : list[x].artist.c;
          const std::string &ay = list[y].artist.c.empty() ? "\x7F\x7F\x7F" : list[y].artist.c;
          if (const int r = folded_compare(ax, ay); r != 0) return r < 0;
        }
        return folded_compare(list[x].title.c, list[y].title.c) < 0;
      });
      std::string want_ids;
      for (std::size_t i : want) {
        if (!want_ids.empty()) want_ids += ' ';
        want_ids += std::to_string(i);
      }
      SCOPED_TRACE(order);
      EXPECT_EQ(ids(filter(tracks(members), nullptr, 0, nullptr, order)), want_ids);
    }
  }
}

// Long lists by text are radix sorted on their keys' words, and the later
// words decide among tracks that share the first: lists where a word varies
// in one byte only (an odd number of radix passes), and lists whose titles
// share their first eight bytes while their values come out longer than
// written (the result's block grows under the keys).
TEST(SortOrders, LongTextOrdersDecidedByLaterKeyWords) {
  struct shape {
    const char *name;
    int tracks;
    std::string (*title)(int rank);
    const char *rest;  // members after the title and the artist
  };
  const shape shapes[] = {
      {"second word varies in its last byte", 9000,
       [](int rank) {
         char t[32];
         std::snprintf(t, sizeof t, "%08d-------%c", rank / 26, 'a' + rank % 26);
         return std::string(t);
       },
       ""},
      {"first eight bytes shared, values over 1 MiB that grow", 12000,
       [](int rank) { return "track no. " + std::to_string(100000 + rank); }, ",\"v\":[1e9,1e9,1e9,1e9]"},
  };
  for (const shape &sh : shapes) {
    SCOPED_TRACE(sh.name);
    // Ranks in a shuffled order: the list's place i holds the track of rank
    // ranks[i], and the result lists the places by rank.
    std::vector<int> ranks(static_cast<std::size_t>(sh.tracks));
    for (int i = 0; i < sh.tracks; ++i) ranks[static_cast<std::size_t>(i)] = i;
    std::shuffle(ranks.begin(), ranks.end(), std::mt19937(20270103));
    std::vector<std::string> members;
    std::vector<std::size_t> place_of(ranks.size());
    for (std::size_t i = 0; i < ranks.size(); ++i) {
      const std::string t = sh.title(ranks[i]);
      members.push_back("\"title\":\"" + t + "\",\"artist\":\"" + t + "\"" + sh.rest);
      place_of[static_cast<std::size_t>(ranks[i])] = i;
    }
    std::string want;
    for (std::size_t place : place_of) {
      if (!want.empty()) want += ' ';
      want += std::to_string(place);
    }
    const std::string list = tracks(members);
    for (int order : {QTUNE_SORT_TITLE, QTUNE_SORT_ARTIST}) {
      SCOPED_TRACE(order);
      EXPECT_EQ(ids(filter(list, nullptr, 0, nullptr, order)), want);
    }
  }
}

TEST(TextFilter, QueryAgainstTitleAndArtist) {
  const std::string list = tracks({
      R"("title":"Alpha","artist":"Band")",
      R"("title":"Beta","artist":"xALPy")",
      R"("artist":"Solo Alp")",
      R"("title":"alp")",
      R"("title":"Gamma","artist":"Delta")",
      "\"title\":\"Caf\xC3\xA9\",\"artist\":\"\xC3\x89\x64ith\"",
      R"("title":"a b","artist":"z")",
      R"("title":"ab\u0000cd","artist":"")",
      R"("title":7,"artist":"Omega")",
      R"("title":"x","artist":["alp"])",
      R"("title":"zz","title":"Alpha")",
  });
  struct query_case {
    const char *query;
    const char *want;
  };
  const query_case cases[] = {
      {nullptr, "0 1 2 3 4 5 6 7 8 9 10"},
      {"", "0 1 2 3 4 5 6 7 8 9 10"},
      {" \t ", "0 1 2 3 4 5 6 7 8 9 10"},
      {"\v\f\r\n", "0 1 2 3 4 5 6 7 8 9 10"},
      {"alp", "0 1 2 3"},
      {"ALP", "0 1 2 3"},
      {"  alp \t\r\n", "0 1 2 3"},
      {"\valp\f", "0 1 2 3"},
      {"Alpha", "0"},
      {"lph", "0"},
      {"caf\xC3\xA9", "5"},
      {"CAF\xC3\xA9", "5"},
      {"CAF\xC3\x89", ""},  // only ASCII letters fold
      {"\xC3\x89\x64ITH", "5"},
      {"\xC3\xA9\x64ith", ""},
      {"a b", "6"},
      {"ab", "7"},  // the title ends at its escaped NUL
      {"cd", ""},
      {"omega", "8"},
      {"zz", "10"},
      {"x", "1 9"},
      {"al p", ""},
      {"alp\x1C", ""},  // not whitespace, so not trimmed
      {"\xC2\xA0\x61lp", ""},
  };
  for (const query_case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.query ? c.query : "(NULL)")));
    EXPECT_EQ(ids(filter(list, c.query)), c.want);
  }
}

TEST(TextFilter, QueryIsCutTo255BytesAfterLeadingWhitespace) {
  // A text of 255 distinct-looking bytes, none of them whitespace.
  std::string head;
  for (int i = 0; head.size() < 255; ++i) head += static_cast<char>('a' + i % 26);
  head.resize(255);
  const std::string tail(45, '?');
  const std::string list = tracks({
      "\"title\":\"" + head + "!\"",              // 0: the first 255 bytes, then something else
      "\"title\":\"" + head.substr(0, 254) + "\"",  // 1: one byte short
      "\"artist\":\"" + head + tail + "\"",        // 2: the whole query
  });
  struct cut_case {
    const char *name;
    std::string query;
    const char *want;
  };
  const cut_case cases[] = {
      {"300 bytes whose first 255 match", head + tail, "0 2"},
      {"the cut is counted after leading whitespace", "  \t\n" + head + tail, "0 2"},
      {"exactly 255 bytes", head, "0 2"},
      {"256 bytes", head + "?", "0 2"},
      {"254 bytes", head.substr(0, 254), "0 1 2"},
  };
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(filter(list, c.query.c_str())), c.want);
  }
}

TEST(TextFilter, WhitespaceAtTheCutIsTrimmedAfterCutting) {
  // 250 bytes, five spaces, then more: cut to 255 the query ends in the five
  // spaces, which are then trimmed; trimming first would trim nothing.
  const std::string head(250, 'k');
  const std::string query = head + "     zzz";
  const std::string list = tracks({"\"title\":\"" + head + "Q\""});
  EXPECT_EQ(ids(filter(list, query.c_str())), "0");
}

// Cases where a search that gives up too early, or folds too much, goes wrong.
TEST(TextFilter, FindsEveryOccurrenceAndFoldsOnlyAsciiLetters) {
  struct search_case {
    const char *title;
    const char *query;
    bool found;
  };
  const search_case cases[] = {
      {"aaab", "aab", true},  // the search restarts one byte after a partial match
      {"abababc", "ababc", true},
      {"xAaAb", "aab", true},
      {"aaa", "aab", false},
      {"`", "@", false},  // only A-Z fold: '@' and '[' are not letters
      {"@", "`", false},
      {"{", "[", false},
      {"x@y", "X@Y", true},
      {"\xE3\x81\x82", "\xC3", false},  // U+3042: 0xE3 is not 0xC3 folded
      {"\xC3\xA9", "\xC3", true},
      {"\xC3\xA9", "\xE3", false},
  };
  for (const search_case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.title) + " / " + c.query));
    EXPECT_EQ(ids(filter(tracks({std::string("\"title\":\"") + c.title + "\""}), c.query)), c.found ? "0" : "");
  }
}

// The search against the plainest one: from each start, folded bytes compared
// until the query ends. Texts over two letters make partial matches and
// periodic queries common, where a search that resumes from what it has
// matched can resume wrongly; bytes from 0x80 up must match as they are.
// Titles are UTF-8, as the reader takes nothing else; a query is any bytes.
TEST(TextFilter, SearchAgreesWithANaiveSearch) {
  struct alphabet {
    std::vector<std::string> title_units;
    std::string query_bytes;
  };
  const alphabet alphabets[] = {
      {{"a", "b"}, "ab"},
      {{"a", "A", "b", "\xC2\x80", "\xC3\xBF"}, "aAbB\x80\xBF\xC2\xC3\xFF"},
  };
  auto fold_byte = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c;
  };
  auto occurs = [&](const std::string &text, const std::string &q) {
    for (std::size_t at = 0; at + q.size() <= text.size(); ++at) {
      std::size_t k = 0;
      while (k < q.size() && fold_byte(text[at + k]) == fold_byte(q[k])) ++k;
      if (k == q.size()) return true;
    }
    return q.empty();
  };
  const unsigned seed = 20261225;
  std::mt19937 rng(seed);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 2000; ++round) {
    const alphabet &a = alphabets[round % 2];
    std::vector<std::string> titles(16);
    for (std::string &t : titles) {
      for (std::size_t n = pick(41); n > 0; --n) t += a.title_units[pick(a.title_units.size())];
    }
    std::string q;
    const std::string &source = titles[pick(titles.size())];
    switch (pick(4)) {
      case 0:  // a few random bytes
        for (std::size_t n = 1 + pick(8); n > 0; --n) q += a.query_bytes[pick(a.query_bytes.size())];
        break;
      case 1:  // a piece of a title, maybe with one byte changed
      case 2: {
        const std::size_t at = source.empty() ? 0 : pick(source.size());
        q = source.substr(at, 1 + pick(40));
        if (!q.empty() && pick(2) == 0) q[pick(q.size())] = a.query_bytes[pick(a.query_bytes.size())];
        break;
      }
      default: {  // a short pattern repeated, maybe with its end changed
        std::string pattern;
        for (std::size_t n = 1 + pick(3); n > 0; --n) pattern += a.query_bytes[pick(a.query_bytes.size())];
        const std::size_t len = 1 + pick(40);
        while (q.size() < len) q += pattern;
        q.resize(len);
        if (pick(2) == 0) q.back() = a.query_bytes[pick(a.query_bytes.size())];
      }
    }
    std::vector<std::string> members;
    std::string want;
    for (std::size_t i = 0; i < titles.size(); ++i) {
      members.push_back("\"title\":\"" + titles[i] + '"');
      if (!occurs(titles[i], q)) continue;
      if (!want.empty()) want += ' ';
      want += std::to_string(i);
    }
    const std::string got = ids(filter(tracks(members), q.c_str()));
    if (got != want) {
      ADD_FAILURE() << "seed " << seed << ", round " << round << ", query " << testing::PrintToString(q)
                    << "\n  found in: " << got << "\n  expected: " << want;
      return;  // the first difference is the one to look at
    }
  }
}

TEST(OfflineFilter, CachedListsOfEveryShape) {
  const std::string list = tracks({
      R"("streamURL":"u1")",
      R"("streamURL":"u2")",
      R"("streamURL":"")",
      "",
      R"("streamURL":5)",
      R"("streamURL":"U1")",
      R"("streamURL":"u1\u0000zz")",
      R"("streamURL":"\u0000u1")",
      R"("streamURL":"x","streamURL":"u1")",
      R"("streamURL":"q")",
  });
  struct cached_case {
    const char *cached;
    const char *want;  // with downloaded_only 1
  };
  const cached_case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"not json", ""},
      {R"({"u1":true})", ""},
      {R"("u1")", ""},
      {R"(["u1"] x)", ""},
      {R"(["u1",1e400])", ""},
      {R"(["u1",-1e400])", ""},
      {R"(["u1",])", ""},
      {"[]", ""},
      {R"(["u1"])", "0 6"},
      {R"(["u1",5,null,"","u1",true,{},[],["u2"],{"u2":"u2"}])", "0 6"},
      {R"([""])", ""},
      {R"(["\u0000u1"])", ""},
      {R"(["u2\u0000junk"])", "1"},
      {R"(["U1"])", "5"},
      {"[5]", ""},
      {R"(["x"])", "8"},
      {" \r\n[ \"u2\" ]\t", "1"},
      {R"(["u1","u2","U1","x"])", "0 1 5 6 8"},
      {R"(["\u0075\u0032"])", "1"},
      {R"(["p","q"])", "9"},
  };
  for (const cached_case &c : cases) {
    SCOPED_TRACE(c.cached ? c.cached : "(NULL)");
    EXPECT_EQ(ids(filter(list, nullptr, 1, c.cached)), c.want);
  }
}

// The cached list is looked up through a table built once per call; its
// answers must be those of walking the list and comparing NUL-terminated texts.
// Random lists over a tiny alphabet make equal, prefixed, escaped and
// NUL-cut texts common; the longer lists make the table grow.
TEST(OfflineFilter, LookupAgreesWithAWalkOfTheList) {
  std::mt19937 rng(20261222);
  auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };

  struct text {
    std::string json;  // as written in the list
    std::string c;     // as a C string sees it: up to the first NUL
  };
  auto random_text = [&] {
    static const char *const tokens[][2] = {
        {"a", "a"}, {"b", "b"}, {"A", "A"}, {"\\u0061", "a"}, {"\\u0000", ""}, {"\\/", "/"}, {"\xC3\xA9", "\xC3\xA9"}};
    text t{"\"", ""};
    bool cut = false;
    for (unsigned n = pick(5); n > 0; --n) {
      const auto &tok = tokens[pick(std::size(tokens))];
      t.json += tok[0];
      if (std::strcmp(tok[0], "\\u0000") == 0) cut = true;
      if (!cut) t.c += tok[1];
    }
    t.json += '"';
    return t;
  };

  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> cached_c;  // the texts of the list's string elements
    std::string cached = "[";
    const unsigned cached_len = round % 10 == 0 ? 200 + pick(400) : pick(30);
    for (unsigned i = 0; i < cached_len; ++i) {
      if (i != 0) cached += ',';
      switch (pick(8)) {
        case 0: cached += std::to_string(pick(9)); break;
        case 1: cached += "null"; break;
        case 2:  // nested: not an element of the list
          cached += '[';
          cached += random_text().json;
          cached += ']';
          break;
        default: {
          const text t = random_text();
          cached += t.json;
          cached_c.push_back(t.c);
        }
      }
    }
    cached += ']';

    std::vector<std::string> members;
    std::string want;
    for (unsigned i = 0, n = pick(40); i < n; ++i) {
      std::string url_c;
      switch (pick(6)) {
        case 0: members.push_back(""); break;
        case 1: members.push_back(R"("streamURL":7)"); break;
        default: {
          const text t = random_text();
          std::string m = "\"streamURL\":";
          m += t.json;
          members.push_back(m);
          url_c = t.c;
        }
      }
      bool in_list = false;
      for (const std::string &c : cached_c) in_list = in_list || (!url_c.empty() && c == url_c);
      if (in_list) {
        if (!want.empty()) want += ' ';
        want += std::to_string(i);
      }
    }
    SCOPED_TRACE(cached);
    EXPECT_EQ(ids(filter(tracks(members), nullptr, 1, cached.c_str())), want);
  }
}

// Every list size from 1 to 64: the lookup table fills to its limit at each of
// its sizes, and URLs that are not in it must still be answered, and quickly.
TEST(OfflineFilter, EveryListSizeFindsItsUrlsAndNoOthers) {
  // Short and long URLs, so that they spread differently over the table.
  auto url = [](unsigned i) {
    std::string u = i % 2 == 0 ? std::string(1, static_cast<char>('a' + i % 26)) : std::string("https://cdn.example/t/");
    u += std::to_string(i % 2 == 0 ? i : i * 7919);
    return u;
  };
  auto member = [](const std::string &u) {
    std::string m = "\"streamURL\":\"";
    m += u;
    m += '"';
    return m;
  };
  for (unsigned n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    std::string cached = "[";
    for (unsigned i = 0; i < n; ++i) {
      if (i != 0) cached += ',';
      cached += '"';
      cached += url(i);
      cached += '"';
    }
    cached += ']';
    // Present and absent URLs interleaved: track 2k is url(k), in the list
    // while k < n; track 2k+1 is url(n + k), never in it.
    std::vector<std::string> members;
    std::string want;
    for (unsigned k = 0; k < n + 8; ++k) {
      members.push_back(member(url(k)));
      members.push_back(member(url(n + k)));
      if (k < n) {
        if (!want.empty()) want += ' ';
        want += std::to_string(2 * k);
      }
    }
    EXPECT_EQ(ids(filter(tracks(members), nullptr, 1, cached.c_str())), want);
  }
}

// URLs of every length up to 48 bytes, against URLs one byte different at
// their start, middle or end, one byte longer and one shorter: the lookup
// reads a URL in pieces of 8 and 16 bytes, and each length ends them
// differently. The cached list's strings come first in its text, so that a
// read before a URL's first byte would leave the reader's block.
TEST(OfflineFilter, UrlsOfEveryLengthAreToldApart) {
  auto url = [](std::size_t len, std::size_t seed) {
    std::string u;
    for (std::size_t i = 0; i < len; ++i) u += static_cast<char>('a' + (i * 7 + seed) % 26);
    return u;
  };
  for (std::size_t len = 1; len <= 48; ++len) {
    SCOPED_TRACE(len);
    const std::string cached_url = url(len, len);
    std::vector<std::string> candidates = {cached_url, cached_url + "a", cached_url.substr(0, len - 1)};
    for (std::size_t at : {std::size_t{0}, len / 2, len - 1}) {
      std::string v = cached_url;
      v[at] = v[at] == 'z' ? 'y' : static_cast<char>(v[at] + 1);
      candidates.push_back(v);
    }
    std::vector<std::string> members;
    for (const std::string &c : candidates) members.push_back("\"streamURL\":\"" + c + '"');
    const std::string cached = "[\"" + cached_url + "\"]";
    EXPECT_EQ(ids(filter(tracks(members), nullptr, 1, cached.c_str())), "0");
  }
}

// Every URL of a long cached list is found. The lookup tells slots apart by
// a few bits of each URL's hash; were any URL's bits taken for an empty slot,
// about one URL in 65,536 would be lost, which 300,000 URLs would show.
TEST(OfflineFilter, EveryUrlOfAVeryLongListIsFound) {
  const std::size_t n = 300000;
  std::string list = "[", cached = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) {
      list += ',';
      cached += ',';
    }
    list += "{\"streamURL\":\"https://cdn.example/t/" + std::to_string(i) + "\"}";
    cached += "\"https://cdn.example/t/" + std::to_string(n - 1 - i) + '"';
  }
  list += ']';
  cached += ']';
  const std::string got = filter(list, nullptr, 1, cached.c_str());
  EXPECT_TRUE(got == list) << "kept " << std::count(got.begin(), got.end(), '{') << " of " << n << " tracks";
}

TEST(OfflineFilter, AnyNonzeroFlagSelects) {
  const std::string list = tracks({R"("streamURL":"a")", R"("streamURL":"b")", R"("streamURL":"c")"});
  for (int flag : {1, 2, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(ids(filter(list, nullptr, flag, R"(["c","a"])")), "0 2");
  }
  EXPECT_EQ(ids(filter(list, nullptr, 0, R"(["c","a"])")), "0 1 2");
}

TEST(OfflineFilter, CombinesWithQueryAndOrder) {
  const std::string list = tracks({
      R"("title":"Blue b","streamURL":"1")",
      R"("title":"blue a","streamURL":"2")",
      R"("title":"Red","streamURL":"3")",
      R"("title":"BLUE c","streamURL":"4")",
  });
  EXPECT_EQ(ids(filter(list, " blue ", 1, R"(["1","2","3"])", QTUNE_SORT_TITLE)), "1 0");
  EXPECT_EQ(ids(filter(list, "blue", 0, R"(["4"])", QTUNE_SORT_DOWNLOADED)), "3 0 1");
}

TEST(TrackList, NonObjectElementsNeverReachTheOutput) {
  const char *list =
      R"([3,{"id":1,"title":"b"},"s",[{"id":9}],null,true,{"id":6,"title":"B"},false,{"id":8,"title":"a"},1.5,{}])";
  EXPECT_EQ(filter(list), R"([{"id":1,"title":"b"},{"id":6,"title":"B"},{"id":8,"title":"a"},{}])");
  EXPECT_EQ(filter(list, nullptr, 0, nullptr, QTUNE_SORT_TITLE),
            R"([{},{"id":8,"title":"a"},{"id":1,"title":"b"},{"id":6,"title":"B"}])");
  EXPECT_EQ(filter(list, "B"), R"([{"id":1,"title":"b"},{"id":6,"title":"B"}])");
  EXPECT_EQ(filter("[1,\"x\",null,[],true]"), "[]");
  EXPECT_EQ(filter("[1,\"x\",null,[],true]", nullptr, 0, nullptr, QTUNE_SORT_NEWEST), "[]");
}

TEST(TrackList, FirstOfDuplicateKeysCountsAndAllTravel) {
  struct dup_case {
    const char *name;
    const char *list;
    const char *query;
    int order;
    const char *want;
  };
  const dup_case cases[] = {
      {"title: first is another string", R"([{"title":"Zeta","title":"Alpha"},{"title":"Beta"}])", nullptr,
       QTUNE_SORT_TITLE, R"([{"title":"Beta"},{"title":"Zeta","title":"Alpha"}])"},
      {"title: first is a number", R"([{"title":5,"title":"Alpha"}])", "alpha", 0, "[]"},
      {"title: first is null", R"([{"title":null,"title":"Alpha"}])", "alpha", 0, "[]"},
      {"artist: first is an object", R"([{"artist":{},"artist":"a"},{"artist":"b"}])", nullptr, QTUNE_SORT_ARTIST,
       R"([{"artist":"b"},{"artist":{},"artist":"a"}])"},
      {"duration: first is a string", R"([{"duration":"x","duration":9},{"duration":0.5}])", nullptr,
       QTUNE_SORT_SHORTEST, R"([{"duration":"x","duration":9},{"duration":0.5}])"},
  };
  for (const dup_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter(c.list, c.query, 0, nullptr, c.order), c.want);
  }
}

TEST(TrackList, KeysMatchAfterDecodingAndWholly) {
  struct key_case {
    const char *list;
    const char *want;  // for the query "alpha"
  };
  const key_case cases[] = {
      {R"([{"\u0074itle":"Alpha"}])", R"([{"title":"Alpha"}])"},
      {R"([{"Title":"Alpha"}])", "[]"},
      {R"([{"title\u0000":"Alpha"}])", "[]"},
      {R"([{"title ":"Alpha"}])", "[]"},
      {R"([{"titl":"Alpha"}])", "[]"},
      {R"([{"art\u0069st":"Alpha"}])", R"([{"artist":"Alpha"}])"},
  };
  for (const key_case &c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(filter(c.list, "alpha"), c.want);
  }
}

TEST(TrackList, EscapedNulInsideStreamUrlEndsIt) {
  // Already in the offline table; here the output keeps the whole string.
  EXPECT_EQ(filter(R"([{"streamURL":"u\u0000v"}])", nullptr, 1, R"(["u"])"), R"([{"streamURL":"u\u0000v"}])");
  EXPECT_EQ(filter(R"([{"title":"a\u0000b"}])", "a"), R"([{"title":"a\u0000b"}])");
}

TEST(OutputText, IsAFreshSerialisationOfEachObject) {
  const char *in =
      " [ {\"z\" : 1, \"title\" : \"T\\u00e9\\/x\",\r\n"
      "    \"nested\" : {\"b\" : [1E2, 1.50, -0.0, 0.0, 1e21, 1e20, 1.5e-7, 0.000001, 1e-7, 300.0, 0.1,\n"
      "                          18446744073709551615, 9223372036854775808, -9223372036854775808,\n"
      "                          -9223372036854775809, 123456789012345678901234, 5e-324, 2.5E+3, -12],\n"
      "               \"a\" : null},\n"
      "    \"t\" : true, \"f\" : false, \"e\" : { }, \"arr\" : [ ],\n"
      "    \"esc\" : \"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\\ud83c\\udfb5\\u0041/\",\n"
      "    \"raw\" : \"\xC3\xA9\xE2\x82\xAC\"} ]\n";
  const char *out =
      "[{\"z\":1,\"title\":\"T\xC3\xA9/x\","
      "\"nested\":{\"b\":[100.0,1.5,-0.0,0.0,1e21,100000000000000000000.0,1.5e-7,0.000001,1e-7,300.0,0.1,"
      "18446744073709551615,9223372036854775808,-9223372036854775808,"
      "-9223372036854776000.0,1.2345678901234569e23,5e-324,2500.0,-12],"
      "\"a\":null},"
      "\"t\":true,\"f\":false,\"e\":{},\"arr\":[],"
      "\"esc\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001F\x7F\xF0\x9F\x8E\xB5\x41/\","
      "\"raw\":\"\xC3\xA9\xE2\x82\xAC\"}]";
  EXPECT_EQ(filter(in), out);
  EXPECT_EQ(filter(in, "T\xC3\xA9/"), out);
}

TEST(OutputText, KeepsMembersInTheirOrderWithoutWhitespace) {
  EXPECT_EQ(filter("[]"), "[]");
  EXPECT_EQ(filter(" \t\r\n[ ]\n"), "[]");
  EXPECT_EQ(filter(R"([ {"b":2, "title":"x", "a":{"y":[1, {"z":"w"}]}, "title":"dup"}, {"streamURL":"s"} ])"),
            R"([{"b":2,"title":"x","a":{"y":[1,{"z":"w"}]},"title":"dup"},{"streamURL":"s"}])");
}

TEST(OutputText, DoesNotDependOnTheInputStayingAlive) {
  const std::string list = R"([{"title":"b","x":{"deep":["s1","s2"]}},{"title":"a","y":"long string value"}])";
  char *copy = static_cast<char *>(std::malloc(list.size() + 1));
  ASSERT_NE(copy, nullptr);
  std::memcpy(copy, list.c_str(), list.size() + 1);
  char *cached = static_cast<char *>(std::malloc(8));
  ASSERT_NE(cached, nullptr);
  std::memcpy(cached, "[\"s1\"]", 7);
  char *r = qtune_filter_and_sort_tracks_json(copy, "  ", 0, cached, QTUNE_SORT_TITLE);
  EXPECT_EQ(std::string(copy), list) << "the caller's text was changed";
  std::memset(copy, 'X', list.size());
  std::free(copy);
  std::free(cached);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, R"([{"title":"a","y":"long string value"},{"title":"b","x":{"deep":["s1","s2"]}}])");
  qtune_free(r);
}

TEST(Errors, TrackListMustBeAJsonArray) {
  const char *const not_arrays[] = {
      "", " ", "\n", "{}", "1", "null", "true", "false", "\"[]\"", "[] x", "[]]", "[] []", "[", "[1,]",
      "[1e400]", "[-1e400]", R"([{"title":"a","duration":1e400}])", R"([{"x":{"y":[1,2,1e400]}}])",
      "\v[]", "[]\f", "\xEF\xBB\xBF[]", "[01]", "[+1]", "[.5]", "[1.]", "[0x10]", "[NaN]", "[Infinity]",
      "['a']", "[{a:1}]", "[\"\x01\"]", "[\"\\x41\"]", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\xC3\"]",
      "[\"\xFF\"]", "[/*c*/]", "[]//c", "[{\"a\":1,}]",
  };
  for (const char *t : not_arrays) {
    SCOPED_TRACE(testing::PrintToString(std::string(t)));
    EXPECT_EQ(filter(t), "NULL: tracks_json must be array");
    EXPECT_EQ(filter(t, "q", 1, R"(["u"])", QTUNE_SORT_TITLE), "NULL: tracks_json must be array");
  }
  EXPECT_EQ(filter(static_cast<const char *>(nullptr)), "NULL: null tracks_json");
  EXPECT_EQ(filter(static_cast<const char *>(nullptr), "q", 1, "{", 1), "NULL: null tracks_json");
}

}  // namespace
