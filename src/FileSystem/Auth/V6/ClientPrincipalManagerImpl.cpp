/*
 * Manages a kelsum's principals on the client: unlocks a user's keys at login, then creates,
 * changes and reads principals with them. Records are read from the cache, which never loads by
 * itself, so a method ensures the login items or the full listing before it searches, or relies on
 * its caller to have done so. Writes go through Store() to the same cache, which forwards them to
 * the service. Private keys are opened with the master key or the session's own key pair. The
 * single-sign-on keys lie apart, in metadata_, which may be null.
 */
#include "FileSystem/Auth/V6/ClientPrincipalManagerImpl.h"

#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/Utf8.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/Auth/V6/Internal/PlainCopy.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Platform/SecretTaking.h"
#include "Session/Authentication/ScramHelper.h"

namespace Auth::V6 {

using Internal::PlainCopy;

namespace {

// A function-local static is built on first use, so it does not depend on the order in which
// global objects are initialised.
const Logger& ManagerLogger() {
  static const Logger logger("ClientPrincipalManager");
  return logger;
}

}  // namespace

// Below V4 kelsumKeys_ gets a null helper instead of params.helper. The base class receives only a
// raw pointer to the cache, which this object owns, so cache_ must not be replaced after
// construction.
ClientPrincipalManagerImpl::ClientPrincipalManagerImpl(const ClientPrincipalManagerParams& params)
    : CommonPrincipalManager(params.helper, params.node, params.version),
      cache_(std::make_unique<ClientPrincipalCache>(params.principalService, params.helper)),
      version_(params.version),
      helper_(params.helper),
      session_(params.session),
      isAdmin_(params.isAdmin),
      metadata_(params.metadata),
      kelsumKeys_(params.version >= KelsumVersion::V4 ? params.helper : nullptr, params.singleSignOn.procedures,
                  params.version),
      serverSession_(params.singleSignOn.serverSession),
      scram_(params.scram) {
  SetKeyStoreAdapter(cache_.get());
}

ClientPrincipalManagerImpl::~ClientPrincipalManagerImpl() = default;

std::shared_ptr<Auth::UserCryptoConfig> ClientPrincipalManagerImpl::CurrentCrypto() const {
  // The cast of a null pointer is null too, so having no configuration and having one of another
  // type end in the same exception.
  auto crypto = std::dynamic_pointer_cast<Auth::UserCryptoConfig>(session_->GetUserCryptoConfig());
  if (crypto == nullptr) {
    ORVIK_THROW(InvalidStateException("No user is logged in."));
  }
  return crypto;
}

std::unique_ptr<RSACryptoHelper> ClientPrincipalManagerImpl::CurrentKeyPair() const {
  // The pair is exported from the session's configuration and a new helper is built from it, so
  // the caller owns an object that does not depend on the session staying logged in.
  KeyPairText pair = CurrentCrypto()->ExportUserKeyPair();
  const SecureString privateKey = TakeSecret(std::move(pair.second));
  return CreateRSACryptoHelperFromPrivateKey(PlainCopy(privateKey).Text(), version_);
}

KeyEnvelope ClientPrincipalManagerImpl::EncryptUnder(const SecureString& key, const SecureString& plain) const {
  return KeyCrypto().EncryptUnder(key, plain);
}

SecureString ClientPrincipalManagerImpl::DecryptPrincipalPrivateKey(const SecureString& masterKey,
                                                                    const ConstTuple& value) const {
  return KeyCrypto().DecryptPrivateKey(masterKey, value);
}

std::unique_ptr<RSACryptoHelper> ClientPrincipalManagerImpl::OpenKeyPair(const SecureString& masterKey,
                                                                         const ConstTuple& value) const {
  return KeyCrypto().OpenKeyPair(masterKey, value);
}

Tuple ClientPrincipalManagerImpl::MakeProfilePart(const PrincipalProfile& profile, const std::string& provider,
                                                  const RSACryptoHelper& keyPair) const {
  return KeyCrypto().MakeProfilePart(profile, provider, keyPair);
}

PrincipalProfile ClientPrincipalManagerImpl::ReadPrincipalProfile(const ConstTuple& value,
                                                                  const RSACryptoHelper& keyPair) const {
  return KeyCrypto().ReadProfile(value, keyPair);
}

// ---- Login ------------------------------------------------------------------

std::unique_ptr<LoggedInUser> ClientPrincipalManagerImpl::CryptoUnlock(const UserCredentials& credentials) const {
  cache_->EnsureLoginItemsLoaded();
  const std::vector<PrincipalCryptoRecord> records =
      FindAllPrincipals(credentials.name, credentials.provider, credentials.type);
  if (records.empty()) {
    ORVIK_THROW(UserException(DescribePrincipalKey(credentials) + " does not exist"));
  }
  // Several records may match the key; the first one decides the login.
  const PrincipalCryptoRecord& record = records.front();
  try {
    // The provider is compared in lower case, so "SSO" and "sso" take the same branch.
    if (Utf8ToLower(credentials.provider) == "sso") {
      return DoSsoCryptoUnlock(credentials, record);
    }
    return DoPasswordCryptoUnlock(credentials, record);
  } catch (const CryptoException&) {
    ORVIK_LOG_DEBUG(ManagerLogger(),
                    "Failed to login with current credentials. User ID: " << boost::uuids::to_string(record.id));
    // The copy holds the login items of the session that just failed. Without the clear they would
    // still count as loaded, and the next attempt would search them instead of asking the service
    // again.
    cache_->Clear();
    ORVIK_THROW(WrongCredentialsException());
  }
}

bool ClientPrincipalManagerImpl::LoadSsoKeyRecord(KeyEnvelope& encrypted) const {
  const auto* sso = dynamic_cast<const SsoKeyValueHelperBase*>(helper_.get());
  // A kelsum without a metadata store, or with a helper that knows no single sign-on, is treated
  // like one whose record is missing. On each false return `encrypted` is left untouched.
  if (metadata_ == nullptr || sso == nullptr) {
    return false;
  }
  const Tuple key = sso->MakeSsoKeyRecordKey();
  // The range starts and ends at the record's own key, so a valid iterator stands on that record.
  auto it = metadata_->GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
  if (!it->IsValid()) {
    return false;
  }
  encrypted = sso->GetSsoKeyRecordEnvelope(it->GetValue());
  return true;
}

std::unique_ptr<LoggedInUser> ClientPrincipalManagerImpl::DoPasswordCryptoUnlock(
    const UserCredentials& credentials, const PrincipalCryptoRecord& record) const {
  // Administrators also open the kelsum's single-sign-on key pair at login,
  // which is stored under the master key their role carries.
  EncryptedBlob ssoPrivateKey;
  std::string adminText;
  KeyEnvelope stored;
  // Below V4, or with no record stored, the admin text and the blob both stay empty, and the
  // unlock gets the password and the user's own key pair only.
  if (version_ >= KelsumVersion::V4 && LoadSsoKeyRecord(stored)) {
    ssoPrivateKey.data = std::move(stored.payload);
    ssoPrivateKey.iv = std::move(stored.descriptor);
    adminText = record.crypto.adminKey;
  }
  std::shared_ptr<Auth::UserCryptoConfig> crypto = Auth::UserCryptoConfig::CreateForPasswordUnlock(
      credentials.password, record.crypto.extra, KeyPairText(record.crypto.publicKey, record.crypto.privateKey),
      adminText, ssoPrivateKey, version_);
  return LoggedInUserOf(record, std::move(crypto));
}

// The config key is read first: without it no entry could open anything.
std::unique_ptr<LoggedInUser> ClientPrincipalManagerImpl::DoSsoCryptoUnlock(
    const UserCredentials& credentials, const PrincipalCryptoRecord& record) const {
  return LoggedInUserOf(
      record, kelsumKeys_.Unlock(credentials.password, LoadConfigKeyBySsoKey(), record.crypto.protectedTuple));
}

std::vector<KelsumKeyEntry> ClientPrincipalManagerImpl::LoadKelsumKeyEntries() const { return kelsumKeys_.List(); }

void ClientPrincipalManagerImpl::ResetPrincipalCache() { cache_->Clear(); }

// ---- Creation ---------------------------------------------------------------

// A user created with the master key in its params (the root user) is an
// administrator from the start: the role is that key sealed for the user.
// Any other gets its role from SetAdmin.
CreatedLogin ClientPrincipalManagerImpl::CreateFirstUser(const SecureString& masterKey, const UserParams& params) {
  // Unlike CreateUser this does not load the listing first, so the new user is checked against the
  // copy as it stands.
  return CreateUserWithKeys(masterKey, params, params.masterKey.has_value());
}

CreatedLogin ClientPrincipalManagerImpl::CreateUser(const SecureString& masterKey, const UserParams& params) {
  // The change is checked against the copy, and that check needs the full listing: the login items
  // cover only the current user's surroundings.
  cache_->EnsureLoaded();
  return CreateUserWithKeys(masterKey, params, params.masterKey.has_value());
}

CreatedLogin ClientPrincipalManagerImpl::CreateGroup(const SecureString& masterKey, const GroupParams& params) {
  cache_->EnsureLoaded();
  return CreateGroupWithKeys(masterKey, params);
}

CreatedLogin ClientPrincipalManagerImpl::CreateSsoUser(const SsoUserParams& params) {
  cache_->EnsureLoaded();
  return CommonPrincipalManager::CreateSsoUser(params);
}

CreatedLogin ClientPrincipalManagerImpl::CreateSsoGroup(const GroupParams& params) {
  cache_->EnsureLoaded();
  return CommonPrincipalManager::CreateSsoGroup(params);
}

// Returns the value with a key pair of its own added, or an unchanged copy when the provider is
// not single sign-on or the record already has one. Nothing is stored here: the caller writes the
// result, so it can join this with further changes in a single update.
Tuple ClientPrincipalManagerImpl::WithSsoCrypto(const PrincipalKey& key, const ConstTuple& value) const {
  if (Utf8ToLower(key.provider) != "sso" || helper_->HasCrypto(value)) {
    return Tuple(value);
  }
  const SecureString ssoPrivateKey = GetSsoPrivateKey();
  // The new private key must be sealed for the kelsum's single-sign-on key pair, which this
  // session may not hold; then nothing is generated.
  if (ssoPrivateKey.empty()) {
    ORVIK_THROW(InvalidStateException("System is synchronizing users. Operation failed. Please try again later."));
  }
  const auto ssoKeyPair = CreateRSACryptoHelperFromPrivateKey(PlainCopy(ssoPrivateKey).Text(), version_);
  // This pair belongs to the principal; ssoKeyPair above belongs to the kelsum and only seals it.
  const auto keyPair = CreateRSACryptoHelperWithNewKey(version_);
  auto texts = keyPair->ExportKeyPair();
  const SecureString privateKey = TakeSecret(std::move(texts.second));
  PrincipalCryptoData crypto;
  crypto.publicKey = texts.first;
  // The same private key is sealed twice: here under the master key, for administration, and below
  // for the single-sign-on key pair, which lets a login open it without the master key.
  crypto.envelope = EncryptUnder(GetMasterKey(), privateKey);
  // A cast to a reference cannot yield null; it throws std::bad_cast if the helper knows no single
  // sign-on.
  const auto& sso = dynamic_cast<const SsoKeyValueHelperBase&>(*helper_);
  crypto.protectedTuple = EncryptToTuple(*ssoKeyPair, sso.MakeSsoKeyValue(PlainCopy(privateKey).Text()));
  Tuple updated(value);
  helper_->SetPrincipalCrypto(helper_->MakePrincipalCryptoValue(crypto, key.type), updated);
  return updated;
}

void ClientPrincipalManagerImpl::EnsureSsoPrincipalCrypto(const PrincipalKey& key) {
  cache_->EnsureLoaded();
  if (Utf8ToLower(key.provider) != "sso") {
    return;
  }
  auto principal = FindPrincipalRequired(key);
  // A principal that already has its keys is left alone, so calling this again writes nothing. New
  // keys would make whatever is sealed for the old ones unreadable.
  if (helper_->HasCrypto(principal->GetValue())) {
    return;
  }
  // Copied out of the iterator, because the update below writes to the store that the iterator
  // reads.
  const Tuple principalKey(principal->GetKey());
  const Tuple value = WithSsoCrypto(key, principal->GetValue());
  Store().UpdatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), Node());
}

