// The read side of the audit file store: the records of a time range, read
// back from the node's log files (closed and open alike) through the
// file-system actor, joined with those the record buffer still holds.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Audit/Stores/AuditQuery.h"
#include "Audit/Utils/Json/AuditRecord.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Interface/FileSystemRecords.h"

class AuditRecordBuffer;

/// Owner actor only (the auditor's): every file-system call is awaited and
/// the buffer may write blocks out meanwhile; no state is kept between
/// queries but the count of damaged lines.
class StoreGetter {
 public:
  struct Params {
    std::string loggerName;
    ActorRef fileSystem;
    /// The node log directory, relative to the kelsum root.
    boost::filesystem::path logDir;
    /// Bytes per read of a log file.
    uint32_t readBlockSize = 0;
    /// Not owned; may be null.
    AuditRecordBuffer* buffer = nullptr;
  };

  explicit StoreGetter(const Params& params);

  /// The records with from <= time < to, at most the limiter's count: those
  /// of the files in time order, then the buffered ones, none twice. A line
  /// that is no record (a write cut short, bytes damaged) is skipped and
  /// counted; the zero bytes a failed write may leave before a line are no
  /// part of it. Failures of the file system and of the directory walk pass
  /// through; a file that was opened is closed first.
  AuditRecords Get(const AuditQuery& query, const AuditQueryLimiter& limiter);

  /// The records of the files alone.
  AuditRecords AwaitGetFromFiles(const AuditQuery& query, const AuditQueryLimiter& limiter);

  /// Lines skipped as damaged since construction.
  uint64_t DamagedLineCount() const { return damagedLines_; }

 private:
  /// Whether the walk goes on: fewer records than the limit so far.
  bool ReadFile(const boost::filesystem::path& path, const AuditQuery& query, const AuditQueryLimiter& limiter,
                AuditRecords* records);
  bool ReadFile(const FileHandle& handle, const AuditQuery& query, const AuditQueryLimiter& limiter,
                AuditRecords* records);
  /// Reads from the files what left the buffer for them while the files were
  /// read, from `bufferStart` up to the end of the query.
  void CatchUpWithBuffer(AuditRecords& records, const AuditQueryLimiter& limiter, uint64_t bufferStart, uint64_t to);

  Logger logger_;
  // Set at construction, then read-only.
  std::string loggerName_;
  ActorRef fileSystem_;
  boost::filesystem::path logDir_;
  uint32_t readBlockSize_;
  AuditRecordBuffer* buffer_;
  // Owner actor only.
  uint64_t damagedLines_ = 0;
};
