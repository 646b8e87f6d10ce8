/*
 * Checks the logging layer from level names and logger hierarchy through line format, file
 * rotation and screen output. The in-process tests read lines back from one shared capture, and
 * the LoggingSystem and Poco's logger registry live as long as the process, so levels and formats
 * set by one test can reach the next. Tests that attach file or screen sinks do so inside a
 * re-executed child process, and the parent then inspects what the child left behind. Code before
 * the child block runs in both processes and must bear repeating; checks after it run in the
 * parent only, once the child has ended.
 */
#include "Common/Logging/LoggingSystem.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <set>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Logger.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryWatch.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "MissingPrerequisite.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Plain ints because Poco's setLevel takes an int. The numbers are Poco's priorities: a logger at
// level 5 passes priorities 1 to 5 and drops 6 to 8.
constexpr int kNotice = 5;
constexpr int kInfo = 6;
constexpr int kTrace = 8;

// A file that is missing or cannot be opened gives an empty list, not an error, so callers that
// index the result check its size first.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The overload further down does the same for lines parsed from a file, so both kinds can be
// compared with plain lists of texts.
std::vector<std::string> TextsOf(const std::vector<CapturedLog::Line>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    texts.push_back(line.Text());
  }
  return texts;
}

// A logger name that no earlier test (or run of a test) has created.
std::string FreshName(const std::string& base) {
  // Poco keeps a logger until the process ends, so a fixed name would already exist, with its old
  // level, when a test is repeated in one process. The counter is shared by all bases: "A" and
  // then "B" give "A1" and "B2".
  static int count = 0;
  return base + std::to_string(++count);
}

class LoggingSystemTest : public ::testing::Test {
 protected:
  // Takes and drops whatever earlier tests left in the shared capture, so a test sees only its own
  // lines.
  LoggingSystemTest() : log_(CapturedLog::Instance()) { log_.Take(); }
  // The format belongs to the process-wide LoggingSystem; without this reset, a test that sets
  // "%t" would break the format checks of the tests after it.
  ~LoggingSystemTest() override { LoggingSystem::Instance().SetFormat("default"); }

  // Lines of this test written by the logger named `source`.
  std::vector<CapturedLog::Line> LinesOf(const std::string& source) {
    // Lines from other sources are taken along and dropped, so a test that also needs those has to
    // call log_.Take() itself and filter the result.
    std::vector<CapturedLog::Line> lines;
    for (auto& line : log_.Take()) {
      if (line.source == source) {
        lines.push_back(std::move(line));
      }
    }
    return lines;
  }

  CapturedLog& log_;
};

// ---- Level names ------------------------------------------------------------

TEST(LogLevelTest, NamesAndNumbersFollowTheLibraryPriorities) {
  const struct {
    LogLevel level;
    const char* name;
  } kLevels[] = {
      {LogLevel::kDisabled, "disabled"}, {LogLevel::kFatal, "fatal"},     {LogLevel::kCritical, "critical"},
      {LogLevel::kError, "error"},       {LogLevel::kWarning, "warning"}, {LogLevel::kNotice, "notice"},
      {LogLevel::kInfo, "info"},         {LogLevel::kDebug, "debug"},     {LogLevel::kTrace, "trace"},
  };
  // Checks both directions for each level, so a name changed in only one of the two functions is
  // noticed.
  for (const auto& entry : kLevels) {
    const int number = static_cast<int>(entry.level);
    EXPECT_EQ(LogLevelName(number), entry.name);
    EXPECT_EQ(LogLevelFromName(entry.name), number) << entry.name;
  }
  EXPECT_EQ(static_cast<int>(LogLevel::kFatal), Poco::Message::PRIO_FATAL);
  EXPECT_EQ(static_cast<int>(LogLevel::kTrace), Poco::Message::PRIO_TRACE);
}

TEST(LogLevelTest, UnknownNamesAndNumbers) {
  // Names match exactly: upper case, a leading blank, an empty name or a longer word is no level.
  // The result is then -1 and not a fallback level, which lets a caller tell a typing error from a
  // real name.
  for (const char* name : {"Info", "INFO", " info", "", "information", "none"}) {
    EXPECT_EQ(LogLevelFromName(name), -1) << "'" << name << "'";
  }
  // Numbers just outside the range on both sides, as 8 is the highest level. In this direction
  // there is no error value: an unknown number reads as "disabled".
  for (int number : {-1, 9, 100}) {
    EXPECT_EQ(LogLevelName(number), "disabled") << number;
  }
}

TEST(LogLevelTest, StripQualifierKeepsWhatFollowsTheFirstSeparator) {
  // The cut is at the first "::", not the last, so "A::B::C" gives "B::C". A separator at the end
  // leaves an empty string, and a single colon is no separator, so "A:B" stays whole.
  const struct {
    const char* name;
    const char* expected;
  } kCases[] = {
      {"A::B::C", "B::C"}, {"Name", "Name"}, {"::Name", "Name"}, {"Name::", ""}, {"", ""}, {"A:B", "A:B"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(StripQualifier(c.name), c.expected) << c.name;
  }
}

// ---- Loggers ----------------------------------------------------------------

TEST_F(LoggingSystemTest, ChildLoggerNameJoinsParentAndNameWithADot) {
  const Logger parent("LoggingTestCache");
  const Logger child(parent, "PageMapper");
  const Logger grandchild(child, "Slot");
  EXPECT_EQ(parent.GetLogger().name(), "LoggingTestCache");
  EXPECT_EQ(child.GetLogger().name(), "LoggingTestCache.PageMapper");
  EXPECT_EQ(grandchild.GetLogger().name(), "LoggingTestCache.PageMapper.Slot");

  // Logging through the innermost logger shows that the joined name is also the source written
  // with the line, not just the name the object reports.
  ORVIK_LOG_WARNING(grandchild, "from the grandchild");
  const auto lines = LinesOf("LoggingTestCache.PageMapper.Slot");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text(), "from the grandchild");
}

