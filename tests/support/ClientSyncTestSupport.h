// A hub and clients for the client synchroniser's tests, each a real
// metadata store on its own LMDB file.
//
// The hub's store: a small hub-side synchroniser stage over the index stage
// and the persistent adapter. It stamps every transaction it commits from a
// client with the next hub time, files it in the sync-time index by that
// time, records each node's sync time, answers "GetHubTime" and
// "GetSyncTime", and rejects a pushed value that was based on an older hub
// time than the stored value of another node with ConflictExtendedException
// carrying the hub's values.
//
// A client's store: the client version stage over the client synchroniser,
// the index stage and the persistent adapter, as the client builds it. The
// link to the hub is a SyncStore adapter that calls the hub's store
// directly and can be taken down.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AwaitingSyncStore.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/ConflictExtendedException.h"
#include "MetaStore/Interface/ConflictResolutionProvider.h"
#include "MetaStore/MetaStore/ClientMetaStoreVersion.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStorePartialValues.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/MetaStoreVersion.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "MetaStore/MetaStoreHash/MetaStoreHash.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/MetaStoreSynchronizer/ClientSynchronizer.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "TempDir.h"
#include "AdapterTestSupport.h"
#include "BoxedTestSupport.h"

namespace ClientSyncTest {

using MetaStoreCommonTest::T;

/// The hub's synchroniser stage.
class HubSynchronizer final : public MetaStoreSynchronizer {
 public:
  explicit HubSynchronizer(const Logger& parent) : MetaStoreSynchronizer(parent, "Hub", 0, false, 1000) {}

  void Reconfigure(const Config::SettingList&) override {}

  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    for (MetaStoreUpdates* set : updates) {
      if (set->GetOrigin() != MetaStoreUpdates::UpdateOrigin::RemoteTime) {
        continue;
      }
      hubTime = hubTime + 1;
      for (MetaStoreUpdate& update : *set) {
        if (update.GetKey().GetIndexId() == BoxedIndex::App) {
          update.GetValue().SetSecondElement(hubTime);
        }
      }
    }
    MetaStoreSynchronizer::CommitUpdates(updates);
  }

  FetchResult FetchData(const FetchQuery& query) override {
    FetchResult result = MetaStoreSynchronizer::FetchData(query);
    result.SetStoreTime(Time());
    return result;
  }
  ApplyDataResult ApplyData(StageKeyRangeData* data, const StageStoreTime& time) override {
    ++applies;
    ApplyDataResult result = MetaStoreSynchronizer::ApplyData(data, time);
    result.time = StageStoreTime(Time().start, Time().current);
    return result;
  }
  StageProcResult InvokeStageProc(const ProcParams& params) override {
    StageProcResult result;
    if (params.name == "GetHubTime") {
      ++hubTimeCalls;
      result.value.Append(TupleElement(hubTime));
    } else if (params.name == "GetSyncTime") {
      const NodeId node = params.argument.Get(0).GetUInt32();
      result.value.Append(TupleElement(GetRemoteTime(node)));
    } else {
      return MetaStoreSynchronizer::InvokeStageProc(params);
    }
    result.storeTime = Time();
    return result;
  }

  StoreTime Time() {
    StoreTime time = GetStoreTime();
    if (reportedStart) {
      time.start = *reportedStart;
    }
    return time;
  }

  Version hubTime{0, 1};
  std::map<NodeId, Version> nodeTimes;
  /// Reported as the hub's start (GC) time when set.
  std::optional<Version> reportedStart;
  int applies = 0;
  int hubTimeCalls = 0;

