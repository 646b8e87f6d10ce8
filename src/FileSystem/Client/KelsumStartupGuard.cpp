#include "FileSystem/Client/KelsumStartupGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Time/Utils/LocalTime.h"
#include "Common/Tuple/ConstTuple.h"
#include "FileSystem/Client/KelsumEpochFailure.h"
#include "FileSystem/Client/KelsumStartupCorruption.h"
#include "FileSystem/Client/KelsumStartupError.h"
#include "Platform/Platform.h"
#include "Platform/Termination.h"
#include "Platform/Unix/FileReplace.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* kArchiveFailure = "Error while archiving inconsistent file index.";
constexpr const char* kCriticalSectionStarted = "Critical section started: ";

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
  KelsumStartupUnexpectedError record(kCriticalSectionStarted + reason);
  CreateMarker(false, kelsumDir, record, keyStackVersion);
}

void KelsumStartupGuard::EndCriticalPath(const fs::path& kelsumDir) {
  ORVIK_LOG_TRACE(LoggingSystem::Instance(), "Exiting critical startup path...");
  if (!MarkerExists(kelsumDir)) {
    ORVIK_THROW(AssertionFailedException("Cannot end critical section - such was never started!"));
  }
  RemoveMarker(kelsumDir);
}

bool KelsumStartupGuard::MarkerExists(const fs::path& kelsumDir) { return fs::exists(MarkerPath(kelsumDir)); }

void KelsumStartupGuard::RemoveMarker(const fs::path& kelsumDir) {
  const fs::path marker = MarkerPath(kelsumDir);
  // Renamed first: once the name is gone the marker is gone, whatever the
  // deletion of the file then meets.
  const fs::path removed = kelsumDir / (std::to_string(std::rand()) + KelsumStartupError::kMarkerFileName);
  if (::rename(marker.c_str(), removed.c_str()) != 0) {
    ORVIK_THROW(IoException("Could not remove the critical start-up marker: " + std::string(std::strerror(errno))),
                marker);
  }
  boost::system::error_code error;
  if (!fs::remove(removed, error) && error) {
    ORVIK_LOG_DEBUG(LoggingSystem::Instance(),
                    "Could not delete the removed start-up marker " << removed.string() << ": " << error.message());
  }
}