TEST_F(LoggingSystemTest, LoggerObjectsOfOneNameShareTheLibraryLogger) {
  const Logger first("LoggingTestShared");
  const Logger second("LoggingTestShared");
  EXPECT_EQ(&first.GetLogger(), &second.GetLogger());
  // The level is held by the Poco logger, so setting it through one object shows through the
  // other: at 5, notice (5) passes and info (6) does not.
  first.GetLogger().setLevel(kNotice);
  EXPECT_TRUE(second.IsEnabled(LogLevel::kNotice));
  EXPECT_FALSE(second.IsEnabled(LogLevel::kInfo));
}

TEST_F(LoggingSystemTest, NewLoggerInheritsTheLevelOfItsNearestAncestor) {
  // Poco copies level and channel from the nearest existing ancestor when a logger is created, and
  // later changes to the ancestor do not reach it. The name must therefore be new, and the
  // parent's level must be set before the child is made. No ".Deep" logger exists, so the search
  // passes over it and reaches the parent.
  const std::string parent = FreshName("LoggingTestInherit");
  Poco::Logger::get(parent).setLevel(kTrace);
  const Logger child(parent + ".Deep.Child");
  EXPECT_TRUE(child.IsEnabled(LogLevel::kTrace));
  EXPECT_EQ(child.GetLogger().getChannel(), Poco::Logger::root().getChannel());
}

TEST_F(LoggingSystemTest, LevelCheckFollowsLevelChangesOfTheLibraryLogger) {
  const Logger logger("LoggingTestLevels");
  // Tries each pair of level and priority. At level 0 nothing is enabled; at level 4 priorities 1
  // to 4 are. Each step changes the level of the same logger, so an answer remembered from an
  // earlier step would fail here.
  for (int level = 0; level <= kTrace; ++level) {
    logger.GetLogger().setLevel(level);
    for (int priority = 1; priority <= kTrace; ++priority) {
      EXPECT_EQ(logger.IsEnabled(static_cast<LogLevel>(priority)), priority <= level)
          << "level " << level << " priority " << priority;
    }
  }
}

TEST_F(LoggingSystemTest, NameWithSlashIsWarnedAboutAndStillUsed) {
  const Logger logger("LoggingTestSlash/a");
  // The expected list below puts the warning about the name first: it is written by the new logger
  // itself, under the very name it complains about, before this line.
  ORVIK_LOG_WARNING(logger, "still works");
  EXPECT_THAT(TextsOf(LinesOf("LoggingTestSlash/a")),
              ElementsAre("Logger with name 'LoggingTestSlash/a' contains forbidden character: '/'", "still works"));
}

TEST_F(LoggingSystemTest, NameWithSlashIsNotWarnedAboutBelowWarningLevel) {
  const std::string parent = FreshName("LoggingTestQuiet");
  // Level 3 is error, one step stricter than warning. The child inherits it on creation, so its
  // warning about the slash is already filtered out. A name used before would keep its old level,
  // hence the fresh parent.
  Poco::Logger::get(parent).setLevel(3);
  const Logger logger(parent + ".Slash/b");
  EXPECT_TRUE(LinesOf(parent + ".Slash/b").empty());
}

TEST_F(LoggingSystemTest, FirstUseFromManyThreadsGivesOneChain) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each thread writes an element of its own and needs no
  // lock. The index is captured by value because the loop variable moves on while the threads run.
  std::vector<Poco::Channel*> channels(8);
  for (std::size_t i = 0; i < channels.size(); ++i) {
    threads.emplace_back([&channels, i] {
      const Logger logger("LoggingTestThreads." + std::to_string(i));
      channels[i] = logger.GetLogger().getChannel().get();
    });
  }
  // The joins must come before the channels are read; they are what makes the threads' writes
  // visible here.
  for (auto& thread : threads) {
    thread.join();
  }
  for (auto* channel : channels) {
    EXPECT_EQ(channel, Poco::Logger::root().getChannel().get());
  }
}

// ---- Log lines --------------------------------------------------------------

TEST_F(LoggingSystemTest, DisabledLineEvaluatesNothing) {
  const Logger logger("LoggingTestDisabled");
  // Level 4 is warning, so the notice (5) and debug (7) lines below are off.
  logger.GetLogger().setLevel(4);
  int evaluated = 0;
  // Counts how often a streamed piece is evaluated. The macro has to check the level before it
  // touches its arguments, so code may stream costly values into lines that are switched off.
  // "value 1" at the end shows that an enabled line evaluates its pieces exactly once.
  auto piece = [&evaluated] { return ++evaluated; };
  ORVIK_LOG_NOTICE(logger, "value " << piece());
  ORVIK_LOG_DEBUG(logger, "value " << piece());
  EXPECT_EQ(evaluated, 0);
  ORVIK_LOG_WARNING(logger, "value " << piece());
  EXPECT_EQ(evaluated, 1);
  EXPECT_THAT(TextsOf(LinesOf("LoggingTestDisabled")), ElementsAre("value 1"));
}

