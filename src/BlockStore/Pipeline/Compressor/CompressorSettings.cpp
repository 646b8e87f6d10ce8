#include "BlockStore/Pipeline/Compressor/CompressorSettings.h"

#include <cstdint>

#include "BlockStore/Pipeline/Common/StageSettings.h"

namespace Config {

namespace {

constexpr const char* kTarget = "Compressor";

SettingDefinitionList BuildCompressionSettings() {
  const uint8_t everywhere = SettingDefinition::kLocal | SettingDefinition::kGlobal;
  return {
      DefineStageSetting(kTarget, "Enabled", 1, 0, everywhere, "Turns compression on and off.",
                         "0 = disabled, 1 = enabled (default)", &IsBooleanFlag, &ParseBoolText),
      DefineConcurrencySetting(kTarget, "Maximum parallel compression/decompression tasks (0 means auto)."),
      DefineDestageThresholdSetting(kTarget),
      DefineStageSetting(kTarget, "Lz4Acceleration", 1, 0, everywhere,
                         "Controls compression ratio vs. compression speed. 1 means maximum data compression (takes "
                         "more resources on the local machine but reduces the network traffic).",
                         "Integer between 1 and 100", UInt32Between(1, 100)),
      DefineStageSetting(kTarget, "IgnoreDecompressionErrors", 0, 1, SettingDefinition::kLocal,
                         "Flag denoting whether decompression errors will be ignored.",
                         "Boolean flag, 0 - False (default), 1 - True", &IsBooleanFlag, &ParseBoolText),
  };
}

}  // namespace

const SettingDefinitionList& GetCompressionSettings() {
  static const SettingDefinitionList settings = BuildCompressionSettings();
  return settings;
}

}  // namespace Config
