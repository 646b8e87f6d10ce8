// The daemon's operations on a linked kelsum and the request operations of
// its REST handler that no route reaches: synchronisation, single-sign-on
// tokens, the password change (and the credentials a service then keeps),
// and the initialisation of a new kelsum through a temporary link that
// leaves nothing behind. The kelsum is the in-memory one, linked over
// "app/link"; the initialisation's own questions go to a rendezvous service
// that refuses at once.
#include <Poco/JSON/Object.h>
#include <Poco/Path.h>

#include <boost/filesystem.hpp>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Kelsum/SettingGroupRegistration.h"
#include "Client/Root/Client.h"
#include "Client/Root/FileSystemMount.h"
#include "Client/Root/MountParams.h"
#include "Common/Exceptions.h"
#include "ConfigManager/Client/ClientSettingsBuilder.h"
#include "Daemon/Daemon.h"
#include "Daemon/DaemonRest.h"
#include "DaemonTestSupport.h"
#include "KelsumTokens.h"
#include "LogCapture.h"
#include "Platform/SecureString.h"
#include "Session/Interfaces/SessionInterfaces.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

using DaemonTest::Call;
using DaemonTest::Harness;
using Parameters = std::vector<std::pair<std::string, std::string>>;

constexpr char kLinkPassword[] = "link-password-Qw7e";
constexpr char kOldPassword[] = "old-password-Zx81";
constexpr char kNewPassword[] = "new-password-Mn42";
constexpr char kIdToken[] = "id-token-secret-3141";
constexpr char kAccessToken[] = "access-token-secret-2718";
constexpr char kInitPassword[] = "init-password-Lk93";
constexpr char kUnreachable[] = "127.0.0.1:1";

std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

std::string SignedToken() {
  Poco::JSON::Object claims;
  claims.set("iss", "https://web.example.org");
  claims.set("workspaceId", "workspace-1");
  claims.set("principalId", "6f1c2a4e-0d3b-4c55-9a7e-2b8f1d0c3e4a");
  claims.set("email", "ada@example.org");
  std::ostringstream text;
  claims.stringify(text);
  return Plain(test_support::SignTokenParts(R"({"alg":"PS256","typ":"JWT"})", text.str(),
                                            test_support::TestKelsumTokenPrivateKey()));
}

