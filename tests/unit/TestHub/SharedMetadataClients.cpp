/*
 * Builds a client metadata store as a chain of stages over LMDB and lets tests drive it from
 * outside its actor. Client calls go through CallExternal to SyncingClientActor, which works on
 * the store on its own turn and copies results into strings before returning them. Synchronisation
 * cycles run in the actor's scheduler and reach the hub through a proxy actor in the same actor
 * system. Construction order matters: the proxy and the chain exist before the store actor, and
 * synchronisation is resumed last.
 */
#include "SharedMetadataClients.h"

#include <sstream>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/GuardedExecution.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/ClientMetaStoreVersion.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStoreParams.h"
#include "MetaStore/MetaStore/MetaStorePartialValues.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "MetaStore/MetaStoreHash/MetaStoreHash.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "TestHub.h"
#include "BoxedTestSupport.h"

namespace SharedMetadataTest {

using MetaStoreCommonTest::T;

namespace {

// Copies every pair of a fetch result, read on the turn that fetched it.
KeySpace AppKeySpace(FetchResult& result) {
  KeySpace space;
  // The iterator may be null as well as exhausted; both give an empty key space.
  for (StageIterator* entries = result.GetIterator(); entries != nullptr && entries->IsValid();
       entries->MoveNext()) {
    const ConstBoxedValue value = entries->GetValue();
    // The text must match what the tests build with EntryText: a live value reads "<payload> state
    // 0", a record with state 1 reads "<deleted> state 1". A value that is deleted but has no
    // fourth element falls back to state 0 and reads "<deleted> state 0", so it does not equal the
    // usual deletion text.
    space.emplace(
        entries->GetKey().Unbox().ToString(),
        EntryText(value.IsDeleted() || value.GetFourthElementByte().value_or(0) != 0 ? std::string("<deleted>")
                                                                                     : value.Unbox().ToString(),
                  value.GetFourthElementByte().value_or(0)));
  }
  return space;
}

// Copies by length, so zero bytes inside an encoded tuple are kept and the string no longer
// depends on the iterator the tuple came from.
std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

FetchQuery WholeIndex(uint8_t index) {
  return FetchQuery(BoxedRange::WholeIndex(index), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
}

// The synchroniser is both a stage of the returned store and handed out through the last
// parameter, because the actor needs it directly to switch offline mode.
std::unique_ptr<MetaStore> BuildClientChain(NodeId node, const boost::filesystem::path& directory,
                                            const std::shared_ptr<BasicSettings>& settings,
                                            const ClientSynchronizerParams& options,
                                            std::shared_ptr<ClientSynchronizer>* synchronizer) {
  // One LMDB store serves both as the key store in the parameters and as the backing of the bottom
  // adapter, so both see the same data.
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
  MetaStoreParams params;
  params.keyStore = lmdb;
  params.nodeId = node;
  params.settings = settings;
  auto store = std::make_unique<MetaStore>(params);
  const Logger parent("MetaStore");
  // Bottom first.
  store->AddStage(std::make_shared<MetaStoreAdapter>(parent, lmdb, 0));
  MetaStoreHashParams hash;
  // Throwing turns damaged local data into a failed call instead of letting a test go on with it.
  hash.corruptionHandler = [](KeyStoreCorruptionError, const std::string& text) {
    throw std::runtime_error("Local metadata damaged: " + text);
  };
  store->AddStage(std::make_shared<MetaStoreHash>(parent, std::move(hash)));
  store->AddStage(std::make_shared<MetaStoreIndex>(parent));
  store->AddStage(std::make_shared<MetaStoreView>(parent));
  store->AddStage(std::make_shared<MetaStoreProcedure>(parent));
  *synchronizer = std::make_shared<ClientSynchronizer>(parent, node, store.get(), settings, options);
  // The synchroniser was given a raw pointer to this store. Moving the unique_ptr later keeps that
  // address valid, but the store itself must not be replaced.
  store->AddStage(*synchronizer);
  store->AddStage(std::make_shared<ClientMetaStoreVersion>(parent, node));
  store->AddStage(std::make_shared<MetaStorePartialValues>(parent));
  // Linking comes after the last AddStage, when the whole chain is known; a new stage belongs
  // above this line, at its place in the order.
  store->LinkStages();
  return store;
}

}  // namespace

// The state is printed as a number, since to_string promotes the byte to int: a state of 1 gives "
// state 1", not a control character.
std::string EntryText(const std::string& payload, uint8_t state) {
  return payload + " state " + std::to_string(state);
}

// No scheduler exists yet after construction. It is made in OnStart, which is why the methods
// below check for null.
SyncingClientActor::SyncingClientActor(std::unique_ptr<MetaStoreInterfaces> store,
                                       std::shared_ptr<Settings> settings, ActorRef remoteStore,
                                       std::shared_ptr<ClientSynchronizer> synchronizer)
    : CallableActor(std::move(store), std::move(settings), std::move(remoteStore)),
      synchronizer_(std::move(synchronizer)) {}

void SyncingClientActor::OnStart() {
  CallableActor::OnStart();
  // Created after the base class has started, with a raw pointer to the store. As a member of the
  // derived class it is destroyed before the base that was given the store.
  scheduler_ = std::make_unique<SynchronizationScheduler>(logger_, &RequireStore(), GetSettings());
}

// As the product's client actor stops: the synchronisation is suspended,
// and the scheduler stays until the actor goes. A cycle parked when the stop
// came goes on after it, in the scheduler's own frames; a timer call or
// control still queued then finds it suspended.
void SyncingClientActor::OnStop() {
  if (scheduler_) {
    ExecuteSafe([this] { scheduler_->SuspendSync(); });
  }
  CallableActor::OnStop();
}

// Without a scheduler the three controls do nothing, and GetSyncStatus answers with a default
// status.
void SyncingClientActor::Synchronize() {
  if (scheduler_) {
    scheduler_->Synchronize();
  }
}
void SyncingClientActor::SuspendSync() {
  if (scheduler_) {
    scheduler_->SuspendSync();
  }
}
void SyncingClientActor::ResumeSync() {
  if (scheduler_) {
    scheduler_->ResumeSync();
  }
}
SynchronizerControl::SyncStatus SyncingClientActor::GetSyncStatus() const {
  return scheduler_ ? scheduler_->GetSyncStatus() : SyncStatus{};
}

void SyncingClientActor::OnHeartbeat(bool connected) {
  // The way to the hub is set before the scheduler is enabled, so a cycle started by enabling it
  // already finds the hub. On a lost connection the stages lose the hub first, then the scheduler
  // is disabled.
  RequireStore().SetSyncStore(connected ? this : nullptr);
  if (scheduler_) {
    scheduler_->SetEnabled(connected);
  }
}

void SyncingClientActor::SynchronizeAndReschedule() {
  if (!scheduler_) {
    return;
  }
  scheduler_->SynchronizeAndReschedule();
  // Runs after the cycle, so that what it pulled is seen. If the cycle throws, this check is
  // skipped and the waiting entries stay for a later run.
  CheckAwaited();
}

// The value is compared as EntryText, state included, so callers pass text taken from a KeySpace
// and not the bare payload.
void SyncingClientActor::AwaitEntry(std::string key, std::string value, std::shared_ptr<std::promise<void>> seen) {
  awaited_.push_back(Awaited{std::move(key), std::move(value), std::move(seen)});
  CheckAwaited();
}

void SyncingClientActor::CheckAwaited() {
  // Spares a read of the whole App index on every timer run while nobody waits.
  if (awaited_.empty()) {
    return;
  }
  // One read serves all waiting entries. A value that came and was replaced between two checks
  // goes unnoticed.
  const KeySpace space = ReadKeySpace();
  for (auto it = awaited_.begin(); it != awaited_.end();) {
    auto found = space.find(it->key);
    if (found != space.end() && found->second == it->value) {
      // The entry is erased right after its promise is fulfilled, because a second set_value on
      // the same promise would throw. erase returns the next position, so only the other branch
      // advances.
      it->seen->set_value();
      it = awaited_.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes plain text and encodes it with T, whereas WriteRecords expects keys and values that are
// encoded tuples already.
void SyncingClientActor::Write(std::map<std::string, std::string> puts, std::vector<std::string> deletes) {
  std::shared_ptr<TupleWriteBatch> batch = RequireStore().CreateWriteBatch();
  for (const auto& [key, value] : puts) {
    batch->Put(T(key), T(value));
  }
  for (const std::string& key : deletes) {
    batch->Delete(T(key));
  }
  RequireStore().Commit(batch);
}

void SyncingClientActor::WriteRecords(std::vector<std::pair<std::string, std::string>> puts,
                                      std::vector<std::string> deletes,
                                      std::vector<std::pair<std::string, std::string>> deletedRanges) {
  // The arguments are held by value, so the bytes behind the tuples built below live until the
  // commit has returned.
  std::shared_ptr<TupleWriteBatch> batch = RequireStore().CreateWriteBatch();
  for (const auto& [key, value] : puts) {
    batch->Put(ConstTuple(key), ConstTuple(value));
  }
  for (const std::string& key : deletes) {
    batch->Delete(ConstTuple(key));
  }
  for (const auto& [first, last] : deletedRanges) {
    batch->DeleteRange(TupleRange(ConstTuple(first).GetRange(), ConstTuple(last).GetRange()));
  }
  RequireStore().Commit(batch);
}

std::optional<std::string> SyncingClientActor::ReadValue(std::string key) {
  const ConstTuple plain(key);
  // The range runs from the key's own range to itself. Should it hold several entries, the first
  // one is returned.
  const std::unique_ptr<IteratorBase<ConstTuple>> found =
      RequireStore().GetIterator(KeyRangeQuery(TupleRange(plain.GetRange(), plain.GetRange()), kNoSnapshotId));
  if (!found->IsValid()) {
    return std::nullopt;
  }
  return Bytes(found->GetValue());
}

KeySpace SyncingClientActor::ReadKeySpace() {
  FetchResult result = RequireStore().FetchData(WholeIndex(BoxedIndex::App));
  return AppKeySpace(result);
}

// Unlike ReadValue, this takes the key as plain text, looks in the App index and returns the whole
// boxed value with its times and state. An empty string means that nothing was found.
std::string SyncingClientActor::ReadBoxedValue(std::string key) {
  FetchResult result = RequireStore().FetchData(
      FetchQuery(BoxedRange::FromKey(BoxedKey(BoxedIndex::App, T(key))), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  StageIterator* entries = result.GetIterator();
  if (entries == nullptr || !entries->IsValid()) {
    return std::string();
  }
  const ConstBoxedValue value = entries->GetValue();
  return Bytes(value.GetBoxedTuple());
}

std::vector<std::pair<std::string, std::string>> SyncingClientActor::ReadSyncTimeIndex() {
  FetchResult result = RequireStore().FetchData(WholeIndex(BoxedIndex::SyncTimeIndex));
  // Entries keep the iterator's order, which tests rely on to match them with the order of the
  // changes.
  std::vector<std::pair<std::string, std::string>> entries;
  for (StageIterator* it = result.GetIterator(); it != nullptr && it->IsValid(); it->MoveNext()) {
    const ConstBoxedKey key = it->GetKey();
    const ConstBoxedValue value = it->GetValue();
    entries.emplace_back(Bytes(key.GetBoxedTuple()), Bytes(value.GetBoxedTuple()));
  }
  return entries;
}

void SyncingClientActor::SetOffline(bool offline) {
  // What the cache stage's offline switch reaches in the synchroniser, and
  // what a lost heartbeat does to the stages' way to the hub.
  synchronizer_->SetOfflineMode(offline);
  // The scheduler is left as it is, unlike in OnHeartbeat, so a cycle can still be asked for while
  // offline. A later OnHeartbeat(true) would give the stages the hub back without ending the
  // synchroniser's offline mode.
  RequireStore().SetSyncStore(offline ? nullptr : this);
}

void RecordingTelemetry::SendRecords(const V6::TelemetryRecords& records) {
  // The promise can be fulfilled only once, so later reports are ignored. All "Conflict" records
  // of the first call that has one are joined into a single text.
  if (told_) {
    return;
  }
  std::ostringstream lines;
  bool found = false;
  for (const auto& [name, record] : records.GetRecords()) {
    if (name != "Conflict") {
      continue;
    }
    lines << record.ToString();
    found = true;
  }
  // Calls without a conflict leave the promise open, so a test can tell that no conflict was
  // reported by the future timing out.
  if (!found) {
    return;
  }
  told_ = true;
  promise_.set_value(lines.str());
}

Client::Client(NodeId node, const std::string& caPem, const std::string& kelsum, uint16_t hubPort,
               const boost::filesystem::path& directory, std::shared_ptr<BasicSettings> settings, bool hubWins)
    : node_(node), host_(std::make_unique<TestHub::HubClient>(caPem, kelsum, hubPort)) {
  ActorSystem& system = host_->System();
  ActorRef service = host_->Service("KeyStoreService");
  proxy_ = system.CreateActorOf(system.GetDispatcher(), "RemoteKeystore",
                                [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
  system.CreateActorOf(system.GetDispatcher(), "TelemetryClient",
                       [this] { return telemetry_ = new RecordingTelemetry(); });

  ClientSynchronizerParams options;
  // The handler shares ownership of the reports instead of capturing the client. The mutex is
  // needed because the handler adds texts from the actor side while UnresolvedConflicts reads them
  // on the test's thread.
  options.unresolvableConflictHandler = [reports = reports_](const std::string& text) {
    ThreadMutexLock lock(reports->mutex);
    reports->texts.push_back(text);
  };
  std::shared_ptr<ClientSynchronizer> synchronizer;
  std::unique_ptr<MetaStore> store = BuildClientChain(node, directory, settings, options, &synchronizer);
  // The factory may run on a worker of the system: it owns what it uses.
  auto pending = std::make_shared<std::unique_ptr<MetaStore>>(std::move(store));
  // The store sits in a shared box so that the factory stays copyable, which a captured unique_ptr
  // would prevent. Running the factory empties the box, so it can build only one working actor.
  // The raw actor_ pointer does not own the actor.
  store_ = system.CreateActorOf(
      system.GetDispatcher(), "MetaStore", [this, pending, settings, proxy = proxy_, synchronizer] {
        return actor_ = new SyncingClientActor(std::move(*pending), settings, proxy, synchronizer);
      });
  // Registered before synchronisation is resumed, so the first cycle already finds the strategy.
  // The filter accepts every key.
  if (hubWins) {
    ActorRef strategy = system.CreateActorOf(system.GetDispatcher(), "HubWins", [] { return new HubWins(); });
    CallExternal(0, store_, &ConflictResolvable::RegisterResolutionStrategy,
                 ConflictResolvable::KeyFilter([](const ConstTuple&) { return true; }), strategy);
  }
  CallExternal(0, store_, &SynchronizerControl::ResumeSync);
}

// The references go before the host that holds their actor system. Resetting the host here, in the
// body, keeps actor_, telemetry_ and reports_ in existence while the system goes down.
Client::~Client() {
  store_.reset();
  proxy_.reset();
  host_.reset();
}

ActorSystem& Client::System() { return host_->System(); }

// Like the other calls below, this blocks the test's thread until the actor has answered; the
// store itself is touched only on the actor's turn.
void Client::Write(const std::map<std::string, std::string>& puts, const std::vector<std::string>& deletes) {
  CallExternal(0, store_, &ClientProbe::Write, puts, deletes);
}

void Client::WriteRecords(const std::vector<std::pair<std::string, std::string>>& puts,
                          const std::vector<std::string>& deletes,
                          const std::vector<std::pair<std::string, std::string>>& deletedRanges) {
  CallExternal(0, store_, &ClientProbe::WriteRecords, puts, deletes, deletedRanges);
}

std::optional<std::string> Client::Value(const std::string& key) {
  return CallExternal(0, store_, &ClientProbe::ReadValue, key);
}

void Client::Synchronize() { CallExternal(0, store_, &SynchronizerControl::Synchronize); }

KeySpace Client::Keys() { return CallExternal(0, store_, &ClientProbe::ReadKeySpace); }

std::string Client::Boxed(const std::string& key) {
  return CallExternal(0, store_, &ClientProbe::ReadBoxedValue, key);
}

Version Client::HubTime() { return CallExternal(0, store_, &MetaStoreSynchronizerTime::GetHubTime); }

void Client::SetOffline(bool offline) { CallExternal(0, store_, &ClientProbe::SetOffline, offline); }

std::vector<std::pair<std::string, std::string>> Client::SyncTimeIndex() {
  return CallExternal(0, store_, &ClientProbe::ReadSyncTimeIndex);
}

void Client::SetHubTimeoutSeconds(uint32_t seconds) {
  // Sent to this client's own proxy, so other clients keep their timeout.
  CallExternal(0, proxy_, &Config::Configurable::ApplySettings,
               Config::SettingList{Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", seconds)});
}

std::vector<std::string> Client::UnresolvedConflicts() {
  ThreadMutexLock lock(reports_->mutex);
  // The copy is made under the lock, so the caller can read it while further conflicts are added.
  return reports_->texts;
}

// Uses the same conversion as Client::Keys, so both results can be compared directly.
KeySpace HubKeys(const ActorRef& proxy) {
  FetchResult result = CallExternal(0, proxy, &SyncStore::FetchData, WholeIndex(BoxedIndex::App));
  return AppKeySpace(result);
}

}  // namespace SharedMetadataTest
