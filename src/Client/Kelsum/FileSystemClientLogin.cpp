// The kelsum client's session with the hub and its logins: the server
// session with its two proxies, the hub login by single sign-on, web-service
// credentials or password, and the user session of the logged-in user: for
// formats below 7 the older session over the hub's principal service.
#include <exception>
#include <functional>
#include <memory>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Utils/Utf8.h"
#include "ConfigManager/FsSettingsAccessor.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/Auth/UserSession/UserSessionActor.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxy.h"
#include "FileSystem/Auth/V6/UserSession/CurrentUserManager.h"
#include "FileSystem/Auth/V6/UserSession/UserSessionActor.h"
#include "FileSystem/MetadataHost/MetadataServicesHost.h"
#include "KelsumInit/ServerCrypto.h"
#include "Session/AuthProxy.h"
#include "Session/ServerSessionActor.h"
#include "Session/SessionProxy.h"

// Connects the client to the hub and turns credentials into sessions. SetupServerSession builds
// serverSession_, LoginToHub picks one login and sends it through that session,
// CreateUserSessionActor builds the actor for the user, and LoginUser logs in there and keeps the
// result in userCrypto_. The order matters: a password login stores the hub's answer in
// authenticationScheme_, which the user session reads when it is created and LoginUser reads again
// afterwards. The logins to the hub run through LoginGuarded, which separates a connection that
// failed from credentials that were refused.
void FileSystemClient::SetupServerSession() {
  ActorSystem& system = System();
  const ActorRef sessionService = system.GetActorRef(MakeServiceAddress("SessionService"));
  sessionProxy_ = system.CreateActorOf(system.GetDispatcher(), "SessionProxy",
                                       [sessionService] { return CreateSessionProxy(sessionService); });
  const ActorRef authService = system.GetActorRef(MakeServiceAddress("AuthService"));
  authProxy_ = system.CreateActorOf(system.GetDispatcher(), "AuthProxy",
                                    [authService] { return CreateAuthProxy(authService); });
  const ActorRef discoverer = system.GetActorRef("ServerInfoDiscoverer");
  // Both proxies must exist by now, since the lambda captures them by value. The discoverer is
  // handed over as a weak reference, so the session does not keep it alive.
  serverSession_ = system.CreateActorOf(system.GetDispatcher(), "ServerSession",
                                        [transport = settings_.transport, id = KelsumIdText(), discoverer,
                                         session = sessionProxy_, auth = authProxy_, identity = idService_] {
                                          return CreateServerSessionActor(transport, id, ActorRefWeak(discoverer),
                                                                          session, auth, identity);
                                        });
  // A system without a discoverer still gets a working session; there is just no observer of its
  // heartbeat.
  if (discoverer != nullptr) {
    CallExternal(0, serverSession_, &Heartbeat::AddObserver, discoverer);
  }
}

// The first match wins: single sign-on, then a web-service token, then a password. Credentials
// that have none of these return without a login and without an error, and so does a client that
// has no server session.
void FileSystemClient::LoginToHub(const Auth::UserCredentials& credentials) {
  if (serverSession_ == nullptr) {
    return;
  }
  // The comparison ignores case, so "SSO" and "sso" both match. This branch returns even when
  // SsoLogin finds a token missing, so a password given alongside is not tried.
  if (Utf8ToLower(credentials.provider) == "sso") {
    SsoLogin(UserTokens{credentials.ssoIdToken, credentials.ssoAccessToken});
    return;
  }
  if (!credentials.crypto.token.empty()) {
    WebServiceLogin(credentials.crypto);
    return;
  }
  if (!credentials.password.empty()) {
    PasswordLogin(credentials);
  }
}

// Runs one login call and sorts its failures in two groups. Timeouts and transport errors keep
// their type, so a caller can tell an unreachable hub from a refusal; what remains becomes
// WrongCredentialsException. Handlers are tried from top to bottom, so the specific types must
// stay above std::exception.
void FileSystemClient::LoginGuarded(const std::function<void()>& action) const {
  try {
    action();
  } catch (const TimeoutException&) {
    throw;
  } catch (const TransportException&) {
    throw;
  } catch (const IoException& error) {
    // The hub never answered (its address refused the connection): nothing
    // was said of the credentials.
    ORVIK_THROW(TransportException(GetOriginalExceptionMessage(error)));
  } catch (const UnauthorizedException&) {
    ORVIK_THROW(WrongCredentialsException("Hmm, that didn't work. Please check your username / password."));
  } catch (const ExceptionWrapperBase& error) {
    // The wrapper's original message is passed on instead of its what() text.
    ORVIK_THROW(WrongCredentialsException(error.GetOriginalMessage()));
  } catch (const std::exception& error) {
    ORVIK_THROW(WrongCredentialsException(error.what()));
  }
}

