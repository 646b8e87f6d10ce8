// fuzz-links: MetadataKvHelpers
// Feeds outside bytes to the decoders of directory-entry and parent-link
// records (values of the newest format, of formats 5 to 10 and of format 4,
// their keys, and the parent link derived from a directory entry), which
// arrive from other clients through the hub. The first byte picks the id
// layout (bit 0) and the format (bit 2 format 4, else bit 1 the newest or
// formats 5 to 10); the rest is the record, read as key and as value. A
// malformed record may only be refused with KeyValueParseException or the
// tuple iterator's std::out_of_range; nothing may crash or read outside the
// input. What decodes must encode to a record that decodes the same.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "DecodedEntryValue.h"
#include "FuzzCheck.h"

namespace {

template <typename Read>
void Refusable(Read&& read) {
  try {
    read();
  } catch (const KeyValueParseException&) {
  } catch (const std::out_of_range&) {
  }
}

std::string Text(const MutableBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(buffer.Data(), buffer.Size());
}

struct Fields : EntryRecordsTest::DecodedEntryValue {
  // What encoding these fields writes; an empty wrapped forward key or link
  // target is written as none.
  KvEntryFields Encodable() const {
    KvEntryFields fields;
    fields.encryptedName = name.GetRange();
    fields.linkId = link;
    fields.fileId = file;
    fields.type = type;
    fields.wrappedEntryKey = entryKey.GetRange();
    if (fwdKey.Size() != 0) {
      fields.wrappedFwdKey = fwdKey.GetRange();
    }
    fields.wrappedBwdKey = bwdKey.GetRange();
    if (target.Size() != 0) {
      fields.encryptedLinkTarget = target.GetRange();
    }
    fields.shared = shared;
    return fields;
  }
  bool SameAs(const Fields& other, bool withTail) const {
    return Text(name) == Text(other.name) && link == other.link && file == other.file && type == other.type &&
           Text(entryKey) == Text(other.entryKey) && Text(fwdKey) == Text(other.fwdKey) &&
           Text(bwdKey) == Text(other.bwdKey) &&
           (!withTail || (Text(target) == Text(other.target) && shared == other.shared));
  }
};

void ReadValues(const NodeKvHelper& helper, const ConstTuple& record) {
  Refusable([&] {
    Fields first;
    helper.Fwd().ParseValue(record, first.Outputs());
    const Tuple again = helper.Fwd().MakeValue(first.Encodable());
    Fields second;
    helper.Fwd().ParseValue(again, second.Outputs());
    Check(first.SameAs(second, true));
    Check(helper.Fwd().GetFileId(record) == first.file);
    Check(helper.GetEntryType(record) == first.type);
    Tuple flipped(record);
    helper.Fwd().SetShared(&flipped, !first.shared);
    Check(helper.Fwd().IsShared(flipped) == !first.shared);
  });
  Refusable([&] {
    Fields first;
    helper.Bwd().ParseValue(record, first.Outputs());
    Fields second;
    helper.Bwd().ParseValue(helper.Bwd().MakeValue(first.Encodable()), second.Outputs());
    Check(first.SameAs(second, false));
    Check(helper.Bwd().GetType(record) == first.type);
  });
}

void ReadKeys(const NodeKvHelper& helper, const ConstTuple& record, const ConstTuple& goodValue) {
  Refusable([&] {
    FileId directory;
    MutableBuffer hash;
    helper.ParseChildKey(record, &directory, &hash);
    Check(ConstTuple::Compare(helper.MakeChildKey(directory, hash.GetRange()), record, true) == 0 ||
          !KvKeyIsKind40(record));
  });
  Refusable([&] {
    FileId parent, entry;
    MutableBuffer tag;
    helper.ParseChildKeyWithSuffix(record, &parent, &entry, &tag);
    Check(WidenIdTo12Bytes(tag.GetRange()).size() == 12);
  });
  Refusable([&] {
    const KeyValue link = helper.MakeParentLink(ConstKeyValue(record, goodValue));
    Check(link.IsEmpty() || KvKeyIsKind30(link.key));
  });
  Refusable([&] {
    const Tuple key = helper.MakeChildKey(FileId(3, 1), MemRange("0123456789abcdefghij", 20));
    const KeyValue link = helper.MakeParentLink(ConstKeyValue(key, record));
    Check(KvKeyIsKind30(link.key));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  CurrentKeyStackVersion().store((data[0] & 1) != 0 ? KeyStackV3 : KeyStackV2);
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data + 1, data + size);
  const ConstTuple record(bytes.data(), bytes.size());

  static const auto newest = NodeKvHelper::Create(KelsumVersion::V11);
  static const auto v10 = NodeKvHelper::Create(KelsumVersion::V10);
  static const auto v4 = NodeKvHelper::Create(KelsumVersion::V4);
  const NodeKvHelper& helper = (data[0] & 4) != 0 ? *v4 : (data[0] & 2) != 0 ? *newest : *v10;

  KvEntryFields good;
  good.linkId = LinkId(FileId(4, 1));
  good.fileId = FileId(5, 1);
  good.type = FsEntry::Type::File;
  const Tuple goodValue = helper.Fwd().MakeValue(good);

  ReadValues(helper, record);
  ReadKeys(helper, record, goodValue);
  return 0;
}
