// The self-test must report each of its checks failing. It is driven here with
// broken stand-ins for the URL builder and the track filter, wrapped around the
// real ones.
#include "qtune_test_hooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>


namespace {

char *dup_text(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Encodes the space as "+" instead of "%20".
char *url_with_plus(const char *base, const char *query) {
  char *url = qtune_build_search_url(base, query);
  std::string s;
  for (const char *p = url; *p != '\0'; ++p) {
    if (std::strncmp(p, "%20", 3) == 0) {
      s += '+';
      p += 2;
    } else {
      s += *p;
    }
  }
  qtune_free(url);
  return dup_text(s);
}

// Differs from the expected URL only in its last byte.
char *url_cut_short(const char *base, const char *query) {
  char *url = qtune_build_search_url(base, query);
  url[std::strlen(url) - 1] = '\0';
  return url;
}

// Right path and query behind another base of the same length: one byte of
// the host is changed.
char *url_other_base(const char *base, const char *query) {
  char *url = qtune_build_search_url(base, query);
  const std::size_t host = std::strlen("https://");
  url[host] = url[host] == 'x' ? 'y' : 'x';
  return url;
}

char *url_null(const char *, const char *) { return nullptr; }

// Ignores the order and keeps the input order (Zeta first).
char *filter_unsorted(const char *tracks, const char *query, int downloaded_only, const char *cached, int) {
  return qtune_filter_and_sort_tracks_json(tracks, query, downloaded_only, cached, 0);
}

char *filter_null(const char *, const char *, int, const char *, int) { return nullptr; }

// Drops the Zeta track: Alpha alone is not a sorted pair.
char *filter_drops_zeta(const char *tracks, const char *, int downloaded_only, const char *cached, int order) {
  return qtune_filter_and_sort_tracks_json(tracks, "alpha", downloaded_only, cached, order);
}

TEST(SelftestChecks, PassWithTheRealFunctions) {
  EXPECT_EQ(qtune_selftest_with(qtune_build_search_url, qtune_filter_and_sort_tracks_json), 0);
}

TEST(SelftestChecks, BrokenUrlBuilderGivesOne) {
  for (qtune_build_url_fn broken : {url_with_plus, url_cut_short, url_other_base, url_null}) {
    EXPECT_EQ(qtune_selftest_with(broken, qtune_filter_and_sort_tracks_json), 1);
  }
}

TEST(SelftestChecks, BrokenSortGivesTwo) {
  for (qtune_filter_fn broken : {filter_unsorted, filter_null, filter_drops_zeta}) {
    EXPECT_EQ(qtune_selftest_with(qtune_build_search_url, broken), 2);
  }
}

TEST(SelftestChecks, UrlCheckRunsFirst) {
  EXPECT_EQ(qtune_selftest_with(url_null, filter_null), 1);
}

}  // namespace
