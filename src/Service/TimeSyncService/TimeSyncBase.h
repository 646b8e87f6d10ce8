// Hub time as the client learns it from the hub's time-sync service.
#pragma once

#include "Common/Time/HubTimeInfo.h"

/// The remote time-sync service, an actor interface.
class TimeSyncBase {
 public:
  virtual ~TimeSyncBase() = default;
  virtual HubTimeInfo GetHubTimeInfo() = 0;
};
