// Decides which log file a block goes to: the open one while it exists and
// the block's month number is the file's, else a new file named after the
// block's time in that time's month directory. A periodic timer closes the
// open file, so that no file stays open longer than the rotation time; the
// next block then opens a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimerDispatcher.h"
#include "FileSystem/Interface/FileSystemRecords.h"

class ActiveLogFile;

/// Owner actor only (the auditor's). The caller serialises GetFileContext
/// (the writer's mutex); the timer's close may run while GetFileContext
/// awaits, which is why the open file is shared: a check still running on a
/// file that the timer closed finds it gone and opens a new one.
class LogFileRotator {
 public:
  struct Params {
    std::string loggerName;
    ActorRef fileSystem;
    /// The month directory of a record time, created when missing; throws
    /// MissingAuditDirectory or InvalidAuditDirId when there is no audit
    /// directory to write to.
    std::function<boost::filesystem::path(uint64_t)> directory;
    /// Microseconds.
    uint64_t rotationTime = 900000000;
  };

  /// The file a block goes to. `generation` changes with every file opened
  /// or closed, so that a writer can tell whether its file is still the
  /// open one after an await.
  struct Choice {
    FileContext context;
    /// False when the file was just opened (its writes start at 0).
    bool existing = false;
    uint64_t generation = 0;
  };

  explicit LogFileRotator(const Params& params);
  LogFileRotator(const LogFileRotator&) = delete;
  LogFileRotator& operator=(const LogFileRotator&) = delete;
  /// Removes the timer and closes the open file.
  ~LogFileRotator();

  /// Registers the rotation timer: every rotation time (in whole
  /// milliseconds) the open file is closed.
  void Init(TimerDispatcher* timerDispatcher);

  /// The open file when it is kept, else a new file for the time. Failures
  /// of the directory callback and of the creation pass through and leave
  /// the open file as it was.
  Choice GetFileContext(uint64_t time);

  /// Closes the open file, if any; no new file is opened.
  void CloseActiveFile();

  uint64_t Generation() const { return generation_; }

 private:
  /// The new file's choice, taken before the old file's close awaits.
  Choice OpenNewFile(uint64_t time);

  Logger logger_;
  // Set at construction, then read-only.
  std::string loggerName_;
  ActorRef fileSystem_;
  std::function<boost::filesystem::path(uint64_t)> directory_;
  uint64_t rotationTime_;
  // Owner actor only.
  std::shared_ptr<ActiveLogFile> active_;
  uint64_t generation_ = 0;
  TimerDispatcher* timerDispatcher_ = nullptr;
  TimerDispatcher::Handle timer_ = -1;
};
