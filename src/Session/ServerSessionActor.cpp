#include "Session/ServerSessionActor.h"

#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/CallAsync.h"
#include "Actors/TcpTransport/RemoteTcpEndpoint.h"
#include "Actors/TcpTransport/TcpHost.h"
#include "Actors/TcpTransport/TcpTransport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "Platform/Termination.h"
#include "Rendezvous/ServerInfoDiscoverer.h"
#include "Session/AuthProxyBase.h"
#include "Session/Authentication/ClientAuthContext.h"
#include "Session/SessionProxyBase.h"

namespace {

constexpr char kFailedLoginIntervalPoint[] = "ServerSessionActor.FailedLoginConnCheckInterval";
constexpr char kDontSkipLoginPoint[] = "ServerSessionActor.DontSkipLogin";
constexpr char kTokenRenewCheckTimePoint[] = "ServerSessionActor.TokenRenewCheckTime";
constexpr char kNoLoginControl[] = "No login control!";

// Read at every use, so that the debug point takes effect at the next check.
int64_t TokenCheckSeconds() {
  return ORVIK_DEBUG_CONDITION(kTokenRenewCheckTimePoint) ? 1 : ServerSessionActor::kTokenCheckSeconds;
}

uint64_t FailedLoginCheckIntervalMs() {
  return ORVIK_DEBUG_CONDITION(kFailedLoginIntervalPoint) ? 1000 : ServerSessionActor::kFailedLoginCheckIntervalMs;
}

std::string Text(const SecureString& text) { return std::string(text.data(), text.size()); }

// Appends `observer` unless that very reference is registered; true when it
// was appended.
bool AddOnce(std::vector<ActorRef>& observers, const ActorRef& observer) {
  if (!observer || std::find(observers.begin(), observers.end(), observer) != observers.end()) {
    return false;
  }
  observers.push_back(observer);
  return true;
}

void RemoveAll(std::vector<ActorRef>& observers, const ActorRef& observer) {
  observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
}

}  // namespace

ServerSessionActor::ServerSessionActor(TcpTransport* transport, std::string serviceAddress, ActorRefWeak discoverer,
                                       ActorRef sessionProxy, ActorRef authProxy, SteadyClock clock)
    : ServerSessionActor(transport, std::move(serviceAddress), std::move(discoverer), std::move(sessionProxy),
                         std::move(authProxy), ActorRef(), std::move(clock)) {}

ServerSessionActor::ServerSessionActor(TcpTransport* transport, std::string serviceAddress, ActorRefWeak discoverer,
                                       ActorRef sessionProxy, ActorRef authProxy, ActorRef loginControl,
                                       SteadyClock clock)
    : serviceAddress_(std::move(serviceAddress)),
      discoverer_(std::move(discoverer)),
      sessionProxy_(std::move(sessionProxy)),
      authProxy_(std::move(authProxy)),
      loginControl_(std::move(loginControl)),
      clock_(std::move(clock)) {
  if (transport != nullptr) {
    hubHost_ = transport->GetHost(Poco::URI("actor.tcp://" + serviceAddress_));
  }
}

ServerSessionActor::~ServerSessionActor() = default;

void ServerSessionActor::OnStart() {
  CallableActor::OnStart();
  if (!hubHost_) {
    alive_ = true;
    return;
  }
  ScheduleCheck();
}

void ServerSessionActor::OnStop() {
  // No wait for the observers to deregister: once this actor stops, the
  // runtime hands their deregistrations to the dead letters, so a wait would
  // only end by the stop's time-out whenever the whole system stops at once.
  heartbeatObservers_.clear();
  CallableActor::OnStop();
}

void ServerSessionActor::AddObserver(ActorRef observer) {
  if (AddOnce(heartbeatObservers_, observer) && !stateUnknown_) {
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), observer, &HeartbeatObserver::OnHeartbeat, alive_));
  }
}

void ServerSessionActor::RemoveObserver(ActorRef observer) { RemoveAll(heartbeatObservers_, observer); }

void ServerSessionActor::AddObserver(const ActorRef& observer) { AddOnce(tokenObservers_, observer); }

void ServerSessionActor::RemoveObserver(const ActorRef& observer) { RemoveAll(tokenObservers_, observer); }

void ServerSessionActor::CheckConnection() {
  try {
    CheckNetworkStatus();
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(Log(), "Check network status failed: " << e.what());
    ChangeState(false);
  }
  ScheduleCheck();
}

