#include "KelsumInit/FileSystemInitHelper.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ResumableTestSupport.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/KelsumConfigFixture.h"
#include "unit/KelsumInit/ResumableCall.h"
#include "TestDeadline.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FileSystemInitHelperTest : public KelsumConfigFixture {
 protected:
  /// Runs `call` inside a resumable actor of the fixture's system and
  /// returns what it returned, or rethrows what it threw.
  template <typename Result>
  Result InActor(std::function<Result()> call) {
    if (caller_ == nullptr) {
      caller_ = system_.CreateActorOf(system_.GetDispatcher(), "InitCaller", resumable_test::BuildResumable());
    }
    return CallInResumable<Result>(caller_, std::move(call));
  }

  void Apply(const FileSystemInitParams& params, uint16_t version = 10,
             const std::vector<std::string>& deletions = {}) {
    FileSystemInitHelper::ApplyInitParams(manager_, params, KelsumVersion(version), deletions);
  }

  ActorRef caller_;
};

TEST_F(FileSystemInitHelperTest, ReadersOfAnEmptyConfigurationUseTheirOwnDefaults) {
  MakeClient(KelsumVersion::V10);
  // The definitions' defaults (0 and 256 KiB) are not what a kelsum without
  // stored values has.
  EXPECT_EQ(FileSystemInitHelper::GetKelsumVersion(manager_), KelsumVersion(3));
  EXPECT_EQ(FileSystemInitHelper::GetBlockSize(manager_), 262144u);
  EXPECT_EQ(FileSystemInitHelper::GetObjectStoreKind(manager_), "");
  Config::Setting out;
  EXPECT_FALSE(FileSystemInitHelper::TryGetStoredSetting(manager_, "KelsumConfig", "bucketName", out));
  const FileSystemInitInfo info = FileSystemInitHelper::ReadObjectStoreInfo(manager_);
  EXPECT_FALSE(info.hasObjectStore);
  // The manager lists a target with its definitions' defaults.
  EXPECT_EQ(info.blockSize, 262144u);
  EXPECT_EQ(info.kelsumVersion, KelsumVersion(3));
  // These read through the definitions.
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), 0u);
  EXPECT_TRUE(FileSystemInitHelper::IsListBucketPermissionRequired(manager_));
  EXPECT_EQ(FileSystemInitHelper::GetServerRsaPublicKey(manager_), "");
}

TEST_F(FileSystemInitHelperTest, ReadersGiveWhatTheParametersStored) {
  MakeClient(KelsumVersion::V10);
  Apply({{"objectStore", "s3"},
         {"blockSize", "1024"},
         {"kelsumVersion", "9"},
         {"bucketName", "kelsum-bucket"},
         {"objectPrefix", "pre/"},
         {"provider", "aws"},
         {"region", "eu-west-1"},
         {"endpoint", "127.0.0.1:9000"},
         {"protocol", "http"},
         {"locationConstraint", "yes"},
         {"virtualAddressing", "False"},
         {"listBucketPermissionRequired", "0"},
         {"serverRSAPublic", "PUBLIC KEY"},
         {"fileSystemName", "docs"},
         {"notASetting", "ignored"}});
  // Inside a resumable actor and on a plain thread alike.
  const std::vector<std::function<FileSystemInitInfo()>> paths = {
      [this] { return FileSystemInitHelper::ReadObjectStoreInfo(manager_); },
      [this] {
        return InActor<FileSystemInitInfo>([this] { return FileSystemInitHelper::ReadObjectStoreInfo(manager_); });
      }};
  for (const auto& read : paths) {
    const FileSystemInitInfo info = read();
    EXPECT_EQ(info.objectStore, "s3");
    EXPECT_TRUE(info.hasObjectStore);
    EXPECT_EQ(info.blockSize, 1048576u);
    EXPECT_EQ(info.kelsumVersion, KelsumVersion(9));
    EXPECT_EQ(info.bucketName, "kelsum-bucket");
    EXPECT_EQ(info.objectPrefix, "pre/");
    EXPECT_EQ(info.provider, "aws");
    EXPECT_EQ(info.region, "eu-west-1");
    EXPECT_EQ(info.endpoint, "127.0.0.1:9000");
    EXPECT_EQ(info.protocol, "http");
    EXPECT_TRUE(info.locationConstraint);
    EXPECT_FALSE(info.virtualAddressing);
  }
  EXPECT_EQ(InActor<uint64_t>([this] { return FileSystemInitHelper::GetBlockSize(manager_); }), 1048576u);
  EXPECT_EQ(FileSystemInitHelper::GetObjectStoreKind(manager_), "s3");
  EXPECT_FALSE(FileSystemInitHelper::IsListBucketPermissionRequired(manager_));
  EXPECT_EQ(FileSystemInitHelper::GetServerRsaPublicKey(manager_), "PUBLIC KEY");
  EXPECT_EQ(ValueOf("KelsumInit", "fileSystemName", Scope::GlobalOnly), "docs");
}

