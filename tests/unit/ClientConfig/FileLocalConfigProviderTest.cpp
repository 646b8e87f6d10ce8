#include "ConfigManager/Client/FileLocalConfigProvider.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include "Common/Exceptions.h"
#include "ConfigManager/Client/KeyStoreLocalConfigProvider.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "unit/ClientConfig/ClientConfigTestSupport.h"
#include "LogCapture.h"

namespace Config {
namespace {

using ClientConfigTest::ReadWholeFile;
using ClientConfigTest::TempDir;
using ClientConfigTest::WriteWholeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Encryption = SettingDefinition::Encryption;

// Seals values of the protected kinds by reversing their encoded bytes and
// prefixing a marker, so the stored form differs from the plain one and can
// be recognised; a stored text "refuse" is refused as the manager refuses
// values it cannot decrypt.
class FakeSettingsUtils : public SettingsUtils {
 public:
  Tuple SerializeValue(Encryption kind, const SettingDefinition&, const Setting& setting) override {
    ++serialized;
    if (failSerialize) {
      ORVIK_THROW(CryptoException("cannot seal"));
    }
    if (kind == Encryption::None) {
      return setting.value;
    }
    std::string bytes(setting.value.Data(), setting.value.DataSize());
    std::reverse(bytes.begin(), bytes.end());
    Tuple sealed;
    sealed.Append(TupleElement(std::string("sealed"))).Append(TupleElement(bytes));
    return sealed;
  }
  bool DeserializeSetting(const SettingDefinition& definition, const ConstTuple& stored,
                          Setting* out) const override {
    return Unseal(definition, stored, [&](const TupleElement& element) {
      *out = Setting::Deserialize(definition.target, definition.name, element);
    });
  }
  bool DeserializeExtendedSetting(const SettingDefinition& definition, const ConstTuple& stored,
                                  ExtendedSetting::Scope scope, ExtendedSetting* out) const override {
    return Unseal(definition, stored, [&](const TupleElement& element) {
      *out = ExtendedSetting::Deserialize(definition.target, definition.name, element, scope);
    });
  }

  int serialized = 0;
  bool failSerialize = false;

 private:
  template <typename Fill>
  bool Unseal(const SettingDefinition& definition, const ConstTuple& stored, Fill fill) const {
    if (definition.encryption == Encryption::None) {
      if (stored.Get(0).GetType() == TupleElementType::String && stored.Get(0).TextAsString() == "refuse") {
        return false;
      }
      fill(stored.Get(0));
      return true;
    }
    if (stored.Size() != 2 || stored.Get(0).TextAsString() != "sealed") {
      return false;
    }
    std::string bytes = stored.Get(1).TextAsString();
    std::reverse(bytes.begin(), bytes.end());
    const Tuple plain{ConstTuple(bytes)};
    fill(plain.Get(0));
    return true;
  }
};

SettingDefinition Define(const std::string& target, const std::string& name, const TupleElement& defaultValue,
                         Encryption encryption) {
  return SettingDefinition(target, name, defaultValue, SettingDefinition::Effect::Immediate,
                           SettingDefinition::Edit::Yes, 0, encryption, 3, "d", "t", {}, {}, {});
}

class FileLocalConfigProviderTest : public ::testing::Test {
 protected:
  FileLocalConfigProviderTest()
      : builder_(SettingDefinitionList{
            Define("Net", "Host", TupleElement(std::string()), Encryption::None),
            Define("Net", "Port", TupleElement(uint32_t{0}), Encryption::None),
            Define("Net", "Quota", TupleElement(uint64_t{0}), Encryption::None),
            Define("Net", "Peers", TupleElement(ConstTuple()), Encryption::None),
            Define("Net", "Secret", TupleElement(std::string()), Encryption::Client),
            Define("Net.Sub", "Depth", TupleElement(uint32_t{0}), Encryption::None),
            Define("Other", "Flag", TupleElement(uint32_t{0}), Encryption::None),
        }),
        provider_(&utils_, &builder_, dir_.Path()) {}

  boost::filesystem::path FilePath() const { return dir_.Path() / "localSettings.json"; }
  std::string FileText() const { return ReadWholeFile(FilePath()); }
  void WriteFile(const std::string& settings) {
    WriteWholeFile(FilePath(), "{\"_settingsVer\" : 1, \"settings\" : " + settings + "}");
  }
  std::map<std::string, ExtendedSetting> All() const {
    std::map<std::string, ExtendedSetting> settings;
    provider_.GetSettings(&settings);
    return settings;
  }
  std::vector<CapturedLog::Line> Warnings() {
    return CapturedLog::Instance().FlushMatching("Unable to read local setting from file");
  }

