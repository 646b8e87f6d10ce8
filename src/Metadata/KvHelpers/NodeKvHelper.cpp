/*
 * Builds and parses the keys of node records, and hands their values to part objects that Create
 * picks once by kelsum version. Node keys grow from the prefix (2, id, kind), so a range over a
 * prefix reads one node's records of one kind. Some records are derived from others: a directory
 * entry gives its parent link, and a client's local metadata record gives an index entry that can
 * be turned back into the record's key. Key code is the same for every version; only the parts
 * differ, and a version may lack some of them.
 */
#include "Metadata/KvHelpers/NodeKvHelper.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Metadata/KvHelpers/AttributeKvHelper.h"
#include "Metadata/KvHelpers/BasePointerKvHelper.h"
#include "Metadata/KvHelpers/EntryKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/V4/EntryKvHelper.h"

namespace {

// The id is written as a plain Version element, which is why the parsers below read it with
// GetVersion and wrap it in a FileId.
Tuple NodePrefix(const FileId& id) {
  Tuple key;
  key.AppendCompact(TupleElement(NodeKvHelper::kNodeKeyPrefix))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)));
  return key;
}

// The kind must stay a uint8_t: IsNodeRecordKey accepts only a UInt8 element there, so a wider
// integer would make the keys unrecognisable.
Tuple NodeKindPrefix(const FileId& id, uint8_t kind) {
  Tuple key = NodePrefix(id);
  key.AppendCompact(TupleElement(kind));
  return key;
}

Tuple IndexPrefix(uint32_t nodeIndex) {
  Tuple key;
  key.AppendCompact(TupleElement(NodeKvHelper::kLocalMetadataIndexPrefix)).AppendCompact(TupleElement(nodeIndex));
  return key;
}

}  // namespace

NodeKvHelper::AttrBase::~AttrBase() = default;
NodeKvHelper::BasePointerBase::~BasePointerBase() = default;
NodeKvHelper::MetaBase::~MetaBase() = default;
NodeKvHelper::BwdBase::~BwdBase() = default;
NodeKvHelper::FwdBase::~FwdBase() = default;

FsEntry::Type NodeKvHelper::BwdBase::GetType(const ConstTuple& value) const {
  // Asks the version's parser for one field by setting a single output pointer; the single-field
  // getters of FwdBase work the same way.
  FsEntry::Type type = FsEntry::Type::None;
  KvValueOutputs out;
  out.type = &type;
  ParseValue(value, out);
  return type;
}

FileId NodeKvHelper::FwdBase::GetFileId(const ConstTuple& value) const {
  FileId id;
  KvValueOutputs out;
  out.fileId = &id;
  ParseValue(value, out);
  return id;
}

bool NodeKvHelper::FwdBase::IsShared(const ConstTuple& value) const {
  bool shared = false;
  KvValueOutputs out;
  out.shared = &shared;
  ParseValue(value, out);
  return shared;
}

void NodeKvHelper::FwdBase::SetShared(Tuple* value, bool shared) const {
  // Checks the whole value first, so that only a well-formed one is changed.
  IsShared(*value);
  // Index 7 must stay the position from which the forward parser reads the shared flag, or
  // IsShared would not see this change.
  value->SetCompact(7, TupleElement(static_cast<uint8_t>(shared ? 1 : 0)));
}

void NodeKvHelper::AttrBase::ParseKey(const ConstTuple& key, FsEntryAttribute& out) const {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "ParseAttributeKeyValue (encrypted)", "!key.IsValid()");
  // The elements are prefix, id, kind, name and visibility, as MakeAttrKey writes them. Prefix and
  // kind are skipped without a look, so test the key with IsAttrKey first.
  ORVIK_KV_PARSE_CHECK(key.Size() == 5, "ParseAttributeKeyValue (encrypted)", "key.ElementCount() != 5");
  KvElementReader reader(key);
  reader.Skip();
  out.id = FileId(reader.Next().GetVersion());
  reader.Skip();
  out.name = KvTextOf(reader.Next());
  out.visibility = static_cast<AttributeVisibility>(KvNumberOf(reader.Next()));
}