std::unique_ptr<RSACryptoHelper> ClientPrincipalManagerImpl::OpenPrincipalKeyPair(const SecureString& masterKey,
                                                                                  const PrincipalKey& key) const {
  cache_->EnsureLoaded();
  // The temporary iterator lives until the end of the full expression, so its value stays readable
  // while the key pair is opened.
  return OpenKeyPair(masterKey, FindPrincipalRequired(key)->GetValue());
}

std::unique_ptr<RSACryptoHelper> ClientPrincipalManagerImpl::OpenPrincipalKeyPair(
    const SecureString& masterKey, const boost::uuids::uuid& id) const {
  cache_->EnsureLoaded();
  return OpenKeyPair(masterKey, FindPrincipalRequiredById(id)->GetValue());
}

std::unique_ptr<RSACryptoHelper> ClientPrincipalManagerImpl::FindPrincipalKeyPair(
    const SecureString& masterKey, const boost::uuids::uuid& id) const {
  cache_->EnsureLoginItemsLoaded();
  auto principal = FindPrincipalById(id);
  // The login items are tried first because they are the smaller request. Only an id that is not
  // among them costs the full listing, which the overload called here loads; if the id is missing
  // there too, that overload throws.
  if (!principal->IsValid()) {
    return OpenPrincipalKeyPair(masterKey, id);
  }
  return OpenKeyPair(masterKey, principal->GetValue());
}

