// The client's one session with the hub of its kelsum: the heartbeat over
// the TCP connection to the hub, the session logins and the hub tokens with
// their renewal timer, and the session token it hands to the service proxies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/CallableActor.h"
#include "Actors/Fwd.h"
#include "FileSystem/Auth/Interface/KelsumLoginControl.h"
#include "Platform/SecureString.h"
#include "Session/Interfaces/SessionInterfaces.h"
#include "Session/JsonWebToken.h"

class TcpHost;
class TcpTransport;

/// The server session's calls to itself, and the controls of its heartbeat.
class HeartbeatAux {
 public:
  virtual ~HeartbeatAux() = default;
  /// The published heartbeat state (true from the start without a transport).
  virtual bool IsConnected() = 0;
  /// The periodic check; only sent by the actor to itself.
  virtual void CheckConnection() = 0;
  /// The token-refresh timer; acts only when `generation` is the newest.
  virtual void RefreshTokens(uint64_t generation) = 0;
  /// Publishes the loss of the connection (when it was up) and freezes the
  /// published state; the checks go on reconnecting.
  virtual void StopHeartbeat() = 0;
};

/// A user's credentials for a password login to the hub.
struct HubCredentials {
  std::string userName;
  SecureString password;
};

/// The logins of the server session and the tokens they leave.
class ServerSessionLogins {
 public:
  virtual ~ServerSessionLogins() = default;
  /// The challenge-response login; returns the mechanism the hub chose
  /// ("DEFAULT": no proof step, no tokens, no session). Throws
  /// UnauthorizedException "Unauthorized!" when the hub grants no tokens.
  virtual std::string PasswordLogin(const HubCredentials& credentials) = 0;
  /// Logs in with a single sign-on pair; true, or throws.
  virtual bool SsoLogin(const UserTokens& tokens) = 0;
  /// Has the identity service log in to the web service with `credentials`
  /// (any failure of it: UnauthorizedException "Unauthorized!"), then logs in
  /// to the hub with its kelsum token and checks the token again every token
  /// check time. A refusal of that first hub login is thrown to the caller
  /// and stops the checks and the re-logins after a lost connection; the
  /// process goes on.
  virtual void WebServiceLogin(const Auth::CryptoCredentials& credentials) = 0;
  /// The single sign-on access token held (empty when none).
  virtual SecureString GetSsoAccessToken() = 0;
  /// The hub token held, in the compact form it was received in.
  virtual std::string GetHubToken() = 0;
};

namespace ServerSessionTexts {
inline constexpr char kCannotSetHubTokens[] = "Cannot set hub tokens!";
inline constexpr char kCannotSetSsoTokens[] = "Cannot set sso tokens!";
inline constexpr char kNoSessionProxy[] = "No session proxy!";
inline constexpr char kUnauthorized[] = "Unauthorized!";
inline constexpr char kDefaultMechanism[] = "DEFAULT";
}  // namespace ServerSessionTexts

