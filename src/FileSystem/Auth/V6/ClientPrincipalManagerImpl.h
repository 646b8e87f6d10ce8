// The principal manager a client uses for a kelsum of the current format. It
// keeps nothing itself: it reads the kelsum's principals from its principal
// cache and makes every change through it (the cache writes it through to
// the hub's principal service). On top of the common principal logic it opens
// a user's keys at login, creates users and groups with their own key pairs,
// hands group keys to members, grants and revokes the administrator role,
// changes passwords, and keeps the kelsum key entries through which
// single-sign-on users log in; every secret it handles stays in a
// SecureString.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/ClientPrincipalCache.h"
#include "FileSystem/Auth/V6/CommonPrincipalManager.h"
#include "FileSystem/Auth/V6/KelsumKeys.h"
#include "Platform/SecureString.h"

class RSACryptoHelper;
class TupleKeyStore;

namespace Auth {
class UserCryptoConfig;
}

namespace Auth::V6 {

struct ClientPrincipalManagerParams {
  KelsumVersion version = KelsumVersion::V6;
  std::shared_ptr<const PrincipalKeyValueHelper> helper;
  /// Who is logged in, with that user's crypto configuration; outlives the
  /// manager.
  const SessionInfoProvider* session = nullptr;
  /// Whether the logged-in user is an administrator (asked when a remote
  /// change may concern the user).
  std::function<bool()> isAdmin;
  /// The kelsum's metadata store, where the single-sign-on key record lives;
  /// none: the kelsum has no such record. Outlives the manager.
  TupleKeyStore* metadata = nullptr;
  SingleSignOnServices singleSignOn;
  /// The actor of the hub's principal service, given to the cache.
  ActorRef principalService;
  NodeId node = 0;
  /// Password users get a SCRAM record (the session's authentication mode is
  /// neither "RAVI_ALWAYS" nor "DEFAULT").
  bool scram = false;
};

/// Used only from the user session's actor, one call at a time; calls that
/// reach the cache await the principal service there. Before reading or
/// changing records an operation has the cache loaded: fully for
/// administration, the login items for the logged-in user's own reads. A
/// refused operation writes nothing. Lookups fail as the common manager's;
/// a wrong master key fails the decryption with CryptoException.
class ClientPrincipalManagerImpl final : public CommonPrincipalManager {
 public:
  explicit ClientPrincipalManagerImpl(const ClientPrincipalManagerParams& params);
  ~ClientPrincipalManagerImpl() override;

  /// Opens the user's keys: with the password, or for single-sign-on
  /// credentials (provider "sso", any case) with the single-sign-on key they
  /// carry in the password's place, through the kelsum key entries and the
  /// config key stored for single sign-on. UserException "<key> does not
  /// exist" for no such principal; WrongCredentialsException with its
  /// standard text for any crypto failure (a wrong password), which also
  /// empties the cache; InvalidKelsumKeyException "Invalid Kelsum key." when
  /// the single-sign-on key opens no entry, InvalidStateException "No config
  /// key" when the kelsum has no config key for single sign-on.
  std::unique_ptr<LoggedInUser> CryptoUnlock(const UserCredentials& credentials) const;
  /// The next operation loads the cache again.
  void ResetPrincipalCache();

  /// The first user of a new kelsum: no load before the write.
  CreatedLogin CreateFirstUser(const SecureString& masterKey, const UserParams& params);
  /// CryptoException "Cannot create user without a password" (before any
  /// other check) for an empty password; then the name rules and conflicts.
  /// With the parameters' master key the user is an administrator.
  CreatedLogin CreateUser(const SecureString& masterKey, const UserParams& params);
  CreatedLogin CreateGroup(const SecureString& masterKey, const GroupParams& params);
  CreatedLogin CreateSsoUser(const SsoUserParams& params) override;
  CreatedLogin CreateSsoGroup(const GroupParams& params) override;
  /// Gives a single-sign-on principal without keys its own key pair: the
  /// private key under the logged-in administrator's master key and under
  /// the kelsum's single-sign-on key pair. Nothing for other providers or a
  /// principal that has keys.
  void EnsureSsoPrincipalCrypto(const PrincipalKey& key);

  /// A principal's key pair, opened with the master key.
  std::unique_ptr<RSACryptoHelper> OpenPrincipalKeyPair(const SecureString& masterKey,
                                                        const PrincipalKey& key) const;
  std::unique_ptr<RSACryptoHelper> OpenPrincipalKeyPair(const SecureString& masterKey,
                                                        const boost::uuids::uuid& id) const;
  /// From the login items when the principal is among them, else after a
  /// full load.
  std::unique_ptr<RSACryptoHelper> FindPrincipalKeyPair(const SecureString& masterKey,
                                                        const boost::uuids::uuid& id) const;

