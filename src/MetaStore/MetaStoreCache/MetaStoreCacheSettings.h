// The cache's settings of the group "MetaStore": whether it fetches at all,
// what steers the evictor (the store size it keeps to, when it starts,
// whether it runs and how many keys one deletion batch takes) and the
// prefetch manager's batch size and time limit. The configuration manager
// converts and validates values with these definitions; the cache stage
// hands accepted changes on.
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
inline constexpr const char* kOfflineMode = "OfflineMode";
inline constexpr const char* kPrefetcherBatchSize = "PrefetcherBatchSize";
inline constexpr const char* kPrefetcherFrontendTimeout = "PrefetcherFrontendTimeout";

/// The declared default of "CacheSize" (5 GiB) and the largest value it
/// accepts (100 GiB), which is also the evictor's maximum until a change
/// reaches it.
inline constexpr uint64_t kDefaultCacheSize = 5ULL * 1024 * 1024 * 1024;
inline constexpr uint64_t kMaxCacheSize = 100ULL * 1024 * 1024 * 1024;
/// The prefetcher's batch size: 2 MiB by default, at most 100 MiB.
inline constexpr uint64_t kDefaultPrefetcherBatchSize = 2ULL * 1024 * 1024;
inline constexpr uint64_t kMaxPrefetcherBatchSize = 100ULL * 1024 * 1024;
/// The time limit of front-end fetches: 75 s by default, at most 30 min.
inline constexpr uint64_t kDefaultPrefetcherFrontendTimeoutMs = 75000;
inline constexpr uint64_t kMaxPrefetcherFrontendTimeoutMs = 1800000;

}  // namespace MetaStoreCacheSettings

namespace Config {

/// "OfflineMode" (flag, default 0, read like "EvictorEnabled"),
/// "CacheSize" (64-bit bytes, default 5 GiB; text is read as a data size
/// with binary units, "5G" is 5368709120; at most 100 GiB, 0 allowed; local
/// or global), "EvictorEnabled" (flag, default 1; "true"/"yes" and
/// "false"/"no" are read as 1 and 0), "NonEvictableThreshold" (32-bit
/// percent, 1 to 100, default 90) and "EvictorBatchKeys" (32-bit, 1 to 256,
/// default 256), "PrefetcherBatchSize" (64-bit bytes, default 2 MiB, text
/// read as a data size, at most 100 MiB, 0 allowed) and
/// "PrefetcherFrontendTimeout" (64-bit milliseconds, 1 to 1800000, default
/// 75000), all local but "CacheSize". Built on first use and kept for the life of the process;
/// safe to call from any thread.
const SettingDefinitionList& GetMetaStoreCacheSettings();

}  // namespace Config

/// Applies one changed setting to the evictor when it is one of the above
/// (the threshold as percent / 100); false for any other setting, which is
/// left alone. The value is taken as the configuration manager validated it.
bool ApplyEvictorSetting(CacheEvictor& evictor, const Config::Setting& setting);
