// Fuzzes qtune_build_search_url.
//
// Input: one flag byte (bit 0: base NULL, bit 1: query NULL), then the base,
// a NUL byte, and the query. The result must be exactly the base without its
// trailing slashes, "/search/api?q=", the query after its leading ASCII
// whitespace with every byte but A-Z a-z 0-9 - . _ ~ as %XX, and
// "&format=json".
#include "../tests/support/url_model.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

const std::string &default_base() {
  static const std::string base = [] {
    fuzz::outcome o = fuzz::take(qtune_build_search_url(nullptr, "x"));
    const std::string tail = "/search/api?q=x&format=json";
    fuzz::require(!o.null && o.text.size() >= tail.size() &&
                      o.text.compare(o.text.size() - tail.size(), tail.size(), tail) == 0,
                  "the default base URL has an unexpected form", o.text);
    return o.text.substr(0, o.text.size() - tail.size());
  }();
  return base;
}

std::string expected_url(const std::string &base, const char *query) {
  std::size_t n = base.size();
  while (n > 0 && base[n - 1] == '/') --n;
  return base.substr(0, n) + "/search/api?q=" + qtune_model::percent_encoded(query) + "&format=json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  // The input is libFuzzer's: only copies are handed to the library.
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string base = rest.substr(0, nul);
  const std::string query = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  const char *base_arg = (flags & 1) ? nullptr : base.c_str();
  const char *query_arg = (flags & 2) ? nullptr : query.c_str();

  const fuzz::outcome o = fuzz::take(qtune_build_search_url(base_arg, query_arg));
  if (query_arg == nullptr) {
    fuzz::require_failure(o, "null query");
    return 0;
  }
  const char *q = query_arg;
  while (fuzz::is_ascii_space(static_cast<unsigned char>(*q))) ++q;
  if (*q == '\0') {
    fuzz::require_failure(o, "empty query");
    return 0;
  }
  fuzz::require_success(o);
  const std::string &chosen = (base_arg == nullptr || *base_arg == '\0') ? default_base() : base;
  fuzz::require(o.text == expected_url(chosen, q), "the URL differs from its expected form", o.text);
  return 0;
}
