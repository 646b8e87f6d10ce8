// The notifier of remote updates. Components that keep state derived from
// the metadata store register an observer actor with a key filter and a
// scope; whenever the synchronisation stage has committed updates from the
// hub, the notifier sends each interested observer one message with the
// updates its filter keeps, a few at a time per observer. The notifier is not a stage of the chain:
// the metadata-store actor owns it and hands it to its store.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/WaiterList.h"
#include "Common/Logging/Logger.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

/// The messages of one registration not yet answered, and those waiting
/// behind them; shared with the answers, which may come after the
/// registration is gone.
struct MetaStoreObserverOutbox {
  ActorRef observer;
  /// The metadata-store actor that sends; set at the first message.
  ResumableActor* owner = nullptr;
  uint32_t unanswered = 0;
  std::deque<MetaStoreObserver::MetaStoreTransaction> waiting;
  bool removed = false;
  /// Messages that will never reach the observer leave the count.
  std::shared_ptr<MetaStoreObserverProgress> progress = std::make_shared<MetaStoreObserverProgress>();
};

/// One registration.
struct MetaStoreObserverEntry {
  uint32_t id = 0;
  /// Called with the plain key of each update.
  MetaStoreObservable::KeyFilter filter;
  ActorRef observer;
  std::shared_ptr<MetaStoreObserverOutbox> outbox;
};

/// Keeps the registrations of both scopes in registration order and tells
/// their observers.
///
/// An all-keys observer hears of the first list of every call (the updates
/// the synchronisation stage applied), a cached-keys observer of the second
/// (updates of keys this client caches, with their previous values); every
/// scope other than AllKeys counts as CachedKeys. Each update is unboxed and
/// copied once per list and shared, read-only, by every observer that
/// receives it. An observer hears at most one message per call and none
/// when its filter keeps nothing; the message is a call at priority 0 whose
/// failure is only logged. An observer has at most kMaxUnanswered messages
/// unanswered; the later ones wait here, in order, and go as answers come
/// back, so an observer that holds its answers back (the file-system actor
/// does while its own queue is full) receives no more meanwhile, and
/// AwaitDelivered lets the synchronisation stage wait for the waiting ones
/// to leave before it fetches more. That wait is bounded as the stage's hub
/// calls are (by default the hub calls' own time-out), from the last
/// message an answer let go: an observer that never answers must not hold
/// the cycle, and every caller waiting for it, for good. Sending needs the current resumable
/// actor: notifying from anywhere else throws InternalErrorException
/// "Async/Await call outside the context of a resumable actor." at the
/// first observer that has something to receive. A filter's exception propagates and the observers
/// after it are not told.
///
/// Ids count up from 1 (wrapping as a u32) and are not reused before that.
///
/// Threading: used on the metadata-store actor's turn only; no locks. The
/// filters are called on that actor.
class MetaStoreNotifier : public MetaStoreNotifierBase, public MetaStoreObservable {
 public:
  /// Messages one observer may have unanswered.
  static constexpr uint32_t kMaxUnanswered = 4;
  /// How long AwaitDelivered waits at most: as long as a hub call of the
  /// synchronisation may take by default.
  static constexpr std::chrono::milliseconds kDefaultDeliveryBound{60000};

  explicit MetaStoreNotifier(std::chrono::milliseconds deliveryBound = kDefaultDeliveryBound);
  /// Answers still to come find no notifier; parked calls are woken.
  ~MetaStoreNotifier() override;
  MetaStoreNotifier(const MetaStoreNotifier&) = delete;
  MetaStoreNotifier& operator=(const MetaStoreNotifier&) = delete;

  void NotifyRemoteUpdates(const UpdateList& allKeys, const UpdateList& cachedKeys) override;
  std::pair<uint64_t, uint64_t> GetNotificationCounts() const override;
  /// Parks until no message waits for any observer; once a whole delivery
  /// bound passed in which no answer let a waiting message go, it logs
  /// (warning) each observer whose messages still wait and throws
  /// TimeoutException naming them. ActorStoppedException when the actor
  /// stops meanwhile.
  void AwaitDelivered() override;
  MetaStoreDeliveryStats GetDeliveryStats() const override;

  uint32_t RegisterObserver(const KeyFilter& filter, ActorRef observer, Scope scope) override;
  /// Throws InvalidArgumentException "Invalid registration id" (extra: the
  /// id) for an id that is not registered; the registrations stay as they
  /// were.
  void DeregisterObserver(uint32_t id) override;
  /// Null for an id that is not registered.
  std::shared_ptr<const MetaStoreObserverProgress> GetObserverProgress(uint32_t id) override;

 private:
  // Shared with the answers.
  struct Deliveries {
    bool alive = true;
    MetaStoreDeliveryStats stats;
    // Waiting messages that answers let go so far: the progress that keeps
    // AwaitDelivered going past its bound.
    uint64_t handedOn = 0;
    // Calls parked in AwaitDelivered; woken when nothing waits.
    WaiterList delivered;
  };

  // Sends the entry the updates its filter keeps, or queues them behind its
  // unanswered messages; counts the message.
  void Deliver(const MetaStoreObserverEntry& entry, const MetaStoreObserver::MetaStoreTransaction& updates,
               uint64_t* messages);
  // Sends one message from the current actor; its answer sends the next.
  static void Send(const std::shared_ptr<Deliveries>& deliveries,
                   const std::shared_ptr<MetaStoreObserverOutbox>& outbox,
                   MetaStoreObserver::MetaStoreTransaction updates);
  static void OnAnswer(const std::shared_ptr<Deliveries>& deliveries,
                       const std::shared_ptr<MetaStoreObserverOutbox>& outbox);
  // Takes the outbox's waiting messages off the count.
  void Discard(MetaStoreObserverOutbox& outbox);
  // Logs and throws for the observers whose messages wait.
  [[noreturn]] void FailUndelivered() const;

  Logger logger_;
  std::chrono::milliseconds deliveryBound_;
  std::shared_ptr<Deliveries> deliveries_;
  uint32_t nextId_ = 1;
  std::vector<MetaStoreObserverEntry> allKeysObservers_;
  std::vector<MetaStoreObserverEntry> cachedKeysObservers_;
  uint64_t cachedKeysMessages_ = 0;
  uint64_t allKeysMessages_ = 0;
};
