// qtune_build_search_url: encoding, whitespace, the base and its default.
#include "unit_support.h"

#include <cstring>
#include <string>

#ifndef QTUNE_TEST_DEFAULT_HUB_BASE
#error "the build passes the library's default hub base as QTUNE_TEST_DEFAULT_HUB_BASE"
#endif

namespace {

using unit::url;

// A std::string rather than a pointer, so that the tests can search it, look at its last character
// and append slashes to it.
const std::string k_default = QTUNE_TEST_DEFAULT_HUB_BASE;
// Has no trailing slash, so the library keeps it whole and search_url can append the path
// directly.
constexpr char k_base[] = "https://hub.example.test";

// Joins the expected URL without encoding anything: the caller passes the query already encoded,
// so the expectation does not depend on a second encoder.
std::string search_url(const std::string &base, const std::string &encoded) {
  return base + "/search/api?q=" + encoded + "&format=json";
}

// query holds raw bytes up to its NUL, so a zero byte cannot be part of a row; encoded is only the
// value of q, without the rest of the URL.
struct encode_case {
  const char *query;
  const char *encoded;
};

TEST(SearchUrl, EncodesReservedAndNonAsciiBytes) {
  // Encoding works byte by byte, not by character: the two bytes of e-acute become two triplets,
  // and bytes that are not valid UTF-8 are encoded instead of refused.
  const encode_case cases[] = {
      {"a b", "a%20b"},
      {"&", "%26"},
      {"/", "%2F"},
      {"+", "%2B"},
      {"%", "%25"},
      {"=", "%3D"},
      {"?#", "%3F%23"},
      {"\xC3\xA9", "%C3%A9"},  // e-acute
      {"caf\xC3\xA9 & cr\xC3\xA8me", "caf%C3%A9%20%26%20cr%C3%A8me"},
      {"\x7F", "%7F"},
      {"\x80\xAB\xFF", "%80%AB%FF"},  // upper-case hex digits
      {"\x01\x1F", "%01%1F"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"%20", "%2520"},  // already encoded text is encoded again
  };
  for (const encode_case &c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(url(k_base, c.query), search_url(k_base, c.encoded));
  }
}

// Every byte from 0x01 to 0xFF in one query (0x01 first, so nothing is
// skipped as leading whitespace): the 66 unreserved bytes pass, every other
// byte becomes %XX with upper-case digits.
TEST(SearchUrl, EveryByteIsEitherUnreservedOrPercentEncoded) {
  const std::string unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  const char digits[] = "0123456789ABCDEF";
  std::string query, encoded;
  // Starts at 1 because a zero byte would end the query. The counter is an int, since an eight-bit
  // one could not pass 0xFF and the loop would not end.
  for (int c = 1; c <= 0xFF; ++c) {
    query.push_back(static_cast<char>(c));
    if (unreserved.find(static_cast<char>(c)) != std::string::npos) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += '%';
      // The high four bits give the first digit and the low four the second: 0xE9 becomes E, then
      // 9.
      encoded += digits[c >> 4];
      encoded += digits[c & 0xF];
    }
  }
  EXPECT_EQ(url(k_base, query.c_str()), search_url(k_base, encoded));
}

TEST(SearchUrl, LongestEncodingFillsItsBufferExactly) {
  // Every byte takes three: the worst case of the encoded length.
  const std::string query(10000, '\xFF');
  std::string encoded;
  // Gives 30000 characters for 10000 bytes; comparing the whole URL also shows whether the part
  // after the query survives.
  for (int i = 0; i < 10000; ++i) encoded += "%FF";
  EXPECT_EQ(url(k_base, query.c_str()), search_url(k_base, encoded));
}

TEST(SearchUrl, SkipsLeadingAsciiWhitespaceOnlyAndKeepsTrailing) {
  // The skipped bytes are the space and 0x09 to 0x0D. 0x08 and 0x0E test both edges of that range,
  // while 0x85 and 0xA0 count as spaces in some single-byte locales and would expose a
  // locale-dependent check.
  const encode_case cases[] = {
      {" x", "x"},
      {"\tx", "x"},
      {"\nx", "x"},
      {"\vx", "x"},
      {"\fx", "x"},
      {"\rx", "x"},
      {" \t\n\v\f\r x", "x"},
      {"  a b ", "a%20b%20"},
      {"x \t\n\v\f\r", "x%20%09%0A%0B%0C%0D"},
      {"a \t b", "a%20%09%20b"},
      // Not ASCII whitespace, so never skipped.
      {"\x08x", "%08x"},
      {"\x0Ex", "%0Ex"},
      {"\x1Cx", "%1Cx"},
      {"\x1Fx", "%1Fx"},
      {"\x85x", "%85x"},
      {"\xA0x", "%A0x"},
      {"\xC2\xA0x", "%C2%A0x"},  // no-break space in UTF-8
  };
  for (const encode_case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.query)));
    EXPECT_EQ(url(k_base, c.query), search_url(k_base, c.encoded));
  }
}

