#include "FileSystem/Auth/AccessKvHelper.h"

#include "Common/Tuple/TupleElement.h"
#include "Common/Tuple/TupleElementIterator.h"

namespace Auth {

namespace {

constexpr uint8_t kValueFormat = 1;
constexpr uint8_t kLegacyPrefix = 6;
constexpr uint8_t kCurrentPrefix = 16;
constexpr uint16_t kLastLegacyVersion = 6;

SecureString BytesOf(const TupleElement& element) {
  const MemRange bytes = element.GetMemRange();
  return bytes.Size() == 0 ? SecureString() : SecureString(bytes.Data(), bytes.Size());
}

MemRange RangeOf(const SecureString& bytes) { return MemRange(bytes.data(), bytes.size()); }

}  // namespace

Tuple AccessKvHelper::MakeAccessEntryKey(const PrincipalId& principal, const FileId& fileId) const {
  return Auth::MakeAccessEntryKey(prefix_, principal, fileId);
}

bool AccessKvHelper::IsAccessEntryKey(const ConstTuple& key) const {
  // Keys of other clients reach the index builder: bytes that are not a
  // tuple are walked no further.
  if (!key.IsValid()) {
    return false;
  }
  TupleElementIterator element(key);
  // Reading element 0 of a key without elements throws: such a key is a
  // caller's fault, not a record of another kind.
  const TupleElement first = element.Get();
  if (first.GetType() != TupleElementType::UInt8 || first.GetUInt8() != prefix_) {
    return false;
  }
  element.Next();
  if (!element.IsValid()) {
    return false;
  }
  const TupleElement kind = element.Get();
  return kind.GetType() == TupleElementType::UInt8 && kind.GetUInt8() == kAccessEntryKind;
}

KeyRangeBytes AccessKvHelper::PrefixRange() const { return AccessEntryKeyRange(prefix_); }

KeyRangeBytes AccessKvHelper::EntriesRange() const {
  return {BuildTuple({prefix_, kAccessEntryKind, TupleElement::Min()}),
          BuildTuple({prefix_, kAccessEntryKind, TupleElement::Max()})};
}

KeyRangeBytes AccessKvHelper::PrincipalEntriesRange(const PrincipalId& principal) const {
  return {BuildTuple({prefix_, kAccessEntryKind, principal, TupleElement::Min()}),
          BuildTuple({prefix_, kAccessEntryKind, principal, TupleElement::Max()})};
}

bool AccessKvHelper::IsEntryValue(const ConstTuple& value) {
  if (!value.IsValid() || value.Size() < 4) {
    return false;
  }
  const auto typeOf = [&value](uint64_t index) { return value.Get(index).GetType(); };
  const TupleElementType permissions = typeOf(3);
  const bool number = permissions == TupleElementType::UInt8 || permissions == TupleElementType::UInt32 ||
                      permissions == TupleElementType::UInt64;
  return typeOf(1) == TupleElementType::String && typeOf(2) == TupleElementType::MemRange && number &&
         (value.Size() == 4 || typeOf(4) == TupleElementType::MemRange);
}

Tuple AccessKvHelper::MakeEntryValue(const std::optional<std::string>& name, const SecureString& accessKey,
                                     const Permissions& permissions, const std::optional<SecureString>& secondKey) {
  return MakeAccessEntryValue(name.value_or(std::string()), accessKey, permissions, secondKey);
}

std::string AccessKvHelper::ReadEntryName(const ConstTuple& value) { return AccessValueGetName(value); }

SecureString AccessKvHelper::ReadEntryKey(const ConstTuple& value) { return BytesOf(value.Get(2)); }

Permissions AccessKvHelper::ReadEntryPermissions(const ConstTuple& value) {
  return AccessValueGetPermissions(value);
}

std::optional<SecureString> AccessKvHelper::ReadEntrySecondKey(const ConstTuple& value) {
  if (value.Size() <= 4) {
    return std::nullopt;
  }
  return BytesOf(value.Get(4));
}

void AccessKvHelper::SetEntryName(Tuple& value, const std::string& name) { AccessValueSetName(value, name); }

void AccessKvHelper::SetEntryPermissions(Tuple& value, const Permissions& permissions) {
  AccessValueSetPermissions(value, permissions);
}

PrincipalId AccessKvHelper::ReadKeyPrincipal(const ConstTuple& key) { return AccessKeyGetField2(key); }

FileId AccessKvHelper::ReadKeyFileId(const ConstTuple& key) { return AccessKeyGetFileId(key); }

uint8_t KeyFormatForKelsumVersion(uint16_t version) {
  return version > kLastLegacyVersion ? kCurrentPrefix : kLegacyPrefix;
}

AccessKvHelper KeyFormatForKelsumVersion(KelsumVersion version) {
  return AccessKvHelper(KeyFormatForKelsumVersion(version.Value()));
}

bool IsAccessEntryKey(KelsumVersion version, const ConstTuple& key) {
  return KeyFormatForKelsumVersion(version).IsAccessEntryKey(key);
}

bool IsAccessEntryKey(uint8_t keyFormat, const ConstTuple& key) {
  return AccessKvHelper(keyFormat).IsAccessEntryKey(key);
}

KeyRangeBytes AccessEntryKeyRange(uint8_t keyFormat) {
  return {BuildTuple({keyFormat, TupleElement::Min()}), BuildTuple({keyFormat, TupleElement::Max()})};
}

Tuple MakeAccessEntryKey(uint8_t keyFormat, const PrincipalId& principal, const FileId& fileId) {
  return BuildTuple({keyFormat, kAccessEntryKind, principal, fileId});
}

Tuple MakeAccessEntryValue(const std::string& name, const SecureString& keyMaterial, const Permissions& permissions,
                           const std::optional<SecureString>& furtherKeyMaterial) {
  if (furtherKeyMaterial) {
    return BuildTuple({kValueFormat, TupleElement(name), TupleElement(RangeOf(keyMaterial)),
                       static_cast<uint64_t>(permissions.Value()), TupleElement(RangeOf(*furtherKeyMaterial))});
  }
  return BuildTuple({kValueFormat, TupleElement(name), TupleElement(RangeOf(keyMaterial)),
                     static_cast<uint64_t>(permissions.Value())});
}

PrincipalId AccessKeyGetField2(const ConstTuple& key) { return key.Get(2).GetUuid(); }

FileId AccessKeyGetFileId(const ConstTuple& key) { return FileId(key.Get(3).GetVersion()); }

std::string AccessValueGetName(const ConstTuple& value) { return value.Get(1).TextAsString(); }

Permissions AccessValueGetPermissions(const ConstTuple& value) {
  return Permissions::FromBits(value.Get(3).ScalarAsUint64());
}

void AccessValueSetPermissions(Tuple& value, const Permissions& permissions) {
  value.Set(3, TupleElement(static_cast<uint64_t>(permissions.Value())));
}

void AccessValueSetName(Tuple& value, const std::string& name) { value.Set(1, TupleElement(name)); }

Tuple MakeAuthIndexKey(const PrincipalId& principal, const FileId& fileId) {
  return BuildTuple({kAuthIndexPrefix, fileId, principal});
}

PrincipalId AuthIndexKeyPrincipal(const ConstTuple& key) { return AccessKeyGetField2(key); }

KeyRangeBytes AuthIndexRange() {
  return {BuildTuple({kAuthIndexPrefix, TupleElement::Min()}), BuildTuple({kAuthIndexPrefix, TupleElement::Max()})};
}

KeyRangeBytes AuthIndexFileRange(const FileId& fileId) {
  return {BuildTuple({kAuthIndexPrefix, fileId, TupleElement::Min()}),
          BuildTuple({kAuthIndexPrefix, fileId, TupleElement::Max()})};
}

}  // namespace Auth
