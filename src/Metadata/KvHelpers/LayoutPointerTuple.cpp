/*
 * Encodes a layout pointer as one flat compact tuple and decodes it again field by field; the type
 * byte, which comes before the optional offset and size, tells the reader whether to expect them,
 * so writer and reader must keep the same field order and the same test.
 */
#include "Metadata/KvHelpers/LayoutPointerTuple.h"

#include "Metadata/KvHelpers/KvParse.h"

namespace {

// Types 1 to 3 give a tuple of six elements, any other type four; a type added here changes what
// both directions expect.
bool HasLocation(uint8_t type) { return type >= 1 && type <= 3; }

}  // namespace

Tuple MakeLayoutPointerTuple(const ObjectLayout::Pointer& pointer) {
  Tuple tuple;
  tuple.AppendCompact(TupleElement(pointer.physId)).AppendCompact(TupleElement(pointer.type));
  if (HasLocation(pointer.type)) {
    tuple.AppendCompact(TupleElement(pointer.data.offset)).AppendCompact(TupleElement(pointer.data.size));
  }
  tuple.AppendCompact(TupleElement(pointer.ver))
      .AppendCompact(TupleElement(static_cast<uint8_t>(pointer.noData ? 1 : 0)));
  return tuple;
}

std::optional<ObjectLayout::Pointer> ParseLayoutPointer(const TupleElement& element) {
  if (element.GetType() == TupleElementType::Empty) {
    return std::nullopt;
  }
  return ParseLayoutPointer(ConstTuple(element));
}

std::optional<ObjectLayout::Pointer> ParseLayoutPointer(const ConstTuple& tuple) {
  // Tested before reading, since the first Next would throw on a tuple without elements.
  if (tuple.DataSize() == 0) {
    return std::nullopt;
  }
  KvElementReader reader(tuple);
  ObjectLayout::Pointer pointer;
  pointer.physId = reader.Next().GetUuid();
  pointer.type = static_cast<uint8_t>(KvNumberOf(reader.Next()));
  if (HasLocation(pointer.type)) {
    pointer.data.offset = static_cast<uint32_t>(KvNumberOf(reader.Next()));
    pointer.data.size = static_cast<uint32_t>(KvNumberOf(reader.Next()));
  }
  pointer.ver = reader.Next().GetVersion();
  pointer.noData = KvNumberOf(reader.Next()) != 0;
  return pointer;
}
