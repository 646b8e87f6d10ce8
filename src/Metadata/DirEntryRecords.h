// What the stored procedures read of directory records beyond the node
// helper's own key builders: the entries of a parent that a parent link's
// name tag points at, the range test the parent fetch uses, the
// identifiers and the type of a directory-entry value, a parent-link key's
// fields, and the synthetic records of a directory page (64, directory,
// name).
//
// A directory keys its children under its LinkId; an entry's own records
// (attributes, base pointer, metadata, link records) live under its FileId.
// The two differ for every entry made by the identifier generator, so code
// that descends into a sub-directory takes the LinkId of its entry, and code
// that reads the entry's node takes the FileId.
#pragma once

#include <cstdint>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

class NodeKvHelper;

namespace DirEntryRecords {

inline constexpr uint8_t kReadDirPrefix = 64;
/// The entry type byte of a directory.
inline constexpr uint8_t kDirectoryType = 2;
/// The name tag of a parent link: the first bytes of the name hash.
inline constexpr uint64_t kNameTagSize = 8;
/// The size of a name hash (HMAC-SHA1).
inline constexpr uint64_t kNameHashSize = 20;

/// The entries of the directory whose name hash begins with the tag: the tag
/// padded to 20 bytes with zero bytes, and padded with 0xFF bytes.
MutableBufferPair BuildChildKey(const NodeKvHelper& helper, const FileId& directory, MemRange nameTag);
/// More than two elements and element 2 a one-byte kind from 10 to 25: a
/// key of one node's own records.
bool IsNodeRecordKey(const ConstTuple& key);

/// The identifiers a directory-entry value names, of any format: the one
/// identifier of the older formats is both. Throws KeyValueParseException
/// for a malformed value.
struct EntryIds {
  LinkId link;
  FileId file;
};
EntryIds ParseEntryIds(const NodeKvHelper& helper, const ConstTuple& value);
/// Element 2 of a directory-entry value as a byte.
uint8_t ParseEntryType(const NodeKvHelper& helper, const ConstTuple& value);

/// The parent (element 3) and the name tag (element 4) of a parent-link key.
/// Throws KeyValueParseException for a key that is not one.
struct ParentLink {
  FileId parent;
  MutableBuffer nameTag;
};
ParentLink ParseParentLinkKey(const NodeKvHelper& helper, const ConstTuple& key);

/// (64, directory) closed by "__min__" and by "__max__", plain encoding.
MutableBufferPair MakeReadDirRange(const FileId& directory);
/// (64, directory, name as a blob), plain encoding.
Tuple MakeReadDirKey(const FileId& directory, MemRange name);

}  // namespace DirEntryRecords
