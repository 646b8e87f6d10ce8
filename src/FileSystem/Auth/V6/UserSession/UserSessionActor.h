// The actor "UserSessionActor" that holds the session of the user who works
// on a linked kelsum of a format below 7. Through it users log in and out and
// their keys are unlocked; administrators manage the kelsum's users, groups
// and shares; a new kelsum gets its root user; and the principal records'
// remote updates keep the logged-in user current. Every principal operation
// is the owned client principal manager's, every access entry the owned
// access manager's; the actor adds the checks, the master key where a change
// needs it, and the notice lines.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "ConfigManager/Configurable.h"
#include "FileSystem/Auth/AccessManagerBase.h"
#include "FileSystem/Auth/UserSession/UserSessionInterfaces.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/AuthInitializer.h"
#include "FileSystem/Auth/V6/PasswordComplexity.h"
#include "FileSystem/Auth/V6/UserSession/ClientPrincipalManager.h"
#include "FileSystem/Auth/V6/UserSession/CurrentUserManager.h"
#include "FileSystem/Auth/V6/UserSession/ShareManager.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "Platform/SecureString.h"

class AwaitingSnapshotTupleKeyStore;
class SmartAwaitTupleKeyStore;
class FileSystemConfig;
class Mutex;
class RSACryptoHelper;

namespace Auth {
class AccessManager;
class UserSessionHelper;
}  // namespace Auth

class TupleWriteBatch;

namespace Auth::V6 {

class ClientPrincipalManagerImpl;
class PrincipalKeyValueHelper;

struct UserSessionActorParams {
  /// The client metadata-store actor: the key store of the access entries
  /// and of the kelsum's single-sign-on records.
  ActorRef metaStore;
  /// The metadata-store actor through which the session registers its
  /// observers (remote updates, stale metadata) and loads its key range.
  ActorRef metaStoreServices;
  /// The hub's principal service (its proxy, or the in-memory mock).
  ActorRef principalManagerProxy;
  /// Only kelsums of a format below 4 use it, for their file-system
  /// configuration.
  boost::uuids::uuid kelsumId{};
  KelsumVersion kelsumVersion = KelsumVersion::V6;
  /// The client's node id in the kelsum, which the principal manager writes
  /// with its changes.
  uint32_t principalManagerValue = 0;
  /// The login scheme setting is neither "RAVI_ALWAYS" nor "DEFAULT":
  /// password users get a record of the newer login scheme.
  bool legacyLogin = false;
  /// An actor serving MetaStoreBase whose stored procedures run on the
  /// hub's metadata store, where the kelsum key entries of single sign-on
  /// are kept. None: single-sign-on users cannot log in, and the set-up of
  /// single sign-on stores no entry for its secret.
  ActorRef procedures;
  /// The server session (serving ServerSessionLogins), which holds the
  /// single-sign-on token of the login: a single-sign-on user proves itself
  /// with it. None: such a user proves nothing.
  ActorRef serverSession;
};

/// One resumable actor: a call that awaits the principal service, the store
/// or the file-system actor is suspended and the actor's other messages run
/// meanwhile, each up to its own next wait; only the handling of remote
/// updates is serialised (`updateMutex_`). Nothing is locked otherwise.
/// Secrets (passwords, master and config keys) live only in SecureString and
/// only for the call that needs them.
class UserSessionActor final
    : public CallableActor<UserSession, ClientPrincipalManager, CurrentUserManager, ShareManager, UserSessionControl,
                           MetaStoreObserver, SessionInfoProvider, UserSessionInternal, AuthInitializer,
                           UserStateObservable, Config::Configurable, StaleMetadataObserver>,
      public UserCryptoProvider {
 public:
  /// The crypto of the root user just created, the only principal whose
  /// access entry is written while nobody is logged in. Lives only inside
  /// CreateRootUser.
  class RootUserCryptoProvider final : public UserCryptoProvider {
   public:
    RootUserCryptoProvider(const PrincipalId& rootId, std::shared_ptr<RSACryptoHelper> rootCrypto);
    ~RootUserCryptoProvider() override;
    /// The one root pair, whatever is asked.
    PrincipalCryptoList GetPrincipalCryptos(const std::vector<PrincipalId>& ids) override;
    std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const PrincipalId& id) const override;

   private:
    const PrincipalId rootId_;
    const std::shared_ptr<RSACryptoHelper> rootCrypto_;
  };

  /// Throws as MakeKeyStackVersion for a format beyond the newest.
  explicit UserSessionActor(UserSessionActorParams params);
  ~UserSessionActor() override;

