// The qtune library: search URLs, track filtering and sorting, unified results.
//
// A C++ core behind the C interface of qtune.h. Every exported function is a
// short noexcept door at the end of this file. The code needs nothing of the
// C++ runtime: no exceptions, no RTTI, no operator new; heap blocks come from
// malloc and yyjson's default allocator and are held by unique_ptr owners, so
// every path out of a call releases everything but its result.
//
// Sections, in reading order: error channel; owners and byte helpers; JSON
// input; search URL; sort records and orders; cached-URL lookup; track filter;
// unified results; self-test; exported functions.

#include "qtune.h"

#include <yyjson.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

static_assert(YYJSON_VERSION_HEX >= 0x000C00, "yyjson 0.12 or later is required (package libyyjson-dev)");

#ifndef QTUNE_DEFAULT_HUB_BASE
#error "QTUNE_DEFAULT_HUB_BASE must be defined by the build"
#endif

namespace {

// ===========================================================================
// Error channel
// ===========================================================================

// Each thread's last-error text. Zero-filled when the thread first touches it,
// so a thread that has made no call reads "".
thread_local char g_last_err[256];

// The messages. The longest has 25 characters, so each fits g_last_err whole.
constexpr char k_err_null_query[] = "null query";
constexpr char k_err_empty_query[] = "empty query";
constexpr char k_err_null_tracks[] = "null tracks_json";
constexpr char k_err_tracks_not_array[] = "tracks_json must be array";
constexpr char k_err_null_json[] = "null json";
constexpr char k_err_invalid_search_json[] = "invalid search json";

void set_err(const char *msg) {
  std::size_t n = std::strlen(msg);
  if (n >= sizeof g_last_err) n = sizeof g_last_err - 1;
  std::memcpy(g_last_err, msg, n);
  g_last_err[n] = '\0';
}

// ===========================================================================
// Owners and byte helpers
// ===========================================================================

struct heap_deleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using heap_ptr = std::unique_ptr<T, heap_deleter>;

struct doc_deleter {
  void operator()(yyjson_doc *d) const noexcept { yyjson_doc_free(d); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_deleter>;

struct mut_doc_deleter {
  void operator()(yyjson_mut_doc *d) const noexcept { yyjson_mut_doc_free(d); }
};
using mut_doc_ptr = std::unique_ptr<yyjson_mut_doc, mut_doc_deleter>;

// ASCII whitespace: space and 0x09-0x0D, nothing else.
constexpr bool is_ascii_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

// ASCII case folding: only A-Z change; bytes from 0x80 up stay as they are.
constexpr unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c;
}

const char *skip_ascii_space(const char *s) {
  while (is_ascii_space(static_cast<unsigned char>(*s))) ++s;
  return s;
}

// Writes the document out with the default options; NULL when the document,
// its root or the text could not be made.
char *write_json(const yyjson_mut_doc *doc) {
  return doc != nullptr ? yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr) : nullptr;
}

// What deep copies of some read values take in a mutable document, so that its
// pools can be sized once instead of growing chunk by chunk. The values of one
// read subtree are contiguous, so measuring is one sequential scan.
struct copy_size {
  std::size_t vals = 0;
  std::size_t str_bytes = 0;

  void add(yyjson_val *v) {
    yyjson_val *end = unsafe_yyjson_get_next(v);
    for (yyjson_val *p = v; p < end; ++p) {
      ++vals;
      if (unsafe_yyjson_get_type(p) == YYJSON_TYPE_STR) str_bytes += unsafe_yyjson_get_len(p) + 1;
    }
  }

  void add_elements(yyjson_val *arr) {
    if (!yyjson_is_arr(arr)) return;
    std::size_t idx, max;
    yyjson_val *v;
    yyjson_arr_foreach(arr, idx, max, v) { add(v); }
  }

