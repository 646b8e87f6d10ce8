#include "FileSystem/Auth/V6/PrincipalManager.h"

#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/Utf8.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/Auth/V6/Internal/PlainCopy.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "Platform/SecretTaking.h"
#include "Crypto/RSACryptoHelper.h"
#include "KeyStore/Common/TupleKeyStore.h"

namespace Auth::V6 {

using Internal::PlainCopy;

namespace {

const Logger& ManagerLogger() {
  static const Logger logger("PrincipalManager");
  return logger;
}

const PrincipalManagerParams& Checked(const PrincipalManagerParams& params) {
  if (params.metaStore == nullptr || !params.keyValueHelper) {
    ORVIK_THROW(InvalidArgumentException("The principal manager needs a metadata store and a key-value helper"));
  }
  return params;
}

}  // namespace

// The node id is never written: the metadata store stamps its own records.
PrincipalManager::PrincipalManager(const PrincipalManagerParams& params)
    : CommonPrincipalManager(Checked(params).keyValueHelper, 0, params.kelsumVersion),
      kelsumVersion_(params.kelsumVersion),
      sessionInfo_(params.sessionInfo),
      metaStore_(params.metaStore),
      keyValueHelper_(params.keyValueHelper),
      principals_(std::make_unique<KeyStorePrincipalStore>(keyValueHelper_, *metaStore_)),
      kelsumKeys_(SsoHelper(), params.singleSignOn.procedures, kelsumVersion_),
      serverSession_(params.singleSignOn.serverSession) {
  SetKeyStoreAdapter(principals_.get());
}

PrincipalManager::~PrincipalManager() = default;

bool PrincipalManager::IsLegacySsoFormat() const { return kelsumVersion_ <= KelsumVersion::V4; }

const SessionInfoProvider& PrincipalManager::Session() const {
  if (sessionInfo_ == nullptr) {
    ORVIK_THROW(InvalidStateException("There's no logged in user!"));
  }
  return *sessionInfo_;
}

std::shared_ptr<Auth::UserCryptoConfig> PrincipalManager::CurrentCrypto() const {
  auto crypto = std::dynamic_pointer_cast<Auth::UserCryptoConfig>(Session().GetUserCryptoConfig());
  if (crypto == nullptr) {
    ORVIK_THROW(InvalidStateException("There's no logged in user!"));
  }
  return crypto;
}

std::optional<Tuple> PrincipalManager::ReadRecord(const ConstTuple& key) const {
  auto it = metaStore_->GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
  if (!it->IsValid()) {
    return std::nullopt;
  }
  return Tuple(it->GetValue());
}

// ---- Unlock and keys --------------------------------------------------------

std::unique_ptr<LoggedInUser> PrincipalManager::CryptoUnlock(const UserCredentials& credentials) const {
  const std::vector<PrincipalCryptoRecord> candidates =
      FindAllPrincipals(credentials.name, credentials.provider, credentials.type);
  if (candidates.empty()) {
    ORVIK_THROW(UserException(MissingPrincipalText(credentials)));
  }
  if (candidates.size() > 1) {
    ORVIK_LOG_WARNING(ManagerLogger(), "Duplicate users found.");
  }
  const bool sso = Utf8ToLower(credentials.provider) == "sso";
  for (const PrincipalCryptoRecord& candidate : candidates) {
    try {
      if (sso) {
        return DoSsoCryptoUnlock(credentials, candidate);
      }
      return DoPasswordCryptoUnlock(credentials, candidate);
    } catch (const CryptoException&) {
      ORVIK_LOG_DEBUG(ManagerLogger(), "Failed to login with current credentials. User ID: "
                                           << boost::uuids::to_string(candidate.id));
    }
  }
  ORVIK_THROW(WrongCredentialsException());
}

std::unique_ptr<LoggedInUser> PrincipalManager::DoPasswordCryptoUnlock(const UserCredentials& credentials,
                                                                       const PrincipalCryptoRecord& record) const {
  // Administrators also open the kelsum's single-sign-on key pair, stored
  // under the master key their role carries.
  EncryptedBlob ssoPrivateKey;
  std::string adminText;
  if (kelsumVersion_ >= KelsumVersion::V4) {
    if (std::optional<KeyEnvelope> stored = LoadSsoKeyRecord()) {
      ssoPrivateKey.data = std::move(stored->payload);
      ssoPrivateKey.iv = std::move(stored->descriptor);
      adminText = record.crypto.adminKey;
    }
  }
  std::shared_ptr<Auth::UserCryptoConfig> crypto = Auth::UserCryptoConfig::CreateForPasswordUnlock(
      credentials.password, record.crypto.extra, KeyPairText(record.crypto.publicKey, record.crypto.privateKey),
      adminText, ssoPrivateKey, kelsumVersion_);
  return LoggedInUserOf(record, std::move(crypto));
}

// The config key is read first: without it no entry could open anything.
std::unique_ptr<LoggedInUser> PrincipalManager::DoSsoCryptoUnlock(const UserCredentials& credentials,
                                                                  const PrincipalCryptoRecord& record) const {
  return LoggedInUserOf(
      record, kelsumKeys_.Unlock(credentials.password, LoadConfigKeyBySsoKey(), record.crypto.protectedTuple));
}

std::vector<KelsumKeyEntry> PrincipalManager::LoadKelsumKeyEntries() const { return kelsumKeys_.List(); }

void PrincipalManager::SetSsoSecret(const SecureString& ssoSecret) {
  const SecureString ssoPrivateKey = LoadSsoPrivateKey();
  if (ssoPrivateKey.empty()) {
    ORVIK_THROW(InvalidStateException("The logged-in user holds no single-sign-on key"));
  }
  kelsumKeys_.Add(KeyCrypto().EncryptUnder(ssoSecret, ssoPrivateKey), KelsumKeys::SecondArgument::Pair);
}

std::vector<GroupKey> PrincipalManager::LoadCurrentUserSsoGroupSecrets() const {
  const RSACryptoHelper* ssoCrypto = LoadSsoCrypto();
  if (ssoCrypto == nullptr) {
    return {};
  }
  return SsoGroupKeys(Session().GetCurrentPrincipal().id, *ssoCrypto);
}

void PrincipalManager::CheckCurrentUserSsoToken(const SecureString& token) const {
  CheckSsoToken(Session().GetCurrentPrincipal(), token, serverSession_);
}

void PrincipalManager::CheckCurrentUserPassword(const SecureString& password) const {
  const std::shared_ptr<Auth::UserCryptoConfig> crypto = CurrentCrypto();
  auto principal = FindPrincipalRequiredById(Session().GetCurrentPrincipal().id);
  crypto->CheckPassword(password, keyValueHelper_->GetPrincipalCryptoData(principal->GetValue()).privateKey);
}

SecureString PrincipalManager::LoadMasterKey() const {
  const std::shared_ptr<Auth::UserCryptoConfig> crypto = CurrentCrypto();
  auto principal = FindPrincipalRequiredById(Session().GetCurrentPrincipal().id);
  const std::string adminText = keyValueHelper_->GetAdminKey(principal->GetValue());
  if (adminText.empty()) {
    return SecureString();
  }
  return TakeSecret(crypto->DecryptWithUserKey(adminText));
}

std::unique_ptr<RSACryptoHelper> PrincipalManager::GetPrincipalCryptoByKey(const SecureString& masterKey,
                                                                           const PrincipalKey& key) const {
  return KeyCrypto().OpenKeyPair(masterKey, FindPrincipalRequired(key)->GetValue());
}

std::unique_ptr<RSACryptoHelper> PrincipalManager::GetPrincipalCrypto(const SecureString& masterKey,
                                                                      const boost::uuids::uuid& id) const {
  return KeyCrypto().OpenKeyPair(masterKey, FindPrincipalRequiredById(id)->GetValue());
}

std::unique_ptr<RSACryptoHelper> PrincipalManager::LoadPrincipalCrypto(const SecureString& masterKey,
                                                                       const boost::uuids::uuid& id) const {
  return GetPrincipalCrypto(masterKey, id);
}

std::vector<std::pair<boost::uuids::uuid, SecureString>> PrincipalManager::LoadCurrentUserGroupSecrets() const {
  const std::shared_ptr<Auth::UserCryptoConfig> crypto = CurrentCrypto();
  KeyPairText pair = crypto->ExportUserKeyPair();
  const auto keyPair = KeyCrypto().KeyPairFromPrivateKey(TakeSecret(std::move(pair.second)));
  std::vector<std::pair<boost::uuids::uuid, SecureString>> secrets;
  const TupleRange range = keyValueHelper_->MembershipKeyRangeOfUser(Session().GetCurrentPrincipal().id);
  for (auto it = Store().GetIterator(KeyRangeQuery(range, kNoSnapshotId)); it->IsValid(); it->MoveNext()) {
    // A single-sign-on membership is empty: its group's key is held through
    // the kelsum's single-sign-on key pair.
    if (it->GetValue().DataSize() == 0) {
      continue;
    }
    const Tuple encrypted(it->GetValue());
    const Tuple plain = DecryptFromTuple(*keyPair, encrypted);
    secrets.emplace_back(keyValueHelper_->GetKeyField3(it->GetKey()),
                         TakeSecret(keyValueHelper_->GetMembershipText(plain)));
  }
  return secrets;
}

void PrincipalManager::StoreSsoConfigKey(const SecureString& configKey, const SecureString& masterKey) {
  // Without the master key the private key would be stored under an empty
  // one, readable by anybody.
  if (masterKey.empty()) {
    ORVIK_THROW(InvalidArgumentException("A master key is needed to set up single sign-on"));
  }
  const auto& sso = SsoHelper();
  if (!sso) {
    ORVIK_THROW(InvalidStateException("The kelsum keeps no single-sign-on keys"));
  }
  if (LoadSsoKeyRecord()) {
    return;
  }
  std::unique_ptr<RSACryptoHelper> keyPair = CreateRSACryptoHelperWithNewKey(kelsumVersion_);
  auto texts = keyPair->ExportKeyPair();
  const SecureString privateKey = TakeSecret(std::move(texts.second));
  const KeyEnvelope encrypted = KeyCrypto().EncryptUnder(masterKey, privateKey);
  const std::string encryptedConfigKey = keyPair->Encrypt(PlainCopy(configKey).Text());
  auto batch = metaStore_->CreateWriteBatch();
  batch->Put(sso->MakeSsoKeyRecordKey(), sso->MakeSsoKeyRecordValue(texts.first, encrypted));
  batch->Put(sso->MakeConfigKeyBySsoKeyKey(), sso->MakeConfigKeyBySsoKeyValue(encryptedConfigKey));
  metaStore_->Commit(batch);
  if (sessionInfo_ != nullptr) {
    if (auto crypto = std::dynamic_pointer_cast<Auth::UserCryptoConfig>(sessionInfo_->GetUserCryptoConfig())) {
      crypto->SetConfigCrypto(std::move(keyPair));
    }
  }
}

std::string PrincipalManager::LoadConfigKeyBySsoKey() const {
  const auto& sso = SsoHelper();
  std::optional<Tuple> value = sso ? ReadRecord(sso->MakeConfigKeyBySsoKeyKey()) : std::nullopt;
  if (!value) {
    ORVIK_THROW(InvalidStateException("No config key"));
  }
  return sso->GetConfigKeyBySsoKey(*value);
}

std::optional<KeyEnvelope> PrincipalManager::LoadSsoKeyRecord() const {
  const auto& sso = SsoHelper();
  if (!sso) {
    return std::nullopt;
  }
  std::optional<Tuple> value = ReadRecord(sso->MakeSsoKeyRecordKey());
  if (!value) {
    return std::nullopt;
  }
  return sso->GetSsoKeyRecordEnvelope(*value);
}

// ---- Profiles and passwords -------------------------------------------------

std::unique_ptr<RSACryptoHelper> PrincipalManager::CurrentKeyPair() const {
  KeyPairText pair = CurrentCrypto()->ExportUserKeyPair();
  return KeyCrypto().KeyPairFromPrivateKey(TakeSecret(std::move(pair.second)));
}

PrincipalProfile PrincipalManager::GetPrincipalProfile(const SecureString& masterKey,
                                                       const PrincipalKey& key) const {
  auto principal = FindPrincipalRequired(key);
  return KeyCrypto().ReadProfile(principal->GetValue(), *KeyCrypto().OpenKeyPair(masterKey, principal->GetValue()));
}

void PrincipalManager::UpdatePrincipal(const SecureString& masterKey, const PrincipalKey& key,
                                       const PrincipalProfile& profile) {
  auto principal = FindPrincipalRequired(key);
  const Tuple principalKey(principal->GetKey());
  const auto keyPair = KeyCrypto().OpenKeyPair(masterKey, principal->GetValue());
  const Tuple value = KeyCrypto().WithProfileReplaced(principal->GetValue(), *keyPair, profile);
  Store().UpdatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), Node());
}

