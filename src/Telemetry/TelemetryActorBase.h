// The actor interface through which any component reports a named client
// event for upload to the web service.
#pragma once

#include <optional>
#include <string>

#include "Common/Utils/PocoJsonFwd.h"

class TelemetryActorBase {
 public:
  virtual ~TelemetryActorBase() = default;
  /// Records the event and starts an upload of everything pending. Senders
  /// drop the call's future: failures are the actor's own business.
  /// `customData` may be null; when set it is nested in the record as it is.
  virtual void SendEvent(const std::string& eventName, JsonObjectPtr customData,
                         const std::optional<std::string>& source) = 0;
};
