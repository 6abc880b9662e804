// Sixteen threads calling every operation at once, failing and succeeding
// calls mixed. After every call a thread checks the result against the one
// computed alone beforehand and its own last-error text against what that
// call must leave. Results travel through a shared queue so that most are
// released on a thread other than the one that made them.
#include "json_support.h"
#include "qtune.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using reliability::small_mode;

// ThreadSanitizer makes each call some ten times dearer; fewer calls still
// give it every pair of operations racing many times over.
#if defined(__SANITIZE_THREAD__)
constexpr bool k_tsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The test for __has_feature sits on its own inner line because a compiler that lacks it could not
// parse the call within a combined condition.
constexpr bool k_tsan = true;
#else
constexpr bool k_tsan = false;
#endif
#else
constexpr bool k_tsan = false;
#endif

// One operation with fixed arguments and the outcome it must have on any thread. The workers share
// these records without a lock, which works because nothing writes to them once the threads run,
// and because each call reads only constant data.
struct call_case {
  // Only the pointer is kept, so the name must outlive the case, as the string literals passed to
  // add do.
  const char *name;
  std::function<char *()> call;
  // Filled in by running the call once on the main thread.
  bool null = false;
  std::string text;
  std::string err;
};

// Builds n tracks with values that exercise sorting. For n = 40 the titles are a shuffled 0 to 39
// (0, 37, 34, ...) and the durations all differ, but publishTimestamp repeats every 23 tracks, so
// tracks 0 and 23 tie at 0. Every fifth track has an empty artist.
std::string track_list(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += "{\"title\":\"Song " + std::to_string((i * 37) % n) + "\",\"artist\":\"" +
         (i % 5 == 0 ? std::string() : "Band " + std::to_string(i % 9)) + "\",\"streamURL\":\"u" +
         std::to_string(i) + "\",\"duration\":" + std::to_string(100 + (i * 13) % 97) +
         ",\"publishTimestamp\":" + std::to_string((i * 7) % 23) + ",\"n\":[" + std::to_string(i) + "]}";
  }
  return s + "]";
}

std::vector<call_case> make_cases() {
  // Static because the lambdas below use these strings without capturing them and run long after
  // make_cases has returned.
  static const std::string tracks = track_list(40);
  // Names the URLs of tracks 1, 4, 9, 16, 25 and 36, and adds two entries that are not strings.
  static const std::string cached = "[\"u1\",\"u4\",\"u9\",\"u16\",\"u25\",\"u36\",3,null]";
  static const std::string response =
      "{\"tracks\":" + track_list(6) + ",\"catalogue\":{\"albums\":[{\"a\":1},{\"a\":2}],\"artists\":[\"x\"]}}";
  std::vector<call_case> cases;
  auto add = [&cases](const char *name, std::function<char *()> call) {
    call_case c;
    c.name = name;
    c.call = std::move(call);
    cases.push_back(std::move(c));
  };
  add("url, default base", [] { return qtune_build_search_url(nullptr, "blue harbor"); });
  add("url, own base", [] { return qtune_build_search_url("https://hub.example.test//", " caf\xC3\xA9 & co "); });
  add("url, null query", [] { return qtune_build_search_url("https://hub.example.test", nullptr); });
  add("url, empty query", [] { return qtune_build_search_url(nullptr, " \t\n"); });
  // The position of a name is the sort order passed to the filter, so this list and the loop's
  // bound must change together.
  static const char *const kOrderNames[] = {"filter, input order", "filter, title",  "filter, artist",
                                            "filter, newest",      "filter, shortest", "filter, downloaded first"};
  for (int order = 0; order <= 5; ++order) {
    // order is captured by value, since the loop variable is gone when the call runs.
    add(kOrderNames[order], [order] {
      return qtune_filter_and_sort_tracks_json(tracks.c_str(), nullptr, 0, cached.c_str(), order);
    });
  }
  // Tracks 3, 12, 21 and 39 have the artist "Band 3". Track 30 would too (30 % 9 is 3), but as a
  // multiple of 5 its artist is empty.
  add("filter, query", [] { return qtune_filter_and_sort_tracks_json(tracks.c_str(), " band 3", 0, cached.c_str(), 2); });
  add("filter, downloaded only", [] { return qtune_filter_and_sort_tracks_json(tracks.c_str(), "", 1, cached.c_str(), 4); });
  add("filter, null tracks_json", [] { return qtune_filter_and_sort_tracks_json(nullptr, "a", 0, nullptr, 1); });
  add("filter, not an array", [] { return qtune_filter_and_sort_tracks_json("{\"a\":1}", nullptr, 0, nullptr, 1); });
  add("filter, not JSON", [] { return qtune_filter_and_sort_tracks_json("[1,", nullptr, 0, nullptr, 1); });
  add("normalise", [] { return qtune_normalize_unified_results_json(response.c_str(), 0); });
  add("normalise, exact length", [] { return qtune_normalize_unified_results_json(response.c_str(), response.size()); });
  add("normalise, null json", [] { return qtune_normalize_unified_results_json(nullptr, 10); });
  add("normalise, invalid", [] { return qtune_normalize_unified_results_json("[]", 0); });
  // The missing byte is the closing brace, so the object never ends.
  add("normalise, cut short", [] { return qtune_normalize_unified_results_json(response.c_str(), response.size() - 1); });
  return cases;
}

