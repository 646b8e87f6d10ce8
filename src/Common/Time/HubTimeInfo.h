// One sample of the hub's clock, as the time-sync service delivers it.
#pragma once

#include <cstdint>

/// The hub's time when the answer arrived is hubTime + roundTripTime / 2.
struct HubTimeInfo {
  /// The hub's time in microseconds since the epoch.
  int64_t hubTime = 0;
  /// Round trip of the request that fetched `hubTime`, in microseconds on the
  /// requester's steady clock.
  int64_t roundTripTime = 0;
};
