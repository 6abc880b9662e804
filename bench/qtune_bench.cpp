// Benchmark of the track filter and the unified-results normaliser over
// generated inputs of 10^2 to 10^6 tracks.
//
// Every input is also measured against its floor: yyjson reading the same text
// and writing the read document back out, the least any call that parses its
// input and serialises a result of the same size can do. Counters of each
// benchmark:
//   bytes_per_second  input bytes (track list plus cached list) per second
//   input_bytes       the size of that input
//   x_floor           wall time per call over the floor's median wall time
//   peak_x            peak heap bytes of one call (all heap blocks the calling
//                     thread holds at once, the library's and yyjson's) over
//                     the input's size; counted by the heap hook in one extra
//                     call outside the timed loop
//   heap_calls        malloc, calloc and realloc calls of that one call
//
// Own flags, taken out before Google Benchmark sees the command line:
//   --qtune_max_tracks=N   leave out the sizes above N (also the environment
//                          variable QTUNE_BENCH_MAX_TRACKS)
//   --qtune_min_tracks=N   leave out the sizes below N
//   --qtune_malloc_defaults  keep glibc's own heap tuning (see below)
//   --qtune_write_inputs=DIR  write the inputs of the chosen sizes to
//                          DIR/{tracks,cached,unified}-N.json and exit, for
//                          looking at them or feeding them to a profiler
//   --qtune_write_shapes=DIR  write the inputs of every input shape to
//                          DIR/<shape>/{tracks,cached,unified}-N.json, N the
//                          shape's element count, and exit (for
//                          scripts/bench-host.sh; the sizes play no part)
//
// Inputs are generated once per size with a fixed seed, so every run measures
// the same bytes. Their numbers are those of an app's track list: every
// "publishTimestamp" is milliseconds since the epoch (thirteen digits, about
// one in seven with a fraction) and every "duration" seconds, 90 to 420, two
// in five with up to three decimals; so the newest-first and shortest-first
// sorts compare large integers and doubles, and the results carry both. The input shapes (see k_shapes) are lists in the shapes
// public JSON takes, made into track lists, each with its own fixed seed and
// element count:
//   small_objects        1,000 dense records of short members
//   long_strings         800 product listings with long descriptions
//   nested_posts         100 posts with a nested user object and entities
//   number_arrays        33,408 small objects around an array of coordinates
//   number_arrays_large  74,087 of them
//   escapes              2,000 objects whose texts are full of escapes
// Each shape's cached list holds about a third of its stream URLs in another
// order, and its unified response the list, a quarter of it as albums and a
// tenth as artists.
//
// The heap: glibc adapts its mmap threshold to the blocks freed so far and
// gives the top of the heap back to the system when a large enough part of it
// is free. Left alone, whether a call of a given size finds its memory already
// mapped or faults in every page anew depends on what the process did before,
// and the times with it. So the benchmark fixes both: blocks from 32 MiB up
// (glibc's largest threshold) are mapped and unmapped on every call, as a long
// running host would do for the largest lists; smaller ones are reused from a
// heap that is never trimmed. The floor runs under the same heap.

#include "alloc_hook.h"
#include "qtune.h"

#include <benchmark/benchmark.h>
#include <yyjson.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// ===========================================================================
// Input generator
// ===========================================================================

// Draws come from the generator's raw output, not from the standard
// distributions, whose results differ between standard libraries.
class rng {
 public:
  explicit rng(std::uint64_t seed) : gen_(seed) {}
  std::uint64_t next() { return gen_(); }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(gen_() % n); }
  bool percent(unsigned p) { return below(100) < p; }
  template <typename T, std::size_t N>
  const T &pick(const T (&items)[N]) { return items[below(N)]; }

 private:
  std::mt19937_64 gen_;
};

constexpr const char *k_words[] = {
    "Midnight", "Harbor",  "Blue",    "Lantern", "River",  "Echo",    "Golden",  "Dance",
    "Summer",   "Rain",    "Heart",   "Light",   "Shadow", "Fire",    "Ocean",   "Dream",
    "Wild",     "Silver",  "Night",   "Morning", "Paper",  "Glass",   "Stone",   "City",
    "Road",     "Garden",  "Sky",     "Moon",    "Velvet", "Neon",    "Falling", "Northern",
    "Static",   "Orange",  "Winter",  "Signal",  "Hollow", "Electric", "Quiet",  "Satellite",
    "Random",   "Canyon",  "Island",  "Desert",  "Thunder", "Mirror", "Window",  "Sweet",
};
// Titles that many artists use: the same title recurs across the list.
constexpr const char *k_common_titles[] = {
    "Intro", "Home", "Stay", "Outro", "Interlude", "Forever", "Run", "Hold On", "Alive", "Untitled",
    "Stay (Live)", "Home - Remastered 2011", "Intro (Acoustic)", "Angel", "Stand By",
};
// Non-ASCII titles and words: accented Latin, Greek, Cyrillic, Japanese,
// Korean, and an emoji outside the Basic Multilingual Plane (a surrogate pair
// when escaped).
constexpr const char *k_intl_titles[] = {
    "Café Noir",         "Déjà Vu",         "Señorita del Mar", "Fröhliche Nacht", "Ångström",
    "Naïve Heart",       "Über den Wolken", "夏の雨",            "青い海",          "星空のダンス",
    "さくら (Acoustic)", "별빛",            "Ночь",             "Αθήνα",           "Night Drive 🌙",
    "Crème Brûlée",      "São Paulo",       "Łódź Nights",      "Mañana",          "東京 Midnight",
};
constexpr const char *k_first_names[] = {
    "Anna", "James", "Maya", "Daniel", "Nora", "Lucas", "Ella", "Samuel", "Iris", "Adrian",
    "Hannah", "Oscar", "Leah", "Ethan", "Clara", "Jonah", "Ruby", "Milan", "Stella", "Dean",
};
constexpr const char *k_last_names[] = {
    "Hart", "Vance", "Reyes", "Brennan", "Cole", "Lindqvist", "Moreau", "Sato", "Okafor", "Fischer",
    "Quinn", "Marsh", "Delgado", "Novak", "Ashby", "Keller", "Larsen", "Grant", "Rowan", "Shaw",
};
constexpr const char *k_intl_artists[] = {
    "Björk Sigurðardóttir", "Zoë Martín", "Jürgen Weiß", "Sigrún Ósk", "高橋 美咲",
    "李 娜",                "Ólafur Arn", "Chloé Dubois", "Émile Roux", "Ана Петрова",
    "Søren Kjær",           "山田 太郎",   "Niña Azul",    "Dvořák Trio", "김 민지",
};
constexpr const char *k_tags[] = {"pop", "rock", "live", "acoustic", "indie", "jazz", "remix",
                                  "electronic", "soul", "ambient", "folk", "hip-hop"};

