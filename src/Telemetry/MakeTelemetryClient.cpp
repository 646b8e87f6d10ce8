#include "Telemetry/MakeTelemetryClient.h"

#include "Telemetry/V3/TelemetryClient.h"
#include "Telemetry/V6/TelemetryClient.h"

Actor* MakeTelemetryClient(const KelsumVersion& version, NodeId node, const ActorRef& keyStore,
                           const ActorRef& remoteStore, bool writeEnabled) {
  if (version < KelsumVersion::V4) {
    return new V3::TelemetryClient(node, keyStore, remoteStore, writeEnabled);
  }
  return new V6::TelemetryClient(node, keyStore, remoteStore, writeEnabled);
}
