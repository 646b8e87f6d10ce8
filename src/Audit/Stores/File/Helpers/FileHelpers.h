// What the audit stores share: the calendar parts of audit times (UTC, from
// whole seconds), the test of a path's first component, the splitting of a
// log file's bytes into lines and the text space a record buffer reserves;
// and, through the kelsum's file-system actor, the reading of a log file in
// chunks and in lines and the walk down the newest branch of the log tree
// (awaited inside a resumable actor, blocking elsewhere; the actor's
// failures and the callbacks' exceptions pass through at once).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Common/Buffers/MemRange.h"
#include "FileSystem/Interface/FileSystemRecords.h"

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

/// Reads the open file from offset 0 into one buffer of `chunkSize` bytes and
/// hands each filled part to the callback until a read returns 0 bytes (a
/// short read is not the end) or the callback returns false.
void AwaitReadFileChunks(const ActorRef& fileSystem, const FileHandle& handle, uint64_t chunkSize,
                         const std::function<bool(MemRange)>& onChunk);

/// AwaitReadFileChunks cut into lines by a LogLineSplitter: each line
/// without its line feed until the callback returns false; a last line
/// without a line feed (cut short) is never delivered.
void AwaitReadFileLines(const ActorRef& fileSystem, const FileHandle& handle, unsigned long chunkSize,
                        const std::function<bool(std::string_view)>& onLine);

/// Walks down from the directory, each level listed by descending name: the
/// files met before the level's first subdirectory are offered to the
/// callback, then that subdirectory is entered. True as soon as the callback
/// is; false when the directory is missing or a level has no subdirectory.
/// In the log tree this offers the newest month's files, newest first.
bool AwaitVisitNewestBranch(const ActorRef& fileSystem, const boost::filesystem::path& dir,
                            const std::function<bool(const boost::filesystem::path&)>& onFile);