void put_hex(std::string &out, std::uint64_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
}

void put_uint(std::string &out, std::uint64_t v) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

void put_u_escape(std::string &out, unsigned unit) {
  out += "\\u";
  put_hex(out, unit, 4);
}

// A JSON string. With escape_non_ascii every non-ASCII character is written as
// \uXXXX (a surrogate pair above U+FFFF), as some servers send them.
void put_str(std::string &out, std::string_view s, bool escape_non_ascii = false) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80 || !escape_non_ascii) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The generator's texts are valid UTF-8.
      const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      unsigned cp = c & (0x3Fu >> extra);
      for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += static_cast<std::size_t>(extra) + 1;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        put_u_escape(out, 0xD800 + (cp >> 10));
        put_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        put_u_escape(out, cp);
      }
    }
  }
  out += '"';
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void put_key(std::string &out, const char *key) {
  out += '"';
  out += key;
  out += "\":";
}

// A non-ASCII text is written with \u escapes one time in three.
void put_text_member(std::string &out, rng &r, const char *key, const std::string &text) {
  put_key(out, key);
  put_str(out, text, !is_ascii(text) && r.below(3) == 0);
}

std::string words(rng &r, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) s += ' ';
    s += r.pick(k_words);
  }
  return s;
}

std::string make_title(rng &r) {
  const std::size_t kind = r.below(100);
  if (kind < 10) return r.pick(k_intl_titles);   // about one in ten non-ASCII
  if (kind < 30) return r.pick(k_common_titles);  // repeated titles
  std::string t = words(r, 1 + r.below(3));
  if (r.percent(5)) t += " (Remix)";
  return t;
}

std::string make_artist_name(rng &r) {
  if (r.percent(10)) return r.pick(k_intl_artists);
  switch (r.below(3)) {
    case 0: return std::string("The ") + words(r, 1 + r.below(2)) + "s";
    case 1: return words(r, 1 + r.below(2));
    default: {
      // One draw per statement: the operands of + may be evaluated in any order.
      std::string name = r.pick(k_first_names);
      name += ' ';
      name += r.pick(k_last_names);
      return name;
    }
  }
}

// Artists recur over the list: a pool of about one per eight tracks.
std::vector<std::string> make_artist_pool(rng &r, std::size_t tracks) {
  std::vector<std::string> pool(std::max<std::size_t>(20, tracks / 8));
  for (auto &a : pool) a = make_artist_name(r);
  return pool;
}

std::string stream_url_of(std::uint64_t id) {
  std::string u = "https://stream.example.com/v1/audio/";
  put_hex(u, id, 12);
  u += ".m4a";
  return u;
}

// A decimal point and one to max_decimals decimals, the last of them not 0: the
// fraction of a double as a host's JSON writer prints it, in its shortest form.
void put_fraction(std::string &out, rng &r, std::size_t max_decimals) {
  out += '.';
  const std::size_t decimals = 1 + r.below(max_decimals);
  for (std::size_t i = 0; i < decimals; ++i) {
    out += static_cast<char>('0' + (i + 1 == decimals ? 1 + r.below(9) : r.below(10)));
  }
}

// A publish time as apps keep it: milliseconds since the epoch, from 2010 to
// the end of 2025 (thirteen digits, above 2^32, so no 32-bit integer holds
// it). About one in seven has a fraction of one to three decimals, as a clock
// read to the microsecond and kept as a double gives; at this size a double
// still tells every thousandth apart, so the text is the double's shortest
// form and reads back to the same digits.
void put_ms_timestamp(std::string &out, rng &r) {
  constexpr std::uint64_t first = 1262304000000ull;  // 2010-01-01T00:00:00Z
  constexpr std::uint64_t span = 504921600000ull;    // sixteen years, to 2026-01-01
  put_uint(out, first + r.next() % span);
  if (r.percent(15)) put_fraction(out, r, 3);
}

// A track's length in seconds, 90 to 420; two in five with one to three
// decimals (212.5, 187.32, 245.067), the others whole seconds.
void put_duration(std::string &out, rng &r) {
  put_uint(out, 90 + r.below(330));
  if (r.percent(40)) put_fraction(out, r, 3);
}

// One track object, about 320 bytes, in the member order a service sends.
void put_track(std::string &out, rng &r, const std::vector<std::string> &artists, std::uint64_t id,
               std::string *stream_url) {
  out += '{';
  put_key(out, "id");
  out += "\"trk-";
  put_hex(out, id, 12);
  out += "\",";
  put_text_member(out, r, "title", make_title(r));
  out += ',';
  if (!r.percent(1)) {  // a few tracks come without artist
    put_text_member(out, r, "artist", artists[r.below(artists.size())]);
    out += ',';
  }
  put_key(out, "album");
  put_str(out, words(r, 1 + r.below(2)));
  out += ',';
  put_key(out, "duration");
  put_duration(out, r);
  out += ',';
  put_key(out, "publishTimestamp");
  put_ms_timestamp(out, r);
  out += ',';
  *stream_url = stream_url_of(id);
  put_key(out, "streamURL");
  put_str(out, *stream_url);
  out += ',';
  put_key(out, "artworkURL");
  out += "\"https://images.example.com/artwork/";
  put_hex(out, r.next(), 16);
  out += "/600x600bb.jpg\",";
  put_key(out, "explicit");
  out += r.percent(15) ? "true" : "false";
  if (r.percent(20)) {
    out += ',';
    put_key(out, "tags");
    out += '[';
    const std::size_t n = 1 + r.below(3);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) out += ',';
      put_str(out, r.pick(k_tags));
    }
    out += ']';
  }
  if (r.percent(15)) {
    out += ',';
    put_key(out, "stats");
    out += "{\"plays\":";
    put_uint(out, r.below(5000000));
    out += ",\"likes\":";
    put_uint(out, r.below(100000));
    out += '}';
  }
  out += '}';
}

