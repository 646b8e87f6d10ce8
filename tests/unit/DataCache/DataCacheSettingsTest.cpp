/*
 * Pins down the table of data cache settings that Config::GetDataCacheSettings() returns: its
 * order, types, defaults, flags and user-facing texts, and the parser, formatter and validator
 * attached to its entries. One test walks the whole table by position, while the others pick
 * single definitions by name through Find and call their functions directly or through
 * CreateSetting. Sizes are handled as text counting MiB, so the conversion tests and the validator
 * limits use the same unit. The last test checks that callers on different threads get the same
 * list object.
 */
#include "BlockStore/DataCache/DataCacheSettings.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "ConfigManager/Settings/SettingExceptions.h"
#include "ThrownBy.h"

namespace {

using Config::SettingDefinition;

// Returns a reference into the shared list, not a copy, so it is valid only as long as that list.
// An unknown name throws, so a renamed setting fails the test that asks for it with the name in
// the message.
const SettingDefinition& Find(const std::string& name) {
  for (const SettingDefinition& definition : Config::GetDataCacheSettings()) {
    if (definition.name == name) {
      return definition;
    }
  }
  throw std::runtime_error("no setting " + name);
}

// The expected side of one table entry; kind is compared with the definition's category and
// targets with its localityFlags.
struct Row {
  std::string name;
  TupleElementType type;
  std::string defaultText;
  SettingDefinition::Effect effect;
  SettingDefinition::Edit edit;
  uint8_t kind;
  uint8_t targets;
};

TEST(DataCacheSettings, TheGroupInItsOrderWithDefaultsAndFlags) {
  using E = SettingDefinition::Effect;
  using D = SettingDefinition::Edit;
  // Rows are matched by index, so a setting added or moved in the table needs its row at the same
  // position here.
  const std::vector<Row> rows = {
      {"Size", TupleElementType::UInt32, "25600", E::Immediate, D::Yes, 0, 3},
      {"Enabled", TupleElementType::UInt32, "1", E::AfterRestart, D::No, 2, 3},
      {"Persistence", TupleElementType::String, "disk", E::AfterRestart, D::No, 2, 3},
      {"UploadDelay", TupleElementType::UInt32, "2000", E::AfterRestart, D::No, 2, 3},
      {"ScheduleUploadInterval", TupleElementType::UInt32, "500", E::AfterRestart, D::No, 2, 3},
      {"PageIndexFlushInterval", TupleElementType::UInt32, "5", E::AfterRestart, D::No, 2, 3},
      {"Location", TupleElementType::String, "", E::AfterRestart, D::Yes, 0, 1},
      {"LocationEffective", TupleElementType::String, "", E::Immediate, D::No, 2, 3},
      {"RetryResizeInterval", TupleElementType::UInt32, "10000", E::Immediate, D::No, 2, 3},
      {"Capacity", TupleElementType::UInt64, "1", E::Immediate, D::No, 2, 3},
      {"Id", TupleElementType::String, "", E::Immediate, D::No, 2, 3},
  };
  const Config::SettingDefinitionList& settings = Config::GetDataCacheSettings();
  // Must stop the test on a mismatch: the loop indexes settings with the row count and would read
  // past the end of a shorter list.
  ASSERT_EQ(settings.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const SettingDefinition& definition = settings[i];
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(definition.target, "DataCache");
    EXPECT_EQ(definition.name, row.name);
    EXPECT_EQ(definition.GetType(), row.type);
    // Defaults are compared as text, which lets 32-bit, 64-bit and string settings share one
    // column.
    EXPECT_EQ(MakeDefaultSetting(definition).GetValueString(), row.defaultText);
    EXPECT_EQ(definition.effect, row.effect);
    EXPECT_EQ(definition.edit, row.edit);
    EXPECT_EQ(definition.category, row.kind);
    EXPECT_EQ(definition.localityFlags, row.targets);
    EXPECT_EQ(definition.encryption, SettingDefinition::Encryption::Client);
    EXPECT_EQ(static_cast<bool>(definition.inputParser), row.name == "Size");
    EXPECT_EQ(static_cast<bool>(definition.displayFormatter), row.name == "Size");
    // Id is the one entry without a validator, so it cannot be a row of the Validators test, which
    // calls the validator directly.
    EXPECT_EQ(static_cast<bool>(definition.validator), row.name != "Id");
  }
}

TEST(DataCacheSettings, TextsShownToUsers) {
  EXPECT_EQ(Find("Size").description,
            "Local data cache size. The default is 25GiB. 80% of the size is available for pinning.");
  EXPECT_EQ(Find("Size").typeDescription, "Min 100MiB. Max 10TiB. Supported units: M(iB), G(iB), T(iB).");
  EXPECT_EQ(Find("PageIndexFlushInterval").description,
            "Interval at which the data cache flushes its book keeping DB to disk. 0 means never.");
  EXPECT_EQ(Find("Id").typeDescription, "Id to identify if the existing cache is this user's.");
  const std::string location = Find("Location").typeDescription;
  // The long text is held by its length, its ending and one piece from the middle; any rewording
  // that changes the length needs this number updated.
  EXPECT_EQ(location.size(), 202u);
  EXPECT_EQ(location.substr(location.size() - 6), "\"E:\\\".");
  EXPECT_NE(location.find("\"/Volumes/\""), std::string::npos);
}

struct SizeCase {
  std::string input;
  std::string stored;
  std::string shown;
};

TEST(DataCacheSettings, SizesConvertToMiBAndShowInTheirLargestWholeUnit) {
  // 25 GiB is 25 * 1024 = 25600 MiB, however the input spells it. 1536 MiB is one and a half GiB,
  // so it stays in MiB when shown, while 1048576 MiB divides evenly up to 1TiB.
  const std::vector<SizeCase> cases = {
      {"25GiB", "25600", "25GiB"},  {"25G", "25600", "25GiB"}, {"25600M", "25600", "25GiB"},
      {"1536M", "1536", "1536MiB"}, {"1T", "1048576", "1TiB"}, {"1024K", "1", "1MiB"},
  };
  const SettingDefinition& size = Find("Size");
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ParseDataCacheSize(c.input, "not whole"), c.stored);
    // The same input goes through the definition as well, which shows that the entry is wired to
    // this parser.
    EXPECT_EQ(size.ParseInput(c.input, "not whole"), c.stored);
    EXPECT_EQ(size.FormatValue(c.stored), c.shown);
  }
}

