// What the client's server-session actor offers the service proxies: news of
// the hub connection (heartbeat) and of the session token. Header-only, so
// that the remote-service layer can serve these interfaces without depending
// on the session implementation above it.
#pragma once

#include <string>

#include "Actors/Fwd.h"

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