std::pair<Tuple, Tuple> ClientPrincipalManagerImpl::MakeScramRecord(const boost::uuids::uuid& id,
                                                                    const SecureString& password) const {
  // With SCRAM switched off the pair is empty, and the update that receives it carries no SCRAM
  // record.
  if (!scram_) {
    return {};
  }
  return {helper_->MakeScramKey(id), helper_->MakeScramValue(ScramHelper::CreateScramRecord(password))};
}

// ---- Administration ---------------------------------------------------------

void ClientPrincipalManagerImpl::DeleteUser(const PrincipalKey& key) {
  cache_->EnsureLoaded();
  // Checked ahead of the base class's deletion, so a refused call changes nothing.
  if (ManagerHelper().IsSamePrincipal(session_->GetCurrentPrincipal(), key)) {
    ORVIK_THROW(InvalidArgumentException("It is not allowed to delete your own user."));
  }
  CommonPrincipalManager::DeleteUser(key);
}

void ClientPrincipalManagerImpl::DeleteGroup(const PrincipalKey& key) {
  cache_->EnsureLoaded();
  CommonPrincipalManager::DeleteGroup(key);
}

void ClientPrincipalManagerImpl::RenamePrincipal(const PrincipalKey& key, const std::string& newName) {
  cache_->EnsureLoaded();
  // GetRootUserId finds this user by the name "root", so a new name would break that look-up.
  if (ManagerHelper().IsRootUser(key)) {
    ORVIK_THROW(InvalidArgumentException("Cannot rename root user"));
  }
  auto principal = FindPrincipalRequired(key);
  DoRenamePrincipal(principal.get(), key, newName);
}

