/*
 * Defines which values the cache settings accept, how typed text becomes a value, and which
 * evictor setter a changed value goes to. Each definition pairs a default with a validator from
 * the anonymous namespace and, where text needs converting, a parser. Applying a change is a
 * separate step that matches group and name, then reads the value with a typed getter. A setting's
 * type therefore has to agree in three places: its default, its validator and its branch in the
 * apply function.
 */
#include "MetaStore/MetaStoreCache/MetaStoreCacheSettings.h"

#include <string>
#include <utility>

#include "ConfigManager/Settings/Setting.h"
#include "MetaStore/MetaStoreCache/CacheEvictor.h"

namespace {

using Config::SettingDefinition;

// The type is tested first, so the getter runs only on a matching element; a 32-bit 5 is refused,
// not widened. Zero passes, and 107374182400 is the largest size accepted.
bool IsCacheSize(const TupleElement& value) {
  return value.GetType() == TupleElementType::UInt64 && value.GetUInt64() <= MetaStoreCacheSettings::kMaxCacheSize;
}

// Both ends are included: 1 and 100 pass, 0 and 101 do not.
bool IsPercent(const TupleElement& value) {
  return value.GetType() == TupleElementType::UInt32 && value.GetUInt32() >= 1 && value.GetUInt32() <= 100;
}

// The upper bound equals the declared default of 256, so a change can only make the deletion batch
// smaller.
bool IsBatchKeys(const TupleElement& value) {
  return value.GetType() == TupleElementType::UInt32 && value.GetUInt32() >= 1 && value.GetUInt32() <= 256;
}

bool IsPrefetcherBatchSize(const TupleElement& value) {
  return value.GetType() == TupleElementType::UInt64 &&
         value.GetUInt64() <= MetaStoreCacheSettings::kMaxPrefetcherBatchSize;
}

// Zero is refused here, unlike for the batch size, in line with the stage's Reconfigure, which
// throws on a timeout of 0.
bool IsFrontendTimeout(const TupleElement& value) {
  return value.GetType() == TupleElementType::UInt64 && value.GetUInt64() >= 1 &&
         value.GetUInt64() <= MetaStoreCacheSettings::kMaxPrefetcherFrontendTimeoutMs;
}

Config::SettingDefinitionList BuildSettings() {
  using namespace MetaStoreCacheSettings;
  // Holds what the definitions share, so that an entry below states only what sets it apart.
  auto define = [](const std::string& name, const TupleElement& defaultValue, const std::string& description,
                   const std::string& range, Config::SettingValidator validator, Config::SettingInputParser parser,
                   uint8_t locality) {
    return SettingDefinition(kGroup, name, defaultValue, SettingDefinition::Effect::Immediate,
                             SettingDefinition::Edit::Yes, /*category=*/1, SettingDefinition::Encryption::None,
                             locality, description, range, std::move(validator), std::move(parser), {});
  };
  constexpr uint8_t kLocal = SettingDefinition::kLocal;
  // The explicit uint32_t defaults matter: the validators compare the exact element type, so a
  // 64-bit 90 would fail IsPercent.
  return {
      define(kOfflineMode, TupleElement(uint32_t{0}), "Turns metadata fetching and prefetching on and off.",
             "0 = online, 1 = offline", &Config::IsBooleanFlag, &Config::ParseBoolText, kLocal),
      define(kCacheSize, TupleElement(kDefaultCacheSize),
             "Local metadata cache size. The default is 5GiB. Reducing the maximum cache size will not reduce the "
             "size of the cache file on disk.",
             "Supported units: M(iB), G(iB), T(iB). Max 100GiB", &IsCacheSize,
             &Config::ParseDataSizeText<DataSizeParser::Mode::Binary>, kLocal | SettingDefinition::kGlobal),
      define(kEvictorEnabled, TupleElement(uint32_t{1}), "Turns metadata eviction on and off.",
             "0 = disabled, 1 = enabled", &Config::IsBooleanFlag, &Config::ParseBoolText, kLocal),
      define(kNonEvictableThreshold, TupleElement(uint32_t{90}),
             "Defines the threshold at which to start the eviction.",
             "Integer from 1 to 100 (counted as percentage)", &IsPercent, {}, kLocal),
      define(kEvictorBatchKeys, TupleElement(uint32_t{256}), "The size of the write batch used to evict keys.",
             "Integer from 1 to 256", &IsBatchKeys, {}, kLocal),
      define(kPrefetcherBatchSize, TupleElement(kDefaultPrefetcherBatchSize),
             "Batch size of the metastore prefetcher. The default is 2MiB.", "Supported units: M(iB). Max 100MiB",
             &IsPrefetcherBatchSize, &Config::ParseDataSizeText<DataSizeParser::Mode::Binary>, kLocal),
      define(kPrefetcherFrontendTimeout, TupleElement(kDefaultPrefetcherFrontendTimeoutMs),
             "Frontend timeout limit for the metastore prefetcher. Default is 75000 ms (75 seconds).",
             "Unsigned non-zero 64 bit integer - timeout in milliseconds, no more than 30 min", &IsFrontendTimeout,
             {}, kLocal),
  };
}

}  // namespace

const Config::SettingDefinitionList& Config::GetMetaStoreCacheSettings() {
  // The language runs this initialiser once, and threads arriving during the first call wait for
  // it.
  static const SettingDefinitionList settings = BuildSettings();
  return settings;
}

bool ApplyEvictorSetting(CacheEvictor& evictor, const Config::Setting& setting) {
  using namespace MetaStoreCacheSettings;
  // Checked before the names, since a setting of another group could carry the same name.
  if (setting.target != kGroup) {
    return false;
  }
  if (setting.name == kCacheSize) {
    evictor.SetMaxCacheSize(setting.GetUInt64());
  } else if (setting.name == kEvictorEnabled) {
    evictor.SetEvictorEnabled(setting.GetBool());
  } else if (setting.name == kNonEvictableThreshold) {
    // Handed over as the whole percent, 90 for 90 %; no scaling happens in this function.
    evictor.SetNonEvictableThreshold(setting.GetUInt32());
  } else if (setting.name == kEvictorBatchKeys) {
    evictor.SetBatchKeys(setting.GetUInt32());
  } else {
    // OfflineMode and the two prefetcher settings also end here, so false does not mean the
    // setting is unknown to the group.
    return false;
  }
  return true;
}
