// The server side of file locking: stored procedures of the metadata store
// that grant, queue, release, demote, renew and list the client locks of
// every node of a kelsum, kept as records in the metadata store, and that
// tell the file-locking garbage collector which nodes are alive.
//
// Argument and result tuples (ClientLock: SerializableClientLock form;
// ClientLock2: SerializableClientLock2 form; u8 LockType; u32 node):
//   "LockFiles"            [ClientLock, [ClientLock...], node, type] (+ [u8 actions])
//                          -> [[ClientLock, u8 granted], [[ClientLock, u8 granted]...]]
//                          and, without the action, the node data of granted files
//   "FetchLockedFiles"     [[V file...]]; continuation [V file] in and out
//                          -> the node data of the files
//   "UnlockHost"           [node]
//   "UnlockFiles"          [node, [ClientLock...]]
//   "UnlockFilesExact"     [node, [ClientLock2...]]
//   "DemoteFileLocks"      [node, [ClientLock...], type]
//   "DemoteFileLocksExact" [node, [ClientLock2...], type]
//   "RenewFileLocks"       [node] -> [[V contended file...]]
//   "ListFileLocks"        [u8 policy] -> records [u8 1, V file, u32 node] = [u8 type, u64 time]
//   "GetLockingPerf"       -> the LockingPerf tuple
// A refused lock is the answer "not granted", never an exception.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Time/TimeSource.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "FileSystem/Locking/NodeKvHelper.h"
#include "KeyRangeLocking/ClientLock.h"
#include "KeyRangeLocking/ClientLocksManager.h"
#include "KeyRangeLocking/LockRequestsPipe.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"

class WriteCoalescingTupleStore;

namespace FileLockingProcedures {

inline constexpr char kLockFiles[] = "LockFiles";
inline constexpr char kFetchLockedFiles[] = "FetchLockedFiles";
inline constexpr char kUnlockHost[] = "UnlockHost";
inline constexpr char kUnlockFiles[] = "UnlockFiles";
inline constexpr char kUnlockFilesExact[] = "UnlockFilesExact";
inline constexpr char kDemoteFileLocks[] = "DemoteFileLocks";
inline constexpr char kDemoteFileLocksExact[] = "DemoteFileLocksExact";
inline constexpr char kRenewFileLocks[] = "RenewFileLocks";
inline constexpr char kListFileLocks[] = "ListFileLocks";
inline constexpr char kGetLockingPerf[] = "GetLockingPerf";

}  // namespace FileLockingProcedures

/// The service's statistics.
struct LockingPerf {
  struct Group {
    uint64_t succeeded = 0;
    uint64_t failed = 0;
    uint64_t totalMicroseconds = 0;
    friend bool operator==(const Group&, const Group&) = default;
  };

  Group lockFiles;
  Group fetch;
  Group prelock;
  Group unlock;
  Group demote;
  Group list;
  Group renew;
  uint64_t lockFilesInFlight = 0;
  uint64_t lockedFiles = 0;
  /// Held intervals: Exclusive, ConcurrentRead, ConcurrentWrite,
  /// ProtectedRead, ProtectedWrite.
  std::array<uint64_t, 5> lockCounts{};
};

/// 14 elements of u64: seven nested [succeeded, failed, totalMicroseconds]
/// in the order of the record, then lockFilesInFlight, lockedFiles and the
/// five lock counts.
Tuple SerializeLockingPerf(const LockingPerf& perf);
/// The inverse; a tuple of another shape throws InvalidArgumentException
/// "Invalid locking statistics".
LockingPerf DeserializeLockingPerf(const ConstTuple& tuple);

/// Every procedure runs on the metadata store's actor, a resumable actor:
/// one body at a time, interleaving where a body awaits (the polls of a
/// contended lock, the call to the collector). No write transaction is held
/// across an await. Owned jointly by the registered procedures.
class FileLockingService {
 public:
  using LockType = KeyRangeLocking::LockType;
  using PrelockList = std::vector<ClientLock>;
  using Clock = std::chrono::steady_clock;

  /// Where the service gets its time and waits between polls. Real() reads
  /// the machine's clocks and parks the running procedure with AwaitDelay.
  struct Timing {
    TimeSourcePtr time = TimeSource::Real();
    /// Parks the running procedure for the delay; other procedures run
    /// meanwhile. Called only inside a procedure.
    std::function<void(std::chrono::milliseconds)> awaitDelay;
    /// How long a blocking "LockFiles" polls the file it is refused before
    /// it answers, and how long the file's retry window stays open.
    std::chrono::milliseconds firstRetry{4000};
    std::chrono::milliseconds retryWindow{4000};
    static Timing Real();
  };

  struct AddNodeDataResult {
    bool ok = false;
    std::optional<MetaStoreProcContext::TruncatedMarker> marker;
  };

  static constexpr std::chrono::milliseconds kPollInterval{50};
  static constexpr std::chrono::milliseconds kWaitInLine{120000};
  static constexpr uint64_t kCommitsPerInnerCommit = 10000;

  struct StoredProc {
    struct LockFiles {
      /// Bits of the optional last element of "LockFiles". The element's
      /// presence alone keeps the node data out of the answer (the caller
      /// fetches it itself); kAnswerAtOnce makes the main lock one attempt
      /// without retries, for a caller that was promised not to wait.
      enum Actions : uint8_t { kNoNodeData = 1, kAnswerAtOnce = 2 };
    };