// The message and type of what `call` throws; empty when it returns.
template <typename Call>
std::string FailureOf(Call&& call) {
  try {
    call();
  } catch (const ExceptionWrapperBase& e) {
    return e.GetOriginalMessage();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

// A started daemon whose links make the in-memory kelsum; `service` says
// whether its host runs it as an operating-system service.
class DaemonOperationsTest : public ::testing::Test {
 protected:
  explicit DaemonOperationsTest(bool service = false, const Config::ConfigSettingsBuilder* builder = nullptr)
      : harness_(service) {
    harness_.SetSettingsBuilder(builder);
    harness_.Set("memfs", "true");
    harness_.Set("rendezvousAddress", kUnreachable);
    harness_.Set(Daemon::kWorkspaceTokenKeySetting, test_support::TestKelsumTokenPublicKey());
    harness_.Start();
  }

  Daemon& TheDaemon() { return harness_.Get(); }
  Poco::Util::LayeredConfiguration& Settings() { return harness_.Configuration(); }

  void Link() {
    const Parameters request = {
        {"fileSystemName", "kelsum-a"},
        {"password", kLinkPassword},
        {"kelsumId", "0b6e7f52-1f1c-4e0e-8c3a-7d2f9e1a5b60"},
        {"unencryptedWorkspaceCommonKey", "d29ya3NwYWNlLWtleQ=="},
        {"unencryptedPrivateKey", "cHJpdmF0ZS1rZXk="},
        {"workspaceAccessToken", SignedToken()},
        {"hubEndpoints", kUnreachable},
        {"webServiceUrl", "https://web.example.org"},
        {"noMount", ""},
    };
    const DaemonTest::Reply reply = Call(harness_.RestPort(), "PUT", "/app/link", request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Linked);
  }

  DaemonRest& Rest() {
    for (const auto& [route, handler] : TheDaemon().GetRestService()->GetHandlers()) {
      if (route == "app") {
        return dynamic_cast<DaemonRest&>(*handler);
      }
    }
    throw std::logic_error("no app handler");
  }

  Harness harness_;
};

class ServiceDaemonOperationsTest : public DaemonOperationsTest {
 protected:
  ServiceDaemonOperationsTest() : DaemonOperationsTest(/*service=*/true) {}
};

// The settings catalogue of a kelsum client of the current format, as a
// host that mounts hands it to its daemon.
const Config::ConfigSettingsBuilder* Catalogue() {
  static const std::unique_ptr<Config::ClientSettingsBuilder> builder = [] {
    RegisterKelsumClientSettingGroups();
    auto made = std::make_unique<Config::ClientSettingsBuilder>();
    made->RegisterDefinitionsForVersion(KelsumVersion::V10);
    return made;
  }();
  return builder.get();
}

class CatalogueDaemonOperationsTest : public DaemonOperationsTest {
 protected:
  CatalogueDaemonOperationsTest() : DaemonOperationsTest(false, Catalogue()) {}
};

// A drive label the catalogue's rule refuses fails a mount, and a link that
// mounts, before anything is mounted; a label it accepts passes on to the
// mount (which this host cannot make).
TEST_F(CatalogueDaemonOperationsTest, ADriveLabelTheCatalogueRefusesFailsTheMountAndTheLink) {
  const std::string tooLong(40, 'L');
  ASSERT_NO_FATAL_FAILURE(Link());
  const DaemonTest::Reply refused =
      Call(harness_.RestPort(), "PUT", "/app/mount", {{"mountPoint", "/mnt/k"}, {"label", tooLong}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Invalid mount point drive label.");
  const DaemonTest::Reply accepted =
      Call(harness_.RestPort(), "PUT", "/app/mount", {{"mountPoint", "/mnt/k"}, {"label", "Projects"}});
  EXPECT_EQ(accepted.status, 400);
  EXPECT_NE(accepted.body, "Invalid mount point drive label.");
  EXPECT_FALSE(TheDaemon().GetClient()->IsMounted());

  LinkToFileSystemParams params;
  params.fileSystemName = "kelsum-b";
  params.mountPoint = "/mnt/k";
  params.label = tooLong;
  EXPECT_EQ(FailureOf([&] { TheDaemon().LinkToFS(params).get(); }), "Invalid mount point drive label.");
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(TheDaemon().GetClientState().GetCode(), 1);
}

// What a mount request hands the host's mount factory: the mount point, the
// label, the root point in the kelsum's own form, the flags from the
// settings, the request's kind and whether the daemon runs as a service.
TEST(DaemonMountParamsTest, TheHostsMountFactoryReceivesTheRequestsMount) {
  Harness harness(/*service=*/true);
  harness.Set("memfs", "true");
  harness.Set("rendezvousAddress", kUnreachable);
  harness.Set("application.executablePath", "/opt/orvik/bin/orvik");
  harness.Set("application.executableDir", "/opt/orvik/bin");
  std::optional<MountParams> seen;
  Daemon& daemon = harness.Make([&seen](const ClientParams& params) {
    return std::make_unique<Client>(
        params,
        [&seen](const MountParams* mount, ActorSystem*, FileSystemClientBase*) -> std::unique_ptr<FileSystemMount> {
          seen = *mount;
          ORVIK_THROW(InvalidStateException("The test's mount stops here."));
        });
  });
  daemon.Start();
  LinkToFileSystemParams link;
  link.fileSystemName = "kelsum-a";
  link.webServiceUrl = "https://web.example.org";
  link.noMount = true;
  daemon.LinkToFS(link).get();
  const DaemonTest::Reply reply = Call(harness.RestPort(), "PUT", "/app/mount",
                                       {{"mountPoint", "/mnt/kelsum"},
                                        {"label", "Projects"},
                                        {"rootPoint", "/docs/sub/"},
                                        {"mountType", "smb"},
                                        {"fuseAllowOther", ""}});
  EXPECT_EQ(reply.body, "The test's mount stops here.");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->mountPoint, "/mnt/kelsum");
  EXPECT_EQ(seen->label, std::optional<std::string>("Projects"));
  EXPECT_EQ(seen->rootPoint, std::optional<std::string>("docs/sub"));
  EXPECT_TRUE(seen->allowOther);
  EXPECT_FALSE(seen->skipAddToFavorites);
  EXPECT_EQ(seen->requestValue, 1u);
  EXPECT_TRUE(seen->isService);
  EXPECT_EQ(seen->fileSystemName, "kelsum-a");
  EXPECT_EQ(seen->executablePath, "/opt/orvik/bin/orvik");

  EXPECT_EQ(seen->fileSystemMode.mode, FileSystemModeParam::kLive);

  seen.reset();
  Call(harness.RestPort(), "PUT", "/app/mount", {{"mountPoint", "/mnt/kelsum"}});
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->label.has_value());
  EXPECT_FALSE(seen->rootPoint.has_value());
  EXPECT_FALSE(seen->allowOther);
  EXPECT_EQ(seen->requestValue, 0u);

  // The mount point as the platform takes it: trailing separators gone,
  // absolute against the current directory, "." and ".." resolved as far
  // as the path exists; empty stays empty (the host chooses).
  const boost::filesystem::path current = boost::filesystem::current_path();
  const std::pair<std::string, std::string> points[] = {
      {"/mnt/kelsum//", "/mnt/kelsum"},
      {"/mnt/./x/../kelsum", "/mnt/kelsum"},
      {"relative/k\\", (current / "relative" / "k").string()},
      {"", ""},
  };
  for (const auto& [given, expected] : points) {
    seen.reset();
    MountParamsBase params;
    params.mountPoint = given;
    EXPECT_THROW(daemon.MountFS(params), InvalidStateException);
    ASSERT_TRUE(seen.has_value()) << given;
    EXPECT_EQ(seen->mountPoint, expected) << given;
  }
  daemon.Stop();
}

// The client's directory is the part of the root path the daemon owns: the
// instance folder and the ".orvik" before it; the rest is the base, so the
// same kelsum data follows a moved home directory.
TEST(DaemonClientDirectoryTest, TheRootPathSplitsIntoTheBaseAndTheClientsOwnDirectory) {
  struct Case {
    std::string root;  // below the test's directory
    std::string instance;
    std::string base;  // below the test's directory
    std::string relative;
  };
  const Case cases[] = {
      {"home/.orvik/instance_003/", "3", "home/", ".orvik/instance_003/"},
      {"home/.orvik/", "0", "home/", ".orvik/"},
      {"data/kelsums/", "0", "data/kelsums/", ""},
      // Another instance's folder is the base's own.
      {"home/.orvik/instance_004/", "3", "home/.orvik/instance_004/", ""},
      // Only the low 16 bits count: 65539 is instance 3.
      {"home/instance_003/", "65539", "home/", "instance_003/"},
  };
  for (const Case& c : cases) {
    Harness harness;
    harness.Set("memfs", "true");
    harness.Set("rendezvousAddress", kUnreachable);
    harness.Set("instanceId", c.instance);
    harness.Set("rootPath", (harness.Directory() / c.root).string());
    std::string relative = "none";
    std::string full;
    Daemon& daemon = harness.Make([&](const ClientParams& params) {
      relative = params.instanceDirectory.GetRelative().toString();
      full = params.instanceDirectory.GetFullPath().toString();
      return std::make_unique<Client>(params, MountFactory());
    });
    daemon.Start();
    LinkToFileSystemParams link;
    link.fileSystemName = "kelsum-a";
    link.noMount = true;
    daemon.LinkToFS(link).get();
    EXPECT_EQ(relative, c.relative) << c.root;
    const std::string root = Poco::Path(harness.Configuration().getString("rootPath")).makeDirectory().toString();
    EXPECT_EQ(full, root) << c.root;
    EXPECT_EQ(full.substr(0, full.size() - c.relative.size()), (harness.Directory() / c.base).string()) << c.root;
    daemon.Stop();
  }
}

// The instance number is the low 16 bits of "instanceId": 65536 is
// instance 0, whose root path has no instance folder; 65543 is instance 7.
TEST(DaemonClientDirectoryTest, OnlyTheLow16BitsOfTheInstanceIdNameTheInstanceFolder) {
  for (const auto& [instance, folder] :
       {std::pair<std::string, std::string>{"65536", ""}, {"65543", "instance_007/"}}) {
    Harness harness;
    harness.Set("memfs", "true");
    harness.Set("rendezvousAddress", kUnreachable);
    harness.Set("instanceId", instance);
    Daemon& daemon = harness.Start();
    LinkToFileSystemParams link;
    link.fileSystemName = "kelsum-a";
    link.noMount = true;
    link.rootPath = (harness.Directory() / "data").string();
    daemon.LinkToFS(link).get();
    EXPECT_EQ(Poco::Path(harness.Configuration().getString("rootPath")).makeDirectory().toString(),
              (harness.Directory() / "data").string() + "/" + folder)
        << instance;
    daemon.Stop();
  }
}

TEST_F(DaemonOperationsTest, AnUnmountTakesTheMountSettingsBackAndKeepsTheKelsumLinked) {
  EXPECT_EQ(FailureOf([&] { TheDaemon().UnmountFS(); }), "You need to link to a kelsum first.");
  ASSERT_NO_FATAL_FAILURE(Link());
  Settings().setString("mountPoint", "/mnt/k");
  Settings().setString("mountType", "0");
  LogCapture log("Daemon");
  TheDaemon().UnmountFS();
  EXPECT_EQ(log.Count("Unmount requested."), 1);
  for (const char* key : {"mountPoint", "fuseAllowOther", "skipAddToFavorites", "mountType"}) {
    EXPECT_FALSE(Settings().has(key)) << key;
  }
  EXPECT_EQ(Settings().getString("fileSystemName"), "kelsum-a");
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Linked);
  EXPECT_NE(TheDaemon().GetClient(), nullptr);
}

TEST_F(DaemonOperationsTest, WithoutALinkEachOperationRefusesWithItsTextAndChangesNothing) {
  Daemon& daemon = TheDaemon();
  const std::string noClient = "There is no active client.";
  const std::string notLinked = "You need to link to a kelsum first.";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { daemon.SyncFS(); }, noClient},
      {[&] { daemon.SuspendFSSync(); }, noClient},
      {[&] { daemon.ResumeFSSync(); }, noClient},
      {[&] {
         daemon.ReconfigureObjectStore({{"accessKeyId", "a"}});
       },
       notLinked},
      {[&] {
         daemon.UpdateSsoTokens(UserTokens{SecureString(kIdToken), SecureString(kAccessToken)});
       },
       notLinked},
      {[&] { daemon.ChangeFSPassword(SecureString(kOldPassword), SecureString(kNewPassword)); }, notLinked},
  };
  for (const auto& [call, text] : cases) {
    EXPECT_TRUE(ThrownBy<InvalidStateException>(call).thrown) << text;
    EXPECT_EQ(FailureOf(call), text);
    EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Unlinked);
    EXPECT_EQ(daemon.GetClientState().GetCode(), 0);
  }
  EXPECT_EQ(daemon.GetActorSystem(), nullptr);
  EXPECT_TRUE(harness_.Host().Requests().empty());
  // Over the routes as well.
  EXPECT_EQ(Call(harness_.RestPort(), "PUT", "/app/sync/resume").body, noClient);
}

