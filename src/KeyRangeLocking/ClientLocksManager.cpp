#include "KeyRangeLocking/ClientLocksManager.h"

#include <algorithm>
#include <sstream>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "KeyStore/Common/TupleKeyStore.h"

namespace {

const Logger& Root() { return LoggingSystem::Instance(); }

}  // namespace

ClientLocksManager::ClientLocksManager() = default;
ClientLocksManager::~ClientLocksManager() = default;

void ClientLocksManager::Initialize(TupleKeyStore* store) {
  if (!fileManagers_.empty() || store_ != nullptr) {
    ORVIK_THROW(AssertionFailedException("In-memory state is already available"));
  }
  RebuildFromKeyStore(store);
  SetStore(store);
  ORVIK_LOG_DEBUG(Root(), "ClientLocksManager initialized");
}

void ClientLocksManager::RebuildFromKeyStore(TupleKeyStore* store) {
  ORVIK_PROFILE_FUNCTION();
  const MutableBufferPair range = GetClientLockRecordsRange();
  std::vector<ClientLockRecord> records;
  for (auto it = store->GetIterator(
           KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
       it->IsValid(); it->MoveNext()) {
    records.push_back(DeserializeClientLockRecord(it->GetKey(), it->GetValue()));
  }
  // Every record is read and checked: only now does the state change.
  for (const ClientLockRecord& record : records) {
    GetOrCreateFileManager(record.lock.fileId)
        .RestoreInterval(MakeInterval(record.lock, record.owner, record.lockTime), record.lockType);
  }
}

ClientLockIntervalsManager::AcquireLockResult ClientLocksManager::Lock(NodeId node, const ClientLock& lock,
                                                                       LockType type, uint64_t lockTime) {
  if (fileManagers_.size() == kLockedFilesSoftLimit) {
    ReportSoftLimitExceeded("Exceeding the soft limit of locked files");
  }
  const LockedInterval interval = MakeInterval(lock, node, lockTime);
  ClientLockIntervalsManager& manager = GetOrCreateFileManager(lock.fileId);
  if (manager.GetTotalLockCount() == kLocksPerFileSoftLimit) {
    ReportSoftLimitExceeded("Exceeding the soft limit of locks per file");
  }
  return manager.Lock(interval, type);
}

void ClientLocksManager::Unlock(NodeId node, const ClientLock& lock) {
  const auto it = fileManagers_.find(lock.fileId);
  if (it == fileManagers_.end()) {
    return;
  }
  it->second->UnlockInterval(MakeInterval(lock, node, 0));
  if (!it->second->HasLocks()) {
    fileManagers_.erase(it);
  }
}

std::vector<FileId> ClientLocksManager::Unlock(NodeId node) {
  const bool trace = Root().IsEnabled(LogLevel::kTrace);
  if (trace) {
    ORVIK_LOG_TRACE(Root(), "Unlock called for nodeId " << node);
    ORVIK_LOG_TRACE(Root(), GetLockingStateDescription("Before operation"));
  }
  const ScopedAction after([this, trace] {
    if (trace) {
      ORVIK_LOG_TRACE(Root(), GetLockingStateDescription("After operation"));
    }
  });
  std::vector<FileId> files;
  for (auto it = fileManagers_.begin(); it != fileManagers_.end();) {
    if (it->second->Unlock(node) > 0) {
      files.push_back(it->first);
    }
    if (it->second->HasLocks()) {
      ++it;
    } else {
      it = fileManagers_.erase(it);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<KeyRangeLocking::LockType> ClientLocksManager::GetLockType(NodeId node, const ClientLock& lock) const {
  const auto it = fileManagers_.find(lock.fileId);
  if (it == fileManagers_.end()) {
    return std::nullopt;
  }
  return it->second->GetLockTypeForInterval(MakeInterval(lock, node, 0));
}

bool ClientLocksManager::HasLocks(const FileId& file) const { return fileManagers_.contains(file); }

std::vector<ClientLocksManager::LockedRange> ClientLocksManager::ListLocks() const {
  std::vector<LockedRange> locks;
  locks.reserve(fileManagers_.size());
  for (const auto& [file, manager] : fileManagers_) {
    std::vector<LockedRange> ranges = manager->ListLockedRanges();
    std::move(ranges.begin(), ranges.end(), std::back_inserter(locks));
  }
  return locks;
}

std::array<uint64_t, 7> ClientLocksManager::GetStatistics() const {
  std::array<uint64_t, 7> statistics{};
  statistics[0] = fileManagers_.size();
  for (const auto& [file, manager] : fileManagers_) {
    const std::array<uint64_t, 5> counts = manager->GetLockCounts();
    for (size_t i = 0; i < counts.size(); ++i) {
      statistics[i + 1] += counts[i];
    }
  }
  return statistics;
}

std::string ClientLocksManager::GetLockingStateDescription(const std::string& prefix) const {
  std::ostringstream text;
  text << prefix << " ClientLocksManager state{";
  for (const auto& [file, manager] : fileManagers_) {
    text << manager->GetLockingStateDescription(file.ToString() + ":") << "| ";
  }
  text << "}";
  return text.str();
}

void ClientLocksManager::ReportSoftLimitExceeded(const std::string& message) { ORVIK_LOG_FATAL(Root(), message); }

ClientLockIntervalsManager& ClientLocksManager::GetOrCreateFileManager(const FileId& file) {
  std::unique_ptr<ClientLockIntervalsManager>& manager = fileManagers_[file];
  if (!manager) {
    manager = std::make_unique<ClientLockIntervalsManager>(store_);
  }
  return *manager;
}

KeyRangeLocking::LockedInterval ClientLocksManager::MakeInterval(const ClientLock& lock, NodeId node,
                                                                 uint64_t lockTime) {
  const MutableBufferPair keys = MakeIntervalKeys(lock);
  return LockedInterval(KeyRangeLocking::LockOwner::ForNode(node), ConstTuple(keys.first), ConstTuple(keys.second),
                        lockTime);
}

void ClientLocksManager::SetStore(TupleKeyStore* store) {
  for (auto& [file, manager] : fileManagers_) {
    manager->SetStore(store);
  }
  store_ = store;
}
