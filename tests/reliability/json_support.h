// Helpers shared by the reliability tests: reading a result back with yyjson,
// comparing elements by their serialised form, and the reduced sizes used
// under valgrind and ThreadSanitizer.
#pragma once

#include "qtune.h"
#include "../support/yyjson_owners.h"

#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reliability {

// QTUNE_TEST_SMALL=1 (set by the valgrind script and for ThreadSanitizer
// runs) shrinks the big inputs and the iteration counts.
inline bool small_mode() {
  const char *v = std::getenv("QTUNE_TEST_SMALL");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

using test_json::doc_ptr;

inline doc_ptr read_json(const std::string &text) {
  return doc_ptr(yyjson_read(text.data(), text.size(), 0));
}

// The value written on its own, without whitespace.
inline std::string serialise(yyjson_val *v) {
  std::size_t len = 0;
  char *s = yyjson_val_write(v, 0, &len);
  if (s == nullptr) return std::string("<unwritable>");
  std::string out(s, len);
  std::free(s);
  return out;
}

inline std::vector<std::string> elements_of(yyjson_val *arr) {
  std::vector<std::string> out;
  std::size_t idx, max;
  yyjson_val *v;
  yyjson_arr_foreach(arr, idx, max, v) { out.push_back(serialise(v)); }
  return out;
}

// The serialised elements of a JSON text whose root is an array; nothing when
// the text does not read back or its root is something else.
inline std::optional<std::vector<std::string>> array_elements(const std::string &text) {
  doc_ptr doc = read_json(text);
  if (!doc || !yyjson_is_arr(yyjson_doc_get_root(doc.get()))) return std::nullopt;
  return elements_of(yyjson_doc_get_root(doc.get()));
}

// Owns a result of the library.
struct result_deleter {
  void operator()(char *p) const { qtune_free(p); }
};
using result_ptr = std::unique_ptr<char, result_deleter>;

// What one call gave: NULL or its text, and the calling thread's last-error
// text right after it.
struct outcome {
  bool null = true;
  std::string text;
  std::string err;
  bool operator==(const outcome &) const = default;
};

// Takes over (and releases) a result of the library.
inline outcome take(char *r) {
  result_ptr owned(r);
  outcome o;
  o.null = r == nullptr;
  if (r != nullptr) o.text = r;
  o.err = qtune_last_error();
  return o;
}

}  // namespace reliability
