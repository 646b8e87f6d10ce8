// The calendar parts of audit times, the first-component test and the line
// splitting of log files.
#include "Audit/Stores/File/Helpers/FileHelpers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Tables of inputs and expected values drive the date, number, path and line helpers directly,
// with no file system started. Audit times here are microseconds since 1970 in UTC, while the
// constants hold seconds and are multiplied by kSecond at the point of use. The calendar tests
// work in both directions: a time is cut into year and month, and a date is turned into the time
// of its midnight. The splitter tests feed text piece by piece, so a line begun in one call has to
// survive inside the LogLineSplitter until its newline comes.
constexpr uint64_t kSecond = 1000000;

// 2024-01-31T23:59:59Z and the seconds around month and year ends.
constexpr uint64_t kJan31Last = 1706745599;
// 2025-01-01T00:00:00Z, the first second of the year; one second less is 2024-12-31T23:59:59Z.
constexpr uint64_t kNewYear2025 = 1735689600;

// The fraction of a second must not push a time into the next month: 1706745599 s plus 999999
// microseconds is still January 2024, and one microsecond later is February.
TEST(FileHelpersTest, CalendarPartsAreTakenInUtcFromWholeSeconds) {
  const std::vector<std::tuple<uint64_t, int, int>> cases = {
      {0, 1970, 1},
      {kJan31Last * kSecond, 2024, 1},
      {kJan31Last * kSecond + 999999, 2024, 1},
      {(kJan31Last + 1) * kSecond, 2024, 2},
      {(kNewYear2025 - 1) * kSecond + 999999, 2024, 12},
      {kNewYear2025 * kSecond, 2025, 1},
      {1709251200 * kSecond, 2024, 3},        // 2024-03-01, after a leap day
      {(1709251200 - 1) * kSecond, 2024, 2},  // 2024-02-29T23:59:59Z
  };
  for (const auto& [micros, year, month] : cases) {
    // Integer division drops the fraction, so 1706745599999999 gives 1706745599 and is not rounded
    // up.
    EXPECT_EQ(GetAuditTimeSeconds(micros), micros / kSecond);
    EXPECT_EQ(GetUtcYear(micros), year) << micros;
    EXPECT_EQ(GetUtcMonth(micros), month) << micros;
  }
}

// The year plays no part in the comparison: 15 January 2024 and 15 January 2025 count as the same
// month. A caller that must tell years apart cannot rely on this answer alone.
TEST(FileHelpersTest, OnlyTheMonthNumberTellsMonthsApart) {
  const uint64_t jan152024 = CalendarToMicros(2024, 1, 15);
  const uint64_t jan152025 = CalendarToMicros(2025, 1, 15);
  EXPECT_FALSE(IsOtherMonthNumber(jan152024, jan152025));
  EXPECT_TRUE(IsOtherMonthNumber(kJan31Last * kSecond, (kJan31Last + 1) * kSecond));
  EXPECT_TRUE(IsOtherMonthNumber((kNewYear2025 - 1) * kSecond, kNewYear2025 * kSecond));
  EXPECT_FALSE(IsOtherMonthNumber(kJan31Last * kSecond, CalendarToMicros(2024, 1, 1)));
}

TEST(FileHelpersTest, DatesBecomeMicrosAtMidnightUtc) {
  const std::vector<std::tuple<int, int, int, uint64_t>> cases = {
      {1970, 1, 1, 0},
      {1970, 1, 2, 86400 * kSecond},
      {2024, 2, 1, (kJan31Last + 1) * kSecond},
      {2025, 1, 1, kNewYear2025 * kSecond},
      {2024, 2, 29, (1709251200 - 86400) * kSecond},
      {9999, 12, 31, 253402214400ULL * kSecond},
  };
  // The result is also read back through GetUtcYear and GetUtcMonth, which ties the two directions
  // together. The last row, 9999-12-31, is the highest date in range and still fits easily in 64
  // bits of microseconds.
  for (const auto& [year, month, day, micros] : cases) {
    EXPECT_EQ(CalendarToMicros(year, month, day), micros) << year << "-" << month << "-" << day;
    EXPECT_EQ(GetUtcYear(micros), year);
    EXPECT_EQ(GetUtcMonth(micros), month);
  }
}

