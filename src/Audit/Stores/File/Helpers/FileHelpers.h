// What the audit stores share besides the file-system calls: the calendar
// parts of audit times (UTC, from whole seconds), the test of a path's first
// component, the splitting of a log file's bytes into lines and the text
// space a record buffer reserves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

/// Whole seconds of an audit time (microseconds since the epoch).
uint64_t GetAuditTimeSeconds(uint64_t micros);
/// The UTC calendar year and month (1..12) of an audit time.
int GetUtcYear(uint64_t micros);
int GetUtcMonth(uint64_t micros);
/// Whether the two times fall in different month numbers; the year is not
/// compared, so times a whole number of years apart count as the same month.
bool IsOtherMonthNumber(uint64_t firstMicros, uint64_t secondMicros);
/// The decimal text with a zero in front below 10: 7 gives "07", 123 "123".
std::string FormatTwoDigits(unsigned value);
/// Microseconds from the epoch to 00:00:00 UTC of the Gregorian date. Throws
/// the date library's range errors, checked in this order: day 1..31, month
/// 1..12, year 1400..9999, day within the month.
uint64_t CalendarToMicros(int year, int month, int day);
/// The integer part of 1.1 times the size: the text space a month chunk of a
/// buffer half of that byte capacity reserves.
uint64_t ScaleCapacity(uint64_t size);

/// Whether the first element of the path, after a leading "/", is exactly
/// the name (bytes and case); false for an empty path and for "/".
bool IsFirstPathComponent(const boost::filesystem::path& path, std::string_view name);

/// Cuts the bytes of a file, read in chunks of any size, into lines without
/// their line feeds. A line may span chunks; text after the last line feed is
/// never delivered (a record cut short by a crash). Complete lines are handed
/// out as views into the pending text, which is compacted once per chunk.
class LogLineSplitter {
 public:
  using LineCallback = std::function<bool(std::string_view)>;

  /// Appends the chunk and delivers each complete line; false as soon as the
  /// callback returns false (the rest of the chunk is then not delivered),
  /// else true. An exception of the callback passes through.
  bool Feed(std::string_view chunk, const LineCallback& onLine);

  /// The bytes after the last line feed so far.
  std::string_view Pending() const { return pending_; }

 private:
  std::string pending_;
};