  /// InvalidArgumentException "It is not allowed to delete your own user."
  /// for the logged-in user (name and provider ignoring case).
  void DeleteUser(const PrincipalKey& key) override;
  void DeleteGroup(const PrincipalKey& key) override;
  /// InvalidArgumentException "Cannot rename root user" for the root user.
  void RenamePrincipal(const PrincipalKey& key, const std::string& newName);
  /// Refuses the root user and the logged-in user (InvalidArgumentException),
  /// and a single-sign-on principal while the logged-in user holds no
  /// single-sign-on key pair (InvalidStateException). The role is the
  /// master key encrypted for the principal; revoked, the empty text so
  /// encrypted for formats up to 4, else nothing.
  void SetAdmin(const PrincipalKey& key, const SecureString& masterKey, bool admin);
  /// UserException "Principal <name> cannot be part of a group with a
  /// different provider" (the empty provider counts as "orvik"). The
  /// membership carries the group's private key for the user.
  void AddUserToGroup(const SecureString& masterKey, const PrincipalKey& user, const PrincipalKey& group);
  void AddSsoUserToGroup(const PrincipalKey& user, const PrincipalKey& group) override;
  void RemoveFromGroup(const PrincipalKey& user, const PrincipalKey& group) override;
  void DoAddSsoUserToGroup(const boost::uuids::uuid& userId, const boost::uuids::uuid& groupId) override;

  PrincipalInfoList ListUsers() const;
  PrincipalInfoList ListGroups() const;
  PrincipalInfoList ListPrincipalsInfo(PrincipalType type) const override;
  PrincipalIds GetGroupIds(const boost::uuids::uuid& userId) const override;
  /// With the administrator flag and the profile where the logged-in user's
  /// master key opens them.
  PrincipalRecord ReadPrincipalRecord(const ConstTuple& key, const ConstTuple& value) const override;
  PrincipalRecord GetPrincipalRecord(const PrincipalKey& key) const;
  /// The record with its groups (a user) or members (a group); a related
  /// principal missing from the cache is left out with a warning.
  PrincipalInfo GetPrincipalInfo(const PrincipalKey& key) const;
  /// A copy of the logged-in user's stored principal value, after a full
  /// load.
  Tuple LoadCurrentUserRecord() const;
  boost::uuids::uuid GetPrincipalId(const PrincipalKey& key) const;
  /// From the login items when the root user is among them.
  boost::uuids::uuid GetRootUserId() const;
  PrincipalKey GetPrincipal(const boost::uuids::uuid& id) const;

  /// The logged-in user's keys: the master key (empty for a user who is no
  /// administrator), a copy of the config key, the private keys of the
  /// user's groups that its memberships carry for its own key pair, in key
  /// order (a membership of a single-sign-on user carries none and is
  /// passed over).
  SecureString GetMasterKey() const;
  SecureString GetConfigKey() const;
  std::vector<GroupKey> GetGroupKeys() const;
  PrincipalIds GetCurrentUserGroupIds() const;
  /// The kelsum's single-sign-on private key the logged-in user holds (an
  /// administrator or a single-sign-on user, after login); empty when none.
  SecureString GetSsoPrivateKey() const;
  /// The kelsum's single-sign-on key pair as the logged-in user's crypto
  /// configuration holds it (and keeps owning it); null when it holds none.
  const RSACryptoHelper* LoadSsoCrypto() const;

  /// Profiles of other principals are read and written with the master key;
  /// the logged-in user's with the user's own key pair. Only the parts the
  /// given profile holds are changed.
  PrincipalProfile GetPrincipalProfile(const SecureString& masterKey, const PrincipalKey& key) const;
  void SetPrincipalProfile(const SecureString& masterKey, const PrincipalKey& key, const PrincipalProfile& profile);
  PrincipalProfile GetCurrentUserProfile() const;
  void SetCurrentUserProfile(const PrincipalProfile& profile);
  /// The flag of the logged-in user's profile; false when absent.
  bool IsPasswordChangeRequired() const;

