// The client's actor for the hub's session service "SessionService".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Service/ServiceBase/ProxyBase.h"
#include "Session/SessionProxyBase.h"

/// Each login is one request with the session extension; ids, deadlines, the
/// version check, error statuses and stopping are the ProxyBase's. It has no
/// heartbeat and no session-token source: it is the proxy that obtains the
/// token, and its own requests carry none. Every login logs "Trying to
/// login..." and "Successfully logged in" at debug level, or "Failed to
/// login: " with the failure's detailed text at error level; no token ever
/// reaches a log line.
class SessionProxy : public ProxyBase<SessionProxyBase> {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{30000};
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;

  explicit SessionProxy(const ActorRef& service);

  std::string Login(const SecureString& kelsumToken) override;
  std::string LegacyLogin(const UserTokens& tokens) override;

 private:
  // Sends `request` (its extension filled in) and returns the answer's token.
  std::string Exchange(std::unique_ptr<RequestMessage> request);
};

/// Makes a SessionProxy for the actor system's create call.
Actor* CreateSessionProxy(const ActorRef& service);
