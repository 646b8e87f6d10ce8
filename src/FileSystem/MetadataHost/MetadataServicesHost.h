// The metadata services of one linked kelsum on the client: the local
// metadata store "GlobalKeystore" over the LMDB database "metadb" of the
// kelsum's local directory, and the proxy "RemoteKeystore" of the hub's key
// store. The host opens the database, and checks it, inside the start-up
// guard's critical path "metadata integrity check": a crash or a damage
// found there leaves the guard's marker for the next link.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorRef.h"
#include "Common/Kelsum/NodeInfo.h"
#include "Common/Tuple/KeyComparator.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/KeyStore.h"
#include "KeyStore/Common/KeyStoreCorruptionError.h"
#include "KeyStore/Common/StartupChecksum.h"

class ActorSystem;
class ConstTuple;
class KelsumStartupGuard;
class LMDBStore;
class LmdbChecksumScan;
class Logger;
class Settings;

/// What the kelsum client hands the host; the host keeps a copy. Pointers
/// are not owned and must outlive the host.
struct MetadataServicesHostParams {
  ActorSystem* system = nullptr;
  /// The kelsum's local directory.
  boost::filesystem::path kelsumDir;
  /// The layered settings ("disableMetadataIntegrityCheck"); may be null.
  std::shared_ptr<Settings> layeredSettings;
  /// 1 opens the database with ResourcePolicy::Recreate, any other value
  /// with Keep.
  uint8_t resourcePolicy = 0;
  /// The user-visible status: a code and a text.
  std::function<void(int, const std::string&)> status;
  KelsumStartupGuard* guard = nullptr;
  std::string databaseName = "metadb";
  NodeInfo node;
  /// The server session, as heartbeat and as session-token source.
  ActorRef heartbeatSource;
  ActorRef sessionSource;
  /// Copied into the metadata store's settings; may be null.
  std::shared_ptr<Settings> settings;
  /// Start-up facts ("IntegrityCheckStats", "SyncTime", ...); an earlier
  /// value of a key stays. May be null.
  std::map<std::string, std::string>* information = nullptr;
  /// The address of a hub service by its name.
  std::function<std::string(const std::string&)> resolveService;
  /// The mount's snapshot mode: 1 one snapshot, 2 all of them, any other
  /// value the live kelsum. Read by the host of key-stack version 1 only.
  uint8_t snapshotMode = 0;
  /// The snapshot service the key store of a snapshot mount asks; read by
  /// the host of key-stack version 1 only.
  ActorRef snapshotManager;
  /// The client's telemetry records (name to text), copied into a
  /// corruption report of the host of key-stack version 1. May be null.
  const std::map<std::string, std::string>* telemetry = nullptr;
};

/// Called from the kelsum client's link and unlink thread, one operation at
/// a time, outside the actor system; every call on an actor blocks that
/// thread until answered. Holds no lock.
class MetadataServicesHost {
 public:
  static constexpr const char* kCriticalPathReason = "metadata integrity check";
  static constexpr const char* kProgressText =
      "Performing a metadata integrity check (do not shut down Orvik during this step)... %s";
  /// From this size of "data.mdb" on, a record left by an orderly close is
  /// checked against the data in the background, after the link, instead
  /// of during it; the compaction check runs from this size on too.
  static constexpr uint64_t kLargeDatabaseSize = uint64_t{1} << 30;

  /// The host of the current key-stack version (the one of version 1, or
  /// this class for every other value) with CreateServices run; its
  /// exception passes on, with the actors it created stopped.
  static std::unique_ptr<MetadataServicesHost> Create(const MetadataServicesHostParams& params);

  explicit MetadataServicesHost(MetadataServicesHostParams params);
  /// Stops nothing but a background integrity check: the owner calls
  /// StopActors first.
  virtual ~MetadataServicesHost();
  MetadataServicesHost(const MetadataServicesHost&) = delete;
  MetadataServicesHost& operator=(const MetadataServicesHost&) = delete;

  /// Refuses "disableMetadataIntegrityCheck" (NotImplementedException),
  /// creates the proxy, then on the guard's critical path the key store
  /// with its integrity check, and records the check's statistics. On a
  /// failure logs "Failed to create MetadataServicesHost service: ...",
  /// stops what it created and rethrows. The record of an orderly close of
  /// a large database (kLargeDatabaseSize) is checked after the critical
  /// path, on a thread of the host's, against the data as it stood at the
  /// open; a mismatch, or data it cannot read, goes to the guard's
  /// corruption handler as a finding at the open would (recorded for the
  /// next link; outside the critical path the process is asked to end).
  virtual void CreateServices();
  /// Runs the stored procedure "DeleteLocalMetadata" of this node at the
  /// hub, after the guard has reset the local state; its answer is dropped.
  virtual void DeleteLocalMetadata(uint32_t nodeIndex);
  /// Records the store's times, then starts its services.
  virtual void StartServices(const ActorRef& configManager);
  virtual void StopServices();
  /// Stops a background integrity check and waits for it, then stops the
  /// client metadata store, the key store and the proxy, each when set,
  /// waiting up to 300 seconds for each.
  virtual void StopActors();
  /// Configures the proxy of the hub from the node's settings.
  virtual void SetConfigManager(const ActorRef& configManager);
  /// Brings the principal records' ranges up to date before first use.
  virtual void FetchRequiredMetadata();
  /// Drops what the store derives from the keys of the range.
  virtual void UpgradeRange(const KeyRangeQuery& query);
  /// The key order of the local database.
  virtual std::shared_ptr<KeyComparator> CreateComparator() const;
  virtual ActorRef CreateRemoteKeyStoreProxy();
  /// Warns when "data.mdb" is 1 GiB or more (any size with the debug
  /// condition "AlwaysPerformDbCompactionCheck") and the metadata it holds
  /// fills 70% of it or less. Changes nothing. The size query's file-system
  /// error and the store's failure pass on.
  virtual void PerformDbCompactionCheck();

