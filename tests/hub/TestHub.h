// The hub for tests: the hub's services over the real TCP actor transport
// with TLS on 127.0.0.1, keeping their state in a directory so that a
// restart on the same directory keeps every kelsum's data. A test peer,
// never part of the product. Used in-process by unit tests and as the
// program orvik-test-hub.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Time/TimeSource.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Locking/FileLockingService.h"
#include "HubLayoutGC.h"
#include "HubRecord.h"
#include "HubSessions.h"
#include "KelsumTokens.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Common/StageRecords.h"
#include "Service/ServiceBase/ServiceMessages.h"

class ActorSystem;
class TcpActorTransport;
struct TLSConfiguration;

namespace TestHub {

class HubFaults;
struct KeyRangeLockDecision;
class HubState;

struct HubOptions {
  /// Holds the state store and the hub's certificate, CA and key (made on
  /// the first start, reused after).
  boost::filesystem::path stateDirectory;
  /// 0: one the system picks.
  uint16_t port = 0;
  /// Kelsums served besides those the state directory remembers.
  std::vector<std::string> kelsums;
  /// The key-stack version the services check clients against; the unknown
  /// version accepts every client.
  KeyStackVersion keyStackVersion = KeyStackUnknown;
  /// What the metadata stores answer "GetVersion" with, when known (the
  /// services still check clients against `keyStackVersion`); the unknown
  /// version answers `keyStackVersion`.
  KeyStackVersion announcedKeyStackVersion = KeyStackUnknown;
  /// The key stores' collector: "metadataGC.retentionPeriod" and
  /// "metadataGC.markerInterval" in milliseconds (both 0: its defaults), and
  /// the wall clock of its markers in milliseconds since the epoch (empty:
  /// the system clock; called in the key-store service's turns). The
  /// metadata stores' GC schedule takes the same three ("RetentionPeriod",
  /// "MarkerInterval"; both 0: no collection).
  uint64_t gcRetentionPeriodMs = 0;
  uint64_t gcMarkerIntervalMs = 0;
  TimeSourcePtr gcTime;
  /// "KeyRangeLockingService": the clocks whose system clock times its
  /// leases (null: the machine's) and an observer of its lock decisions (may
  /// be empty); both called in the service's turns.
  TimeSourcePtr lockTime;
  std::function<void(const KeyRangeLockDecision&)> lockObserver;
  /// The metadata stores' snapshot settings: "Snapshots"/"Enabled" and
  /// "FsMigration"/"Snapshot" (the snapshot that cannot be deleted; 0: none).
  bool snapshotsEnabled = true;
  uint32_t protectedSnapshotId = 0;
  /// "SnapshotService" serves the V3 format: the snapshots are records in
  /// the kelsum's key store ("KeyStoreService"), with the same two settings.
  /// Otherwise it serves the metadata store's snapshots.
  bool v3Snapshots = false;
  /// The file-locking procedures of the metadata stores: their clock and
  /// waits (empty: the real ones), and the collector's silence period after
  /// which a holder that stopped renewing loses its locks (on the clock of
  /// `lockTime`).
  std::function<FileLockingService::Timing()> fileLockingTiming;
  uint64_t fileLockSilencePeriodMs = 30000;
  /// Whether the kelsums' settings tell the clients the collector's silence
  /// period ("FileLockingGC" "Timeout", whole seconds), as a hub that sets
  /// it does; otherwise they give none, and clients trust their locks for
  /// the default time.
  bool publishFileLockSilence = false;
  /// Between two sweeps of the file-locking collector (the machine's time);
  /// 0: it sweeps only when a test asks (ReleaseSilentLockHolders).
  uint64_t fileLockSweepPeriodMs = 0;
  /// The S3 bucket that holds the objects of every kelsum served, reached
  /// over plain HTTP (as s3rver serves); none: objects are never collected.
  struct BucketOptions {
    /// "host:port".
    std::string endpoint;
    std::string bucket;
    std::string objectPrefix;
    std::string accessKeyId;
    std::string secretKey;
  };
  std::optional<BucketOptions> objectStore;
  /// Between two passes of each kelsum's collection of the objects its GC
  /// markers name; 0: a pass runs only when a test asks (CollectLayouts).
  uint64_t layoutGcPeriodMs = 0;
  /// The users whose password logins "AuthService" checks (the same for
  /// every kelsum) until a client stores a record of its own for the user
  /// in the kelsum's metadata store (a password change).
  std::vector<HubUser> users;
  /// The single sign-on token pairs "SessionService" logs in (the same for
  /// every kelsum); no other pair is accepted.
  std::vector<HubSsoLogin> ssoLogins;
  /// "SessionService": the web service's public token key (PEM) that kelsum
  /// tokens must be signed with, and the clocks whose system clock their
  /// expiry is checked on (null: the machine's).
  std::string kelsumTokenKey = test_support::TestKelsumTokenPublicKey();
  TimeSourcePtr tokenTime;
  /// "PrincipalManagerService": the most records one listing page answers.
  uint64_t principalPageSize = 100;
  /// The hub's RSA public key (PEM) stored as each kelsum's
  /// "KelsumInit.serverRSAPublic" when the kelsum holds none yet; empty:
  /// none is stored.
  std::string serverPublicKeyPem;
  /// Stored as each kelsum's "FileSystem.ExternalFilesEnabled" when the
  /// kelsum holds none yet; 0: none is stored.
  uint32_t externalFilesSwitch = 0;
  /// Whether the metadata stores keep the kelsum's counters (entries, data,
  /// external files) as clients change the tree; off for tests that write
  /// the counter records themselves, as their keeper.
  bool kelsumCounters = true;
};

/// Construction starts everything; destruction stops it. Fault controls may
/// be called from any thread while the hub runs.
class Hub {
 public:
  explicit Hub(HubOptions options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  uint16_t Port() const { return port_; }
  /// The CA certificate (PEM) clients must trust.
  const std::string& CaPem() const { return caPem_; }

  /// Serves a kelsum from now on, and after restarts.
  void AddKelsum(const std::string& kelsumId);
  /// One iteration of the kelsum's key-store collector now, waited for: it
  /// saves a marker at the collector clock's time and collects the deletion
  /// records that the newest marker older than the retention period covers.
  void CollectMetadata(const std::string& kelsumId);
  /// One iteration of the kelsum's metadata-store GC schedule now, waited
  /// for: a marker at the collector clock's time and the collection that
  /// the newest marker a retention period old allows.
  void CollectMetaStoreMetadata(const std::string& kelsumId);
  /// How often the kelsum's metadata store has been flushed to disk.
  uint64_t MetaStoreFlushCount(const std::string& kelsumId);
  /// The plain keys of the live records the kelsum's metadata store holds
  /// in the plain range, in key order.
  std::vector<Tuple> MetaStoreLiveKeys(const std::string& kelsumId, const TupleRange& range);
  /// Every record of the kelsum's application keys, deleted ones too, with
  /// its value and the version it was written with, in key order.
  std::vector<HubRecord> MetaStoreRecords(const std::string& kelsumId);
  /// One sweep of the kelsum's file-locking collector now, waited for: the
  /// nodes whose locks it released (see FileLockingGCControl).
  std::vector<NodeId> ReleaseSilentLockHolders(const std::string& kelsumId);
  /// One pass of the kelsum's collection of the objects its GC markers name,
  /// waited for (see HubLayoutCollector): a marker is examined from the
  /// second pass that finds it on.
  LayoutGCResult CollectLayouts(const std::string& kelsumId);
  /// From now on, a kelsum token of the member of `principalId` logs in as
  /// the kelsum user `login` (HubMemberLogins), for every kelsum.
  void SetMemberLogin(const std::string& principalId, const std::string& login);

  /// The requests that reached the hub's services since it started, each
  /// counted as it arrives (also those a fault then drops or fails).
  uint64_t RequestCount() const;

  // Fault injection.
  /// Closes every connection; the hub listens on again at once.
  void DropAllConnections();
  /// While silent, requests are dropped without an answer.
  void SetSilent(bool silent);
  /// While silent, requests to that service of every kelsum (its name as
  /// "TimeSyncService") are dropped without an answer; the others answer.
  void SetServiceSilent(const std::string& service, bool silent);
  /// The `count`-th request from now (1: the next) is not answered, and
  /// every connection closes as it arrives.
  void DropConnectionsAtRequest(int count);
  /// While set, the metadata stores' answers carry the store time this
  /// gives for their own (called in their turns); empty: their own again.
  void SetStoreTimeDamage(std::function<StoreTime(const StoreTime&)> damage);
  /// The next request is answered with this error status and text.
  void FailNextRequest(ServiceBaseProto::ResponseError::Status status, const std::string& text);
  /// While `text` is set, every request is answered TERMINATE_CLIENT with
  /// it, as a hub answers a client it no longer serves; empty: served again.
  void SetTerminateClients(std::optional<std::string> text);

 private:
  /// A kelsum's two stores; the one of the hub's key stack is its
  /// "KeyStoreService", the other is reached by the hub alone.
  struct KelsumStores {
    ActorRef keyStore;
    ActorRef metaStore;
  };

  void StartServices(const std::string& kelsumId);
  /// `keyStore`: the kelsum's versioned key store; the metadata store is its
  /// "KeyStoreService" unless the hub runs key stack 1. Returns it.
  ActorRef StartMetaStoreService(const std::string& kelsumId, const ActorRef& keyStore, bool keyStackOne);
  void StartTransport(uint16_t port);
  /// The key stack whose store the hub serves: the one its services check
  /// clients against, else the one it announces.
  KeyStackVersion ServedKeyStack() const;
  /// Throws InvalidArgumentException for a kelsum the hub does not serve.
  KelsumStores Stores(const std::string& kelsumId) const EXCLUDES(storesMutex_);

  HubOptions options_;
  std::shared_ptr<HubState> state_;
  std::shared_ptr<HubFaults> faults_;
  std::shared_ptr<const HubUsers> users_;
  std::shared_ptr<const HubTokens> tokens_;
  std::shared_ptr<const test_support::KelsumTokenCheck> kelsumTokens_;
  std::shared_ptr<HubMemberLogins> memberLogins_ = std::make_shared<HubMemberLogins>();
  // Closes the connections for a request fault: a service's turn must not
  // replace the transport it is served by, so a thread of its own does.
  ThreadMutex dropMutex_;
  std::thread dropThread_ GUARDED_BY(dropMutex_);
  std::string caPem_;
  std::unique_ptr<TLSConfiguration> tls_;
  std::unique_ptr<ActorSystem> system_;
  std::shared_ptr<TcpActorTransport> transport_;
  uint16_t port_ = 0;
  // Serves ObjectStore over `options_.objectStore`; null without one.
  ActorRef objectStore_;
  // Holds a reference of the S3 client layer while the store may run.
  bool awsApi_ = false;
  mutable ThreadMutex storesMutex_;
  std::map<std::string, KelsumStores> stores_ GUARDED_BY(storesMutex_);
};

/// The name under which clients of every key stack reach the kelsum's store.
inline constexpr char kKeyStoreService[] = "KeyStoreService";

/// The address of `service` of `kelsumId`, as clients name it.
std::string ServiceAddress(const std::string& kelsumId, const std::string& service);

}  // namespace TestHub
