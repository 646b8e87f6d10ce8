// The settings group "Compressor": whether blocks are compressed, how many
// blocks are worked on in parallel, from which size a block goes to the
// worker pool, the LZ4 effort and the decompression error policy.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// The five definitions of the target "Compressor" in their fixed order,
/// built on the first call and kept until the process ends. Any thread.
const SettingDefinitionList& GetCompressionSettings();

}  // namespace Config
