#include "FileSystem/Auth/V6/CommonPrincipalManager.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Utils/Utf8.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/Auth/V6/Internal/PlainCopy.h"
#include "FileSystem/Auth/V6/TracedOperation.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "Platform/SecretTaking.h"

namespace Auth::V6 {

using Internal::PlainCopy;

namespace {

// One traced scope per operation, its site a function-local static.
#define ORVIK_PRINCIPAL_TRACE(name, describe)                                    \
  static TraceSite orvik_trace_site_("Auth::V6::CommonPrincipalManager::" name); \
  const TracedOperation orvik_traced_(orvik_trace_site_, describe)

auto NoArguments() {
  return [] { return std::string(); };
}

bool SameId(const boost::uuids::uuid& a, const boost::uuids::uuid& b) {
  return std::memcmp(a.data, b.data, sizeof(a.data)) == 0;
}

// Provider first, then name, each lower-cased; computed once per record.
struct SortKey {
  std::string provider;
  std::string name;
  bool operator<(const SortKey& other) const {
    const int byProvider = provider.compare(other.provider);
    return byProvider != 0 ? byProvider < 0 : name.compare(other.name) < 0;
  }
};

SortKey SortKeyOf(const PrincipalRecord& record) {
  return SortKey{Utf8ToLower(record.provider), Utf8ToLower(record.name)};
}

template <typename T, typename RecordOf>
void SortByProviderAndName(std::vector<T>& items, RecordOf recordOf) {
  std::vector<std::pair<SortKey, T>> keyed;
  keyed.reserve(items.size());
  for (T& item : items) {
    SortKey key = SortKeyOf(recordOf(item));
    keyed.emplace_back(std::move(key), std::move(item));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed) {
    items.push_back(std::move(item));
  }
}

}  // namespace

ConflictingPrincipalException::ConflictingPrincipalException(const std::string& message, std::string requestedName,
                                                             std::string requestedType, std::string existingName,
                                                             std::string existingType)
    : UserException(message),
      requestedName_(std::move(requestedName)),
      requestedType_(std::move(requestedType)),
      existingName_(std::move(existingName)),
      existingType_(std::move(existingType)) {}

CommonPrincipalManager::CommonPrincipalManager(std::shared_ptr<const PrincipalKeyValueHelperBase> helper,
                                               NodeId node, KelsumVersion version)
    : node_(node),
      helper_(std::move(helper)),
      ssoHelper_(version >= KelsumVersion::V4 ? std::make_shared<const PrincipalKeyValueHelper>() : nullptr),
      managerHelper_(helper_, ssoHelper_),
      version_(version),
      keyCrypto_(helper_, version) {}

CommonPrincipalManager::~CommonPrincipalManager() = default;

std::unique_ptr<CommonPrincipalManager::TupleIterator> CommonPrincipalManager::Iterate(
    const TupleRange& range) const {
  return store_->GetIterator(KeyRangeQuery(range, kNoSnapshotId));
}

// ---- Lookups ---------------------------------------------------------------

std::unique_ptr<CommonPrincipalManager::TupleIterator> CommonPrincipalManager::FindPrincipal(
    const std::function<bool(const ConstTuple&)>& predicate) const {
  ORVIK_PRINCIPAL_TRACE("FindPrincipal", NoArguments());
  auto iterator = Iterate(helper_->PrincipalKeyRangeKind1());
  while (iterator->IsValid() && !predicate(iterator->GetValue())) {
    iterator->MoveNext();
  }
  return iterator;
}

std::unique_ptr<CommonPrincipalManager::TupleIterator> CommonPrincipalManager::FindPrincipal(
    const PrincipalKey& key) const {
  ORVIK_PRINCIPAL_TRACE("FindPrincipal", [&] { return key.name; });
  const PrincipalMatch match(key.name, key.provider, key.type);
  auto iterator = Iterate(helper_->PrincipalKeyRangeKind1());
  while (iterator->IsValid() && !managerHelper_.MatchesPrincipal(iterator->GetValue(), match)) {
    iterator->MoveNext();
  }
  return iterator;
}

std::unique_ptr<CommonPrincipalManager::TupleIterator> CommonPrincipalManager::FindPrincipalRequired(
    const PrincipalKey& key) const {
  auto iterator = FindPrincipal(key);
  if (!iterator->IsValid()) {
    ORVIK_THROW(UserException(MissingPrincipalText(key)));
  }
  return iterator;
}

std::string CommonPrincipalManager::MissingPrincipalText(const PrincipalKey& key) const {
  return DescribePrincipalKey(key) + " does not exist";
}

std::unique_ptr<CommonPrincipalManager::TupleIterator> CommonPrincipalManager::FindPrincipalById(
    const boost::uuids::uuid& id) const {
  ORVIK_PRINCIPAL_TRACE("FindPrincipalById", [&] { return boost::uuids::to_string(id); });
  const Tuple key = helper_->MakePrincipalKey(id);
  return Iterate(TupleRange(key.GetRange(), key.GetRange()));
}

std::unique_ptr<CommonPrincipalManager::TupleIterator> CommonPrincipalManager::FindPrincipalRequiredById(
    const boost::uuids::uuid& id) const {
  auto iterator = FindPrincipalById(id);
  if (!iterator->IsValid()) {
    ORVIK_THROW(UserException("Invalid principal id: " + boost::uuids::to_string(id)));
  }
  return iterator;
}

std::unique_ptr<CommonPrincipalManager::TupleIterator> CommonPrincipalManager::FindPrincipalConflict(
    const std::string& name) const {
  // Type and provider are not compared: a user and a group cannot share a
  // name either.
  const PrincipalMatch match(name, std::nullopt, kAnyPrincipalType);
  auto iterator = Iterate(helper_->PrincipalKeyRangeKind1());
  while (iterator->IsValid() && !managerHelper_.HasName(iterator->GetValue(), match)) {
    iterator->MoveNext();
  }
  return iterator;
}

std::vector<PrincipalCryptoRecord> CommonPrincipalManager::FindAllPrincipals(
    const std::optional<std::string>& name, const std::optional<std::string>& provider, PrincipalType type) const {
  ORVIK_PRINCIPAL_TRACE("FindAllPrincipals", NoArguments());
  const PrincipalMatch match(name, provider, type);
  std::vector<PrincipalCryptoRecord> found;
  for (auto iterator = Iterate(helper_->PrincipalKeyRangeKind1()); iterator->IsValid(); iterator->MoveNext()) {
    const ConstTuple value = iterator->GetValue();
    if (!managerHelper_.MatchesPrincipal(value, match)) {
      continue;
    }
    PrincipalCryptoRecord record;
    record.key = helper_->GetPrincipalKey(value);
    record.id = helper_->GetPrincipalKeyId(iterator->GetKey());
    record.crypto = helper_->GetPrincipalCryptoData(value);
    found.push_back(std::move(record));
  }
  return found;
}

CommonPrincipalManager::RelationMap CommonPrincipalManager::GetUserIds() const {
  ORVIK_PRINCIPAL_TRACE("GetUserIds", NoArguments());
  RelationMap members;
  for (auto iterator = Iterate(helper_->PrincipalKeyRangeKind3()); iterator->IsValid(); iterator->MoveNext()) {
    const ConstTuple key = iterator->GetKey();
    members[helper_->GetKeyField3(key)].push_back(helper_->GetMembershipUserId(key));
  }
  return members;
}

CommonPrincipalManager::RelationMap CommonPrincipalManager::GetGroupIds() const {
  ORVIK_PRINCIPAL_TRACE("GetGroupIds", NoArguments());
  RelationMap groups;
  for (auto iterator = Iterate(helper_->PrincipalKeyRangeKind3()); iterator->IsValid(); iterator->MoveNext()) {
    const ConstTuple key = iterator->GetKey();
    groups[helper_->GetMembershipUserId(key)].push_back(helper_->GetKeyField3(key));
  }
  return groups;
}

CommonPrincipalManager::PrincipalIds CommonPrincipalManager::GetGroupIds(const boost::uuids::uuid& userId) const {
  ORVIK_PRINCIPAL_TRACE("GetGroupIds", [&] { return boost::uuids::to_string(userId); });
  PrincipalIds groups;
  for (auto iterator = Iterate(helper_->MembershipKeyRangeOfUser(userId)); iterator->IsValid();
       iterator->MoveNext()) {
    groups.push_back(helper_->GetKeyField3(iterator->GetKey()));
  }
  return groups;
}

CommonPrincipalManager::PrincipalIds CommonPrincipalManager::GetMemberIds(const boost::uuids::uuid& groupId) const {
  ORVIK_PRINCIPAL_TRACE("GetMemberIds", [&] { return boost::uuids::to_string(groupId); });
  PrincipalIds members;
  for (auto iterator = Iterate(helper_->PrincipalKeyRangeKind3()); iterator->IsValid(); iterator->MoveNext()) {
    const ConstTuple key = iterator->GetKey();
    if (helper_->GetKeyField3(key) == groupId) {
      members.push_back(helper_->GetMembershipUserId(key));
    }
  }
  return members;
}

bool CommonPrincipalManager::IsUserMemberOfGroup(const boost::uuids::uuid& userId,
                                                 const boost::uuids::uuid& groupId) const {
  ORVIK_PRINCIPAL_TRACE("IsUserMemberOfGroup", [&] { return boost::uuids::to_string(userId); });
  for (auto iterator = Iterate(helper_->MembershipKeyRangeOfUser(userId)); iterator->IsValid();
       iterator->MoveNext()) {
    if (SameId(helper_->GetKeyField3(iterator->GetKey()), groupId)) {
      return true;
    }
  }
  return false;
}

PrincipalRecord CommonPrincipalManager::ReadPrincipalRecord(const ConstTuple& key, const ConstTuple& value) const {
  PrincipalRecord record;
  record.id = helper_->GetPrincipalKeyId(key);
  record.type = static_cast<PrincipalType>(helper_->GetKeyKindByte(value));
  record.name = helper_->GetKeyFieldText1(value);
  record.provider = helper_->GetPrincipalProvider(value);
  if (record.provider == "sso") {
    record.profile = managerHelper_.ReadProfile(value);
  }
  return record;
}

std::pair<Tuple, Tuple> CommonPrincipalManager::MakeScramRecord(const boost::uuids::uuid& /*id*/,
                                                                const SecureString& /*password*/) const {
  return {};
}

CreatedLogin CommonPrincipalManager::CreateUserWithKeys(const SecureString& masterKey, const UserParams& params,
                                                        bool withAdminRole) {
  if (params.password.empty()) {
    ORVIK_THROW(CryptoException("Cryptographic exception."), "Cannot create user without a password");
  }
  PrincipalKey key = params.key;
  key.type = PrincipalType::User;
  managerHelper_.ValidatePrincipalKey(key);
  ValidatePrincipalConflict(key);

  std::unique_ptr<Auth::UserCryptoConfig> config =
      Auth::UserCryptoConfig::CreateWithNewKey(params.password, params.configKey, version_);
  KeyPairText pair = config->ExportUserKeyPair();
  const SecureString privateKey = TakeSecret(std::move(pair.second));
  const auto keyPair = keyCrypto_.KeyPairFromPrivateKey(privateKey);
  PrincipalCryptoData crypto;
  crypto.publicKey = pair.first;
  crypto.privateKey = config->ExportUserPrivateKeyProtected(params.password);
  crypto.envelope = keyCrypto_.EncryptUnder(masterKey, privateKey);
  crypto.extra = config->EncryptWithUserKey(PlainCopy(params.configKey).Text());
  if (withAdminRole && params.masterKey) {
    crypto.adminKey = config->EncryptWithUserKey(PlainCopy(*params.masterKey).Text());
  } else if (withAdminRole && version_ <= KelsumVersion::V4) {
    crypto.adminKey = config->EncryptWithUserKey(std::string());
  }
  const Tuple profile = keyCrypto_.MakeProfilePart(params.profile, Utf8ToLower(key.provider), *keyPair);

  const boost::uuids::uuid id = NewPrincipalId();
  const Tuple principalKey = helper_->MakePrincipalKey(id);
  const Tuple value = helper_->MakePrincipalValue(key.name, crypto, profile, PrincipalType::User, key.provider);
  const auto scram = MakeScramRecord(id, params.password);
  Store().CreatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(scram.first, scram.second), Node());
  return CreatedLogin{id, std::move(config)};
}

