#include "Metadata/KvHelpers/StatsKvHelper.h"

#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "ConfigManager/BasicTypesKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"

namespace {

constexpr uint8_t kStatsPrefix = 4;
constexpr uint8_t kNodeStatsKind = 1;
constexpr uint8_t kCounterKind = 2;

// Begins with (4, 2).
bool HasCounterPrefix(const ConstTuple& key) {
  if (!key.IsValid() || key.Size() < 2) {
    return false;
  }
  KvElementReader reader(key);
  return KvNumberOf(reader.Next()) == kStatsPrefix && KvNumberOf(reader.Next()) == kCounterKind;
}

// Element 2 of a counter key (4, 2, counter, ...), or none for other keys.
std::optional<uint64_t> CounterOf(const ConstTuple& key) {
  if (!HasCounterPrefix(key) || key.Size() < 3) {
    return std::nullopt;
  }
  return KvNumberOf(KvElementAt(key, 2));
}

}  // namespace

StatsKvHelperBase::~StatsKvHelperBase() = default;

std::unique_ptr<StatsKvHelperBase> StatsKvHelperBase::Create(KelsumVersion version) {
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  if (version < KelsumVersion::V4) {
    return std::make_unique<StatsKvHelperV3>();
  }
  return std::make_unique<StatsKvHelper>(MakeKeyStackVersion(version));
}

StatsKvHelper::StatsKvHelper(KeyStackVersion keyStackVersion)
    : basicTypes_(std::make_unique<BasicTypesKvHelper>()), keyStackVersion_(keyStackVersion) {
  if (keyStackVersion_ < KeyStackV2) {
    ORVIK_THROW(AssertionFailedException("Provided KeyStackVersion: [" + std::to_string(keyStackVersion_) +
                                         "] must be >= KeyStackV2"));
  }
}

StatsKvHelper::~StatsKvHelper() = default;

Tuple StatsKvHelper::MakeCounterKey(Counter counter) {
  return BuildTuple(
      {TupleElement(kStatsPrefix), TupleElement(kCounterKind), TupleElement(static_cast<uint32_t>(counter))});
}

bool StatsKvHelper::IsCounterKey(const ConstTuple& key) { return HasCounterPrefix(key); }

bool StatsKvHelper::IsDataSizeKey(const ConstTuple& key) { return CounterOf(key) == 1u; }

bool StatsKvHelper::IsEntriesNumberKey(const ConstTuple& key) { return CounterOf(key) == 2u; }

bool StatsKvHelper::IsUsedStorageKey(const ConstTuple& key) { return CounterOf(key) == 3u; }

bool StatsKvHelper::IsExternalFilesCountKey(const ConstTuple& key) {
  return CounterOf(key) == 4u && key.Size() == 3;
}

bool StatsKvHelper::IsExternalFilesSizeKey(const ConstTuple& key) { return CounterOf(key) == 5u && key.Size() == 3; }

Tuple StatsKvHelper::CreateIOStatsKey(NodeId node, uint8_t kind, std::optional<unsigned char> subKind) const {
  const uint32_t nodeElement = keyStackVersion_ < KeyStackV3 ? (node & 0xFFFFu) : node;
  Tuple key;
  key.Append(TupleElement(kStatsPrefix))
      .Append(TupleElement(kNodeStatsKind))
      .Append(TupleElement(nodeElement))
      .Append(TupleElement(kind));
  if (subKind) {
    key.Append(TupleElement(static_cast<uint8_t>(*subKind)));
  }
  return key;
}

uint8_t StatsKvHelper::GetIOStatsKind(const ConstTuple& key) const {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "StatsKvHelper::GetIOStatsKind", "!key.IsValid()");
  return static_cast<uint8_t>(KvNumberOf(KvElementAt(key, 3)));
}

std::optional<unsigned char> StatsKvHelper::GetIOStatsSubKind(const ConstTuple& key) const {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "StatsKvHelper::GetIOStatsSubKind", "!key.IsValid()");
  if (key.Size() == 4) {
    return std::nullopt;
  }
  KvElementAt(key, 3);  // a key shorter than four elements is refused
  return static_cast<unsigned char>(KvNumberOf(KvElementAt(key, 4)));
}

Tuple StatsKvHelper::MakeValue(uint64_t value) const { return basicTypes_->EncodeUInt64(value); }