void ClientPrincipalManagerImpl::SetAdmin(const PrincipalKey& key, const SecureString& masterKey, bool admin) {
  // The root and single-sign-on refusals need no records, so they come before the load and cost no
  // request.
  if (ManagerHelper().IsRootUser(key)) {
    ORVIK_THROW(InvalidArgumentException("It is not allowed to change the admin role of the root user."));
  }
  if (Utf8ToLower(key.provider) == "sso" && CurrentCrypto()->GetConfigPrivateKey().empty()) {
    ORVIK_THROW(InvalidStateException("System is synchronizing users. Operation failed. Please try again later."));
  }
  cache_->EnsureLoaded();
  if (ManagerHelper().IsSamePrincipal(session_->GetCurrentPrincipal(), key)) {
    ORVIK_THROW(InvalidArgumentException("It is not allowed to change the admin role of the current user."));
  }
  auto principal = FindPrincipalRequired(key);
  const Tuple principalKey(principal->GetKey());
  // A single-sign-on user may have no key pair yet. It is added first, since the admin role is
  // sealed for that pair; for others the value comes back unchanged.
  Tuple value = WithSsoCrypto(key, principal->GetValue());
  const auto keyPair = OpenKeyPair(masterKey, value);
  value = KeyCrypto().WithAdminRole(value, *keyPair, masterKey, admin);
  // One update carries both the role and any new key pair, so the record is never stored with only
  // one of them.
  Store().UpdatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), Node());
}

void ClientPrincipalManagerImpl::AddUserToGroup(const SecureString& masterKey, const PrincipalKey& user,
                                                const PrincipalKey& group) {
  cache_->EnsureLoaded();
  // Tested on the keys alone, before either record is looked up or any private key is opened.
  if (!ManagerHelper().IsSameProvider(user, group)) {
    ORVIK_THROW(UserException("Principal " + user.name + " cannot be part of a group with a different provider"));
  }
  auto userRecord = FindPrincipalRequired(user);
  auto groupRecord = FindPrincipalRequired(group);
  const boost::uuids::uuid userId = helper_->GetPrincipalKeyId(userRecord->GetKey());
  const boost::uuids::uuid groupId = helper_->GetPrincipalKeyId(groupRecord->GetKey());
  // Membership means holding the group's private key. The master key opens it here, and it is then
  // sealed for the user's key pair, so the user can open it later without the master key;
  // GetGroupKeys does that.
  const SecureString groupKey = DecryptPrincipalPrivateKey(masterKey, groupRecord->GetValue());
  const auto userKeyPair = OpenKeyPair(masterKey, userRecord->GetValue());
  const Tuple key = helper_->MakeMembershipKey(userId, groupId);
  const Tuple value = KeyCrypto().MakeMembershipValue(groupKey, *userKeyPair);
  Store().AddMembership(ConstKeyValue(key, value), Node());
}

void ClientPrincipalManagerImpl::AddSsoUserToGroup(const PrincipalKey& user, const PrincipalKey& group) {
  cache_->EnsureLoaded();
  CommonPrincipalManager::AddSsoUserToGroup(user, group);
}

void ClientPrincipalManagerImpl::RemoveFromGroup(const PrincipalKey& user, const PrincipalKey& group) {
  cache_->EnsureLoaded();
  CommonPrincipalManager::RemoveFromGroup(user, group);
}

void ClientPrincipalManagerImpl::DoAddSsoUserToGroup(const boost::uuids::uuid& userId,
                                                     const boost::uuids::uuid& groupId) {
  const Tuple key = helper_->MakeMembershipKey(userId, groupId);
  // The empty value marks a membership that carries no group key, and GetGroupKeys skips it. The
  // static_cast checks nothing: this may run only with a helper that derives from
  // SsoKeyValueHelperBase.
  const Tuple value = static_cast<const SsoKeyValueHelperBase&>(*helper_).MakeEmptyValue();
  Store().AddMembership(ConstKeyValue(key, value), Node());
}

// ---- Lookups ----------------------------------------------------------------

PrincipalInfoList ClientPrincipalManagerImpl::ListUsers() const { return ListPrincipalsInfo(PrincipalType::User); }

