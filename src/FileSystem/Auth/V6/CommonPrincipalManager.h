// The principal logic that does not depend on where a kelsum's principals
// live: finding users and groups by id, key, name or predicate, listing them
// with their memberships, membership questions, the users and groups made
// with key pairs of their own, and the changes of single-sign-on principals,
// renames, group removals and deletions with their checks. Every read goes to
// the principal store at the time of the call and every change is one call on
// it, made last, so a refused change leaves the records as they were.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/functional/hash.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/Version.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/PrincipalKeyCrypto.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/PrincipalManagerHelper.h"
#include "FileSystem/Auth/V6/PrincipalStore.h"
#include "KeyStore/Common/IteratorBase.h"
#include "Platform/SecureString.h"

class RSACryptoHelper;

namespace Auth::V6 {

/// One stored principal as the managers report it.
struct PrincipalRecord {
  std::string name;
  std::string provider;
  PrincipalType type = PrincipalType::User;
  boost::uuids::uuid id{};
  /// Filled for single-sign-on principals (provider "sso") only.
  PrincipalProfile profile;
  /// Whether the principal holds the kelsum's master key; this class never
  /// knows and leaves it false.
  bool isAdmin = false;
};

/// A principal with the principals related to it: a group's members or a
/// user's groups.
struct PrincipalInfo {
  PrincipalRecord record;
  std::vector<PrincipalRecord> related;
};
using PrincipalInfoList = std::vector<PrincipalInfo>;

/// A principal with its decoded crypto tuple.
struct PrincipalCryptoRecord {
  PrincipalKey key;
  boost::uuids::uuid id{};
  PrincipalCryptoData crypto;
};

/// A new user of the kelsum's own store: its key, password, the config key it
/// is to hold, the master key when it is to be an administrator, and its
/// profile.
struct UserParams {
  PrincipalKey key;
  SecureString password;
  SecureString configKey;
  std::optional<SecureString> masterKey;
  PrincipalProfile profile;
};

struct SsoUserParams {
  PrincipalKey key;
  PrincipalProfile profile;
};

/// A group's parameters; its type is always group.
struct GroupParams {
  std::string name;
  std::string provider;
  PrincipalProfile profile;
};

/// A created principal: its id and, for one created with keys, its new
/// crypto configuration (none for single-sign-on principals).
struct CreatedLogin {
  boost::uuids::uuid id{};
  std::unique_ptr<UserCryptoConfig> crypto;
};

/// A (group id, group private key) pair of the logged-in user's groups.
using GroupKey = std::pair<boost::uuids::uuid, SecureString>;

/// A new principal's name equals an existing one's, ignoring case. Holds the
/// requested name and type text and the existing principal's stored name and
/// type text.
class ConflictingPrincipalException : public UserException {
 public:
  ConflictingPrincipalException(const std::string& message, std::string requestedName, std::string requestedType,
                                std::string existingName, std::string existingType);

  const std::string& GetRequestedName() const { return requestedName_; }
  const std::string& GetRequestedType() const { return requestedType_; }
  const std::string& GetExistingName() const { return existingName_; }
  const std::string& GetExistingType() const { return existingType_; }

 private:
  std::string requestedName_;
  std::string requestedType_;
  std::string existingName_;
  std::string existingType_;
};

/// Used inside the actor that owns the client principal manager, one call at
/// a time; no lock of its own. The principal store is set by the owner before
/// any other call and must outlive the manager. Every operation may throw what
/// the store or the key-value helper throws.
class CommonPrincipalManager {
 public:
  using TupleIterator = IteratorBase<ConstTuple, ConstTuple>;
  using RelationMap =
      std::unordered_map<boost::uuids::uuid, std::vector<boost::uuids::uuid>, boost::hash<boost::uuids::uuid>>;
  using PrincipalIds = std::vector<boost::uuids::uuid>;

  /// The single-sign-on helper exists from kelsum version 4 on.
  CommonPrincipalManager(std::shared_ptr<const PrincipalKeyValueHelperBase> helper, NodeId node,
                         KelsumVersion version);
  virtual ~CommonPrincipalManager();

  CommonPrincipalManager(const CommonPrincipalManager&) = delete;
  CommonPrincipalManager& operator=(const CommonPrincipalManager&) = delete;

  /// A user of provider "sso" without keys. InvalidStateException without the
  /// single-sign-on helper; the new-principal checks' exceptions, among them
  /// ConflictingPrincipalException.
  virtual CreatedLogin CreateSsoUser(const SsoUserParams& params);
  virtual CreatedLogin CreateSsoGroup(const GroupParams& params);
  /// Both must exist (UserException "<key> does not exist").
  virtual void AddSsoUserToGroup(const PrincipalKey& user, const PrincipalKey& group);
  /// InvalidArgumentException "The user is not a member of this group!" when
  /// there is no such membership.
  virtual void RemoveFromGroup(const PrincipalKey& user, const PrincipalKey& group);
  /// The key's type must be the stored one. The store removes the principal's
  /// memberships, SCRAM record and login items with it.
  virtual void DeleteUser(const PrincipalKey& key);
  virtual void DeleteGroup(const PrincipalKey& key);
  /// The principals of the type, each with its related principals, sorted by
  /// provider and then name, lower-cased. A membership naming a missing
  /// principal is left out with a warning.
  virtual PrincipalInfoList ListPrincipalsInfo(PrincipalType type) const;
  /// The user's groups in key order.
  virtual PrincipalIds GetGroupIds(const boost::uuids::uuid& userId) const;
  /// The group's members in the key order of their memberships.
  PrincipalIds GetMemberIds(const boost::uuids::uuid& groupId) const;
  virtual PrincipalRecord ReadPrincipalRecord(const ConstTuple& key, const ConstTuple& value) const;
  /// Adds the membership without checking the principals or an existing one.
  virtual void DoAddSsoUserToGroup(const boost::uuids::uuid& userId, const boost::uuids::uuid& groupId);
  /// The record stored with a new user beside its principal record: its
  /// SCRAM record, or (as here) an empty pair for none.
  virtual std::pair<Tuple, Tuple> MakeScramRecord(const boost::uuids::uuid& id, const SecureString& password) const;

