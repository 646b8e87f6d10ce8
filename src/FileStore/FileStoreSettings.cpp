/*
 * Builds the list of setting definitions for one target and hands it out by reference. Each
 * definition carries its default, who may edit it, its help texts and a validator, with a text
 * parser and display formatter where one is given. The validators here check the element's type
 * before its value, so a value of another type is refused rather than read as a UInt64.
 */
#include "FileStore/FileStoreSettings.h"

#include <cstdint>
#include <string>
#include <utility>

namespace Config {

namespace {

constexpr const char* kTarget = "FileStore";
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kMaxMemCacheSize = uint64_t{1} << 40;  // 1 TiB
constexpr uint64_t kMaxStuckStateSeconds = 2592000;       // 30 days

// Accepts whole mebibytes up to and including 1 TiB. Zero passes, as it turns the cache off;
// 1572864 (1.5 MiB) leaves a remainder of 524288 and is refused.
bool IsMemCacheSize(const TupleElement& element) {
  return element.GetType() == TupleElementType::UInt64 && element.GetUInt64() % kMiB == 0 &&
         element.GetUInt64() <= kMaxMemCacheSize;
}

// Both bounds are inclusive: 1 and 2592000 (30 * 86400) pass, 0 and 2592001 do not.
bool IsStuckStateInterval(const TupleElement& element) {
  return element.GetType() == TupleElementType::UInt64 && element.GetUInt64() >= 1 &&
         element.GetUInt64() <= kMaxStuckStateSeconds;
}

SettingDefinitionList BuildFileStoreSettings() {
  // Fills in what the definitions share: the target, the immediate effect and the 0 argument.
  auto define = [](const char* name, const TupleElement& defaultValue, SettingDefinition::Edit edit,
                   const std::string& description, const std::string& range, SettingValidator validator,
                   SettingInputParser parser, SettingDisplayFormatter formatter) {
    return SettingDefinition(kTarget, name, defaultValue, SettingDefinition::Effect::Immediate, edit, 0, description,
                             range, std::move(validator), std::move(parser), std::move(formatter));
  };
  return {
      define("MemCacheSize", TupleElement(uint64_t{268435456}), SettingDefinition::Edit::Yes,
             "In-memory data cache size. The default is 64MiB.",
             "Set to 0 to disable in-memory cache. Max 1TiB. Supported unit suffixes: M(iB), G(iB).",
             &IsMemCacheSize, &ParseDataSizeText<DataSizeParser::Mode::Binary>, &FormatDataSizeText<false>),
      define("MemCachePrefetch", TupleElement(uint32_t{1}), SettingDefinition::Edit::Yes,
             "When enabled, prefetched data is stored in the in-memory cache in addition to the persistent data "
             "cache.",
             "0 = disabled, 1 = enabled (default)", &IsBooleanFlag, &ParseBoolText, {}),
      define("StuckStateInterval", TupleElement(uint64_t{7200}), SettingDefinition::Edit::Admin,
             "The Stuck State Interval represents the length of time that has elapsed since the last known activity "
             "observed for that unique upload. Once this interval has been reached, the visible icon indicating an "
             "upload is in progress will change to indicate that there is a problem with that upload. Default value "
             "is 7200 seconds (2 hours).",
             "Min 1 second. Max 2,592,000 seconds (30 days).", &IsStuckStateInterval, {}, {}),
  };
}

}  // namespace

const SettingDefinitionList& GetFileStoreSettings() {
  // Concurrent first callers wait for one build; if it throws, the next call builds again.
  static const SettingDefinitionList settings = BuildFileStoreSettings();
  return settings;
}

}  // namespace Config
