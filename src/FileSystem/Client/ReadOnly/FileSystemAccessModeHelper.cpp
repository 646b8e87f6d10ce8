/*
 * Reports whether the file system is writable and carries out requests to change that through
 * callbacks given at construction. A change switches backend writes at once and then requests
 * termination of the process. The stored mode is not updated here, so the getter keeps answering
 * the mode the helper was built with.
 */
#include "FileSystem/Client/ReadOnly/FileSystemAccessModeHelper.h"

#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Platform/Termination.h"

void FileSystemAccessModeHelper::Interface::Validate() const {
  if (!enableBackendWrites || !disableBackendWrites || !synchronizeMetadata || logger == nullptr) {
    ORVIK_THROW(InvalidStateException("The current state is not valid for this operation."));
  }
}

FileSystemAccessModeHelper::FileSystemAccessModeHelper(FileSystemAccessMode mode, Interface interface)
    : mode_(mode), interface_(std::move(interface)) {
  // Checks the member, since the parameter has been moved from; the later calls and logger
  // dereferences rely on this and test nothing again.
  interface_.Validate();
}

FileSystemAccessMode FileSystemAccessModeHelper::GetFileSystemAccessMode() const {
  // Forced modes are reported as their plain counterparts, so callers see only two values; a value
  // outside the enumeration falls through to the throw.
  switch (mode_) {
    case FileSystemAccessMode::ReadWrite:
    case FileSystemAccessMode::ForceReadWrite:
      return FileSystemAccessMode::ReadWrite;
    case FileSystemAccessMode::ReadOnly:
    case FileSystemAccessMode::ForceReadOnly:
      return FileSystemAccessMode::ReadOnly;
  }
  ORVIK_THROW(InvalidStateException("Unknown FileSystemAccessMode"));
}

void FileSystemAccessModeHelper::ChangeAccessMode(FileSystemAccessMode requested) {
  const Logger& log = *interface_.logger;
  // A forced mode outranks every request, even one for the same direction, and returns before any
  // callback or termination.
  if (mode_ == FileSystemAccessMode::ForceReadWrite) {
    ORVIK_LOG_INFO(log, "Ignoring access mode change to " << ToString(requested) << " (ForceReadWrite mode)");
    return;
  }
  if (mode_ == FileSystemAccessMode::ForceReadOnly) {
    ORVIK_LOG_INFO(log, "Ignoring access mode change to " << ToString(requested) << " (ForceReadOnly mode)");
    return;
  }
  if (requested == mode_) {
    return;
  }
  const std::string reason = "FileSystemAccessMode change: " + ToString(requested);
  ORVIK_LOG_INFO(log, "Request for " << reason);
  ApplyAccessMode(requested);
  // The actor, the data cache and the metadata side all read the mode when
  // they start, so the new one takes hold in the next process.
  RequestTermination(reason);
}

void FileSystemAccessModeHelper::ApplyAccessMode(FileSystemAccessMode mode) {
  if (mode == FileSystemAccessMode::ReadWrite) {
    EnableBackendWrites();
  } else if (mode == FileSystemAccessMode::ReadOnly) {
    DisableBackendWrites();
  }
}

void FileSystemAccessModeHelper::EnableBackendWrites() {
  interface_.enableBackendWrites();
  ORVIK_LOG_INFO(*interface_.logger, "Enabled backend writes");
}

void FileSystemAccessModeHelper::DisableBackendWrites() {
  interface_.disableBackendWrites();
  // Runs after writes are disabled; in the reverse order, a backend write could still follow the
  // synchronization.
  interface_.synchronizeMetadata();
  ORVIK_LOG_INFO(*interface_.logger, "Disabled backend writes; metadata synchronized");
}