void FileSystemClient::SsoLogin(const UserTokens& tokens) const {
  // Both tokens are needed. With one missing the method returns quietly, so UpdateSsoTokens with
  // an incomplete pair leaves the session's tokens as they are.
  if (tokens.idToken.empty() || tokens.accessToken.empty()) {
    return;
  }
  LoginGuarded([&] { static_cast<void>(CallExternal(0, serverSession_, &ServerSessionLogins::SsoLogin, tokens)); });
}

void FileSystemClient::PasswordLogin(const Auth::UserCredentials& credentials) {
  HubCredentials hub;
  hub.userName = credentials.name;
  hub.password = credentials.password;
  // The assignment happens after the call has returned, so a failed login leaves the earlier
  // authenticationScheme_ in place.
  LoginGuarded(
      [&] { authenticationScheme_ = CallExternal(0, serverSession_, &ServerSessionLogins::PasswordLogin, hub); });
}

void FileSystemClient::WebServiceLogin(const Auth::CryptoCredentials& credentials) const {
  LoginGuarded([&] { CallExternal(0, serverSession_, &ServerSessionLogins::WebServiceLogin, credentials); });
}

void FileSystemClient::UpdateSsoTokens(const UserTokens& tokens) {
  if (!started_) {
    ORVIK_THROW(InvalidStateException("The kelsum is not started!"));
  }
  SsoLogin(tokens);
}

// Reads the key through settingsAccessor_, so CreateConfigManager must have run, and takes the
// format from context_, so SetKelsumContext must have run too. A missing setting and an empty one
// end in the same exception.
std::shared_ptr<ServerCryptoConfig> FileSystemClient::CreateServerCryptoConfig() {
  Config::Setting setting;
  std::string pem;
  if (settingsAccessor_->TryGet("KelsumInit", "serverRSAPublic", &setting)) {
    pem = setting.GetStringValue();
  }
  if (pem.empty()) {
    ORVIK_THROW(InvalidStateException("Server public key not found!"));
  }
  return MakeServerCryptoConfig(pem, context_.formatVersion);
}

ActorRef FileSystemClient::CreatePrincipalManagerProxy() {
  const ActorRef service = System().GetActorRef(MakeServiceAddress("PrincipalManagerService"));
  return System().CreateActorOf(
      System().GetDispatcher(), "PrincipalManagerProxy",
      [service, session = serverSession_] { return Auth::V6::CreatePrincipalManagerProxy(service, session); });
}

// Chooses the session by format: below 7 it works through the hub's principal service, from 7 on
// through the identity service and the configuration manager. Both need host_ and context_ to be
// set up first.
void FileSystemClient::CreateUserSessionActor(const std::shared_ptr<ServerCryptoConfig>& /*serverCrypto*/) {
  if (context_.formatVersion < KelsumVersion::V7) {
    principalManagerProxy_ = CreatePrincipalManagerProxy();
    Auth::V6::UserSessionActorParams params;
    params.metaStore = host_->GetKeyStore();
    params.metaStoreServices = host_->GetKeyStore();
    params.principalManagerProxy = principalManagerProxy_;
    params.kelsumId = settings_.kelsumId;
    params.kelsumVersion = context_.formatVersion;
    params.principalManagerValue = NodeIndex();
    // The hub's older challenges keep their users on the older login
    // record; every other scheme gives password users the newer one.
    params.legacyLogin = authenticationScheme_ != "RAVI_ALWAYS" && authenticationScheme_ != "DEFAULT";
    params.serverSession = serverSession_;
    // The kelsum key entries of single sign-on live in the hub's store and
    // are reached through its stored procedures: without them no
    // single-sign-on user could log in, and setting single sign-on up would
    // store no entry for its secret.
    params.procedures = host_->GetRemoteKeyStore();
    // The parameters are captured by value because the lambda may outlive this stack frame.
    userSession_ = System().CreateActorOf(System().GetDispatcher(), "UserSessionActor",
                                          [params] { return new Auth::V6::UserSessionActor(params); });
    return;
  }
  Auth::UserSessionActorParams params;
  params.metaStore = host_->GetKeyStore();
  params.staleMetadataRegistry = host_->GetKeyStore();
  params.configManager = configManager_;
  params.idService = idService_;
  params.formatVersion = context_.formatVersion.Value();
  userSession_ = System().CreateActorOf(System().GetDispatcher(), "UserSessionActor",
                                        [params] { return new Auth::UserSessionActor(params); });
}

void FileSystemClient::LoginUser(const Auth::UserCredentials& credentials) {
  userCrypto_ = CallExternal(0, userSession_, &Auth::UserSession::Login, credentials);
  // The upgrade follows a successful login with the same credentials. With "RAVI_UPGRADE" the
  // session was created with legacyLogin set to true, so the user first logs in on the older
  // record and is then moved on; a failed login throws before this point.
  if (authenticationScheme_ == "RAVI_UPGRADE") {
    CallExternal(0, userSession_, &Auth::V6::CurrentUserManager::UpgradeToScramAuth, credentials);
  }
}
