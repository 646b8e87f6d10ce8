// The hub's clocks as its synchroniser keeps them, for the stages and
// helpers that stamp or record times: the current sync time (the version the
// hub has reached) and the wall clock. The hub's synchronisation stage
// implements it; others find it in the pipeline by walking the stages.
#pragma once

#include <cstdint>

#include "Common/BasicTypes/Version.h"

class SyncTimeProvider {
 public:
  virtual ~SyncTimeProvider() = default;
  /// The store's current sync time.
  virtual Version GetCurrentSyncTime() const = 0;
  /// The system clock in whole milliseconds since the Unix epoch.
  virtual uint64_t GetCurrentTimeMs() const = 0;
};
