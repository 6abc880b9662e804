// Identity, the last-error text and the self-test, on one thread. The
// behaviour across threads is in threads_test.cpp.
#include "unit_support.h"

#include <cstring>
#include <functional>
#include <string>

namespace {

using unit::take;

// Calls the library's C functions and checks what each leaves behind in the last-error text, along
// with the version, the interface level and the self-test result. One table of failing calls
// drives two tests: the first primes the error with another message and expects the case's own,
// the second follows each failure with a success and expects empty text. The last error is state
// shared by successive calls, so each check must read it before another operation can overwrite
// it.
TEST(Identity, VersionIsOneStaticText) {
  const char *v = qtune_version();
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "1.0.0");
  EXPECT_STREQ(v, QTUNE_VERSION_STRING);
  EXPECT_EQ(qtune_version(), v) << "every call returns the same static text";
  // Reporting the version is not an operation: it leaves the last error alone.
  char *r = qtune_build_search_url(nullptr, nullptr);
  // The null result leaves nothing to free and plants "null query", which the two calls below must
  // not disturb.
  ASSERT_EQ(r, nullptr);
  (void)qtune_version();
  (void)qtune_abi_version();
  EXPECT_STREQ(qtune_last_error(), "null query");
}

TEST(Identity, InterfaceLevelIsOne) {
  EXPECT_EQ(qtune_abi_version(), 1);
  // The literal above pins the number, while this ties the header's macro to what the library
  // returns.
  EXPECT_EQ(qtune_abi_version(), QTUNE_ABI_VERSION);
}

TEST(Identity, FreeAcceptsNull) {
  qtune_free(nullptr);
  qtune_free(nullptr);
}

// Every message, and the argument that produces it. Each case runs after a
// call that left a different message, so a call that does not write its own
// message, or writes it without its terminator, is caught.
struct failing_call {
  const char *name;
  // Deferred so that a test can set the last error before the call runs; a non-null result must go
  // to qtune_free.
  std::function<char *()> call;
  const char *message;
};

// Cases with extra arguments pin precedence: a null list is reported even when the cached text is
// "not json" and the order is -7.
const failing_call k_failing_calls[] = {
    {"url: query NULL", [] { return qtune_build_search_url(nullptr, nullptr); }, "null query"},
    {"url: query NULL, base given", [] { return qtune_build_search_url("https://h.example", nullptr); },
     "null query"},
    {"url: query NULL, base empty", [] { return qtune_build_search_url("", nullptr); }, "null query"},
    {"url: query empty", [] { return qtune_build_search_url(nullptr, ""); }, "empty query"},
    {"url: query blank", [] { return qtune_build_search_url("https://h.example", " \t\n\v\f\r"); },
     "empty query"},
    {"filter: list NULL", [] { return qtune_filter_and_sort_tracks_json(nullptr, nullptr, 0, nullptr, 0); },
     "null tracks_json"},
    {"filter: list NULL, other arguments odd",
     [] { return qtune_filter_and_sort_tracks_json(nullptr, "   ", 1, "not json", -7); }, "null tracks_json"},
    {"filter: list empty", [] { return qtune_filter_and_sort_tracks_json("", nullptr, 0, nullptr, 1); },
     "tracks_json must be array"},
    {"filter: list an object", [] { return qtune_filter_and_sort_tracks_json("{}", "a", 1, "[]", 2); },
     "tracks_json must be array"},
    {"normalize: text NULL", [] { return qtune_normalize_unified_results_json(nullptr, 0); }, "null json"},
    {"normalize: text NULL, length given", [] { return qtune_normalize_unified_results_json(nullptr, 12); },
     "null json"},
    {"normalize: text empty", [] { return qtune_normalize_unified_results_json("", 0); },
     "invalid search json"},
    {"normalize: root an array", [] { return qtune_normalize_unified_results_json("[]", 2); },
     "invalid search json"},
};

TEST(ErrorChannel, EachFailureWritesItsMessage) {
  // The two primers leave the longest message and a short one.
  const std::function<void()> primers[] = {
      [] { qtune_free(qtune_filter_and_sort_tracks_json("1", nullptr, 0, nullptr, 0)); },
      [] { qtune_free(qtune_build_search_url(nullptr, nullptr)); },
  };
  for (const failing_call &c : k_failing_calls) {
    for (const auto &prime : primers) {
      SCOPED_TRACE(c.name);
      prime();
      ASSERT_NE(std::string(qtune_last_error()), "");
      // No case is skipped under both primers, since they leave different messages: "null query"
      // cases still run after "tracks_json must be array".
      if (std::strcmp(qtune_last_error(), c.message) == 0) continue;  // would prove nothing
      // The "NULL: " prefix stands for a null result, so one comparison covers both the return
      // value and the message.
      EXPECT_EQ(take(c.call()), std::string("NULL: ") + c.message);
    }
  }
}

TEST(ErrorChannel, SuccessAfterFailureLeavesEmptyText) {
  const std::function<char *()> succeeding[] = {
      [] { return qtune_build_search_url(nullptr, "x"); },
      [] { return qtune_filter_and_sort_tracks_json("[]", nullptr, 0, nullptr, 0); },
      [] { return qtune_normalize_unified_results_json("{}", 0); },
  };
  for (const failing_call &f : k_failing_calls) {
    for (const auto &ok : succeeding) {
      SCOPED_TRACE(f.name);
      qtune_free(f.call());
      // Without text in place here, the empty check below could pass though the success had
      // cleared nothing.
      ASSERT_STREQ(qtune_last_error(), f.message);
      char *r = ok();
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(qtune_last_error(), "");
      // Freed only after the text is read, so the check sees what the successful call left.
      qtune_free(r);
    }
  }
}

TEST(ErrorChannel, OneAddressPerThreadWhoseTextFollowsTheCalls) {
  // Kept across the calls below and read directly, so a buffer that moved or was replaced would
  // show.
  const char *at = qtune_last_error();
  ASSERT_NE(at, nullptr);
  qtune_free(qtune_normalize_unified_results_json(nullptr, 0));
  EXPECT_EQ(qtune_last_error(), at);
  EXPECT_STREQ(at, "null json") << "the text changes in place";
  char *r = qtune_build_search_url(nullptr, "q");
  ASSERT_NE(r, nullptr);
  qtune_free(r);
  EXPECT_EQ(qtune_last_error(), at);
  EXPECT_STREQ(at, "");
}

TEST(SelfTest, PassesAndLeavesEmptyText) {
  for (int i = 0; i < 3; ++i) {
    // A fresh failure each round means the empty text must come from the self-test, not from the
    // previous round.
    qtune_free(qtune_normalize_unified_results_json(nullptr, 0));
    ASSERT_STREQ(qtune_last_error(), "null json");
    EXPECT_EQ(qtune_selftest(), 0);
    EXPECT_STREQ(qtune_last_error(), "");
  }
}

}  // namespace
