// The daemon's questions about a kelsum before or beside a link: where the
// rendezvous service of the hub for tests says a kelsum's hub is (with the
// daemon unlinked, and linked to another kelsum), and the link credentials
// the web service for tests hands out for the kelsum a service names.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "../Client/TestMount.h"
#include "Actors/ActorSystem.h"
#include "Client/Root/Client.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumFullName.h"
#include "Common/Utils/ScopedAction.h"
#include "Crypto/BuiltinCaCertificates.h"
#include "DaemonTestSupport.h"
#include "FileSystem/Auth/UserSession/WebServiceClient.h"
#include "HubClient.h"
#include "LogCapture.h"
#include "Platform/SecureString.h"
#include "Rendezvous/RendezvousProxy.h"
#include "Rendezvous/RendezvousService/RegistrationInfo.h"
#include "Rendezvous/RendezvousService/RendezvousBase.h"
#include "TempDir.h"
#include "TestHub.h"
#include "TestWebService.h"

namespace {

using DaemonTest::Call;
using DaemonTest::Harness;

std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

std::string WithoutLineBreaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

Poco::JSON::Object::Ptr Parse(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The hub for tests with names filed on its rendezvous service. The daemon
// checks the hub's certificate against the kelsum's name and the built-in
// CA certificates: the hub's CA stands in for those while it runs, and the
// kelsum the daemon talks to the hub for is named as the hub's certificate.
class RendezvousHub {
 public:
  static constexpr char kKelsumId[] = "5c4d3e2f-1a0b-4c9d-8e7f-6a5b4c3d2e1f";
  static constexpr char kOtherId[] = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

  RendezvousHub() {
    TestHub::HubOptions options;
    options.stateDirectory = directory_.Path() / "hub";
    options.kelsums = {kKelsumId};
    hub_ = std::make_unique<TestHub::Hub>(options);
    savedCas_ = GetBuiltinCaCertificates();
    SetBuiltinCaCertificates({hub_->CaPem()});
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), "unrelated-host", hub_->Port());
    rendezvous_ = RendezvousHelper::CreateRendezvous(Address(), client_->System());
  }

  ~RendezvousHub() {
    client_->System().StopActor(rendezvous_, std::chrono::seconds(300));
    client_.reset();
    hub_.reset();
    SetBuiltinCaCertificates(*savedCas_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(hub_->Port()); }

  void File(const std::string& name, const std::string& uuid, const std::string& endpoint) {
    RegistrationInfo info;
    info.nodeUuid = boost::lexical_cast<boost::uuids::uuid>(uuid);
    info.nodeIndex = 1;
    info.hostName = "hub";
    info.dataEndpoints = {endpoint};
    CallExternal(0, rendezvous_, &RendezvousBase::Register, name, info);
  }

 private:
  TempDir directory_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::shared_ptr<const std::vector<std::string>> savedCas_;
  std::unique_ptr<TestHub::HubClient> client_;
  ActorRef rendezvous_;
};

std::set<std::string> Routes(Daemon& daemon) {
  std::set<std::string> names;
  for (const auto& [name, handler] : daemon.GetRestService()->GetHandlers()) {
    names.insert(name);
  }
  return names;
}

TEST(DaemonDiscoveryHubTest, AnUnlinkedDaemonFindsAKelsumAtTheHubAndTakesItsTemporaryLinkDown) {
  RendezvousHub hub;
  Harness harness;
  Daemon& daemon = harness.Start();
  LogCapture log("Daemon");
  const std::vector<std::pair<std::string, std::string>> request = {{"fileSystemName", TestHub::kHubCertificateName},
                                                                    {"rendezvousAddress", hub.Address()}};

  // Before the hub has filed the name.
  const DaemonTest::Reply unknown = Call(harness.RestPort(), "GET", "/app/discovery/kelsum", request);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "There is currently no active Kelsum registered by this name.");
  EXPECT_TRUE(log.Count(std::string("Failed to discover kelsum ") + TestHub::kHubCertificateName + ": ") > 0)
      << log.Joined();
  EXPECT_EQ(daemon.GetActorSystem(), nullptr);
  EXPECT_FALSE(harness.Configuration().has("fileSystemName"));

  hub.File(TestHub::kHubCertificateName, RendezvousHub::kKelsumId, hub.Address());
  const DaemonTest::Reply found = Call(harness.RestPort(), "GET", "/app/discovery/kelsum", request);
  ASSERT_EQ(found.status, 200) << found.body;
  const auto node = Parse(found.body)->getObject("nodeInfo");
  EXPECT_EQ(node->getValue<std::string>("nodeUuid"), RendezvousHub::kKelsumId);
  ASSERT_EQ(node->getArray("dataEndpoints")->size(), 1u);
  EXPECT_EQ(node->getArray("dataEndpoints")->getElement<std::string>(0), hub.Address());
  EXPECT_TRUE(log.Count(std::string("Discovering kelsum ") + TestHub::kHubCertificateName + "...") > 0)
      << log.Joined();
  EXPECT_TRUE(log.Count(std::string("Discovered kelsum ") + TestHub::kHubCertificateName + ".") > 0) << log.Joined();

