// Finds the log files of one node log directory that may hold records at or
// after a start time and hands their paths to a callback, oldest first,
// until it asks to stop. The walk goes down years, months and log files, all
// named so that byte order is time order; each level is positioned by a
// binary search over the names' times, so a month of many files is found
// without parsing every name. Only names are read, never contents.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorRef.h"
#include "Audit/Stores/AuditQuery.h"
#include "FileSystem/Interface/FsEntry.h"

/// No state besides its two members: crawls are independent and the object
/// may be copied. Runs in its caller's context: each listing is awaited
/// inside a resumable actor and blocks elsewhere. Each directory is seen as
/// it was when it was listed.
class LogDirCrawler {
 public:
  /// Called with the full path of each log file; false stops the whole walk.
  using Callback = std::function<bool(const boost::filesystem::path&)>;

  struct DirQuery {
    boost::filesystem::path dir;
    uint64_t from = 0;
    /// Carried down unchanged; the callback decides where to stop.
    uint64_t to = 0;
    Callback callback;
  };

  LogDirCrawler(ActorRef fileSystem, boost::filesystem::path logRoot);

  /// Walks from the last log file that started at or before range.from (the
  /// first file when all start later). A missing log root calls nothing. A
  /// year, month or file name that the walk probes or reaches and that does
  /// not read fails the crawl with InvalidArgumentException naming it; the
  /// file-system actor's failures pass through.
  void Crawl(const AuditQuery& range, const Callback& callback) const;

  /// One level each; true: the walk may go on.
  bool ProcessYearsDir(const DirQuery& query) const;
  bool ProcessMonthsDir(const DirQuery& query) const;
  bool ProcessLogFilesDir(const DirQuery& query) const;

 private:
  /// A level: the directory, the range, and the time a name stands for.
  struct KeyedQuery {
    boost::filesystem::path dir;
    uint64_t from = 0;
    uint64_t to = 0;
    std::function<uint64_t(const FsEntry&)> key;
  };
  using EntryFunction = std::function<bool(const boost::filesystem::path&, const FsEntry&)>;

  /// Lists the directory by name, finds the last entry whose key is at or
  /// before `from` (the first when all are later) and hands it and every
  /// later entry to the entry function until it returns false.
  bool ProcessDir(const KeyedQuery& query, const EntryFunction& onEntry) const;

  ActorRef fileSystem_;
  boost::filesystem::path logRoot_;
};