TEST_F(FileSystemInitHelperTest, ARefusedParameterWritesNothing) {
  MakeClient(KelsumVersion::V10);
  Apply({{"bucketName", "before"}});
  for (const FileSystemInitParams& params :
       std::vector<FileSystemInitParams>{{{"bucketName", "after"}, {"virtualAddressing", "2"}},
                                         {{"bucketName", "after"}, {"dataLimit", "1.5GB"}},
                                         {{"bucketName", "after"}, {"entriesLimit", "1k"}}}) {
    EXPECT_ANY_THROW(Apply(params));
    EXPECT_EQ(ValueOf("KelsumConfig", "bucketName", Scope::GlobalOnly), "before");
  }
  Apply({{"dataLimit", "10GB"}});
  EXPECT_EQ(ValueOf("KelsumConfig", "dataLimit", Scope::GlobalOnly), "10737418240");
  // Deletions name settings, not parameters of other kinds.
  Apply({}, 10, {"bucketName", "noSuchName"});
  EXPECT_EQ(ValueOf("KelsumConfig", "bucketName", Scope::GlobalOnly), "<none>");
  EXPECT_EQ(ValueOf("KelsumConfig", "dataLimit", Scope::GlobalOnly), "10737418240");
}

TEST_F(FileSystemInitHelperTest, ParametersAreCheckedAsTheyWouldBeWrittenWithoutWritingThem) {
  MakeClient(KelsumVersion::V10);
  const std::string before = StoreBytes();
  struct Case {
    FileSystemInitParams params;
    bool accepted;
  };
  const std::vector<Case> cases = {
      // The settled version replaces the caller's text; secrets never reach a setting.
      {{{"kelsumVersion", "10abc"}, {"password", "p"}, {"workspaceAccessToken", "t"}, {"proxy", "x"}}, true},
      {{{"accessKeyId", "AK"}, {"secretKey", "SK"}, {"serverAccessKeyId", "other"}}, true},
      {{{"bucketName", "b"}, {"notASetting", "whatever"}}, true},
      {{{"virtualAddressing", "2"}}, false},
      {{{"dataLimit", "1.5GB"}}, false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(::testing::PrintToString(entry.params));
    if (entry.accepted) {
      EXPECT_NO_THROW(FileSystemInitHelper::CheckInitParams(entry.params, KelsumVersion::V10));
    } else {
      EXPECT_ANY_THROW(FileSystemInitHelper::CheckInitParams(entry.params, KelsumVersion::V10));
    }
  }
  EXPECT_EQ(StoreBytes(), before);
}

struct CredentialCase {
  FileSystemInitParams params;
  bool getFails;
  ObjectStoreCredentials expected;
};

TEST(ObjectStoreCredentialsTest, GetAndExtract) {
  const std::vector<CredentialCase> cases = {
      {{{"accessKeyId", "AK"}, {"secretKey", "SK"}, {"region", "r"}}, false, {"AK", "SK"}},
      {{{"accessKeyId", "AK"}, {"region", "r"}}, true, {}},
      {{{"secretKey", "SK"}}, true, {}},
      {{{"serverAccessKeyId", "SAK"}, {"serverSecretKey", "SSK"}}, false, {}},
      {{{"accessKeyId", ""}, {"secretKey", "SK"}, {"serverSecretKey", "SSK"}}, false, {"", "SK"}},
      {{{"region", "r"}}, false, {}},
  };
  for (const CredentialCase& entry : cases) {
    SCOPED_TRACE(::testing::PrintToString(entry.params));
    if (entry.getFails) {
      const auto caught =
          ThrownBy<InvalidArgumentException>([&] { FileSystemInitHelper::GetObjectStoreCredentials(entry.params); });
      EXPECT_EQ(caught.message, "Both accessKeyId and secretKey parameters must be provided!");
    } else {
      EXPECT_EQ(FileSystemInitHelper::GetObjectStoreCredentials(entry.params), entry.expected);
    }
    FileSystemInitParams params = entry.params;
    EXPECT_EQ(FileSystemInitHelper::ExtractObjectStoreCredentials(&params), entry.expected);
    const FileSystemInitParams rest = {{"region", "r"}};
    EXPECT_EQ(params, entry.params.count("region") != 0 ? rest : FileSystemInitParams{});
  }
}

TEST(ObjectStoreCredentialsTest, PutGivesTheServerTheClientPair) {
  FileSystemInitParams params = {{"serverAccessKeyId", "old"}, {"serverSecretKey", "old"}, {"accessKeyId", "x"}};
  PutObjectStoreCredentials({"AK", "SK"}, params);
  EXPECT_EQ(
      params,
      (FileSystemInitParams{
          {"accessKeyId", "AK"}, {"secretKey", "SK"}, {"serverAccessKeyId", "AK"}, {"serverSecretKey", "SK"}}));
  FileSystemInitInfo info;
  info.region = "eu";
  info.bucketName = "b";
  info.virtualAddressing = true;
  const FileSystemInitParams store = MakeStoreParams({"AK", "SK"}, info);
  EXPECT_EQ(store, (FileSystemInitParams{{"accessKeyId", "AK"},
                                         {"secretKey", "SK"},
                                         {"provider", ""},
                                         {"region", "eu"},
                                         {"endpoint", ""},
                                         {"protocol", ""},
                                         {"bucketName", "b"},
                                         {"objectPrefix", ""},
                                         {"virtualAddressing", "true"}}));
  // A name the map holds keeps its value.
  FileSystemInitParams given = {{"region", "mine"}};
  info.AddToParams(given);
  EXPECT_EQ(given.at("region"), "mine");
  EXPECT_EQ(given.count("locationConstraint"), 0u);
  EXPECT_EQ(GetParamOrDefault(given, "region", "d"), "mine");
  EXPECT_EQ(GetParamOrDefault(given, "absent", "d"), "d");
}

TEST_F(FileSystemInitHelperTest, StoredCredentialsRaiseTheSequenceAndStaySecret) {
  Poco::Logger::get("ConfigManager").setLevel(Poco::Message::PRIO_TRACE);
  for (const uint16_t version : {6, 10}) {
    SCOPED_TRACE(version);
    MakeClient(KelsumVersion(version));
    Apply({{"kelsumVersion", std::to_string(version)}}, version);
    log_.Flush();
    FileSystemInitHelper::StoreObjectStoreCredentials(manager_, {"AKIAFIRSTPAIR", "first-secret-text"});
    InActor<void>([this] {
      FileSystemInitHelper::StoreObjectStoreCredentials(manager_, {"AKIASECONDPAIR", "second-secret-text"});
    });
    EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), 2u);
    EXPECT_EQ(ValueOf("KelsumConfig", "accessKeyId", Scope::GlobalOnly), "AKIASECONDPAIR");
    EXPECT_EQ(ValueOf("KelsumConfig", "secretKey", Scope::GlobalOnly), "second-secret-text");
    // The server pair is the hub's: a client sees it only as stored.
    EXPECT_EQ(ValueOf("KelsumConfig", "serverSecretKey", Scope::GlobalOnly), "<encrypted>");
    std::string logText;
    for (const CapturedLog::Line& line : log_.Flush()) {
      logText += line.line + "\n";
    }
    EXPECT_THAT(logText, HasSubstr("reconfigureSequence"));
    const std::string bytes = StoreBytes();
    for (const char* secret : {"AKIAFIRSTPAIR", "first-secret-text", "AKIASECONDPAIR", "second-secret-text"}) {
      EXPECT_THAT(logText, Not(HasSubstr(secret)));
      EXPECT_THAT(bytes, Not(HasSubstr(secret)));
    }
    system_.StopActor(manager_, test_support::kDeadline);
    manager_ = nullptr;
    system_.StopActor(clientStore_, test_support::kDeadline);
    store_ = std::make_shared<MemStoreState>();
  }
  Poco::Logger::get("ConfigManager").setLevel(Poco::Message::PRIO_DEBUG);
}