 protected:
  UpdateKeyComparison DetectConflict(const MetaStoreUpdate& update, Version*) const override {
    const std::optional<BoxedValue>& stored = update.GetPreviousValue();
    if (!stored || update.GetKey().GetIndexId() != BoxedIndex::App) {
      return UpdateKeyComparison::Apply;
    }
    const std::optional<Version> storedMTime = stored->GetThirdElement();
    const std::optional<Version> incomingMTime = update.GetValue().GetThirdElement();
    if (storedMTime && incomingMTime && storedMTime->GetNodeId() == incomingMTime->GetNodeId()) {
      return UpdateKeyComparison::Apply;
    }
    const Version storedSTime = stored->GetSecondElement().value_or(Version());
    const Version incomingSTime = update.GetValue().GetSecondElement().value_or(Version());
    return incomingSTime < storedSTime ? UpdateKeyComparison::Conflict : UpdateKeyComparison::Apply;
  }
  bool HandleConflicts(std::vector<ConflictedKeyPair> conflicts, MetaStoreUpdates*) override {
    std::vector<BoxedKeyValue> hubValues;
    for (const ConflictedKeyPair& conflict : conflicts) {
      hubValues.push_back(conflict.ours);
    }
    throw ConflictExtendedException(std::move(hubValues));
  }
  StageIndexBuilder CreateSyncTimeIndexBuilder() override {
    StageIndexBuilder builder;
    builder.keyFilter = [](const ConstBoxedKey& key) { return key.GetIndexId() == BoxedIndex::SyncTimeIndex; };
    builder.entryBuilder = [](const ConstBoxedKey& key, const ConstBoxedValue& value) {
      const std::optional<Version> sTime = value.GetSecondElement();
      if (key.GetIndexId() != BoxedIndex::App || !sTime) {
        return BoxedKeyValue();
      }
      return BoxedKeyValue(BoxedKey(BoxedIndex::SyncTimeIndex, T(*sTime, key.GetBoxedTuple())),
                           BoxedValue(value.GetBoxedTuple()));
    };
    return builder;
  }
  bool AcceptKey(const ConstBoxedKey&, const FetchQuery&) override { return true; }
  void SetRemoteTime(const Version& time) override {
    Version& known = nodeTimes[time.GetNodeId()];
    if (known < time) {
      known = time;
    }
  }
  Version GetRemoteTime(NodeId node) const override {
    auto found = nodeTimes.find(node);
    return found == nodeTimes.end() ? Version(node, 0) : found->second;
  }
  Version GetOurTime() override { return hubTime; }
};

/// The live App entries of a store file: plain key text -> plain value text.
inline std::map<std::string, std::string> LiveAppEntries(KeyStore& store) {
  std::map<std::string, std::string> entries;
  for (const auto& [keyBytes, valueBytes] : MetaStoreTest::ReadKeySpace(store)) {
    const ConstBoxedKey key = ConstBoxedKey::Parse(ConstTuple(MemRange(keyBytes.data(), keyBytes.size())));
    if (key.GetIndexId() != BoxedIndex::App) {
      continue;
    }
    const ConstBoxedValue value = ConstBoxedValue::Parse(ConstTuple(MemRange(valueBytes.data(), valueBytes.size())));
    if (!VersionSpace::IsLiveEntry(key, value)) {
      continue;
    }
    entries.emplace(key.Unbox().ToString(), value.Unbox().ToString());
  }
  return entries;
}

/// The stored boxed App value of a plain key, or nothing.
inline std::optional<BoxedValue> StoredApp(KeyStore& store, const std::string& key) {
  const BoxedKey boxed(BoxedIndex::App, T(key));
  const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(store);
  auto found = space.find(MetaStoreTest::BytesOf(boxed.GetBoxedTuple()));
  if (found == space.end()) {
    return std::nullopt;
  }
  return BoxedValue::FromTuple(ConstTuple(MemRange(found->second.data(), found->second.size())));
}