TEST_F(DaemonOperationsTest, SynchronisationAndTokensReachTheLinkedClient) {
  ASSERT_NO_FATAL_FAILURE(Link());
  LogCapture log("Daemon");
  Daemon& daemon = TheDaemon();
  daemon.SuspendFSSync();
  daemon.ResumeFSSync();
  daemon.SyncFS();
  daemon.UpdateSsoTokens(UserTokens{SecureString(kIdToken), SecureString(kAccessToken)});
  EXPECT_EQ(log.Count("The SSO token has been updated."), 1);
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Linked);
  for (const char* route : {"/app/sync/suspend", "/app/sync/resume", "/app/sync"}) {
    EXPECT_EQ(Call(harness_.RestPort(), "PUT", route).status, 200) << route;
  }
}

TEST_F(DaemonOperationsTest, AnApplicationsPasswordChangeAsksTheHostToKeepNothing) {
  ASSERT_NO_FATAL_FAILURE(Link());
  LogCapture log("Daemon");
  TheDaemon().ChangeFSPassword(SecureString(kOldPassword), SecureString(kNewPassword));
  EXPECT_EQ(log.Count("The password has been changed."), 1);
  EXPECT_TRUE(harness_.Host().Requests().empty());
  EXPECT_EQ(log.Count("Credential Store"), 0);
}

