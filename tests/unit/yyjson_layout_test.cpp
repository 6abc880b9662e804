// The facts of yyjson's value layout that the library relies on to write
// results straight from a read document, checked against the yyjson this test
// runs with. The library takes that path only when the run-time yyjson is the
// one it was built with; so does this test.
#include "../support/yyjson_owners.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace {

const char kDoc[] =
    R"({"a":[1,-2,3.5,18446744073709551615,-9223372036854775808,1e300,-0.0],"b":{"c":{},"d":[],"e":[[["x"]]]},)"
    R"("s":"esc\"aped\n\u0000\u00e9\ud83c\udfb5","t":true,"f":false,"n":null,"a":"dup"})";

using test_json::doc_ptr;

std::string write(const yyjson_val *v) {
  std::size_t len = 0;
  char *s = yyjson_val_write_opts(v, 0, nullptr, &len, nullptr);
  std::string out = s != nullptr ? std::string(s, len) : "<null>";
  std::free(s);
  return out;
}

// Visits v's subtree through the public API, in document order.
void visit(yyjson_val *v, std::vector<yyjson_val *> *order) {
  order->push_back(v);
  std::size_t idx, max;
  if (yyjson_is_arr(v)) {
    yyjson_val *e;
    yyjson_arr_foreach(v, idx, max, e) { visit(e, order); }
  } else if (yyjson_is_obj(v)) {
    yyjson_val *k, *e;
    yyjson_obj_foreach(v, idx, max, k, e) {
      order->push_back(k);
      visit(e, order);
    }
  }
}

class ValueLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (yyjson_version() != YYJSON_VERSION_HEX) {
      GTEST_SKIP() << "run-time yyjson " << yyjson_version() << " is not the one built against ("
                   << YYJSON_VERSION_HEX << "): the library writes through the public API only";
    }
  }
};

TEST_F(ValueLayout, ValuesAreOneArrayInDocumentOrder) {
  doc_ptr doc(yyjson_read(kDoc, sizeof kDoc - 1, 0));
  ASSERT_TRUE(doc);
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  const std::size_t count = yyjson_doc_get_val_count(doc.get());
  std::vector<yyjson_val *> order;
  visit(root, &order);
  ASSERT_EQ(order.size(), count);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(order[i], root + i) << "value " << i;

  // Each subtree ends where unsafe_yyjson_get_next() says, and strings point
  // outside the value array.
  for (std::size_t i = 0; i < count; ++i) {
    yyjson_val *v = root + i;
    std::vector<yyjson_val *> sub;
    visit(v, &sub);
    EXPECT_EQ(unsafe_yyjson_get_next(v), v + sub.size()) << "value " << i;
    if (yyjson_is_str(v)) {
      const char *s = yyjson_get_str(v);
      const bool inside = s >= reinterpret_cast<const char *>(root) &&
                          s < reinterpret_cast<const char *>(root + count);
      EXPECT_FALSE(inside) << "string of value " << i << " lies in the value array";
    }
  }
}

TEST_F(ValueLayout, CopiedRunsWriteAsTheirOriginals) {
  doc_ptr doc(yyjson_read(kDoc, sizeof kDoc - 1, 0));
  ASSERT_TRUE(doc);
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  yyjson_val *a = yyjson_obj_get(root, "a");
  yyjson_val *b = yyjson_obj_get(root, "b");
  yyjson_val *s = yyjson_obj_get(root, "s");
  ASSERT_TRUE(a && b && s);

  // A root made here, then whole copies of three subtrees in another order.
  std::vector<yyjson_val> out(1);
  for (yyjson_val *v : {b, s, a}) out.insert(out.end(), v, unsafe_yyjson_get_next(v));
  unsafe_yyjson_set_arr(out.data(), 3);
  out[0].uni.ofs = out.size() * sizeof(yyjson_val);
  std::string want = "[";
  want += write(b);
  want += ',';
  want += write(s);
  want += ',';
  want += write(a);
  want += ']';
  EXPECT_EQ(write(out.data()), want);

  // An object of keys and counts made here, around a copied run.
  static const char kKey[] = "count";
  std::vector<yyjson_val> obj(3);
  unsafe_yyjson_set_obj(obj.data(), 2);
  unsafe_yyjson_set_strn(&obj[1], kKey, sizeof kKey - 1);
  unsafe_yyjson_set_str_noesc(&obj[1], true);
  unsafe_yyjson_set_uint(&obj[2], 7);
  unsafe_yyjson_set_strn(&obj.emplace_back(), "list", 4);
  obj.insert(obj.end(), b, unsafe_yyjson_get_next(b));
  obj[0].uni.ofs = obj.size() * sizeof(yyjson_val);
  std::string want_obj = R"({"count":7,"list":)";
  want_obj += write(b);
  want_obj += '}';
  EXPECT_EQ(write(obj.data()), want_obj);
}

// The reader allocates its value array and its copy of the text through the
// allocator it is given; the document's values end inside the first block and
// its strings lie in the second.
struct block_log {
  std::vector<std::pair<void *, std::size_t>> blocks;
  static void *on_malloc(void *ctx, std::size_t n) {
    void *p = std::malloc(n);
    static_cast<block_log *>(ctx)->blocks.emplace_back(p, n);
    return p;
  }
  static void *on_realloc(void *ctx, void *ptr, std::size_t, std::size_t n) {
    void *p = std::realloc(ptr, n);
    for (auto &b : static_cast<block_log *>(ctx)->blocks) {
      if (b.first == ptr) b = {p, n};
    }
    return p;
  }
  static void on_free(void *, void *ptr) { std::free(ptr); }
};

TEST_F(ValueLayout, ValuesLieInABlockOfTheGivenAllocator) {
  // Minified, pretty, and dense enough that the reader must grow its block.
  std::string dense = "[";
  for (int i = 0; i < 5000; ++i) dense += i ? ",1" : "1";
  dense += "]";
  for (const std::string &text : {std::string(kDoc), std::string("{\n    \"a\": [\n        1,\n        2\n    ]\n}"),
                                  dense, std::string("7")}) {
    block_log log;
    const yyjson_alc alc{block_log::on_malloc, block_log::on_realloc, block_log::on_free, &log};
    doc_ptr doc(yyjson_read_opts(const_cast<char *>(text.data()), text.size(), 0, &alc, nullptr));
    ASSERT_TRUE(doc) << text.substr(0, 40);
    const char *first = reinterpret_cast<const char *>(yyjson_doc_get_root(doc.get()));
    const char *end = reinterpret_cast<const char *>(yyjson_doc_get_root(doc.get()) + yyjson_doc_get_val_count(doc.get()));
    auto in_a_block = [&log](const char *from, const char *to) {
      for (const auto &[ptr, size] : log.blocks) {
        const char *base = static_cast<const char *>(ptr);
        if (base <= from && to <= base + size) return true;
      }
      return false;
    };
    EXPECT_TRUE(in_a_block(first, end)) << text.substr(0, 40);
    // Every string lies, with its NUL, in the block of the copy of the text.
    const char *pool = doc->str_pool;
    ASSERT_NE(pool, nullptr);
    for (yyjson_val *v = yyjson_doc_get_root(doc.get()); reinterpret_cast<const char *>(v) < end; ++v) {
      if (!yyjson_is_str(v)) continue;
      const char *s = yyjson_get_str(v);
      EXPECT_TRUE(in_a_block(s, s + yyjson_get_len(v) + 1)) << text.substr(0, 40);
      EXPECT_TRUE(in_a_block(pool, s + yyjson_get_len(v) + 1) && pool <= s) << text.substr(0, 40);
    }
  }
}

}  // namespace