  // The temporary link is gone with the settings it wrote.
  EXPECT_EQ(daemon.GetActorSystem(), nullptr);
  EXPECT_EQ(Routes(daemon).count("net"), 0u);
  for (const char* key : {"fileSystemName", "rendezvousAddress", "proxy"}) {
    EXPECT_FALSE(harness.Configuration().has(key)) << key;
  }
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Unlinked);
}

TEST(DaemonDiscoveryHubTest, ALinkedDaemonAsksThroughItsLinkAndChangesNothing) {
  RendezvousHub hub;
  hub.File("other-kelsum", RendezvousHub::kOtherId, "10.0.0.9:7000");
  Harness harness;
  harness.Set("memfs", "true");
  Daemon& daemon = harness.Start();
  LinkToFileSystemParams link;
  link.fileSystemName = TestHub::kHubCertificateName;
  link.principal.name = "ann@example.org";
  link.rendezvousAddress = hub.Address();
  link.noMount = true;
  daemon.LinkToFS(link).get();
  ASSERT_EQ(daemon.GetClientState().GetState(), ClientState::State::Linked);
  ActorSystem* linkSystem = daemon.GetActorSystem();
  LogCapture log("Daemon");

  const DaemonTest::Reply found = Call(
      harness.RestPort(), "GET", "/app/discovery/kelsum",
      {{"fileSystemName", "other-kelsum"}, {"proxy", "http://proxy.example:3128"}, {"rendezvousAddress", "x:1"}});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(Parse(found.body)->getObject("nodeInfo")->getValue<std::string>("nodeUuid"), RendezvousHub::kOtherId);
  EXPECT_TRUE(log.Count("Proxy parameter is not supported while Orvik is linked to a Kelsum.") > 0) << log.Joined();

  EXPECT_EQ(daemon.GetActorSystem(), linkSystem);
  EXPECT_NE(daemon.GetClient(), nullptr);
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Linked);
  EXPECT_EQ(harness.Configuration().getString("fileSystemName"), TestHub::kHubCertificateName);
  EXPECT_EQ(harness.Configuration().getString("rendezvousAddress"), hub.Address());
  EXPECT_FALSE(harness.Configuration().has("proxy"));
  EXPECT_EQ(Routes(daemon).count("net"), 1u);
  daemon.UnlinkFromFS().get();
}

TEST(KelsumFullNameTest, TheKelsumAndTheWorkspaceLowerCasedOrNeither) {
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"Team.Projects.Eu", {"team", "projects.eu"}},
      {"a.b", {"a", "b"}},
      {"Team.", {"", ""}},
      {".Eu", {"", ""}},
      {"Team", {"", ""}},
      {"", {"", ""}},
  };
  for (const auto& [text, parts] : cases) {
    EXPECT_EQ(SplitKelsumFullName(text), parts) << text;
  }
}

// A service's daemon: "fileSystemName" names the kelsum and its workspace,
// "user" the member, the pending secret is the member's password.
class DaemonCredentialsTest : public ::testing::Test {
 protected:
  static constexpr char kEmail[] = "ann.lee@example.com";
  static constexpr char kPassword[] = "correct horse battery";

  DaemonCredentialsTest() {
    workspaceId_ = web_.AddWorkspace("team");
    web_.AddUser(kEmail, kPassword);
    memberId_ = web_.AddMember(workspaceId_, kEmail).memberId;
    kelsumId_ = web_.AddKelsum(workspaceId_, "projects", "discovery.example:443", {"hub-a:7000", "hub-b:7000"});
    harness_.Set("fileSystemName", "Projects.Team");
    harness_.Set("user", kEmail);
    harness_.Set("webServiceUrl", web_.ServiceUrl());
    harness_.Set("memfs", "true");
    harness_.Set("rendezvousAddress", "127.0.0.1:1");
    harness_.Set("application.executablePath", "/opt/orvik/bin/orvik");
    harness_.Set("application.executableDir", "/opt/orvik/bin");
    harness_
        .Make([this](const ClientParams& params) {
          return std::make_unique<Client>(params, client_test::TestMountFactory(mounts_));
        })
        .Start();
    // After the start: the daemon sets the process's TLS client up once,
    // trusting the system's authorities, which do not sign the web service.
    TestWeb::WebService::TrustInProcess(web_.CaFile());
  }

  Daemon& TheDaemon() { return harness_.Get(); }
  void SetPassword(const std::string& password) {
    TheDaemon().SetPendingSecret(std::make_unique<SecureString>(password.data(), password.size()));
  }

  std::shared_ptr<client_test::MountScript> mounts_ = std::make_shared<client_test::MountScript>();
  TestWeb::WebService web_;
  std::string workspaceId_;
  std::string memberId_;
  std::string kelsumId_;
  Harness harness_{/*service=*/true};
};