Tuple StatsKvHelper::CreateIOStatsValue(uint64_t value) const { return MakeValue(value); }
Tuple StatsKvHelper::CreateDataSizeValue(uint64_t value) const { return MakeValue(value); }
Tuple StatsKvHelper::CreateEntriesNumberValue(uint64_t value) const { return MakeValue(value); }
Tuple StatsKvHelper::CreateUsedStorageValue(uint64_t value) const { return MakeValue(value); }
Tuple StatsKvHelper::CreateExternalFilesCountValue(uint64_t value) const { return MakeValue(value); }
Tuple StatsKvHelper::CreateExternalFilesSizeValue(uint64_t value) const { return MakeValue(value); }
Tuple StatsKvHelper::CreateCounterValue(uint64_t value) const { return MakeValue(value); }

uint64_t StatsKvHelper::ParseStatValue(const ConstTuple& value) const {
  ORVIK_KV_PARSE_CHECK(value.IsValid(), "StatsKvHelper::ParseStatValue", "!value.IsValid()");
  return KvNumberOf(KvElementAt(value, 0));
}

uint64_t StatsKvHelper::ParseStatValueCopy(ConstTuple value) const { return ParseStatValue(value); }

Tuple StatsKvHelper::CreateAccessSizeByDateValue(uint64_t size) const { return MakeValue(size); }

uint64_t StatsKvHelper::GetAccessDate(const ConstTuple& key) const {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "StatsKvHelper::GetAccessDate", "!key.IsValid()");
  return KvNumberOf(KvElementAt(key, 2));
}

uint64_t StatsKvHelper::GetAccessSize(const ConstTuple& value) const { return ParseStatValue(value); }

StatsKvHelperV3::StatsKvHelperV3() : basicTypes_(std::make_unique<BasicTypesKvHelperV3>()) {}

StatsKvHelperV3::~StatsKvHelperV3() = default;

Tuple StatsKvHelperV3::CreateIOStatsKey(NodeId node, uint8_t kind, std::optional<unsigned char> subKind) const {
  if (subKind) {
    ORVIK_THROW(NotImplementedException());
  }
  Tuple key;
  key.Append(TupleElement(kStatsPrefix))
      .Append(TupleElement(kNodeStatsKind))
      .Append(TupleElement(kind))
      .Append(TupleElement(static_cast<uint32_t>(node)));
  return key;
}

uint8_t StatsKvHelperV3::GetIOStatsKind(const ConstTuple& key) const {
  ORVIK_KV_PARSE_CHECK(key.IsValid(), "StatsKvHelperV3::GetIOStatsKind", "!key.IsValid()");
  return static_cast<uint8_t>(KvNumberOf(KvElementAt(key, 2)));
}

std::optional<unsigned char> StatsKvHelperV3::GetIOStatsSubKind(const ConstTuple& /*key*/) const {
  return std::nullopt;
}

Tuple StatsKvHelperV3::CreateIOStatsValue(uint64_t value) const { return basicTypes_->EncodeUInt64(value); }
Tuple StatsKvHelperV3::CreateDataSizeValue(uint64_t value) const { return basicTypes_->EncodeUInt64(value); }
Tuple StatsKvHelperV3::CreateEntriesNumberValue(uint64_t value) const { return basicTypes_->EncodeUInt64(value); }
Tuple StatsKvHelperV3::CreateUsedStorageValue(uint64_t value) const { return basicTypes_->EncodeUInt64(value); }
Tuple StatsKvHelperV3::CreateExternalFilesCountValue(uint64_t value) const {
  return basicTypes_->EncodeUInt64(value);
}
Tuple StatsKvHelperV3::CreateExternalFilesSizeValue(uint64_t value) const {
  return basicTypes_->EncodeUInt64(value);
}
Tuple StatsKvHelperV3::CreateCounterValue(uint64_t value) const { return basicTypes_->EncodeUInt64(value); }

uint64_t StatsKvHelperV3::ParseStatValue(const ConstTuple& value) const { return basicTypes_->DecodeUInt64(value); }

uint64_t StatsKvHelperV3::ParseStatValueCopy(ConstTuple value) const { return ParseStatValue(value); }

Tuple StatsKvHelperV3::CreateAccessSizeByDateValue(uint64_t /*size*/) const {
  ORVIK_THROW(NotImplementedException());
}

uint64_t StatsKvHelperV3::GetAccessDate(const ConstTuple& /*key*/) const { ORVIK_THROW(NotImplementedException()); }

uint64_t StatsKvHelperV3::GetAccessSize(const ConstTuple& /*value*/) const {
  ORVIK_THROW(NotImplementedException());
}
