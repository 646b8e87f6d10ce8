/*
 * Builds the four definitions once and hands out the same list to each caller. The flag settings
 * pair a range check with a text parser, so both travel with the definition.
 */
#include "BlockStore/Pipeline/CryptoStore/CryptoStoreSettings.h"

#include "BlockStore/Pipeline/Common/StageSettings.h"

namespace Config {

namespace {

constexpr const char* kTarget = "CryptoStore";

SettingDefinitionList BuildCryptoStoreSettings() {
  // The names, descriptions and range texts are what users already have in
  // their configurations and scripts, spelling included.
  return {
      DefineConcurrencySetting(kTarget, "Maximum parallel encryption/decryption tasks (0 means auto)."),
      DefineDestageThresholdSetting(kTarget),
      DefineStageSetting(
          kTarget, "BitFlipCorrection", 0, 1, SettingDefinition::kLocal,
          "Flag denoting whether bit flip corretion is enabled in case of a checksum error during decryption.",
          "Boolean flag, 0 - Disabled (default), 1 - Enabled", &IsBooleanFlag, &ParseBoolText),
      DefineStageSetting(kTarget, "IgnoreDecryprionErrors", 0, 1, SettingDefinition::kLocal,
                         "Flag denoting whether decryption errors will be ignored.",
                         "Boolean flag, 0 - Flase (default), 1 - True", &IsBooleanFlag, &ParseBoolText),
  };
}

}  // namespace

const SettingDefinitionList& GetCryptoStoreSettings() {
  // The language runs this initialisation once even when threads race for the first call. Later
  // calls return the same object, so references to it stay good; a build that throws is tried
  // again on the next call.
  static const SettingDefinitionList settings = BuildCryptoStoreSettings();
  return settings;
}

}  // namespace Config
