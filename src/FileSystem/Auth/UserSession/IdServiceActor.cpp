#include "FileSystem/Auth/UserSession/IdServiceActor.h"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include <boost/functional/hash.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/ScopedAction.h"
#include "Crypto/RSACryptoHelper.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Auth/UserSession/WebCryptoHelper.h"
#include "FileSystem/Auth/UserSession/WebServiceClient.h"
#include "FileSystem/Auth/UserSession/Utils/KelsumTokensManager.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "Platform/SecretTaking.h"
#include "Platform/Termination.h"

namespace Auth {

namespace {

constexpr char kRefreshIntervalPoint[] = "IdServiceActor.PrincipalCryptoRefreshInterval";
constexpr char kUnauthorizedLimitPoint[] = "IdServiceActor.CryptoUnauthorizedCounter";

// The identity service works with the current format's paddings whatever the
// linked kelsum's version.
constexpr KelsumVersion kIdServiceVersion{7};

int GetPrincipalCryptoRefreshInterval() {
  return ORVIK_DEBUG_CONDITION(kRefreshIntervalPoint) ? 1 : IdServiceActor::kRefreshIntervalSeconds;
}

int GetCryptoUnauthorizedLimit() {
  return ORVIK_DEBUG_CONDITION(kUnauthorizedLimitPoint) ? 1 : IdServiceActor::kUnauthorizedLimit;
}

boost::uuids::uuid AdminGroupId() { return boost::lexical_cast<boost::uuids::uuid>(std::string(kAdminGroupId)); }

std::shared_ptr<RSACryptoHelper> HelperFromPem(const SecureString& pem) {
  const PlainSecretCopy text(pem);
  return CreateRSACryptoHelperFromPrivateKey(text.Text(), kIdServiceVersion);
}

}  // namespace

IdServiceActor::IdServiceActor(ActorRef webServiceClient, IdServiceOptions options)
    : webServiceClient_(std::move(webServiceClient)),
      tokenReader_(options.workspaceTokenKey),
      time_(std::move(options.time)) {}

IdServiceActor::~IdServiceActor() = default;

Logger& IdServiceActor::Log() const {
  if (ActorHost* host = GetHost()) {
    return host->GetLogger();
  }
  return LoggingSystem::Instance();
}

// -- IdService --

LoginEnvironmentData IdServiceActor::GetLoginEnvironment() const {
  return LoginEnvironmentData{principalId_, email_, workspaceId_, kelsumId_, isAdmin_, userId_, serviceAccountId_};
}

std::shared_ptr<::Auth::UserCryptoConfig> IdServiceActor::GetConfigCrypto() const {
  if (!configCrypto_) {
    ORVIK_THROW(WrongCredentialsException());
  }
  return configCrypto_;
}

std::shared_ptr<RSACryptoHelper> IdServiceActor::GetUserCrypto() const {
  if (!userCrypto_) {
    ORVIK_THROW(WrongCredentialsException());
  }
  return userCrypto_;
}

PrincipalCryptoMap IdServiceActor::GetPrincipalCryptos() {
  ORVIK_DEBUG_POINT("IdService.GetPrincipalCryptos");
  return principalCryptos_;
}

std::shared_ptr<RSACryptoBase> IdServiceActor::GetAdminGroupCrypto() {
  const auto found = principalCryptos_.find(AdminGroupId());
  return found == principalCryptos_.end() ? nullptr : found->second;
}

// -- CryptoChangeObservable --

void IdServiceActor::AddCryptoChangeObserver(const ActorRef& observer) {
  if (std::find(cryptoChangeObservers_.begin(), cryptoChangeObservers_.end(), observer) ==
      cryptoChangeObservers_.end()) {
    cryptoChangeObservers_.push_back(observer);
  }
}

void IdServiceActor::RemoveCryptoChangeObserver(const ActorRef& observer) {
  std::erase(cryptoChangeObservers_, observer);
}

// -- KelsumLoginControl --

void IdServiceActor::LoginWithCredentials(const CryptoCredentials& credentials) {
  {
    const PlainSecretCopy privateKey(credentials.privateKey);
    configCrypto_ =
        UserCryptoConfig::CreateFromPrivateKey(credentials.kelsumKey, privateKey.Text(), kIdServiceVersion);
    userCrypto_ = CreateRSACryptoHelperFromPrivateKey(privateKey.Text(), kIdServiceVersion);
  }
  AuthData auth = InitializeAuthFromCredentials(credentials);
  workspaceId_ = std::move(auth.workspaceId);
  principalId_ = auth.principalId;
  email_ = std::move(auth.email);
  userId_ = auth.userId;
  serviceAccountId_ = auth.serviceAccountId;
  kelsumId_ = credentials.kelsumId;

  KelsumTokensData tokens = AwaitCallInCurrentActor(webServiceClient_, &WebServiceLoginClient::LoginKelsum,
                                                    workspaceId_, kelsumId_, credentials.token);
  // The previous manager goes only once the new one is in place.
  std::unique_ptr<KelsumTokensManager> previous = std::exchange(
      tokensManager_,
      std::make_unique<KelsumTokensManager>(std::move(tokens), webServiceClient_, workspaceId_, time_));
  previous.reset();

  static_cast<void>(RefreshPrincipalCryptos());
  // The newest login's chain is the only one that ticks: a chain of an
  // earlier login finds another generation and ends.
  ScheduleCryptoRefresh(++refreshGeneration_);
}

SecureString IdServiceActor::GetActiveKelsumToken() {
  if (!tokensManager_) {
    ORVIK_THROW(InvalidSessionException(KelsumLoginTexts::kNoActiveSession));
  }
  return tokensManager_->GetKelsumToken();
}

IdServiceActor::AuthData IdServiceActor::InitializeAuthFromCredentials(const CryptoCredentials& credentials) const {
  if (const std::optional<WorkspaceTokenClaims> claims = tokenReader_.Read(credentials.token, Log())) {
    if (credentials.webServiceUrl && *credentials.webServiceUrl != claims->webServiceUrl) {
      ORVIK_THROW(InvalidArgumentException(IdServiceTexts::kUrlMismatch));
    }
    // An issuer that no signature vouches for must not choose where the
    // bearer tokens go: only the configured address may.
    if (!claims->verified && !credentials.webServiceUrl) {
      ORVIK_THROW(InvalidArgumentException(IdServiceTexts::kUrlRequiredForUnverifiedToken));
    }
    AwaitCallInCurrentActor(webServiceClient_, &WebServiceClientSettings::SetServiceUrl, claims->webServiceUrl);
    return AuthData{claims->workspaceId, claims->principalId, claims->email, claims->userId, std::nullopt};
  }
  if (!credentials.webServiceUrl) {
    ORVIK_THROW(InvalidArgumentException(IdServiceTexts::kUrlRequiredForServiceAccount));
  }
  AwaitCallInCurrentActor(webServiceClient_, &WebServiceClientSettings::SetServiceUrl, *credentials.webServiceUrl);
  const ServiceAccountData account =
      AwaitCallInCurrentActor(webServiceClient_, &WebServiceMemberClient::FetchServiceAccount, credentials.token);
  const auto serviceAccountId = boost::lexical_cast<boost::uuids::uuid>(account.id);
  const auto principalId = boost::lexical_cast<boost::uuids::uuid>(account.memberId);
  return AuthData{account.workspaceId, principalId, account.name, std::nullopt, serviceAccountId};
}

// -- IdGuard --

KelsumMemberData IdServiceActor::VerifyAndGetCurrentMember(const SecureString& workspaceToken) const {
  if (principalId_.is_nil()) {
    ORVIK_THROW(UnauthorizedException(IdServiceTexts::kLinkFirst));
  }
  const WorkspaceMemberData member = AwaitCallInCurrentActor(
      webServiceClient_, &WebServiceMemberClient::FetchWorkspaceMember, workspaceId_, workspaceToken);
  if (member.memberId != principalId_) {
    ORVIK_THROW(UnauthorizedException(IdServiceTexts::kInvalidWorkspaceToken));
  }
  KelsumMemberData verified;
  static_cast<WorkspaceMemberData&>(verified) = member;
  verified.isAdmin = isAdmin_;
  return verified;
}

// -- the principal-key refresh --

void IdServiceActor::RefreshCryptos(uint64_t generation) {
  if (stopped_ || generation != refreshGeneration_) {
    return;
  }
  if (RefreshPrincipalCryptosGuarded(generation)) {
    NotifyCryptoChangeObservers();
  }
}

bool IdServiceActor::RefreshPrincipalCryptosGuarded(uint64_t generation) {
  ScopedAction reschedule([this, generation] { ScheduleCryptoRefresh(generation); });
  try {
    const bool changed = RefreshPrincipalCryptos();
    unauthorizedRefreshCount_ = 0;
    ORVIK_LOG_DEBUG(Log(), "Principal crypto refreshed");
    return changed;
  } catch (const UnauthorizedException& e) {
    ++unauthorizedRefreshCount_;
    const int limit = GetCryptoUnauthorizedLimit();
    if (unauthorizedRefreshCount_ >= limit) {
      reschedule.Disarm();
      const std::string reason = GetOriginalExceptionMessage(e);
      ORVIK_LOG_FATAL(Log(), "Unauthorized crypto refresh. " << reason);
      RequestTermination(reason);
    } else {
      ORVIK_LOG_WARNING(Log(), "Unauthorized crypto refresh. Retrying after "
                                   << GetPrincipalCryptoRefreshInterval()
                                   << " seconds. Number of retries left: " << limit - unauthorizedRefreshCount_);
    }
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(Log(), "Crypto fetch failed: " << GetOriginalExceptionMessage(e) << " Retrying after "
                                                     << GetPrincipalCryptoRefreshInterval() << " seconds.");
    unauthorizedRefreshCount_ = 0;
  }
  return false;
}

bool IdServiceActor::RefreshPrincipalCryptos() {
  if (principalCryptos_.find(principalId_) == principalCryptos_.end()) {
    principalCryptos_.emplace(principalId_, GetUserCrypto());
  }
  const SecureString token = GetActiveKelsumToken();
  const CurrentPrincipal principal = AwaitCallInCurrentActor(
      webServiceClient_, &WebServiceMemberClient::FetchCurrentPrincipal, workspaceId_, kelsumId_, token);
  isAdmin_ = principal.isAdmin;
  bool changed = RemoveStalePrincipalCryptos(principal.groupCryptos);
  for (const GroupCrypto& group : principal.groupCryptos) {
    if (principalCryptos_.find(group.principalId) != principalCryptos_.end()) {
      continue;
    }
    if (std::shared_ptr<RSACryptoHelper> key =
            CreateRsaCryptoFromCryptoChainGuarded(group.principalId, group.keyChain)) {
      principalCryptos_.emplace(group.principalId, std::move(key));
      changed = true;
    }
  }
  return changed;
}

bool IdServiceActor::RemoveStalePrincipalCryptos(const std::vector<GroupCrypto>& groups) {
  std::unordered_set<boost::uuids::uuid, boost::hash<boost::uuids::uuid>> listed;
  for (const GroupCrypto& group : groups) {
    listed.insert(group.principalId);
  }
  const size_t erased = std::erase_if(principalCryptos_, [&](const auto& entry) {
    return entry.first != principalId_ && !listed.contains(entry.first);
  });
  return erased != 0;
}

std::shared_ptr<RSACryptoHelper> IdServiceActor::CreateRsaCryptoFromCryptoChainGuarded(
    const boost::uuids::uuid& groupId, const std::vector<std::string>& chain) const {
  if (chain.empty()) {
    return nullptr;
  }
  try {
    return CreateRsaCryptoFromCryptoChain(chain);
  } catch (const CryptoException& e) {
    if (groupId == AdminGroupId()) {
      ORVIK_LOG_ERROR(Log(), "Unable to decrypt admin key: " << GetOriginalExceptionMessage(e));
      ORVIK_THROW(WrongCredentialsException());
    }
    ORVIK_LOG_WARNING(Log(), "Unable to decrypt group key for " << boost::uuids::to_string(groupId) << " "
                                                                << GetOriginalExceptionMessage(e));
  }
  return nullptr;
}

std::shared_ptr<RSACryptoHelper> IdServiceActor::CreateRsaCryptoFromCryptoChain(
    const std::vector<std::string>& chain) const {
  std::shared_ptr<RSACryptoHelper> key = GetUserCrypto();
  for (const std::string& link : chain) {
    key = HelperFromPem(WebCryptoHelper::DecryptPrivateKeyWithRsa(link, key));
  }
  return key;
}

void IdServiceActor::NotifyCryptoChangeObservers() {
  for (const ActorRef& observer : cryptoChangeObservers_) {
    SendCall(observer, &CryptoChangeObserver::OnCryptoChanged, principalCryptos_);
  }
}

void IdServiceActor::ScheduleCryptoRefresh(uint64_t generation) {
  if (generation != refreshGeneration_) {
    return;
  }
  // A stopped actor yields no reference, and the tick then has no target.
  if (const ActorRef self = GetSelf().lock()) {
    static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(),
                                       static_cast<int64_t>(GetPrincipalCryptoRefreshInterval()) * 1000, self,
                                       &IdServiceInternal::RefreshCryptos, generation));
  }
}

void IdServiceActor::OnStop() {
  stopped_ = true;
  if (tokensManager_) {
    tokensManager_->InvalidateKelsumTokenSafe();
  }
  CallableActor::OnStop();
}

}  // namespace Auth
