#include "Metadata/KvHelpers/EntryKvHelper.h"

#include "Metadata/KvHelpers/KvParse.h"

namespace {

constexpr uint64_t kFwdValueSize = 8;
constexpr uint64_t kBwdValueSize = 6;

void AppendIds(Tuple& value, bool paired, const LinkId& link, const FileId& file) {
  if (!paired) {
    value.AppendCompact(TupleElement(static_cast<const Version&>(file)));
    return;
  }
  Tuple ids;
  ids.AppendCompact(TupleElement(static_cast<const Version&>(link)))
      .AppendCompact(TupleElement(static_cast<const Version&>(file)));
  value.AppendCompact(TupleElement(static_cast<const ConstTuple&>(ids)));
}

void AppendOptional(Tuple& value, const std::optional<MemRange>& bytes) {
  value.AppendCompact(bytes ? TupleElement(*bytes) : TupleElement::Empty());
}

// The fields both values share, in their order: name, ids, type and the
// three wrapped keys.
Tuple MakeCommonValue(const KvEntryFields& fields, bool paired) {
  Tuple value;
  value.AppendCompact(TupleElement(fields.encryptedName));
  AppendIds(value, paired, fields.linkId, fields.fileId);
  value.AppendCompact(TupleElement(static_cast<uint8_t>(fields.type)))
      .AppendCompact(TupleElement(fields.wrappedEntryKey));
  AppendOptional(value, fields.wrappedFwdKey);
  value.AppendCompact(TupleElement(fields.wrappedBwdKey));
  return value;
}

void CopyBytes(const TupleElement& element, MutableBuffer* out) {
  if (out == nullptr) {
    return;
  }
  const MemRange bytes = element.GetType() == TupleElementType::Empty ? MemRange() : element.GetMemRange();
  *out = bytes.Size() == 0 ? MutableBuffer() : MutableBuffer(bytes);
}

bool IsBytes(const TupleElement& element) {
  const TupleElementType type = element.GetType();
  return type == TupleElementType::MemRange || type == TupleElementType::String;
}

bool IsBytesOrEmpty(const TupleElement& element) {
  return IsBytes(element) || element.GetType() == TupleElementType::Empty;
}

// Checks and reads the shared fields of a value already known to be a tuple
// with at least `size` elements.
void ParseCommonValue(const ConstTuple& value, bool paired, const KvValueOutputs& out, const char* label) {
  KvElementReader reader(value);
  const TupleElement name = reader.Next();
  const TupleElement ids = reader.Next();
  const TupleElement type = reader.Next();
  const TupleElement entryKey = reader.Next();
  const TupleElement fwdKey = reader.Next();
  const TupleElement bwdKey = reader.Next();
  ORVIK_KV_PARSE_CHECK(IsBytes(name), label, "!IsBytes(name)");
  ORVIK_KV_PARSE_CHECK(type.GetType() == TupleElementType::UInt8, label, "type.GetType() != UInt8");
  ORVIK_KV_PARSE_CHECK(IsBytes(entryKey), label, "!IsBytes(entryKey)");
  ORVIK_KV_PARSE_CHECK(IsBytesOrEmpty(fwdKey), label, "!IsBytesOrEmpty(fwdKey)");
  ORVIK_KV_PARSE_CHECK(IsBytes(bwdKey), label, "!IsBytes(bwdKey)");
  Version link;
  Version file;
  if (paired) {
    ORVIK_KV_PARSE_CHECK(ids.GetType() == TupleElementType::Tuple, label, "ids.GetType() != Tuple");
    const ConstTuple pair(ids.GetMemRange());
    ORVIK_KV_PARSE_CHECK(pair.Size() == 2, label, "ids.ElementCount() != 2");
    KvElementReader idReader(pair);
    const TupleElement first = idReader.Next();
    const TupleElement second = idReader.Next();
    ORVIK_KV_PARSE_CHECK(
        first.GetType() == TupleElementType::Version && second.GetType() == TupleElementType::Version, label,
        "ids are not Versions");
    link = first.GetVersion();
    file = second.GetVersion();
  } else {
    ORVIK_KV_PARSE_CHECK(ids.GetType() == TupleElementType::Version, label, "ids.GetType() != Version");
    link = file = ids.GetVersion();
  }
  CopyBytes(name, out.encryptedName);
  if (out.linkId != nullptr) {
    *out.linkId = LinkId(link);
  }
  if (out.fileId != nullptr) {
    *out.fileId = FileId(file);
  }
  if (out.type != nullptr) {
    *out.type = static_cast<FsEntry::Type>(type.GetUInt8());
  }
  CopyBytes(entryKey, out.wrappedEntryKey);
  CopyBytes(fwdKey, out.wrappedFwdKey);
  CopyBytes(bwdKey, out.wrappedBwdKey);
}

}  // namespace

Tuple FwdKvHelper::MakeValue(const KvEntryFields& fields) const {
  Tuple value = MakeCommonValue(fields, PairedIds());
  AppendOptional(value, fields.encryptedLinkTarget);
  value.AppendCompact(TupleElement(static_cast<uint8_t>(fields.shared ? 1 : 0)));
  return value;
}

void FwdKvHelper::ParseValue(const ConstTuple& value, const KvValueOutputs& out) const {
  static constexpr char kLabel[] = "FwdKvHelper::ParseValue";
  ORVIK_KV_PARSE_CHECK(value.IsValid(), kLabel, "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() == kFwdValueSize, kLabel, "value.ElementCount() != 8");
  const TupleElement target = KvElementAt(value, 6);
  const TupleElement shared = KvElementAt(value, 7);
  ORVIK_KV_PARSE_CHECK(IsBytesOrEmpty(target), kLabel, "!IsBytesOrEmpty(linkTarget)");
  ORVIK_KV_PARSE_CHECK(shared.GetType() == TupleElementType::UInt8, kLabel, "shared.GetType() != UInt8");
  ParseCommonValue(value, PairedIds(), out, kLabel);
  CopyBytes(target, out.encryptedLinkTarget);
  if (out.shared != nullptr) {
    *out.shared = shared.GetUInt8() != 0;
  }
}

Tuple BwdKvHelper::MakeValue(const KvEntryFields& fields) const { return MakeCommonValue(fields, PairedIds()); }

void BwdKvHelper::ParseValue(const ConstTuple& value, const KvValueOutputs& out) const {
  static constexpr char kLabel[] = "BwdKvHelper::ParseValue";
  ORVIK_KV_PARSE_CHECK(value.IsValid(), kLabel, "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() == kBwdValueSize, kLabel, "value.ElementCount() != 6");
  ParseCommonValue(value, PairedIds(), out, kLabel);
}
