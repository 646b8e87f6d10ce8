// The stored form of every record that the principal management keeps in a
// kelsum's metadata store: principals with their crypto material and profile,
// group memberships, SCRAM records, login items, and the single-sign-on and
// kelsum key records. These bytes are shared with the hub and every client of
// the kelsum, so each element, its order, its tag and its length form is fixed.
//
// Every key begins (u8 6, u8 kind) and continues with fixed-size elements
// (uuid ids, a u32 number), so one kind's records, and one user's memberships,
// lie in one key range:
//
//   kind  record                        key after (6, kind)    writer form
//   1     principal                     uuid id                2-byte
//   3     membership                    uuid user, uuid group  2-byte
//   4     single-sign-on key record     -                      shortest
//   5     config key under the SSO key  -                      shortest
//   6     kelsum key entry              uuid entry id          shortest
//   7     SCRAM record                  uuid principal id      shortest
//   8     login item                    uuid id, u32 number    shortest
//
// The 2-byte form writes every string, blob and nested tuple with a 16-bit
// length (tags 1, 8, 7); the shortest form picks the 8-, 16- or 32-bit length
// (tags 13/1/14, 17/8/18, 15/7/16). Readers take either. Values:
//
//   principal   (u8 type, str name, tuple crypto, tuple profile,
//                str provider lower-cased [, tuple sso profile])
//   crypto      ((blob publicKey, blob privateKey [, tuple protected]),
//                (blob descriptor, blob payload) [, blob extra, blob adminKey])
//   profile     (blob text | __empty__, blob externalId | __empty__,
//                u8 passwordChangeRequired | __empty__)
//   membership  (str text), or () for one made for single sign-on
//   SCRAM       (str derived key, str salt, u32 iterations)
//   SSO key     (blob text, (blob descriptor, blob payload))
//   config key  (blob)
//   kelsum key  ((blob descriptor, blob payload), u64 number)
//
// The stored procedure that adds a kelsum key entry takes its cipher text
// and initialisation vector the other way round: ((blob payload, str
// descriptor), u8 number).
//
// The helper only carries key material: it never encrypts, decrypts or
// inspects it. Readers check no tags; callers recognise a key with the Is...Key
// checks first, and a decoder handed a tuple too short for what it reads throws
// std::out_of_range "elementIndex too big" (from ConstTuple::Get).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"
#include "KeyStore/Common/TupleRange.h"
#include "Session/Authentication/ScramHelper.h"

namespace Auth::V6 {

/// Element 0 of every principal-management key.
inline constexpr uint8_t kPrincipalArea = 6;

/// Element 1 of a principal-management key.
enum class PrincipalRecordKind : uint8_t {
  Principal = 1,
  Membership = 3,
  SsoKeyRecord = 4,
  ConfigKeyBySsoKey = 5,
  KelsumKeyEntry = 6,
  Scram = 7,
  LoginItem = 8,
};

/// A protected key: encrypted bytes with the text that describes them. Stored
/// as (descriptor, payload).
struct KeyEnvelope {
  MutableBuffer payload;
  std::string descriptor;
};

/// The decoded crypto tuple of a principal value; every field empty when the
/// principal has none.
struct PrincipalCryptoData {
  std::string publicKey;
  std::string privateKey;  ///< in its stored, protected form
  KeyEnvelope envelope;
  std::string extra;     ///< users only
  std::string adminKey;  ///< users only; empty until the administrator role was set or cleared
  Tuple protectedTuple;  ///< encrypted chunks of the creator; may be empty
};

/// Each part absent when the stored profile lacks it.
struct PrincipalProfile {
  std::optional<std::string> text;
  std::optional<std::string> externalId;  ///< the principal's id at its single-sign-on provider
  std::optional<bool> passwordChangeRequired;
};

/// A decoded kelsum key entry.
struct KelsumKeyEntry {
  boost::uuids::uuid id{};
  uint64_t number = 0;
  KeyEnvelope envelope;
};

/// The principal records' encoder and decoder. Every operation is const and
/// pure (it reads only its arguments); built tuples and ranges own their
/// bytes. Implementations hold no state, so one instance serves any number of
/// threads.
class PrincipalKeyValueHelperBase {
 public:
  virtual ~PrincipalKeyValueHelperBase() = default;

  /// (6, __min__) to (6, __max__): the whole principal area, SSO records too.
  virtual TupleRange PrincipalKeyRangeAll() const = 0;
  /// All principals.
  virtual TupleRange PrincipalKeyRangeKind1() const = 0;
  /// All memberships.
  virtual TupleRange PrincipalKeyRangeKind3() const = 0;
  /// The memberships of one user, one per group.
  virtual TupleRange MembershipKeyRangeOfUser(const boost::uuids::uuid& userId) const = 0;
  virtual TupleRange ScramKeyRangeAll() const = 0;
  virtual TupleRange LoginItemKeyRangeOfPrincipal(const boost::uuids::uuid& id) const = 0;

