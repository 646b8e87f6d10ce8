// In-memory collaborators of the configuration manager, each an actor on
// the test's actor system that records what it is asked: a metadata store
// (ordered tuple keys, atomic commits, observer registrations), a key-range
// locking service, a synchroniser, and configurable and observer components.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "ConfigManager/ConfigManager.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "ConfigTestBasics.h"

namespace config_test {

// -- Metadata store ------------------------------------------------------------

struct TupleLess {
  bool operator()(const Tuple& first, const Tuple& second) const {
    return ConstTuple::Compare(first, second, true) < 0;
  }
};

/// The state of the in-memory metadata store, shared by its actor and the
/// test thread: the real in-memory tuple store and what it was asked.
struct MemStoreState {
  std::mutex mutex;
  TupleMemKeyStore store;                                        // guarded by mutex
  int batchesCreated = 0;                                        // guarded by mutex
  std::vector<size_t> commits;                                   // operations per commit; guarded by mutex
  bool failNextCommit = false;                                   // guarded by mutex
  std::map<uint32_t, MetaStoreObservable::KeyFilter> observers;  // guarded by mutex
  std::vector<uint32_t> deregistered;                            // guarded by mutex
  uint32_t nextObserverId = 1;                                   // guarded by mutex

  void Put(const ConstTuple& key, const ConstTuple& value) {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
    batch->Put(key, value);
    store.Commit(batch);
  }
  std::optional<Tuple> Get(const ConstTuple& key) {
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<IteratorBase<ConstTuple>> found = store.GetIterator(Config::ConfigKeyValueHelper::KeyQuery(key));
    if (!found->IsValid()) {
      return std::nullopt;
    }
    return Tuple(found->GetValue());
  }
  size_t Size() { return Snapshot().size(); }
  std::vector<size_t> Commits() {
    std::lock_guard<std::mutex> lock(mutex);
    return commits;
  }
  int BatchesCreated() {
    std::lock_guard<std::mutex> lock(mutex);
    return batchesCreated;
  }
  void FailNextCommit() {
    std::lock_guard<std::mutex> lock(mutex);
    failNextCommit = true;
  }
  std::vector<uint32_t> Deregistered() {
    std::lock_guard<std::mutex> lock(mutex);
    return deregistered;
  }
  size_t ObserverCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return observers.size();
  }
  std::map<Tuple, Tuple, TupleLess> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<Tuple, Tuple, TupleLess> entries;
    for (auto entry = store.GetIterator(KeyRangeQuery(TupleRange(), kNoSnapshotId)); entry->IsValid();
         entry->MoveNext()) {
      entries.emplace(Tuple(entry->GetKey()), Tuple(entry->GetValue()));
    }
    return entries;
  }
};

class MemMetaStoreActor : public CallableActor<TupleKeyStore, MetaStoreObservable> {
 public:
  explicit MemMetaStoreActor(std::shared_ptr<MemStoreState> state) : state_(std::move(state)) {}

  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->batchesCreated;
    return state_->store.CreateWriteBatch();
  }

  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->failNextCommit) {
      state_->failNextCommit = false;
      ORVIK_THROW(IoException("Commit failed"));
    }
    state_->store.Commit(batch);
    state_->commits.push_back(batch->GetSize());
  }

  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->store.GetIterator(query);
  }

  void Flush() override {}

  uint32_t RegisterObserver(const KeyFilter& filter, ActorRef, Scope) override {
    // Before the lock: a test that holds the store's thread here still reads
    // the state.
    ORVIK_DEBUG_POINT("MemMetaStore.RegisterObserver");
    std::lock_guard<std::mutex> lock(state_->mutex);
    const uint32_t id = state_->nextObserverId++;
    state_->observers[id] = filter;
    return id;
  }

  void DeregisterObserver(uint32_t id) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->observers.erase(id);
    state_->deregistered.push_back(id);
  }

 private:
  std::shared_ptr<MemStoreState> state_;
};

// -- Locking service and synchroniser -----------------------------------------------

struct LockState {
  std::mutex mutex;
  bool refuse = false;                                 // guarded by mutex
  bool refuseSingleRange = false;                      // refuses the common-key lock only; guarded by mutex
  std::vector<KeyRangeLocking::LockParams> requests;   // guarded by mutex
  std::vector<MessagePriority> priorities;             // guarded by mutex
  std::vector<KeyRangeLocking::LockRangeParams> held;  // guarded by mutex

  size_t Held() {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  }
  void SetRefuse(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    refuse = value;
  }
  void SetRefuseSingleRange(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    refuseSingleRange = value;
  }
  std::vector<KeyRangeLocking::LockParams> Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
  std::vector<MessagePriority> Priorities() {
    std::lock_guard<std::mutex> lock(mutex);
    return priorities;
  }
};