void KelsumStartupGuard::CreateMarker(bool fatal, const fs::path& kelsumDir, KelsumStartupError& record,
                                      KeyStackVersion keyStackVersion) {
  const Logger& log = LoggingSystem::Instance();
  if (fatal) {
    ORVIK_LOG_FATAL(log,
                    "Creating critical path marker at '" << kelsumDir.string() << "'. Reason: " << record.ToJson());
  } else {
    ORVIK_LOG_DEBUG(log,
                    "Creating critical path marker at '" << kelsumDir.string() << "'. Reason: " << record.ToJson());
  }
  // SetDetails swaps: `details` holds the earlier details afterwards.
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

std::unique_ptr<KelsumStartupError> KelsumStartupGuard::ReadMarker(const fs::path& kelsumDir) {
  const fs::path marker = MarkerPath(kelsumDir);
  const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    return std::make_unique<KelsumStartupUnexpectedError>("");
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

namespace {

// A handler of one record kind: the record of the message goes into the
// marker, then its exception is thrown. It copies what it needs and never
// refers to the guard.
template <typename Record>
StartupErrorHandler MakeHandler(const fs::path& kelsumDir, const V6::TelemetryRecords& telemetry,
                                KeyStackVersion version) {
  return [kelsumDir, telemetry, version](const std::string& message) {
    // The times are those of this call; the records are a copy of the
    // handler's own, so handlers copied into several threads share nothing.
    V6::TelemetryRecords records = telemetry;
    records.Add("LocalTime", FormatCurrentTime(TimeZoneMode::Local));
    records.Add("UTCTime", FormatCurrentTime(TimeZoneMode::Utc));
    std::ostringstream description;
    description << message;
    for (const auto& [name, value] : records.GetRecords()) {
      description << "; " << name << ": " << value;
    }
    Record record(description.str());
    // Without a marker no start-up is under way that the failure could
    // stop: the process ends, and the record refuses the next link.
    const bool outsideCriticalPath = !KelsumStartupGuard::MarkerExists(kelsumDir);
    KelsumStartupGuard::CreateMarker(outsideCriticalPath, kelsumDir, record, version);
    if (outsideCriticalPath) {
      RequestTermination("");
    }
    record.RaiseException();
  };
}

// Whether the marker still holds the record that began the critical path,
// which no handler has replaced by a failure record.
bool MarkerOnlyBegun(const fs::path& kelsumDir) {
  if (!KelsumStartupGuard::MarkerExists(kelsumDir)) {
    return false;
  }
  const std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(kelsumDir);
  return dynamic_cast<const KelsumStartupUnexpectedError*>(record.get()) != nullptr &&
         record->GetDetails().rfind(kCriticalSectionStarted, 0) == 0;
}

}  // namespace

KelsumStartupGuard::KelsumStartupGuard(fs::path kelsumDir, V6::TelemetryRecords telemetryRecords)
    : path_(std::move(kelsumDir)),
      telemetryRecords_(std::move(telemetryRecords)),
      error_(std::make_unique<KelsumStartupUnexpectedError>("")) {}

std::unique_ptr<KelsumStartupGuard> KelsumStartupGuard::Create(const fs::path& kelsumDir,
                                                               const V6::TelemetryRecords& telemetryRecords) {
  return std::make_unique<KelsumStartupGuard>(kelsumDir, telemetryRecords);
}

KelsumStartupGuard::~KelsumStartupGuard() = default;

KelsumStartupGuard::CheckResult KelsumStartupGuard::CheckPreviousStartup(StartupMode mode) {
  staleMetadataSyncRequested_ = false;
  localStateReset_ = false;
  cacheResetRequested_ = false;
  const Logger& log = LoggingSystem::Instance();
  const bool marker = MarkerExists(path_);
  error_ = marker || mode == StartupMode::ResetCacheLocation ? ReadMarker(path_)
                                                             : std::make_unique<KelsumStartupUnexpectedError>("");
  if (mode == StartupMode::ResetCacheLocation) {
    cacheResetRequested_ = true;
    return CheckResult::Proceed;
  }
  if (!marker) {
    switch (mode) {
      case StartupMode::ResetLocalFs:
        ORVIK_LOG_INFO(log, "Allow reset local kelsum state. Kelsum state reset unneeded.");
        return CheckResult::ResetUnneeded;
      case StartupMode::SyncStaleMetadata:
        staleMetadataSyncRequested_ = true;
        ORVIK_LOG_WARNING(log,
                          "The kelsum has no stale metadata, but flag for stale metadata synchronization "
                          "is passed.");
        return CheckResult::Proceed;
      default:
        return CheckResult::Proceed;
    }
  }
  switch (mode) {
    case StartupMode::ResetLocalFs:
      ORVIK_LOG_INFO(log, "Allow reset local kelsum state. Resetting kelsum state.");
      RecycleFS(*error_, path_);
      localStateReset_ = true;
      return CheckResult::StateReset;
    case StartupMode::SyncStaleMetadata:
      if (dynamic_cast<const KelsumStartupStaleMetadata*>(error_.get()) != nullptr) {
        RemoveMarker(path_);
        staleMetadataSyncRequested_ = true;
        return CheckResult::Proceed;
      }
      return CheckResult::Refuse;
    default:
      ORVIK_LOG_FATAL(log,
                      "Cannot link client - previous startup failed with a critical error: " << error_->ToJson());
      return CheckResult::Refuse;
  }
}

void KelsumStartupGuard::RaiseStartupError() const {
  error_->RaiseException();
  // Every record's RaiseException throws; the compiler cannot see it
  // through the virtual call.
  std::abort();
}

bool KelsumStartupGuard::IsLocalStateReset(std::string* details) const {
  if (details != nullptr) {
    *details = error_->GetDetails();
  }
  return localStateReset_;
}

void KelsumStartupGuard::RunCriticalPath(const std::function<void()>& step, const std::string& reason,
                                         KeyStackVersion version) {
  BeginCriticalPath(path_, reason, version);
  try {
    step();
  } catch (const CriticalKelsumStartupException&) {
    throw;
  } catch (...) {
    // A handler whose record raises an exception of another family (a
    // conflict, an epoch failure) has replaced the marker's record: it must
    // stay for the next link as every failure record does.
    if (MarkerOnlyBegun(path_)) {
      EndCriticalPath(path_);
    }
    throw;
  }
  // A step that ends well can still find its record replaced: by a handler
  // whose exception the step met and dealt with, or by a finding of another
  // thread meanwhile. That record must stay for the next link.
  if (MarkerOnlyBegun(path_)) {
    EndCriticalPath(path_);
  }
}

StartupErrorHandler KelsumStartupGuard::GetCorruptionErrorHandler(KeyStackVersion version) const {
  return MakeHandler<KelsumStartupCorruption>(path_, telemetryRecords_, version);
}

StartupErrorHandler KelsumStartupGuard::GetStaleMetadataErrorHandler(KeyStackVersion version) const {
  return MakeHandler<KelsumStartupStaleMetadata>(path_, telemetryRecords_, version);
}

StartupErrorHandler KelsumStartupGuard::GetEpochFailureErrorHandler(KeyStackVersion version) const {
  return MakeHandler<KelsumEpochFailure>(path_, telemetryRecords_, version);
}

StartupErrorHandler KelsumStartupGuard::GetUnresolvableConflictFailureErrorHandler(KeyStackVersion version) const {
  return MakeHandler<KelsumUnresolvableConflictFailure>(path_, telemetryRecords_, version);
}
