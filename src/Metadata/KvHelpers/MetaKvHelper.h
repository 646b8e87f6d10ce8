// The value of a file node's metadata record, (2, id, 20) and (2, id, 20,
// client node index), compact:
//   0  layout root pointer (see LayoutPointerTuple.h) or "__empty__"
//   1  external metadata: nested (u8 kind, u64 value), or "__empty__" for kind 0
//      (V9 and V10: the V10 base-pointer tuple, see V10/BasePointerHelper.h)
//   2  the FileMetadata tuple, nested and always plain:
//      (u64 size, u64 creationTime, u64 updateTime, (u64 lastAccessDay), ("__empty__"))
//      (V4 to V6, which keep no tiering data: the three numbers alone)
// Formats below V9 have no external files: element 1 stays "__empty__".
// Updates are partial values that the metadata store merges into the stored
// record: "__any__" keeps the stored element, "__any_suffix__" every stored
// element from there on.
#pragma once

#include <cstdint>

#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

/// The FileMetadata tuple, plain.
Tuple MakeFileMetadataTuple(const FileMetadata& metadata);
/// Decodes a FileMetadata tuple that passed IsValid (or is nested in one that
/// did): elements 0 to 2 and element 0 of the nested element 3; element types
/// are not checked, element 4 and later are ignored. A missing element throws
/// the tuple iterator's std::out_of_range.
FileMetadata ParseFileMetadataTuple(const ConstTuple& tuple);

/// The newest format (kelsum versions above V10). Stateless; any thread.
/// Every decoder throws KeyValueParseException for bytes that are no tuple
/// and the tuple iterator's std::out_of_range for a missing element.
class MetaKvHelper : public NodeKvHelper::MetaBase {
 public:
  /// ("__any__", X, "__any_suffix__"): X is "__empty__" for kind 0, else
  /// (u8 kind, u64 value). The base pointer has a record of its own.
  Tuple MakeExternalMetadataValue(const ObjectLayout::BasePointer& basePointer,
                                  const ExternalFileMetadata& metadata) const override;
  /// ("__any__", "__any__", FileMetadata tuple).
  Tuple MakeFileMetadataValue(const FileMetadata& metadata) const override;
  FileMetadata ParseFileMetadata(const ConstTuple& value) const override;
  /// The kind that ParseExternalMetadata gives.
  uint8_t GetExternalMetadataKind(const ConstTuple& value) const override;
  /// Always NoBasePointer: the value holds none in this format.
  ObjectLayout::BasePointer GetBasePointer(const ConstTuple& value) const override;
  ExternalFileMetadata ParseExternalMetadata(const ConstTuple& value) const override;
  /// All fields empty for a value of zero bytes; the base pointer and the
  /// external metadata as GetBasePointer and ParseExternalMetadata give them,
  /// none for a value of the root pointer alone.
  MetaLayoutInfo ParseLayoutInfo(const ConstTuple& value) const override;
  /// Sets element 2 compactly, padding a shorter value with filler elements.
  void SetFileMetadata(Tuple* value, const FileMetadata& metadata) const override;
  /// Always an empty KeyValue in this format.
  KeyValue CreateExternalFileIndex(const ConstKeyValue& record) const override;

 protected:
  /// The nested FileMetadata tuple of element 2, written and read.
  virtual Tuple MakeMetadataTuple(const FileMetadata& metadata) const;
  virtual FileMetadata ParseMetadataTuple(const ConstTuple& tuple) const;
};

namespace V8 {

/// Kelsum versions V7 and V8: the newest value without external files.
class MetaKvHelper : public ::MetaKvHelper {
 public:
  /// Throws KelsumVersionException.
  Tuple MakeExternalMetadataValue(const ObjectLayout::BasePointer& basePointer,
                                  const ExternalFileMetadata& metadata) const override;
};

}  // namespace V8

namespace V6 {

/// Kelsum versions V4 to V6: no external files and no tiering data, whose
/// FileMetadata tuple is the three numbers alone (read back with tiering
/// data zero; further elements are ignored).
class MetaKvHelper final : public V8::MetaKvHelper {
 protected:
  Tuple MakeMetadataTuple(const FileMetadata& metadata) const override;
  FileMetadata ParseMetadataTuple(const ConstTuple& tuple) const override;
};

}  // namespace V6

namespace V10 {

/// Kelsum versions V9 and V10: element 1 is the V10 base-pointer tuple, which
/// carries the external value; the kind is the base-pointer type.
class MetaKvHelper : public ::MetaKvHelper {
 public:
  Tuple MakeExternalMetadataValue(const ObjectLayout::BasePointer& basePointer,
                                  const ExternalFileMetadata& metadata) const override;
  ObjectLayout::BasePointer GetBasePointer(const ConstTuple& value) const override;
  ExternalFileMetadata ParseExternalMetadata(const ConstTuple& value) const override;
  /// The external-file index entry of a global metadata record whose base
  /// pointer is a single object; an empty KeyValue otherwise.
  KeyValue CreateExternalFileIndex(const ConstKeyValue& record) const override;
};

}  // namespace V10