PrincipalInfoList ClientPrincipalManagerImpl::ListGroups() const { return ListPrincipalsInfo(PrincipalType::Group); }

PrincipalInfoList ClientPrincipalManagerImpl::ListPrincipalsInfo(PrincipalType type) const {
  cache_->EnsureLoaded();
  return CommonPrincipalManager::ListPrincipalsInfo(type);
}

CommonPrincipalManager::PrincipalIds ClientPrincipalManagerImpl::GetGroupIds(
    const boost::uuids::uuid& userId) const {
  cache_->EnsureLoaded();
  return CommonPrincipalManager::GetGroupIds(userId);
}

PrincipalRecord ClientPrincipalManagerImpl::ReadPrincipalRecord(const ConstTuple& key,
                                                                const ConstTuple& value) const {
  PrincipalRecord record = CommonPrincipalManager::ReadPrincipalRecord(key, value);
  const SecureString masterKey = GetMasterKey();
  // A session that is not an administrator's has an empty master key and gets just the fields that
  // can be read without decrypting. The same goes for a principal that has no keys yet.
  if (masterKey.empty() || !helper_->HasCrypto(value)) {
    return record;
  }
  const SecureString privateKey = DecryptPrincipalPrivateKey(masterKey, value);
  if (privateKey.empty()) {
    return record;
  }
  const auto keyPair = CreateRSACryptoHelperFromPrivateKey(PlainCopy(privateKey).Text(), version_);
  const std::string adminText = helper_->GetAdminKey(value);
  if (!adminText.empty()) {
    // The presence of an admin text is not enough: it has to decrypt to something non-empty. A
    // text that opens to nothing leaves isAdmin as the base class set it.
    record.isAdmin = !TakeSecret(keyPair->Decrypt(adminText)).empty();
  }
  // Records of single-sign-on principals are returned without reading a profile.
  if (helper_->GetPrincipalProvider(value) != "sso") {
    record.profile = ReadPrincipalProfile(value, *keyPair);
  }
  return record;
}

PrincipalRecord ClientPrincipalManagerImpl::GetPrincipalRecord(const PrincipalKey& key) const {
  cache_->EnsureLoaded();
  auto principal = FindPrincipalRequired(key);
  return ReadPrincipalRecord(principal->GetKey(), principal->GetValue());
}

PrincipalInfo ClientPrincipalManagerImpl::GetPrincipalInfo(const PrincipalKey& key) const {
  PrincipalInfo info{GetPrincipalRecord(key), {}};
  // The meaning of `related` follows the type: for a user these are its groups, for a group its
  // members.
  const std::vector<boost::uuids::uuid> related =
      key.type == PrincipalType::User ? GetGroupIds(info.record.id) : GetMemberIds(info.record.id);
  for (const boost::uuids::uuid& id : related) {
    auto principal = FindPrincipalById(id);
    // A membership may name a principal that is not in the copy. It is logged and passed over, so
    // with three ids and one of them missing the result lists two.
    if (!principal->IsValid()) {
      ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Related principal not found: " << boost::uuids::to_string(id));
      continue;
    }
    info.related.push_back(ReadPrincipalRecord(principal->GetKey(), principal->GetValue()));
  }
  return info;
}

Tuple ClientPrincipalManagerImpl::LoadCurrentUserRecord() const {
  // From the full copy of the principals: the login items the service lists
  // are found by the name the session began with, which an administrator may
  // just have changed, and the in-memory service's carry no memberships.
  cache_->EnsureLoaded();
  // The returned Tuple is a copy, so it outlives the temporary iterator.
  return Tuple(FindPrincipalRequiredById(session_->GetCurrentPrincipal().id)->GetValue());
}

boost::uuids::uuid ClientPrincipalManagerImpl::GetPrincipalId(const PrincipalKey& key) const {
  cache_->EnsureLoaded();
  return helper_->GetPrincipalKeyId(FindPrincipalRequired(key)->GetKey());
}

boost::uuids::uuid ClientPrincipalManagerImpl::GetRootUserId() const {
  cache_->EnsureLoginItemsLoaded();
  const PrincipalKey root{"root", "", PrincipalType::User};
  // When the session's login items include root this needs no further request; otherwise
  // GetPrincipalId loads the full listing and throws if root is missing there as well.
  auto principal = FindPrincipal(root);
  if (principal->IsValid()) {
    return helper_->GetPrincipalKeyId(principal->GetKey());
  }
  return GetPrincipalId(root);
}

PrincipalKey ClientPrincipalManagerImpl::GetPrincipal(const boost::uuids::uuid& id) const {
  cache_->EnsureLoaded();
  return helper_->GetPrincipalKey(FindPrincipalRequiredById(id)->GetValue());
}

// ---- The logged-in user's keys ----------------------------------------------

