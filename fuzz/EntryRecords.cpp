// fuzz-links: MetadataKvHelpers
// Feeds outside bytes to the decoders of the records that place an entry in
// the tree: directory entries and the parent links derived from them, of the
// newest format and of formats 5 to 10, which arrive from other clients
// through the hub. The first byte picks the id layout and the length of the
// key; the key comes next, the value is the rest. A malformed record may only
// be refused with KeyValueParseException or the tuple iterator's
// std::out_of_range; nothing may crash or read outside the input. A value that
// decodes must encode to a value that decodes to the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

template <typename Read>
void Refusable(Read&& read) {
  try {
    read();
  } catch (const KeyValueParseException&) {
  } catch (const std::out_of_range&) {
  }
}

bool Same(const MutableBuffer& a, const MutableBuffer& b) { return a.Compare(b.GetRange()) == 0; }

// Every field a value holds, decoded.
struct Decoded {
  MutableBuffer name, entryKey, fwdKey, bwdKey, target;
  LinkId link;
  FileId file;
  FsEntry::Type type = FsEntry::Type::None;
  bool shared = false;

  KvValueOutputs Outputs() { return {&name, &link, &file, &type, &entryKey, &fwdKey, &bwdKey, &target, &shared}; }
  KvEntryFields Fields() const {
    KvEntryFields fields;
    fields.encryptedName = name.GetRange();
    fields.linkId = link;
    fields.fileId = file;
    fields.type = type;
    fields.wrappedEntryKey = entryKey.GetRange();
    if (fwdKey.Size() != 0) fields.wrappedFwdKey = fwdKey.GetRange();
    fields.wrappedBwdKey = bwdKey.GetRange();
    if (target.Size() != 0) fields.encryptedLinkTarget = target.GetRange();
    fields.shared = shared;
    return fields;
  }
};

void ReadFwdValue(const NodeKvHelper& helper, const ConstTuple& value) {
  Refusable([&] {
    Decoded first;
    helper.Fwd().ParseValue(value, first.Outputs());
    Check(helper.Fwd().GetFileId(value) == first.file);
    Check(helper.Fwd().IsShared(value) == first.shared);
    const Tuple encoded = helper.Fwd().MakeValue(first.Fields());
    Decoded again;
    helper.Fwd().ParseValue(encoded, again.Outputs());
    Check(Same(again.name, first.name) && Same(again.entryKey, first.entryKey) && Same(again.fwdKey, first.fwdKey) &&
          Same(again.bwdKey, first.bwdKey) && Same(again.target, first.target));
    Check(again.file == first.file && again.type == first.type && again.shared == first.shared);
    Tuple flipped(encoded);
    helper.Fwd().SetShared(&flipped, !first.shared);
    Check(helper.Fwd().IsShared(flipped) == !first.shared);
  });
}

void ReadBwdValue(const NodeKvHelper& helper, const ConstTuple& value) {
  Refusable([&] {
    Decoded first;
    helper.Bwd().ParseValue(value, first.Outputs());
    Decoded again;
    helper.Bwd().ParseValue(helper.Bwd().MakeValue(first.Fields()), again.Outputs());
    Check(Same(again.name, first.name) && again.file == first.file && again.type == first.type);
  });
}

void ReadKey(const NodeKvHelper& helper, const ConstTuple& key, const ConstTuple& value) {
  Refusable([&] {
    FileId directory;
    MutableBuffer hash;
    helper.ParseChildKey(key, &directory, &hash);
    Check(KvKeyIsKind40(key));
    Check(WidenIdTo12Bytes(hash.GetRange()).size() == 12);
  });
  Refusable([&] {
    FileId parent, entry;
    MutableBuffer tag;
    helper.ParseChildKeyWithSuffix(key, &parent, &entry, &tag);
    Check(KvKeyIsKind30(key));
  });
  Refusable([&] {
    const KeyValue link = helper.MakeParentLink(ConstKeyValue(key, value));
    if (!link.IsEmpty()) {
      Check(KvKeyIsKind30(link.key));
      ReadBwdValue(helper, link.value);
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  CurrentKeyStackVersion().store((data[0] & 1) != 0 ? KeyStackV3 : KeyStackV2);
  const size_t keySize = std::min<size_t>(data[0] >> 1, size - 1);
  // Exact-size copies, so any read past the input is caught.
  const std::vector<char> keyBytes(data + 1, data + 1 + keySize);
  const std::vector<char> valueBytes(data + 1 + keySize, data + size);
  const ConstTuple key(keyBytes.data(), keyBytes.size());
  const ConstTuple value(valueBytes.data(), valueBytes.size());

  static const std::unique_ptr<NodeKvHelper> newest = NodeKvHelper::Create(KelsumVersion::V11);
  static const std::unique_ptr<NodeKvHelper> v10 = NodeKvHelper::Create(KelsumVersion::V10);
  for (const NodeKvHelper* helper : {newest.get(), v10.get()}) {
    ReadFwdValue(*helper, value);
    ReadBwdValue(*helper, value);
    ReadKey(*helper, key, value);
  }
  return 0;
}
