// A kelsum of format 6 made and used through the kelsum client alone: the
// hub for tests holds the kelsum's public key and the root user's password
// login; the client initialises the new kelsum on its object store (S3 on
// the S3 server, Azure on its emulator, the in-memory store), which leaves
// nothing running, then starts it with the root user's password, writes,
// stops, starts again and reads back; the object store's parameters change
// while a file is read; the root user changes the password on the started
// kelsum, and the next start takes the new password only.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AzuritePeer.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "ClientFixture.h"
#include "Common/Buffers/MutableBuffer.h"
#include "ConfigTestCrypto.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/FileSystem.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "DevSupport/DebugPoint.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "ScopedDebugPoints.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "MissingPrerequisite.h"

namespace {

using namespace kelsum_client_test;

constexpr char kRootPassword[] = "Kelsum-Passw0rd!";
constexpr char kNewPassword[] = "Other-Kelsum-Passw0rd!";

HubSetUp FormatSixHub() {
  HubSetUp setUp;
  setUp.keyStack = KeyStackV2;
  setUp.users = {TestHub::HubUser{"root", SecureString(kRootPassword)}};
  setUp.serverPublicKeyPem = config_test::SharedRsaKey()->ExportKeyPair().first;
  return setUp;
}

Auth::UserCredentials Root(const std::string& password) {
  Auth::UserCredentials credentials;
  credentials.name = "root";
  credentials.password = SecureString(password);
  return credentials;
}

class FormatSixTest : public ClientFixture {
 protected:
  FormatSixTest() : ClientFixture(FormatSixHub()) {}

  static FileSystemInitParams Params(FileSystemInitParams store) {
    store["encryptionMode"] = "encrypted";
    store["kelsumVersion"] = "6";
    store["password"] = kRootPassword;
    return store;
  }

  /// Initialises the kelsum on `store`, then starts it, writes a file,
  /// stops, starts again and reads it back.
  void InitialiseStartWriteAndReadBack(const FileSystemInitParams& store, const std::string& objectStoreType) {
    client_->InitializeFileSystem(Params(store));
    // Nothing of the initialisation stays up.
    EXPECT_EQ(Running(), std::vector<std::string>());
    EXPECT_EQ(client_->GetFileSystemAspects(), nullptr);

    client_->Start(Root(kRootPassword), {});
    ASSERT_NE(client_->GetFileSystemAspects(), nullptr);
    EXPECT_EQ(client_->GetKelsumVersionInfo().formatVersion, KelsumVersion::V6);
    EXPECT_EQ(client_->GetKelsumInfo().objectStoreType, objectStoreType);
    EXPECT_NE(peer_->System().GetActorRef("PrincipalManagerProxy"), nullptr);
    EXPECT_EQ(client_->GetLoggedInUser()->name, "root");
    EXPECT_TRUE(client_->IsAdmin());
    EXPECT_FALSE(client_->IsPasswordChangeRequired());
    const std::string text = "the first file of a format-6 kelsum";
    WriteFile(*client_->GetFileSystemAspects(), "/notes.txt", text);
    EXPECT_EQ(ReadAll(*client_->GetFileSystemAspects(), "/notes.txt", text.size()), text);
    client_->Stop();
    EXPECT_EQ(Running(), std::vector<std::string>());

    client_->Start(Root(kRootPassword), {});
    EXPECT_EQ(ReadAll(*client_->GetFileSystemAspects(), "/notes.txt", text.size()), text);
    client_->Stop();
    EXPECT_EQ(Running(), std::vector<std::string>());
  }
};

TEST_F(FormatSixTest, ANewKelsumOnS3IsInitialisedThroughTheClientAndServesItsFilesAcrossARestart) {
  AwsSdkManager::InitApi();
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER);
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  InitialiseStartWriteAndReadBack({{"objectStore", "s3"},
                                   {"provider", "aws"},
                                   {"region", "us-east-1"},
                                   {"endpoint", s3.Endpoint()},
                                   {"protocol", "http"},
                                   {"bucketName", "format-six"},
                                   {"accessKeyId", S3rverPeer::kAccessKeyId},
                                   {"secretKey", S3rverPeer::kSecretKey}},
                                  "s3");
}

TEST_F(FormatSixTest, ANewKelsumOnAzureIsInitialisedThroughTheClientAndServesItsFilesAcrossARestart) {
  AzuritePeer azurite;
  if (!azurite.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the Azure emulator is not installed (./dev deps): " << azurite.Error();
  }
  // The emulator where the kelsum's endpoint "UseDevelopmentStorage=true"
  // leads.
  client_.reset();
  FileSystemClientSettings settings = Settings();
  settings.azureDevelopmentStorage = AzuritePeer::ConnectionString(azurite.BlobEndpoint());
  client_ = std::make_unique<FileSystemClient>(settings);
  InitialiseStartWriteAndReadBack({{"objectStore", "azure"},
                                   {"protocol", "https"},
                                   {"endpoint", "UseDevelopmentStorage=true"},
                                   {"accessKeyId", AzuritePeer::kAccount},
                                   {"secretKey", AzuritePeer::kKey},
                                   {"bucketName", "format-six"}},
                                  "azure");
}

