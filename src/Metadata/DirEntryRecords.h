// What the stored procedures read of directory records beyond the node
// helper's own key builders and parsers: the identifiers and the type of a
// directory-entry value, and the synthetic records of a directory page (64,
// directory, name).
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

/// (64, directory) closed by "__min__" and by "__max__", plain encoding.
MutableBufferPair MakeReadDirRange(const FileId& directory);
/// (64, directory, name as a blob), plain encoding.
Tuple MakeReadDirKey(const FileId& directory, MemRange name);

}  // namespace DirEntryRecords
