#include "FileSystem/Auth/V6/PrincipalManager.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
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
      principals_(std::make_unique<KeyStorePrincipalStore>(keyValueHelper_, *metaStore_)) {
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

void PrincipalManager::UpgradeToScramAuth(const PrincipalKey& /*key*/, const SecureString& /*password*/) {
  ORVIK_THROW(NotImplementedException("Scram is not used by legacy principal manager"));
}

unsigned PrincipalManager::CheckCurrentUserUpdate(unsigned /*kind*/, const ConstTuple& /*update*/) const {
  return 0;
}

Tuple PrincipalManager::LoadCurrentUserRecord() const { return Tuple(); }

}  // namespace Auth::V6
