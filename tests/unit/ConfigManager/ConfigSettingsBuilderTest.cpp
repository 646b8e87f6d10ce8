#include "ConfigManager/ConfigSettingsBuilder.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace Config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

SettingDefinition Define(const std::string& target, const std::string& name, const TupleElement& defaultValue,
                         const std::string& description = "d", SettingValidator validator = {}) {
  return SettingDefinition(target, name, defaultValue, SettingDefinition::Effect::Immediate,
                           SettingDefinition::Edit::Yes, 1, description, "type", std::move(validator));
}

class ConfigSettingsBuilderTest : public ::testing::Test {
 protected:
  ConfigSettingsBuilder builder_{SettingDefinitionList{
      Define("DataCache", "MaxSize", TupleElement(uint64_t{1024})),
      Define("DataCache", "Location", TupleElement(std::string("/cache"))),
      Define("Network", "Timeout", TupleElement(uint32_t{30}), "d",
             [](const TupleElement& value) { return value.GetUInt32() <= 600; }),
  }};
};

TEST_F(ConfigSettingsBuilderTest, FindsDefinitionsWhateverTheCase) {
  for (const std::string name : {"DataCache.MaxSize", "datacache.maxsize", "DATACACHE.MAXSIZE"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(builder_.HasDefinition(name));
    const SettingDefinition& definition = builder_.GetDefinition(name);
    // The definition keeps its case as declared.
    EXPECT_EQ(definition.target, "DataCache");
    EXPECT_EQ(definition.name, "MaxSize");
  }
  EXPECT_TRUE(builder_.HasDefinition("network", "TIMEOUT"));
  EXPECT_EQ(builder_.GetDefinition("Network", "timeout").GetType(), TupleElementType::UInt32);
  EXPECT_FALSE(builder_.HasDefinition("DataCache.Max"));
  EXPECT_FALSE(builder_.HasDefinition("DataCache"));
  // Keys are the lower-cased full names, in byte order.
  std::vector<std::string> keys;
  for (const auto& [key, definition] : builder_.GetDefinitions()) {
    keys.push_back(key);
  }
  EXPECT_THAT(keys, ElementsAre("datacache.location", "datacache.maxsize", "network.timeout"));
}

TEST_F(ConfigSettingsBuilderTest, UnknownNameThrowsWithTheNameAsGiven) {
  try {
    builder_.GetDefinition("DataCache.NoSuch");
    FAIL() << "no exception";
  } catch (const InvalidKeyException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Invalid key DataCache.NoSuch");
  }
  EXPECT_THROW(builder_.GetDefinition("A", "B"), InvalidKeyException);
  EXPECT_EQ(builder_.GetDefinitions().size(), 3u);
}

// A list stored in parts: each part is read and written through the list's
// definition under the part's own name, and none of them joins the catalogue.
TEST(ConfigSettingsBuilderListPartsTest, ThePartsOfAListHaveItsDefinitionUnderTheirNames) {
  const ConfigSettingsBuilder builder{SettingDefinitionList{
      Define("FileSystem", "Pins", TupleElement(ConstTuple())),
      Define("FileSystem", "Size", TupleElement(uint64_t{1})),
  }};
  for (const std::string name : {"FileSystem.Pins#1", "filesystem.pins#27"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(builder.HasDefinition(name));
    const SettingDefinition& part = builder.GetDefinition(name);
    EXPECT_EQ(part.target, "FileSystem");
    EXPECT_EQ(part.name, name == "FileSystem.Pins#1" ? "Pins#1" : "Pins#27");
    EXPECT_EQ(part.GetType(), TupleElementType::Tuple);
    EXPECT_EQ(&builder.GetDefinition(name), &part) << "made once";
    EXPECT_TRUE(part.Validate(Setting(part.GetFullName(), MultiString{"1:1"})));
  }
  // Only a list has parts, and only parts of a canonical index.
  for (const std::string name :
       {"FileSystem.Size#1", "FileSystem.Pins#0", "FileSystem.Pins#01", "FileSystem.Pin#1", "Other.Pins#1"}) {
    EXPECT_FALSE(builder.HasDefinition(name)) << name;
    EXPECT_THROW(builder.GetDefinition(name), InvalidKeyException) << name;
  }
  EXPECT_EQ(builder.GetDefinitions().size(), 2u);
  EXPECT_EQ(builder.GetDefaultSettings("FileSystem").size(), 2u);
  const ConfigSettingsBuilder copy = builder;
  EXPECT_EQ(copy.GetDefinition("FileSystem.Pins#3").name, "Pins#3");
}

TEST_F(ConfigSettingsBuilderTest, LaterDefinitionReplacesOneDifferingOnlyInCase) {
  builder_.AddDefinitions({Define("DATACACHE", "maxsize", TupleElement(uint64_t{7}), "new")});
  EXPECT_EQ(builder_.GetDefinitions().size(), 3u);
  const SettingDefinition& definition = builder_.GetDefinition("DataCache.MaxSize");
  EXPECT_EQ(definition.target, "DATACACHE");
  EXPECT_EQ(definition.name, "maxsize");
  EXPECT_EQ(definition.description, "new");
  EXPECT_EQ(MakeDefaultSetting(definition).GetUInt64(), 7u);

  // Within one list too: the last wins.
  ConfigSettingsBuilder builder(
      {Define("T", "a", TupleElement(uint32_t{1})), Define("t", "A", TupleElement(uint32_t{2}))});
  EXPECT_EQ(builder.GetDefinitions().size(), 1u);
  EXPECT_EQ(builder.GetDefinition("T.a").target, "t");
}

TEST_F(ConfigSettingsBuilderTest, DefaultSettingsByExactTarget) {
  EXPECT_EQ(builder_.GetDefaultSettings("DataCache"),
            (SettingList{Setting("DataCache.Location", std::string("/cache")),
                         Setting("DataCache.MaxSize", uint64_t{1024})}));
  EXPECT_EQ(builder_.GetDefaultSettings("").size(), 3u);
  EXPECT_THAT(builder_.GetDefaultSettings("datacache"), IsEmpty());
  EXPECT_THAT(builder_.GetDefaultSettings("Nothing"), IsEmpty());
  EXPECT_THAT(builder_.GetTargets(), ElementsAre("DataCache", "Network"));
}

TEST_F(ConfigSettingsBuilderTest, OverrideDefaultsKeepsEverythingButTheDefault) {
  builder_.OverrideDefaults(
      {Setting("network.timeout", uint32_t{60}), Setting("DataCache.Location", std::string("/other"))});
  const SettingDefinition& timeout = builder_.GetDefinition("Network.Timeout");
  EXPECT_EQ(timeout.target, "Network");
  EXPECT_EQ(timeout.name, "Timeout");
  EXPECT_EQ(timeout.category, 1);
  EXPECT_EQ(timeout.edit, SettingDefinition::Edit::Yes);
  EXPECT_TRUE(timeout.validator);
  EXPECT_EQ(builder_.GetDefaultSettings("Network"), (SettingList{Setting("Network.Timeout", uint32_t{60})}));
  EXPECT_EQ(MakeDefaultSetting(builder_.GetDefinition("DataCache.Location")).GetStringValue(), "/other");
  // A value of another kind is converted to the setting's type.
  builder_.OverrideDefaults({Setting("DataCache.MaxSize", std::string("4096"))});
  EXPECT_EQ(MakeDefaultSetting(builder_.GetDefinition("DataCache.MaxSize")),
            Setting("DataCache.MaxSize", uint64_t{4096}));
}

TEST_F(ConfigSettingsBuilderTest, RefusedOverrideChangesNoDefault) {
  const SettingList before = builder_.GetDefaultSettings("");
  const SettingList refused[] = {
      {Setting("DataCache.Location", std::string("/x")), Setting("Network.Timeout", uint32_t{601})},
      {Setting("DataCache.Location", std::string("/x")), Setting("DataCache.MaxSize", std::string("big"))},
      {Setting("DataCache.Location", std::string("/x")), Setting("No.Such", uint32_t{1})},
  };
  EXPECT_THROW(builder_.OverrideDefaults(refused[0]), SettingValidationFailedException);
  EXPECT_THROW(builder_.OverrideDefaults(refused[1]), SettingNonNumericValueException);
  EXPECT_THROW(builder_.OverrideDefaults(refused[2]), InvalidKeyException);
  EXPECT_EQ(builder_.GetDefaultSettings(""), before);
}

TEST(ConfigSettingsBuilderEmptyTest, KnowsNothingAndRefusesVersionTables) {
  ConfigSettingsBuilder builder;
  EXPECT_FALSE(builder.HasDefinition("A.B"));
  EXPECT_FALSE(builder.HasDefinition(""));
  EXPECT_THAT(builder.GetTargets(), IsEmpty());
  EXPECT_THAT(builder.GetDefaultSettings(""), IsEmpty());
  for (const uint16_t version : {0, 1, 3, 7, 11}) {
    try {
      builder.RegisterDefinitionsForVersion(KelsumVersion(version));
      FAIL() << "no exception";
    } catch (const NotImplementedException& error) {
      EXPECT_STREQ(GetOriginalExceptionMessage(error),
                   "Version specific definitions must be registered per server and client");
    }
  }
  EXPECT_TRUE(builder.GetDefinitions().empty());
}

// A side's builder adds its version tables through the hook and may redefine
// what its constructor registered.
class VersionedBuilder : public ConfigSettingsBuilder {
 public:
  VersionedBuilder() : ConfigSettingsBuilder({Define("T", "a", TupleElement(uint32_t{1}))}) {}
  void RegisterDefinitionsForVersion(KelsumVersion version) override {
    if (version >= KelsumVersion::V7) {
      AddDefinitions({Define("T", "a", TupleElement(uint32_t{7})), Define("T", "b", TupleElement(uint32_t{2}))});
    }
  }
};

TEST(ConfigSettingsBuilderSubclassTest, VersionTablesReplaceEarlierDefinitions) {
  VersionedBuilder builder;
  std::unique_ptr<ConfigSettingsBuilder> owner = std::make_unique<VersionedBuilder>();
  owner->RegisterDefinitionsForVersion(KelsumVersion::V8);
  EXPECT_EQ(owner->GetDefaultSettings("T"), (SettingList{Setting("T.a", uint32_t{7}), Setting("T.b", uint32_t{2})}));
  builder.RegisterDefinitionsForVersion(KelsumVersion::V3);
  EXPECT_EQ(builder.GetDefaultSettings("T"), (SettingList{Setting("T.a", uint32_t{1})}));
}

}  // namespace
}  // namespace Config