void put_album(std::string &out, rng &r, const std::vector<std::string> &artists, std::uint64_t id) {
  out += "{\"id\":\"alb-";
  put_hex(out, id, 10);
  out += "\",";
  put_text_member(out, r, "title", r.percent(10) ? std::string(r.pick(k_intl_titles)) : words(r, 1 + r.below(3)));
  out += ',';
  put_text_member(out, r, "artist", artists[r.below(artists.size())]);
  out += ",\"year\":";
  put_uint(out, 1970 + r.below(56));
  out += ",\"trackCount\":";
  put_uint(out, 1 + r.below(20));
  out += ",\"artworkURL\":\"https://images.example.com/artwork/";
  put_hex(out, r.next(), 16);
  out += "/600x600bb.jpg\",\"explicit\":";
  out += r.percent(10) ? "true" : "false";
  out += '}';
}

void put_artist(std::string &out, rng &r, const std::string &name, std::uint64_t id) {
  out += "{\"id\":\"art-";
  put_hex(out, id, 10);
  out += "\",";
  put_text_member(out, r, "name", name);
  out += ",\"genres\":[";
  const std::size_t n = 1 + r.below(2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    put_str(out, r.pick(k_tags));
  }
  out += "],\"followers\":";
  put_uint(out, r.below(10000000));
  out += ",\"imageURL\":\"https://images.example.com/artist/";
  put_hex(out, r.next(), 16);
  out += ".jpg\",\"verified\":";
  out += r.percent(30) ? "true" : "false";
  out += '}';
}

// The inputs of one size.
struct inputs {
  std::string tracks;   // JSON array of track objects
  std::string cached;   // JSON array: about 30% of the stream URLs, then URLs of no track
  std::string unified;  // {"tracks":[...],"catalogue":{"albums":[...],"artists":[...]}}
};

std::unique_ptr<inputs> generate(std::size_t n) {
  rng r(0x71756e65'62656e63ull ^ n);  // a fixed seed per size
  auto in = std::make_unique<inputs>();
  const std::vector<std::string> artists = make_artist_pool(r, n);

  std::vector<std::string> cached_urls;
  in->tracks.reserve(n * 330 + 2);
  in->tracks += '[';
  std::string url;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) in->tracks += ',';
    put_track(in->tracks, r, artists, 0x1000000 + i * 7919, &url);
    if (r.percent(30)) cached_urls.push_back(url);
  }
  in->tracks += ']';

  // The host keeps its downloads in its own order, and some of them belong to
  // tracks that are not in this list.
  const std::size_t strays = std::max<std::size_t>(5, n / 30);
  for (std::size_t i = 0; i < strays; ++i) cached_urls.push_back(stream_url_of(0xF00000000000ull + i));
  for (std::size_t i = cached_urls.size(); i > 1; --i) std::swap(cached_urls[i - 1], cached_urls[r.below(i)]);
  in->cached += '[';
  for (std::size_t i = 0; i < cached_urls.size(); ++i) {
    if (i != 0) in->cached += ',';
    put_str(in->cached, cached_urls[i]);
  }
  in->cached += ']';

  // The unified response carries the same tracks, one album per ten tracks
  // and one artist per twenty.
  const std::size_t albums = std::max<std::size_t>(5, n / 10);
  const std::size_t artist_entries = std::max<std::size_t>(3, n / 20);
  in->unified.reserve(in->tracks.size() + albums * 200 + artist_entries * 200 + 64);
  in->unified += "{\"tracks\":";
  in->unified += in->tracks;
  in->unified += ",\"catalogue\":{\"albums\":[";
  for (std::size_t i = 0; i < albums; ++i) {
    if (i != 0) in->unified += ',';
    put_album(in->unified, r, artists, 0x200000 + i);
  }
  in->unified += "],\"artists\":[";
  for (std::size_t i = 0; i < artist_entries; ++i) {
    if (i != 0) in->unified += ',';
    put_artist(in->unified, r, artists[i % artists.size()], 0x300000 + i);
  }
  in->unified += "]}}";
  return in;
}

const inputs &inputs_for(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<inputs>> cache;
  auto &slot = cache[n];
  if (!slot) slot = generate(n);
  return *slot;
}

// ===========================================================================
// Input shapes
// ===========================================================================
//
// Lists of the shapes that public JSON takes, made into track lists: every
// element carries the members the filter reads ("title", "artist",
// "streamURL", "duration", "publishTimestamp" in milliseconds, some of them
// fractional) besides the shape's own. Each shape has a fixed element count
// and is written, with its cached list and unified response, by
// --qtune_write_shapes.

constexpr const char *k_prose[] = {
    "the",     "and",      "with",    "for",      "of",       "in",      "a",        "to",
    "sound",   "warm",     "deep",    "clear",    "bass",     "premium", "studio",   "cable",
    "wireless", "edition", "vintage", "classic",  "limited",  "soft",    "bright",   "compact",
    "durable", "portable", "made",    "from",     "recycled", "oak",     "steel",    "cotton",
    "every",   "day",      "quality", "finish",   "ships",    "within",  "two",      "days",
    "includes", "case",    "strap",   "battery",  "hours",    "noise",   "control",  "fits",
    "most",    "devices",  "designed", "tested",  "carefully", "our",    "workshop", "hand",
};
constexpr const char *k_langs[] = {"en", "ja", "es", "de", "fr", "pt", "ko", "it"};
constexpr const char *k_codes[] = {"a", "b", "c", "x", "ab", "cd", "xy", "zz", "abc", "mp3", "m4a", "ogg"};
constexpr const char *k_regions[] = {"US", "DE", "JP", "BR", "FR", "GB", "KR", "ES", "IT", "SE"};
constexpr const char *k_currencies[] = {"EUR", "USD", "JPY", "GBP"};
constexpr const char *k_weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char *k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *k_colours[] = {"C0DEED", "FFFFFF", "000000", "0084B4", "DDEEF6", "333333", "F5F8FA",
                                     "1DA1F2", "E81C4F", "FAB81E"};
// Pieces of string content already escaped for JSON, with raw UTF-8 among
// them: what a text full of quotes, paths, line breaks and \u escapes holds.
constexpr const char *k_escaped_bits[] = {
    "\\\"",          "\\\\",         "\\n",          "\\t",          "\\/",        "\\r\\n",
    "\\u00e9",       "\\u00fc",      "\\u00f1",      "\\u2014",      "\\u201cso\\u201d", "\\u00a0",
    "\\ud83c\\udfb5", "\\ud83c\\udfb6", "\\ud83d\\ude00", "\\u3042\\u3044", "é",       "ü",
    "—",             "“quoted”",     "日本語",        "🎵",           "\\b",        "\\f",
};