/// Grants a request only when none of its ranges overlaps a held range,
/// whoever holds it: a second lock of the same ranges is refused.
class LockServiceActor : public CallableActor<KeyRangeLocking::KeyRangeLockingBase> {
 public:
  LockServiceActor(std::shared_ptr<LockState> state, std::shared_ptr<EventLog> events)
      : state_(std::move(state)), events_(std::move(events)) {}

  KeyRangeLocking::LockResult Lock(const KeyRangeLocking::LockParams& params) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requests.push_back(params);
    state_->priorities.push_back(GetCurrentPriority());
    bool granted = !state_->refuse && !(state_->refuseSingleRange && params.ranges.size() == 1);
    for (const auto& range : params.ranges) {
      for (const auto& held : state_->held) {
        if (Overlap(range.start, range.end, held.start, held.end)) {
          granted = false;
        }
      }
    }
    events_->Add(granted ? "lock granted" : "lock refused");
    if (granted) {
      state_->held.insert(state_->held.end(), params.ranges.begin(), params.ranges.end());
    }
    return KeyRangeLocking::LockResult{granted};
  }

  // Not called by the configuration manager.
  void Unlock(NodeId) override {}
  void Unlock(const KeyRangeLocking::LockOwner&) override {}
  std::vector<KeyRangeLocking::LockRangeParams> ListLockedRanges() override { return {}; }
  void RenewLock(NodeId) override {}

  void UnlockRanges(const std::vector<KeyRangeLocking::UnlockRangeParams>& ranges) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->priorities.push_back(GetCurrentPriority());
    events_->Add("unlock");
    for (const auto& range : ranges) {
      std::erase_if(state_->held, [&](const KeyRangeLocking::LockRangeParams& held) {
        return held.owner == range.owner && Same(held.start, range.start) && Same(held.end, range.end);
      });
    }
  }

 private:
  static ConstTuple View(const MutableBuffer& key) { return ConstTuple(key.GetRange()); }
  static bool Same(const MutableBuffer& a, const MutableBuffer& b) {
    return ConstTuple::Compare(View(a), View(b), true) == 0;
  }
  static bool Overlap(const MutableBuffer& start, const MutableBuffer& end, const MutableBuffer& heldStart,
                      const MutableBuffer& heldEnd) {
    return ConstTuple::Compare(View(start), View(heldEnd), true) <= 0 &&
           ConstTuple::Compare(View(heldStart), View(end), true) <= 0;
  }

  std::shared_ptr<LockState> state_;
  std::shared_ptr<EventLog> events_;
};

class SynchronizerActor : public CallableActor<SynchronizerControl> {
 public:
  explicit SynchronizerActor(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}
  void Synchronize() override { events_->Add("sync"); }
  void SuspendSync() override { events_->Add("suspend"); }
  void ResumeSync() override { events_->Add("resume"); }
  SyncStatus GetSyncStatus() const override { return {}; }

 private:
  std::shared_ptr<EventLog> events_;
};

// -- Components ------------------------------------------------------------------------

/// What a test component reports and whether it fails.
struct ComponentState {
  std::atomic<bool> failApply{false};
  Config::EffectiveConfigMap reported;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> statuses;
  std::atomic<int> statusCalls{0};
};

class ConfigurableActor : public CallableActor<Config::Configurable> {
 public:
  ConfigurableActor(std::string name, std::shared_ptr<EventLog> events, std::shared_ptr<ComponentState> state)
      : name_(std::move(name)), events_(std::move(events)), state_(std::move(state)) {}

  void ApplySettings(const SettingList& settings) override {
    events_->Add(name_ + " applies " + Text(settings));
    if (state_->failApply) {
      ORVIK_THROW(InvalidStateException(name_ + " cannot apply"));
    }
  }
  Config::EffectiveConfigMap GetSettings() override { return state_->reported; }
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override {
    ++state_->statusCalls;
    return state_->statuses;
  }

 private:
  std::string name_;
  std::shared_ptr<EventLog> events_;
  std::shared_ptr<ComponentState> state_;
};

class ObserverActor : public CallableActor<Config::ConfigObserver> {
 public:
  ObserverActor(std::string name, std::shared_ptr<EventLog> events, bool fail)
      : name_(std::move(name)), events_(std::move(events)), fail_(fail) {}

  void OnConfigChanged(const SettingList& settings) override {
    events_->Add(name_ + " observes " + Text(settings));
    if (fail_) {
      ORVIK_THROW(InvalidStateException(name_ + " cannot observe"));
    }
  }

 private:
  std::string name_;
  std::shared_ptr<EventLog> events_;
  bool fail_;
};

}  // namespace config_test
