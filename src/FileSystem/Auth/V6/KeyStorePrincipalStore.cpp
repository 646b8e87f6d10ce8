#include "FileSystem/Auth/V6/KeyStorePrincipalStore.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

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

RemotePrincipalManager::ListResponse KeyStorePrincipalStore::ListRange(const TupleRange& range,
                                                                       const ConstTuple& cursor) const {
  // Every listing here is whole, so no cursor this store hands out is ever
  // given back; one from elsewhere names a position it never made.
  if (cursor.DataSize() != 0) {
    ORVIK_THROW(InvalidArgumentException("Unexpected listing cursor"));
  }
  ListResponse response;
  for (auto it = store_.GetIterator(KeyRangeQuery(range, kNoSnapshotId)); it->IsValid(); it->MoveNext()) {
    response.records.push_back(KeyValue{Tuple(it->GetKey()), Tuple(it->GetValue())});
  }
  return response;
}

std::optional<RemotePrincipalManager::KeyValue> KeyStorePrincipalStore::Find(const ConstTuple& key) const {
  auto it = store_.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
  if (!it->IsValid()) {
    return std::nullopt;
  }
  return KeyValue{Tuple(it->GetKey()), Tuple(it->GetValue())};
}

RemotePrincipalManager::ListResponse KeyStorePrincipalStore::ListPrincipals(const ListPrincipalsParams& params) {
  return ListRange(helper_->PrincipalKeyRangeKind1(), params.cursor);
}

RemotePrincipalManager::ListResponse KeyStorePrincipalStore::ListMemberships(const ListMembershipsParams& params) {
  return ListRange(helper_->PrincipalKeyRangeKind3(), params.cursor);
}

RemotePrincipalManager::ListLoginItemsResponse KeyStorePrincipalStore::ListLoginItems(
    const ListLoginItemsParams& params) {
  ListLoginItemsResponse response;
  if (!params.principalId) {
    return response;
  }
  response.principal = Find(helper_->MakePrincipalKey(*params.principalId));
  if (!response.principal) {
    return response;
  }
  for (KeyValue& membership :
       ListRange(helper_->MembershipKeyRangeOfUser(*params.principalId), ConstTuple()).records) {
    auto group = Find(helper_->MakePrincipalKey(helper_->GetKeyField3(membership.key)));
    if (group) {
      response.groups.push_back(std::move(*group));
      response.memberships.push_back(std::move(membership));
    }
  }
  return response;
}

std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> KeyStorePrincipalStore::GetIterator(
    const KeyRangeQuery& query) const {
  return store_.GetIterator(query);
}

}  // namespace Auth::V6
