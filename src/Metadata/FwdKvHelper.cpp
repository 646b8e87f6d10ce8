#include "Metadata/FwdKvHelper.h"

#include <algorithm>
#include <exception>

#include "Common/Tuple/TupleElement.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace {

constexpr char kParseValue[] = "FwdKvHelper::ParseValue";
constexpr size_t kValueElements = 8;

Tuple NodeKindPrefix(const FileId& id, uint8_t kind) {
  Tuple key;
  key.AppendCompact(TupleElement(NodeKvHelper::kNodeKeyPrefix))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)))
      .AppendCompact(TupleElement(kind));
  return key;
}

TupleElement BlobOrEmpty(MemRange bytes) { return bytes.Size() == 0 ? TupleElement::Empty() : TupleElement(bytes); }

bool IsBlob(const TupleElement& element) { return element.GetType() == TupleElementType::MemRange; }

bool IsBlobOrEmpty(const TupleElement& element) {
  return IsBlob(element) || element.GetType() == TupleElementType::Empty;
}

void CopyInto(MutableBuffer* out, const TupleElement& element) {
  if (out == nullptr) {
    return;
  }
  if (element.GetType() == TupleElementType::Empty) {
    *out = MutableBuffer();
    return;
  }
  *out = MutableBuffer(element.GetMemRange());
}

// The eight elements of a value after its shape was checked.
struct ValueElements {
  TupleElement items[kValueElements];
  LinkId linkId;
  FileId fileId;
};

ValueElements ReadValue(const ConstTuple& value) {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), kParseValue, "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() == kValueElements, kParseValue, "value.ElementCount() != 8");
  ValueElements out;
  KvElementReader reader(value);
  for (TupleElement& item : out.items) {
    item = reader.Next();
  }
  ORVIK_KV_PARSE_CHECK(IsBlob(out.items[0]), kParseValue, "name is not a blob");
  ORVIK_KV_PARSE_CHECK(out.items[1].GetType() == TupleElementType::Tuple, kParseValue, "ids are not a tuple");
  const ConstTuple ids(out.items[1]);
  ORVIK_KV_PARSE_CHECK(ids.Size() == 2, kParseValue, "ids.ElementCount() != 2");
  const TupleElement link = ids.Get(0);
  const TupleElement file = ids.Get(1);
  ORVIK_KV_PARSE_CHECK(link.GetType() == TupleElementType::Version && file.GetType() == TupleElementType::Version,
                       kParseValue, "ids are not versions");
  out.linkId = LinkId(link.GetVersion());
  out.fileId = FileId(file.GetVersion());
  ORVIK_KV_PARSE_CHECK(out.items[2].GetType() == TupleElementType::UInt8, kParseValue, "type is not a byte");
  ORVIK_KV_PARSE_CHECK(IsBlob(out.items[3]), kParseValue, "entry key is not a blob");
  ORVIK_KV_PARSE_CHECK(IsBlobOrEmpty(out.items[4]), kParseValue, "forward key is not a blob");
  ORVIK_KV_PARSE_CHECK(IsBlob(out.items[5]), kParseValue, "backward key is not a blob");
  ORVIK_KV_PARSE_CHECK(IsBlobOrEmpty(out.items[6]), kParseValue, "link target is not a blob");
  ORVIK_KV_PARSE_CHECK(out.items[7].GetType() == TupleElementType::UInt8, kParseValue, "shared is not a byte");
  return out;
}

bool IsNodeKey(const ConstTuple& key, uint8_t kind, uint64_t elements) {
  return KvIsNodeKeyOfKind(key, kind) && key.Size() == elements;
}

}  // namespace

Tuple FwdKvHelper::MakeValue(const FwdValueParams& params) {
  Tuple ids;
  ids.AppendCompact(TupleElement(static_cast<const Version&>(params.linkId)))
      .AppendCompact(TupleElement(static_cast<const Version&>(params.fileId)));
  Tuple value;
  value.AppendCompact(TupleElement(params.encryptedName))
      .AppendCompact(TupleElement(static_cast<const ConstTuple&>(ids)))
      .AppendCompact(TupleElement(static_cast<uint8_t>(params.type)))
      .AppendCompact(TupleElement(params.wrappedEntryKey))
      .AppendCompact(BlobOrEmpty(params.wrappedFwdKey))
      .AppendCompact(TupleElement(params.wrappedBwdKey))
      .AppendCompact(BlobOrEmpty(params.encryptedLinkTarget))
      .AppendCompact(TupleElement(static_cast<uint8_t>(params.shared ? 1 : 0)));
  return value;
}

void FwdKvHelper::ParseValue(const ConstTuple& value, const KvValueOutputs& outputs) {
  const ValueElements elements = ReadValue(value);
  CopyInto(outputs.encryptedName, elements.items[0]);
  if (outputs.linkId != nullptr) {
    *outputs.linkId = elements.linkId;
  }
  if (outputs.fileId != nullptr) {
    *outputs.fileId = elements.fileId;
  }
  if (outputs.type != nullptr) {
    *outputs.type = static_cast<FsEntry::Type>(elements.items[2].GetUInt8());
  }
  CopyInto(outputs.wrappedEntryKey, elements.items[3]);
  CopyInto(outputs.wrappedFwdKey, elements.items[4]);
  CopyInto(outputs.wrappedBwdKey, elements.items[5]);
  CopyInto(outputs.encryptedLinkTarget, elements.items[6]);
  if (outputs.shared != nullptr) {
    *outputs.shared = elements.items[7].GetUInt8() != 0;
  }
}

