// The client's identity service for one linked kelsum: who is logged in
// (workspace, principal, e-mail, user or service account), the kelsum tokens
// of that login, the user's key objects, and the RSA key of every group the
// user can open. The rest of the client asks it instead of keeping copies:
// the server session logs in through it and takes its kelsum tokens, the user
// session follows its principal keys, the Python module takes the admin
// group's key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "Common/Time/TimeSource.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/Auth/Interface/KelsumLoginControl.h"
#include "FileSystem/Auth/UserSession/Utils/WebServiceResponseHelper.h"
#include "FileSystem/Auth/UserSession/Utils/WorkspaceTokenReader.h"
#include "Platform/SecureString.h"

class Logger;

namespace Auth {

class KelsumTokensManager;
class UserCryptoConfig;

/// A verified workspace member: the member record with the administrator
/// flag of the logged-in principal.
struct KelsumMemberData : WorkspaceMemberData {
  bool isAdmin = false;
};

/// The check of a workspace token before administrative actions.
class IdGuard {
 public:
  virtual ~IdGuard() = default;
  /// The member the token belongs to, when that is the logged-in principal:
  /// UnauthorizedException "You must link to the kelsum first" before a
  /// login (nothing is sent), "Invalid workspace token" for another member;
  /// the web service's refusal as it is.
  virtual KelsumMemberData VerifyAndGetCurrentMember(const SecureString& workspaceToken) const = 0;
};

/// The actor's calls to itself.
class IdServiceInternal {
 public:
  virtual ~IdServiceInternal() = default;
  /// One tick of the principal-key refresh; acts only when `generation` is
  /// the chain of the newest login.
  virtual void RefreshCryptos(uint64_t generation) = 0;
};

namespace IdServiceTexts {
inline constexpr char kLinkFirst[] = "You must link to the kelsum first";
inline constexpr char kInvalidWorkspaceToken[] = "Invalid workspace token";
inline constexpr char kUrlMismatch[] = "webServiceUrl from token and passed argument mismatch";
inline constexpr char kUrlRequiredForServiceAccount[] =
    "webServiceUrl is required for service account authentication";
inline constexpr char kUrlRequiredForUnverifiedToken[] =
    "webServiceUrl is required when the workspace token's signature cannot be checked";
}  // namespace IdServiceTexts

/// What a deployment configures for the identity service.
struct IdServiceOptions {
  /// The public key (PEM) the web service signs its workspace access tokens
  /// with. With it, a token's signature is checked before its issuer is
  /// believed; without it the issuer is never believed, and the login needs
  /// the configured web-service address.
  std::string workspaceTokenKey;
  /// The clocks of the kelsum tokens' expiry; null: the machine's clocks.
  TimeSourcePtr time;
};

/// The resumable callable actor "IdServiceActor". Everything runs on the
/// actor, one call at a time; a call that awaits the web service is
/// suspended and others may run meanwhile (a tick, a token request, another
/// login), seeing the fields written so far.
///
/// Refresh: every 20 seconds (1 under the debug point
/// "IdServiceActor.PrincipalCryptoRefreshInterval") the actor asks the web
/// service for the current principal, drops the keys of groups the user
/// left, opens the key chains of groups the user joined, and tells every
/// crypto-change observer when its map changed. Each successful login starts
/// a chain of ticks and ends the chain of the login before it. Three
/// unauthorized refusals in a row (one under the debug point
/// "IdServiceActor.CryptoUnauthorizedCounter") request termination of the
/// process.
class IdServiceActor final
    : public CallableActor<IdService, CryptoChangeObservable, KelsumLoginControl, IdGuard, IdServiceInternal> {
 public:
  static constexpr int kRefreshIntervalSeconds = 20;
  static constexpr int kUnauthorizedLimit = 3;

  /// `webServiceClient` serves the web-service client's interfaces; it is
  /// the actor's only collaborator and never changes.
  explicit IdServiceActor(ActorRef webServiceClient, IdServiceOptions options = {});
  ~IdServiceActor() override;

  // -- IdService --
  LoginEnvironmentData GetLoginEnvironment() const override;
  std::shared_ptr<::Auth::UserCryptoConfig> GetConfigCrypto() const override;
  std::shared_ptr<RSACryptoHelper> GetUserCrypto() const override;
  PrincipalCryptoMap GetPrincipalCryptos() override;
  std::shared_ptr<RSACryptoBase> GetAdminGroupCrypto() override;

  // -- CryptoChangeObservable --
  void AddCryptoChangeObserver(const ActorRef& observer) override;
  void RemoveCryptoChangeObserver(const ActorRef& observer) override;

  // -- KelsumLoginControl --
  /// Builds the user's key objects, reads who the credentials name, points
  /// the web-service client at the web service, logs in to the kelsum, keeps
  /// its tokens, fills the principal keys and starts the refresh. A failure
  /// leaves the tokens, the keys and the refresh as they were.
  void LoginWithCredentials(const CryptoCredentials& credentials) override;
  /// InvalidSessionException "No active session" before a login.
  SecureString GetActiveKelsumToken() override;

  // -- IdGuard --
  KelsumMemberData VerifyAndGetCurrentMember(const SecureString& workspaceToken) const override;

  // -- IdServiceInternal --
  void RefreshCryptos(uint64_t generation) override;

  /// Invalidates the kelsum access token at the web service (failures are
  /// logged and swallowed), then stops.
  void OnStop() override;

 private:
  struct AuthData {
    std::string workspaceId;
    boost::uuids::uuid principalId{};
    std::string email;
    std::optional<boost::uuids::uuid> userId;
    std::optional<boost::uuids::uuid> serviceAccountId;
  };

  AuthData InitializeAuthFromCredentials(const CryptoCredentials& credentials) const;

  bool RefreshPrincipalCryptosGuarded(uint64_t generation);
  bool RefreshPrincipalCryptos();
  bool RemoveStalePrincipalCryptos(const std::vector<GroupCrypto>& groups);
  std::shared_ptr<RSACryptoHelper> CreateRsaCryptoFromCryptoChainGuarded(
      const boost::uuids::uuid& groupId, const std::vector<std::string>& chain) const;
  std::shared_ptr<RSACryptoHelper> CreateRsaCryptoFromCryptoChain(const std::vector<std::string>& chain) const;
  void NotifyCryptoChangeObservers();
  /// The next tick of chain `generation`, unless a later login has started
  /// another chain meanwhile.
  void ScheduleCryptoRefresh(uint64_t generation);

  Logger& Log() const;

  // Owner actor only.
  std::string workspaceId_;
  boost::uuids::uuid principalId_{};
  std::string email_;
  std::optional<boost::uuids::uuid> userId_;
  std::optional<boost::uuids::uuid> serviceAccountId_;
  std::string kelsumId_;
  bool isAdmin_ = false;
  std::unique_ptr<KelsumTokensManager> tokensManager_;
  std::shared_ptr<::Auth::UserCryptoConfig> configCrypto_;
  std::shared_ptr<RSACryptoHelper> userCrypto_;
  PrincipalCryptoMap principalCryptos_;
  std::vector<ActorRef> cryptoChangeObservers_;
  int32_t unauthorizedRefreshCount_ = 0;
  /// The chain of refresh ticks that may act: the newest login's.
  uint64_t refreshGeneration_ = 0;
  bool stopped_ = false;

  // Set in the constructor, then read-only.
  const ActorRef webServiceClient_;
  const WorkspaceTokenReader tokenReader_;
  const TimeSourcePtr time_;
};

}  // namespace Auth