TEST_F(LoggingSystemTest, EachLevelWritesItsPriorityAndLetter) {
  const Logger logger("LoggingTestLetters");
  logger.GetLogger().setLevel(kTrace);
  for (int priority = 1; priority <= kTrace; ++priority) {
    ORVIK_LOG(logger, static_cast<LogLevel>(priority), "priority " << priority);
  }
  const auto lines = LinesOf("LoggingTestLetters");
  ASSERT_EQ(lines.size(), 8u);
  // The letters stand in the order of the priorities, so priority p has the letter at p - 1: 1 is
  // F, 5 is N and 8 is T.
  const std::string letters = "FCEWNIDT";
  for (int priority = 1; priority <= kTrace; ++priority) {
    const auto& line = lines[priority - 1];
    EXPECT_EQ(line.priority, priority);
    EXPECT_THAT(line.line, HasSubstr(std::string(" | ") + letters[priority - 1] + " | "));
    EXPECT_EQ(line.Text(), "priority " + std::to_string(priority));
  }
}

// Streaming this throws after earlier pieces of the line have been written, which is how the next
// test gets a half-built line.
struct Unprintable {};
std::ostream& operator<<(std::ostream&, const Unprintable&) { throw std::runtime_error("cannot print"); }

TEST_F(LoggingSystemTest, LineWhosePiecesThrowIsNotSent) {
  const Logger logger("LoggingTestThrow");
  // The exception passes through the macro to the caller. The next line must then read exactly
  // "whole": nothing of "half " may be sent or left over in a buffer.
  EXPECT_THROW(ORVIK_LOG_WARNING(logger, "half " << Unprintable{}), std::runtime_error);
  ORVIK_LOG_WARNING(logger, "whole");
  EXPECT_THAT(TextsOf(LinesOf("LoggingTestThrow")), ElementsAre("whole"));
}

TEST_F(LoggingSystemTest, DefaultLineFormat) {
  const Logger logger("LoggingTestFormat");
  ORVIK_LOG_WARNING(logger, "text with | bars");
  const auto lines = LinesOf("LoggingTestFormat");
  ASSERT_EQ(lines.size(), 1u);
  // The whole line has to match: UTC time with three decimals, letter, process id, source, then a
  // bar and two blanks before the text. Bars inside the text are not escaped, so a parser must
  // split off only the leading fields.
  const std::regex pattern(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z \| W \| (\d+) \| LoggingTestFormat \|  )"
                           R"(text with \| bars)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0].line, match, pattern)) << lines[0].line;
  EXPECT_EQ(match[1].str(), std::to_string(::getpid()));
}

TEST_F(LoggingSystemTest, DetailedFormatWritesMicroseconds) {
  // Has to come before the log call. The sole difference from the default pattern is six decimals
  // of the second instead of three.
  LoggingSystem::Instance().SetFormat("detailed");
  const Logger logger("LoggingTestDetailed");
  ORVIK_LOG_WARNING(logger, "detailed");
  const auto lines = LinesOf("LoggingTestDetailed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0].line,
      std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z \| W \| \d+ \| LoggingTestDetailed \|  detailed)")))
      << lines[0].line;
}

TEST_F(LoggingSystemTest, OtherFormatTextIsThePatternItself) {
  // "default" and "detailed" are names of patterns; a text that is no such name is used as a Poco
  // pattern directly, where %t stands for the message text alone.
  LoggingSystem::Instance().SetFormat("%t");
  const Logger logger("LoggingTestPattern");
  ORVIK_LOG_WARNING(logger, "bare");
  const auto lines = LinesOf("LoggingTestPattern");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, "bare");
}

// The pattern's " | %s |  " with an empty source leaves two blanks between
// the bars.
TEST_F(LoggingSystemTest, RootLoggerLineHasAnEmptySource) {
  // The line below has priority 6, so the root logger must be at 6 or above for it to be written.
  ScopedRootLevel level(kInfo);
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "from the root");
  const auto lines = LinesOf("");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0].line, std::regex(R"(.*Z \| I \| \d+ \|  \|  from the root)")))
      << lines[0].line;
}

TEST_F(LoggingSystemTest, WriteDirectHandsTheBareTextToTheSinksAtOnce) {
  // The text bypasses the pattern, so no time, letter or bars are put before it, yet it carries
  // the fatal priority and the root's empty source.
  LoggingSystem::Instance().WriteDirect("2025-01-02 crash report");
  // No flush: the text is there when the call returns.
  const auto lines = log_.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].line, "2025-01-02 crash report");
  EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_FATAL);
  EXPECT_EQ(lines[0].source, "");
}

TEST_F(LoggingSystemTest, SyncLoggingKeepsThePatternInForceUntilAsyncAgain) {
  ScopedRootLevel level(kInfo);
  const Logger logger("LoggingTestSync");
  // Four lines follow from this sequence. The message about switching off and "while sync" both
  // use the default pattern, although SetFormat("%t") runs between them. Switching on again
  // applies the waiting pattern before its own message is written, so that message and "async
  // again" arrive bare.
  LoggingSystem::Instance().SetAsync(false);
  LoggingSystem::Instance().SetFormat("%t");
  ORVIK_LOG_WARNING(logger, "while sync");
  LoggingSystem::Instance().SetAsync(true);
  ORVIK_LOG_WARNING(logger, "async again");

  const auto lines = log_.Take();
  std::vector<std::string> ours;
  for (const auto& line : lines) {
    // The messages about switching come from the root logger with an empty source, so they are
    // picked by their text. LinesOf with one name would lose either those two or the other two.
    if (line.source == "LoggingTestSync" || line.Text().starts_with("Logging async set to")) {
      ours.push_back(line.line);
    }
  }
  ASSERT_EQ(ours.size(), 4u);
  EXPECT_THAT(ours[0], HasSubstr("| W | "));
  EXPECT_THAT(ours[0], HasSubstr("|  Logging async set to 0. This should only happen when debugging!"));
  EXPECT_THAT(ours[1], HasSubstr(" | LoggingTestSync |  while sync"));
  EXPECT_EQ(ours[2], "Logging async set to 1. This should only happen when debugging!");
  EXPECT_EQ(ours[3], "async again");
}

