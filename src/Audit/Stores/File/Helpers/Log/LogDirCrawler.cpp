/*
 * Finds the log files that may hold records of a time range by walking a tree of year directories,
 * month directories and files. The three levels share ProcessDir, which sorts a listing and picks
 * the starting entry; each level supplies a key function that turns a name into its start time in
 * microseconds, and a function for what to do with an entry. A false from the caller's callback
 * travels up through all levels and ends the crawl.
 */
#include "Audit/Stores/File/Helpers/Log/LogDirCrawler.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Audit/Stores/File/LogFileNames.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

}  // namespace

LogDirCrawler::LogDirCrawler(ActorRef fileSystem, boost::filesystem::path logRoot)
    : fileSystem_(std::move(fileSystem)), logRoot_(std::move(logRoot)) {}

void LogDirCrawler::Crawl(const AuditQuery& range, const Callback& callback) const {
  if (!AwaitDirExists(fileSystem_, logRoot_)) {
    return;
  }
  // The result only tells whether the callback ended the walk early, which makes no difference to
  // the caller.
  static_cast<void>(ProcessYearsDir(DirQuery{logRoot_, range.from, range.to, callback}));
}

bool LogDirCrawler::ProcessYearsDir(const DirQuery& query) const {
  const auto key = [](const FsEntry& entry) {
    const std::optional<int> year = ToInt(entry.name);
    if (!year) {
      ORVIK_THROW(InvalidArgumentException("Invalid audit log directory year's name: " + entry.name));
    }
    // A year is keyed by its first instant, so it compares directly with the microseconds of the
    // range; a year outside the date library's limits throws from here.
    return CalendarToMicros(*year, 1, 1);
  };
  return ProcessDir({query.dir, query.from, query.to, key},
                    [&](const boost::filesystem::path& path, const FsEntry&) {
                      return ProcessMonthsDir({path, query.from, query.to, query.callback});
                    });
}

bool LogDirCrawler::ProcessMonthsDir(const DirQuery& query) const {
  // A month's name alone gives no time, so the year is taken from the directory being listed.
  const std::optional<int> year = ToInt(query.dir);
  if (!year) {
    ORVIK_THROW(InvalidArgumentException("Invalid audit log directory year's name: " + query.dir.string()));
  }
  const auto key = [year = *year](const FsEntry& entry) {
    const std::optional<int> month = ToInt(entry.name);
    if (!month) {
      ORVIK_THROW(InvalidArgumentException("Invalid audit log directory month's name: " + entry.name));
    }
    return CalendarToMicros(year, *month, 1);
  };
  return ProcessDir({query.dir, query.from, query.to, key},
                    [&](const boost::filesystem::path& path, const FsEntry&) {
                      // The range is passed down unchanged. For a `from` of 10 February, the March
                      // directory has only later files, so its search starts at the first one.
                      return ProcessLogFilesDir({path, query.from, query.to, query.callback});
                    });
}

bool LogDirCrawler::ProcessLogFilesDir(const DirQuery& query) const {
  const auto key = [](const FsEntry& entry) {
    std::time_t seconds = 0;
    try {
      // The parser's error is replaced by one that names the file.
      seconds = TimeFromLogFileName(entry.name);
    } catch (const InvalidArgumentException&) {
      ORVIK_THROW(InvalidArgumentException("Invalid audit log filename: " + entry.name));
    }
    // File names give whole seconds, while the range is in microseconds.
    return static_cast<uint64_t>(seconds) * kMicrosPerSecond;
  };
  return ProcessDir({query.dir, query.from, query.to, key},
                    [&](const boost::filesystem::path& path, const FsEntry&) { return query.callback(path); });
}

bool LogDirCrawler::ProcessDir(const KeyedQuery& query, const EntryFunction& onEntry) const {
  // The search depends on this order, and name order matches time order only if numbers have equal
  // width: "10" sorts before "2", but after "02".
  const std::vector<FsEntry> entries = AwaitReadDirSorted(fileSystem_, query.dir, ReadDirOrder::Ascending);
  if (entries.empty()) {
    // An empty directory counts as walked, so the crawl goes on with the next one.
    return true;
  }
  // Name order is key order, so a binary search over the keys of the probed
  // names finds the first entry at or after `from`; the walk starts one
  // before it unless that one starts exactly at `from`: the last entry that
  // began at or before it may still hold records from `from` on.
  auto start = std::lower_bound(entries.begin(), entries.end(), query.from,
                                [&](const FsEntry& entry, uint64_t from) { return query.key(entry) < from; });
  // With months starting in January, February and March, a `from` of 10 February finds March and
  // steps back to February; 1 February at midnight finds February and stays. The end check comes
  // first because the end iterator must not be dereferenced.
  if (start != entries.begin() && (start == entries.end() || query.key(*start) > query.from)) {
    --start;
  }
  for (auto entry = start; entry != entries.end(); ++entry) {
    if (!onEntry(query.dir / entry->name, *entry)) {
      return false;
    }
  }
  return true;
}
