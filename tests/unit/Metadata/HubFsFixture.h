// What the two-client tests of the file-system managers through the hub for
// tests share, whatever the format: the hub with its client stores, the one
// share of the root that both users hold, an actor system for the tests' own
// actors (observers, conflict strategies, stand-ins of the file store), and
// each client's store as the managers reach it from the test's thread. Kept
// apart from the hub's own headers, as HubClients.h is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Crypto/AESCrypto.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreConflict.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "unit/Metadata/HubClients.h"
#include "TestDeadline.h"

namespace HubFsTest {

inline constexpr MessagePriority kPriority = 0;

/// What the tests ask of the observer actor, on its own turn.
class ObserverProbe {
 public:
  virtual ~ObserverProbe() = default;
  /// The transactions heard so far, taken out.
  virtual std::vector<MetaStoreObserver::MetaStoreTransaction> Take() = 0;
};

/// Hears the remote updates of a client's store, as the file-system actor
/// does.
class ObserverActor final : public CallableActor<MetaStoreObserver, ObserverProbe> {
 public:
  void OnRemoteUpdates(MetaStoreTransaction transaction) override { heard_.push_back(std::move(transaction)); }
  std::vector<MetaStoreTransaction> Take() override { return std::exchange(heard_, {}); }

 private:
  std::vector<MetaStoreTransaction> heard_;  // the actor's own turns only
};

/// The store settles conflicts of the keys the strategy's filter names
/// through the strategy, as the file-system actor registers it.
inline void RegisterStrategy(const ActorRef& store, const ActorRef& strategy) {
  const ResolutionStrategy::KeyFilter filter = CallExternal(kPriority, strategy, &ResolutionStrategy::GetKeyFilter);
  CallExternal(kPriority, store, &ConflictResolvable::RegisterResolutionStrategy, filter, strategy);
}

/// One client's metadata-store actor and the blocking store over it through
/// which the managers reach it from the test's thread.
class HubStore {
 public:
  explicit HubStore(ActorRef actor) : actor_(std::move(actor)), store_(actor_, kPriority) {}
  HubStore(const HubStore&) = delete;
  HubStore& operator=(const HubStore&) = delete;

  const ActorRef& Actor() const { return actor_; }
  BlockingTupleKeyStore& Store() { return store_; }
  /// Pushes the client's changes to the hub and takes the hub's.
  void Synchronize() { CallExternal(kPriority, actor_, &SynchronizerControl::Synchronize); }
  /// From now on the observer hears of the remote updates of the keys the
  /// filter lets through, in the ranges the client caches.
  void Observe(const std::function<bool(const ConstTuple&)>& filter, const ActorRef& observer) {
    CallExternal(kPriority, actor_, &MetaStoreObservable::RegisterObserver, filter, observer,
                 MetaStoreObservable::Scope::CachedKeys);
  }

 private:
  ActorRef actor_;
  BlockingTupleKeyStore store_;
};

/// The hub, the share and the tests' actors; the actors made here stop with
/// it. Declared after the tests' kelsum scopes, so that it is gone before
/// they restore the context.
class TwoClientHub {
 public:
  /// The share holds a backward key when the format has one.
  explicit TwoClientHub(bool backwardKey) {
    const AESCrypto cipher;
    share_.rootId = FileId::Root();
    share_.name = std::string("root");
    share_.principals.push_back({{1}, Permissions{1, 2}});
    share_.access.fwdKey = cipher.GenerateKey();
    if (backwardKey) {
      share_.access.bwdKey = cipher.GenerateKey();
    }
    share_.access.permissions = Permissions{1, 2};
  }
  ~TwoClientHub() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      actors_.StopActor(*it, test_support::kDeadline);
    }
  }
  TwoClientHub(const TwoClientHub&) = delete;
  TwoClientHub& operator=(const TwoClientHub&) = delete;

  const ShareAccess& Share() const { return share_; }
  /// A started client store with synchronisation resumed, writing the keys
  /// of `writeOnlyRanges` without fetching them.
  ActorRef AddStore(NodeId node, std::vector<TupleRange> writeOnlyRanges = {}) {
    return clients_.AddClient(node, std::move(writeOnlyRanges));
  }
  /// The requests the hub has served so far.
  uint64_t RequestCount() const { return clients_.RequestCount(); }
  /// The plain keys of the live records the hub itself holds in the range.
  std::vector<Tuple> HubLiveKeys(const TupleRange& range) const { return clients_.HubLiveKeys(range); }
  /// An actor of the tests' own system, made on its own thread by `make`.
  template <typename Make>
  ActorRef MakeActor(const std::string& name, Make make) {
    made_.push_back(actors_.CreateActorOf(actors_.GetDispatcher(), name, std::move(make)));
    return made_.back();
  }
  /// The system of the actors made here, for the bounded wait of a call.
  ActorSystem& Actors() { return actors_; }
  /// Stops an actor made here before the hub goes.
  void StopActor(const ActorRef& actor) {
    actors_.StopActor(actor, test_support::kDeadline);
    std::erase(made_, actor);
  }

 private:
  ShareAccess share_;
  FsProcsTest::HubClients clients_;
  ActorSystem actors_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  std::vector<ActorRef> made_;
};

}  // namespace HubFsTest