SecureString ClientPrincipalManagerImpl::GetMasterKey() const {
  cache_->EnsureLoginItemsLoaded();
  auto principal = FindPrincipalRequiredById(session_->GetCurrentPrincipal().id);
  // The admin role is the kelsum's master key sealed for this user. An empty text means no role,
  // and the empty result is how callers such as ReadPrincipalRecord recognise that.
  const std::string adminText = helper_->GetAdminKey(principal->GetValue());
  if (adminText.empty()) {
    return {};
  }
  return TakeSecret(CurrentCrypto()->DecryptWithUserKey(adminText));
}

SecureString ClientPrincipalManagerImpl::GetConfigKey() const { return CurrentCrypto()->GetKelsumKey(); }

std::vector<GroupKey> ClientPrincipalManagerImpl::GetGroupKeys() const {
  cache_->EnsureLoginItemsLoaded();
  const auto keyPair = CurrentKeyPair();
  std::vector<GroupKey> keys;
  // The range covers the memberships of one user, so the loop meets no other user's sealed keys;
  // the user's own key pair could not open those.
  const TupleRange range = helper_->MembershipKeyRangeOfUser(session_->GetCurrentPrincipal().id);
  for (auto it = Store().GetIterator(KeyRangeQuery(range, kNoSnapshotId)); it->IsValid(); it->MoveNext()) {
    // A single-sign-on membership is empty: its group's key is held through
    // the kelsum's single-sign-on key pair (GetSsoGroupKeys).
    if (it->GetValue().DataSize() == 0) {
      continue;
    }
    // Reverses AddUserToGroup: the value was sealed for this user's key pair, and the opened text
    // is the group's private key.
    const Tuple plain = DecryptFromTuple(*keyPair, it->GetValue());
    keys.emplace_back(helper_->GetKeyField3(it->GetKey()), TakeSecret(helper_->GetMembershipText(plain)));
  }
  return keys;
}

CommonPrincipalManager::PrincipalIds ClientPrincipalManagerImpl::GetCurrentUserGroupIds() const {
  cache_->EnsureLoginItemsLoaded();
  return CommonPrincipalManager::GetGroupIds(session_->GetCurrentPrincipal().id);
}

// Empty when the session holds no single-sign-on key; WithSsoCrypto and AddKelsumKey test for
// that.
SecureString ClientPrincipalManagerImpl::GetSsoPrivateKey() const { return CurrentCrypto()->GetConfigPrivateKey(); }

const RSACryptoHelper* ClientPrincipalManagerImpl::LoadSsoCrypto() const {
  // The caller gets a borrowed pointer and must not delete it. The shared pointer from
  // CurrentCrypto is released on return, so the pointer relies on the session still holding that
  // configuration, and must not be kept across an await.
  return CurrentCrypto()->GetConfigCrypto();
}

void ClientPrincipalManagerImpl::WritePrincipalProfile(const ConstTuple& key, const ConstTuple& value,
                                                       const RSACryptoHelper& keyPair,
                                                       const PrincipalProfile& profile,
                                                       const std::pair<Tuple, Tuple>& second) {
  const Tuple newValue = KeyCrypto().WithProfile(value, keyPair, profile);
  // `second` is the SCRAM key and value, or an empty pair. It goes out in the same update as the
  // principal, so a new password and its SCRAM record are sent together.
  Store().UpdatePrincipal(ConstKeyValue(key, newValue), ConstKeyValue(second.first, second.second), Node());
}

PrincipalProfile ClientPrincipalManagerImpl::GetPrincipalProfile(const SecureString& masterKey,
                                                                 const PrincipalKey& key) const {
  cache_->EnsureLoaded();
  auto principal = FindPrincipalRequired(key);
  return ReadPrincipalProfile(principal->GetValue(), *OpenKeyPair(masterKey, principal->GetValue()));
}

void ClientPrincipalManagerImpl::SetPrincipalProfile(const SecureString& masterKey, const PrincipalKey& key,
                                                     const PrincipalProfile& profile) {
  cache_->EnsureLoaded();
  auto principal = FindPrincipalRequired(key);
  // Key and value are copied, since the write changes the store behind the iterator.
  const Tuple principalKey(principal->GetKey());
  const Tuple value(principal->GetValue());
  WritePrincipalProfile(principalKey, value, *OpenKeyPair(masterKey, value), profile, {});
}

void ClientPrincipalManagerImpl::SetCurrentUserProfile(const PrincipalProfile& profile) {
  cache_->EnsureLoginItemsLoaded();
  auto principal = FindPrincipalRequired(session_->GetCurrentPrincipal());
  const Tuple principalKey(principal->GetKey());
  const Tuple value(principal->GetValue());
  // Uses the session's own key pair, so users can edit their own profile without the master key.
  WritePrincipalProfile(principalKey, value, *CurrentKeyPair(), profile, {});
}

bool ClientPrincipalManagerImpl::IsPasswordChangeRequired() const {
  // A profile without the flag counts as false.
  return GetCurrentUserProfile().passwordChangeRequired.value_or(false);
}

