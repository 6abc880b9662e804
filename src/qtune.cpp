// The qtune library: search URLs, track filtering and sorting, unified results.
//
// A C++ core behind the C interface of qtune.h. Every exported function is a
// short noexcept door at the end of this file: it checks its arguments, calls
// one inner function, and turns the outcome that function reports into the
// result and the thread's last-error text; nothing below the doors sets that
// text. The library is compiled without exceptions and RTTI and needs nothing
// of the C++ runtime: no operator new, so nothing below a door can throw; heap
// blocks come from malloc and yyjson's default allocator and are held by
// unique_ptr owners, so every path out of a call releases everything but its
// result. asserts state the invariants the fast paths rest on; the debug and
// sanitizer builds check them.
//
// Sections, in reading order: owners and byte helpers; outcomes and the error
// channel; yyjson beyond its public API; JSON input; results through the public
// API; search URL; cached-URL lookup; track members; sort keys and orders;
// track filter; unified results; self-test; exported functions.

#include "qtune.h"

#ifdef QTUNE_SELFTEST_HOOK
#include "qtune_test_hooks.h"
#endif

#include <yyjson.h>

#if defined(__GLIBC__)
// glibc's own malloc, under the name that no allocator put in its place takes.
extern "C" void *__libc_malloc(std::size_t size);
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

static_assert(YYJSON_VERSION_HEX >= 0x000C00, "yyjson 0.12 or later is required (package libyyjson-dev)");

#ifndef QTUNE_DEFAULT_HUB_BASE
#error "QTUNE_DEFAULT_HUB_BASE must be defined by the build"
#endif

namespace {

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

// Fetching ahead: a walk over a list too long for the cache misses on every
// track's lines unless it asks for them a few tracks ahead. Fetches are hints
// that never fault, past a block's end too.
constexpr std::size_t k_cache_line = 64;
// A walk over a read list's elements reads each track's members and the
// texts of its keys, which lie in the reader's copy of the input, apart from
// its values: a list too long for the cache misses on both for every track.
// Their first lines are fetched this many elements ahead. Measured alone
// against no fetching: 1.09-1.13x at 10^5 tracks (1.05-1.08x with a cached
// list), nothing at 10^3 and 10^4 (bench/README.md, "Each mechanism alone").
constexpr std::size_t k_tracks_fetched_ahead = 8;
constexpr std::size_t k_lines_fetched = 5;
static_assert(k_tracks_fetched_ahead >= 1 && k_lines_fetched >= 1, "something is fetched ahead");

// Fetches n lines from p on, to be read.
inline void fetch_lines(const void *p, std::size_t n) {
  for (std::size_t l = 0; l < n; ++l) __builtin_prefetch(static_cast<const char *>(p) + k_cache_line * l);
}

// Fetches every line of the bytes bytes from p on, to be written.
inline void fetch_for_write(void *p, std::size_t bytes) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  for (std::uintptr_t line = at & ~(k_cache_line - 1); line < at + bytes; line += k_cache_line) {
    __builtin_prefetch(reinterpret_cast<char *>(line), 1);
  }
}

const char *skip_ascii_space(const char *s) {
  while (is_ascii_space(static_cast<unsigned char>(*s))) ++s;
  return s;
}

// ===========================================================================
// Outcomes and the error channel
// ===========================================================================

// How an inner function ended. The exported functions alone turn it into the
// last-error text, so each door shows every message its call can end with.
enum class outcome {
  done,
  // Memory ran out, or the input cannot be held faithfully on this target:
  // NULL with an empty last-error text, never a partial result.
  exhausted,
  tracks_not_array,     // the track list is not JSON or not an array
  response_not_object,  // the response is not JSON or not an object
};

// A result text, set exactly when why is done.
struct produced {
  heap_ptr<char> text;
  outcome why = outcome::done;
};

// A text from yyjson's writer (NULL when memory ran out) as an outcome: past
// reading its inputs, a JSON operation fails only for memory.
produced written(char *text) {
  return text != nullptr ? produced{heap_ptr<char>(text), outcome::done} : produced{nullptr, outcome::exhausted};
}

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

// The last-error text of an outcome: "" for success and for exhaustion.
const char *message_of(outcome why) {
  switch (why) {
    case outcome::tracks_not_array:
      return k_err_tracks_not_array;
    case outcome::response_not_object:
      return k_err_invalid_search_json;
    case outcome::done:
    case outcome::exhausted:
      break;
  }
  return "";
}

// ===========================================================================
// yyjson beyond its public API
// ===========================================================================

// Everything the library knows of yyjson past its documented functions is in
// this section; the rest calls it by name. yyjson's notes call the value
// layout private. Its header's inline accessors and iteration macros rely on
// it (so every program built against the header does), and so does this code,
// on these facts only:
//  - A read document's values form one array, in document order, from the
//    root on for yyjson_doc_get_val_count() values; a container's elements
//    follow its head. A value's subtree runs from it up to
//    unsafe_yyjson_get_next(): a container's uni.ofs is the byte distance to
//    its next sibling, a scalar is one value. Offsets are relative, so a
//    subtree moved or copied elsewhere as one run stays whole.
//  - Strings point into the document's own copy of the text (str_pool),
//    never into the value array, so moving values does not move what they
//    point at.
//  - The reader takes its value array and its copy of the text from the
//    allocator it is given, and never touches the value array's block past
//    the last value once the document is made: that room is the call's.
//  - The tag holds the type and subtype in its low bits and the length from
//    bit YYJSON_TAG_BIT up; the header's unsafe_yyjson_set_* write it.
//  - The writer visits a container's values one after the other from its
//    head, counting children by the length in the tag, and sizes its first
//    buffer from the root's uni.ofs.
// The build checks what the header shows of this below. At run time the
// section's fast paths (usable() true) are taken only when the yyjson the
// process runs with reports the version the library was built against
// (yyjson_version(): it tells releases apart, not builds). Otherwise every
// result goes through a mutable document (mut_builder), a selection lives on
// the heap and text keys are made byte by byte: that path uses yyjson's
// documented functions and the header's inline accessors only, and of this
// section only restore_lengths(), which works through those same accessors.
namespace layout {

static_assert(sizeof(yyjson_val) == 16 && offsetof(yyjson_val, uni) == 8 && sizeof(yyjson_val_uni) == 8,
              "yyjson's value is not the 16-byte tag-and-payload pair this library was written for");
static_assert(YYJSON_TAG_BIT == 8 && YYJSON_TYPE_MASK == 0x07 && YYJSON_SUBTYPE_MASK == 0x18,
              "yyjson's tag is not laid out as this library expects");
static_assert(YYJSON_TYPE_ARR == 6 && YYJSON_TYPE_OBJ == 7 && YYJSON_TYPE_STR == 5 && YYJSON_TYPE_NUM == 4,
              "yyjson's type codes are not the ones this library was written for");

#ifdef QTUNE_SELFTEST_HOOK
// Test builds only: forces the path of a run-time yyjson other than the one
// built against.
bool g_force_public_writer = false;
#endif

// True when the layout above may be relied on in this process.
bool usable() {
#ifdef QTUNE_SELFTEST_HOOK
  if (g_force_public_writer) return false;
#endif
  return yyjson_version() == YYJSON_VERSION_HEX;
}

// The number of values in v's subtree, v included.
std::size_t subtree_vals(yyjson_val *v) {
  yyjson_val *const next = unsafe_yyjson_get_next(v);
  assert(next > v);
  return static_cast<std::size_t>(next - v);
}

// The number of values of arr's elements and their subtrees; 0 for anything
// that is not an array.
std::size_t element_vals(yyjson_val *arr) { return yyjson_is_arr(arr) ? subtree_vals(arr) - 1 : 0; }

#ifdef QTUNE_SELFTEST_HOOK
// Test builds only: sizes blocks for glibc's heap even where malloc is not
// glibc's own (the heap hook's malloc, which hands every call on to glibc).
bool g_force_glibc_heap = false;
#endif

// True when the process's malloc is glibc's: the malloc that symbol lookup
// finds is glibc's __libc_malloc (one function under both names in libc).
// Not so under a preloaded allocator (scudo, jemalloc), a sanitizer, or on
// Android, whose allocators keep freed blocks of a size class for reuse on
// their own and map larger ones afresh: blocks made larger there only miss
// their caches.
bool heap_is_glibc() {
#ifdef QTUNE_SELFTEST_HOOK
  if (g_force_glibc_heap) return true;
#endif
#if defined(__GLIBC__)
  // Read back through a volatile: two functions declared apart may be taken
  // to lie apart, and the comparison folded to false (clang does).
  void *(*volatile process_malloc)(std::size_t) = &std::malloc;
  return process_malloc == &__libc_malloc;
#else
  return false;
#endif
}

// How large the reader's value block is made. glibc's malloc, the heap of
// Linux hosts, serves a block above its mmap threshold by mmap and, when such a
// block is freed, raises the threshold to its size (up to 32 MiB where
// pointers have 64 bits, 512 KiB where they have 32) and the trim threshold to
// twice that. From then on a call's blocks come from the top of the heap, and
// when a call ends with more free room at the top than the trim threshold,
// the top goes back to the system and the next call faults it in again. So
// the largest block (the value block) must be at least as large as all else
// the call takes at once: the text copy, the result (about as long as the
// text), the work room the call takes beyond the value block, and glibc's pad
// of 128 KiB that each growth of the heap adds (several on one call). Blocks
// that stay under 128 KiB are left alone: next to that pad they cannot make a
// call's top pass a threshold that other blocks raised. Room that is never
// touched costs no memory, only address space. A block above the largest
// threshold is mapped afresh by every call anyway; it is not made larger.
// The pads count where the value block is just above the first threshold:
// without them, lists of about 130-150 KB (700-800 small objects, 200 long
// listings, 1,300 objects of number arrays) took 47-135 faults a call in
// input order, with a cached list and in the normaliser; no other size did.
// Measured alone, the sizing holds a sorted call at 10^3 tracks with a cached
// list to 0 faults where it takes 228 without it, and short rich or
// non-object lists to 0 where they take 32 and 86.
struct value_block_size {
  // Times the reader's request, for the call's work room (1: none).
  std::size_t multiple = 1;

  static constexpr std::size_t k_small = std::size_t{128} << 10;
  static constexpr std::size_t k_top_pads = std::size_t{512} << 10;
  static constexpr std::size_t k_heap_max =
      sizeof(void *) >= 8 ? (std::size_t{32} << 20) - (std::size_t{64} << 10) : (std::size_t{512} << 10) - 4096;

  std::size_t bytes(std::size_t request, std::size_t text_block) const {
    if (request < k_small || request >= k_heap_max || !heap_is_glibc()) return request;
    std::size_t want = request <= k_heap_max / multiple ? request * multiple : k_heap_max;
    if (text_block <= (k_heap_max - k_top_pads) / 3) want = std::max(want, 3 * text_block + k_top_pads);
    return std::min(want, k_heap_max);
  }
};

// The reader's allocator: plain malloc, realloc and free, so a document read
// through it is released like any other, with two differences. It notes the
// heap blocks and their sizes, so that the room the value block has after the
// last value can be used. And it makes the value block (every block after the
// first, the text copy) as value_block_size says, serving the reader's later
// growth of it from that room without a copy. The free function ignores the
// log: the log lives only while the document is read, and the document is
// released later.
struct reader_allocator {
  struct block {
    void *ptr;
    std::size_t size;
  };
  block blocks[4] = {};
  value_block_size sizing;
  std::size_t text_block = 0;

  explicit reader_allocator(value_block_size s) : sizing(s) {}

  void note(void *old_ptr, void *ptr, std::size_t size) {
    for (block &b : blocks) {
      if (b.ptr == old_ptr) {
        b = block{ptr, size};
        return;
      }
    }
  }

  block *find(void *ptr) {
    for (block &b : blocks) {
      if (b.ptr == ptr) return &b;
    }
    return nullptr;
  }

  static void *on_malloc(void *ctx, std::size_t size) {
    auto *log = static_cast<reader_allocator *>(ctx);
    const bool text = log->text_block == 0;
    std::size_t bytes = text ? size : log->sizing.bytes(size, log->text_block);
    void *p = std::malloc(bytes);
    // The larger block is a gain, never a condition of the read.
    if (p == nullptr && bytes != size) p = std::malloc(bytes = size);
    if (p == nullptr) return nullptr;
    if (text) log->text_block = size;
    log->note(nullptr, p, bytes);
    return p;
  }
  static void *on_realloc(void *ctx, void *ptr, std::size_t, std::size_t size) {
    auto *log = static_cast<reader_allocator *>(ctx);
    const block *b = log->find(ptr);
    // A growth the block's room holds is served in place, without a copy:
    // 1.07x sorted at 10^3 tracks against a realloc on every growth.
    if (b != nullptr && size <= b->size) return ptr;
    std::size_t bytes = log->sizing.bytes(size, log->text_block);
    void *p = std::realloc(ptr, bytes);
    if (p == nullptr && bytes != size) p = std::realloc(ptr, bytes = size);
    if (p != nullptr) log->note(ptr, p, bytes);
    return p;
  }
  static void on_free(void *, void *ptr) { std::free(ptr); }