CreatedLogin CommonPrincipalManager::CreateGroupWithKeys(const SecureString& masterKey, const GroupParams& params) {
  const PrincipalKey key{params.name, params.provider, PrincipalType::Group};
  managerHelper_.ValidatePrincipalKey(key);
  ValidatePrincipalConflict(key);

  // A group holds no config key: its key pair is all its members receive.
  std::unique_ptr<Auth::UserCryptoConfig> config =
      Auth::UserCryptoConfig::CreateWithNewKey(SecureString(), SecureString(), version_);
  KeyPairText pair = config->ExportUserKeyPair();
  const SecureString privateKey = TakeSecret(std::move(pair.second));
  const auto keyPair = keyCrypto_.KeyPairFromPrivateKey(privateKey);
  PrincipalCryptoData crypto;
  crypto.publicKey = pair.first;
  crypto.envelope = keyCrypto_.EncryptUnder(masterKey, privateKey);
  const Tuple profile = keyCrypto_.MakeProfilePart(params.profile, Utf8ToLower(key.provider), *keyPair);

  const boost::uuids::uuid id = NewPrincipalId();
  const Tuple principalKey = helper_->MakePrincipalKey(id);
  const Tuple value = helper_->MakePrincipalValue(key.name, crypto, profile, PrincipalType::Group, key.provider);
  Store().CreatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), Node());
  return CreatedLogin{id, std::move(config)};
}

