/*
 * Answers the remote principal-manager calls from vectors that live in the actor. Each principal
 * and its SCRAM record sit at the same index of two parallel vectors, so every change to one has
 * to be made to the other. Memberships stand in a vector of their own and are tied to principals
 * only through the ids inside their keys, which is how deletion and the login listing find them.
 * The two free functions at the end build and stop the mock together with the dummy service it is
 * bound to.
 */
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxyMock.h"

#include <algorithm>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/DummyService.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxy.h"

namespace Auth::V6 {

namespace {

using KeyValue = RemotePrincipalManager::KeyValue;

bool SameKey(const ConstTuple& a, const ConstTuple& b) {
  return ConstTuple::Compare(a.GetRange(), b.GetRange(), true) == 0;
}

KeyValue Copy(const ConstKeyValue& record) { return KeyValue{Tuple(record.GetKey()), Tuple(record.GetValue())}; }

}  // namespace

PrincipalManagerProxyMock::PrincipalManagerProxyMock(ActorRef service)
    : ProxyBase(std::move(service), nullptr, nullptr, PrincipalManagerProxy::kTimeoutCheckPeriodMilliseconds) {}

PrincipalManagerProxyMock::~PrincipalManagerProxyMock() = default;

void PrincipalManagerProxyMock::CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram,
                                                NodeId /*node*/) {
  // Both copies are finished before either list grows, so a copy that throws leaves the two lists
  // as they were.
  KeyValue principalCopy = Copy(principal);
  KeyValue scramCopy = Copy(scram);
  principalRecords_.push_back(std::move(principalCopy));
  scramRecords_.push_back(std::move(scramCopy));
}

void PrincipalManagerProxyMock::UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram,
                                                NodeId /*node*/) {
  for (size_t i = 0; i < principalRecords_.size(); ++i) {
    if (SameKey(principalRecords_[i].key, principal.GetKey())) {
      // The copies are made anew for each match because they are moved into the lists; with two
      // entries of one key, a single copy made before the loop would already be emptied at the
      // second.
      KeyValue principalCopy = Copy(principal);
      KeyValue scramCopy = Copy(scram);
      principalRecords_[i] = std::move(principalCopy);
      scramRecords_[i] = std::move(scramCopy);
    }
  }
}

void PrincipalManagerProxyMock::DeletePrincipal(const ConstTuple& key, NodeId /*node*/) {
  for (size_t i = 0; i < principalRecords_.size(); ++i) {
    if (SameKey(principalRecords_[i].key, key)) {
      // Erasing the same index from both lists keeps the later pairs aligned: removing index 1 of
      // 3 moves entry 2 to index 1 in each.
      principalRecords_.erase(principalRecords_.begin() + static_cast<std::ptrdiff_t>(i));
      scramRecords_.erase(scramRecords_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  // A membership holds the group's private key for its member: none may
  // outlive either side, as on the hub.
  if (!keyValueHelper_.IsPrincipalKey(key)) {
    // The id is read only from a key that passed this test; for a key of another kind the
    // memberships stay untouched.
    return;
  }
  const boost::uuids::uuid id = keyValueHelper_.GetPrincipalKeyId(key);
  std::erase_if(membershipRecords_, [&](const KeyValue& record) {
    // The kind is tested first, so fields 2 (member) and 3 (group) are read from membership keys
    // only. Deleting group G drops the records (U1, G) and (U2, G) and keeps (U1, H).
    return keyValueHelper_.IsMembershipKey(record.key) &&
           (keyValueHelper_.GetKeyField2(record.key) == id || keyValueHelper_.GetKeyField3(record.key) == id);
  });
}

void PrincipalManagerProxyMock::AddMembership(const ConstKeyValue& membership, NodeId /*node*/) {
  membershipRecords_.push_back(Copy(membership));
}

void PrincipalManagerProxyMock::RemoveMembership(const ConstTuple& key, NodeId /*node*/) {
  std::erase_if(membershipRecords_, [&key](const KeyValue& record) { return SameKey(record.key, key); });
}

RemotePrincipalManager::ListResponse PrincipalManagerProxyMock::ListPrincipals(
    const ListPrincipalsParams& /*params*/) {
  // The vector is copied into the response, so entries added or removed later do not change a list
  // already handed out.
  return ListResponse{principalRecords_, Tuple()};
}

RemotePrincipalManager::ListResponse PrincipalManagerProxyMock::ListMemberships(
    const ListMembershipsParams& /*params*/) {
  return ListResponse{membershipRecords_, Tuple()};
}

RemotePrincipalManager::ListLoginItemsResponse PrincipalManagerProxyMock::ListLoginItems(
    const ListLoginItemsParams& params) {
  ListLoginItemsResponse response;
  for (const KeyValue& record : principalRecords_) {
    // The name is compared with a field of the record's value, not of its key. When no record
    // matches, the response's principal stays unset, which is no error.
    if (keyValueHelper_.GetKeyFieldText1(record.value) == loginName_) {
      response.principal = record;
      break;
    }
  }
  if (!params.principalId) {
    return response;
  }
  for (const KeyValue& membership : membershipRecords_) {
    if (keyValueHelper_.GetKeyField2(membership.key) != *params.principalId) {
      continue;
    }
    const boost::uuids::uuid group = keyValueHelper_.GetKeyField3(membership.key);
    // The type is element 0 of a principal's value: its key begins with the
    // constant area and kind, which no type test can tell apart.
    const auto found = std::find_if(principalRecords_.begin(), principalRecords_.end(), [&](const KeyValue& record) {
      return keyValueHelper_.GetPrincipalKeyId(record.key) == group &&
             keyValueHelper_.GetKeyKindByte(record.value) == static_cast<uint8_t>(PrincipalType::Group);
    });
    // Both lists grow together or not at all. With memberships in G1, G2 and G3, of which G2 is
    // not stored, each list ends with two entries, for G1 and G3.
    if (found != principalRecords_.end()) {
      response.groups.push_back(*found);
      response.memberships.push_back(membership);
    }
  }
  return response;
}

std::shared_ptr<ActorRefBase> PrincipalManagerProxyMock::GetServiceRef() const { return GetService(); }

void PrincipalManagerProxyMock::SetLoginName(const std::string& name) { loginName_ = name; }

std::shared_ptr<ActorRefBase> CreatePrincipalManagerProxyMock(ActorSystem* system) {
  ActorRef service =
      system->CreateActorOf(system->GetDispatcher(), "DummyService", [] { return new DummyService(); });
  return system->CreateActorOf(system->GetDispatcher(), "PrincipalManagerProxyMock",
                               [service] { return new PrincipalManagerProxyMock(service); });
}

void StopPrincipalManagerProxyMock(ActorSystem* system, const std::shared_ptr<ActorRefBase>& mock,
                                   std::chrono::seconds timeout) {
  // The service's reference is obtained from the mock itself, so it has to be asked for before the
  // mock is stopped.
  const ActorRef service = CallExternal(0, mock, &PrincipalManagerProxyMockControl::GetServiceRef);
  system->StopActor(mock, timeout);
  system->StopActor(service, timeout);
}

}  // namespace Auth::V6