void NodeKvHelper::AttrBase::ParseValue(const ConstTuple& value, MemRange& out) const {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "ParseAttributeKeyValue (unencrypted)", "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() == 1, "ParseAttributeKeyValue (unencrypted)", "value.ElementCount() != 1");
  out = KvElementAt(value, 0).GetMemRange();
}

NodeKvHelper::NodeKvHelper(std::unique_ptr<AttrBase> attr, std::unique_ptr<BasePointerBase> basePointer,
                           std::unique_ptr<MetaBase> meta, std::unique_ptr<BwdBase> bwd,
                           std::unique_ptr<FwdBase> fwd)
    : attr_(std::move(attr)),
      basePointer_(std::move(basePointer)),
      meta_(std::move(meta)),
      bwd_(std::move(bwd)),
      fwd_(std::move(fwd)) {}

NodeKvHelper::~NodeKvHelper() = default;

std::unique_ptr<NodeKvHelper> NodeKvHelper::CreateIfKept(KelsumVersion version) {
  // Unknown is replaced before the comparison, so that null depends on the actual version and not
  // on where Unknown stands in the enum.
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  return version < KelsumVersion::V4 ? nullptr : Create(version);
}

std::unique_ptr<NodeKvHelper> NodeKvHelper::Create(KelsumVersion version) {
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  std::unique_ptr<MetaBase> meta;
  // The tests run from new to old and the first match wins: V9 and V10 take the V10 class, V7 and
  // V8 the V8 class, and everything lower the V6 class, versions below V4 included.
  if (version > KelsumVersion::V10) {
    meta = std::make_unique<MetaKvHelper>();
  } else if (version >= KelsumVersion::V9) {
    meta = std::make_unique<V10::MetaKvHelper>();
  } else if (version >= KelsumVersion::V7) {
    meta = std::make_unique<V8::MetaKvHelper>();
  } else {
    meta = std::make_unique<V6::MetaKvHelper>();
  }
  // Above V10 all five parts are the newest ones; at V10 and below, attributes and base pointers
  // share the V10 parts whatever the version.
  if (version > KelsumVersion::V10) {
    return std::make_unique<NodeKvHelper>(std::make_unique<AttributeKvHelper>(),
                                          std::make_unique<BasePointerKvHelper>(), std::move(meta),
                                          std::make_unique<BwdKvHelper>(), std::make_unique<FwdKvHelper>());
  }
  // Below V4 the entries are path records: no entry parts.
  std::unique_ptr<BwdBase> bwd;
  std::unique_ptr<FwdBase> fwd;
  // V5 to V10 share one pair of entry parts and V4 has its own; for anything lower both pointers
  // stay null and reach the helper that way.
  if (version > KelsumVersion::V4) {
    bwd = std::make_unique<V10::BwdKvHelper>();
    fwd = std::make_unique<V10::FwdKvHelper>();
  } else if (version == KelsumVersion::V4) {
    bwd = std::make_unique<V4::BwdKvHelper>();
    fwd = std::make_unique<V4::FwdKvHelper>();
  }
  return std::make_unique<NodeKvHelper>(std::make_unique<V10::AttributeKvHelper>(),
                                        std::make_unique<V10::BasePointerKvHelper>(), std::move(meta),
                                        std::move(bwd), std::move(fwd));
}

// The three accessors turn a missing part into NotImplementedException instead of a null
// dereference. Helpers made by Create always have a meta part, so there this concerns only Bwd and
// Fwd below V4.
const NodeKvHelper::MetaBase& NodeKvHelper::Meta() const {
  if (!meta_) {
    ORVIK_THROW(NotImplementedException());
  }
  return *meta_;
}

const NodeKvHelper::BwdBase& NodeKvHelper::Bwd() const {
  if (!bwd_) {
    ORVIK_THROW(NotImplementedException());
  }
  return *bwd_;
}

