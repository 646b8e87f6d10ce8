// What the client's server-session actor offers the service proxies: news of
// the hub connection (heartbeat) and of the session token; and what it offers
// the web-service side: the tokens of its login, the kelsum token among them.
// Header-only, so that the remote-service layer and the web-service requests
// can use these interfaces without depending on the session implementation
// above them.
#pragma once

#include <string>

#include "Actors/Fwd.h"
#include "Platform/SecureString.h"

/// An identity token and an access token, in that order: a single sign-on
/// pair, the hub token of a password login (with an empty access token), or
/// a kelsum token as access token (with an empty identity token).
struct UserTokens {
  SecureString idToken;
  SecureString accessToken;
};

/// Told whether the connection to the hub is up (true) or lost (false).
class HeartbeatObserver {
 public:
  virtual ~HeartbeatObserver() = default;
  virtual void OnHeartbeat(bool connected) = 0;
};

/// The heartbeat source: registers actors that serve HeartbeatObserver.
class Heartbeat {
 public:
  virtual ~Heartbeat() = default;
  virtual void AddObserver(ActorRef observer) = 0;
  virtual void RemoveObserver(ActorRef observer) = 0;
};

/// Told the new session token whenever it changes.
class SessionTokenObserver {
 public:
  virtual ~SessionTokenObserver() = default;
  virtual void SetSessionToken(const std::string& token) = 0;
};

/// The session-token source: registers actors that serve
/// SessionTokenObserver. The reference is taken by const reference, unlike
/// Heartbeat's: one actor serves both interfaces, and the two signatures
/// let it tell a heartbeat observer from a token observer.
class SessionTokenObservable {
 public:
  virtual ~SessionTokenObservable() = default;
  virtual void AddObserver(const ActorRef& observer) = 0;
  virtual void RemoveObserver(const ActorRef& observer) = 0;
};

/// The session itself, as far as the proxies need it.
class ServerSession {
 public:
  virtual ~ServerSession() = default;
  /// The current session token; empty before the first login.
  virtual std::string GetSessionToken() = 0;
};

/// The tokens of the session's kelsum-token login, asked anew for every use:
/// the kelsum token the identity service holds now, as access token, with an
/// empty identity token. The identity service's failures reach the caller.
class SessionKelsumTokenAccessor {
 public:
  virtual ~SessionKelsumTokenAccessor() = default;
  virtual UserTokens GetKelsumTokens() = 0;
};
