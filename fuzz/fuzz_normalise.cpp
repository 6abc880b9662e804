// Fuzzes qtune_normalize_unified_results_json against a model built with
// yyjson.
//
// The whole input is the response text. It is passed with its exact length,
// with shorter lengths that cut it (half, all but the last byte), each from a
// heap block of exactly that many bytes with no NUL after it, and with length
// 0 from a NUL-terminated copy. For each: the call fails exactly when yyjson
// does not read those bytes as an object, with "invalid search json";
// otherwise the result is the model's text, its counts equal its array
// lengths, and its members come in the order localCount, catalogueCount,
// local, catalogue.
#include "fuzz_support.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

void append_elements(yyjson_mut_doc *doc, yyjson_mut_val *to, yyjson_val *from) {
  if (!yyjson_is_arr(from)) return;
  std::size_t idx, max;
  yyjson_val *v;
  yyjson_arr_foreach(from, idx, max, v) {
    fuzz::require(yyjson_mut_arr_append(to, yyjson_val_mut_copy(doc, v)), "the model ran out of memory");
  }
}

// What the library must return for a response that reads as an object.
std::string model(yyjson_val *root) {
  fuzz::mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *obj = yyjson_mut_obj(doc.get());
  yyjson_mut_val *local = yyjson_mut_arr(doc.get());
  yyjson_mut_val *catalogue = yyjson_mut_arr(doc.get());
  yyjson_mut_doc_set_root(doc.get(), obj);
  append_elements(doc.get(), local, yyjson_obj_get(root, "tracks"));
  yyjson_val *cat = yyjson_obj_get(root, "catalogue");
  if (yyjson_is_obj(cat)) {
    append_elements(doc.get(), catalogue, yyjson_obj_get(cat, "albums"));
    append_elements(doc.get(), catalogue, yyjson_obj_get(cat, "artists"));
  }
  yyjson_mut_obj_add_uint(doc.get(), obj, "localCount", yyjson_mut_arr_size(local));
  yyjson_mut_obj_add_uint(doc.get(), obj, "catalogueCount", yyjson_mut_arr_size(catalogue));
  yyjson_mut_obj_add_val(doc.get(), obj, "local", local);
  yyjson_mut_obj_add_val(doc.get(), obj, "catalogue", catalogue);
  char *s = yyjson_mut_write(doc.get(), 0, nullptr);
  fuzz::require(s != nullptr, "the model could not be written");
  std::string out(s);
  std::free(s);
  return out;
}

void check_shape(const std::string &text) {
  fuzz::doc_ptr doc = fuzz::read(text.data(), text.size());
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  fuzz::require(yyjson_is_obj(root) && yyjson_obj_size(root) == 4, "the result is not an object of four members", text);
  static const char *const keys[] = {"localCount", "catalogueCount", "local", "catalogue"};
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  yyjson_val *vals[4];
  for (int i = 0; i < 4; ++i) {
    yyjson_val *key = yyjson_obj_iter_next(&it);
    fuzz::require(std::strcmp(yyjson_get_str(key), keys[i]) == 0, "the result's members are out of order", text);
    vals[i] = yyjson_obj_iter_get_val(key);
  }
  fuzz::require(yyjson_is_uint(vals[0]) && yyjson_is_arr(vals[2]) && yyjson_get_uint(vals[0]) == yyjson_arr_size(vals[2]),
                "localCount differs from the length of local", text);
  fuzz::require(yyjson_is_uint(vals[1]) && yyjson_is_arr(vals[3]) && yyjson_get_uint(vals[1]) == yyjson_arr_size(vals[3]),
                "catalogueCount differs from the length of catalogue", text);
}

// Runs the library on exactly `len` bytes of `block` (len 0: up to its NUL)
// and checks the outcome against the model of those bytes.
void check(const char *block, std::size_t len) {
  const fuzz::outcome o = fuzz::take(qtune_normalize_unified_results_json(block, len));
  const std::size_t read_len = len != 0 ? len : std::strlen(block);
  fuzz::doc_ptr in = fuzz::read(block, read_len);
  yyjson_val *root = in ? yyjson_doc_get_root(in.get()) : nullptr;
  if (!yyjson_is_obj(root)) {
    fuzz::require_failure(o, "invalid search json");
    return;
  }
  fuzz::require_success(o);
  const std::string want = model(root);
  fuzz::require(o.text == want, "the result differs from the model's", "got  " + o.text + "\nwant " + want);
  check_shape(o.text);
}

// A heap block holding exactly the first len bytes of the input.
void check_exact(const std::uint8_t *data, std::size_t len) {
  if (len == 0) return;
  std::unique_ptr<char[]> block(new char[len]);
  std::memcpy(block.get(), data, len);
  check(block.get(), len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The input is libFuzzer's: only copies are handed to the library.
  check_exact(data, size);
  if (size > 1) {
    check_exact(data, size / 2);
    check_exact(data, size - 1);
  }
  const std::string terminated(reinterpret_cast<const char *>(data), size);
  check(terminated.c_str(), 0);
  return 0;
}
