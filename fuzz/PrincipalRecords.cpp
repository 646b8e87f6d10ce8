// fuzz-links: AuthV6
// Feeds outside bytes to the decoders of the principal records (principals,
// their crypto tuples and profiles, memberships, SCRAM records, login items,
// single-sign-on and kelsum key records), which other clients and the hub
// write into the kelsum's metadata, and to the reader of the argument of the
// stored procedure that adds a kelsum key entry, which any client sends.
// Records reach the decoders only after the store has checked them as
// well-formed tuples, so an input that is not one is skipped; a record of the
// wrong layout may only be refused with the tuple's std::out_of_range, an
// argument only with InvalidArgumentException; nothing may crash or read
// outside the input. What decodes must encode to a record that decodes the
// same.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FuzzCheck.h"

namespace {

using Auth::V6::KeyEnvelope;
using Auth::V6::PrincipalCryptoData;
using Auth::V6::PrincipalKeyValueHelper;
using Auth::V6::PrincipalProfile;

template <typename Read>
void Refusable(Read&& read) {
  try {
    read();
  } catch (const std::out_of_range&) {
  }
}

std::string Text(const MutableBuffer& buffer) {
  const MemRange range = buffer.GetRange();
  return range.Size() == 0 ? std::string() : std::string(range.Data(), range.Size());
}

std::string Bytes(const ConstTuple& tuple) {
  return tuple.DataSize() == 0 ? std::string() : std::string(tuple.Data(), tuple.DataSize());
}

bool SameEnvelope(const KeyEnvelope& a, const KeyEnvelope& b) {
  return a.descriptor == b.descriptor && Text(a.payload) == Text(b.payload);
}

bool SameProfile(const PrincipalProfile& a, const PrincipalProfile& b) {
  return a.text == b.text && a.externalId == b.externalId && a.passwordChangeRequired == b.passwordChangeRequired;
}

void ReadPrincipal(const PrincipalKeyValueHelper& helper, const ConstTuple& record) {
  Refusable([&] {
    const Auth::PrincipalKey key = helper.GetPrincipalKey(record);
    const PrincipalCryptoData crypto = helper.GetPrincipalCryptoData(record);
    const Tuple profile = helper.GetProfile(record);
    Check(helper.HasCrypto(record) || crypto.publicKey.empty());
    static_cast<void>(helper.GetAdminKey(record));
    if (key.type != Auth::PrincipalType::User && key.type != Auth::PrincipalType::Group) {
      return;
    }
    const Tuple again = helper.MakePrincipalValue(key.name, crypto, profile, key.type, key.provider);
    const Auth::PrincipalKey keyAgain = helper.GetPrincipalKey(again);
    Check(keyAgain.name == key.name && keyAgain.type == key.type);
    const PrincipalCryptoData cryptoAgain = helper.GetPrincipalCryptoData(again);
    Check(cryptoAgain.publicKey == crypto.publicKey && cryptoAgain.privateKey == crypto.privateKey);
    Check(SameEnvelope(cryptoAgain.envelope, crypto.envelope));
    Check(Bytes(cryptoAgain.protectedTuple) == Bytes(crypto.protectedTuple));
    if (key.type == Auth::PrincipalType::User) {
      Check(cryptoAgain.extra == crypto.extra && cryptoAgain.adminKey == crypto.adminKey);
    }
    Check(Bytes(helper.GetProfile(again)) == Bytes(profile));
  });
  Refusable([&] {
    const Tuple ssoProfile = helper.GetSsoProfile(record);
    const PrincipalProfile decoded = helper.DecodeProfile(ssoProfile);
    Tuple encoded;
    helper.EncodeProfile(decoded, encoded);
    Check(SameProfile(helper.DecodeProfile(encoded), decoded));
  });
  Refusable([&] {
    Tuple changed(record);
    helper.SetPrincipalName("renamed", changed);
    Check(helper.GetKeyFieldText1(changed) == "renamed");
    helper.SetAdminKey("admin", changed);
    Check(helper.GetAdminKey(changed) == "admin");
  });
}

void ReadOthers(const PrincipalKeyValueHelper& helper, const ConstTuple& record) {
  Refusable([&] {
    const PrincipalProfile decoded = helper.DecodeProfile(record);
    Tuple encoded;
    helper.EncodeProfile(decoded, encoded);
    Check(SameProfile(helper.DecodeProfile(encoded), decoded));
  });
  Refusable([&] {
    const ScramRecord scram = helper.GetScramRecord(record);
    const ScramRecord again = helper.GetScramRecord(helper.MakeScramValue(scram));
    Check(again.storedKey == scram.storedKey && again.salt == scram.salt && again.iterations == scram.iterations);
  });
  Refusable([&] { static_cast<void>(helper.GetMembershipText(record)); });
  Refusable([&] {
    const KeyEnvelope envelope = helper.GetSsoKeyRecordEnvelope(record);
    const std::string text = helper.GetSsoKeyRecordText(record);
    const Tuple again = helper.MakeSsoKeyRecordValue(text, envelope);
    Check(helper.GetSsoKeyRecordText(again) == text &&
          SameEnvelope(helper.GetSsoKeyRecordEnvelope(again), envelope));
  });
  Refusable([&] {
    const Auth::V6::KelsumKeyEntry entry = helper.GetKelsumKeyEntry(record, record);
    const Tuple key = helper.MakeKelsumKeyEntryKey(entry.id);
    const Tuple value = helper.MakeKelsumKeyEntryValue(entry.envelope, entry.number);
    const Auth::V6::KelsumKeyEntry again = helper.GetKelsumKeyEntry(key, value);
    Check(again.id == entry.id && again.number == entry.number && SameEnvelope(again.envelope, entry.envelope));
    Check(helper.IsKelsumKeyEntryKey(key));
  });
  try {
    const Auth::V6::KelsumKeyEntry entry = helper.ReadKelsumKeyArgument(record);
    const Tuple again = helper.MakeKelsumKeyArgument(entry.envelope, static_cast<uint8_t>(entry.number));
    const Auth::V6::KelsumKeyEntry reread = helper.ReadKelsumKeyArgument(again);
    Check(SameEnvelope(reread.envelope, entry.envelope) && reread.number == (entry.number & 0xFF));
    // What the procedure then stores reads back as the same entry.
    const Tuple value = helper.MakeKelsumKeyEntryValue(entry.envelope, entry.number);
    Check(SameEnvelope(helper.GetKelsumKeyEntryEnvelope(value), entry.envelope));
  } catch (const InvalidArgumentException&) {
  }
  Refusable([&] {
    const std::string key = helper.GetConfigKeyBySsoKey(record);
    Check(helper.GetConfigKeyBySsoKey(helper.MakeConfigKeyBySsoKeyValue(key)) == key);
  });
}

void ReadKeys(const PrincipalKeyValueHelper& helper, const ConstTuple& record) {
  Refusable([&] {
    if (helper.IsPrincipalKey(record)) {
      const Tuple again = helper.MakePrincipalKey(helper.GetPrincipalKeyId(record));
      Check(helper.IsPrincipalKey(again) && helper.GetPrincipalKeyId(again) == helper.GetPrincipalKeyId(record));
    }
  });
  Refusable([&] {
    if (helper.IsMembershipKey(record)) {
      const Tuple again = helper.MakeMembershipKey(helper.GetMembershipUserId(record), helper.GetKeyField3(record));
      Check(helper.GetKeyField3(again) == helper.GetKeyField3(record));
    }
  });
  Refusable([&] {
    if (helper.IsLoginItemKey(record)) {
      const Tuple again =
          helper.MakeLoginItemKey(helper.GetLoginItemPrincipalId(record), helper.GetLoginItemNumber(record));
      Check(helper.GetLoginItemNumber(again) == helper.GetLoginItemNumber(record));
    }
  });
  Refusable([&] { static_cast<void>(helper.IsScramKey(record) || helper.IsKelsumKeyEntryKey(record)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data, data + size);
  const ConstTuple record(bytes.data(), bytes.size());
  if (!record.IsValid()) {
    return 0;
  }
  static const PrincipalKeyValueHelper helper;
  ReadPrincipal(helper, record);
  ReadOthers(helper, record);
  ReadKeys(helper, record);
  return 0;
}