    /// Makes the service and registers the ten procedures on the metadata
    /// store's actor (MetaStoreProcControl), from any thread. The collector
    /// is held weakly and may be null. Returns the service (for its
    /// statistics); the procedures keep it alive.
    static std::shared_ptr<FileLockingService> RegisterAll(
        const ActorRef& metaStore, const ActorRef& fileLockingGC,
        std::unique_ptr<FileLockingKeys::NodeKvHelper> nodeKvHelper, Timing timing = Timing::Real());
  };

  FileLockingService(const ActorRef& fileLockingGC, std::unique_ptr<FileLockingKeys::NodeKvHelper> nodeKvHelper,
                     Timing timing = Timing::Real());
  ~FileLockingService();

  FileLockingService(const FileLockingService&) = delete;
  FileLockingService& operator=(const FileLockingService&) = delete;

  // The procedures, with their decoded arguments.
  void Lock(MetaStoreProcContext* context, const ClientLock& mainLock, const PrelockList& prelocks, NodeId node,
            LockType lockType, bool addNodeData, WaitType wait);
  void Fetch(MetaStoreProcContext* context, const std::vector<FileId>& files, const std::optional<FileId>& resumeAt);
  void UnlockHost(MetaStoreProcContext* context, NodeId node);
  void UnlockMany(MetaStoreProcContext* context, NodeId node, const std::vector<ClientLock>& locks);
  void UnlockExact(MetaStoreProcContext* context, NodeId node,
                   const std::vector<SerializableClientLock2::Data>& items);
  void DemoteMany(MetaStoreProcContext* context, NodeId node, const std::vector<ClientLock>& locks, LockType level);
  void DemoteManyExact(MetaStoreProcContext* context, NodeId node,
                       const std::vector<SerializableClientLock2::Data>& items, LockType level);
  void RenewLock(MetaStoreProcContext* context, NodeId node);
  void ListLocks(MetaStoreProcContext* context, ListLocksPolicy policy);
  void GetLockingPerf(MetaStoreProcContext* context);

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const { return id.ToInode(); }
  };
  class PerfScope;

  void EnsureInitialized(MetaStoreProcContext* context);
  /// `run`: the node's run the call is of (RunOf when it began); a run that
  /// has ended is granted nothing.
  bool LockImpl(MetaStoreProcContext* context, const ClientLock& lock, NodeId node, uint64_t run, LockType lockType);
  /// Non-blocking: one attempt; blocking: retries, in line behind the
  /// nodes that came first, until granted or the node's run ends.
  bool LockMainFile(MetaStoreProcContext* context, const ClientLock& lock, NodeId node, uint64_t run,
                    LockType lockType, WaitType wait);
  bool RetryLoop(MetaStoreProcContext* context, const ClientLock& lock, NodeId node, uint64_t run, LockType lockType,
                 std::chrono::milliseconds timeout, const std::function<bool()>& stop);
  bool RetryLock(MetaStoreProcContext* context, const ClientLock& lock, NodeId node, uint64_t run, LockType lockType,
                 std::chrono::milliseconds timeout);
  std::vector<bool> Prelock(MetaStoreProcContext* context, const PrelockList& prelocks, NodeId node, uint64_t run,
                            LockType lockType);
  /// The node's current run: how many "UnlockHost" calls it has had. Each
  /// ends a run of the node (its next run's start, its shutdown, its drop
  /// of locks it trusts no more, the collector's release of a silent node).
  uint64_t RunOf(NodeId node) const;
  void Unlock(NodeId node, const ClientLock& lock);
  void DemoteInternal(NodeId node, const ClientLock& lock, LockType level);
  void RenewLockInternal(NodeId node);
  MetaStoreProcContext::TruncatedMarker AddNodeDataUnsafe(MetaStoreProcContext* context, const FileId& file);
  AddNodeDataResult TryAddNodeData(MetaStoreProcContext* context, const FileId& file);
  bool IsContended(const FileId& file) const;
  bool CheckNodeKeyState(MetaStoreProcContext* context, const FileId& file);
  bool IsFileLinked(MetaStoreProcContext* context, const FileId& file);
  std::vector<FileId> GetContendedFiles() const;

  Logger logger_{"FileLockingService"};
  ActorRefWeak fileLockingGC_;
  std::unique_ptr<FileLockingKeys::NodeKvHelper> nodeKvHelper_;
  std::unique_ptr<WriteCoalescingTupleStore> store_;
  ClientLocksManager clientLocksManager_;
  std::unordered_map<FileId, Clock::time_point, FileIdHash> retryWindows_;
  /// Node -> its count of "UnlockHost" calls (RunOf).
  std::unordered_map<NodeId, uint64_t> runs_;
  LockingPerf perf_;  // all but the fetch group
  // The fetch group is kept under a lock of its own, as the statistics'
  // readers expect of it.
  mutable ThreadMutex fetchMutex_;
  LockingPerf::Group fetchPerf_ GUARDED_BY(fetchMutex_);
  LockRequestsPipe lockRequests_;
  Timing timing_;
  uint64_t lockFilesCounter_ = 0;
};
