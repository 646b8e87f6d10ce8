// The tests' bounded wait for a call: a late call fails the test at the
// caller's line and is released, a call that cannot be released aborts, and
// a call on time passes its result or its exception on untouched.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "BoundedCall.h"

namespace {

// Nobody answers a late call before the release does, so the first wait
// always runs out: the short deadline decides nothing but the test's length.
constexpr std::chrono::milliseconds kShort{1};

TEST(BoundedCallTest, ACallOnTimeGivesItsResultAndIsNeverReleased) {
  std::promise<int> answer;
  answer.set_value(7);
  int releases = 0;
  EXPECT_EQ(test_support::FinishCall(
                answer.get_future(), "The call", "unused",
                [&] {
                  ++releases;
                  return true;
                },
                __FILE__, __LINE__, kShort),
            7);
  EXPECT_EQ(releases, 0);
}

TEST(BoundedCallTest, ACallOnTimePassesItsExceptionOn) {
  std::promise<void> answer;
  answer.set_exception(std::make_exception_ptr(std::runtime_error("failed inside")));
  EXPECT_THROW(test_support::FinishCall(
                   answer.get_future(), "The call", "unused", [] { return true; }, __FILE__, __LINE__, kShort),
               std::runtime_error);
}

TEST(BoundedCallTest, ALateCallFailsAtTheCallersLineAndEndsOnceReleased) {
  std::promise<std::string> answer;
  std::future<std::string> call = answer.get_future();
  int releases = 0;
  std::string result;
  EXPECT_NONFATAL_FAILURE(result = test_support::FinishCall(
                              std::move(call), "The runner's call", "the gate never opened",
                              [&] {
                                ++releases;
                                answer.set_value("released");
                                return true;
                              },
                              "CallerFile.cpp", 42, kShort),
                          "The runner's call was not done after 0.001 s: the gate never opened.");
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(result, "released");
}

TEST(BoundedCallTest, ALateCallFailureNamesTheCallersFileAndLine) {
  std::promise<void> answer;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    test_support::FinishCall(
        answer.get_future(), "The call", "lost",
        [&] {
          answer.set_value();
          return true;
        },
        "CallerFile.cpp", 42, kShort);
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_STREQ(failures.GetTestPartResult(0).file_name(), "CallerFile.cpp");
  EXPECT_EQ(failures.GetTestPartResult(0).line_number(), 42);
}

TEST(BoundedCallTest, ACallThatCannotBeReleasedAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::promise<void> answer;
        test_support::FinishCall(
            answer.get_future(), "The stuck call", "lost", [] { return false; }, __FILE__, __LINE__, kShort);
      },
      "The stuck call could not be ended.");
}

}  // namespace
