// The critical start-up marker of a kelsum's local directory, as the start-up
// guard keeps it: a start writes a record before its critical steps and
// removes it after them, a critical failure overwrites it with a more
// specific record, and the next start reads it back and either refuses to
// link or resets the local state (RecycleFS).
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Common/Kelsum/KelsumVersion.h"

class KelsumStartupError;

/// Static operations on one kelsum's local directory, called by the kelsum
/// client's set-up thread; they take no lock, one start runs at a time.
class KelsumStartupGuard {
 public:
  /// Writes a KelsumStartupUnexpectedError record "Critical section started:
  /// <reason>". Throws AssertionFailedException "A critical section is
  /// already started!" when a marker exists (which stays as it is), and
  /// what WriteRecord throws.
  static void BeginCriticalPath(const boost::filesystem::path& kelsumDir, const std::string& reason,
                                KeyStackVersion keyStackVersion);
  /// Removes the marker. Throws AssertionFailedException "Cannot end critical
  /// section - such was never started!" without one, IoException when it
  /// cannot be removed.
  static void EndCriticalPath(const boost::filesystem::path& kelsumDir);

  /// Appends "; KeyStackVersion: <n>" to the record's details and replaces
  /// the marker's content by the record's text (a new file, synced, renamed
  /// over the old one). A full disk or a read-only directory throws
  /// IoException "Could not write the critical start-up marker: <reason>"
  /// with the marker's path, and leaves any earlier marker and the record's
  /// details as they were.
  static void WriteRecord(const boost::filesystem::path& kelsumDir, KelsumStartupError& record,
                          KeyStackVersion keyStackVersion);
  /// The record the marker holds (KelsumStartupError::FromJson of its whole
  /// content: a damaged text gives a KelsumStartupUnexpectedError that keeps
  /// it), or null without a marker. Throws IoException "Could not read the
  /// critical start-up marker: <reason>" with its path when it cannot be
  /// read.
  static std::unique_ptr<KelsumStartupError> ReadRecord(const boost::filesystem::path& kelsumDir);

  /// Resets the local state after `record`: archives `kelsumDir` into its
  /// sibling named after it with "_archived" appended
  /// (KelsumStartupError::ArchiveLocalState). Throws InitException "Error
  /// while archiving inconsistent file index." when the archiving failed
  /// (with its reason as the additional argument; the local directory is
  /// then as it was) or left either directory missing.
  static void RecycleFS(const KelsumStartupError& record, const boost::filesystem::path& kelsumDir);

  /// The marker file of `kelsumDir`.
  static boost::filesystem::path MarkerPath(const boost::filesystem::path& kelsumDir);
  /// The archive directory of `kelsumDir`.
  static boost::filesystem::path ArchivePath(const boost::filesystem::path& kelsumDir);
};
