// The composite helper of a file node's metadata records. Every node record
// is keyed (u8 2, Version node id, u8 kind, ...) in the compact encoding; the
// kinds handled here:
//   10  attribute       (2, id, 10, string name, u32 visibility)
//   16  base pointer    (2, id, 16)
//   20  node metadata   (2, id, 20) global, (2, id, 20, u32 client node index) local
// and the local-metadata index entry (128, u32 client node index, Version id).
// The values are encoded by the parts, which differ by kelsum format version;
// Create picks them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Metadata/KvHelpers/KvTypes.h"

/// Holds no mutable state: the parts are made at construction and never
/// replaced, so one instance serves any number of threads.
class NodeKvHelper {
 public:
  static constexpr uint8_t kNodeKeyPrefix = 2;
  static constexpr uint8_t kAttributeKind = 10;
  static constexpr uint8_t kBasePointerKind = 16;
  static constexpr uint8_t kMetadataKind = 20;
  static constexpr uint8_t kLocalMetadataIndexPrefix = 128;

  /// The attribute part: the typed attribute value.
  class AttrBase {
   public:
    virtual ~AttrBase();
    /// An encrypted value from its header and ciphertext.
    virtual Tuple MakeValue(const std::string& header, MemRange ciphertext) const = 0;
    /// A value that refers to a data stream.
    virtual Tuple MakeValue(const FileId& dataStream) const = 0;
    /// Decodes a typed value into `out`, viewing the value's bytes. Throws
    /// KeyValueParseException for a malformed value.
    virtual void ParseValue(const ConstTuple& value, FsEntryAttributeValue& out) const = 0;

    /// The node, name and visibility of a five-element attribute key; any
    /// other count throws KeyValueParseException ("ParseAttributeKeyValue
    /// (encrypted)", "key.ElementCount() != 5").
    void ParseKey(const ConstTuple& key, FsEntryAttribute& out) const;
    /// Views the bytes of a one-element plain value; any other count throws
    /// KeyValueParseException ("ParseAttributeKeyValue (unencrypted)",
    /// "value.ElementCount() != 1").
    void ParseValue(const ConstTuple& value, MemRange& out) const;
  };

  /// The base-pointer part: the record (2, id, 16) of an external file.
  class BasePointerBase {
   public:
    virtual ~BasePointerBase();
    virtual bool IsBasePointerKey(const ConstTuple& key) const = 0;
    virtual Tuple MakeKey(const FileId& id) const = 0;
    virtual ObjectLayout::BasePointer ParseValue(const ConstTuple& value) const = 0;
    virtual Tuple MakeValue(const ObjectLayout::BasePointer& pointer) const = 0;
    /// The external-file index entry a record yields, or an empty KeyValue.
    virtual KeyValue CreateExternalFileIndex(const ConstKeyValue& record) const = 0;
  };

  /// The meta part: the value of a node-metadata record.
  class MetaBase {
   public:
    virtual ~MetaBase();
    /// A partial value that sets the external metadata and keeps the rest.
    virtual Tuple MakeExternalMetadataValue(const ObjectLayout::BasePointer& basePointer,
                                            const ExternalFileMetadata& metadata) const = 0;
    /// A partial value that sets the file metadata and keeps the rest.
    virtual Tuple MakeFileMetadataValue(const FileMetadata& metadata) const = 0;
    virtual FileMetadata ParseFileMetadata(const ConstTuple& value) const = 0;
    virtual uint8_t GetExternalMetadataKind(const ConstTuple& value) const = 0;
    virtual ObjectLayout::BasePointer GetBasePointer(const ConstTuple& value) const = 0;
    virtual ExternalFileMetadata ParseExternalMetadata(const ConstTuple& value) const = 0;
    virtual MetaLayoutInfo ParseLayoutInfo(const ConstTuple& value) const = 0;
    /// Replaces the file metadata of a whole stored value in place.
    virtual void SetFileMetadata(Tuple* value, const FileMetadata& metadata) const = 0;
    /// The external-file index entry a metadata record yields, or an empty
    /// KeyValue.
    virtual KeyValue CreateExternalFileIndex(const ConstKeyValue& record) const = 0;
  };