TEST(ObjectStoreCredentialsTest, ReadClientCredentialsTakesTheClientPairOnly) {
  struct Case {
    SettingList settings;
    ObjectStoreCredentials expected;
  };
  const std::vector<Case> cases = {
      {{{"KelsumConfig.accessKeyId", std::string("AK")},
        {"KelsumConfig.serverSecretKey", std::string("SSK")},
        {"KelsumConfig.secretKey", std::string("SK")},
        {"KelsumConfig.bucketName", std::string("b")}},
       {"AK", "SK"}},
      {{{"KelsumConfig.secretKey", std::string("SK")}}, {"", "SK"}},
      {{{"KelsumConfig.serverAccessKeyId", std::string("SAK")}}, {}},
      {{}, {}},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(ReadClientCredentials(entry.settings), entry.expected);
  }
}

TEST_F(FileSystemInitHelperTest, ReconfigureKeepsTheKelsumKeyPairAndRaisesTheSequence) {
  MakeClient(KelsumVersion::V10);
  Apply({{"RSAPublic", "stored-public-key"},
         {"RSAPrivate", "stored-private-key"},
         {"region", "eu-west-1"},
         {"endpoint", "old.example"},
         {"virtualAddressing", "1"}});
  const std::optional<Tuple> storedPrivate = StoredGlobal(Encryption::Hidden, "KelsumInit", "RSAPrivate");
  ASSERT_TRUE(storedPrivate.has_value());
  const std::string storedPrivateKey(storedPrivate->Data(), storedPrivate->DataSize());
  for (const uint64_t expected : {1u, 2u}) {
    SCOPED_TRACE(expected);
    // The caller's sequence is not believed; the stored one counts.
    FileSystemInitParams params = {{"reconfigureSequence", "99"},     {"endpoint", "new.example"},
                                   {"bucketName", "renamed"},         {"password", "root-password"},
                                   {"workspaceAccessToken", "token"}, {"proxy", "http://127.0.0.1:1"}};
    if (expected == 2) {
      InActor<void>([this, &params] { FileSystemInitHelper::Reconfigure(manager_, KelsumVersion::V10, params); });
    } else {
      FileSystemInitHelper::Reconfigure(manager_, KelsumVersion::V10, params);
    }
    EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), expected);
    EXPECT_EQ(params.at("reconfigureSequence"), std::to_string(expected));
    EXPECT_EQ(params.at("kelsumVersion"), "10");
    for (const char* secret : {"password", "workspaceAccessToken", "proxy"}) {
      EXPECT_EQ(params.count(secret), 0u) << secret;
    }
    EXPECT_EQ(ValueOf("KelsumInit", "RSAPublic", Scope::GlobalOnly), "stored-public-key");
    // The private key is sealed for the hub: its stored bytes stay as they were.
    const std::optional<Tuple> privateKey = StoredGlobal(Encryption::Hidden, "KelsumInit", "RSAPrivate");
    ASSERT_TRUE(privateKey.has_value());
    EXPECT_EQ(std::string(privateKey->Data(), privateKey->DataSize()), storedPrivateKey);
    EXPECT_EQ(ValueOf("KelsumConfig", "endpoint", Scope::GlobalOnly), "new.example");
    EXPECT_EQ(ValueOf("KelsumConfig", "bucketName", Scope::GlobalOnly), "renamed");
    // Store options left out are the store's defaults again.
    EXPECT_EQ(ValueOf("KelsumConfig", "region", Scope::GlobalOnly), "<none>");
    EXPECT_EQ(ValueOf("KelsumConfig", "virtualAddressing", Scope::GlobalOnly), "<none>");
    EXPECT_EQ(FileSystemInitHelper::GetKelsumVersion(manager_), KelsumVersion::V10);
  }
  // A refused value fails the whole change: the sequence, the options it
  // would delete and the pair stay.
  FileSystemInitParams refused = {{"bucketName", "third"}, {"virtualAddressing", "2"}};
  EXPECT_THROW(FileSystemInitHelper::Reconfigure(manager_, KelsumVersion::V10, refused),
               SettingValidationFailedException);
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), 2u);
  EXPECT_EQ(ValueOf("KelsumConfig", "bucketName", Scope::GlobalOnly), "renamed");
  EXPECT_EQ(ValueOf("KelsumConfig", "endpoint", Scope::GlobalOnly), "new.example");
}

