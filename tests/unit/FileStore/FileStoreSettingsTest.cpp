/*
 * Pins down the settings that the file store registers, both their descriptions and the values
 * they accept. The first test reads the list by position, so it fixes the order, the types, the
 * defaults and the parsing of sizes with units. The second goes through Definition, which finds a
 * setting by name, and hands typed values straight to Validate, bypassing text parsing. Neither
 * test changes any shared state, so they can run in either order.
 */
#include "FileStore/FileStoreSettings.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ConfigManager/Settings/Setting.h"

namespace {

// Throws on an unknown name, so a misspelt case fails its test instead of being checked against
// another setting.
const Config::SettingDefinition& Definition(const std::string& name) {
  for (const Config::SettingDefinition& definition : Config::GetFileStoreSettings()) {
    if (definition.GetFullName() == "FileStore." + name) {
      return definition;
    }
  }
  throw std::runtime_error("no definition " + name);
}

TEST(FileStoreSettingsTest, TheGroupHoldsItsThreeSettingsWithTheirDefaults) {
  const Config::SettingDefinitionList& settings = Config::GetFileStoreSettings();
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].GetFullName(), "FileStore.MemCacheSize");
  EXPECT_EQ(settings[1].GetFullName(), "FileStore.MemCachePrefetch");
  EXPECT_EQ(settings[2].GetFullName(), "FileStore.StuckStateInterval");
  EXPECT_EQ(settings[0].GetType(), TupleElementType::UInt64);
  EXPECT_EQ(settings[1].GetType(), TupleElementType::UInt32);
  EXPECT_EQ(settings[2].GetType(), TupleElementType::UInt64);
  EXPECT_EQ(Config::MakeDefaultSetting(settings[0]).GetUInt64(), 268435456u);
  // The setting is a UInt32, yet it is read through the 64-bit getter, which the message of the
  // validation test relies on too.
  EXPECT_EQ(Config::MakeDefaultSetting(settings[1]).GetUInt64(), 1u);
  EXPECT_EQ(Config::MakeDefaultSetting(settings[2]).GetUInt64(), 7200u);
  // Sizes are given with a unit.
  EXPECT_EQ(settings[0].ParseInput("64M", "MemCacheSize"), "67108864");
  // Both spellings are binary units and the result is a decimal byte count as text: 64 * 1048576 =
  // 67108864.
  EXPECT_EQ(settings[0].ParseInput("1GiB", "MemCacheSize"), "1073741824");
}

TEST(FileStoreSettingsTest, ValuesOutsideTheAcceptedSetsAreRefused) {
  struct Case {
    const char* name;
    Config::Setting setting;
    bool accepted;
  };
  // The cases sit on both sides of each limit. For MemCacheSize, 1 << 40 is still accepted and one
  // step of 1 << 20 more is refused, while 1048577 is refused although it lies between accepted
  // values.
  const Case cases[] = {
      {"MemCacheSize", Config::Setting("FileStore.MemCacheSize", uint64_t{0}), true},
      {"MemCacheSize", Config::Setting("FileStore.MemCacheSize", uint64_t{268435456}), true},
      {"MemCacheSize", Config::Setting("FileStore.MemCacheSize", uint64_t{1} << 40), true},
      {"MemCacheSize", Config::Setting("FileStore.MemCacheSize", (uint64_t{1} << 40) + (1 << 20)), false},
      {"MemCacheSize", Config::Setting("FileStore.MemCacheSize", uint64_t{(1 << 20) + 1}), false},
      {"MemCachePrefetch", Config::Setting("FileStore.MemCachePrefetch", uint32_t{0}), true},
      {"MemCachePrefetch", Config::Setting("FileStore.MemCachePrefetch", uint32_t{1}), true},
      {"MemCachePrefetch", Config::Setting("FileStore.MemCachePrefetch", uint32_t{2}), false},
      {"StuckStateInterval", Config::Setting("FileStore.StuckStateInterval", uint64_t{0}), false},
      {"StuckStateInterval", Config::Setting("FileStore.StuckStateInterval", uint64_t{1}), true},
      {"StuckStateInterval", Config::Setting("FileStore.StuckStateInterval", uint64_t{2592000}), true},
      {"StuckStateInterval", Config::Setting("FileStore.StuckStateInterval", uint64_t{2592001}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Definition(c.name).Validate(c.setting), c.accepted) << c.name << " " << c.setting.GetUInt64();
  }
}

}  // namespace
