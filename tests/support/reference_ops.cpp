/*
 * Plain models of the track filter and the search-result normaliser, which give JSON text, or
 * nullopt when the main input is null, not JSON or of the wrong root type. Both parse the input,
 * pick out values and deep-copy them into a new document that write_json turns into text. filter
 * works on track records that point into the parsed input, so the parsed documents must live until
 * the output has been built.
 */
#include "reference_ops.h"

#include "yyjson_owners.h"

#include <yyjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace reference {
namespace {

using test_json::doc_ptr;
using test_json::mut_doc_ptr;

// Exactly len bytes, strict JSON; the reader works on its own copy.
doc_ptr read_json(const char *text, std::size_t len) {
  return doc_ptr(yyjson_read_opts(const_cast<char *>(text), len, 0, nullptr, nullptr));
}

// The document written with the default options.
std::optional<std::string> write_json(const yyjson_mut_doc *doc) {
  std::size_t len = 0;
  char *text = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
  if (text == nullptr) return std::nullopt;
  std::string out(text, len);
  // Without an allocator of its own yyjson uses malloc, so free is the matching release.
  std::free(text);
  return out;
}

// Space, and tab through carriage return. Bytes from 0x80 up, as in UTF-8 sequences, do not count.
bool is_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

// Only ASCII letters change: 'A' (0x41) becomes 'a' (0x61), while an accented capital in UTF-8
// keeps its bytes.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c; }

// Without leading ASCII whitespace, cut to 255 bytes, then without trailing
// whitespace, folded.
std::string folded_query(const char *query) {
  std::string q;
  if (query == nullptr) return q;
  const auto *p = reinterpret_cast<const unsigned char *>(query);
  while (is_space(*p)) ++p;
  // The limit counts bytes after the leading whitespace: three spaces and 300 letters give the
  // first 255 letters.
  for (; *p != '\0' && q.size() < 255; ++p) q += static_cast<char>(fold(*p));
  while (!q.empty() && is_space(static_cast<unsigned char>(q.back()))) q.pop_back();
  return q;
}

// The folded needle at some position of the NUL-terminated haystack.
bool occurs_in(const std::string &needle, const char *haystack) {
  const std::size_t n = std::strlen(haystack);
  // Written as a sum because n - needle.size() would wrap around for a needle longer than the
  // haystack. With 5 against 3 bytes the loop does not run.
  for (std::size_t i = 0; i + needle.size() <= n; ++i) {
    std::size_t k = 0;
    while (k < needle.size() && fold(static_cast<unsigned char>(haystack[i + k])) ==
                                    static_cast<unsigned char>(needle[k])) {
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

// NUL-terminated texts, ASCII case ignored, unsigned bytes.
int ci_compare(const char *a, const char *b) {
  const auto *pa = reinterpret_cast<const unsigned char *>(a);
  const auto *pb = reinterpret_cast<const unsigned char *>(b);
  for (;; ++pa, ++pb) {
    const unsigned char ca = fold(*pa), cb = fold(*pb);
    // Stopping at either terminator keeps both pointers within their texts. "ab" against "abc"
    // gives 0 - 'c', which is negative, so the shorter text comes first.
    if (ca == 0 || cb == 0 || ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
  }
}

std::int64_t to_time_stamp(double d) {
  // Only NaN differs from itself.
  if (!(d == d)) return 0;
  // The bound is 2^63, which a double holds exactly, unlike INT64_MAX. Converting a value outside
  // the range would be undefined, so it is clamped first; -2^63 itself fits, hence the strict
  // comparison on the next line.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

// The first member with the key, of the wanted kind; "" or 0 otherwise.
const char *text_member(yyjson_val *obj, const char *key) {
  // A missing key or a null obj gives null, which is no string. A first member of the wrong kind
  // is not passed over: {"title":1,"title":"x"} gives "".
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? yyjson_get_str(v) : "";
}
double number_member(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_num(v) ? yyjson_get_num(v) : 0;
}

// What filter needs of one track. The pointers lead into the parsed document and own nothing.
struct track {
  yyjson_val *val;
  const char *title;
  const char *artist;
  double duration;
  std::int64_t pub_ts;
  bool cached;
  std::size_t index;
};

// An empty artist is compared as three 0x7F bytes, which puts it after names that start with an
// ASCII letter or digit. A name starting with a byte from 0x80 up still comes later.
const char *artist_as_compared(const track &t) { return *t.artist != '\0' ? t.artist : "\x7F\x7F\x7F"; }

// Strict orders; the input position decides between equal tracks.
bool before(const track &a, const track &b, int sort_order) {
  switch (sort_order) {
    case 1:
      if (const int r = ci_compare(a.title, b.title); r != 0) return r < 0;
      break;
    case 2:
      if (const int r = ci_compare(artist_as_compared(a), artist_as_compared(b)); r != 0) return r < 0;
      if (const int r = ci_compare(a.title, b.title); r != 0) return r < 0;
      break;
    case 3:
      // Larger time stamps come first, so the newest track leads.
      if (a.pub_ts != b.pub_ts) return a.pub_ts > b.pub_ts;
      break;
    case 4:
      if (a.duration < b.duration) return true;
      if (a.duration > b.duration) return false;
      break;
    case 5:
      if (a.cached != b.cached) return a.cached;
      break;
    default:
      break;
  }
  // Reached on a tie and for any sort order outside 1 to 5, which therefore keeps the input order.
  // As no two tracks share an index, the order is total.
  return a.index < b.index;
}

}  // namespace

std::optional<std::string> filter(const char *tracks_json, const char *query, int downloaded_only,
                                  const char *cached_urls_json, int sort_order) {
  if (tracks_json == nullptr) return std::nullopt;
  const doc_ptr tracks = read_json(tracks_json, std::strlen(tracks_json));
  yyjson_val *list = tracks ? yyjson_doc_get_root(tracks.get()) : nullptr;
  // Also catches text that failed to parse, since list is null then.
  if (!yyjson_is_arr(list)) return std::nullopt;

  // Not JSON, or not an array: nothing is cached. Empty URLs never are.
  std::vector<const char *> cached_urls;
  // Declared outside the block because cached_urls points into this document and is searched until
  // the last track has been selected.
  doc_ptr cached;
  if (cached_urls_json != nullptr && *cached_urls_json != '\0') {
    cached = read_json(cached_urls_json, std::strlen(cached_urls_json));
    yyjson_val *root = cached ? yyjson_doc_get_root(cached.get()) : nullptr;
    std::size_t idx, max;
    yyjson_val *v;
    // A null root or one that is not an array gives no iterations, so neither needs a check of its
    // own.
    yyjson_arr_foreach(root, idx, max, v) {
      if (yyjson_is_str(v)) cached_urls.push_back(yyjson_get_str(v));
    }
  }
  auto is_cached = [&cached_urls](const char *url) {
    if (*url == '\0') return false;
    for (const char *c : cached_urls) {
      // Exact and case-sensitive, unlike the search in titles and artists.
      if (std::strcmp(c, url) == 0) return true;
    }
    return false;
  };

  const std::string needle = folded_query(query);
  std::vector<track> selected;
  std::size_t idx, max;
  yyjson_val *v;
  yyjson_arr_foreach(list, idx, max, v) {
    if (!yyjson_is_obj(v)) continue;
    track t{v,
            text_member(v, "title"),
            text_member(v, "artist"),
            number_member(v, "duration"),
            to_time_stamp(number_member(v, "publishTimestamp")),
            is_cached(text_member(v, "streamURL")),
            idx};
    if (downloaded_only != 0 && !t.cached) continue;
    // Title or artist may match. An empty needle, from a null or blank query, keeps every track.
    if (!needle.empty() && !occurs_in(needle, t.title) && !occurs_in(needle, t.artist)) continue;
    selected.push_back(t);
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [sort_order](const track &a, const track &b) { return before(a, b, sort_order); });

  const mut_doc_ptr out(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *arr = yyjson_mut_arr(out.get());
  yyjson_mut_doc_set_root(out.get(), arr);
  // Copies whole tracks, including members the filter never reads. When nothing was selected the
  // result is "[]", not nullopt.
  for (const track &t : selected) yyjson_mut_arr_append(arr, yyjson_val_mut_copy(out.get(), t.val));
  return write_json(out.get());
}

std::optional<std::string> normalize(const char *raw_json, std::size_t len) {
  if (raw_json == nullptr) return std::nullopt;
  // A length of 0 means up to the terminating NUL; with any other length no terminator is needed.
  const doc_ptr in = read_json(raw_json, len != 0 ? len : std::strlen(raw_json));
  yyjson_val *response = in ? yyjson_doc_get_root(in.get()) : nullptr;
  if (!yyjson_is_obj(response)) return std::nullopt;

  yyjson_val *cat = yyjson_obj_get(response, "catalogue");
  // The order decides the output: the first source fills local, then albums come before artists in
  // catalogue. Tracks [1,2], albums [3] and artists [4] give local [1,2] and catalogue [3,4].
  // Without a catalogue object the last two are null and add nothing.
  yyjson_val *sources[] = {yyjson_obj_get(response, "tracks"), yyjson_obj_get(cat, "albums"),
                           yyjson_obj_get(cat, "artists")};

  const mut_doc_ptr out(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc *doc = out.get();
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_val *local = yyjson_mut_arr(doc);
  yyjson_mut_val *catalogue = yyjson_mut_arr(doc);
  for (int i = 0; i < 3; ++i) {
    yyjson_mut_val *dest = i == 0 ? local : catalogue;
    std::size_t idx, max;
    yyjson_val *v;
    yyjson_arr_foreach(sources[i], idx, max, v) { yyjson_mut_arr_append(dest, yyjson_val_mut_copy(doc, v)); }
  }
  // Members are written in the order they are added, so the counts lead. They must be taken after
  // the loop has filled both arrays.
  yyjson_mut_obj_add_uint(doc, root, "localCount", yyjson_mut_arr_size(local));
  yyjson_mut_obj_add_uint(doc, root, "catalogueCount", yyjson_mut_arr_size(catalogue));
  yyjson_mut_obj_add_val(doc, root, "local", local);
  yyjson_mut_obj_add_val(doc, root, "catalogue", catalogue);
  return write_json(doc);
}

}  // namespace reference