TEST_F(FormatSixTest, TheObjectStoreReconfiguredWhileAFileIsReadFailsNoRead) {
  AwsSdkManager::InitApi();
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER);
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  const FileSystemInitParams store{{"objectStore", "s3"},
                                   {"provider", "aws"},
                                   {"region", "us-east-1"},
                                   {"endpoint", s3.Endpoint()},
                                   {"protocol", "http"},
                                   {"bucketName", "format-six"},
                                   {"accessKeyId", S3rverPeer::kAccessKeyId},
                                   {"secretKey", S3rverPeer::kSecretKey}};
  client_->InitializeFileSystem(Params(store));
  client_->Start(Root(kRootPassword), {});
  // Many blocks, each read from the object store once its cached copy is
  // dropped: the reads meet the reconfigurations.
  const size_t blockSize = client_->GetKelsumVersionInfo().blockSize;
  constexpr size_t kBlocks = 48;
  std::string content(blockSize * kBlocks, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>('a' + (i * 7 + i / blockSize) % 26);
  }
  WriteFile(*client_->GetFileSystemAspects(), "/large.bin", content);
  client_->Stop();
  client_->Start(Root(kRootPassword), {});
  CallExternal(0, client_->GetComponents().dataCache, &BlockStore::CacheControl::DropCache);

  LogCapture log("");
  FileSystemAspects& files = *client_->GetFileSystemAspects();
  std::promise<void> firstBlock;
  std::vector<std::string> failures;
  std::thread reader([&] {
    const FileHandle handle = files.Open("/large.bin", DesiredAccess::kRead, {}, false);
    const FileContext context{handle.linkId, handle.fileId, handle.snapshotId};
    for (size_t block = 0; block < kBlocks; ++block) {
      try {
        std::string bytes(blockSize, '\0');
        BasicMutableBuffer buffer(bytes.data(), bytes.size());
        const size_t read = files.Read(context, &buffer, block * blockSize);
        bytes.resize(read);
        if (bytes != content.substr(block * blockSize, blockSize)) {
          failures.push_back("block " + std::to_string(block) + " differs");
        }
      } catch (const std::exception& error) {
        failures.push_back("block " + std::to_string(block) + ": " + error.what());
      }
      if (block == 0) {
        firstBlock.set_value();
      }
    }
    files.Close(handle);
  });
  firstBlock.get_future().wait();
  // New credentials (the same pair), then a change of the store's address
  // that leaves it where it is.
  client_->ChangeObjectStoreParams({{"accessKeyId", S3rverPeer::kAccessKeyId},
                                    {"secretKey", S3rverPeer::kSecretKey},
                                    {"password", kRootPassword}});
  client_->ChangeObjectStoreParams({{"endpoint", s3.Endpoint()},
                                    {"region", "us-east-1"},
                                    {"accessKeyId", S3rverPeer::kAccessKeyId},
                                    {"secretKey", S3rverPeer::kSecretKey},
                                    {"password", kRootPassword}});
  reader.join();
  EXPECT_EQ(failures, std::vector<std::string>());
  EXPECT_EQ(log.Count("Reconfiguring completed!"), 2) << log.Joined();
  EXPECT_EQ(client_->GetKelsumInfo().objectStoreEndpoint, s3.Endpoint());

  // The next start reads every block from the store with what the changes
  // stored.
  client_->Stop();
  client_->Start(Root(kRootPassword), {});
  CallExternal(0, client_->GetComponents().dataCache, &BlockStore::CacheControl::DropCache);
  EXPECT_TRUE(ReadAll(*client_->GetFileSystemAspects(), "/large.bin", content.size()) == content);
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(FormatSixTest, ANewKelsumOnTheInMemoryStoreIsInitialisedThroughTheClientAndServesItsFilesAcrossARestart) {
  InitialiseStartWriteAndReadBack({{"objectStore", "ram"}, {"bucketName", "format-six"}}, "in-memory");
}

TEST_F(FormatSixTest, AnInitialisedKelsumRefusesASecondInitialisationAndLeavesNothingRunning) {
  client_->InitializeFileSystem(Params({{"objectStore", "ram"}, {"bucketName", "format-six"}}));
  const Thrown again = ThrownBy<InvalidStateException>([&] {
    client_->InitializeFileSystem(Params({{"objectStore", "ram"}, {"bucketName", "format-six"}}));
  });
  EXPECT_EQ(again.message, "The kelsum is already initialized!");
  EXPECT_EQ(Running(), std::vector<std::string>());
}

