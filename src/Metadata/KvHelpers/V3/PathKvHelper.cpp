#include "Metadata/KvHelpers/V3/PathKvHelper.h"

#include "Metadata/KvHelpers/KvParse.h"

namespace V3 {

namespace {

bool IsBytes(const TupleElement& element) {
  const TupleElementType type = element.GetType();
  return type == TupleElementType::MemRange || type == TupleElementType::String;
}

bool IsKind(const TupleElement& element, uint8_t kind) {
  return element.GetType() == TupleElementType::UInt8 && element.GetUInt8() == kind;
}

Tuple IdKey(uint8_t kind, const FileId& id) {
  Tuple key;
  key.AppendCompact(TupleElement(PathKvHelper::kPathKeyPrefix))
      .AppendCompact(TupleElement(kind))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)));
  return key;
}

// (3, kind, Version id) exactly, else KeyValueParseException.
FileId ParseIdKey(const ConstTuple& key, uint8_t kind, const char* label) {
  ORVIK_KV_PARSE_CHECK(key.IsValid() && key.Size() == 3, label, "key.ElementCount() != 3");
  KvElementReader reader(key);
  ORVIK_KV_PARSE_CHECK(IsKind(reader.Next(), PathKvHelper::kPathKeyPrefix), label, "key[0] != 3");
  ORVIK_KV_PARSE_CHECK(IsKind(reader.Next(), kind), label, "key[1] is not the record kind");
  const TupleElement id = reader.Next();
  ORVIK_KV_PARSE_CHECK(id.GetType() == TupleElementType::Version, label, "key[2].GetType() != Version");
  return FileId(id.GetVersion());
}

Tuple SharesTuple(const std::vector<boost::uuids::uuid>& shares) {
  Tuple list;
  for (const boost::uuids::uuid& share : shares) {
    list.AppendCompact(TupleElement(share));
  }
  return list;
}

std::vector<boost::uuids::uuid> ParseShares(const TupleElement& element, const char* label) {
  ORVIK_KV_PARSE_CHECK(element.GetType() == TupleElementType::Tuple, label, "shares.GetType() != Tuple");
  const ConstTuple list(element.GetMemRange());
  ORVIK_KV_PARSE_CHECK(list.IsValid(), label, "!shares.IsValid()");
  std::vector<boost::uuids::uuid> shares;
  for (KvElementReader reader(list); reader.HasMore();) {
    const TupleElement share = reader.Next();
    ORVIK_KV_PARSE_CHECK(share.GetType() == TupleElementType::Uuid, label, "share.GetType() != Uuid");
    shares.push_back(share.GetUuid());
  }
  return shares;
}

void CheckBwdShape(const ConstTuple& value, const char* label) {
  ORVIK_KV_PARSE_CHECK(value.IsValid() && value.Size() == 5, label, "value.ElementCount() != 5");
}

}  // namespace

MutableBufferPair PathKvHelper::GetKeyRange() { return KvPrefixRange(BuildTuple({TupleElement(kPathKeyPrefix)})); }

bool PathKvHelper::IsPathKey(const ConstTuple& key) {
  return key.IsValid() && key.Size() >= 1 && IsKind(key.Get(0), kPathKeyPrefix);
}

uint8_t PathKvHelper::GetPathKeyType(const ConstTuple& key) {
  if (!key.IsValid() || key.Size() < 2 || !IsKind(key.Get(0), kPathKeyPrefix)) {
    return 0;
  }
  const TupleElement kind = key.Get(1);
  return kind.GetType() == TupleElementType::UInt8 ? kind.GetUInt8() : 0;
}

Tuple PathKvHelper::MakeFwdKey(const FileId& parent, MemRange nameToken) {
  Tuple key = IdKey(kFwdKind, parent);
  key.AppendCompact(TupleElement(nameToken));
  return key;
}

Tuple PathKvHelper::MakeIdKeyTuple(const FileId& id) { return IdKey(kBwdKind, id); }

Tuple PathKvHelper::MakeLinkKey(const FileId& id) { return IdKey(kLinkKind, id); }

MutableBufferPair PathKvHelper::MakeChildRange(const FileId& directory) {
  return KvPrefixRange(IdKey(kFwdKind, directory));
}

Tuple PathKvHelper::MakeFwdValue(const PathFwdFields& fields) {
  Tuple value;
  value.AppendCompact(TupleElement(fields.iv))
      .AppendCompact(TupleElement(MemRange(fields.sealedName.data(), fields.sealedName.size())))
      .AppendCompact(TupleElement(static_cast<const Version&>(fields.id)))
      .AppendCompact(TupleElement(static_cast<uint8_t>(fields.type)));
  return value;
}

Tuple PathKvHelper::MakeBwdValue(const PathBwdFields& fields) {
  Tuple value;
  value.AppendCompact(TupleElement(static_cast<const Version&>(fields.parent)))
      .AppendCompact(TupleElement(fields.iv))
      .AppendCompact(TupleElement(MemRange(fields.sealedName.data(), fields.sealedName.size())))
      .AppendCompact(TupleElement(MemRange(fields.sealedKey.data(), fields.sealedKey.size())))
      .AppendCompact(TupleElement(SharesTuple(fields.shares)));
  return value;
}

Tuple PathKvHelper::MakeLinkValue(const std::string& iv, const std::string& sealedTarget) {
  Tuple value;
  value.AppendCompact(TupleElement(iv))
      .AppendCompact(TupleElement(MemRange(sealedTarget.data(), sealedTarget.size())));
  return value;
}