void PrincipalManager::UpdateCurrentPrincipal(const PrincipalProfile& profile) {
  const auto keyPair = CurrentKeyPair();
  auto principal = FindPrincipalRequiredById(Session().GetCurrentPrincipal().id);
  const Tuple principalKey(principal->GetKey());
  const Tuple value = KeyCrypto().WithProfileReplaced(principal->GetValue(), *keyPair, profile);
  Store().UpdatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), Node());
}

PrincipalProfile PrincipalManager::GetCurrentUserProfile() const {
  const auto keyPair = CurrentKeyPair();
  auto principal = FindPrincipalRequiredById(Session().GetCurrentPrincipal().id);
  return KeyCrypto().ReadProfile(principal->GetValue(), *keyPair);
}

bool PrincipalManager::IsPasswordChangeRequired() const {
  return GetCurrentUserProfile().passwordChangeRequired.value_or(false);
}

void PrincipalManager::ChangePassword(const SecureString& oldPassword, const SecureString& newPassword) {
  CheckCurrentUserPassword(oldPassword);
  const std::string protectedKey = CurrentCrypto()->ExportUserPrivateKeyProtected(newPassword);
  const auto keyPair = CurrentKeyPair();
  auto principal = FindPrincipalRequiredById(Session().GetCurrentPrincipal().id);
  const Tuple principalKey(principal->GetKey());
  Tuple value(principal->GetValue());
  keyValueHelper_->SetPrivateKey(protectedKey, value);
  PrincipalProfile profile = KeyCrypto().ReadProfile(value, *keyPair);
  profile.passwordChangeRequired = false;
  value = KeyCrypto().WithProfileReplaced(value, *keyPair, profile);
  Store().UpdatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), Node());
}

