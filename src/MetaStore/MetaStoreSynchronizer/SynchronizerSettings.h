// The client synchroniser's batch settings of the group "MetaStore": how many
// bytes and keys one pull or push fetch may carry. The configuration manager
// converts and validates values with these definitions; the synchroniser
// receives accepted changes by bare name.
#pragma once

#include <cstdint>

#include "ConfigManager/Settings/SettingDefinition.h"

namespace SynchronizerSettings {

inline constexpr const char* kGroup = "MetaStore";
inline constexpr const char* kBatchSize = "SynchronizerBatchSize";
inline constexpr const char* kBatchKeys = "SynchronizerBatchKeys";

/// The declared default of "SynchronizerBatchSize" (2 MiB) and the largest
/// value it accepts (100 MiB), which is also the byte limit the synchroniser
/// uses until a change reaches it.
inline constexpr uint64_t kDefaultBatchSize = 2 * 1024 * 1024;
inline constexpr uint64_t kMaxBatchSize = 100 * 1024 * 1024;
/// No limit on the keys of a fetch.
inline constexpr uint64_t kUnlimitedBatchKeys = UINT64_MAX;

}  // namespace SynchronizerSettings

/// The two definitions, "SynchronizerBatchSize" (64-bit bytes; text is read
/// as a data size with binary units: "2M" is 2097152; at most 100 MiB) and
/// "SynchronizerBatchKeys" (64-bit; any value but 0). Built on first use and
/// kept for the life of the process; safe to call from any thread.
const Config::SettingDefinitionList& DefineMetaStoreSynchronizerSettings();
