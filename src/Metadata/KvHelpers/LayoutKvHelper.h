// The object-layout records of a file node, as the layout managers read and
// write them (compact encoding; below V4 see V3/LayoutKvHelper.h):
//   node metadata  (2, id, 20)   element 0 the layout root pointer, see
//                                MetaKvHelper.h and LayoutPointerTuple.h
//   base pointer   (2, id, 16)   see BasePointerKvHelper.h
//   GC marker      (u8 1, Version file id, Version pointer version,
//                   Uuid physId, u8 0 for a data pointer, 1 otherwise)
//                  value: data pointer (u32 offset, u32 size), descriptor
//                  pointer (u32 header size, u32 0), any other type empty
// A root pointer is set by a partial value (pointer tuple, "__any_suffix__")
// that the metadata store merges into the stored record.
#pragma once

#include <memory>
#include <optional>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "ObjectLayout/Pointers.h"

namespace ObjectLayout {

/// A GC marker record of the current form read back: the file, and the
/// replaced pointer as far as the record keeps it (a data pointer with its
/// offset and size, or a descriptor pointer with its header size; the
/// descriptor index is not stored and reads 0).
struct GcMarker {
  FileId file;
  Pointer pointer;
};

/// Stateless after construction; any thread. Decoders throw
/// KeyValueParseException for bytes that are no tuple and the tuple
/// iterator's std::out_of_range for a missing element.
class LayoutKvHelperBase {
 public:
  virtual ~LayoutKvHelperBase();

  /// (2, id, 20).
  virtual Tuple MakeRootPointerKey(const FileId& id) const = 0;
  /// (2, id) closed by "__min__" and by "__max__": every record of the node.
  virtual MutableBufferPair MakeNodeRange(const FileId& id) const = 0;
  /// The partial metadata value that sets element 0 and keeps the rest.
  virtual Tuple MakeRootPointerValue(const Pointer& pointer) const = 0;
  /// The pointer in element 0 of a metadata value; none for a value of zero
  /// bytes, "__empty__" or an empty pointer tuple.
  virtual std::optional<Pointer> ParseRootPointer(const ConstTuple& value) const = 0;
  /// Folds one record of the node into `info`: the metadata record gives the
  /// root pointer and the external metadata (and a base pointer where the
  /// format embeds one), the base-pointer record the base pointer; any other
  /// record leaves it unchanged.
  virtual void FoldLayoutInfo(const ConstTuple& key, const ConstTuple& value, MetaLayoutInfo& info) const = 0;
  virtual Tuple MakeBasePointerKey(const FileId& id) const = 0;
  virtual Tuple MakeBasePointerValue(const BasePointer& pointer) const = 0;
  /// The partial metadata value that sets the external metadata.
  virtual Tuple MakeExternalMetadataValue(const BasePointer& pointer,
                                          const ExternalFileMetadata& metadata) const = 0;
  /// Exactly three elements, element 0 is 2 and element 2 is 20.
  virtual bool IsActiveLayoutKey(const ConstTuple& key) const = 0;
  /// Element 1 of a node key.
  virtual FileId GetFileId(const ConstTuple& key) const = 0;
  virtual Tuple MakeGcMarkerKey(const FileId& id, const Pointer& pointer) const = 0;
  virtual Tuple MakeGcMarkerValue(const Pointer& pointer) const = 0;
  /// (1, id) closed by "__min__" and by "__max__": every GC marker of the
  /// file's layouts; none where a marker does not name its file.
  virtual std::optional<MutableBufferPair> MakeGcMarkerRange(const FileId& id) const = 0;

  /// Element 0 is the 1-byte integer 1. False for bytes that are no tuple.
  static bool IsGcMarkerKey(const ConstTuple& key);
  /// Reads a marker written by LayoutKvHelper::MakeGcMarkerKey and
  /// MakeGcMarkerValue. Markers arrive from other clients, so the key must be
  /// a marker key of five elements of the written types and a value that is
  /// not empty two 4-byte words; anything else throws KeyValueParseException.
  static GcMarker ParseGcMarker(const ConstTuple& key, const ConstTuple& value);
};

/// Kelsum versions from V4 on, over the node helper of the version.
class LayoutKvHelper : public LayoutKvHelperBase {
 public:
  explicit LayoutKvHelper(std::shared_ptr<const NodeKvHelper> nodeKvHelper);
  ~LayoutKvHelper() override;

  /// The helper of the version (the unknown version is the kelsum
  /// context's); below V4, whose root pointers live in records of their
  /// own, a V3::LayoutKvHelper.
  static std::unique_ptr<LayoutKvHelperBase> Create(KelsumVersion version);

  Tuple MakeRootPointerKey(const FileId& id) const override;
  MutableBufferPair MakeNodeRange(const FileId& id) const override;
  Tuple MakeRootPointerValue(const Pointer& pointer) const override;
  std::optional<Pointer> ParseRootPointer(const ConstTuple& value) const override;
  void FoldLayoutInfo(const ConstTuple& key, const ConstTuple& value, MetaLayoutInfo& info) const override;
  Tuple MakeBasePointerKey(const FileId& id) const override;
  Tuple MakeBasePointerValue(const BasePointer& pointer) const override;
  Tuple MakeExternalMetadataValue(const BasePointer& pointer, const ExternalFileMetadata& metadata) const override;
  bool IsActiveLayoutKey(const ConstTuple& key) const override;
  FileId GetFileId(const ConstTuple& key) const override;
  Tuple MakeGcMarkerKey(const FileId& id, const Pointer& pointer) const override;
  Tuple MakeGcMarkerValue(const Pointer& pointer) const override;
  std::optional<MutableBufferPair> MakeGcMarkerRange(const FileId& id) const override;

 private:
  // Set at construction, never replaced.
  std::shared_ptr<const NodeKvHelper> nodeKvHelper_;
};

}  // namespace ObjectLayout
