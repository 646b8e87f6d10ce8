#include "ConfigManager/FileSystemConfig.h"

#include <sstream>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/BasicTypesKvHelper.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"

namespace {

constexpr uint8_t kLegacyConfigMarker = 1;

std::string ValueText(const std::string& text) { return text; }
std::string ValueText(uint64_t number) { return std::to_string(number); }

Tuple Encode(const BasicTypesKvHelperBase& codec, const std::string& text) { return codec.EncodeString(text); }
Tuple Encode(const BasicTypesKvHelperBase& codec, uint64_t number) { return codec.EncodeUInt64(number); }

void Decode(const BasicTypesKvHelperBase& codec, const ConstTuple& stored, std::string* text) {
  *text = codec.DecodeString(stored);
}
void Decode(const BasicTypesKvHelperBase& codec, const ConstTuple& stored, uint64_t* number) {
  *number = codec.DecodeUInt64(stored);
}

}  // namespace

Tuple MakeLegacyConfigKey(const boost::uuids::uuid& kelsumUuid, const std::string& name) {
  Tuple key;
  const TupleElement marker(kLegacyConfigMarker);
  const TupleElement uuid(kelsumUuid);
  const TupleElement text(name);
  const uint64_t total = marker.GetSerializedSize() + uuid.GetSerializedSize() + text.GetSerializedSize();
  key.Reserve(total);
  key.Append(marker).Append(uuid).Append(text);
  return key;
}

FileSystemConfig::FileSystemConfig(const boost::uuids::uuid& kelsumUuid, ActorRef metaStore,
                                   KeyStackVersion keyStackVersion)
    : Logger("FileSystemConfig"),
      kelsumUuid_(kelsumUuid),
      keyStackVersion_(keyStackVersion),
      store_(std::make_unique<SmartAwaitTupleKeyStore>(std::move(metaStore), 0)),
      codec_(BasicTypesKvHelper::Create(keyStackVersion)) {}

FileSystemConfig::~FileSystemConfig() = default;

Tuple FileSystemConfig::MakeConfigKey(const std::string& name) const {
  if (keyStackVersion_ != KeyStackV1) {
    ORVIK_THROW(InvalidArgumentException(name),
                "Legacy kelsum configuration settings not allowed after kelsum version V4!");
  }
  return MakeLegacyConfigKey(kelsumUuid_, name);
}

bool FileSystemConfig::GetValue(const std::string& name, std::string* value) const { return Read(name, value); }

bool FileSystemConfig::GetValue(const std::string& name, uint64_t* value) const { return Read(name, value); }

void FileSystemConfig::SetValues(const std::map<std::string, std::string>& values,
                                 const std::vector<std::string>& deletions) {
  Write(values, deletions);
}

void FileSystemConfig::SetValues(const std::map<std::string, uint64_t>& values,
                                 const std::vector<std::string>& deletions) {
  Write(values, deletions);
}

template <typename Value>
bool FileSystemConfig::Read(const std::string& name, Value* value) const {
  const Tuple key = MakeConfigKey(name);
  ORVIK_LOG_TRACE(*this, "Retrieving required parameter from fs config key-value store: '" << key << "'");
  std::unique_ptr<IteratorBase<ConstTuple>> iterator =
      store_->GetIterator(Config::ConfigKeyValueHelper::KeyQuery(key));
  if (iterator == nullptr || !iterator->IsValid()) {
    return false;
  }
  Value found{};
  Decode(*codec_, iterator->GetValue(), &found);
  ORVIK_LOG_TRACE(*this, "Retrieved value: '" << ValueText(found) << "'");
  *value = std::move(found);
  return true;
}

template <typename Value>
void FileSystemConfig::Write(const std::map<std::string, Value>& values, const std::vector<std::string>& deletions) {
  // Every key first: a refused name must leave nothing written, and the
  // batch is only created once the whole change is known to be valid.
  std::vector<std::pair<Tuple, Tuple>> puts;
  puts.reserve(values.size());
  for (const auto& [name, value] : values) {
    puts.emplace_back(MakeConfigKey(name), Encode(*codec_, value));
  }
  std::vector<Tuple> deletes;
  deletes.reserve(deletions.size());
  for (const std::string& name : deletions) {
    deletes.push_back(MakeConfigKey(name));
  }

  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  auto value = values.begin();
  for (const auto& [key, stored] : puts) {
    batch->Put(key, stored);
    ORVIK_LOG_DEBUG(*this, "Storing parameter in fs config key-value store: '" << key << "' == '"
                                                                               << ValueText(value->second) << "'");
    ++value;
  }
  for (const Tuple& key : deletes) {
    batch->Delete(key);
    ORVIK_LOG_DEBUG(*this, "Deleting parameter in fs config key-value store: '" << key);
  }
  store_->Commit(batch);
}
