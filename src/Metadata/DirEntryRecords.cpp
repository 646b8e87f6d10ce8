#include "Metadata/DirEntryRecords.h"

#include <string>

#include "Common/Tuple/TupleElement.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace DirEntryRecords {

namespace {

Tuple NodeKindPrefix(const FileId& id, uint8_t kind) {
  Tuple key;
  key.AppendCompact(TupleElement(NodeKvHelper::kNodeKeyPrefix))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)))
      .AppendCompact(TupleElement(kind));
  return key;
}

MutableBuffer Closed(const Tuple& prefix, const TupleElement& marker) {
  return MutableBuffer(Tuple(prefix, marker, true).GetRange());
}

// A name tag padded to the size of a name hash.
Tuple ChildKeyOfTag(const FileId& directory, MemRange nameTag, char fill) {
  const uint64_t tagSize = nameTag.Size() < kNameTagSize ? nameTag.Size() : kNameTagSize;
  std::string name(kNameHashSize, fill);
  for (uint64_t i = 0; i < tagSize; ++i) {
    name[i] = nameTag.Data()[i];
  }
  // The zero padding of the first key starts right after the tag; the 0xFF
  // padding of the last one at byte 8, whatever the tag's length.
  if (fill != 0) {
    for (uint64_t i = tagSize; i < kNameTagSize; ++i) {
      name[i] = 0;
    }
  }
  return MakeChildKey(directory, MemRange(name.data(), name.size()));
}

}  // namespace

Tuple MakeChildKey(const FileId& directory, MemRange nameHash) {
  Tuple key = NodeKindPrefix(directory, kDirEntryKind);
  key.AppendCompact(TupleElement(nameHash));
  return key;
}

MutableBufferPair MakeChildrenRange(const FileId& directory) {
  return KvPrefixRange(NodeKindPrefix(directory, kDirEntryKind));
}

MutableBufferPair BuildChildKey(const FileId& directory, MemRange nameTag) {
  const Tuple first = ChildKeyOfTag(directory, nameTag, 0);
  const Tuple last = ChildKeyOfTag(directory, nameTag, static_cast<char>(0xFF));
  return {MutableBuffer(first.GetRange()), MutableBuffer(last.GetRange())};
}

MutableBufferPair MakeParentLinkRange(const FileId& entry) {
  return KvPrefixRange(NodeKindPrefix(entry, kParentLinkKind));
}

MutableBufferPair MakeNodeRange(const FileId& id) {
  return {Closed(NodeKindPrefix(id, NodeKvHelper::kAttributeKind), TupleElement::Min()),
          Closed(NodeKindPrefix(id, kLinkRecordKind), TupleElement::Max())};
}

bool IsDirEntryKey(const ConstTuple& key) { return KvIsNodeKeyOfKind(key, kDirEntryKind); }

bool IsParentLinkKey(const ConstTuple& key) { return KvIsNodeKeyOfKind(key, kParentLinkKind); }

bool IsNodeRecordKey(const ConstTuple& key) {
  if (!key.IsValid() || key.Size() <= 2) {
    return false;
  }
  const TupleElement kind = KvElementAt(key, 2);
  return kind.GetType() == TupleElementType::UInt8 && kind.GetUInt8() >= NodeKvHelper::kAttributeKind &&
         kind.GetUInt8() <= kLinkRecordKind;
}

FileId KeyNodeId(const ConstTuple& key) { return FileId(KvElementAt(key, 1).GetVersion()); }

EntryIds ParseEntryIds(const ConstTuple& value) {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "ParseEntryIds", "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() >= 3, "ParseEntryIds", "value.ElementCount() < 3");
  const TupleElement pair = KvElementAt(value, 1);
  ORVIK_KV_PARSE_CHECK(pair.GetType() == TupleElementType::Tuple, "ParseEntryIds", "ids not a tuple");
  const ConstTuple ids(pair);
  const uint64_t count = ids.Size();
  ORVIK_KV_PARSE_CHECK(count == 1 || count == 2, "ParseEntryIds", "ids.ElementCount() not 1 or 2");
  KvElementReader reader(ids);
  const TupleElement link = reader.Next();
  const TupleElement file = count == 2 ? reader.Next() : link;
  ORVIK_KV_PARSE_CHECK(link.GetType() == TupleElementType::Version && file.GetType() == TupleElementType::Version,
                       "ParseEntryIds", "id not a Version");
  return EntryIds{LinkId(link.GetVersion()), FileId(file.GetVersion())};
}

uint8_t ParseEntryType(const ConstTuple& value) {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "ParseEntryType", "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() >= 3, "ParseEntryType", "value.ElementCount() < 3");
  const TupleElement type = KvElementAt(value, 2);
  return type.GetType() == TupleElementType::UInt8 ? type.GetUInt8() : 0;
}

ParentLink ParseParentLinkKey(const ConstTuple& key) {
  ORVIK_KV_PARSE_CHECK(IsParentLinkKey(key), "ParseParentLinkKey", "not a parent-link key");
  ORVIK_KV_PARSE_CHECK(key.Size() == 5, "ParseParentLinkKey", "key.ElementCount() != 5");
  KvElementReader reader(key);
  reader.Skip();
  reader.Skip();
  reader.Skip();
  ParentLink link;
  link.parent = FileId(reader.Next().GetVersion());
  link.nameTag = reader.Next().GetMemRange();
  return link;
}

MutableBufferPair MakeReadDirRange(const FileId& directory) {
  Tuple prefix;
  prefix.Append(TupleElement(kReadDirPrefix)).Append(TupleElement(static_cast<const Version&>(directory)));
  return {MutableBuffer(Tuple(prefix, TupleElement::Min()).GetRange()),
          MutableBuffer(Tuple(prefix, TupleElement::Max()).GetRange())};
}

Tuple MakeReadDirKey(const FileId& directory, MemRange name) {
  Tuple key;
  key.Append(TupleElement(kReadDirPrefix))
      .Append(TupleElement(static_cast<const Version&>(directory)))
      .Append(TupleElement(name));
  return key;
}

}  // namespace DirEntryRecords