const NodeKvHelper::FwdBase& NodeKvHelper::Fwd() const {
  if (!fwd_) {
    ORVIK_THROW(NotImplementedException());
  }
  return *fwd_;
}

Tuple NodeKvHelper::MakeChildKey(const FileId& directory, MemRange nameHash) const {
  Tuple key = MakeDirPrefix(directory);
  key.AppendCompact(TupleElement(nameHash));
  return key;
}

MutableBufferPair NodeKvHelper::MakeChildKeyRange(const FileId& directory, MemRange nameHash) const {
  const Tuple key = MakeChildKey(directory, nameHash);
  // Begin and end are the same key, so the range names that one entry only for a reader that
  // includes the end.
  return {MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())};
}

// Finds children of which only the start of the name hash is known. Both bounds are hashes of full
// length that begin with the tag; the rest is 0x00 in the first and 0xFF in the last, so every
// hash with that start lies between them.
MutableBufferPair NodeKvHelper::BuildChildKey(const FileId& directory, MemRange nameTag) const {
  const uint64_t tagSize = std::min<uint64_t>(nameTag.Size(), kNameTagSize);
  std::string first(kNameHashSize, '\0');
  std::string last(kNameHashSize, static_cast<char>(0xFF));
  for (uint64_t i = 0; i < kNameTagSize; ++i) {
    // A tag that is too long is cut at kNameTagSize, and a shorter one is filled with zero bytes
    // in both bounds: after a 1-byte tag, the remaining tag positions are zero and do not widen
    // the range. kNameHashSize must not be below kNameTagSize.
    first[i] = last[i] = i < tagSize ? nameTag.Data()[i] : '\0';
  }
  return {MutableBuffer(MakeChildKey(directory, MemRange(first.data(), first.size())).GetRange()),
          MutableBuffer(MakeChildKey(directory, MemRange(last.data(), last.size())).GetRange())};
}

Tuple NodeKvHelper::MakeDirPrefix(const FileId& directory) const { return NodeKindPrefix(directory, kDirEntryKind); }

MutableBufferPair NodeKvHelper::MakeChildrenRange(const FileId& directory) const {
  return KvPrefixRange(MakeDirPrefix(directory));
}

void NodeKvHelper::ParseChildKey(const ConstTuple& key, FileId* directory, MutableBuffer* nameHash) const {
  static constexpr char kLabel[] = "NodeKvHelper::ParseChildKey";
  ORVIK_KV_PARSE_CHECK(KvKeyIsKind40(key), kLabel, "!KvKeyIsKind40(key)");
  ORVIK_KV_PARSE_CHECK(key.Size() == 4, kLabel, "key.ElementCount() != 4");
  KvElementReader reader(key);
  reader.Skip();
  const TupleElement id = reader.Next();
  reader.Skip();
  const TupleElement hash = reader.Next();
  // A key of any other element types would decode to a child key that
  // encodes differently, so listings and parent links would name a
  // different record than the one read.
  ORVIK_KV_PARSE_CHECK(id.GetType() == TupleElementType::Version, kLabel, "key[1].GetType() != Version");
  ORVIK_KV_PARSE_CHECK(hash.GetType() == TupleElementType::MemRange, kLabel, "key[3].GetType() != MemRange");
  // Either output may be null. They are written only after all checks, so a rejected key leaves
  // the caller's variables unchanged.
  if (directory != nullptr) {
    *directory = FileId(id.GetVersion());
  }
  if (nameHash != nullptr) {
    *nameHash = MutableBuffer(hash.GetMemRange());
  }
}

FsEntry::Type NodeKvHelper::GetEntryType(const ConstTuple& value) const {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "NodeKvHelper::GetEntryType", "!value.IsValid()");
  // Reads the type directly, without the Fwd or Bwd part, so it also works where those are missing
  // but depends on the type being element 2.
  return static_cast<FsEntry::Type>(KvNumberOf(KvElementAt(value, 2)));
}

