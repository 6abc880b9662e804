// Owners of yyjson documents for the tests, the reference and the fuzz
// targets: each releases its document however the scope is left.
#pragma once

#include <yyjson.h>

#include <memory>

namespace test_json {

struct doc_deleter {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_deleter>;

struct mut_doc_deleter {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using mut_doc_ptr = std::unique_ptr<yyjson_mut_doc, mut_doc_deleter>;

}  // namespace test_json
