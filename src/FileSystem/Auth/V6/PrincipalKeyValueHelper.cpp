#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/Utf8.h"

namespace Auth::V6 {

namespace {

constexpr uint8_t kKindPrincipal = static_cast<uint8_t>(PrincipalRecordKind::Principal);
constexpr uint8_t kKindMembership = static_cast<uint8_t>(PrincipalRecordKind::Membership);
constexpr uint8_t kKindSsoKeyRecord = static_cast<uint8_t>(PrincipalRecordKind::SsoKeyRecord);
constexpr uint8_t kKindConfigKey = static_cast<uint8_t>(PrincipalRecordKind::ConfigKeyBySsoKey);
constexpr uint8_t kKindKelsumKey = static_cast<uint8_t>(PrincipalRecordKind::KelsumKeyEntry);
constexpr uint8_t kKindScram = static_cast<uint8_t>(PrincipalRecordKind::Scram);
constexpr uint8_t kKindLoginItem = static_cast<uint8_t>(PrincipalRecordKind::LoginItem);

// The 16-bit length of the 2-byte form.
constexpr uint64_t kFixedLengthLimit = 65535;

enum class Form { kFixed, kShortest };

// The fixed-size encoder caps a longer string or blob at 65535 bytes; a
// record cut short that way would be stored as if whole, so it is refused.
uint64_t FixedSize(const TupleElement& element) {
  const TupleElementType type = element.GetType();
  if ((type == TupleElementType::String || type == TupleElementType::MemRange) &&
      element.GetMemRange().Size() > kFixedLengthLimit) {
    ORVIK_THROW(InvalidArgumentException("Element too large for a principal record"), element.GetMemRange().Size());
  }
  return element.GetSerializedSize();
}

// Sizes every element first and encodes each in place: one allocation per
// built tuple.
Tuple Build(std::initializer_list<TupleElement> elements, Form form) {
  uint64_t total = 0;
  for (const TupleElement& element : elements) {
    total += form == Form::kFixed ? FixedSize(element) : element.GetCompactSerializedSize();
  }
  Tuple tuple;
  tuple.Reserve(total);
  tuple.SetSize(total);
  char* out = tuple.GetBuffer().Data();
  uint64_t offset = 0;
  for (const TupleElement& element : elements) {
    TupleElementProto* destination = TupleElementProto::At(out + offset);
    if (form == Form::kFixed) {
      element.Encode(destination);
      offset += element.GetSerializedSize();
    } else {
      element.EncodeCompact(destination);
      offset += element.GetCompactSerializedSize();
    }
  }
  return tuple;
}

void SetFixed(Tuple& tuple, uint64_t index, const TupleElement& element) {
  FixedSize(element);
  tuple.Set(index, element);
}

TupleRange Range(Tuple begin, Tuple end) { return TupleRange(begin.GetRange(), end.GetRange()); }

// The raw payload of the element at the index: the bytes after its tag (and
// length field). Walking past the count throws ConstTuple::Get's
// out_of_range.
MemRange RawPayload(const ConstTuple& tuple, uint64_t index) {
  static_cast<void>(tuple.Get(index));
  const char* position = tuple.Data();
  for (uint64_t i = 0; i < index; ++i) {
    position += TupleElement::EncodedSize(TupleElementProto::At(position));
  }
  const TupleElementProto* element = TupleElementProto::At(position);
  const uint64_t size = TupleElement::EncodedSize(element);
  const uint64_t header = std::min(element->HeaderSize(), size);
  return MemRange(position + header, size - header);
}

// The first `count` payload bytes, zero-filled where the element is shorter;
// the readers trust the layout and check no tags.
void ReadPayload(const ConstTuple& tuple, uint64_t index, void* out, size_t count) {
  const MemRange payload = RawPayload(tuple, index);
  std::memset(out, 0, count);
  const size_t take = std::min<uint64_t>(count, payload.Size());
  if (take != 0) {
    std::memcpy(out, payload.Data(), take);
  }
}

uint8_t FirstPayloadByte(const ConstTuple& tuple, uint64_t index) {
  uint8_t byte = 0;
  ReadPayload(tuple, index, &byte, 1);
  return byte;
}

boost::uuids::uuid UuidAt(const ConstTuple& tuple, uint64_t index) {
  boost::uuids::uuid id{};
  ReadPayload(tuple, index, id.data, sizeof(id.data));
  return id;
}

std::string TextAt(const ConstTuple& tuple, uint64_t index) {
  const MemRange bytes = tuple.Get(index).GetMemRange();
  return bytes.Size() == 0 ? std::string() : std::string(bytes.Data(), bytes.Size());
}

Tuple NestedAt(const ConstTuple& tuple, uint64_t index) { return Tuple(ConstTuple(tuple.Get(index))); }

MemRange BytesOf(const std::string& text) { return MemRange(text.data(), text.size()); }

TupleElement Blob(const std::string& text) { return TupleElement(BytesOf(text)); }

[[noreturn]] void MalformedKelsumKeyArgument() {
  ORVIK_THROW(InvalidArgumentException("Malformed kelsum key argument"));
}

bool IsBytes(const TupleElement& element) {
  return element.GetType() == TupleElementType::String || element.GetType() == TupleElementType::MemRange;
}

bool IsEmptyMarker(const TupleElement& element) { return element.GetType() == TupleElementType::Empty; }

Tuple EnvelopeTuple(const KeyEnvelope& envelope, Form form) {
  return Build({Blob(envelope.descriptor), TupleElement(envelope.payload.GetRange())}, form);
}

KeyEnvelope ReadEnvelope(const ConstTuple& envelope) {
  KeyEnvelope decoded;
  decoded.descriptor = TextAt(envelope, 0);
  decoded.payload = MutableBuffer(envelope.Get(1).GetMemRange());
  return decoded;
}

// Keys are all fixed-size elements, the same bytes in both forms.
bool HasShape(const PrincipalKeyValueHelperBase& helper, const ConstTuple& key, uint64_t elements, uint8_t kind) {
  return key.Size() == elements && helper.GetKeyArea(key) == kPrincipalArea && helper.GetKeyKind(key) == kind;
}

}  // namespace

// ---- Ranges ----------------------------------------------------------------

TupleRange PrincipalKeyValueHelper::PrincipalKeyRangeAll() const {
  return Range(Build({kPrincipalArea, TupleElement::Min()}, Form::kFixed),
               Build({kPrincipalArea, TupleElement::Max()}, Form::kFixed));
}

TupleRange PrincipalKeyValueHelper::PrincipalKeyRangeKind1() const {
  return Range(Build({kPrincipalArea, kKindPrincipal, TupleElement::Min()}, Form::kFixed),
               Build({kPrincipalArea, kKindPrincipal, TupleElement::Max()}, Form::kFixed));
}

TupleRange PrincipalKeyValueHelper::PrincipalKeyRangeKind3() const {
  return Range(Build({kPrincipalArea, kKindMembership, TupleElement::Min()}, Form::kFixed),
               Build({kPrincipalArea, kKindMembership, TupleElement::Max()}, Form::kFixed));
}

TupleRange PrincipalKeyValueHelper::MembershipKeyRangeOfUser(const boost::uuids::uuid& userId) const {
  return Range(Build({kPrincipalArea, kKindMembership, userId, TupleElement::Min()}, Form::kFixed),
               Build({kPrincipalArea, kKindMembership, userId, TupleElement::Max()}, Form::kFixed));
}

TupleRange PrincipalKeyValueHelper::ScramKeyRangeAll() const {
  return Range(Build({kPrincipalArea, kKindScram, TupleElement::Min()}, Form::kShortest),
               Build({kPrincipalArea, kKindScram, TupleElement::Max()}, Form::kShortest));
}

TupleRange PrincipalKeyValueHelper::LoginItemKeyRangeOfPrincipal(const boost::uuids::uuid& id) const {
  return Range(Build({kPrincipalArea, kKindLoginItem, id, TupleElement::Min()}, Form::kShortest),
               Build({kPrincipalArea, kKindLoginItem, id, TupleElement::Max()}, Form::kShortest));
}

// ---- Key checks and keys ---------------------------------------------------

bool PrincipalKeyValueHelper::IsPrincipalKey(const ConstTuple& key) const {
  return HasShape(*this, key, 3, kKindPrincipal);
}

bool PrincipalKeyValueHelper::IsMembershipKey(const ConstTuple& key) const {
  return HasShape(*this, key, 4, kKindMembership);
}

bool PrincipalKeyValueHelper::IsScramKey(const ConstTuple& key) const { return HasShape(*this, key, 3, kKindScram); }

bool PrincipalKeyValueHelper::IsLoginItemKey(const ConstTuple& key) const {
  return HasShape(*this, key, 4, kKindLoginItem);
}

uint8_t PrincipalKeyValueHelper::GetKeyArea(const ConstTuple& key) const { return FirstPayloadByte(key, 0); }

uint8_t PrincipalKeyValueHelper::GetKeyKind(const ConstTuple& key) const { return FirstPayloadByte(key, 1); }

Tuple PrincipalKeyValueHelper::MakePrincipalKey(const boost::uuids::uuid& id) const {
  return Build({kPrincipalArea, kKindPrincipal, id}, Form::kFixed);
}

Tuple PrincipalKeyValueHelper::MakeMembershipKey(const boost::uuids::uuid& userId,
                                                 const boost::uuids::uuid& groupId) const {
  return Build({kPrincipalArea, kKindMembership, userId, groupId}, Form::kFixed);
}

Tuple PrincipalKeyValueHelper::MakeLoginItemKey(const boost::uuids::uuid& id, uint32_t number) const {
  return Build({kPrincipalArea, kKindLoginItem, id, number}, Form::kShortest);
}

Tuple PrincipalKeyValueHelper::MakeScramKey(const boost::uuids::uuid& id) const {
  return Build({kPrincipalArea, kKindScram, id}, Form::kShortest);
}

// ---- Principal values ------------------------------------------------------

Tuple PrincipalKeyValueHelper::MakePrincipalValue(const std::string& name, const PrincipalCryptoData& crypto,
                                                  const ConstTuple& profile, PrincipalType type,
                                                  const std::string& provider) const {
  const Tuple cryptoTuple = MakePrincipalCryptoValue(crypto, type);
  const std::string lowerProvider = Utf8ToLower(provider);
  return Build({static_cast<uint8_t>(type), TupleElement(name), TupleElement(cryptoTuple), TupleElement(profile),
                TupleElement(lowerProvider)},
               Form::kFixed);
}

Tuple PrincipalKeyValueHelper::MakePrincipalCryptoValue(const PrincipalCryptoData& crypto,
                                                        PrincipalType type) const {
  switch (type) {
    case PrincipalType::User:
      return MakeUserCryptoValue(crypto);
    case PrincipalType::Group:
      return MakeGroupCryptoValue(crypto);
  }
  return Tuple();
}

Tuple PrincipalKeyValueHelper::MakeUserCryptoValue(const PrincipalCryptoData& crypto) const {
  const Tuple keyGroup =
      Build({Blob(crypto.publicKey), Blob(crypto.privateKey), TupleElement(crypto.protectedTuple)}, Form::kFixed);
  const Tuple envelope = EnvelopeTuple(crypto.envelope, Form::kFixed);
  return Build({TupleElement(keyGroup), TupleElement(envelope), Blob(crypto.extra), Blob(crypto.adminKey)},
               Form::kFixed);
}

Tuple PrincipalKeyValueHelper::MakeGroupCryptoValue(const PrincipalCryptoData& crypto) const {
  const Tuple keyGroup =
      Build({Blob(crypto.publicKey), Blob(crypto.privateKey), TupleElement(crypto.protectedTuple)}, Form::kFixed);
  const Tuple envelope = EnvelopeTuple(crypto.envelope, Form::kFixed);
  return Build({TupleElement(keyGroup), TupleElement(envelope)}, Form::kFixed);
}

Tuple PrincipalKeyValueHelper::MakeMembershipValue(const std::string& text) const {
  return Build({TupleElement(text)}, Form::kFixed);
}

Tuple PrincipalKeyValueHelper::MakeScramValue(const ScramRecord& record) const {
  return Build({TupleElement(record.storedKey.data(), record.storedKey.size()), TupleElement(record.salt),
                static_cast<uint32_t>(record.iterations)},
               Form::kShortest);
}

boost::uuids::uuid PrincipalKeyValueHelper::GetKeyField2(const ConstTuple& key) const { return UuidAt(key, 2); }

ScramRecord PrincipalKeyValueHelper::GetScramRecord(const ConstTuple& value) const {
  ScramRecord record;
  const MemRange derived = value.Get(0).GetMemRange();
  if (derived.Size() != 0) {
    record.storedKey.assign(derived.Data(), derived.Size());
  }
  record.salt = TextAt(value, 1);
  uint32_t iterations = 0;
  ReadPayload(value, 2, &iterations, sizeof(iterations));
  record.iterations = static_cast<int32_t>(iterations);
  return record;
}

Tuple PrincipalKeyValueHelper::GetSsoProfile(const ConstTuple& value) const { return NestedAt(value, 5); }

Tuple PrincipalKeyValueHelper::GetProfile(const ConstTuple& value) const { return NestedAt(value, 3); }

void PrincipalKeyValueHelper::SetSsoProfile(const ConstTuple& profile, Tuple& value) const {
  value.Set(5, TupleElement(profile));
}

void PrincipalKeyValueHelper::SetProfile(const ConstTuple& profile, Tuple& value) const {
  value.Set(3, TupleElement(profile));
}

PrincipalProfile PrincipalKeyValueHelper::DecodeProfile(const ConstTuple& profile) const {
  PrincipalProfile decoded;
  const uint64_t count = profile.Size();
  if (count > 0 && !IsEmptyMarker(profile.Get(0))) {
    decoded.text = TextAt(profile, 0);
  }
  if (count > 1 && !IsEmptyMarker(profile.Get(1))) {
    decoded.externalId = TextAt(profile, 1);
  }
  if (count > 2 && !IsEmptyMarker(profile.Get(2))) {
    decoded.passwordChangeRequired = FirstPayloadByte(profile, 2) != 0;
  }
  return decoded;
}

void PrincipalKeyValueHelper::EncodeProfile(const PrincipalProfile& profile, Tuple& out) const {
  SetFixed(out, 0, profile.text ? Blob(*profile.text) : TupleElement::Empty());
  SetFixed(out, 1, profile.externalId ? Blob(*profile.externalId) : TupleElement::Empty());
  out.Set(2, profile.passwordChangeRequired
                 ? TupleElement(static_cast<uint8_t>(*profile.passwordChangeRequired ? 1 : 0))
                 : TupleElement::Empty());
}

bool PrincipalKeyValueHelper::HasCrypto(const ConstTuple& value) const {
  return ConstTuple(value.Get(2)).DataSize() > 0;
}

PrincipalCryptoData PrincipalKeyValueHelper::GetPrincipalCryptoData(const ConstTuple& value) const {
  PrincipalCryptoData crypto;
  const ConstTuple cryptoTuple(value.Get(2));
  if (cryptoTuple.DataSize() == 0) {
    return crypto;
  }
  const ConstTuple keyGroup(cryptoTuple.Get(0));
  crypto.publicKey = TextAt(keyGroup, 0);
  crypto.privateKey = TextAt(keyGroup, 1);
  if (keyGroup.Size() > 2) {
    crypto.protectedTuple = NestedAt(keyGroup, 2);
  }
  crypto.envelope = ReadEnvelope(ConstTuple(cryptoTuple.Get(1)));
  if (cryptoTuple.Size() >= 4) {
    crypto.extra = TextAt(cryptoTuple, 2);
    crypto.adminKey = TextAt(cryptoTuple, 3);
  }
  return crypto;
}

void PrincipalKeyValueHelper::SetPrincipalCrypto(const ConstTuple& crypto, Tuple& value) const {
  value.Set(2, TupleElement(crypto));
}

void PrincipalKeyValueHelper::SetPrivateKey(const std::string& privateKey, Tuple& value) const {
  Tuple crypto = NestedAt(value, 2);
  Tuple keyGroup = NestedAt(crypto, 0);
  SetFixed(keyGroup, 1, Blob(privateKey));
  crypto.Set(0, TupleElement(keyGroup));
  value.Set(2, TupleElement(crypto));
}

std::string PrincipalKeyValueHelper::GetAdminKey(const ConstTuple& value) const {
  const ConstTuple crypto(value.Get(2));
  return crypto.Size() > 3 ? TextAt(crypto, 3) : std::string();
}

void PrincipalKeyValueHelper::SetAdminKey(const std::string& adminKey, Tuple& value) const {
  Tuple crypto = NestedAt(value, 2);
  SetFixed(crypto, 3, Blob(adminKey));
  value.Set(2, TupleElement(crypto));
}

uint8_t PrincipalKeyValueHelper::GetKeyKindByte(const ConstTuple& value) const { return FirstPayloadByte(value, 0); }

std::string PrincipalKeyValueHelper::GetPrincipalProvider(const ConstTuple& value) const {
  return value.Size() > 4 ? TextAt(value, 4) : std::string();
}

std::string PrincipalKeyValueHelper::GetKeyFieldText1(const ConstTuple& value) const { return TextAt(value, 1); }

void PrincipalKeyValueHelper::SetPrincipalName(const std::string& name, Tuple& value) const {
  SetFixed(value, 1, TupleElement(name));
}

boost::uuids::uuid PrincipalKeyValueHelper::GetPrincipalKeyId(const ConstTuple& key) const { return UuidAt(key, 2); }

boost::uuids::uuid PrincipalKeyValueHelper::GetMembershipUserId(const ConstTuple& key) const {
  return UuidAt(key, 2);
}

boost::uuids::uuid PrincipalKeyValueHelper::GetKeyField3(const ConstTuple& key) const { return UuidAt(key, 3); }

PrincipalKey PrincipalKeyValueHelper::GetPrincipalKey(const ConstTuple& value) const {
  PrincipalKey key;
  key.name = GetKeyFieldText1(value);
  key.provider = GetPrincipalProvider(value);
  key.type = static_cast<PrincipalType>(GetKeyKindByte(value));
  return key;
}

std::string PrincipalKeyValueHelper::GetMembershipText(const ConstTuple& value) const { return TextAt(value, 0); }

boost::uuids::uuid PrincipalKeyValueHelper::GetLoginItemPrincipalId(const ConstTuple& key) const {
  return UuidAt(key, 2);
}

uint32_t PrincipalKeyValueHelper::GetLoginItemNumber(const ConstTuple& key) const {
  uint32_t number = 0;
  ReadPayload(key, 3, &number, sizeof(number));
  return number;
}

// ---- Single-sign-on and kelsum key records ---------------------------------

Tuple PrincipalKeyValueHelper::MakeSsoPrincipalValue(const std::string& name, const ConstTuple& profile,
                                                     PrincipalType type, const std::string& provider) const {
  const std::string lowerProvider = Utf8ToLower(provider);
  const ConstTuple none;
  return Build({static_cast<uint8_t>(type), TupleElement(name), TupleElement(none), TupleElement(none),
                TupleElement(lowerProvider), TupleElement(profile)},
               Form::kShortest);
}

Tuple PrincipalKeyValueHelper::MakeEmptyValue() const { return Tuple(); }

Tuple PrincipalKeyValueHelper::MakeSsoKeyRecordKey() const {
  return Build({kPrincipalArea, kKindSsoKeyRecord}, Form::kShortest);
}

Tuple PrincipalKeyValueHelper::MakeSsoKeyRecordValue(const std::string& text, const KeyEnvelope& envelope) const {
  const Tuple nested = EnvelopeTuple(envelope, Form::kShortest);
  return Build({Blob(text), TupleElement(nested)}, Form::kShortest);
}

Tuple PrincipalKeyValueHelper::MakeKelsumKeyEntryKey(const boost::uuids::uuid& id) const {
  return Build({kPrincipalArea, kKindKelsumKey, id}, Form::kShortest);
}

bool PrincipalKeyValueHelper::IsKelsumKeyEntryKey(const ConstTuple& key) const {
  const TupleElement area = key.Get(0);
  if (area.GetType() != TupleElementType::UInt8 || area.GetUInt8() != kPrincipalArea) {
    return false;
  }
  return FirstPayloadByte(key, 1) == kKindKelsumKey;
}

TupleRange PrincipalKeyValueHelper::KelsumKeyEntryRange() const {
  return Range(Build({kPrincipalArea, kKindKelsumKey, TupleElement::Min()}, Form::kShortest),
               Build({kPrincipalArea, kKindKelsumKey, TupleElement::Max()}, Form::kShortest));
}

Tuple PrincipalKeyValueHelper::MakeKelsumKeyEntryValue(const KeyEnvelope& envelope, uint64_t number) const {
  const Tuple nested = EnvelopeTuple(envelope, Form::kShortest);
  return Build({TupleElement(nested), number}, Form::kShortest);
}

KeyEnvelope PrincipalKeyValueHelper::GetKelsumKeyEntryEnvelope(const ConstTuple& value) const {
  return ReadEnvelope(ConstTuple(value.Get(0)));
}

Tuple PrincipalKeyValueHelper::MakeKelsumKeyArgument(const KeyEnvelope& envelope, uint8_t number) const {
  const Tuple pair =
      Build({TupleElement(envelope.payload.GetRange()), TupleElement(envelope.descriptor)}, Form::kShortest);
  return Build({TupleElement(pair), number}, Form::kShortest);
}

KelsumKeyEntry PrincipalKeyValueHelper::ReadKelsumKeyArgument(const ConstTuple& argument) const {
  if (!argument.IsValid() || argument.Size() < 2) {
    MalformedKelsumKeyArgument();
  }
  const TupleElement pair = argument.Get(0);
  const TupleElement number = argument.Get(1);
  if (pair.GetType() != TupleElementType::Tuple ||
      (number.GetType() != TupleElementType::UInt8 && number.GetType() != TupleElementType::UInt32 &&
       number.GetType() != TupleElementType::UInt64)) {
    MalformedKelsumKeyArgument();
  }
  const ConstTuple nested(pair);
  if (nested.Size() != 2 || !IsBytes(nested.Get(0)) || !IsBytes(nested.Get(1))) {
    MalformedKelsumKeyArgument();
  }
  KelsumKeyEntry entry;
  entry.number = number.ScalarAsUint64();
  entry.envelope.payload = MutableBuffer(nested.Get(0).GetMemRange());
  entry.envelope.descriptor = TextAt(nested, 1);
  return entry;
}

Tuple PrincipalKeyValueHelper::MakeSsoKeyValue(const std::string& ssoKey) const {
  return Build({Blob(ssoKey)}, Form::kShortest);
}

std::string PrincipalKeyValueHelper::GetSsoKeyFromValue(const ConstTuple& value) const { return TextAt(value, 0); }

std::string PrincipalKeyValueHelper::GetSsoKeyRecordText(const ConstTuple& value) const { return TextAt(value, 0); }

KeyEnvelope PrincipalKeyValueHelper::GetSsoKeyRecordEnvelope(const ConstTuple& value) const {
  return ReadEnvelope(ConstTuple(value.Get(1)));
}

KelsumKeyEntry PrincipalKeyValueHelper::GetKelsumKeyEntry(const ConstTuple& key, const ConstTuple& value) const {
  KelsumKeyEntry entry;
  entry.id = UuidAt(key, 2);
  ReadPayload(value, 1, &entry.number, sizeof(entry.number));
  entry.envelope = ReadEnvelope(ConstTuple(value.Get(0)));
  return entry;
}

Tuple PrincipalKeyValueHelper::MakeConfigKeyBySsoKeyKey() const {
  return Build({kPrincipalArea, kKindConfigKey}, Form::kShortest);
}

Tuple PrincipalKeyValueHelper::MakeConfigKeyBySsoKeyValue(const std::string& encryptedConfigKey) const {
  return Build({Blob(encryptedConfigKey)}, Form::kShortest);
}

std::string PrincipalKeyValueHelper::GetConfigKeyBySsoKey(const ConstTuple& value) const { return TextAt(value, 0); }

}  // namespace Auth::V6
