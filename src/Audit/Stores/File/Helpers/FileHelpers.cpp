/*
 * Holds the time arithmetic, path test and line splitting of the audit stores, plus the reading
 * and directory walks that await the file-system actor. Calendar questions go through one
 * conversion to whole UTC seconds, and CalendarToMicros is the way back from a date to
 * microseconds. Reading is layered: AwaitReadFileChunks fetches blocks, and AwaitReadFileLines
 * feeds them to a LogLineSplitter. A callback's return value controls the loops: false ends a
 * read, whereas true ends the branch walk.
 */
#include "Audit/Stores/File/Helpers/FileHelpers.h"

#include <optional>
#include <utility>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "Actors/ActorCall.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Time/Utils/LocalTime.h"
#include "FileSystem/Interface/FileSystem.h"

namespace {

// The division drops the fraction of a second before the calendar is worked out: 1999999
// microseconds count as second 1.
std::tm UtcCalendar(uint64_t micros) { return ToUtcCalendar(static_cast<int64_t>(GetAuditTimeSeconds(micros))); }

}  // namespace

uint64_t GetAuditTimeSeconds(uint64_t micros) { return micros / 1000000; }

int GetUtcYear(uint64_t micros) { return UtcCalendar(micros).tm_year + 1900; }

// tm_mon counts from 0, so January becomes 1 here.
int GetUtcMonth(uint64_t micros) { return UtcCalendar(micros).tm_mon + 1; }

bool IsOtherMonthNumber(uint64_t firstMicros, uint64_t secondMicros) {
  return GetUtcMonth(firstMicros) != GetUtcMonth(secondMicros);
}

std::string FormatTwoDigits(unsigned value) {
  std::string text = std::to_string(value);
  return value < 10 ? "0" + text : text;
}

// The result is midnight UTC: 2 January 1970 is 1 day after the epoch and gives 86400000000.
uint64_t CalendarToMicros(int year, int month, int day) {
  // Each part is checked as it is built, in the order the errors are
  // promised; the whole date then checks the day against the month.
  const boost::gregorian::greg_day dayPart(static_cast<unsigned short>(day < 0 || day > 0xFFFF ? 0 : day));
  // The date types take an unsigned short, so a plain cast would let month 65537 wrap to 1 and
  // pass. Values that don't fit become 0, which the day, month and year types each reject.
  const boost::gregorian::greg_month monthPart(static_cast<unsigned short>(month < 0 || month > 0xFFFF ? 0 : month));
  const boost::gregorian::greg_year yearPart(static_cast<unsigned short>(year < 0 || year > 0xFFFF ? 0 : year));
  const boost::gregorian::date date(yearPart, monthPart, dayPart);
  const int64_t days = (date - boost::gregorian::date(1970, 1, 1)).days();
  constexpr uint64_t kMicrosPerDay = 86400ULL * 1000000ULL;
  return static_cast<uint64_t>(days) * kMicrosPerDay;
}

// Goes through double and cuts the fraction: 2000000 gives 2200000, and 15 gives 16.
uint64_t ScaleCapacity(uint64_t size) { return static_cast<uint64_t>(static_cast<double>(size) * 1.1); }

bool IsFirstPathComponent(const boost::filesystem::path& path, std::string_view name) {
  auto element = path.begin();
  if (element == path.end()) {
    return false;
  }
  if (element->native() == "/") {
    ++element;
  }
  // The second end check is needed for the path "/", where the step above leaves no element to
  // look at.
  return element != path.end() && element->native() == name;
}

// With "ab" pending, the chunk "c\nde\nf" delivers "abc" and "de" and leaves "f". The views point
// into pending_, so a callback must copy what it wants to keep.
bool LogLineSplitter::Feed(std::string_view chunk, const LineCallback& onLine) {
  pending_.append(chunk);
  size_t start = 0;
  for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
    if (!onLine(std::string_view(pending_).substr(start, end - start))) {
      // Leaves before the erase, so lines already delivered are still pending; after a false or an
      // exception the splitter must not be fed again.
      return false;
    }
    start = end + 1;
  }
  // One erase after the loop moves the remaining text once, rather than once per line.
  pending_.erase(0, start);
  return true;
}

void AwaitReadFileChunks(const ActorRef& fileSystem, const FileHandle& handle, uint64_t chunkSize,
                         const std::function<bool(MemRange)>& onChunk) {
  const ActorRef target = fileSystem;
  const FileContext context{handle.linkId, handle.fileId, handle.snapshotId};
  MutableBuffer buffer(chunkSize);
  for (uint64_t offset = 0;;) {
    const size_t read =
        SyncCall(0, target, &FileSystem::Read, context, static_cast<BasicMutableBuffer*>(&buffer), offset);
    if (read == 0) {
      return;
    }
    offset += read;
    if (!onChunk(MemRange(buffer.Data(), read))) {
      return;
    }
  }
}

void AwaitReadFileLines(const ActorRef& fileSystem, const FileHandle& handle, unsigned long chunkSize,
                        const std::function<bool(std::string_view)>& onLine) {
  // Lives for one file only, so an unfinished last line can't run into the next file's text.
  LogLineSplitter splitter;
  AwaitReadFileChunks(fileSystem, handle, chunkSize, [&](MemRange chunk) {
    return splitter.Feed(std::string_view(chunk.Data(), chunk.Size()), onLine);
  });
}

bool AwaitVisitNewestBranch(const ActorRef& fileSystem, const boost::filesystem::path& dir,
                            const std::function<bool(const boost::filesystem::path&)>& onFile) {
  if (!AwaitDirExists(fileSystem, dir)) {
    return false;
  }
  boost::filesystem::path current = dir;
  for (;;) {
    std::optional<boost::filesystem::path> next;
    for (const FsEntry& entry : AwaitReadDirSorted(fileSystem, current, ReadDirOrder::Descending)) {
      if (entry.type == FsEntry::Type::Dir) {
        next = current / entry.name;
        break;
      }
      if (onFile(current / entry.name)) {
        return true;
      }
    }
    if (!next) {
      return false;
    }
    current = std::move(*next);
  }
}