TEST_F(DaemonCredentialsTest, TheWebServiceHandsOutTheDecodedKeysTheTokenAndTheHubsAndNothingOfTheDaemonChanges) {
  SetPassword(kPassword);
  const Auth::KelsumLinkParams link = TheDaemon().RetrieveCryptoCredentials(&harness_.Configuration());
  EXPECT_EQ(link.kelsumId, kelsumId_);
  // The same key, whatever the lines of its PEM text.
  EXPECT_EQ(WithoutLineBreaks(Plain(link.privateKey)), WithoutLineBreaks(web_.MemberPrivateKeyPem(memberId_)));
  EXPECT_EQ(Plain(link.workspaceKey), web_.WorkspaceCommonKey(workspaceId_));
  EXPECT_TRUE(web_.IsValidToken(Plain(link.workspaceToken)));
  EXPECT_EQ(link.webServiceUrl, web_.ServiceUrl());
  EXPECT_EQ(link.hubDataEndpoints, (std::vector<std::string>{"hub-a:7000", "hub-b:7000"}));

  EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
  EXPECT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Unlinked);
  EXPECT_TRUE(TheDaemon().HasPendingSecret());
  EXPECT_EQ(harness_.Configuration().getString("fileSystemName"), "Projects.Team");
}

TEST_F(DaemonCredentialsTest, ANameNotOfKelsumAndWorkspaceOrAWrongPasswordIsRefused) {
  SetPassword(kPassword);
  for (const char* name : {"Team.", ".Eu", "Team"}) {
    harness_.Set("fileSystemName", name);
    try {
      TheDaemon().RetrieveCryptoCredentials(&harness_.Configuration());
      ADD_FAILURE() << name;
    } catch (const InvalidArgumentException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e),
                   "Invalid --fs value. It should be in the format kelsumName.workspaceName.");
    }
  }
  harness_.Set("fileSystemName", "Projects.Team");
  SetPassword("not the password");
  EXPECT_THROW(TheDaemon().RetrieveCryptoCredentials(&harness_.Configuration()), UnauthorizedException);
  EXPECT_EQ(TheDaemon().GetActorSystem(), nullptr);
}

TEST_F(DaemonCredentialsTest, TheStartAsAServiceLinksWithTheCredentialsOrEndsUnlinkedWithTheRefusal) {
  SetPassword("not the password");
  EXPECT_THROW(TheDaemon().StartAsService().get(), UnauthorizedException);
  ClientState state = TheDaemon().GetClientState();
  EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(state.GetCode(), 1);
  EXPECT_FALSE(state.GetMessage().empty());
  EXPECT_FALSE(TheDaemon().HasPendingSecret());
  EXPECT_EQ(TheDaemon().GetClient(), nullptr);

  SetPassword(kPassword);
  TheDaemon().StartAsService().get();
  state = TheDaemon().GetClientState();
  EXPECT_EQ(state.GetState(), ClientState::State::Linked) << state.GetMessage();
  EXPECT_NE(TheDaemon().GetClient(), nullptr);
  EXPECT_FALSE(TheDaemon().HasPendingSecret());
  TheDaemon().UnlinkFromFS().get();
}

// A service mounts where "mountPoint" says, in its absolute, canonical form,
// and the setting is used up. Started again with a snapshot view over a
// mounted kelsum, it stays at the mount point the user already has.
TEST_F(DaemonCredentialsTest, TheStartAsAServiceMountsAtTheConfiguredPointAndASnapshotViewKeepsTheCurrentOne) {
  const boost::filesystem::path mountPoint = harness_.Directory() / "mnt" / "projects";
  boost::filesystem::create_directories(mountPoint);
  harness_.Configuration().setString("mountPoint", (harness_.Directory() / "mnt" / "." / "projects" / "").string());
  SetPassword(kPassword);
  TheDaemon().StartAsService().get();
  ASSERT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Linked);
  ASSERT_TRUE(mounts_->paramsCopy.has_value());
  EXPECT_EQ(mounts_->events.front(), "made " + mountPoint.string());
  EXPECT_EQ(mounts_->paramsCopy->fileSystemName, "Projects.Team");
  EXPECT_EQ(mounts_->paramsCopy->fileSystemMode.mode, FileSystemModeParam::kLive);
  EXPECT_EQ(TheDaemon().GetClient()->GetMountPoint(), mountPoint.string());
  EXPECT_FALSE(harness_.Configuration().has("mountPoint"));

  harness_.Configuration().setString("fileSystemMode", "2");
  harness_.Configuration().setString("mountPoint", (harness_.Directory() / "elsewhere").string());
  SetPassword(kPassword);
  TheDaemon().StartAsService().get();
  ASSERT_EQ(TheDaemon().GetClientState().GetState(), ClientState::State::Linked);
  ASSERT_GE(mounts_->events.size(), 2u);
  EXPECT_EQ(mounts_->events[mounts_->events.size() - 2], "made " + mountPoint.string());
  EXPECT_EQ(mounts_->events.back(), "start");
  EXPECT_EQ(TheDaemon().GetClient()->GetMountPoint(), mountPoint.string());
  EXPECT_EQ(mounts_->paramsCopy->fileSystemMode.mode, FileSystemModeParam::kAllSnapshots);
  TheDaemon().UnlinkFromFS().get();
}

}  // namespace
