// Attribute records: one per extended attribute of a node.
//   key (from V4 on)  (u8 2, Version node id, u8 10, string name, u32 visibility)
//   values, compact:  unencrypted  (blob data)
//                     encrypted    (u8 0, (blob header, blob ciphertext))
//                     data stream  (u8 1, (Version data-stream node id))
// The V3 layout is in V3/AttributeKvHelper.h.
#pragma once

#include <memory>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

/// The typed attribute value of the newest format (kelsum versions above
/// V10). Stateless; any thread.
class AttributeKvHelper : public NodeKvHelper::AttrBase {
 public:
  using NodeKvHelper::AttrBase::ParseValue;

  Tuple MakeValue(const std::string& header, MemRange ciphertext) const override;
  Tuple MakeValue(const FileId& dataStream) const override;
  /// Exactly two elements, else KeyValueParseException
  /// ("AttributeKvHelper::ParseValue", "value.ElementCount() != 2"); a type
  /// other than 0 and 1 throws KeyValueParseException
  /// ("AttributeKvHelper::ParseValue", "Unexpected FsEntryAttributeType: ",
  /// the type byte as a character); a short nested tuple throws the tuple
  /// iterator's std::out_of_range.
  void ParseValue(const ConstTuple& value, FsEntryAttributeValue& out) const override;
};

namespace V10 {

/// Kelsum versions V4 to V10: no data streams.
class AttributeKvHelper : public ::AttributeKvHelper {
 public:
  using ::AttributeKvHelper::MakeValue;
  /// Throws KelsumVersionException "Datastreams are not supported in kelsum
  /// versions < V11".
  Tuple MakeValue(const FileId& dataStream) const override;
};

}  // namespace V10

/// The whole attribute record, for the file-attribute layer. Stateless after
/// construction; any thread. Parsing views the record's bytes.
class AttributeKvHelperBase {
 public:
  virtual ~AttributeKvHelperBase();

  /// V3::AttributeKvHelper below V4, else an AttributeKvHelperWrapper over
  /// NodeKvHelper::Create of the version. The unknown version is the kelsum
  /// context's, which throws while it is not known.
  static std::unique_ptr<AttributeKvHelperBase> Create(KelsumVersion version);

  virtual Tuple MakeAttributeKey(const FsEntryAttribute& attribute) const = 0;
  virtual bool IsAttributeKey(const ConstTuple& key) const = 0;
  /// Every attribute record of the node.
  virtual MutableBufferPair MakeAttributesRange(const FileId& id) const = 0;
  /// Every attribute record of the node with that name.
  virtual MutableBufferPair MakeAttributeRange(const FileId& id, const std::string& name) const = 0;
  virtual Tuple MakeAttributeValue(MemRange data) const = 0;
  virtual Tuple MakeAttributeValue(const std::string& header, MemRange ciphertext) const = 0;
  virtual Tuple MakeAttributeValue(const FileId& dataStream) const = 0;
  /// The key, then the value when it has at least one byte (a zero-byte value
  /// leaves `value` untouched).
  virtual void ParseAttributeKeyValue(const ConstTuple& key, const ConstTuple& value, FsEntryAttribute& attribute,
                                      MemRange& data) const = 0;
  virtual void ParseAttributeKeyValue(const ConstTuple& key, const ConstTuple& value, FsEntryAttribute& attribute,
                                      FsEntryAttributeValue& typed) const = 0;
  virtual void ParseAttributeKey(const ConstTuple& key, FsEntryAttribute& attribute) const = 0;
  virtual void ParseAttributeValue(const ConstTuple& value, MemRange& data) const = 0;
  virtual void ParseAttributeValue(const ConstTuple& value, FsEntryAttributeValue& typed) const = 0;
};

/// Kelsum versions from V4 on: forwards to the NodeKvHelper it owns.
class AttributeKvHelperWrapper : public AttributeKvHelperBase {
 public:
  explicit AttributeKvHelperWrapper(std::unique_ptr<NodeKvHelper> nodeKvHelper);
  ~AttributeKvHelperWrapper() override;

  Tuple MakeAttributeKey(const FsEntryAttribute& attribute) const override;
  bool IsAttributeKey(const ConstTuple& key) const override;
  MutableBufferPair MakeAttributesRange(const FileId& id) const override;
  MutableBufferPair MakeAttributeRange(const FileId& id, const std::string& name) const override;
  Tuple MakeAttributeValue(MemRange data) const override;
  Tuple MakeAttributeValue(const std::string& header, MemRange ciphertext) const override;
  Tuple MakeAttributeValue(const FileId& dataStream) const override;
  void ParseAttributeKeyValue(const ConstTuple& key, const ConstTuple& value, FsEntryAttribute& attribute,
                              MemRange& data) const override;
  void ParseAttributeKeyValue(const ConstTuple& key, const ConstTuple& value, FsEntryAttribute& attribute,
                              FsEntryAttributeValue& typed) const override;
  void ParseAttributeKey(const ConstTuple& key, FsEntryAttribute& attribute) const override;
  void ParseAttributeValue(const ConstTuple& value, MemRange& data) const override;
  void ParseAttributeValue(const ConstTuple& value, FsEntryAttributeValue& typed) const override;

 private:
  // Set at construction, never replaced.
  std::unique_ptr<NodeKvHelper> nodeKvHelper_;
};