TEST_F(ServiceDaemonOperationsTest, AServicesPasswordChangeHasItsHostKeepTheNewPasswordEvenWhenItRefuses) {
  ASSERT_NO_FATAL_FAILURE(Link());
  DaemonTest::ServiceHost& host = harness_.Host();
  ASSERT_EQ(host.Requests().size(), 1u) << "the link's own credentials";
  LogCapture log("Daemon");

  TheDaemon().ChangeFSPassword(SecureString(kOldPassword), SecureString(kNewPassword));
  ASSERT_EQ(host.Requests().size(), 2u);
  const DaemonTest::ServiceHost::Stored stored = host.Requests().back();
  ASSERT_TRUE(stored.password.has_value());
  EXPECT_EQ(Plain(*stored.password), kNewPassword);
  // Default link parameters: only the secret is new.
  EXPECT_EQ(stored.kelsumName, "");
  EXPECT_EQ(stored.kelsumId, "");
  EXPECT_EQ(log.Count("The credentials are persisted in the Credential Store"), 1);

  host.SetStoreAccepts(false);
  EXPECT_NO_THROW(TheDaemon().ChangeFSPassword(SecureString(kNewPassword), SecureString(kOldPassword)));
  EXPECT_EQ(host.Requests().size(), 3u);
  EXPECT_EQ(log.Count("The credentials could not be persisted in the Credential Store"), 1);
  EXPECT_EQ(log.Count("The password has been changed."), 2);
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Linked);
}