  /// Exactly three elements, area 6, kind 1.
  virtual bool IsPrincipalKey(const ConstTuple& key) const = 0;
  /// Exactly four elements, area 6, kind 3.
  virtual bool IsMembershipKey(const ConstTuple& key) const = 0;
  /// Exactly three elements, area 6, kind 7.
  virtual bool IsScramKey(const ConstTuple& key) const = 0;
  /// Exactly four elements, area 6, kind 8.
  virtual bool IsLoginItemKey(const ConstTuple& key) const = 0;
  /// The first payload byte of element 0.
  virtual uint8_t GetKeyArea(const ConstTuple& key) const = 0;
  /// The first payload byte of element 1.
  virtual uint8_t GetKeyKind(const ConstTuple& key) const = 0;

  virtual Tuple MakePrincipalKey(const boost::uuids::uuid& id) const = 0;
  virtual Tuple MakeMembershipKey(const boost::uuids::uuid& userId, const boost::uuids::uuid& groupId) const = 0;
  virtual Tuple MakeLoginItemKey(const boost::uuids::uuid& id, uint32_t number) const = 0;
  /// Five elements; the crypto tuple through MakePrincipalCryptoValue, the
  /// provider lower-cased, the name as given.
  virtual Tuple MakePrincipalValue(const std::string& name, const PrincipalCryptoData& crypto,
                                   const ConstTuple& profile, PrincipalType type,
                                   const std::string& provider) const = 0;
  /// The user form for a user, the group form for a group, the empty tuple
  /// for any other type.
  virtual Tuple MakePrincipalCryptoValue(const PrincipalCryptoData& crypto, PrincipalType type) const = 0;
  virtual Tuple MakeUserCryptoValue(const PrincipalCryptoData& crypto) const = 0;
  virtual Tuple MakeGroupCryptoValue(const PrincipalCryptoData& crypto) const = 0;
  virtual Tuple MakeMembershipValue(const std::string& text) const = 0;
  virtual Tuple MakeScramKey(const boost::uuids::uuid& id) const = 0;
  /// (derived key, salt, iterations); the derived key is ScramRecord's
  /// storedKey, in whatever form the caller made it.
  virtual Tuple MakeScramValue(const ScramRecord& record) const = 0;

  /// The 16 payload bytes of element 2.
  virtual boost::uuids::uuid GetKeyField2(const ConstTuple& key) const = 0;
  /// storedKey, salt and iterations; serverKey stays empty (not stored).
  virtual ScramRecord GetScramRecord(const ConstTuple& value) const = 0;
  /// Owned copies of element 5 and of element 3.
  virtual Tuple GetSsoProfile(const ConstTuple& value) const = 0;
  virtual Tuple GetProfile(const ConstTuple& value) const = 0;
  /// Element 5, or element 3, of the value becomes the profile tuple.
  virtual void SetSsoProfile(const ConstTuple& profile, Tuple& value) const = 0;
  virtual void SetProfile(const ConstTuple& profile, Tuple& value) const = 0;
  virtual PrincipalProfile DecodeProfile(const ConstTuple& profile) const = 0;
  /// Elements 0 to 2 of `out` (callers pass an empty tuple).
  virtual void EncodeProfile(const PrincipalProfile& profile, Tuple& out) const = 0;
  /// The crypto tuple (element 2) has at least one byte.
  virtual bool HasCrypto(const ConstTuple& value) const = 0;
  virtual PrincipalCryptoData GetPrincipalCryptoData(const ConstTuple& value) const = 0;
  /// Element 2 becomes the crypto tuple.
  virtual void SetPrincipalCrypto(const ConstTuple& crypto, Tuple& value) const = 0;
  /// Replaces privateKey inside the crypto tuple; every other byte stays.
  virtual void SetPrivateKey(const std::string& privateKey, Tuple& value) const = 0;
  /// Element 3 of the crypto tuple when it has more than three, else empty.
  virtual std::string GetAdminKey(const ConstTuple& value) const = 0;
  /// Element 3 of the crypto tuple becomes the key (a two-element group
  /// tuple gains a filler element 2).
  virtual void SetAdminKey(const std::string& adminKey, Tuple& value) const = 0;
  /// The first payload byte of element 0: the principal type.
  virtual uint8_t GetKeyKindByte(const ConstTuple& value) const = 0;
  /// Element 4 when the value has more than four elements, else empty.
  virtual std::string GetPrincipalProvider(const ConstTuple& value) const = 0;
  /// Element 1: the name.
  virtual std::string GetKeyFieldText1(const ConstTuple& value) const = 0;
  virtual void SetPrincipalName(const std::string& name, Tuple& value) const = 0;
  virtual boost::uuids::uuid GetPrincipalKeyId(const ConstTuple& key) const = 0;
  virtual boost::uuids::uuid GetMembershipUserId(const ConstTuple& key) const = 0;
  /// Element 3 of a membership key: the group.
  virtual boost::uuids::uuid GetKeyField3(const ConstTuple& key) const = 0;
  /// Name, provider (as stored, lower case) and type of a principal value,
  /// through the three readers above.
  virtual PrincipalKey GetPrincipalKey(const ConstTuple& value) const = 0;
  virtual std::string GetMembershipText(const ConstTuple& value) const = 0;
  virtual boost::uuids::uuid GetLoginItemPrincipalId(const ConstTuple& key) const = 0;
  virtual uint32_t GetLoginItemNumber(const ConstTuple& key) const = 0;
};

/// The records that single sign-on and the kelsum keys add to the principal
/// area, all in the shortest form. Held only for kelsums of version 4 on.
class SsoKeyValueHelperBase {
 public:
  virtual ~SsoKeyValueHelperBase() = default;