// A coordinate like -12.3456: up to three whole digits, mostly four or five
// decimals, now and then the fifteen of a converted double.
void put_coordinate(std::string &out, rng &r) {
  if (r.percent(50)) out += '-';
  put_uint(out, r.below(180));
  out += '.';
  const std::size_t decimals = r.percent(5) ? 15 : 4 + r.below(2);
  for (std::size_t i = 0; i < decimals; ++i) out += static_cast<char>('0' + (i + 1 == decimals ? 1 + r.below(9) : r.below(10)));
}

std::string sentence(rng &r) {
  std::string s = words(r, 1);
  const std::size_t n = 6 + r.below(10);
  for (std::size_t i = 0; i < n; ++i) {
    s += ' ';
    s += r.pick(k_prose);
  }
  s += r.percent(15) ? "!" : ".";
  return s;
}

// Sentences up to about `length` bytes.
std::string prose(rng &r, std::size_t length) {
  std::string s;
  while (s.size() < length) {
    if (!s.empty()) s += ' ';
    s += sentence(r);
  }
  s.resize(length);
  s.back() = '.';
  return s;
}

// JSON string content of about `length` bytes, full of escapes.
std::string escaped_text(rng &r, std::size_t length) {
  std::string s;
  while (s.size() < length) {
    s += r.percent(30) ? r.pick(k_words) : r.pick(k_prose);
    s += r.percent(45) ? std::string_view(r.pick(k_escaped_bits)) : std::string_view(" ");
  }
  return s;
}

std::string shape_url(const char *host, const char *path, std::uint64_t id, int digits, const char *ext) {
  std::string u = "https://";
  u += host;
  u += path;
  put_hex(u, id, digits);
  u += ext;
  return u;
}

// The members that every element of every shape carries: "title", "artist"
// and "streamURL"; "duration" and "publishTimestamp" follow from each shape.
void put_head(std::string &out, rng &r, const std::string &title, const std::string &artist,
              const std::string &url) {
  put_text_member(out, r, "title", title);
  out += ',';
  put_text_member(out, r, "artist", artist);
  out += ',';
  put_key(out, "streamURL");
  put_str(out, url);
}

// Dense records of fourteen short members besides those every shape has:
// small numbers, true, false, null, codes of one to three letters; about 150
// to 650 bytes each.
void put_small_object(std::string &out, rng &r, const std::vector<std::string> &artists, std::uint64_t id,
                      std::string *url) {
  *url = shape_url("cdn.example.net", "/s/", id, 8, ".mp3");
  out += "{\"id\":";
  put_uint(out, id);
  out += ',';
  const std::string title = words(r, 1 + r.below(2));
  put_head(out, r, title, artists[r.below(artists.size())], *url);
  out += ",\"duration\":";
  put_duration(out, r);
  out += ",\"publishTimestamp\":";
  put_ms_timestamp(out, r);
  // A few records are sparse; the others carry most of the short members.
  const unsigned p = r.percent(5) ? 5 : 95;
  const auto small_int = [&](const char *key, std::size_t below) {
    if (!r.percent(p)) return;
    out += ',';
    put_key(out, key);
    put_uint(out, r.below(below));
  };
  const auto flag = [&](const char *key) {
    if (!r.percent(p)) return;
    out += ',';
    put_key(out, key);
    const std::size_t v = r.below(5);
    out += v < 2 ? "true" : v < 4 ? "false" : "null";
  };
  const auto code = [&](const char *key, std::string_view value) {
    if (!r.percent(p)) return;
    out += ',';
    put_key(out, key);
    put_str(out, value);
  };
  small_int("discNumber", 3);
  small_int("trackNumber", 20);
  if (r.percent(p)) {
    out += ",\"releaseYear\":";
    put_uint(out, 1960 + r.below(66));
  }
  small_int("beatsPerMinute", 200);
  flag("isExplicit");
  flag("isLive");
  flag("isPlayable");
  flag("hasLyrics");
  code("language", r.pick(k_langs));
  code("region", r.pick(k_regions));
  code("codec", r.pick(k_codes));
  small_int("chartRank", 100);
  small_int("userRating", 6);
  if (r.percent(p)) {
    out += ",\"replayGain\":-";
    put_uint(out, r.below(12));
    out += '.';
    put_uint(out, r.below(10));
  }
  out += '}';
}

// Product listings: a long description, a link or two, a price.
void put_long_strings(std::string &out, rng &r, const std::vector<std::string> &artists, std::uint64_t id,
                      std::string *url) {
  *url = shape_url("shop.example.com", "/a/", id, 8, ".mp3");
  out += "{\"sku\":\"SKU-";
  put_hex(out, id, 8);
  out += "\",";
  std::string title = make_title(r);
  title += ' ';
  title += r.pick(k_prose);
  put_head(out, r, title, artists[r.below(artists.size())], *url);
  out += ",\"duration\":";
  put_duration(out, r);
  out += ",\"publishTimestamp\":";
  put_ms_timestamp(out, r);
  out += ",\"description\":";
  // 300 to 600 bytes, most of them short.
  const std::size_t extra = r.below(301);
  put_str(out, prose(r, 300 + extra * r.below(301) / 300));
  out += ",\"url\":\"https://shop.example.com/p/";
  put_hex(out, r.next(), 12);
  out += '"';
  if (r.percent(30)) {
    out += ",\"imageURL\":\"https://images.example.com/p/";
    put_hex(out, r.next(), 16);
    out += "/1200x1200.jpg\"";
  }
  out += ",\"price\":";
  put_uint(out, 1 + r.below(300));
  out += '.';
  put_uint(out, 10 + r.below(90));
  out += ",\"currency\":";
  put_str(out, r.pick(k_currencies));
  out += ",\"inStock\":";
  out += r.percent(80) ? "true" : "false";
  out += '}';
}

void put_created_at(std::string &out, rng &r) {
  out += '"';
  out += r.pick(k_weekdays);
  out += ' ';
  out += r.pick(k_months);
  // One draw per statement: the arguments of a call may be evaluated in any
  // order.
  unsigned fields[4];
  for (std::size_t i = 0; i < 4; ++i) fields[i] = static_cast<unsigned>(r.below(i == 0 ? 28 : i == 1 ? 24 : 60));
  const unsigned year = static_cast<unsigned>(2008 + r.below(17));
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, " %02u %02u:%02u:%02u +0000 %u", 1 + fields[0], fields[1],
                              fields[2], fields[3], year);
  out.append(buf, static_cast<std::size_t>(n));
  out += '"';
}

std::string screen_name(rng &r) {
  std::string s = r.pick(k_first_names);
  s += '_';
  s += r.pick(k_words);
  put_uint(s, r.below(100));
  return s;
}

