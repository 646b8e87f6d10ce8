#include "Common/GuardedExecution.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kError = 3;
constexpr int kInfo = 6;
constexpr int kDebug = 7;

// The detailed text that a wrapped exception reports, as the helpers see it.
template <typename E>
std::string DetailedTextOf(const E& e) {
  return dynamic_cast<const ExceptionWrapperBase&>(e).GetDetailedMessage();
}

class GuardedExecutionTest : public ::testing::Test {
 protected:
  GuardedExecutionTest() : log_(CapturedLog::Instance()) {
    log_.Flush();
    log_.Clear();
  }

  struct Entry {
    int priority;
    std::string source;
    std::string text;
  };

  // What the guarded helpers logged since the last call. The log stream sends each
  // line of a multi-line text as a message of its own, so the lines that
  // follow a prefixed one are joined back into it.
  std::vector<Entry> GuardedLines() {
    std::vector<Entry> entries;
    for (const CapturedLog::Line& line : log_.Flush()) {
      const std::string text = line.Text();
      if (text.starts_with("*** ") || text.starts_with("InternalErrorException: ")) {
        entries.push_back(Entry{line.priority, line.source, text});
      } else if (!entries.empty() && entries.back().priority == line.priority) {
        entries.back().text += "\n" + text;
      }
    }
    log_.Clear();
    return entries;
  }

  // A logged text as it appears after the log stream: without a final newline.
  static std::string AsLogged(std::string text) {
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  }

  CapturedLog& log_;
};

// ---- ExecuteSafe ------------------------------------------------------------

TEST_F(GuardedExecutionTest, SafeReturnsTheWorkResultAndLogsNothingOnSuccess) {
  ScopedRootLevel level(kDebug);
  EXPECT_EQ(ExecuteSafe([] { return std::string("value"); }), "value");
  EXPECT_EQ(ExecuteSafe([] { return 42; }), 42);
  int calls = 0;
  ExecuteSafe([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(GuardedLines().empty());
}

TEST_F(GuardedExecutionTest, SafeGivesValueInitialisedResultsOnFailure) {
  ScopedRootLevel level(kInfo);
  auto fail = [] { ORVIK_THROW(InvalidArgumentException("Invalid input")); };

  EXPECT_EQ(ExecuteSafe([&]() -> std::string {
              fail();
              return "not reached";
            }),
            "");
  EXPECT_EQ(ExecuteSafe([&]() -> int64_t {
              fail();
              return 5;
            }),
            0);
  EXPECT_FALSE(ExecuteSafe([&]() -> bool {
    fail();
    return true;
  }));
  EXPECT_TRUE(ExecuteSafe([&]() -> boost::filesystem::path {
                fail();
                return "/a";
              }).empty());
  EXPECT_TRUE(ExecuteSafe([&]() -> std::vector<int> {
                fail();
                return {1};
              }).empty());
  bool afterThrow = false;
  ExecuteSafe([&] {
    fail();
    afterThrow = true;
  });
  EXPECT_FALSE(afterThrow);
}

TEST_F(GuardedExecutionTest, SafeLogsOneDebugLineWithPrefixAndDetailedText) {
  ScopedRootLevel level(kDebug);
  std::string detailed;
  const std::string result = ExecuteSafe([&]() -> std::string {
    try {
      ORVIK_THROW(InvalidArgumentException("Invalid input"), 7);
    } catch (const InvalidArgumentException& e) {
      detailed = DetailedTextOf(e);
      throw;
    }
  });
  EXPECT_EQ(result, "");

  const auto lines = GuardedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, kDebug);
  EXPECT_EQ(lines[0].source, "");  // the root logger
  EXPECT_EQ(lines[0].text, AsLogged("*** " + detailed));
  EXPECT_THAT(lines[0].text, HasSubstr("What: Invalid input\n"));
  EXPECT_THAT(lines[0].text, EndsWith("\nAdditional arguments: 7"));
}

TEST_F(GuardedExecutionTest, SafeWritesNoDebugLineWhenRootIsAtInfo) {
  ScopedRootLevel level(kInfo);
  ExecuteSafe([] { ORVIK_THROW(InvalidStateException("Already mounted")); });
  EXPECT_TRUE(GuardedLines().empty());
}

TEST_F(GuardedExecutionTest, SafeLogsInternalErrorAtErrorLevelBeforeTheDebugLine) {
  ScopedRootLevel level(kDebug);
  std::string detailed;
  ExecuteSafe([&] {
    try {
      ORVIK_THROW(InternalErrorException("Internal error."));
    } catch (const InternalErrorException& e) {
      detailed = DetailedTextOf(e);
      throw;
    }
  });

  const auto lines = GuardedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, kError);
  EXPECT_EQ(lines[0].text, AsLogged("InternalErrorException: " + detailed));
  EXPECT_EQ(lines[1].priority, kDebug);
  EXPECT_EQ(lines[1].text, AsLogged("*** " + detailed));
}