  // -- UserSession --
  /// InvalidStateException "Already logged in: " and the name while a user
  /// is logged in; WrongCredentialsException with its standard text for an
  /// unknown user or a wrong secret. The user's crypto configuration.
  std::shared_ptr<::UserCryptoConfig> Login(const UserCredentials& credentials) override;
  /// Harmless when nobody is logged in; leaves the administrator flag.
  void Logout() override;
  ShareAccessList ListShares() const override;
  /// WrongCredentialsException "Insufficient privileges!" for a user who is
  /// no administrator; else the credentials must be the logged-in user's.
  void CheckAdminPrivileges(const UserCredentials& credentials) const override;
  bool IsAdmin() const override;

  // -- ClientPrincipalManager --
  PrincipalId CreateUser(const NewUserRequest& request, const PrincipalProfile& profile) override;
  void DeleteUser(const PrincipalKey& key) override;
  PrincipalInfoList ListUsers() const override;
  void RenamePrincipal(const PrincipalKey& key, const std::string& newName) override;
  void UpdatePrincipal(const PrincipalKey& key, const PrincipalProfile& profile) override;
  PrincipalProfile GetPrincipalProfile(const PrincipalKey& key) const override;
  PrincipalInfo GetPrincipalInfoById(const PrincipalId& id) const override;
  PrincipalInfo GetPrincipalInfo(const PrincipalKey& key) const override;
  PrincipalInfo GetPrincipalDetails(const PrincipalKey& key) const override;
  void ResetPassword(const UserCredentials& credentials, bool changeOnLogin) override;
  PrincipalId CreateGroup(const PrincipalKey& key, const PrincipalProfile& profile) override;
  void DeleteGroup(const PrincipalKey& key) override;
  PrincipalInfoList ListGroups() const override;
  void AddUserToGroup(const PrincipalKey& user, const PrincipalKey& group) override;
  void RemoveFromGroup(const PrincipalKey& user, const PrincipalKey& group) override;
  void AddRole(const PrincipalKey& key, const std::string& role) override;
  void RemoveRole(const PrincipalKey& key, const std::string& role) override;

  // -- CurrentUserManager --
  void RenameCurrentUser(const std::string& newName) override;
  void UpdateCurrentUser(const PrincipalProfile& profile) override;
  PrincipalProfile GetCurrentUserInfo() const override;
  bool IsPasswordChangeRequired() const override;
  void ChangePassword(const SecureString& oldPassword, const SecureString& newPassword) override;
  void UpgradeToScramAuth(const UserCredentials& credentials) override;

  // -- ShareManager --
  void GrantAccess(const PrincipalKey& principal, const std::string& path, const Permissions& permissions) override;
  void RevokeAccess(const PrincipalKey& principal, const std::string& path) override;
  ShareInfo GetShareInfo(const std::string& path) override;
  std::vector<ShareInfo> ListShareInfo(bool raw) override;

  // -- UserSessionControl --
  /// The file-system actor; an empty reference detaches it.
  void SetAccessObserver(ActorRef observer) override;
  void RevokeAccessEntries(const FileId& fileId, const std::optional<std::vector<PrincipalId>>& principals) override;

  // -- MetaStoreObserver --
  /// Each update in order, inside this call; a failure ends the batch.
  void OnRemoteUpdates(MetaStoreTransaction transaction) override;

  // -- SessionInfoProvider --
  /// Each throws LoggedOutUserException "There's no logged in user!" while
  /// nobody is logged in.
  std::shared_ptr<LoggedInUser> GetLoggedInUser() const override;
  std::shared_ptr<::UserCryptoConfig> GetUserCryptoConfig() const override;
  Principal GetCurrentPrincipal() const override;

  // -- UserSessionInternal --
  void HandleRemoteUpdate(const std::shared_ptr<MetaStoreRemoteUpdate>& update) override;

  // -- AuthInitializer --
  CreatedLogin CreateRootUser(const SecureString& password) override;
  /// InvalidStateException "SSO 2.0 integrations are not available for this
  /// Kelsum" below format 4; UserException "The user doesn't have access to
  /// this operation!" for a user who holds no master key. The kelsum's
  /// single-sign-on keys, and a kelsum key entry under `ssoSecret` through
  /// which single-sign-on users log in with it.
  void InitSsoIntegration(const SecureString& ssoSecret) override;

  // -- UserStateObservable --
  void AddUserDeletedHandler(const std::shared_ptr<EventHandlerBase<>>& handler) override;
  void RemoveUserDeletedHandler(const std::shared_ptr<EventHandlerBase<>>& handler) override;
  void AddPrivilegeChangedHandler(const std::shared_ptr<EventHandlerBase<bool>>& handler) override;
  void RemovePrivilegeChangedHandler(const std::shared_ptr<EventHandlerBase<bool>>& handler) override;