  yyjson_alc allocator() { return yyjson_alc{on_malloc, on_realloc, on_free, this}; }
};

// What a read document's blocks offer the call: the unused end of the value
// block, after the last value, and the bounds of the block that holds the
// reader's copy of the text, where the document's strings lie. Each is empty
// when its block could not be told.
struct reader_blocks {
  char *spare = nullptr;
  std::size_t spare_bytes = 0;
  const char *text_begin = nullptr;
  const char *text_end = nullptr;
};

// The values a read document's value block holds: its own, then as many more
// as the spare room behind them takes.
inline std::size_t room_vals(yyjson_doc *doc, const reader_blocks &blocks) {
  return yyjson_doc_get_val_count(doc) + blocks.spare_bytes / sizeof(yyjson_val);
}

reader_blocks blocks_of(yyjson_doc *doc, const reader_allocator &log) {
  reader_blocks r;
  char *end = reinterpret_cast<char *>(yyjson_doc_get_root(doc) + yyjson_doc_get_val_count(doc));
  const char *pool = doc->str_pool;
  for (const reader_allocator::block &b : log.blocks) {
    char *base = static_cast<char *>(b.ptr);
    if (base == nullptr) continue;
    if (base <= end && end <= base + b.size) {
      r.spare = end;
      r.spare_bytes = static_cast<std::size_t>(base + b.size - end);
    }
    if (pool != nullptr && base <= pool && pool < base + b.size) {
      r.text_begin = base;
      r.text_end = base + b.size;
    }
  }
  return r;
}

// Where size_t has 32 bits, yyjson 0.12's reader shifts a container's running
// count into the tag in 32 bits, so a container of 2^24 or more children can
// read back with its length modulo 2^24, while its values and uni.ofs stay
// whole (and the header's setters shift in 64 bits). This gives every
// container its real count of children back before anything reads it, so
// every path sees true lengths. Only a container with more than 2^24 values
// inside it (twice that for an object) can have been cut, so smaller
// documents are not walked and smaller containers not counted; counting steps
// from child to child, and a value is the child of one container at most, so
// the walk is linear. Compiles to nothing where size_t is wider.
void restore_lengths(yyjson_doc *doc) {
  if constexpr (sizeof(std::size_t) >= 8) {
    (void)doc;
  } else {
    constexpr std::size_t kept = std::size_t{1} << (sizeof(std::size_t) * 8 - YYJSON_TAG_BIT);
    const std::size_t n = yyjson_doc_get_val_count(doc);
    if (n <= kept) return;
    yyjson_val *const root = yyjson_doc_get_root(doc);
    for (yyjson_val *v = root; v != root + n; ++v) {
      const bool is_obj = yyjson_is_obj(v);
      if (!is_obj && !yyjson_is_arr(v)) continue;
      yyjson_val *const end = unsafe_yyjson_get_next(v);
      const std::size_t inner = static_cast<std::size_t>(end - v) - 1;
      if (inner / (is_obj ? 2 : 1) < kept) continue;
      std::size_t children = 0;
      for (yyjson_val *c = v + 1; c != end; c = unsafe_yyjson_get_next(c)) ++children;
      unsafe_yyjson_set_len(v, is_obj ? children / 2 : children);
    }
  }
}

// Fetches the first lines of the elements of a read array ahead of a walk
// over them, in turn.
class elements_ahead {
 public:
  explicit elements_ahead(yyjson_val *arr)
      : lines_(unsafe_yyjson_get_len(arr) != 0 ? arr + 1 : nullptr), count_(unsafe_yyjson_get_len(arr)) {}

  // Before the walk reads element idx.
  void before(std::size_t idx) {
    for (; lines_fetched_ < count_ && lines_fetched_ < idx + k_tracks_fetched_ahead; ++lines_fetched_) {
      if (unsafe_yyjson_is_obj(lines_) && unsafe_yyjson_get_len(lines_) != 0) {
        // The first key's text, and the element's lines after its first.
        fetch_lines(unsafe_yyjson_get_str(lines_ + 1), k_lines_fetched);
        fetch_lines(reinterpret_cast<const char *>(lines_) + k_cache_line, k_lines_fetched - 1);
      }
      lines_ = unsafe_yyjson_get_next(lines_);
    }
  }

 private:
  yyjson_val *lines_;  // element lines_fetched_
  std::size_t count_;
  std::size_t lines_fetched_ = 0;
};

// Keeps the elements of the read array arr for which keep(element) is true,
// in place: each kept element's values move down over those of the elements
// left out, and arr's head is set to what it now holds, so arr can be written
// as it stands. The elements ahead are read before any is moved, so that
// moves, which go only down, never reach them.
template <typename Keep>
void keep_elements(yyjson_val *arr, Keep keep) {
  const std::size_t count = unsafe_yyjson_get_len(arr);
  yyjson_val *dest = arr + 1;
  yyjson_val *element = arr + 1;
  std::size_t kept = 0;
  elements_ahead ahead(arr);
  for (std::size_t i = 0; i < count; ++i) {
    ahead.before(i);
    // The next element is found before this one is moved over.
    yyjson_val *next = unsafe_yyjson_get_next(element);
    if (keep(element)) {
      const std::size_t n = static_cast<std::size_t>(next - element);
      if (dest != element) std::memmove(dest, element, n * sizeof(yyjson_val));
      dest += n;
      ++kept;
    }
    element = next;
  }
  assert(element == unsafe_yyjson_get_next(arr));
  unsafe_yyjson_set_arr(arr, kept);
  arr->uni.ofs = static_cast<std::size_t>(dest - arr) * sizeof(yyjson_val);
}

// A run of values to move inside a read document: the elements of one of its
// arrays, to the place at value index to from the root.
struct value_run {
  yyjson_val *arr;
  std::size_t to;
};

// Moves the elements of each run's array to its place, when the arrays lie in
// the document in run order and every place is within room_vals values from
// the root; false, with nothing moved, otherwise. Places must be in run order
// and apart by at least the elements before them.
template <std::size_t N>
bool move_elements(yyjson_val *root, std::size_t room_vals, const value_run (&runs)[N], std::size_t count) {
  struct move {
    yyjson_val *from;
    yyjson_val *to;
    std::size_t n;
  };
  move moves[N];
  assert(count <= N);
  const yyjson_val *sources_end = root;
  for (std::size_t i = 0; i < count; ++i) {
    yyjson_val *from = runs[i].arr + 1;
    const std::size_t n = element_vals(runs[i].arr);
    if (from < sources_end || runs[i].to > room_vals || n > room_vals - runs[i].to) return false;
    assert(i == 0 || runs[i].to >= runs[i - 1].to + moves[i - 1].n);
    sources_end = from + n;
    moves[i] = move{from, root + runs[i].to, n};
  }
  // Runs and their places are both in order, so a run moving down can only
  // land on runs before it and one moving up only on runs after it: the first
  // go front to back, the second back to front.
  for (std::size_t i = 0; i < count; ++i) {
    if (moves[i].to < moves[i].from) std::memmove(moves[i].to, moves[i].from, moves[i].n * sizeof(yyjson_val));
  }
  for (std::size_t i = count; i-- > 0;) {
    if (moves[i].to > moves[i].from) std::memmove(moves[i].to, moves[i].from, moves[i].n * sizeof(yyjson_val));
  }
  return true;
}

// yyjson's writer takes its first buffer as 18 bytes per value of the root's
// subtree (YYJSON_WRITER_ESTIMATED_MINIFY_RATIO, private to yyjson.c), and
// then grows it by half again each time it runs out. For dense values that
// guess is several times the text; for long strings it is a fraction of it, and
// each growth is a new block on top of the old. Both leave glibc's heap with
// more free room at its top than its trim threshold (twice the largest block
// it has handed out by mmap, in practice the reader's value block), so the top
// is given back at the end of a call and faulted in again by the next one.
constexpr std::size_t k_writer_bytes_per_value = 18;

// The root's offset under which the writer's first buffer is no longer than
// bytes (a value at least), for a writer handed a block it must not outgrow
// at once.
std::size_t offset_for_buffer_within(std::size_t bytes) {
  // 18 bytes a value, 64 more, rounded up to 8.
  constexpr std::size_t extra = 64 + 16;
  const std::size_t vals = bytes > extra ? (bytes - extra) / k_writer_bytes_per_value : 0;
  return std::max<std::size_t>(vals, 1) * sizeof(yyjson_val);
}

// The offset the writer sizes its first buffer from when it writes v.
inline std::size_t writer_offset(yyjson_val *v) { return v->uni.ofs; }

// Writes v, a container, through alc (NULL: malloc), the writer's first buffer sized from
// ofs in place of v's own offset, which is put back before this returns.
inline char *write_from_offset(yyjson_val *v, std::size_t ofs, const yyjson_alc *alc, std::size_t *len,
                               yyjson_write_err *err) {
  const std::size_t own = v->uni.ofs;
  v->uni.ofs = ofs;
  char *text = yyjson_val_write_opts(v, 0, alc, len, err);
  v->uni.ofs = own;
  return text;
}

// Writes v, a value of a read document or of a span_builder's run, as the
// result's text, in yyjson's default allocator (malloc); NULL when memory
// runs out. expected_bytes is the caller's guess of the text's length, from
// the input's share that v holds: the writer's first buffer is made that size
// (through the root's offset, which the writer reads for nothing else, and
// which is put back before this returns). The block is not cut down to the
// text afterwards: what the guess has beyond it is never touched, so it holds
// no memory, while a cut is a new block and a copy with some allocators
// (scudo, for one, moves a block that shrinks by more than a page).
char *write_value(yyjson_val *v, std::size_t expected_bytes) {
  if (!yyjson_is_ctn(v)) return yyjson_val_write_opts(v, 0, nullptr, nullptr, nullptr);
  const std::size_t ofs = (expected_bytes / k_writer_bytes_per_value + 1) * sizeof(yyjson_val);
  return write_from_offset(v, ofs, nullptr, nullptr, nullptr);
}

// Puts count subtrees, element_at(i) for i from 0, in place of arr's
// elements, in that order: they are gathered at scratch, which has room for
// their vals values, and copied back over the elements, and arr's head is
// set to hold exactly them. They are read out of document order: those ahead
// are fetched.
template <typename ElementAt>
void gather_elements(yyjson_val *arr, std::size_t count, std::size_t vals, yyjson_val *scratch,
                     ElementAt element_at) {
  yyjson_val *at = scratch;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + k_tracks_fetched_ahead < count) fetch_lines(element_at(i + k_tracks_fetched_ahead), k_lines_fetched);
    yyjson_val *const v = element_at(i);
    const std::size_t n = subtree_vals(v);
    std::memcpy(at, v, n * sizeof(yyjson_val));
    at += n;
  }
  assert(static_cast<std::size_t>(at - scratch) == vals);
  std::memcpy(arr + 1, scratch, vals * sizeof(yyjson_val));
  unsafe_yyjson_set_arr(arr, count);
  arr->uni.ofs = (vals + 1) * sizeof(yyjson_val);
}

// Lays a result out as one run of values behind a root made here, for
// yyjson's writer to write: containers are opened with their length known,
// filled with keys, counts and whole copies of read values, then closed. The
// copies keep pointing at the read documents' strings, so the result must be
// written while those documents live.
class span_builder {
 public:
  // Room for the result's vals values, from the bottom of room (a work_room);
  // false when there is none.
  template <typename Room>
  bool start(Room &room, std::size_t vals) {
    base_ = cur_ = room.template take_low<yyjson_val>(vals);
    end_ = base_ != nullptr ? base_ + vals : nullptr;
    return base_ != nullptr;
  }

  // The result is laid out from base on, over values already in place.
  void start_at(yyjson_val *base) { base_ = cur_ = base; }

  void open_array(std::size_t count) { open(YYJSON_TYPE_ARR, count); }
  void open_object(std::size_t members) { open(YYJSON_TYPE_OBJ, members); }

  void close() {
    assert(depth_ > 0);
    yyjson_val *head = open_[--depth_];
    head->uni.ofs = static_cast<std::size_t>(cur_ - head) * sizeof(yyjson_val);
  }

  // name must outlive the writing: the result points at it.
  void key(const char *name, std::size_t len) {
    unsafe_yyjson_set_strn(cur_, name, len);
    unsafe_yyjson_set_str_noesc(cur_, true);
    ++cur_;
  }

  void count(std::uint64_t n) { unsafe_yyjson_set_uint(cur_++, n); }

  void copy(yyjson_val *v) {
    const std::size_t n = subtree_vals(v);
    std::memcpy(cur_, v, n * sizeof(yyjson_val));
    cur_ += n;
  }

  // Every element of arr, which must be an array.
  void copy_elements(yyjson_val *arr) {
    const std::size_t n = element_vals(arr);
    std::memcpy(cur_, arr + 1, n * sizeof(yyjson_val));
    cur_ += n;
  }

  // n values that are already where the result needs them.
  void skip(std::size_t n) { cur_ += n; }

  // The text, as write_value() gives it; NULL when it cannot be written.
  char *write(std::size_t expected_bytes) const {
    // Every container closed, and exactly the values asked for filled.
    assert(depth_ == 0 && (end_ == nullptr || cur_ == end_));
    return write_value(base_, expected_bytes);
  }

 private:
  void open(yyjson_type type, std::size_t len) {
    assert(depth_ < static_cast<int>(std::size(open_)));
    unsafe_yyjson_set_tag(cur_, type, YYJSON_SUBTYPE_NONE, len);
    open_[depth_++] = cur_++;
  }

  yyjson_val *base_ = nullptr;
  yyjson_val *cur_ = nullptr;
  yyjson_val *end_ = nullptr;  // NULL when laid out in place
  yyjson_val *open_[2] = {};
  int depth_ = 0;
};


// The number of decimal digits of x.
inline unsigned decimal_digits(std::uint64_t x) {
  unsigned digits = 1;
  for (; x >= 10; x /= 10) ++digits;
  return digits;
}

// The length yyjson's writer gives a string that is not marked as needing no
// escape: with no flags it copies every byte but '"', '\\' and those below
// 0x20, writing \b \t \n \f \r \" \\ in two bytes and the other control bytes
// as \u00XX, in six. (The reader took only valid UTF-8, which the writer
// copies as it stands.)
inline std::uint64_t escaped_length(const unsigned char *s, std::size_t len) {
  std::uint64_t n = len;
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char c = s[i];
    if (c < 0x20) {
      n += (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') ? 1 : 5;
    } else if (c == '"' || c == '\\') {
      n += 1;
    }
  }
  return n;
}

// Returned by text_length() for a value it cannot size.
constexpr std::uint64_t k_unknown_length = UINT64_MAX;

// What a value adds to its text's length, by its tag's low byte: mul times
// its length (a string's bytes, a container's count) plus add, plus one more
// for an empty container. The rest (numbers, strings that may need escapes,
// tags a reader never makes) is measured apart: slow. Against one switch over
// the tags: 1.08x on a list of rich objects, 1.03x at 10^4 tracks.
struct length_rule {
  std::uint8_t mul;
  std::uint8_t add;
  std::uint8_t empty_add;
  std::uint8_t slow;
};

