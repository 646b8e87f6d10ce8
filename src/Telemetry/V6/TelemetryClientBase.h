// The actor interface of the telemetry client: writes this node's telemetry
// records and reads any node's.
#pragma once

#include <vector>

#include "Telemetry/V6/TelemetryRecords.h"

namespace V6 {

class TelemetryClientBase {
 public:
  virtual ~TelemetryClientBase() = default;
  /// Writes every record of the batch as this node's, in one commit of the
  /// local key store; returns once committed. Does nothing when the client
  /// was made with writing disabled. A key-store failure is the call's.
  virtual void SendRecords(const TelemetryRecords& records) = 0;
  /// The stored records of the given (name, node) pairs; a pair with no
  /// record yields nothing. A failed fetch, or a stored key of another
  /// shape, fails the whole call.
  virtual std::vector<TelemetryRecord> GetRecords(std::vector<TelemetryKey> keys) = 0;
};

}  // namespace V6
