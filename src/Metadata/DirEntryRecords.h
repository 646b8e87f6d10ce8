// The keys and the few value fields of the directory records that the stored
// procedures walk: directory entries (2, directory, 40, name hash), parent
// links (2, entry, 30, parent, name tag), the node range of an entry and the
// synthetic records of a directory page (64, directory, name).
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

namespace DirEntryRecords {

inline constexpr uint8_t kLinkRecordKind = 25;
inline constexpr uint8_t kParentLinkKind = 30;
inline constexpr uint8_t kDirEntryKind = 40;
inline constexpr uint8_t kReadDirPrefix = 64;
/// The entry type byte of a directory.
inline constexpr uint8_t kDirectoryType = 2;
/// The name tag of a parent link: the first bytes of the name hash.
inline constexpr uint64_t kNameTagSize = 8;
/// The size of a name hash (HMAC-SHA1).
inline constexpr uint64_t kNameHashSize = 20;

/// (2, directory, 40, name hash as a blob), compact.
Tuple MakeChildKey(const FileId& directory, MemRange nameHash);
/// (2, directory, 40) closed by "__min__" and by "__max__".
MutableBufferPair MakeChildrenRange(const FileId& directory);
/// The entries of the directory whose name hash begins with the tag: the tag
/// padded to 20 bytes with zero bytes, and padded with 0xFF bytes.
MutableBufferPair BuildChildKey(const FileId& directory, MemRange nameTag);
/// (2, entry, 30) closed by "__min__" and by "__max__".
MutableBufferPair MakeParentLinkRange(const FileId& entry);
/// Every record of the node itself: (2, id, 10, "__min__") to (2, id, 25,
/// "__max__"); not its parent links nor its children.
MutableBufferPair MakeNodeRange(const FileId& id);

/// Element 0 is 2 and element 2 is 40. False for bytes that are no tuple.
bool IsDirEntryKey(const ConstTuple& key);
/// Element 0 is 2 and element 2 is 30.
bool IsParentLinkKey(const ConstTuple& key);
/// More than two elements and element 2 a one-byte kind from 10 to 25.
bool IsNodeRecordKey(const ConstTuple& key);
/// Element 1 of a node key.
FileId KeyNodeId(const ConstTuple& key);

/// The identifiers a directory-entry value names (element 1): the LinkId,
/// then the FileId; a one-identifier value (formats up to 10) names both.
struct EntryIds {
  LinkId link;
  FileId file;
};
/// Throws KeyValueParseException for a value that is no tuple, has fewer
/// than three elements, or whose element 1 is not a tuple of one or two
/// Versions.
EntryIds ParseEntryIds(const ConstTuple& value);
/// Element 2 of a directory-entry value; 0 when it is no one-byte element.
/// Throws KeyValueParseException for a value of fewer than three elements.
uint8_t ParseEntryType(const ConstTuple& value);

/// The parent (element 3) and the name tag (element 4, viewed) of a
/// parent-link key. Throws KeyValueParseException unless the key is a
/// parent-link key of five elements.
struct ParentLink {
  FileId parent;
  MemRange nameTag;
};
ParentLink ParseParentLinkKey(const ConstTuple& key);

/// (64, directory) closed by "__min__" and by "__max__", plain encoding.
MutableBufferPair MakeReadDirRange(const FileId& directory);
/// (64, directory, name as a blob), plain encoding.
Tuple MakeReadDirKey(const FileId& directory, MemRange name);

}  // namespace DirEntryRecords