struct ReconfigureCredentialCase {
  const char* name;
  FileSystemInitParams credentials;
  const char* storedAccessKeyId;  // "<none>" when no pair may be stored
};

TEST_F(FileSystemInitHelperTest, ReconfigureStoresOnlyACompleteClientPairForBothSides) {
  const std::vector<ReconfigureCredentialCase> cases = {
      {"complete pair", {{"accessKeyId", "AKIACLIENTPAIR"}, {"secretKey", "client-secret"}}, "AKIACLIENTPAIR"},
      {"server pair given too",
       {{"accessKeyId", "AKIACLIENTPAIR"},
        {"secretKey", "client-secret"},
        {"serverAccessKeyId", "AKIAOTHERSERVER"},
        {"serverSecretKey", "other-server-secret"}},
       "AKIACLIENTPAIR"},
      {"access key alone", {{"accessKeyId", "AKIACLIENTPAIR"}}, "<none>"},
      {"server pair alone",
       {{"serverAccessKeyId", "AKIAOTHERSERVER"}, {"serverSecretKey", "other-server-secret"}},
       "<none>"},
  };
  for (const uint16_t version : {6, 10}) {
    for (const ReconfigureCredentialCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " version " + std::to_string(version));
      MakeClient(KelsumVersion(version));
      FileSystemInitParams params = c.credentials;
      params["bucketName"] = "kept";
      FileSystemInitHelper::Reconfigure(manager_, KelsumVersion(version), params);
      for (const char* name : {"accessKeyId", "secretKey", "serverAccessKeyId", "serverSecretKey"}) {
        if (std::string(c.storedAccessKeyId) == "<none>") {
          EXPECT_EQ(params.count(name), 0u) << name;
        }
      }
      EXPECT_EQ(ValueOf("KelsumConfig", "accessKeyId", Scope::GlobalOnly), c.storedAccessKeyId);
      if (std::string(c.storedAccessKeyId) != "<none>") {
        EXPECT_EQ(ValueOf("KelsumConfig", "secretKey", Scope::GlobalOnly), "client-secret");
        // The server pair is the client pair, never the caller's own.
        EXPECT_EQ(params.at("serverAccessKeyId"), "AKIACLIENTPAIR");
        EXPECT_EQ(params.at("serverSecretKey"), "client-secret");
        EXPECT_THAT(StoreBytes(), Not(HasSubstr("client-secret")));
      } else {
        EXPECT_EQ(ValueOf("KelsumConfig", "secretKey", Scope::GlobalOnly), "<none>");
        EXPECT_EQ(ValueOf("KelsumConfig", "serverSecretKey", Scope::GlobalOnly), "<none>");
      }
      EXPECT_EQ(ValueOf("KelsumConfig", "bucketName", Scope::GlobalOnly), "kept");
      system_.StopActor(manager_, test_support::kDeadline);
      manager_ = nullptr;
      system_.StopActor(clientStore_, test_support::kDeadline);
      store_ = std::make_shared<MemStoreState>();
    }
  }
}

TEST(FileSystemInitParamsTest, RsaPlaceholdersAndMissingStoreOptions) {
  FileSystemInitParams fresh;
  FileSystemInitHelper::AddRsaKeyPlaceholders(fresh);
  EXPECT_EQ(fresh.at("RSAPublic"), std::string(128, '\0'));
  EXPECT_EQ(fresh.at("RSAPrivate"), std::string(128, '\0'));
  FileSystemInitParams given = {{"RSAPublic", "mine"}};
  FileSystemInitHelper::AddRsaKeyPlaceholders(given);
  EXPECT_EQ(given.at("RSAPublic"), "mine");
  EXPECT_EQ(given.at("RSAPrivate"), std::string(128, '\0'));

  EXPECT_EQ(FileSystemInitHelper::GetMissingStoreOptions({}),
            (std::vector<std::string>{"virtualAddressing", "locationConstraint", "region", "endpoint"}));
  EXPECT_EQ(FileSystemInitHelper::GetMissingStoreOptions({{"region", ""}, {"virtualAddressing", "0"}}),
            (std::vector<std::string>{"locationConstraint", "endpoint"}));
}

}  // namespace
}  // namespace config_test
