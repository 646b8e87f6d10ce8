// Client metadata stores that share their metadata through the hub for
// tests, as client processes do: each one a store in the client's chain on
// its own LMDB file, owned and driven by its own client metadata-store actor
// with a synchronisation scheduler, in an actor system of its own whose TCP
// transport reaches the hub's "KeyStoreService" on 127.0.0.1 through the
// client's MetaStoreProxy.
//
// The chain, top first, is the client builder's order less the stages that
// do not exist yet (cache) or that the store cannot host yet (snapshot):
// partial values, the client version stage, the client synchroniser,
// procedures, views, index, integrity hash and the persistent adapter.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "Common/BasicTypes/Version.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/Settings.h"
#include "HubClient.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "MetaStore/MetaStore/ClientMetaStoreActor.h"
#include "MetaStore/MetaStoreSynchronizer/ClientSynchronizer.h"
#include "MetaStore/MetaStoreSynchronizer/SynchronizationScheduler.h"
#include "Telemetry/V6/TelemetryClientBase.h"

namespace SharedMetadataTest {

/// One App entry as both sides hold it: payload and state, as text. The
/// times are left out: a pushing client keeps the hub time its change was
/// based on where the hub stores the time of its commit, and a client keeps
/// the modification time only of its own changes.
using KeySpace = std::map<std::string, std::string>;

/// What the tests do on a client actor's own turn.
class ClientProbe {
 public:
  virtual ~ClientProbe() = default;
  /// One local transaction.
  virtual void Write(std::map<std::string, std::string> puts, std::vector<std::string> deletes) = 0;
  /// One local transaction of records given as encoded tuples: puts,
  /// deletes, and deleted ranges (first and last key), as a client's file
  /// system writes them.
  virtual void WriteRecords(std::vector<std::pair<std::string, std::string>> puts, std::vector<std::string> deletes,
                            std::vector<std::pair<std::string, std::string>> deletedRanges) = 0;
  /// The plain value stored under the encoded key; none when absent.
  virtual std::optional<std::string> ReadValue(std::string key) = 0;
  /// Every App entry, deletion records included.
  virtual KeySpace ReadKeySpace() = 0;
  /// The stored boxed value of a plain key, as tuple bytes; empty when
  /// absent.
  virtual std::string ReadBoxedValue(std::string key) = 0;
  /// The local sync-time index: (entry key, entry value) pairs as tuple
  /// bytes.
  virtual std::vector<std::pair<std::string, std::string>> ReadSyncTimeIndex() = 0;
  /// Offline: local changes are stamped as offline data and the stages lose
  /// their way to the hub; online gives it back.
  virtual void SetOffline(bool offline) = 0;
  /// Fulfils `seen` at the first timer run after which the key space holds
  /// this entry (at once when it does now).
  virtual void AwaitEntry(std::string key, std::string value, std::shared_ptr<std::promise<void>> seen) = 0;
};

/// The client metadata-store actor with the synchronisation scheduler it
/// owns: synchronisation controls go to the scheduler, the heartbeat
/// enables it, and its timer calls come back here.
class SyncingClientActor final : public CallableActor<ClientMetaStoreActor, ClientProbe> {
 public:
  SyncingClientActor(std::unique_ptr<MetaStoreInterfaces> store, std::shared_ptr<Settings> settings,
                     ActorRef remoteStore, std::shared_ptr<ClientSynchronizer> synchronizer);

  void Synchronize() override;
  void SuspendSync() override;
  void ResumeSync() override;
  SyncStatus GetSyncStatus() const override;
  /// The scheduler follows the connection; the stages have the hub only
  /// while it is up.
  void OnHeartbeat(bool connected) override;
  void SynchronizeAndReschedule() override;

  void Write(std::map<std::string, std::string> puts, std::vector<std::string> deletes) override;
  void WriteRecords(std::vector<std::pair<std::string, std::string>> puts, std::vector<std::string> deletes,
                    std::vector<std::pair<std::string, std::string>> deletedRanges) override;
  std::optional<std::string> ReadValue(std::string key) override;
  KeySpace ReadKeySpace() override;
  std::string ReadBoxedValue(std::string key) override;
  std::vector<std::pair<std::string, std::string>> ReadSyncTimeIndex() override;
  void SetOffline(bool offline) override;