TEST(SearchUrl, RejectsNullEmptyAndBlankQueries) {
  EXPECT_EQ(url(k_base, nullptr), "NULL: null query");
  // With both arguments null the query is still what gets reported, as a null base merely selects
  // the default.
  EXPECT_EQ(url(nullptr, nullptr), "NULL: null query");
  const char *blank[] = {"", " ", "\t", "\n", "\v", "\f", "\r", " \t\n\v\f\r  ", "\n\n\n"};
  for (const char *q : blank) {
    SCOPED_TRACE(testing::PrintToString(std::string(q)));
    // A blank query has nothing left after the leading whitespace is skipped, so it fails just
    // like "". The url helper first leaves a different message, so this text must come from the
    // call itself.
    EXPECT_EQ(url(k_base, q), "NULL: empty query");
    EXPECT_EQ(url(nullptr, q), "NULL: empty query");
  }
}

TEST(SearchUrl, BaseLosesAllTrailingSlashesAndNothingElse) {
  // base may be null, so it stays a pointer; used is the base expected in the URL after trimming.
  struct base_case {
    const char *base;
    std::string used;
  };
  // Trimming looks only at the end of the text, not at URL structure: the slash in "?x=/" goes
  // although it belongs to a query value, and "/./" loses just its last slash.
  const base_case cases[] = {
      {nullptr, k_default},
      {"", k_default},
      {"https://h.example", "https://h.example"},
      {"https://h.example/", "https://h.example"},
      {"https://h.example///", "https://h.example"},
      {"https://h.example/api/v2//", "https://h.example/api/v2"},
      {"https://h.example/./", "https://h.example/."},
      {"https://h.example?x=/", "https://h.example?x="},
      {"/", ""},
      {"///", ""},
      // Used as given: not checked, not encoded, not replaced by the default.
      {"not a url", "not a url"},
      {" ", " "},
      {"h%20 x/", "h%20 x"},
      {"http://h.example:8080", "http://h.example:8080"},
  };
  for (const base_case &c : cases) {
    SCOPED_TRACE(c.base ? c.base : "(NULL)");
    EXPECT_EQ(url(c.base, "blue harbor"), search_url(c.used, "blue%20harbor"));
  }
}

TEST(SearchUrl, OnlySlashesStartWithThePath) {
  // The default replaces a base that is null or empty as passed, not one that becomes empty by
  // trimming, so these URLs begin with the path.
  EXPECT_EQ(url("/", "x"), "/search/api?q=x&format=json");
  EXPECT_EQ(url("////////", "x"), "/search/api?q=x&format=json");
}

TEST(SearchUrl, DefaultBaseIsAnHttpsOriginAndNullEqualsEmpty) {
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(k_default.rfind("https://", 0), 0u);
  // The tests above expect the default unchanged in the URL, which holds only if there is no slash
  // to trim.
  EXPECT_NE(k_default.back(), '/');
  EXPECT_EQ(url(nullptr, "x"), url("", "x"));
  EXPECT_EQ(url(nullptr, "x"), url(k_default.c_str(), "x"));
  EXPECT_EQ(url(nullptr, "x"), url((k_default + "//").c_str(), "x"));
}

TEST(SearchUrl, LongBaseIsKeptWhole) {
  // 70016 characters, more than a 16-bit length can hold, so a wrapped or capped length would
  // change the result.
  const std::string base = "https://" + std::string(70000, 'h') + ".example";
  EXPECT_EQ(url((base + "/").c_str(), "q"), search_url(base, "q"));
}

TEST(SearchUrl, ArgumentsAreNotModified) {
  // Writable arrays instead of literals, so that a write by the library shows up in the
  // comparisons below. Both inputs need trimming, the base at its end and the query at its start,
  // which must happen without touching the caller's text.
  char base[] = "https://h.example//";
  char query[] = "  a b/c ";
  EXPECT_EQ(url(base, query), search_url("https://h.example", "a%20b%2Fc%20"));
  EXPECT_STREQ(base, "https://h.example//");
  EXPECT_STREQ(query, "  a b/c ");
}

}  // namespace
