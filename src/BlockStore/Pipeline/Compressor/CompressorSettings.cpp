#include "BlockStore/Pipeline/Compressor/CompressorSettings.h"

#include <cstdint>
#include <string>

namespace Config {

namespace {

using Effect = SettingDefinition::Effect;
using Edit = SettingDefinition::Edit;
using Encryption = SettingDefinition::Encryption;

constexpr const char* kTarget = "Compressor";
constexpr uint32_t kMaxConcurrency = 1024;

SettingValidator UInt32Between(uint32_t low, uint32_t high) {
  return [low, high](const TupleElement& element) {
    return element.GetType() == TupleElementType::UInt32 && element.GetUInt32() >= low &&
           element.GetUInt32() <= high;
  };
}

SettingDefinitionList BuildCompressionSettings() {
  const uint8_t everywhere = SettingDefinition::kLocal | SettingDefinition::kGlobal;
  auto define = [](const char* name, uint32_t defaultValue, uint8_t kind, uint8_t scope,
                   const std::string& description, const std::string& range, SettingValidator validator,
                   SettingInputParser parser = {}) {
    return SettingDefinition(kTarget, name, TupleElement(defaultValue), Effect::Immediate, Edit::Yes, kind,
                             Encryption::Client, scope, description, range, std::move(validator), std::move(parser),
                             {});
  };
  return {
      define("Enabled", 1, 0, everywhere, "Turns compression on and off.", "0 = disabled, 1 = enabled (default)",
             &IsBooleanFlag, &ParseBoolText),
      define("Concurrency", 0, 0, everywhere, "Maximum parallel compression/decompression tasks (0 means auto).",
             "Integer between 0 and " + std::to_string(kMaxConcurrency), UInt32Between(0, kMaxConcurrency)),
      define("DestageThreshold", 1024, 0, everywhere,
             "The threshold block size in bytes, at which blocks get destaged for parallel execution.",
             "Integer between 1 and 2^32 - 1", UInt32Between(1, UINT32_MAX)),
      define("Lz4Acceleration", 1, 0, everywhere,
             "Controls compression ratio vs. compression speed. 1 means maximum data compression (takes more "
             "resources on the local machine but reduces the network traffic).",
             "Integer between 1 and 100", UInt32Between(1, 100)),
      define("IgnoreDecompressionErrors", 0, 1, SettingDefinition::kLocal,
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