/// The hub's store on its own LMDB file.
struct Hub {
  Hub() {
    lmdb = MetaStoreTest::OpenLmdb(dir.Path() / "hub", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb;
    store = std::make_unique<MetaStore>(params);
    store->AddStage(std::make_shared<MetaStoreAdapter>(parent, lmdb, 0));
    store->AddStage(std::make_shared<MetaStoreIndex>(parent));
    sync = std::make_shared<HubSynchronizer>(parent);
    store->AddStage(sync);
    store->LinkStages();
    store->Open();
  }
  ~Hub() { store->Close(); }

  std::map<std::string, std::string> Entries() {
    store->Flush();
    return LiveAppEntries(*lmdb);
  }

  TempDir dir;
  Logger parent{"Hub"};
  std::shared_ptr<LMDBStore> lmdb;
  std::shared_ptr<HubSynchronizer> sync;
  std::unique_ptr<MetaStore> store;
};

/// The client's way to the hub: the hub's store called directly. While
/// `online` is false every call fails as a lost connection does; `before`
/// runs ahead of every call (to change the hub between the calls of a
/// cycle), `after` once the hub has answered a procedure and before the
/// answer returns (what else the client does while an answer is on its
/// way).
class HubLink final : public AwaitingSyncStore {
 public:
  explicit HubLink(SyncStore* hub) : hub_(hub) {}

  FetchResult AwaitFetchData(const FetchQuery& query) override {
    Before("fetch");
    return hub_->FetchData(query);
  }
  ApplyDataResult AwaitApplyData(StageKeyRangeData* data, const StageStoreTime& time) override {
    Before("apply");
    return hub_->ApplyData(data, time);
  }
  StageProcResult AwaitInvokeStageProc(const ProcParams& params) override {
    Before(params.name);
    StageProcResult answer = hub_->InvokeStageProc(params);
    if (after) {
      after(params.name);
    }
    return answer;
  }

  bool online = true;
  std::function<void(const std::string&)> before;
  std::function<void(const std::string&)> after;
  /// Every call in order: "fetch", "apply" or the procedure's name.
  std::vector<std::string> calls;

 private:
  void Before(const std::string& call) {
    calls.push_back(call);
    if (!online) {
      throw TimeoutException("The hub did not answer");
    }
    if (before) {
      before(call);
    }
  }

  SyncStore* hub_;
};

/// Resolves every conflict in favour of the incoming values.
class TheirsWin final : public ConflictResolutionProvider {
 public:
  std::vector<TransactionUpdates> CallStrategy(const TransactionConflictsProvider& conflicts,
                                               const ActorRef&) override {
    ++calls;
    if (throwNonStandard) {
      throw 42;
    }
    if (refuse) {
      return {};
    }
    return {conflicts.GetTheirUpdates(true)};
  }
  int calls = 0;
  /// Answers nothing: the conflict is left to the policy, which rejects it.
  bool refuse = false;
  /// Fails with something that is no standard exception.
  bool throwNonStandard = false;
};

/// A strategy reference that is never called: the provider answers.
class NamedStrategy final : public ActorRefBase {
 public:
  void Tell(std::unique_ptr<Message>, ActorHostBase*) override {}
  std::string GetUri() const override { return "strategy"; }
  ActorState GetState() const override { return ActorState{}; }
};

/// Which stages a client's store has besides the synchroniser's own.
enum class ClientStages {
  /// Adapter, index, synchroniser, version stage.
  kSynchroniser,
  /// Also the integrity hash, views, procedures and partial values, as the
  /// shared-metadata clients over the hub for tests build it.
  kSharedMetadataChain,
};

/// A client's store on its own LMDB file; reopened over the same file it is
/// a restarted client.
struct Client {
  /// The store's file lives in `location` when one is given.
  explicit Client(NodeId node, SyncStore* hub, std::shared_ptr<BasicSettings> settings = nullptr,
                  bool connected = true, boost::filesystem::path location = {},
                  ClientStages stages = ClientStages::kSynchroniser)
      : location(location.empty() ? dir.Path() / "client" : location),
        node(node),
        link(hub),
        connected(connected),
        settings(settings ? std::move(settings) : std::make_shared<BasicSettings>()),
        stages(stages) {
    options.staleMetadataErrorHandler = [this](const std::string& text) { staleReports.push_back(text); };
    options.unresolvableConflictHandler = [this](const std::string& text) { conflictReports.push_back(text); };
    Open();
  }
  ~Client() { Close(); }