constexpr auto k_length_rules = [] {
  std::array<length_rule, 256> rules{};
  for (length_rule &r : rules) r = length_rule{0, 0, 0, 1};
  // A container's brackets and one separator between each two of its values:
  // commas, and for an object the colons after its keys. "[]" and "{}" have
  // brackets only.
  rules[YYJSON_TYPE_ARR | YYJSON_SUBTYPE_NONE] = {1, 1, 1, 0};
  rules[YYJSON_TYPE_OBJ | YYJSON_SUBTYPE_NONE] = {2, 1, 1, 0};
  // Its bytes and quotes: the writer copies such a string as it stands.
  rules[YYJSON_TYPE_STR | YYJSON_SUBTYPE_NOESC] = {1, 2, 0, 0};
  rules[YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE] = {0, 4, 0, 0};
  rules[YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE] = {0, 5, 0, 0};
  rules[YYJSON_TYPE_NULL | YYJSON_SUBTYPE_NONE] = {0, 4, 0, 0};
  return rules;
}();

// The texts of the reals of a laid-out result, formatted while their lengths
// are found: each real is then made a raw value of its text, which the writer
// copies as it stands, so that it is formatted once, not twice. Measured
// alone: 10^4 objects of a title and eight reals, sorted, 0.79-0.80x the time
// without it (1.26-1.34x the floor's, against 1.60-1.68x); generated tracks
// 0.98x at 10^4, 0.99x at 10^5; faults the same. Blocks of the heap, released
// with this object; the result must be written while it lives.
class real_texts {
 public:
  real_texts() = default;
  real_texts(const real_texts &) = delete;
  real_texts &operator=(const real_texts &) = delete;
  ~real_texts() {
    while (last_ != nullptr) {
      char *before;
      std::memcpy(&before, last_, sizeof before);
      std::free(last_);
      last_ = before;
    }
  }

  // Room for one real's text as yyjson_write_number() writes it; NULL when
  // memory runs out or the texts kept reach their limit (the real is then
  // formatted again by the writer).
  char *room() {
    if (last_ == nullptr || k_block_bytes - used_ < k_number_room) {
      if (blocks_ == k_max_blocks) return nullptr;
      char *block = static_cast<char *>(std::malloc(k_block_bytes));
      if (block == nullptr) return nullptr;
      ++blocks_;
      std::memcpy(block, &last_, sizeof last_);
      last_ = block;
      used_ = sizeof last_;
    }
    return last_ + used_;
  }

  // The last room's first n bytes are a real's text.
  void keep(std::size_t n) { used_ += n; }

 private:
  // yyjson_write_number() asks 40 bytes for a real. Blocks stay under the
  // size that heaps serve from their own caches (scudo's primary, glibc's
  // mmap threshold).
  static constexpr std::size_t k_number_room = 40;
  static constexpr std::size_t k_block_bytes = 32 << 10;
  // At most 1 MiB of texts: more blocks beside the call's others made glibc
  // give the top of its heap back after each call (74,087 objects of
  // coordinates sorted: 15,858 faults a call against 6,371 with the limit,
  // which are the faults without the texts; with scudo the same).
  static constexpr std::size_t k_max_blocks = 32;
  static_assert(k_block_bytes >= sizeof(char *) + k_number_room, "a block holds a real's text");
  static_assert(k_max_blocks * k_block_bytes == std::size_t{1} << 20, "the texts kept are limited to 1 MiB");

  std::size_t blocks_ = 0;
  char *last_ = nullptr;  // begins with the block before it
  std::size_t used_ = 0;
};

// The length of a value text_length() measures apart. A real is formatted
// into reals, where there is room, and made a raw value of that text.
std::uint64_t slow_length(yyjson_val *p, real_texts *reals) {
  switch (unsafe_yyjson_get_tag(p)) {
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NONE:
      return escaped_length(reinterpret_cast<const unsigned char *>(unsafe_yyjson_get_str(p)),
                            unsafe_yyjson_get_len(p)) +
             2;
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT:
      return decimal_digits(p->uni.u64);
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT:
      return p->uni.i64 < 0 ? 1 + decimal_digits(~p->uni.u64 + 1) : decimal_digits(p->uni.u64);
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL: {
      // A reader sets no format bits, so the writer writes the shortest
      // form, as yyjson_write_number() does (which differs only for the
      // infinities and NaN, that the writer refuses and no reader makes).
      char buf[64];
      char *const kept = reals != nullptr ? reals->room() : nullptr;
      char *const at = kept != nullptr ? kept : buf;
      const char *end = yyjson_write_number(p, at);
      if (end == nullptr) return k_unknown_length;
      const auto len = static_cast<std::size_t>(end - at);
      if (kept != nullptr) {
        reals->keep(len);
        yyjson_set_raw(p, kept, len);
      }
      return len;
    }
    default:
      return k_unknown_length;
  }
}

// The length of the text yyjson's writer makes of v, a value of a read
// document, with no flags: what yyjson_val_write_opts(v, 0, ...) reports, so
// that a result can be laid out before it is written. Walks v's subtree as the
// one run of values it is; only real numbers are formatted, by yyjson itself
// (and, where reals is not NULL, left as raw values of their texts), and
// strings marked as needing no escape are counted without a look at their
// bytes. k_unknown_length for a value of a type a reader never makes.
std::uint64_t text_length(yyjson_val *v, real_texts *reals) {
  yyjson_val *const end = unsafe_yyjson_get_next(v);
  std::uint64_t n = 0;
  for (yyjson_val *p = v; p != end; ++p) {
    // The most common values first, without the table: 1.17x on a list of
    // rich objects, 1.03x at 10^4 tracks.
    const std::uint8_t tag = unsafe_yyjson_get_tag(p);
    if (tag == (YYJSON_TYPE_STR | YYJSON_SUBTYPE_NOESC)) {
      n += unsafe_yyjson_get_len(p) + 2;
      continue;
    }
    if (tag == (YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT)) {
      n += decimal_digits(p->uni.u64);
      continue;
    }
    const std::uint64_t len = unsafe_yyjson_get_len(p);
    const length_rule r = k_length_rules[tag];
    n += r.mul * len + r.add + (len == 0 ? r.empty_add : 0);
    if (r.slow != 0) {
      const std::uint64_t more = slow_length(p, reals);
      if (more == k_unknown_length) return k_unknown_length;
      n += more;
    }
  }
  return n;
}

}  // namespace layout

// ===========================================================================
// JSON input
// ===========================================================================

// A parsed input, or why there is none: text that is not JSON is the caller's
// fault; a reader that ran out of memory is exhaustion and must not be
// reported as bad input.
struct parsed_json {
  doc_ptr doc;
  bool out_of_memory = false;
  // Set only where the layout is usable.
  layout::reader_blocks blocks;
  std::size_t text_bytes = 0;

  // A guess of the length of the text of vals of the document's values: their
  // share of the input's length, and a little more, as numbers can come out
  // longer than they were written (1e5 as 100000.0) and a result adds keys.
  // Never more than half the address space, so that neither the conversion
  // nor the writer's own sums from it can overflow.
  std::size_t text_of_vals(std::size_t vals) const {
    const std::size_t all = doc ? yyjson_doc_get_val_count(doc.get()) : 0;
    if (all == 0) return 64;
    const double share = static_cast<double>(vals) / static_cast<double>(all);
    const double guess = static_cast<double>(text_bytes) * share * 1.125 + 256;
    constexpr double most = static_cast<double>(SIZE_MAX / 2);
    return guess < most ? static_cast<std::size_t>(guess) : SIZE_MAX / 2;
  }
};

// Reads exactly len bytes as strict JSON. Without the in-situ flag the reader
// works on a private copy, so the caller's text is never written, and the
// document is the call's own to rearrange.
parsed_json read_json(const char *text, std::size_t len, layout::value_block_size sizing = {}) {
  const bool fast = layout::usable();
  layout::reader_allocator log(sizing);
  const yyjson_alc alc = log.allocator();
  yyjson_read_err err{};
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text), len, 0, fast ? &alc : nullptr, &err);
  parsed_json r;
  r.doc.reset(doc);
  r.out_of_memory = doc == nullptr && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION;
  r.text_bytes = len;
  if (doc == nullptr) return r;
  layout::restore_lengths(doc);
  if (fast) r.blocks = layout::blocks_of(doc, log);
  return r;
}

// Working memory of one call: first the spare room of its read document,
// whose pages the reader's block already holds, then the heap. A selection's
// entries are taken from the top of the room and a result's values and a
// sort's scratch from the bottom, so both fit whenever their sum does.
class work_room {
 public:
  work_room() = default;
  explicit work_room(const parsed_json &in)
      : lo_(in.blocks.spare), hi_(in.blocks.spare + in.blocks.spare_bytes) {}

  // Room for n objects of type T, or NULL when neither the room nor the heap
  // has it. A heap block lives as long as the room.
  template <typename T>
  T *take_high(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    const std::size_t bytes = n * sizeof(T);
    if (holds<T>(n)) {
      auto top = reinterpret_cast<std::uintptr_t>(hi_ - bytes) & ~(std::uintptr_t{alignof(T)} - 1);
      hi_ = reinterpret_cast<char *>(top);
      assert(lo_ <= hi_);
      return reinterpret_cast<T *>(hi_);
    }
    return static_cast<T *>(from_heap(bytes));
  }

  // True when n objects of type T fit in the room without the heap.
  template <typename T>
  bool holds(std::size_t n) const {
    return lo_ != nullptr && n <= SIZE_MAX / sizeof(T) &&
           static_cast<std::size_t>(hi_ - lo_) >= n * sizeof(T) + alignof(T);
  }

  template <typename T>
  T *take_low(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    const std::size_t bytes = n * sizeof(T);
    if (lo_ != nullptr) {
      auto at = (reinterpret_cast<std::uintptr_t>(lo_) + alignof(T) - 1) & ~(std::uintptr_t{alignof(T)} - 1);
      char *p = reinterpret_cast<char *>(at);
      if (p <= hi_ && static_cast<std::size_t>(hi_ - p) >= bytes) {
        lo_ = p + bytes;
        return reinterpret_cast<T *>(p);
      }
    }
    return static_cast<T *>(from_heap(bytes));
  }

 private:
  // NULL when malloc fails, or when the call takes more blocks than it ever
  // needs (a selection's tracks, keys and key tails, two sort scratch blocks,
  // the output's values).
  void *from_heap(std::size_t bytes) {
    for (heap_ptr<void> &b : heap_) {
      if (b) continue;
      b.reset(std::malloc(bytes != 0 ? bytes : 1));
      return b.get();
    }
    return nullptr;
  }

  char *lo_ = nullptr;
  char *hi_ = nullptr;
  heap_ptr<void> heap_[6];
};

// ===========================================================================
// Results through the public API
// ===========================================================================

// The builder of the path that relies on yyjson's public API only, with the
// same calls as layout::span_builder: the result goes through a mutable
// document and deep copies. Slower, but right with any yyjson 0.12 or later.
// Any value that cannot be made fails the whole result.
class mut_builder {
 public:
  bool start(work_room &, std::size_t) {
    doc_.reset(yyjson_mut_doc_new(nullptr));
    return doc_ != nullptr;
  }

  void open_array(std::size_t) { open(yyjson_mut_arr(doc_.get())); }
  void open_object(std::size_t) { open(yyjson_mut_obj(doc_.get())); }
  void close() {
    if (depth_ > 0) --depth_;
  }

  void key(const char *name, std::size_t len) {
    key_ = yyjson_mut_strn(doc_.get(), name, len);
    if (key_ == nullptr) failed_ = true;
  }

  void count(std::uint64_t n) { attach(yyjson_mut_uint(doc_.get(), n)); }
  void copy(yyjson_val *v) { attach(yyjson_val_mut_copy(doc_.get(), v)); }

  void copy_elements(yyjson_val *arr) {
    std::size_t idx, max;
    yyjson_val *v;
    yyjson_arr_foreach(arr, idx, max, v) { copy(v); }
  }

  char *write(std::size_t) const {
    return failed_ ? nullptr : yyjson_mut_write_opts(doc_.get(), 0, nullptr, nullptr, nullptr);
  }

 private:
  void open(yyjson_mut_val *v) {
    attach(v);
    if (v != nullptr) open_[depth_++] = v;
  }

  void attach(yyjson_mut_val *v) {
    if (failed_ || v == nullptr) {
      failed_ = true;
      return;
    }
    if (depth_ == 0) {
      yyjson_mut_doc_set_root(doc_.get(), v);
    } else if (yyjson_mut_is_obj(open_[depth_ - 1])) {
      if (!yyjson_mut_obj_add(open_[depth_ - 1], key_, v)) failed_ = true;
    } else if (!yyjson_mut_arr_append(open_[depth_ - 1], v)) {
      failed_ = true;
    }
  }

  mut_doc_ptr doc_;
  yyjson_mut_val *open_[2] = {};
  yyjson_mut_val *key_ = nullptr;
  int depth_ = 0;
  bool failed_ = false;
};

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
// Cached-URL lookup
// ===========================================================================

