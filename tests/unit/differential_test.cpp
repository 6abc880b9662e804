// The two JSON operations against the deep-copy reference in
// ../support/reference_ops.cpp: random inputs from a fixed seed and a table of
// hand-written corners go through both, and the texts must be the same bytes
// (or both calls NULL). Built twice: as is, against the shared library, and
// with QTUNE_TEST_PUBLIC_WRITER against the test-hook build, with the library
// held to the writer that uses only yyjson's public interface.
#include "qtune.h"

#include "../support/reference_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef QTUNE_TEST_LAID_OUT
// Test-hook builds only: every sorted result laid out before it is written,
// as results of longer lists are, not sorted in place in the read document.
#include "qtune_test_hooks.h"

namespace {
class laid_out_environment : public ::testing::Environment {
 public:
  void SetUp() override { qtune_test_sorted_in_place_bytes(0); }
  void TearDown() override { qtune_test_sorted_in_place_bytes(-1); }
};
[[maybe_unused]] ::testing::Environment *const g_laid_out =
    ::testing::AddGlobalTestEnvironment(new laid_out_environment);
}  // namespace
#endif

#ifdef QTUNE_TEST_PUBLIC_WRITER
// Test-hook builds only: the library held to the path it takes when the yyjson
// it runs with is not the one it was built with.
#include "qtune_test_hooks.h"

namespace {
class public_writer_environment : public ::testing::Environment {
 public:
  void SetUp() override { qtune_test_use_public_writer(1); }
  void TearDown() override { qtune_test_use_public_writer(0); }
};
[[maybe_unused]] ::testing::Environment *const g_public_writer =
    ::testing::AddGlobalTestEnvironment(new public_writer_environment);
}  // namespace
#endif

namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Running both sides and reporting a difference
// ---------------------------------------------------------------------------

std::optional<std::string> take(char *result) {
  if (result == nullptr) return std::nullopt;
  std::string text(result);
  qtune_free(result);
  return text;
}

// Bytes as a C++ string literal, so that a failing input can be pasted back.
std::string as_literal(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  bool after_hex = false;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (after_hex && hex_digit) out += "\"\"";
    after_hex = false;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      after_hex = true;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string shown(const std::optional<std::string> &text) { return text ? as_literal(*text) : std::string("NULL"); }

struct outcome {
  std::optional<std::string> library;
  std::optional<std::string> model;
};

// Where the two results part, for the failure message.
std::string difference(const outcome &o) {
  std::string s = "library:   ";
  s += shown(o.library);
  s += "\nreference: ";
  s += shown(o.model);
  if (o.library && o.model) {
    const auto parted = std::mismatch(o.library->begin(), o.library->end(), o.model->begin(), o.model->end());
    s += "\nfirst difference at byte ";
    s += std::to_string(parted.first - o.library->begin());
  }
  return s;
}

struct filter_input {
  std::optional<std::string> tracks;
  std::optional<std::string> query;
  int downloaded_only = 0;
  std::optional<std::string> cached;
  int order = 0;
};

const char *c_text(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }

outcome run_filter(const filter_input &in) {
  return {take(qtune_filter_and_sort_tracks_json(c_text(in.tracks), c_text(in.query), in.downloaded_only,
                                                 c_text(in.cached), in.order)),
          reference::filter(c_text(in.tracks), c_text(in.query), in.downloaded_only, c_text(in.cached), in.order)};
}

std::string describe(const filter_input &in) {
  std::string s = "tracks_json: ";
  s += shown(in.tracks);
  s += "\nquery: ";
  s += shown(in.query);
  s += "\ndownloaded_only: ";
  s += std::to_string(in.downloaded_only);
  s += "\ncached_urls_json: ";
  s += shown(in.cached);
  s += "\nsort_order: ";
  s += std::to_string(in.order);
  return s;
}

// len 0 passes the text NUL-terminated; any other len passes a block of
// exactly the text's bytes with nothing after them, of which len are to be read.
outcome run_normalize(const std::string &bytes, std::size_t len) {
  if (len == 0) {
    return {take(qtune_normalize_unified_results_json(bytes.c_str(), 0)), reference::normalize(bytes.c_str(), 0)};
  }
  const std::unique_ptr<char[]> exact(new char[bytes.size()]);
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  return {take(qtune_normalize_unified_results_json(exact.get(), len)), reference::normalize(exact.get(), len)};
}

std::string describe(const std::string &bytes, std::size_t len) {
  std::string s = "raw_json: ";
  s += as_literal(bytes);
  s += "\nlen: ";
  s += std::to_string(len);
  return s;
}

// ---------------------------------------------------------------------------
// Random inputs
// ---------------------------------------------------------------------------

// Raw mt19937_64 output only: its sequence is fixed by the C++ standard, the
// standard distributions' results are not.
class random_source {
 public:
  explicit random_source(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t bits() { return rng_(); }
  // In [0, n) for n > 0; the slight unevenness of a modulus does not matter.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool percent(unsigned p) { return below(100) < p; }
  template <typename T, std::size_t N>
  const T &pick(const T (&items)[N]) {
    return items[below(N)];
  }
  template <typename T>
  void shuffle(std::vector<T> &v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(i)]);
  }

 private:
  std::mt19937_64 rng_;
};

