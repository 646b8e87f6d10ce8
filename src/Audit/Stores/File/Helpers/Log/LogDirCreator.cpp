/*
 * Names and makes the month directory for a log file, once the reserved audit directory has been
 * found in place. CreateLogDir runs that check before it asks the file-system actor for anything,
 * while MonthDirPath only computes a path from the time.
 */
#include "Audit/Stores/File/Helpers/Log/LogDirCreator.h"

#include <string>

#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Client/Audit/AuditTrailHelpers.h"

LogDirCreator::LogDirCreator(const Params& params)
    : logger_(params.loggerName),
      loggerName_(params.loggerName),
      fileSystem_(params.fileSystem),
      logDir_(params.logDir) {}

void LogDirCreator::CheckAuditDirExistence() const {
  switch (GetAuditDirState(fileSystem_)) {
    case AuditDirState::Present:
      return;
    case AuditDirState::Foreign:
      ORVIK_LOG_ERROR(logger_, "Audit directory is with invalid FileId");
      ORVIK_THROW(InvalidAuditDirId(std::string("Directory ") + kAuditDirName + " has invalid id."));
    case AuditDirState::Missing:
      // Leaves the switch for the throw below it, which also ends any state the cases do not name.
      break;
  }
  ORVIK_THROW(MissingAuditDirectory("Audit directory is not present, retry after a while."));
}

boost::filesystem::path LogDirCreator::CreateLogDir(uint64_t time) const {
  CheckAuditDirExistence();
  boost::filesystem::path dir = MonthDirPath(time);
  AwaitCreateDirectories(fileSystem_, dir);
  return dir;
}

boost::filesystem::path LogDirCreator::MonthDirPath(uint64_t time) const {
  // A time in March 2024 gives 2024/03 below logDir_; the leading zero keeps byte order equal to
  // month order.
  return logDir_ / std::to_string(GetUtcYear(time)) / FormatTwoDigits(static_cast<unsigned>(GetUtcMonth(time)));
}