std::unique_ptr<LoggedInUser> CommonPrincipalManager::LoggedInUserOf(const PrincipalCryptoRecord& record,
                                                                     std::shared_ptr<::UserCryptoConfig> crypto) {
  auto user = std::make_unique<LoggedInUser>();
  static_cast<PrincipalKey&>(*user) = record.key;
  user->id = record.id;
  user->crypto = std::move(crypto);
  return user;
}

std::vector<GroupKey> CommonPrincipalManager::SsoGroupKeys(const boost::uuids::uuid& userId,
                                                           const RSACryptoHelper& ssoKeyPair) const {
  RequireSsoHelper();
  std::vector<GroupKey> keys;
  for (const boost::uuids::uuid& groupId : CommonPrincipalManager::GetGroupIds(userId)) {
    auto group = FindPrincipalById(groupId);
    if (!group->IsValid()) {
      continue;
    }
    const PrincipalCryptoData crypto = helper_->GetPrincipalCryptoData(group->GetValue());
    if ((crypto.publicKey.empty() && crypto.privateKey.empty()) || crypto.protectedTuple.Size() == 0) {
      continue;
    }
    const Tuple plain = DecryptFromTuple(ssoKeyPair, crypto.protectedTuple);
    keys.emplace_back(groupId, TakeSecret(ssoHelper_->GetSsoKeyFromValue(plain)));
  }
  return keys;
}

