// The hub's metadata store for tests, its "KeyStoreService" on key stacks 2
// and 3 (on key stack 1 the hub alone reaches it). One metadata store
// per kelsum in the hub's chain as the server builder assembles it (partial
// values, server version stage, server synchroniser, snapshots, procedures,
// views, index, adapter over LMDB), owned by this service actor and run in
// its turns, answering the metadata-store service's three request types:
// fetch, apply and procedure calls. The kelsum's "SnapshotService" reaches
// the store's snapshots through this actor's SnapshotManagerBase.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Time/TimeSource.h"
#include "Common/Tuple/Tuple.h"
#include "HubEpochCheck.h"
#include "HubLayoutGC.h"
#include "HubRecord.h"
#include "HubPrincipalService.h"
#include "KeyStore/Common/KeyStore.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "Service/ServiceBase/ServiceBase.h"

class MetaStore;
class ServerSynchronizer;

namespace TestHub {

class KelsumCounters;

/// The store time a metadata store's answer carries, given the store's own;
/// empty: its own.
using AnsweredStoreTime = std::function<StoreTime(const StoreTime&)>;

/// The GC settings of a hub's metadata store: both 0 leaves collection off.
struct MetaStoreGCOptions {
  uint64_t retentionPeriodMs = 0;
  uint64_t markerIntervalMs = 0;
  /// The clocks whose system clock times the markers (null: the machine's);
  /// read in the service's turns.
  TimeSourcePtr time;
};

/// The snapshot settings of a hub's metadata store ("Snapshots"/"Enabled",
/// "FsMigration"/"Snapshot"), given to the store when it opens.
struct MetaStoreSnapshotOptions {
  bool enabled = true;
  /// The snapshot that cannot be deleted; 0: none.
  uint32_t protectedSnapshotId = 0;
};

/// The store is opened with the actor (the GC settings then reach its
/// schedule, which sends its iterations to this actor as MetaStoreGCControl
/// calls) and closed with it. Times travel in the form the process-wide
/// key-stack version asks for, as the client's proxy sends them. A conflict
/// of an apply is answered INVALID_STATE with the conflict report (the
/// hub's values of the keys) as extension 100 of the error. Tuples, ranges
/// and times of a request are outside input: one that does not decode fails
/// its request as INVALID_ARGUMENT. Stored procedures: the synchroniser's
/// stage procedures ("GetHubTime", "GetSyncTime", "GetGCTime"), the version
/// stage's "GetKeyState" and "GetVersion", answered with the hub's key-stack
/// version. Every change is flushed before its answer leaves; a request
/// that changed nothing (a fetch, a procedure that only reads) is not. Snapshot calls
/// run in the actor's turns like requests; a deletion yields between its
/// batches, so requests go on meanwhile. Deletions that a stop interrupted
/// are finished by a call the actor posts to itself when it starts. Unless
/// told not to, the service keeps the kelsum's counters (HubKelsumCounters.h):
/// counted whole when it starts, moved by every apply in a commit of its
/// own that is flushed with the apply's.
/// How often the hub's metadata store has been flushed to disk, for tests
/// of what is made durable when.
class MetaStoreFlushCount {
 public:
  virtual ~MetaStoreFlushCount() = default;
  virtual uint64_t GetFlushCount() = 0;
};

/// What the hub's metadata store holds, for tests that look past the
/// clients at the hub's own records.
class MetaStoreRecordsProbe {
 public:
  virtual ~MetaStoreRecordsProbe() = default;
  /// The plain keys of the live records from `begin` to `end` (both plain,
  /// inclusive), in key order, read through the whole store.
  virtual std::vector<Tuple> GetLiveKeys(Tuple begin, Tuple end) = 0;
  /// Every record of the application's keys as the hub hands it to a
  /// fetching client (deletion records too), in key order.
  virtual std::vector<HubRecord> GetRecords() = 0;
};

class MetaStoreService
    : public ServiceBase<CallableActor<
          MetaStoreGCControl, SnapshotManagerBase, SnapshotCleanup, MetaStoreProcControl, MetaStoreStoredProc,
          MetaStoreFlushCount, MetaStoreIndexControl, HubPrincipalRecords, MetaStoreRecordsProbe, LayoutGCControl>> {
 public:
  /// `announcedKeyStack`: what "GetVersion" answers when known; the
  /// service's own key stack otherwise.
  /// `epochs`: checks and records the epoch of each change request that
  /// carries one (a refusal is answered EPOCH_ERROR with its text and
  /// applies nothing); empty: epochs are not looked at.
  /// `layouts`: the kelsum's bucket, whose objects the GC markers of the
  /// store name; without an object store nothing is collected.
  /// `answeredTime`: the store time every answer carries (called in the
  /// actor's turns); empty: the store's own.
  /// `counters`: whether the kelsum's counters are kept (KelsumCounters).
  MetaStoreService(KeyStackVersion keyStackVersion, std::shared_ptr<KeyStore> keyStore, MetaStoreGCOptions gc,
                   MetaStoreSnapshotOptions snapshots = {}, KeyStackVersion announcedKeyStack = KeyStackUnknown,
                   ChangeEpochCheck epochs = {}, AnsweredStoreTime answeredTime = {}, LayoutGCOptions layouts = {},
                   bool counters = true);
  ~MetaStoreService() override;

  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

  // MetaStoreGCControl: the schedule's iterations, and one on demand.
  bool PerformGC(uint64_t iteration) override;
  uint64_t GetFlushCount() override;
  MetaStoreGCPerf GetGCPerf() const override;

  // SnapshotManagerBase: the store's snapshot stage, each change flushed.
  SnapshotList CreateSnapshot(const std::string& label) override;
  SnapshotList CreateScheduledSnapshot(const std::string& label, const boost::uuids::uuid& scheduleId) override;
  SnapshotList DeleteSnapshot(uint32_t id) override;
  SnapshotList ListSnapshots() override;
  SnapshotStats GetSnapshotStats() const override;
  // SnapshotCleanup: the store's, flushed.
  void RemoveStaleSnapshots() override;
  // Procedures added by the hub's own components (file locking), and run
  // by them in the actor's turns, each change flushed.
  void RegisterFetchProcedure(const std::string& name, Procedure procedure) override;
  void RegisterProcedure(const std::string& name, Procedure procedure) override;
  MetaStoreProcResult InvokeProc(const ProcParams& params) override;
  // MetaStoreIndexControl: indices the hub's own components add (the
  // file system's parent links), kept by every later commit.
  void RegisterIndex(const MetaStoreIndexBuilder& builder) override;
  // HubPrincipalRecords: the kelsum's principal records in the store, each
  // change flushed.
  std::string ServePrincipalRequest(const std::string& body, const std::string& login, const std::string& provider,
                                    uint64_t pageSize) override;
  std::optional<ScramRecord> GetStoredScramRecord(const std::string& login) override;
  std::vector<Tuple> GetLiveKeys(Tuple begin, Tuple end) override;
  std::vector<HubRecord> GetRecords() override;
  // LayoutGCControl: the collection of the objects the GC markers name.
  LayoutGCResult CollectLayouts() override;
  void RunScheduledLayoutGC() override;

 protected:
  void OnStart() override;
  void OnStop() override;

 private:
  StoreTime Answered(const StoreTime& time) const;

  // Set in the constructor; touched only in the actor's turns.
  std::unique_ptr<MetaStore> store_;
  MetaStoreGCOptions gc_;
  MetaStoreSnapshotOptions snapshots_;
  KeyStackVersion announcedKeyStack_ = KeyStackUnknown;
  ChangeEpochCheck epochs_;
  AnsweredStoreTime answeredTime_;
  LayoutGCOptions layoutOptions_;
  std::unique_ptr<HubLayoutCollector> layouts_;
  bool keepCounters_ = true;
  // The kelsum-wide counters, kept as the applied changes move them; made
  // when the store opens, unless they are not kept.
  std::unique_ptr<KelsumCounters> counters_;
  // A scheduled pass is skipped while another one is parked.
  bool layoutPassRunning_ = false;
};

/// The hub's metadata-store chain over `keyStore`, linked, not opened.
/// `time` times the GC markers (null: the machine's clocks).
std::unique_ptr<MetaStore> CreateHubMetaStore(std::shared_ptr<KeyStore> keyStore, TimeSourcePtr time = nullptr);

}  // namespace TestHub
