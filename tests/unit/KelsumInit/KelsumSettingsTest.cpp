/*
 * Checks the kelsum's setting definition tables: what each row declares and what its hooks do with
 * entered text. The table tests state the expected rows as data and hand them to ExpectTable; Find
 * and Entered then reach single definitions to run their validators, parsers and formatters. Later
 * tests go one level up, to the aliases between file system and kelsum limits, the tables a
 * ClientSettingsBuilder takes by kelsum version, and the requests ConfigRestHelper accepts. The
 * tables are shared objects returned by reference, so tests that combine them work on copies.
 */
#include "KelsumInit/KelsumSettings.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Tuple/Tuple.h"
#include "ConfigManager/Client/ClientSettingGroups.h"
#include "ConfigManager/Client/ClientSettingsBuilder.h"
#include "ConfigManager/Client/FileSystemLimitSettings.h"
#include "ConfigManager/ConfigRestHelper.h"
#include "ConfigManager/LegacyLimitSettings.h"
#include "ThrownBy.h"

namespace Config {
namespace {

using Effect = SettingDefinition::Effect;
using Edit = SettingDefinition::Edit;
using Encryption = SettingDefinition::Encryption;
using Type = TupleElementType;

// Which hooks a row carries; the hooks themselves are checked by what they do.
enum Hooks : uint8_t { kNone = 0, kValidator = 1, kConverter = 2, kFormatter = 4 };

// The expected form of one definition. It holds only what differs between rows; the effect,
// category and locality are the same for the tables checked here and are fixed inside ExpectTable.
struct Row {
  std::string fullName;
  Type type;
  std::string defaultText;
  Edit edit;
  Encryption encryption;
  std::string description;
  std::string typeDescription;
  // An OR of Hooks values that records presence only. For example kConverter | kFormatter is 6,
  // which expects an inputParser and a displayFormatter but no validator.
  uint8_t hooks;
};

// Every definition here takes effect at once, is of kind 2 and lives only in
// the kelsum's global configuration.
void ExpectTable(const SettingDefinitionList& table, const std::vector<Row>& rows) {
  // Rows are matched to definitions by index, so the order of a table is part of what is checked.
  // The size must be asserted first because the loop indexes the table with the rows' range. A
  // failed ASSERT leaves only this function; the calling test goes on with its next statement.
  ASSERT_EQ(table.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const SettingDefinition& definition = table[i];
    SCOPED_TRACE(row.fullName);
    EXPECT_EQ(definition.GetFullName(), row.fullName);
    EXPECT_EQ(definition.GetType(), row.type);
    // The default is kept as a tuple of exactly one element, even for a setting whose own type is
    // Tuple. A failure here ends the check of the remaining rows too.
    ASSERT_EQ(definition.defaultValue.Size(), 1u);
    EXPECT_EQ(Setting::ToString(definition.defaultValue), row.defaultText);
    EXPECT_EQ(definition.effect, Effect::Immediate);
    EXPECT_EQ(definition.edit, row.edit);
    EXPECT_EQ(definition.category, 2);
    EXPECT_EQ(definition.encryption, row.encryption);
    EXPECT_EQ(definition.localityFlags, SettingDefinition::kGlobal);
    EXPECT_EQ(definition.description, row.description);
    EXPECT_EQ(definition.typeDescription, row.typeDescription);
    // The hooks cannot be compared with expected ones, so each is reduced to whether it is set and
    // compared with its bit in the row.
    EXPECT_EQ(static_cast<bool>(definition.validator), (row.hooks & kValidator) != 0);
    EXPECT_EQ(static_cast<bool>(definition.inputParser), (row.hooks & kConverter) != 0);
    EXPECT_EQ(static_cast<bool>(definition.displayFormatter), (row.hooks & kFormatter) != 0);
  }
}

// Returns the first definition with exactly this full name, case included. The result refers into
// the table passed in, so that table must outlive it. A missing name throws instead of returning a
// null, which LimitAliases relies on to detect an alias that leads nowhere.
const SettingDefinition& Find(const SettingDefinitionList& table, const std::string& fullName) {
  for (const SettingDefinition& definition : table) {
    if (definition.GetFullName() == fullName) {
      return definition;
    }
  }
  throw std::runtime_error("no definition " + fullName);
}

/// The value text stored when `text` is entered on a converting path.
std::string Entered(const SettingDefinition& definition, const std::string& text) {
  // The text goes through ParseInput, the parsed value through CreateSetting, and the resulting
  // value is turned back into text for comparison. A refusal in either step leaves as an
  // exception, which the refused cases in EnteredTextsOfTheConvertingPath catch.
  return Setting::ToString(definition.CreateSetting(definition.ParseInput(text, "Parsing init parameter")).value);
}

TEST(KelsumSettingsTest, KelsumInitTable) {
  // The key material is never stored plain and is shown to no client.
  ExpectTable(
      GetKelsumInitSettings(),
      {
          {"KelsumInit.fileSystemName", Type::String, "", Edit::No, Encryption::None, "", "", kNone},
          {"KelsumInit.listBucketPermissionRequired", Type::UInt32, "1", Edit::No, Encryption::None, "", "", kNone},
          {"KelsumInit.kelsumVersion", Type::UInt32, "0", Edit::No, Encryption::None, "", "", kNone},
          {"KelsumInit.encryptionMode", Type::String, "", Edit::No, Encryption::None, "", "", kNone},
          {"KelsumInit.serverRSAPublic", Type::String, "", Edit::No, Encryption::None, "", "", kNone},
          {"KelsumInit.MasterKey", Type::String, "", Edit::No, Encryption::Hidden, "", "", kNone},
          {"KelsumInit.RSAPrivate", Type::String, "", Edit::No, Encryption::Hidden, "", "", kNone},
          {"KelsumInit.RSAPublic", Type::String, "", Edit::No, Encryption::None, "", "", kNone},
      });
}

TEST(KelsumSettingsTest, KelsumConfigTable) {
  // Appended directly to the descriptions of the three limits, hence the leading space.
  const std::string note =
      " The option must always be preceded by the '--global' option. Setting it to 0 removes the limit.";
  // The type description of the two limits measured in bytes. The entries limit is a plain count,
  // so its row has neither this text nor a converter or formatter.
  const std::string units = "Supported units: B, MB, GB, TB.";
  const std::string yesNo = "0 - No, 1 - Yes";
  // The accessTokenConfig row takes its expected default text from the table itself, so for that
  // row the default comparison proves nothing. The content of that default is checked separately
  // after this call.
  ExpectTable(
      GetKelsumConfigSettings(),
      {
          {"KelsumConfig.blockSize", Type::UInt32, "256", Edit::No, Encryption::None, "Block size in KiB.", "",
           kNone},
          {"KelsumConfig.objectStore", Type::String, "", Edit::No, Encryption::None, "ObjectStore: type", "", kNone},
          {"KelsumConfig.accessTokenConfig", Type::Tuple,
           Setting::ToString(Find(GetKelsumConfigSettings(), "KelsumConfig.accessTokenConfig").defaultValue),
           Edit::No, Encryption::Common, "ObjectStore: SAS token", "", kNone},
          {"KelsumConfig.bucketName", Type::String, "", Edit::No, Encryption::None, "ObjectStore: BucketName", "",
           kNone},
          {"KelsumConfig.objectPrefix", Type::String, "", Edit::No, Encryption::None, "ObjectStore: ObjectPrefix",
           "", kNone},
          {"KelsumConfig.provider", Type::String, "", Edit::No, Encryption::None, "ObjectStore: Provider", "",
           kNone},
          {"KelsumConfig.region", Type::String, "", Edit::No, Encryption::None, "ObjectStore: Region", "", kNone},
          {"KelsumConfig.storageClass", Type::String, "standard", Edit::No, Encryption::None,
           "ObjectStore: Storage Class", "", kNone},
          {"KelsumConfig.endpoint", Type::String, "", Edit::No, Encryption::None, "ObjectStore: Endpoint", "",
           kNone},
          {"KelsumConfig.protocol", Type::String, "", Edit::No, Encryption::None, "ObjectStore: Protocol", "",
           kNone},
          {"KelsumConfig.locationConstraint", Type::UInt32, "0", Edit::No, Encryption::None,
           "ObjectStore: Use LocationConstraint", yesNo, kValidator | kConverter},
          {"KelsumConfig.virtualAddressing", Type::UInt32, "0", Edit::No, Encryption::None,
           "ObjectStore: Use VirtualAddressing", yesNo, kValidator | kConverter},
          {"KelsumConfig.proxy", Type::String, "", Edit::No, Encryption::None, "Proxy", "", kNone},
          {"KelsumConfig.reconfigureSequence", Type::UInt64, "0", Edit::No, Encryption::None,
           "ObjectStore config sequence", "", kNone},
          {"KelsumConfig.dataLimit", Type::UInt64, "0", Edit::Admin, Encryption::None,
           "Sets the maximum file system size." + note, units, kConverter | kFormatter},
          {"KelsumConfig.entriesLimit", Type::UInt64, "0", Edit::Admin, Encryption::None,
           "Maximum number of entries (files + directories + symlinks)." + note, "", kNone},
          {"KelsumConfig.storageLimit", Type::UInt64, "0", Edit::Admin, Encryption::None,
           "Sets the maximum object storage consumed by user data." + note, units, kConverter | kFormatter},
      });
  // The access token's default is a tuple of two empty texts.
  const Tuple& token = Find(GetKelsumConfigSettings(), "KelsumConfig.accessTokenConfig").defaultValue;
  // The default is a tuple inside a tuple: the outer one has a single element, and that element's
  // bytes are themselves a tuple, read here through a second view.
  const ConstTuple inner(token.Get(0).GetMemRange());
  ASSERT_EQ(inner.Size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(inner.Get(i).GetType(), Type::String);
    EXPECT_EQ(inner.Get(i).TextAsString(), "");
  }
}

TEST(KelsumSettingsTest, RemoteRekeyTableIsForAdministrators) {
  // Any user who could write a pending pair could hand every client of the
  // kelsum storage credentials of their choice at its next start.
  ExpectTable(
      GetRemoteRekeySettings(),
      {
          {"RemoteRekey.pendingAccessKeyId", Type::String, "", Edit::Admin, Encryption::Common,
           "Access key ID pending rotation by a client",
           "The pending Access key ID stored as part of a remote rekey request to be automatically completed "
           "on the client.",
           kValidator},
          {"RemoteRekey.pendingSecretKey", Type::String, "", Edit::Admin, Encryption::Common,
           "Secret key pending rotation by a client",
           "The pending Secret key stored as part of a remote rekey request to be automatically completed on "
           "the client.",
           kValidator},
          {"RemoteRekey.rotatedAccessKeyId", Type::String, "", Edit::Admin, Encryption::Common,
           "Access key ID rotated by a client",
           "The Access key ID that was last rotated by a client remotely and is ready for revocation.", kValidator},
          {"RemoteRekey.rotatedSecretKey", Type::String, "", Edit::Admin, Encryption::Common,
           "Secret key rotated by a client",
           "The Secret key that was last rotated by a client remotely and is ready for revocation.", kValidator},
      });
  // ExpectTable only shows that a validator is present, so here each one is called. A text passes,
  // while integers of 32, 64 and 8 bits are refused: the element type matters.
  for (const SettingDefinition& definition : GetRemoteRekeySettings()) {
    SCOPED_TRACE(definition.GetFullName());
    EXPECT_TRUE(definition.validator(TupleElement(std::string("AKIA"))));
    EXPECT_FALSE(definition.validator(TupleElement(uint32_t{0})));
    EXPECT_FALSE(definition.validator(TupleElement(uint64_t{0})));
    EXPECT_FALSE(definition.validator(TupleElement(uint8_t{0})));
  }
}

// Both tables hold the same four names in the same order, so only one of them can serve a given
// kelsum. They differ in the client's pair, which is Client encrypted in the V6 table and Common
// in the other; the server's pair is Hidden in both.
TEST(KelsumSettingsTest, CredentialTablesNeverStorePlain) {
  ExpectTable(V6::GetObjectStoreCredentialSettingsV6(),
              {
                  {"KelsumConfig.accessKeyId", Type::String, "", Edit::No, Encryption::Client,
                   "ObjectStore: AccessKeyID, client side encrypted", "", kNone},
                  {"KelsumConfig.secretKey", Type::String, "", Edit::No, Encryption::Client,
                   "ObjectStore: SecretKey, client side encrypted", "", kNone},
                  {"KelsumConfig.serverAccessKeyId", Type::String, "", Edit::No, Encryption::Hidden,
                   "ObjectStore: AccessKeyID, server side encrypted", "", kNone},
                  {"KelsumConfig.serverSecretKey", Type::String, "", Edit::No, Encryption::Hidden,
                   "ObjectStore: SecretKey, server side encrypted", "", kNone},
              });
  ExpectTable(GetObjectStoreCredentialSettings(),
              {
                  {"KelsumConfig.accessKeyId", Type::String, "", Edit::No, Encryption::Common,
                   "ObjectStore: AccessKeyID, client-and-server encrypted", "", kNone},
                  {"KelsumConfig.secretKey", Type::String, "", Edit::No, Encryption::Common,
                   "ObjectStore: SecretKey, client-and-server encrypted", "", kNone},
                  {"KelsumConfig.serverAccessKeyId", Type::String, "", Edit::No, Encryption::Hidden,
                   "ObjectStore: AccessKeyID, server side encrypted", "", kNone},
                  {"KelsumConfig.serverSecretKey", Type::String, "", Edit::No, Encryption::Hidden,
                   "ObjectStore: SecretKey, server side encrypted", "", kNone},
              });
  // The default 0 stands for a switch that was never set. Entering 0 does not lead back to it,
  // since the converter stores 2 for that text, as EnteredTextsOfTheConvertingPath checks.
  ExpectTable(GetExternalFilesSettings(),
              {{"FileSystem.ExternalFilesEnabled", Type::UInt32, "0", Edit::HubOnly, Encryption::None,
                "Enable external files integration", "0 - Unset(Disabled), 1 - Enabled, 2 - Disabled(was enabled)",
                kValidator | kConverter}});
}

TEST(KelsumSettingsTest, EachTableIsBuiltOnceForEveryThread) {
  using Getter = const SettingDefinitionList& (*)();
  // The getters share one signature, so a plain function pointer can stand for any of them,
  // including the one in the V6 namespace.
  for (Getter getter :
       {&GetKelsumInitSettings, &GetKelsumConfigSettings, &GetRemoteRekeySettings, &GetObjectStoreCredentialSettings,
        &GetExternalFilesSettings, &V6::GetObjectStoreCredentialSettingsV6}) {
    // One slot for each of four threads. No two threads write the same slot, so the array needs no
    // lock.
    const SettingDefinitionList* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
      // The slot is captured by reference so that the thread writes into the array, and the getter
      // by value.
      threads.emplace_back([&slot, getter] { slot = &getter(); });
    }
    for (std::thread& thread : threads) {
      // Joining must come before the slots are read: it makes the threads' writes visible here and
      // ends their use of the local array.
      thread.join();
    }
    for (const SettingDefinitionList* list : seen) {
      // Compares addresses, not contents: a second list with equal rows would fail, and so would a
      // slot left null.
      EXPECT_EQ(list, &getter());
    }
  }
}

// The value stored for a text entered on a converting path, or the failure's
// message.
struct EntryCase {
  std::string fullName;
  std::string text;
  std::string stored;  // empty when refused
  // A part of the expected message. A question mark means that the entry must be refused but its
  // message is not compared; the field is empty for accepted entries.
  std::string failure;
};

TEST(KelsumSettingsTest, EnteredTextsOfTheConvertingPath) {
  // A copy, so that adding the external files switch leaves the shared table unchanged.
  SettingDefinitionList all = GetKelsumConfigSettings();
  all.insert(all.end(), GetExternalFilesSettings().begin(), GetExternalFilesSettings().end());
  const std::string refused = "Invalid value! Setting validation failed.";
  // Sizes count in powers of 1024 although the unit is written GB: 10GB is 10 * 1073741824 =
  // 10737418240. The yes/no settings accept words as well as digits and store 1 or 0; a 2 is
  // refused by validation. For the external files switch an entered 0 is stored as 2, so that
  // switching off stays distinct from never having been set.
  const std::vector<EntryCase> cases = {
      {"KelsumConfig.locationConstraint", "Yes", "1", ""},
      {"KelsumConfig.locationConstraint", "true", "1", ""},
      {"KelsumConfig.locationConstraint", "TRUE", "1", ""},
      {"KelsumConfig.virtualAddressing", "1", "1", ""},
      {"KelsumConfig.virtualAddressing", "no", "0", ""},
      {"KelsumConfig.virtualAddressing", "False", "0", ""},
      {"KelsumConfig.locationConstraint", "0", "0", ""},
      {"KelsumConfig.locationConstraint", "2", "", refused},
      {"KelsumConfig.virtualAddressing", "maybe", "", "?"},
      {"KelsumConfig.dataLimit", "10GB", "10737418240", ""},
      {"KelsumConfig.storageLimit", "0", "0", ""},
      {"KelsumConfig.dataLimit", "1.5GB", "", "DataSizeParser doesn't support input in double format"},
      {"KelsumConfig.entriesLimit", "1000", "1000", ""},
      {"KelsumConfig.entriesLimit", "1k", "", "?"},
      {"FileSystem.ExternalFilesEnabled", "0", "2", ""},
      {"FileSystem.ExternalFilesEnabled", "1", "1", ""},
      {"FileSystem.ExternalFilesEnabled", "2", "2", ""},
      {"FileSystem.ExternalFilesEnabled", "3", "", refused},
  };
  for (const EntryCase& entry : cases) {
    SCOPED_TRACE(entry.fullName + " " + entry.text);
    const SettingDefinition& definition = Find(all, entry.fullName);
    // An entry with a stored text must succeed; the others go on to the refusal check below.
    if (!entry.stored.empty()) {
      EXPECT_EQ(Entered(definition, entry.text), entry.stored);
      continue;
    }
    const auto caught = ThrownBy<std::exception>([&] { Entered(definition, entry.text); });
    if (entry.failure != "?") {
      EXPECT_THAT(caught.message, ::testing::HasSubstr(entry.failure));
    }
  }
  // A stored size reads back with its binary unit; 0 is no limit.
  const SettingDefinition& dataLimit = Find(all, "KelsumConfig.dataLimit");
  EXPECT_EQ(dataLimit.FormatValue("10737418240"), "10GiB");
  EXPECT_EQ(dataLimit.FormatValue("0"), "0B");
  // The switch's own hooks, apart from the parsing around them.
  EXPECT_EQ(ConvertExternalFilesSwitch("off", ""), "off");
  // The value 1 is in range, but the setting is a UInt32, so the same number in a 64-bit element
  // is refused.
  EXPECT_FALSE(IsExternalFilesSwitch(TupleElement(uint64_t{1})));
}

// Two lookups are covered. LimitSettingConfigKey maps a short limit name to a short key and
// answers an unknown name with an empty text; FindLimitSettingAlias maps full names to full names
// and answers with nullopt. Both match exactly, so a change of case or an extra letter finds
// nothing.
TEST(KelsumSettingsTest, LimitAliases) {
  EXPECT_EQ(LimitSettingConfigKey("MaxFsSize"), "dataLimit");
  EXPECT_EQ(LimitSettingConfigKey("MaxFsEntries"), "entriesLimit");
  EXPECT_EQ(LimitSettingConfigKey("MaxStorageSize"), "storageLimit");
  for (const char* other : {"MaxFsSizes", "maxFsSize", "", "MaxExternalFilesSize"}) {
    EXPECT_EQ(LimitSettingConfigKey(other), "") << other;
  }
  const auto& aliases = GetLimitSettingAliases();
  // Repeated calls return the same list, not an equal copy.
  EXPECT_EQ(&aliases, &GetLimitSettingAliases());
  ASSERT_EQ(aliases.size(), 3u);
  EXPECT_EQ(aliases[1], MakeLimitSettingAlias("MaxFsEntries"));
  EXPECT_EQ(aliases[1].first, "FileSystem.MaxFsEntries");
  EXPECT_EQ(FindLimitSettingAlias("FileSystem.MaxFsSize"), std::optional<std::string>("KelsumConfig.dataLimit"));
  EXPECT_EQ(FindLimitSettingAlias("FileSystem.MaxStorageSize"),
            std::optional<std::string>("KelsumConfig.storageLimit"));
  // The mapping runs one way: KelsumConfig.dataLimit is the target of an alias and has no alias of
  // its own.
  for (const char* other : {"FileSystem.MaxExternalFilesSize", "KelsumConfig.dataLimit", "filesystem.maxfssize"}) {
    EXPECT_EQ(FindLimitSettingAlias(other), std::nullopt) << other;
  }
  // Every alias names a definition of the kelsum configuration.
  for (const auto& [limit, alias] : aliases) {
    // Find throws for an unknown name, so this catches an alias whose target was renamed or
    // removed from the table.
    EXPECT_NO_THROW(Find(GetKelsumConfigSettings(), alias)) << limit;
  }
}

// The client's builder with the kelsum groups installed and the other
// components' groups empty.
class KelsumGroupsTest : public ::testing::Test {
 protected:
  // Registered by its address as the getter of a group. The list is static because the getter
  // returns a reference, which must stay valid after the call.
  static const SettingDefinitionList& Empty() {
    static const SettingDefinitionList empty;
    return empty;
  }
  // The order matters: every group first gets the empty list, then the kelsum's groups replace
  // theirs. The other way round, the loop would overwrite the kelsum's tables with empty ones.
  void SetUp() override {
    for (size_t i = 0; i < kClientSettingGroupCount; ++i) {
      RegisterClientSettingGroup(static_cast<ClientSettingGroup>(i), &Empty);
    }
    RegisterKelsumSettingGroups();
  }
  // The registrations are made through free functions and outlive the fixture object, so each
  // group is set back to null here and later tests in the process do not meet these tables.
  void TearDown() override {
    for (size_t i = 0; i < kClientSettingGroupCount; ++i) {
      RegisterClientSettingGroup(static_cast<ClientSettingGroup>(i), nullptr);
    }
  }
};

TEST_F(KelsumGroupsTest, TheBuilderTakesTheTablesOfTheKelsumsFormat) {
  struct VersionCase {
    uint16_t version;
    // The encryption expected for the client's own credentials, checked on accessKeyId.
    Encryption clientPair;
    bool externalFiles;
  };
  // The versions sit on both sides of each change: between 6 and 7 the client's pair goes from
  // Client to Common encryption, and between 8 and 9 the external files switch appears.
  for (const VersionCase& entry : std::vector<VersionCase>{{3, Encryption::Client, false},
                                                           {6, Encryption::Client, false},
                                                           {7, Encryption::Common, false},
                                                           {8, Encryption::Common, false},
                                                           {9, Encryption::Common, true},
                                                           {10, Encryption::Common, true}}) {
    SCOPED_TRACE(entry.version);
    // A new builder for each version, since registering a version adds definitions and the checks
    // before that step need a builder without them.
    ClientSettingsBuilder builder;
    for (const char* name : {"KelsumInit.MasterKey", "KelsumConfig.bucketName", "RemoteRekey.pendingSecretKey"}) {
      EXPECT_TRUE(builder.HasDefinition(name)) << name;
    }
    // The credentials are absent until the version is known, because their encryption depends on
    // it. The tables checked just above do not depend on the version and are there from
    // construction.
    EXPECT_FALSE(builder.HasDefinition("KelsumConfig.accessKeyId"));
    builder.RegisterDefinitionsForVersion(KelsumVersion(entry.version));
    EXPECT_EQ(builder.GetDefinition("KelsumConfig.accessKeyId").encryption, entry.clientPair);
    EXPECT_EQ(builder.GetDefinition("KelsumConfig.serverSecretKey").encryption, Encryption::Hidden);
    EXPECT_EQ(builder.GetDefinition("KelsumConfig.serverSecretKey").description,
              "ObjectStore: SecretKey, server side encrypted");
    EXPECT_EQ(builder.HasDefinition("FileSystem.ExternalFilesEnabled"), entry.externalFiles);
  }
}

// The local REST configuration requests of a kelsum below format 7: they
// take no converted text, and a limit sets its kelsum-wide companion too.
TEST(KelsumSettingsTest, LocalRestRequests) {
  // A copy of the first table, extended with the others into the one list that the request
  // functions search. The V6 file system limits are needed for the FileSystem.Max names requested
  // below, which none of the other groups defines.
  SettingDefinitionList definitions = GetKelsumInitSettings();
  for (const SettingDefinitionList* group :
       {&GetKelsumConfigSettings(), &GetRemoteRekeySettings(), &V6::GetObjectStoreCredentialSettingsV6(),
        &V6::GetFileSystemLimitSettingsV6(), &GetExternalFilesSettings()}) {
    definitions.insert(definitions.end(), group->begin(), group->end());
  }
  // One name from each kind of table, all marked Edit::No, so a client's request to set them is
  // refused whatever the value.
  for (const char* name : {"KelsumInit.MasterKey", "KelsumConfig.secretKey", "KelsumConfig.bucketName"}) {
    const auto caught = ThrownBy<InvalidKeyException>([&] {
      ConfigRestHelper::ValidateKeys({{name, "x"}}, definitions, ConfigOrigin::Client);
    });
    EXPECT_EQ(caught.message, std::string("Invalid key ") + name);
  }
  // The switch is the hub's alone.
  EXPECT_THROW(
      ConfigRestHelper::ValidateKeys({{"FileSystem.ExternalFilesEnabled", "1"}}, definitions, ConfigOrigin::Client),
      InvalidKeyException);
  // The same request as above passes once its origin is the hub. A throw from this bare call would
  // fail the test.
  ConfigRestHelper::ValidateKeys({{"FileSystem.ExternalFilesEnabled", "1"}}, definitions, ConfigOrigin::Hub);
  // Settings marked Edit::Admin pass the key check for a client. This step looks at names; values
  // are dealt with in CreateSettings.
  ConfigRestHelper::ValidateKeys({{"RemoteRekey.pendingAccessKeyId", "AKIA"}, {"KelsumConfig.dataLimit", "1"}},
                                 definitions, ConfigOrigin::Client);

  SettingList requested;
  SettingList companions;
  ConfigRestHelper::ApplyStatusList statuses;
  // Four requests go in and are sorted into three lists. The two plain numbers become settings,
  // and the first of them also yields a companion; 1M and 10GB are not plain numbers, so they end
  // up in the statuses without an exception and without stopping the others.
  ConfigRestHelper::CreateSettings({{"FileSystem.MaxFsSize", "10737418240"},
                                    {"filesystem.maxfssize", "5"},
                                    {"FileSystem.MaxFsEntries", "1M"},
                                    {"KelsumConfig.dataLimit", "10GB"}},
                                   definitions, requested, companions, statuses);
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[0].GetFullName(), "FileSystem.MaxFsSize");
  EXPECT_EQ(requested[0].GetUInt64(), 10737418240u);
  // The lower-case name still found its definition, as its value 5 arrives here as a number.
  EXPECT_EQ(requested[1].GetUInt64(), 5u);
  // Only the exact name has a companion.
  ASSERT_EQ(companions.size(), 1u);
  // The companion carries the same number under the name its alias gives: FileSystem.MaxFsSize
  // leads to KelsumConfig.dataLimit. The lower-case request adds none because the alias lookup is
  // exact in case.
  EXPECT_EQ(companions[0].GetFullName(), "KelsumConfig.dataLimit");
  EXPECT_EQ(companions[0].GetUInt64(), 10737418240u);
  ASSERT_EQ(statuses.size(), 2u);
  // Refused requests are reported by name in the order they were made. The 10GB refused here is
  // the text that the converting path accepts for the same setting.
  EXPECT_EQ(statuses[0].first, "FileSystem.MaxFsEntries");
  EXPECT_EQ(statuses[1].first, "KelsumConfig.dataLimit");
}

}  // namespace
}  // namespace Config
