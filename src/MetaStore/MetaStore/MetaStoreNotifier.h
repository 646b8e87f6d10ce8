// The notifier of remote updates. Components that keep state derived from
// the metadata store register an observer actor with a key filter and a
// scope; whenever the synchronisation stage has committed updates from the
// hub, the notifier sends each interested observer one one-way message with
// the updates its filter keeps. The notifier is not a stage of the chain:
// the metadata-store actor owns it and hands it to its store.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Actors/Fwd.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

/// One registration.
struct MetaStoreObserverEntry {
  uint32_t id = 0;
  /// Called with the plain key of each update.
  MetaStoreObservable::KeyFilter filter;
  ActorRef observer;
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
/// when its filter keeps nothing; the message is a one-way call at priority
/// 0, so the notifier neither waits for the observer nor learns of its
/// failures. Sending needs the current resumable actor: notifying from
/// anywhere else throws InternalErrorException "Async/Await call outside
/// the context of a resumable actor." at the first observer that has
/// something to receive. A filter's exception propagates and the observers
/// after it are not told.
///
/// Ids count up from 1 (wrapping as a u32) and are not reused before that.
///
/// Threading: used on the metadata-store actor's turn only; no locks. The
/// filters are called on that actor.
class MetaStoreNotifier : public MetaStoreNotifierBase, public MetaStoreObservable {
 public:
  MetaStoreNotifier() = default;
  MetaStoreNotifier(const MetaStoreNotifier&) = delete;
  MetaStoreNotifier& operator=(const MetaStoreNotifier&) = delete;

  void NotifyRemoteUpdates(const UpdateList& allKeys, const UpdateList& cachedKeys) override;
  std::pair<uint64_t, uint64_t> GetNotificationCounts() const override;

  uint32_t RegisterObserver(const KeyFilter& filter, ActorRef observer, Scope scope) override;
  /// Throws InvalidArgumentException "Invalid registration id" (extra: the
  /// id) for an id that is not registered; the registrations stay as they
  /// were.
  void DeregisterObserver(uint32_t id) override;

 private:
  // Sends the entry the updates its filter keeps; counts the message.
  static void Deliver(const MetaStoreObserverEntry& entry, const MetaStoreObserver::MetaStoreTransaction& updates,
                      uint64_t* messages);

  uint32_t nextId_ = 1;
  std::vector<MetaStoreObserverEntry> allKeysObservers_;
  std::vector<MetaStoreObserverEntry> cachedKeysObservers_;
  uint64_t cachedKeysMessages_ = 0;
  uint64_t allKeysMessages_ = 0;
};