constexpr std::uint64_t k_seed = 0x5EEDD1FF0C0FFEE5ull;

std::uint64_t round_seed(std::size_t round) {
  return k_seed ^ (static_cast<std::uint64_t>(round) * 0x9E3779B97F4A7C15ull);
}

// Pieces of texts: as written in JSON, and as decoded.
struct piece {
  std::string_view json;
  std::string_view text;
};

constexpr piece k_text_pieces[] = {
    {"Blue", "Blue"}, {"blue", "blue"}, {"HARBOR", "HARBOR"}, {"harbor", "harbor"}, {"Zeta", "Zeta"},
    {"alpha", "alpha"}, {"a", "a"}, {"A", "A"}, {"b", "b"}, {"B", "B"}, {" ", " "}, {"-", "-"}, {"_", "_"},
    {"[", "["}, {"`", "`"}, {"~", "~"}, {"1", "1"}, {"09", "09"},
    // Sixteen and eight bytes, so that texts share long beginnings.
    {"0123456789abcdef", "0123456789abcdef"}, {"0123456789ABCDEF", "0123456789ABCDEF"},
    {"01234567", "01234567"},
    {"\\n", "\n"}, {"\\t", "\t"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\/", "/"}, {"\\b\\f\\r", "\b\f\r"},
    {"\\u0000", "\0"sv}, {"\\u0041", "A"}, {"\\u001f", "\x1F"}, {"\\u007f", "\x7F"},
    {"\x7F\x7F\x7F", "\x7F\x7F\x7F"}, {"\\u00e9", "\xC3\xA9"}, {"\\u00C9", "\xC3\x89"}, {"\xC3\xA9", "\xC3\xA9"},
    {"\xC3\x89", "\xC3\x89"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"}, {"\\u20ac", "\xE2\x82\xAC"},
    {"\\ud83c\\udfb5", "\xF0\x9F\x8E\xB5"}, {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"}, {"\\u2028", "\xE2\x80\xA8"},
};

// Stream URLs as written in JSON; several decode to the same text, and the
// one with \u0000 reads as "u1" to a NUL-terminated comparison.
constexpr const char *k_urls[] = {
    "u0", "u1", "u2", "u3", "u4", "u5", "U1", "u1 ", "", "https:\\/\\/cdn.test\\/a?b=1&c=%20",
    "\\u0075\\u0031", "u1\\u0000x", "\\u00e9",
};

constexpr const char *k_numbers[] = {
    "0", "-0", "1", "-1", "2", "7", "42", "-42", "120", "300", "1000000", "4294967296", "-4294967296",
    "9007199254740993", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
    "-9223372036854775809", "18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
    "-123456789012345678901234567890", "0.0", "-0.0", "-0e0", "0.5", "-0.5", "1.5", "3.14159", "0.1", "100.0",
    "2.5E+2", "1e2", "1E3", "1e0", "-1e-7", "123.456e5", "1e308", "-1e308", "1.7976931348623157e308",
    "2.2250738585072014e-308", "5e-324", "1e-400",
};

// Keys besides the five a track is read by; some decode to one of them.
constexpr const char *k_keys[] = {
    "id", "k", "", "x", "title", "artist", "streamURL", "duration", "publishTimestamp", "tracks", "catalogue",
    "albums", "artists", "Title", "\\u0074itle", "title\\u0000", "a\\nb", "\xC3\xA9", "local", "localCount",
};

constexpr const char *k_spaces[] = {" ", "\n", "\t", "\r\n  "};

class input_maker {
 public:
  explicit input_maker(std::uint64_t seed) : rnd_(seed) {}

  random_source &rnd() { return rnd_; }

  std::string ws() { return rnd_.percent(85) ? std::string() : std::string(rnd_.pick(k_spaces)); }

  // A JSON string of a few pieces; its text up to any NUL is kept for queries.
  std::string text_value() {
    std::string json = "\"", text;
    if (rnd_.percent(2)) {
      text.assign(200 + rnd_.below(120), rnd_.percent(50) ? 'x' : 'X');
      json += text;
    }
    for (std::size_t n = rnd_.below(5); n > 0; --n) {
      const piece &p = rnd_.pick(k_text_pieces);
      json += p.json;
      text += p.text;
    }
    json += '"';
    texts_.push_back(text.substr(0, text.find('\0')));
    return json;
  }

  std::string url_value() {
    std::string s = "\"";
    s += rnd_.pick(k_urls);
    s += '"';
    return s;
  }

  std::string number() {
    switch (rnd_.below(8)) {
      case 0:
        return std::to_string(rnd_.bits());
      case 1:
        return std::to_string(static_cast<std::int64_t>(rnd_.bits()));
      case 2: {
        const std::uint64_t b = rnd_.bits();
        double d;
        std::memcpy(&d, &b, sizeof d);
        if (!std::isfinite(d)) return "1.5";
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
      }
      case 3:
        return std::to_string(rnd_.below(8));  // small, so that sorts meet ties
      default:
        return rnd_.pick(k_numbers);
    }
  }

  // Any JSON value, nested up to depth levels.
  std::string value(int depth) {
    switch (rnd_.below(depth > 0 ? 10 : 7)) {
      case 0:
        return "null";
      case 1:
        return rnd_.percent(50) ? "true" : "false";
      case 2:
      case 3:
        return number();
      case 4:
        return text_value();
      case 5:
        return rnd_.percent(50) ? "[]" : "{}";
      case 6:
        return url_value();
      case 7:
      case 8: {
        std::vector<std::string> items;
        for (std::size_t n = rnd_.below(5); n > 0; --n) items.push_back(value(depth - 1));
        return array_of(items);
      }
      default: {
        std::vector<std::string> members;
        for (std::size_t n = rnd_.below(5); n > 0; --n) members.push_back(member(rnd_.pick(k_keys), value(depth - 1)));
        return object_of(members);
      }
    }
  }

  std::string member(std::string_view key, const std::string &val) {
    std::string s = "\"";
    s += key;
    s += '"';
    s += ws();
    s += ':';
    s += ws();
    s += val;
    return s;
  }

  std::string array_of(const std::vector<std::string> &items) { return joined('[', items, ']'); }

  // The members in random order.
  std::string object_of(std::vector<std::string> members) {
    rnd_.shuffle(members);
    return joined('{', members, '}');
  }

  // The items between open and close, comma-separated, with random whitespace.
  std::string joined(char open, const std::vector<std::string> &items, char close) {
    std::string s(1, open);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) s += ',';
      s += ws();
      s += items[i];
      s += ws();
    }
    s += close;
    return s;
  }

  // A track object: the five members mostly of their types, sometimes of
  // another or twice, and other members with nested values.
  std::string track() {
    std::vector<std::string> members;
    auto add = [&](const char *key, unsigned present, unsigned usual, auto make_usual) {
      if (!rnd_.percent(present)) return;
      members.push_back(member(key, rnd_.percent(usual) ? make_usual() : value(2)));
      if (rnd_.percent(8)) members.push_back(member(key, rnd_.percent(usual) ? make_usual() : value(1)));
    };
    add("title", 85, 90, [this] { return text_value(); });
    add("artist", 70, 90, [this] { return text_value(); });
    add("streamURL", 75, 90, [this] { return url_value(); });
    add("duration", 70, 85, [this] { return number(); });
    add("publishTimestamp", 70, 85, [this] { return number(); });
    for (std::size_t n = rnd_.below(4); n > 0; --n) members.push_back(member(rnd_.pick(k_keys), value(3)));
    return object_of(members);
  }

  std::string track_list(std::size_t count) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < count; ++i) items.push_back(rnd_.percent(88) ? track() : value(2));
    return array_of(items);
  }

  std::optional<std::string> cached_list() {
    switch (rnd_.below(10)) {
      case 0:
        return std::nullopt;
      case 1:
        return std::string();
      case 2: {
        static const char *const not_json[] = {"not json", "[", "[\"u1\"", "[\"u1\",]", "\xFF", " "};
        return std::string(rnd_.pick(not_json));
      }
      case 3: {
        static const char *const not_array[] = {"{\"u1\":true}", "\"u1\"", "7", "null", "{}"};
        return std::string(rnd_.pick(not_array));
      }
      default: {
        // Now and then every URL of the pool, so that most tracks are cached.
        std::vector<std::string> items;
        if (rnd_.percent(25)) {
          for (const char *url : k_urls) {
            std::string s = "\"";
            s += url;
            s += '"';
            items.push_back(s);
          }
        }
        for (std::size_t n = rnd_.below(13); n > 0; --n) {
          if (rnd_.percent(70)) {
            items.push_back(url_value());
          } else {
            static const char *const others[] = {"null", "true", "[\"u1\"]", "{\"u\":\"u2\"}", "\"\""};
            items.push_back(rnd_.percent(50) ? number() : std::string(rnd_.pick(others)));
          }
        }
        rnd_.shuffle(items);
        std::string s = ws();
        s += array_of(items);
        s += ws();
        return s;
      }
    }
  }

  // None, blank, a piece of some title or artist in mixed case, or long.
  std::optional<std::string> query() {
    switch (rnd_.below(12)) {
      case 0:
        return std::nullopt;
      case 1:
        return std::string();
      case 2: {
        static const char *const blanks[] = {" ", "   ", "\t\n\v\f\r "};
        return std::string(rnd_.pick(blanks));
      }
      case 3: {
        const std::string_view t = rnd_.pick(k_text_pieces).text;
        return std::string(t.substr(0, t.find('\0')));
      }
      case 4:
        return std::string("zz-no-such-text");
      case 5: {
        // Over 255 bytes; the cut may fall among the spaces before "zz".
        std::string q = mixed_case(std::string(258 + rnd_.below(60), 'x'));
        q.insert(250 + rnd_.below(8), rnd_.below(10), ' ');
        q += "zz";
        return q;
      }
      case 6: {
        std::string q(rnd_.below(300), ' ');
        q += piece_of_text();
        return q;
      }
      default: {
        std::string q = piece_of_text();
        if (rnd_.percent(20)) {
          q.insert(0, rnd_.pick(k_spaces));
          q += rnd_.pick(k_spaces);
        }
        return q;
      }
    }
  }

  std::string response(bool large) {
    std::vector<std::string> members;
    auto list = [&](std::size_t count) {
      std::vector<std::string> items;
      for (std::size_t i = 0; i < count; ++i) items.push_back(rnd_.percent(40) ? track() : value(3));
      return array_of(items);
    };
    auto some_list = [&] { return list(large ? 150 + rnd_.below(250) : rnd_.below(13)); };

    const std::size_t tracks = rnd_.below(100);
    if (tracks < 75) {
      members.push_back(member("tracks", some_list()));
    } else if (tracks < 85) {
      members.push_back(member("tracks", value(2)));
    }
    const std::size_t cat = rnd_.below(100);
    if (cat < 70) {
      std::vector<std::string> inner;
      for (const char *key : {"albums", "artists"}) {
        const std::size_t r = rnd_.below(100);
        if (r < 80) {
          inner.push_back(member(key, some_list()));
        } else if (r < 90) {
          inner.push_back(member(key, value(2)));
        }
        if (rnd_.percent(10)) inner.push_back(member(key, list(rnd_.below(4))));
      }
      for (std::size_t n = rnd_.below(3); n > 0; --n) inner.push_back(member(rnd_.pick(k_keys), value(2)));
      members.push_back(member("catalogue", object_of(inner)));
    } else if (cat < 80) {
      members.push_back(member("catalogue", value(2)));
    }
    if (rnd_.percent(10)) members.push_back(member("tracks", list(rnd_.below(4))));
    if (rnd_.percent(8)) members.push_back(member("catalogue", value(2)));
    for (std::size_t n = rnd_.below(3); n > 0; --n) members.push_back(member(rnd_.pick(k_keys), value(2)));
    std::string s = ws();
    s += object_of(members);
    s += ws();
    return s;
  }

  // Cut short, followed by more, or replaced by a value of the wrong root
  // type (wrong_root, e.g. an object for the track list).
  std::string damaged(std::string s, const char *wrong_root) {
    switch (rnd_.below(4)) {
      case 0:
        s.resize(rnd_.below(s.size() + 1));
        return s;
      case 1: {
        static const char *const tails[] = {",", "x", "]", "}", " 1", "\"\""};
        s += rnd_.pick(tails);
        return s;
      }
      case 2: {
        static const char *const scalars[] = {"null", "1", "\"[]\"", "true", "", "  "};
        return rnd_.pick(scalars);
      }
      default:
        return wrong_root;
    }
  }

 private:
  std::string mixed_case(std::string s) {
    for (char &c : s) {
      if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && rnd_.percent(30)) c = static_cast<char>(c ^ 0x20);
    }
    return s;
  }

  // A stretch of one of the texts made so far, with ASCII case changed here
  // and there.
  std::string piece_of_text() {
    if (texts_.empty()) return "a";
    const std::string &t = texts_[rnd_.below(texts_.size())];
    if (t.empty()) return t;
    const std::size_t from = rnd_.below(t.size());
    return mixed_case(t.substr(from, 1 + rnd_.below(t.size() - from)));
  }

  random_source rnd_;
  std::vector<std::string> texts_;  // titles and the like, decoded
};

