#include "ConfigManager/ConfigKeyValueHelper.h"

#include <string>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace Config {
namespace {

using Encryption = SettingDefinition::Encryption;

std::string Hex(const ConstTuple& tuple) {
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (uint64_t i = 0; i < tuple.DataSize(); ++i) {
    const auto byte = static_cast<unsigned char>(tuple.Data()[i]);
    hex += digits[byte >> 4];
    hex += digits[byte & 0xF];
  }
  return hex;
}

ConstTuple View(const MutableBuffer& buffer) { return ConstTuple(buffer.GetRange()); }

bool InRange(const MutableBufferPair& range, const ConstTuple& key) {
  return ConstTuple::Compare(View(range.first), key, true) <= 0 &&
         ConstTuple::Compare(key, View(range.second), true) <= 0;
}

TEST(ConfigKeyValueHelperTest, SettingKeyHasTheFiveElementsInTheirEncodedForm) {
  const Tuple key = ConfigKeyValueHelper::MakeSettingKey(Encryption::None, 0, "DataCache", "Size");
  EXPECT_EQ(key.DataSize(), 30u);
  EXPECT_EQ(Hex(key),
            "0207"        // marker 7
            "0204"        // encryption None
            "0300000000"  // node 0
            "010900"
            "446174614361636865"
            "00"  // "DataCache"
            "010400"
            "53697A65"
            "00");  // "Size"
  EXPECT_EQ(ConfigKeyValueHelper::GetEncryption(key), Encryption::None);
  EXPECT_EQ(ConfigKeyValueHelper::GetNodeId(key), 0u);
  EXPECT_EQ(ConfigKeyValueHelper::GetTarget(key), "DataCache");
  EXPECT_EQ(ConfigKeyValueHelper::GetName(key), "Size");
}

TEST(ConfigKeyValueHelperTest, OnlyTheExactSystemTargetIsWrittenAsEmptyMarker) {
  const Tuple system = ConfigKeyValueHelper::MakeSettingKey(Encryption::Common, 7, "System", "X");
  EXPECT_EQ(system.Get(3).GetType(), TupleElementType::Empty);
  EXPECT_EQ(ConfigKeyValueHelper::GetTarget(system), "System");
  EXPECT_EQ(ConfigKeyValueHelper::GetNodeId(system), 7u);

  const Tuple lower = ConfigKeyValueHelper::MakeSettingKey(Encryption::Common, 7, "system", "X");
  EXPECT_EQ(lower.Get(3).GetType(), TupleElementType::String);
  EXPECT_EQ(ConfigKeyValueHelper::GetTarget(lower), "system");

  const Tuple empty = ConfigKeyValueHelper::MakeSettingKey(Encryption::Common, 7, "", "X");
  EXPECT_EQ(empty.Get(3).GetType(), TupleElementType::String);
  EXPECT_EQ(ConfigKeyValueHelper::GetTarget(empty), "");
}

TEST(ConfigKeyValueHelperTest, NodeRangeHoldsExactlyTheKeysOfItsKindAndNode) {
  const MutableBufferPair range = ConfigKeyValueHelper::NodeRange(Encryption::None, 0);
  const struct {
    Encryption kind;
    NodeId node;
    const char* target;
    bool inside;
  } cases[] = {
      {Encryption::None, 0, "DataCache", true},
      {Encryption::None, 0, "System", true},
      {Encryption::None, 0, "", true},
      {Encryption::Common, 0, "DataCache", false},
      {Encryption::Hidden, 0, "DataCache", false},
      {Encryption::None, 1, "DataCache", false},
      {Encryption::None, 0xFFFFFFFF, "System", false},
  };
  for (const auto& c : cases) {
    const Tuple key = ConfigKeyValueHelper::MakeSettingKey(c.kind, c.node, c.target, "Name");
    EXPECT_EQ(InRange(range, key), c.inside) << key;
  }
}

TEST(ConfigKeyValueHelperTest, TargetRangeOfSystemCoversOnlyTheSystemWideSettings) {
  const MutableBufferPair range = ConfigKeyValueHelper::TargetRange(Encryption::Common, 0, "System");
  EXPECT_TRUE(InRange(range, ConfigKeyValueHelper::MakeSettingKey(Encryption::Common, 0, "System", "A")));
  EXPECT_TRUE(InRange(range, ConfigKeyValueHelper::MakeSettingKey(Encryption::Common, 0, "System", "")));
  EXPECT_FALSE(InRange(range, ConfigKeyValueHelper::MakeSettingKey(Encryption::Common, 0, "", "A")));
  EXPECT_FALSE(InRange(range, ConfigKeyValueHelper::MakeSettingKey(Encryption::Common, 0, "Sys", "A")));
  EXPECT_FALSE(InRange(range, ConfigKeyValueHelper::MakeSettingKey(Encryption::None, 0, "System", "A")));
  EXPECT_FALSE(InRange(range, ConfigKeyValueHelper::MakeSettingKey(Encryption::Common, 3, "System", "A")));
}

TEST(ConfigKeyValueHelperTest, AllAndEncryptionRangesNestTheSettingKeys) {
  const Tuple key = ConfigKeyValueHelper::MakeSettingKey(Encryption::Hidden, 9, "T", "N");
  EXPECT_TRUE(InRange(ConfigKeyValueHelper::AllSettingsRange(), key));
  EXPECT_TRUE(InRange(ConfigKeyValueHelper::EncryptionRange(Encryption::Hidden), key));
  EXPECT_FALSE(InRange(ConfigKeyValueHelper::EncryptionRange(Encryption::Client), key));
  Tuple foreign;
  foreign.Append(TupleElement(uint8_t{1})).Append(TupleElement(std::string("x")));
  EXPECT_FALSE(InRange(ConfigKeyValueHelper::AllSettingsRange(), foreign));
}

TEST(ConfigKeyValueHelperTest, EncryptionBytesOutsideOneToFiveAreRefused) {
  for (const uint8_t value : {0, 6, 255}) {
    try {
      ConfigKeyValueHelper::SerializeEncryption(static_cast<Encryption>(value));
      ADD_FAILURE() << "no exception for " << int{value};
    } catch (const InternalErrorException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), ("Invalid setting encryption " + std::to_string(value)).c_str());
    }
    EXPECT_THROW(ConfigKeyValueHelper::MakeSettingKey(static_cast<Encryption>(value), 0, "T", "N"),
                 InternalErrorException);
  }
  for (uint8_t value = 1; value <= 5; ++value) {
    EXPECT_EQ(ConfigKeyValueHelper::DeserializeEncryption(value), static_cast<Encryption>(value));
  }
  Tuple key = ConfigKeyValueHelper::MakeSettingKey(Encryption::None, 0, "T", "N");
  key.Set(1, TupleElement(uint8_t{0}));
  try {
    ConfigKeyValueHelper::GetEncryption(key);
    ADD_FAILURE() << "no exception";
  } catch (const InternalErrorException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Invalid config scope 0");
  }
}

