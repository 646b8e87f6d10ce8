// The records of the versioned key store in its consistent store. Every key
// is a tuple whose element 0 (u8) says what the record is:
//
//   0    meta record     (0, u8 what, ...)                       per record
//   1    value record    (1, (user key), commit, creation)       user value
//   2    deletion record (2, (user key), commit, creation)       empty
//   3    tagged record   (3, u32 tag, (user key), commit, creation, u8 op)
//                                                                user value
//   255  index entry     (255, commit, (user key), creation [, u32 tag])
//                                                                1 raw byte: op
//
// (user key) is the user key as a nested tuple, commit and creation are
// Version elements. The index entry carries the tag only for a tagged record
// whose tag is not -1. Under tuple order the value records of one user key lie
// between (1, (key), __min__) and (1, (key), __max__), and the index entries
// of one node form one run in counter order.
//
// Records arrive from the peer too, so every parser here treats its input as
// untrusted: it checks the bytes before it walks them and throws
// InvalidArgumentException with a text naming what is wrong.
#pragma once

#include <cstdint>
#include <string>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyStore.h"

namespace V3 {

/// Element 0 of every record key.
enum class RecordKind : uint8_t { Meta = 0, Value = 1, Deletion = 2, Tagged = 3, Index = 255 };

/// Element 1 of the meta record keys.
enum class MetaRecord : uint8_t {
  Checksum = 0,
  SyncTime = 1,
  GcMarker = 2,
  LastGc = 3,
  NodeSyncPoint = 4,
  AtomicCounter = 6,
};

/// The tag value of a tagged record that carries no tag.
inline constexpr uint32_t kNoTag = 0xFFFFFFFF;

/// A parsed value, deletion or tagged record key. `userKey` views the bytes
/// of the parsed key and lives as long as they do.
struct DataRecordKey {
  RecordKind kind = RecordKind::Value;
  ConstTuple userKey;
  Version commit;
  Version creation;
  uint32_t tag = kNoTag;  ///< tagged records only
  /// The change the record holds: Put for value records, Delete for deletion
  /// records, the stored operation for tagged records.
  KeyStoreOperation operation = KeyStoreOperation::Put;
};

/// A parsed index entry; `userKey` views the parsed key's bytes.
struct IndexRecordKey {
  Version commit;
  ConstTuple userKey;
  Version creation;
  uint32_t tag = kNoTag;
  KeyStoreOperation operation = KeyStoreOperation::Put;
};

/// (1 or 2, (userKey), commit, creation).
Tuple MakeDataKey(RecordKind kind, const ConstTuple& userKey, const Version& commit, const Version& creation);
/// MakeDataKey and MakeIndexKey (without tag) into `key`, reusing its buffer
/// when it is large enough; `userKey` must not view `key`.
void MakeDataKeyInto(Tuple* key, RecordKind kind, const ConstTuple& userKey, const Version& commit,
                     const Version& creation);
void MakeIndexKeyInto(Tuple* key, const Version& commit, const ConstTuple& userKey, const Version& creation);
/// Both keys of one change at once: the user key and versions are encoded
/// once, for the data key, and the index key takes their bytes from it.
/// `userKey` must view neither tuple.
void MakeRecordKeysInto(Tuple* dataKey, Tuple* indexKey, RecordKind kind, const ConstTuple& userKey,
                        const Version& commit, const Version& creation);
/// (3, tag, (userKey), commit, creation, operation).
Tuple MakeTaggedKey(uint32_t tag, const ConstTuple& userKey, const Version& commit, const Version& creation,
                    KeyStoreOperation operation);
/// (255, commit, (userKey), creation [, tag unless kNoTag]).
Tuple MakeIndexKey(const Version& commit, const ConstTuple& userKey, const Version& creation, uint32_t tag = kNoTag);
/// The index entry that belongs to a data record.
Tuple MakeIndexKey(const DataRecordKey& record);
/// The data record key that an index entry points at.
Tuple MakeDataKey(const IndexRecordKey& index);
/// The one-byte value of an index entry.
inline char IndexValueByte(KeyStoreOperation operation) { return static_cast<char>(operation); }

/// (kind, (userKey), __min__) and (kind, (userKey), __max__): the bounds of
/// every record of one kind of a user key.
Tuple MakeUserKeyLowerBound(RecordKind kind, const ConstTuple& userKey);
Tuple MakeUserKeyUpperBound(RecordKind kind, const ConstTuple& userKey);

/// Meta record keys.
Tuple MakeMetaKey(MetaRecord what);
Tuple MakeGcMarkerKey(uint64_t timeMs);
Tuple MakeNodeSyncPointKey(NodeId node);
Tuple MakeAtomicCounterKey(const std::string& name);

/// The record kind of a stored or received key, without further checks.
/// Throws InvalidArgumentException "Invalid record key" when the key does not
/// start with a u8 element.
RecordKind GetRecordKind(const ConstTuple& key);

/// Parses a value, deletion or tagged record key. Throws
/// InvalidArgumentException "Invalid record key" (malformed tuple, other
/// kind, wrong element count or types, tagged operation not 1 or 2).
DataRecordKey ParseDataRecordKey(const ConstTuple& key);
/// Parses an index entry with its value. Throws InvalidArgumentException
/// "Invalid index record" (malformed key, value not one byte of 1 or 2).
IndexRecordKey ParseIndexRecord(const ConstTuple& key, MemRange value);
/// The commit version of a data record or index entry key; nil for every
/// other key, malformed ones included.
Version GetRecordVersion(const ConstTuple& key);

/// Whether the key has at least as many elements as the pattern and its
/// first elements equal the pattern's under tuple comparison with exact
/// strings (__any__ equals every element, on either side).
bool MatchesPattern(const ConstTuple& key, const ConstTuple& pattern);

/// Checks a received data record: its key parses, and a deletion carries no
/// value. A put's value is the user's bytes as they were written: the store
/// never walks it, and this key stack's formats keep some values as bare
/// bytes (a file's 24-byte metadata block, plain numbers and texts), so any
/// bytes pass. Throws InvalidArgumentException "Invalid record key" or
/// "Invalid record value".
DataRecordKey ValidateDataRecord(const ConstTuple& key, MemRange value);

}  // namespace V3