void put_indices(std::string &out, rng &r) {
  const std::size_t a = r.below(120);
  out += "\"indices\":[";
  put_uint(out, a);
  out += ',';
  put_uint(out, a + 3 + r.below(20));
  out += ']';
}

void put_short_link(std::string &out, rng &r) {
  const std::uint64_t code = r.next();
  out += "{\"url\":\"http://t.example.co/";
  put_hex(out, code, 10);
  out += "\",\"expanded_url\":\"https://www.example.org/";
  out += r.pick(k_prose);
  out += '/';
  put_hex(out, code >> 8, 14);
  out += "\",\"display_url\":\"example.org/";
  out += r.pick(k_prose);
  out += "/…\",";
  put_indices(out, r);
  out += '}';
}

// A user object of a post: many members, a long description, its own links.
void put_user(std::string &out, rng &r, const std::string &name) {
  const std::uint64_t id = 100000000 + r.below(3000000000ull);
  out += "{\"id\":";
  put_uint(out, id);
  out += ",\"id_str\":\"";
  put_uint(out, id);
  out += "\",";
  put_text_member(out, r, "name", name);
  out += ",\"screen_name\":";
  put_str(out, screen_name(r));
  out += ',';
  put_text_member(out, r, "location", r.percent(30) ? std::string(r.pick(k_intl_titles)) : words(r, 1 + r.below(2)));
  std::string description = prose(r, 100 + r.below(100));
  description += ' ';
  description += r.pick(k_intl_titles);
  out += ',';
  put_text_member(out, r, "description", description);
  out += ",\"url\":";
  if (r.percent(60)) {
    out += "\"http://t.example.co/";
    put_hex(out, r.next(), 10);
    out += "\",\"entities\":{\"url\":{\"urls\":[";
    put_short_link(out, r);
    out += "]},\"description\":{\"urls\":[]}}";
  } else {
    out += "null,\"entities\":{\"description\":{\"urls\":[]}}";
  }
  out += ",\"protected\":false,\"followers_count\":";
  put_uint(out, r.below(100000));
  out += ",\"friends_count\":";
  put_uint(out, r.below(5000));
  out += ",\"listed_count\":";
  put_uint(out, r.below(500));
  out += ",\"created_at\":";
  put_created_at(out, r);
  out += ",\"favourites_count\":";
  put_uint(out, r.below(50000));
  out += ",\"utc_offset\":";
  if (r.percent(40)) {
    out += "null,\"time_zone\":null";
  } else {
    put_uint(out, 3600 * r.below(10));
    out += ",\"time_zone\":";
    put_str(out, r.pick(k_words));
  }
  out += ",\"geo_enabled\":";
  out += r.percent(30) ? "true" : "false";
  out += ",\"verified\":false,\"statuses_count\":";
  put_uint(out, r.below(200000));
  out += ",\"lang\":";
  put_str(out, r.pick(k_langs));
  out += ",\"contributors_enabled\":false,\"is_translator\":false,\"is_translation_enabled\":false";
  const auto colour = [&](const char *key) {
    out += ',';
    put_key(out, key);
    put_str(out, r.pick(k_colours));
  };
  colour("profile_background_color");
  const std::uint64_t image = r.next();
  for (const char *key : {"profile_background_image_url", "profile_background_image_url_https"}) {
    out += ',';
    put_key(out, key);
    out += key[std::strlen(key) - 1] == 's' ? "\"https:" : "\"http:";
    out += "\\/\\/images.example.com\\/profile_background_images\\/";
    put_uint(out, image % 1000000000);
    out += "\\/bg.png\"";
  }
  out += ",\"profile_background_tile\":false";
  for (const char *key : {"profile_image_url", "profile_image_url_https"}) {
    out += ',';
    put_key(out, key);
    out += key[std::strlen(key) - 1] == 's' ? "\"https:" : "\"http:";
    out += "\\/\\/images.example.com\\/profile_images\\/";
    put_uint(out, image % 10000000000ull);
    out += "\\/";
    put_hex(out, image, 8);
    out += "_normal.jpeg\"";
  }
  if (r.percent(50)) {
    out += ",\"profile_banner_url\":\"https:\\/\\/images.example.com\\/profile_banners\\/";
    put_uint(out, id);
    out += "\\/1400000000\"";
  }
  colour("profile_link_color");
  colour("profile_sidebar_border_color");
  colour("profile_sidebar_fill_color");
  colour("profile_text_color");
  out += ",\"profile_use_background_image\":true,\"default_profile\":";
  out += r.percent(40) ? "true" : "false";
  out += ",\"default_profile_image\":false,\"following\":false,\"follow_request_sent\":false,"
         "\"notifications\":false}";
}

// A photo of a post: its links and its sizes, small objects in an object.
void put_media(std::string &out, rng &r) {
  const std::uint64_t id = 400000000000000000ull + r.below(100000000000000000ull);
  const std::uint64_t name = r.next();
  out += "{\"id\":";
  put_uint(out, id);
  out += ",\"id_str\":\"";
  put_uint(out, id);
  out += "\",";
  put_indices(out, r);
  for (const char *scheme : {"http", "https"}) {
    out += ",\"media_url";
    out += scheme[4] == 's' ? "_https" : "";
    out += "\":\"";
    out += scheme;
    out += "://pbs.example.com/media/";
    put_hex(out, name, 15);
    out += ".jpg\"";
  }
  out += ",\"url\":\"http://t.example.co/";
  put_hex(out, name >> 4, 10);
  out += "\",\"display_url\":\"pic.example.com/";
  put_hex(out, name >> 8, 10);
  out += "\",\"expanded_url\":\"http://www.example.org/photo/";
  put_uint(out, id);
  out += "/1\",\"type\":\"photo\",\"sizes\":{";
  const char *const sizes[] = {"medium", "large", "thumb", "small"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) out += ',';
    const std::size_t w = i == 2 ? 150 : 340 + r.below(1000);
    out += '"';
    out += sizes[i];
    out += "\":{\"w\":";
    put_uint(out, w);
    out += ",\"h\":";
    put_uint(out, i == 2 ? 150 : w * 3 / 4);
    out += i == 2 ? ",\"resize\":\"crop\"}" : ",\"resize\":\"fit\"}";
  }
  out += "}}";
}

// The text of a post: words, a title or two beyond ASCII, hashtags, a
// mention and a link.
std::string post_text(rng &r, const std::string &mention) {
  std::string t = "@" + mention + " ";
  t += r.pick(k_intl_titles);
  t += ' ';
  t += prose(r, 100 + r.below(100));
  t += " #";
  t += r.pick(k_tags);
  t += ' ';
  t += r.pick(k_intl_titles);
  t += " http://t.example.co/";
  put_hex(t, r.next(), 10);
  return t;
}