constexpr std::size_t k_rounds = 3000;

// Every 25th round has a few hundred elements.
bool large_round(std::size_t round) { return round % 25 == 24; }

TEST(FilterAgainstReference, RandomInputs) {
  static const int orders[] = {0, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5, -1, 6, 1000, INT_MIN, INT_MAX};
  static const int downloaded[] = {0, 0, 0, 0, 1, -1, 2};
  std::size_t nonempty = 0;
  for (std::size_t round = 0; round < k_rounds; ++round) {
    input_maker make(round_seed(round));
    random_source &rnd = make.rnd();
    filter_input in;
    in.tracks = make.track_list(large_round(round) ? 150 + rnd.below(250) : rnd.below(61));
    if (rnd.percent(4)) in.tracks = make.damaged(*in.tracks, "{}");
    in.query = make.query();
    in.downloaded_only = rnd.pick(downloaded);
    in.cached = make.cached_list();
    in.order = rnd.pick(orders);

    const outcome o = run_filter(in);
    if (o.library != o.model) {
      ADD_FAILURE() << "round " << round << ", seed 0x" << std::hex << round_seed(round) << std::dec << "\n"
                    << describe(in) << "\n"
                    << difference(o);
      return;  // the first difference is the one to look at
    }
    if (o.library && o.library->size() > 2) ++nonempty;
  }
  // Inputs that select nothing compare little: most rounds must select tracks.
  EXPECT_GT(nonempty, k_rounds / 2);
}