  void AwaitEntry(std::string key, std::string value, std::shared_ptr<std::promise<void>> seen) override;

 protected:
  void OnStart() override;
  void OnStop() override;

 private:
  void CheckAwaited();

  Logger logger_{"SyncingClient"};
  std::shared_ptr<ClientSynchronizer> synchronizer_;
  std::unique_ptr<SynchronizationScheduler> scheduler_;
  struct Awaited {
    std::string key;
    std::string value;
    std::shared_ptr<std::promise<void>> seen;
  };
  std::vector<Awaited> awaited_;
};

/// Keeps the "Conflict" records a client's metadata store reports.
class RecordingTelemetry final : public CallableActor<V6::TelemetryClientBase> {
 public:
  void SendRecords(const V6::TelemetryRecords& records) override;
  std::vector<V6::TelemetryRecord> GetRecords(std::vector<V6::TelemetryKey>) override { return {}; }

  /// Fulfilled with the lines of the first conflict record.
  std::shared_future<std::string> FirstConflict() const { return first_; }

 private:
  std::promise<std::string> promise_;
  std::shared_future<std::string> first_ = promise_.get_future().share();
  bool told_ = false;
};

/// Resolves every conflict in the hub's favour: its values are taken.
class HubWins final : public CallableActor<ResolutionStrategy> {
 public:
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    return {conflicts.GetTheirUpdates(true)};
  }
  KeyFilter GetKeyFilter() override {
    return [](const ConstTuple&) { return true; };
  }
};

/// One client process: its own actor system, transport, proxy, telemetry
/// and metadata-store actor over `directory`. With `hubWins` its conflicts
/// are settled by HubWins; without it no strategy takes any, as with keys
/// that no strategy of a file system filters.
class Client {
 public:
  Client(NodeId node, const std::string& caPem, const std::string& kelsum, uint16_t hubPort,
         const boost::filesystem::path& directory, std::shared_ptr<BasicSettings> settings, bool hubWins = true);
  ~Client();

  void Write(const std::map<std::string, std::string>& puts, const std::vector<std::string>& deletes = {});
  void WriteRecords(const std::vector<std::pair<std::string, std::string>>& puts,
                    const std::vector<std::string>& deletes = {},
                    const std::vector<std::pair<std::string, std::string>>& deletedRanges = {});
  std::optional<std::string> Value(const std::string& key);
  /// One synchronisation cycle, waited for; its failure is rethrown.
  void Synchronize();
  KeySpace Keys();
  std::string Boxed(const std::string& key);
  /// The hub time up to which this client has applied the hub's changes.
  Version HubTime();
  void SetOffline(bool offline);
  std::vector<std::pair<std::string, std::string>> SyncTimeIndex();
  /// How long the proxy waits for the hub's answer.
  void SetHubTimeoutSeconds(uint32_t seconds);
  /// Texts handed to the unresolvable-conflict handler.
  std::vector<std::string> UnresolvedConflicts();

  NodeId Node() const { return node_; }
  /// The client process's actor system.
  ActorSystem& System();
  const ActorRef& Store() const { return store_; }
  SyncingClientActor& Actor() { return *actor_; }
  RecordingTelemetry& Telemetry() { return *telemetry_; }

 private:
  NodeId node_;
  std::unique_ptr<TestHub::HubClient> host_;
  ActorRef proxy_;
  ActorRef store_;
  SyncingClientActor* actor_ = nullptr;
  RecordingTelemetry* telemetry_ = nullptr;
  struct Reports {
    ThreadMutex mutex;
    std::vector<std::string> texts GUARDED_BY(mutex);
  };
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

/// The hub's App key space read through a proxy of its own.
KeySpace HubKeys(const ActorRef& proxy);

/// The entry text of a KeySpace: a live value (state 0) or a deletion record
/// (state 1).
std::string EntryText(const std::string& payload, uint8_t state);

}  // namespace SharedMetadataTest