MutableBufferPair NodeKvHelper::MakeParentLinkRange(const FileId& entry) const {
  return KvPrefixRange(NodeKindPrefix(entry, kParentLinkKind));
}

// The key is (2, entry, kind, parent, name tag): the entry's id comes first, the reverse of a
// child key, which starts with the directory. Each output may be null.
void NodeKvHelper::ParseChildKeyWithSuffix(const ConstTuple& key, FileId* parent, FileId* entry,
                                           MutableBuffer* nameTag) const {
  static constexpr char kLabel[] = "NodeKvHelper::ParseChildKeyWithSuffix";
  ORVIK_KV_PARSE_CHECK(KvKeyIsKind30(key), kLabel, "!KvKeyIsKind30(key)");
  ORVIK_KV_PARSE_CHECK(key.Size() == 5, kLabel, "key.ElementCount() != 5");
  KvElementReader reader(key);
  reader.Skip();
  const TupleElement id = reader.Next();
  reader.Skip();
  const TupleElement parentId = reader.Next();
  const TupleElement tag = reader.Next();
  if (parent != nullptr) {
    *parent = FileId(parentId.GetVersion());
  }
  if (entry != nullptr) {
    *entry = FileId(id.GetVersion());
  }
  if (nameTag != nullptr) {
    *nameTag = MutableBuffer(tag.GetMemRange());
  }
}

// Derives the record that leads from an entry back to its directory: the directory moves from the
// front of the key to element 3, and the value is decoded by Fwd and encoded again by Bwd. Any
// other key gives an empty KeyValue, while a child key in a version without entry parts throws.
KeyValue NodeKvHelper::MakeParentLink(const ConstKeyValue& record) const {
  if (!KvKeyIsKind40(record.GetKey())) {
    return {};
  }
  FileId directory;
  MutableBuffer nameHash;
  ParseChildKey(record.GetKey(), &directory, &nameHash);
  // These buffers own the bytes that `fields` refers to through ranges, so they have to live until
  // MakeValue has returned.
  MutableBuffer name;
  MutableBuffer entryKey;
  MutableBuffer fwdKey;
  MutableBuffer bwdKey;
  KvEntryFields fields;
  KvValueOutputs out;
  out.encryptedName = &name;
  out.linkId = &fields.linkId;
  out.fileId = &fields.fileId;
  out.type = &fields.type;
  out.wrappedEntryKey = &entryKey;
  out.wrappedFwdKey = &fwdKey;
  out.wrappedBwdKey = &bwdKey;
  Fwd().ParseValue(record.GetValue(), out);
  fields.encryptedName = name.GetRange();
  fields.wrappedEntryKey = entryKey.GetRange();
  // With no forward key the field keeps its default and is not set to an empty range.
  if (fwdKey.Size() != 0) {
    fields.wrappedFwdKey = fwdKey.GetRange();
  }
  fields.wrappedBwdKey = bwdKey.GetRange();

  const MemRange hash = nameHash.GetRange();
  // The link key keeps only the first kNameTagSize bytes of the hash; a shorter hash is kept
  // whole. BuildChildKey turns such a tag back into a range of child keys.
  const MemRange tag(hash.Data(), std::min<uint64_t>(hash.Size(), kNameTagSize));
  KeyValue link;
  // The link is stored under the entry's linkId and not under its fileId, although both are read
  // from the value.
  link.key = NodeKindPrefix(fields.linkId, kParentLinkKind);
  link.key.AppendCompact(TupleElement(static_cast<const Version&>(directory))).AppendCompact(TupleElement(tag));
  link.value = Bwd().MakeValue(fields);
  return link;
}

Tuple NodeKvHelper::MakeLinkRecordKey(const FileId& id, const LinkId& link) const {
  Tuple key = NodeKindPrefix(id, kLinkRecordKind);
  key.AppendCompact(TupleElement(static_cast<const Version&>(link)));
  return key;
}

