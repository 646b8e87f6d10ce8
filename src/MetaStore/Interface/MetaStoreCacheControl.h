// The client metadata store's cache as its users steer it: prefetching,
// offline mode, pinning, fetching ranges, and eviction, with the interface
// of the actors told of evicted ranges. The client metadata-store actor
// serves both control interfaces to other actors as well.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreFwd.h"

/// How firmly a range is kept in the cache.
enum class MetaStorePinType : uint8_t {
  SoftPin = 0,
  HardPin = 1,
};

/// The one request a request builder makes of the ranges the cache wants
/// filled; R is TupleRange in plain form and BoxedRange in stage form.
template <typename Range>
struct FetchRequest {
  /// Meaningful for a range request.
  Range range;
  /// The procedure and its argument tuple, for a procedure request.
  std::string procName;
  Tuple procParams;
  /// 0 no request, 1 a range request, 2 a stored-procedure request.
  uint8_t kind = 0;
};

class MetaStoreCacheControl {
 public:
  /// Turns the ranges to fetch (and a figure the prefetcher gives) into one
  /// request.
  using RequestBuilder = std::function<FetchRequest<TupleRange>(const std::vector<TupleRange>&, uint32_t)>;

  virtual ~MetaStoreCacheControl() = default;
  virtual void RegisterRequestBuilder(RequestBuilder builder) = 0;
  /// The prefetcher is told of every fetch request and response; the store
  /// owns it from now on.
  virtual void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> prefetcher) = 0;
  /// Offline (true): the cache answers from what it holds.
  virtual void SetOfflineMode(bool offline) = 0;
  /// Allowing eviction reschedules it.
  virtual void SetEvictionEnabled(bool enabled) = 0;
  /// Forgets every cached range.
  virtual void DropCache() = 0;
  /// Pins each range, in one local transaction; a hard pin is refused once
  /// eviction has started.
  virtual void PinRanges(const std::vector<TupleRange>& ranges, MetaStorePinType type) = 0;
  /// Removes the pins of each range, in one local transaction.
  virtual void UnpinRanges(const std::vector<TupleRange>& ranges) = 0;
  /// The cache stage's size figure.
  virtual uint64_t GetCacheSize() const = 0;
  /// Brings a range into the cache from the hub and returns once it is
  /// there; nothing when the cache is off.
  virtual void FetchRange(const TupleRange& range) = 0;
};

/// Served by actors that follow what the metadata cache evicts.
class MetaStoreEvictionObserver {
 public:
  virtual ~MetaStoreEvictionObserver() = default;
  /// The cache dropped the plain range; told asynchronously, unanswered.
  virtual void OnRangeEvicted(const TupleRange& range) = 0;
};

class MetaStoreEvictionControl {
 public:
  using RangeFilter = std::function<bool(const TupleRange&)>;

  virtual ~MetaStoreEvictionControl() = default;
  /// While true, eviction counts as due whatever the limit says; setting it
  /// reschedules eviction.
  virtual void SetForcedEviction(bool forced) = 0;
  /// Runs an eviction pass now, when eviction is due.
  virtual void EvictMetadata() = 0;
  /// The observer actor (a MetaStoreEvictionObserver) hears of each evicted
  /// range that `filter` accepts. Returns the registration's id, 0 when the
  /// store has no cache.
  virtual uint32_t RegisterEvictionObserver(const RangeFilter& filter, ActorRef observer) = 0;
  virtual void DeregisterEvictionObserver(uint32_t id) = 0;
};
