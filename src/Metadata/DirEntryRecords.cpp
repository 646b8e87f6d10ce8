#include "Metadata/DirEntryRecords.h"

#include <string>

#include "Common/Tuple/TupleElement.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace DirEntryRecords {

namespace {

// The name tag padded to the size of a name hash: zero bytes after the tag
// for the first key, 0xFF bytes from byte 8 on for the last.
Tuple ChildKeyOfTag(const NodeKvHelper& helper, const FileId& directory, MemRange nameTag, char fill) {
  const uint64_t tagSize = nameTag.Size() < kNameTagSize ? nameTag.Size() : kNameTagSize;
  std::string name(kNameHashSize, fill);
  for (uint64_t i = 0; i < kNameTagSize; ++i) {
    name[i] = i < tagSize ? nameTag.Data()[i] : '\0';
  }
  return helper.MakeChildKey(directory, MemRange(name.data(), name.size()));
}

}  // namespace

MutableBufferPair BuildChildKey(const NodeKvHelper& helper, const FileId& directory, MemRange nameTag) {
  const Tuple first = ChildKeyOfTag(helper, directory, nameTag, 0);
  const Tuple last = ChildKeyOfTag(helper, directory, nameTag, static_cast<char>(0xFF));
  return {MutableBuffer(first.GetRange()), MutableBuffer(last.GetRange())};
}

bool IsNodeRecordKey(const ConstTuple& key) {
  if (!key.IsValid() || key.Size() <= 2) {
    return false;
  }
  const TupleElement kind = KvElementAt(key, 2);
  return kind.GetType() == TupleElementType::UInt8 && kind.GetUInt8() >= NodeKvHelper::kAttributeKind &&
         kind.GetUInt8() <= NodeKvHelper::kLinkRecordKind;
}

EntryIds ParseEntryIds(const NodeKvHelper& helper, const ConstTuple& value) {
  EntryIds ids;
  // One helper serves the kelsums of every format on the hub, which knows no
  // version of its own: the older formats keep one identifier, a Version in
  // element 1, where the newest keeps the pair.
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "DirEntryRecords::ParseEntryIds", "!value.IsValid()");
  if (value.Size() > 1) {
    const TupleElement single = KvElementAt(value, 1);
    if (single.GetType() == TupleElementType::Version) {
      ids.link = LinkId(single.GetVersion());
      ids.file = FileId(single.GetVersion());
      return ids;
    }
  }
  KvValueOutputs out;
  out.linkId = &ids.link;
  out.fileId = &ids.file;
  helper.Fwd().ParseValue(value, out);
  return ids;
}

uint8_t ParseEntryType(const NodeKvHelper& helper, const ConstTuple& value) {
  return static_cast<uint8_t>(helper.GetEntryType(value));
}

ParentLink ParseParentLinkKey(const NodeKvHelper& helper, const ConstTuple& key) {
  ParentLink link;
  helper.ParseChildKeyWithSuffix(key, &link.parent, nullptr, &link.nameTag);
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
