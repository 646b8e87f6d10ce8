#include "FileSystem/Auth/UserSession/UserSessionManager.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <utility>

#include "Actors/ActorHost.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActorBase.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Auth/AccessKvHelper.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/UserSession/IdServiceActor.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

namespace Auth {

namespace {

TupleRange AccessEntriesRange(uint8_t keyFormat) {
  const KeyRangeBytes range = AccessEntryKeyRange(keyFormat);
  return TupleRange(range.first.GetRange(), range.second.GetRange());
}

// E-mail addresses name the same user whatever the case of their letters.
bool SameEmail(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Logger& LogOf(CallableActorBase& owner) {
  if (ActorHost* host = owner.GetHost()) {
    return host->GetLogger();
  }
  static Logger root("");
  return root;
}

}  // namespace

UserSessionManager::UserSessionManager(const UserSessionManagerParams& params)
    : owner_(*params.owner),
      idServiceRef_(params.idService),
      accessManager_(*params.accessManager),
      accessKeyFormat_(KeyFormatForKelsumVersion(params.kelsumVersion.Value())),
      sessionHelper_(*params.owner, params.metaStore, params.staleMetadataRegistry,
                     AccessEntriesRange(accessKeyFormat_), params.kelsumVersion) {}

UserSessionManager::~UserSessionManager() = default;

std::shared_ptr<::UserCryptoConfig> UserSessionManager::Login(const UserCredentials& credentials) {
  const std::shared_ptr<::Auth::UserCryptoConfig> crypto =
      AwaitCallInCurrentActor(idServiceRef_, &IdService::GetConfigCrypto);
  const LoginEnvironmentData environment = AwaitCallInCurrentActor(idServiceRef_, &IdService::GetLoginEnvironment);

  // The identity service authenticated the kelsum link; the credentials must
  // name that same member, or anybody who reaches the session would log in
  // as the link's user.
  const bool hasToken = !credentials.workspaceAccessToken.empty();
  if (credentials.name.empty() ? !hasToken : !SameEmail(credentials.name, environment.email)) {
    ORVIK_THROW(WrongCredentialsException());
  }
  if (hasToken) {
    AwaitCallInCurrentActor(idServiceRef_, &IdGuard::VerifyAndGetCurrentMember, credentials.workspaceAccessToken);
  }

  sessionHelper_.BeforeLogin(credentials, currentUser_.get());
  auto user = std::make_shared<LoggedInUser>();
  user->name = environment.email;
  user->provider.clear();
  user->type = PrincipalType::User;
  user->id = environment.principalId;
  user->crypto = crypto;
  currentUser_ = user;
  memberToken_ = credentials.workspaceAccessToken;
  // A login that does not complete leaves nobody logged in and nothing
  // registered; its own failure is the one the caller hears of.
  sessionHelper_.RunLoginStep(
      [&] {
        const ShareAccessList shares = ListShares();
        sessionHelper_.AfterLogin(*user, shares);
      },
      [this] {
        currentUser_.reset();
        memberToken_ = SecureString();
      });
  return user->crypto;
}

void UserSessionManager::Logout() {
  sessionHelper_.Logout(currentUser_.get());
  currentUser_.reset();
  memberToken_ = SecureString();
}

ShareAccessList UserSessionManager::ListShares() const {
  return MergeShares(AwaitCallInCurrentActor(idServiceRef_, &IdService::GetPrincipalCryptos));
}

void UserSessionManager::CheckAdminPrivileges(const UserCredentials& credentials) const {
  const KelsumMemberData member =
      AwaitCallInCurrentActor(idServiceRef_, &IdGuard::VerifyAndGetCurrentMember, credentials.workspaceAccessToken);
  if (!member.isAdmin) {
    ORVIK_THROW(UnauthorizedException("Admin access required"));
  }
}

bool UserSessionManager::IsAdmin() const {
  return AwaitCallInCurrentActor(idServiceRef_, &IdService::GetLoginEnvironment).isAdmin;
}

void UserSessionManager::OnStaleMetadataInvalidated() { sessionHelper_.FetchKeyRange(); }

std::shared_ptr<LoggedInUser> UserSessionManager::GetLoggedInUser() const { return GetCurrentUser(); }

std::shared_ptr<::UserCryptoConfig> UserSessionManager::GetUserCryptoConfig() const {
  return GetCurrentUser()->crypto;
}

Principal UserSessionManager::GetCurrentPrincipal() const { return *GetCurrentUser(); }

std::shared_ptr<LoggedInUser> UserSessionManager::GetCurrentUser() const {
  if (currentUser_ == nullptr) {
    ORVIK_THROW(LoggedOutUserException("There's no logged in user!"));
  }
  return currentUser_;
}

void UserSessionManager::Start() { sessionHelper_.PinKeyRange(); }

void UserSessionManager::SetAccessObserver(ActorRef observer) {
  sessionHelper_.SetAccessObserver(std::move(observer));
}

void UserSessionManager::OnCryptoChanged(const PrincipalCryptoMap& cryptos) {
  if (currentUser_ == nullptr) {
    ORVIK_LOG_TRACE(LogOf(owner_), "No logged in user.");
    return;
  }
  sessionHelper_.NotifyAccessChange(MergeShares(cryptos));
}

void UserSessionManager::HandleRemoteUpdate(const MetaStoreRemoteUpdate& update) {
  const ConstTuple& key = update.key;
  // Keys come from other clients: one too short to name a principal is no
  // entry of anybody's and must not end the handling of its transaction.
  if (key.Size() < 3 || !IsAccessEntryKey(accessKeyFormat_, key)) {
    return;
  }
  const PrincipalId principal = AccessKeyGetField2(key);
  if (currentUser_ == nullptr) {
    ORVIK_LOG_TRACE(LogOf(owner_), "Skipping share update " << key.ToString());
    return;
  }
  const PrincipalCryptoMap cryptos = AwaitCallInCurrentActor(idServiceRef_, &IdService::GetPrincipalCryptos);
  // A logout while the identity service answered leaves nobody whose access
  // changed: telling the file system would hand it shares again.
  if (currentUser_ == nullptr) {
    ORVIK_LOG_TRACE(LogOf(owner_), "Skipping share update " << key.ToString());
    return;
  }
  if (cryptos.find(principal) == cryptos.end()) {
    ORVIK_LOG_DEBUG(LogOf(owner_), "Skipping share update, since there is no crypto store for " << key.ToString());
    return;
  }
  sessionHelper_.NotifyAccessChange(MergeShares(cryptos));
}

bool UserSessionManager::CheckUserExists() const {
  if (currentUser_ == nullptr || memberToken_.empty()) {
    return true;
  }
  try {
    AwaitCallInCurrentActor(idServiceRef_, &IdGuard::VerifyAndGetCurrentMember, memberToken_);
  } catch (const ResourceNotFoundException&) {
    return false;
  }
  return true;
}

ShareAccessList UserSessionManager::MergeShares(const PrincipalCryptoMap& cryptos) const {
  PrincipalCryptoRefs refs;
  refs.reserve(cryptos.size());
  for (const auto& [id, crypto] : cryptos) {
    refs.emplace_back(id, crypto.get());
  }
  return MergePrincipalsAccess(refs, accessManager_);
}

}  // namespace Auth
