#include "Metadata/DirEntryRecords.h"

#include "Common/Tuple/TupleElement.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace DirEntryRecords {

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