  // Only a size hint for the next pool chunk: nothing is allocated here.
  void reserve_in(yyjson_mut_doc *doc, std::size_t extra_vals) const {
    yyjson_mut_doc_set_val_pool_size(doc, vals + extra_vals);
    if (str_bytes != 0) yyjson_mut_doc_set_str_pool_size(doc, str_bytes);
  }
};

// ===========================================================================
// JSON input
// ===========================================================================

// A parsed input, or why there is none: text that is not JSON is the caller's
// fault, a reader that ran out of memory is exhaustion and must not be
// reported as bad input.
struct parsed_json {
  doc_ptr doc;
  bool out_of_memory = false;
};

// Reads exactly len bytes as strict JSON. Without the in-situ flag the reader
// works on a private copy, so the caller's text is never written.
parsed_json read_json(const char *text, std::size_t len) {
  yyjson_read_err err{};
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text), len, 0, nullptr, &err);
  parsed_json r;
  r.doc.reset(doc);
  r.out_of_memory = doc == nullptr && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION;
  return r;
}

// ===========================================================================
// Search URL
// ===========================================================================

constexpr char k_default_hub_base[] = QTUNE_DEFAULT_HUB_BASE;
constexpr char k_search_path[] = "/search/api?q=";
constexpr char k_search_suffix[] = "&format=json";
constexpr char hex[] = "0123456789ABCDEF";

constexpr bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes the NUL-terminated text s into a new buffer and stores the
// encoded length in *out_len; NULL when memory runs out or 3 x length + 1 does
// not fit a size.
heap_ptr<char> url_encode(const char *s, std::size_t *out_len) {
  const std::size_t n = std::strlen(s);
  if (n > (SIZE_MAX - 1) / 3) return nullptr;
  heap_ptr<char> out(static_cast<char *>(std::malloc(3 * n + 1)));
  if (!out) return nullptr;
  char *o = out.get();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_unreserved(c)) {
      *o++ = static_cast<char>(c);
    } else {
      *o++ = '%';
      *o++ = hex[c >> 4];
      *o++ = hex[c & 0x0F];
    }
  }
  *o = '\0';
  *out_len = static_cast<std::size_t>(o - out.get());
  return out;
}

// The URL "<base without trailing slashes>/search/api?q=<encoded>&format=json".
// Assembled by length rather than through a "%.*s" precision, so a base of any
// length works. NULL (last error untouched) when memory runs out.
char *build_search_url(const char *hub_base, const char *query) {
  const char *base = (hub_base != nullptr && *hub_base != '\0') ? hub_base : k_default_hub_base;
  std::size_t base_len = std::strlen(base);
  while (base_len > 0 && base[base_len - 1] == '/') --base_len;

  std::size_t enc_len = 0;
  heap_ptr<char> encoded = url_encode(query, &enc_len);
  if (!encoded) return nullptr;

  constexpr std::size_t fixed_len = sizeof k_search_path - 1 + sizeof k_search_suffix - 1;
  if (enc_len > SIZE_MAX - fixed_len - 1 || base_len > SIZE_MAX - fixed_len - 1 - enc_len) return nullptr;
  const std::size_t total = base_len + enc_len + fixed_len;
  heap_ptr<char> url(static_cast<char *>(std::malloc(total + 1)));
  if (!url) return nullptr;

  char *o = url.get();
  auto put = [&o](const char *p, std::size_t n) {
    std::memcpy(o, p, n);
    o += n;
  };
  put(base, base_len);
  put(k_search_path, sizeof k_search_path - 1);
  put(encoded.get(), enc_len);
  put(k_search_suffix, sizeof k_search_suffix - 1);
  *o = '\0';
  return url.release();
}

// ===========================================================================
// Sort records and orders
// ===========================================================================

// One selected track. The texts and val point into the parsed track list and
// live as long as it does.
struct sort_entry_t {
  yyjson_val *val;      // the track object, copied to the output
  const char *title;    // "" when missing; never NULL
  const char *artist;   // "" when missing; never NULL
  double duration;      // 0 when missing
  std::int64_t pub_ts;  // 0 when missing
  int is_cached;        // 1 when the stream is available offline
  std::size_t orig_idx; // position in the input array
  // The first sixteen folded bytes of title and artist (the artist as
  // compared, stand-in included), so that most comparisons of a sort by text
  // never leave the table. Set only for those sorts.
  struct text_key {
    std::uint64_t head;  // bytes 0-7, big-endian, zero after the NUL
    std::uint64_t tail;  // bytes 8-15, likewise
  };
  text_key title_key;
  text_key artist_key;
};