// A missing kelsum name fails after the linked kelsum is forgotten: the
// daemon ends Unlinked with code 1, without the old link's settings.
TEST_F(DaemonOperationsTest, AnInitialisationWithoutAKelsumNameForgetsTheLinkAndEndsUnlinkedWithCodeOne) {
  ASSERT_NO_FATAL_FAILURE(Link());
  ASSERT_TRUE(Settings().has("fileSystemName"));
  EXPECT_THROW(TheDaemon().InitializeFS({{"password", kInitPassword}}), std::out_of_range);
  const ClientState state = TheDaemon().GetClientState();
  EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(state.GetCode(), 1);
  EXPECT_FALSE(state.GetMessage().empty());
  for (const char* key : {"fileSystemName", "user", "mountPoint", "fuseAllowOther", "skipAddToFavorites"}) {
    EXPECT_FALSE(Settings().has(key)) << key;
  }
  EXPECT_EQ(TheDaemon().GetClient(), nullptr);
  EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
}

// The temporary link of a failed initialisation goes with its settings:
// the daemon's own root path, rendezvous service and proxy come back, the
// ones it did not have are gone.
TEST_F(DaemonOperationsTest, AFailedInitialisationTakesItsTemporaryLinkAndSettingsDown) {
  const std::string rootBefore = Settings().getString("rootPath");
  ASSERT_FALSE(Settings().has("proxy"));
  TempDir elsewhere;
  LogCapture log("Daemon");
  const FileSystemInitParams params = {
      {"fileSystemName", "kelsum-new"},    {"password", kInitPassword},
      {"rendezvousAddress", kUnreachable}, {"rootPath", (elsewhere.Path() / "root").string()},
      {"proxy", "http://10.0.0.5:3128"},
  };
  EXPECT_THROW(TheDaemon().InitializeFS(params), IoException);
  const ClientState state = TheDaemon().GetClientState();
  EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
  EXPECT_NE(state.GetCode(), 0);
  EXPECT_FALSE(state.GetMessage().empty());
  EXPECT_EQ(log.Count("Initializing kelsum kelsum-new"), 1) << log.Joined();
  EXPECT_EQ(log.Count("Root path: " + (elsewhere.Path() / "root").string()), 1) << log.Joined();
  EXPECT_EQ(log.Count("Initialized kelsum"), 0);
  EXPECT_FALSE(Settings().has("fileSystemName"));
  EXPECT_FALSE(Settings().has("proxy"));
  EXPECT_EQ(Settings().getString("rootPath"), rootBefore);
  EXPECT_EQ(Settings().getString("rendezvousAddress"), kUnreachable);
  EXPECT_EQ(TheDaemon().GetClient(), nullptr);
  EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
  EXPECT_EQ(TheDaemon().GetRestService()->GetHandlers().count("net"), 0u);
  // The daemon links as before.
  ASSERT_NO_FATAL_FAILURE(Link());
}