PrincipalInfoList CommonPrincipalManager::ListPrincipalsInfo(PrincipalType type) const {
  ORVIK_PRINCIPAL_TRACE("ListPrincipalsInfo", NoArguments());
  const RelationMap relations = type == PrincipalType::User ? GetGroupIds() : GetUserIds();
  PrincipalInfoList result;
  std::unordered_map<boost::uuids::uuid, PrincipalRecord, boost::hash<boost::uuids::uuid>> others;
  for (auto iterator = Iterate(helper_->PrincipalKeyRangeKind1()); iterator->IsValid(); iterator->MoveNext()) {
    PrincipalRecord record = ReadPrincipalRecord(iterator->GetKey(), iterator->GetValue());
    if (record.type == type) {
      result.push_back(PrincipalInfo{std::move(record), {}});
    } else {
      const boost::uuids::uuid id = record.id;
      others.emplace(id, std::move(record));
    }
  }
  for (PrincipalInfo& info : result) {
    const auto related = relations.find(info.record.id);
    if (related == relations.end()) {
      continue;
    }
    for (const boost::uuids::uuid& id : related->second) {
      const auto other = others.find(id);
      if (other == others.end()) {
        ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Related principal not found: " << boost::uuids::to_string(id));
        continue;
      }
      info.related.push_back(other->second);
    }
    SortByProviderAndName(info.related,
                          [](const PrincipalRecord& record) -> const PrincipalRecord& { return record; });
  }
  SortByProviderAndName(result, [](const PrincipalInfo& info) -> const PrincipalRecord& { return info.record; });
  return result;
}