// Compares ignoring ASCII case, on unsigned bytes; NULL counts as "".
int ci_strcmp(const char *a, const char *b) {
  const auto *pa = reinterpret_cast<const unsigned char *>(a != nullptr ? a : "");
  const auto *pb = reinterpret_cast<const unsigned char *>(b != nullptr ? b : "");
  for (;; ++pa, ++pb) {
    const unsigned char ca = fold(*pa), cb = fold(*pb);
    if (ca == 0 || cb == 0 || ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
  }
}

// Ends every comparator, so none returns 0 and equal tracks keep input order.
inline int tie_break(const sort_entry_t *a, const sort_entry_t *b) {
  return a->orig_idx < b->orig_idx ? -1 : 1;
}

// The key of a text: two keys compare as ci_strcmp compares the first
// sixteen bytes of their texts.
sort_entry_t::text_key make_text_key(const char *s) {
  std::uint64_t words[2] = {0, 0};
  bool ended = false;
  for (int i = 0; i < 16; ++i) {
    const unsigned char c = ended ? 0 : fold(static_cast<unsigned char>(s[i]));
    ended = c == 0;
    words[i / 8] = (words[i / 8] << 8) | c;
  }
  return {words[0], words[1]};
}

// ci_strcmp of two texts whose keys are known: equal key words that end in a
// NUL mean equal texts; the texts themselves are read only past byte 15.
inline int ci_strcmp_keyed(const sort_entry_t::text_key &ka, const char *a,
                           const sort_entry_t::text_key &kb, const char *b) {
  if (ka.head != kb.head) return ka.head < kb.head ? -1 : 1;
  if ((ka.head & 0xFF) == 0) return 0;
  if (ka.tail != kb.tail) return ka.tail < kb.tail ? -1 : 1;
  if ((ka.tail & 0xFF) == 0) return 0;
  return ci_strcmp(a + 16, b + 16);
}

// Three DEL bytes sort above every printable ASCII byte and below every byte
// from 0x80 up: tracks without artist come after ASCII artists and before
// artists that start with a non-ASCII letter.
constexpr char k_no_artist[] = "\x7F\x7F\x7F";

inline const char *artist_as_compared(const sort_entry_t *e) {
  return *e->artist != '\0' ? e->artist : k_no_artist;
}

int cmp_title_asc(const sort_entry_t *a, const sort_entry_t *b) {
  const int r = ci_strcmp_keyed(a->title_key, a->title, b->title_key, b->title);
  return r != 0 ? r : tie_break(a, b);
}

int cmp_artist_asc(const sort_entry_t *a, const sort_entry_t *b) {
  int r = ci_strcmp_keyed(a->artist_key, artist_as_compared(a), b->artist_key, artist_as_compared(b));
  if (r != 0) return r;
  r = ci_strcmp_keyed(a->title_key, a->title, b->title_key, b->title);
  return r != 0 ? r : tie_break(a, b);
}

int cmp_newest_first(const sort_entry_t *a, const sort_entry_t *b) {
  if (a->pub_ts != b->pub_ts) return a->pub_ts > b->pub_ts ? -1 : 1;
  return tie_break(a, b);
}

int cmp_shortest_first(const sort_entry_t *a, const sort_entry_t *b) {
  if (a->duration < b->duration) return -1;
  if (a->duration > b->duration) return 1;
  return tie_break(a, b);
}

int cmp_downloaded_first(const sort_entry_t *a, const sort_entry_t *b) {
  if (a->is_cached != b->is_cached) return a->is_cached != 0 ? -1 : 1;
  return tie_break(a, b);
}

using comparator_fn = int (*)(const sort_entry_t *, const sort_entry_t *);

// The one map from order codes to orders. A code outside the table, or one
// without comparator, keeps input order.
constexpr comparator_fn k_comparators[] = {
    nullptr,               // 0: input order
    cmp_title_asc,         // 1
    cmp_artist_asc,        // 2
    cmp_newest_first,      // 3
    cmp_shortest_first,    // 4
    cmp_downloaded_first,  // 5
};
constexpr std::size_t k_order_count = std::size(k_comparators);

// Every comparator is a strict total order over distinct records, so any
// correct sort gives the same result. std::sort with the comparator known at
// compile time lets the compiler inline it; the sorters are derived from the
// table, which stays the one place that maps codes to orders.
using sorter_fn = void (*)(sort_entry_t *, std::size_t);

template <std::size_t Code>
void sort_by(sort_entry_t *table, std::size_t count) {
  constexpr comparator_fn cmp = k_comparators[Code];
  if constexpr (cmp != nullptr) {
    std::sort(table, table + count,
              [](const sort_entry_t &a, const sort_entry_t &b) { return cmp(&a, &b) < 0; });
  } else {
    (void)table;
    (void)count;
  }
}

template <std::size_t... Codes>
constexpr auto make_sorters(std::index_sequence<Codes...>) {
  return std::to_array<sorter_fn>({sort_by<Codes>...});
}
constexpr auto k_sorters = make_sorters(std::make_index_sequence<k_order_count>{});

// True for the orders that compare texts, whose records carry text keys.
bool sorts_by_text(int sort_order) {
  if (sort_order < 0 || static_cast<unsigned>(sort_order) >= k_order_count) return false;
  return k_comparators[sort_order] == cmp_title_asc || k_comparators[sort_order] == cmp_artist_asc;
}

// Set while the record is made, when its texts are still in the cache.
void set_text_keys(sort_entry_t *e) {
  e->title_key = make_text_key(e->title);
  e->artist_key = make_text_key(artist_as_compared(e));
}

void sort_records(sort_entry_t *table, std::size_t count, int sort_order) {
  if (count < 2 || sort_order < 0 || static_cast<unsigned>(sort_order) >= k_order_count) return;
  k_sorters[static_cast<std::size_t>(sort_order)](table, count);
}

// ===========================================================================
// Cached-URL lookup
// ===========================================================================

// The cached list's string elements, as an open-addressing hash table over
// their NUL-terminated texts, built once per call. It answers exactly what a
// walk of the array comparing NUL-terminated texts would, but in O(1) per
// track instead of O(list length). Empty texts are left out: an empty stream
// URL is never cached.
class cached_url_set {
 public:
  // False when memory runs out.
  bool build(yyjson_val *arr) {
    std::size_t strings = 0;
    std::size_t idx, max;
    yyjson_val *v;
    yyjson_arr_foreach(arr, idx, max, v) {
      if (yyjson_is_str(v)) ++strings;
    }
    if (strings == 0) return true;
    std::size_t cap = 16;
    while (cap < strings * 2) {
      if (cap > SIZE_MAX / 2 / sizeof(slot)) return false;
      cap *= 2;
    }
    slots_.reset(static_cast<slot *>(std::calloc(cap, sizeof(slot))));
    if (!slots_) return false;
    mask_ = cap - 1;
    yyjson_arr_foreach(arr, idx, max, v) {
      if (!yyjson_is_str(v)) continue;
      const char *s = yyjson_get_str(v);
      const std::size_t len = std::strlen(s);
      if (len != 0) insert(s, len);
    }
    return true;
  }

  bool any() const { return slots_ != nullptr; }

  bool contains(const char *s) const {
    if (!slots_ || *s == '\0') return false;
    const std::size_t len = std::strlen(s);
    const std::uint64_t h = hash(s, len);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const slot &e = slots_.get()[i];
      if (e.text == nullptr) return false;
      if (e.hash == h && e.len == len && std::memcmp(e.text, s, len) == 0) return true;
    }
  }

 private:
  struct slot {
    const char *text;  // NULL: empty slot
    std::size_t len;
    std::uint64_t hash;
  };

  // 64-bit FNV-1a over 8-byte words, then a final mix; texts are short URLs.
  static std::uint64_t hash(const char *s, std::size_t len) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ len;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      h = (h ^ w) * 0x100000001b3ull;
      h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, s + i, len - i);
    h = (h ^ tail) * 0x100000001b3ull;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
  }

  void insert(const char *s, std::size_t len) {
    const std::uint64_t h = hash(s, len);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      slot &e = slots_.get()[i];
      if (e.text == nullptr) {
        e = slot{s, len, h};
        return;
      }
      if (e.hash == h && e.len == len && std::memcmp(e.text, s, len) == 0) return;
    }
  }

  heap_ptr<slot> slots_;
  std::size_t mask_ = 0;
};

