// What the client configuration manager uses of the client metadata-store
// cache: pinning key ranges so that they are never evicted, and refreshing a
// cached range from the hub. The metadata-store actor (a later area) serves
// the interface; its other operations are added there.
#pragma once

#include <cstdint>
#include <vector>

#include "KeyStore/Common/TupleRange.h"

/// How firmly a range is kept in the cache.
enum class MetaStorePinType : uint8_t {
  SoftPin = 0,
  HardPin = 1,
};

class MetaStoreCacheControl {
 public:
  virtual ~MetaStoreCacheControl();
  /// Pins each range; a hard pin is refused once eviction has started.
  virtual void PinRanges(const std::vector<TupleRange>& ranges, MetaStorePinType type) = 0;
  /// Refreshes one cached range from the hub.
  virtual void RefreshRange(const TupleRange& range) = 0;
};