void ServerSessionActor::ScheduleCheck() {
  if (const ActorRef self = Self()) {
    static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), static_cast<int64_t>(checkIntervalMs_), self,
                                       &HeartbeatAux::CheckConnection));
  }
}

void ServerSessionActor::CheckNetworkStatus() {
  const TcpConnectionInfo info = hubHost_->GetActivePathInfo();
  connectionUp_ = info.state == TcpConnectionState::Connected;
  connectionEndpoint_ = FormatEndpoint(info.remote.endpoint);
  connectionPeer_ = info.remote.name;
  if (!connectionUp_) {
    hubHost_->EnsureConnecting();
    if (hubHost_->GetActivePathInfo().state != TcpConnectionState::Connected) {
      if (const ActorRef discoverer = discoverer_.lock()) {
        ORVIK_LOG_DEBUG(Log(), "Triggering server discovery ...");
        static_cast<void>(
            MakeQueryCall(*this, GetCurrentPriority(), discoverer, &ServerInfoDiscovererBase::DiscoverServerInfo));
      }
    }
  }
  ChangeState(connectionUp_);
}

void ServerSessionActor::ChangeState(bool alive) {
  if (alive == alive_ || stopped_) {
    return;
  }
  if (alive && !Restore()) {
    return;
  }
  if (!alive) {
    if (loginKind_ == LoginKind::KelsumTokens) {
      ++refreshGeneration_;
    }
    ORVIK_LOG_WARNING(Log(), "Heartbeat lost.");
  }
  alive_ = alive;
  stateUnknown_ = false;
  for (const ActorRef& observer : heartbeatObservers_) {
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), observer, &HeartbeatObserver::OnHeartbeat, alive));
  }
}

bool ServerSessionActor::Restore() {
  if (!stateUnknown_) {
    if (ShouldLogin() && !RestoreLogin()) {
      checkIntervalMs_ = FailedLoginCheckIntervalMs();
      return false;
    }
    ORVIK_LOG_NOTICE(Log(), "Heartbeat restored.");
  }
  ORVIK_LOG_NOTICE(Log(), "Server connection set to: " << connectionEndpoint_ << " -> " << connectionPeer_);
  checkIntervalMs_ = kCheckIntervalMs;
  return true;
}

void ServerSessionActor::StopHeartbeat() {
  ORVIK_LOG_NOTICE(Log(), "Heartbeat stopped explicitly.");
  ChangeState(false);
  stopped_ = true;
}

bool ServerSessionActor::ShouldLogin() const {
  if (ORVIK_DEBUG_CONDITION(kDontSkipLoginPoint)) {
    return true;
  }
  if (loginKind_ == LoginKind::KelsumTokens) {
    return true;
  }
  return renewalIntervalSeconds_ * 1000000 + lastLoginTimeUs_ < NowMicros();
}