// ===========================================================================
// Track filter
// ===========================================================================

// The query, without surrounding ASCII whitespace, cut to 255 bytes, and
// folded once so the per-track search folds only the haystack.
struct query_filter {
  char qbuf[256] = {};
  std::size_t len = 0;

  explicit query_filter(const char *query) {
    if (query == nullptr) return;
    const char *q = skip_ascii_space(query);
    while (len < sizeof qbuf - 1 && q[len] != '\0') {
      qbuf[len] = static_cast<char>(fold(static_cast<unsigned char>(q[len])));
      ++len;
    }
    while (len > 0 && is_ascii_space(static_cast<unsigned char>(qbuf[len - 1]))) qbuf[--len] = '\0';
  }

  bool active() const { return len != 0; }

  // True when the folded needle occurs in haystack, ASCII case ignored. The
  // plain search: every start position, stopping at the haystack's NUL.
  bool found_in(const char *haystack) const {
    const auto *h = reinterpret_cast<const unsigned char *>(haystack);
    const auto *n = reinterpret_cast<const unsigned char *>(qbuf);
    const unsigned char first = n[0];
    for (; *h != '\0'; ++h) {
      if (fold(*h) != first) continue;
      std::size_t k = 1;
      while (k < len && h[k] != '\0' && fold(h[k]) == n[k]) ++k;
      if (k == len) return true;
    }
    return false;
  }
};

