// Shared by the fuzz targets: aborting checks and yyjson helpers.
#pragma once

#include "qtune.h"
#include "../tests/support/yyjson_owners.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace fuzz {

// Prints what went wrong and aborts, which libFuzzer reports as a crash and
// saves the input.
[[noreturn]] inline void fail(const char *what, const std::string &detail = std::string()) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %.2000s\n", detail.c_str());
  std::abort();
}

inline void require(bool ok, const char *what, const std::string &detail = std::string()) {
  if (!ok) fail(what, detail);
}

using test_json::doc_ptr;
using test_json::mut_doc_ptr;

inline doc_ptr read(const char *text, std::size_t len) {
  return doc_ptr(yyjson_read(text, len, 0));
}

inline std::string serialise(yyjson_val *v) {
  std::size_t len = 0;
  char *s = yyjson_val_write(v, 0, &len);
  if (s == nullptr) fail("yyjson could not write a value it read");
  std::string out(s, len);
  std::free(s);
  return out;
}

// A result of the library, with the thread's last-error text right after it.
struct outcome {
  bool null = true;
  std::string text;
  std::string err;
};

inline outcome take(char *r) {
  outcome o;
  o.null = r == nullptr;
  if (r != nullptr) o.text = r;
  o.err = qtune_last_error();
  qtune_free(r);
  return o;
}

// A failed call must leave exactly `message`; an empty text would mean memory
// ran out, which cannot happen while fuzzing.
inline void require_failure(const outcome &o, const char *message) {
  require(o.null, "a call that must fail returned a result", o.text);
  require(o.err == message, "a failed call left the wrong message", "got '" + o.err + "', want '" + message + "'");
}

inline void require_success(const outcome &o) {
  require(!o.null, "a call that must succeed failed", "last error '" + o.err + "'");
  require(o.err.empty(), "a successful call left a message", o.err);
}

inline bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace fuzz