TEST_F(LoggingSystemTest, GetLoggersListsEveryLoggerSortedWithRootFirst) {
  const Logger logger("LoggingTestList.Child");
  logger.GetLogger().setLevel(kNotice);
  // Pairs of name and level. The root's name is empty and so sorts before the others; the search
  // below succeeds only if the entry also has the level set above, 5.
  const auto loggers = LoggingSystem::Instance().GetLoggers();
  ASSERT_FALSE(loggers.empty());
  EXPECT_EQ(loggers.front().first, "");
  EXPECT_TRUE(std::is_sorted(loggers.begin(), loggers.end()));
  EXPECT_NE(std::find(loggers.begin(), loggers.end(), std::make_pair(std::string("LoggingTestList.Child"), kNotice)),
            loggers.end());
}

// ---- File log and process exit ---------------------------------------------
//
// File sinks stay attached until the process ends, so these tests run their
// logging in a child process of their own: the sinks leave with it, and its
// exit shows the stop banner.

// A directory shared with the child process. The child runs the whole test
// again from its start, so the parent hands the directory over in the
// environment.
class ChildProcessDir {
 public:
  // Both processes run this constructor. The parent finds no variable, makes the directory and
  // sets the variable; the re-executed child inherits the environment and takes the path from it.
  ChildProcessDir() {
    if (const char* inherited = std::getenv(kVariable)) {
      path_ = inherited;
    } else {
      dir_ = std::make_unique<TempDir>();
      path_ = dir_->Path().string();
      ::setenv(kVariable, path_.c_str(), 1);
    }
  }
  // Clears the variable so that the next test in the parent makes a directory of its own and does
  // not take itself for a child.
  ~ChildProcessDir() { ::unsetenv(kVariable); }

  /// True in the child process; asked before the object is made.
  static bool InChild() { return std::getenv(kVariable) != nullptr; }

  const std::filesystem::path& Path() const { return path_; }

 private:
  // The variable marks the child only until the parent's constructor has set it; from then on
  // InChild() is true in both processes.
  static constexpr const char* kVariable = "ORVIK_LOGGING_TEST_CHILD_DIR";
  // Empty in the child, so that the directory has one owner and outlives the child for the parent
  // to read.
  std::unique_ptr<TempDir> dir_;  // only in the parent
  std::filesystem::path path_;
};

// Runs `body` in a fresh child process that exits normally after it.
template <typename Body>
void RunInChildProcess(Body body) {
  // This style starts the test program anew instead of only forking. A bare fork would copy the
  // parent's logging state but not its other threads, so a queue could wait for a logging thread
  // that is not there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit runs the exit handlers and static destructors, and that is when the remaining queue
  // and the stop banner get written. It does not destroy the locals of the test body. The macro
  // returns in the parent once the child has ended, so files can be read straight after.
  EXPECT_EXIT(
      {
        body();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

struct FileLine {
  std::string time;  // "%Y-%m-%dT%H:%M:%S"
  std::string letter;
  std::string pid;
  std::string source;
  std::string text;
};

// The lines of a log file in the default pattern, in order; other lines are
// skipped.
std::vector<FileLine> ReadLogFile(const std::filesystem::path& path) {
  std::vector<FileLine> parsed;
  // The source may be empty, as it is for the root logger, but holds no bar, while the text may
  // hold bars. A root line "... | I | 42 |  |  hello" gives letter "I", pid "42", source "" and
  // text "hello". The milliseconds are matched but not kept.
  const std::regex pattern(
      R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.\d{3}Z \| ([A-Z]) \| (\d+) \| ([^|]*) \|  (.*))");
  for (const auto& line : ReadLines(path)) {
    std::smatch match;
    if (std::regex_match(line, match, pattern)) {
      parsed.push_back({match[1].str(), match[2].str(), match[3].str(), match[4].str(), match[5].str()});
    }
  }
  return parsed;
}

std::vector<std::string> TextsOf(const std::vector<FileLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    texts.push_back(line.text);
  }
  return texts;
}

// timegm reads the fields as UTC; mktime would read them as local time and shift the result by the
// zone's offset.
std::time_t ParseUtc(const std::string& text) {
  std::tm tm{};
  ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return ::timegm(&tm);
}

std::vector<std::string> BannerTexts(const std::string& title) {
  // The frame is 3 + 74 + 3 = 80 wide, like the rule. The title row is 3 + 29 + 15 + 30 + 3 = 80,
  // which holds only for titles of 15 characters, such as "Process started" and "Process stopped".
  const std::string rule(80, '=');
  const std::string frame = "===" + std::string(74, ' ') + "===";
  return {rule, frame, "===" + std::string(29, ' ') + title + std::string(30, ' ') + "===", frame, rule};
}

TEST(LoggingSystemFileTest, BannerThenLinesInTheDefaultFormatThenStopBanner) {
  ChildProcessDir dir;
  const auto path = dir.Path() / "orvik.log";
  RunInChildProcess([&path] {
    // Banners are logged at info, so the root must be at info or above for them to appear.
    Poco::Logger::root().setLevel(kInfo);
    LoggingSystem::Instance().InitFileLog(path.string(), 10);
    const Logger logger("LoggingTestFile");
    ORVIK_LOG_WARNING(logger, "into the file");
    for (int i = 0; i < 100; ++i) {
      ORVIK_LOG_INFO(logger, "queued " << i);  // still queued at exit
    }
  });

  const auto lines = ReadLogFile(path);
  // The 7 are five start banner lines, the PID line and the "File log initialized" line; the 101
  // are one warning and 100 queued lines; the last 5 are the stop banner. That makes 113.
  ASSERT_EQ(lines.size(), 7u + 101u + 5u);
  std::vector<std::string> expected = BannerTexts("Process started");
  // The parent does not know the child's process id, so it takes the id from the first line and
  // checks the other lines against it.
  expected.push_back("PID: " + lines[0].pid + ", version: " + std::string(CurrentExecutableVersion.versionFull));
  expected.push_back("File log initialized to " + path.string());
  expected.push_back("into the file");
  const auto texts = TextsOf(lines);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 8), expected);
  // Indexes 0 to 7 are the start lines and the warning, so "queued 0" is at 8 and "queued 99" at
  // 107. The stop banner fills 108 to 112.
  EXPECT_EQ(texts[8 + 99], "queued 99");
  EXPECT_EQ(std::vector<std::string>(texts.end() - 5, texts.end()), BannerTexts("Process stopped"));
  EXPECT_EQ(BannerTexts("Process started")[2].size(), 80u);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    EXPECT_EQ(line.pid, lines[0].pid);
    // Two minutes leave room for a slow child, while local time in a zone away from UTC would be
    // off by far more.
    EXPECT_LE(std::abs(ParseUtc(line.time) - std::time(nullptr)), 120) << "not UTC: " << line.time;
    EXPECT_EQ(line.letter, i == 7 ? "W" : "I") << i;
    EXPECT_EQ(line.source, i == 7 || (i > 7 && i < 108) ? "LoggingTestFile" : "") << i;
  }
  EXPECT_NE(lines[0].pid, std::to_string(::getpid()));  // the child's
}