// ---- Changes ---------------------------------------------------------------

void CommonPrincipalManager::RequireSsoHelper() const {
  if (!ssoHelper_) {
    ORVIK_THROW(InvalidStateException("The current state is not valid for this operation."));
  }
}

void CommonPrincipalManager::ValidateNewPrincipal(const PrincipalKey& key) const {
  managerHelper_.ValidatePrincipalKey(key);
  ValidatePrincipalConflict(key);
}

void CommonPrincipalManager::ValidatePrincipalConflict(const PrincipalKey& key) const {
  const auto existing = FindPrincipalConflict(key.name);
  if (!existing->IsValid()) {
    return;
  }
  const PrincipalKey stored = helper_->GetPrincipalKey(existing->GetValue());
  ORVIK_THROW(ConflictingPrincipalException(stored.name + " already exists.", key.name,
                                            PrincipalTypeToString(key.type), stored.name,
                                            PrincipalTypeToString(stored.type)));
}

CreatedLogin CommonPrincipalManager::CreateSsoPrincipal(const PrincipalKey& key, const PrincipalProfile& profile) {
  RequireSsoHelper();
  ValidateNewPrincipal(key);
  CreatedLogin created;
  created.id = NewPrincipalId();
  const Tuple profilePart = managerHelper_.MakeProfileValue(profile, Utf8ToLower(key.provider));
  const Tuple principalKey = helper_->MakePrincipalKey(created.id);
  const Tuple value = ssoHelper_->MakeSsoPrincipalValue(key.name, profilePart, key.type, key.provider);
  store_->CreatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), node_);
  return created;
}

CreatedLogin CommonPrincipalManager::CreateSsoUser(const SsoUserParams& params) {
  ORVIK_PRINCIPAL_TRACE("CreateSsoUser", [&] { return params.key.name; });
  PrincipalKey key = params.key;
  key.type = PrincipalType::User;
  CreatedLogin created = CreateSsoPrincipal(key, params.profile);
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Created sso user " << key.name);
  return created;
}

CreatedLogin CommonPrincipalManager::CreateSsoGroup(const GroupParams& params) {
  ORVIK_PRINCIPAL_TRACE("CreateSsoGroup", [&] { return params.name; });
  return CreateSsoPrincipal(PrincipalKey{params.name, params.provider, PrincipalType::Group}, params.profile);
}

