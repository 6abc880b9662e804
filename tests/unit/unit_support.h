// Helpers for the behaviour tests: each call goes through the public header,
// its result is copied and released at once, and a NULL result turns into
// "NULL: <last error>", so that a table row compares one string.
#pragma once

#include "qtune.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace unit {

// The result text, released; or "NULL: " and the calling thread's last error.
// A result must leave the empty last-error text behind.
inline std::string take(char *result) {
  if (result == nullptr) return std::string("NULL: ") + qtune_last_error();
  std::string text(result);
  qtune_free(result);
  EXPECT_STREQ(qtune_last_error(), "") << "a call that returned a result left a message";
  return text;
}

// Leaves a message in this thread's last-error text, so that the call after it
// must overwrite it: with "" when it succeeds, with its own text when it fails.
inline void prime_error_for_url() {
  char *r = qtune_normalize_unified_results_json("[]", 0);
  qtune_free(r);
  ASSERT_STREQ(qtune_last_error(), "invalid search json");
}
inline void prime_error_for_json() {
  char *r = qtune_build_search_url(nullptr, nullptr);
  qtune_free(r);
  ASSERT_STREQ(qtune_last_error(), "null query");
}

inline std::string url(const char *base, const char *query) {
  prime_error_for_url();
  return take(qtune_build_search_url(base, query));
}

inline std::string filter(const char *tracks, const char *query = nullptr, int downloaded_only = 0,
                          const char *cached = nullptr, int order = 0) {
  prime_error_for_json();
  return take(qtune_filter_and_sort_tracks_json(tracks, query, downloaded_only, cached, order));
}
inline std::string filter(const std::string &tracks, const char *query = nullptr, int downloaded_only = 0,
                          const char *cached = nullptr, int order = 0) {
  return filter(tracks.c_str(), query, downloaded_only, cached, order);
}

// len 0: the text is NUL-terminated; otherwise exactly len bytes are read.
inline std::string normalize(const char *raw, std::size_t len = 0) {
  prime_error_for_json();
  return take(qtune_normalize_unified_results_json(raw, len));
}
inline std::string normalize(const std::string &raw, std::size_t len = 0) { return normalize(raw.c_str(), len); }

// A JSON array of track objects; each object starts with "id" (its position in
// the array) followed by the given members.
inline std::string tracks(const std::vector<std::string> &members) {
  std::string s = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) s += ',';
    s += "{\"id\":" + std::to_string(i);
    if (!members[i].empty()) s += ',' + members[i];
    s += '}';
  }
  return s + ']';
}

// The "id" of each object of a result, in order, separated by spaces; a
// failure passes through as "NULL: <message>".
inline std::string ids(const std::string &out) {
  if (out.rfind("NULL:", 0) == 0) return out;
  std::string r;
  for (std::size_t pos = out.find("{\"id\":"); pos != std::string::npos; pos = out.find("{\"id\":", pos)) {
    pos += 6;
    const std::size_t end = out.find_first_not_of("0123456789", pos);
    if (!r.empty()) r += ' ';
    r += out.substr(pos, end - pos);
  }
  return r;
}

}  // namespace unit
