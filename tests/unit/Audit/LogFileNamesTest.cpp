// The names of node log directories and log files, and the bundle prefixes.
#include "Audit/Stores/File/LogFileNames.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/Helpers/Log/PrefixBuilder/Factory.h"
#include "Audit/Stores/File/Helpers/Log/PrefixBuilder/LogBundlePrefixBuilder.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Settings.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

// Checks how times and node numbers become file and directory names, and how names are read back.
// A log file's name is the UTC second of its start, with one suffix while open and another once
// closed, and reading a name gives that second again. Node directories lie directly under the
// audit directory or below a bundle prefix, which a builder computes from the node number and the
// bundle size. The settings decide whether there is such a builder, and MakeLogDirPath takes it as
// an optional part.
constexpr uint64_t kSecond = 1000000;

// The name has no room for a fraction: 14:07:09 and 999999 microseconds gives the same stem as
// 14:07:09 sharp. Two files started within one second would therefore get the same name.
TEST(LogFileNamesTest, NamesCarryTheUtcSecondOfTheirTime) {
  const std::vector<std::tuple<uint64_t, std::string>> cases = {
      {1709647629 * kSecond, "2024-03-05T14.07.09Z"},
      {1709647629 * kSecond + 999999, "2024-03-05T14.07.09Z"},
      {0, "1970-01-01T00.00.00Z"},
      {1706745599 * kSecond, "2024-01-31T23.59.59Z"},
      {1706745600 * kSecond, "2024-02-01T00.00.00Z"},
      {1735689599 * kSecond + 500000, "2024-12-31T23.59.59Z"},
      {1735689600 * kSecond, "2025-01-01T00.00.00Z"},
  };
  for (const auto& [micros, stem] : cases) {
    EXPECT_EQ(LogFileStemForTime(micros), stem);
    EXPECT_EQ(NewLogFileName(micros), stem + ".log.active");
    // Reading a name returns whole seconds, so the expected value is the time without its
    // fraction.
    const auto seconds = static_cast<std::time_t>(micros / kSecond);
    for (const std::string& name : {stem, stem + ".log", stem + ".log.active"}) {
      EXPECT_EQ(TimeFromLogFileName(name), seconds) << name;
    }
  }
}

// The whole name has to fit, including the order of the suffixes and the final Z. An hour of 25
// read leniently would mean 01:00 on the next day, whose name is a different one, so it is
// refused.
TEST(LogFileNamesTest, ForeignNamesAreNotLogFileNames) {
  for (const std::string name : {"notes.txt", "junk.active", "", ".log", "2024-03-05T14.07.09Z.active.log",
                                 "2024-03-05T14.07.09.log", "2024-03-05.log.active.log",
                                 // Times a lenient parse reads, which are not the names of their times.
                                 "2024-12-31T93559359Z.log", "2024-12-31T25.00.00Z.log", "2024-02-30T00.00.00Z"}) {
    EXPECT_TRUE(ThrownBy<InvalidArgumentException>([&] { TimeFromLogFileName(name); }).thrown) << name;
  }
}

TEST(LogFileNamesTest, OnlyOpenLogFilesAreActive) {
  LogCapture log;
  const std::vector<std::pair<std::string, bool>> cases = {
      {".orvik_audit/7/2024/03/2024-03-05T14.07.09Z.log.active", true},
      {"2024-03-05T14.07.09Z.log.active", true},
      {".orvik_audit/7/2024/03/2024-03-05T14.07.09Z.log", false},
      {"2024-03-05T14.07.09Z", false},
  };
  for (const auto& [path, active] : cases) {
    EXPECT_EQ(IsActiveLogFile(path), active) << path;
  }
  // A well-formed name logs nothing, whether its file is open, closed or without a suffix.
  EXPECT_EQ(log.Count("Invalid audit log file"), 0) << log.Joined();
  // Ending in ".active" is not enough: the rest must be a log file name too. A foreign name gives
  // false and one log line with the path, not an exception.
  EXPECT_FALSE(IsActiveLogFile("dir/junk.active"));
  EXPECT_EQ(log.Count(4, "Invalid audit log file encountered: \"dir/junk.active\""), 1) << log.Joined();
}

// The last path component is read, so "a/b/03" gives 3. Leading blanks and a sign are accepted and
// text after the digits is ignored, so "7x" gives 7; a name that does not begin with a number
// gives no value.
TEST(LogFileNamesTest, DirectoryNamesReadAsNumbers) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"2024", 2024}, {"a/b/03", 3}, {"7x", 7},          {"abc", std::nullopt},
      {" 12", 12},    {"-4", -4},    {"", std::nullopt}, {"x7", std::nullopt}};
  for (const auto& [path, number] : cases) {
    EXPECT_EQ(ToInt(path), number) << path;
  }
  // A number too large for an int throws, unlike a name without a number, so callers have two
  // kinds of failure to handle.
  EXPECT_THROW(ToInt("y/99999999999"), std::out_of_range);
}

