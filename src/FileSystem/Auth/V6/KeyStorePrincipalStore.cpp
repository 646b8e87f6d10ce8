#include "FileSystem/Auth/V6/KeyStorePrincipalStore.h"

#include <utility>

namespace Auth::V6 {

KeyStorePrincipalStore::KeyStorePrincipalStore(std::shared_ptr<const PrincipalKeyValueHelperBase> helper,
                                               TupleKeyStore& store)
    : helper_(std::move(helper)), store_(store), checks_(helper_, &store) {}

void KeyStorePrincipalStore::CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& second,
                                             NodeId /*node*/) {
  checks_.ValidateCreatePrincipal(principal, second);
  checks_.PutPrincipalRecords(principal, second, ConstTuple());
}

void KeyStorePrincipalStore::UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& second,
                                             NodeId /*node*/) {
  checks_.ValidateUpdatePrincipal(principal, second);
  checks_.PutPrincipalRecords(principal, second, ConstTuple());
}

void KeyStorePrincipalStore::DeletePrincipal(const ConstTuple& key, NodeId /*node*/) {
  checks_.ValidateDeletePrincipal(key);
  checks_.DeletePrincipalRecords(key, helper_->LoginItemKeyRangeOfPrincipal(helper_->GetPrincipalKeyId(key)));
}

void KeyStorePrincipalStore::AddMembership(const ConstKeyValue& membership, NodeId /*node*/) {
  checks_.ValidateAddMembership(membership);
  checks_.PutMembershipRecord(membership, ConstTuple());
}

void KeyStorePrincipalStore::RemoveMembership(const ConstTuple& key, NodeId /*node*/) {
  checks_.ValidateRemoveMembership(key);
  checks_.DeleteMembershipRecord(key, ConstTuple());
}

std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> KeyStorePrincipalStore::GetIterator(
    const KeyRangeQuery& query) const {
  return store_.GetIterator(query);
}

}  // namespace Auth::V6