SecureString PrincipalManager::LoadConfigKey() const { return CurrentCrypto()->GetKelsumKey(); }

SecureString PrincipalManager::LoadSsoPrivateKey() const { return CurrentCrypto()->GetConfigPrivateKey(); }

const RSACryptoHelper* PrincipalManager::LoadSsoCrypto() const { return CurrentCrypto()->GetConfigCrypto(); }

// ---- Listings and details ---------------------------------------------------

PrincipalInfoList PrincipalManager::ListUsers() const { return ListPrincipalsInfo(PrincipalType::User); }

PrincipalInfoList PrincipalManager::ListGroups() const { return ListPrincipalsInfo(PrincipalType::Group); }

PrincipalRecord PrincipalManager::ReadPrincipalRecord(const ConstTuple& key, const ConstTuple& value) const {
  const bool loggedIn = sessionInfo_ != nullptr &&
                        std::dynamic_pointer_cast<Auth::UserCryptoConfig>(sessionInfo_->GetUserCryptoConfig());
  return BuildPrincipalRecord(loggedIn ? LoadMasterKey() : SecureString(), key, value);
}

PrincipalRecord PrincipalManager::BuildPrincipalRecord(const SecureString& masterKey, const ConstTuple& key,
                                                       const ConstTuple& value) const {
  PrincipalRecord record = CommonPrincipalManager::ReadPrincipalRecord(key, value);
  if (masterKey.empty() || !keyValueHelper_->HasCrypto(value)) {
    return record;
  }
  const SecureString privateKey = KeyCrypto().DecryptPrivateKey(masterKey, value);
  if (privateKey.empty()) {
    return record;
  }
  const auto keyPair = KeyCrypto().KeyPairFromPrivateKey(privateKey);
  const std::string adminText = keyValueHelper_->GetAdminKey(value);
  if (!adminText.empty()) {
    record.isAdmin = !TakeSecret(keyPair->Decrypt(adminText)).empty();
  }
  if (keyValueHelper_->GetPrincipalProvider(value) != "sso") {
    record.profile = KeyCrypto().ReadProfile(value, *keyPair);
  }
  return record;
}