  void SetKeyStoreAdapter(PrincipalManagerKeyStoreAdapter* store) { store_ = store; }

  /// On the first principal whose value satisfies the predicate, or not valid.
  std::unique_ptr<TupleIterator> FindPrincipal(const std::function<bool(const ConstTuple&)>& predicate) const;
  /// Name and provider ignoring case, the type exactly (or any type).
  std::unique_ptr<TupleIterator> FindPrincipal(const PrincipalKey& key) const;
  /// UserException MissingPrincipalText when there is none.
  std::unique_ptr<TupleIterator> FindPrincipalRequired(const PrincipalKey& key) const;
  std::unique_ptr<TupleIterator> FindPrincipalById(const boost::uuids::uuid& id) const;
  /// UserException "Invalid principal id: <id>" when there is none.
  std::unique_ptr<TupleIterator> FindPrincipalRequiredById(const boost::uuids::uuid& id) const;
  /// The first principal of any type and provider with this name, ignoring
  /// case.
  std::unique_ptr<TupleIterator> FindPrincipalConflict(const std::string& name) const;
  /// In key order; an absent name or provider is not compared.
  std::vector<PrincipalCryptoRecord> FindAllPrincipals(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& provider,
                                                       PrincipalType type) const;
  /// Group id to its member users, and user id to its groups.
  RelationMap GetUserIds() const;
  RelationMap GetGroupIds() const;
  bool IsUserMemberOfGroup(const boost::uuids::uuid& userId, const boost::uuids::uuid& groupId) const;

  /// ConflictingPrincipalException when the key's name is taken.
  void ValidatePrincipalConflict(const PrincipalKey& key) const;
  /// The new name is not reserved, taken by no other principal (UserException
  /// "<new name> already exists.") and passes the name rules.
  void ValidatePrincipalRename(const PrincipalKey& key, const boost::uuids::uuid& id,
                               const std::string& newName) const;
  /// Renames the principal the iterator stands on; nothing happens when the
  /// name is already exactly the new one.
  void DoRenamePrincipal(TupleIterator* principal, const PrincipalKey& key, const std::string& newName);

 protected:
  /// What a missing principal is called: "<name> [<type>] does not exist".
  virtual std::string MissingPrincipalText(const PrincipalKey& key) const;
  const PrincipalKeyValueHelperBase& Helper() const { return *helper_; }
  const PrincipalManagerHelper& ManagerHelper() const { return managerHelper_; }
  const PrincipalKeyCrypto& KeyCrypto() const { return keyCrypto_; }
  /// Null before kelsum version 4.
  const std::shared_ptr<const SsoKeyValueHelperBase>& SsoHelper() const { return ssoHelper_; }
  PrincipalManagerKeyStoreAdapter& Store() const { return *store_; }
  NodeId Node() const { return node_; }
  /// A new principal id, unique across clients.
  boost::uuids::uuid NewPrincipalId() { return ids_(); }
  /// Who a login opened: the record's key and id, with the configuration.
  /// A user of the kelsum's own store with a new key pair: its private key
  /// protected by the password and under the master key, the config key
  /// encrypted for it, and with `withAdminRole` the params' master key so
  /// encrypted (for none, the empty text up to format 4); stored with
  /// MakeScramRecord's record. CryptoException "Cannot create user without a
  /// password" for an empty password, before the name rules and
  /// ConflictingPrincipalException.
  CreatedLogin CreateUserWithKeys(const SecureString& masterKey, const UserParams& params, bool withAdminRole);
  /// A group with a new key pair, its private key under the master key; it
  /// holds no config key.
  CreatedLogin CreateGroupWithKeys(const SecureString& masterKey, const GroupParams& params);
  static std::unique_ptr<LoggedInUser> LoggedInUserOf(const PrincipalCryptoRecord& record,
                                                      std::shared_ptr<::UserCryptoConfig> crypto);
  /// The private keys of the user's groups (in key order of the
  /// memberships) that the kelsum's single-sign-on key pair opens, from each
  /// group's single-sign-on part; a group that is gone, has no keys or no
  /// such part is left out. InvalidStateException without the
  /// single-sign-on helper.
  std::vector<GroupKey> SsoGroupKeys(const boost::uuids::uuid& userId, const RSACryptoHelper& ssoKeyPair) const;

 private:
  std::unique_ptr<TupleIterator> Iterate(const TupleRange& range) const;
  void RequireSsoHelper() const;
  void ValidateNewPrincipal(const PrincipalKey& key) const;
  CreatedLogin CreateSsoPrincipal(const PrincipalKey& key, const PrincipalProfile& profile);

  // Set in the constructor, then read-only; the store is set once by the owner.
  NodeId node_;
  std::shared_ptr<const PrincipalKeyValueHelperBase> helper_;
  std::shared_ptr<const SsoKeyValueHelperBase> ssoHelper_;
  PrincipalManagerHelper managerHelper_;
  KelsumVersion version_;
  PrincipalKeyCrypto keyCrypto_;
  // Drawn from the system's entropy on every call: a generator seeded the
  // same way in every process would give every client the same ids.
  boost::uuids::random_generator ids_;
  PrincipalManagerKeyStoreAdapter* store_ = nullptr;
};

}  // namespace Auth::V6
