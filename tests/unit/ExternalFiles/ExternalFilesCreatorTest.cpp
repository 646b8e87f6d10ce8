#include "FileSystem/ExternalFiles/ExternalFilesCreator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ClosedPort.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ExternalFilesTestSupport.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystemSettings.h"
#include "IdentityLoginChain.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "NginxPeer.h"
#include "ObjectStore/HttpStore/HttpStore.h"
#include "TestWebService.h"
#include "ThrownBy.h"

namespace {

using external_files_test::Fetch;
using external_files_test::kContent;
using external_files_test::KeyHelper;
using external_files_test::Peer;

constexpr const char* kAdminOnly =
    "Admin access required. The logged in user must be a kelsum admin to manage external files.";

test_support::NginxPeer& Web() {
  static test_support::NginxPeer* const peer = [] {
    auto* started = new test_support::NginxPeer(ORVIK_NGINX);
    started->Put("link.bin", std::string(1234, 'l'));
    return started;
  }();
  return *peer;
}

// The configuration manager as the creator meets it: the kelsum-wide
// common key, and nothing else.
class BootstrapSettings : public UnservedConfigManager {
 public:
  explicit BootstrapSettings(std::string key) : key_(std::move(key)) {}
  bool GetSetting(const std::string& target, const std::string& name, GetSettingScope scope,
                  Config::Setting* setting) override {
    EXPECT_EQ(target + "." + name, "ConfigBootstrap.commonConfigKey");
    EXPECT_EQ(scope, GetSettingScope::GlobalOnly);
    *setting = Config::Setting("ConfigBootstrap.commonConfigKey", key_);
    return true;
  }

 private:
  std::string key_;
};

class ExternalFilesCreatorTest : public external_files_test::DataStoreFixture {
 protected:
  void SetUp() override {
    DataStoreFixture::SetUp();
    ASSERT_TRUE(Web().Started());
    settings_ = system_.CreateActorOf(system_.GetDispatcher(), "Settings", [] { return new FileSystemSettings(); });
    http_ = system_.CreateActorOf(system_.GetDispatcher(), "HttpStore", [this] {
      return new HttpStore(ObjectStoreConcurrency{4, 4}, TcpProxyConfig("", ""), std::nullopt, false, settings_);
    });
    dataStore_ = manager_.Add("reports", DataStoreOf(S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey));
  }

  std::unique_ptr<ExternalFilesCreator> MakeCreator(bool admin, bool objectStoreAccess = true) {
    return std::make_unique<ExternalFilesCreator>(
        admin ? admin_ : nullptr,
        ExternalFilesCreator::CreateHelper(logger_, &meta_.Store(), admin ? admin_ : nullptr, KeyHelper(commonKey_)),
        objectStoreAccess ? http_ : ActorRef());
  }

  ActorRef settings_;
  ActorRef http_;
  DataStoreInfo dataStore_;
};

TEST_F(ExternalFilesCreatorTest, SingleObjectPointerCarriesTheObjectsSizeAndETagFromAPresignedHead) {
  const auto creator = MakeCreator(true);
  LogCapture log("");
  std::optional<SingleObjectPointerWithSize> made;
  RunInActor([&] { made = creator->CreateSingleObjectPointer("dir/report.csv", "reports", std::nullopt); });
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size, std::string(kContent).size());
  EXPECT_FALSE(made->pointer.text.empty());
  EXPECT_EQ(made->pointer.text.find('"'), std::string::npos);
  EXPECT_EQ(made->pointer.dataStoreId, dataStore_.id);

  ExternalFileInfo info;
  RunInActor([&] { info = creator->GetSingleObjectFileInfo(made->pointer); });
  EXPECT_EQ(info.objectId, "dir/report.csv");
  EXPECT_EQ(info.dataStoreName, "reports");
  EXPECT_EQ(Fetch(info.url, Aws::Http::HttpMethod::HTTP_GET).body, kContent);
  EXPECT_EQ(log.Count("X-Amz-Signature"), 0) << log.Joined();

  // A checksum the caller brings is taken as given, without any request.
  const auto offline = MakeCreator(true, false);
  RunInActor([&] {
    const SingleObjectFileMetadata given =
        offline->ResolveMetadata(SingleObjectFileMetadata{0, "given"}, "dir/report.csv", "reports");
    EXPECT_EQ(given.size, 0u);
    EXPECT_EQ(given.checksum, "given");
    // An empty checksum counts as none.
    ExpectWrapped<InvalidArgumentException>(
        [&] {
          offline->ResolveMetadata(SingleObjectFileMetadata{5, ""}, "dir/report.csv", "reports");
        },
        "A valid size and checksum or object store access is required");
    const SingleObjectFileMetadata fetched =
        creator->ResolveMetadata(SingleObjectFileMetadata{5, ""}, "dir/report.csv", "reports");
    EXPECT_EQ(fetched.size, std::string(kContent).size());
    EXPECT_EQ(fetched.checksum, made->pointer.text);
  });
}