/// The actor "ServerSession".
///
/// Heartbeat: every check interval (2000 ms) it reads the state of the
/// transport's host of the hub; when it is not connected it asks the host to
/// connect and, while still not connected, asks the discoverer to find the
/// hub again. A change of the state is published to the heartbeat
/// observers; a connection that comes back after a loss first logs in again
/// when a login is due, and stays lost (checked every 60 s) while that fails.
///
/// Logins: the session login hands the tokens to the session proxy, keeps
/// the answered session token and tells it to every session-token observer.
/// Kelsum-token logins are checked every token check time: the hub is asked
/// again only when the identity service's token changed or no session is
/// held, and a later refusal by the hub (no user is there to answer it) ends
/// the process.
/// Hub tokens are kept as the texts the hub sent. Secrets live in
/// SecureString only; no log line carries a token.
///
/// Threading: a resumable actor; every member is touched only in its own
/// calls, one at a time (an awaiting call parks while checks, timers and
/// other calls run). No locks.
class ServerSessionActor : public CallableActor<Heartbeat, HeartbeatAux, ServerSession, SessionTokenObservable,
                                                ServerSessionLogins, SessionKelsumTokenAccessor> {
 public:
  /// Microseconds of a steady clock.
  using SteadyClock = std::function<int64_t()>;

  static constexpr uint64_t kCheckIntervalMs = 2000;
  static constexpr uint64_t kFailedLoginCheckIntervalMs = 60000;
  static constexpr int64_t kRenewalIntervalSeconds = 600;
  static constexpr int64_t kFailedRenewalIntervalSeconds = 30;
  /// The token check time of kelsum-token logins; 1 s while the debug point
  /// "ServerSessionActor.TokenRenewCheckTime" fires.
  static constexpr int64_t kTokenCheckSeconds = 10;
  static constexpr MessagePriority kSessionPriority = 5;

  /// `transport` (may be null: then the session counts as connected and no
  /// heartbeat runs) must outlive the actor. `serviceAddress`: the kelsum's
  /// identifier under which the hub's services are addressed; the hub host
  /// is the transport's host of "actor.tcp://" and that text. `clock` (empty:
  /// the steady clock) times the logins for the re-login rule.
  /// `loginControl` serves Auth::KelsumLoginControl (the identity service);
  /// without it kelsum-token logins fail.
  ServerSessionActor(TcpTransport* transport, std::string serviceAddress, ActorRefWeak discoverer,
                     ActorRef sessionProxy, ActorRef authProxy, ActorRef loginControl, SteadyClock clock = {});
  /// Without a login control.
  ServerSessionActor(TcpTransport* transport, std::string serviceAddress, ActorRefWeak discoverer,
                     ActorRef sessionProxy, ActorRef authProxy, SteadyClock clock = {});
  ~ServerSessionActor() override;

  void OnStart() override;
  void OnStop() override;

  // Heartbeat
  void AddObserver(ActorRef observer) override;
  void RemoveObserver(ActorRef observer) override;

  // HeartbeatAux
  bool IsConnected() override { return alive_; }
  void CheckConnection() override;
  void RefreshTokens(uint64_t generation) override;
  void StopHeartbeat() override;

  // ServerSession
  std::string GetSessionToken() override { return sessionToken_; }

  // SessionTokenObservable
  void AddObserver(const ActorRef& observer) override;
  void RemoveObserver(const ActorRef& observer) override;

  // ServerSessionLogins
  std::string PasswordLogin(const HubCredentials& credentials) override;
  bool SsoLogin(const UserTokens& tokens) override;
  void WebServiceLogin(const Auth::CryptoCredentials& credentials) override;
  SecureString GetSsoAccessToken() override { return ssoTokens_.accessToken; }
  std::string GetHubToken() override;

  // SessionKelsumTokenAccessor
  /// Also sets the renewal interval to the token check time, whoever asks.
  UserTokens GetKelsumTokens() override;

 private:
  enum class LoginKind : uint8_t { None = 0, Password = 1, SingleSignOn = 2, KelsumTokens = 3 };

  void CheckNetworkStatus();
  void ChangeState(bool alive);
  bool Restore();
  void ScheduleCheck();

  bool ShouldLogin() const;
  bool RestoreLogin();
  void LoginWithTokens(const UserTokens& tokens);
  void SetHubTokens(const SecureString& hubToken, const SecureString& refreshToken);
  void SetSsoTokens(const UserTokens& tokens);
  bool DoPasswordLogin();
  void RenewHubTokens();
  void RequestPasswordLoginTokenRenewal();
  void ScheduleTokenRefresh();
  /// `interactive`: the first login, whose caller hears a refusal.
  void KelsumTokensLogin(bool interactive);
  bool TryKelsumTokensLogin();

  int64_t NowMicros() const;
  Logger& Log() const;
  ActorRef Self() const { return GetSelf().lock(); }

  const std::string serviceAddress_;
  std::shared_ptr<TcpHost> hubHost_;
  ActorRefWeak discoverer_;
  ActorRef sessionProxy_;
  ActorRef authProxy_;
  ActorRef loginControl_;
  SteadyClock clock_;

  // The connection as the last check read it.
  bool connectionUp_ = false;
  std::string connectionEndpoint_;
  std::string connectionPeer_;

  std::vector<ActorRef> heartbeatObservers_;
  uint64_t checkIntervalMs_ = kCheckIntervalMs;
  bool alive_ = false;
  bool stopped_ = false;
  bool stateUnknown_ = true;

  std::vector<ActorRef> tokenObservers_;
  UserTokens ssoTokens_;
  JsonWebToken hubToken_;
  JsonWebToken refreshToken_;
  UserTokens lastKelsumTokens_;
  // The last web-service login was refused by the hub: no check and no
  // re-login follows until the next one.
  bool kelsumLoginRefused_ = false;
  std::string sessionToken_;
  int64_t renewalIntervalSeconds_ = kRenewalIntervalSeconds;
  int64_t lastLoginTimeUs_ = 0;
  uint64_t refreshGeneration_ = 0;
  LoginKind loginKind_ = LoginKind::None;
};

/// Makes a ServerSessionActor for the actor system's create call.
Actor* CreateServerSessionActor(TcpTransport* transport, const std::string& serviceAddress,
                                const ActorRefWeak& discoverer, const ActorRef& sessionProxy,
                                const ActorRef& authProxy);
Actor* CreateServerSessionActor(TcpTransport* transport, const std::string& serviceAddress,
                                const ActorRefWeak& discoverer, const ActorRef& sessionProxy,
                                const ActorRef& authProxy, const ActorRef& loginControl);