TEST(NormalizeAgainstReference, RandomInputs) {
  std::size_t nonempty = 0;
  for (std::size_t round = 0; round < k_rounds; ++round) {
    input_maker make(round_seed(round));
    random_source &rnd = make.rnd();
    std::string raw = make.response(large_round(round));
    if (rnd.percent(4)) raw = make.damaged(raw, "[]");
    // The length: 0, exact, a prefix, or exact over a NUL put inside.
    std::size_t len = 0;
    const std::size_t mode = rnd.below(100);
    if (mode >= 40 && mode < 85) {
      len = raw.size();
    } else if (mode >= 85 && mode < 95 && !raw.empty()) {
      len = 1 + rnd.below(raw.size());
    } else if (mode >= 95 && !raw.empty()) {
      raw[rnd.below(raw.size())] = '\0';
      len = rnd.percent(50) ? raw.size() : 0;
    }

    const outcome o = run_normalize(raw, len);
    if (o.library != o.model) {
      ADD_FAILURE() << "round " << round << ", seed 0x" << std::hex << round_seed(round) << std::dec << "\n"
                    << describe(raw, len) << "\n"
                    << difference(o);
      return;
    }
    if (o.library && o.library->find("\"localCount\":0,\"catalogueCount\":0,") == std::string::npos) ++nonempty;
  }
  EXPECT_GT(nonempty, k_rounds / 2);
}

