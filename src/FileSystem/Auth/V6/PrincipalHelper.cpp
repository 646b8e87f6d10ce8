#include "FileSystem/Auth/V6/PrincipalHelper.h"

#include <cstring>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Utils/Utf8.h"
#include "KeyStore/Common/KeyRangeQuery.h"

namespace Auth::V6 {

namespace {

bool IsOwnProvider(const std::string& lowerProvider) { return lowerProvider.empty() || lowerProvider == "orvik"; }

bool SameId(const boost::uuids::uuid& a, const boost::uuids::uuid& b) {
  return std::memcmp(a.data, b.data, sizeof(a.data)) == 0;
}

void PutAdditionalKey(TupleWriteBatch& batch, const ConstTuple& additionalKey) {
  if (additionalKey.DataSize() != 0) {
    batch.Put(additionalKey, ConstTuple());
  }
}

}  // namespace

PrincipalHelper::PrincipalHelper(std::shared_ptr<const PrincipalKeyValueHelperBase> helper, TupleKeyStore* store)
    : helper_(std::move(helper)), store_(store) {}

void PrincipalHelper::ValidateNonEmptyKeyValue(const ConstKeyValue& pair) const {
  ValidateNonEmptyKey(pair.GetKey());
  if (pair.GetValue().DataSize() == 0) {
    ORVIK_THROW(InvalidArgumentException("Empty value"));
  }
}

void PrincipalHelper::ValidateNonEmptyValue(const ConstKeyValue& pair) const {
  if (pair.GetKey().DataSize() != 0 && pair.GetValue().DataSize() == 0) {
    ORVIK_THROW(InvalidArgumentException("Empty value"));
  }
}

void PrincipalHelper::ValidateNonEmptyKey(const ConstTuple& key) const {
  if (key.DataSize() == 0) {
    ORVIK_THROW(InvalidArgumentException("Empty key"));
  }
}

void PrincipalHelper::ValidateKeyPrincipal(const ConstTuple& key) const {
  if (!helper_->IsPrincipalKey(key)) {
    ORVIK_THROW(InvalidArgumentException("Unexpected principal key: " + key.ToString()));
  }
}

void PrincipalHelper::ValidateKeyScram(const ConstTuple& key) const {
  if (key.DataSize() != 0 && !helper_->IsScramKey(key)) {
    ORVIK_THROW(InvalidArgumentException("Unexpected scram key: " + key.ToString()));
  }
}

void PrincipalHelper::ValidateKeyMembership(const ConstTuple& key) const {
  if (!helper_->IsMembershipKey(key)) {
    ORVIK_THROW(InvalidArgumentException("Unexpected membership key: " + key.ToString()));
  }
}

std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> PrincipalHelper::ExactIterator(const ConstTuple& key) const {
  return store_->GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
}

std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> PrincipalHelper::GetPrincipalIterator(
    const ConstTuple& key) const {
  auto iterator = ExactIterator(key);
  if (!iterator->IsValid()) {
    ORVIK_THROW(UserException("Expected principal to exist: " + key.ToString()));
  }
  return iterator;
}

void PrincipalHelper::ValidatePrincipalNotExists(const ConstTuple& key) const {
  if (ExactIterator(key)->IsValid()) {
    ORVIK_THROW(UserException("Expected principal to not exist: " + key.ToString()));
  }
}

void PrincipalHelper::ValidateIsSameProvider(const std::string& userProvider, const std::string& groupProvider) {
  const std::string user = Utf8ToLower(userProvider);
  const std::string group = Utf8ToLower(groupProvider);
  const bool userOwn = IsOwnProvider(user);
  const bool groupOwn = IsOwnProvider(group);
  if (userOwn != groupOwn || (!userOwn && user != group)) {
    ORVIK_THROW(UserException("The user and the group have different providers!"));
  }
}

void PrincipalHelper::ValidateCreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram) const {
  ValidateNonEmptyKeyValue(principal);
  ValidateNonEmptyValue(scram);
  ValidateKeyPrincipal(principal.GetKey());
  ValidateKeyScram(scram.GetKey());
  ValidatePrincipalNotExists(principal.GetKey());
}

