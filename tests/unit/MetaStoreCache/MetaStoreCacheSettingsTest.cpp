// The evictor's settings as the configuration manager uses them: typed text
// goes through the definition's input parser, then becomes a validated
// setting.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "ConfigManager/Settings/SettingExceptions.h"
#include "MetaStore/MetaStoreCache/MetaStoreCacheSettings.h"

namespace {

// Checks the metadata cache settings by looking each definition up by name in the shared list and
// comparing it with tables of expected results. The first test covers the declared attributes,
// defaults and texts. The other two send typed text through ParseInput and then CreateSetting,
// which fail at different stages with different exceptions. The lookup hands out a reference into
// the list, which stays valid because the getter returns the same list object on each call. An
// unknown name throws, so a misspelt row fails the test instead of being skipped.
const Config::SettingDefinition& Definition(const std::string& name) {
  for (const Config::SettingDefinition& definition : Config::GetMetaStoreCacheSettings()) {
    if (definition.name == name) {
      return definition;
    }
  }
  throw std::runtime_error("no definition " + name);
}

TEST(MetaStoreCacheSettings, DeclaredInTheMetaStoreGroupWithTheirDefaults) {
  const Config::SettingDefinitionList& settings = Config::GetMetaStoreCacheSettings();
  // ASSERT stops the test on a wrong count. With seven differently named rows in the table below,
  // each found by name, no definition goes unchecked; a new setting needs both this number and a
  // row.
  ASSERT_EQ(settings.size(), 7u);
  EXPECT_EQ(&settings, &Config::GetMetaStoreCacheSettings());  // built once
  for (const Config::SettingDefinition& definition : settings) {
    SCOPED_TRACE(definition.name);
    EXPECT_EQ(definition.target, "MetaStore");
    EXPECT_EQ(definition.effect, Config::SettingDefinition::Effect::Immediate);
    EXPECT_EQ(definition.edit, Config::SettingDefinition::Edit::Yes);
    EXPECT_EQ(definition.category, 1);
    EXPECT_EQ(definition.encryption, Config::SettingDefinition::Encryption::None);
    // The flags are compared for equality, not tested bit by bit, so an extra locality on any
    // setting fails too. CacheSize alone carries both bits.
    const uint8_t locality = definition.name == "CacheSize"
                                 ? Config::SettingDefinition::kLocal | Config::SettingDefinition::kGlobal
                                 : Config::SettingDefinition::kLocal;
    EXPECT_EQ(definition.localityFlags, locality);
  }
  struct Expected {
    const char* name;
    TupleElementType type;
    // Wide enough for both setting types: 32-bit defaults are widened before the comparison, so
    // the type has its own check.
    uint64_t defaultValue;
    const char* range;
  };
  const std::vector<Expected> expected = {
      {"CacheSize", TupleElementType::UInt64, 5368709120, "Supported units: M(iB), G(iB), T(iB). Max 100GiB"},
      {"EvictorEnabled", TupleElementType::UInt32, 1, "0 = disabled, 1 = enabled"},
      {"NonEvictableThreshold", TupleElementType::UInt32, 90, "Integer from 1 to 100 (counted as percentage)"},
      {"EvictorBatchKeys", TupleElementType::UInt32, 256, "Integer from 1 to 256"},
      {"OfflineMode", TupleElementType::UInt32, 0, "0 = online, 1 = offline"},
      {"PrefetcherBatchSize", TupleElementType::UInt64, 2097152, "Supported units: M(iB). Max 100MiB"},
      {"PrefetcherFrontendTimeout", TupleElementType::UInt64, 75000,
       "Unsigned non-zero 64 bit integer - timeout in milliseconds, no more than 30 min"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const Config::SettingDefinition& definition = Definition(e.name);
    EXPECT_EQ(definition.GetType(), e.type);
    EXPECT_EQ(definition.defaultValue.Get(0).ScalarAsUint64(), e.defaultValue);
    EXPECT_EQ(definition.typeDescription, e.range);
  }
  // The descriptions spell out some defaults as prose (5GiB, 2MiB, 75000 ms), which nothing ties
  // to the numbers above: a changed default needs both edited.
  EXPECT_EQ(Definition("CacheSize").description,
            "Local metadata cache size. The default is 5GiB. Reducing the maximum cache size will not reduce the "
            "size of the cache file on disk.");
  EXPECT_EQ(Definition("EvictorEnabled").description, "Turns metadata eviction on and off.");
  EXPECT_EQ(Definition("NonEvictableThreshold").description,
            "Defines the threshold at which to start the eviction.");
  EXPECT_EQ(Definition("EvictorBatchKeys").description, "The size of the write batch used to evict keys.");
  EXPECT_EQ(Definition("OfflineMode").description, "Turns metadata fetching and prefetching on and off.");
  EXPECT_EQ(Definition("PrefetcherBatchSize").description,
            "Batch size of the metastore prefetcher. The default is 2MiB.");
  EXPECT_EQ(Definition("PrefetcherFrontendTimeout").description,
            "Frontend timeout limit for the metastore prefetcher. Default is 75000 ms (75 seconds).");
}

TEST(MetaStoreCacheSettings, TypedValuesAreConvertedAndValidated) {
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
    // Compared only for accepted rows; the 0 in a refused row is a filler, while "CacheSize" "0"
    // really expects 0.
    uint64_t value;
  };
  // Rows sit on both sides of each limit. Units are binary: 100G is 100 * 1073741824 =
  // 107374182400, which passes, and one byte more is refused. Likewise 100MiB is 104857600, and 30
  // minutes is 1800000 ms.
  const std::vector<Case> cases = {
      {"CacheSize", "5G", true, 5368709120},
      {"CacheSize", "100G", true, 107374182400},
      {"CacheSize", "100GiB", true, 107374182400},
      {"CacheSize", "107374182400", true, 107374182400},
      {"CacheSize", "107374182401", false, 0},
      {"CacheSize", "101G", false, 0},
      {"CacheSize", "1T", false, 0},
      {"CacheSize", "0", true, 0},
      {"EvictorEnabled", "0", true, 0},
      {"EvictorEnabled", "1", true, 1},
      {"EvictorEnabled", "Yes", true, 1},
      {"EvictorEnabled", "false", true, 0},
      {"EvictorEnabled", "2", false, 0},
      {"NonEvictableThreshold", "0", false, 0},
      {"NonEvictableThreshold", "1", true, 1},
      {"NonEvictableThreshold", "100", true, 100},
      {"NonEvictableThreshold", "101", false, 0},
      {"EvictorBatchKeys", "0", false, 0},
      {"EvictorBatchKeys", "1", true, 1},
      {"EvictorBatchKeys", "256", true, 256},
      {"EvictorBatchKeys", "257", false, 0},
      {"OfflineMode", "0", true, 0},
      {"OfflineMode", "true", true, 1},
      {"OfflineMode", "2", false, 0},
      {"PrefetcherBatchSize", "2M", true, 2097152},
      {"PrefetcherBatchSize", "100MiB", true, 104857600},
      {"PrefetcherBatchSize", "104857601", false, 0},
      {"PrefetcherFrontendTimeout", "0", false, 0},
      {"PrefetcherFrontendTimeout", "1", true, 1},
      {"PrefetcherFrontendTimeout", "1800000", true, 1800000},
      {"PrefetcherFrontendTimeout", "1800001", false, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.name) + " " + test.text);
    const Config::SettingDefinition& definition = Definition(test.name);
    // Parsing must succeed for refused rows as well: "101G" is well-formed text whose value is too
    // large. An exception here would escape the expectation below and fail the test.
    const std::string text = definition.ParseInput(test.text, "test");
    if (test.accepted) {
      EXPECT_EQ(definition.CreateSetting(text).GetValue().ScalarAsUint64(), test.value);
    } else {
      EXPECT_THROW(definition.CreateSetting(text), SettingValidationFailedException);
    }
  }
}

TEST(MetaStoreCacheSettings, TextThatIsNoValueIsRefused) {
  // An unknown unit already fails in the parser, before any setting is created.
  EXPECT_THROW(Definition("CacheSize").ParseInput("12Q", "test"), InvalidArgumentException);
  // The counts take no units.
  for (const char* name : {"NonEvictableThreshold", "EvictorBatchKeys"}) {
    SCOPED_TRACE(name);
    const Config::SettingDefinition& definition = Definition(name);
    // The exception type matters: were "2M" converted to 2097152, it would be a number beyond both
    // ranges, and the failure would be one of validation, not of a non-numeric value.
    EXPECT_THROW(definition.CreateSetting(definition.ParseInput("2M", "test")), SettingNonNumericValueException);
  }
}

}  // namespace
