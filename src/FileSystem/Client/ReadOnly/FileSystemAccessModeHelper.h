// Switching a linked kelsum between read-write and read-only by turning the
// writing of file data to the backend on and off. A new mode takes full
// effect only in the next process, which reads the setting again: a change
// is carried out as far as it can be and then the process is asked to end.
#pragma once

#include <functional>

#include "ConfigManager/FileSystemAccessMode.h"

class Logger;

/// Built once by the file-system actor at its start and used on its turns
/// only. The mode it was built with never changes.
class FileSystemAccessModeHelper {
 public:
  /// What the helper acts through, supplied by the file-system actor.
  struct Interface {
    std::function<void()> enableBackendWrites;
    std::function<void()> disableBackendWrites;
    /// Run right after backend writes were disabled.
    std::function<void()> synchronizeMetadata;
    /// Not owned; outlives the helper (the actor's own logger).
    const Logger* logger = nullptr;

    /// Throws InvalidStateException "The current state is not valid for this
    /// operation." unless the three operations and the logger are present.
    void Validate() const;
  };

  /// Throws what Interface::Validate throws.
  FileSystemAccessModeHelper(FileSystemAccessMode mode, Interface interface);

  /// ReadWrite for ReadWrite and ForceReadWrite, ReadOnly for ReadOnly and
  /// ForceReadOnly; InvalidStateException "Unknown FileSystemAccessMode" for
  /// any other stored value.
  FileSystemAccessMode GetFileSystemAccessMode() const;

  /// Handles a new value of the setting: ignored (with one info line) in the
  /// force modes, nothing when it equals the stored mode, else applied and
  /// followed by a termination request naming the change. An exception of an
  /// operation leaves here, and then no termination is requested.
  void ChangeAccessMode(FileSystemAccessMode requested);

  /// ReadWrite enables, ReadOnly disables backend writes; other values do
  /// nothing.
  void ApplyAccessMode(FileSystemAccessMode mode);
  void EnableBackendWrites();
  /// Disables backend writes, then synchronizes the metadata.
  void DisableBackendWrites();

 private:
  // Set in the constructor, then read-only.
  FileSystemAccessMode mode_;
  Interface interface_;
};
