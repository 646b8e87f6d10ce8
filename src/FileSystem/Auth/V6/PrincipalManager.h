// The principal manager of kelsums whose principals are kept by the clients
// themselves: it reads and writes the principal records directly in the
// kelsum's metadata store, each change one write batch, without a principal
// service or a cache in between. The lookups, listings and checks are the
// common manager's over a store-backed principal store, so both managers
// answer the same questions on the same records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/CommonPrincipalManager.h"
#include "FileSystem/Auth/V6/KelsumKeys.h"
#include "FileSystem/Auth/V6/KeyStorePrincipalStore.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "Platform/SecureString.h"

class RSACryptoHelper;
class TupleKeyStore;

namespace Auth {
class UserCryptoConfig;
}

namespace Auth::V6 {

struct PrincipalManagerParams {
  /// Who is logged in; may be null while nobody is. Outlives the manager.
  const SessionInfoProvider* sessionInfo = nullptr;
  /// The kelsum's metadata store; outlives the manager.
  TupleKeyStore* metaStore = nullptr;
  SingleSignOnServices singleSignOn;
  std::shared_ptr<const PrincipalKeyValueHelperBase> keyValueHelper;
  KelsumVersion kelsumVersion = KelsumVersion::V6;
};

/// Used from its owner's thread only, one call at a time; it holds no
/// principal state, so every operation sees what the previous one wrote.
/// Lookups fail as the common manager's do.
class PrincipalManager final : public CommonPrincipalManager {
 public:
  /// InvalidArgumentException without a metadata store or key-value helper.
  explicit PrincipalManager(const PrincipalManagerParams& params);
  ~PrincipalManager() override;

  /// The single-sign-on records' helper; null for kelsums before version 4,
  /// which have no such records.
  using CommonPrincipalManager::SsoHelper;
  /// The name rules and record helpers, for callers that check a principal
  /// before they ask for a change.
  using CommonPrincipalManager::ManagerHelper;
  /// Kelsums up to version 4 keep the older single-sign-on layout.
  bool IsLegacySsoFormat() const;

  /// Nothing: there is no cache to drop.
  void ResetCache() {}

  boost::uuids::uuid GetPrincipalId(const PrincipalKey& key) const;
  /// The user "root" of the kelsum's own provider.
  boost::uuids::uuid GetRootUserId() const;
  /// UserException "Invalid principal id!" for an unknown id.
  PrincipalKey GetPrincipal(const boost::uuids::uuid& id) const;
  /// The groups of the logged-in user.
  PrincipalIds GetCurrentUserGroupIds() const;

  /// The first of the principals matching the credentials (name and
  /// provider ignoring case; duplicates are warned of) whose keys the
  /// password opens. UserException "<key> does not exist" for none;
  /// WrongCredentialsException with its standard text when the password
  /// opens none. Single-sign-on credentials (provider "sso", any case) carry
  /// the single-sign-on key in the password's place and open through the
  /// kelsum key entries and the config key stored for single sign-on:
  /// InvalidKelsumKeyException "Invalid Kelsum key." when the key opens no
  /// entry (no further candidate is tried), InvalidStateException "No
  /// config key" without that config key.
  std::unique_ptr<LoggedInUser> CryptoUnlock(const UserCredentials& credentials) const;
  std::vector<KelsumKeyEntry> LoadKelsumKeyEntries() const;
  /// A kelsum key entry for the single-sign-on secret: the single-sign-on
  /// private key the logged-in user holds, encrypted under it.
  /// InvalidStateException "The logged-in user holds no single-sign-on key"
  /// for a user who holds none.
  void SetSsoSecret(const SecureString& ssoSecret);
  /// The private keys of the logged-in user's groups held through the
  /// kelsum's single-sign-on key pair; none while the user holds no such
  /// pair.
  std::vector<GroupKey> LoadCurrentUserSsoGroupSecrets() const;
  /// WrongCredentialsException with its standard text unless the logged-in
  /// user is a single-sign-on user and the token is the one the server
  /// session holds (which must not be empty).
  void CheckCurrentUserSsoToken(const SecureString& token) const;
  /// WrongCredentialsException with its standard text unless the password
  /// opens the logged-in user's stored private key.
  void CheckCurrentUserPassword(const SecureString& password) const;
  /// The logged-in user's master key; empty for one who is no administrator.
  SecureString LoadMasterKey() const;
  /// A principal's key pair, opened with the master key.
  std::unique_ptr<RSACryptoHelper> GetPrincipalCryptoByKey(const SecureString& masterKey,
                                                           const PrincipalKey& key) const;
  std::unique_ptr<RSACryptoHelper> GetPrincipalCrypto(const SecureString& masterKey,
                                                      const boost::uuids::uuid& id) const;
  std::unique_ptr<RSACryptoHelper> LoadPrincipalCrypto(const SecureString& masterKey,
                                                       const boost::uuids::uuid& id) const;
  /// The private keys of the logged-in user's groups, from its memberships,
  /// in key order; an empty membership (a single-sign-on user's) carries
  /// none and is passed over.
  std::vector<std::pair<boost::uuids::uuid, SecureString>> LoadCurrentUserGroupSecrets() const;