// Texts and queries made of a few letters repeated, where a search that goes
// on after a partial match must resume at the right place: queries that are
// prefixes of themselves ("aab" in "aaab"), periodic ones, queries cut at
// 255 bytes, bytes from 0x80 up, and a NUL inside the text.
class repetitive_maker {
 public:
  explicit repetitive_maker(std::uint64_t seed) : rnd_(seed) {}

  // A decoded text: a short pattern of letters repeated, with a few of them
  // changed; a letter is one byte or a UTF-8 sequence, so the text stays UTF-8.
  std::string text() {
    static const char *const units[] = {"a", "a", "a", "A", "b", "B", "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC"};
    std::vector<const char *> pattern(1 + rnd_.below(4));
    for (const char *&u : pattern) u = rnd_.pick(units);
    std::vector<const char *> letters(rnd_.below(rnd_.percent(20) ? 400 : 30));
    for (std::size_t i = 0; i < letters.size(); ++i) letters[i] = pattern[i % pattern.size()];
    for (std::size_t n = rnd_.below(3); n > 0 && !letters.empty(); --n) {
      letters[rnd_.below(letters.size())] = rnd_.percent(10) ? "" : rnd_.pick(units);
    }
    std::string t;
    for (const char *u : letters) {
      t += u;
      if (*u == '\0') t += '\0';
    }
    return t;
  }