  // -- Config::Configurable --
  /// Takes the settings of the group "PasswordComplexity"; ignores others.
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override;

  // -- StaleMetadataObserver --
  void OnStaleMetadata() override;
  /// Loads the principal key range into the metadata cache again.
  void OnStaleMetadataInvalidated() override;

  // -- UserCryptoProvider --
  /// The logged-in user's own key pair for its id, any other principal's
  /// opened with the master key; a principal without a record is left out.
  PrincipalCryptoList GetPrincipalCryptos(const std::vector<PrincipalId>& ids) override;
  /// The principal's key pair opened with the master key.
  std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const PrincipalId& id) const override;

  /// Loads the principal key range into the metadata cache.
  void OnStart() override;
  /// Logs out, then stops.
  void OnStop() override;

 private:
  ActorRef Self() const;
  /// LoggedOutUserException "There's no logged in user!" when empty.
  std::shared_ptr<LoggedInUser> GetCurrentUser() const;
  /// InvalidStateException "UserSessionActor was not completely
  /// initialized!" before SetAccessObserver.
  ActorRef GetFileSystem() const;
  /// UserException "The user doesn't have access to this operation!" for a
  /// user who holds none.
  SecureString GetMasterKey() const;
  bool EvaluateAdminStatus() const;
  /// HandleRemoteUpdate; true when the update was the logged-in user's
  /// deletion and the deletion observers were told.
  bool ApplyRemoteUpdate(const std::shared_ptr<MetaStoreRemoteUpdate>& update);
  /// Whether a principal-range key is a record of `id` (its own record, its
  /// memberships, login items or access entries).
  bool IsUpdateOfPrincipal(const ConstTuple& key, const PrincipalId& id) const;
  /// The key pair the user's record carries, for a user logged in without
  /// one (a single-sign-on user given its pair meanwhile); nothing when the
  /// user holds a pair or the record carries none.
  void LoadCurrentUserKey(LoggedInUser& user, const ConstTuple& record) const;
  std::unique_ptr<LoggedInUser> DoLoginUser(const UserCredentials& credentials) const;
  void LoginUser(const UserCredentials& credentials);
  void VerifyLoggedInUser(const UserCredentials& credentials) const;
  /// UserException "It is not allowed to modify the root user." for the
  /// root user's key.
  static void ProtectRootUser(const PrincipalKey& key);
  /// Deletes the principal (`deletePrincipal`) together with every access
  /// entry it holds, and tells the file system of each revoked entry once
  /// both are committed (an entry already gone is skipped): a refused
  /// deletion announces nothing.
  void DeletePrincipalWithItsAccess(const PrincipalKey& key, const std::function<void()>& deletePrincipal);
  /// The root share of a new kelsum, holding `key`.
  ShareAccess MakeRootShare(const SecureString& key) const;
  /// Whether the actor's logger writes lines of the level.
  bool LogEnabled(LogLevel level) const;
  void LogNotice(const std::string& line) const;

  // Declared in construction order and released the other way. The owned
  // objects are made in the constructor and change only through their own
  // calls; the user, the observer queues, the file-system actor and the
  // administrator flag change on the owner actor's turns only.
  PasswordComplexity passwordComplexity_;
  std::shared_ptr<LoggedInUser> currentUser_;
  std::unique_ptr<AwaitingSnapshotTupleKeyStore> keyStore_;
  /// The hub's stored procedures, which keep the kelsum key entries; none
  /// without an actor for them.
  std::unique_ptr<SmartAwaitTupleKeyStore> procedures_;
  std::shared_ptr<PrincipalKeyValueHelper> keyValueHelper_;
  std::unique_ptr<UserSessionHelper> sessionHelper_;
  std::unique_ptr<AccessManager> accessManager_;
  std::unique_ptr<ClientPrincipalManagerImpl> principalManager_;
  std::deque<std::shared_ptr<EventHandlerBase<>>> deletionObservers_;
  std::deque<std::shared_ptr<EventHandlerBase<bool>>> adminStatusObservers_;
  std::shared_ptr<FileSystemConfig> fileSystemConfig_;
  ActorRef fileSystem_;
  const KelsumVersion kelsumVersion_;
  const uint32_t principalManagerValue_;
  std::unique_ptr<Mutex> updateMutex_;
  bool isAdmin_ = false;
};

}  // namespace Auth::V6
