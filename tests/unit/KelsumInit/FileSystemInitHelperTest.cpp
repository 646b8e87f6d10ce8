#include "KelsumInit/FileSystemInitHelper.h"

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ResumableTestSupport.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/KelsumConfigFixture.h"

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
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> result = done->get_future();
    resumable_test::RunIn(caller_, [call, done](resumable_test::ResumableTestActor&) {
      try {
        if constexpr (std::is_void_v<Result>) {
          call();
          done->set_value();
        } else {
          done->set_value(call());
        }
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    return result.get();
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
    system_.StopActor(manager_, std::chrono::seconds(30));
    manager_ = nullptr;
    system_.StopActor(clientStore_, std::chrono::seconds(30));
    store_ = std::make_shared<MemStoreState>();
  }
  Poco::Logger::get("ConfigManager").setLevel(Poco::Message::PRIO_DEBUG);
}

}  // namespace
}  // namespace config_test
