#include "Metadata/KvHelpers/KvParse.h"

#include "Common/Tuple/Tuple.h"

TupleElement KvElementAt(const ConstTuple& tuple, uint64_t index) {
  TupleElementIterator iterator(tuple);
  for (uint64_t i = 0; i < index && iterator.IsValid(); ++i) {
    iterator.Next();
  }
  return iterator.Get();
}

uint64_t KvNumberOf(const TupleElement& element) noexcept {
  switch (element.GetType()) {
    case TupleElementType::UInt8:
      return element.GetUInt8();
    case TupleElementType::UInt32:
      return element.GetUInt32();
    case TupleElementType::UInt64:
      return element.GetUInt64();
    default:
      return 0;
  }
}

bool KvIsNodeKeyOfKind(const ConstTuple& key, uint8_t kind) {
  if (!key.IsValid() || key.Size() < 3) {
    return false;
  }
  KvElementReader reader(key);
  const TupleElement prefix = reader.Next();
  reader.Skip();
  const TupleElement keyKind = reader.Next();
  return prefix.GetType() == TupleElementType::UInt8 && prefix.GetUInt8() == 2 &&
         keyKind.GetType() == TupleElementType::UInt8 && keyKind.GetUInt8() == kind;
}

MutableBufferPair KvPrefixRange(const ConstTuple& prefix) {
  const Tuple begin(prefix, TupleElement::Min(), true);
  const Tuple end(prefix, TupleElement::Max(), true);
  return {MutableBuffer(begin.GetRange()), MutableBuffer(end.GetRange())};
}

std::string KvTextOf(const TupleElement& element) {
  const TupleElementType type = element.GetType();
  if (type != TupleElementType::String && type != TupleElementType::MemRange) {
    return {};
  }
  const MemRange bytes = element.GetMemRange();
  return bytes.Size() == 0 ? std::string() : std::string(bytes.Data(), bytes.Size());
}
