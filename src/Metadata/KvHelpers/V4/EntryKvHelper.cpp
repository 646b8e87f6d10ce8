/*
 * Writes and reads the two stored entry values as tuples whose fields are known only by position:
 * six for a directory entry, three for a parent link. MakeValue fixes the order and ParseValue
 * must follow it element by element. Parsing checks the tuple, its size and every element type
 * before it touches an output, so a value refused by a check leaves the caller's outputs as they
 * were. A null output pointer means that the field is not wanted.
 */
#include "Metadata/KvHelpers/V4/EntryKvHelper.h"

#include "Metadata/KvHelpers/KvParse.h"

namespace V4 {

namespace {

constexpr uint64_t kFwdValueSize = 6;
constexpr uint64_t kBwdValueSize = 3;
// Counted from 0, so this is the last of the six elements. SetShared writes by this index, which
// therefore has to follow any change to the order in MakeValue.
constexpr uint64_t kSharedIndex = 5;

// Stored bytes may carry either element type, and CopyBytes reads both through GetMemRange.
bool IsBytes(const TupleElement& element) {
  const TupleElementType type = element.GetType();
  return type == TupleElementType::MemRange || type == TupleElementType::String;
}

bool IsBytesOrEmpty(const TupleElement& element) {
  return IsBytes(element) || element.GetType() == TupleElementType::Empty;
}

// An Empty element and a zero-length one both give an empty buffer, so nothing from an earlier use
// of `out` survives.
void CopyBytes(const TupleElement& element, MutableBuffer* out) {
  if (out == nullptr) {
    return;
  }
  const MemRange bytes = element.GetType() == TupleElementType::Empty ? MemRange() : element.GetMemRange();
  *out = bytes.Size() == 0 ? MutableBuffer() : MutableBuffer(bytes);
}

// Zero-length bytes are stored as the Empty element, so an absent link target and an empty one
// read back the same.
TupleElement BytesOrEmpty(MemRange bytes) { return bytes.Size() != 0 ? TupleElement(bytes) : TupleElement::Empty(); }

}  // namespace

Tuple FwdKvHelper::MakeValue(const KvEntryFields& fields) const {
  // The order of the appends is the stored format. The identifier is taken from `fileId` alone,
  // and ParseValue hands it back as both identifiers.
  Tuple value;
  value.AppendCompact(TupleElement(fields.encryptedName))
      .AppendCompact(TupleElement(static_cast<const Version&>(fields.fileId)))
      .AppendCompact(TupleElement(static_cast<uint8_t>(fields.type)))
      .AppendCompact(BytesOrEmpty(fields.encryptedLinkTarget.value_or(MemRange())))
      .AppendCompact(BytesOrEmpty(fields.wrappedEntryKey))
      .AppendCompact(TupleElement(static_cast<uint8_t>(fields.shared ? 1 : 0)));
  return value;
}

void FwdKvHelper::ParseValue(const ConstTuple& value, const KvValueOutputs& out) const {
  static constexpr char kLabel[] = "V4::FwdKvHelper::ParseValue";
  ORVIK_KV_PARSE_CHECK(value.IsValid(), kLabel, "!value.IsValid()");
  // The size is settled first so that each of the six Next calls below has an element to read.
  ORVIK_KV_PARSE_CHECK(value.Size() == kFwdValueSize, kLabel, "value.ElementCount() != 6");
  KvElementReader reader(value);
  const TupleElement name = reader.Next();
  const TupleElement id = reader.Next();
  const TupleElement type = reader.Next();
  const TupleElement text = reader.Next();
  const TupleElement key = reader.Next();
  const TupleElement shared = reader.Next();
  ORVIK_KV_PARSE_CHECK(IsBytes(name), kLabel, "!IsBytes(name)");
  ORVIK_KV_PARSE_CHECK(id.GetType() == TupleElementType::Version, kLabel, "id.GetType() != Version");
  ORVIK_KV_PARSE_CHECK(type.GetType() == TupleElementType::UInt8, kLabel, "type.GetType() != UInt8");
  ORVIK_KV_PARSE_CHECK(IsBytesOrEmpty(text), kLabel, "!IsBytesOrEmpty(text)");
  ORVIK_KV_PARSE_CHECK(IsBytesOrEmpty(key), kLabel, "!IsBytesOrEmpty(key)");
  ORVIK_KV_PARSE_CHECK(shared.GetType() == TupleElementType::UInt8, kLabel, "shared.GetType() != UInt8");
  // Outputs are written only from here on, after the last check.
  CopyBytes(name, out.encryptedName);
  if (out.linkId != nullptr) {
    *out.linkId = LinkId(id.GetVersion());
  }
  if (out.fileId != nullptr) {
    *out.fileId = FileId(id.GetVersion());
  }
  if (out.type != nullptr) {
    *out.type = static_cast<FsEntry::Type>(type.GetUInt8());
  }
  CopyBytes(text, out.encryptedLinkTarget);
  CopyBytes(key, out.wrappedEntryKey);
  // This format has no such key; the buffer is cleared so that the caller does not take old
  // contents for one.
  if (out.wrappedFwdKey != nullptr) {
    *out.wrappedFwdKey = MutableBuffer();
  }
  if (out.wrappedBwdKey != nullptr) {
    *out.wrappedBwdKey = MutableBuffer();
  }
  // MakeValue stores 1 or 0, but any nonzero byte reads as shared.
  if (out.shared != nullptr) {
    *out.shared = shared.GetUInt8() != 0;
  }
}

void FwdKvHelper::SetShared(Tuple* value, bool shared) const {
  // Checks the whole value first, so that only a well-formed one is changed.
  IsShared(*value);
  // Only this element is replaced; the name, identifier, type, text and key keep their stored
  // form.
  value->SetCompact(kSharedIndex, TupleElement(static_cast<uint8_t>(shared ? 1 : 0)));
}

Tuple BwdKvHelper::MakeValue(const KvEntryFields& fields) const {
  Tuple value;
  // The key is appended as it is, not through BytesOrEmpty, because ParseValue below does not
  // accept an Empty element in its place.
  value.AppendCompact(TupleElement(fields.encryptedName))
      .AppendCompact(TupleElement(fields.wrappedEntryKey))
      .AppendCompact(TupleElement(static_cast<uint8_t>(fields.type)));
  return value;
}

void BwdKvHelper::ParseValue(const ConstTuple& value, const KvValueOutputs& out) const {
  static constexpr char kLabel[] = "V4::BwdKvHelper::ParseValue";
  ORVIK_KV_PARSE_CHECK(value.IsValid(), kLabel, "!value.IsValid()");
  ORVIK_KV_PARSE_CHECK(value.Size() == kBwdValueSize, kLabel, "value.ElementCount() != 3");
  KvElementReader reader(value);
  const TupleElement name = reader.Next();
  const TupleElement key = reader.Next();
  const TupleElement type = reader.Next();
  ORVIK_KV_PARSE_CHECK(IsBytes(name), kLabel, "!IsBytes(name)");
  ORVIK_KV_PARSE_CHECK(IsBytes(key), kLabel, "!IsBytes(key)");
  ORVIK_KV_PARSE_CHECK(type.GetType() == TupleElementType::UInt8, kLabel, "type.GetType() != UInt8");
  // Only these three fields exist here. Other outputs the caller set, such as `fileId` or
  // `shared`, keep their earlier values.
  CopyBytes(name, out.encryptedName);
  CopyBytes(key, out.wrappedEntryKey);
  if (out.type != nullptr) {
    *out.type = static_cast<FsEntry::Type>(type.GetUInt8());
  }
}

}  // namespace V4
