/*
 * Builds the setting definitions of the pipeline stages through DefineStageSetting, which fixes
 * the properties they share; the other two functions only supply name, default, range and text.
 */
#include "BlockStore/Pipeline/Common/StageSettings.h"

#include <utility>

namespace Config {

namespace {

constexpr uint8_t kEverywhere = SettingDefinition::kLocal | SettingDefinition::kGlobal;
// Feeds both the validator and the type text, so the two agree.
constexpr uint32_t kMaxConcurrency = 1024;

}  // namespace

SettingDefinition DefineStageSetting(const char* target, const char* name, uint32_t defaultValue, uint8_t category,
                                     uint8_t localityFlags, const std::string& description,
                                     const std::string& typeDescription, SettingValidator validator,
                                     SettingInputParser inputParser) {
  return SettingDefinition(target, name, TupleElement(defaultValue), SettingDefinition::Effect::Immediate,
                           SettingDefinition::Edit::Yes, category, SettingDefinition::Encryption::Client,
                           localityFlags, description, typeDescription, std::move(validator), std::move(inputParser),
                           {});
}

SettingDefinition DefineConcurrencySetting(const char* target, const std::string& description) {
  // The default 0 has to pass the validator: ParallelBlockWork::SetConcurrency turns it into the
  // number of hardware threads.
  return DefineStageSetting(target, "Concurrency", 0, 0, kEverywhere, description,
                            "Integer between 0 and " + std::to_string(kMaxConcurrency),
                            UInt32Between(0, kMaxConcurrency));
}

SettingDefinition DefineDestageThresholdSetting(const char* target) {
  // The lower bound keeps out 0, with which ParallelBlockWork would send even empty blocks to the
  // workers, as it tests the size against the threshold first.
  return DefineStageSetting(
      target, "DestageThreshold", 1024, 0, kEverywhere,
      "The threshold block size in bytes, at which blocks get destaged for parallel execution.",
      "Integer between 1 and 2^32 - 1", UInt32Between(1, UINT32_MAX));
}

}  // namespace Config
