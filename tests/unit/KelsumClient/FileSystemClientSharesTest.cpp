// The shares of a format-6 kelsum, granted and revoked through the kelsum
// client: the root user makes a user, shares a directory with it, and the
// user, on a client of its own whose metadata cache holds nothing of root's
// tree, reaches the directory and reads what root wrote there until the
// share is revoked. Grants the session or
// the file system refuses leave every share as it was; a client without a
// session or without a logged-in user does nothing.
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "Audit/Actors/AuditorPipeline.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "ClientFixture.h"
#include "Common/Buffers/MutableBuffer.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigTestCrypto.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/AuthInitializer.h"
#include "FileSystem/Auth/V6/UserSession/ClientPrincipalManager.h"
#include "FileSystem/Auth/V6/UserSession/CurrentUserManager.h"
#include "FileSystem/Auth/V6/UserSession/ShareManager.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/FileSystem.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "Platform/Platform.h"
#include "TestDeadline.h"
#include "MissingPrerequisite.h"

namespace {

using namespace kelsum_client_test;
using Auth::PrincipalKey;
using Auth::PrincipalType;
using Auth::ShareInfo;
using Auth::SharePrincipalAccess;

constexpr char kRootPassword[] = "Kelsum-Passw0rd!";
constexpr char kBobPassword[] = "Quiet-Harbour-42!";
const PrincipalKey kBob{"bob", "orvik", PrincipalType::User};
const PrincipalKey kRoot{"root", "", PrincipalType::User};
const PrincipalKey kSam{"sam", "sso", PrincipalType::User};
// The identity provider's tokens of sam's logins: the first pair, and the
// pair it renews them with.
constexpr char kSamIdToken[] = "sam-id-token-1";
constexpr char kSamAccessToken[] = "sam-access-token-1";
constexpr char kSamRenewedIdToken[] = "sam-id-token-2";
constexpr char kSamRenewedAccessToken[] = "sam-access-token-2";
// Single-sign-on secrets are AES-256 keys: 32 bytes.
constexpr char kSsoSecret[] = "the kelsum's single sign-on key!";
const std::string kPlan = "the plan, as root wrote it";

HubSetUp FormatSixHub() {
  HubSetUp setUp;
  setUp.keyStack = KeyStackV2;
  setUp.users = {TestHub::HubUser{"root", SecureString(kRootPassword)},
                 TestHub::HubUser{"bob", SecureString(kBobPassword)}};
  setUp.ssoLogins = {
      TestHub::HubSsoLogin{SecureString(kSamIdToken), SecureString(kSamAccessToken), "sam"},
      TestHub::HubSsoLogin{SecureString(kSamRenewedIdToken), SecureString(kSamRenewedAccessToken), "sam"}};
  setUp.serverPublicKeyPem = config_test::SharedRsaKey()->ExportKeyPair().first;
  return setUp;
}

Auth::UserCredentials Login(const PrincipalKey& key, const std::string& password) {
  Auth::UserCredentials credentials;
  static_cast<PrincipalKey&>(credentials) = key;
  credentials.password = SecureString(password);
  return credentials;
}

/// A single sign-on login: the provider "sso" written as `provider`, the
/// tokens and the kelsum's single-sign-on secret.
Auth::UserCredentials SsoLogin(const std::string& name, const std::string& provider, const std::string& idToken,
                               const std::string& accessToken, const std::string& secret) {
  Auth::UserCredentials credentials;
  credentials.name = name;
  credentials.provider = provider;
  credentials.type = PrincipalType::User;
  credentials.ssoIdToken = SecureString(idToken);
  credentials.ssoAccessToken = SecureString(accessToken);
  credentials.password = SecureString(secret);
  return credentials;
}

FileContext ContextOf(const FileHandle& handle) {
  return FileContext{handle.linkId, handle.fileId, handle.snapshotId};
}

void WriteFile(FileSystemAspects& files, const boost::filesystem::path& path, const std::string& text) {
  const FileHandle handle = files.Create(path, {});
  files.Write(ContextOf(handle), MemRange(text.data(), text.size()), 0);
  files.Close(handle);
}

std::string ReadAll(FileSystemAspects& files, const boost::filesystem::path& path, size_t size) {
  const FileHandle handle = files.Open(path, DesiredAccess::kRead, {}, false);
  std::string bytes(size + 16, '\0');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  const size_t read = files.Read(ContextOf(handle), &buffer, 0);
  files.Close(handle);
  bytes.resize(read);
  return bytes;
}

std::vector<std::string> Names(const std::vector<FsEntry>& entries) {
  std::vector<std::string> names;
  for (const FsEntry& entry : entries) {
    names.push_back(entry.name);
  }
  return names;
}

/// "name:permissions" of every principal on the share.
std::vector<std::string> Holders(const ShareInfo& info) {
  std::vector<std::string> holders;
  for (const SharePrincipalAccess& held : info.principals) {
    holders.push_back(held.principalName + ":" + held.permissions.ToString());
  }
  return holders;
}

class FormatSixSharesTest : public ClientFixture {
 protected:
  FormatSixSharesTest() : ClientFixture(FormatSixHub()) {}

