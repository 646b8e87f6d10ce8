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
  return BuildTuple({prefix_, kAccessEntryKind, principal, fileId});
}

bool AccessKvHelper::IsAccessEntryKey(const ConstTuple& key) const {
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

KeyRangeBytes AccessKvHelper::PrefixRange() const {
  return {BuildTuple({prefix_, TupleElement::Min()}), BuildTuple({prefix_, TupleElement::Max()})};
}

KeyRangeBytes AccessKvHelper::EntriesRange() const {
  return {BuildTuple({prefix_, kAccessEntryKind, TupleElement::Min()}),
          BuildTuple({prefix_, kAccessEntryKind, TupleElement::Max()})};
}

KeyRangeBytes AccessKvHelper::PrincipalEntriesRange(const PrincipalId& principal) const {
  return {BuildTuple({prefix_, kAccessEntryKind, principal, TupleElement::Min()}),
          BuildTuple({prefix_, kAccessEntryKind, principal, TupleElement::Max()})};
}

Tuple AccessKvHelper::MakeEntryValue(const std::optional<std::string>& name, const SecureString& accessKey,
                                     const Permissions& permissions, const std::optional<SecureString>& secondKey) {
  const std::string shareName = name.value_or(std::string());
  Tuple value = BuildTuple({kValueFormat, TupleElement(shareName), TupleElement(RangeOf(accessKey)),
                            static_cast<uint64_t>(permissions.Bits())});
  if (secondKey) {
    value.Append(TupleElement(RangeOf(*secondKey)));
  }
  return value;
}

std::string AccessKvHelper::ReadEntryName(const ConstTuple& value) { return value.Get(1).TextAsString(); }

SecureString AccessKvHelper::ReadEntryKey(const ConstTuple& value) { return BytesOf(value.Get(2)); }

Permissions AccessKvHelper::ReadEntryPermissions(const ConstTuple& value) {
  return Permissions::FromBits(value.Get(3).ScalarAsUint64());
}

std::optional<SecureString> AccessKvHelper::ReadEntrySecondKey(const ConstTuple& value) {
  if (value.Size() <= 4) {
    return std::nullopt;
  }
  return BytesOf(value.Get(4));
}

void AccessKvHelper::SetEntryName(Tuple& value, const std::string& name) { value.Set(1, TupleElement(name)); }

void AccessKvHelper::SetEntryPermissions(Tuple& value, const Permissions& permissions) {
  value.Set(3, TupleElement(static_cast<uint64_t>(permissions.Bits())));
}

PrincipalId AccessKvHelper::ReadKeyPrincipal(const ConstTuple& key) { return key.Get(2).GetUuid(); }

FileId AccessKvHelper::ReadKeyFileId(const ConstTuple& key) { return FileId(key.Get(3).GetVersion()); }

AccessKvHelper KeyFormatForKelsumVersion(KelsumVersion version) {
  return AccessKvHelper(version.Value() > kLastLegacyVersion ? kCurrentPrefix : kLegacyPrefix);
}

bool IsAccessEntryKey(KelsumVersion version, const ConstTuple& key) {
  return KeyFormatForKelsumVersion(version).IsAccessEntryKey(key);
}

Tuple MakeAuthIndexKey(const PrincipalId& principal, const FileId& fileId) {
  return BuildTuple({kAuthIndexPrefix, fileId, principal});
}

PrincipalId AuthIndexKeyPrincipal(const ConstTuple& key) { return key.Get(2).GetUuid(); }

KeyRangeBytes AuthIndexRange() {
  return {BuildTuple({kAuthIndexPrefix, TupleElement::Min()}), BuildTuple({kAuthIndexPrefix, TupleElement::Max()})};
}

KeyRangeBytes AuthIndexFileRange(const FileId& fileId) {
  return {BuildTuple({kAuthIndexPrefix, fileId, TupleElement::Min()}),
          BuildTuple({kAuthIndexPrefix, fileId, TupleElement::Max()})};
}

}  // namespace Auth
