// Test-only reference of the two JSON operations, made the deep-copy way the results were once made.
//
// Each selected value is copied into a mutable yyjson document, which is then
// written with the default options. Plain and slow on purpose: linear searches,
// a stable sort, no size hints; the output bytes are what count. Never shipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace reference {

// As qtune_filter_and_sort_tracks_json; nullopt where it returns NULL.
std::optional<std::string> filter(const char *tracks_json, const char *query, int downloaded_only,
                                  const char *cached_urls_json, int sort_order);

// As qtune_normalize_unified_results_json (len 0: raw_json is NUL-terminated);
// nullopt where it returns NULL.
std::optional<std::string> normalize(const char *raw_json, std::size_t len);

}  // namespace reference
