// The telemetry client of kelsums older than format 4: it writes like the
// newer client and reads through the hub's V3 key-store service.
#pragma once

#include <vector>

#include "Telemetry/V6/TelemetryClient.h"

namespace V3 {

/// `remoteStore` serves V3::KeyStoreUpdater (the hub's key-store proxy).
class TelemetryClient : public V6::TelemetryClient {
 public:
  using V6::TelemetryClient::TelemetryClient;
  ~TelemetryClient() override;

  /// One range fetch for all keys; every entry it yields becomes a record,
  /// in the fetch's order. A failed fetch or a stored key of another shape
  /// fails the call.
  std::vector<V6::TelemetryRecord> GetRecords(std::vector<V6::TelemetryKey> keys) override;
};

}  // namespace V3