PrincipalInfo PrincipalManager::GetPrincipalInfoById(const SecureString& masterKey,
                                                     const boost::uuids::uuid& id) const {
  auto principal = FindPrincipalRequiredById(id);
  return PrincipalInfo{BuildPrincipalRecord(masterKey, principal->GetKey(), principal->GetValue()), {}};
}

PrincipalInfo PrincipalManager::GetPrincipalInfo(const SecureString& masterKey, const PrincipalKey& key) const {
  auto principal = FindPrincipalRequired(key);
  return PrincipalInfo{BuildPrincipalRecord(masterKey, principal->GetKey(), principal->GetValue()), {}};
}

PrincipalInfo PrincipalManager::GetPrincipalDetails(const SecureString& masterKey, const PrincipalKey& key) const {
  PrincipalInfo info = GetPrincipalInfo(masterKey, key);
  const PrincipalIds related =
      key.type == PrincipalType::Group ? GetMemberIds(info.record.id) : GetGroupIds(info.record.id);
  for (const boost::uuids::uuid& id : related) {
    auto principal = FindPrincipalById(id);
    if (!principal->IsValid()) {
      ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Related principal not found: " << boost::uuids::to_string(id));
      continue;
    }
    info.related.push_back(BuildPrincipalRecord(masterKey, principal->GetKey(), principal->GetValue()));
  }
  return info;
}