// A class derived from InternalErrorException is logged at error level too,
// even when the root logger hides debug lines; an unwrapped one is reported
// by its own message.
TEST_F(GuardedExecutionTest, SafeLogsDerivedAndUnwrappedInternalErrorsAtErrorLevel) {
  ScopedRootLevel level(kInfo);
  ExecuteSafe([] { ORVIK_THROW(BrokenLayoutException("layout broken")); });
  ExecuteSafe([] { throw InternalErrorException("bare"); });

  const auto lines = GuardedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, kError);
  EXPECT_THAT(lines[0].text, StartsWith("InternalErrorException: Exception in "));
  EXPECT_THAT(lines[0].text, EndsWith("\nWhat: layout broken"));
  EXPECT_EQ(lines[1].priority, kError);
  EXPECT_EQ(lines[1].text, "InternalErrorException: bare");
}

TEST_F(GuardedExecutionTest, SafeWritesNothingWhenRootAdmitsNoErrors) {
  ScopedRootLevel level(2);  // critical
  ExecuteSafe([] { ORVIK_THROW(InternalErrorException("Internal error.")); });
  EXPECT_TRUE(GuardedLines().empty());
}

// ---- ExecuteGuarded ---------------------------------------------------------

TEST_F(GuardedExecutionTest, GuardedPassesTheFailureTextToTheCallback) {
  ScopedRootLevel level(kDebug);
  std::string received;
  std::string detailed;
  const bool result = ExecuteGuarded(
      [&]() -> bool {
        try {
          ORVIK_THROW(InvalidArgumentException("Invalid input"));
        } catch (const InvalidArgumentException& e) {
          detailed = DetailedTextOf(e);
          throw;
        }
      },
      [&](const std::string& text) {
        received = text;
        return false;
      },
      ExceptionDetails::Level::Detailed);
  EXPECT_FALSE(result);
  EXPECT_EQ(received, "*** " + detailed);
  // The callback decides what is logged; the helper adds nothing.
  EXPECT_TRUE(GuardedLines().empty());
}

TEST_F(GuardedExecutionTest, GuardedDoesNotCallTheCallbackOnSuccess) {
  int callbacks = 0;
  const int result = ExecuteGuarded([] { return 3; },
                                    [&](const std::string&) {
                                      ++callbacks;
                                      return -1;
                                    },
                                    ExceptionDetails::Level::Detailed);
  EXPECT_EQ(result, 3);
  EXPECT_EQ(callbacks, 0);
}

// Every kind of thrown object becomes one text.
TEST_F(GuardedExecutionTest, GuardedDescribesEveryKindOfThrownObject) {
  struct Case {
    const char* name;
    std::function<void()> work;
    ExceptionDetails::Level level;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"wrapped, original message", [] { ORVIK_THROW(InvalidStateException("Already mounted"), 1); },
       ExceptionDetails::Level::Original, "*** Already mounted"},
      {"standard exception", [] { throw std::out_of_range("too far"); }, ExceptionDetails::Level::Detailed,
       "*** too far"},
      {"string", [] { throw std::string("plain text"); }, ExceptionDetails::Level::Detailed, "*** plain text"},
      {"number", [] { throw 17; }, ExceptionDetails::Level::Detailed, "*** unknown type"},
  };
  for (const Case& c : cases) {
    std::string received;
    ExecuteGuarded(
        c.work, [&](const std::string& text) { received = text; }, c.level);
    EXPECT_EQ(received, c.expected) << c.name;
  }
}

