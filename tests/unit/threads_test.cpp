// The last-error text belongs to its thread; results may be released on any
// thread; the self-test runs on many threads at once.
#include "unit_support.h"

#include <atomic>
#include <barrier>
#include <latch>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string last_error() { return qtune_last_error(); }

TEST(ThreadErrors, NewThreadStartsWithEmptyText) {
  qtune_free(qtune_build_search_url(nullptr, nullptr));
  ASSERT_EQ(last_error(), "null query");
  std::string seen = "<not run>";
  std::thread([&] { seen = last_error(); }).join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(last_error(), "null query");
}

TEST(ThreadErrors, FailureOnOneThreadLeavesOthersUnchanged) {
  // Each thread leaves its own message, waits until every thread has, then
  // fails once more with another message and checks nobody else's moved.
  struct step {
    const char *first;
    const char *second;
  };
  const step steps[] = {
      {"null query", "tracks_json must be array"},
      {"empty query", "null json"},
      {"null tracks_json", "invalid search json"},
      {"", "empty query"},
  };
  constexpr std::size_t n = std::size(steps);
  auto fail_with = [](const std::string &msg) {
    char *r = nullptr;
    if (msg == "null query") r = qtune_build_search_url(nullptr, nullptr);
    else if (msg == "empty query") r = qtune_build_search_url(nullptr, " ");
    else if (msg == "null tracks_json") r = qtune_filter_and_sort_tracks_json(nullptr, nullptr, 0, nullptr, 0);
    else if (msg == "tracks_json must be array") r = qtune_filter_and_sort_tracks_json("{}", nullptr, 0, nullptr, 0);
    else if (msg == "null json") r = qtune_normalize_unified_results_json(nullptr, 0);
    else if (msg == "invalid search json") r = qtune_normalize_unified_results_json("1", 0);
    else r = qtune_build_search_url(nullptr, "ok");
    qtune_free(r);
  };

  std::barrier sync(static_cast<std::ptrdiff_t>(n));
  std::vector<std::string> after_first(n), after_others(n), after_second(n);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      fail_with(steps[t].first);
      after_first[t] = last_error();
      sync.arrive_and_wait();
      // In turn, each thread fails a second time while the others watch.
      std::string mine = steps[t].first;
      for (std::size_t turn = 0; turn < n; ++turn) {
        if (turn == t) {
          fail_with(steps[t].second);
          mine = steps[t].second;
        }
        sync.arrive_and_wait();
        if (turn != t && last_error() != mine)
          after_others[t] = "changed to '" + last_error() + "' on thread " + std::to_string(turn) + "'s turn";
        sync.arrive_and_wait();
      }
      after_second[t] = last_error();
    });
  }
  for (std::thread &th : threads) th.join();
  for (std::size_t t = 0; t < n; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(after_first[t], steps[t].first);
    EXPECT_EQ(after_others[t], "") << "another thread's call changed this thread's text";
    EXPECT_EQ(after_second[t], steps[t].second);
  }
}

TEST(ThreadErrors, EachThreadHasItsOwnAddress) {
  const char *mine = qtune_last_error();
  const char *first = nullptr, *again = nullptr;
  std::latch done(1);
  std::latch release(1);
  std::thread other([&] {
    first = qtune_last_error();
    qtune_free(qtune_normalize_unified_results_json(nullptr, 0));
    again = qtune_last_error();
    done.count_down();
    release.wait();  // alive while the main thread compares
  });
  done.wait();
  EXPECT_EQ(first, again);
  EXPECT_NE(first, mine);
  EXPECT_EQ(qtune_last_error(), mine);
  release.count_down();
  other.join();
}

TEST(ThreadResults, ReleasedOnAnotherThread) {
  std::vector<char *> results;
  std::thread maker([&] {
    for (int i = 0; i < 20; ++i) {
      results.push_back(qtune_build_search_url(nullptr, "blue harbor"));
      results.push_back(qtune_filter_and_sort_tracks_json(
          R"([{"title":"b"},{"title":"a","x":[1,2,{"y":"z"}]}])", "", 0, R"(["u"])", 1));
      results.push_back(qtune_normalize_unified_results_json(R"({"tracks":[{"a":"b"}],"catalogue":{}})", 0));
    }
  });
  maker.join();
  for (char *r : results) ASSERT_NE(r, nullptr);
  std::thread releaser([&] {
    for (char *r : results) qtune_free(r);
  });
  releaser.join();
}

// A thread's only state in the library is its 256-byte last-error text: a
// large call on a thread that then ends leaves no heap block behind. glibc's
// counts cover every arena, mapped blocks included; under a sanitizer or
// valgrind, whose heaps they do not see, both counts are 0.
#ifdef __GLIBC__
TEST(ThreadMemory, AThreadThatEndsKeepsNothingOfItsCalls) {
  std::string tracks = "[";
  for (int i = 0; i < 40000; ++i) {
    if (i != 0) tracks += ',';
    tracks += R"({"title":"Track )" + std::to_string(i * 7919 % 40000) + R"(","artist":"Artist )" +
              std::to_string(i % 97) + R"(","streamURL":"u)" + std::to_string(i) + R"(","duration":)" +
              std::to_string(i % 500) + "}";
  }
  tracks += ']';
  const std::string response = R"({"tracks":)" + tracks + R"(,"catalogue":{"albums":[1],"artists":[2]}})";
  auto heap_in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  auto calls = [&] {
    for (int order : {0, QTUNE_SORT_ARTIST, QTUNE_SORT_SHORTEST}) {
      char *r = qtune_filter_and_sort_tracks_json(tracks.c_str(), "track 1", 0, R"(["u1","u2"])", order);
      EXPECT_NE(r, nullptr);
      qtune_free(r);
    }
    char *r = qtune_normalize_unified_results_json(response.c_str(), 0);
    EXPECT_NE(r, nullptr);
    qtune_free(r);
  };
  calls();  // whatever is made once per process is made now
  const std::size_t before = heap_in_use();
  for (int t = 0; t < 8; ++t) std::thread(calls).join();
  const std::size_t after = heap_in_use();
  EXPECT_LE(after, before + 4096) << "bytes in use before the threads ran: " << before << ", after they ended: "
                                  << after;
}
#endif

TEST(ThreadSelfTest, EightThreadsAtOnceRepeatedly) {
  constexpr int threads = 8, rounds = 25;
  std::barrier start(threads);
  std::atomic<int> failures{0};
  std::atomic<int> left_message{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < rounds; ++i) {
        if (qtune_selftest() != 0) failures.fetch_add(1);
        if (*qtune_last_error() != '\0') left_message.fetch_add(1);
      }
    });
  }
  for (std::thread &th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(left_message.load(), 0);
}

}  // namespace