  // A query made from one of the texts, or a periodic one of its own.
  std::string query(const std::vector<std::string> &texts) {
    const std::string &t = texts[rnd_.below(texts.size())];
    std::string q;
    switch (rnd_.below(5)) {
      case 0:
      case 1: {  // a piece of the text, maybe with its last byte changed or a case flipped
        const std::size_t at = t.empty() ? 0 : rnd_.below(t.size());
        q = t.substr(at, 1 + rnd_.below(300));
        if (!q.empty() && rnd_.percent(40)) q.back() = rnd_.percent(50) ? 'b' : 'a';
        if (!q.empty() && rnd_.percent(30)) q[rnd_.below(q.size())] ^= 0x20;
        break;
      }
      case 2: {  // some a's then one other letter: a prefix of itself
        q.assign(rnd_.below(rnd_.percent(30) ? 300 : 6), rnd_.percent(50) ? 'a' : 'A');
        q += rnd_.percent(50) ? 'b' : 'a';
        break;
      }
      case 3: {  // a short pattern repeated, maybe past the cut
        std::string pattern = t.substr(0, 1 + rnd_.below(3));
        if (pattern.empty()) pattern = "ab";
        const std::size_t len = 1 + rnd_.below(rnd_.percent(30) ? 300 : 12);
        while (q.size() < len) q += pattern;
        break;
      }
      default:
        q = t;  // the whole text, cut at 255 bytes when longer
        break;
    }
    q.erase(std::find(q.begin(), q.end(), '\0'), q.end());
    return q;
  }

  random_source &rnd() { return rnd_; }

 private:
  random_source rnd_;
};

// The text as a JSON string.
std::string json_string(const std::string &text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '\0') {
      s += "\\u0000";
    } else {
      s += c;
    }
  }
  s += '"';
  return s;
}

TEST(FilterAgainstReference, RepetitiveTextsAndQueries) {
  std::size_t selected = 0, tracks_total = 0;
  for (std::size_t round = 0; round < k_rounds; ++round) {
    repetitive_maker make(round_seed(round) ^ 0xA5A5);
    std::vector<std::string> texts;
    std::string tracks = "[";
    for (std::size_t i = 0, n = 1 + make.rnd().below(12); i < n; ++i) {
      texts.push_back(make.text());
      texts.push_back(make.text());
      if (i != 0) tracks += ',';
      tracks += "{\"title\":" + json_string(texts[2 * i]) + ",\"artist\":" + json_string(texts[2 * i + 1]) + "}";
    }
    tracks += ']';
    filter_input in;
    in.tracks = tracks;
    in.query = make.query(texts);
    in.order = make.rnd().percent(50) ? -1 : 1;

    const outcome o = run_filter(in);
    if (o.library != o.model) {
      ADD_FAILURE() << "round " << round << "\n" << describe(in) << "\n" << difference(o);
      return;
    }
    tracks_total += texts.size() / 2;
    if (o.library) selected += static_cast<std::size_t>(std::count(o.library->begin(), o.library->end(), '{'));
  }
  // Both outcomes must be common for the comparison to mean something.
  EXPECT_GT(selected, tracks_total / 10);
  EXPECT_LT(selected, tracks_total * 9 / 10);
}

// ---------------------------------------------------------------------------
// Hand-written corners
// ---------------------------------------------------------------------------

struct filter_corner {
  const char *name;
  filter_input in;
};

const std::string k_long_x(300, 'x');

std::string long_query_with_cut_among_spaces() {
  std::string q(252, 'X');
  q += "      zz";  // bytes 252-254 are spaces, "zz" is beyond the cut
  return q;
}

