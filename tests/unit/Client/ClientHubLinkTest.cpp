// A link on the hub's services: discovery of the hub for tests over the
// real transport, the client directory, and the kelsum client on the hub's
// services logging in with a member's link credentials from the web service
// for tests; and the teardown that the daemon answers a failed link with.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ClientTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "IdentityLoginChain.h"
#include "RecordingRestService.h"
#include "TestMount.h"
#include "TestWebService.h"

namespace {

using client_test::ClientSurroundings;
using Stage = FileSystemClientBase::Stage;

class ClientHubLinkTest : public ::testing::Test {
 protected:
  ClientHubLinkTest() {
    // The hub shares the process and runs the newest format's key stack.
    CurrentKeyStackVersion().store(KeyStackV3);
    ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
    test_support::IdentityLoginChain member(web_, nullptr);
    member.Start(system, "Link");
    credentials_.name = test_support::IdentityLoginChain::kEmail;
    credentials_.crypto = member.Credentials();
    credentials_.crypto.webServiceUrl = web_.ServiceUrl();
    member.Stop();
  }

  TestWeb::WebService web_{TestWeb::Options{}};
  Auth::UserCredentials credentials_;
};

TEST_F(ClientHubLinkTest, TheLinkDiscoversMakesTheDirectoryAndStartsTheKelsumClientThenTheTeardownEndsAll) {
  // The hub serves the member's kelsum; the client side finds it by DNS.
  ClientSurroundings around(credentials_.crypto.kelsumId);
  client_test::HubSide& hub = around.StartHub();
  client_test::RecordingRestService rest;
  auto mounts = std::make_shared<client_test::MountScript>();
  Client client(around.HubParams(&rest), client_test::TestMountFactory(mounts));
  const std::string clientDir = around.InstanceDirectory().GetFullPath().toString() + credentials_.crypto.kelsumId;
  // The client's local settings file, as an earlier link left it.
  boost::filesystem::create_directories(clientDir);
  std::ofstream(clientDir + "/localSettings.json") << R"({"_settingsVer" : 1, "settings" : {}})";

  FileSystemModeParam mode;
  ClientLinkParams link;
  link.credentials = &credentials_;
  link.mode = &mode;
  link.kelsumId = credentials_.crypto.kelsumId;
  link.endpoints = {"localhost:" + std::to_string(hub.Port())};
  MountParams request;
  request.mountPoint = "/mnt/kelsum";
  link.mount = &request;
  // The kelsum was never initialised: the kelsum client's start refuses
  // once its metadata side is up.
  EXPECT_THROW(client.Link(link), InvalidStateException);

  const std::vector<std::string> texts = around.Stages().Texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Discovering the service info...");
  EXPECT_EQ(texts[1], "Setting up the heartbeat...");
  EXPECT_EQ(texts[2], "Starting the metadata services...") << "the kelsum client reports through the client's hook";
  EXPECT_EQ(client_test::UuidTextOf(client.GetKelsumUuid()), credentials_.crypto.kelsumId);
  EXPECT_NE(client.GetFileSystemClient(), nullptr);
  EXPECT_NE(hub.System().GetActorRef("GlobalKeystore"), nullptr) << "the metadata side came up";
  EXPECT_TRUE(rest.Events().empty()) << "no route before the kelsum client has started";
  EXPECT_TRUE(mounts->events.empty()) << "nor a mount";

  around.Stages().Clear();
  client.Unmount();
  EXPECT_EQ(around.Stages().Texts().front(), "Unmounting the Kelsum...");
  EXPECT_EQ(client.GetFileSystemClient(), nullptr);
  for (const char* name : {"GlobalKeystore", "ServerSession", "ClientConfigManager", "ServerInfoDiscoverer"}) {
    EXPECT_EQ(hub.System().GetActorRef(name), nullptr) << name;
  }
  EXPECT_EQ(client.GetServerVersion(), ExecutableVersion::SemVer());
}

}  // namespace
