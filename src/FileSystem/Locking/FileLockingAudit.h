// The file-lock audit: which files and directories of the kelsum are locked
// now, at which type, by which node, on which machine and for which user
// and, on request, at which path and as which kind of entry. Holds and
// changes no lock: the listing comes through the file-locking adapter, the
// holders' names from the telemetry records "MachineName" and "OrvikUser"
// that every node publishes, paths and kinds from the path manager.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "FileSystem/Locking/FileLockingRecords.h"

class FileLockingAdapter;
class FileLockingPaths;

namespace V6 {
struct TelemetryRecord;
}

/// The node that holds a lock.
struct LockHolder {
  NodeId nodeId = 0;
  std::string machineName;
  std::string userName;
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

/// One audited lock.
struct FileLockAuditEntry {
  FileId id;
  KeyRangeLocking::LockType lockType = KeyRangeLocking::LockType::Nil;
  LockHolder holder;
  /// Empty unless resolved.
  std::optional<boost::filesystem::path> path;
  std::optional<FsEntry::Type> type;
};

struct FileLockingAuditResult {
  std::vector<FileLockAuditEntry> parentLocks;
  std::vector<FileLockAuditEntry> fileLocks;
};

/// Served by the file-system actor.
class FileLockingAuditBase {
 public:
  virtual ~FileLockingAuditBase() = default;
  virtual FileLockingAuditResult AuditFileLocks(ListLocksPolicy policy) = 0;
};

/// Made by the file-system actor for one call and dropped after it. Runs on
/// a resumable actor (the file-system actor): it suspends while the listing
/// and the telemetry query are out; elsewhere it throws
/// InternalErrorException. A failure of either fails the audit; a path that
/// cannot be resolved leaves that entry without path and kind.
class FileLockingAudit final : public FileLockingAuditBase {
 public:
  /// Bit 1 of the policy: resolve each entry's path and kind.
  static constexpr ListLocksPolicy kResolvePaths = 2;

  /// `adapter` and `pathManager` are not owned and outlive the audit.
  FileLockingAudit(FileLockingAdapter* adapter, ActorRef telemetryClient, FileLockingPaths* pathManager);
  ~FileLockingAudit() override;

  FileLockingAuditResult AuditFileLocks(ListLocksPolicy policy) override;
  /// True when both were found and written through the pointers.
  bool GetLockedPathAndType(const FileLockEntry& entry, boost::filesystem::path* path, FsEntry::Type* type) const;

  static std::set<NodeId> CollectNodeIds(const FileLocksInfo& info);
  static std::map<NodeId, LockHolder> MakeLockHolders(const std::vector<V6::TelemetryRecord>& records);
  static LockHolder FindLockHolder(const FileLockEntry& entry, const std::map<NodeId, LockHolder>& holders);

 private:
  std::map<NodeId, LockHolder> GetLockHolders(const std::set<NodeId>& nodes);
  FileLockingAuditResult BuildAuditResult(const FileLocksInfo& info, const std::map<NodeId, LockHolder>& holders,
                                          bool resolvePaths) const;
  FileLockAuditEntry MakeEntry(const FileLockEntry& entry, const std::map<NodeId, LockHolder>& holders,
                               bool resolvePaths) const;

  FileLockingAdapter* adapter_;
  ActorRef telemetryClient_;
  FileLockingPaths* pathManager_;
};