/// The client with its authentication scheme in view.
class SchemeClient : public FileSystemClient {
 public:
  using FileSystemClient::FileSystemClient;
  const std::string& Scheme() const { return authenticationScheme_; }
};

TEST_F(FormatSixTest, TheLegacyAuthenticationPointInitialisesWithTheDefaultSchemeWhichStays) {
  client_.reset();
  auto owned = std::make_unique<SchemeClient>(Settings());
  SchemeClient& client = *owned;
  client_ = std::move(owned);
  EXPECT_EQ(client.Scheme(), "SCRAM");
  {
    ScopedDebugPoints points({"InitializeLegacyAuthentication"});
    client.InitializeFileSystem(Params({{"objectStore", "ram"}, {"bucketName", "format-six"}}));
    EXPECT_EQ(client.Scheme(), "DEFAULT");
    EXPECT_EQ(client.GetComponents().userSession, nullptr);
    EXPECT_EQ(Running(), std::vector<std::string>());
    // A second initialisation is refused before it asks for the point.
    EXPECT_EQ(ThrownBy<InvalidStateException>([&] {
                client.InitializeFileSystem(Params({{"objectStore", "ram"}, {"bucketName", "format-six"}}));
              }).message,
              "The kelsum is already initialized!");
  }
  // The scheme stays what the point made it once the point is gone.
  EXPECT_EQ(client.Scheme(), "DEFAULT");
  // The kelsum made so still opens with the root user's password.
  client.Start(Root(kRootPassword), {});
  EXPECT_EQ(client.GetLoggedInUser()->name, "root");
  client.Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

/// A debug action that runs what the test running now hands it.
class TestAction : public DebugAction {
 public:
  TestAction() : DebugAction("RunTestHook") {}
  static std::function<void()>& Hook() {
    static std::function<void()> hook;
    return hook;
  }

 protected:
  void DoFire() override {
    if (Hook()) {
      Hook()();
    }
  }
};

TEST_F(FormatSixTest, AFinalSynchronisationTheHubRefusesIsLoggedAndTheInitialisationStillEndsCleanly) {
  DebugPointManager::Instance().RegisterAction(std::make_shared<TestAction>());
  ScopedDebugPoints points;
  points.Arm("InitializeFileSystem.BeforeSynchronize", "RunTestHook");
  // The hub leaves the next request unanswered and drops its connections:
  // the push waits for its time-out, capped so that the test is quick.
  TestAction::Hook() = [this] {
    const ActorRef proxy = peer_->System().GetActorRef("RemoteKeystore");
    ASSERT_NE(proxy, nullptr);
    CallExternal(0, proxy, &TimeoutMonitor::SetMaxTimeout, std::chrono::milliseconds(1500));
    hub_->DropConnectionsAtRequest(1);
  };
  LogCapture log("FileSystemClient");
  client_->InitializeFileSystem(Params({{"objectStore", "ram"}, {"bucketName", "format-six"}}));
  TestAction::Hook() = nullptr;
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Failed to synchronize the kelsum initialization! Reason: "), 1)
      << log.Joined();
  // The user session and the metadata side are taken down all the same.
  EXPECT_EQ(client_->GetComponents().userSession, nullptr);
  EXPECT_EQ(Running(), std::vector<std::string>());
  EXPECT_EQ(client_->GetFileSystemAspects(), nullptr);
}

TEST_F(FormatSixTest, TheRootUserChangesThePasswordOnTheStartedKelsum) {
  client_->InitializeFileSystem(Params({{"objectStore", "ram"}, {"bucketName", "format-six"}}));
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] {
              client_->ChangePassword(SecureString(kRootPassword), SecureString(kNewPassword));
            }).message,
            "The kelsum is not started!");
  client_->Start(Root(kRootPassword), {});
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
              client_->ChangePassword(SecureString(kRootPassword), SecureString());
            }).message,
            "The new password cannot be blank!");
  // A wrong old password is the user session's refusal, and changes nothing.
  EXPECT_TRUE(ThrownBy<std::exception>([&] {
                client_->ChangePassword(SecureString("not the password"), SecureString(kNewPassword));
              }).thrown);
  client_->ChangePassword(SecureString(kRootPassword), SecureString(kNewPassword));

  // The user's keys now open with the new password only.
  const ActorRef session = client_->GetComponents().userSession;
  ASSERT_NE(session, nullptr);
  CallExternal(0, session, &Auth::UserSession::Logout);
  EXPECT_TRUE(ThrownBy<WrongCredentialsException>([&] {
                CallExternal(0, session, &Auth::UserSession::Login, Root(kRootPassword));
              }).thrown);
  EXPECT_NE(CallExternal(0, session, &Auth::UserSession::Login, Root(kNewPassword)), nullptr);
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