// The length of a string value up to its first U+0000, as strlen() gives it.
// A string the reader marked as needing no escape holds no U+0000 (which is
// written escaped), so its whole length is that, with no scan of its bytes.
std::size_t c_string_len(yyjson_val *str) {
  if (unsafe_yyjson_get_subtype(str) == YYJSON_SUBTYPE_NOESC) return unsafe_yyjson_get_len(str);
  return std::strlen(unsafe_yyjson_get_str(str));
}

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
      if (yyjson_is_str(v) && yyjson_get_len(v) != 0) ++strings;
    }
    if (strings == 0) return true;
    std::size_t cap = 16;
    while (cap < strings * 2) {
      if (cap > SIZE_MAX / 2 / (sizeof(slot) + sizeof(std::uint16_t))) return false;
      cap *= 2;
    }
    // One block: the slots, then their tags.
    slots_.reset(static_cast<slot *>(std::calloc(cap, sizeof(slot) + sizeof(std::uint16_t))));
    if (!slots_) return false;
    tags_ = reinterpret_cast<std::uint16_t *>(slots_.get() + cap);
    mask_ = cap - 1;
    yyjson_arr_foreach(arr, idx, max, v) {
      if (!yyjson_is_str(v)) continue;
      const std::size_t len = c_string_len(v);
      if (len != 0) insert(unsafe_yyjson_get_str(v), len);
    }
    return true;
  }

  bool any() const { return slots_ != nullptr; }

  // s holds len bytes before its first NUL (compared as C strings, as the
  // list's strings are).
  bool contains(const char *s, std::size_t len) const {
    if (!slots_ || len == 0) return false;
    const std::uint64_t h = hash(s, len);
    const std::uint16_t tag = tag_of(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (tags_[i] == 0) return false;
      if (tags_[i] != tag) continue;
      const slot &e = slots_.get()[i];
      if (e.hash == h && e.len == len && std::memcmp(e.text, s, len) == 0) return true;
    }
  }

 private:
  struct slot {
    const char *text;
    std::size_t len;
    std::uint64_t hash;
  };

  // Each slot's tag, 0 for an empty slot: a few bits of its hash, in a table
  // small enough to stay in the cache, so that a URL that is not cached (most
  // are not) is told apart without loading any slot. Against slots alone:
  // 1.04x with a cached list at 10^5 tracks, and with scudo 640 fewer faults
  // a call there.
  static std::uint16_t tag_of(std::uint64_t h) { return static_cast<std::uint16_t>((h >> 48) | 1); }

  // The two halves of a 128-bit product folded together.
  static std::uint64_t fold_product(std::uint64_t a, std::uint64_t b) {
#ifdef __SIZEOF_INT128__
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
#else
    // 32-bit targets have no 128-bit type: the same product from halves.
    constexpr std::uint64_t low32 = 0xFFFFFFFFu;
    const std::uint64_t ll = (a & low32) * (b & low32), lh = (a & low32) * (b >> 32);
    const std::uint64_t hl = (a >> 32) * (b & low32), hh = (a >> 32) * (b >> 32);
    const std::uint64_t mid = (ll >> 32) + (lh & low32) + (hl & low32);
    const std::uint64_t lo = (mid << 32) | (ll & low32);
    const std::uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    return lo ^ hi;
#endif
  }

  // Texts are URLs of a few dozen bytes. Each 16 bytes are mixed on their
  // own, with their place in the text, and the mixes summed, so that the
  // multiplications do not wait on each other; the last 16 bytes of a longer
  // text are mixed whole, overlapping the ones before.
  static std::uint64_t hash(const char *s, std::size_t len) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
    auto word = [s](std::size_t at) {
      std::uint64_t w;
      std::memcpy(&w, s + at, 8);
      return w;
    };
    std::uint64_t h = fold_product(len ^ k0, k1);
    if (len <= 16) {
      std::uint64_t a = 0, b = 0;
      if (len >= 8) {
        a = word(0);
        b = word(len - 8);
      } else {
        std::memcpy(&a, s, len);
      }
      return fold_product(h ^ fold_product(a ^ k1, b ^ k2), k0);
    }
    std::uint64_t place = k2;
    for (std::size_t at = 0; at + 16 < len; at += 16, place += k0) {
      h += fold_product(word(at) ^ k1, word(at + 8) ^ place);
    }
    h += fold_product(word(len - 16) ^ k2, word(len - 8) ^ place);
    return fold_product(h ^ (h >> 29), k0 ^ len);
  }

  void insert(const char *s, std::size_t len) {
    const std::uint64_t h = hash(s, len);
    const std::uint16_t tag = tag_of(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      slot &e = slots_.get()[i];
      if (tags_[i] == 0) {
        e = slot{s, len, h};
        tags_[i] = tag;
        return;
      }
      if (tags_[i] == tag && e.hash == h && e.len == len && std::memcmp(e.text, s, len) == 0) return;
    }
  }

  heap_ptr<slot> slots_;
  std::uint16_t *tags_ = nullptr;  // in the slots' block
  std::size_t mask_ = 0;
};

// ===========================================================================
// Track members
// ===========================================================================