void CommonPrincipalManager::AddSsoUserToGroup(const PrincipalKey& user, const PrincipalKey& group) {
  const boost::uuids::uuid userId = helper_->GetPrincipalKeyId(FindPrincipalRequired(user)->GetKey());
  const boost::uuids::uuid groupId = helper_->GetPrincipalKeyId(FindPrincipalRequired(group)->GetKey());
  DoAddSsoUserToGroup(userId, groupId);
}

void CommonPrincipalManager::DoAddSsoUserToGroup(const boost::uuids::uuid& userId,
                                                 const boost::uuids::uuid& groupId) {
  ORVIK_PRINCIPAL_TRACE("DoAddSsoUserToGroup",
                        [&] { return boost::uuids::to_string(userId) + ", " + boost::uuids::to_string(groupId); });
  RequireSsoHelper();
  const Tuple key = helper_->MakeMembershipKey(userId, groupId);
  const Tuple value = ssoHelper_->MakeEmptyValue();
  store_->AddMembership(ConstKeyValue(key, value), node_);
}

void CommonPrincipalManager::RemoveFromGroup(const PrincipalKey& user, const PrincipalKey& group) {
  ORVIK_PRINCIPAL_TRACE("RemoveFromGroup", [&] { return user.name + ", " + group.name; });
  const boost::uuids::uuid userId = helper_->GetPrincipalKeyId(FindPrincipalRequired(user)->GetKey());
  const boost::uuids::uuid groupId = helper_->GetPrincipalKeyId(FindPrincipalRequired(group)->GetKey());
  const Tuple key = helper_->MakeMembershipKey(userId, groupId);
  if (!Iterate(TupleRange(key.GetRange(), key.GetRange()))->IsValid()) {
    ORVIK_THROW(InvalidArgumentException("The user is not a member of this group!"));
  }
  store_->RemoveMembership(key, node_);
}

void CommonPrincipalManager::DeleteUser(const PrincipalKey& key) {
  ORVIK_PRINCIPAL_TRACE("DeleteUser", [&] { return key.name; });
  // The stored key, copied: the iterator's views end before the store changes.
  const Tuple stored(FindPrincipalRequired(key)->GetKey());
  store_->DeletePrincipal(stored, node_);
}

void CommonPrincipalManager::DeleteGroup(const PrincipalKey& key) {
  ORVIK_PRINCIPAL_TRACE("DeleteGroup", [&] { return key.name; });
  const Tuple stored(FindPrincipalRequired(key)->GetKey());
  store_->DeletePrincipal(stored, node_);
}

void CommonPrincipalManager::ValidatePrincipalRename(const PrincipalKey& key, const boost::uuids::uuid& id,
                                                     const std::string& newName) const {
  const PrincipalKey renamed{newName, key.provider, key.type};
  managerHelper_.CheckPrincipalNotReserved(renamed);
  const auto existing = FindPrincipalConflict(newName);
  if (existing->IsValid() && !SameId(helper_->GetPrincipalKeyId(existing->GetKey()), id)) {
    ORVIK_THROW(UserException(newName + " already exists."));
  }
  managerHelper_.ValidatePrincipalName(renamed);
}

void CommonPrincipalManager::DoRenamePrincipal(TupleIterator* principal, const PrincipalKey& key,
                                               const std::string& newName) {
  ORVIK_PRINCIPAL_TRACE("DoRenamePrincipal", [&] { return key.name + ", " + newName; });
  if (helper_->GetKeyFieldText1(principal->GetValue()) == newName) {
    return;
  }
  ValidatePrincipalRename(key, helper_->GetPrincipalKeyId(principal->GetKey()), newName);
  const Tuple stored(principal->GetKey());
  Tuple value(principal->GetValue());
  helper_->SetPrincipalName(newName, value);
  store_->UpdatePrincipal(ConstKeyValue(stored, value), ConstKeyValue(), node_);
}

}  // namespace Auth::V6