  /// Six elements: type, name, two empty tuples, the lower-cased provider and
  /// the profile tuple.
  virtual Tuple MakeSsoPrincipalValue(const std::string& name, const ConstTuple& profile, PrincipalType type,
                                      const std::string& provider) const = 0;
  /// The empty tuple: the value of a membership made for single sign-on.
  virtual Tuple MakeEmptyValue() const = 0;
  virtual Tuple MakeSsoKeyRecordKey() const = 0;
  virtual Tuple MakeSsoKeyRecordValue(const std::string& text, const KeyEnvelope& envelope) const = 0;
  virtual Tuple MakeKelsumKeyEntryKey(const boost::uuids::uuid& id) const = 0;
  /// Element 0 is the u8 6 and element 1's first payload byte is 6; counts no
  /// elements, so (6, 6) itself passes and a key of fewer than two elements
  /// throws.
  virtual bool IsKelsumKeyEntryKey(const ConstTuple& key) const = 0;
  virtual TupleRange KelsumKeyEntryRange() const = 0;
  virtual Tuple MakeKelsumKeyEntryValue(const KeyEnvelope& envelope, uint64_t number) const = 0;
  virtual KeyEnvelope GetKelsumKeyEntryEnvelope(const ConstTuple& value) const = 0;
  /// The first argument of the procedure that adds a kelsum key entry.
  virtual Tuple MakeKelsumKeyArgument(const KeyEnvelope& envelope, uint8_t number) const = 0;
  /// That argument as it arrives from any client, so every element is
  /// checked (strings or blobs, a nested pair, an unsigned number):
  /// InvalidArgumentException "Malformed kelsum key argument" otherwise. The
  /// id stays nil: the procedure chooses it.
  virtual KelsumKeyEntry ReadKelsumKeyArgument(const ConstTuple& argument) const = 0;
  /// (blob key): what a principal's crypto record protects.
  virtual Tuple MakeSsoKeyValue(const std::string& ssoKey) const = 0;
  virtual std::string GetSsoKeyFromValue(const ConstTuple& value) const = 0;
  virtual std::string GetSsoKeyRecordText(const ConstTuple& value) const = 0;
  virtual KeyEnvelope GetSsoKeyRecordEnvelope(const ConstTuple& value) const = 0;
  virtual KelsumKeyEntry GetKelsumKeyEntry(const ConstTuple& key, const ConstTuple& value) const = 0;
  virtual Tuple MakeConfigKeyBySsoKeyKey() const = 0;
  virtual Tuple MakeConfigKeyBySsoKeyValue(const std::string& encryptedConfigKey) const = 0;
  virtual std::string GetConfigKeyBySsoKey(const ConstTuple& value) const = 0;
};

/// Both interfaces; no data members.
class PrincipalKeyValueHelper : public PrincipalKeyValueHelperBase, public SsoKeyValueHelperBase {
 public:
  TupleRange PrincipalKeyRangeAll() const override;
  TupleRange PrincipalKeyRangeKind1() const override;
  TupleRange PrincipalKeyRangeKind3() const override;
  TupleRange MembershipKeyRangeOfUser(const boost::uuids::uuid& userId) const override;
  TupleRange ScramKeyRangeAll() const override;
  TupleRange LoginItemKeyRangeOfPrincipal(const boost::uuids::uuid& id) const override;
  bool IsPrincipalKey(const ConstTuple& key) const override;
  bool IsMembershipKey(const ConstTuple& key) const override;
  bool IsScramKey(const ConstTuple& key) const override;
  bool IsLoginItemKey(const ConstTuple& key) const override;
  uint8_t GetKeyArea(const ConstTuple& key) const override;
  uint8_t GetKeyKind(const ConstTuple& key) const override;
  Tuple MakePrincipalKey(const boost::uuids::uuid& id) const override;
  Tuple MakeMembershipKey(const boost::uuids::uuid& userId, const boost::uuids::uuid& groupId) const override;
  Tuple MakeLoginItemKey(const boost::uuids::uuid& id, uint32_t number) const override;
  Tuple MakePrincipalValue(const std::string& name, const PrincipalCryptoData& crypto, const ConstTuple& profile,
                           PrincipalType type, const std::string& provider) const override;
  Tuple MakePrincipalCryptoValue(const PrincipalCryptoData& crypto, PrincipalType type) const override;
  Tuple MakeUserCryptoValue(const PrincipalCryptoData& crypto) const override;
  Tuple MakeGroupCryptoValue(const PrincipalCryptoData& crypto) const override;
  Tuple MakeMembershipValue(const std::string& text) const override;
  Tuple MakeScramKey(const boost::uuids::uuid& id) const override;
  Tuple MakeScramValue(const ScramRecord& record) const override;
  boost::uuids::uuid GetKeyField2(const ConstTuple& key) const override;
  ScramRecord GetScramRecord(const ConstTuple& value) const override;
  Tuple GetSsoProfile(const ConstTuple& value) const override;
  Tuple GetProfile(const ConstTuple& value) const override;
  void SetSsoProfile(const ConstTuple& profile, Tuple& value) const override;
  void SetProfile(const ConstTuple& profile, Tuple& value) const override;
  PrincipalProfile DecodeProfile(const ConstTuple& profile) const override;
  void EncodeProfile(const PrincipalProfile& profile, Tuple& out) const override;
  bool HasCrypto(const ConstTuple& value) const override;
  PrincipalCryptoData GetPrincipalCryptoData(const ConstTuple& value) const override;
  void SetPrincipalCrypto(const ConstTuple& crypto, Tuple& value) const override;
  void SetPrivateKey(const std::string& privateKey, Tuple& value) const override;
  std::string GetAdminKey(const ConstTuple& value) const override;
  void SetAdminKey(const std::string& adminKey, Tuple& value) const override;
  uint8_t GetKeyKindByte(const ConstTuple& value) const override;
  std::string GetPrincipalProvider(const ConstTuple& value) const override;
  std::string GetKeyFieldText1(const ConstTuple& value) const override;
  void SetPrincipalName(const std::string& name, Tuple& value) const override;
  boost::uuids::uuid GetPrincipalKeyId(const ConstTuple& key) const override;
  boost::uuids::uuid GetMembershipUserId(const ConstTuple& key) const override;
  boost::uuids::uuid GetKeyField3(const ConstTuple& key) const override;
  PrincipalKey GetPrincipalKey(const ConstTuple& value) const override;
  std::string GetMembershipText(const ConstTuple& value) const override;
  boost::uuids::uuid GetLoginItemPrincipalId(const ConstTuple& key) const override;
  uint32_t GetLoginItemNumber(const ConstTuple& key) const override;

