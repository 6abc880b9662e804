// Fuzzes qtune_filter_and_sort_tracks_json against a plain model of it.
//
// Input: a flag byte (bit 0: downloaded_only, bit 1: query NULL, bit 2:
// cached list NULL, bit 3: track list NULL), an order byte (order = byte % 8
// - 1, so -1 to 6), then the track list, a NUL byte, the query, a NUL byte,
// and the cached list.
//
// Checked for every input: the call fails exactly when yyjson does not read
// the track list as an array, with "tracks_json must be array"; a result reads
// back as an array; its tracks are object elements of the input (compared in
// their written form), and exactly those the model selects, in the model's
// order; sorting the result again with the same order and cached list gives
// the same text.
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c; }

int ci_strcmp(const char *a, const char *b) {
  for (std::size_t i = 0;; ++i) {
    const unsigned char x = fold(static_cast<unsigned char>(a[i]));
    const unsigned char y = fold(static_cast<unsigned char>(b[i]));
    if (x == 0 || y == 0 || x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
}

bool ci_contains(const char *hay, const std::string &needle) {
  for (std::size_t s = 0; hay[s] != '\0'; ++s) {
    std::size_t k = 0;
    while (k < needle.size() && hay[s + k] != '\0' &&
           fold(static_cast<unsigned char>(hay[s + k])) == fold(static_cast<unsigned char>(needle[k]))) {
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

struct track {
  std::string written;
  const char *title;
  const char *artist;
  double duration;
  std::int64_t pub_ts;
  bool pub_ts_in_range;  // outside int64 the conversion is the library's choice
  bool cached;
  std::size_t idx;
};

const char *str_member(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? yyjson_get_str(v) : "";
}

bool before(const track &a, const track &b, int order) {
  int r = 0;
  switch (order) {
    case 1:
      r = ci_strcmp(a.title, b.title);
      break;
    case 2: {
      static const char none[] = "\x7F\x7F\x7F";
      r = ci_strcmp(*a.artist ? a.artist : none, *b.artist ? b.artist : none);
      if (r == 0) r = ci_strcmp(a.title, b.title);
      break;
    }
    case 3:
      if (a.pub_ts != b.pub_ts) r = a.pub_ts > b.pub_ts ? -1 : 1;
      break;
    case 4:
      if (a.duration < b.duration) r = -1;
      else if (a.duration > b.duration) r = 1;
      break;
    case 5:
      if (a.cached != b.cached) r = a.cached ? -1 : 1;
      break;
    default:
      break;
  }
  if (r != 0) return r < 0;
  return a.idx < b.idx;
}

std::string join(const std::vector<std::string> &parts) {
  std::string s = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? "," : "") + parts[i];
  return s + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const int downloaded_only = flags & 1;
  const int order = static_cast<int>(data[1] % 8) - 1;
  // The input is libFuzzer's: only copies are handed to the library.
  const std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (int i = 0; i < 2; ++i) {
    const std::size_t nul = rest.find('\0', from);
    parts.push_back(rest.substr(from, nul == std::string::npos ? std::string::npos : nul - from));
    from = nul == std::string::npos ? rest.size() : nul + 1;
  }
  parts.push_back(from < rest.size() ? rest.substr(from) : std::string());
  const std::string &tracks = parts[0];
  const std::string &query = parts[1];
  const std::string cached = parts[2].substr(0, parts[2].find('\0'));
  const char *query_arg = (flags & 2) ? nullptr : query.c_str();
  const char *cached_arg = (flags & 4) ? nullptr : cached.c_str();

  if (flags & 8) {
    fuzz::require_failure(fuzz::take(qtune_filter_and_sort_tracks_json(nullptr, query_arg, downloaded_only,
                                                                        cached_arg, order)),
                          "null tracks_json");
    return 0;
  }

  const fuzz::outcome o =
      fuzz::take(qtune_filter_and_sort_tracks_json(tracks.c_str(), query_arg, downloaded_only, cached_arg, order));

  fuzz::doc_ptr in = fuzz::read(tracks.data(), tracks.size());
  yyjson_val *list = in ? yyjson_doc_get_root(in.get()) : nullptr;
  if (!yyjson_is_arr(list)) {
    fuzz::require_failure(o, "tracks_json must be array");
    return 0;
  }
  fuzz::require_success(o);

  // The model: the cached strings, the normalised query, then each element.
  std::set<std::string> cached_urls;
  fuzz::doc_ptr cached_doc;
  if (cached_arg != nullptr && *cached_arg != '\0') cached_doc = fuzz::read(cached.data(), cached.size());
  yyjson_val *cached_root = cached_doc ? yyjson_doc_get_root(cached_doc.get()) : nullptr;
  if (yyjson_is_arr(cached_root)) {
    std::size_t idx, max;
    yyjson_val *v;
    yyjson_arr_foreach(cached_root, idx, max, v) {
      if (yyjson_is_str(v)) cached_urls.insert(yyjson_get_str(v));
    }
  }
  std::string needle;
  if (query_arg != nullptr) {
    const char *q = query_arg;
    while (fuzz::is_ascii_space(static_cast<unsigned char>(*q))) ++q;
    needle.assign(q, std::min<std::size_t>(std::strlen(q), 255));
    while (!needle.empty() && fuzz::is_ascii_space(static_cast<unsigned char>(needle.back()))) needle.pop_back();
  }

  std::multiset<std::string> objects;  // every object element, written
  std::vector<track> selected;
  bool ts_in_range = true;
  std::size_t idx, max;
  yyjson_val *v;
  yyjson_arr_foreach(list, idx, max, v) {
    if (!yyjson_is_obj(v)) continue;
    track t;
    t.written = fuzz::serialise(v);
    objects.insert(t.written);
    t.title = str_member(v, "title");
    t.artist = str_member(v, "artist");
    yyjson_val *d = yyjson_obj_get(v, "duration");
    t.duration = yyjson_is_num(d) ? yyjson_get_num(d) : 0.0;
    yyjson_val *p = yyjson_obj_get(v, "publishTimestamp");
    const double ts = yyjson_is_num(p) ? yyjson_get_num(p) : 0.0;
    t.pub_ts_in_range = ts >= -9223372036854775808.0 && ts < 9223372036854775808.0;
    t.pub_ts = t.pub_ts_in_range ? static_cast<std::int64_t>(ts) : 0;
    const char *url = str_member(v, "streamURL");
    t.cached = *url != '\0' && cached_urls.count(url) != 0;
    t.idx = idx;
    if (downloaded_only && !t.cached) continue;
    if (!needle.empty() && !((*t.title && ci_contains(t.title, needle)) || (*t.artist && ci_contains(t.artist, needle)))) {
      continue;
    }
    ts_in_range = ts_in_range && t.pub_ts_in_range;
    selected.push_back(t);
  }
  std::sort(selected.begin(), selected.end(), [order](const track &a, const track &b) { return before(a, b, order); });
  std::vector<std::string> want;
  for (const track &t : selected) want.push_back(t.written);

  fuzz::doc_ptr out = fuzz::read(o.text.data(), o.text.size());
  yyjson_val *out_root = out ? yyjson_doc_get_root(out.get()) : nullptr;
  fuzz::require(yyjson_is_arr(out_root), "the result does not read back as an array", o.text);
  std::vector<std::string> got;
  yyjson_arr_foreach(out_root, idx, max, v) {
    got.push_back(fuzz::serialise(v));
    fuzz::require(yyjson_is_obj(v) && objects.count(got.back()) != 0, "a result element is no object of the input",
                  got.back());
  }
  fuzz::require(o.text == join(got), "the result is not written without whitespace", o.text);
  if (order == 3 && !ts_in_range) {
    // Time stamps beyond 64 bits: only the selection is checked.
    std::multiset<std::string> a(got.begin(), got.end()), b(want.begin(), want.end());
    fuzz::require(a == b, "the selection differs from the model's", o.text);
  } else {
    fuzz::require(got == want, "the selection or its order differs from the model's",
                  "got " + o.text + "\nwant " + join(want));
  }

  // Sorting the sorted list again changes nothing.
  const fuzz::outcome again = fuzz::take(qtune_filter_and_sort_tracks_json(o.text.c_str(), nullptr, 0, cached_arg, order));
  fuzz::require_success(again);
  fuzz::require(again.text == o.text, "sorting the result again changed it", again.text);
  return 0;
}
