// The metadata store's notification of remote updates: the update record,
// the observer interface its users serve (the configuration manager among
// them) and the registration interface the metadata-store actor serves. The
// metadata store implements the registration and calls the observers; this
// header is all its users need of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

/// The change one remote update made to a key.
enum class UpdateOperation : uint8_t {
  Put = 1,     ///< a value was stored under the key
  Delete = 2,  ///< the key was deleted
};

/// One change of the metadata store received from the hub. Shared, read-only
/// once built: every observer told of it holds the same object.
struct MetaStoreRemoteUpdate {
  UpdateOperation operation = UpdateOperation::Put;
  /// The plain key.
  Tuple key;
  /// The stored value; present for a put.
  std::optional<Tuple> value;
  /// The key's local value before the change, when it had one.
  std::optional<Tuple> previousValue;
  /// The state byte of the previous value (0 live), when it carried one.
  std::optional<uint8_t> previousState;
};

/// Implemented by components told of remote metadata updates.
class MetaStoreObserver {
 public:
  /// The updates of one transaction, in the order they were applied.
  using MetaStoreTransaction = std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>;

  virtual ~MetaStoreObserver() = default;
  /// The updates whose keys pass the observer's registration filter.
  virtual void OnRemoteUpdates(MetaStoreTransaction transaction) = 0;
};

/// How many messages of remote updates the metadata store has meant for one
/// observer, those still waiting behind its unanswered ones among them. A
/// message is counted on the metadata store's turn that commits its
/// updates, so any later answer of the store that reads them comes after
/// the count: an observer whose calls must meet every update the store
/// holds waits until it has taken as many. Shared with the observer, which
/// reads it on its own thread.
struct MetaStoreObserverProgress {
  std::atomic<uint64_t> meant{0};
};

/// Served by the metadata-store actor.
class MetaStoreObservable {
 public:
  /// Which keys an observer hears of; every non-zero value counts as
  /// CachedKeys.
  enum class Scope : uint8_t { AllKeys = 0, CachedKeys = 1 };
  using KeyFilter = std::function<bool(const ConstTuple&)>;

  virtual ~MetaStoreObservable() = default;
  /// From now on, remote updates of keys that pass `filter` reach the
  /// observer's MetaStoreObserver::OnRemoteUpdates. Returns the
  /// registration's id.
  virtual uint32_t RegisterObserver(const KeyFilter& filter, ActorRef observer, Scope scope) = 0;
  /// Ends the registration of that id.
  virtual void DeregisterObserver(uint32_t id) = 0;
  /// The count of the messages meant for the registration of that id; null
  /// where the store keeps none.
  virtual std::shared_ptr<const MetaStoreObserverProgress> GetObserverProgress(uint32_t /*id*/) { return nullptr; }
};