MutableBufferPair NodeKvHelper::MakeLinkRecordRange(const FileId& id) const {
  return KvPrefixRange(NodeKindPrefix(id, kLinkRecordKind));
}

// Covers the node's records only as long as kAttributeKind is the lowest kind and kLinkRecordKind
// the highest. A new kind outside these limits would be missed here and refused by
// IsNodeRecordKey.
MutableBufferPair NodeKvHelper::MakeNodeRange(const FileId& id) const {
  const Tuple begin(NodeKindPrefix(id, kAttributeKind), TupleElement::Min(), true);
  const Tuple end(NodeKindPrefix(id, kLinkRecordKind), TupleElement::Max(), true);
  return {MutableBuffer(begin.GetRange()), MutableBuffer(end.GetRange())};
}

bool NodeKvHelper::IsNodeRecordKey(const ConstTuple& key) const {
  // Keys of up to two elements have no kind to read. Element 0 is not compared with the node
  // prefix below, so the caller has to know that the key is a node key.
  if (!key.IsValid() || key.Size() <= 2) {
    return false;
  }
  const TupleElement kind = KvElementAt(key, 2);
  return kind.GetType() == TupleElementType::UInt8 && kind.GetUInt8() >= kAttributeKind &&
         kind.GetUInt8() <= kLinkRecordKind;
}

// The name stands before the visibility so that MakeAttrNameRange can cover one name in all its
// visibilities with a single prefix.
Tuple NodeKvHelper::MakeAttrKey(const FsEntryAttribute& attribute) const {
  Tuple key = NodeKindPrefix(attribute.id, kAttributeKind);
  key.AppendCompact(TupleElement(attribute.name))
      .AppendCompact(TupleElement(static_cast<uint32_t>(attribute.visibility)));
  return key;
}

bool NodeKvHelper::IsAttrKey(const ConstTuple& key) const { return KvIsNodeKeyOfKind(key, kAttributeKind); }

MutableBufferPair NodeKvHelper::MakeAttrRange(const FileId& id) const {
  return KvPrefixRange(NodeKindPrefix(id, kAttributeKind));
}

MutableBufferPair NodeKvHelper::MakeAttrNameRange(const FileId& id, const std::string& name) const {
  Tuple prefix = NodeKindPrefix(id, kAttributeKind);
  prefix.AppendCompact(TupleElement(name));
  return KvPrefixRange(prefix);
}

Tuple NodeKvHelper::MakeAttrValue(MemRange data) const {
  Tuple value;
  value.AppendCompact(TupleElement(data));
  return value;
}

Tuple NodeKvHelper::MakeKind20Key(const FileId& id) const { return NodeKindPrefix(id, kMetadataKind); }

// Extends the node's metadata key by the client's index: for index 5, (2, id, 20) becomes (2, id,
// 20, 5). A metadata range of the node therefore meets both forms, and IsKind20Key and
// IsKind20KeyWithSuffix tell them apart by size.
Tuple NodeKvHelper::MakeLocalMetadataKey(uint32_t nodeIndex, const FileId& id) const {
  Tuple key = NodeKindPrefix(id, kMetadataKind);
  key.AppendCompact(TupleElement(nodeIndex));
  return key;
}

MutableBufferPair NodeKvHelper::MakeAllNodesRange() const {
  Tuple prefix;
  prefix.AppendCompact(TupleElement(kNodeKeyPrefix));
  return KvPrefixRange(prefix);
}

bool NodeKvHelper::IsMetadataKey(const ConstTuple& key) { return KvIsNodeKeyOfKind(key, kMetadataKind); }

bool NodeKvHelper::IsKind20Key(const ConstTuple& key) { return IsMetadataKey(key) && key.Size() == 3; }

bool NodeKvHelper::IsKind20KeyWithSuffix(const ConstTuple& key) { return IsMetadataKey(key) && key.Size() > 3; }