TEST_F(DaemonOperationsTest, ThePasswordChangeRequestRefusesEqualPasswordsAndTakesTheLaterOfEach) {
  DaemonRest& rest = Rest();
  const std::string same = "The new password cannot be the same as the old one.";
  const std::string notLinked = "You need to link to a kelsum first.";
  struct Case {
    Parameters parameters;
    std::string failure;
  };
  const Case unlinked[] = {
      {{}, same},
      {{{"oldPassword", "a"}, {"newPassword", "a"}}, same},
      {{{"unrelated", "x"}}, same},
      {{{"oldPassword", ""}}, same},
      {{{"newPassword", "b"}, {"oldPassword", "a"}, {"newPassword", "a"}}, same},
      // Only a new one: the empty old password is passed on.
      {{{"newPassword", "b"}}, notLinked},
      {{{"oldPassword", "a"}, {"newPassword", "a"}, {"newPassword", "b"}}, notLinked},
      // Names are exact.
      {{{"NewPassword", "b"}}, same},
  };
  std::ostringstream out;
  for (const Case& c : unlinked) {
    EXPECT_EQ(FailureOf([&] { rest.ChangePassword(c.parameters, &out); }), c.failure)
        << (c.parameters.empty() ? "" : c.parameters.front().first);
  }
  EXPECT_TRUE(ThrownBy<InvalidArgumentException>([&] { rest.ChangePassword({}, &out); }).thrown);

  ASSERT_NO_FATAL_FAILURE(Link());
  LogCapture log("Daemon");
  EXPECT_EQ(FailureOf([&] { rest.ChangePassword({{"oldPassword", "a"}, {"newPassword", "b"}}, &out); }), "");
  EXPECT_EQ(log.Count("The password has been changed."), 1);
  EXPECT_EQ(FailureOf([&] { rest.ChangePassword({{"oldPassword", "b"}, {"newPassword", "b"}}, &out); }), same);
  EXPECT_EQ(log.Count("The password has been changed."), 1);
  EXPECT_EQ(out.str(), "");
}

TEST_F(DaemonOperationsTest, TheTokenRequestHandsBothTokensOnAndNeedsALink) {
  DaemonRest& rest = Rest();
  std::ostringstream out;
  EXPECT_EQ(FailureOf([&] {
              rest.UpdateSsoTokens({{"idToken", kIdToken}}, &out);
            }),
            "You need to link to a kelsum first.");
  ASSERT_NO_FATAL_FAILURE(Link());
  LogCapture log("Daemon");
  for (const Parameters& parameters :
       {Parameters{}, Parameters{{"idToken", kIdToken}, {"accessToken", kAccessToken}},
        Parameters{{"accessToken", "first"}, {"accessToken", kAccessToken}}}) {
    EXPECT_EQ(FailureOf([&] { rest.UpdateSsoTokens(parameters, &out); }), "");
  }
  EXPECT_EQ(log.Count("The SSO token has been updated."), 3);
  EXPECT_EQ(out.str(), "");
}