TEST_F(ExternalFilesCreatorTest, FailedHeadsOfDataStoreObjectsSayWhatTheStoreAnswered) {
  manager_.Add("forged", DataStoreOf(S3rverPeer::kAccessKeyId, "not the secret"));
  const auto creator = MakeCreator(true);
  RunInActor([&] {
    const std::string missing = MessageOf<DataStoreObjectAccessException>(
        [&] { creator->CreateSingleObjectPointer("no/such/object", "reports", std::nullopt); });
    EXPECT_EQ(missing.rfind("Object not found through the given data store (HTTP 404", 0), 0u) << missing;
    EXPECT_EQ(missing.back(), ')');
    const std::string refused = MessageOf<DataStoreObjectAccessException>(
        [&] { creator->CreateSingleObjectPointer("dir/report.csv", "forged", std::nullopt); });
    EXPECT_EQ(refused.rfind("Cannot access object through the given data store (HTTP 403", 0), 0u) << refused;
    ExpectWrapped<DataStoreNotFoundException>(
        [&] { creator->CreateSingleObjectPointer("dir/report.csv", "nowhere", std::nullopt); },
        "Data store with name nowhere does not exist");
  });
}

TEST_F(ExternalFilesCreatorTest, HttpLinkSizesComeFromTheServerOrAsStatusExceptions) {
  const auto creator = MakeCreator(true);
  const ClosedPort closed;
  RunInActor([&] {
    EXPECT_EQ(creator->FetchHttpFileSize(Web().Url("/link.bin")), 1234u);
    EXPECT_EQ(creator->ResolveHttpFileSize(Web().Url("/link.bin"), std::nullopt), 1234u);
    EXPECT_EQ(creator->ResolveHttpFileSize(Web().Url("/link.bin"), 77), 77u);
    ExpectWrapped<HttpLinkFileUnavailableException>(
        [&] { creator->FetchHttpFileSize(Web().Url("/missing.bin")); },
        "The HTTP link URL is invalid or could not be accessed. Please provide a valid URL.");
    ExpectWrapped<HttpLinkFileTransportErrorException>(
        [&] { creator->FetchHttpFileSize(closed.Url("/link.bin")); },
        "The HTTP link URL could not be reached. Please check the URL and network connectivity.");
  });
  const auto offline = MakeCreator(true, false);
  RunInActor([&] {
    ExpectWrapped<InvalidArgumentException>([&] { offline->FetchHttpFileSize(Web().Url("/link.bin")); },
                                            "Object store access is required to create an HTTP link file");
  });
}

TEST_F(ExternalFilesCreatorTest, EveryOperationRefusesAUserWithoutAdministratorKeysEvenWithTheSizeGiven) {
  const auto creator = MakeCreator(false);
  ObjectLayout::SingleObjectPointer pointer;
  RunInActor([&] {
    ExpectWrapped<WrongCredentialsException>([&] { creator->FetchHttpFileSize(Web().Url("/link.bin")); },
                                             kAdminOnly);
    ExpectWrapped<WrongCredentialsException>([&] { creator->ResolveHttpFileSize(Web().Url("/link.bin"), 1234); },
                                             kAdminOnly);
    ExpectWrapped<WrongCredentialsException>(
        [&] {
          creator->CreateSingleObjectPointer("dir/report.csv", "reports", SingleObjectFileMetadata{1, "e"});
        },
        kAdminOnly);
    ExpectWrapped<WrongCredentialsException>([&] { creator->GetSingleObjectFileInfo(pointer); }, kAdminOnly);
  });
}