  /// The kelsum's single-sign-on key pair, its private key under the master
  /// key and the config key encrypted for it, in one batch; nothing when
  /// the kelsum has them. InvalidArgumentException "A master key is needed
  /// to set up single sign-on" for an empty master key (a user who is no
  /// administrator has none), before anything is read or written;
  /// InvalidStateException before kelsum version 4.
  void StoreSsoConfigKey(const SecureString& configKey, const SecureString& masterKey);
  /// InvalidStateException "No config key" when the kelsum has none.
  std::string LoadConfigKeyBySsoKey() const;
  /// The single-sign-on private key under the master key, when the kelsum
  /// has a single-sign-on key pair.
  std::optional<KeyEnvelope> LoadSsoKeyRecord() const;

  /// CryptoException "Cannot create user without a password" (before any
  /// other check) for an empty password; then the name rules and
  /// ConflictingPrincipalException. The user's private key is kept under
  /// its password and under the master key; the params' master key, when
  /// given, makes it an administrator.
  CreatedLogin CreateUser(const SecureString& masterKey, const UserParams& params);
  CreatedLogin CreateRootUser(const SecureString& masterKey, const UserParams& params);
  /// A group with its own key pair, its private key under the master key.
  CreatedLogin CreateGroup(const SecureString& masterKey, const GroupParams& params);
  /// Gives a single-sign-on principal without keys its own key pair: the
  /// private key under the logged-in administrator's master key and under
  /// the kelsum's single-sign-on key pair. Nothing for other providers or a
  /// principal that has keys; InvalidStateException while the logged-in
  /// user holds no single-sign-on key pair.
  void EnsureSsoPrincipalKeys(const PrincipalKey& key);

  /// Profiles of other principals are read and written with the master
  /// key, the logged-in user's with its own key pair. A written profile
  /// replaces the stored one's three parts whole; elements after them,
  /// which another client may keep, stay.
  PrincipalProfile GetPrincipalProfile(const SecureString& masterKey, const PrincipalKey& key) const;
  void UpdatePrincipal(const SecureString& masterKey, const PrincipalKey& key, const PrincipalProfile& profile);
  void UpdateCurrentPrincipal(const PrincipalProfile& profile);
  PrincipalProfile GetCurrentUserProfile() const;
  /// False when the logged-in user's profile has no such flag.
  bool IsPasswordChangeRequired() const;
  /// The stored private key protected by the new password and no password
  /// change pending, in one write; WrongCredentialsException with its
  /// standard text, writing nothing, for a wrong current password.
  void ChangePassword(const SecureString& oldPassword, const SecureString& newPassword);
  /// Copies of the logged-in user's config key and single-sign-on private
  /// key (empty when it holds none).
  SecureString LoadConfigKey() const;
  SecureString LoadSsoPrivateKey() const;
  /// The kelsum's single-sign-on key pair of the logged-in user's crypto
  /// configuration, which keeps owning it; null when it holds none.
  const RSACryptoHelper* LoadSsoCrypto() const;

