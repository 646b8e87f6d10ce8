// The link, mount and teardown of a client over the in-memory kelsum client:
// its routes on the real local REST service over HTTP on 127.0.0.1, mounts
// through a host's mount factory for tests, the refusals of a mount, and
// the teardown in its order.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ClientTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "LogCapture.h"
#include "RecordingRestService.h"
#include "ScopedDebugPoints.h"
#include "TestMount.h"

namespace {

using client_test::ClientSurroundings;
using client_test::MountScript;
using client_test::RecordingRestService;
using Stage = FileSystemClientBase::Stage;

// The routes an in-memory kelsum client's components get, in the order of
// registration, and as the service lists them.
const std::vector<std::string> kMemRoutesAdded{"files",   "external-files", "v1/fs", "fs",        "fsEntry", "pin",
                                               "trevane", "keyStore",       "trace", "metastore", "locks"};
// The same eleven names sorted, with "v1/fs" moving from third place to last. Vectors compare
// element by element, so a test must pick the list that matches its source: Routes("register") or
// RouteNames().
const std::vector<std::string> kMemRoutes{"external-files", "files", "fs",    "fsEntry", "keyStore", "locks",
                                          "metastore",      "pin",   "trace", "trevane", "v1/fs"};

// Turns a failure into text that a test can compare. A call that returns normally gives "no
// failure", so a missing throw shows up as a mismatch. Anything not derived from std::exception
// passes through.
template <typename Call>
std::string FailureOf(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return GetOriginalExceptionMessage(e);
  }
  return "no failure";
}

// Keeps the order in which GetHandlers() yields the routes, which the comparisons with kMemRoutes
// depend on.
std::vector<std::string> RouteNames(RestfulServiceBase& service) {
  std::vector<std::string> names;
  for (const auto& [route, handler] : service.GetHandlers()) {
    // Leaving this route out lets a service without client routes give an empty list, which the
    // teardown tests check for.
    if (route != "help") {  // the service's own
      names.push_back(route);
    }
  }
  return names;
}

// Holds what every client of a test shares: the actor system, the settings, the REST service and
// one link request. Tests adjust link_ or script_ and then make and link their own client. Those
// clients are locals of the test body, so they are gone before any member is destroyed.
class ClientLinkTest : public ::testing::Test {
 protected:
  ClientLinkTest() {
    around_.Settings().setBool("memfs", true);
    // The request is only prepared here. A link mounts nothing until a test points link_.mount at
    // it or passes it to Mount().
    mountRequest_.mountPoint = "/mnt/kelsum";
    // link_ holds plain pointers to sibling members, so those must live as long as the link
    // request is in use.
    link_.credentials = &credentials_;
    link_.mode = &mode_;
  }

  // Without an argument the client gets an empty mount factory, which stands for a host that
  // cannot mount.
  std::unique_ptr<Client> MakeClient(MountFactory factory = {}) {
    return std::make_unique<Client>(around_.Params(system_, nullptr, &rest_), std::move(factory));
  }
  // Reads script_ at the moment of the call, so a test that replaces script_ has to do so before
  // it asks for the factory.
  MountFactory Factory() { return client_test::TestMountFactory(script_); }

  // Declared first: goes last, after every client.
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ClientSurroundings around_;
  RecordingRestService rest_;
  // Works in both directions: a test sets the failures and the hook before a step, and the mount
  // side records its events and the arguments it was given.
  std::shared_ptr<MountScript> script_ = std::make_shared<MountScript>();
  Auth::UserCredentials credentials_;
  FileSystemModeParam mode_;
  MountParams mountRequest_;
  ClientLinkParams link_;
};

