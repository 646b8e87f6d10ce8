#include "Metadata/KvHelpers/V3/AttributeKvHelper.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/KvParse.h"

namespace V3 {

namespace {

Tuple NodePrefix(const FileId& id) {
  Tuple key;
  key.Append(TupleElement(AttributeKvHelper::kAttributeKeyPrefix))
      .Append(TupleElement(static_cast<const Version&>(id)));
  return key;
}

MutableBufferPair PlainPrefixRange(const ConstTuple& prefix) {
  const Tuple begin(prefix, TupleElement::Min());
  const Tuple end(prefix, TupleElement::Max());
  return {MutableBuffer(begin.GetRange()), MutableBuffer(end.GetRange())};
}

}  // namespace

Tuple AttributeKvHelper::MakeAttributeKey(const FsEntryAttribute& attribute) const {
  Tuple key = NodePrefix(attribute.id);
  key.Append(TupleElement(attribute.name)).Append(TupleElement(static_cast<uint32_t>(attribute.visibility)));
  return key;
}

bool AttributeKvHelper::IsAttributeKey(const ConstTuple& key) const {
  if (!key.IsValid() || key.Size() == 0) {
    return false;
  }
  const TupleElement prefix = KvElementAt(key, 0);
  return prefix.GetType() == TupleElementType::UInt8 && prefix.GetUInt8() == kAttributeKeyPrefix;
}

MutableBufferPair AttributeKvHelper::MakeAttributesRange(const FileId& id) const {
  return PlainPrefixRange(NodePrefix(id));
}

MutableBufferPair AttributeKvHelper::MakeAttributeRange(const FileId& id, const std::string& name) const {
  Tuple prefix = NodePrefix(id);
  prefix.Append(TupleElement(name));
  return PlainPrefixRange(prefix);
}

Tuple AttributeKvHelper::MakeAttributeValue(MemRange data) const {
  Tuple value;
  value.Append(TupleElement(data));
  return value;
}

Tuple AttributeKvHelper::MakeAttributeValue(const std::string& header, MemRange ciphertext) const {
  Tuple value;
  value.Append(TupleElement(MemRange(header.data(), header.size()))).Append(TupleElement(ciphertext));
  return value;
}

Tuple AttributeKvHelper::MakeAttributeValue(const FileId& /*dataStream*/) const {
  ORVIK_THROW(KelsumVersionException("Datastreams are not supported in kelsum versions < V9"));
}

void AttributeKvHelper::ParseAttributeKeyValue(const ConstTuple& key, const ConstTuple& value,
                                               FsEntryAttribute& attribute, MemRange& data) const {
  ParseAttributeKey(key, attribute);
  if (value.DataSize() != 0) {
    ParseAttributeValue(value, data);
  }
}

void AttributeKvHelper::ParseAttributeKeyValue(const ConstTuple& key, const ConstTuple& value,
                                               FsEntryAttribute& attribute, FsEntryAttributeValue& typed) const {
  ParseAttributeKey(key, attribute);
  if (value.DataSize() != 0) {
    ParseAttributeValue(value, typed);
  }
}

void AttributeKvHelper::ParseAttributeKey(const ConstTuple& key, FsEntryAttribute& attribute) const {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "ParseAttributeKeyValue", "!key.IsValid()");
  ORVIK_KV_PARSE_CHECK(key.Size() == 4, "ParseAttributeKeyValue", "key.ElementCount() != 4");
  KvElementReader reader(key);
  reader.Skip();
  attribute.id = FileId(reader.Next().GetVersion());
  attribute.name = KvTextOf(reader.Next());
  attribute.visibility = static_cast<AttributeVisibility>(KvNumberOf(reader.Next()));
}

void AttributeKvHelper::ParseAttributeValue(const ConstTuple& value, MemRange& data) const {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "ParseAttributeKeyValue (unencrypted)", "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() == 1, "ParseAttributeKeyValue (unencrypted)", "value.ElementCount() != 1");
  data = KvElementAt(value, 0).GetMemRange();
}

void AttributeKvHelper::ParseAttributeValue(const ConstTuple& value, FsEntryAttributeValue& typed) const {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "ParseAttributeKeyValue (encrypted)", "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() == 2, "ParseAttributeKeyValue (encrypted)", "value.ElementCount() != 2");
  KvElementReader reader(value);
  FsEntryAttributeInline encrypted;
  encrypted.header = reader.Next().GetMemRange();
  encrypted.data = reader.Next().GetMemRange();
  typed = encrypted;
}

}  // namespace V3
