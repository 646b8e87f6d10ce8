#include "Metadata/KvHelpers/V3/LayoutKvHelper.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/LayoutPointerTuple.h"

namespace ObjectLayout::V3 {

namespace {

constexpr uint8_t kDescriptorPointer = 2;

bool IsRootKey(const ConstTuple& key) {
  if (!key.IsValid() || key.Size() < 2) {
    return false;
  }
  const TupleElement space = key.Get(0);
  const TupleElement kind = key.Get(1);
  return space.GetType() == TupleElementType::UInt8 && space.GetUInt8() == LayoutKvHelper::kLayoutSpace &&
         kind.GetType() == TupleElementType::UInt8 && kind.GetUInt8() == LayoutKvHelper::kActiveRoot;
}

[[noreturn]] void NoBasePointers() {
  ORVIK_THROW(KelsumVersionException("Base root pointer is not supported in kelsum versions V3"));
}

}  // namespace

LayoutKvHelper::~LayoutKvHelper() = default;

Tuple LayoutKvHelper::MakeRootPointerKey(const FileId& id) const {
  Tuple key;
  key.AppendCompact(TupleElement(kLayoutSpace))
      .AppendCompact(TupleElement(kActiveRoot))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)));
  return key;
}

MutableBufferPair LayoutKvHelper::MakeNodeRange(const FileId& id) const {
  const Tuple key = MakeRootPointerKey(id);
  return {MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())};
}

Tuple LayoutKvHelper::MakeRootPointerValue(const Pointer& pointer) const { return MakeLayoutPointerTuple(pointer); }

std::optional<Pointer> LayoutKvHelper::ParseRootPointer(const ConstTuple& value) const {
  if (value.DataSize() == 0) {
    return std::nullopt;
  }
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "V3::LayoutKvHelper::ParseRootPointer", "!value.IsValid()");
  return ParseLayoutPointer(value);
}

void LayoutKvHelper::FoldLayoutInfo(const ConstTuple& key, const ConstTuple& value, MetaLayoutInfo& info) const {
  if (IsRootKey(key)) {
    info.layoutPointer = ParseRootPointer(value);
  }
}

Tuple LayoutKvHelper::MakeBasePointerKey(const FileId& /*id*/) const { NoBasePointers(); }

Tuple LayoutKvHelper::MakeBasePointerValue(const BasePointer& /*pointer*/) const { NoBasePointers(); }

Tuple LayoutKvHelper::MakeExternalMetadataValue(const BasePointer& /*pointer*/,
                                                const ExternalFileMetadata& /*metadata*/) const {
  NoBasePointers();
}

bool LayoutKvHelper::IsActiveLayoutKey(const ConstTuple& key) const { return IsRootKey(key); }

FileId LayoutKvHelper::GetFileId(const ConstTuple& key) const {
  ORVIK_KV_PARSE_CHECK(IsRootKey(key) && key.Size() == 3, "V3::LayoutKvHelper::GetFileId", "not a root key");
  const TupleElement id = key.Get(2);
  ORVIK_KV_PARSE_CHECK(id.GetType() == TupleElementType::Version, "V3::LayoutKvHelper::GetFileId",
                       "key[2].GetType() != Version");
  return FileId(id.GetVersion());
}

Tuple LayoutKvHelper::MakeGcMarkerKey(const FileId& /*id*/, const Pointer& pointer) const {
  Tuple key;
  key.AppendCompact(TupleElement(kLayoutSpace))
      .AppendCompact(TupleElement(kGcMarker))
      .AppendCompact(TupleElement(pointer.physId));
  return key;
}

std::optional<MutableBufferPair> LayoutKvHelper::MakeGcMarkerRange(const FileId& /*id*/) const {
  return std::nullopt;
}

Tuple LayoutKvHelper::MakeGcMarkerValue(const Pointer& pointer) const {
  Tuple value;
  value.AppendCompact(TupleElement(pointer.type));
  if (pointer.type == kDescriptorPointer) {
    value.AppendCompact(TupleElement(pointer.descr.headerSize));
  }
  return value;
}

std::function<bool(const ConstTuple&)> LayoutKvHelper::GetConflictFilter() const { return IsRootKey; }

}  // namespace ObjectLayout::V3