// The body of a post, without its braces: what a repost holds again.
void put_post_members(std::string &out, rng &r, const std::vector<std::string> &artists, std::uint64_t id,
                      const std::string &url, int depth) {
  out += "\"metadata\":{\"result_type\":\"recent\",\"iso_language_code\":";
  put_str(out, r.pick(k_langs));
  out += "},\"created_at\":";
  put_created_at(out, r);
  out += ",\"id\":";
  put_uint(out, 500000000000000000ull + id * 1000003);
  out += ",\"id_str\":\"";
  put_uint(out, 500000000000000000ull + id * 1000003);
  out += "\",";
  const std::string &artist = artists[r.below(artists.size())];
  const std::string mention = screen_name(r);
  put_head(out, r, make_title(r), artist, url);
  out += ",\"duration\":";
  put_duration(out, r);
  out += ",\"publishTimestamp\":";
  put_ms_timestamp(out, r);
  out += ',';
  put_text_member(out, r, "text", post_text(r, mention));
  out += ",\"source\":\"<a href=\\\"http:\\/\\/app.example.com\\/\\\" rel=\\\"nofollow\\\">";
  out += r.pick(k_words);
  out += " for Android<\\/a>\",\"truncated\":false,\"in_reply_to_status_id\":null,"
         "\"in_reply_to_status_id_str\":null,\"in_reply_to_user_id\":null,\"in_reply_to_user_id_str\":null,"
         "\"in_reply_to_screen_name\":null,\"user\":";
  put_user(out, r, artist);
  out += ",\"geo\":null,\"coordinates\":null,\"place\":null,\"contributors\":null,";
  if (depth == 0 && r.percent(85)) {
    out += "\"retweeted_status\":{";
    put_post_members(out, r, artists, id + 0x800000, shape_url("media.example.net", "/p/", id + 0x800000, 12, ".m4a"),
                     1);
    out += "},";
  }
  out += "\"retweet_count\":";
  put_uint(out, r.below(5000));
  out += ",\"favorite_count\":";
  put_uint(out, r.below(5000));
  out += ",\"entities\":{\"hashtags\":[";
  const std::size_t hashtags = r.below(4);
  for (std::size_t i = 0; i < hashtags; ++i) {
    if (i != 0) out += ',';
    out += '{';
    put_text_member(out, r, "text", r.percent(30) ? r.pick(k_intl_titles) : r.pick(k_tags));
    out += ',';
    put_indices(out, r);
    out += '}';
  }
  out += "],\"symbols\":[],\"urls\":[";
  const std::size_t links = r.below(3);
  for (std::size_t i = 0; i < links; ++i) {
    if (i != 0) out += ',';
    put_short_link(out, r);
  }
  out += ']';
  if (r.percent(50)) {
    out += ",\"media\":[";
    put_media(out, r);
    out += ']';
  }
  out += ",\"user_mentions\":[{\"screen_name\":";
  put_str(out, mention);
  out += ',';
  put_text_member(out, r, "name", artists[r.below(artists.size())]);
  const std::uint64_t mention_id = 100000000 + r.below(3000000000ull);
  out += ",\"id\":";
  put_uint(out, mention_id);
  out += ",\"id_str\":\"";
  put_uint(out, mention_id);
  out += "\",";
  put_indices(out, r);
  out += "}]},\"favorited\":false,\"retweeted\":false,\"lang\":";
  put_str(out, r.pick(k_langs));
}

// Posts: a long text, a nested user object, entities holding arrays of small
// objects, now and then the reposted post whole.
void put_nested_post(std::string &out, rng &r, const std::vector<std::string> &artists, std::uint64_t id,
                     std::string *url) {
  *url = shape_url("media.example.net", "/p/", id, 12, ".m4a");
  out += '{';
  put_post_members(out, r, artists, id, *url, 0);
  out += '}';
}

// Small objects around an array of six to ten coordinates, as in a mesh.
void put_number_array(std::string &out, rng &r, const std::vector<std::string> &artists, std::uint64_t id,
                      std::string *url) {
  *url = shape_url("t.example.org", "/", id, 8, "");
  out += '{';
  const std::string title = r.pick(k_words);
  put_head(out, r, title, artists[r.below(artists.size())], *url);
  out += ",\"duration\":";
  put_duration(out, r);
  out += ",\"publishTimestamp\":";
  put_ms_timestamp(out, r);
  out += ",\"ring\":[";
  const std::size_t n = 6 + r.below(5);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    put_coordinate(out, r);
  }
  out += "]}";
}

// Texts full of escapes: \" \\ \n \t \/, \u escapes of one unit and of
// surrogate pairs, raw UTF-8 among them. The stream URL's slashes are escaped
// too, so a reader must decode it before comparing it with the cached list's.
void put_escapes(std::string &out, rng &r, const std::vector<std::string> &, std::uint64_t id, std::string *url) {
  *url = shape_url("cdn.example.net", "/e/", id, 10, ".mp3");
  out += "{\"title\":\"";
  out += escaped_text(r, 12 + r.below(30));
  out += "\",\"artist\":\"";
  out += escaped_text(r, 6 + r.below(20));
  out += "\",\"streamURL\":\"https:\\/\\/cdn.example.net\\/e\\/";
  put_hex(out, id, 10);
  out += ".mp3\",\"duration\":";
  put_duration(out, r);
  out += ",\"publishTimestamp\":";
  put_ms_timestamp(out, r);
  out += ",\"lyrics\":\"";
  out += escaped_text(r, 150 + r.below(200));
  out += "\",\"path\":\"C:\\\\Music\\\\";
  out += r.pick(k_words);
  out += "\\\\";
  put_hex(out, id, 6);
  out += ".mp3\",\"note\":\"";
  out += escaped_text(r, 20 + r.below(60));
  out += "\"}";
}

struct shape {
  const char *name;
  std::size_t count;
  void (*put)(std::string &, rng &, const std::vector<std::string> &, std::uint64_t, std::string *);
};

constexpr shape k_shapes[] = {
    {"small_objects", 1000, put_small_object},
    {"long_strings", 800, put_long_strings},
    {"nested_posts", 100, put_nested_post},
    {"number_arrays", 33408, put_number_array},
    {"number_arrays_large", 74087, put_number_array},
    {"escapes", 2000, put_escapes},
};

