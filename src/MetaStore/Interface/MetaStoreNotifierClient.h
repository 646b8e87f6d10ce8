// How remote updates and stale-metadata notices reach a metadata store's
// stages: the notifier that tells observers of updates from the hub, and
// the listener told when stale metadata is found.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "MetaStore/Interface/MetaStoreFwd.h"

/// The counters of the notifier's messages waiting to be sent.
struct MetaStoreDeliveryStats {
  uint64_t waitingUpdates = 0;    // updates in messages not yet sent, every observer together
  uint64_t waitingHighWater = 0;  // the most updates ever waiting at once
  uint64_t heldBack = 0;          // times AwaitDelivered parked a call
};

/// Told by the synchronisation stage of the updates it committed from the
/// hub. Called on the metadata-store actor's turn only.
class MetaStoreNotifierBase {
 public:
  using UpdateList = std::vector<std::shared_ptr<MetaStoreUpdate>>;

  virtual ~MetaStoreNotifierBase() = default;
  /// `allKeys` goes to the observers of all keys, `cachedKeys` (updates
  /// with their previous values) to those of cached keys.
  virtual void NotifyRemoteUpdates(const UpdateList& allKeys, const UpdateList& cachedKeys) = 0;
  /// (messages sent to cached-keys observers, messages sent to all-keys
  /// observers) so far.
  virtual std::pair<uint64_t, uint64_t> GetNotificationCounts() const = 0;
  /// Parks the running call of the metadata-store actor until every update
  /// told so far has been handed to its observers (sent, not necessarily
  /// answered). The synchronisation stage waits here before it fetches
  /// more, so that a slow observer slows the fetches instead of leaving
  /// updates to pile up. Returns at once when nothing waits.
  virtual void AwaitDelivered() {}
  virtual MetaStoreDeliveryStats GetDeliveryStats() const { return {}; }
};

class MetaStoreNotifierClient {
 public:
  virtual ~MetaStoreNotifierClient() = default;
  /// The notifier must outlive the store, or be replaced first.
  virtual void SetNotifier(MetaStoreNotifierBase* notifier) = 0;
};

class StaleMetaListenerClient {
 public:
  virtual ~StaleMetaListenerClient() = default;
  /// Installs the listener told when stale metadata is detected; a second
  /// listener while one is set is refused.
  virtual void SetExternalMetaListener(MetaStoreStaleNotifications* listener) = 0;
};

class MetaStoreStaleMetaListener {
 public:
  virtual ~MetaStoreStaleMetaListener() = default;
  /// Passes a stale-metadata notice down to the stages that listen.
  virtual void OnStaleMetadata() = 0;
};
