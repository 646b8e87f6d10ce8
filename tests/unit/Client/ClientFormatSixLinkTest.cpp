// The whole road of a real kelsum through the client object: a new kelsum of
// format 6 initialised through the client (discovery through the hub's
// rendezvous registration, the client directory, the kelsum client's
// initialisation), then linked with the root user's password against the
// hub for tests: the kelsum client starts whole, its statistics routes
// answer over HTTP on 127.0.0.1, a file written through the facade reads
// back, and after the unlink every route answers 404.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "ClientTestSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "ConfigTestCrypto.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "RecordingRestService.h"
#include "TestMount.h"

namespace {

using client_test::ClientSurroundings;

constexpr char kRootPassword[] = "Kelsum-Passw0rd!";

class ClientFormatSixLinkTest : public ::testing::Test {
 protected:
  ClientFormatSixLinkTest() {
    // The hub shares the process: both run the key stack of format 6.
    CurrentKeyStackVersion().store(KeyStackV2);
    client_test::HubSideOptions options;
    options.keyStack = KeyStackV2;
    options.users = {{"root", kRootPassword}};
    options.serverPublicKeyPem = config_test::SharedRsaKey()->ExportKeyPair().first;
    hub_ = &around_.StartHub(true, options);
    // Found by the kelsum's name, as a link without endpoints finds it.
    hub_->RegisterHub("fs", ExecutableVersion::SemVer());
    credentials_.name = "root";
    credentials_.password = SecureString(kRootPassword);
  }

  /// The client's local settings file, as an earlier link left it.
  void WriteLocalSettings() {
    const std::string dir = around_.InstanceDirectory().GetFullPath().toString() + ClientSurroundings::kKelsumId;
    boost::filesystem::create_directories(dir);
    std::ofstream(dir + "/localSettings.json") << R"({"_settingsVer" : 1, "settings" : {}})";
  }

