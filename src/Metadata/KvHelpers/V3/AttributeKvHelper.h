// Attribute records of kelsum versions below V4, plain encoding:
//   key                (u8 132, Version node id, string name, u32 visibility)
//   unencrypted value  (blob data)
//   encrypted value    (blob header, blob ciphertext)
// There are no data-stream values.
#pragma once

#include <string>

#include "Metadata/KvHelpers/AttributeKvHelper.h"

namespace V3 {

/// Stateless; any thread.
class AttributeKvHelper : public AttributeKvHelperBase {
 public:
  static constexpr uint8_t kAttributeKeyPrefix = 132;

  Tuple MakeAttributeKey(const FsEntryAttribute& attribute) const override;
  /// Element 0 is 132.
  bool IsAttributeKey(const ConstTuple& key) const override;
  MutableBufferPair MakeAttributesRange(const FileId& id) const override;
  MutableBufferPair MakeAttributeRange(const FileId& id, const std::string& name) const override;
  Tuple MakeAttributeValue(MemRange data) const override;
  Tuple MakeAttributeValue(const std::string& header, MemRange ciphertext) const override;
  /// Throws KelsumVersionException "Datastreams are not supported in kelsum
  /// versions < V9".
  Tuple MakeAttributeValue(const FileId& dataStream) const override;
  void ParseAttributeKeyValue(const ConstTuple& key, const ConstTuple& value, FsEntryAttribute& attribute,
                              MemRange& data) const override;
  void ParseAttributeKeyValue(const ConstTuple& key, const ConstTuple& value, FsEntryAttribute& attribute,
                              FsEntryAttributeValue& typed) const override;
  /// Exactly four elements, else KeyValueParseException
  /// ("ParseAttributeKeyValue", "key.ElementCount() != 4").
  void ParseAttributeKey(const ConstTuple& key, FsEntryAttribute& attribute) const override;
  /// Exactly one element, else KeyValueParseException.
  void ParseAttributeValue(const ConstTuple& value, MemRange& data) const override;
  /// Exactly two elements (header, ciphertext), else KeyValueParseException.
  void ParseAttributeValue(const ConstTuple& value, FsEntryAttributeValue& typed) const override;
};

}  // namespace V3
