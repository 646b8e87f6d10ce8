/*
 * Builds and parses the tuple keys under which records are stored: data records, tagged records,
 * index entries and meta records, told apart by a kind byte in the first element. Builders fix the
 * element order, and the parsers and GetRecordVersion rely on the same positions, so a layout
 * change has to be made in all of them together. An index entry holds the fields of its data key
 * with the commit version first and its operation in the value, so either key can be derived from
 * the other record. The code keeps no state; parsers throw InvalidArgumentException on a malformed
 * record, while GetRecordVersion answers nil.
 */
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

#include <cstring>
#include <initializer_list>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"

namespace V3 {

namespace {

// The cast yields a UInt8 element, the type the parsers require at position 0 before they read the
// kind.
TupleElement Kind(RecordKind kind) { return TupleElement(static_cast<uint8_t>(kind)); }

// Guards the casts from a stored byte to KeyStoreOperation in both parsers.
bool IsOperation(uint8_t value) {
  return value == static_cast<uint8_t>(KeyStoreOperation::Put) ||
         value == static_cast<uint8_t>(KeyStoreOperation::Delete);
}

// Callers establish first that the element exists, by a non-empty key or a size test earlier in
// the same condition.
bool HasType(const ConstTuple& tuple, uint64_t index, TupleElementType type) {
  return tuple.Get(index).GetType() == type;
}

// Prints the key only when it is valid, since a malformed one cannot be relied on to decode. Being
// noreturn, it may end a function that has to return a value.
[[noreturn]] void ThrowInvalidKey(const ConstTuple& key) {
  ORVIK_THROW(InvalidArgumentException("Invalid record key"), key.IsValid() ? key.ToString() : "<malformed tuple>");
}

}  // namespace

// The kind is not checked. Only Value and Deletion keys in this layout are accepted back by
// ParseDataRecordKey.
Tuple MakeDataKey(RecordKind kind, const ConstTuple& userKey, const Version& commit, const Version& creation) {
  return BuildTuple({Kind(kind), TupleElement(userKey), TupleElement(commit), TupleElement(creation)});
}

void MakeDataKeyInto(Tuple* key, RecordKind kind, const ConstTuple& userKey, const Version& commit,
                     const Version& creation) {
  BuildTupleInto(*key, {Kind(kind), TupleElement(userKey), TupleElement(commit), TupleElement(creation)});
}

// Makes the untagged form only; the entry of a tagged record needs MakeIndexKey with its tag.
void MakeIndexKeyInto(Tuple* key, const Version& commit, const ConstTuple& userKey, const Version& creation) {
  BuildTupleInto(*key,
                 {Kind(RecordKind::Index), TupleElement(commit), TupleElement(userKey), TupleElement(creation)});
}

// The two outputs must be distinct tuples, because the index key is copied out of the finished
// data key with memcpy.
void MakeRecordKeysInto(Tuple* dataKey, Tuple* indexKey, RecordKind kind, const ConstTuple& userKey,
                        const Version& commit, const Version& creation) {
  // Data key: kind, user key, commit, creation. Index key: its own kind,
  // commit, user key, creation. Each element is sized once and encoded once,
  // into the data key; the index key takes the same bytes in its order. A
  // kind takes the same bytes whatever its value, and so do two versions.
  const TupleElement kindElement = Kind(kind);
  const TupleElement user(userKey);
  const TupleElement commitElement(commit);
  const uint64_t kindSize = kindElement.GetSerializedSize();
  const uint64_t userSize = user.GetSerializedSize();
  const uint64_t versionSize = commitElement.GetSerializedSize();
  const uint64_t size = kindSize + userSize + 2 * versionSize;
  // With sizes of, say, 2 for the kind, 20 for the user key and 10 for a version, both keys take
  // 42 bytes. The data key has the user key at 2, commit at 22 and creation at 32; the index key
  // has commit at 2, the user key at 12 and creation again at 32.
  dataKey->Reserve(size);
  indexKey->Reserve(size);
  char* data = dataKey->GetBuffer().Data();
  kindElement.Encode(TupleElementProto::At(data));
  user.Encode(TupleElementProto::At(data + kindSize));
  commitElement.Encode(TupleElementProto::At(data + kindSize + userSize));
  TupleElement(creation).Encode(TupleElementProto::At(data + kindSize + userSize + versionSize));
  char* index = indexKey->GetBuffer().Data();
  Kind(RecordKind::Index).Encode(TupleElementProto::At(index));
  std::memcpy(index + kindSize, data + kindSize + userSize, versionSize);
  std::memcpy(index + kindSize + versionSize, data + kindSize, userSize);
  std::memcpy(index + kindSize + versionSize + userSize, data + kindSize + userSize + versionSize, versionSize);
  dataKey->SetSize(size);
  indexKey->SetSize(size);
}

// The tag comes before the user key, so the records of one tag share a prefix. The operation is
// part of the key because the Tagged kind, unlike Value and Deletion, does not tell it.
Tuple MakeTaggedKey(uint32_t tag, const ConstTuple& userKey, const Version& commit, const Version& creation,
                    KeyStoreOperation operation) {
  Tuple key;
  key.Append(Kind(RecordKind::Tagged))
      .Append(TupleElement(tag))
      .Append(TupleElement(userKey))
      .Append(TupleElement(commit))
      .Append(TupleElement(creation))
      .Append(TupleElement(static_cast<uint8_t>(operation)));
  return key;
}

// The operation is not in the key, so a put and a delete with equal user key, versions and tag
// share one index key and differ in the entry's value.
Tuple MakeIndexKey(const Version& commit, const ConstTuple& userKey, const Version& creation, uint32_t tag) {
  if (tag != kNoTag) {
    return BuildTuple({Kind(RecordKind::Index), TupleElement(commit), TupleElement(userKey), TupleElement(creation),
                       TupleElement(tag)});
  }
  return BuildTuple({Kind(RecordKind::Index), TupleElement(commit), TupleElement(userKey), TupleElement(creation)});
}

// The tag counts only for Tagged records; for the other kinds record.tag is ignored.
Tuple MakeIndexKey(const DataRecordKey& record) {
  return MakeIndexKey(record.commit, record.userKey, record.creation,
                      record.kind == RecordKind::Tagged ? record.tag : kNoTag);
}

// Leads from an index entry back to its data record. An entry (commit, user key, creation) with
// operation Delete gives (Deletion, user key, commit, creation); with tag 7 it gives (Tagged, 7,
// user key, commit, creation, Delete).
Tuple MakeDataKey(const IndexRecordKey& index) {
  if (index.tag != kNoTag) {
    return MakeTaggedKey(index.tag, index.userKey, index.commit, index.creation, index.operation);
  }
  return MakeDataKey(index.operation == KeyStoreOperation::Put ? RecordKind::Value : RecordKind::Deletion,
                     index.userKey, index.commit, index.creation);
}

// Min stands where the commit version would be, so together with the upper bound it brackets every
// version of exactly this user key. This fits Value and Deletion keys; in a Tagged key the second
// element is the tag.
Tuple MakeUserKeyLowerBound(RecordKind kind, const ConstTuple& userKey) {
  return BuildTuple({Kind(kind), TupleElement(userKey), TupleElement::Min()});
}

Tuple MakeUserKeyUpperBound(RecordKind kind, const ConstTuple& userKey) {
  return BuildTuple({Kind(kind), TupleElement(userKey), TupleElement::Max()});
}

Tuple MakeMetaKey(MetaRecord what) {
  Tuple key;
  key.Append(Kind(RecordKind::Meta)).Append(TupleElement(static_cast<uint8_t>(what)));
  return key;
}

// Extends the two-element meta key by one element, as the two builders below do, so records of one
// MetaRecord share a prefix.
Tuple MakeGcMarkerKey(uint64_t timeMs) {
  Tuple key = MakeMetaKey(MetaRecord::GcMarker);
  key.Append(TupleElement(timeMs));
  return key;
}

Tuple MakeNodeSyncPointKey(NodeId node) {
  Tuple key = MakeMetaKey(MetaRecord::NodeSyncPoint);
  // The cast fixes the element type as 32-bit unsigned, so the stored key does not depend on how
  // NodeId is declared.
  key.Append(TupleElement(static_cast<uint32_t>(node)));
  return key;
}

Tuple MakeAtomicCounterKey(const std::string& name) {
  Tuple key = MakeMetaKey(MetaRecord::AtomicCounter);
  key.Append(TupleElement(name));
  return key;
}

// Checks the first element only. The result may be a value no RecordKind names, and the rest of
// the key may still be malformed.
RecordKind GetRecordKind(const ConstTuple& key) {
  if (key.DataSize() == 0 || !key.IsValid() || !HasType(key, 0, TupleElementType::UInt8)) {
    ThrowInvalidKey(key);
  }
  return static_cast<RecordKind>(key.Get(0).GetUInt8());
}

DataRecordKey ParseDataRecordKey(const ConstTuple& key) {
  if (key.DataSize() == 0 || !key.IsValid() || !HasType(key, 0, TupleElementType::UInt8)) {
    ThrowInvalidKey(key);
  }
  DataRecordKey record;
  const uint8_t kind = key.Get(0).GetUInt8();
  if (kind == static_cast<uint8_t>(RecordKind::Value) || kind == static_cast<uint8_t>(RecordKind::Deletion)) {
    // The size test must come first, as it makes the later positions readable. Requiring the exact
    // count also refuses keys with trailing elements.
    if (key.Size() != 4 || !HasType(key, 1, TupleElementType::Tuple) ||
        !HasType(key, 2, TupleElementType::Version) || !HasType(key, 3, TupleElementType::Version)) {
      ThrowInvalidKey(key);
    }
    record.kind = static_cast<RecordKind>(kind);
    record.userKey = ConstTuple(key.Get(1));
    record.commit = key.Get(2).GetVersion();
    record.creation = key.Get(3).GetVersion();
    record.operation =
        kind == static_cast<uint8_t>(RecordKind::Value) ? KeyStoreOperation::Put : KeyStoreOperation::Delete;
    return record;
  }
  if (kind == static_cast<uint8_t>(RecordKind::Tagged)) {
    if (key.Size() != 6 || !HasType(key, 1, TupleElementType::UInt32) || !HasType(key, 2, TupleElementType::Tuple) ||
        !HasType(key, 3, TupleElementType::Version) || !HasType(key, 4, TupleElementType::Version) ||
        !HasType(key, 5, TupleElementType::UInt8) || !IsOperation(key.Get(5).GetUInt8())) {
      ThrowInvalidKey(key);
    }
    record.kind = RecordKind::Tagged;
    record.tag = key.Get(1).GetUInt32();
    record.userKey = ConstTuple(key.Get(2));
    record.commit = key.Get(3).GetVersion();
    record.creation = key.Get(4).GetVersion();
    record.operation = static_cast<KeyStoreOperation>(key.Get(5).GetUInt8());
    return record;
  }
  // Index, Meta and unknown kinds end here: they are not data records.
  ThrowInvalidKey(key);
}

IndexRecordKey ParseIndexRecord(const ConstTuple& key, MemRange value) {
  // Evaluation order matters: emptiness and validity, then the element count, then types, and the
  // value's byte is read only once its size is known to be 1.
  const bool wellFormed =
      key.DataSize() != 0 && key.IsValid() && (key.Size() == 4 || key.Size() == 5) &&
      HasType(key, 0, TupleElementType::UInt8) && key.Get(0).GetUInt8() == static_cast<uint8_t>(RecordKind::Index) &&
      HasType(key, 1, TupleElementType::Version) && HasType(key, 2, TupleElementType::Tuple) &&
      HasType(key, 3, TupleElementType::Version) && (key.Size() == 4 || HasType(key, 4, TupleElementType::UInt32)) &&
      value.Size() == 1 && IsOperation(static_cast<uint8_t>(value.Data()[0]));
  if (!wellFormed) {
    ORVIK_THROW(InvalidArgumentException("Invalid index record"),
                key.IsValid() ? key.ToString() : "<malformed tuple>");
  }
  IndexRecordKey index;
  index.commit = key.Get(1).GetVersion();
  index.userKey = ConstTuple(key.Get(2));
  index.creation = key.Get(3).GetVersion();
  // A four-element key leaves the tag as IndexRecordKey initialises it; MakeDataKey tells the two
  // forms apart by comparing it with kNoTag.
  if (key.Size() == 5) {
    index.tag = key.Get(4).GetUInt32();
  }
  index.operation = static_cast<KeyStoreOperation>(value.Data()[0]);
  return index;
}

// Finds the commit version without checking the whole layout, and never throws for a wrong shape:
// Meta keys, unknown kinds and keys without a version at the expected position give nil. A nil
// result therefore does not prove the key malformed.
Version GetRecordVersion(const ConstTuple& key) {
  if (key.DataSize() == 0 || !key.IsValid() || !HasType(key, 0, TupleElementType::UInt8)) {
    return Version::Nil;
  }
  const uint8_t kind = key.Get(0).GetUInt8();
  uint64_t index = 0;
  if (kind == static_cast<uint8_t>(RecordKind::Value) || kind == static_cast<uint8_t>(RecordKind::Deletion)) {
    index = 2;
  } else if (kind == static_cast<uint8_t>(RecordKind::Tagged)) {
    index = 3;
  } else if (kind == static_cast<uint8_t>(RecordKind::Index)) {
    index = 1;
  } else {
    return Version::Nil;
  }
  if (key.Size() <= index || !HasType(key, index, TupleElementType::Version)) {
    return Version::Nil;
  }
  return key.Get(index).GetVersion();
}

// Compares only as many leading elements as the pattern has. A one-element key fails a two-element
// pattern on the size test, before SubTuple could reach past its end.
bool MatchesPattern(const ConstTuple& key, const ConstTuple& pattern) {
  const uint64_t count = pattern.Size();
  return key.Size() >= count && ConstTuple::Compare(key.SubTuple(0, count), pattern, true) == 0;
}

DataRecordKey ValidateDataRecord(const ConstTuple& key, MemRange value) {
  DataRecordKey record = ParseDataRecordKey(key);
  // Tests the operation rather than the kind, so tagged deletes must have an empty value too. A
  // put may carry any value, including an empty one.
  if (record.operation == KeyStoreOperation::Delete && value.Size() != 0) {
    ORVIK_THROW(InvalidArgumentException("Invalid record value"), key.ToString());
  }
  return record;
}

}  // namespace V3