TEST_F(ExternalFilesCreatorTest, CreatedFromTheSessionItIsAnAdministratorExactlyWhenTheServiceHoldsTheAdminKey) {
  const std::string key(commonKey_.data(), commonKey_.size());
  const ActorRef bootstrap =
      system_.CreateActorOf(system_.GetDispatcher(), "Bootstrap", [key] { return new BootstrapSettings(key); });
  // Two sessions' identity services logged in at the web service for tests:
  // one of a member of the workspace's administrators' group, whose key it
  // opens through the member's key chain, and one of a member of no group.
  const auto clock = std::make_shared<ManualClock>();
  TestWeb::WebService adminWeb(TestWeb::Options{clock});
  test_support::IdentityLoginChain adminChain(adminWeb, clock);
  adminWeb.AddToGroup(adminWeb.AddAdminGroup(adminChain.WorkspaceId()), adminChain.Member().principalId);
  TestWeb::WebService userWeb(TestWeb::Options{clock});
  test_support::IdentityLoginChain userChain(userWeb, clock);
  for (auto [chain, prefix] : {std::pair{&adminChain, "Admin"}, std::pair{&userChain, "User"}}) {
    chain->Start(system_, prefix);
    CallExternal(0, chain->IdService(), &Auth::KelsumLoginControl::LoginWithCredentials, chain->Credentials());
  }
  const std::shared_ptr<RSACryptoBase> adminKey(
      CreateRSACryptoHelperFromPrivateKey(adminWeb.GroupPrivateKeyPem(Auth::kAdminGroupId), KelsumVersion::V11));
  // The data store's secret sealed for the administrator the service knows.
  const AdminCryptoConfig sealing(adminKey);
  S3DataStore sealed = DataStoreOf(S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey);
  sealed.adminEncryptedSecretKey = sealing.EncryptToTuple(S3rverPeer::kSecretKey);
  manager_.Add("sealed", sealed);
  const ActorRef adminService = adminChain.IdService();
  const ActorRef userService = userChain.IdService();

  RunInActor([&] {
    const auto admin = ExternalFilesCreator::Create(logger_, &meta_.Store(), adminService, bootstrap, http_);
    const std::optional<SingleObjectPointerWithSize> made =
        admin->CreateSingleObjectPointer("dir/report.csv", "sealed", std::nullopt);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size, std::string(kContent).size());
    const ExternalFileInfo info = admin->GetSingleObjectFileInfo(made->pointer);
    EXPECT_EQ(Fetch(info.url, Aws::Http::HttpMethod::HTTP_GET).body, kContent);
    // The common key came from the manager: a helper holding it reads the
    // pointer too.
    EXPECT_EQ(MakeHelper(commonKey_)->DecodeSingleObjectPointer(made->pointer).objectId, "dir/report.csv");

    const auto user = ExternalFilesCreator::Create(logger_, &meta_.Store(), userService, bootstrap, http_);
    ExpectWrapped<WrongCredentialsException>(
        [&] { user->CreateSingleObjectPointer("dir/report.csv", "sealed", std::nullopt); }, kAdminOnly);
  });
}

TEST_F(ExternalFilesCreatorTest, NoLogLineOfTheWholeProcessCarriesASignatureOrASecret) {
  manager_.Add("forged", DataStoreOf(S3rverPeer::kAccessKeyId, "not the secret"));
  const auto creator = MakeCreator(true);
  CapturedLog& captured = CapturedLog::Instance();
  captured.Clear();
  const ScopedEveryLoggerLevel trace(Poco::Message::PRIO_TRACE);
  std::string signedUrl;
  RunInActor([&] {
    const auto made = creator->CreateSingleObjectPointer("dir/report.csv", "reports", std::nullopt);
    ASSERT_TRUE(made);
    signedUrl = creator->GetSingleObjectFileInfo(made->pointer).url;
    ThrownBy<DataStoreObjectAccessException>(
        [&] { creator->CreateSingleObjectPointer("dir/report.csv", "forged", std::nullopt); });
    ThrownBy<DataStoreObjectAccessException>(
        [&] { creator->CreateSingleObjectPointer("no/such/object", "reports", std::nullopt); });
  });
  const std::vector<CapturedLog::Line> lines = captured.Flush();
  const std::string query = signedUrl.substr(signedUrl.find('?'));
  size_t failures = 0;
  for (const CapturedLog::Line& line : lines) {
    failures += line.Text().find("HeadObject failed: ") != std::string::npos ? 1 : 0;
    for (const std::string& secret : {std::string("X-Amz-Signature"), std::string("X-Amz-Credential"), query,
                                      std::string(S3rverPeer::kSecretKey), std::string("not the secret")}) {
      EXPECT_EQ(line.line.find(secret), std::string::npos) << line.line;
    }
  }
  // The capture saw the failed heads.
  EXPECT_EQ(failures, 2u);
}

TEST(ExternalFilesCreatorTexts, HttpSchemesAndTheSizeMismatchMessage) {
  const struct {
    const char* url;
    bool http;
  } cases[] = {{"http://host/x", true}, {"https://host/x", true}, {"HTTPS://host/x", true},
               {"Http://host", true},   {"http://", true},        {"ftp://host", false},
               {" http://host", false}, {"http:/host", false},    {"https:", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsHttpUrl(c.url), c.http) << c.url;
  }
  EXPECT_EQ(SizeMismatchMessage(10, 12),
            "The new URL content size (10 bytes) does not match the file size (12 bytes). The URL must point to the "
            "same content.");
}

}  // namespace