TEST_F(GuardedExecutionTest, GuardedLetsTheCallbackFailureEscape) {
  EXPECT_THROW(ExecuteGuarded([]() -> int { throw std::runtime_error("work"); },
                              [](const std::string&) -> int { throw TimeoutException("callback"); },
                              ExceptionDetails::Level::Detailed),
               TimeoutException);
}

TEST_F(GuardedExecutionTest, GuardedLogsInternalErrorBeforeCallingTheCallback) {
  ScopedRootLevel level(kInfo);
  std::vector<std::string> order;
  ExecuteGuarded([] { ORVIK_THROW(InternalErrorException("Internal error.")); },
                 [&](const std::string& text) {
                   // The error line is already queued when the callback runs.
                   for (const auto& line : GuardedLines()) {
                     order.push_back(line.text.substr(0, 24));
                   }
                   order.push_back(text.substr(0, 4));
                 },
                 ExceptionDetails::Level::Original);
  EXPECT_EQ(order, (std::vector<std::string>{"InternalErrorException: ", "*** "}));
}

// ---- ExecuteGuardedAndRethrow -----------------------------------------------

TEST_F(GuardedExecutionTest, RethrowDeliversTheSameObjectAndLogsNothingBelowItsLevel) {
  ScopedRootLevel level(kInfo);
  const void* thrown = nullptr;
  int32_t thrownLine = 0;
  try {
    ExecuteGuardedAndRethrow(
        [&] {
          try {
            thrownLine = __LINE__ + 1;
            ORVIK_THROW(InvalidStateException("Already mounted"), 9);
          } catch (const std::exception& e) {
            thrown = &e;
            throw;
          }
        },
        false);
    FAIL() << "nothing was rethrown";
  } catch (const InvalidStateException& e) {
    EXPECT_EQ(static_cast<const void*>(&e), thrown);
    const auto* wrapper = dynamic_cast<const ExceptionWrapper<InvalidStateException>*>(&e);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->Line(), thrownLine);
    EXPECT_EQ(wrapper->AdditionalArguments().front(), "9");
  }
  EXPECT_TRUE(GuardedLines().empty());
}

TEST_F(GuardedExecutionTest, RethrowLogsAtTheChosenLevel) {
  struct Case {
    bool log_as_error;
    int expected_priority;
  };
  for (const Case c : {Case{true, kError}, Case{false, kDebug}}) {
    ScopedRootLevel level(kDebug);
    std::string detailed;
    EXPECT_THROW(ExecuteGuardedAndRethrow(
                     [&]() -> int {
                       try {
                         ORVIK_THROW(TimeoutException("late"));
                       } catch (const TimeoutException& e) {
                         detailed = DetailedTextOf(e);
                         throw;
                       }
                     },
                     c.log_as_error),
                 TimeoutException);
    const auto lines = GuardedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, c.expected_priority);
    EXPECT_EQ(lines[0].text, AsLogged("*** " + detailed));
  }
}

TEST_F(GuardedExecutionTest, RethrowReturnsTheResultOnSuccess) {
  EXPECT_EQ(ExecuteGuardedAndRethrow([] { return std::string("ok"); }, true), "ok");
}

TEST_F(GuardedExecutionTest, RethrowLogsInternalErrorThenTheFailureLine) {
  ScopedRootLevel level(kInfo);
  EXPECT_THROW(ExecuteGuardedAndRethrow([] { ORVIK_THROW(InternalErrorException("Internal error.")); }, true),
               InternalErrorException);
  const auto lines = GuardedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].text, StartsWith("InternalErrorException: Exception in "));
  EXPECT_THAT(lines[1].text, StartsWith("*** Exception in "));
  EXPECT_EQ(lines[1].priority, kError);
}

TEST_F(GuardedExecutionTest, RethrowPassesNonExceptionObjectsThrough) {
  ScopedRootLevel level(kDebug);
  try {
    ExecuteGuardedAndRethrow([] { throw 17; }, false);
    FAIL() << "nothing was rethrown";
  } catch (int value) {
    EXPECT_EQ(value, 17);
  }
  const auto lines = GuardedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "*** unknown type");
}

}  // namespace
