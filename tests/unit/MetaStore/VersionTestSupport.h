// What the tests of the value-version stages share: a stage standing for the
// synchroniser (its time of this node and the garbage-collection filters it
// is given), strategy addresses, a scripted resolution provider, and values
// built with given times and states.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorRef.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/VersionState.h"
#include "MetaStore/Interface/ConflictResolutionProvider.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "BoxedTestSupport.h"
#include "MemoryStage.h"

namespace MetaStoreTest {

/// Sits where the synchroniser sits in a client chain; forwards nothing of
/// its own, so reads and commits reach the stage below it.
class SyncTimeStage final : public MetaStoreStage,
                            public MetaStoreSynchronizerTime,
                            public MetaStoreGCFilterControl {
 public:
  explicit SyncTimeStage(const Logger& parent) : MetaStoreStage(parent, "Sync", 0) {}
  Version GetSyncTime() const override { return syncTime; }
  Version GetHubTime() const override { return Version(); }
  bool HoldsUnsentChanges(const std::vector<TupleRange>& /*ranges*/) override { return false; }
  bool KnowsSyncTime() const override { return true; }
  void RegisterGCFilter(const MetaStoreGCFilter& filter) override { gcFilters.push_back(filter); }

  Version syncTime;
  std::vector<MetaStoreGCFilter> gcFilters;
};

class StrategyRef final : public ActorRefBase {
 public:
  explicit StrategyRef(std::string name) : name_(std::move(name)) {}
  void Tell(std::unique_ptr<Message>, ActorHostBase*) override {}
  std::string GetUri() const override { return name_; }
  ActorState GetState() const override { return ActorState{}; }

 private:
  std::string name_;
};

/// Answers each strategy's call with what the test scripted for it (no
/// transaction when nothing is), or throws what `failure` throws.
class ScriptedProvider final : public ConflictResolutionProvider {
 public:
  std::vector<TransactionUpdates> CallStrategy(const TransactionConflictsProvider& conflicts,
                                               const ActorRef& strategy) override {
    calls.push_back(strategy->GetUri());
    seenConflicts = conflicts.GetConflicts();
    seenOurs = conflicts.GetOurUpdates(true);
    seenTheirs = conflicts.GetTheirUpdates(true);
    if (failure) {
      failure();
    }
    auto answer = answers.find(strategy->GetUri());
    return answer == answers.end() ? std::vector<TransactionUpdates>() : answer->second;
  }

  std::map<std::string, std::vector<TransactionUpdates>> answers;
  std::function<void()> failure;
  std::vector<std::string> calls;
  TransactionConflicts seenConflicts;
  TransactionUpdates seenOurs;
  TransactionUpdates seenTheirs;
};

inline BoxedKey App(const std::string& key) { return BoxedKey(BoxedIndex::App, MetaStoreCommonTest::T(key)); }

/// A value with mTime and state, each only when given.
inline BoxedValue Versioned(const std::string& plain, std::optional<Version> mTime = std::nullopt,
                            std::optional<uint8_t> state = std::nullopt) {
  BoxedValue value(MetaStoreCommonTest::T(plain));
  if (mTime) {
    value.SetThirdElement(*mTime);
  }
  if (state) {
    value.SetFourthElementByte(*state);
  }
  return value;
}

using Origin = MetaStoreUpdates::UpdateOrigin;

/// An empty set of updates from `origin`.
inline MetaStoreUpdates Set(Origin origin) {
  MetaStoreUpdates set;
  set.SetOrigin(origin);
  return set;
}

inline constexpr NodeId kStageNode = 7;

/// The stage of node kStageNode -> sync-time stage -> memory bottom, linked
/// and unlinked again at the end.
template <class Stage>
struct StageChain {
  template <class... Args>
  explicit StageChain(Args&&... args) : stage(parent, kStageNode, std::forward<Args>(args)...) {
    stage.SetLinks(nullptr, nullptr, &sync, nullptr);
    sync.SetLinks(nullptr, &stage, &bottom, nullptr);
    bottom.SetLinks(nullptr, &sync, nullptr, nullptr);
  }
  ~StageChain() {
    stage.ClearLinks();
    sync.ClearLinks();
    bottom.ClearLinks();
  }
  void Open() {
    stage.ConnectStages();
    stage.Open();
  }
  void Commit(std::vector<MetaStoreUpdates*> sets) {
    stage.PrepareUpdates(sets);
    stage.CommitUpdates(sets);
  }
  bool Has(const BoxedKey& key) { return bottom.entries.count(key) != 0; }
  /// What reached the bottom for the key in the last commit, or null.
  const MetaStoreUpdate* Reached(const BoxedKey& key) {
    for (auto set = bottom.committed.rbegin(); set != bottom.committed.rend(); ++set) {
      if (const MetaStoreUpdate* update = set->Find(key)) {
        return update;
      }
    }
    return nullptr;
  }

  Logger parent{"MetaStore"};
  Stage stage;
  SyncTimeStage sync{parent};
  MemoryStage bottom{parent};
};

inline constexpr uint8_t kLive = 0;
inline constexpr uint8_t kDeleted = 1;

}  // namespace MetaStoreTest