// The five members a track is sorted and filtered by. The first member with a
// key counts, whatever its type; one of another type counts as missing.
struct track_fields {
  const char *title = "";
  const char *artist = "";
  const char *stream_url = "";
  std::size_t stream_url_len = 0;  // up to its first NUL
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

// The members of a track that a call reads. A member that no step of a call
// looks at is not searched for; reading all five gives the same result, only
// slower (1.07x at 10^3 tracks in input order, 1.05x by title).
enum track_member : unsigned {
  member_title = 1,
  member_artist = 2,
  member_stream_url = 4,
  member_duration = 8,
  member_pub_ts = 16,
  all_members = 31,
};

// Reads the wanted members in one walk over the object's members instead of
// one walk per key; the first occurrence of each key wins, as with
// yyjson_obj_get, and the walk stops once every wanted key was seen. Inlined,
// so that the members go straight where the caller keeps them.
[[gnu::always_inline]] inline track_fields read_track(yyjson_val *obj, unsigned wanted) {
  track_fields f;
  if (wanted == 0) return f;
  unsigned seen = ~wanted & all_members;  // what is not wanted counts as seen
  std::size_t idx, max;
  yyjson_val *key, *val;
  yyjson_obj_foreach(obj, idx, max, key, val) {
    switch (yyjson_get_len(key)) {
      case 5:
        if (!(seen & member_title) && yyjson_equals_strn(key, "title", 5)) {
          seen |= member_title;
          if (yyjson_is_str(val)) f.title = yyjson_get_str(val);
        }
        break;
      case 6:
        if (!(seen & member_artist) && yyjson_equals_strn(key, "artist", 6)) {
          seen |= member_artist;
          if (yyjson_is_str(val)) f.artist = yyjson_get_str(val);
        }
        break;
      case 9:
        if (!(seen & member_stream_url) && yyjson_equals_strn(key, "streamURL", 9)) {
          seen |= member_stream_url;
          if (yyjson_is_str(val)) {
            f.stream_url = unsafe_yyjson_get_str(val);
            f.stream_url_len = c_string_len(val);
          }
        }
        break;
      case 8:
        if (!(seen & member_duration) && yyjson_equals_strn(key, "duration", 8)) {
          seen |= member_duration;
          if (yyjson_is_num(val)) f.duration = yyjson_get_num(val);
        }
        break;
      case 16:
        if (!(seen & member_pub_ts) && yyjson_equals_strn(key, "publishTimestamp", 16)) {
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

// ===========================================================================
// Sort keys and orders
// ===========================================================================

// Tuning, each measured alone against the plain form in one process
// (bench/README.md, "Each mechanism alone").
//
// Text keys hold this many bytes of their texts: against one word (8 bytes),
// 1.04-1.43x by title and 1.27-1.76x by artist from 10^3 to 10^5 tracks, as
// fewer tracks share a key and go on to compare their texts.
constexpr std::size_t k_text_key_bytes = 32;
// Shorter lists, a search's usual result, are sorted by comparison in place:
// a radix sort's histograms and scratch would cost more than the sort. Radix
// sorting from here on: 1.03-1.16x at 10^3 to 10^5 tracks.
constexpr std::size_t k_radix_sort_min = 256;
// From this many tracks on, the orders by text are radix sorted by their
// keys' first two words, not the first alone: the longer the list, the more
// tracks share a first word (every track without an artist shares "\x7F\x7F\x7F"
// and the first byte of its title), and sorting runs of equal first words by
// comparison then costs more than the second word's passes. Against the
// first word alone: 1.08x by artist on 10^4 objects of number arrays without
// an artist, 1.04x by artist at 10^5 generated tracks, 0.98x by title at 10^4.
constexpr std::size_t k_two_word_sort_min = 8192;

static_assert(k_two_word_sort_min >= k_radix_sort_min, "the two-word sort is a radix sort");
static_assert(k_text_key_bytes % 8 == 0 && k_text_key_bytes >= 16, "a text key is its first word and a tail");
static_assert(k_radix_sort_min >= 2, "a radix sort takes two tracks or more");

// Compares ignoring ASCII case, on unsigned bytes.
int ci_strcmp(const char *a, const char *b) {
  const auto *pa = reinterpret_cast<const unsigned char *>(a);
  const auto *pb = reinterpret_cast<const unsigned char *>(b);
  for (;; ++pa, ++pb) {
    const unsigned char ca = fold(*pa), cb = fold(*pb);
    if (ca == 0 || cb == 0 || ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
  }
}

// Three DEL bytes sort above every printable ASCII byte and below every byte
// from 0x80 up: tracks without artist come after ASCII artists and before
// artists that start with a non-ASCII letter.
constexpr char k_no_artist[] = "\x7F\x7F\x7F";

inline const char *artist_as_compared(const char *artist) { return *artist != '\0' ? artist : k_no_artist; }

// A selected track: its value, and for a result laid out before it is
// written, the length of its text and its place in the result (the offset of
// its first byte). A laid-out result is shorter than k_laid_out_max.
struct selected_track {
  yyjson_val *val;
  std::uint32_t bytes;
  std::uint32_t place;
};
constexpr std::uint64_t k_laid_out_max = UINT32_MAX;

// A selected track in an order: its sort key, and ref, its rank among the
// call's selected tracks in input order. Every order sorts by key, then as
// its own rule says for equal keys, then by ref, so that tracks the order
// holds equal keep input order.
struct keyed_track {
  std::uint64_t key;
  std::size_t ref;
};

// The orders by one number have a key per track whose unsigned order, ties
// in input order, is the order: key(a) < key(b) exactly when a comes first
// for a reason other than input order.
using number_key_fn = std::uint64_t (*)(const track_fields &, bool is_cached);

// Newest first: the larger time stamp first.
std::uint64_t key_newest_first(const track_fields &f, bool) {
  constexpr std::uint64_t sign = std::uint64_t{1} << 63;
  return ~(static_cast<std::uint64_t>(f.pub_ts) ^ sign);
}

// Shortest first: the smaller duration first, -0 equal to 0. The reader takes
// no NaN, so every duration has a place.
std::uint64_t key_shortest_first(const track_fields &f, bool) {
  constexpr std::uint64_t sign = std::uint64_t{1} << 63;
  const double d = f.duration == 0 ? 0.0 : f.duration;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return (bits & sign) != 0 ? ~bits : bits | sign;
}

// Downloaded first: tracks available offline first.
std::uint64_t key_downloaded_first(const track_fields &, bool is_cached) { return is_cached ? 0 : 1; }

// The orders by text compare texts with ci_strcmp: by title, the titles; by
// artist, the artists as compared and then the titles. Their key is the first
// k_text_key_bytes bytes of those texts one after the other, folded, each
// text ended by a 0 for its NUL, and zeros after the last. No folded byte of
// a text is 0, so keys read as big-endian words order as the texts do as far
// as the keys reach, and equal keys that hold a 0 for every text's NUL are
// equal texts. Longer texts sharing a key are compared in full.

struct text_key {
  std::uint64_t w[k_text_key_bytes / 8];
};

// A text key's words after the first, which is the keyed_track's key.
struct key_tail {
  std::uint64_t w[k_text_key_bytes / 8 - 1];
};

// Eight bytes loaded at p, which may run past the text's NUL, folded: A-Z to
// a-z, and the bytes from the NUL on to 0, as they lie in memory. *nul is the
// NUL's index among them, 8 when there is none.
std::uint64_t folded_word(const char *p, unsigned *nul) {
  static_assert(std::endian::native == std::endian::little, "key words are loaded little-endian");
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // The lowest flagged byte is the first NUL (flags above it may be false).
  const std::uint64_t zeros = (w - ones) & ~w & highs;
  *nul = 8;
  if (zeros != 0) {
    const int keep_bits = std::countr_zero(zeros) & ~7;
    *nul = static_cast<unsigned>(keep_bits / 8);
    w = keep_bits == 0 ? 0 : w & (~std::uint64_t{0} >> (64 - keep_bits));
  }
  // Bytes below 0x80 from 'A' to 'Z' gain 0x20; no sum carries across bytes.
  const std::uint64_t low7 = w & ~highs;
  const std::uint64_t from_a = low7 + ones * (0x80 - 'A');
  const std::uint64_t past_z = low7 + ones * (0x80 - 'Z' - 1);
  return w | ((from_a & ~past_z & ~w & highs) >> 2);
}

// Makes the text keys of one call. Where eight bytes from a point of a text
// lie in [text_begin, text_end), the block of the reader's copy of the input,
// they are folded at once; elsewhere (the stand-in artist, a path without the
// block's bounds) byte by byte, to the same key.
class text_key_maker {
 public:
  text_key_maker(const char *text_begin, const char *text_end)
      : begin_(reinterpret_cast<std::uintptr_t>(text_begin)), end_(reinterpret_cast<std::uintptr_t>(text_end)) {}

  // The key of first followed by second (NULL for a key of one text).
  text_key make(const char *first, const char *second) const {
    const text_key k = make_as(first, second, true);
#ifndef NDEBUG
    const text_key bytewise = make_as(first, second, false);
    assert(std::memcmp(&k, &bytewise, sizeof k) == 0);
#endif
    return k;
  }

 private:
  text_key make_as(const char *first, const char *second, bool wide) const {
    // Room for a word stored at the last byte of the key.
    unsigned char bytes[k_text_key_bytes + 8] = {};
    std::size_t at = append(bytes, 0, first, wide);
    if (second != nullptr) at = append(bytes, at, second, wide);
    text_key k;
    for (std::size_t i = 0; i < std::size(k.w); ++i) {
      std::uint64_t w;
      std::memcpy(&w, bytes + 8 * i, 8);
      k.w[i] = __builtin_bswap64(w);
    }
    return k;
  }

  // Appends s and its NUL to the key's bytes from at; returns where the next
  // text goes (past the key's end once it is full).
  std::size_t append(unsigned char *bytes, std::size_t at, const char *s, bool wide) const {
    while (at < k_text_key_bytes) {
      const auto p = reinterpret_cast<std::uintptr_t>(s);
      if (wide && p >= begin_ && p < end_ && end_ - p >= 8) {
        unsigned nul;
        const std::uint64_t w = folded_word(s, &nul);
        std::memcpy(bytes + at, &w, 8);
        if (nul < 8) return at + nul + 1;
        at += 8;
        s += 8;
      } else {
        const unsigned char c = fold(static_cast<unsigned char>(*s++));
        bytes[at++] = c;
        if (c == 0) break;
      }
    }
    return at;
  }

  std::uintptr_t begin_;
  std::uintptr_t end_;
};

// True when a key of texts texts (1 or 2) holds every one of them whole: the
// last text's NUL is in it. Its last byte is then 0, and for two texts that
// 0 is not the first text's NUL.
bool holds_whole_texts(std::uint64_t first, const key_tail &tail, unsigned texts) {
  const std::uint64_t last = tail.w[std::size(tail.w) - 1];
  if ((last & 0xFF) != 0) return false;
  if (texts == 1) return true;
  // The first 0 byte, the first text's NUL, is not the last byte.
  constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7Full;
  auto zero_bytes = [](std::uint64_t w) { return ~(((w & lows) + lows) | w | lows); };
  if (zero_bytes(first) != 0) return true;
  for (std::size_t i = 0; i + 1 < std::size(tail.w); ++i) {
    if (zero_bytes(tail.w[i]) != 0) return true;
  }
  // Big-endian: the last byte is the lowest; any 0 above it comes first.
  return (zero_bytes(last) & ~std::uint64_t{0x80}) != 0;
}

// How the selected tracks of an order are put in order.
enum class order_path {
  input_order,  // they stay as they were selected
  by_text,      // by text keys, then by the texts where keys are not enough
  by_number,    // by one number key per track
};

// An order: what its keys are made from.
// The text of a track that an order by text compares.
using text_of_fn = const char *(*)(const track_fields &);

const char *title_of(const track_fields &f) { return f.title; }
const char *artist_as_compared_of(const track_fields &f) { return artist_as_compared(f.artist); }

struct sort_order_def {
  order_path path;
  unsigned members;  // the track members its keys need (track_member bits)
  // by_text: the texts compared, the first and then, where it is not NULL,
  // the second when the first are equal.
  text_of_fn first_text;
  text_of_fn second_text;
  number_key_fn key;  // by_number

  // by_text: the texts a key holds.
  constexpr unsigned texts() const { return second_text != nullptr ? 2 : 1; }
};

// The one table of the orders, indexed by order code. A code outside it keeps
// input order. Downloaded-first needs no member of its own: whether a track is
// cached comes from its stream URL, read whenever there is a cached list.
constexpr sort_order_def k_sort_orders[] = {
    {order_path::input_order, 0, nullptr, nullptr, nullptr},                                  // 0: input order
    {order_path::by_text, member_title, title_of, nullptr, nullptr},                          // 1: by title
    {order_path::by_text, member_title | member_artist, artist_as_compared_of, title_of, nullptr},  // 2: by artist
    {order_path::by_number, member_pub_ts, nullptr, nullptr, key_newest_first},               // 3: newest first
    {order_path::by_number, member_duration, nullptr, nullptr, key_shortest_first},           // 4: shortest first
    {order_path::by_number, 0, nullptr, nullptr, key_downloaded_first},                       // 5: downloaded first
};

constexpr bool orders_are_whole() {
  for (const sort_order_def &o : k_sort_orders) {
    if ((o.path == order_path::by_text) != (o.first_text != nullptr)) return false;
    if ((o.path == order_path::by_number) != (o.key != nullptr)) return false;
  }
  return k_sort_orders[0].path == order_path::input_order;
}
static_assert(orders_are_whole(), "each order has what its path sorts by, and code 0 is input order");

// The order a call takes. Downloaded first among downloaded tracks only is
// input order: every selected track has the same key.
const sort_order_def &order_of(int code, bool downloaded_only) {
  const bool known = code >= 0 && static_cast<std::size_t>(code) < std::size(k_sort_orders);
  const sort_order_def &order = k_sort_orders[known ? static_cast<std::size_t>(code) : 0];
  return downloaded_only && order.key == key_downloaded_first ? k_sort_orders[0] : order;
}

// The order of two selected tracks of an order by text. Equal keys that do
// not hold the texts whole send it to the texts themselves, read again from
// the tracks.
class text_order {
 public:
  text_order(const key_tail *tails, const selected_track *tracks, const sort_order_def &order)
      : tails_(tails), tracks_(tracks), order_(order) {}

  // The second word of a's key.
  std::uint64_t second_word(const keyed_track &a) const { return tails_[a.ref].w[0]; }

  bool before(const keyed_track &a, const keyed_track &b) const {
    if (a.key != b.key) return a.key < b.key;
    const key_tail &ta = tails_[a.ref], &tb = tails_[b.ref];
    for (std::size_t i = 0; i < std::size(ta.w); ++i) {
      if (ta.w[i] != tb.w[i]) return ta.w[i] < tb.w[i];
    }
    if (!holds_whole_texts(a.key, ta, order_.texts())) {
      const int r = compare_texts(tracks_[a.ref].val, tracks_[b.ref].val);
      if (r != 0) return r < 0;
    }
    return a.ref < b.ref;
  }

 private:
  int compare_texts(yyjson_val *a, yyjson_val *b) const {
    const track_fields fa = read_track(a, order_.members), fb = read_track(b, order_.members);
    const int r = ci_strcmp(order_.first_text(fa), order_.first_text(fb));
    if (r != 0 || order_.second_text == nullptr) return r;
    return ci_strcmp(order_.second_text(fa), order_.second_text(fb));
  }

  const key_tail *tails_;
  const selected_track *tracks_;
  const sort_order_def &order_;
};

inline bool key_then_ref(const keyed_track &x, const keyed_track &y) {
  return x.key != y.key ? x.key < y.key : x.ref < y.ref;
}

// The histograms of a radix sort: one per byte of the key.
struct radix_counts {
  std::size_t n[8][256];
};

// Stable LSD radix sort of n keyed tracks by key_of(track), eight bits a
// pass; a pass in which every key has the same byte is skipped. tmp has room
// for n items and counts is scratch. Returns where the sorted items are: a or
// tmp.
template <typename KeyOf>
keyed_track *radix_sort(keyed_track *a, keyed_track *tmp, std::size_t n, radix_counts *counts, KeyOf key_of) {
  std::memset(counts, 0, sizeof *counts);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = key_of(a[i]);
    for (int b = 0; b < 8; ++b) ++counts->n[b][(k >> (8 * b)) & 0xFF];
  }
  for (int b = 0; b < 8; ++b) {
    std::size_t *c = counts->n[b];
    const int shift = 8 * b;
    if (n == 0 || c[(key_of(a[0]) >> shift) & 0xFF] == n) continue;
    std::size_t at = 0;
    for (std::size_t v = 0; v < 256; ++v) {
      const std::size_t here = c[v];
      c[v] = at;
      at += here;
    }
    for (std::size_t i = 0; i < n; ++i) tmp[c[(key_of(a[i]) >> shift) & 0xFF]++] = a[i];
    std::swap(a, tmp);
  }
  return a;
}

// Scratch of a radix sort of n keyed tracks.
struct sort_scratch {
  keyed_track *tmp = nullptr;
  radix_counts *counts = nullptr;
};

// Puts n keyed tracks, made in ref order, in the order. Returns where they
// are: keyed or scratch.tmp (which need not be set below k_radix_sort_min).
keyed_track *sort_keyed(keyed_track *keyed, std::size_t n, const sort_scratch &scratch, const sort_order_def &order,
                        const text_order &by_text) {
  const bool text = order.path == order_path::by_text;
  auto before = [&by_text](const keyed_track &x, const keyed_track &y) { return by_text.before(x, y); };
  if (n < k_radix_sort_min) {
    if (text) {
      std::sort(keyed, keyed + n, before);
    } else {
      std::sort(keyed, keyed + n, key_then_ref);
    }
    return keyed;
  }
  // Stable, so runs of equal keys stay in ref order.
  auto first_word = [](const keyed_track &t) { return t.key; };
  if (!text) return radix_sort(keyed, scratch.tmp, n, scratch.counts, first_word);
  // LSD: by the second word first, then by the first, each pass scattering
  // into the buffer the keys are not in.
  const bool two_words = n >= k_two_word_sort_min;
  auto second_word = [&by_text](const keyed_track &t) { return by_text.second_word(t); };
  keyed_track *sorted = two_words ? radix_sort(keyed, scratch.tmp, n, scratch.counts, second_word) : keyed;
  sorted = radix_sort(sorted, sorted == keyed ? scratch.tmp : keyed, n, scratch.counts, first_word);
  // Runs of equal sorted words are sorted by the rest of their keys. Many
  // are of equal texts, which are in order already.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    const std::uint64_t second = two_words ? second_word(sorted[i]) : 0;
    while (j < n && sorted[j].key == sorted[i].key && (!two_words || second_word(sorted[j]) == second)) ++j;
    if (j - i > 1 && !std::is_sorted(sorted + i, sorted + j, before)) std::sort(sorted + i, sorted + j, before);
    i = j;
  }
  return sorted;
}

// True when the keyed tracks are in the order a stable sort by key gives.
[[maybe_unused]] bool keyed_in_order(const keyed_track *a, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    if (key_then_ref(a[i], a[i - 1])) return false;
  }
  return true;
}

// ===========================================================================
// Track filter
// ===========================================================================

// Tuning, each measured alone against the plain form in one process
// (bench/README.md, "Each mechanism alone").
//
// Sorted lists of up to this much values are put in order in the read
// document and written whole; longer ones are laid out. In the document:
// 1.10-1.13x the laid-out result at 10^3 tracks, and still 1.1x at 10^4 with
// one call at a time, but past 1 MiB of values (about 3,200 tracks of nine
// members) its out-of-order reads miss the cache, and calls on four threads
// at once take a fifth longer each, where the floor's and the laid-out
// result's take a twentieth. At 10^5 tracks the laid-out result is 1.24-1.28x.
constexpr std::size_t k_sorted_in_place_bytes = 1 << 20;
// A laid-out result's places are fetched this many tracks ahead of the one
// written. Against no fetching: 1.07-1.14x at 10^5 tracks, 1.03-1.08x at 10^4
// by artist and shortest first; eight ahead gains nothing more.
constexpr std::size_t k_places_fetched_ahead = 1;

// Eight bytes of a text from p on, the byte at p lowest.
inline std::uint64_t load_word(const unsigned char *p) {
  static_assert(std::endian::native == std::endian::little, "search words are loaded little-endian");
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// 0x80 in each byte of w that is 0 and nothing elsewhere: unlike the usual
// subtraction, no borrow flags a byte above a zero one, so every flag is true.
constexpr std::uint64_t zero_bytes(std::uint64_t w) {
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((w & low7) + low7) | w | low7);
}

// One folded query byte, to be looked for eight text bytes at a time. A text
// byte b matches it when (b | fold_bit) equals it: fold_bit is 0x20 for a
// lower-case letter, whose capital differs in that bit alone, and 0 for any
// other byte, which matches only itself.
struct folded_byte {
  unsigned char byte = 0;
  std::uint64_t fold_bits = 0;  // fold_bit in every byte
  std::uint64_t bytes = 0;      // byte in every byte

  folded_byte() = default;
  explicit folded_byte(unsigned char c)
      : byte(c),
        fold_bits(c >= 'a' && c <= 'z' ? 0x2020202020202020ull : 0),
        bytes(0x0101010101010101ull * c) {}

  bool matches(unsigned char b) const { return fold(b) == byte; }
  // 0x80 in each byte of w that matches.
  std::uint64_t flags(std::uint64_t w) const { return zero_bytes((w | fold_bits) ^ bytes); }
};

// The query, without surrounding ASCII whitespace, cut to 255 bytes, folded
// once. A search skips, eight start positions at a time, to the next one whose
// first byte and probe byte (see probe_at) match the query's; from there it
// follows every partial match at once (a bit each while they are shorter than
// 64 bytes, a Knuth-Morris-Pratt state once one is as long), until none is
// left and it skips again. The skip only moves forward and what is followed
// is read once (but for one step of eight bytes, read again where a long
// query's first 64 bytes end), so a search takes time linear in the text,
// whatever the query: no start is tried again after a partial match.
struct query_filter {
  static constexpr std::size_t max_bit_len = 64;

  unsigned char needle[256] = {};
  // border[i]: the length of the longest proper prefix of needle[0..i] that
  // is also its suffix.
  std::uint8_t border[255] = {};
  // Bit j of match_bits[c] is set when the text byte c matches needle[j], for
  // the needle's first max_bit_len bytes.
  std::uint64_t match_bits[256] = {};
  std::size_t len = 0;
  folded_byte first;
  // The last byte of the needle unlike its first, or its last byte when all
  // are alike: against a text full of the first byte, a probe equal to it
  // would let every start through.
  folded_byte probe;
  std::size_t probe_at = 0;

  explicit query_filter(const char *query) {
    if (query == nullptr) return;
    const char *q = skip_ascii_space(query);
    while (len < sizeof needle - 1 && q[len] != '\0') {
      needle[len] = fold(static_cast<unsigned char>(q[len]));
      ++len;
    }
    while (len > 0 && is_ascii_space(needle[len - 1])) needle[--len] = '\0';
    if (len == 0) return;
    first = folded_byte(needle[0]);
    probe_at = len - 1;
    while (probe_at > 0 && needle[probe_at] == needle[0]) --probe_at;
    if (probe_at == 0) probe_at = len - 1;
    probe = folded_byte(needle[probe_at]);
    for (std::size_t j = 0; j < len && j < max_bit_len; ++j) {
      const unsigned char c = needle[j];
      match_bits[c] |= std::uint64_t{1} << j;
      if (c >= 'a' && c <= 'z') match_bits[c - 0x20] |= std::uint64_t{1} << j;
    }
    std::size_t k = 0;
    for (std::size_t i = 1; i < len; ++i) {
      while (k != 0 && needle[i] != needle[k]) k = border[k - 1];
      if (needle[i] == needle[k]) ++k;
      border[i] = static_cast<std::uint8_t>(k);
    }
  }

  bool active() const { return len != 0; }

  // True when the folded needle occurs in haystack, up to its NUL, ASCII case
  // ignored. Nothing past the NUL is read.
  bool found_in(const char *haystack) const {
    const auto *h = reinterpret_cast<const unsigned char *>(haystack);
    const std::size_t n = std::strlen(haystack);
    if (n < len) return false;
    std::size_t from = 0;  // no match starts before it
    std::size_t start;
    std::size_t stay = 8;  // the least bytes to follow before skipping again
    while (next_start(h, n - len, from, &start)) {
      // A skip that stops close by costs more than it saves, as in a text
      // full of near misses: follow such a text twice as far each time.
      stay = start - from < 8 ? std::min(2 * stay, n) : 8;
      if (follow_bits(h, n, start, stay, &from)) return true;
    }
    return false;
  }

 private:
  // The least start from from to last_start whose first and probe bytes
  // match the needle's, in *start; false when there is none.
  bool next_start(const unsigned char *h, std::size_t last_start, std::size_t from, std::size_t *start) const {
    if (from > last_start) return false;
    const unsigned char *probes = h + probe_at;  // probes[i]: the probe byte of a match at i
    std::size_t i = from;
    if (last_start - from >= 7) {
      // Eight starts a block; the last block ends at last_start, overlapping
      // the one before it, whose starts were all turned down already.
      for (;; i += 8) {
        if (i > last_start - 7) i = last_start - 7;
        const std::uint64_t hits = first.flags(load_word(h + i)) & probe.flags(load_word(probes + i));
        if (hits != 0) {
          *start = i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
          return true;
        }
        if (i == last_start - 7) return false;
      }
    }
    for (; i <= last_start; ++i) {
      if (first.matches(h[i]) && probe.matches(probes[i])) {
        *start = i;
        return true;
      }
    }
    return false;
  }

  // From a start whose first byte matches, every partial match at once: bit
  // j of live is set when the bytes up to the one read end in needle[0..j].
  // Eight bytes a step, without a branch, a match looked for in all of them
  // at its end. True on a match; otherwise, once stay bytes are followed and
  // no partial match is left, *from is past the bytes read.
  bool follow_bits(const unsigned char *h, std::size_t n, std::size_t start, std::size_t stay,
                   std::size_t *from) const {
    if (len == 1) return true;
    const std::uint64_t whole = std::uint64_t{1} << (std::min(len, max_bit_len) - 1);
    std::uint64_t live = 1;
    for (std::size_t i = start + 1;;) {
      const std::uint64_t before = live;
      const std::size_t step_start = i;
      std::uint64_t seen = 0;  // every state of the step
      if (n - i >= 8) {
        for (std::size_t end = i + 8; i < end; ++i) {
          live = ((live << 1) | 1) & match_bits[h[i]];
          seen |= live;
        }
      } else {
        for (; i < n; ++i) {
          live = ((live << 1) | 1) & match_bits[h[i]];
          seen |= live;
        }
      }
      if ((seen & whole) != 0) {
        if (len <= max_bit_len) return true;
        // The needle's first max_bit_len bytes end in this step: the search
        // goes on from the byte they end at with a Knuth-Morris-Pratt state.
        live = before;
        std::size_t at = step_start;
        for (;; ++at) {
          live = ((live << 1) | 1) & match_bits[h[at]];
          if ((live & whole) != 0) break;
        }
        return follow_borders(h, n, start, at, stay, from);
      }
      if (i == n || (live == 0 && i - start > stay)) {
        *from = i;
        return false;
      }
    }
  }

  // The rest of a needle beyond max_bit_len bytes, whose first max_bit_len
  // bytes end at h[at], no longer partial match being left: k is the longest
  // partial match; after a mismatch the search goes on from the longest border
  // of what matched, so no byte is read twice. The same result and *from as
  // follow_bits.
  bool follow_borders(const unsigned char *h, std::size_t n, std::size_t start, std::size_t at, std::size_t stay,
                      std::size_t *from) const {
    std::size_t k = max_bit_len;
    for (std::size_t i = at + 1; i < n; ++i) {
      const unsigned char c = fold(h[i]);
      while (k != 0 && c != needle[k]) k = border[k - 1];
      if (c == needle[k]) {
        if (++k == len) return true;
      } else if (i - start > stay) {  // k is 0: no partial match is left
        *from = i + 1;
        return false;
      }
    }
    *from = n;
    return false;
  }
};

unsigned members_needed(bool text_filter, bool have_cached_list, const sort_order_def &order) {
  unsigned m = order.members;
  if (text_filter) m |= member_title | member_artist;
  if (have_cached_list) m |= member_stream_url;
  return m;
}

// The inputs of one filter call, read.
struct filter_inputs {
  parsed_json tracks;
  yyjson_val *list = nullptr;  // the track list's root array
  parsed_json cached;
  cached_url_set cached_urls;

  // Once the tracks are selected, only the track list is needed.
  void release_cached() {
    cached_urls = cached_url_set{};
    cached = parsed_json{};
  }
};

// Reads both lists. A track list that is not a JSON array ends the call; a
// cached list that is not JSON, or not an array, caches nothing.
outcome read_filter_inputs(const char *tracks_json, const char *cached_urls_json, const sort_order_def &order,
                           filter_inputs *in) {
  // A sorted list's selection (a few words a track) goes behind the
  // document's values, which take at least as much a track.
  const layout::value_block_size sizing{order.path == order_path::input_order ? 1u : 2u};
  in->tracks = read_json(tracks_json, std::strlen(tracks_json), sizing);
  if (in->tracks.out_of_memory) return outcome::exhausted;
  in->list = in->tracks.doc ? yyjson_doc_get_root(in->tracks.doc.get()) : nullptr;
  if (!yyjson_is_arr(in->list)) return outcome::tracks_not_array;
  if (cached_urls_json != nullptr && *cached_urls_json != '\0') {
    in->cached = read_json(cached_urls_json, std::strlen(cached_urls_json));
    yyjson_val *root = in->cached.doc ? yyjson_doc_get_root(in->cached.doc.get()) : nullptr;
    if (in->cached.out_of_memory || (yyjson_is_arr(root) && !in->cached_urls.build(root))) {
      return outcome::exhausted;
    }
  }
  return outcome::done;
}

// Decides which tracks a call selects, reading of each only the members the
// call needs.
class track_selector {
 public:
  track_selector(const char *query, int downloaded_only, const cached_url_set &cached,
                 const sort_order_def &order)
      : filter_(query),
        downloaded_only_(downloaded_only != 0),
        cached_(cached),
        wanted_(members_needed(filter_.active(), cached.any(), order)) {}

  // True when the element is selected; then *f and *is_cached are its own.
  bool selects(yyjson_val *element, track_fields *f, int *is_cached) const {
    if (!yyjson_is_obj(element)) return false;
    *f = read_track(element, wanted_);
    *is_cached = cached_.contains(f->stream_url, f->stream_url_len) ? 1 : 0;
    if (downloaded_only_ && *is_cached == 0) return false;
    return !filter_.active() || (*f->title != '\0' && filter_.found_in(f->title)) ||
           (*f->artist != '\0' && filter_.found_in(f->artist));
  }

  bool selects(yyjson_val *element) const {
    track_fields f;
    int is_cached = 0;
    return selects(element, &f, &is_cached);
  }

 private:
  const query_filter filter_;
  const bool downloaded_only_;
  const cached_url_set &cached_;
  const unsigned wanted_;
};

#ifdef QTUNE_SELFTEST_HOOK
// Test builds only: the laid-out results written another way since the
// process started; the rank of a selected track whose length is laid out one
// byte long (-1: none), and whether the next one's is then one byte short.
unsigned long g_laid_out_fallbacks = 0;
long g_skewed_length = -1;
bool g_skew_balanced = false;
long long g_sorted_in_place_bytes = -1;
#endif

// The selected tracks of a call, in input order, with what their order needs:
// a keyed track each for the sorted orders (in the call's order once
// ordered), the rest of each text key for the orders by text, and, for a
// result laid out before it is written, the length of every track's text.
struct selection {
  selected_track *tracks = nullptr;
  keyed_track *keyed = nullptr;
  key_tail *tails = nullptr;  // by ref
  std::size_t count = 0;
  std::size_t capacity = 0;
  // True while every selected track's length is known and the result stays
  // shorter than k_laid_out_max; text_bytes is then the sum of the lengths
  // and of one separator after each track.
  bool laid_out = false;
  std::uint64_t text_bytes = 0;
  layout::real_texts *reals = nullptr;  // where a laid-out result's reals are formatted

  // The result's length, brackets included.
  std::uint64_t result_bytes() const { return count == 0 ? 2 : 1 + text_bytes; }
};

// Carves room for n objects of type T out of [*at, end), moving *at past
// them; NULL, with *at unchanged, when they do not fit.
template <typename T>
T *carve(char **at, const char *end, std::size_t n) {
  const auto p = (reinterpret_cast<std::uintptr_t>(*at) + alignof(T) - 1) & ~(std::uintptr_t{alignof(T)} - 1);
  const auto e = reinterpret_cast<std::uintptr_t>(end);
  if (p > e || n > (e - p) / sizeof(T)) return nullptr;
  *at = reinterpret_cast<char *>(p + n * sizeof(T));
  return reinterpret_cast<T *>(p);
}

// The number of the list's elements that are objects: the most tracks it
// can select.
std::size_t objects_in(yyjson_val *list) {
  std::size_t objects = 0;
  std::size_t idx, max;
  yyjson_val *v;
  yyjson_arr_foreach(list, idx, max, v) { objects += yyjson_is_obj(v) ? 1 : 0; }
  return objects;
}

// Room for a selection of every track the list can select: one entry per
// element while the room holds that many; otherwise, rather than ask the heap
// for entries that elements of other types never fill, one per object (3x10^6
// numbers sorted: 107 MB of address space, not 271 MB, which a 32-bit
// process may not have). The
// tracks come from the room; the keys, which are needed only until the
// tracks are placed, from [*block_at, block_end) where they fit (the result's
// block before the result is written; *block_at moves past them), else from the
// room. False when there is no room.
bool take_selection(yyjson_val *list, const sort_order_def &order, work_room &room, char **block_at,
                    const char *block_end, selection *s) {
  std::size_t n = yyjson_arr_size(list);
  if (n == 0) return true;
  if (!room.holds<selected_track>(n)) n = objects_in(list);
  s->capacity = n;
  s->tracks = room.take_high<selected_track>(n);
  if (s->tracks == nullptr) return false;
  if (order.path == order_path::input_order) return true;
  s->keyed = carve<keyed_track>(block_at, block_end, n);
  if (s->keyed == nullptr) s->keyed = room.take_high<keyed_track>(n);
  if (s->keyed == nullptr) return false;
  if (order.path != order_path::by_text) return true;
  s->tails = carve<key_tail>(block_at, block_end, n);
  if (s->tails == nullptr) s->tails = room.take_high<key_tail>(n);
  return s->tails != nullptr;
}

// Selects the tracks, in input order, with their keys and, while s->laid_out,
// their lengths.
void select_tracks(yyjson_val *list, const track_selector &selector, const sort_order_def &order,
                   const text_key_maker &keys, selection *s) {
  std::size_t idx, max;
  yyjson_val *track;
  layout::elements_ahead ahead(list);
  yyjson_arr_foreach(list, idx, max, track) {
    ahead.before(idx);
    track_fields f;
    int is_cached = 0;
    if (!selector.selects(track, &f, &is_cached)) continue;
    assert(s->count < s->capacity);
    const std::size_t ref = s->count++;
    selected_track &t = s->tracks[ref];
    t = selected_track{track, 0, 0};
    if (s->laid_out) {
      // After the members are read: the length walk leaves reals as raw values.
      std::uint64_t len = layout::text_length(track, s->reals);
#ifdef QTUNE_SELFTEST_HOOK
      if (g_skewed_length >= 0 && ref == static_cast<std::size_t>(g_skewed_length)) ++len;
      if (g_skew_balanced && g_skewed_length >= 0 && ref == static_cast<std::size_t>(g_skewed_length) + 1) --len;
#endif
      // The result's brackets, this track's separator and NUL still fit.
      if (len == layout::k_unknown_length || len >= k_laid_out_max - 3 - s->text_bytes) {
        s->laid_out = false;
      } else {
        t.bytes = static_cast<std::uint32_t>(len);
        s->text_bytes += len + 1;
      }
    }
    switch (order.path) {
      case order_path::input_order:
        break;
      case order_path::by_number:
        s->keyed[ref] = keyed_track{order.key(f, is_cached != 0), ref};
        break;
      case order_path::by_text: {
        const text_key k =
            keys.make(order.first_text(f), order.second_text != nullptr ? order.second_text(f) : nullptr);
        s->keyed[ref] = keyed_track{k.w[0], ref};
        s->tails[ref] = key_tail{{k.w[1], k.w[2], k.w[3]}};
        break;
      }
    }
  }
}

// Puts a sorted order's selection in order. The radix sort's scratch comes
// from [block_at, block_end) where it fits (the result's block before the result
// is written), else from the room. False when memory for it runs out.
bool order_selection(selection *s, const sort_order_def &order, char *block_at, const char *block_end,
                     work_room &room) {
  if (order.path == order_path::input_order || s->count < 2) return true;
  sort_scratch scratch;
  if (s->count >= k_radix_sort_min) {
    char *at = block_at;
    scratch.tmp = carve<keyed_track>(&at, block_end, s->count);
    scratch.counts = scratch.tmp != nullptr ? carve<radix_counts>(&at, block_end, 1) : nullptr;
    if (scratch.counts == nullptr) {
      scratch.tmp = room.take_low<keyed_track>(s->count);
      scratch.counts = room.take_low<radix_counts>(1);
      if (scratch.tmp == nullptr || scratch.counts == nullptr) return false;
    }
  }
  const text_order by_text(s->tails, s->tracks, order);
  s->keyed = sort_keyed(s->keyed, s->count, scratch, order, by_text);
  assert(order.path != order_path::by_number || keyed_in_order(s->keyed, s->count));
  return true;
}

// The selected track that comes i-th in the result.
inline const selected_track &in_result_order(const selection &s, std::size_t i) {
  return s.tracks[s.keyed != nullptr ? s.keyed[i].ref : i];
}

// The result through a mutable document, with yyjson's public API only.
char *write_through_public_api(const selection &s, work_room &room) {
  mut_builder b;
  if (!b.start(room, 0)) return nullptr;
  b.open_array(s.count);
  for (std::size_t i = 0; i < s.count; ++i) b.copy(in_result_order(s, i).val);
  b.close();
  return b.write(0);
}

// The buffer yyjson's writer writes each track of a laid-out result into: the
// writer asks for a buffer for every track it writes, and is handed the same
// block each time, grown when a track needs more. Its free is nothing: the
// block is this object's, released with it.
class track_buffer {
 public:
  yyjson_alc allocator() { return yyjson_alc{on_malloc, on_realloc, on_free, this}; }

  // Writes v, a track of a read document, into the block; its text, or NULL
  // with *err set. The writer sizes its first buffer from v's offset (see
  // the layout section), which is set for a buffer as large as the block
  // while it writes, so that a track that fits is written without growing.
  const char *write(yyjson_val *v, std::size_t *len, yyjson_write_err *err) {
    const yyjson_alc alc = allocator();
    const std::size_t ofs = std::max(layout::writer_offset(v), layout::offset_for_buffer_within(capacity_));
    return layout::write_from_offset(v, ofs, &alc, len, err);
  }

 private:
  static constexpr std::size_t k_first_bytes = 4096;

  void *room(std::size_t size, std::size_t keep) {
    if (size <= capacity_) return block_.get();
    std::size_t want = std::max(size, k_first_bytes);
    if (capacity_ <= SIZE_MAX / 2) want = std::max(want, 2 * capacity_);
    heap_ptr<char> grown(static_cast<char *>(std::malloc(want)));
    if (!grown) return nullptr;
    if (keep != 0) std::memcpy(grown.get(), block_.get(), std::min(keep, capacity_));
    block_ = std::move(grown);
    capacity_ = want;
    return block_.get();
  }

  static void *on_malloc(void *ctx, std::size_t size) { return static_cast<track_buffer *>(ctx)->room(size, 0); }
  static void *on_realloc(void *ctx, void *, std::size_t old_size, std::size_t size) {
    return static_cast<track_buffer *>(ctx)->room(size, old_size);
  }
  static void on_free(void *, void *) {}

  heap_ptr<char> block_;
  std::size_t capacity_ = 0;
};

enum class laid_out_write { done, out_of_memory, length_differs };


// Writes the track t into its place in out, followed by a separator.
laid_out_write write_track(const selected_track &t, char *out, track_buffer &buffer) {
  std::size_t len = 0;
  yyjson_write_err err{};
  const char *text = buffer.write(t.val, &len, &err);
  if (text == nullptr) {
    return err.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION ? laid_out_write::out_of_memory
                                                            : laid_out_write::length_differs;
  }
  // A length that differs from the one laid out would write over the next
  // track: the result is then made another way.
  if (len != t.bytes) return laid_out_write::length_differs;
  std::memcpy(out + t.place, text, len);
  out[t.place + len] = ',';
  return laid_out_write::done;
}

// Writes a laid-out result into out, whose result_bytes() + 1 bytes are the
// result's: yyjson writes the tracks in input order, so that their values
// and texts are read as they lie, and each track's text is copied to its
// place.
laid_out_write write_laid_out(const selection &s, char *out) {
  const std::size_t total = static_cast<std::size_t>(s.result_bytes());
  out[0] = '[';
  track_buffer buffer;
  for (std::size_t ref = 0; ref < s.count; ++ref) {
    // The places are out of order: the lines of a place ahead are fetched
    // while this track is written. Every line of it, not only its first: a
    // text of a few lines written to lines not in the cache would wait on
    // each of them in turn.
    if (ref + k_places_fetched_ahead < s.count) {
      const selected_track &ahead = s.tracks[ref + k_places_fetched_ahead];
      fetch_for_write(out + ahead.place, std::size_t{ahead.bytes} + 1);  // and its separator
    }
    if (const laid_out_write w = write_track(s.tracks[ref], out, buffer); w != laid_out_write::done) return w;
  }
  out[total - 1] = ']';
  out[total] = '\0';
  return laid_out_write::done;
}

// The block a laid-out result is written into, made before the tracks are
// selected at about the length of the whole list's text (as the writer's
// first buffer is, see layout::write_value()), so that the selection's keys
// and the sort's scratch, which are done with before the result is written,
// take no memory of their own. Room past the result is never touched.
// Against taking them from the work room: 1.07x sorted at 10^3 tracks (1.12x
// with scudo), and at 10^5 1,371 fewer faults a call and 5.5 MB less peak
// resident memory.
struct result_block {
  heap_ptr<char> text;
  std::size_t bytes = 0;
  char *free_from = nullptr;  // where the keys and scratch may go, up to end()

  bool make(std::size_t guess) {
    text.reset(static_cast<char *>(std::malloc(guess)));
    bytes = text ? guess : 0;
    free_from = text.get();
    return text != nullptr;
  }
  const char *end() const { return text ? text.get() + bytes : nullptr; }

  // Makes the block at least need bytes long, keeping what it holds; the
  // keys of s (if any), where they are in it, move with it. False when
  // memory runs out.
  bool grow(std::size_t need, selection *s) {
    if (need <= bytes) return true;
    selection none;
    if (s == nullptr) s = &none;
    const auto base = reinterpret_cast<std::uintptr_t>(text.get());
    auto offset = [this, base](const void *p) {
      const auto at = reinterpret_cast<std::uintptr_t>(p);
      return p != nullptr && at >= base && at < base + bytes ? static_cast<std::ptrdiff_t>(at - base) : -1;
    };
    const std::ptrdiff_t keyed = offset(s->keyed), tails = offset(s->tails);
    const std::size_t free_at = static_cast<std::size_t>(free_from - text.get());
    char *grown = static_cast<char *>(std::realloc(text.get(), need));
    if (grown == nullptr) return false;
    (void)text.release();
    text.reset(grown);
    bytes = need;
    if (keyed >= 0) s->keyed = reinterpret_cast<keyed_track *>(grown + keyed);
    if (tails >= 0) s->tails = reinterpret_cast<key_tail *>(grown + tails);
    free_from = grown + free_at;
    return true;
  }

  // An allocator for yyjson's writer whose buffer is this block, grown when
  // the text needs more. Its free is nothing: the block is this object's.
  yyjson_alc writer_allocator() { return yyjson_alc{on_writer_malloc, on_writer_realloc, on_writer_free, this}; }

 private:
  static void *on_writer_malloc(void *ctx, std::size_t size) {
    auto *b = static_cast<result_block *>(ctx);
    return b->grow(size, nullptr) ? b->text.get() : nullptr;
  }
  static void *on_writer_realloc(void *ctx, void *, std::size_t, std::size_t size) {
    return on_writer_malloc(ctx, size);
  }
  static void on_writer_free(void *, void *) {}
};

// A sorted list whose values stay in the cache is written the way an input
// order is, in one call of the writer, after its tracks' values are put in
// result order in the document itself: they are gathered in the result's
// block, past the keys, and copied back over the list's elements.
// This needs no lengths, and the writer then reads the values as they lie,
// but their strings out of order (see k_sorted_in_place_bytes).
// True when a sorted list whose values take value_bytes is put in order in
// the read document: its values are few, and the result's block, of
// block_bytes, holds them all beside the sorted keys, so that it needs no
// more memory (the block would grow otherwise, which the writing allows).
bool sorts_in_document(std::size_t value_bytes, std::size_t key_bytes, std::size_t block_bytes) {
#ifdef QTUNE_SELFTEST_HOOK
  // Tests choose by the values' size alone.
  // In 64 bits: a limit past a 32-bit size_t must not wrap.
  if (g_sorted_in_place_bytes >= 0) {
    return static_cast<unsigned long long>(value_bytes) <= static_cast<unsigned long long>(g_sorted_in_place_bytes);
  }
#endif
  return value_bytes <= k_sorted_in_place_bytes && value_bytes + key_bytes <= block_bytes;
}

// Writes the selection, in order, as the result in out's block, after
// putting the selected tracks' values in that order in place of list's
// elements. NULL when memory runs out.
char *write_sorted_in_place(yyjson_val *list, selection &s, keyed_track *made, result_block &out) {
  std::size_t vals = 0;
  for (std::size_t i = 0; i < s.count; ++i) vals += layout::subtree_vals(s.tracks[i].val);
  // Of what the block holds, only the sorted keys are still needed; those the
  // sort left in its scratch move back to where the keys were made, so that
  // everything after them is free.
  if (s.keyed != made && made != nullptr) {
    std::memmove(made, s.keyed, s.count * sizeof(keyed_track));
    s.keyed = made;
  }
  const char *const block = out.text.get();
  const char *const keys = reinterpret_cast<const char *>(s.keyed);
  const bool keys_in_block = s.keyed != nullptr && keys >= block && keys < out.end();
  const std::size_t keys_bytes =
      keys_in_block ? static_cast<std::size_t>(keys - block) + s.count * sizeof(keyed_track) : 0;
  if (!out.grow(keys_bytes + vals * sizeof(yyjson_val) + alignof(yyjson_val), &s)) return nullptr;
  // Right after the keys, so that the block's pages past the result's text
  // stay untouched (a heap that keeps freed blocks keeps what was touched).
  const auto from = reinterpret_cast<std::uintptr_t>(out.text.get()) + keys_bytes;
  yyjson_val *const gathered =
      reinterpret_cast<yyjson_val *>((from + alignof(yyjson_val) - 1) & ~(std::uintptr_t{alignof(yyjson_val)} - 1));
  layout::gather_elements(list, s.count, vals, gathered, [&s](std::size_t i) { return in_result_order(s, i).val; });
  // The writer's first buffer is the block (see layout::write_value()).
  const yyjson_alc alc = out.writer_allocator();
  const char *text =
      layout::write_from_offset(list, layout::offset_for_buffer_within(out.bytes), &alc, nullptr, nullptr);
  return text != nullptr ? out.text.release() : nullptr;
}

// The ways a filter result is written, chosen in one place (plan_filter()).
// Each of the first three takes yyjson's layout; the last does not. A
// laid-out result whose track lengths cannot all be known, or one that did
// not come out at them, is written through the public API instead.
enum class filter_path {
  filtered_in_place,   // input order: the list filtered in the read document and written whole
  sorted_in_document,  // a sorted list of few values: put in order in the read document, written whole
  laid_out,            // a longer sorted list: each track's length found first, each written at its place
  public_api,          // through a mutable document, with yyjson's public API only
};

#ifdef QTUNE_SELFTEST_HOOK
// Test builds only: the path that wrote the calling thread's last filter result.
thread_local filter_path g_last_filter_path = filter_path::public_api;
static_assert(static_cast<int>(filter_path::filtered_in_place) == QTUNE_TEST_PATH_FILTERED_IN_PLACE &&
                  static_cast<int>(filter_path::sorted_in_document) == QTUNE_TEST_PATH_SORTED_IN_DOCUMENT &&
                  static_cast<int>(filter_path::laid_out) == QTUNE_TEST_PATH_LAID_OUT &&
                  static_cast<int>(filter_path::public_api) == QTUNE_TEST_PATH_PUBLIC_API,
              "the test hooks' codes of the paths");
#endif

inline char *wrote(filter_path path, char *text) {
#ifdef QTUNE_SELFTEST_HOOK
  g_last_filter_path = path;
#else
  (void)path;
#endif
  return text;
}

struct filter_plan {
  filter_path path;
  // For the sorted paths, the result block's first size: about the length of
  // the whole list's text (as the writer's first buffer is, see
  // layout::write_value()).
  std::size_t block_bytes = 0;
};

filter_plan plan_filter(const filter_inputs &in, const sort_order_def &order) {
  if (!layout::usable()) return {filter_path::public_api};
  if (order.path == order_path::input_order) return {filter_path::filtered_in_place};
  const std::size_t list_vals = layout::subtree_vals(in.list);
  const std::size_t guess = in.tracks.text_of_vals(list_vals);
  const std::size_t key_bytes = yyjson_arr_size(in.list) * sizeof(keyed_track) + 64;
  if (sorts_in_document(list_vals * sizeof(yyjson_val), key_bytes, guess)) {
    return {filter_path::sorted_in_document, guess};
  }
  return {filter_path::laid_out, guess};
}

// Selects the tracks of a sorted path, their keys in out's block where they
// fit. False when memory runs out.
bool select_for_block(filter_inputs &in, const track_selector &selector, const sort_order_def &order,
                      work_room &room, result_block &out, selection *s) {
  if (!take_selection(in.list, order, room, &out.free_from, out.end(), s)) return false;
  select_tracks(in.list, selector, order, text_key_maker(in.tracks.blocks.text_begin, in.tracks.blocks.text_end), s);
  in.release_cached();
  return true;
}

char *write_sorted_in_document(filter_inputs &in, const track_selector &selector, const sort_order_def &order,
                               std::size_t block_bytes) {
  work_room room(in.tracks);
  result_block out;
  selection s;
  if (!out.make(block_bytes) || !select_for_block(in, selector, order, room, out, &s)) return nullptr;
  keyed_track *const made = s.keyed;
  if (!order_selection(&s, order, out.free_from, out.end(), room)) return nullptr;
  return write_sorted_in_place(in.list, s, made, out);
}

// Through the public API: the whole call without yyjson's layout.
char *write_public(filter_inputs &in, const track_selector &selector, const sort_order_def &order) {
  work_room room(in.tracks);
  selection s;
  char *no_block = nullptr;
  if (!take_selection(in.list, order, room, &no_block, nullptr, &s)) return nullptr;
  // The reader's text block is not known here: text keys are made byte by byte.
  select_tracks(in.list, selector, order, text_key_maker(nullptr, nullptr), &s);
  in.release_cached();
  if (!order_selection(&s, order, nullptr, nullptr, room)) return nullptr;
  return wrote(filter_path::public_api, write_through_public_api(s, room));
}

char *write_laid_out_result(filter_inputs &in, const track_selector &selector, const sort_order_def &order,
                            std::size_t block_bytes) {
  work_room room(in.tracks);
  result_block out;
  layout::real_texts reals;
  selection s;
  s.laid_out = true;
  s.reals = &reals;
  if (!out.make(block_bytes) || !select_for_block(in, selector, order, room, out, &s)) return nullptr;
  if (!s.laid_out) {
    // A length could not be known: the keys may be in the result's block,
    // which lives until this returns.
    if (!order_selection(&s, order, nullptr, nullptr, room)) return nullptr;
    return wrote(filter_path::public_api, write_through_public_api(s, room));
  }
  const std::size_t total = static_cast<std::size_t>(s.result_bytes());
  if (!out.grow(total + 1, &s)) return nullptr;
  keyed_track *const made = s.keyed;
  if (!order_selection(&s, order, out.free_from, out.end(), room)) return nullptr;
  std::uint32_t at = 1;
  for (std::size_t i = 0; i < s.count; ++i) {
    selected_track &t = s.tracks[s.keyed[i].ref];
    t.place = at;
    at += t.bytes + 1;
  }
  switch (write_laid_out(s, out.text.get())) {
    case laid_out_write::done:
      return wrote(filter_path::laid_out, out.text.release());
    case laid_out_write::out_of_memory:
      return nullptr;
    case laid_out_write::length_differs:
      break;
  }
#ifdef QTUNE_SELFTEST_HOOK
  ++g_laid_out_fallbacks;
#endif
  // The sorted keys may have been in the result's block, written over; the
  // places hold the order.
  if (made != nullptr) {
    for (std::size_t ref = 0; ref < s.count; ++ref) made[ref] = keyed_track{s.tracks[ref].place, ref};
    std::sort(made, made + s.count, key_then_ref);
    s.keyed = made;
  }
  return wrote(filter_path::public_api, write_through_public_api(s, room));
}

produced filter_and_sort_tracks(const char *tracks_json, const char *query, int downloaded_only,
                                const char *cached_urls_json, int sort_order) {
  const sort_order_def &order = order_of(sort_order, downloaded_only != 0);
  filter_inputs in;
  if (const outcome why = read_filter_inputs(tracks_json, cached_urls_json, order, &in); why != outcome::done) {
    return {nullptr, why};
  }
  const track_selector selector(query, downloaded_only, in.cached_urls, order);
  const filter_plan plan = plan_filter(in, order);
  switch (plan.path) {
    case filter_path::filtered_in_place: {
      // The list is filtered in place and then is the result as it stands.
      layout::keep_elements(in.list, [&selector](yyjson_val *e) { return selector.selects(e); });
      in.release_cached();
      const std::size_t kept_vals = layout::subtree_vals(in.list);
      return written(wrote(plan.path, layout::write_value(in.list, in.tracks.text_of_vals(kept_vals))));
    }
    case filter_path::sorted_in_document:
      return written(wrote(plan.path, write_sorted_in_document(in, selector, order, plan.block_bytes)));
    case filter_path::laid_out:
      return written(write_laid_out_result(in, selector, order, plan.block_bytes));
    case filter_path::public_api:
      break;
  }
  return written(write_public(in, selector, order));
}

// ===========================================================================
// Unified results
// ===========================================================================

constexpr char k_key_local_count[] = "localCount";
constexpr char k_key_catalogue_count[] = "catalogueCount";
constexpr char k_key_local[] = "local";
constexpr char k_key_catalogue[] = "catalogue";

// The lists a result is made of, in result order: where each lies in the
// response (under the response itself, or under one of its members), and
// whether it goes into "local" or into "catalogue". A list that is missing,
// or not an array, counts as empty.
struct unified_list_def {
  const char *parent;  // NULL: a member of the response itself
  const char *key;
  bool local;  // true: "local"; false: "catalogue"
};
constexpr unified_list_def k_unified_lists[] = {
    {nullptr, "tracks", true},
    {"catalogue", "albums", false},
    {"catalogue", "artists", false},
};
constexpr std::size_t k_unified_list_count = std::size(k_unified_lists);
// put_unified() writes the rows in order, the local ones into "local" first.
constexpr bool local_lists_first() {
  bool catalogue = false;
  for (const unified_list_def &d : k_unified_lists) {
    if (d.local && catalogue) return false;
    catalogue = catalogue || !d.local;
  }
  return true;
}
static_assert(local_lists_first(), "the local lists come before the catalogue's");

// The lists of a response, each NULL when it is missing or not an array, in
// the order of k_unified_lists.
struct unified_lists {
  yyjson_val *list[k_unified_list_count];
};

unified_lists find_unified_lists(yyjson_val *response) {
  unified_lists l{};
  for (std::size_t i = 0; i < k_unified_list_count; ++i) {
    const unified_list_def &d = k_unified_lists[i];
    yyjson_val *parent = d.parent != nullptr ? yyjson_obj_get(response, d.parent) : response;
    yyjson_val *v = yyjson_is_obj(parent) ? yyjson_obj_get(parent, d.key) : nullptr;
    l.list[i] = yyjson_is_arr(v) ? v : nullptr;
  }
  return l;
}

template <typename Builder, std::size_t N>
constexpr void put_key(Builder &b, const char (&name)[N]) {
  b.key(name, N - 1);
}

// The result, front to back; the one definition of its frame.
// put_list(b, i) puts list i's elements where they belong.
template <typename Builder, typename PutList>
constexpr void put_unified(Builder &b, std::size_t local, std::size_t catalogue, PutList put_list) {
  b.open_object(4);
  put_key(b, k_key_local_count);
  b.count(local);
  put_key(b, k_key_catalogue_count);
  b.count(catalogue);
  put_key(b, k_key_local);
  b.open_array(local);
  std::size_t i = 0;
  for (; i < k_unified_list_count && k_unified_lists[i].local; ++i) put_list(b, i);
  b.close();
  put_key(b, k_key_catalogue);
  b.open_array(catalogue);
  for (; i < k_unified_list_count; ++i) put_list(b, i);
  b.close();
  b.close();
}

// The frame's own values, and where each list's elements begin, counted in
// values from the root, when the lists before it are empty.
struct unified_frame {
  std::size_t vals = 0;
  std::size_t list_at[k_unified_list_count] = {};
};

// A builder that only counts the frame's values.
struct frame_counter {
  unified_frame frame;
  constexpr void open_array(std::size_t) { ++frame.vals; }
  constexpr void open_object(std::size_t) { ++frame.vals; }
  constexpr void close() {}
  constexpr void key(const char *, std::size_t) { ++frame.vals; }
  constexpr void count(std::uint64_t) { ++frame.vals; }
};

constexpr unified_frame k_unified_frame = [] {
  frame_counter c;
  put_unified(c, 0, 0, [](frame_counter &fc, std::size_t i) { fc.frame.list_at[i] = fc.frame.vals; });
  return c.frame;
}();

// What the result needs of the lists, taken before any value is moved.
struct unified_sizes {
  std::size_t local = 0;      // elements of "local"
  std::size_t catalogue = 0;  // elements of "catalogue"
  std::size_t vals[k_unified_list_count] = {};  // values of each list's elements

  // Values are counted only for layout::span_builder, which lays them out.
  unified_sizes(const unified_lists &l, bool count_vals) {
    for (std::size_t i = 0; i < k_unified_list_count; ++i) {
      (k_unified_lists[i].local ? local : catalogue) += yyjson_arr_size(l.list[i]);
      if (count_vals) vals[i] = layout::element_vals(l.list[i]);
    }
  }

  std::size_t total_vals() const {
    std::size_t n = k_unified_frame.vals;
    for (std::size_t v : vals) n += v;
    return n;
  }

  // Where list i's elements begin in the result, in values from the root.
  std::size_t list_at(std::size_t i) const {
    std::size_t at = k_unified_frame.list_at[i];
    for (std::size_t j = 0; j < i; ++j) at += vals[j];
    return at;
  }
};

// The result laid out inside the read document itself, when its lists lie
// there in result order ("tracks", then "albums", then "artists", as a hub
// sends them) and the block has the room: each list's elements move as one
// run to their place in the result, and the frame is written around them
// afterwards, so nothing is copied out and no new memory is touched. False,
// with nothing moved, when the lists lie otherwise.
bool unify_in_place(const parsed_json &in, const unified_lists &l, const unified_sizes &z,
                    layout::span_builder &b) {
  yyjson_val *root = yyjson_doc_get_root(in.doc.get());
  layout::value_run runs[k_unified_list_count];
  std::size_t count = 0;
  for (std::size_t i = 0; i < k_unified_list_count; ++i) {
    if (l.list[i] != nullptr) runs[count++] = layout::value_run{l.list[i], z.list_at(i)};
  }
  const std::size_t room_vals = layout::room_vals(in.doc.get(), in.blocks);
  if (z.total_vals() > room_vals || !layout::move_elements(root, room_vals, runs, count)) return false;
  b.start_at(root);
  put_unified(b, z.local, z.catalogue, [&z](layout::span_builder &sb, std::size_t i) { sb.skip(z.vals[i]); });
  return true;
}

// NULL when memory runs out.
template <typename Builder>
char *write_unified(const parsed_json &in, const unified_lists &l) {
  const unified_sizes z(l, std::is_same_v<Builder, layout::span_builder>);
  Builder b;
  if constexpr (std::is_same_v<Builder, layout::span_builder>) {
    if (unify_in_place(in, l, z, b)) return b.write(in.text_of_vals(z.total_vals()));
  }
  // Lists that cannot move in place are copied into the room: against the
  // public-API writer, 1.18-1.46x on responses whose lists lie out of order.
  work_room room(in);
  if (!b.start(room, z.total_vals())) return nullptr;
  put_unified(b, z.local, z.catalogue, [&l](Builder &lb, std::size_t i) {
    if (l.list[i] != nullptr) lb.copy_elements(l.list[i]);
  });
  return b.write(in.text_of_vals(z.total_vals()));
}

produced normalize_unified_results(const char *raw_json, std::size_t len) {
  parsed_json in = read_json(raw_json, len);
  if (in.out_of_memory) return {nullptr, outcome::exhausted};
  yyjson_val *response = in.doc ? yyjson_doc_get_root(in.doc.get()) : nullptr;
  if (!yyjson_is_obj(response)) return {nullptr, outcome::response_not_object};
  const unified_lists lists = find_unified_lists(response);
  return written(layout::usable() ? write_unified<layout::span_builder>(in, lists)
                                  : write_unified<mut_builder>(in, lists));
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

QTUNE_API const char *qtune_version(void) noexcept { return QTUNE_VERSION_STRING; }

QTUNE_API int qtune_abi_version(void) noexcept { return QTUNE_ABI_VERSION; }

QTUNE_API const char *qtune_last_error(void) noexcept { return g_last_err; }

QTUNE_API void qtune_free(void *ptr) noexcept { std::free(ptr); }

QTUNE_API char *qtune_build_search_url(const char *hub_base, const char *query) noexcept {
  if (query == nullptr) {
    set_err(k_err_null_query);
    return nullptr;
  }
  const char *q = skip_ascii_space(query);
  if (*q == '\0') {
    set_err(k_err_empty_query);
    return nullptr;
  }
  // Out of memory: NULL, and the last error stays what it was.
  heap_ptr<char> url(build_search_url(hub_base, q));
  if (url) set_err("");
  return url.release();
}

QTUNE_API char *qtune_filter_and_sort_tracks_json(const char *tracks_json, const char *query,
                                                  int downloaded_only, const char *cached_urls_json,
                                                  int sort_order) noexcept {
  if (tracks_json == nullptr) {
    set_err(k_err_null_tracks);
    return nullptr;
  }
  // Ends done, exhausted or tracks_not_array.
  produced r = filter_and_sort_tracks(tracks_json, query, downloaded_only, cached_urls_json, sort_order);
  set_err(message_of(r.why));
  return r.text.release();
}

QTUNE_API char *qtune_normalize_unified_results_json(const char *raw_json, size_t len) noexcept {
  if (raw_json == nullptr) {
    set_err(k_err_null_json);
    return nullptr;
  }
  // Ends done, exhausted or response_not_object.
  produced r = normalize_unified_results(raw_json, len != 0 ? len : std::strlen(raw_json));
  set_err(message_of(r.why));
  return r.text.release();
}

QTUNE_API int qtune_selftest(void) noexcept {
  return run_selftest(qtune_build_search_url, qtune_filter_and_sort_tracks_json);
}

#ifdef QTUNE_SELFTEST_HOOK
QTUNE_API int qtune_selftest_with(qtune_build_url_fn build_url, qtune_filter_fn filter) noexcept {
  return run_selftest(build_url, filter);
}

QTUNE_API void qtune_test_use_public_writer(int on) noexcept { layout::g_force_public_writer = on != 0; }

QTUNE_API void qtune_test_size_blocks_for_glibc(int on) noexcept { layout::g_force_glibc_heap = on != 0; }

QTUNE_API unsigned long qtune_test_laid_out_fallbacks(void) noexcept { return g_laid_out_fallbacks; }

QTUNE_API void qtune_test_skew_laid_out_length(long rank, int balanced) noexcept {
  g_skewed_length = rank;
  g_skew_balanced = balanced != 0;
}

QTUNE_API void qtune_test_sorted_in_place_bytes(long long bytes) noexcept {
  g_sorted_in_place_bytes = bytes < 0 ? -1 : bytes;
}

QTUNE_API int qtune_test_last_filter_path(void) noexcept { return static_cast<int>(g_last_filter_path); }
#endif

}  // extern "C"