/// The password of the root user breaking the default complexity rules, and
/// the first words of each refusal.
struct WeakPassword {
  const char* password;
  const char* refusal;
};

TEST_F(FormatSixTest, AChangedPasswordHoldsAtTheNextStartOnTheHubAndTheOldOneIsRefused) {
  AwsSdkManager::InitApi();
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER);
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  client_->InitializeFileSystem(Params({{"objectStore", "s3"},
                                        {"provider", "aws"},
                                        {"region", "us-east-1"},
                                        {"endpoint", s3.Endpoint()},
                                        {"protocol", "http"},
                                        {"bucketName", "format-six"},
                                        {"accessKeyId", S3rverPeer::kAccessKeyId},
                                        {"secretKey", S3rverPeer::kSecretKey}}));
  client_->Start(Root(kRootPassword), {});
  const std::string text = "written before the password changed";
  WriteFile(*client_->GetFileSystemAspects(), "/before.txt", text);

  // Refusals change nothing: neither the user's keys nor the hub's login.
  const std::vector<WeakPassword> weak = {
      {"Sh0rt", "The given password should contain at least 8 characters"},
      {"all-lower-case-1", "The given password should contain at least one uppercase character"},
      {"No-Digits-At-All", "The given password should contain at least one digit"},
      {"Root-Passw0rd", "The given password should not contain the username"},
  };
  for (const WeakPassword& c : weak) {
    const Thrown refused = ThrownBy<InvalidArgumentException>(
        [&] { client_->ChangePassword(SecureString(kRootPassword), SecureString(c.password)); });
    EXPECT_EQ(refused.message.rfind(c.refusal, 0), 0U) << c.password << ": " << refused.message;
  }
  EXPECT_TRUE(ThrownBy<WrongCredentialsException>([&] {
                client_->ChangePassword(SecureString("not the password"), SecureString(kNewPassword));
              }).thrown);
  client_->Stop();
  EXPECT_TRUE(ThrownBy<WrongCredentialsException>([&] { client_->Start(Root(kNewPassword), {}); }).thrown);
  EXPECT_EQ(Running(), std::vector<std::string>());
  client_->Start(Root(kRootPassword), {});

  client_->ChangePassword(SecureString(kRootPassword), SecureString(kNewPassword));
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());

  // The hub now checks the record the change stored: the old password is
  // refused at the login, and nothing of the start stays up.
  EXPECT_EQ(ThrownBy<WrongCredentialsException>([&] { client_->Start(Root(kRootPassword), {}); }).message,
            "Hmm, that didn't work. Please check your username / password.");
  EXPECT_EQ(Running(), std::vector<std::string>());
  client_->Start(Root(kNewPassword), {});
  EXPECT_EQ(client_->GetLoggedInUser()->name, "root");
  EXPECT_FALSE(client_->IsPasswordChangeRequired());
  EXPECT_EQ(ReadAll(*client_->GetFileSystemAspects(), "/before.txt", text.size()), text);
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(FormatSixTest, APasswordChangeIsRefusedBeforeTheStartAfterTheStopAndWithABlankNewPassword) {
  client_->InitializeFileSystem(Params({{"objectStore", "ram"}, {"bucketName", "format-six"}}));
  struct Refusal {
    const char* when;
    bool started;
    const char* newPassword;
    const char* message;
  };
  const std::vector<Refusal> refusals = {
      {"never started, a blank new password", false, "", "The kelsum is not started!"},
      {"never started", false, kNewPassword, "The kelsum is not started!"},
      {"started, a blank new password", true, "", "The new password cannot be blank!"},
      {"stopped again", false, kNewPassword, "The kelsum is not started!"},
  };
  for (const Refusal& r : refusals) {
    if (r.started && client_->GetFileSystemAspects() == nullptr) {
      client_->Start(Root(kRootPassword), {});
    } else if (!r.started && client_->GetFileSystemAspects() != nullptr) {
      client_->Stop();
    }
    const auto change = [&] { client_->ChangePassword(SecureString(kRootPassword), SecureString(r.newPassword)); };
    const Thrown thrown =
        r.started ? ThrownBy<InvalidArgumentException>(change) : ThrownBy<InvalidStateException>(change);
    EXPECT_EQ(thrown.message, r.message) << r.when;
  }
  // The password is the one it was.
  client_->Start(Root(kRootPassword), {});
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

}  // namespace
