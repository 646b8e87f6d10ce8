// The files this node wrote under a file lock whose changes have not reached
// the hub yet, kept in a file of the client's directory. A close under a lock
// returns once the change is at the hub, so what such a file still holds of
// this node's changes was never acknowledged: when the lock goes (lost with a
// lapsed lease, or with a process that died holding it) the next holder may
// write the file, and this node's changes must never reach the hub over
// that. The record survives a crash, so that the next start knows them.
#pragma once

#include <set>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"
#include "Common/Logging/Logger.h"

/// Used by one actor's calls; takes no locks.
class LockedWritesRecord {
 public:
  /// An empty path keeps the record in memory only.
  explicit LockedWritesRecord(boost::filesystem::path path = {});

  /// What a former run left recorded, read from the file; lines that name
  /// no file are logged and skipped. The record holds it from then on.
  const std::set<FileId>& Load();
  const std::set<FileId>& Files() const { return files_; }
  bool Empty() const { return files_.empty(); }
  /// Recorded before it returns, durably: a crash right after leaves the
  /// file named. A record that cannot be written throws SystemException
  /// (its errno) and leaves the file out.
  void Add(const FileId& file);
  /// The file's changes reached the hub, or were dropped. A record that
  /// cannot be rewritten is logged: the file stays named in it, and a later
  /// start drops what the file then holds of this node's unsent changes.
  void Remove(const FileId& file);
  void Clear();

 private:
  /// 0, or the errno of the failure.
  int Write();

  Logger logger_{"FileSystem"};
  boost::filesystem::path path_;
  std::set<FileId> files_;
};