// ---- Creation ---------------------------------------------------------------

CreatedLogin PrincipalManager::CreateRootUser(const SecureString& masterKey, const UserParams& params) {
  return CreateUser(masterKey, params);
}

CreatedLogin PrincipalManager::CreateUser(const SecureString& masterKey, const UserParams& params) {
  return CreateUserWithKeys(masterKey, params, true);
}

CreatedLogin PrincipalManager::CreateGroup(const SecureString& masterKey, const GroupParams& params) {
  return CreateGroupWithKeys(masterKey, params);
}

void PrincipalManager::EnsureSsoPrincipalKeys(const PrincipalKey& key) {
  if (Utf8ToLower(key.provider) != "sso") {
    return;
  }
  auto principal = FindPrincipalRequired(key);
  if (keyValueHelper_->HasCrypto(principal->GetValue())) {
    return;
  }
  if (!SsoHelper()) {
    ORVIK_THROW(InvalidStateException("The current state is not valid for this operation."));
  }
  const SecureString ssoPrivateKey = CurrentCrypto()->GetConfigPrivateKey();
  if (ssoPrivateKey.empty()) {
    ORVIK_THROW(InvalidStateException("System is synchronizing users. Operation failed. Please try again later."));
  }
  const auto ssoKeyPair = KeyCrypto().KeyPairFromPrivateKey(ssoPrivateKey);
  const auto keyPair = CreateRSACryptoHelperWithNewKey(kelsumVersion_);
  auto texts = keyPair->ExportKeyPair();
  const SecureString privateKey = TakeSecret(std::move(texts.second));
  PrincipalCryptoData crypto;
  crypto.publicKey = texts.first;
  crypto.envelope = KeyCrypto().EncryptUnder(LoadMasterKey(), privateKey);
  crypto.protectedTuple = EncryptToTuple(*ssoKeyPair, SsoHelper()->MakeSsoKeyValue(PlainCopy(privateKey).Text()));
  const Tuple principalKey(principal->GetKey());
  Tuple value(principal->GetValue());
  keyValueHelper_->SetPrincipalCrypto(keyValueHelper_->MakePrincipalCryptoValue(crypto, key.type), value);
  Store().UpdatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), Node());
}

// ---- Administration ---------------------------------------------------------

std::string PrincipalManager::MissingPrincipalText(const PrincipalKey& key) const {
  return PrincipalTypeToString(key.type) + " " + key.name + " does not exist";
}

boost::uuids::uuid PrincipalManager::GetPrincipalId(const PrincipalKey& key) const {
  return keyValueHelper_->GetPrincipalKeyId(FindPrincipalRequired(key)->GetKey());
}

boost::uuids::uuid PrincipalManager::GetRootUserId() const {
  return GetPrincipalId(PrincipalKey{"root", "", PrincipalType::User});
}

PrincipalKey PrincipalManager::GetPrincipal(const boost::uuids::uuid& id) const {
  auto principal = FindPrincipalById(id);
  if (!principal->IsValid()) {
    ORVIK_THROW(UserException("Invalid principal id!"));
  }
  return keyValueHelper_->GetPrincipalKey(principal->GetValue());
}