TEST(LoggingSystemFileTest, BelowInfoNoBannersAreWritten) {
  ChildProcessDir dir;
  const auto path = dir.Path() / "quiet.log";
  RunInChildProcess([&path] {
    // Notice (5) drops the info lines: both banners, the PID line and the "File log initialized"
    // line.
    Poco::Logger::root().setLevel(kNotice);
    LoggingSystem::Instance().InitFileLog(path.string(), 0);
    ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "only line");
  });
  // Reads the raw lines, because ReadLogFile would silently skip a stray line that is not in the
  // pattern. The parsed copy serves only to find the child's process id.
  EXPECT_THAT(ReadLines(path),
              ElementsAre(::testing::EndsWith(" | N | " + ReadLogFile(path).at(0).pid + " |  |  only line")));
}

TEST(LoggingSystemFileTest, AnExistingFileIsContinuedNotRotated) {
  ChildProcessDir dir;
  const auto path = dir.Path() / "existing.log";
  // Runs in the child as well, since the child repeats the test from its start. That does no harm:
  // it truncates the file and writes the same line again, before the log is opened.
  std::ofstream(path) << "earlier line\n";
  RunInChildProcess([&path] {
    Poco::Logger::root().setLevel(kNotice);
    LoggingSystem::Instance().InitFileLog(path.string(), 10);
    ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "later line");
  });
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_THAT(lines[1], ::testing::EndsWith("|  later line"));
  // One entry in the directory means that opening the existing file made no archive beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()),
            1);
}

TEST(LoggingSystemFileTest, EarlierFileSinksKeepReceivingLines) {
  ChildProcessDir dir;
  const auto first = dir.Path() / "first.log";
  const auto second = dir.Path() / "second.log";
  RunInChildProcess([&first, &second] {
    Poco::Logger::root().setLevel(kNotice);
    LoggingSystem::Instance().InitFileLog(first.string(), 10);
    // A second InitFileLog adds a sink and leaves the first in place; both files must hold the
    // line.
    LoggingSystem::Instance().InitFileLog(second.string(), 10);
    ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "to both");
  });
  EXPECT_THAT(TextsOf(ReadLogFile(first)), ElementsAre("to both"));
  EXPECT_THAT(TextsOf(ReadLogFile(second)), ElementsAre("to both"));
}

// A file sink closed takes every line logged before, none after, while the
// others go on; attached again, it takes lines again.
TEST(LoggingSystemFileTest, AClosedFileLogTakesTheLinesBeforeItsCloseOnly) {
  ChildProcessDir dir;
  const auto closed = dir.Path() / "closed.log";
  const auto other = dir.Path() / "other.log";
  // The closed file as it stood when its close returned.
  const auto atClose = dir.Path() / "at-close.log";
  RunInChildProcess([&closed, &other, &atClose] {
    Poco::Logger::root().setLevel(kNotice);
    LoggingSystem& logging = LoggingSystem::Instance();
    logging.InitFileLog(closed.string(), 10);
    logging.InitFileLog(other.string(), 10);
    // These lines are queued and not yet written when the loop ends, so the close below has
    // something to wait for.
    for (int line = 0; line < 100; ++line) {
      ORVIK_LOG_NOTICE(logging, "before " << line);
    }
    logging.CloseFileLog(closed.string());
    // Copied at once, while the child still runs. Reading the file after the child's exit would
    // not show whether the close itself waited for the 100 lines.
    std::filesystem::copy_file(closed.string(), atClose.string());
    ORVIK_LOG_NOTICE(logging, "after close");
    // Attaching again appends to the same file. The expected lists differ only in "after close",
    // which the closed file must not have.
    logging.InitFileLog(closed.string(), 10);
    ORVIK_LOG_NOTICE(logging, "attached again");
  });
  std::vector<std::string> before;
  for (int line = 0; line < 100; ++line) {
    before.push_back("before " + std::to_string(line));
  }
  EXPECT_EQ(TextsOf(ReadLogFile(atClose)), before) << "the close returned before the file had its lines";
  std::vector<std::string> expected = before;
  expected.push_back("attached again");
  EXPECT_EQ(TextsOf(ReadLogFile(closed)), expected);
  expected = before;
  expected.push_back("after close");
  expected.push_back("attached again");
  EXPECT_EQ(TextsOf(ReadLogFile(other)), expected);
}

