// Base-pointer records of the newest format (kelsum versions above V10),
// compact:
//   key     (u8 2, Version node id, u8 16)
//   value   type 0: ("__empty__")
//           type 1: (u8 1, blob bytes1, blob bytes2, blob bytes3, string text, Uuid dataStoreId)
//           type 2: (u8 2, blob url)
// A type-1 record also yields an entry of the external-file index, which
// lists the files linked to a data store:
//   key     (u8 18, u8 11, Uuid dataStoreId, Version node id), empty value
#pragma once

#include <boost/uuid/uuid.hpp>

#include "Common/FileId/FileId.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

/// (18, 11, data-store id, node id).
Tuple MakeExternalFileIndexKey(const boost::uuids::uuid& dataStoreId, const FileId& id);

/// Stateless; any thread.
class BasePointerKvHelper : public NodeKvHelper::BasePointerBase {
 public:
  /// More than two elements, element 0 is 2 and element 2 is 16.
  bool IsBasePointerKey(const ConstTuple& key) const override;
  Tuple MakeKey(const FileId& id) const override;
  /// NoBasePointer for a value of zero bytes or ("__empty__"). Throws
  /// KeyValueParseException for bytes that are no tuple,
  /// UnsupportedLayoutFeatureException "Unknown base pointer type: " and the
  /// type for a type other than 0 to 2, and the tuple iterator's
  /// std::out_of_range for a missing element.
  ObjectLayout::BasePointer ParseValue(const ConstTuple& value) const override;
  Tuple MakeValue(const ObjectLayout::BasePointer& pointer) const override;
  /// The index entry of a single-object record; an empty KeyValue for any
  /// other record.
  KeyValue CreateExternalFileIndex(const ConstKeyValue& record) const override;
};

namespace V10 {

/// Up to kelsum version V10 the base pointer lives in the meta value: there
/// is no record of its own.
class BasePointerKvHelper : public NodeKvHelper::BasePointerBase {
 public:
  /// False.
  bool IsBasePointerKey(const ConstTuple& key) const override;
  /// An empty tuple.
  Tuple MakeKey(const FileId& id) const override;
  /// Throw NotImplementedException "This operation is not implemented.".
  ObjectLayout::BasePointer ParseValue(const ConstTuple& value) const override;
  Tuple MakeValue(const ObjectLayout::BasePointer& pointer) const override;
  /// An empty KeyValue.
  KeyValue CreateExternalFileIndex(const ConstKeyValue& record) const override;
};

}  // namespace V10
