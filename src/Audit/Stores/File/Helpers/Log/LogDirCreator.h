// The month directories of a node's log files. Before the writer opens a
// new file it asks for the directory of the file's start time: the reserved
// audit directory must be there under its reserved id (the audit trail never
// makes it; the kelsum does when auditing is switched on), and whatever is
// missing of node directory / year / month is then created through the
// file-system actor.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorRef.h"
#include "Common/Logging/Logger.h"

/// Keeps no state between calls: each asks the file-system actor afresh.
/// Runs in its caller's context (awaiting inside a resumable actor, blocking
/// elsewhere) and takes no lock.
class LogDirCreator {
 public:
  struct Params {
    std::string loggerName;
    ActorRef fileSystem;
    /// The node's log directory, relative to the kelsum root.
    boost::filesystem::path logDir;
  };

  explicit LogDirCreator(const Params& params);

  /// Returns when ".orvik_audit" is the reserved directory. Throws
  /// MissingAuditDirectory when it is not there, and InvalidAuditDirId
  /// (after an error line) when a directory of that name has another id; the
  /// actor's failures pass through.
  void CheckAuditDirExistence() const;

  /// Checks the audit directory, then creates what is missing of the month
  /// directory of the time (microseconds, UTC) and returns it. Nothing is
  /// created when the check throws.
  boost::filesystem::path CreateLogDir(uint64_t time) const;

  /// The month directory of the time: node directory / year / two-digit
  /// month. Nothing is checked or created.
  boost::filesystem::path MonthDirPath(uint64_t time) const;

 private:
  Logger logger_;
  std::string loggerName_;
  ActorRef fileSystem_;
  boost::filesystem::path logDir_;
};