  static FileSystemInitParams Params(FileSystemInitParams store) {
    store["encryptionMode"] = "encrypted";
    store["kelsumVersion"] = "6";
    store["password"] = kRootPassword;
    return store;
  }

  /// Root's client started on a new kelsum on `store`, with "/projects"
  /// holding a file and "/archive" empty, and bob made by root.
  void StartRootWithProjects(const FileSystemInitParams& store) {
    client_->InitializeFileSystem(Params(store));
    LogCapture session("ServerSession");
    client_->Start(Login(kRoot, kRootPassword), {});
    ASSERT_TRUE(session.WaitFor("Server connection set to:", test_support::kDeadline));
    FileSystemAspects& files = *client_->GetFileSystemAspects();
    files.Close(files.CreateDir("/projects"));
    files.Close(files.CreateDir("/archive"));
    WriteFile(files, "/projects/plan.txt", kPlan);
    CallExternal(0, Session(*client_), &Auth::V6::ClientPrincipalManager::CreateUser,
                 Auth::V6::NewUserRequest{kBob, SecureString(kBobPassword)}, Auth::V6::PrincipalProfile{});
  }

  static ActorRef Session(FileSystemClient& client) { return client.GetComponents().userSession; }

  /// What the client wrote, data and metadata, pushed to the object store
  /// and the hub, as the client's background work would in time.
  static void PushToHub(FileSystemClient& client) {
    client.GetFileSystemAspects()->FlushAll();
    CallExternal(0, client.GetComponents().dataCache, &BlockStore::CacheControl::FlushCache);
    CallExternal(0, client.GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  }

  /// A client of its own for another user: its own directory, and so its own
  /// node and metadata cache, on the same hub connection.
  std::unique_ptr<FileSystemClient> OtherClient(const std::string& name) {
    FileSystemClientSettings settings = Settings();
    settings.clientDir = dir_.Path() / name;
    boost::filesystem::create_directories(settings.clientDir);
    std::ofstream((settings.clientDir / "localSettings.json").string())
        << R"({"_settingsVer" : 1, "settings" : {}})";
    return std::make_unique<FileSystemClient>(settings);
  }

  static ShareInfo ShareOf(FileSystemClient& client, const std::string& path) {
    return CallExternal(0, Session(client), &Auth::ShareManager::GetShareInfo, path);
  }

  static FileSystemInitParams S3Store(const S3rverPeer& s3) {
    return {{"objectStore", "s3"},
            {"provider", "aws"},
            {"region", "us-east-1"},
            {"endpoint", s3.Endpoint()},
            {"protocol", "http"},
            {"bucketName", "format-six-shares"},
            {"accessKeyId", S3rverPeer::kAccessKeyId},
            {"secretKey", S3rverPeer::kSecretKey}};
  }
};

TEST_F(FormatSixSharesTest, ADirectorySharedWithAUserIsReachedOnTheUsersClientUntilItIsRevoked) {
  AwsSdkManager::InitApi();
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER);
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  StartRootWithProjects(S3Store(s3));
  FileSystemAspects& rootFiles = *client_->GetFileSystemAspects();
  const FileId projects = rootFiles.GetEntry("/projects", FileSystem::GetFlags::kSkipMetadata).fileId;
  EXPECT_TRUE(Holders(ShareOf(*client_, "/projects")).empty());

