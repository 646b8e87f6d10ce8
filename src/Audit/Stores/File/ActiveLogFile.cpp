#include "Audit/Stores/File/ActiveLogFile.h"

#include <exception>

#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Audit/Stores/File/LogFileNames.h"

ActiveLogFile::ActiveLogFile(const Params& params)
    : logger_(params.loggerName),
      fileSystem_(params.fileSystem),
      path_(params.directory / NewLogFileName(params.creationTime)),
      creationTime_(params.creationTime) {
  try {
    handle_ = AwaitCreate(fileSystem_, path_);
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Failed to open file: " << e.what());
    throw;
  }
  ORVIK_LOG_DEBUG(logger_, "Created new log file: " << path_);
}

ActiveLogFile::~ActiveLogFile() { Close(); }

void ActiveLogFile::Close() noexcept {
  if (closed_) {
    return;
  }
  closed_ = true;
  try {
    AwaitClose(fileSystem_, handle_);
  } catch (const std::exception& e) {
    // The rename still closes the file for readers and for the next start.
    ORVIK_LOG_ERROR(logger_, "Failed to close active audit log file: " << e.what());
  }
  try {
    RenameActiveLogFile(fileSystem_, path_);
    ORVIK_LOG_DEBUG(logger_, "Renamed active log file in destructor: " << path_);
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Failed to rename active audit log file: " << e.what());
  }
}

FileContext ActiveLogFile::GetFileContext() const {
  return FileContext{handle_.linkId, handle_.fileId, handle_.snapshotId};
}

bool ActiveLogFile::Exists() const { return AwaitFileExists(fileSystem_, path_); }