// The client has a working mount factory here, so the empty event list shows that a link without a
// mount request leaves the factory alone.
TEST_F(ClientLinkTest, AnInMemoryLinkPublishesItsRoutesWithoutDiscoveryDirectoryOrMount) {
  auto client = MakeClient(Factory());
  client->Link(link_);

  EXPECT_EQ(client->GetDiscoverer(), nullptr);
  EXPECT_EQ(system_.GetActorRef("ServerInfoDiscoverer"), nullptr);
  EXPECT_FALSE(boost::filesystem::exists(around_.InstanceDirectory().GetFullPath().toString()));
  ASSERT_NE(client->GetFileSystemClient(), nullptr);
  EXPECT_FALSE(client->IsMounted());
  EXPECT_TRUE(script_->events.empty()) << "no mount was asked for";
  EXPECT_EQ(client->GetServerVersion(), ExecutableVersion::SemVer()) << "no discoverer to ask";
  EXPECT_EQ(rest_.Routes("register"), kMemRoutesAdded);
  EXPECT_EQ(RouteNames(rest_), kMemRoutes);
  // Each route answers a read of its component over HTTP.
  for (const char* path :
       {"/pin", "/keyStore/stats", "/trace/status", "/metastore/stats", "/metastore/info", "/locks"}) {
    const RestCallTest::Reply reply = rest_.Call("GET", path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    EXPECT_EQ(reply.body.substr(0, 1), "{") << path << ": " << reply.body;
  }
  EXPECT_NE(rest_.Call("GET", "/pin").body.find("\"pinnedEntries\""), std::string::npos);
  for (const auto& [stage, text] : around_.Stages().Reports()) {
    EXPECT_EQ(stage, Stage::Starting) << text;
  }
}

// The order matters because a route must not outlive the component behind it. The probe notes what
// is still running at each removal, and the actor system is checked again after the teardown.
TEST_F(ClientLinkTest, TheTeardownRemovesTheRoutesWhileTheKelsumClientRunsThenEndsIt) {
  auto client = MakeClient(Factory());
  client->Link(link_);
  // What runs at each removal: the kelsum client and its file-system actor.
  Client* observed = client.get();
  // Gives "client fs" while both are up. Had the teardown ended the kelsum client before a route,
  // that route's event would carry "no client" or "no fs" instead. The plain pointer is enough
  // because the client outlives the Unmount() calls below.
  rest_.SetProbe([this, observed] {
    return std::string(observed->GetFileSystemClient() ? "client" : "no client") +
           (system_.GetActorRef("FileSystem") ? " fs" : " no fs");
  });
  // Drops the registrations and stages of the link, so that what follows sees the teardown alone.
  rest_.ClearEvents();
  around_.Stages().Clear();

  client->Unmount();
  std::vector<std::string> removed;
  for (const RecordingRestService::Event& event : rest_.Events()) {
    ASSERT_EQ(event.verb, "unregister");
    EXPECT_EQ(event.probe, "client fs") << event.route;
    removed.push_back(event.route);
  }
  // Twenty-two names, though this link registered only eleven: the teardown also asks for the
  // removal of routes such as "synchronizer" and "config" that were not added. It is not the plain
  // reverse of registration either, since "v1/fs" was added third and goes first.
  const std::vector<std::string> order{
      "v1/fs",   "locks",     "metastore",  "trace",      "synchronizer",   "keyStore", "logstore",  "memcache",
      "cache",   "encryptor", "prefetcher", "compressor", "objectstore",    "fs",       "preloader", "snapshot",
      "fsEntry", "pin",       "trevane",    "files",      "external-files", "config"};
  EXPECT_EQ(removed, order);
  EXPECT_EQ(client->GetFileSystemClient(), nullptr);
  EXPECT_EQ(system_.GetActorRef("FileSystem"), nullptr) << "the kelsum client stopped its services";
  EXPECT_TRUE(RouteNames(rest_).empty());
  for (const std::string& route : kMemRoutes) {
    // Asks over HTTP as well, so the check does not rest on the handler table alone.
    EXPECT_EQ(rest_.Call("GET", "/" + route).status, 404) << route;
  }
  ASSERT_FALSE(around_.Stages().Reports().empty());
  EXPECT_EQ(around_.Stages().Reports().front(),
            std::make_pair(Stage::Stopping, std::string("Unmounting the Kelsum...")));

  rest_.ClearEvents();
  client->Unmount();
  EXPECT_TRUE(rest_.Events().empty()) << "a second teardown finds nothing";
}

TEST_F(ClientLinkTest, ALinkThatAsksForAMountMountsAfterItsRoutesAreThere) {
  auto client = MakeClient(Factory());
  std::vector<std::string> routesAtMount;
  // Takes a snapshot of the routes at the moment the mount is being made; looking after Link()
  // could not tell which came first.
  script_->onFactoryCall = [&] { routesAtMount = RouteNames(rest_); };
  link_.mount = &mountRequest_;
  client->Link(link_);

  EXPECT_EQ(routesAtMount, kMemRoutes);
  EXPECT_EQ(script_->events, (std::vector<std::string>{"made /mnt/kelsum", "start"}));
  // Compares addresses: the factory is handed the caller's own request, not a copy.
  EXPECT_EQ(script_->params, &mountRequest_);
  EXPECT_EQ(script_->system, &system_);
  EXPECT_EQ(script_->kelsumClient, client->GetFileSystemClient());
  EXPECT_TRUE(client->IsMounted());
  EXPECT_EQ(client->GetMountPoint(), "/mnt/kelsum");
  EXPECT_EQ(client->GetMountPointAlias(), "alias of /mnt/kelsum");
  EXPECT_EQ(client->GetRootPoint(), client->GetFileSystemClient()->GetMountOptions().rootPoint);
  ASSERT_FALSE(around_.Stages().Reports().empty());
  EXPECT_EQ(around_.Stages().Reports().back(),
            std::make_pair(Stage::Starting, std::string("Mounting the Kelsum...")));

  // Releases the mount alone; the kelsum client and its routes stay, which is what allows the
  // Mount() further down without a new link.
  client->UnmountMountPoint();
  EXPECT_FALSE(client->IsMounted());
  EXPECT_EQ(client->GetMountPoint(), "");
  EXPECT_EQ(client->GetRootPoint(), "");
  EXPECT_EQ(script_->events.back(), "destroyed");
  EXPECT_EQ(RouteNames(rest_), kMemRoutes) << "the routes stay with the link";
  // The count is taken after the first release, so any event from the second call would show.
  const size_t before = script_->events.size();
  client->UnmountMountPoint();
  EXPECT_EQ(script_->events.size(), before) << "nothing to release";

  client->Mount(&mountRequest_);
  EXPECT_TRUE(client->IsMounted()) << "a later mount mounts afresh";
  client->Unmount();
  // Looks at the last two events only, because the list still holds those of the first mount.
  EXPECT_EQ(std::vector<std::string>(script_->events.end() - 2, script_->events.end()),
            (std::vector<std::string>{"stop", "destroyed"}));
}

// Each case makes one Mount() call fail and then checks that the link is untouched: the kelsum
// client still runs and all routes are listed.
TEST_F(ClientLinkTest, AMountIsRefusedOrUndoneAndTheLinkStaysAsItWas) {
  struct Case {
    const char* name;
    bool mountFirst;
    bool withFactory;
    std::string factoryFails;
    std::string startFails;
    std::string error;
    std::vector<std::string> events;  // those of the refused mount
  };
  const std::vector<Case> cases{
      {"mounted already", true, true, "", "", "Already mounted", {}},
      {"no mount factory",
       false,
       false,
       "",
       "",
       "Mounting is not available: the host supplies no mount factory.",
       {}},
      {"the factory fails", false, true, "no device", "", "no device", {}},
      {"the start fails", false, true, "", "no fuse", "no fuse", {"made /mnt/kelsum", "start", "destroyed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script for each case keeps events and failures from leaking into the next. It has to
    // come before Factory(), which passes on the current script_.
    script_ = std::make_shared<MountScript>();
    auto client = MakeClient(c.withFactory ? Factory() : MountFactory());
    client->Link(link_);
    if (c.mountFirst) {
      client->Mount(&mountRequest_);
    }
    // Marks where the refused mount's events begin. In "mounted already" the first mount has left
    // "made" and "start", so before is 2 and nothing may follow; in "the start fails" it is 0 and
    // three events follow, without a "stop" since the mount never ran.
    const size_t before = script_->events.size();
    // Set only after the first mount, so that one succeeds and the failure hits the call under
    // test.
    script_->factoryFails = c.factoryFails;
    script_->startFails = c.startFails;

    EXPECT_EQ(FailureOf([&] { client->Mount(&mountRequest_); }), c.error);
    EXPECT_EQ(std::vector<std::string>(script_->events.begin() + before, script_->events.end()), c.events);
    EXPECT_EQ(client->IsMounted(), c.mountFirst) << "an active mount stays, a failed one is gone";
    EXPECT_NE(client->GetFileSystemClient(), nullptr);
    EXPECT_EQ(RouteNames(rest_), kMemRoutes);

    // The other two cases would be refused again, for want of a factory or because a mount is
    // active.
    if (c.withFactory && !c.mountFirst) {
      script_->startFails.clear();
      client->Mount(&mountRequest_);
      EXPECT_TRUE(client->IsMounted()) << "a later mount starts afresh";
    }
    client->Unmount();
  }
}

// The mount is stopped before the routes and the kelsum client are touched, so a failing stop
// leaves the whole link usable and the same Unmount() can be repeated once the device is free.
TEST_F(ClientLinkTest, AMountThatCannotStopStaysInPlace) {
  auto client = MakeClient(Factory());
  link_.mount = &mountRequest_;
  client->Link(link_);
  script_->stopFails = "device busy";
  EXPECT_EQ(FailureOf([&] { client->UnmountMountPoint(); }), "device busy");
  EXPECT_TRUE(client->IsMounted());
  EXPECT_EQ(FailureOf([&] { client->Unmount(); }), "device busy");
  EXPECT_NE(client->GetFileSystemClient(), nullptr) << "later teardown steps did not run";
  EXPECT_EQ(RouteNames(rest_), kMemRoutes);
  script_->stopFails.clear();
  client->Unmount();
  EXPECT_FALSE(client->IsMounted());
  EXPECT_TRUE(RouteNames(rest_).empty());
}

// A destructor cannot pass the error on, so it is logged, and the steps that an explicit Unmount()
// would have skipped still have to happen.
TEST_F(ClientLinkTest, DestroyingAClientWhoseTeardownFailsThrowsNothingAndLeavesNothingBehind) {
  // Declared outside the block so that it is still capturing when the client is destroyed.
  LogCapture log("Client");
  {
    auto client = MakeClient(Factory());
    link_.mount = &mountRequest_;
    client->Link(link_);
    // Set after the link, so the mount starts normally and only the destructor meets the failure.
    script_->stopFails = "device busy";
  }  // the destructor's teardown fails at the mount's stop
  EXPECT_EQ(log.Count(3, "Failed to tear down the client: "), 1) << log.Joined();
  EXPECT_EQ(script_->events.back(), "destroyed");
  EXPECT_TRUE(RouteNames(rest_).empty()) << "no route outlives the client";
  EXPECT_EQ(rest_.Call("GET", "/pin").status, 404);
  EXPECT_EQ(system_.GetActorRef("FileSystem"), nullptr);
}

// The client is given null in place of the service, and both link and teardown have to cope with
// that.
TEST_F(ClientLinkTest, AClientWithoutARestServiceTouchesNoRoute) {
  Client client(around_.Params(system_, nullptr, nullptr), Factory());
  client.Link(link_);
  EXPECT_NE(client.GetFileSystemClient(), nullptr);
  client.Unmount();
  EXPECT_TRUE(rest_.Events().empty());
}

TEST_F(ClientLinkTest, TheDebugConditionsHoldTheMountAndTheRouteRemovalBack) {
  ScopedDebugPoints points;
  points.SetCondition("SlowDownLinking", 2);
  // Set before the client is made, so it is already in place when Unmount() begins to remove
  // routes.
  points.SetCondition("SlowDownUnlinking", 1);
  auto client = MakeClient(Factory());
  link_.mount = &mountRequest_;
  client->Link(link_);
  EXPECT_TRUE(client->IsMounted());
  // Had Link() left part of the count of 2 unused, this check would still find the condition set.
  EXPECT_FALSE(DebugPointManager::Instance().GetControl()->CheckCondition("SlowDownLinking"))
      << "used up by the link";
  client->Unmount();
  EXPECT_FALSE(DebugPointManager::Instance().GetControl()->CheckCondition("SlowDownUnlinking"))
      << "used up by the teardown";
}

TEST_F(ClientLinkTest, AnInMemoryKelsumNeverAsksForAPasswordChangeAndSyncsThroughItsFacade) {
  auto client = MakeClient(Factory());
  client->Link(link_);
  EXPECT_FALSE(client->IsPasswordChangeRequired());
  // The three calls pass by returning; there is no hub behind an in-memory kelsum whose state
  // could be compared.
  client->SyncAll();
  client->SuspendSync();
  client->ResumeSync();
}

}  // namespace

namespace {

TEST_F(ClientLinkTest, TheKeyStoreRouteOfALaterKeyStackServesTheStoreCountersOnly) {
  // Kelsum versions from 4 on have a key stack of 2 or later; the handler of
  // the first key stack would also serve "vksStats".
  for (int version : {4, 10}) {
    SCOPED_TRACE(version);
    // Has to precede MakeClient(), so that the client is built and linked with this version.
    around_.Settings().setInt("version", version);
    auto client = MakeClient();
    client->Link(link_);
    const RestCallTest::Reply stats = rest_.Call("GET", "/keyStore/stats");
    EXPECT_EQ(stats.status, 200) << stats.body;
    const RestCallTest::Reply vks = rest_.Call("GET", "/keyStore/vksStats");
    // 405 rather than 404: the route itself exists, but its handler does not serve this operation.
    EXPECT_EQ(vks.status, 405) << vks.body;
    EXPECT_EQ(vks.body, "This operation is not implemented.");
    // Frees the routes and actors for the client of the next version, which uses the same service
    // and actor system.
    client->Unmount();
  }
}

}  // namespace

namespace {

// Every round reuses the same actor system and REST service, so a route or actor left over from
// one round would meet the next client.
TEST_F(ClientLinkTest, ANewClientLinksAgainAfterTheTeardownOfTheLast) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto client = MakeClient(Factory());
    link_.mount = &mountRequest_;
    client->Link(link_);
    EXPECT_TRUE(client->IsMounted());
    EXPECT_EQ(rest_.Call("GET", "/metastore/stats").status, 200);
    client->Unmount();
    // Destroys the client before the checks, so they cover what remains after both the teardown
    // and the destructor.
    client.reset();
    EXPECT_EQ(rest_.Call("GET", "/metastore/stats").status, 404);
    EXPECT_EQ(system_.GetActorRef("FileSystem"), nullptr);
  }
}

}  // namespace