FileId FwdKvHelper::GetFileId(const ConstTuple& value) { return ReadValue(value).fileId; }

bool FwdKvHelper::IsShared(const ConstTuple& value) { return ReadValue(value).items[7].GetUInt8() != 0; }

void FwdKvHelper::SetShared(Tuple* value, bool shared) {
  ReadValue(*value);
  value->SetCompact(kValueElements - 1, TupleElement(static_cast<uint8_t>(shared ? 1 : 0)));
}

Tuple FwdKvHelper::MakeChildKey(const FileId& directory, MemRange nameHash) {
  Tuple key = NodeKindPrefix(directory, kDirEntryKind);
  key.AppendCompact(TupleElement(nameHash));
  return key;
}

Tuple FwdKvHelper::MakeDirPrefix(const FileId& directory) { return NodeKindPrefix(directory, kDirEntryKind); }

MutableBufferPair FwdKvHelper::MakeChildrenRange(const FileId& directory) {
  return KvPrefixRange(MakeDirPrefix(directory));
}

bool FwdKvHelper::IsChildKey(const ConstTuple& key) { return IsNodeKey(key, kDirEntryKind, 4); }

void FwdKvHelper::ParseChildKey(const ConstTuple& key, FileId* directory, MutableBuffer* nameHash) {
  constexpr char kLabel[] = "FwdKvHelper::ParseChildKey";
  ORVIK_KV_PARSE_CHECK(IsChildKey(key), kLabel, "!IsChildKey(key)");
  const TupleElement hash = KvElementAt(key, 3);
  ORVIK_KV_PARSE_CHECK(IsBlob(hash), kLabel, "name hash is not a blob");
  if (directory != nullptr) {
    *directory = FileId(KvElementAt(key, 1).GetVersion());
  }
  if (nameHash != nullptr) {
    *nameHash = MutableBuffer(hash.GetMemRange());
  }
}

std::string FwdKvHelper::MakeNonce(MemRange nameHash) {
  std::string nonce(kNonceSize, '\0');
  std::copy_n(nameHash.Data(), std::min<uint64_t>(nameHash.Size(), kNameTagSize), nonce.begin());
  return nonce;
}

MutableBufferPair FwdKvHelper::MakeParentLinkRange(const FileId& entry) {
  return KvPrefixRange(NodeKindPrefix(entry, kParentLinkKind));
}

bool FwdKvHelper::IsParentLinkKey(const ConstTuple& key) { return IsNodeKey(key, kParentLinkKind, 5); }

void FwdKvHelper::ParseParentLinkKey(const ConstTuple& key, FileId* parent, std::string* nonce) {
  constexpr char kLabel[] = "FwdKvHelper::ParseParentLinkKey";
  ORVIK_KV_PARSE_CHECK(IsParentLinkKey(key), kLabel, "!IsParentLinkKey(key)");
  const TupleElement parentId = KvElementAt(key, 3);
  const TupleElement tag = KvElementAt(key, 4);
  ORVIK_KV_PARSE_CHECK(parentId.GetType() == TupleElementType::Version && IsBlob(tag), kLabel,
                       "parent or tag of the wrong type");
  if (parent != nullptr) {
    *parent = FileId(parentId.GetVersion());
  }
  if (nonce != nullptr) {
    *nonce = MakeNonce(tag.GetMemRange());
  }
}

KeyValue FwdKvHelper::DeriveParentLink(const ConstKeyValue& record) {
  const ConstTuple& key = record.GetKey();
  if (!IsChildKey(key)) {
    return {};
  }
  try {
    FileId directory;
    MutableBuffer nameHash;
    ParseChildKey(key, &directory, &nameHash);
    LinkId link;
    ParseValue(record.GetValue(), KvValueOutputs{.linkId = &link});
    const MemRange hash = nameHash.GetRange();
    Tuple linkKey = NodeKindPrefix(link, kParentLinkKind);
    linkKey.AppendCompact(TupleElement(static_cast<const Version&>(directory)))
        .AppendCompact(TupleElement(MemRange(hash.Data(), std::min<uint64_t>(hash.Size(), kNameTagSize))));
    return KeyValue{std::move(linkKey), Tuple(record.GetValue())};
  } catch (const std::exception&) {
    return {};
  }
}

Tuple FwdKvHelper::MakeLinkRecordKey(const FileId& file, const LinkId& link) {
  Tuple key = NodeKindPrefix(file, kLinkRecordKind);
  key.AppendCompact(TupleElement(static_cast<const Version&>(link)));
  return key;
}

MutableBufferPair FwdKvHelper::MakeNodeRange(const FileId& id) {
  const Tuple first(NodeKindPrefix(id, NodeKvHelper::kAttributeKind), TupleElement::Min(), true);
  const Tuple last(NodeKindPrefix(id, kLinkRecordKind), TupleElement::Max(), true);
  return {MutableBuffer(first.GetRange()), MutableBuffer(last.GetRange())};
}