// Only the tuple form is checked, not the kind, so pass a key that IsKind20KeyWithSuffix accepts.
uint32_t NodeKvHelper::GetKind20Suffix(const ConstTuple& key) {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "NodeKvHelper::GetKind20Suffix", "!key.IsValid()");
  return static_cast<uint32_t>(KvNumberOf(KvElementAt(key, 3)));
}

FileId NodeKvHelper::GetNodeId(const ConstTuple& key) const {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "NodeKvHelper::GetNodeId", "!key.IsValid()");
  return FileId(KvElementAt(key, 1).GetVersion());
}

MutableBufferPair NodeKvHelper::MakeLocalMetadataIndexRange(uint32_t nodeIndex) const {
  return KvPrefixRange(IndexPrefix(nodeIndex));
}

// Begins at the exact index key of `id`, for continuing a listing there, and ends at the last
// entry of the same client, so other clients' entries stay out.
MutableBufferPair NodeKvHelper::MakeLocalMetadataIndexRangeFrom(uint32_t nodeIndex, const FileId& id) const {
  Tuple begin = IndexPrefix(nodeIndex);
  begin.AppendCompact(TupleElement(static_cast<const Version&>(id)));
  const Tuple end(IndexPrefix(nodeIndex), TupleElement::Max(), true);
  return {MutableBuffer(begin.GetRange()), MutableBuffer(end.GetRange())};
}

KeyValue NodeKvHelper::CreateLocalMetadataIndex(const ConstKeyValue& record) const {
  const ConstTuple& key = record.GetKey();
  // The node's own metadata record, with three elements, belongs to no client and gets no index
  // entry.
  if (!IsKind20KeyWithSuffix(key)) {
    return {};
  }
  KvElementReader reader(key);
  reader.Skip();
  const TupleElement nodeId = reader.Next();
  reader.Skip();
  const auto nodeIndex = static_cast<uint32_t>(KvNumberOf(reader.Next()));
  KeyValue index;
  // Id and client index change places: (2, id, 20, 5) gives (kLocalMetadataIndexPrefix, 5, id),
  // which puts one client's entries next to each other. The value stays empty, since the key says
  // everything.
  index.key = IndexPrefix(nodeIndex);
  index.key.AppendCompact(nodeId);
  return index;
}

// The inverse of CreateLocalMetadataIndex. A key with another prefix gives an empty Tuple and no
// exception, so callers must test the result before using it as a key.
Tuple NodeKvHelper::LocalMetadataKeyFromIndex(const ConstTuple& indexKey) const {
  ORVIK_KV_PARSE_CHECK(indexKey.IsValid(), "NodeKvHelper::LocalMetadataKeyFromIndex", "!indexKey.IsValid()");
  KvElementReader reader(indexKey);
  const TupleElement prefix = reader.Next();
  if (prefix.GetType() != TupleElementType::UInt8 || prefix.GetUInt8() != kLocalMetadataIndexPrefix) {
    return {};
  }
  const auto nodeIndex = static_cast<uint32_t>(KvNumberOf(reader.Next()));
  const FileId id(reader.Next().GetVersion());
  return MakeLocalMetadataKey(nodeIndex, id);
}

bool KvKeyIsKind40(const ConstTuple& key) { return KvIsNodeKeyOfKind(key, NodeKvHelper::kDirEntryKind); }

bool KvKeyIsKind30(const ConstTuple& key) { return KvIsNodeKeyOfKind(key, NodeKvHelper::kParentLinkKind); }

// Copies at most kNameTagSize bytes to the front and leaves the rest zero; empty input gives
// twelve zero bytes. The result is 12 bytes long only while kNameTagSize is at most 12, because
// replace would otherwise lengthen the string.
std::string WidenIdTo12Bytes(MemRange bytes) {
  std::string nonce(12, '\0');
  const uint64_t kept = std::min<uint64_t>(bytes.Size(), NodeKvHelper::kNameTagSize);
  // Keeps a null data pointer of an empty range away from replace.
  if (kept != 0) {
    nonce.replace(0, kept, bytes.Data(), kept);
  }
  return nonce;
}