  /// The kelsum's single-sign-on key pair, its private key stored under the
  /// master key and the config key stored for it, written in one batch;
  /// nothing when the kelsum has them already. InvalidArgumentException "A
  /// master key is needed to set up single sign-on" for an empty master key
  /// (which only a user who is no administrator has), before anything is
  /// read or written.
  void SetUpSsoKeys(const SecureString& configKey, const SecureString& masterKey);
  /// The config key encrypted for the single-sign-on key pair.
  /// InvalidStateException "No config key" when the kelsum has none.
  std::string LoadConfigKeyBySsoKey() const;
  std::vector<KelsumKeyEntry> LoadKelsumKeyEntries() const;
  /// A kelsum key entry for the single-sign-on key: the single-sign-on
  /// private key the logged-in user holds, encrypted under it.
  /// InvalidStateException "The logged-in user holds no single-sign-on key"
  /// for a user who holds none (nothing would be stored but the empty text).
  void AddKelsumKey(const SecureString& ssoKey);
  /// The private keys of the logged-in user's groups held through the
  /// kelsum's single-sign-on key pair; none while the user holds no such
  /// pair.
  std::vector<GroupKey> GetSsoGroupKeys() const;
  /// WrongCredentialsException with its standard text unless the logged-in
  /// user is a single-sign-on user and the token is the one the server
  /// session holds (which must not be empty).
  void CheckCurrentUserSsoToken(const SecureString& token) const;

  /// WrongCredentialsException with its standard text unless the password
  /// opens the logged-in user's stored private key.
  void CheckCurrentUserPassword(const SecureString& password) const;
  /// The stored private key protected by the new password, a new SCRAM
  /// record, and no password change pending.
  void ChangePassword(const SecureString& oldPassword, const SecureString& newPassword);
  void UpgradeToScramAuth(const PrincipalKey& key, const SecureString& password);
  /// An administrator sets a user's password, optionally to be changed at
  /// the next login.
  void ResetPassword(const SecureString& masterKey, const UserCredentials& credentials, bool changeOnLogin);
  /// The SCRAM record of the password, or an empty pair without SCRAM.
  std::pair<Tuple, Tuple> MakeScramRecord(const boost::uuids::uuid& id, const SecureString& password) const override;

  /// What a change of a principal seen in the metadata store means for the
  /// session: 0 nothing, 1 the logged-in user's own principal changed, 2 a
  /// group of the user changed and the user is no administrator. Marks the
  /// cache stale where the change concerns what it holds.
  unsigned OnPrincipalChanged(bool loginItemChange, const ConstTuple& key);

  ClientPrincipalCache& Cache() const { return *cache_; }

 private:
  std::unique_ptr<LoggedInUser> DoPasswordCryptoUnlock(const UserCredentials& credentials,
                                                       const PrincipalCryptoRecord& record) const;
  std::unique_ptr<LoggedInUser> DoSsoCryptoUnlock(const UserCredentials& credentials,
                                                  const PrincipalCryptoRecord& record) const;
  std::shared_ptr<Auth::UserCryptoConfig> CurrentCrypto() const;
  std::unique_ptr<RSACryptoHelper> CurrentKeyPair() const;
  SecureString DecryptPrincipalPrivateKey(const SecureString& masterKey, const ConstTuple& value) const;
  std::unique_ptr<RSACryptoHelper> OpenKeyPair(const SecureString& masterKey, const ConstTuple& value) const;
  KeyEnvelope EncryptUnder(const SecureString& key, const SecureString& plain) const;
  Tuple MakeProfilePart(const PrincipalProfile& profile, const std::string& provider,
                        const RSACryptoHelper& keyPair) const;
  PrincipalProfile ReadPrincipalProfile(const ConstTuple& value, const RSACryptoHelper& keyPair) const;
  void WritePrincipalProfile(const ConstTuple& key, const ConstTuple& value, const RSACryptoHelper& keyPair,
                             const PrincipalProfile& profile, const std::pair<Tuple, Tuple>& second);
  void WritePasswordChange(const PrincipalKey& key, const RSACryptoHelper& keyPair, const std::string& protectedKey,
                           const SecureString& password, bool changeRequired);
  /// The single-sign-on key record's encrypted private key, when the kelsum
  /// has one.
  bool LoadSsoKeyRecord(KeyEnvelope& encrypted) const;
  /// The value with a new key pair of its own when it is a single-sign-on
  /// principal without keys; the value itself otherwise.
  Tuple WithSsoCrypto(const PrincipalKey& key, const ConstTuple& value) const;

  // Set in the constructor, then read-only; the cache changes only through
  // its own calls.
  std::unique_ptr<ClientPrincipalCache> cache_;
  KelsumVersion version_;
  std::shared_ptr<const PrincipalKeyValueHelper> helper_;
  const SessionInfoProvider* session_;
  std::function<bool()> isAdmin_;
  TupleKeyStore* metadata_;
  KelsumKeys kelsumKeys_;
  ActorRef serverSession_;
  bool scram_;
};

}  // namespace Auth::V6
