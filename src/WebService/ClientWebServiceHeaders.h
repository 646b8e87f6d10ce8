// The client's request-headers actor: the session values that a web-service
// request made on behalf of the linked kelsum carries. The bearer token is
// the session's current kelsum token, asked of the server session anew for
// every request; the client has no certificate to send.
#pragma once

#include <optional>
#include <string>

#include "Actors/CallableActor.h"
#include "Actors/Fwd.h"
#include "Platform/SecureString.h"
#include "WebService/WebServiceHeaders.h"

/// The actor "ClientWebServiceHeaders". Keeps no token between calls, so a
/// token the session renews is used from the next request on. A GetToken
/// that awaits the session parks only its own call. Its one member is set at
/// construction and never changed; no lock.
class ClientWebServiceHeaders : public CallableActor<WebServiceHeaders> {
 public:
  static constexpr char kActorName[] = "ClientWebServiceHeaders";

  /// `session` serves SessionKelsumTokenAccessor (the server session actor).
  explicit ClientWebServiceHeaders(ActorRef session);

  /// The access token of the session's current tokens; whatever the session
  /// call raises reaches the caller unchanged.
  SecureString GetToken() override;
  /// Always empty: requests carry no "X-Certificate".
  std::optional<std::string> GetExtraHeader() const override { return std::nullopt; }

 private:
  const ActorRef session_;
};

/// Makes a ClientWebServiceHeaders for the actor system's create call.
Actor* CreateClientWebServiceHeaders(const ActorRef& session);