  void Open() {
    lmdb = MetaStoreTest::OpenLmdb(location, PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb;
    params.nodeId = node;
    params.settings = settings;
    store = std::make_unique<MetaStore>(params);
    const bool shared = stages == ClientStages::kSharedMetadataChain;
    store->AddStage(std::make_shared<MetaStoreAdapter>(parent, lmdb, 0));
    if (shared) {
      MetaStoreHashParams hash;
      hash.corruptionHandler = [](KeyStoreCorruptionError, const std::string& text) {
        throw std::runtime_error("Local metadata damaged: " + text);
      };
      store->AddStage(std::make_shared<MetaStoreHash>(parent, std::move(hash)));
    }
    store->AddStage(std::make_shared<MetaStoreIndex>(parent));
    if (shared) {
      store->AddStage(std::make_shared<MetaStoreView>(parent));
      store->AddStage(std::make_shared<MetaStoreProcedure>(parent));
    }
    store->AddStage(belowSync);
    sync = std::make_shared<ClientSynchronizer>(parent, node, store.get(), settings, options);
    store->AddStage(sync);
    store->AddStage(std::make_shared<ClientMetaStoreVersion>(parent, node));
    if (shared) {
      store->AddStage(std::make_shared<MetaStorePartialValues>(parent));
    }
    store->LinkStages();
    if (connected) {
      store->SetSyncStore(&link);
    }
    store->Open();
    store->SetConflictResolutionProvider(&resolver);
    store->RegisterResolutionStrategy([](const ConstTuple&) { return true; }, std::make_shared<NamedStrategy>());
  }
  void Close() {
    if (!store) {
      return;
    }
    store->Close();
    store.reset();
    sync.reset();
    lmdb.reset();
  }
  void Restart() {
    Close();
    Open();
  }
  /// Connects or disconnects the stages from the hub.
  void Connect(bool on) {
    connected = on;
    store->SetSyncStore(on ? &link : nullptr);
  }

  void Put(const std::map<std::string, std::string>& entries, const std::vector<std::string>& deletes = {}) {
    auto batch = store->CreateWriteBatch();
    for (const auto& [key, value] : entries) {
      batch->Put(T(key), T(value));
    }
    for (const std::string& key : deletes) {
      batch->Delete(T(key));
    }
    store->Commit(batch);
  }
  std::map<std::string, std::string> Entries() {
    store->Flush();
    return LiveAppEntries(*lmdb);
  }
  std::optional<BoxedValue> Stored(const std::string& key) {
    store->Flush();
    return StoredApp(*lmdb, key);
  }

  TempDir dir;
  boost::filesystem::path location;
  Logger parent{"MetaStore"};
  NodeId node;
  HubLink link;
  bool connected = true;
  std::shared_ptr<BasicSettings> settings;
  ClientStages stages;
  ClientSynchronizerParams options;
  /// Put between the index stage and the synchroniser when set.
  std::shared_ptr<MetaStoreStage> belowSync;
  std::vector<std::string> staleReports;
  std::vector<std::string> conflictReports;
  TheirsWin resolver;
  std::shared_ptr<LMDBStore> lmdb;
  std::shared_ptr<ClientSynchronizer> sync;
  std::unique_ptr<MetaStore> store;
};

// Records what the synchroniser tells the notifier, one line per call:
// "all:<keys>|cached:<keys>".
class RecordingNotifier final : public MetaStoreNotifierBase {
 public:
  void NotifyRemoteUpdates(const UpdateList& allKeys, const UpdateList& cachedKeys) override {
    calls.push_back("all:" + Keys(allKeys) + "|cached:" + Keys(cachedKeys));
  }
  std::pair<uint64_t, uint64_t> GetNotificationCounts() const override { return {0, 0}; }
  std::vector<std::string> calls;

 private:
  static std::string Keys(const UpdateList& updates) {
    std::string text;
    for (const auto& update : updates) {
      text += update->GetKey().Unbox().ToString();
    }
    return text;
  }
};

/// The plain text of a key-value map entry as LiveAppEntries gives it.
inline std::pair<std::string, std::string> Entry(const std::string& key, const std::string& value) {
  return {T(key).ToString(), T(value).ToString()};
}

}  // namespace ClientSyncTest