  /// The database directory: the kelsum's local directory / "metadb".
  boost::filesystem::path GetDatabasePath() const;
  /// False for a database that existed while the node UUID is nil (its
  /// node file is missing or damaged).
  bool IsNodeConfigValid(PersistentKeyStore::OpenResult openResult) const;

  const ActorRef& GetKeyStore() const { return keyStore_; }
  const ActorRef& GetRemoteKeyStore() const { return remoteKeyStore_; }
  const ActorRef& GetClientMetaStore() const { return clientMetaStore_; }

  /// About 200 reports per check: 1 below 400 entries, else entries / 200.
  static uint64_t ProgressStep(uint64_t entries);
  /// The detail of a progress report: "processed keys: n" without a count
  /// of entries, else the rounded percentage ("13%").
  static std::string ProgressDetail(uint64_t processed, uint64_t entries);
  /// The compaction warning for a file of `fileSize` bytes holding `used`
  /// bytes of metadata, or nothing when more than 70% of it is used.
  static std::optional<std::string> CompactionWarning(uint64_t fileSize, uint64_t used);
  /// Whether snapshots keep the live values of a plain key: by the first
  /// byte of its first element's value (every key prefix is a one-byte
  /// integer), above 18, or one of 2, 3, 15 and 17. An empty key, or a first
  /// element of another kind, is not kept.
  static bool KeptInSnapshots(const ConstTuple& key);
  /// "<message> Error code: <kind's name>".
  static std::string CorruptionText(KeyStoreCorruptionError kind, const std::string& message);

 protected:
  /// The opened local database: the LMDB store under the wrapper that
  /// flushes it in the background, how the open found it, and its number of
  /// entries.
  struct OpenedStore {
    std::shared_ptr<LMDBStore> lmdb;
    std::shared_ptr<PersistentKeyStore> store;
    PersistentKeyStore::OpenResult result = PersistentKeyStore::OpenResult::Existing;
    uint64_t entries = 0;
  };

  /// Opens "metadb" with the comparator of CreateComparator. An existing
  /// file is walked in a child process first, so that damage LMDB's reader
  /// would crash on is the guard's corruption instead; the store reports
  /// later damage to the guard as well.
  OpenedStore OpenPersistentStore();
  /// Hands the ranges of the principal records and of the memberships, in
  /// that order, to UpgradeRange.
  void UpgradePrincipalRanges();
  /// The progress reporter of the integrity check over `entries` entries.
  std::function<void(uint64_t)> ProgressReporter(uint64_t entries) const;
  /// Opens the database and creates the started "GlobalKeystore" over it;
  /// the integrity check runs here, on the calling thread.
  ActorRef CreateKeyStore();
  void ReportModTimes();
  void Record(const std::string& key, const std::string& value);
  /// Starts the scan of an existing database of kLargeDatabaseSize or more
  /// over the keys from `first` to `last` (LmdbChecksumScan), before the
  /// store's first write; whether it did. A scan that cannot start is
  /// logged, and the open checks the record instead.
  bool StartBackgroundScan(const OpenedStore& opened, std::string first, std::string last, std::string recordKey);
  /// Once the open has found the record: a scan whose record the open
  /// checked itself (`checkedAtOpen`, as after an unclean stop) is dropped,
  /// any other is compared on the background thread.
  void StartBackgroundCheck(bool checkedAtOpen);
  /// The record as the scan read it (null: none), read as the store reads
  /// its own.
  virtual PersistedChecksum ReadScannedRecord(const std::string* stored, const Logger& log) const;
  /// What the background check found, on its thread: to the guard's
  /// corruption handler, which records it and throws.
  virtual void ReportBackgroundCorruption(KeyStoreCorruptionError kind, const std::string& message);
  /// The thread of the background integrity check: waits for the scan and
  /// compares what it found with the record.
  void RunBackgroundCheck();
  /// Cancels the scan and joins its thread. A derived class that overrides
  /// the two functions above calls it in its own destructor, before its
  /// part of the object is gone.
  void StopBackgroundCheck();

  MetadataServicesHostParams params_;
  ActorRef keyStore_;
  ActorRef remoteKeyStore_;
  ActorRef clientMetaStore_;
  /// The scan of a large database's snapshot at the open, while the
  /// record of an orderly close waits for its check; the thread that waits
  /// for the scan. Both are used by the link thread only, which starts the
  /// thread and joins it; the thread reads the scan alone meanwhile.
  std::unique_ptr<LmdbChecksumScan> backgroundScan_;
  std::thread backgroundCheck_;
};