  client_->SetShare(kBob, "/projects", Permissions(Permission::Read));
  // Root holds the whole kelsum: the directory it shared is no share of its
  // own, nor is its root.
  EXPECT_FALSE(rootFiles.GetEntry("/projects", FileSystem::GetFlags::kSkipMetadata).isShared);
  EXPECT_FALSE(rootFiles.GetEntry("/", FileSystem::GetFlags::kSkipMetadata).isShared);
  const ShareInfo granted = ShareOf(*client_, "/projects");
  EXPECT_EQ(granted.fileId, projects);
  EXPECT_EQ(granted.path, "/projects");
  EXPECT_EQ(Holders(granted), std::vector<std::string>{"bob:" + Permissions(Permission::Read).ToString()});
  ASSERT_EQ(granted.principals.size(), 1u);
  EXPECT_EQ(granted.principals[0].provider, "orvik");
  EXPECT_EQ(granted.principals[0].type, PrincipalType::User);
  // The listing of every share names it by the path the file system gives
  // it.
  bool listed = false;
  for (const ShareInfo& share : CallExternal(0, Session(*client_), &Auth::ShareManager::ListShareInfo, false)) {
    if (share.fileId == projects) {
      listed = true;
      EXPECT_EQ(share.path, "projects");
      EXPECT_EQ(Holders(share), Holders(granted));
    }
  }
  EXPECT_TRUE(listed);
  PushToHub(*client_);
  client_->Stop();

