/*
 * Builds the filter and the builder of a secondary index: the filter recognises keys that start
 * with (18, 11) and have at least a third element, and the builder derives an index entry from a
 * record.
 */
#include "Metadata/ExternalFileIndex.h"

#include <utility>

#include "Common/Tuple/TupleElement.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace {

constexpr uint8_t kExternalFilesPrefix = 18;
constexpr uint8_t kLinkedFilesKind = 11;

// An exception while reading the key counts as "not an index key".
bool IsIndexKey(const ConstTuple& key) {
  try {
    return key.Size() > 2 && KvElementAt(key, 0).GetType() == TupleElementType::UInt8 &&
           KvElementAt(key, 0).GetUInt8() == kExternalFilesPrefix &&
           KvElementAt(key, 1).GetType() == TupleElementType::UInt8 &&
           KvElementAt(key, 1).GetUInt8() == kLinkedFilesKind;
  } catch (...) {
    return false;
  }
}

}  // namespace

MetaStoreIndexBuilder MakeExternalFileIndex(const NodeKvHelper& nodeHelper) {
  MetaStoreIndexBuilder index;
  index.filter = [](const ConstTuple& key) { return IsIndexKey(key); };
  index.builder = [&nodeHelper](const ConstKeyValue& record) -> std::pair<Tuple, Tuple> {
    try {
      // The base-pointer helper is asked first; the metadata helper sees the record only if that
      // yields nothing.
      KeyValue entry = nodeHelper.BasePointer().CreateExternalFileIndex(record);
      if (entry.IsEmpty()) {
        entry = nodeHelper.Meta().CreateExternalFileIndex(record);
      }
      return {std::move(entry.key), std::move(entry.value)};
    } catch (...) {
      // Damaged or foreign bytes: no entry, the commit goes on.
      return {};
    }
  };
  return index;
}