bool ServerSessionActor::RestoreLogin() {
  try {
    switch (loginKind_) {
      case LoginKind::None:
        return true;
      case LoginKind::Password:
        RenewHubTokens();
        return true;
      case LoginKind::SingleSignOn:
        LoginWithTokens(ssoTokens_);
        return true;
      case LoginKind::KelsumTokens:
        // A login refused to its caller stays refused: nobody is there to
        // hear a second refusal, which would end the process.
        return kelsumLoginRefused_ || TryKelsumTokensLogin();
    }
  } catch (const std::exception&) {
    ORVIK_LOG_DEBUG(Log(),
                    "Session login failed: " << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
  }
  return false;
}

void ServerSessionActor::LoginWithTokens(const UserTokens& tokens) {
  std::string token;
  if (loginKind_ == LoginKind::KelsumTokens) {
    token = AwaitCall(*this, kSessionPriority, sessionProxy_, &SessionProxyBase::Login, tokens.accessToken);
  } else {
    token = AwaitCall(*this, kSessionPriority, sessionProxy_, &SessionProxyBase::LegacyLogin, tokens);
  }
  sessionToken_ = token;
  std::vector<FutureMessageRef> told;
  told.reserve(tokenObservers_.size());
  for (const ActorRef& observer : tokenObservers_) {
    told.push_back(
        MakeQueryCall(*this, kSessionPriority, observer, &SessionTokenObserver::SetSessionToken, sessionToken_));
  }
  AwaitAllFutures(*this, told.begin(), told.end());
  lastLoginTimeUs_ = NowMicros();
  // The hub just answered over the connection: a start-up that goes on
  // right after its first login (a fresh node reading the kelsum's settings
  // from the hub) needs its observers to know that now, not one check
  // interval later.
  if (hubHost_ && stateUnknown_) {
    try {
      CheckNetworkStatus();
    } catch (const std::exception& e) {
      ORVIK_LOG_DEBUG(Log(), "Check network status failed: " << e.what());
    }
  }
}

std::string ServerSessionActor::PasswordLogin(const HubCredentials& credentials) {
  loginKind_ = LoginKind::Password;
  ClientAuthContext context(credentials.userName, credentials.password);
  const std::unique_ptr<AuthChallengeParams> challenge =
      AwaitCall(*this, GetCurrentPriority(), authProxy_, &AuthProxyBase::AuthInit, context.GetAuthInitParams());
  if (challenge->method == ServerSessionTexts::kDefaultMechanism) {
    return challenge->method;
  }
  context.SetAuthChallenge(*challenge);
  const std::unique_ptr<AuthCompletedParams> completed =
      AwaitCall(*this, GetCurrentPriority(), authProxy_, &AuthProxyBase::AuthProof, context.GenerateAuthProofs());
  if (completed->hubToken.empty() || completed->refreshToken.empty()) {
    ORVIK_THROW(UnauthorizedException(ServerSessionTexts::kUnauthorized));
  }
  // A signature the hub sends must hold before its tokens are kept. The
  // hub may send none: the records that clients store with a password
  // change carry no server key, and the user must still log in with the
  // new password.
  if (!challenge->scram.empty() && !completed->serverSignature.empty()) {
    context.VerifyServerSignature(completed->serverSignature);
  }
  SetHubTokens(completed->hubToken, completed->refreshToken);
  DoPasswordLogin();
  ORVIK_LOG_NOTICE(Log(), "Completed " << challenge->method << " login.");
  ScheduleTokenRefresh();
  return challenge->method;
}

bool ServerSessionActor::SsoLogin(const UserTokens& tokens) {
  loginKind_ = LoginKind::SingleSignOn;
  SetSsoTokens(tokens);
  LoginWithTokens(ssoTokens_);
  return true;
}

void ServerSessionActor::WebServiceLogin(const Auth::CryptoCredentials& credentials) {
  loginKind_ = LoginKind::KelsumTokens;
  kelsumLoginRefused_ = false;
  try {
    if (!loginControl_) {
      ORVIK_THROW(InvalidStateException(kNoLoginControl));
    }
    AwaitCall(*this, GetCurrentPriority(), loginControl_, &Auth::KelsumLoginControl::LoginWithCredentials,
              credentials);
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(Log(), "Web-service login failed: " << GetExceptionMessage(e));
    ORVIK_THROW(UnauthorizedException(ServerSessionTexts::kUnauthorized));
  }
  KelsumTokensLogin(true);
}

UserTokens ServerSessionActor::GetKelsumTokens() {
  renewalIntervalSeconds_ = TokenCheckSeconds();
  if (!loginControl_) {
    ORVIK_THROW(InvalidStateException(kNoLoginControl));
  }
  SecureString token =
      AwaitCall(*this, kSessionPriority, loginControl_, &Auth::KelsumLoginControl::GetActiveKelsumToken);
  return UserTokens{SecureString(), std::move(token)};
}

void ServerSessionActor::KelsumTokensLogin(bool interactive) {
  ScopedAction reschedule([this] {
    renewalIntervalSeconds_ = TokenCheckSeconds();
    ScheduleTokenRefresh();
  });
  try {
    const UserTokens tokens = GetKelsumTokens();
    if (tokens.accessToken != lastKelsumTokens_.accessToken || sessionToken_.empty()) {
      LoginWithTokens(tokens);
      lastKelsumTokens_ = tokens;
    }
  } catch (const UnauthorizedException& e) {
    ++refreshGeneration_;
    reschedule.Disarm();
    const std::string text = GetExceptionMessage(e);
    if (interactive) {
      // Whoever asked for the login hears the refusal and may try other
      // credentials; ending the process would take every other kelsum it
      // serves down with it.
      kelsumLoginRefused_ = true;
      ORVIK_LOG_ERROR(Log(), "Unauthorized login. " << text);
      throw;
    }
    ORVIK_LOG_FATAL(Log(), "Unauthorized automatic login. " << text);
    RequestTermination(text);
    throw;
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(Log(), "Kelsum token renewal failed." << GetExceptionMessage(e));
    throw;
  }
}

bool ServerSessionActor::TryKelsumTokensLogin() {
  try {
    KelsumTokensLogin(false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string ServerSessionActor::GetHubToken() { return Text(hubToken_.Compact()); }

void ServerSessionActor::SetHubTokens(const SecureString& hubToken, const SecureString& refreshToken) {
  if (!ssoTokens_.idToken.empty() || !ssoTokens_.accessToken.empty()) {
    ORVIK_THROW(InvalidStateException(ServerSessionTexts::kCannotSetHubTokens));
  }
  JsonWebToken hub = JsonWebToken::Parse(hubToken);
  JsonWebToken refresh = JsonWebToken::Parse(refreshToken);
  hubToken_ = std::move(hub);
  refreshToken_ = std::move(refresh);
}

void ServerSessionActor::SetSsoTokens(const UserTokens& tokens) {
  const std::string& subject = !hubToken_.Subject().empty() ? hubToken_.Subject() : refreshToken_.Subject();
  if (!subject.empty()) {
    ORVIK_THROW(InvalidStateException(ServerSessionTexts::kCannotSetSsoTokens));
  }
  ssoTokens_ = tokens;
}

bool ServerSessionActor::DoPasswordLogin() {
  if (!sessionProxy_) {
    ORVIK_THROW(InvalidStateException(ServerSessionTexts::kNoSessionProxy));
  }
  LoginWithTokens(UserTokens{hubToken_.Compact(), SecureString()});
  return true;
}

void ServerSessionActor::RenewHubTokens() {
  const TokensParams tokens = AwaitCall(*this, kSessionPriority, authProxy_, &AuthProxyBase::RenewTokens,
                                        RenewTokensParams{refreshToken_.Compact()});
  SetHubTokens(tokens.hubToken, tokens.refreshToken);
  DoPasswordLogin();
}

void ServerSessionActor::RequestPasswordLoginTokenRenewal() {
  const ScopedAction reschedule([this] { ScheduleTokenRefresh(); });
  try {
    RenewHubTokens();
    renewalIntervalSeconds_ = kRenewalIntervalSeconds;
    ORVIK_LOG_DEBUG(Log(), "Completed hub token refresh.");
  } catch (const std::exception& e) {
    renewalIntervalSeconds_ = kFailedRenewalIntervalSeconds;
    ORVIK_LOG_WARNING(Log(), "Token renewal failed: " << GetExceptionMessage(e));
  }
}

void ServerSessionActor::ScheduleTokenRefresh() {
  const uint64_t generation = ++refreshGeneration_;
  ORVIK_LOG_DEBUG(Log(), "Scheduling next token refresh after " << renewalIntervalSeconds_ << " seconds.");
  if (const ActorRef self = Self()) {
    static_cast<void>(CallAsyncDelayed(*this, kSessionPriority, renewalIntervalSeconds_ * 1000, self,
                                       &HeartbeatAux::RefreshTokens, generation));
  }
}

void ServerSessionActor::RefreshTokens(uint64_t generation) {
  if (generation != refreshGeneration_) {
    return;
  }
  if (loginKind_ == LoginKind::Password) {
    RequestPasswordLoginTokenRenewal();
  } else if (loginKind_ == LoginKind::KelsumTokens) {
    TryKelsumTokensLogin();
  }
}

int64_t ServerSessionActor::NowMicros() const {
  if (clock_) {
    return clock_();
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Logger& ServerSessionActor::Log() const {
  if (ActorHost* host = GetHost()) {
    return host->GetLogger();
  }
  return LoggingSystem::Instance();
}

Actor* CreateServerSessionActor(TcpTransport* transport, const std::string& serviceAddress,
                                const ActorRefWeak& discoverer, const ActorRef& sessionProxy,
                                const ActorRef& authProxy) {
  return new ServerSessionActor(transport, serviceAddress, discoverer, sessionProxy, authProxy);
}

Actor* CreateServerSessionActor(TcpTransport* transport, const std::string& serviceAddress,
                                const ActorRefWeak& discoverer, const ActorRef& sessionProxy,
                                const ActorRef& authProxy, const ActorRef& loginControl) {
  return new ServerSessionActor(transport, serviceAddress, discoverer, sessionProxy, authProxy, loginControl);
}
