// qtune_normalize_unified_results_json: the fixed result shape, which members
// are read, the length argument and the errors.
#include "unit_support.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using unit::normalize;

// Spells out the expected text byte for byte: fixed member order and no spaces. Both lists go in
// as raw JSON, so a caller must pass them already compact, in the form the library writes. The
// counts are separate arguments, not derived from the lists, so a row states both. For example,
// result(2, 0, "[1,2]", "[]") gives
// {"localCount":2,"catalogueCount":0,"local":[1,2],"catalogue":[]}.
std::string result(int local_count, int catalogue_count, const std::string &local, const std::string &catalogue) {
  return "{\"localCount\":" + std::to_string(local_count) + ",\"catalogueCount\":" +
         std::to_string(catalogue_count) + ",\"local\":" + local + ",\"catalogue\":" + catalogue + "}";
}

// Expected whenever the root is a valid object but no usable list is found: that is a success with
// zero counts, not an error. The first row of the shape table writes the same text as a literal,
// which checks result() itself.
const std::string k_empty = result(0, 0, "[]", "[]");

// want owns its text because most rows build it with result() at run time; the other two members
// point at literals.
struct shape_case {
  const char *name;
  const char *response;
  std::string want;
};

TEST(Normalize, ResultShapeFromResponses) {
  // Where a key occurs twice, the first occurrence decides even if its type is wrong:
  // {"tracks":5,"tracks":[1,2,3]} yields an empty list, not three tracks. A list of the wrong type
  // counts as empty and leaves the other lists alone.
  const shape_case cases[] = {
      {"empty object", "{}", R"({"localCount":0,"catalogueCount":0,"local":[],"catalogue":[]})"},
      {"whitespace around and inside", " \t\r\n{ \"tracks\" : [ 1 , 2 ] }\n\r\t ", result(2, 0, "[1,2]", "[]")},
      {"three tracks, two albums, one artist",
       R"({"tracks":[{"t":1},{"t":2},{"t":3}],"catalogue":{"albums":[{"al":1},{"al":2}],"artists":[{"ar":1}]}})",
       result(3, 3, R"([{"t":1},{"t":2},{"t":3}])", R"([{"al":1},{"al":2},{"ar":1}])")},
      {"albums before artists even when artists come first",
       R"({"catalogue":{"artists":[{"ar":1}],"albums":[{"al":1},{"al":2}]},"tracks":[{"t":1},{"t":2},{"t":3}]})",
       result(3, 3, R"([{"t":1},{"t":2},{"t":3}])", R"([{"al":1},{"al":2},{"ar":1}])")},
      {"only artists", R"({"catalogue":{"artists":["a","b"]}})", result(0, 2, "[]", R"(["a","b"])")},
      {"elements of every type are copied and counted",
       R"({"tracks":[1,-2,1.5,"s",true,false,null,{},[],{"a":[1]}],"catalogue":{"albums":[null],"artists":["x",[]]}})",
       result(10, 3, R"([1,-2,1.5,"s",true,false,null,{},[],{"a":[1]}])", R"([null,"x",[]])")},
      {"tracks of another type", R"({"tracks":{"a":[1]},"catalogue":{"albums":[1]}})", result(0, 1, "[]", "[1]")},
      {"tracks a string", R"({"tracks":"[1,2]"})", k_empty},
      {"tracks null", R"({"tracks":null})", k_empty},
      {"catalogue an array", R"({"tracks":[1],"catalogue":[{"albums":[1]}]})", result(1, 0, "[1]", "[]")},
      {"catalogue a string", R"({"catalogue":"albums"})", k_empty},
      {"albums of another type", R"({"catalogue":{"albums":{"x":1},"artists":[2]}})", result(0, 1, "[]", "[2]")},
      {"artists of another type", R"({"catalogue":{"albums":[1],"artists":7}})", result(0, 1, "[]", "[1]")},
      {"first tracks a number, second an array", R"({"tracks":5,"tracks":[1,2,3]})", k_empty},
      {"first tracks an array, second an array", R"({"tracks":[1],"tracks":[2,3]})", result(1, 0, "[1]", "[]")},
      {"first catalogue an array, second an object", R"({"catalogue":[],"catalogue":{"albums":[1]}})", k_empty},
      {"first albums null, second an array", R"({"catalogue":{"albums":null,"albums":[1],"artists":[2]}})",
       result(0, 1, "[]", "[2]")},
      {"first artists wins", R"({"catalogue":{"artists":[1],"artists":[2,3]}})", result(0, 1, "[]", "[1]")},
      {"keys are case-sensitive", R"({"Tracks":[1],"catalogue":{"Albums":[1],"ARTISTS":[1]},"Catalogue":{"albums":[1]}})",
       k_empty},
      {"keys match after decoding", R"({"\u0074racks":[1],"c\u0061talogue":{"album\u0073":[2]}})",
       result(1, 1, "[1]", "[2]")},
      {"keys match only in full", R"({"tracks\u0000":[1],"track":[2],"tracks ":[3]})", k_empty},
      {"lists are looked up at their places only",
       R"({"data":{"tracks":[1]},"catalogue":{"x":{"albums":[1]}},"albums":[1],"artists":[2]})", k_empty},
      {"counts in the input are ignored", R"({"localCount":99,"catalogueCount":"x","local":[5],"tracks":[1]})",
       result(1, 0, "[1]", "[]")},
      {"elements are re-serialised",
       R"({"tracks":[{"b" : 1E2, "a" : "\u00e9\/", "c" : [-0.0, 1.50, 18446744073709551615]}]})",
       result(1, 0, "[{\"b\":100.0,\"a\":\"\xC3\xA9/\",\"c\":[-0.0,1.5,18446744073709551615]}]", "[]")},
      {"escaped NUL inside a string is kept", R"({"tracks":["a\u0000b"]})", result(1, 0, R"(["a\u0000b"])", "[]")},
  };
  for (const shape_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Length 0 makes the library find the end by the NUL, while the next call gives the end
    // explicitly; both ways must agree on each row.
    EXPECT_EQ(normalize(c.response), c.want);
    EXPECT_EQ(normalize(c.response, std::strlen(c.response)), c.want) << "with its length";
  }
}