CommonPrincipalManager::PrincipalIds PrincipalManager::GetCurrentUserGroupIds() const {
  return GetGroupIds(Session().GetCurrentPrincipal().id);
}

void PrincipalManager::AddUserToGroup(const SecureString& masterKey, const PrincipalKey& user,
                                      const PrincipalKey& group) {
  if (!ManagerHelper().IsSameProvider(user, group)) {
    ORVIK_THROW(UserException("Principal " + user.name + " cannot be part of a group with a different provider"));
  }
  auto userRecord = FindPrincipalRequired(user);
  auto groupRecord = FindPrincipalRequired(group);
  const SecureString groupKey = KeyCrypto().DecryptPrivateKey(masterKey, groupRecord->GetValue());
  const auto userKeyPair = KeyCrypto().OpenKeyPair(masterKey, userRecord->GetValue());
  const Tuple key = keyValueHelper_->MakeMembershipKey(keyValueHelper_->GetPrincipalKeyId(userRecord->GetKey()),
                                                       keyValueHelper_->GetPrincipalKeyId(groupRecord->GetKey()));
  const Tuple value = KeyCrypto().MakeMembershipValue(groupKey, *userKeyPair);
  Store().AddMembership(ConstKeyValue(key, value), Node());
}

void PrincipalManager::RenamePrincipal(const PrincipalKey& key, const std::string& newName) {
  if (ManagerHelper().IsRootUser(key)) {
    ORVIK_THROW(InvalidArgumentException("Cannot rename root user"));
  }
  auto principal = FindPrincipalRequired(key);
  DoRenamePrincipal(principal.get(), key, newName);
}

void PrincipalManager::SetAdmin(const PrincipalKey& key, const SecureString& masterKey, bool admin) {
  if (ManagerHelper().IsRootUser(key)) {
    ORVIK_THROW(InvalidArgumentException("It is not allowed to change the admin role of the root user."));
  }
  if (ManagerHelper().IsSamePrincipal(Session().GetCurrentPrincipal(), key)) {
    ORVIK_THROW(InvalidArgumentException("It is not allowed to change the admin role of the current user."));
  }
  EnsureSsoPrincipalKeys(key);
  auto principal = FindPrincipalRequired(key);
  const Tuple principalKey(principal->GetKey());
  const auto keyPair = KeyCrypto().OpenKeyPair(masterKey, principal->GetValue());
  const Tuple value = KeyCrypto().WithAdminRole(principal->GetValue(), *keyPair, masterKey, admin);
  Store().UpdatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), Node());
}

void PrincipalManager::ResetPassword(const SecureString& masterKey, const UserCredentials& credentials,
                                     bool changeOnLogin) {
  auto principal = FindPrincipalRequired(credentials);
  const Tuple principalKey(principal->GetKey());
  const auto keyPair = KeyCrypto().OpenKeyPair(masterKey, principal->GetValue());
  Tuple value(principal->GetValue());
  keyValueHelper_->SetPrivateKey(keyPair->ExportKeyPairProtected(credentials.password).second, value);
  PrincipalProfile profile;
  profile.passwordChangeRequired = changeOnLogin;
  value = KeyCrypto().WithProfile(value, *keyPair, profile);
  Store().UpdatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), Node());
}

void PrincipalManager::DeleteUser(const PrincipalKey& key) {
  if (sessionInfo_ != nullptr && ManagerHelper().IsSamePrincipal(sessionInfo_->GetCurrentPrincipal(), key)) {
    ORVIK_THROW(InvalidArgumentException("It is not allowed to delete your own user."));
  }
  CommonPrincipalManager::DeleteUser(key);
}

void PrincipalManager::UpgradeToScramAuth(const PrincipalKey& /*key*/, const SecureString& /*password*/) {
  ORVIK_THROW(NotImplementedException("Scram is not used by legacy principal manager"));
}

unsigned PrincipalManager::CheckCurrentUserUpdate(unsigned /*kind*/, const ConstTuple& /*update*/) const {
  return 0;
}

Tuple PrincipalManager::LoadCurrentUserRecord() const { return Tuple(); }

}  // namespace Auth::V6