TEST(LoggingSystemFileTest, CloseChannelsDetachesEverySink) {
  ChildProcessDir dir;
  const auto path = dir.Path() / "closed.log";
  RunInChildProcess([&path] {
    // At info the stop banner would be written at exit if the sink were still attached, so its
    // absence below means something.
    Poco::Logger::root().setLevel(kInfo);
    LoggingSystem::Instance().SetAsync(false);  // lines reach the sinks before the call returns
    LoggingSystem::Instance().InitFileLog(path.string(), 10);
    ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "before close");
    LoggingSystem::CloseChannels();
    ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "after close");
  });
  const auto texts = TextsOf(ReadLogFile(path));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "before close");  // neither "after close" nor the stop banner
}

// The archives beside the log file `name` in `dir`, each counted once whether
// or not it has been compressed yet.
std::set<std::string> ArchivesOf(const std::filesystem::path& dir, const std::string& name) {
  std::set<std::string> archives;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string file = entry.path().filename().string();
    // The dot keeps the live file out: "rot.log" does not begin with "rot.log.", while its
    // archives do.
    if (file.rfind(name + ".", 0) != 0) {
      continue;
    }
    // An archive may stand beside its half-made compressed copy. Without the ending both have one
    // name, and the set keeps it once.
    if (file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0) {
      file.resize(file.size() - 3);
    }
    archives.insert(file);
  }
  return archives;
}

// Writes 100 lines of about 100 bytes into a file log that starts a new file
// every 2 KiB, keeping `purge_count` archives, and waits until the archives
// are compressed.
void WriteRotatingLog(const std::filesystem::path& path, uint32_t purgeCount) {
  Poco::Logger::root().setLevel(kNotice);
  LoggingSystem::Instance().SetAsync(false);
  LoggingSystem::Instance().InitFileLog(path.string(), purgeCount, 2048);
  for (int i = 0; i < 100; ++i) {
    ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "line " << i << ' ' << std::string(60, 'r'));
  }
  // Compression runs in the background: the process must not end under it.
  WaitInDirectory(path.parent_path(), [&path] {
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
      const std::string file = entry.path().filename().string();
      // A file other than the live log without ".gz" is an archive still to be compressed. This
      // works only while the directory holds nothing but this log and its archives.
      if (file != path.filename().string() && !file.ends_with(".gz")) {
        return false;
      }
    }
    return true;
  });
}

TEST(LoggingSystemFileTest, AFileThatReachesItsSizeLimitIsArchivedAndANewOneStarted) {
  ChildProcessDir dir;
  const auto path = dir.Path() / "rot.log";
  RunInChildProcess([&path] { WriteRotatingLog(path, 0); });
  // A new file begins once the current one has reached the limit, so a file
  // ends at most one line past it (the longest line here, the start banner's
  // path line, is well below 512 bytes).
  EXPECT_LE(std::filesystem::file_size(path), 2048u + 512u);
  // The root is at notice, so no stop banner follows and the last logged line has to be the last
  // line of the live file.
  const auto lines = TextsOf(ReadLogFile(path));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(0, 8), "line 99 ");
  // About 10 KiB in 2 KiB files; with a purge count of 0 every archive stays.
  const auto archives = ArchivesOf(dir.Path(), "rot.log");
  EXPECT_GE(archives.size(), 3u);
  for (const std::string& archive : archives) {
    // The child waited for the compression before it ended, so the compressed form of each archive
    // must exist by now.
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / (archive + ".gz"))) << archive;
  }
}

TEST(LoggingSystemFileTest, AFileWhoseDirectoryIsRemovedLosesItsLinesAndTheProcessGoesOn) {
  ChildProcessDir dir;
  // In a folder of its own, so that it can be removed without touching the other log or the shared
  // directory.
  const auto gone = dir.Path() / "gone" / "gone.log";
  const auto other = dir.Path() / "other.log";
  RunInChildProcess([&gone, &other] {
    Poco::Logger::root().setLevel(kNotice);
    LoggingSystem::Instance().SetAsync(false);
    std::filesystem::create_directories(gone.parent_path());
    LoggingSystem::Instance().InitFileLog(gone.string(), 0, 2048);
    LoggingSystem::Instance().InitFileLog(other.string(), 0);
    ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "before");
    // Cleaned away under the running process: the next archive of the file
    // can neither move it nor start a new one.
    std::filesystem::remove_all(gone.parent_path());
    // About 10 KiB against a limit of 2048 bytes, so the removed file is due for a new start
    // several times during this loop.
    for (int i = 0; i < 100; ++i) {
      ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "line " << i << ' ' << std::string(60, 'r'));
    }
    ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "after");
  });
  const auto texts = TextsOf(ReadLogFile(other));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "before");
  EXPECT_EQ(texts.back(), "after");
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("line "); }),
            100);
  // The failure is reported through the log that still works, and once only, however many lines
  // the broken sink loses.
  const auto lines = ReadLines(other);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&gone](const std::string& line) {
                            return line.find("Unable to write the log file " + gone.string()) != std::string::npos;
                          }),
            1);
}

TEST(LoggingSystemFileTest, APurgeCountKeepsOnlyThatManyArchives) {
  ChildProcessDir dir;
  const auto path = dir.Path() / "purged.log";
  RunInChildProcess([&path] { WriteRotatingLog(path, 2); });
  const auto archives = ArchivesOf(dir.Path(), "purged.log");
  EXPECT_GE(archives.size(), 1u);
  // Five or so files were started. Each new file purges the archives beyond
  // two, but the newest archive is still being compressed in the background
  // when the purge looks, so one more than the count can stand until the next
  // new file; without a purge at least four would.
  EXPECT_LE(archives.size(), 3u);
}

