// The synchroniser's batch settings as the configuration manager uses them:
// typed text goes through the definition's input parser, then becomes a
// validated setting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "ConfigManager/Settings/SettingExceptions.h"
#include "MetaStore/MetaStoreSynchronizer/SynchronizerSettings.h"

namespace {

// Looks a setting up by its exact name and returns a reference into the list itself, which stays
// usable after the call because each call hands back the same list object. An unknown name throws
// with that name in the message, so a misspelt test case fails at once.
const Config::SettingDefinition& Definition(const std::string& name) {
  for (const Config::SettingDefinition& definition : DefineMetaStoreSynchronizerSettings()) {
    if (definition.name == name) {
      return definition;
    }
  }
  throw std::runtime_error("no definition " + name);
}

TEST(SynchronizerSettings, BothAreDeclaredInTheMetaStoreGroupWithTheirDefaults) {
  const Config::SettingDefinitionList& settings = DefineMetaStoreSynchronizerSettings();
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(&settings, &DefineMetaStoreSynchronizerSettings());  // built once
  for (const Config::SettingDefinition& definition : settings) {
    EXPECT_EQ(definition.target, "MetaStore");
    EXPECT_EQ(definition.GetType(), TupleElementType::UInt64);
    EXPECT_EQ(definition.effect, Config::SettingDefinition::Effect::Immediate);
    EXPECT_EQ(definition.edit, Config::SettingDefinition::Edit::Yes);
    EXPECT_EQ(definition.category, 1);
    EXPECT_EQ(definition.encryption, Config::SettingDefinition::Encryption::None);
    EXPECT_EQ(definition.localityFlags, Config::SettingDefinition::kLocal);
  }
  // The default is a tuple whose element 0 holds the number: 2097152 is 2 * 1024 * 1024 bytes, so
  // M counts in powers of two.
  EXPECT_EQ(Definition("SynchronizerBatchSize").defaultValue.Get(0).GetUInt64(), 2097152u);
  EXPECT_EQ(Definition("SynchronizerBatchKeys").defaultValue.Get(0).GetUInt64(), UINT64_MAX);
  EXPECT_EQ(Definition("SynchronizerBatchSize").typeDescription, "Supported units: M(iB). Max 100MiB");
  EXPECT_EQ(Definition("SynchronizerBatchKeys").typeDescription, "Integer between 1 and 2^64 - 1.");
}

TEST(SynchronizerSettings, TypedValuesAreConvertedAndValidated) {
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
    // Left at 0 and not compared when the text is refused.
    uint64_t value;
  };
  // The size limit is inclusive: 100 * 1048576 = 104857600 passes both as 100M and as a bare byte
  // count, and one byte more is refused. Zero is a valid size but not a valid key count.
  const std::vector<Case> cases = {
      {"SynchronizerBatchSize", "2M", true, 2097152},
      {"SynchronizerBatchSize", "100M", true, 104857600},
      {"SynchronizerBatchSize", "104857600", true, 104857600},
      {"SynchronizerBatchSize", "104857601", false, 0},
      {"SynchronizerBatchSize", "101M", false, 0},
      {"SynchronizerBatchSize", "0", true, 0},
      {"SynchronizerBatchKeys", "0", false, 0},
      {"SynchronizerBatchKeys", "1", true, 1},
      {"SynchronizerBatchKeys", "18446744073709551615", true, UINT64_MAX},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.name) + " " + test.text);
    const Config::SettingDefinition& definition = Definition(test.name);
    // Parsing stands outside the expected throw, so a refusal has to come from CreateSetting: 101M
    // must parse without error and fail only on its value.
    const std::string text = definition.ParseInput(test.text, "test");
    if (test.accepted) {
      EXPECT_EQ(definition.CreateSetting(text).GetUInt64(), test.value);
    } else {
      EXPECT_THROW(definition.CreateSetting(text), SettingValidationFailedException);
    }
  }
}

TEST(SynchronizerSettings, ASizeTextThatIsNoDataSizeIsRefusedByTheParser) {
  // Only ParseInput is called here, so the throw must come before any setting is created.
  EXPECT_THROW(Definition("SynchronizerBatchSize").ParseInput("12Q", "test"), InvalidArgumentException);
  // The key count takes no units.
  const Config::SettingDefinition& keys = Definition("SynchronizerBatchKeys");
  EXPECT_THROW(keys.CreateSetting(keys.ParseInput("2M", "test")), SettingNonNumericValueException);
}

}  // namespace