TEST(FilterAgainstReference, HandWrittenCorners) {
  std::string long_title = "[{\"title\":\"";
  long_title += k_long_x;
  long_title += "\"},{\"title\":\"";
  long_title += k_long_x.substr(0, 254);
  long_title += "\"}]";

  const filter_corner corners[] = {
      {"empty list", {"[]", {}, 0, {}, 0}},
      {"whitespace around and inside", {" \t\n[ { \"a\" : [ 1 , { } ] } ]\r\n", {}, 0, {}, 1}},
      {"non-objects only", {R"([1,-2.5,"s",null,true,false,[],[{}],"title"])", {}, 0, {}, 1}},
      {"empty objects", {"[{},{},{}]", {}, 0, {}, 2}},
      {"no match", {R"([{"title":"Blue"},{"artist":"Harbor"}])", "zz", 0, {}, 0}},
      {"match in artist only, other case", {R"([{"title":"x","artist":"Blue Harbor"},{"title":"blue"}])", " BLUE h", 0, {}, 1}},
      {"blank query", {R"([{"title":"b"},{"title":"a"}])", "\t\n\v\f\r ", 0, {}, 1}},
      {"null tracks", {std::nullopt, {}, 0, {}, 0}},
      {"not JSON", {"[{\"title\":\"a\"}", {}, 0, {}, 0}},
      {"empty text", {"", {}, 0, {}, 0}},
      {"object root", {R"({"tracks":[{"title":"a"}]})", {}, 0, {}, 0}},
      {"string root", {R"("[]")", {}, 0, {}, 0}},
      {"trailing text", {"[] x", {}, 0, {}, 0}},
      {"invalid UTF-8", {"[{\"title\":\"\xFF\"}]", {}, 0, {}, 0}},
      {"number beyond double", {R"([{"duration":1e400}])", {}, 0, {}, 4}},
      {"string escapes",
       {"[{\"title\":\"a\\n\\\"\\\\\\u0000\\u00e9\\ud83c\\udfb5\xC3\xA9\\/\\b\\f\\r\\t\\u001f\\u007f\\u2028\"}]", {}, 0, {}, 1}},
      {"escaped keys and key with NUL", {R"([{"t\u0069tle":"b","title\u0000":"a"},{"title":"a"}])", {}, 0, {}, 1}},
      {"durations of every kind",
       {R"([{"duration":18446744073709551616},{"duration":-0.0},{"duration":0},{"duration":1e308},)"
        R"({"duration":-1e308},{"duration":5e-324},{"duration":-9223372036854775809},{"duration":"1"},)"
        R"({"duration":18446744073709551615},{"duration":-1},{"duration":1.5e-300}])",
        {}, 0, {}, 4}},
      {"time stamps beyond 64 bits saturate",
       {R"([{"publishTimestamp":9223372036854775807},{"publishTimestamp":9223372036854775808},)"
        R"({"publishTimestamp":1e300},{"publishTimestamp":-1e300},{"publishTimestamp":-9223372036854775808},)"
        R"({"publishTimestamp":-9223372036854775809},{"publishTimestamp":1.9},{"publishTimestamp":-1.9},)"
        R"({"publishTimestamp":1},{"publishTimestamp":123456789012345678901234567890}])",
        {}, 0, {}, 3}},
      {"duplicate keys: the first counts, all are written",
       {R"([{"title":"b","title":"a"},{"title":"a","title":"c"},{"title":5,"title":"0"}])", {}, 0, {}, 1}},
      {"duplicate keys in the text filter", {R"([{"title":"x","title":"blue"},{"title":"blue","title":"x"}])", "blue", 0, {}, 0}},
      {"deep nesting",
       {R"([{"a":[[[[{"b":{"c":[{},[],[[{}]]]}}]]]],"title":"n","d":{"e":{"f":{"g":{}}}}},[[[[[]]]]],{"":{"":{"":[]}}}])",
        {}, 0, {}, 2}},
      {"artists: none, stand-in bytes, ASCII, non-ASCII",
       {"[{\"artist\":\"\xC3\xA9\"},{\"title\":\"t\"},{\"artist\":\"\x7F\x7F\x7F\"},{\"artist\":\"~\"},"
        "{\"artist\":\"\"},{\"artist\":\"\x7F\x7F\x7F\x7F\"},{\"artist\":\"A\"}]",
        {}, 0, {}, 2}},
      {"titles sharing sixteen bytes and more",
       {R"([{"title":"0123456789ABCDEFb"},{"title":"0123456789abcdefa"},{"title":"0123456789abcdef"},)"
        R"({"title":"0123456789abcdeF"},{"title":"0123456789abcde"},{"title":"0123456789ABCDEFA"}])",
        {}, 0, {}, 1}},
      {"cached: strings, numbers, null; downloaded only",
       {R"([{"streamURL":"u1"},{"streamURL":"u2"},{"streamURL":""},{"streamURL":1},{"title":"x"}])", {}, 1,
        R"(["u2",1,null,"",["u1"],{"u1":1}])", 5}},
      {"cached URL with NUL matches its text before the NUL",
       {R"([{"streamURL":"u1"},{"streamURL":"u1\u0000y"},{"streamURL":"u2"}])", {}, 1, R"(["u1\u0000x"])", 0}},
      {"cached list not JSON", {R"([{"streamURL":"u1"}])", {}, 1, "[\"u1\"", 0}},
      {"cached list not an array", {R"([{"streamURL":"u1"}])", {}, 1, R"({"u1":"u1"})", 5}},
      {"cached list empty text", {R"([{"streamURL":"u1"},{"streamURL":"u2"}])", {}, 0, "", 5}},
      {"downloaded first, nothing cached", {R"([{"streamURL":"u1"},{"streamURL":"u2"}])", {}, 0, "[]", 5}},
      {"query over 255 bytes matches its first 255", {long_title, k_long_x, 0, {}, 1}},
      {"query cut among spaces", {long_title, long_query_with_cut_among_spaces(), 0, {}, 0}},
      {"order below the table", {R"([{"title":"b"},{"title":"a"}])", {}, 0, {}, -1}},
      {"order above the table", {R"([{"title":"b"},{"title":"a"}])", {}, 0, {}, 6}},
      {"order far above the table", {R"([{"title":"b"},{"title":"a"}])", {}, 0, {}, 1000}},
  };
  for (const filter_corner &c : corners) {
    const outcome o = run_filter(c.in);
    EXPECT_EQ(o.library, o.model) << c.name << "\n" << describe(c.in) << "\n" << difference(o);
  }
}

