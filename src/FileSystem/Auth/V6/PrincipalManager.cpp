#include "FileSystem/Auth/V6/PrincipalManager.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/RSACryptoHelper.h"
#include "KeyStore/Common/TupleKeyStore.h"

namespace Auth::V6 {

namespace {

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
      keyCrypto_(keyValueHelper_, kelsumVersion_) {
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
  const SecureString groupKey = keyCrypto_.DecryptPrivateKey(masterKey, groupRecord->GetValue());
  const auto userKeyPair = keyCrypto_.OpenKeyPair(masterKey, userRecord->GetValue());
  const Tuple key = keyValueHelper_->MakeMembershipKey(keyValueHelper_->GetPrincipalKeyId(userRecord->GetKey()),
                                                       keyValueHelper_->GetPrincipalKeyId(groupRecord->GetKey()));
  const Tuple value = keyCrypto_.MakeMembershipValue(groupKey, *userKeyPair);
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
  auto principal = FindPrincipalRequired(key);
  const Tuple principalKey(principal->GetKey());
  const auto keyPair = keyCrypto_.OpenKeyPair(masterKey, principal->GetValue());
  const Tuple value = keyCrypto_.WithAdminRole(principal->GetValue(), *keyPair, masterKey, admin);
  Store().UpdatePrincipal(ConstKeyValue(principalKey, value), ConstKeyValue(), Node());
}

void PrincipalManager::ResetPassword(const SecureString& masterKey, const UserCredentials& credentials,
                                     bool changeOnLogin) {
  auto principal = FindPrincipalRequired(credentials);
  const Tuple principalKey(principal->GetKey());
  const auto keyPair = keyCrypto_.OpenKeyPair(masterKey, principal->GetValue());
  Tuple value(principal->GetValue());
  keyValueHelper_->SetPrivateKey(keyPair->ExportKeyPairProtected(credentials.password).second, value);
  PrincipalProfile profile;
  profile.passwordChangeRequired = changeOnLogin;
  value = keyCrypto_.WithProfile(value, *keyPair, profile);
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