  /// The principals of the type with their related principals, as the
  /// common listing sorts them; the administrator flag and profiles where
  /// the logged-in user's master key opens them.
  PrincipalInfoList ListUsers() const;
  PrincipalInfoList ListGroups() const;
  PrincipalRecord ReadPrincipalRecord(const ConstTuple& key, const ConstTuple& value) const override;
  /// One principal, read with the given master key (empty: no
  /// administrator flag and, but for single sign-on, no profile).
  PrincipalRecord BuildPrincipalRecord(const SecureString& masterKey, const ConstTuple& key,
                                       const ConstTuple& value) const;
  PrincipalInfo GetPrincipalInfoById(const SecureString& masterKey, const boost::uuids::uuid& id) const;
  PrincipalInfo GetPrincipalInfo(const SecureString& masterKey, const PrincipalKey& key) const;
  /// With its groups (a user) or members (a group) in membership order; a
  /// related principal that is gone is left out with a warning.
  PrincipalInfo GetPrincipalDetails(const SecureString& masterKey, const PrincipalKey& key) const;

  /// UserException "Principal <name> cannot be part of a group with a
  /// different provider" (the empty provider is "orvik"). The membership
  /// carries the group's private key protected for the user; one made
  /// before is replaced.
  void AddUserToGroup(const SecureString& masterKey, const PrincipalKey& user, const PrincipalKey& group);
  /// InvalidArgumentException "Cannot rename root user".
  void RenamePrincipal(const PrincipalKey& key, const std::string& newName);
  /// Refuses the root user and the logged-in user (InvalidArgumentException).
  void SetAdmin(const PrincipalKey& key, const SecureString& masterKey, bool admin);
  /// The user's private key protected by the new password, and the flag
  /// that asks for a change at the next login; the user's other keys stay.
  void ResetPassword(const SecureString& masterKey, const UserCredentials& credentials, bool changeOnLogin);
  /// InvalidArgumentException "It is not allowed to delete your own user."
  /// for the logged-in user. The record goes with its memberships, SCRAM
  /// record and login items in one batch.
  void DeleteUser(const PrincipalKey& key) override;

  /// NotImplementedException: this manager keeps no SCRAM records.
  void UpgradeToScramAuth(const PrincipalKey& key, const SecureString& password);
  /// 0: no metadata update concerns the logged-in user here.
  unsigned CheckCurrentUserUpdate(unsigned kind, const ConstTuple& update) const;
  /// The empty tuple.
  Tuple LoadCurrentUserRecord() const;

 protected:
  const SessionInfoProvider& Session() const;
  /// "<type> <name> does not exist", e.g. "user alice does not exist".
  std::string MissingPrincipalText(const PrincipalKey& key) const override;

 private:
  std::unique_ptr<LoggedInUser> DoPasswordCryptoUnlock(const UserCredentials& credentials,
                                                       const PrincipalCryptoRecord& record) const;
  std::unique_ptr<LoggedInUser> DoSsoCryptoUnlock(const UserCredentials& credentials,
                                                  const PrincipalCryptoRecord& record) const;
  std::shared_ptr<Auth::UserCryptoConfig> CurrentCrypto() const;
  std::unique_ptr<RSACryptoHelper> CurrentKeyPair() const;
  std::optional<Tuple> ReadRecord(const ConstTuple& key) const;

 private:
  // Set in the constructor, then read-only.
  KelsumVersion kelsumVersion_;
  const SessionInfoProvider* sessionInfo_;
  TupleKeyStore* metaStore_;
  std::shared_ptr<const PrincipalKeyValueHelperBase> keyValueHelper_;
  std::unique_ptr<KeyStorePrincipalStore> principals_;
  KelsumKeys kelsumKeys_;
  ActorRef serverSession_;
};

}  // namespace Auth::V6