// ---- Screen log ---------------------------------------------------------------

// A pseudo-terminal for the child process's standard error: the parent holds
// the master side and hands the terminal's name over in the environment.
class ChildTerminal {
 public:
  // The child only takes over the name and keeps master_ at -1, so its destructor closes nothing.
  // In the parent a failed step leaves name_ empty, which is what Available() tests.
  ChildTerminal() {
    if (const char* inherited = std::getenv(kVariable)) {
      name_ = inherited;
      return;
    }
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      return;
    }
    name_ = ::ptsname(master_);
    ::setenv(kVariable, name_.c_str(), 1);
  }
  ~ChildTerminal() {
    ::unsetenv(kVariable);
    if (master_ >= 0) {
      ::close(master_);
    }
  }
  bool Available() const { return !name_.empty(); }
  const std::string& Name() const { return name_; }

  // In the parent, after the child has gone: everything the child wrote.
  std::string Output() const {
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    std::string output;
    char buffer[4096];
    // The master is non-blocking by now, so a read with nothing left fails and ends the loop
    // instead of waiting. As the parent reads only after the child has gone, the child's output
    // must be short enough for the terminal's buffer, or the child would block.
    for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) {
      output.append(buffer, static_cast<size_t>(n));
    }
    return output;
  }

 private:
  static constexpr const char* kVariable = "ORVIK_LOGGING_TEST_CHILD_TERMINAL";
  int master_ = -1;
  std::string name_;
};