TEST(DaemonInitRequestTest, InitialisationParametersAreCheckedAndNormalised) {
  struct Case {
    Parameters parameters;
    std::string failure;
  };
  const Parameters base = {{"fileSystemName", "kelsum-new"}, {"password", kInitPassword}};
  const auto with = [&base](Parameters more) {
    Parameters parameters = base;
    parameters.insert(parameters.end(), more.begin(), more.end());
    return parameters;
  };
  const std::string ipOnly = "Proxy host must be an IP address during kelsum initialization. ";
  const Case refused[] = {
      {{}, "Missing argument \"password\"!"},
      {{{"fileSystemName", "k"}, {"Password", "x"}}, "Missing argument \"password\"!"},
      {{{"password", ""}}, "Argument \"password\" should not be empty!"},
      // The first of a repeated name counts.
      {{{"password", ""}, {"password", "x"}}, "Argument \"password\" should not be empty!"},
      {with({{"blockSize", "1000"}}), "Block size must be multiple of KiB"},
      {with({{"blockSize", "1536"}}), "Block size must be multiple of KiB"},
      {with({{"storageClass", "glacier"}}), "Unknown storage class: glacier"},
      {with({{"proxy", "proxy.example.org:3128"}}), ipOnly},
      {with({{"proxy", "https://10.0.0.5:3128"}}), ipOnly},
      {with({{"proxy", "http://proxy.example.org:3128"}}), ipOnly},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(FailureOf([&] { DaemonRest::ParseInitParams(c.parameters); }), c.failure) << c.failure;
  }

  const FileSystemInitParams plain = DaemonRest::ParseInitParams(base);
  EXPECT_EQ(plain,
            (FileSystemInitParams{
                {"fileSystemName", "kelsum-new"}, {"password", kInitPassword}, {"encryptionMode", "encrypted"}}));
  const FileSystemInitParams shaped = DaemonRest::ParseInitParams(with({
      {"bucketName", "bucket/prefix/deeper"},
      {"objectPrefix", "replaced"},
      {"blockSize", "64K"},
      {"encryptionMode", "plain"},
      {"storageClass", "intelligentTiering"},
      {"proxy", "http://10.0.0.5:3128"},
      {"fileSystemName", "second-ignored"},
  }));
  EXPECT_EQ(shaped.at("bucketName"), "bucket");
  EXPECT_EQ(shaped.at("objectPrefix"), "prefix/deeper");
  EXPECT_EQ(shaped.at("blockSize"), "64");
  EXPECT_EQ(shaped.at("encryptionMode"), "plain");
  EXPECT_EQ(shaped.at("fileSystemName"), "kelsum-new");
  EXPECT_EQ(shaped.at("password"), kInitPassword);
  EXPECT_EQ(DaemonRest::ParseInitParams(with({{"blockSize", "4M"}})).at("blockSize"), "4096");
  EXPECT_EQ(DaemonRest::ParseInitParams(with({{"bucketName", "single"}})).count("objectPrefix"), 0u);
  EXPECT_EQ(DaemonRest::ParseInitParams(with({{"proxy", ""}})).at("proxy"), "");
  EXPECT_NO_THROW(DaemonRest::ParseInitParams(with({{"storageClass", "standard"}})));
}

TEST_F(DaemonOperationsTest, ARefusedInitialisationRequestStartsNothingAndAnAcceptedOneEndsUnlinked) {
  DaemonRest& rest = Rest();
  std::ostringstream out;
  EXPECT_EQ(FailureOf([&] {
              rest.InitFileSystem({{"fileSystemName", "kelsum-new"}}, &out);
            }),
            "Missing argument \"password\"!");
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(TheDaemon().GetClientState().GetCode(), 0);
  EXPECT_FALSE(Settings().has("fileSystemName"));

  // Accepted: the daemon's initialisation runs (and fails at the
  // unreachable rendezvous service), leaving Unlinked with its code.
  EXPECT_NE(FailureOf([&] {
              rest.InitFileSystem({{"fileSystemName", "kelsum-new"}, {"password", kInitPassword}}, &out);
            }),
            "");
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
  EXPECT_NE(TheDaemon().GetClientState().GetCode(), 0);
  EXPECT_FALSE(Settings().has("fileSystemName"));
  EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
}

// No log line of the three requests carries a password or a token, at the
// most detailed level, whether they succeed or fail.
TEST_F(ServiceDaemonOperationsTest, NoLogLineOfTheRequestsCarriesTheirSecrets) {
  DaemonRest& rest = Rest();
  ScopedRootLevel trace(8);
  CapturedLog::Instance().Clear();
  std::ostringstream out;
  const auto quietly = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception&) {
    }
  };
  const Parameters password = {{"oldPassword", kOldPassword}, {"newPassword", kNewPassword}};
  const Parameters tokens = {{"idToken", kIdToken}, {"accessToken", kAccessToken}};
  const Parameters init = {{"fileSystemName", "kelsum-new"}, {"password", kInitPassword}};
  const auto all = [&] {
    quietly([&] { rest.ChangePassword(password, &out); });
    quietly([&] { rest.UpdateSsoTokens(tokens, &out); });
  };
  all();
  ASSERT_NO_FATAL_FAILURE(Link());
  all();
  quietly([&] { rest.InitFileSystem(init, &out); });
  quietly([&] {
    rest.InitFileSystem({{"fileSystemName", "k"}, {"password", kInitPassword}, {"blockSize", "1000"}}, &out);
  });
  const auto lines = CapturedLog::Instance().Flush();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const char* secret :
         {kOldPassword, kNewPassword, kIdToken, kAccessToken, kInitPassword, kLinkPassword, DaemonTest::kSecret}) {
      EXPECT_EQ(line.line.find(secret), std::string::npos) << secret << " in: " << line.line;
    }
  }
}

}  // namespace
