#include "FileSystem/Client/KelsumStartupGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/filesystem/operations.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "FileSystem/Client/KelsumStartupCorruption.h"
#include "FileSystem/Client/KelsumStartupError.h"
#include "Platform/Platform.h"
#include "Platform/Unix/FileReplace.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* kArchiveFailure = "Error while archiving inconsistent file index.";

}  // namespace

fs::path KelsumStartupGuard::MarkerPath(const fs::path& kelsumDir) {
  return kelsumDir / KelsumStartupError::kMarkerFileName;
}

fs::path KelsumStartupGuard::ArchivePath(const fs::path& kelsumDir) {
  // A trailing separator would make the sibling a child.
  return fs::path(Platform::StripTrailingSeparators(kelsumDir.string()) + "_archived");
}

void KelsumStartupGuard::BeginCriticalPath(const fs::path& kelsumDir, const std::string& reason,
                                           KeyStackVersion keyStackVersion) {
  ORVIK_LOG_TRACE(LoggingSystem::Instance(), "Entering critical startup path...");
  if (fs::exists(MarkerPath(kelsumDir))) {
    ORVIK_THROW(AssertionFailedException("A critical section is already started!"));
  }
  KelsumStartupUnexpectedError record("Critical section started: " + reason);
  WriteRecord(kelsumDir, record, keyStackVersion);
}

void KelsumStartupGuard::EndCriticalPath(const fs::path& kelsumDir) {
  ORVIK_LOG_TRACE(LoggingSystem::Instance(), "Exiting critical startup path...");
  const fs::path marker = MarkerPath(kelsumDir);
  boost::system::error_code error;
  if (!fs::remove(marker, error)) {
    if (error) {
      ORVIK_THROW(IoException("Could not remove the critical start-up marker: " + error.message()), marker);
    }
    ORVIK_THROW(AssertionFailedException("Cannot end critical section - such was never started!"));
  }
}

void KelsumStartupGuard::WriteRecord(const fs::path& kelsumDir, KelsumStartupError& record,
                                     KeyStackVersion keyStackVersion) {
  ORVIK_LOG_DEBUG(LoggingSystem::Instance(),
                  "Creating critical path marker at '" << kelsumDir.string() << "'. Reason: " << record.ToJson());
  std::string details = record.GetDetails() + "; KeyStackVersion: " + std::to_string(keyStackVersion);
  record.SetDetails(details);
  const fs::path marker = MarkerPath(kelsumDir);
  const FileReplaceResult written = ReplaceFileContents(marker, record.ToJson());
  if (!written) {
    // The record keeps the details it came with, as the marker does.
    record.SetDetails(details);
    ORVIK_THROW(
        IoException("Could not write the critical start-up marker: " + std::string(std::strerror(written.error))),
        marker);
  }
}

std::unique_ptr<KelsumStartupError> KelsumStartupGuard::ReadRecord(const fs::path& kelsumDir) {
  const fs::path marker = MarkerPath(kelsumDir);
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    return nullptr;
  }
  std::string text;
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof(chunk));
      if (got > 0) {
        text.append(chunk, static_cast<size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    ::close(fd);
  }
  if (error != 0) {
    ORVIK_THROW(IoException("Could not read the critical start-up marker: " + std::string(std::strerror(error))),
                marker);
  }
  return KelsumStartupError::FromJson(text);
}

void KelsumStartupGuard::RecycleFS(const KelsumStartupError& record, const fs::path& kelsumDir) {
  const Logger& log = LoggingSystem::Instance();
  ORVIK_LOG_WARNING(log, "Local (unflushed) kelsum data will be reset due to corruption: " << record.GetDetails());
  const fs::path archiveDir = ArchivePath(kelsumDir);
  ORVIK_LOG_WARNING(log,
                    "Moving corrupted kelsum data from " << kelsumDir.string() << " to " << archiveDir.string());
  try {
    record.ArchiveLocalState(kelsumDir, archiveDir);
  } catch (...) {
    const std::string reason = CurrentExceptionToString("", ExceptionDetails::Level::Detailed);
    ORVIK_LOG_ERROR(log, "Error while archiving inconsistent file index: " << reason);
    // A half-done archive must not pass for a reset: the start would go on
    // without the node's files.
    ORVIK_THROW(InitException(kArchiveFailure), reason);
  }
  if (!fs::exists(kelsumDir) || !fs::exists(archiveDir)) {
    ORVIK_THROW(InitException(kArchiveFailure));
  }
}