  // Bob's own client, which fetches all it reads from the hub: the share is
  // the one directory bob reaches, with root's file in it, readable with the
  // keys the share carries, and not writable. Placing the share in bob's
  // tree walks up from it to the root, through parent links of entries bob
  // never listed.
  std::unique_ptr<FileSystemClient> bob = OtherClient("bob");
  bob->Start(Login(kBob, kBobPassword), {});
  EXPECT_EQ(bob->GetLoggedInUser()->name, "bob");
  EXPECT_FALSE(bob->IsAdmin());
  const ShareAccessList shares = bob->GetShares();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].rootId, projects);
  FileSystemAspects& bobFiles = *bob->GetFileSystemAspects();
  EXPECT_EQ(Names(bobFiles.ReadDir("/")), std::vector<std::string>{"projects"});
  // The shared directory is bob's share; what lies in it is not.
  EXPECT_TRUE(bobFiles.GetEntry("/projects", {}).isShared);
  EXPECT_FALSE(bobFiles.GetEntry("/projects/plan.txt", {}).isShared);
  EXPECT_FALSE(bobFiles.GetEntry("/", {}).isShared);
  EXPECT_EQ(ReadAll(bobFiles, "/projects/plan.txt", kPlan.size()), kPlan);
  EXPECT_TRUE(ThrownBy<AuthorizationException>([&] { WriteFile(bobFiles, "/projects/bob.txt", "mine"); }).thrown);
  // Nor may bob grant itself more than the share gives.
  EXPECT_EQ(ThrownBy<UserException>([&] {
              bob->SetShare(kBob, "/projects", Permissions{Permission::Read, Permission::Write});
            }).message,
            "The user doesn't have access to this operation!");
  bob->Stop();

  // What bob's cache took in on the way is its own: its next start opens it
  // as it was left.
  bob->Start(Login(kBob, kBobPassword), {});
  EXPECT_EQ(Names(bob->GetFileSystemAspects()->ReadDir("/")), std::vector<std::string>{"projects"});
  bob->Stop();

  // Revoked: root's share information no longer names bob, and bob's next
  // start, once it has synchronised, reaches nothing.
  client_->Start(Login(kRoot, kRootPassword), {});
  client_->RemoveShare(kBob, "/projects");
  EXPECT_TRUE(Holders(ShareOf(*client_, "/projects")).empty());
  PushToHub(*client_);
  client_->Stop();

  bob->Start(Login(kBob, kBobPassword), {});
  CallExternal(0, bob->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  EXPECT_TRUE(bob->GetShares().empty());
  EXPECT_TRUE(ThrownBy<InvalidPathException>([&] {
                ReadAll(*bob->GetFileSystemAspects(), "/projects/plan.txt", kPlan.size());
              }).thrown);
  bob->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(FormatSixSharesTest, AGrantTheSessionOrTheFileSystemRefusesLeavesEveryShareAsItWas) {
  // No session yet: nothing to ask, nothing refused.
  client_->SetShare(kBob, "/projects", Permissions(Permission::Read));
  client_->RemoveShare(kBob, "/projects");

  StartRootWithProjects({{"objectStore", "ram"}, {"bucketName", "format-six-shares"}});
  // The host's root point stands for the root when its folder is gone; a
  // share never does.
  client_->SetRootPoint(std::string("/gone"));
  struct Row {
    std::string what;
    std::function<Thrown()> grant;
    std::string message;
  };
  const auto grant = [this](const PrincipalKey& key, const std::string& path, const Permissions& permissions) {
    return [this, key, path, permissions] { client_->SetShare(key, path, permissions); };
  };
  const std::vector<Row> rows{
      {"a file",
       [&] { return ThrownBy<InvalidArgumentException>(grant(kBob, "/projects/plan.txt", Permission::Read)); },
       "Can share only directories!"},
      {"a missing path", [&] { return ThrownBy<InvalidPathException>(grant(kBob, "/nothing", Permission::Read)); },
       "The path is invalid."},
      {"the missing root point",
       [&] { return ThrownBy<InvalidPathException>(grant(kBob, "/gone", Permission::Read)); },
       "The path is invalid."},
      {"the root user", [&] { return ThrownBy<UserException>(grant(kRoot, "/projects", Permission::Read)); },
       "It is not allowed to modify the root user."},
      {"write without read", [&] { return ThrownBy<UserException>(grant(kBob, "/projects", Permission::Write)); },
       "Cannot have write-only permissions!"},
      {"a revocation of the root user",
       [&] { return ThrownBy<UserException>([&] { client_->RemoveShare(kRoot, "/"); }); },
       "It is not allowed to modify the root user."},
      {"a revocation on a missing path",
       [&] { return ThrownBy<InvalidPathException>([&] { client_->RemoveShare(kBob, "/nothing"); }); },
       "The path is invalid."},
  };
  for (const Row& row : rows) {
    const Thrown thrown = row.grant();
    EXPECT_TRUE(thrown.thrown) << row.what;
    EXPECT_EQ(thrown.message, row.message) << row.what;
  }
  const ActorRef session = Session(*client_);
  for (const ShareInfo& share : CallExternal(0, session, &Auth::ShareManager::ListShareInfo, true)) {
    for (const std::string& holder : Holders(share)) {
      EXPECT_EQ(holder.rfind("root:", 0), 0u) << "on " << share.path << ": " << holder;
    }
  }

  // Logged out, the session grants and revokes nothing, and the client says
  // nothing of it.
  CallExternal(0, session, &Auth::UserSession::Logout);
  client_->SetShare(kBob, "/projects", Permissions(Permission::Read));
  client_->RemoveShare(kBob, "/archive");
  CallExternal(0, session, &Auth::UserSession::Login, Login(kRoot, kRootPassword));
  EXPECT_TRUE(Holders(ShareOf(*client_, "/projects")).empty());

  // Once logged in again the same grant takes effect.
  const Permissions readWrite{Permission::Read, Permission::Write};
  client_->SetShare(kBob, "/archive", readWrite);
  EXPECT_EQ(Holders(ShareOf(*client_, "/archive")), std::vector<std::string>{"bob:" + readWrite.ToString()});
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

// The metadata of a shared directory does not list whom it is shared with:
// its deletion finds the access entries through the store's index of them by
// entry, and revokes every one, here and at the hub.
TEST_F(FormatSixSharesTest, DeletingASharedDirectoryRevokesTheAccessOfEveryUserItWasSharedWith) {
  StartRootWithProjects({{"objectStore", "ram"}, {"bucketName", "format-six-shares"}});
  FileSystemAspects& rootFiles = *client_->GetFileSystemAspects();
  const FileId projects = rootFiles.GetEntry("/projects", FileSystem::GetFlags::kSkipMetadata).fileId;
  client_->SetShare(kBob, "/projects", Permissions(Permission::Read));
  ASSERT_EQ(Holders(ShareOf(*client_, "/projects")),
            std::vector<std::string>{"bob:" + Permissions(Permission::Read).ToString()});
  PushToHub(*client_);

  rootFiles.Delete("/projects/plan.txt");
  rootFiles.DeleteDir("/projects");
  for (const ShareInfo& share : CallExternal(0, Session(*client_), &Auth::ShareManager::ListShareInfo, true)) {
    EXPECT_NE(share.fileId, projects) << "the deleted directory is still shared: " << share.path;
  }
  PushToHub(*client_);
  client_->Stop();

  // Bob's own client, which learns its access from the hub, holds nothing.
  std::unique_ptr<FileSystemClient> bob = OtherClient("bob");
  bob->Start(Login(kBob, kBobPassword), {});
  CallExternal(0, bob->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  EXPECT_TRUE(bob->GetShares().empty()) << bob->GetShares().size() << " access entries of bob are left";
  bob->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

// Each link drops the principal records the store holds before anything
// reads them, so that they are taken from the hub again in the layout it
// serves; the users stay known.
TEST_F(FormatSixSharesTest, EachLinkTakesThePrincipalRecordsFromTheHubAgainAndTheUsersStayKnown) {
  StartRootWithProjects({{"objectStore", "ram"}, {"bucketName", "format-six-shares"}});
  PushToHub(*client_);
  client_->Stop();
  {
    LogCapture index("MetaStore.Index");
    client_->Start(Login(kRoot, kRootPassword), {});
    EXPECT_GE(index.Count(static_cast<int>(LogLevel::kInfo), "Dropping keys in range: "), 1)
        << "the link kept the principal records it held";
  }
  client_->SetShare(kBob, "/projects", Permissions(Permission::Read));
  EXPECT_EQ(Holders(ShareOf(*client_, "/projects")),
            std::vector<std::string>{"bob:" + Permissions(Permission::Read).ToString()});
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(FormatSixSharesTest, TheKelsumsPasswordRulesHoldInTheSessionFromTheStartAndAsTheyChange) {
  // 22 characters, of every kind the default rules ask for.
  constexpr char kNewPassword[] = "Another-Passw0rd-22ch!";
  StartRootWithProjects({{"objectStore", "ram"}, {"bucketName", "format-six-shares"}});
  const ActorRef config = client_->GetComponents().configManager;
  const auto changePassword = [&] {
    CallExternal(0, Session(*client_), &Auth::V6::CurrentUserManager::ChangePassword, SecureString(kRootPassword),
                 SecureString(kNewPassword));
  };
  const std::string tooShort = "The given password should contain at least 40 characters.";

  // A rule set while the client runs reaches the session at once.
  CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig,
               Config::SettingList{Config::Setting("PasswordComplexity.MinimumLength", uint32_t{40})});
  EXPECT_EQ(ThrownBy<InvalidArgumentException>(changePassword).message, tooShort);
  PushToHub(*client_);
  client_->Stop();

  // The stored rule holds from the next start on.
  client_->Start(Login(kRoot, kRootPassword), {});
  EXPECT_EQ(ThrownBy<InvalidArgumentException>(changePassword).message, tooShort);
  // Relaxed again, the same password is taken.
  CallExternal(0, client_->GetComponents().configManager, &ConfigManagerBase::SetGlobalConfig,
               Config::SettingList{Config::Setting("PasswordComplexity.MinimumLength", uint32_t{20})});
  EXPECT_NO_THROW(changePassword());
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(FormatSixSharesTest, TheAuditorOfAStartedClientNamesTheLoggedInUserTheMachineAndTheKelsum) {
  StartRootWithProjects({{"objectStore", "ram"}, {"bucketName", "format-six-shares"}});
  PushToHub(*client_);
  client_->Stop();

  // What the auditor's pipeline is built with, as the client's own start
  // hands it over.
  struct Seen {
    std::mutex mutex;
    std::vector<AuditEnrichment> records;
  };
  const auto seen = std::make_shared<Seen>();
  FileSystemClientSettings settings = Settings();
  settings.auditorPipelineHook = [seen](AuditorPipelineBuilderParams* params) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->records.push_back(params->enrichment);
  };
  client_ = std::make_unique<FileSystemClient>(settings);
  client_->Start(Login(kBob, kBobPassword), {});
  const std::shared_ptr<Auth::LoggedInUser> bob = client_->GetLoggedInUser();
  ASSERT_NE(bob, nullptr);
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    ASSERT_EQ(seen->records.size(), 1u);
    const AuditEnrichment& record = seen->records[0];
    EXPECT_EQ(record.userId, boost::uuids::to_string(bob->id));
    EXPECT_EQ(record.userId.size(), 36u);
    EXPECT_EQ(record.userName, "bob");
    EXPECT_EQ(record.osName, Platform::GetOsName());
    EXPECT_EQ(record.osVersion, Platform::GetOsVersion());
    EXPECT_FALSE(record.osName.empty());
    EXPECT_FALSE(record.hostName.empty());
    EXPECT_EQ(record.kelsum, settings.fileSystemName);
    EXPECT_EQ(record.kelsumUuid, boost::uuids::to_string(settings.kelsumId));
  }
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(FormatSixSharesTest, AKeyPairLeftPendingInTheSettingsBecomesTheKelsumsAtTheNextStart) {
  StartRootWithProjects({{"objectStore", "ram"}, {"bucketName", "format-six-shares"}});
  const auto read = [&](const std::string& target, const std::string& name) {
    return CallExternal(0, client_->GetComponents().configManager, &ConfigManagerBase::GetTargetSetting, target,
                        name)
        .GetStringValue();
  };
  const std::string old = read("KelsumConfig", "accessKeyId");
  ASSERT_FALSE(old.empty());
  CallExternal(0, client_->GetComponents().configManager, &ConfigManagerBase::SetGlobalConfig,
               Config::SettingList{Config::Setting("RemoteRekey.pendingAccessKeyId", std::string("NEW-KEY-ID")),
                                   Config::Setting("RemoteRekey.pendingSecretKey", std::string("new-secret"))});
  PushToHub(*client_);
  client_->Stop();

  client_->Start(Login(kRoot, kRootPassword), {});
  EXPECT_EQ(read("KelsumConfig", "accessKeyId"), "NEW-KEY-ID");
  EXPECT_EQ(read("KelsumConfig", "secretKey"), "new-secret");
  EXPECT_EQ(read("RemoteRekey", "pendingAccessKeyId"), "");
  EXPECT_EQ(read("RemoteRekey", "rotatedAccessKeyId"), old);
  // The kelsum's files are still there on the pair it now holds.
  EXPECT_EQ(ReadAll(*client_->GetFileSystemAspects(), "/projects/plan.txt", kPlan.size()), kPlan);
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(FormatSixSharesTest, TheQuestionsAboutTheUserAnswerNobodyWhileNobodyIsLoggedIn) {
  StartRootWithProjects({{"objectStore", "ram"}, {"bucketName", "format-six-shares"}});
  client_->SetShare(kBob, "/projects", Permissions(Permission::Read));
  client_->Stop();
  client_->Start(Login(kBob, kBobPassword), {});
  ASSERT_EQ(client_->GetShares().size(), 1u);
  ASSERT_NE(client_->GetLoggedInUser(), nullptr);

  // Logged out, the session raises LoggedOutUserException for each of the
  // questions; the client answers as it does without a session.
  CallExternal(0, Session(*client_), &Auth::UserSession::Logout);
  struct Row {
    std::string question;
    std::function<bool()> answersNobody;
  };
  const std::vector<Row> rows{
      {"the logged-in user", [&] { return client_->GetLoggedInUser() == nullptr; }},
      {"the user's shares", [&] { return client_->GetShares().empty(); }},
      {"whether the user is an administrator", [&] { return !client_->IsAdmin(); }},
  };
  for (const Row& row : rows) {
    bool nobody = false;
    EXPECT_NO_THROW(nobody = row.answersNobody()) << row.question;
    EXPECT_TRUE(nobody) << row.question;
  }

  // Logged in again, the answers are bob's once more.
  CallExternal(0, Session(*client_), &Auth::UserSession::Login, Login(kBob, kBobPassword));
  EXPECT_EQ(client_->GetLoggedInUser()->name, "bob");
  EXPECT_EQ(client_->GetShares().size(), 1u);
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(FormatSixSharesTest, ASingleSignOnUserStartsWithTheTokensTheHubHoldsAndRenewsThemWhileStarted) {
  AwsSdkManager::InitApi();
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER);
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  StartRootWithProjects(S3Store(s3));
  ASSERT_EQ(std::string(kSsoSecret).size(), 32U);
  CallExternal(0, Session(*client_), &Auth::V6::AuthInitializer::InitSsoIntegration, SecureString(kSsoSecret));
  CallExternal(0, Session(*client_), &Auth::V6::ClientPrincipalManager::CreateUser,
               Auth::V6::NewUserRequest{kSam, SecureString()}, Auth::V6::PrincipalProfile{});
  client_->SetShare(kSam, "/projects", Permissions(Permission::Read));
  PushToHub(*client_);
  client_->Stop();

  // Sam's own client; the provider written in capitals is single sign-on
  // too, and the kelsum's secret opens sam's keys.
  std::unique_ptr<FileSystemClient> sam = OtherClient("sam");
  sam->Start(SsoLogin("sam", "SSO", kSamIdToken, kSamAccessToken, kSsoSecret), {});
  EXPECT_EQ(sam->GetLoggedInUser()->name, "sam");
  FileSystemAspects& samFiles = *sam->GetFileSystemAspects();
  EXPECT_EQ(ReadAll(samFiles, "/projects/plan.txt", kPlan.size()), kPlan);

  // Renewed tokens log the session in again; a refused renewal leaves the
  // client started and serving; empty tokens are ignored.
  sam->UpdateSsoTokens(UserTokens{SecureString(kSamRenewedIdToken), SecureString(kSamRenewedAccessToken)});
  EXPECT_EQ(ThrownBy<WrongCredentialsException>([&] {
              sam->UpdateSsoTokens(UserTokens{SecureString(kSamRenewedIdToken), SecureString(kSamAccessToken)});
            }).message,
            "Hmm, that didn't work. Please check your username / password.");
  sam->UpdateSsoTokens(UserTokens{});
  sam->UpdateSsoTokens(UserTokens{SecureString(), SecureString(kSamRenewedAccessToken)});
  EXPECT_EQ(ReadAll(samFiles, "/projects/plan.txt", kPlan.size()), kPlan);
  sam->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
  EXPECT_EQ(
      ThrownBy<InvalidStateException>([&] {
        sam->UpdateSsoTokens(UserTokens{SecureString(kSamRenewedIdToken), SecureString(kSamRenewedAccessToken)});
      }).message,
      "The kelsum is not started!");
  // The next start takes the renewed pair.
  sam->Start(SsoLogin("sam", "sso", kSamRenewedIdToken, kSamRenewedAccessToken, kSsoSecret), {});
  EXPECT_EQ(ReadAll(*sam->GetFileSystemAspects(), "/projects/plan.txt", kPlan.size()), kPlan);
  sam->Stop();
}

TEST_F(FormatSixSharesTest, SingleSignOnTokensTheHubDoesNotHoldFailTheStartAtTheHubAndLeaveNothingRunning) {
  client_->InitializeFileSystem(Params({{"objectStore", "ram"}, {"bucketName", "format-six-shares"}}));
  // An unknown pair, or halves of the pairs the hub holds: never accepted.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"forged-id", "forged-access"},        {kSamIdToken, kSamRenewedAccessToken},
      {kSamRenewedIdToken, kSamAccessToken}, {kSamIdToken, std::string(kSamAccessToken) + "x"},
      {kSamAccessToken, kSamIdToken},
  };
  for (const auto& pair : refused) {
    // Named, not bound: clang 14 (the sanitizer build's) lets no lambda
    // capture a structured binding.
    const std::string& idToken = pair.first;
    const std::string& accessToken = pair.second;
    EXPECT_EQ(ThrownBy<WrongCredentialsException>([&] {
                client_->Start(SsoLogin("sam", "SSO", idToken, accessToken, kSsoSecret), {});
              }).message,
              "Hmm, that didn't work. Please check your username / password.")
        << idToken << " " << accessToken;
    EXPECT_EQ(Running(), std::vector<std::string>());
  }
  // The client starts again after them.
  client_->Start(Login(kRoot, kRootPassword), {});
  client_->Stop();
}

TEST_F(FormatSixSharesTest, SingleSignOnInCapitalsWithEmptyTokensLogsInNeitherWayAndRaisesNothing) {
  client_->InitializeFileSystem(Params({{"objectStore", "ram"}, {"bucketName", "format-six-shares"}}));
  // Root's password is there, and right: it is not tried. Without a login
  // the hub refuses the start's first question of a session.
  for (const char* provider : {"SSO", "Sso", "sso"}) {
    Auth::UserCredentials credentials = SsoLogin("root", provider, "", "", kRootPassword);
    EXPECT_EQ(ThrownBy<UnauthorizedException>([&] { client_->Start(credentials, {}); }).message, "Invalid session")
        << provider;
    EXPECT_EQ(Running(), std::vector<std::string>());
    credentials.ssoIdToken = SecureString(kSamIdToken);
    EXPECT_EQ(ThrownBy<UnauthorizedException>([&] { client_->Start(credentials, {}); }).message, "Invalid session")
        << provider << ", the ID token alone";
  }
  // The same password with no provider logs root in.
  client_->Start(Login(kRoot, kRootPassword), {});
  EXPECT_EQ(client_->GetLoggedInUser()->name, "root");
  // Empty tokens are ignored while started; after the stop nothing is.
  client_->UpdateSsoTokens(UserTokens{});
  client_->UpdateSsoTokens(UserTokens{SecureString(kSamIdToken), SecureString()});
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
  for (const UserTokens& tokens :
       {UserTokens{}, UserTokens{SecureString(kSamIdToken), SecureString(kSamAccessToken)}}) {
    EXPECT_EQ(ThrownBy<InvalidStateException>([&] { client_->UpdateSsoTokens(tokens); }).message,
              "The kelsum is not started!");
  }
}

}  // namespace
