/*
 * Holds the logged-in user of one session and serves the calls that depend on it. Login fills
 * currentUser_ and then derives isAdmin_ from whether a master key can be had; most later calls
 * start from GetCurrentUser, which throws while nobody is logged in. Work on principals and
 * passwords goes to the principal manager, while the steps around login and logout go to the
 * session helper. The master key is not kept here but fetched from the principal manager for each
 * call that needs it. CreateRootUser stands apart: it works without a logged-in user and leaves
 * none behind.
 */
#include "FileSystem/Auth/UserSession/SameHandlers.h"
#include "FileSystem/Auth/V6/UserSession/UserSessionActor.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorHost.h"
#include "Actors/Mutex.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/Utf8.h"
#include "ConfigManager/FileSystemConfig.h"
#include "Crypto/AESCipher.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/UserSession/UserSessionHelper.h"
#include "FileSystem/Auth/V6/ClientPrincipalManagerImpl.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Platform/SecretTaking.h"

namespace Auth::V6 {

namespace {

// The awaiting store's calls carry the priority of ordinary work.
constexpr MessagePriority kStorePriority = 0;

constexpr char kNoAccess[] = "The user doesn't have access to this operation!";

// A plain copy of a secret for an interface that takes a std::string; wiped
// when it goes, however the call that reads it ends.
class WipedText {
 public:
  explicit WipedText(std::string&& text) : text_(std::move(text)) {}
  // Built from pointer and length, so a zero byte inside the secret does not cut the copy short.
  explicit WipedText(const SecureString& secret) : text_(secret.data(), secret.size()) {}
  ~WipedText() { static_cast<void>(TakeSecret(std::move(text_))); }
  // A copy would put the plain secret in a second place, so copying is ruled out.
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The key pair a crypto configuration holds, as the access manager seals
// with it; none for a configuration without one (a single-sign-on user's
// before it is given one).
std::shared_ptr<RSACryptoHelper> KeyPairOf(const ::UserCryptoConfig* config, KelsumVersion version) {
  // The cast gives null both for a null configuration and for one of another type, so both end in
  // the same "no key pair" answer.
  const auto* crypto = dynamic_cast<const Auth::UserCryptoConfig*>(config);
  if (crypto == nullptr || !crypto->HasUserKeyPair()) {
    return nullptr;
  }
  KeyPairText pair = crypto->ExportUserKeyPair();
  // The private half moves into the wiping holder before the helper is built, so it is wiped even
  // when building the helper throws.
  const WipedText privateKey(std::move(pair.second));
  return std::shared_ptr<RSACryptoHelper>(CreateRSACryptoHelperFromPrivateKey(privateKey.Text(), version));
}

}  // namespace

// ---- The root user's crypto provider ------------------------------------------

UserSessionActor::RootUserCryptoProvider::RootUserCryptoProvider(const PrincipalId& rootId,
                                                                 std::shared_ptr<RSACryptoHelper> rootCrypto)
    : rootId_(rootId), rootCrypto_(std::move(rootCrypto)) {}

UserSessionActor::RootUserCryptoProvider::~RootUserCryptoProvider() = default;

// Ignores the ids asked for and gives the one pair under the root id. CreateRootUser needs this
// provider because the session's own GetPrincipalCryptos throws while nobody is logged in.
PrincipalCryptoList UserSessionActor::RootUserCryptoProvider::GetPrincipalCryptos(const std::vector<PrincipalId>&) {
  return {PrincipalCrypto(rootId_, rootCrypto_)};
}

// The one pair's crypto, whichever principal is asked for.
std::shared_ptr<RSACryptoBase> UserSessionActor::RootUserCryptoProvider::GetRootUserCrypto(
    const PrincipalId&) const {
  return rootCrypto_;
}

// ---- Construction, start and stop ---------------------------------------------

UserSessionActor::UserSessionActor(UserSessionActorParams params)
    : keyStore_(std::make_unique<AwaitingSnapshotTupleKeyStore>(params.metaStore, kStorePriority)),
      procedures_(params.procedures ? std::make_unique<SmartAwaitTupleKeyStore>(params.procedures, kStorePriority)
                                    : nullptr),
      keyValueHelper_(std::make_shared<PrincipalKeyValueHelper>()),
      sessionHelper_(std::make_unique<UserSessionHelper>(*this, params.metaStoreServices, params.metaStoreServices,
                                                         keyValueHelper_->PrincipalKeyRangeAll(),
                                                         params.kelsumVersion)),
      accessManager_(std::make_unique<AccessManager>(*this, *keyStore_)),
      kelsumVersion_(params.kelsumVersion),
      principalManagerValue_(params.principalManagerValue),
      updateMutex_(std::make_unique<Mutex>(this)) {
  const KeyStackVersion keyStack = MakeKeyStackVersion(kelsumVersion_);
  ClientPrincipalManagerParams managerParams;
  managerParams.version = kelsumVersion_;
  managerParams.helper = keyValueHelper_;
  managerParams.session = this;
  // The flag is read at each call, not copied here, so the manager sees the value that a later
  // Login sets.
  managerParams.isAdmin = [this] { return isAdmin_; };
  // The manager receives bare pointers to stores that this actor owns; replacing keyStore_ or
  // procedures_ while the manager lives would leave it with dangling pointers.
  managerParams.metadata = keyStore_.get();
  managerParams.singleSignOn.procedures = procedures_.get();
  managerParams.singleSignOn.serverSession = params.serverSession;
  managerParams.principalService = params.principalManagerProxy;
  managerParams.node = principalManagerValue_;
  managerParams.scram = params.legacyLogin;
  principalManager_ = std::make_unique<ClientPrincipalManagerImpl>(managerParams);
  // From V4 on fileSystemConfig_ stays empty, so code that uses it has to allow for that.
  if (kelsumVersion_ < KelsumVersion::V4) {
    fileSystemConfig_ = std::make_shared<FileSystemConfig>(params.kelsumId, params.metaStore, keyStack);
  }
}

UserSessionActor::~UserSessionActor() = default;

void UserSessionActor::OnStart() { sessionHelper_->FetchKeyRange(); }

void UserSessionActor::OnStop() {
  try {
    Logout();
  } catch (const std::exception& error) {
    // The metadata store may be gone already; stopping goes on.
    ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Logout at stop failed: " << error.what());
    // Logout lets the user go only as its last step, so a throw on the way there would leave it
    // set; it is dropped here instead.
    currentUser_.reset();
  }
  CallableActor::OnStop();
}

ActorRef UserSessionActor::Self() const { return GetSelf().lock(); }

bool UserSessionActor::LogEnabled(LogLevel level) const { return GetHost()->GetLogger().IsEnabled(level); }

void UserSessionActor::LogNotice(const std::string& line) const {
  if (LogEnabled(LogLevel::kNotice)) {
    ORVIK_LOG_NOTICE(GetHost()->GetLogger(), line);
  }
}

// ---- The file-system actor and the observers ----------------------------------

void UserSessionActor::SetAccessObserver(ActorRef observer) {
  // The helper gets its copy first because the next line moves the reference away; in the other
  // order the helper would be handed an emptied one.
  sessionHelper_->SetAccessObserver(observer);
  fileSystem_ = std::move(observer);
}

ActorRef UserSessionActor::GetFileSystem() const {
  if (fileSystem_ == nullptr) {
    ORVIK_THROW(InvalidStateException("UserSessionActor was not completely initialized!"),
                "FileSystemActor should be set before executing this operation!");
  }
  return fileSystem_;
}

void UserSessionActor::AddUserDeletedHandler(const std::shared_ptr<EventHandlerBase<>>& handler) {
  // Adding a handler that is already held changes nothing, so a single removal is enough to end
  // it, however often it was added.
  if (!HoldsSame(deletionObservers_, handler)) {
    deletionObservers_.push_back(handler);
  }
}

void UserSessionActor::RemoveUserDeletedHandler(const std::shared_ptr<EventHandlerBase<>>& handler) {
  RemoveFirstSame(deletionObservers_, handler);
}

void UserSessionActor::AddPrivilegeChangedHandler(const std::shared_ptr<EventHandlerBase<bool>>& handler) {
  if (!HoldsSame(adminStatusObservers_, handler)) {
    adminStatusObservers_.push_back(handler);
  }
}

void UserSessionActor::RemovePrivilegeChangedHandler(const std::shared_ptr<EventHandlerBase<bool>>& handler) {
  RemoveFirstSame(adminStatusObservers_, handler);
}

void UserSessionActor::OnStaleMetadata() {}

// Repeats the fetch made at start. It hangs on the invalidation and not on OnStaleMetadata, which
// does nothing.
void UserSessionActor::OnStaleMetadataInvalidated() { sessionHelper_->FetchKeyRange(); }

// ---- Settings -----------------------------------------------------------------

void UserSessionActor::ApplySettings(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    // Settings for other targets are passed over without an error, so a caller may hand in a mixed
    // list.
    if (setting.target == "PasswordComplexity") {
      passwordComplexity_.ApplySetting(setting.name, setting);
    }
  }
}

Config::EffectiveConfigMap UserSessionActor::GetSettings() { return {}; }

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> UserSessionActor::GetExtraSettings() { return {}; }

// ---- The logged-in user -------------------------------------------------------

std::shared_ptr<LoggedInUser> UserSessionActor::GetCurrentUser() const {
  if (currentUser_ == nullptr) {
    ORVIK_THROW(LoggedOutUserException("There's no logged in user!"));
  }
  // The caller shares ownership, so the user object it works with stays alive even if a logout
  // resets currentUser_ meanwhile.
  return currentUser_;
}

std::shared_ptr<LoggedInUser> UserSessionActor::GetLoggedInUser() const { return GetCurrentUser(); }

std::shared_ptr<::UserCryptoConfig> UserSessionActor::GetUserCryptoConfig() const {
  return GetCurrentUser()->crypto;
}

Principal UserSessionActor::GetCurrentPrincipal() const { return *GetCurrentUser(); }

std::shared_ptr<::UserCryptoConfig> UserSessionActor::Login(const UserCredentials& credentials) {
  // Runs while currentUser_ is still the user of an earlier login, or null when there is none; the
  // login step below replaces it.
  sessionHelper_->BeforeLogin(credentials, currentUser_.get());
  // Nobody is logged in after a failure: the registrations of BeforeLogin
  // end again and the principal cache forgets whose login items it holds.
  sessionHelper_->RunLoginStep([&] { LoginUser(credentials); },
                               [this] { principalManager_->ResetPrincipalCache(); });
  // Has to follow the login step: the evaluation asks for the current user and throws when there
  // is none.
  isAdmin_ = EvaluateAdminStatus();
  const ShareAccessList shares = ListShares();
  sessionHelper_->AfterLogin(*currentUser_, shares);
  return currentUser_->crypto;
}

std::unique_ptr<LoggedInUser> UserSessionActor::DoLoginUser(const UserCredentials& credentials) const {
  // Both kinds of failure become the same exception without their original message, so the caller
  // cannot tell from it which of the two occurred. Other exceptions pass through unchanged.
  try {
    return principalManager_->CryptoUnlock(credentials);
  } catch (const UserException&) {
    ORVIK_THROW(WrongCredentialsException());
  } catch (const UnauthorizedException&) {
    ORVIK_THROW(WrongCredentialsException());
  }
}

void UserSessionActor::LoginUser(const UserCredentials& credentials) { currentUser_ = DoLoginUser(credentials); }

bool UserSessionActor::EvaluateAdminStatus() const {
  // Called only for its exception when nobody is logged in; the result is not used.
  GetCurrentUser();
  // The principal manager's own call is used because it reports a missing master key as an empty
  // one. This class's GetMasterKey would throw instead, and the login of an ordinary user would
  // fail.
  const SecureString masterKey = principalManager_->GetMasterKey();
  return !masterKey.empty();
}

void UserSessionActor::Logout() {
  principalManager_->ResetPrincipalCache();
  // The helper is given the user that is leaving, or null when nobody is logged in, so
  // currentUser_ may be reset only afterwards.
  sessionHelper_->Logout(currentUser_.get());
  currentUser_.reset();
}

bool UserSessionActor::IsAdmin() const { return isAdmin_; }

void UserSessionActor::CheckAdminPrivileges(const UserCredentials& credentials) const {
  // Two conditions apply: the flag set at login, then credentials that belong to the logged-in
  // user. Another administrator's correct name and password therefore fail here as well.
  if (!IsAdmin()) {
    ORVIK_THROW(WrongCredentialsException("Insufficient privileges!"));
  }
  VerifyLoggedInUser(credentials);
}

void UserSessionActor::VerifyLoggedInUser(const UserCredentials& credentials) const {
  const std::shared_ptr<LoggedInUser> user = GetCurrentUser();
  // Provider and name are compared in lower case, so "Root" matches "root". A user without a
  // crypto configuration is refused before any password or token is looked at.
  if (Utf8ToLower(credentials.provider) != Utf8ToLower(user->provider) ||
      Utf8ToLower(credentials.name) != Utf8ToLower(user->name) || user->crypto == nullptr) {
    ORVIK_THROW(WrongCredentialsException());
  }
  // A single-sign-on user holds no password: it proves itself with the
  // token its server session holds.
  if (Utf8ToLower(user->provider) == "sso") {
    principalManager_->CheckCurrentUserSsoToken(credentials.password);
  } else {
    principalManager_->CheckCurrentUserPassword(credentials.password);
  }
}

SecureString UserSessionActor::GetMasterKey() const {
  SecureString masterKey = principalManager_->GetMasterKey();
  // Turns the manager's empty key into an exception, so callers such as GetRootUserCrypto and
  // InitSsoIntegration do not go on with an empty key.
  if (masterKey.empty()) {
    ORVIK_THROW(UserException(kNoAccess));
  }
  return masterKey;
}

std::shared_ptr<RSACryptoBase> UserSessionActor::GetRootUserCrypto(const PrincipalId& id) const {
  const SecureString masterKey = GetMasterKey();
  return std::shared_ptr<RSACryptoBase>(principalManager_->FindPrincipalKeyPair(masterKey, id));
}

PrincipalCryptoList UserSessionActor::GetPrincipalCryptos(const std::vector<PrincipalId>& ids) {
  const std::shared_ptr<LoggedInUser> user = GetCurrentUser();
  PrincipalCryptoList found;
  SecureString masterKey;
  for (const PrincipalId& id : ids) {
    if (id == user->id) {
      // The user's own pair comes from the session and needs no master key, so a user who is no
      // administrator can ask for itself. The entry is added even when the configuration holds no
      // pair; its crypto is then null.
      found.emplace_back(id, KeyPairOf(user->crypto.get(), kelsumVersion_));
      continue;
    }
    if (masterKey.empty()) {
      // Fetched at the first foreign id and then reused. It stands outside the try on purpose: for
      // a user without access it throws a UserException, which the handler below would take for a
      // principal without keys and skip. As it is, the whole call fails.
      masterKey = GetMasterKey();
    }
    try {
      found.emplace_back(id, std::shared_ptr<RSACryptoBase>(principalManager_->FindPrincipalKeyPair(masterKey, id)));
    } catch (const UserException&) {
      // The id is left out of the result, so the list can be shorter than the request: three ids
      // with one unknown give two entries. Match entries by their id, not by position.
      if (LogEnabled(LogLevel::kDebug)) {
        ORVIK_LOG_DEBUG(GetHost()->GetLogger(),
                        "Unable to get crypto for principal id " << boost::uuids::to_string(id));
      }
    }
  }
  return found;
}

// ---- Questions and changes of the logged-in user ------------------------------

PrincipalProfile UserSessionActor::GetCurrentUserInfo() const {
  GetCurrentUser();
  return principalManager_->GetCurrentUserProfile();
}

bool UserSessionActor::IsPasswordChangeRequired() const {
  GetCurrentUser();
  return principalManager_->IsPasswordChangeRequired();
}

void UserSessionActor::ChangePassword(const SecureString& oldPassword, const SecureString& newPassword) {
  const std::shared_ptr<LoggedInUser> user = GetCurrentUser();
  // Checked first, so a new password that breaks the rules is refused before the principal manager
  // is asked to change anything.
  passwordComplexity_.ValidatePasswordComplexity(user->name, newPassword);
  principalManager_->ChangePassword(oldPassword, newPassword);
}

void UserSessionActor::UpgradeToScramAuth(const UserCredentials& credentials) {
  principalManager_->UpgradeToScramAuth(credentials, credentials.password);
}

void UserSessionActor::InitSsoIntegration(const SecureString& ssoSecret) {
  if (kelsumVersion_ < KelsumVersion::V4) {
    ORVIK_THROW(InvalidStateException("SSO 2.0 integrations are not available for this Kelsum"));
  }
  // Only an administrator holds the master key; without one the kelsum's
  // single-sign-on private key would be stored under an empty key.
  const SecureString masterKey = GetMasterKey();
  const SecureString configKey = principalManager_->GetConfigKey();
  principalManager_->SetUpSsoKeys(configKey, masterKey);
  // Single-sign-on users log in with the secret: the kelsum key entry holds
  // the kelsum's single-sign-on private key under it.
  if (procedures_ != nullptr) {
    // A session built without a procedures store has its single-sign-on keys set up above but gets
    // no kelsum key entry.
    principalManager_->AddKelsumKey(ssoSecret);
  }
}

// ---- The root user ------------------------------------------------------------

ShareAccess UserSessionActor::MakeRootShare(const SecureString& key) const {
  ShareAccess share;
  share.rootId = FileId::Root();
  // The two layouts exclude each other: before V6 the share carries the one-character name "/" and
  // its backward key is not set here; from V6 on it gets a fresh backward key and no name.
  if (kelsumVersion_ < KelsumVersion::V6) {
    share.name.emplace(1, '/');
  } else {
    share.access.bwdKey = AESCipher::GenerateKey();
  }
  share.access.fwdKey = key;
  share.access.permissions = Permissions(Permission::Full);
  return share;
}

CreatedLogin UserSessionActor::CreateRootUser(const SecureString& password) {
  const PrincipalKey rootKey{"root", "", PrincipalType::User};
  // Validated before the first record is written, so a refused password leaves nothing to clean
  // up.
  passwordComplexity_.ValidatePasswordComplexity(rootKey.name, password);
  const SecureString masterKey = AESCipher::GenerateKey();
  // Three independent keys are generated. The master and configuration keys go into the user's
  // parameters, while this one serves only as the forward key of the root share.
  const SecureString rootShareKey = AESCipher::GenerateKey();
  const SecureString configKey = AESCipher::GenerateKey();

  UserParams params;
  params.key = rootKey;
  params.password = password;
  params.configKey = configKey;
  params.masterKey = masterKey;
  // The principal is created before its share because the share entry needs the id and the key
  // pair that this call returns.
  CreatedLogin created = principalManager_->CreateFirstUser(masterKey, params);
  std::exception_ptr failure;
  try {
    std::shared_ptr<RSACryptoHelper> rootCrypto = KeyPairOf(created.crypto.get(), kelsumVersion_);
    RootUserCryptoProvider provider(created.id, std::move(rootCrypto));
    const AccessManager rootAccess(provider, *keyStore_);
    // The access entry is only collected in the batch; it reaches the store with the commit below.
    const std::shared_ptr<TupleWriteBatch> batch = keyStore_->CreateWriteBatch();
    rootAccess.PutAccessEntry(created.id, MakeRootShare(rootShareKey), batch);
    keyStore_->Commit(batch);
  } catch (...) {
    // Kept so that the caller receives this first error after the cleanup, even when the cleanup
    // fails too; that second error is only logged.
    failure = std::current_exception();
  }
  if (failure != nullptr) {
    // A kelsum whose root user holds no root share cannot be used and
    // cannot get its root user again: the principal's records go as well.
    // (Outside the handler: the removal awaits the principal service.)
    try {
      principalManager_->Cache().DeletePrincipal(keyValueHelper_->MakePrincipalKey(created.id),
                                                 principalManagerValue_);
    } catch (const std::exception& error) {
      ORVIK_LOG_ERROR(GetHost()->GetLogger(),
                      "Failed to remove the root user of a failed creation: " << error.what());
    }
    principalManager_->ResetPrincipalCache();
    std::rethrow_exception(failure);
  }
  // Creation does not log the root user in: currentUser_ is not set and the cache is cleared, as
  // on the failure path, so a Login has to follow.
  principalManager_->ResetPrincipalCache();
  LogNotice("Root user created");
  return created;
}

}  // namespace Auth::V6
