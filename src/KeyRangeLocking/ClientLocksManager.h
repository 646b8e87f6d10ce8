// Every client lock of a kelsum, as the file-locking stored procedures keep
// them inside the metadata store: one per-file lock manager per locked file,
// rebuilt from the persisted client-lock records when the service starts,
// and written back through the store given at initialisation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/FileId/FileId.h"
#include "KeyRangeLocking/ClientLock.h"
#include "KeyRangeLocking/ClientLockIntervalsManager.h"

class TupleKeyStore;

/// Uninitialised (no store, nothing written) until Initialize; from then on
/// bound to its store for life. Store errors pass through to the calling
/// procedure; the per-file managers leave their intervals as the store has
/// them. Reaching a soft limit is reported, never refused.
///
/// Used only from the actor that runs the file-locking stored procedures;
/// takes no locks. A procedure that waits between two calls may see the
/// state changed by others meanwhile.
class ClientLocksManager {
 public:
  using LockType = KeyRangeLocking::LockType;
  using LockedInterval = KeyRangeLocking::LockedInterval;
  using LockedRange = std::pair<LockedInterval, LockType>;

  /// Counts that, reached exactly at the start of a lock request, are
  /// reported once.
  static constexpr uint64_t kLockedFilesSoftLimit = 100000;
  static constexpr uint64_t kLocksPerFileSoftLimit = 50000;

  ClientLocksManager();
  virtual ~ClientLocksManager();

  ClientLocksManager(const ClientLocksManager&) = delete;
  ClientLocksManager& operator=(const ClientLocksManager&) = delete;

  /// Rebuilds the state from `store` (not owned, must outlive the manager)
  /// and binds every change from then on to it. Throws
  /// AssertionFailedException "In-memory state is already available" when
  /// initialised already or holding locks. A damaged record throws
  /// DataCorruptedException "Damaged client lock record" and a failing store
  /// its own error; either way nothing changes and nothing is written.
  void Initialize(TupleKeyStore* store);
  bool IsInitialized() const { return store_ != nullptr; }

  /// Adds every client-lock record of `store` to the state without conflict
  /// checks and without writing anything. All or nothing: every record is
  /// read and checked before the first is added.
  void RebuildFromKeyStore(TupleKeyStore* store);

  /// The file manager's Lock for the node's interval of the lock (type
  /// ConcurrentRead to Exclusive). A refused lock changes no lock (the
  /// file's entry may be left empty until the next unlock reaches it).
  ClientLockIntervalsManager::AcquireLockResult Lock(NodeId node, const ClientLock& lock, LockType type,
                                                     uint64_t lockTime);
  /// Removes the node's lock with exactly these keys at whatever level.
  void Unlock(NodeId node, const ClientLock& lock);
  /// Removes every lock of the node; returns the files it lost a lock on,
  /// ascending. Entries left without locks go, also ones left empty before.
  std::vector<FileId> Unlock(NodeId node);

  /// The highest level at which the node holds exactly this lock.
  std::optional<LockType> GetLockType(NodeId node, const ClientLock& lock) const;
  /// Whether the file has an entry.
  bool HasLocks(const FileId& file) const;
  /// Every held interval with its type; files in no particular order, types
  /// ascending within a file.
  std::vector<LockedRange> ListLocks() const;
  /// Files with an entry, then the lock counts over all files in the order
  /// Exclusive, ConcurrentRead, ConcurrentWrite, ProtectedRead,
  /// ProtectedWrite.
  std::array<uint64_t, 7> GetStatistics() const;
  /// The prefix, " ClientLocksManager state{", each file's state (its id and
  /// ":" as prefix) followed by "| ", then "}".
  std::string GetLockingStateDescription(const std::string& prefix) const;

 protected:
  /// Default: one line at fatal level on the root logger.
  virtual void ReportSoftLimitExceeded(const std::string& message);

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const { return id.ToInode(); }
  };
  using FileManagers = std::unordered_map<FileId, std::unique_ptr<ClientLockIntervalsManager>, FileIdHash>;

  ClientLockIntervalsManager& GetOrCreateFileManager(const FileId& file);
  static LockedInterval MakeInterval(const ClientLock& lock, NodeId node, uint64_t lockTime);
  void SetStore(TupleKeyStore* store);

  TupleKeyStore* store_ = nullptr;  // not owned
  FileManagers fileManagers_;
};
