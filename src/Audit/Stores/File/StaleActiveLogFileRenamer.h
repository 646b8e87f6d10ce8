// A node that ended without closing its log file (a crash, a kill) leaves a
// file named ".active" behind; the next time its file store is built, before
// anything new is written, that file is closed. Only the newest month of the
// node is looked at: the writer keeps one open file at a time, always in the
// month of its newest records.
#pragma once

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"

class Logger;

class StaleActiveLogFileRenamer {
 public:
  /// Walks the newest year and month of the node log directory from the
  /// greatest name down and renames the first ".active" file to its closed
  /// name ("Renamed stale audit log file: " at info level). A missing
  /// directory does nothing; a name that is no log file name is a warning
  /// and the walk goes on; the file-system actor's failures pass through.
  static void CleanUp(const Logger* logger, const ActorRef& fileSystem, const boost::filesystem::path& logDir);
};