  void SetUp() override { CapturedLog::Instance().Clear(); }

  TempDir dir_;
  FakeSettingsUtils utils_;
  ConfigSettingsBuilder builder_;
  FileLocalConfigProvider provider_;
  ScopedRootLevel rootLevel_{6};
};

TEST_F(FileLocalConfigProviderTest, ValuesRoundTripThroughTheFile) {
  provider_.ClearFile();
  provider_.SetSettings({Setting("Net.Host", std::string("example.org")), Setting("Net.Port", uint32_t{8080}),
                         Setting("Net.Quota", uint64_t{5000000000}), Setting("Net.Peers", MultiString{"a", "b"}),
                         Setting("Net.Secret", std::string("hunter2"))});
  const std::string text = FileText();
  // Plain kinds are readable; the protected one is only its stored form.
  EXPECT_THAT(text, HasSubstr("\"Net.Host\" : \"example.org\""));
  EXPECT_THAT(text, HasSubstr("\"Net.Port\" : \"8080\""));
  EXPECT_THAT(text, HasSubstr("\"Net.Quota\" : \"5000000000\""));
  EXPECT_THAT(text, HasSubstr("\"Net.Peers\" : [\n      \"a\",\n      \"b\"\n    ]"));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));

  const auto settings = All();
  ASSERT_EQ(settings.size(), 5u);
  EXPECT_EQ(settings.at("Net.Host").GetStringValue(), "example.org");
  EXPECT_EQ(settings.at("Net.Port").GetUInt32(), 8080u);
  EXPECT_EQ(settings.at("Net.Quota").GetUInt64(), 5000000000u);
  EXPECT_THAT(settings.at("Net.Peers").GetStringList(), ElementsAre("a", "b"));
  EXPECT_EQ(settings.at("Net.Secret").GetStringValue(), "hunter2");
  for (const auto& [name, setting] : settings) {
    EXPECT_EQ(setting.scope, ExtendedSetting::Scope::Local) << name;
  }
  Setting one;
  EXPECT_TRUE(provider_.GetSetting(Encryption::None, "Net", "Secret", &one));
  EXPECT_EQ(one.GetStringValue(), "hunter2");
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(FileLocalConfigProviderTest, UnreadableMembersAreSkippedWithAWarning) {
  WriteFile(R"({"Net.Host" : "h", "Net.Unknown" : "x", "Net.Port" : "abc",
               "Net.Peers" : "not a list", "Net.Secret" : "%%%", "Other.Flag" : "1"})");
  const auto settings = All();
  EXPECT_THAT(settings, ::testing::SizeIs(2));
  EXPECT_EQ(settings.count("Net.Host"), 1u);
  EXPECT_EQ(settings.count("Other.Flag"), 1u);
  const std::vector<CapturedLog::Line> lines = CapturedLog::Instance().Flush();
  std::vector<CapturedLog::Line> warnings;
  std::string all;
  for (const CapturedLog::Line& line : lines) {
    all += line.line + "\n";
    if (line.Text().starts_with("Unable to read local setting from file")) {
      warnings.push_back(line);
    }
  }
  EXPECT_THAT(all, HasSubstr("Invalid key Net.Unknown"));
  ASSERT_EQ(warnings.size(), 4u) << all;
  // Members are read in key order; the failure's text follows the fixed text
  // without a separator.
  EXPECT_EQ(warnings[0].priority, 4);
  EXPECT_THAT(warnings[3].Text(), HasSubstr("Unable to read local setting from fileException in"));
}