TEST(DataCacheSettings, SizesThatAreNoWholeMiBOrNoSizeAreRefused) {
  // 1536K is one and a half MiB, so it is refused with the message the caller passed in.
  ExpectWrapped<InvalidArgumentException>([] { ParseDataCacheSize("1536K", "Size must be whole MiB"); },
                                          "Size must be whole MiB");
  ExpectWrapped<InvalidArgumentException>([] { ParseDataCacheSize("1", "Size must be whole MiB"); },
                                          "Size must be whole MiB");
  // An unknown unit raises the same exception type but with a different message, not the caller's.
  const Thrown thrown = ThrownBy<InvalidArgumentException>([] { ParseDataCacheSize("12Q", "whole"); });
  EXPECT_NE(thrown.message, "whole");
  EXPECT_THROW(FormatDataCacheSize("many"), boost::bad_lexical_cast);
}

struct ValidationCase {
  std::string setting;
  TupleElement value;
  bool accepted;
};

TEST(DataCacheSettings, Validators) {
  const std::string disk = "disk";
  const std::string capitalDisk = "Disk";
  const std::string memory = "memory";
  // The value's type counts as well as its range: 100 as a 64-bit number is refused for the 32-bit
  // Size, and 5 as a 32-bit number for the 64-bit Capacity. Limits are inclusive and tried on both
  // sides: 10485760 MiB is 10 * 1024 * 1024, or 10 TiB, and one more is refused.
  const std::vector<ValidationCase> cases = {
      {"Size", TupleElement(uint32_t{0}), false},
      {"Size", TupleElement(uint32_t{1}), true},
      {"Size", TupleElement(uint32_t{10485760}), true},
      {"Size", TupleElement(uint32_t{10485761}), false},
      {"Size", TupleElement(uint64_t{100}), false},
      {"Capacity", TupleElement(uint64_t{1} << 50), true},
      {"Capacity", TupleElement((uint64_t{1} << 50) + 1), false},
      {"Capacity", TupleElement(uint64_t{0}), false},
      {"Capacity", TupleElement(uint32_t{5}), false},
      {"Persistence", TupleElement(disk), true},
      {"Persistence", TupleElement(memory), true},
      {"Persistence", TupleElement(capitalDisk), false},
      {"Persistence", TupleElement(uint32_t{0}), false},
      {"Enabled", TupleElement(uint32_t{0}), true},
      {"Enabled", TupleElement(uint32_t{1}), true},
      {"Enabled", TupleElement(uint32_t{2}), false},
      {"UploadDelay", TupleElement(uint32_t{0}), false},
      {"UploadDelay", TupleElement(uint32_t{1}), true},
      {"ScheduleUploadInterval", TupleElement(uint32_t{0}), false},
      {"PageIndexFlushInterval", TupleElement(uint32_t{0}), true},
      {"PageIndexFlushInterval", TupleElement(memory), false},
      {"RetryResizeInterval", TupleElement(uint32_t{0}), true},
      {"Location", TupleElement(memory), true},
      {"Location", TupleElement(uint32_t{3}), false},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.value.ToString());
    EXPECT_EQ(Find(c.setting).validator(c.value), c.accepted);
  }
}

TEST(DataCacheSettings, TheConfigurationRefusesWhatAValidatorRefuses) {
  EXPECT_THROW(Find("Size").CreateSetting(0u), SettingValidationFailedException);
  // Text is accepted for a numeric setting and converted, so the result reads back as a number.
  EXPECT_EQ(Find("Size").CreateSetting(std::string("25600")).GetUInt32(), 25600u);
  EXPECT_THROW(Find("Persistence").CreateSetting(std::string("Disk")), SettingValidationFailedException);
}

TEST(DataCacheSettings, OneListForEveryCallerAndThread) {
  const Config::SettingDefinitionList* first = nullptr;
  const Config::SettingDefinitionList* second = nullptr;
  std::thread a([&] { first = &Config::GetDataCacheSettings(); });
  std::thread b([&] { second = &Config::GetDataCacheSettings(); });
  // Both joins must come before the comparisons: the threads write plain local pointers, and
  // joining makes those writes visible here.
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  // Also rules out that both pointers were left null, which the comparison before it would accept.
  EXPECT_EQ(first, &Config::GetDataCacheSettings());
}

}  // namespace