void PathKvHelper::ParseFwdKey(const ConstTuple& key, FileId* parent, std::string* nameToken) {
  static constexpr char kLabel[] = "V3::PathKvHelper::ParseFwdKey";
  ORVIK_KV_PARSE_CHECK(key.IsValid() && key.Size() == 4, kLabel, "key.ElementCount() != 4");
  KvElementReader reader(key);
  ORVIK_KV_PARSE_CHECK(IsKind(reader.Next(), kPathKeyPrefix), kLabel, "key[0] != 3");
  ORVIK_KV_PARSE_CHECK(IsKind(reader.Next(), kFwdKind), kLabel, "key[1] != 1");
  const TupleElement id = reader.Next();
  const TupleElement token = reader.Next();
  ORVIK_KV_PARSE_CHECK(id.GetType() == TupleElementType::Version, kLabel, "key[2].GetType() != Version");
  ORVIK_KV_PARSE_CHECK(IsBytes(token), kLabel, "!IsBytes(key[3])");
  if (parent != nullptr) {
    *parent = FileId(id.GetVersion());
  }
  if (nameToken != nullptr) {
    *nameToken = KvTextOf(token);
  }
}

PathFwdFields PathKvHelper::ParseFwdValue(const ConstTuple& value) {
  static constexpr char kLabel[] = "V3::PathKvHelper::ParseFwdValue";
  ORVIK_KV_PARSE_CHECK(value.IsValid() && value.Size() == 4, kLabel, "value.ElementCount() != 4");
  KvElementReader reader(value);
  const TupleElement iv = reader.Next();
  const TupleElement name = reader.Next();
  const TupleElement id = reader.Next();
  const TupleElement type = reader.Next();
  ORVIK_KV_PARSE_CHECK(IsBytes(iv) && IsBytes(name), kLabel, "!IsBytes(iv) || !IsBytes(name)");
  ORVIK_KV_PARSE_CHECK(id.GetType() == TupleElementType::Version, kLabel, "id.GetType() != Version");
  ORVIK_KV_PARSE_CHECK(type.GetType() == TupleElementType::UInt8, kLabel, "type.GetType() != UInt8");
  return {KvTextOf(iv), KvTextOf(name), FileId(id.GetVersion()), static_cast<FsEntry::Type>(type.GetUInt8())};
}

FileId PathKvHelper::ParseBwdKey(const ConstTuple& key) {
  return ParseIdKey(key, kBwdKind, "V3::PathKvHelper::ParseBwdKey");
}

PathBwdFields PathKvHelper::ParseBwdValue(const ConstTuple& value, bool withShares) {
  static constexpr char kLabel[] = "V3::PathKvHelper::ParseBwdValue";
  CheckBwdShape(value, kLabel);
  KvElementReader reader(value);
  const TupleElement parent = reader.Next();
  const TupleElement iv = reader.Next();
  const TupleElement name = reader.Next();
  const TupleElement key = reader.Next();
  ORVIK_KV_PARSE_CHECK(parent.GetType() == TupleElementType::Version, kLabel, "parent.GetType() != Version");
  ORVIK_KV_PARSE_CHECK(IsBytes(iv) && IsBytes(name), kLabel, "!IsBytes(iv) || !IsBytes(name)");
  ORVIK_KV_PARSE_CHECK(IsBytes(key) || key.GetType() == TupleElementType::Empty, kLabel, "!IsBytesOrEmpty(key)");
  PathBwdFields fields{FileId(parent.GetVersion()), KvTextOf(iv), KvTextOf(name), KvTextOf(key), {}};
  if (withShares) {
    fields.shares = ParseShares(reader.Next(), kLabel);
  }
  return fields;
}

FileId PathKvHelper::GetBwdParentId(const ConstTuple& value) {
  static constexpr char kLabel[] = "V3::PathKvHelper::GetBwdParentId";
  CheckBwdShape(value, kLabel);
  const TupleElement parent = value.Get(0);
  ORVIK_KV_PARSE_CHECK(parent.GetType() == TupleElementType::Version, kLabel, "parent.GetType() != Version");
  return FileId(parent.GetVersion());
}

std::vector<boost::uuids::uuid> PathKvHelper::BwdGetSharedTo(const ConstTuple& value) {
  static constexpr char kLabel[] = "V3::PathKvHelper::BwdGetSharedTo";
  CheckBwdShape(value, kLabel);
  return ParseShares(value.Get(4), kLabel);
}

Tuple PathKvHelper::BwdSetSharedTo(const ConstTuple& value, const std::vector<boost::uuids::uuid>& shares) {
  CheckBwdShape(value, "V3::PathKvHelper::BwdSetSharedTo");
  Tuple updated;
  KvElementReader reader(value);
  for (int i = 0; i < 4; ++i) {
    updated.AppendCompact(reader.Next());
  }
  updated.AppendCompact(TupleElement(SharesTuple(shares)));
  return updated;
}

FileId PathKvHelper::ParseLinkKey(const ConstTuple& key) {
  return ParseIdKey(key, kLinkKind, "V3::PathKvHelper::ParseLinkKey");
}

void PathKvHelper::ParseLinkValue(const ConstTuple& value, std::string* iv, std::string* sealedTarget) {
  static constexpr char kLabel[] = "V3::PathKvHelper::ParseLinkValue";
  ORVIK_KV_PARSE_CHECK(value.IsValid() && value.Size() == 2, kLabel, "value.ElementCount() != 2");
  const TupleElement ivElement = value.Get(0);
  const TupleElement target = value.Get(1);
  ORVIK_KV_PARSE_CHECK(IsBytes(ivElement) && IsBytes(target), kLabel, "!IsBytes(iv) || !IsBytes(target)");
  if (iv != nullptr) {
    *iv = KvTextOf(ivElement);
  }
  if (sealedTarget != nullptr) {
    *sealedTarget = KvTextOf(target);
  }
}

}  // namespace V3
