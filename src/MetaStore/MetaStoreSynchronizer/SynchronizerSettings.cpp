#include "MetaStore/MetaStoreSynchronizer/SynchronizerSettings.h"

#include <string>

#include "Common/Utils/DataSizeParser.h"

namespace {

using Config::SettingDefinition;

bool IsBatchSize(const TupleElement& value) {
  return value.GetType() == TupleElementType::UInt64 && value.GetUInt64() <= SynchronizerSettings::kMaxBatchSize;
}

bool IsBatchKeys(const TupleElement& value) {
  return value.GetType() == TupleElementType::UInt64 && value.GetUInt64() != 0;
}

Config::SettingDefinitionList BuildSettings() {
  using namespace SynchronizerSettings;
  auto define = [](const std::string& name, uint64_t defaultValue, const std::string& description,
                   const std::string& range, Config::SettingValidator validator, Config::SettingInputParser parser) {
    return SettingDefinition(kGroup, name, TupleElement(defaultValue), SettingDefinition::Effect::Immediate,
                             SettingDefinition::Edit::Yes, /*category=*/1, SettingDefinition::Encryption::None,
                             SettingDefinition::kLocal, description, range, std::move(validator), std::move(parser),
                             {});
  };
  return {
      define(kBatchSize, kDefaultBatchSize, "Batch size of the client synchronizer. The default is 2MiB.",
             "Supported units: M(iB). Max 100MiB", &IsBatchSize,
             &Config::ParseDataSizeText<DataSizeParser::Mode::Binary>),
      define(kBatchKeys, kUnlimitedBatchKeys,
             "Number of keys in a client synchronizer fetch. The default is unlimited (2^64 - 1).",
             "Integer between 1 and 2^64 - 1.", &IsBatchKeys, {}),
  };
}

}  // namespace

const Config::SettingDefinitionList& DefineMetaStoreSynchronizerSettings() {
  static const Config::SettingDefinitionList settings = BuildSettings();
  return settings;
}
