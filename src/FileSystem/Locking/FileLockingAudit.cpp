/*
 * Joins the lock listing with telemetry records that name the machine and user of each owning
 * node. The node ids are collected from the listing first, so that one query serves them all, and
 * the holders found are then looked up lock by lock. Paths and kinds come last, one entry at a
 * time and only on request. The listing is taken before the other lookups, so a lock or its file
 * may be gone by the time it is described.
 */
#include "FileSystem/Locking/FileLockingAudit.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/LoggingSystem.h"
#include "FileSystem/Locking/FileLockingAdapter.h"
#include "FileSystem/Locking/FileLockingPaths.h"
#include "Telemetry/V6/TelemetryClientBase.h"

namespace {

// These names serve both as query keys and to sort the answers in MakeLockHolders, so the two uses
// must stay the same.
constexpr char kMachineName[] = "MachineName";
constexpr char kOrvikUser[] = "OrvikUser";
constexpr char kUnknown[] = "UNKNOWN";

}  // namespace

FileLockingAudit::FileLockingAudit(FileLockingAdapter* adapter, ActorRef telemetryClient,
                                   FileLockingPaths* pathManager)
    : adapter_(adapter), telemetryClient_(std::move(telemetryClient)), pathManager_(pathManager) {}

FileLockingAudit::~FileLockingAudit() = default;

FileLockingAuditResult FileLockingAudit::AuditFileLocks(ListLocksPolicy policy) {
  const FileLocksInfo info = adapter_->ListLocks(policy);
  const std::map<NodeId, LockHolder> holders = GetLockHolders(CollectNodeIds(info));
  // The whole policy goes to the adapter, while only bit 1 matters here: 3 & 2 is 2 and resolves
  // paths, 1 & 2 is 0 and does not.
  return BuildAuditResult(info, holders, (policy & kResolvePaths) != 0);
}

// The set keeps one id per node however many locks it owns, which keeps the telemetry query small.
std::set<NodeId> FileLockingAudit::CollectNodeIds(const FileLocksInfo& info) {
  std::set<NodeId> nodes;
  for (const FileLockEntry& entry : info.parentLocks) {
    nodes.insert(entry.owner.nodeId);
  }
  for (const FileLockEntry& entry : info.fileLocks) {
    nodes.insert(entry.owner.nodeId);
  }
  return nodes;
}

std::map<NodeId, LockHolder> FileLockingAudit::GetLockHolders(const std::set<NodeId>& nodes) {
  std::vector<V6::TelemetryKey> keys;
  keys.reserve(nodes.size() * 2);
  for (NodeId node : nodes) {
    keys.push_back(V6::TelemetryKey{kOrvikUser, node});
    keys.push_back(V6::TelemetryKey{kMachineName, node});
  }
  // Sent even with no keys: one query per audit, whatever it holds.
  ResumableActor& current = *CurrentActor();
  const std::vector<V6::TelemetryRecord> records = AwaitCall(current, current.GetCurrentPriority(), telemetryClient_,
                                                             &V6::TelemetryClientBase::GetRecords, std::move(keys));
  return MakeLockHolders(records);
}

// Records may come in any order, since the first one of either name creates the node's holder. A
// node with just one of the two records keeps the other name empty; a node with neither gets no
// entry.
std::map<NodeId, LockHolder> FileLockingAudit::MakeLockHolders(const std::vector<V6::TelemetryRecord>& records) {
  std::map<NodeId, LockHolder> holders;
  for (const V6::TelemetryRecord& record : records) {
    if (record.name == kMachineName) {
      holders[record.node].machineName = ConstTuple(record.value.GetRange()).Get(0).TextAsString();
    } else if (record.name == kOrvikUser) {
      holders[record.node].userName = ConstTuple(record.value.GetRange()).Get(0).TextAsString();
    }
  }
  // Holders created through operator[] start with node id 0, so the id is copied from the map key.
  for (auto& [node, holder] : holders) {
    holder.nodeId = node;
  }
  return holders;
}

LockHolder FileLockingAudit::FindLockHolder(const FileLockEntry& entry,
                                            const std::map<NodeId, LockHolder>& holders) {
  const auto found = holders.find(entry.owner.nodeId);
  if (found == holders.end()) {
    // Reached only for a node without any usable record, so the audit still lists its lock.
    return LockHolder{entry.owner.nodeId, kUnknown, kUnknown};
  }
  return found->second;
}

FileLockAuditEntry FileLockingAudit::MakeEntry(const FileLockEntry& entry,
                                               const std::map<NodeId, LockHolder>& holders,
                                               bool resolvePaths) const {
  FileLockAuditEntry audited{entry.fileId, entry.lockType, FindLockHolder(entry, holders), std::nullopt,
                             std::nullopt};
  if (resolvePaths) {
    boost::filesystem::path path;
    FsEntry::Type type = FsEntry::Type::File;
    // Locals take the results first, so that an entry gets path and kind together or neither.
    if (GetLockedPathAndType(entry, &path, &type)) {
      audited.path = std::move(path);
      audited.type = type;
    }
  }
  return audited;
}

FileLockingAuditResult FileLockingAudit::BuildAuditResult(const FileLocksInfo& info,
                                                          const std::map<NodeId, LockHolder>& holders,
                                                          bool resolvePaths) const {
  FileLockingAuditResult result;
  for (const FileLockEntry& entry : info.parentLocks) {
    result.parentLocks.push_back(MakeEntry(entry, holders, resolvePaths));
  }
  for (const FileLockEntry& entry : info.fileLocks) {
    // Without resolved paths the kind is empty and never equals Dir, so a directory's lock then
    // stays among the file locks. FileLockingClient::ListLocks fills only fileLocks, which makes
    // this the way its directory locks reach parentLocks.
    FileLockAuditEntry audited = MakeEntry(entry, holders, resolvePaths);
    // A file lock that turns out to be on a directory is a parent lock.
    if (audited.type == FsEntry::Type::Dir) {
      result.parentLocks.push_back(std::move(audited));
    } else {
      result.fileLocks.push_back(std::move(audited));
    }
  }
  return result;
}

// The outputs count only when this returns true: if the kind lookup fails, the path has already
// been written.
bool FileLockingAudit::GetLockedPathAndType(const FileLockEntry& entry, boost::filesystem::path* path,
                                            FsEntry::Type* type) const {
  bool ok = true;
  ExecuteGuarded(
      [&] {
        *path = pathManager_->GetEntryFullPath(entry.fileId);
        *type = pathManager_->GetEntryType(entry.fileId);
      },
      [&](const std::string& message) {
        ok = false;
        ORVIK_LOG_DEBUG(LoggingSystem::Instance(),
                        "Error resolving locked entry path " << message << ", fileId: " << entry.fileId);
      },
      ExceptionDetails::Level::Detailed);
  return ok;
}
