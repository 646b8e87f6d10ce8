// The one log file a node's writer appends to: created under its open name
// (".log.active") for the time of the first block it takes, closed and renamed
// to its closed name (".log") when the writer rotates or stops.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Interface/FileSystemRecords.h"

/// Owner actor only (the auditor's): every file-system call is awaited, so
/// other calls of the actor run meanwhile.
class ActiveLogFile {
 public:
  struct Params {
    std::string loggerName;
    ActorRef fileSystem;
    /// The month directory, relative to the kelsum root.
    boost::filesystem::path directory;
    /// The record time the file is opened for (microseconds), not the clock.
    uint64_t creationTime = 0;
  };

  /// Creates the file. A failure of the creation is logged at error level
  /// and passes to the caller, which keeps its records and tries again with
  /// its next block: the audit trail never ends the client.
  explicit ActiveLogFile(const Params& params);
  ActiveLogFile(const ActiveLogFile&) = delete;
  ActiveLogFile& operator=(const ActiveLogFile&) = delete;
  /// Closes the file unless Close did.
  ~ActiveLogFile();

  /// Closes the handle and renames the file to its closed name; a second call
  /// does nothing. Failures are logged, never thrown: a file whose rename
  /// failed keeps its open name, and the next start of the store closes it.
  void Close() noexcept;

  FileContext GetFileContext() const;
  uint64_t GetCreationTime() const { return creationTime_; }
  const boost::filesystem::path& GetPath() const { return path_; }
  /// Whether the file is still at its path (it may be deleted or moved from
  /// outside); the file system's failures pass through.
  bool Exists() const;

 private:
  Logger logger_;
  // Set at construction, then read-only.
  ActorRef fileSystem_;
  FileHandle handle_;
  boost::filesystem::path path_;
  uint64_t creationTime_;
  // Owner actor only.
  bool closed_ = false;
};