struct normalize_corner {
  const char *name;
  std::string raw;
  std::size_t len;  // 0, or up to raw.size()
};

TEST(NormalizeAgainstReference, HandWrittenCorners) {
  std::string with_nul = R"({"tracks":[1]})";
  with_nul += '\0';
  with_nul += 'x';
  const std::string full = R"({"tracks":[1,-0.0,1e308,18446744073709551616,-9223372036854775809,)"
                           R"("\u0000\"\\\n\u00e9\ud83c\udfb5",{"a":{"b":[[{}]]}},[],{}],)"
                           R"("catalogue":{"artists":[true,null],"albums":[false,"x",1.5e-300]}})";
  const normalize_corner corners[] = {
      {"empty object", "{}", 0},
      {"empty object, exact length", "{}", 2},
      {"whitespace around", " \n{ } \t", 0},
      {"every kind of element, artists first", full, 0},
      {"every kind of element, exact length", full, full.size()},
      {"duplicate keys", R"({"tracks":[1],"tracks":[2],"catalogue":{"albums":[3],"albums":[4]},"catalogue":{}})", 0},
      {"members of the wrong type",
       R"({"tracks":{"a":1},"catalogue":{"albums":"x","artists":{"b":[1]}}})", 0},
      {"catalogue of the wrong type", R"({"tracks":"t","catalogue":[{"albums":[1]}]})", 0},
      {"lists nested at other places", R"({"x":{"tracks":[1]},"catalogue":{"y":{"albums":[1]}},"albums":[2]})", 0},
      {"a prefix of the text", R"({"tracks":[1]}{"tracks":[2]})", 14},
      {"NUL ends a text of length 0", with_nul, 0},
      {"NUL inside the exact length", with_nul, with_nul.size()},
      {"array root", "[]", 0},
      {"null root", "null", 4},
      {"empty text", "", 0},
      {"whitespace only", "  ", 2},
      {"not JSON", "{\"tracks\":[1]", 0},
      {"trailing text", "{} x", 0},
      {"invalid UTF-8", "{\"tracks\":[\"\xFF\"]}", 0},
  };
  for (const normalize_corner &c : corners) {
    const outcome o = run_normalize(c.raw, c.len);
    EXPECT_EQ(o.library, o.model) << c.name << "\n" << describe(c.raw, c.len) << "\n" << difference(o);
  }
  EXPECT_EQ(take(qtune_normalize_unified_results_json(nullptr, 0)), reference::normalize(nullptr, 0));
}

}  // namespace
