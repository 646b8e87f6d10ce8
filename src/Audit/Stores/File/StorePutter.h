// The write side of the audit file store: drops the records of the audit
// trail's own files, hands the others to the record buffer (or writes each
// at once without one) and writes blocks of JSON lines into the node's open
// log file through the file-system actor, each block at its own offset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Audit/Stores/AuditorStore.h"
#include "Audit/Utils/Json/AuditRecord.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimerDispatcher.h"

class AuditRecordBuffer;
class LogDirCreator;
class LogFileRotator;
class Mutex;

/// Owner actor only (the auditor's, a resumable actor): calls interleave at
/// every awaited file-system call. The mutex covers the choice and opening
/// of the file; a block's range is reserved before anything is awaited, so
/// interleaved writes land one after the other.
class StorePutter {
 public:
  struct Params {
    std::string loggerName;
    ActorRef fileSystem;
    /// The node log directory, relative to the kelsum root.
    boost::filesystem::path logDir;
    /// Microseconds a log file stays open at most.
    uint64_t rotationTime = 900000000;
    /// Not owned; may be null (every record is then written at once).
    AuditRecordBuffer* buffer = nullptr;
  };

  explicit StorePutter(const Params& params);
  StorePutter(const StorePutter&) = delete;
  StorePutter& operator=(const StorePutter&) = delete;
  ~StorePutter();

  /// Makes the mutex of the owner actor, initialises the buffer (its write
  /// callback is Write) and registers the rotation timer.
  void Init(const AuditorStoreBase::InitParams& params);

  /// Drops a record whose entry path lies in the audit directory; otherwise
  /// the buffer takes it, or its line is written at once. Failures of the
  /// write pass through.
  void Put(std::unique_ptr<AuditRecord>&& record);

  /// Writes whole lines for a record time into the file of that time's
  /// month. Without an audit directory to write to the block is dropped
  /// (logged at info level). Any other failure passes through with nothing
  /// written; a failed block leaves no gap in the file when no later block
  /// was placed behind it meanwhile. Throws InvalidStateException after Stop.
  void Write(uint64_t time, std::string_view block);

  /// Closes the open file; later writes are refused. A second call does
  /// nothing.
  void Stop();

 private:
  struct Target;
  Target AcquireLogFile(uint64_t time);
  void WriteAt(const Target& target, std::string_view block);

  Logger logger_;
  // Set at construction, then read-only.
  ActorRef fileSystem_;
  // Owner actor only.
  std::unique_ptr<LogDirCreator> creator_;
  std::unique_ptr<LogFileRotator> rotator_;
  std::unique_ptr<Mutex> mutex_;
  AuditRecordBuffer* buffer_;
  /// Where the next block of the open file goes.
  uint64_t writeOffset_ = 0;
  bool stopped_ = false;
};