  Tuple MakeSsoPrincipalValue(const std::string& name, const ConstTuple& profile, PrincipalType type,
                              const std::string& provider) const override;
  Tuple MakeEmptyValue() const override;
  Tuple MakeSsoKeyRecordKey() const override;
  Tuple MakeSsoKeyRecordValue(const std::string& text, const KeyEnvelope& envelope) const override;
  Tuple MakeKelsumKeyEntryKey(const boost::uuids::uuid& id) const override;
  bool IsKelsumKeyEntryKey(const ConstTuple& key) const override;
  TupleRange KelsumKeyEntryRange() const override;
  Tuple MakeKelsumKeyEntryValue(const KeyEnvelope& envelope, uint64_t number) const override;
  KeyEnvelope GetKelsumKeyEntryEnvelope(const ConstTuple& value) const override;
  Tuple MakeKelsumKeyArgument(const KeyEnvelope& envelope, uint8_t number) const override;
  KelsumKeyEntry ReadKelsumKeyArgument(const ConstTuple& argument) const override;
  Tuple MakeSsoKeyValue(const std::string& ssoKey) const override;
  std::string GetSsoKeyFromValue(const ConstTuple& value) const override;
  std::string GetSsoKeyRecordText(const ConstTuple& value) const override;
  KeyEnvelope GetSsoKeyRecordEnvelope(const ConstTuple& value) const override;
  KelsumKeyEntry GetKelsumKeyEntry(const ConstTuple& key, const ConstTuple& value) const override;
  Tuple MakeConfigKeyBySsoKeyKey() const override;
  Tuple MakeConfigKeyBySsoKeyValue(const std::string& encryptedConfigKey) const override;
  std::string GetConfigKeyBySsoKey(const ConstTuple& value) const override;
};

}  // namespace Auth::V6
