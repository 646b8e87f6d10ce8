// The object-layout records of kelsums below V4, which keep them apart from
// the file metadata:
//   active root pointer  (u8 2, u8 1, Version file id)
//                        -> the pointer tuple of LayoutPointerTuple.h itself
//   GC marker            (u8 2, u8 2, Uuid physId)
//                        -> (u8 type[, u32 header size: descriptors only])
// The format has no base pointers and no external metadata. A GC marker names
// only the object, so markers of two pointers into one object are one record.
#pragma once

#include <functional>

#include "Metadata/KvHelpers/LayoutKvHelper.h"

namespace ObjectLayout::V3 {

/// Stateless; any thread.
class LayoutKvHelper final : public LayoutKvHelperBase {
 public:
  static constexpr uint8_t kLayoutSpace = 2;
  static constexpr uint8_t kActiveRoot = 1;
  static constexpr uint8_t kGcMarker = 2;

  LayoutKvHelper() = default;
  ~LayoutKvHelper() override;

  /// (2, 1, id).
  Tuple MakeRootPointerKey(const FileId& id) const override;
  /// The root-pointer key alone, as begin and as end.
  MutableBufferPair MakeNodeRange(const FileId& id) const override;
  /// The whole value: the pointer tuple.
  Tuple MakeRootPointerValue(const Pointer& pointer) const override;
  /// None for a value of zero bytes; a value without the pointer's fields
  /// throws the tuple iterator's std::out_of_range.
  std::optional<Pointer> ParseRootPointer(const ConstTuple& value) const override;
  /// The root-pointer record gives the layout pointer; nothing else counts.
  void FoldLayoutInfo(const ConstTuple& key, const ConstTuple& value, MetaLayoutInfo& info) const override;
  /// The three throw KelsumVersionException.
  Tuple MakeBasePointerKey(const FileId& id) const override;
  Tuple MakeBasePointerValue(const BasePointer& pointer) const override;
  Tuple MakeExternalMetadataValue(const BasePointer& pointer, const ExternalFileMetadata& metadata) const override;
  /// A key that begins (2, 1).
  bool IsActiveLayoutKey(const ConstTuple& key) const override;
  /// Element 2 of a root-pointer key.
  FileId GetFileId(const ConstTuple& key) const override;
  /// (2, 2, physId); the file id is not part of it.
  Tuple MakeGcMarkerKey(const FileId& id, const Pointer& pointer) const override;
  Tuple MakeGcMarkerValue(const Pointer& pointer) const override;
  /// None: a marker names no file.
  std::optional<MutableBufferPair> MakeGcMarkerRange(const FileId& id) const override;
  /// The keys of active root pointers: the filter with which the layout
  /// conflict strategy is registered. Outlives the helper.
  std::function<bool(const ConstTuple&)> GetConflictFilter() const;
};

}  // namespace ObjectLayout::V3