// Several parts can be wrong at once, and the message tells which check came first. 1300-13-32
// reports the day range, and 1300-13-1 reports the month, so the order is day range, month, year.
// A day that is in 1..31 but missing from its month has its own message; 1900 had no 29 February,
// being divisible by 100 but not by 400.
TEST(FileHelpersTest, InvalidDatesAreRefusedInOrder) {
  const std::vector<std::tuple<int, int, int, std::string>> cases = {
      {2024, 2, 30, "Day of month is not valid for year"},
      {2023, 2, 29, "Day of month is not valid for year"},
      {1900, 2, 29, "Day of month is not valid for year"},
      {2024, 4, 31, "Day of month is not valid for year"},
      {2024, 1, 0, "Day of month value is out of range 1..31"},
      {2024, 1, 32, "Day of month value is out of range 1..31"},
      {1300, 13, 32, "Day of month value is out of range 1..31"},
      {2024, 0, 1, "Month number is out of range 1..12"},
      {1300, 13, 1, "Month number is out of range 1..12"},
      {2024, -1, 1, "Month number is out of range 1..12"},
      {1399, 1, 1, "Year is out of valid range: 1400..9999"},
      {10000, 1, 1, "Year is out of valid range: 1400..9999"},
      {65536 + 2024, 1, 1, "Year is out of valid range: 1400..9999"},
  };
  // The year 65536 + 2024 would turn into 2024 if it were cut to 16 bits before the check, so the
  // range has to be tested on the full int.
  for (const auto& [year, month, day, message] : cases) {
    try {
      CalendarToMicros(year, month, day);
      // Reached when no exception came, which would otherwise let the row pass unnoticed.
      ADD_FAILURE() << year << "-" << month << "-" << day;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), message) << year << "-" << month << "-" << day;
    }
  }
}

TEST(FileHelpersTest, SmallNumbersGetALeadingZeroAndCapacitiesATenth) {
  const std::vector<std::pair<unsigned, std::string>> digits = {{0, "00"},  {7, "07"},  {9, "09"},
                                                                {10, "10"}, {12, "12"}, {123, "123"}};
  for (const auto& [value, text] : digits) {
    EXPECT_EQ(FormatTwoDigits(value), text);
  }
  // The added tenth is rounded down: 9 stays 9, 10 becomes 11, and 1000001 gains 100000. A
  // capacity of 0 stays 0.
  const std::vector<std::pair<uint64_t, uint64_t>> capacities = {
      {0, 0}, {9, 9}, {10, 11}, {2000000, 2200000}, {1000001, 1100001}};
  for (const auto& [size, scaled] : capacities) {
    EXPECT_EQ(ScaleCapacity(size), scaled) << size;
  }
}

// One leading slash makes no difference, but the component must match whole and in the same case.
// A longer or shorter name fails, and so does the right name below another directory.
TEST(FileHelpersTest, FirstComponentIsComparedExactly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/.orvik_audit/x", true},
      {".orvik_audit", true},
      {"/.orvik_audit", true},
      {".orvik_audit/7/2024", true},
      {"/.ORVIK_AUDIT/x", false},
      {"/", false},
      {"", false},
      {"/a/.orvik_audit", false},
      {"/.orvik_audit2", false},
      {"/.orvik_aud", false},
      {"a", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(IsFirstPathComponent(path, ".orvik_audit"), expected) << path;
  }
}

// Feeds the text in chunks of `size` and gathers what the splitter delivers.
std::vector<std::string> Split(const std::string& text, size_t size, LogLineSplitter& splitter) {
  std::vector<std::string> lines;
  // The last piece may be shorter than size, because substr stops at the end of the text. An empty
  // text makes no call to Feed at all.
  for (size_t at = 0; at < text.size(); at += size) {
    EXPECT_TRUE(splitter.Feed(std::string_view(text).substr(at, size), [&](std::string_view line) {
      // The line is copied into a string, so the result does not depend on how long the view stays
      // valid.
      lines.emplace_back(line);
      return true;
    }));
  }
  return lines;
}

// A newline ends a line and is not part of it, so a lone newline delivers one empty line. Text
// after the last newline is not delivered but stays readable through Pending: "one\ntwo" gives
// "one" and keeps "two".
TEST(FileHelpersTest, LinesAreDeliveredWholeWhateverTheChunks) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"one\n", {"one"}, ""},
      {"one\ntwo\n", {"one", "two"}, ""},
      {"one\n\ntwo\n", {"one", "", "two"}, ""},
      {"\n", {""}, ""},
      {"one\ntwo", {"one"}, "two"},
      {"a rather longer line than any chunk\nb\n", {"a rather longer line than any chunk", "b"}, ""},
  };
  for (const Case& c : cases) {
    for (size_t size : {1, 2, 3, 4, 7, 64}) {
      // Each run needs its own splitter, since pending text carries over from one Feed to the
      // next. With size 3, "one\ntwo\n" arrives as "one", "\ntw" and "o\n", so both lines cross a
      // chunk border.
      LogLineSplitter splitter;
      EXPECT_EQ(Split(c.text, size, splitter), c.lines) << c.text << " in chunks of " << size;
      EXPECT_EQ(splitter.Pending(), c.rest);
    }
  }
}

TEST(FileHelpersTest, AFalseFromTheCallbackStopsAtOnce) {
  LogLineSplitter splitter;
  std::vector<std::string> lines;
  // All three lines lie in one chunk, so the stop has to work inside a single Feed: "two" is
  // complete but not delivered, and Feed passes the false on to its caller.
  EXPECT_FALSE(splitter.Feed("one\ntwo\nthree\n", [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  }));
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
}

}  // namespace
