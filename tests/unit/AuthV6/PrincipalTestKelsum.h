// A kelsum's principal records in a client's metadata store on a real LMDB
// file, behind the principal store the managers write through, with the
// records a password user or a group of the kelsum has (principal with its
// crypto tuple, SCRAM record, login item, memberships holding the group's
// key for its member), and a dump of every record of the principal area to
// tell that a refused change left everything as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/V6/KeyStorePrincipalStore.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"

namespace PrincipalTest {

using Auth::PrincipalType;

inline boost::uuids::uuid Id(uint8_t seed) {
  boost::uuids::uuid id{};
  for (size_t i = 0; i < id.size(); ++i) {
    id.data[i] = static_cast<uint8_t>(seed + i);
  }
  return id;
}

/// The original message of the E that the action throws.
template <typename E, typename Action>
std::string MessageOf(Action&& action) {
  return ThrownBy<E>(std::forward<Action>(action)).message;
}

inline std::string Hex(const ConstTuple& tuple) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (uint64_t i = 0; i < tuple.DataSize(); ++i) {
    const auto byte = static_cast<uint8_t>(tuple.Data()[i]);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// The metadata store's key layout follows the key-stack version, which must
// be set before the store opens.
class KeyStackSet {
 public:
  KeyStackSet() : saved_(CurrentKeyStackVersion().load()) { CurrentKeyStackVersion() = KeyStackV3; }
  ~KeyStackSet() { CurrentKeyStackVersion() = saved_; }

 private:
  KeyStackVersion saved_;
};

/// The real store, counting the changes that reach it.
class CountingPrincipalStore final : public Auth::V6::PrincipalManagerKeyStoreAdapter {
 public:
  explicit CountingPrincipalStore(Auth::V6::PrincipalManagerKeyStoreAdapter& store) : store_(store) {}

  int Changes() const { return changes_; }

  void CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& second, NodeId node) override {
    ++changes_;
    store_.CreatePrincipal(principal, second, node);
  }
  void UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& second, NodeId node) override {
    ++changes_;
    store_.UpdatePrincipal(principal, second, node);
  }
  void DeletePrincipal(const ConstTuple& key, NodeId node) override {
    ++changes_;
    store_.DeletePrincipal(key, node);
  }
  void AddMembership(const ConstKeyValue& membership, NodeId node) override {
    ++changes_;
    store_.AddMembership(membership, node);
  }
  void RemoveMembership(const ConstTuple& key, NodeId node) override {
    ++changes_;
    store_.RemoveMembership(key, node);
  }
  ListResponse ListPrincipals(const ListPrincipalsParams& params) override { return store_.ListPrincipals(params); }
  ListResponse ListMemberships(const ListMembershipsParams& params) override {
    return store_.ListMemberships(params);
  }
  ListLoginItemsResponse ListLoginItems(const ListLoginItemsParams& params) override {
    return store_.ListLoginItems(params);
  }
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    return store_.GetIterator(query);
  }

 private:
  Auth::V6::PrincipalManagerKeyStoreAdapter& store_;
  int changes_ = 0;
};

class PrincipalTestKelsum {
 public:
  PrincipalTestKelsum() = default;

  const std::shared_ptr<Auth::V6::PrincipalKeyValueHelper>& Helper() const { return helper_; }
  Auth::V6::KeyStorePrincipalStore& Principals() { return principals_; }
  MetaStore& Store() { return store_.Store(); }

  /// A password user (or a group) of the kelsum, with a crypto tuple; a user
  /// also gets a SCRAM record and a login item.
  boost::uuids::uuid AddPrincipal(uint8_t seed, const std::string& name, PrincipalType type,
                                  const std::string& provider = "orvik") {
    const boost::uuids::uuid id = Id(seed);
    Auth::V6::PrincipalCryptoData crypto;
    crypto.publicKey = "public key of " + name;
    crypto.privateKey = "protected private key of " + name;
    crypto.envelope.descriptor = "config key";
    const Tuple key = helper_->MakePrincipalKey(id);
    const Tuple value = helper_->MakePrincipalValue(name, crypto, Tuple(), type, provider);
    Tuple scramKey;
    Tuple scramValue;
    if (type == PrincipalType::User) {
      ScramRecord scram;
      scram.storedKey = SecureString("derived key of " + name);
      scram.salt = "salt";
      scram.iterations = 210000;
      scramKey = helper_->MakeScramKey(id);
      scramValue = helper_->MakeScramValue(scram);
    }
    principals_.CreatePrincipal(ConstKeyValue(key, value), ConstKeyValue(scramKey, scramValue), 7);
    if (type == PrincipalType::User) {
      Put(helper_->MakeLoginItemKey(id, 1), BuildTuple({uint8_t{1}}));
    }
    return id;
  }
  boost::uuids::uuid AddUser(uint8_t seed, const std::string& name, const std::string& provider = "orvik") {
    return AddPrincipal(seed, name, PrincipalType::User, provider);
  }
  boost::uuids::uuid AddGroup(uint8_t seed, const std::string& name, const std::string& provider = "orvik") {
    return AddPrincipal(seed, name, PrincipalType::Group, provider);
  }
  void AddMember(const boost::uuids::uuid& user, const boost::uuids::uuid& group) {
    const Tuple key = helper_->MakeMembershipKey(user, group);
    const Tuple value = helper_->MakeMembershipValue("group key protected for the member");
    principals_.AddMembership(ConstKeyValue(key, value), 7);
  }

  /// Straight into the store, past every check.
  void Put(const ConstTuple& key, const ConstTuple& value) {
    auto batch = Store().CreateWriteBatch();
    batch->Put(key, value);
    Store().Commit(batch);
  }
  bool Has(const ConstTuple& key) {
    return Store().GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId))->IsValid();
  }

  /// The bytes of the store's LMDB data file as they are now.
  std::string DataFileBytes() const { return store_.DataFileBytes(); }

  /// Every record of the principal area, "key=value" in hex, in key order.
  std::vector<std::string> Records() {
    std::vector<std::string> records;
    for (auto it = Store().GetIterator(KeyRangeQuery(helper_->PrincipalKeyRangeAll(), kNoSnapshotId)); it->IsValid();
         it->MoveNext()) {
      records.push_back(Hex(it->GetKey()) + "=" + Hex(it->GetValue()));
    }
    return records;
  }

 private:
  KeyStackSet keyStack_;
  MetadataTest::MetadataTestStore store_;
  std::shared_ptr<Auth::V6::PrincipalKeyValueHelper> helper_ = std::make_shared<Auth::V6::PrincipalKeyValueHelper>();
  Auth::V6::KeyStorePrincipalStore principals_{helper_, store_.Store()};
};

}  // namespace PrincipalTest