void PrincipalHelper::ValidateUpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram) const {
  ValidateNonEmptyKeyValue(principal);
  ValidateNonEmptyValue(scram);
  ValidateKeyPrincipal(principal.GetKey());
  ValidateKeyScram(scram.GetKey());
  GetPrincipalIterator(principal.GetKey());
}

void PrincipalHelper::ValidateDeletePrincipal(const ConstTuple& key) const {
  ValidateNonEmptyKey(key);
  ValidateKeyPrincipal(key);
  GetPrincipalIterator(key);
}

std::string PrincipalHelper::ProviderOf(const boost::uuids::uuid& id) const {
  const Tuple key = helper_->MakePrincipalKey(id);
  const auto iterator = GetPrincipalIterator(key);
  return helper_->GetPrincipalProvider(iterator->GetValue());
}

void PrincipalHelper::ValidateAddMembership(const ConstKeyValue& membership) const {
  const ConstTuple& key = membership.GetKey();
  ValidateNonEmptyKey(key);
  ValidateKeyMembership(key);
  const std::string userProvider = ProviderOf(helper_->GetMembershipUserId(key));
  const std::string groupProvider = ProviderOf(helper_->GetKeyField3(key));
  ValidateIsSameProvider(userProvider, groupProvider);
}

void PrincipalHelper::ValidateRemoveMembership(const ConstTuple& key) const {
  ValidateNonEmptyKey(key);
  ValidateKeyMembership(key);
  GetPrincipalIterator(helper_->MakePrincipalKey(helper_->GetMembershipUserId(key)));
  GetPrincipalIterator(helper_->MakePrincipalKey(helper_->GetKeyField3(key)));
}

void PrincipalHelper::PutPrincipalRecords(const ConstKeyValue& principal, const ConstKeyValue& scram,
                                          const ConstTuple& additionalKey) const {
  auto batch = store_->CreateWriteBatch();
  batch->Put(principal.GetKey(), principal.GetValue());
  if (scram.GetKey().DataSize() != 0) {
    batch->Put(scram.GetKey(), scram.GetValue());
  }
  PutAdditionalKey(*batch, additionalKey);
  store_->Commit(batch);
}

void PrincipalHelper::PutMembershipRecord(const ConstKeyValue& membership, const ConstTuple& additionalKey) const {
  auto batch = store_->CreateWriteBatch();
  batch->Put(membership.GetKey(), membership.GetValue());
  PutAdditionalKey(*batch, additionalKey);
  store_->Commit(batch);
}

void PrincipalHelper::DeleteMembershipRecord(const ConstTuple& key, const ConstTuple& additionalKey) const {
  auto batch = store_->CreateWriteBatch();
  batch->Delete(key);
  PutAdditionalKey(*batch, additionalKey);
  store_->Commit(batch);
}

void PrincipalHelper::DeletePrincipalRecords(const ConstTuple& key, const TupleRange& clear) const {
  const boost::uuids::uuid id = helper_->GetPrincipalKeyId(key);
  auto batch = store_->CreateWriteBatch();
  batch->Delete(key);
  batch->Delete(helper_->MakeScramKey(id));
  // An empty range would be the whole store: no bounds means nothing to clear.
  if (clear.start.Size() != 0 || clear.end.Size() != 0) {
    for (auto it = store_->GetIterator(KeyRangeQuery(clear, kNoSnapshotId)); it->IsValid(); it->MoveNext()) {
      batch->Delete(it->GetKey());
    }
  }
  for (auto it = store_->GetIterator(KeyRangeQuery(helper_->PrincipalKeyRangeKind3(), kNoSnapshotId)); it->IsValid();
       it->MoveNext()) {
    const ConstTuple membership = it->GetKey();
    if (SameId(helper_->GetMembershipUserId(membership), id) || SameId(helper_->GetKeyField3(membership), id)) {
      batch->Delete(membership);
    }
  }
  store_->Commit(batch);
}

}  // namespace Auth::V6
