// The cache's settings of the group "MetaStore" that steer the evictor: the
// store size it keeps to, when it starts, whether it runs and how many keys
// one deletion batch takes. The configuration manager converts and validates
// values with these definitions; the cache stage hands accepted changes on.
#pragma once

#include <cstdint>

#include "ConfigManager/Settings/SettingDefinition.h"

class CacheEvictor;

namespace MetaStoreCacheSettings {

inline constexpr const char* kGroup = "MetaStore";
inline constexpr const char* kCacheSize = "CacheSize";
inline constexpr const char* kEvictorEnabled = "EvictorEnabled";
inline constexpr const char* kNonEvictableThreshold = "NonEvictableThreshold";
inline constexpr const char* kEvictorBatchKeys = "EvictorBatchKeys";

/// The declared default of "CacheSize" (5 GiB) and the largest value it
/// accepts (100 GiB), which is also the evictor's maximum until a change
/// reaches it.
inline constexpr uint64_t kDefaultCacheSize = 5ULL * 1024 * 1024 * 1024;
inline constexpr uint64_t kMaxCacheSize = 100ULL * 1024 * 1024 * 1024;

}  // namespace MetaStoreCacheSettings

namespace Config {

/// "CacheSize" (64-bit bytes, default 5 GiB; text is read as a data size
/// with binary units, "5G" is 5368709120; at most 100 GiB, 0 allowed; local
/// or global), "EvictorEnabled" (flag, default 1; "true"/"yes" and
/// "false"/"no" are read as 1 and 0), "NonEvictableThreshold" (32-bit
/// percent, 1 to 100, default 90) and "EvictorBatchKeys" (32-bit, 1 to 256,
/// default 256). Built on first use and kept for the life of the process;
/// safe to call from any thread.
const SettingDefinitionList& GetMetaStoreCacheSettings();

}  // namespace Config

/// Applies one changed setting to the evictor when it is one of the above
/// (the threshold as percent / 100); false for any other setting, which is
/// left alone. The value is taken as the configuration manager validated it.
bool ApplyEvictorSetting(CacheEvictor& evictor, const Config::Setting& setting);