void ClientPrincipalManagerImpl::SetUpSsoKeys(const SecureString& configKey, const SecureString& masterKey) {
  // Without the master key the private key would be stored under an empty
  // one, readable by anybody.
  if (masterKey.empty()) {
    ORVIK_THROW(InvalidArgumentException("A master key is needed to set up single sign-on"));
  }
  const auto* sso = dynamic_cast<const SsoKeyValueHelperBase*>(helper_.get());
  if (metadata_ == nullptr || sso == nullptr || version_ < KelsumVersion::V4) {
    ORVIK_THROW(InvalidStateException("The kelsum keeps no single-sign-on keys"));
  }
  KeyEnvelope existing;
  // Keys that exist are kept: a new pair could not open what is already sealed for the old one.
  // This return also leaves the session's configuration as it was.
  if (LoadSsoKeyRecord(existing)) {
    return;
  }
  std::unique_ptr<RSACryptoHelper> keyPair = CreateRSACryptoHelperWithNewKey(version_);
  auto texts = keyPair->ExportKeyPair();
  const SecureString privateKey = TakeSecret(std::move(texts.second));
  // The two secrets are sealed in opposite directions: the pair's private key under the master
  // key, and the config key for the pair. An administrator can therefore open the pair, and
  // whoever holds the pair can open the config key.
  const KeyEnvelope encrypted = EncryptUnder(masterKey, privateKey);
  const std::string encryptedConfigKey = keyPair->Encrypt(PlainCopy(configKey).Text());
  // Both records go into one batch, because a login through single sign-on needs the config key
  // record that belongs to exactly this pair.
  auto batch = metadata_->CreateWriteBatch();
  batch->Put(sso->MakeSsoKeyRecordKey(), sso->MakeSsoKeyRecordValue(texts.first, encrypted));
  batch->Put(sso->MakeConfigKeyBySsoKeyKey(), sso->MakeConfigKeyBySsoKeyValue(encryptedConfigKey));
  metadata_->Commit(batch);
  // Last on purpose: if the commit throws, the session does not hold a pair that was never stored.
  // The move also gives up keyPair, which is not used afterwards.
  CurrentCrypto()->SetConfigCrypto(std::move(keyPair));
}

// Returns the config key still encrypted for the single-sign-on key pair; DoSsoCryptoUnlock passes
// it on in that form. A kelsum without single sign-on and one whose record is missing give the
// same exception.
std::string ClientPrincipalManagerImpl::LoadConfigKeyBySsoKey() const {
  const auto* sso = dynamic_cast<const SsoKeyValueHelperBase*>(helper_.get());
  if (metadata_ == nullptr || sso == nullptr) {
    ORVIK_THROW(InvalidStateException("No config key"));
  }
  const Tuple key = sso->MakeConfigKeyBySsoKeyKey();
  auto it = metadata_->GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
  if (!it->IsValid()) {
    ORVIK_THROW(InvalidStateException("No config key"));
  }
  return sso->GetConfigKeyBySsoKey(it->GetValue());
}

void ClientPrincipalManagerImpl::AddKelsumKey(const SecureString& ssoKey) {
  const SecureString ssoPrivateKey = GetSsoPrivateKey();
  if (ssoPrivateKey.empty()) {
    ORVIK_THROW(InvalidStateException("The logged-in user holds no single-sign-on key"));
  }
  // What gets stored is the kelsum's single-sign-on private key sealed under the given key. The
  // private key itself does not change, so entries added earlier stay usable.
  kelsumKeys_.Add(EncryptUnder(ssoKey, ssoPrivateKey), KelsumKeys::SecondArgument::Empty);
}

std::vector<GroupKey> ClientPrincipalManagerImpl::GetSsoGroupKeys() const {
  cache_->EnsureLoginItemsLoaded();
  // Taken after the load: nothing awaits while it is used.
  const RSACryptoHelper* ssoCrypto = LoadSsoCrypto();
  // Having no key pair is a normal state, not an error: the user simply has no group keys from
  // this source.
  if (ssoCrypto == nullptr) {
    return {};
  }
  return SsoGroupKeys(session_->GetCurrentPrincipal().id, *ssoCrypto);
}

void ClientPrincipalManagerImpl::CheckCurrentUserSsoToken(const SecureString& token) const {
  CheckSsoToken(session_->GetCurrentPrincipal(), token, serverSession_);
}

PrincipalProfile ClientPrincipalManagerImpl::GetCurrentUserProfile() const {
  cache_->EnsureLoginItemsLoaded();
  auto principal = FindPrincipalRequiredById(session_->GetCurrentPrincipal().id);
  // Opens the profile with the user's own key pair, so unlike GetPrincipalProfile it needs neither
  // a master key nor the full listing.
  return ReadPrincipalProfile(principal->GetValue(), *CurrentKeyPair());
}

// ---- Passwords --------------------------------------------------------------

