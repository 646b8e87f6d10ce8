#include "BlockStore/Pipeline/CryptoStore/CryptoStoreSettings.h"

#include <cstdint>
#include <string>

namespace Config {

namespace {

using Effect = SettingDefinition::Effect;
using Edit = SettingDefinition::Edit;
using Encryption = SettingDefinition::Encryption;

constexpr const char* kTarget = "CryptoStore";

SettingValidator UInt32Between(uint32_t low, uint32_t high) {
  return [low, high](const TupleElement& element) {
    return element.GetType() == TupleElementType::UInt32 && element.GetUInt32() >= low &&
           element.GetUInt32() <= high;
  };
}

SettingDefinitionList BuildCryptoStoreSettings() {
  const uint8_t everywhere = SettingDefinition::kLocal | SettingDefinition::kGlobal;
  auto define = [](const char* name, uint32_t defaultValue, uint8_t kind, uint8_t scope,
                   const std::string& description, const std::string& range, SettingValidator validator,
                   SettingInputParser parser = {}) {
    return SettingDefinition(kTarget, name, TupleElement(defaultValue), Effect::Immediate, Edit::Yes, kind,
                             Encryption::Client, scope, description, range, std::move(validator), std::move(parser),
                             {});
  };
  // The names, descriptions and range texts are what users already have in
  // their configurations and scripts, spelling included.
  return {
      define("Concurrency", 0, 0, everywhere, "Maximum parallel encryption/decryption tasks (0 means auto).",
             "Integer between 0 and 1024", UInt32Between(0, 1024)),
      define("DestageThreshold", 1024, 0, everywhere,
             "The threshold block size in bytes, at which blocks get destaged for parallel execution.",
             "Integer between 1 and 2^32 - 1", UInt32Between(1, UINT32_MAX)),
      define("BitFlipCorrection", 0, 1, SettingDefinition::kLocal,
             "Flag denoting whether bit flip corretion is enabled in case of a checksum error during decryption.",
             "Boolean flag, 0 - Disabled (default), 1 - Enabled", &IsBooleanFlag, &ParseBoolText),
      define("IgnoreDecryprionErrors", 0, 1, SettingDefinition::kLocal,
             "Flag denoting whether decryption errors will be ignored.",
             "Boolean flag, 0 - Flase (default), 1 - True", &IsBooleanFlag, &ParseBoolText),
  };
}

}  // namespace

const SettingDefinitionList& GetCryptoStoreSettings() {
  static const SettingDefinitionList settings = BuildCryptoStoreSettings();
  return settings;
}

}  // namespace Config