// The result is the length that remains, not the shortened text: "a.log" has 5 characters and
// keeps 1. When the suffix is not at the end, the full length comes back, as the 12 for
// "a.log.active".
TEST(LogFileNamesTest, SuffixesAreStrippedOnlyAtTheEnd) {
  EXPECT_EQ(StripSuffix("a.log", ".log"), 1U);
  EXPECT_EQ(StripSuffix("a.log.active", ".log"), 12U);
  EXPECT_EQ(StripSuffix(".log", ".log"), 0U);
  EXPECT_EQ(StripSuffix("log", ".log"), 3U);
}

TEST(LogFileNamesTest, NodeDirectoriesLieUnderTheAuditDirectory) {
  EXPECT_EQ(MakeLogDirPath({7, {}}).string(), ".orvik_audit/7");
  // The largest 32-bit node number must print as unsigned; through a signed int it would become
  // -1.
  EXPECT_EQ(MakeLogDirPath({4294967295U, {}}).string(), ".orvik_audit/4294967295");
  const AuditLogBundlePrefixBuilder bundles(20000);
  EXPECT_EQ(MakeLogDirPath({7, bundles}).string(), ".orvik_audit/bundles_20k/1-20000/7");
}

// Bundles count from 1, so node 20000 still belongs to 1-20000 and node 20001 opens the next. With
// size 3000, node 7000 has two full bundles before it and falls into 6001-9000. Node 0 is put into
// the first bundle.
TEST(LogFileNamesTest, BundlesHoldConsecutiveNodes) {
  // For the largest node numbers the end of the bundle, such as 4294968000, no longer fits in 32
  // bits, so it has to be computed in a wider type.
  const std::vector<std::tuple<uint32_t, uint32_t, std::string>> cases = {
      {20000, 1, "bundles_20k/1-20000"},
      {20000, 20000, "bundles_20k/1-20000"},
      {20000, 20001, "bundles_20k/20001-40000"},
      {1000, 1000, "bundles_1k/1-1000"},
      {1000, 1001, "bundles_1k/1001-2000"},
      {3000, 7000, "bundles_3k/6001-9000"},
      {1000, 4294967295U, "bundles_1k/4294967001-4294968000"},
      {20000, 4294967295U, "bundles_20k/4294960001-4294980000"},
      {20000, 4294960001U, "bundles_20k/4294960001-4294980000"},
      {20000, 0, "bundles_20k/1-20000"},
  };
  for (const auto& [size, node, prefix] : cases) {
    const AuditLogBundlePrefixBuilder builder(size);
    EXPECT_EQ(builder(node).string(), prefix) << size << " " << node;
  }
  // The size must be a multiple of 1000 other than 0, since the directory name gives it in
  // thousands. The constructor refuses the rest, before a node is asked for.
  for (uint32_t size : {0U, 999U, 1500U, 4294967295U}) {
    const Thrown thrown = ThrownBy<InvalidConfigException>([&] { AuditLogBundlePrefixBuilder builder(size); });
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.message, "Invalid bundleSize value: " + std::to_string(size));
  }
}

TEST(LogFileNamesTest, SettingsChooseThePrefix) {
  BasicSettings none;
  EXPECT_FALSE(MakePrefixBuilderFromSettings(none).has_value());

  BasicSettings off;
  off.Set("auditor.logPrefixMode", 0);
  // 7 would be refused as a bundle size, but with mode 0 it does not matter.
  off.Set("auditor.bundleSize", 7);
  EXPECT_FALSE(MakePrefixBuilderFromSettings(off).has_value());

  BasicSettings defaults;
  defaults.Set("auditor.logPrefixMode", 1);
  auto builder = MakePrefixBuilderFromSettings(defaults);
  ASSERT_TRUE(builder.has_value());
  // No size was set, so the default of 20000 applies.
  EXPECT_EQ((*builder)(20001).string(), "bundles_20k/20001-40000");

  BasicSettings sized;
  // The mode may also come as text, as long as the text is a number.
  sized.Set("auditor.logPrefixMode", std::string("1"));
  sized.Set("auditor.bundleSize", 1000U);
  builder = MakePrefixBuilderFromSettings(sized);
  ASSERT_TRUE(builder.has_value());
  EXPECT_EQ(MakeLogDirPath({1001, *builder}).string(), ".orvik_audit/bundles_1k/1001-2000/1001");

  for (int mode : {2, -1}) {
    BasicSettings bad;
    bad.Set("auditor.logPrefixMode", mode);
    const Thrown thrown = ThrownBy<InvalidConfigException>([&] { MakePrefixBuilderFromSettings(bad); });
    EXPECT_EQ(thrown.message, "Unsupported AuditLogPrefixMode: " + std::to_string(mode));
  }
  BasicSettings badSize;
  badSize.Set("auditor.logPrefixMode", 1);
  badSize.Set("auditor.bundleSize", 999);
  EXPECT_EQ(ThrownBy<InvalidConfigException>([&] { MakePrefixBuilderFromSettings(badSize); }).message,
            "Invalid bundleSize value: 999");
  BasicSettings notNumber;
  notNumber.Set("auditor.logPrefixMode", std::string("bundles"));
  // Text that is not a number ends in Poco's own exception, not in InvalidConfigException, so a
  // handler for the latter alone would miss it.
  EXPECT_THROW(MakePrefixBuilderFromSettings(notNumber), Poco::SyntaxException);
}

}  // namespace
