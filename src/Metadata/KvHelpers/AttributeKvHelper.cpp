#include "Metadata/KvHelpers/AttributeKvHelper.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/V3/AttributeKvHelper.h"

Tuple AttributeKvHelper::MakeValue(const std::string& header, MemRange ciphertext) const {
  Tuple inner;
  inner.AppendCompact(TupleElement(MemRange(header.data(), header.size()))).AppendCompact(TupleElement(ciphertext));
  Tuple value;
  value.AppendCompact(TupleElement(static_cast<uint8_t>(FsEntryAttributeType::Inline)))
      .AppendCompact(TupleElement(inner));
  return value;
}

Tuple AttributeKvHelper::MakeValue(const FileId& dataStream) const {
  Tuple inner;
  inner.AppendCompact(TupleElement(static_cast<const Version&>(dataStream)));
  Tuple value;
  value.AppendCompact(TupleElement(static_cast<uint8_t>(FsEntryAttributeType::DataStream)))
      .AppendCompact(TupleElement(inner));
  return value;
}

void AttributeKvHelper::ParseValue(const ConstTuple& value, FsEntryAttributeValue& out) const {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "AttributeKvHelper::ParseValue", "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() == 2, "AttributeKvHelper::ParseValue", "value.ElementCount() != 2");
  KvElementReader reader(value);
  const auto type = static_cast<uint8_t>(KvNumberOf(reader.Next()));
  const ConstTuple inner(reader.Next());
  KvElementReader innerReader(inner);
  switch (static_cast<FsEntryAttributeType>(type)) {
    case FsEntryAttributeType::Inline: {
      FsEntryAttributeInline encrypted;
      encrypted.header = innerReader.Next().GetMemRange();
      encrypted.data = innerReader.Next().GetMemRange();
      out = encrypted;
      return;
    }
    case FsEntryAttributeType::DataStream:
      out = FileId(innerReader.Next().GetVersion());
      return;
  }
  ORVIK_THROW(KeyValueParseException(kKeyValueParseMessage), "AttributeKvHelper::ParseValue",
              "Unexpected FsEntryAttributeType: ", static_cast<unsigned char>(type));
}

namespace V10 {

Tuple AttributeKvHelper::MakeValue(const FileId& /*dataStream*/) const {
  ORVIK_THROW(KelsumVersionException("Datastreams are not supported in kelsum versions < V11"));
}

}  // namespace V10

AttributeKvHelperBase::~AttributeKvHelperBase() = default;

std::unique_ptr<AttributeKvHelperBase> AttributeKvHelperBase::Create(KelsumVersion version) {
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  if (version < KelsumVersion::V4) {
    return std::make_unique<V3::AttributeKvHelper>();
  }
  return std::make_unique<AttributeKvHelperWrapper>(NodeKvHelper::Create(version));
}

AttributeKvHelperWrapper::AttributeKvHelperWrapper(std::unique_ptr<NodeKvHelper> nodeKvHelper)
    : nodeKvHelper_(std::move(nodeKvHelper)) {}

AttributeKvHelperWrapper::~AttributeKvHelperWrapper() = default;

Tuple AttributeKvHelperWrapper::MakeAttributeKey(const FsEntryAttribute& attribute) const {
  return nodeKvHelper_->MakeAttrKey(attribute);
}

bool AttributeKvHelperWrapper::IsAttributeKey(const ConstTuple& key) const { return nodeKvHelper_->IsAttrKey(key); }

MutableBufferPair AttributeKvHelperWrapper::MakeAttributesRange(const FileId& id) const {
  return nodeKvHelper_->MakeAttrRange(id);
}

MutableBufferPair AttributeKvHelperWrapper::MakeAttributeRange(const FileId& id, const std::string& name) const {
  return nodeKvHelper_->MakeAttrNameRange(id, name);
}

Tuple AttributeKvHelperWrapper::MakeAttributeValue(MemRange data) const {
  return nodeKvHelper_->MakeAttrValue(data);
}

Tuple AttributeKvHelperWrapper::MakeAttributeValue(const std::string& header, MemRange ciphertext) const {
  return nodeKvHelper_->Attr().MakeValue(header, ciphertext);
}

Tuple AttributeKvHelperWrapper::MakeAttributeValue(const FileId& dataStream) const {
  return nodeKvHelper_->Attr().MakeValue(dataStream);
}

void AttributeKvHelperWrapper::ParseAttributeKeyValue(const ConstTuple& key, const ConstTuple& value,
                                                      FsEntryAttribute& attribute, MemRange& data) const {
  ParseAttributeKey(key, attribute);
  if (value.DataSize() != 0) {
    ParseAttributeValue(value, data);
  }
}

void AttributeKvHelperWrapper::ParseAttributeKeyValue(const ConstTuple& key, const ConstTuple& value,
                                                      FsEntryAttribute& attribute,
                                                      FsEntryAttributeValue& typed) const {
  ParseAttributeKey(key, attribute);
  if (value.DataSize() != 0) {
    ParseAttributeValue(value, typed);
  }
}

void AttributeKvHelperWrapper::ParseAttributeKey(const ConstTuple& key, FsEntryAttribute& attribute) const {
  nodeKvHelper_->Attr().ParseKey(key, attribute);
}

void AttributeKvHelperWrapper::ParseAttributeValue(const ConstTuple& value, MemRange& data) const {
  nodeKvHelper_->Attr().ParseValue(value, data);
}

void AttributeKvHelperWrapper::ParseAttributeValue(const ConstTuple& value, FsEntryAttributeValue& typed) const {
  nodeKvHelper_->Attr().ParseValue(value, typed);
}
