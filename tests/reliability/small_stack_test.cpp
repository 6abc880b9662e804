// Every operation on a thread with a 64 KiB stack (or the least the C library
// allows, where that is more), as a host may call from a thread of its own
// making: each call must give exactly the result it gives on the main thread,
// with inputs nested as deep as the reader accepts.
//
// Built twice: against the shared library, and (QTUNE_TEST_PUBLIC_WRITER)
// against the test-hook build with the path forced that writes through a
// mutable document.
#include "json_support.h"
#include "qtune.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

#ifdef QTUNE_TEST_PUBLIC_WRITER
#include "qtune_test_hooks.h"
#endif

namespace {

using reliability::outcome;
using reliability::small_mode;
using reliability::take;

// 64 KiB, or the C library's least stack where that is more (glibc asks
// 128 KiB on aarch64, whose pages may be 64 KiB).
std::size_t stack_bytes() {
  const long least = sysconf(_SC_THREAD_STACK_MIN);
  return std::max<std::size_t>(64 * 1024, least > 0 ? static_cast<std::size_t>(least) : 0);
}


// Runs job on a new thread whose whole stack is stack_bytes().
void on_small_stack(const std::function<void()> &job) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes()), 0) << stack_bytes() << " bytes";
  pthread_t thread;
  auto body = [](void *arg) -> void * {
    (*static_cast<const std::function<void()> *>(arg))();
    return nullptr;
  };
  const int started = pthread_create(&thread, &attr, body, const_cast<std::function<void()> *>(&job));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(started, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// The call on the main thread and on a small stack must agree.
void expect_same_on_small_stack(const char *what, const std::function<outcome()> &call) {
  const outcome main_thread = call();
  outcome small;
  on_small_stack([&] { small = call(); });
  EXPECT_FALSE(main_thread.null) << what << ": " << main_thread.err;
  EXPECT_TRUE(small == main_thread) << what;
}

std::size_t depth() { return small_mode() ? 2000 : 100000; }

std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Tracks to sort and search, one of them holding a deeply nested member.
std::string track_list() {
  std::string s = "[";
  for (int i = 0; i < 3000; ++i) {
    const std::string id = std::to_string((i * 7919) % 3000);
    s += "{\"title\":\"Song " + id + "\",\"artist\":\"Band " + std::to_string(i % 37) + "\",\"streamURL\":\"u" +
         id + "\",\"duration\":" + std::to_string((i * 31) % 600) + ",\"publishTimestamp\":" +
         std::to_string(1700000000 + (i * 97) % 5000) + "},";
  }
  s += "{\"title\":\"Deep\",\"tags\":" + nested(depth()) + "}]";
  return s;
}

std::string cached_list() {
  std::string s = "[";
  for (int i = 0; i < 3000; i += 3) s += "\"u" + std::to_string(i) + "\",";
  s += "\"u1\"]";
  return s;
}

class SmallStack : public testing::Test {
 protected:
  void SetUp() override {
#ifdef QTUNE_TEST_PUBLIC_WRITER
    qtune_test_use_public_writer(1);
#endif
  }
};

TEST_F(SmallStack, EveryOperationGivesTheMainThreadsResult) {
  const std::string query(1 << 20, 'q');
  expect_same_on_small_stack("search URL", [&] { return take(qtune_build_search_url(nullptr, query.c_str())); });

  const std::string tracks = track_list();
  const std::string cached = cached_list();
  for (int order = 0; order <= 5; ++order) {
    for (const char *q : {static_cast<const char *>(nullptr), "song 1", "deep"}) {
      for (int downloaded_only = 0; downloaded_only <= 1; ++downloaded_only) {
        const std::string what = "filter, order " + std::to_string(order) + ", query " + (q ? q : "NULL") +
                                 ", downloaded only " + std::to_string(downloaded_only);
        expect_same_on_small_stack(what.c_str(), [&] {
          return take(qtune_filter_and_sort_tracks_json(tracks.c_str(), q, downloaded_only, cached.c_str(), order));
        });
      }
    }
  }

  // The lists in the order a hub sends them, and in another, which the
  // normaliser lays out differently.
  const std::string deep = nested(depth());
  for (const std::string &raw :
       {"{\"tracks\":[1," + deep + "],\"catalogue\":{\"albums\":[" + deep + "],\"artists\":[{\"a\":" + deep + "}]}}",
        "{\"catalogue\":{\"artists\":[" + deep + "],\"albums\":[2]},\"tracks\":[" + deep + "]}"}) {
    expect_same_on_small_stack("normaliser", [&] {
      return take(qtune_normalize_unified_results_json(raw.data(), raw.size()));
    });
  }

  int main_thread = qtune_selftest(), small = -1;
  on_small_stack([&] { small = qtune_selftest(); });
  EXPECT_EQ(main_thread, 0);
  EXPECT_EQ(small, main_thread);
}

}  // namespace
