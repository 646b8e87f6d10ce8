// The metadata services of a kelsum of key-stack version 1 (format versions
// below 4): the versioned key store "GlobalKeystore" over the checksum-guarded
// local database, the proxy "RemoteKeystore" of the hub's key store, and the
// synchroniser "KeyStoreSynchronizer" that moves updates between them and
// that the rest of the client uses as its metadata store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "FileSystem/MetadataHost/MetadataServicesHost.h"

namespace V3 {

class ConsistentKeyStoreBase;

/// Unlike the newer host, a corruption the check finds (other than a
/// low-level one) is recorded in the information map and the start goes on
/// over a reset index: the database is removed and created empty, and the
/// synchroniser fetches it from the hub again, the node's own updates (and
/// version counter) first. The check may be switched off. As in the newer
/// host, the record of an orderly close is checked too, that of a large
/// database in the background after the link; a damage found there is
/// reported once, and the next link resets the index before it opens it.
class MetadataServicesHost : public ::MetadataServicesHost {
 public:
  /// Where the host stands; only StopServices reads it.
  enum Phase : uint32_t {
    kConstructed = 0,
    kPriorityFetched = 1,
    kStarted = 2,
    kServicesStopped = 3,
    kIdle = 4,  ///< created and not started, or stopped
  };

  explicit MetadataServicesHost(MetadataServicesHostParams params);
  /// Stops a background integrity check and waits for it.
  ~MetadataServicesHost() override;

  /// Creates the proxy, the key store and the synchroniser, in that order.
  /// On a failure logs "Failed to create MetadataServicesHost service: ...",
  /// stops what it created and rethrows. Then starts the background check of
  /// a large database's record of an orderly close: a mismatch is logged at
  /// once and recorded as "ResetLocalIndex" by StopActors, which waits for
  /// it, and the next link resets the index without reporting it again;
  /// damage it cannot read goes to the guard's corruption handler.
  void CreateServices() override;
  /// Nothing: the hub keeps no local records of this key stack.
  void DeleteLocalMetadata(uint32_t nodeIndex) override;
  /// Shows "Fetching the required metadata...", waits for the priority key
  /// spaces, then clears the principal ranges locally.
  void FetchRequiredMetadata() override;
  /// Records "SyncTime", then lets the synchroniser go through every key
  /// space. The configuration manager is not used.
  void StartServices(const ActorRef& configManager) override;
  /// Caps the proxy's pending requests at 30 seconds; nothing after
  /// CreateServices, StopActors or an earlier call.
  void StopServices() override;
  /// Stops a background integrity check and records what it found, then
  /// the synchroniser, the proxy and the key store.
  void StopActors() override;
  /// The proxy takes its settings from the configuration manager.
  void SetConfigManager(const ActorRef& configManager) override;
  /// Nothing: this store is not compacted.
  void PerformDbCompactionCheck() override;
  /// Keys whose string elements differ only in letter case are one key.
  std::shared_ptr<KeyComparator> CreateComparator() const override;
  /// Deletes the range's keys from the local store only.
  void UpgradeRange(const KeyRangeQuery& query) override;
  ActorRef CreateRemoteKeyStoreProxy() override;

  uint32_t GetPhase() const { return phase_; }

  /// Whether a key belongs in snapshots, by the first byte of its first
  /// element: above 15, or one of 0, 3, 8, 9 and 12, or 2 unless the key is
  /// an active object-layout record.
  static bool ShouldSnapshotKey(const ConstTuple& key);
  /// The text recorded as "ResetLocalIndex": the message, its kind's name,
  /// then every telemetry record and the current local and UTC times.
  static std::string CorruptionReport(KeyStoreCorruptionError kind, const std::string& message,
                                      const std::map<std::string, std::string>& telemetry);

 private:
  ActorRef CreateKeyStore();
  std::shared_ptr<ConsistentKeyStoreBase> CreateConsistentKeyStore();
  ActorRef CreateSynchronizer();
  void ReportSyncTime();
  /// Records the corruption, for a reset of the index once the check is
  /// done; a low-level one throws DataCorruptedException with the message.
  void OnCorruption(KeyStoreCorruptionError kind, const std::string& message);
  /// Removes the database directory, whose next open creates it empty.
  void ResetLocalIndex();
  /// The record as the consistent key store keeps it: a plain tuple.
  PersistedChecksum ReadScannedRecord(const std::string* stored, const Logger& log) const override;
  /// A mismatch is logged as at the open and kept for StopActors (the link
  /// thread alone writes the information map), and noted in the database
  /// directory for the next link's reset.
  void ReportBackgroundCorruption(KeyStoreCorruptionError kind, const std::string& message) override;

  uint32_t phase_ = kConstructed;
  /// Whether the open computed the checksum itself.
  bool checkedAtOpen_ = false;
  /// Whether the check of the open reported a damage (the link thread's).
  bool resetRequested_ = false;
  /// The telemetry records as the link found them, for a report of the
  /// background check.
  std::map<std::string, std::string> backgroundTelemetry_;
  /// The report of the background check's finding: written by its thread,
  /// read by the link thread once it has joined that thread.
  std::optional<std::string> backgroundReport_;
};

}  // namespace V3
