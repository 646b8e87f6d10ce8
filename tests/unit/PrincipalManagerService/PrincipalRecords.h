// Principal records as a kelsum keeps them (a password user with its SCRAM
// record, a group, a membership holding the group's key for its member),
// and a readable form of what a listing returned, for the tests of the
// principal-manager proxy and of its in-memory mock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/Tuple/ConstKeyValue.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/PrincipalStore.h"

namespace PrincipalServiceTest {

using Auth::PrincipalType;
using Auth::V6::RemotePrincipalManager;
using KeyValue = RemotePrincipalManager::KeyValue;

inline boost::uuids::uuid Id(uint8_t seed) {
  boost::uuids::uuid id{};
  for (size_t i = 0; i < id.size(); ++i) {
    id.data[i] = static_cast<uint8_t>(seed + i);
  }
  return id;
}

inline const Auth::V6::PrincipalKeyValueHelper& Helper() {
  static const Auth::V6::PrincipalKeyValueHelper helper;
  return helper;
}

/// A principal's record (`version` tells two values of one principal apart)
/// and, for a user, its SCRAM record; a group's SCRAM key is empty.
struct PrincipalRecords {
  KeyValue principal;
  KeyValue scram;
  ConstKeyValue Principal() const { return ConstKeyValue(principal.key, principal.value); }
  ConstKeyValue Scram() const { return ConstKeyValue(scram.key, scram.value); }
};

inline PrincipalRecords MakePrincipal(uint8_t seed, const std::string& name, PrincipalType type, int version = 1,
                                      const std::string& provider = "orvik") {
  Auth::V6::PrincipalCryptoData crypto;
  crypto.publicKey = "public key of " + name;
  crypto.privateKey = "private key of " + name + " v" + std::to_string(version);
  crypto.envelope.descriptor = "config key";
  PrincipalRecords records;
  records.principal.key = Helper().MakePrincipalKey(Id(seed));
  records.principal.value = Helper().MakePrincipalValue(name, crypto, Tuple(), type, provider);
  if (type == PrincipalType::User) {
    ScramRecord scram;
    scram.storedKey = SecureString("derived key of " + name);
    scram.salt = "salt";
    scram.iterations = 4096;
    records.scram.key = Helper().MakeScramKey(Id(seed));
    records.scram.value = Helper().MakeScramValue(scram);
  }
  return records;
}

inline KeyValue MakeMembership(uint8_t user, uint8_t group) {
  return KeyValue{Helper().MakeMembershipKey(Id(user), Id(group)),
                  Helper().MakeMembershipValue("group key protected for the member")};
}

/// "key=value" of each record as tuple texts.
inline std::string Text(const KeyValue& record) { return record.key.ToString() + "=" + record.value.ToString(); }

/// The records' texts, sorted: the hub lists in key order, the mock in the
/// order of creation.
inline std::vector<std::string> Sorted(const std::vector<KeyValue>& records) {
  std::vector<std::string> texts;
  for (const KeyValue& record : records) {
    texts.push_back(Text(record));
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

inline std::vector<std::string> Texts(std::initializer_list<const KeyValue*> records) {
  std::vector<std::string> texts;
  for (const KeyValue* record : records) {
    texts.push_back(Text(*record));
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

}  // namespace PrincipalServiceTest