  /// A composite over the given parts (none may be null but the meta part,
  /// absent for formats whose metadata values are not handled here).
  NodeKvHelper(std::unique_ptr<AttrBase> attr, std::unique_ptr<BasePointerBase> basePointer,
               std::unique_ptr<MetaBase> meta);
  ~NodeKvHelper();
  NodeKvHelper(const NodeKvHelper&) = delete;
  NodeKvHelper& operator=(const NodeKvHelper&) = delete;

  /// The composite of a kelsum version from V4 on; the unknown version is
  /// the kelsum context's (which throws while it is not known). Attribute
  /// and base-pointer parts: the V10 ones up to V10, the newest above. Meta
  /// part: V10::MetaKvHelper for V9 and V10, MetaKvHelper above V10, none
  /// below V9. Below V4 throws KelsumVersionException.
  static std::unique_ptr<NodeKvHelper> Create(KelsumVersion version);

  const AttrBase& Attr() const { return *attr_; }
  const BasePointerBase& BasePointer() const { return *basePointer_; }
  /// Throws NotImplementedException when this format has no meta part here.
  const MetaBase& Meta() const;

  // ---- Attribute records --------------------------------------------------

  /// (2, id, 10, name, visibility as u32).
  Tuple MakeAttrKey(const FsEntryAttribute& attribute) const;
  /// Element 0 is 2 and element 2 is 10 (a prefix of three elements counts).
  bool IsAttrKey(const ConstTuple& key) const;
  /// (2, id, 10) closed by "__min__" and by "__max__".
  MutableBufferPair MakeAttrRange(const FileId& id) const;
  /// (2, id, 10, name) closed by "__min__" and by "__max__".
  MutableBufferPair MakeAttrNameRange(const FileId& id, const std::string& name) const;
  /// The plain value (blob data).
  Tuple MakeAttrValue(MemRange data) const;

  // ---- Node-metadata records ----------------------------------------------

  /// (2, id, 20).
  Tuple MakeKind20Key(const FileId& id) const;
  /// (2, id, 20, u32 client node index).
  Tuple MakeLocalMetadataKey(uint32_t nodeIndex, const FileId& id) const;
  /// (2) closed by "__min__" and by "__max__": every node record.
  MutableBufferPair MakeAllNodesRange() const;
  /// At least three elements, element 0 is 2 and element 2 is 20.
  bool IsMetadataKey(const ConstTuple& key) const;
  /// A metadata key of exactly three elements.
  bool IsKind20Key(const ConstTuple& key) const;
  /// A metadata key of more than three elements.
  bool IsKind20KeyWithSuffix(const ConstTuple& key) const;
  /// Element 3 of a local metadata key (the client node index).
  uint32_t GetKind20Suffix(const ConstTuple& key) const;
  /// Element 1 of a node key.
  FileId GetNodeId(const ConstTuple& key) const;

  /// (128, index, "__min__") to (128, index, "__max__").
  MutableBufferPair MakeLocalMetadataIndexRange(uint32_t nodeIndex) const;
  /// (128, index, id) to (128, index, "__max__").
  MutableBufferPair MakeLocalMetadataIndexRangeFrom(uint32_t nodeIndex, const FileId& id) const;
  /// For a local metadata key the entry (128, index, node id copied byte for
  /// byte) with an empty value; an empty KeyValue for any other key.
  KeyValue CreateLocalMetadataIndex(const ConstKeyValue& record) const;
  /// (2, id, 20, index) from an index key; an empty tuple when element 0 is
  /// not 128.
  Tuple LocalMetadataKeyFromIndex(const ConstTuple& indexKey) const;

 private:
  std::unique_ptr<AttrBase> attr_;
  std::unique_ptr<BasePointerBase> basePointer_;
  std::unique_ptr<MetaBase> meta_;
};
