// A test that needs what a machine may lack (a peer program such as the S3
// server, a right such as mounting a tmpfs) skips without it where a
// developer runs it. Where everything is installed and granted (CI, through
// ./dev test), ORVIK_REQUIRE_PREREQUISITES=1 turns the same lack into a
// failure, so that a test cannot go quiet there.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace test_support {

/// Whether a missing prerequisite fails the test instead of skipping it.
inline bool PrerequisitesRequired() {
  const char* value = std::getenv("ORVIK_REQUIRE_PREREQUISITES");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace test_support

/// In place of GTEST_SKIP() where the test lacks a peer program or a right;
/// the reason streams after it: ORVIK_SKIP_WITHOUT_PREREQUISITE() << "...".
/// One statement, as GTEST_SKIP() and GTEST_FAIL() are, so that the reason
/// reaches either outcome.
#define ORVIK_SKIP_WITHOUT_PREREQUISITE()                                                                          \
  return ::testing::internal::AssertHelper(                                                                        \
             ::test_support::PrerequisitesRequired() ? ::testing::TestPartResult::kFatalFailure                    \
                                                     : ::testing::TestPartResult::kSkip,                           \
             __FILE__, __LINE__,                                                                                   \
             ::test_support::PrerequisitesRequired() ? "A prerequisite is missing (ORVIK_REQUIRE_PREREQUISITES=1)" \
                                                     : "") = ::testing::Message()