// The inputs of one shape: its list; about a third of its stream URLs in
// another order; and the unified response of the list, a quarter of its
// elements as albums and a tenth as artists, beside members the normaliser
// passes over.
std::unique_ptr<inputs> generate_shape(const shape &s, std::uint64_t seed) {
  rng r(0x7368617065730000ull ^ seed);  // a fixed seed per shape
  auto in = std::make_unique<inputs>();
  const std::vector<std::string> artists = make_artist_pool(r, s.count);
  std::vector<std::string> elements(s.count);
  std::vector<std::string> cached_urls;
  std::string url;
  std::size_t total = 0;
  for (std::size_t i = 0; i < s.count; ++i) {
    s.put(elements[i], r, artists, 0x10000 + i * 7919, &url);
    if (r.below(3) == 0) cached_urls.push_back(url);
    total += elements[i].size() + 1;
  }
  const auto put_list = [&](std::string &out, std::size_t every) {
    out += '[';
    for (std::size_t i = 0; i < s.count; i += every) {
      if (i != 0) out += ',';
      out += elements[i];
    }
    out += ']';
  };
  in->tracks.reserve(total + 2);
  put_list(in->tracks, 1);

  for (std::size_t i = cached_urls.size(); i > 1; --i) std::swap(cached_urls[i - 1], cached_urls[r.below(i)]);
  in->cached += '[';
  for (std::size_t i = 0; i < cached_urls.size(); ++i) {
    if (i != 0) in->cached += ',';
    put_str(in->cached, cached_urls[i]);
  }
  in->cached += ']';

  in->unified.reserve(total + total / 4 + total / 10 + 128);
  in->unified += "{\"query\":";
  put_str(in->unified, r.pick(k_words));
  in->unified += ",\"tracks\":";
  in->unified += in->tracks;
  in->unified += ",\"catalogue\":{\"albums\":";
  put_list(in->unified, 4);
  in->unified += ",\"artists\":";
  put_list(in->unified, 10);
  in->unified += "},\"total\":";
  put_uint(in->unified, s.count);
  in->unified += ",\"nextPage\":null}";
  return in;
}

// ===========================================================================
// Operations
// ===========================================================================

// What a benchmark reads: the track list and the cached list, or the response.
enum class input_kind { tracks, tracks_and_cached, unified };

struct scenario {
  const char *name;
  input_kind input;
  const char *query;
  int downloaded_only;
  int sort_order;
};

constexpr scenario k_scenarios[] = {
    {"filter_all_order0", input_kind::tracks, nullptr, 0, QTUNE_SORT_NONE},
    {"filter_query_an_order1", input_kind::tracks, "an", 0, QTUNE_SORT_TITLE},
    {"filter_downloaded_order5", input_kind::tracks_and_cached, nullptr, 1, QTUNE_SORT_DOWNLOADED},
    {"filter_all_order2", input_kind::tracks, nullptr, 0, QTUNE_SORT_ARTIST},
    {"filter_all_order3", input_kind::tracks, nullptr, 0, QTUNE_SORT_NEWEST},
    {"filter_cached_order0", input_kind::tracks_and_cached, nullptr, 0, QTUNE_SORT_NONE},
    {"normalize", input_kind::unified, nullptr, 0, 0},
};

const char *floor_name(input_kind k) {
  switch (k) {
    case input_kind::tracks: return "floor_tracks";
    case input_kind::tracks_and_cached: return "floor_tracks_cached";
    case input_kind::unified: return "floor_unified";
  }
  return "floor";
}

std::size_t input_bytes(const inputs &in, input_kind k) {
  switch (k) {
    case input_kind::tracks: return in.tracks.size();
    case input_kind::tracks_and_cached: return in.tracks.size() + in.cached.size();
    case input_kind::unified: return in.unified.size();
  }
  return 0;
}

// One call; false when it returned nothing.
bool run_scenario(const scenario &s, const inputs &in) {
  char *out = nullptr;
  if (s.input == input_kind::unified) {
    out = qtune_normalize_unified_results_json(in.unified.data(), in.unified.size());
  } else {
    const char *cached = s.input == input_kind::tracks_and_cached ? in.cached.c_str() : nullptr;
    out = qtune_filter_and_sort_tracks_json(in.tracks.c_str(), s.query, s.downloaded_only, cached,
                                            s.sort_order);
  }
  benchmark::DoNotOptimize(out);
  const bool ok = out != nullptr;
  qtune_free(out);
  return ok;
}

// Reads the text and writes the read document back out.
bool read_and_write(const std::string &text) {
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  char *out = doc != nullptr ? yyjson_write(doc, 0, nullptr) : nullptr;
  benchmark::DoNotOptimize(out);
  const bool ok = out != nullptr;
  std::free(out);
  yyjson_doc_free(doc);
  return ok;
}

bool run_floor(input_kind k, const inputs &in) {
  switch (k) {
    case input_kind::tracks: return read_and_write(in.tracks);
    case input_kind::tracks_and_cached: return read_and_write(in.tracks) && read_and_write(in.cached);
    case input_kind::unified: return read_and_write(in.unified);
  }
  return false;
}

// ===========================================================================
// Measurements outside the timed loop
// ===========================================================================

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Median wall time of the floor of one input, measured once per process: at
// least five runs and a tenth of a second, at most 51 runs.
double floor_seconds(input_kind k, std::size_t n) {
  static std::map<std::pair<int, std::size_t>, double> cache;
  const auto key = std::make_pair(static_cast<int>(k), n);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const inputs &in = inputs_for(n);
  run_floor(k, in);  // warms the heap and the caches; not counted
  std::vector<double> runs;
  double total = 0;
  while (runs.size() < 51 && (runs.size() < 5 || total < 0.1)) {
    const auto t0 = clock_type::now();
    run_floor(k, in);
    runs.push_back(seconds_since(t0));
    total += runs.back();
  }
  std::sort(runs.begin(), runs.end());
  return cache[key] = runs[runs.size() / 2];
}

// One call counted by the heap hook, once per benchmark and process: whether
// it succeeded and the heap it used.
struct first_call {
  bool ok = false;
  std::string error;  // the library's last-error text after a failed call
  double peak_bytes = 0;
  double heap_calls = 0;
};

template <typename Fn>
first_call measure_first_call(const std::string &benchmark_name, Fn &&call) {
  static std::map<std::string, first_call> cache;
  if (auto it = cache.find(benchmark_name); it != cache.end()) return it->second;
  alloc_hook::start();
  const bool ok = call();
  const alloc_hook::stats s = alloc_hook::stop();
  first_call r{ok, ok ? "" : qtune_last_error(), static_cast<double>(s.peak_bytes),
               static_cast<double>(s.calls)};
  if (!ok && r.error.empty()) r.error = "the call returned NULL";
  return cache[benchmark_name] = r;
}