TEST(Normalize, CountsFollowLongLists) {
  std::string tracks, albums;
  // The comma goes before every element but the first, so the joined text has no trailing comma,
  // which the parser would reject.
  for (int i = 0; i < 1000; ++i) tracks += (i ? ",{}" : "{}");
  for (int i = 0; i < 300; ++i) albums += (i ? ",0" : "0");
  const std::string response = "{\"tracks\":[" + tracks + "],\"catalogue\":{\"albums\":[" + albums + "]}}";
  // The elements are already in compact form, so the input lists can serve unchanged as the
  // expected output.
  EXPECT_EQ(normalize(response), result(1000, 300, "[" + tracks + "]", "[" + albums + "]"));
}

TEST(Normalize, ReadsExactlyLenBytes) {
  const std::string text = R"({"tracks":[{"a":"b"}]})";
  const std::string want = result(1, 0, R"([{"a":"b"}])", "[]");

  // A buffer of exactly len bytes with no NUL after them.
  char *exact = static_cast<char *>(std::malloc(text.size()));
  ASSERT_NE(exact, nullptr);
  // Copies the text without its NUL into a block of just that size, so that a read of even one
  // byte too many leaves the block, where a memory checker can report it.
  std::memcpy(exact, text.data(), text.size());
  EXPECT_EQ(normalize(exact, text.size()), want);
  std::free(exact);

  // The bytes after len are never looked at.
  EXPECT_EQ(normalize((text + "garbage").c_str(), text.size()), want);
  // The explicit count of 3 is needed: built from the pointer alone, the string would stop at its
  // leading NUL and the "zz" behind it would be lost.
  EXPECT_EQ(normalize((text + std::string("\0zz", 3)).c_str(), 0), want) << "len 0 stops at the NUL";
  EXPECT_EQ(normalize("{}}}", 2), k_empty);
}

