// The client's actor for the hub's authentication service "AuthService".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "Service/ServiceBase/ProxyBase.h"
#include "Session/AuthProxyBase.h"

/// Each operation is one request with the authentication extension; ids,
/// deadlines, the version check, error statuses and stopping are the
/// ProxyBase's. It has no heartbeat and no session-token source: it starts
/// connected and its requests carry no session token. Answers are copied
/// out field by field; an answer lacking the expected part reads as its
/// defaults, an incomplete one fails the call (RequireCompleteAnswer).
class AuthProxy : public ProxyBase<AuthProxyBase> {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{30000};
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;

  explicit AuthProxy(const ActorRef& service);

  std::unique_ptr<AuthChallengeParams> AuthInit(const AuthInitParams& params) override;
  std::unique_ptr<AuthCompletedParams> AuthProof(const AuthProofParams& params) override;
  TokensParams RenewTokens(const RenewTokensParams& params) override;
};

/// Makes an AuthProxy for the actor system's create call.
Actor* CreateAuthProxy(const ActorRef& service);