struct queued {
  // Owned by the entry: whoever pops it must release it with qtune_free.
  char *text;
  std::size_t case_index;
  int producer;  // the thread that made the result
};

// A queue of results waiting to be checked again and released by any thread.
class handoff {
 public:
  void push(queued q) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(q);
  }
  // Never blocks. On an empty queue it returns false and leaves out unset, so callers must not
  // read out then.
  bool pop(queued &out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return false;
    out = items_.front();
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::deque<queued> items_;
};

// Lets all threads start at once.
class start_gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers spurious wake-ups and a thread that arrives after open() has already
    // notified. open_ is never reset, so a gate serves once.
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      // Setting the flag under the lock keeps a waiter from missing the notification between its
      // check of open_ and its sleep.
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ThreadStress, EveryOperationOnSixteenThreads) {
  std::vector<call_case> cases = make_cases();
  // The expected outcomes must be complete before any thread starts, as the workers compare
  // against them.
  for (call_case &c : cases) {
    char *r = c.call();
    c.null = r == nullptr;
    c.text = r != nullptr ? r : "";
    // Copied at once, because the next call on this thread may change the text behind the pointer.
    c.err = qtune_last_error();
    qtune_free(r);
    // A null result must come with a message and any other result with none. A case that breaks
    // this ends the test here, before it could serve as a yardstick.
    ASSERT_EQ(c.null, !c.err.empty()) << c.name;
  }

  const int threads = 16;
  // Calls per thread: a full run makes 16 * 20000 = 320000 in all. Small mode wins over the
  // ThreadSanitizer count.
  const int calls = small_mode() ? 300 : k_tsan ? 3000 : 20000;
  handoff queue;
  start_gate gate;
  std::atomic<long> wrong_result{0}, wrong_error{0}, wrong_handoff{0}, freed_elsewhere{0};
  std::mutex report_mu;
  std::vector<std::string> reports;
  // Sized up front so that each worker can write its own slot without a lock; read only after the
  // joins.
  std::vector<const char *> error_addresses(threads, nullptr);

  auto note = [&](const std::string &what) {
    std::lock_guard<std::mutex> lock(report_mu);
    // Ten reports keep the log short when everything fails; the counters still hold the totals.
    if (reports.size() < 10) reports.push_back(what);
  };

  auto worker = [&](int id) {
    // A thread that has made no call reads "".
    const char *mine = qtune_last_error();
    if (std::string(mine) != "") note("a new thread's last error is '" + std::string(mine) + "'");
    // Recorded before the gate, which opens only once all threads exist. So all sixteen are alive
    // together here, and no address can be one reused from a finished thread, which would upset
    // the check for distinct addresses at the end.
    error_addresses[static_cast<std::size_t>(id)] = mine;
    // Each id starts from a different seed, so the threads go through the cases in different
    // orders, yet each thread's own sequence is the same in every run.
    std::uint32_t seed = 2166136261u ^ static_cast<std::uint32_t>(id * 16777619);
    gate.wait();
    for (int i = 0; i < calls; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The low bits of such a generator repeat after short periods, so the choices here and below
      // use higher ones.
      const std::size_t k = (seed >> 8) % cases.size();
      const call_case &c = cases[k];
      char *r = c.call();
      const char *err = qtune_last_error();
      if (err != mine) note("the last-error address moved on one thread");
      if (std::string(err) != c.err) {
        ++wrong_error;
        note(std::string(c.name) + ": last error '" + err + "', expected '" + c.err + "'");
      }
      // The null flag is compared first because c.text is also "" for a failed call, and a null r
      // must not be compared as text.
      if ((r == nullptr) != c.null || (r != nullptr && c.text != r)) {
        ++wrong_result;
        note(std::string(c.name) + ": result differs from the one made alone");
      }
      if (r != nullptr && (seed >> 4) % 4 != 0) {
        // About three in four results go to the queue. From here r may be released by another
        // thread at any moment, so it must not be touched again.
        queue.push({r, k, id});
      } else {
        qtune_free(r);
      }
      queued q;
      // Takes the oldest entry in about two of three rounds. It may be this thread's own, hence
      // the producer check below.
      if ((seed >> 12) % 3 != 0 && queue.pop(q)) {
        if (cases[q.case_index].text != q.text) ++wrong_handoff;
        qtune_free(q.text);
        if (q.producer != id) ++freed_elsewhere;
      }
    }
  };

  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
  // Must follow the creation of all the threads, and precede the joins, or the workers would wait
  // forever.
  gate.open();
  for (std::thread &t : pool) t.join();

  // With the workers joined nobody pushes any more, so an empty queue is final. This checks and
  // releases what they left behind.
  queued q;
  while (queue.pop(q)) {
    if (cases[q.case_index].text != q.text) ++wrong_handoff;
    qtune_free(q.text);
  }

  for (const std::string &r : reports) ADD_FAILURE() << r;
  EXPECT_EQ(wrong_result.load(), 0);
  EXPECT_EQ(wrong_error.load(), 0);
  EXPECT_EQ(wrong_handoff.load(), 0) << "a result changed while it waited in the queue";
  // Guards against a run that passes without having tested a release across threads.
  EXPECT_GT(freed_elsewhere.load(), 0) << "no result was released on another thread";
  std::set<const char *> distinct(error_addresses.begin(), error_addresses.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads)) << "threads share a last-error text";
}

// The self-test calls two operations itself; on many threads at once it must
// still pass and leave each thread's own last-error text empty, while other
// threads keep failing calls' messages in theirs.
TEST(ThreadStress, SelfTestBesideFailingCalls) {
  const int rounds = small_mode() ? 100 : k_tsan ? 1000 : 5000;
  std::atomic<long> bad{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it; bad may be a reference because the
    // threads are joined before it goes.
    pool.emplace_back([&bad, rounds, t] {
      for (int i = 0; i < rounds; ++i) {
        if (t % 2 == 0) {
          if (qtune_selftest() != 0 || std::string(qtune_last_error()) != "") ++bad;
        } else {
          char *r = qtune_normalize_unified_results_json("", 0);
          // The two failing calls leave different messages, so a text left over from the previous
          // call is noticed.
          if (r != nullptr || std::string(qtune_last_error()) != "invalid search json") ++bad;
          r = qtune_build_search_url(nullptr, nullptr);
          if (r != nullptr || std::string(qtune_last_error()) != "null query") ++bad;
        }
      }
    });
  }
  for (std::thread &t : pool) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
