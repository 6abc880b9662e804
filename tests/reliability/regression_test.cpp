// Inputs that once broke the library, each reduced to its smallest form. Most
// of them only misbehave visibly under the sanitizers (the asan preset).
#include "json_support.h"
#include "qtune.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using reliability::result_ptr;

std::string filter(const char *tracks, const char *query, int downloaded_only, const char *cached, int order) {
  result_ptr r(qtune_filter_and_sort_tracks_json(tracks, query, downloaded_only, cached, order));
  return r ? std::string(r.get()) : "NULL: " + std::string(qtune_last_error());
}

// A missing or empty title (or artist) sorted by text: the eight-byte sort key
// of an empty text was made by shifting a 64-bit value by 64 bits (undefined
// behaviour, reported by UBSan).
TEST(Regression, EmptyTextsInTextSorts) {
  EXPECT_EQ(filter(R"([{"title":"b"},{"title":""},{"artist":"x"}])", nullptr, 0, nullptr, 1),
            R"([{"title":""},{"artist":"x"},{"title":"b"}])");
  EXPECT_EQ(filter(R"([{"artist":"a","title":"b"},{"artist":"a"},{"title":"c"}])", nullptr, 0, nullptr, 2),
            R"([{"artist":"a"},{"artist":"a","title":"b"},{"title":"c"}])");
}

}  // namespace