// Calls the library directly, because the normalize helper copies and releases the result at once,
// whereas here it must stay alive after the input is gone.
TEST(Normalize, ResultOutlivesTheInput) {
  const std::string text = R"({"tracks":[{"title":"a long title string","n":[1,2]}],"catalogue":{"artists":["x"]}})";
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  ASSERT_NE(copy, nullptr);
  std::memcpy(copy, text.c_str(), text.size() + 1);
  char *r = qtune_normalize_unified_results_json(copy, 0);
  // Must come before the memset, which destroys the text being compared.
  EXPECT_EQ(std::string(copy), text) << "the caller's text was changed";
  // Overwriting before the free makes a result that still pointed into the input show up as X
  // characters, even if the freed memory stayed readable.
  std::memset(copy, 'X', text.size());
  std::free(copy);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), result(1, 1, R"([{"title":"a long title string","n":[1,2]}])", R"(["x"])"));
  qtune_free(r);
}

TEST(Normalize, LengthsThatDoNotFitTheText) {
  const std::string text = R"({"tracks":[1,2]})";
  // len counting the terminating NUL.
  EXPECT_EQ(normalize(text.c_str(), text.size() + 1), "NULL: invalid search json");
  // Cuts inside a value, and just before the last brace.
  for (std::size_t len : {std::size_t{1}, std::size_t{5}, std::size_t{10}, std::size_t{13}, text.size() - 1}) {
    // The text has 16 bytes, so the cuts leave an open brace, a key broken off after "tra", a key
    // with its colon but no value, an array ending after "1,", and everything but the closing
    // brace.
    SCOPED_TRACE(len);
    EXPECT_EQ(normalize(text.c_str(), len), "NULL: invalid search json");
  }
  // A NUL byte inside the given length, in a string and after the root.
  const char nul_in_string[] = "{\"a\":\"x\0y\"}";
  // The array's size includes the NUL the compiler appends; subtracting 1 leaves the 11 written
  // bytes, with the inner NUL as the eighth.
  EXPECT_EQ(normalize(nul_in_string, sizeof nul_in_string - 1), "NULL: invalid search json");
  const char nul_after[] = "{}\0";
  EXPECT_EQ(normalize(nul_after, 3), "NULL: invalid search json");
  const char space_then_nul[] = "{} \0 ";
  // Whitespace after the root is allowed, but a NUL is not whitespace, so the fourth of these five
  // bytes makes the text invalid.
  EXPECT_EQ(normalize(space_then_nul, 5), "NULL: invalid search json");
}

TEST(Normalize, RootMustBeAJsonObject) {
  const char *const bad[] = {
      "", " ", "\r\n\t", "[]", "[{}]", "1", "-0.5", "\"{}\"", "true", "false", "null", "{} x", "{}{}",
      "{", "}", "{\"tracks\":[1,]}", "{\"tracks\":1e400}", "{\"catalogue\":{\"albums\":[-1e400]}}",
      "{\"other\":[1e400]}", "{}\v", "\f{}", "\xEF\xBB\xBF{}", "{'a':1}", "{a:1}", "{\"a\":01}", "{\"a\":.5}",
      "{\"a\":NaN}", "{\"a\":\"\xC3\x28\"}", "{\"a\":\"\\ud83c\"}", "{\"a\":\"\t\"}", "{}/**/", "{\"a\":1,}",
  };
  for (const char *t : bad) {
    // Printed in escaped form, since several of these texts are blank or hold control bytes that
    // would not show in a failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(t)));
    EXPECT_EQ(normalize(t), "NULL: invalid search json");
    // For the empty text strlen gives 0, which means "NUL-terminated" and would only repeat the
    // call above.
    if (*t != '\0') {
      EXPECT_EQ(normalize(t, std::strlen(t)), "NULL: invalid search json");
    }
  }
  // The cast selects the pointer overload; the std::string one would have to build a string from a
  // null pointer. A null pointer has its own message, unlike the JSON text "null" in the table,
  // and a non-zero length does not change that.
  EXPECT_EQ(normalize(static_cast<const char *>(nullptr)), "NULL: null json");
  EXPECT_EQ(normalize(static_cast<const char *>(nullptr), 10), "NULL: null json");
}

}  // namespace