TEST_F(FileLocalConfigProviderTest, RefusedValuesAreSkippedSilently) {
  WriteFile(R"({"Net.Host" : "refuse", "Other.Flag" : 0})");
  EXPECT_THAT(All(), ::testing::SizeIs(1));
  Setting out;
  EXPECT_FALSE(provider_.GetSetting(Encryption::None, "Net", "Host", &out));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(FileLocalConfigProviderTest, GetSettingOfAnAbsentNameIsFalseWithoutWarning) {
  WriteFile(R"({"Net.Host" : "h"})");
  Setting out;
  EXPECT_FALSE(provider_.GetSetting(Encryption::None, "Net", "Port", &out));
  // Names are matched exactly, not by the definitions' case-blind lookup.
  EXPECT_FALSE(provider_.GetSetting(Encryption::None, "net", "host", &out));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(FileLocalConfigProviderTest, ExistingMapEntriesAreKept) {
  WriteFile(R"({"Net.Host" : "from file", "Net.Port" : 1})");
  std::map<std::string, ExtendedSetting> settings;
  settings.emplace("Net.Host",
                   ExtendedSetting(Setting("Net.Host", std::string("earlier")), ExtendedSetting::Scope::Global));
  provider_.GetSettings(&settings);
  EXPECT_EQ(settings.at("Net.Host").GetStringValue(), "earlier");
  EXPECT_EQ(settings.at("Net.Port").GetUInt32(), 1u);

  std::map<std::string, Setting> target;
  target.emplace("Net.Port", Setting("Net.Port", uint32_t{9}));
  provider_.GetTargetSettings("Net", &target);
  EXPECT_EQ(target.at("Net.Port").GetUInt32(), 9u);
  EXPECT_EQ(target.at("Net.Host").GetStringValue(), "from file");
}

TEST_F(FileLocalConfigProviderTest, TargetSettingsMatchTheTargetPartExactly) {
  WriteFile(R"({"Net.Host" : "h", "Net.Sub.Depth" : "3", "Other.Flag" : "1", "net.Port" : "2"})");
  std::map<std::string, Setting> net;
  provider_.GetTargetSettings("Net", &net);
  EXPECT_THAT(net, ::testing::SizeIs(1));
  EXPECT_EQ(net.count("Net.Host"), 1u);
  std::map<std::string, Setting> sub;
  provider_.GetTargetSettings("Net.Sub", &sub);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub.at("Net.Sub.Depth").GetUInt32(), 3u);
}

TEST_F(FileLocalConfigProviderTest, HasSettingComparesBytes) {
  WriteFile(R"({"net.host" : "h", "Net.Port" : "x"})");
  EXPECT_FALSE(provider_.HasSetting(builder_.GetDefinition("Net.Host")));
  // The value is not examined.
  EXPECT_TRUE(provider_.HasSetting(builder_.GetDefinition("Net.Port")));
}

TEST_F(FileLocalConfigProviderTest, ChangesRewriteTheFileOnce) {
  WriteFile(R"({"Net.Host" : "h"})");
  provider_.SetSettings({});
  const std::string rewritten = FileText();
  EXPECT_EQ(rewritten, "{\n  \"_settingsVer\" : 1,\n  \"settings\" : {\n    \"Net.Host\" : \"h\"\n  }\n}");
  provider_.DeleteSettings({"Net.Absent", "net.host"});
  EXPECT_EQ(FileText(), rewritten);
  provider_.DeleteSettings({"Net.Host"});
  EXPECT_TRUE(All().empty());
}

TEST_F(FileLocalConfigProviderTest, FailedSetLeavesTheFileAsItWas) {
  WriteFile(R"({"Net.Host" : "h"})");
  const std::string before = FileText();
  EXPECT_THROW(provider_.SetSettings({Setting("Net.Port", uint32_t{1}), Setting("Net.NoSuch", std::string("x"))}),
               InvalidKeyException);
  EXPECT_EQ(FileText(), before);
  utils_.failSerialize = true;
  EXPECT_THROW(provider_.SetSettings({Setting("Net.Port", uint32_t{1})}), CryptoException);
  EXPECT_EQ(FileText(), before);
}

TEST_F(FileLocalConfigProviderTest, UnsupportedPlainTypeKeepsTheMember) {
  WriteFile(R"({"Net.Port" : "7"})");
  Setting odd("Net.Port", uint32_t{0});
  odd.value = Tuple();
  odd.value.Append(TupleElement(uint8_t{9}));
  provider_.SetSettings({odd, Setting("Net.Host", std::string("h"))});
  const auto settings = All();
  EXPECT_EQ(settings.at("Net.Port").GetUInt32(), 7u);
  EXPECT_EQ(settings.at("Net.Host").GetStringValue(), "h");
}

TEST_F(FileLocalConfigProviderTest, FileWithoutSettingsObjectIsRefusedUnchanged) {
  const std::string content = "{\"_settingsVer\" : 1, \"settings\" : \"oops\"}";
  WriteWholeFile(FilePath(), content);
  EXPECT_THROW(All(), Poco::NullPointerException);
  EXPECT_THROW(provider_.SetSettings({}), Poco::NullPointerException);
  EXPECT_THROW(provider_.DeleteSettings({"Net.Host"}), Poco::NullPointerException);
  EXPECT_EQ(FileText(), content);
}

TEST_F(FileLocalConfigProviderTest, CorruptFileIsRefusedAndNeverOverwritten) {
  const std::string content = "{\"_settingsVer\" : 1, \"settings\" : {\"Net.Host\" : ";
  WriteWholeFile(FilePath(), content);
  EXPECT_THROW(All(), InvalidSettingsConfigFile);
  EXPECT_THROW(provider_.SetSettings({Setting("Net.Host", std::string("x"))}), InvalidSettingsConfigFile);
  EXPECT_THROW(provider_.DeleteSettings({"Net.Host"}), InvalidSettingsConfigFile);
  EXPECT_THROW(provider_.HasSetting(builder_.GetDefinition("Net.Host")), InvalidSettingsConfigFile);
  EXPECT_EQ(FileText(), content);
  EXPECT_TRUE(FileLocalConfigProvider::FileExists(dir_.Path()));
  EXPECT_TRUE(provider_.RemoveFile());
  EXPECT_FALSE(FileLocalConfigProvider::FileExists(dir_.Path()));
  // Without a file every operation fails to open it.
  EXPECT_THROW(provider_.SetSettings({}), InvalidSettingsConfigFile);
  EXPECT_FALSE(FileLocalConfigProvider::FileExists(dir_.Path()));
}

// Records the forwarded calls of the key-store provider.
class RecordingKeyStoreUtils : public KeyStoreConfigUtils {
 public:
  void ReadNodeSettings(NodeId node, std::map<std::string, ExtendedSetting>* settings) const override {
    calls.push_back("ReadNodeSettings " + std::to_string(node));
    settings->emplace("A.b", ExtendedSetting(Setting("A.b", uint32_t{1}), ExtendedSetting::Scope::Local));
  }
  bool GetStoredSetting(Encryption kind, NodeId node, const std::string& target, const std::string& name,
                        Setting* out) const override {
    calls.push_back("GetStoredSetting " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(node) + " " +
                    target + " " + name);
    *out = Setting(target + "." + name, uint32_t{2});
    return true;
  }
  bool HasStoredSetting(NodeId node, const SettingDefinition& definition) const override {
    calls.push_back("HasStoredSetting " + std::to_string(node) + " " + definition.GetFullName());
    return false;
  }
  void StoreSettings(NodeId node, const SettingList& settings) override {
    calls.push_back("StoreSettings " + std::to_string(node) + " " + std::to_string(settings.size()));
  }
  void DeleteStoredSettings(NodeId node, const std::vector<std::string>& fullNames) override {
    calls.push_back("DeleteStoredSettings " + std::to_string(node) + " " + fullNames.at(0));
  }
  void ReadTargetSettings(NodeId node, const std::string& target,
                          std::map<std::string, Setting>* settings) const override {
    calls.push_back("ReadTargetSettings " + std::to_string(node) + " " + target);
    settings->emplace(target + ".x", Setting(target + ".x", uint32_t{3}));
  }

  mutable std::vector<std::string> calls;
};

TEST(KeyStoreLocalConfigProviderTest, ForwardsEveryOperationWithItsNode) {
  RecordingKeyStoreUtils utils;
  KeyStoreLocalConfigProvider provider(&utils, 42, nullptr);
  std::map<std::string, ExtendedSetting> all;
  provider.GetSettings(&all);
  Setting one;
  EXPECT_TRUE(provider.GetSetting(Encryption::Common, "T", "n", &one));
  EXPECT_EQ(one.GetUInt32(), 2u);
  provider.SetSettings({Setting("T.n", uint32_t{1})});
  EXPECT_FALSE(provider.HasSetting(Define("T", "n", TupleElement(uint32_t{0}), Encryption::None)));
  provider.DeleteSettings({"T.n"});
  std::map<std::string, Setting> target;
  provider.GetTargetSettings("T", &target);
  EXPECT_THAT(utils.calls,
              ElementsAre("ReadNodeSettings 42", "GetStoredSetting 2 42 T n", "StoreSettings 42 1",
                          "HasStoredSetting 42 T.n", "DeleteStoredSettings 42 T.n", "ReadTargetSettings 42 T"));
  EXPECT_EQ(all.count("A.b"), 1u);
  EXPECT_EQ(target.count("T.x"), 1u);
}

}  // namespace
}  // namespace Config
