// fuzz-links: MetadataKvHelpers
// Feeds outside bytes to the decoders of the file system's metadata records
// (node-metadata values of every format, base pointers, attribute keys and
// values of both layouts, file-metadata and index keys, statistics, and the
// file-metadata and root-pointer records below V4), which
// arrive from other clients through the hub. The first byte picks the id
// layout; the rest is the record. A malformed record may only be refused
// with KeyValueParseException, the tuple iterator's std::out_of_range or, for
// an unknown base-pointer type, UnsupportedLayoutFeatureException; nothing
// may crash or read outside the input. What decodes must encode to a record
// that decodes the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "Metadata/KvHelpers/AttributeKvHelper.h"
#include "Metadata/KvHelpers/BasePointerKvHelper.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"
#include "Metadata/KvHelpers/V10/BasePointerHelper.h"
#include "Metadata/KvHelpers/V3/AttributeKvHelper.h"
#include "Metadata/KvHelpers/V3/LayoutKvHelper.h"
#include "FuzzCheck.h"

namespace {

// Runs one decoder and takes the three listed exceptions as a proper refusal; an exception of
// another type goes on to the caller. A refusal ends only the lambda it came from, so each reading
// that should run whatever the others do needs a call of its own.
template <typename Read>
void Refusable(Read&& read) {
  try {
    read();
  } catch (const KeyValueParseException&) {
  } catch (const UnsupportedLayoutFeatureException&) {
  } catch (const std::out_of_range&) {
  }
}

// `tiering`: whether the format keeps tiering data.
void ReadMetaValue(const NodeKvHelper::MetaBase& meta, const ConstTuple& key, const ConstTuple& value,
                   bool tiering = true) {
  Refusable([&] {
    // The record is decoded by the format's own helper but goes round through the free tuple
    // functions, so the same encoding is held against what each format's helper decodes.
    const FileMetadata metadata = meta.ParseFileMetadata(value);
    Check(ParseFileMetadataTuple(MakeFileMetadataTuple(metadata)) == metadata);
    // A format without tiering must leave the field at its default, not fill it from stray bytes.
    Check(tiering || metadata.tiering == TieringData{});
  });
  Refusable([&] {
    const ExternalFileMetadata external = meta.ParseExternalMetadata(value);
    // The kind can be read without the full parse, and the two readings must agree.
    Check(meta.GetExternalMetadataKind(value) == external.kind);
  });
  // The results of these three are dropped: what counts is that each returns or refuses. The last
  // is the only one here that uses the key.
  Refusable([&] { meta.GetBasePointer(value); });
  Refusable([&] { meta.ParseLayoutInfo(value); });
  Refusable([&] { meta.CreateExternalFileIndex(ConstKeyValue(key, value)); });
  Refusable([&] {
    // The setter works in place on a copy of an arbitrary record, which it may refuse. If it
    // accepts, the four numbers must read back: 1, 2, 3, 4 where tiering is kept, and 1, 2, 3, 0
    // where it is not.
    Tuple copy(value);
    meta.SetFileMetadata(&copy, FileMetadata{1, 2, 3, TieringData{4}});
    Check(meta.ParseFileMetadata(copy) == (FileMetadata{1, 2, 3, TieringData{tiering ? 4u : 0u}}));
  });
}

void ReadBasePointer(const ConstTuple& key, const ConstTuple& value) {
  const BasePointerKvHelper helper;
  Refusable([&] {
    const ObjectLayout::BasePointer pointer = helper.ParseValue(value);
    Check(helper.ParseValue(helper.MakeValue(pointer)) == pointer);
  });
  Refusable([&] { helper.CreateExternalFileIndex(ConstKeyValue(key, value)); });
  // The element is fetched outside Refusable, where an exception would not be caught, so the
  // record must first be a valid tuple with at least one element.
  if (value.IsValid() && value.Size() > 0) {
    const TupleElement element = value.Get(0);
    Refusable([&] {
      // These two run ahead of the pointer parse in one lambda, so an element they refuse does not
      // reach the round trip.
      V10::ReadExternalKind(element);
      V10::ReadExternalValue(element);
      const ObjectLayout::BasePointer pointer = V10::BasePointerHelper::ParseBasePointer(element);
      // Make may give no tuple for a pointer; an empty element then stands for it and must parse
      // back to that same pointer.
      const std::optional<Tuple> again = V10::BasePointerHelper::Make(pointer, 1);
      Tuple holder;
      // The parser takes an element, not a tuple, so the encoding is wrapped as the first element
      // of a holder, the place it was read from above.
      holder.AppendCompact(again ? TupleElement(*again) : TupleElement::Empty());
      Check(V10::BasePointerHelper::ParseBasePointer(holder.Get(0)) == pointer);
    });
  }
}

void ReadAttribute(const AttributeKvHelperBase& helper, const ConstTuple& key, const ConstTuple& value) {
  Refusable([&] {
    FsEntryAttribute attribute;
    helper.ParseAttributeKey(key, attribute);
    // A fresh attribute, so that a field the second parse leaves unset shows up as a difference.
    FsEntryAttribute again;
    helper.ParseAttributeKey(helper.MakeAttributeKey(attribute), again);
    Check(again == attribute);
  });
  Refusable([&] {
    FsEntryAttribute attribute;
    MemRange data;
    helper.ParseAttributeKeyValue(key, value, attribute, data);
  });
  Refusable([&] {
    FsEntryAttributeValue typed;
    helper.ParseAttributeValue(value, typed);
    // Of the alternatives, only the inline one is checked here: neither its header nor its data
    // may claim more bytes than the whole value has.
    if (const auto* encrypted = std::get_if<FsEntryAttributeInline>(&typed)) {
      Check(encrypted->header.Size() <= value.DataSize() && encrypted->data.Size() <= value.DataSize());
    }
  });
  // Called outside Refusable: the test must answer for arbitrary bytes without throwing.
  helper.IsAttributeKey(key);
}

void ReadKeys(const FileMetadataKvHelperBase& helper, const StatsKvHelper& stats, const ConstTuple& key) {
  const bool metadata = helper.IsMetadataKey(key);
  // On two bools, != means exactly one is true: a metadata key is either global or local, not both
  // and not neither. Other keys are not held to this.
  Check(!metadata || helper.IsGlobalMetadataKey(key) != helper.IsLocalMetadataKey(key));
  Refusable([&] { helper.GetNodeId(key); });
  Refusable([&] {
    const KeyValue index = helper.CreateLocalMetadataIndex(ConstKeyValue(key, ConstTuple()));
    // An empty index is an accepted answer for a key that gets none; one that is made must lead
    // back to a local metadata key.
    if (!index.IsEmpty()) {
      Check(helper.IsLocalMetadataKey(helper.LocalMetadataKeyFromIndex(index.key)));
    }
  });
  // Here the outside bytes themselves are taken for the index key, not one built by the helper.
  Refusable([&] { helper.LocalMetadataKeyFromIndex(key); });
  StatsKvHelper::IsCounterKey(key);
  StatsKvHelper::IsExternalFilesSizeKey(key);
  Refusable([&] { stats.GetIOStatsKind(key); });
  Refusable([&] { stats.GetIOStatsSubKind(key); });
  Refusable([&] { stats.GetAccessDate(key); });
  Refusable([&] { stats.ParseStatValue(key); });
}

void ReadV3Records(const ConstTuple& key, const ConstTuple& value) {
  static const auto files = FileMetadataKvHelper::Create(KelsumVersion::V3);
  static const ObjectLayout::V3::LayoutKvHelper layouts;
  static const StatsKvHelperV3 stats;
  Refusable([&] { stats.GetIOStatsKind(key); });
  // This format has no sub-kind for any key, and says so without throwing.
  Check(!stats.GetIOStatsSubKind(key).has_value());
  // The format's numbers are their eight bytes; any eight bytes are one.
  if (value.DataSize() == sizeof(uint64_t)) {
    // Not wrapped in Refusable, because at this length a refusal is itself an error; the 24-byte
    // case below is the same.
    const uint64_t number = stats.ParseStatValue(value);
    Check(stats.ParseStatValue(stats.CreateIOStatsValue(number)) == number);
  }
  // Other clients of the format store the bare 24 bytes: any 24 bytes are
  // one record.
  if (value.DataSize() == 24) {
    const FileMetadata metadata = files->ParseFileMetadata(value);
    Check(files->ParseFileMetadata(files->MakeFileMetadataValue(metadata)) == metadata);
  }
  // The same round trip for a value of any length, where a refusal is allowed.
  Refusable([&] {
    const FileMetadata metadata = files->ParseFileMetadata(value);
    Check(files->ParseFileMetadata(files->MakeFileMetadataValue(metadata)) == metadata);
  });
  // Weaker than the check in ReadKeys: a key may be neither, but not both.
  Check(!(files->IsGlobalMetadataKey(key) && files->IsLocalMetadataKey(key)));
  Refusable([&] { files->GetNodeId(key); });
  Refusable([&] {
    // No pointer is an accepted answer; only one that was read has to survive being written again.
    if (const std::optional<ObjectLayout::Pointer> pointer = layouts.ParseRootPointer(value)) {
      Check(layouts.ParseRootPointer(layouts.MakeRootPointerValue(*pointer)) == pointer);
    }
  });
  Refusable([&] {
    MetaLayoutInfo info;
    layouts.FoldLayoutInfo(key, value, info);
  });
  // The file id is asked for only when the key passes as an active layout key, and even then it
  // may be refused.
  if (layouts.IsActiveLayoutKey(key)) {
    Refusable([&] { layouts.GetFileId(key); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is read below and the copy starts behind it, so one byte is the least that
  // works; exactly one gives an empty record.
  if (size == 0) {
    return 0;
  }
  // Only the lowest bit counts: 0 and 2 give KeyStackV2, 1 and 3 give KeyStackV3. It is stored
  // anew for each input, before any key is made or read, so the choice of the previous input does
  // not carry over.
  CurrentKeyStackVersion().store((data[0] & 1) != 0 ? KeyStackV3 : KeyStackV2);
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data + 1, data + size);
  const ConstTuple record(bytes.data(), bytes.size());

  // The static helpers are built once, on the first input that gets here, and serve all later
  // ones, whichever layout those pick.
  static const MetaKvHelper newestMeta;
  static const V10::MetaKvHelper v10Meta;
  static const V8::MetaKvHelper v8Meta;
  static const V6::MetaKvHelper v6Meta;
  static const auto newestAttributes = AttributeKvHelperBase::Create(KelsumVersion::V11);
  static const V3::AttributeKvHelper v3Attributes;
  static const auto fileMetadata = FileMetadataKvHelper::Create(KelsumVersion::V11);
  static const StatsKvHelper stats(KeyStackV3);
  // Made for each input after the layout is set, unlike the static helpers. It gives the value
  // readers a well-formed key, so that outside bytes in the value are not turned away because of
  // the key.
  const Tuple metadataKey = fileMetadata->MakeMetadataKey(FileId(1, 1));
  const BasePointerKvHelper basePointers;
  const Tuple basePointerKey = basePointers.MakeKey(FileId(1, 1));

  ReadMetaValue(newestMeta, metadataKey, record);
  ReadMetaValue(v10Meta, metadataKey, record);
  // Once more with the outside bytes as the key too, which matters to the external file index.
  ReadMetaValue(v10Meta, record, record);
  ReadMetaValue(v8Meta, metadataKey, record);
  // V6 is the one format here read as keeping no tiering data.
  ReadMetaValue(v6Meta, metadataKey, record, false);
  ReadBasePointer(basePointerKey, record);
  ReadBasePointer(record, record);
  ReadAttribute(*newestAttributes, record, record);
  ReadAttribute(v3Attributes, record, record);
  ReadKeys(*fileMetadata, stats, record);
  ReadV3Records(record, record);
  return 0;
}