// The five members a track is sorted and filtered by. The first member with a
// key counts, whatever its type; one of another type counts as missing.
struct track_fields {
  const char *title = "";
  const char *artist = "";
  const char *stream_url = "";
  double duration = 0;
  std::int64_t pub_ts = 0;
};

// A time stamp as a double truncated toward zero; values outside the signed
// 64-bit range saturate, since converting them would be undefined.
std::int64_t to_time_stamp(double d) {
  if (!(d == d)) return 0;
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

bool key_is(yyjson_val *key, const char *name, std::size_t name_len) {
  return unsafe_yyjson_get_len(key) == name_len &&
         std::memcmp(unsafe_yyjson_get_str(key), name, name_len) == 0;
}

// The members a call needs: a member no step of the call looks at is not
// searched for. Reading all five gives the same result, only slower.
enum track_member : unsigned {
  member_title = 1,
  member_artist = 2,
  member_stream_url = 4,
  member_duration = 8,
  member_pub_ts = 16,
  all_members = 31,
};

unsigned members_needed(bool text_filter, bool have_cached_list, int sort_order) {
  unsigned m = 0;
  if (text_filter) m |= member_title | member_artist;
  if (have_cached_list) m |= member_stream_url;
  if (sort_order >= 0 && static_cast<unsigned>(sort_order) < k_order_count) {
    const comparator_fn cmp = k_comparators[sort_order];
    if (cmp == cmp_title_asc) m |= member_title;
    if (cmp == cmp_artist_asc) m |= member_title | member_artist;
    if (cmp == cmp_newest_first) m |= member_pub_ts;
    if (cmp == cmp_shortest_first) m |= member_duration;
  }
  return m;
}

// Reads the wanted members in one walk over the object's members instead of
// one walk per key; the first occurrence of each key wins, as with
// yyjson_obj_get, and the walk stops once every wanted key was seen.
track_fields read_track(yyjson_val *obj, unsigned wanted) {
  track_fields f;
  if (wanted == 0) return f;
  unsigned seen = ~wanted & all_members;  // what is not wanted counts as seen
  std::size_t idx, max;
  yyjson_val *key, *val;
  yyjson_obj_foreach(obj, idx, max, key, val) {
    switch (unsafe_yyjson_get_len(key)) {
      case 5:
        if (!(seen & member_title) && key_is(key, "title", 5)) {
          seen |= member_title;
          if (yyjson_is_str(val)) f.title = yyjson_get_str(val);
        }
        break;
      case 6:
        if (!(seen & member_artist) && key_is(key, "artist", 6)) {
          seen |= member_artist;
          if (yyjson_is_str(val)) f.artist = yyjson_get_str(val);
        }
        break;
      case 9:
        if (!(seen & member_stream_url) && key_is(key, "streamURL", 9)) {
          seen |= member_stream_url;
          if (yyjson_is_str(val)) f.stream_url = yyjson_get_str(val);
        }
        break;
      case 8:
        if (!(seen & member_duration) && key_is(key, "duration", 8)) {
          seen |= member_duration;
          if (yyjson_is_num(val)) f.duration = yyjson_get_num(val);
        }
        break;
      case 16:
        if (!(seen & member_pub_ts) && key_is(key, "publishTimestamp", 16)) {
          seen |= member_pub_ts;
          if (yyjson_is_num(val)) f.pub_ts = to_time_stamp(yyjson_get_num(val));
        }
        break;
      default:
        break;
    }
    if (seen == all_members) break;
  }
  return f;
}

// Prefetching for the copy loop. A read object's values are one contiguous
// run, and its strings lie together in the reader's copy of the text, starting
// at its first key. Each stage reads only what the one before fetched: the
// object's first line (its size), then its values (its first key), then its
// strings.
constexpr std::size_t prefetch_head_ahead = 24;
constexpr std::size_t prefetch_values_ahead = 16;
constexpr std::size_t prefetch_strings_ahead = 8;
constexpr std::size_t prefetch_max_lines = 8;
constexpr std::size_t cache_line = 64;

void prefetch_values(yyjson_val *obj) {
  const char *p = reinterpret_cast<const char *>(obj);
  const char *end = reinterpret_cast<const char *>(unsafe_yyjson_get_next(obj));
  for (std::size_t n = 0; p < end && n < prefetch_max_lines; p += cache_line, ++n) __builtin_prefetch(p);
}

void prefetch_strings(yyjson_val *obj) {
  if (unsafe_yyjson_get_len(obj) == 0) return;
  const char *p = unsafe_yyjson_get_str(obj + 1);
  for (std::size_t n = 0; n < prefetch_max_lines / 2; ++n) __builtin_prefetch(p + n * cache_line);
}

char *filter_and_sort_tracks(const char *tracks_json, const char *query, int downloaded_only,
                             const char *cached_urls_json, int sort_order) {
  parsed_json tracks = read_json(tracks_json, std::strlen(tracks_json));
  if (tracks.out_of_memory) {
    set_err("");
    return nullptr;
  }
  yyjson_val *list = tracks.doc ? yyjson_doc_get_root(tracks.doc.get()) : nullptr;
  if (!yyjson_is_arr(list)) {
    set_err(k_err_tracks_not_array);
    return nullptr;
  }

  // A cached list that is not JSON, or not an array, caches nothing.
  parsed_json cached;
  cached_url_set cached_urls;
  if (cached_urls_json != nullptr && *cached_urls_json != '\0') {
    cached = read_json(cached_urls_json, std::strlen(cached_urls_json));
    yyjson_val *root = cached.doc ? yyjson_doc_get_root(cached.doc.get()) : nullptr;
    if (cached.out_of_memory || (yyjson_is_arr(root) && !cached_urls.build(root))) {
      set_err("");
      return nullptr;
    }
  }

  const query_filter filter(query);
  const unsigned wanted = members_needed(filter.active(), cached_urls.any(), sort_order);
  const bool text_keys = sorts_by_text(sort_order);

  const std::size_t count = yyjson_arr_size(list);
  heap_ptr<sort_entry_t> table;
  if (count > 0) {
    if (count > SIZE_MAX / sizeof(sort_entry_t)) {
      set_err("");
      return nullptr;
    }
    table.reset(static_cast<sort_entry_t *>(std::malloc(count * sizeof(sort_entry_t))));
    if (!table) {
      set_err("");
      return nullptr;
    }
  }

  std::size_t selected = 0;
  copy_size copies;
  std::size_t idx, max;
  yyjson_val *track;
  yyjson_arr_foreach(list, idx, max, track) {
    if (!yyjson_is_obj(track)) continue;
    const track_fields f = read_track(track, wanted);
    const int is_cached = cached_urls.contains(f.stream_url) ? 1 : 0;
    if (downloaded_only != 0 && is_cached == 0) continue;
    if (filter.active() && !((*f.title != '\0' && filter.found_in(f.title)) ||
                             (*f.artist != '\0' && filter.found_in(f.artist)))) {
      continue;
    }
    sort_entry_t &e = table.get()[selected++];
    e = sort_entry_t{track, f.title, f.artist, f.duration, f.pub_ts, is_cached, idx, {}, {}};
    if (text_keys) set_text_keys(&e);
    copies.add(track);
  }

  sort_records(table.get(), selected, sort_order);

  // Without the document or its root the writer yields nothing: exhaustion.
  mut_doc_ptr out(yyjson_mut_doc_new(nullptr));
  if (out) copies.reserve_in(out.get(), 1);
  yyjson_mut_val *out_list = out ? yyjson_mut_arr(out.get()) : nullptr;
  if (out_list != nullptr) {
    yyjson_mut_doc_set_root(out.get(), out_list);
    for (std::size_t i = 0; i < selected; ++i) {
      // After a sort the tracks are visited out of input order, so each copy
      // would wait for memory; fetch the ones a few steps ahead first.
      if (i + prefetch_head_ahead < selected) __builtin_prefetch(table.get()[i + prefetch_head_ahead].val);
      if (i + prefetch_values_ahead < selected) prefetch_values(table.get()[i + prefetch_values_ahead].val);
      if (i + prefetch_strings_ahead < selected) prefetch_strings(table.get()[i + prefetch_strings_ahead].val);
      // A track that cannot be copied is left out.
      yyjson_mut_val *copy = yyjson_val_mut_copy(out.get(), table.get()[i].val);
      if (copy != nullptr) yyjson_mut_arr_append(out_list, copy);
    }
  }

  // The inputs are no longer needed: release them before the text is written.
  table.reset();
  cached = parsed_json{};
  tracks = parsed_json{};
  char *text = out_list != nullptr ? write_json(out.get()) : nullptr;
  set_err("");
  return text;
}

// ===========================================================================
// Unified results
// ===========================================================================

// Appends a copy of every element of arr (when it is an array) to dest; an
// element that cannot be copied is left out.
void append_copies(yyjson_mut_doc *doc, yyjson_mut_val *dest, yyjson_val *arr) {
  if (dest == nullptr || !yyjson_is_arr(arr)) return;
  std::size_t idx, max;
  yyjson_val *v;
  yyjson_arr_foreach(arr, idx, max, v) {
    yyjson_mut_val *copy = yyjson_val_mut_copy(doc, v);
    if (copy != nullptr) yyjson_mut_arr_append(dest, copy);
  }
}

char *normalize_unified_results(const char *raw_json, std::size_t len) {
  parsed_json in = read_json(raw_json, len);
  if (in.out_of_memory) {
    set_err("");
    return nullptr;
  }
  yyjson_val *response = in.doc ? yyjson_doc_get_root(in.doc.get()) : nullptr;
  if (!yyjson_is_obj(response)) {
    set_err(k_err_invalid_search_json);
    return nullptr;
  }

  // When memory runs out the call goes as far as it can: a list that cannot
  // be made is left out with count 0, a member that cannot be added is left
  // out, and without the document or its root the writer yields nothing.
  yyjson_val *tracks = yyjson_obj_get(response, "tracks");
  yyjson_val *cat = yyjson_obj_get(response, "catalogue");
  yyjson_val *albums = yyjson_is_obj(cat) ? yyjson_obj_get(cat, "albums") : nullptr;
  yyjson_val *artists = yyjson_is_obj(cat) ? yyjson_obj_get(cat, "artists") : nullptr;
  copy_size copies;
  copies.add_elements(tracks);
  copies.add_elements(albums);
  copies.add_elements(artists);

  mut_doc_ptr out(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc *doc = out.get();
  // The root, two lists, and four keys with their values.
  constexpr std::size_t frame_vals = 11;
  if (doc != nullptr) copies.reserve_in(doc, frame_vals);
  yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : nullptr;
  yyjson_mut_val *local = root ? yyjson_mut_arr(doc) : nullptr;
  yyjson_mut_val *catalogue = root ? yyjson_mut_arr(doc) : nullptr;

  if (root != nullptr) {
    yyjson_mut_doc_set_root(doc, root);
    append_copies(doc, local, tracks);
    append_copies(doc, catalogue, albums);
    append_copies(doc, catalogue, artists);
    // The counts go first although the lists are only complete now.
    yyjson_mut_obj_add_uint(doc, root, "localCount", local ? yyjson_mut_arr_size(local) : 0);
    yyjson_mut_obj_add_uint(doc, root, "catalogueCount", catalogue ? yyjson_mut_arr_size(catalogue) : 0);
    if (local != nullptr) yyjson_mut_obj_add_val(doc, root, "local", local);
    if (catalogue != nullptr) yyjson_mut_obj_add_val(doc, root, "catalogue", catalogue);
  }

  in = parsed_json{};
  char *text = root != nullptr ? write_json(doc) : nullptr;
  set_err("");
  return text;
}

// ===========================================================================
// Self-test
// ===========================================================================

using build_url_fn = char *(*)(const char *, const char *);
using filter_fn = char *(*)(const char *, const char *, int, const char *, int);

constexpr char k_selftest_query[] = "blue harbor";
constexpr char k_selftest_url_tail[] = "/search/api?q=blue%20harbor&format=json";
constexpr char k_selftest_tracks[] =
    "[{\"title\":\"Zeta\",\"artist\":\"B\",\"streamURL\":\"u1\",\"duration\":300,\"publishTimestamp\":10},"
    " {\"title\":\"Alpha\",\"artist\":\"A\",\"streamURL\":\"u2\",\"duration\":120,\"publishTimestamp\":20}]";
constexpr char k_selftest_cached[] = "[\"u1\"]";

// The checks, over the functions they test, so a test can hand in broken ones.
int run_selftest(build_url_fn build_url, filter_fn filter) {
  char *url = build_url(k_default_hub_base, k_selftest_query);
  const std::size_t base_len = sizeof k_default_hub_base - 1;
  const bool url_ok = url != nullptr && std::strncmp(url, k_default_hub_base, base_len) == 0 &&
                      std::strcmp(url + base_len, k_selftest_url_tail) == 0;
  std::free(url);
  if (!url_ok) return 1;

  char *sorted = filter(k_selftest_tracks, "", 0, k_selftest_cached, QTUNE_SORT_TITLE);
  if (sorted == nullptr) return 2;
  const char *alpha = std::strstr(sorted, "\"Alpha\"");
  const char *zeta = std::strstr(sorted, "\"Zeta\"");
  const bool sort_ok = alpha != nullptr && zeta != nullptr && alpha < zeta;
  std::free(sorted);
  return sort_ok ? 0 : 2;
}

}  // namespace

// ===========================================================================
// Exported functions
// ===========================================================================

extern "C" {

QTUNE_API const char *qtune_version(void) { return QTUNE_VERSION_STRING; }

QTUNE_API int qtune_abi_version(void) { return QTUNE_ABI_VERSION; }

QTUNE_API const char *qtune_last_error(void) { return g_last_err; }

QTUNE_API void qtune_free(void *ptr) { std::free(ptr); }

QTUNE_API char *qtune_build_search_url(const char *hub_base, const char *query) {
  if (query == nullptr) {
    set_err(k_err_null_query);
    return nullptr;
  }
  const char *q = skip_ascii_space(query);
  if (*q == '\0') {
    set_err(k_err_empty_query);
    return nullptr;
  }
  char *url = build_search_url(hub_base, q);
  if (url != nullptr) set_err("");
  return url;
}

QTUNE_API char *qtune_filter_and_sort_tracks_json(const char *tracks_json, const char *query,
                                                  int downloaded_only, const char *cached_urls_json,
                                                  int sort_order) {
  if (tracks_json == nullptr) {
    set_err(k_err_null_tracks);
    return nullptr;
  }
  return filter_and_sort_tracks(tracks_json, query, downloaded_only, cached_urls_json, sort_order);
}

QTUNE_API char *qtune_normalize_unified_results_json(const char *raw_json, size_t len) {
  if (raw_json == nullptr) {
    set_err(k_err_null_json);
    return nullptr;
  }
  return normalize_unified_results(raw_json, len != 0 ? len : std::strlen(raw_json));
}

QTUNE_API int qtune_selftest(void) {
  return run_selftest(qtune_build_search_url, qtune_filter_and_sort_tracks_json);
}

#ifdef QTUNE_SELFTEST_HOOK
// Test builds only (never in the shipped library): runs the self-test's checks
// over the given functions, so a test can show that each check fails.
QTUNE_API int qtune_selftest_with(build_url_fn build_url, filter_fn filter) {
  return run_selftest(build_url, filter);
}
#endif

}  // extern "C"
