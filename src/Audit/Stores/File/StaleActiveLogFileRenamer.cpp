/*
 * Closes the log file that an ended node left active, using a walk over the newest branch that
 * hands each file to a callback; the callback's true ends the walk, so at most one file is
 * renamed.
 */
#include "Audit/Stores/File/StaleActiveLogFileRenamer.h"

#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/LogFileNames.h"
#include "Common/Logging/Logger.h"

void StaleActiveLogFileRenamer::CleanUp(const Logger* logger, const ActorRef& fileSystem,
                                        const boost::filesystem::path& logDir) {
  static_cast<void>(AwaitVisitNewestBranch(fileSystem, logDir, [&](const boost::filesystem::path& file) {
    if (!IsActiveLogFile(file)) {
      return false;
    }
    RenameActiveLogFile(fileSystem, file);
    if (logger != nullptr) {
      ORVIK_LOG_INFO(*logger, "Renamed stale audit log file: " << file);
    }
    return true;
  }));
}
