// The critical start-up marker of a kelsum's local directory, as the start-up
// guard keeps it: a start writes a record before its critical steps and
// removes it after them, a critical failure overwrites it with a more
// specific record, and the next start reads it back and either refuses to
// link or resets the local state (RecycleFS). A failure record's details end
// with the time of the failure and the records that describe the client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Common/Kelsum/KelsumVersion.h"
#include "Telemetry/V6/TelemetryRecords.h"

class KelsumStartupError;

/// Records a critical failure in the marker and throws its exception; never
/// returns normally.
using StartupErrorHandler = std::function<void(const std::string&)>;

/// The guard of one kelsum's local directory, and static operations on it,
/// called by the kelsum client's set-up thread; they take no lock, one start
/// runs at a time. Error handlers are copies that refer to no guard: they
/// stay valid after it is gone and run on whichever thread finds a failure.
class KelsumStartupGuard {
 public:
  /// How the check at link time treats a marker left by an earlier start.
  enum class StartupMode { None, ResetLocalFs, SyncStaleMetadata, ResetCacheLocation };
  enum class CheckResult { Proceed, Refuse, StateReset, ResetUnneeded };

  /// `telemetryRecords` describe the client; every failure record written
  /// by a handler carries them.
  explicit KelsumStartupGuard(boost::filesystem::path kelsumDir, V6::TelemetryRecords telemetryRecords = {});
  virtual ~KelsumStartupGuard();
  KelsumStartupGuard(const KelsumStartupGuard&) = delete;
  KelsumStartupGuard& operator=(const KelsumStartupGuard&) = delete;

  /// The kelsum client's default factory of its guard.
  static std::unique_ptr<KelsumStartupGuard> Create(const boost::filesystem::path& kelsumDir,
                                                    const V6::TelemetryRecords& telemetryRecords);

  /// The check before the metadata services start. Without a marker:
  /// Proceed (ResetUnneeded for ResetLocalFs; SyncStaleMetadata sets the
  /// stale-metadata flag). With one, its record becomes the current record
  /// and: None refuses; ResetLocalFs archives the local state (RecycleFS)
  /// and answers StateReset; SyncStaleMetadata removes a stale-metadata
  /// marker and proceeds, and refuses any other; ResetCacheLocation proceeds
  /// with the marker kept. Clears the three flags first.
  CheckResult CheckPreviousStartup(StartupMode mode);
  /// Throws the current record's exception (after a refusing check).
  [[noreturn]] void RaiseStartupError() const;
  /// Whether the check archived the local state; `details`, when given,
  /// first receives the current record's details.
  bool IsLocalStateReset(std::string* details = nullptr) const;
  bool IsStaleMetadataSyncRequested() const { return staleMetadataSyncRequested_; }
  bool IsCacheResetRequested() const { return cacheResetRequested_; }

  /// Runs `step` between BeginCriticalPath and EndCriticalPath. A
  /// CriticalKelsumStartupException (or one derived from it) leaves with
  /// the marker kept, as an error handler may have rewritten it; any other
  /// exception ends the path first.
  void RunCriticalPath(const std::function<void()>& step, const std::string& reason, KeyStackVersion version);

  /// Handlers that write a KelsumStartupCorruption, KelsumStartupStaleMetadata,
  /// KelsumEpochFailure or KelsumUnresolvableConflictFailure record into the
  /// marker (with the version) and raise its exception. The record's details
  /// are the message followed by "; <name>: <value>" for "LocalTime",
  /// "UTCTime" (the time of the call) and each of the guard's telemetry
  /// records, in the records' iteration order.
  /// Outside a critical path (no marker yet) they also request the end of
  /// the process, once per process however many fire.
  StartupErrorHandler GetCorruptionErrorHandler(KeyStackVersion version) const;
  StartupErrorHandler GetStaleMetadataErrorHandler(KeyStackVersion version) const;
  StartupErrorHandler GetEpochFailureErrorHandler(KeyStackVersion version) const;
  virtual StartupErrorHandler GetUnresolvableConflictFailureErrorHandler(KeyStackVersion version) const;

  const boost::filesystem::path& GetPath() const { return path_; }

  /// Writes a KelsumStartupUnexpectedError record "Critical section started:
  /// <reason>". Throws AssertionFailedException "A critical section is
  /// already started!" when a marker exists (which stays as it is), and
  /// what CreateMarker throws.
  static void BeginCriticalPath(const boost::filesystem::path& kelsumDir, const std::string& reason,
                                KeyStackVersion keyStackVersion);
  /// Removes the marker (RemoveMarker). Throws AssertionFailedException
  /// "Cannot end critical section - such was never started!" without one.
  static void EndCriticalPath(const boost::filesystem::path& kelsumDir);

  /// Whether `kelsumDir` holds a marker.
  static bool MarkerExists(const boost::filesystem::path& kelsumDir);
  /// Renames the marker to a numbered name beside it, then deletes that
  /// file; only a failed rename throws (IoException "Could not remove the
  /// critical start-up marker: <reason>" with its path), as the marker is
  /// then still in place. A numbered file left behind is not a marker.
  static void RemoveMarker(const boost::filesystem::path& kelsumDir);

  /// Appends "; KeyStackVersion: <n>" to the record's details and replaces
  /// the marker's content by the record's text (a new file, synced, renamed
  /// over the old one). A full disk or a read-only directory throws
  /// IoException "Could not write the critical start-up marker: <reason>"
  /// with the marker's path, and leaves any earlier marker and the record's
  /// details as they were. `fatal` logs the record at the fatal level (a
  /// failure outside a critical path) instead of the debug level.
  static void CreateMarker(bool fatal, const boost::filesystem::path& kelsumDir, KelsumStartupError& record,
                           KeyStackVersion keyStackVersion);
  /// The record the marker holds (KelsumStartupError::FromJson of its whole
  /// content: a damaged text gives a KelsumStartupUnexpectedError that keeps
  /// it), or a KelsumStartupUnexpectedError with empty details without a
  /// marker. Throws IoException "Could not read the critical start-up
  /// marker: <reason>" with its path when it cannot be read.
  static std::unique_ptr<KelsumStartupError> ReadMarker(const boost::filesystem::path& kelsumDir);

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

 private:
  boost::filesystem::path path_;
  V6::TelemetryRecords telemetryRecords_;
  std::unique_ptr<KelsumStartupError> error_;
  bool staleMetadataSyncRequested_ = false;
  bool localStateReset_ = false;
  bool cacheResetRequested_ = false;
};
