// What the settings groups of the block pipeline's stages have in common:
// the form of their definitions and the two settings of the parallel work
// (ParallelBlockWork) that every such stage reads.
#pragma once

#include <cstdint>
#include <string>

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// A definition of the stage group `target` with a 32-bit default: takes
/// effect at once, editable, protected with the user crypto configuration.
SettingDefinition DefineStageSetting(const char* target, const char* name, uint32_t defaultValue, uint8_t category,
                                     uint8_t localityFlags, const std::string& description,
                                     const std::string& typeDescription, SettingValidator validator,
                                     SettingInputParser inputParser = {});

/// "Concurrency": the most runs in flight, 0 (the default) for one per
/// hardware thread, at most 1024; stored locally or globally.
SettingDefinition DefineConcurrencySetting(const char* target, const std::string& description);

/// "DestageThreshold": the block size from which a block goes to the worker
/// pool, 1024 bytes by default, at least 1; stored locally or globally.
SettingDefinition DefineDestageThresholdSetting(const char* target);

}  // namespace Config
