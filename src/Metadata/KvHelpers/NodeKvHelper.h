// The composite helper of a file node's metadata records. Every node record
// is keyed (u8 2, Version node id, u8 kind, ...) in the compact encoding; the
// kinds handled here:
//   10  attribute       (2, id, 10, string name, u32 visibility)
//   16  base pointer    (2, id, 16)
//   20  node metadata   (2, id, 20) global, (2, id, 20, u32 client node index) local
//   25  link record     (2, FileId, 25, Version LinkId), empty value
//   30  parent link     (2, entry LinkId, 30, Version parent, blob name tag)
//   40  directory entry (2, directory LinkId, 40, blob name hash)
// and the local-metadata index entry (128, u32 client node index, Version id).
// A directory keys its children by its LinkId; the parent link of an entry is
// derived from its directory entry (MakeParentLink), keyed by the entry's
// LinkId, and names the directory by the same identifier its entry key holds.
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
  static constexpr uint8_t kLinkRecordKind = 25;
  static constexpr uint8_t kParentLinkKind = 30;
  static constexpr uint8_t kDirEntryKind = 40;
  /// The bytes of a name hash that a parent link keeps as its name tag.
  static constexpr size_t kNameTagSize = 8;
  /// The size of a name hash (HMAC-SHA1).
  static constexpr size_t kNameHashSize = 20;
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

  /// The backward part: the value of a parent-link record, which repeats
  /// the directory entry's encrypted name, identifiers, type and wrapped
  /// keys, so that a walk up the tree reads one record per level.
  class BwdBase {
   public:
    virtual ~BwdBase();
    virtual Tuple MakeValue(const KvEntryFields& fields) const = 0;
    /// Fills the outputs asked for (the link target and the shared flag are
    /// not kept here). Throws KeyValueParseException for a malformed value.
    virtual void ParseValue(const ConstTuple& value, const KvValueOutputs& out) const = 0;
    /// The entry type the value holds.
    FsEntry::Type GetType(const ConstTuple& value) const;
  };

  /// The forward part: the value of a directory-entry record,
  ///   0 encrypted name, 1 identifiers, 2 u8 type, 3 wrapped entry key,
  ///   4 wrapped forward key or "__empty__", 5 wrapped backward key,
  ///   6 encrypted link target or "__empty__", 7 u8 shared flag
  /// (blobs, compact). The identifiers differ by format.
  class FwdBase {
   public:
    virtual ~FwdBase();
    virtual Tuple MakeValue(const KvEntryFields& fields) const = 0;
    /// Fills the outputs asked for. Throws KeyValueParseException for a
    /// malformed value.
    virtual void ParseValue(const ConstTuple& value, const KvValueOutputs& out) const = 0;
    /// The entry's FileId.
    FileId GetFileId(const ConstTuple& value) const;
    bool IsShared(const ConstTuple& value) const;
    /// Rewrites the shared flag (element 7 here) in place as a one-byte 0
    /// or 1.
    virtual void SetShared(Tuple* value, bool shared) const;
  };

  /// A composite over the given parts (none may be null but the meta part,
  /// absent for formats whose metadata values are not handled here, and the
  /// entry parts, absent for formats whose entries are not handled here).
  NodeKvHelper(std::unique_ptr<AttrBase> attr, std::unique_ptr<BasePointerBase> basePointer,
               std::unique_ptr<MetaBase> meta, std::unique_ptr<BwdBase> bwd = nullptr,
               std::unique_ptr<FwdBase> fwd = nullptr);
  ~NodeKvHelper();
  NodeKvHelper(const NodeKvHelper&) = delete;
  NodeKvHelper& operator=(const NodeKvHelper&) = delete;

  /// The composite of a kelsum version; the unknown version is the kelsum
  /// context's (which throws while it is not known). Attribute and
  /// base-pointer parts: the V10 ones up to V10, the newest above. Meta
  /// part: V6::MetaKvHelper up to V6, V8::MetaKvHelper for V7 and V8,
  /// V10::MetaKvHelper for V9 and V10, MetaKvHelper above V10. Entry parts: V10::FwdKvHelper and V10::BwdKvHelper
  /// for V5 to V10, FwdKvHelper and BwdKvHelper above, V4::FwdKvHelper and V4::BwdKvHelper for V4; none below V4,
  /// whose entries are path records (Fwd and Bwd throw).
  static std::unique_ptr<NodeKvHelper> Create(KelsumVersion version);
  /// Create for the formats that keep node records; null below V4, whose
  /// entries are path records (the unknown version resolved as Create does).
  static std::unique_ptr<NodeKvHelper> CreateIfKept(KelsumVersion version);

  const AttrBase& Attr() const { return *attr_; }
  const BasePointerBase& BasePointer() const { return *basePointer_; }
  /// Throws NotImplementedException when this format has no meta part here.
  const MetaBase& Meta() const;
  /// Throw NotImplementedException when this format has no entry parts here.
  const BwdBase& Bwd() const;
  const FwdBase& Fwd() const;

  // ---- Directory entries, parent links, link records ----------------------

  /// (2, directory, 40, name hash as a blob).
  Tuple MakeChildKey(const FileId& directory, MemRange nameHash) const;
  /// The range whose both ends are that key.
  MutableBufferPair MakeChildKeyRange(const FileId& directory, MemRange nameHash) const;
  /// The directory's entries whose name hash begins with the name tag (its
  /// first 8 bytes count): the tag padded to a hash's size with zero bytes
  /// for the first key, with 0xFF bytes from byte 8 on for the last.
  MutableBufferPair BuildChildKey(const FileId& directory, MemRange nameTag) const;
  /// (2, directory, 40).
  Tuple MakeDirPrefix(const FileId& directory) const;
  /// (2, directory, 40) closed by "__min__" and by "__max__".
  MutableBufferPair MakeChildrenRange(const FileId& directory) const;
  /// The directory (element 1) and a copy of the name hash (element 3) of a
  /// directory-entry key; each output optional. Throws
  /// KeyValueParseException for a key that is not one.
  void ParseChildKey(const ConstTuple& key, FileId* directory, MutableBuffer* nameHash) const;
  /// Element 2 of a directory-entry value.
  FsEntry::Type GetEntryType(const ConstTuple& value) const;

  /// (2, entry, 30) closed by "__min__" and by "__max__".
  MutableBufferPair MakeParentLinkRange(const FileId& entry) const;
  /// The parent (element 3), the entry (element 1) and a copy of the name
  /// tag (element 4) of a parent-link key; each output optional. Throws
  /// KeyValueParseException for a key that is not one.
  void ParseChildKeyWithSuffix(const ConstTuple& key, FileId* parent, FileId* entry, MutableBuffer* nameTag) const;
  /// The parent-link record a directory-entry record yields: key (2, LinkId
  /// of the value, 30, directory of the key, the first 8 bytes of the name
  /// hash), value by the backward part from the forward value's fields. An
  /// empty KeyValue for any other record.
  KeyValue MakeParentLink(const ConstKeyValue& record) const;

  /// (2, id, 25, link).
  Tuple MakeLinkRecordKey(const FileId& id, const LinkId& link) const;
  /// (2, id, 25, "__min__") to (2, id, 25, "__max__"): every link record
  /// of a node; element 3 of such a key is the link.
  MutableBufferPair MakeLinkRecordRange(const FileId& id) const;
  /// (2, id, 10, "__min__") to (2, id, 25, "__max__"): a node's attributes,
  /// base pointer, metadata and link records, not its parent links or
  /// children.
  MutableBufferPair MakeNodeRange(const FileId& id) const;
  /// More than two elements and element 2 a one-byte kind from 10 to 25: a
  /// key of one node's own records, as MakeNodeRange spans them.
  bool IsNodeRecordKey(const ConstTuple& key) const;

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
  // The key tests below read the key alone, so they need no helper: a
  // caller that has none (a V3 kelsum's) still reads keys with them.
  /// At least three elements, element 0 is 2 and element 2 is 20.
  static bool IsMetadataKey(const ConstTuple& key);
  /// A metadata key of exactly three elements.
  static bool IsKind20Key(const ConstTuple& key);
  /// A metadata key of more than three elements.
  static bool IsKind20KeyWithSuffix(const ConstTuple& key);
  /// Element 3 of a local metadata key (the client node index).
  static uint32_t GetKind20Suffix(const ConstTuple& key);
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
  std::unique_ptr<BwdBase> bwd_;
  std::unique_ptr<FwdBase> fwd_;
};

/// Element 0 is 2 and element 2 is 40.
bool KvKeyIsKind40(const ConstTuple& key);
/// Element 0 is 2 and element 2 is 30.
bool KvKeyIsKind30(const ConstTuple& key);

/// The 12-byte nonce of a name hash or name tag: its first 8 bytes (fewer
/// when it is shorter), then zero bytes.
std::string WidenIdTo12Bytes(MemRange bytes);