void ClientPrincipalManagerImpl::CheckCurrentUserPassword(const SecureString& password) const {
  cache_->EnsureLoginItemsLoaded();
  auto principal = FindPrincipalRequiredById(session_->GetCurrentPrincipal().id);
  // The password is tried on the protected private key in the principal record, so the test
  // follows the stored state and not the password used at login. The method returns nothing;
  // refusal can only come as an exception.
  CurrentCrypto()->CheckPassword(password, helper_->GetPrincipalCryptoData(principal->GetValue()).privateKey);
}

void ClientPrincipalManagerImpl::ChangePassword(const SecureString& oldPassword, const SecureString& newPassword) {
  // Has to come first: it throws on a wrong old password before anything is written, and it also
  // loads the login items that WritePasswordChange searches.
  CheckCurrentUserPassword(oldPassword);
  // The key pair stays the same and only its password protection is renewed, so group keys and an
  // admin role sealed for it can still be opened afterwards.
  const std::string protectedKey = CurrentCrypto()->ExportUserPrivateKeyProtected(newPassword);
  WritePasswordChange(session_->GetCurrentPrincipal(), *CurrentKeyPair(), protectedKey, newPassword, false);
}

void ClientPrincipalManagerImpl::WritePasswordChange(const PrincipalKey& key, const RSACryptoHelper& keyPair,
                                                     const std::string& protectedKey, const SecureString& password,
                                                     bool changeRequired) {
  // Loads nothing itself: the caller must have ensured that the copy contains this principal.
  auto principal = FindPrincipalRequired(key);
  const Tuple principalKey(principal->GetKey());
  Tuple value(principal->GetValue());
  // Put into the local value first, so that the profile, the protected key and the SCRAM record
  // all leave in the single update below.
  helper_->SetPrivateKey(protectedKey, value);
  PrincipalProfile profile;
  profile.passwordChangeRequired = changeRequired;
  WritePrincipalProfile(principalKey, value, keyPair, profile,
                        MakeScramRecord(helper_->GetPrincipalKeyId(principalKey), password));
}

void ClientPrincipalManagerImpl::ResetPassword(const SecureString& masterKey, const UserCredentials& credentials,
                                               bool changeOnLogin) {
  cache_->EnsureLoaded();
  // The old password is not needed: the master key opens the user's key pair. credentials.password
  // is the new password.
  const auto keyPair = OpenKeyPair(masterKey, FindPrincipalRequired(credentials)->GetValue());
  const std::string protectedKey = keyPair->ExportKeyPairProtected(credentials.password).second;
  // The credentials serve as the principal's key here. With changeOnLogin true,
  // IsPasswordChangeRequired will answer true for that user.
  WritePasswordChange(credentials, *keyPair, protectedKey, credentials.password, changeOnLogin);
}

void ClientPrincipalManagerImpl::UpgradeToScramAuth(const PrincipalKey& key, const SecureString& password) {
  cache_->EnsureLoginItemsLoaded();
  auto principal = FindPrincipalRequired(key);
  const Tuple principalKey(principal->GetKey());
  const Tuple value(principal->GetValue());
  const auto scram = MakeScramRecord(helper_->GetPrincipalKeyId(principalKey), password);
  // The principal record is sent back unchanged, because the SCRAM record can only travel with a
  // principal update.
  Store().UpdatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(scram.first, scram.second), Node());
}

// ---- Remote changes ---------------------------------------------------------

unsigned ClientPrincipalManagerImpl::OnPrincipalChanged(bool loginItemChange, const ConstTuple& key) {
  using State = ClientPrincipalCache::State;
  const State state = cache_->GetState();
  // A login item carries the node that made it: this client's own.
  if (loginItemChange && helper_->GetLoginItemNumber(key) == Node()) {
    return 0;
  }
  // The changed principal's id is read from the key alone, so this works for principals that the
  // copy does not hold.
  const boost::uuids::uuid id = helper_->GetKeyField2(key);
  const boost::uuids::uuid current = session_->GetCurrentPrincipal().id;
  // A change to the signed-in user is reported as 1 whatever the state, even for an administrator.
  if (id == current) {
    cache_->Invalidate();
    return 1;
  }
  // Below the login items (nothing cached yet, or a load under way or due)
  // the copy cannot tell whom the change concerns.
  if (state == State::Empty || state == State::Invalidated || state == State::Loading ||
      IsUserMemberOfGroup(current, id)) {
    cache_->Invalidate();
    // isAdmin_ may be empty, so it is tested before the call; without it the session counts as not
    // an administrator's and the answer is 2.
    return isAdmin_ && isAdmin_() ? 0 : 2;
  }
  // Here the copy holds just the login items and the change touches neither the user nor one of
  // its groups, so nothing held is out of date.
  if (state != State::Loaded) {
    return 0;
  }
  // A full copy is affected if it lists the principal. A login item change invalidates it even for
  // an unknown id, because the principal may be new.
  if (loginItemChange || FindPrincipalById(id)->IsValid()) {
    cache_->Invalidate();
  }
  return 0;
}

}  // namespace Auth::V6
