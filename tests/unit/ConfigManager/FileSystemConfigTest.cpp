#include "ConfigManager/FileSystemConfig.h"

#include <string>

#include <gtest/gtest.h>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "ConfigManager/BasicTypesKvHelper.h"
#include "ConfigManagerTestSupport.h"

namespace config_test {
namespace {

class FileSystemConfigTest : public ManagerFixture {
 protected:
  FileSystemConfig config_{TestKelsumUuid(), metaStore_, KeyStackV1};
};

TEST_F(FileSystemConfigTest, AParameterNeverWrittenIsNotFoundAndTheOutputStays) {
  std::string text = "kept";
  uint64_t number = 42;
  EXPECT_FALSE(config_.GetValue("nothing", &text));
  EXPECT_FALSE(config_.GetValue("nothing", &number));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(number, 42u);
}

TEST_F(FileSystemConfigTest, OneCallWritesValuesAndDeletionsInOneCommit) {
  config_.SetValues(std::map<std::string, std::string>{{"old", "x"}}, {});
  config_.SetValues(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}, {"old"});
  EXPECT_EQ(store_->Commits(), (std::vector<size_t>{1, 3}));
  std::string text;
  EXPECT_TRUE(config_.GetValue("a", &text));
  EXPECT_EQ(text, "1");
  EXPECT_TRUE(config_.GetValue("b", &text));
  EXPECT_EQ(text, "2");
  EXPECT_FALSE(config_.GetValue("old", &text));

  config_.SetValues(std::map<std::string, uint64_t>{{"limit", 1ull << 40}}, {});
  uint64_t number = 0;
  EXPECT_TRUE(config_.GetValue("limit", &number));
  EXPECT_EQ(number, 1ull << 40);
}

TEST_F(FileSystemConfigTest, EmptyChangesStillCommitAnEmptyBatch) {
  config_.SetValues(std::map<std::string, std::string>(), {});
  EXPECT_EQ(store_->BatchesCreated(), 1);
  EXPECT_EQ(store_->Commits(), std::vector<size_t>{0});
}

TEST_F(FileSystemConfigTest, ParametersUseTheLegacyKeyAndTheV3ValueLayout) {
  config_.SetValues(std::map<std::string, uint64_t>{{"n", 0x0102030405060708ull}}, {});
  config_.SetValues(std::map<std::string, std::string>{{"t", "text"}}, {});
  const std::optional<Tuple> number = store_->Get(MakeLegacyConfigKey(TestKelsumUuid(), "n"));
  ASSERT_TRUE(number);
  EXPECT_EQ(std::string(number->Data(), number->DataSize()), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  const std::optional<Tuple> text = store_->Get(MakeLegacyConfigKey(TestKelsumUuid(), "t"));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->Data(), text->DataSize()), "text");

  const Tuple key = config_.MakeConfigKey("t");
  ASSERT_EQ(key.Size(), 3u);
  EXPECT_EQ(key.Get(0).GetUInt8(), 1);
  EXPECT_EQ(key.Get(1).GetUuid(), TestKelsumUuid());
  EXPECT_EQ(key.Get(2).TextAsString(), "t");
}

TEST_F(FileSystemConfigTest, EveryKelsumVersionBelowFourKeepsValues) {
  for (const uint16_t version : {1, 2, 3}) {
    FileSystemConfig legacy(TestKelsumUuid(), metaStore_, MakeKeyStackVersion(KelsumVersion(version)));
    legacy.SetValues(std::map<std::string, uint64_t>{{"v", version}}, {});
    uint64_t number = 0;
    EXPECT_TRUE(legacy.GetValue("v", &number));
    EXPECT_EQ(number, version);
  }
}

TEST_F(FileSystemConfigTest, LaterKeyStacksRefuseEveryNameAndWriteNothing) {
  const KelsumContext saved = GetKelsumContext();
  // The unknown key stack takes its codec from the linked kelsum, but still
  // refuses every name.
  GetKelsumContext() = KelsumContext(KelsumVersion::V3);
  for (const KeyStackVersion version : {KeyStackUnknown, KeyStackV2, KeyStackV3}) {
    FileSystemConfig later(TestKelsumUuid(), metaStore_, version);
    try {
      later.SetValues(std::map<std::string, std::string>{{"a", "1"}}, {});
      ADD_FAILURE() << "no exception for version " << version;
    } catch (const InvalidArgumentException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "a");
      EXPECT_NE(
          std::string(e.what()).find("Legacy kelsum configuration settings not allowed after kelsum version V4!"),
          std::string::npos);
    }
    std::string text;
    EXPECT_THROW(later.GetValue("", &text), InvalidArgumentException);
  }
  GetKelsumContext() = saved;
  EXPECT_EQ(store_->BatchesCreated(), 0);
  EXPECT_EQ(store_->Size(), 0u);
}

TEST_F(FileSystemConfigTest, ARefusedDeletionWritesNoneOfTheValues) {
  FileSystemConfig later(TestKelsumUuid(), metaStore_, KeyStackV2);
  EXPECT_THROW(later.SetValues(std::map<std::string, uint64_t>{}, {"x"}), InvalidArgumentException);
  EXPECT_TRUE(store_->Commits().empty());
}

TEST(BasicTypesKvHelperTest, TheKeyStackOfOldKelsumsKeepsBareBytes) {
  const Tuple stored = BasicTypesKvHelper::Create(KeyStackV1)->EncodeString("abc");
  EXPECT_EQ(std::string(stored.Data(), stored.DataSize()), "abc");
  for (const KeyStackVersion version : {KeyStackV2, KeyStackV3}) {
    EXPECT_EQ(BasicTypesKvHelper::Create(version)->EncodeString("abc").Size(), 1u) << version;
  }
}

TEST(BasicTypesKvHelperTest, EachLayoutReadsBackWhatItWrote) {
  for (const uint16_t version : {1, 3, 4, 9}) {
    const std::unique_ptr<BasicTypesKvHelperBase> codec = BasicTypesKvHelper::Create(KelsumVersion(version));
    EXPECT_EQ(codec->DecodeUInt64(codec->EncodeUInt64(1234567890123ull)), 1234567890123ull);
    EXPECT_EQ(codec->DecodeString(codec->EncodeString("abc")), "abc");
    EXPECT_EQ(codec->DecodeString(codec->EncodeString("")), "");
  }
  const auto newer = BasicTypesKvHelper::Create(KelsumVersion(4));
  const Tuple number = newer->EncodeUInt64(5);
  ASSERT_EQ(number.Size(), 1u);
  EXPECT_EQ(number.Get(0).GetType(), TupleElementType::UInt64);
  EXPECT_THROW(newer->DecodeUInt64(newer->EncodeString("5")), InvalidArgumentException);
  EXPECT_THROW(BasicTypesKvHelper::Create(KelsumVersion(3))->DecodeUInt64(MakeTuple("short")),
               InvalidArgumentException);
}

}  // namespace
}  // namespace config_test