// Points standard error at `path` (in the child).
void RedirectStandardError(const std::string& path) {
  // The target may be a file to create or an existing terminal; O_CREAT and O_TRUNC serve the
  // first, O_NOCTTY the second.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0600);
  ASSERT_GE(fd, 0) << path;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// Writes the screen-log lines of a child whose standard error is `target`:
// set up twice, then one warning and one error.
void LogToTheScreen(const std::string& target) {
  // Comes first, so that the screen log finds the target already in place as standard error when
  // it is set up.
  RedirectStandardError(target);
  Poco::Logger::root().setLevel(kInfo);
  LoggingSystem::Instance().SetAsync(false);
  LoggingSystem::Instance().InitScreenLog();
  // Must change nothing: a second sink would show each following line twice, and the tests count
  // one of each.
  LoggingSystem::Instance().InitScreenLog();
  ORVIK_LOG_WARNING(LoggingSystem::Instance(), "careful");
  ORVIK_LOG_ERROR(LoggingSystem::Instance(), "broken");
  std::cerr.flush();
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  // Goes on one character after each hit, so overlapping hits count too: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(LoggingSystemScreenTest, SetUpOnceWithoutColoursWhenNotATerminal) {
  ChildProcessDir dir;
  const auto path = dir.Path() / "stderr.txt";
  RunInChildProcess([&path] { LogToTheScreen(path.string()); });
  std::ifstream file(path);
  const std::string output((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(CountOf(output, "Screen log initialized."), 1);
  EXPECT_EQ(CountOf(output, "careful"), 1);
  EXPECT_EQ(CountOf(output, "broken"), 1);
  // No escape character at all means that no colour code was written to a plain file.
  EXPECT_EQ(output.find('\033'), std::string::npos);
}

TEST(LoggingSystemScreenTest, SetUpOnceWithAColourPerLevelOnATerminal) {
  ChildTerminal terminal;
  if (!terminal.Available()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "no pseudo-terminal here";
  }
  RunInChildProcess([&terminal] { LogToTheScreen(terminal.Name()); });
  const std::string output = terminal.Output();
  EXPECT_EQ(CountOf(output, "Screen log initialized."), 1);
  // Bold yellow for warnings, bold light red for errors, each line reset.
  const std::regex warning("\033\\[1m\033\\[33m[^\n]*careful\033\\[0m");
  // [^\n]* keeps the match within one line, so the colour, the text and the reset must belong
  // together and cannot come from neighbouring lines.
  const std::regex error("\033\\[1m\033\\[31m[^\n]*broken\033\\[0m");
  const std::regex information("\033\\[37m[^\n]*Screen log initialized\\.\033\\[0m");
  EXPECT_TRUE(std::regex_search(output, warning)) << output;
  EXPECT_TRUE(std::regex_search(output, error)) << output;
  EXPECT_TRUE(std::regex_search(output, information)) << output;
  EXPECT_EQ(CountOf(output, "careful"), 1);
}

// A child that hangs (at exit, waiting for the logging thread) is ended by
// its alarm and fails the test instead of hanging it.
constexpr unsigned kChildSeconds = 60;

// A tmpfs mounted by the parent process on a directory the child finds by
// its path; unmounted when the parent's test ends.
class ParentMount {
 public:
  // `child`: ChildProcessDir::InChild(), asked before the directory was made.
  ParentMount(bool child, const std::filesystem::path& path, unsigned long flags, const std::string& options)
      : path_(path) {
    // The child finds the parent's mount under the same path; mounting again would lay a second,
    // empty file system over it.
    if (child) {
      return;
    }
    std::filesystem::create_directories(path_);
    // The owner's alone, as a log's folder must be (a tmpfs is 1777).
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", flags, (options + ",mode=0700").c_str()) == 0;
  }
  ~ParentMount() {
    // False in the child, so that only the parent unmounts, and false where the mount was refused,
    // for instance for lack of rights. MNT_DETACH takes the mount away even while something still
    // uses it.
    if (mounted_) {
      ::umount2(path_.c_str(), MNT_DETACH);
    }
  }
  // A copy would unmount the same path a second time.
  ParentMount(const ParentMount&) = delete;
  ParentMount& operator=(const ParentMount&) = delete;

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

bool IsReadOnlyMount(const std::filesystem::path& path) {
  struct statvfs status {};
  // Asks the file system and not the ParentMount, because in the child that object never counts as
  // mounted. If the query fails, the answer is false and the read-only case is left out.
  return ::statvfs(path.c_str(), &status) == 0 && (status.f_flag & ST_RDONLY) != 0;
}

TEST(LoggingSystemFileTest, PathThatCannotBeOpenedFailsTheCallerAndLoggingGoesOn) {
  // Must be asked before the next line, whose constructor sets the variable in the parent too.
  const bool child = ChildProcessDir::InChild();
  ChildProcessDir dir;
  const auto good = dir.Path() / "good.log";
  // Declared after the directory and therefore destroyed before it, so the mount is gone before
  // the directory's own clean-up.
  ParentMount readOnly(child, dir.Path() / "ro", MS_RDONLY, "size=64k");
  const bool haveReadOnly = !child && IsReadOnlyMount(dir.Path() / "ro");
  RunInChildProcess([&] {
    ::alarm(kChildSeconds);
    std::filesystem::create_directories(dir.Path() / "directory.log");
    std::ofstream(dir.Path() / "plain") << "x";
    // Each path fails for its own reason: it is a directory, its parent is a plain file, or its
    // parent does not exist. None depends on access rights, so the results are the same for root.
    // The order must match the expected list below.
    std::vector<std::filesystem::path> refused = {dir.Path() / "directory.log", dir.Path() / "plain" / "below.log",
                                                  dir.Path() / "missing" / "below.log"};
    if (IsReadOnlyMount(dir.Path() / "ro")) {
      refused.push_back(dir.Path() / "ro" / "orvik.log");
    }
    Poco::Logger::root().setLevel(kNotice);
    // Attached before the failing attempts, so that their outcome is recorded in a file the parent
    // can read.
    LoggingSystem::Instance().InitFileLog(good.string(), 10);
    for (const auto& path : refused) {
      try {
        LoggingSystem::Instance().InitFileLog(path.string(), 10);
        // Reached only if the open succeeds; the extra line then makes the parent's comparison
        // fail and shows which path was accepted.
        ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "accepted " << path.string());
      } catch (const IoException& e) {
        // The full message must name the path, while the original message logged below is the bare
        // reason. The marker lets the parent check both with one line.
        const bool namesPath = std::string(e.what()).find(path.string()) != std::string::npos;
        ORVIK_LOG_NOTICE(LoggingSystem::Instance(), GetOriginalExceptionMessage(e)
                                                        << (namesPath ? " (path named)" : ""));
      }
    }
    ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "still logging");
  });

  std::vector<std::string> expected = {"Unable to open the log file: Is a directory (path named)",
                                       "Unable to open the log file: Not a directory (path named)",
                                       "Unable to open the log file: No such file or directory (path named)"};
  if (haveReadOnly) {
    expected.push_back("Unable to open the log file: Read-only file system (path named)");
  }
  expected.push_back("still logging");
  EXPECT_EQ(TextsOf(ReadLogFile(good)), expected);
  // Nothing was left behind in the refused places.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path() / "directory.log"));
  // InitFileLog does not create missing parent folders.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "missing"));
}

TEST(LoggingSystemFileTest, FullDiskCostsTheLinesOfThatFileOnly) {
  const bool child = ChildProcessDir::InChild();
  ChildProcessDir dir;
  ParentMount disk(child, dir.Path() / "disk", 0, "size=64k");
  const auto full = dir.Path() / "disk" / "full.log";
  const auto other = dir.Path() / "other.log";
  // Each line is well over 100 bytes, so 3000 of them come to more than 300,000 bytes, far beyond
  // the 65,536 of the small disk.
  constexpr int kLines = 3000;
  RunInChildProcess([&] {
    ::alarm(kChildSeconds);
    Poco::Logger::root().setLevel(kInfo);
    LoggingSystem::Instance().InitFileLog(full.string(), 10);
    LoggingSystem::Instance().InitFileLog(other.string(), 10);
    const Logger logger("LoggingTestFullDisk");
    const std::string padding(100, 'p');
    for (int i = 0; i < kLines; ++i) {
      ORVIK_LOG_INFO(logger, "line " << i << " " << padding);
    }
  });
  // Without the mount the folder is an ordinary directory, and the file grows past 64 KiB. The
  // size therefore tells afterwards whether the disk was really small, and the test is skipped if
  // not.
  if (std::filesystem::file_size(full) > 64 * 1024) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "no small tmpfs could be mounted";
  }

  // The other file has every line, the stop banner, and the failure once.
  const auto lines = ReadLines(other);
  int written = 0;
  int reports = 0;
  for (const auto& line : lines) {
    // The bar and two blanks tie the match to the start of the text, so the report about the full
    // disk is not counted as a logged line.
    written += line.find("|  line ") != std::string::npos ? 1 : 0;
    if (line.find("Unable to write the log file " + full.string()) != std::string::npos) {
      ++reports;
      EXPECT_THAT(line, HasSubstr("No space left on device")) << line;
    }
  }
  EXPECT_EQ(written, kLines);
  EXPECT_EQ(reports, 1);
  ASSERT_GE(lines.size(), 5u);
  // The stop banner ends with a rule of 80 signs. Finding it last shows that the child shut its
  // logging down in order despite the full disk.
  EXPECT_THAT(lines.back(), ::testing::EndsWith(std::string(80, '=')));
}

}  // namespace