TEST(ConfigKeyValueHelperTest, SettingTextShowsTheValueOnlyWithoutTheMask) {
  const Setting password("Net.Password", std::string("hunter2"));
  EXPECT_EQ(ConfigKeyValueHelper::FormatSettingText("Net.Password", true, password), "Net.Password: <encrypted>");
  EXPECT_EQ(ConfigKeyValueHelper::FormatSettingText("Net.Password", false, password), "Net.Password: hunter2");
  EXPECT_EQ(ConfigKeyValueHelper::FormatSettingText("A.b", false, Setting("A.b", uint32_t{7})), "A.b: 7");
}

TEST(ConfigKeyValueHelperTest, StringListTupleKeepsTheOrder) {
  const Tuple two = ConfigKeyValueHelper::MakeStringListTuple(std::vector<std::string>{"b", "a"});
  ASSERT_EQ(two.Size(), 2u);
  EXPECT_EQ(two.Get(0).TextAsString(), "b");
  EXPECT_EQ(two.Get(1).TextAsString(), "a");
  EXPECT_EQ(two.Get(0).GetType(), TupleElementType::String);
  EXPECT_EQ(ConfigKeyValueHelper::MakeStringListTuple({"x", "", "z"}).Size(), 3u);
  EXPECT_EQ(ConfigKeyValueHelper::MakeStringListTuple(std::vector<std::string>{}).DataSize(), 0u);
}

}  // namespace
}  // namespace Config
