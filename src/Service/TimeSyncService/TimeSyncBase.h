// Hub time as the client learns it from the hub's time-sync service.
#pragma once

#include <cstdint>

/// One answer of the time-sync service. The hub's time when the answer
/// arrived is hubTime + roundTrip / 2.
struct HubTimeInfo {
  /// The hub's wall clock when it answered, microseconds since the Unix epoch.
  int64_t hubTime = 0;
  /// Microseconds on the client's steady clock from handing the request over
  /// until the call resumed with the answer.
  int64_t roundTrip = 0;
};

/// The remote time-sync service, an actor interface.
class TimeSyncBase {
 public:
  virtual ~TimeSyncBase() = default;
  virtual HubTimeInfo GetHubTimeInfo() = 0;
};