void report(benchmark::State &state, std::size_t bytes, const first_call &heap) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["input_bytes"] = static_cast<double>(bytes);
  // No heap call seen means no hook (a sanitizer's or valgrind's allocator
  // took its place): then there is nothing to report.
  if (heap.heap_calls > 0) {
    state.counters["peak_x"] = heap.peak_bytes / static_cast<double>(bytes);
    state.counters["heap_calls"] = heap.heap_calls;
  }
}

// ===========================================================================
// Benchmarks
// ===========================================================================

void bm_floor(benchmark::State &state, input_kind k, std::size_t n) {
  const inputs &in = inputs_for(n);
  const std::string name = std::string(floor_name(k)) + "/" + std::to_string(n);
  const first_call first = measure_first_call(name, [&] { return run_floor(k, in); });
  if (!first.ok) {
    state.SkipWithError("yyjson could not read or write the input");
    return;
  }
  for (auto _ : state) run_floor(k, in);
  report(state, input_bytes(in, k), first);
}

void bm_scenario(benchmark::State &state, const scenario *s, std::size_t n) {
  const inputs &in = inputs_for(n);
  const double floor_s = floor_seconds(s->input, n);
  const std::string name = std::string(s->name) + "/" + std::to_string(n);
  const first_call first = measure_first_call(name, [&] { return run_scenario(*s, in); });
  if (!first.ok) {
    state.SkipWithError(first.error.c_str());
    return;
  }
  const auto t0 = clock_type::now();
  for (auto _ : state) run_scenario(*s, in);
  const double per_call = seconds_since(t0) / static_cast<double>(state.iterations());
  state.counters["x_floor"] = per_call / floor_s;
  report(state, input_bytes(in, s->input), first);
}

constexpr std::size_t k_sizes[] = {100, 1000, 10000, 100000, 1000000};

// Takes a flag of ours out of argv, so that Google Benchmark never sees it:
// "--name=VALUE" when value is given (VALUE is stored there), a bare "--name"
// when it is NULL. True when the flag was there.
bool take_flag(int &argc, char **argv, const char *name, std::string *value = nullptr) {
  const std::size_t len = std::strlen(name);
  bool found = false;
  for (int i = 1; i < argc;) {
    const bool match = std::strncmp(argv[i], name, len) == 0 &&
                       (value != nullptr ? argv[i][len] == '=' : argv[i][len] == '\0');
    if (match) {
      if (value != nullptr) *value = argv[i] + len + 1;
      found = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
    } else {
      ++i;
    }
  }
  return found;
}

void fix_heap_tuning() {
#if defined(__GLIBC__)
  // Setting either value also turns off glibc's adaptation of both.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
}

bool take_size_flag(int &argc, char **argv, const char *name, std::size_t *value) {
  std::string text;
  if (!take_flag(argc, argv, name, &text)) return false;
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

bool write_file(const std::string &path, const std::string &text) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// Writes the inputs of n tracks (or elements) to DIR/{tracks,cached,unified}-n.json
// and prints each path and size; false when a file could not be written.
bool write_input_files(const std::string &dir, std::size_t n, const inputs &in) {
  std::string tail = "-";  // built step by step: g++ 12 warns on "-" + std::string&&
  tail += std::to_string(n);
  tail += ".json";
  for (const auto &[name, text] : {std::pair<const char *, const std::string *>{"tracks", &in.tracks},
                                   {"cached", &in.cached},
                                   {"unified", &in.unified}}) {
    const std::string path = dir + "/" + name + tail;
    if (!write_file(path, *text)) {
      std::fprintf(stderr, "qtune_bench: cannot write %s\n", path.c_str());
      return false;
    }
    std::printf("%s: %zu bytes\n", path.c_str(), text->size());
  }
  return true;
}

int write_inputs(const std::string &dir, const std::vector<std::size_t> &sizes) {
  for (std::size_t n : sizes) {
    if (!write_input_files(dir, n, inputs_for(n))) return 1;
  }
  return 0;
}

// Every shape into a folder of its own, DIR/<shape>, made when missing.
int write_shapes(const std::string &dir) {
  std::uint64_t seed = 0;
  for (const shape &s : k_shapes) {
    const std::string shape_dir = dir + "/" + s.name;
    std::error_code error;
    std::filesystem::create_directories(shape_dir, error);
    if (error) {
      std::fprintf(stderr, "qtune_bench: cannot make %s: %s\n", shape_dir.c_str(), error.message().c_str());
      return 1;
    }
    if (!write_input_files(shape_dir, s.count, *generate_shape(s, ++seed))) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::size_t max_tracks = SIZE_MAX, min_tracks = 0;
  if (const char *env = std::getenv("QTUNE_BENCH_MAX_TRACKS"); env != nullptr && *env != '\0') {
    max_tracks = std::strtoull(env, nullptr, 10);
  }
  take_size_flag(argc, argv, "--qtune_max_tracks", &max_tracks);
  take_size_flag(argc, argv, "--qtune_min_tracks", &min_tracks);
  if (!take_flag(argc, argv, "--qtune_malloc_defaults")) fix_heap_tuning();
  std::string inputs_dir, shapes_dir;
  const bool only_write_inputs = take_flag(argc, argv, "--qtune_write_inputs", &inputs_dir);
  if (take_flag(argc, argv, "--qtune_write_shapes", &shapes_dir)) return write_shapes(shapes_dir);

  std::vector<std::size_t> sizes;
  for (std::size_t n : k_sizes) {
    if (n >= min_tracks && n <= max_tracks) sizes.push_back(n);
  }
  if (only_write_inputs) return write_inputs(inputs_dir, sizes);

  for (std::size_t n : sizes) {
    const benchmark::TimeUnit unit = n >= 100000 ? benchmark::kMillisecond : benchmark::kMicrosecond;
    for (input_kind k : {input_kind::tracks, input_kind::tracks_and_cached, input_kind::unified}) {
      benchmark::RegisterBenchmark((std::string(floor_name(k)) + "/" + std::to_string(n)).c_str(),
                                   bm_floor, k, n)
          ->Unit(unit)
          ->UseRealTime();
    }
    for (const scenario &s : k_scenarios) {
      benchmark::RegisterBenchmark((std::string(s.name) + "/" + std::to_string(n)).c_str(), bm_scenario,
                                   &s, n)
          ->Unit(unit)
          ->UseRealTime();
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