  ClientSurroundings around_;
  client_test::HubSide* hub_ = nullptr;
  Auth::UserCredentials credentials_;
};

TEST_F(ClientFormatSixLinkTest, ANewKelsumInitialisedThroughTheClientLinksAnswersItsRoutesAndUnlinks) {
  client_test::RecordingRestService rest;
  WriteLocalSettings();
  {
    Client initialising(around_.HubParams(&rest), MountFactory());
    initialising.InitializeFileSystem({{"objectStore", "ram"},
                                       {"bucketName", "client-format-six"},
                                       {"encryptionMode", "encrypted"},
                                       {"kelsumVersion", "6"},
                                       {"password", kRootPassword}});
    EXPECT_TRUE(rest.Events().empty()) << "an initialisation adds no route";
    initialising.Unmount();
  }

  auto mounts = std::make_shared<client_test::MountScript>();
  int statsAtMount = 0;
  mounts->onFactoryCall = [&] { statsAtMount = rest.Call("GET", "/metastore/stats").status; };
  Client client(around_.HubParams(&rest), client_test::TestMountFactory(mounts));
  // What was running at each route's registration and removal.
  ActorSystem& system = hub_->System();
  rest.SetProbe([&] {
    std::string seen;
    for (const char* name : {"FileSystem", "ServerInfoDiscoverer"}) {
      if (system.GetActorRef(name) != nullptr) {
        seen += std::string(name) + " ";
      }
    }
    for (const std::string& event : mounts->events) {
      seen += "[" + event + "]";
    }
    return seen;
  });
  // What the initialisation's teardown reported and removed.
  around_.Stages().Clear();
  rest.ClearEvents();
  FileSystemModeParam mode;
  ClientLinkParams link;
  link.credentials = &credentials_;
  link.mode = &mode;
  link.kelsumId = ClientSurroundings::kKelsumId;
  link.endpoints = {hub_->Address()};
  MountParams request;
  request.mountPoint = "/mnt/six";
  link.mount = &request;
  client.Link(link);
  // The routes came with the started kelsum client, before the mount, and
  // already answered when the mount was made.
  EXPECT_TRUE(client.IsMounted());
  EXPECT_EQ(client.GetMountPoint(), "/mnt/six");
  EXPECT_EQ(mounts->events, (std::vector<std::string>{"made /mnt/six", "start"}));
  EXPECT_EQ(mounts->kelsumClient, client.GetFileSystemClient());
  EXPECT_EQ(statsAtMount, 200);
  ASSERT_FALSE(rest.Events().empty());
  for (const client_test::RecordingRestService::Event& event : rest.Events()) {
    EXPECT_EQ(event.probe, "FileSystem ServerInfoDiscoverer ") << event.route;
  }
  const std::vector<std::string> texts = around_.Stages().Texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Discovering the service info...");
  EXPECT_EQ(texts[1], "Setting up the heartbeat...");
  EXPECT_EQ(texts.back(), "Mounting the Kelsum...");
  FileSystemClientBase* kelsum = client.GetFileSystemClient();
  ASSERT_NE(kelsum, nullptr);
  EXPECT_EQ(kelsum->GetKelsumVersionInfo().formatVersion, KelsumVersion::V6);
  EXPECT_EQ(kelsum->GetLoggedInUser()->name, "root");

  FileSystemAspects& files = *kelsum->GetFileSystemAspects();
  const std::string text = "through the client";
  const FileHandle created = files.Create("/notes.txt", FileSystem::LockingOptions());
  files.Write(FileContext{created.linkId, created.fileId, created.snapshotId}, MemRange(text.data(), text.size()),
              0);
  files.Close(created);

  // The statistics routes of the started kelsum client answer their reads.
  const std::vector<std::string> routes = rest.Routes("register");
  for (const char* route : {"objectstore", "logstore", "keyStore", "synchronizer", "metastore", "encryptor",
                            "compressor", "prefetcher", "files", "fs"}) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), route), routes.end()) << route;
  }
  for (const char* path :
       {"/objectstore/info", "/objectstore/perf", "/logstore/perf", "/keyStore/stats", "/metastore/info",
        "/metastore/stats", "/encryptor/perf", "/compressor/info", "/prefetcher/info", "/fs/stats"}) {
    const RestCallTest::Reply reply = rest.Call("GET", path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    EXPECT_FALSE(reply.body.empty()) << path;
  }
  const RestCallTest::Reply listing = rest.Call("GET", "/files");
  EXPECT_EQ(listing.status, 200) << listing.body;
  EXPECT_NE(listing.body.find("notes.txt"), std::string::npos) << listing.body;

  rest.ClearEvents();
  around_.Stages().Clear();
  client.Unmount();
  EXPECT_EQ(client.GetFileSystemClient(), nullptr);
  EXPECT_FALSE(client.IsMounted());
  const std::vector<std::string> down = around_.Stages().Texts();
  ASSERT_GE(down.size(), 2u);
  EXPECT_EQ(down[0], "Closing active file locks...");
  EXPECT_EQ(down[1], "Unmounting the Kelsum...");
  // The teardown's order: the mount went first, then each route while the
  // kelsum client and the discoverer still ran; both are gone after it.
  const std::vector<std::string> removed = rest.Routes("unregister");
  for (const std::string& route : routes) {
    EXPECT_NE(std::find(removed.begin(), removed.end(), route), removed.end()) << route;
  }
  for (const client_test::RecordingRestService::Event& event : rest.Events()) {
    EXPECT_EQ(event.probe, "FileSystem ServerInfoDiscoverer [made /mnt/six][start][stop][destroyed]") << event.route;
  }
  for (const char* path : {"/objectstore/info", "/keyStore/stats", "/metastore/stats", "/files", "/fs/stats"}) {
    EXPECT_EQ(rest.Call("GET", path).status, 404) << path;
  }
  for (const char* name : {"GlobalKeystore", "ServerSession", "UserSessionActor", "PrincipalManagerProxy",
                           "ObjectStore", "FileSystem", "ServerInfoDiscoverer"}) {
    EXPECT_EQ(hub_->System().GetActorRef(name), nullptr) << name;
  }
}

}  // namespace
