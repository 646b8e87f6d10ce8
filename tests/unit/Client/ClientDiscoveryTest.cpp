// The client's discovery of the hub over the real transport and rendezvous
// service of the hub for tests, the client directory it names, and the
// discoverer's end in the teardown.
#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Path.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ActorTestSupport.h"
#include "Client/Root/MountParams.h"
#include "ClientTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "LogCapture.h"
#include "RecordingRestService.h"
#include "ScopedDebugPoints.h"

namespace {

using client_test::ClientSurroundings;

// Both numbers go to `LogCapture::Count` as the level of the lines to count; the lower number is
// the more severe one.
constexpr int kErrorLevel = 3;
constexpr int kWarningLevel = 4;
// Must differ from a default `SemVer()`, which the tests below expect from a client that has
// discovered nothing or has been torn down.
const ExecutableVersion::SemVer kHubVersion(3, 7, 8299);

// Turns the outcome of a call into text, so that one comparison checks both that it threw and with
// which message. A call that returns normally yields "no failure", which equals no expected
// message. Only exceptions derived from `std::exception` are turned into text; others pass through
// to the test.
template <typename Call>
std::string FailureOf(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return GetOriginalExceptionMessage(e);
  }
  return "no failure";
}

class ClientDiscoveryTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so no hub, directory or recorded stage carries
  // over from one test to the next.
  ClientSurroundings around_;
};

TEST_F(ClientDiscoveryTest, TheHubIsFoundByNameOrByDnsAndNamesTheClientDirectory) {
  struct Case {
    const char* name;
    bool byDns;
  };
  for (const Case& c : {Case{"rendezvous by name", false}, Case{"DNS", true}}) {
    SCOPED_TRACE(c.name);
    // Fresh surroundings for each pass: the discoverer's name can be held only once in an actor
    // system, so a second client beside the first would be refused.
    ClientSurroundings around;
    client_test::HubSide& hub = around.StartHub();
    hub.RegisterHub("fs", kHubVersion);
    Client client(around.HubParams(), {});
    if (c.byDns) {
      client.SetUpServerInfoDiscoverer({"localhost:" + std::to_string(hub.Port())}, ClientSurroundings::kKelsumId);
    } else {
      client.SetUpServerInfoDiscoverer({}, "");
    }
    ASSERT_NE(client.GetDiscoverer(), nullptr);
    // The client's discoverer is found by name in the hub's actor system, so client and hub share
    // that system and its names.
    EXPECT_EQ(hub.System().GetActorRef("ServerInfoDiscoverer"), client.GetDiscoverer());
    client.DiscoverServer();

    struct DirCase {
      uint8_t mode;
      const char* tail;
    };
    // The id is appended without a separator, which relies on the instance directory's text ending
    // in a slash.
    const std::string kelsumDir =
        around.InstanceDirectory().GetFullPath().toString() + ClientSurroundings::kKelsumId;
    // Mode 0 works in the kelsum's own directory, modes 1 and 2 in `snapshots` below it. By the
    // time mode 2 runs, mode 1 has made that directory, so the last pass also covers one that
    // exists.
    for (const DirCase& d : {DirCase{0, ""}, DirCase{1, "/snapshots"}, DirCase{2, "/snapshots"}}) {
      FileSystemModeParam mode;
      mode.mode = d.mode;
      client.SetUpClientDir(mode);
      const std::string expected = kelsumDir + d.tail;
      // The client's path is a directory path and ends in a slash, hence the added "/". The mode
      // is cast because a `uint8_t` would be printed as a character.
      EXPECT_EQ(client.GetClientDirectory().GetFullPath().toString(), expected + "/") << int(d.mode);
      EXPECT_TRUE(boost::filesystem::is_directory(expected)) << expected;
    }
    if (!c.byDns) {
      EXPECT_EQ(client.GetServerVersion(), kHubVersion) << "the version of the hub's registration";
    }
  }
}

TEST_F(ClientDiscoveryTest, AnExistingClientDirectoryIsUsedAsItIs) {
  around_.StartHub().RegisterHub("fs", kHubVersion);
  Client client(around_.HubParams(), {});
  client.SetUpServerInfoDiscoverer({}, "");
  client.DiscoverServer();
  const boost::filesystem::path existing =
      boost::filesystem::path(around_.InstanceDirectory().GetFullPath().toString()) / ClientSurroundings::kKelsumId;
  boost::filesystem::create_directories(existing);
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // client looks at the directory.
  std::ofstream(existing.string() + "/kept") << "state";

  LogCapture log("Client");
  client.SetUpClientDir(FileSystemModeParam());
  EXPECT_TRUE(boost::filesystem::exists(existing / "kept"));
  // Zero matches means the client logged neither the making of a directory nor a failure to make
  // one.
  EXPECT_EQ(log.Count("client directory"), 0) << log.Joined();
}

TEST_F(ClientDiscoveryTest, AClientDirectoryThatCannotBeMadeFailsWithTheInitErrorAndOneLine) {
  around_.StartHub().RegisterHub("fs", kHubVersion);
  // The instance directory's place is taken by a file: no directory can be
  // made below it, whoever runs the test.
  const std::string blocked = around_.Root().string() + "/blocked";
  std::ofstream(blocked) << "a file";
  ClientParams params = around_.HubParams();
  // Assigning an empty path first drops whatever `HubParams` had put there, so that only the
  // blocked root counts.
  params.instanceDirectory = RootedPath();
  params.instanceDirectory.SetRoot(Poco::Path::forDirectory(blocked));
  Client client(params, {});
  client.SetUpServerInfoDiscoverer({}, "");
  client.DiscoverServer();

  LogCapture log("Client");
  try {
    client.SetUpClientDir(FileSystemModeParam());
    FAIL() << "the directory cannot be made";
  } catch (const InitException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Initialization error.");
  }
  const std::string path = blocked + "/" + ClientSurroundings::kKelsumId + "/";
  EXPECT_EQ(log.Count(kErrorLevel, "Failed to create the client directory " + path + ": "), 1) << log.Joined();
  // The empty text matches every line, so this counts all error lines. With the count above it
  // proves that the expected line is the only one.
  EXPECT_EQ(log.Count(kErrorLevel, ""), 1) << log.Joined();
  EXPECT_EQ(client.GetClientDirectory().GetFullPath().toString(), path) << "the path is kept";
  // 'a' is the first character of the "a file" written above; a truncated or replaced file would
  // not give it.
  EXPECT_EQ(std::ifstream(blocked).get(), 'a') << "the file in the way is untouched";
}

TEST_F(ClientDiscoveryTest, WithoutARendezvousActorNoDiscovererIsMade) {
  // The argument false starts the hub without its rendezvous actor, which the client looks up
  // before it makes a discoverer.
  client_test::HubSide& hub = around_.StartHub(false);
  Client client(around_.HubParams(), {});
  try {
    client.SetUpServerInfoDiscoverer({}, "");
    FAIL() << "there is no actor \"RendezvousProxy\"";
  } catch (const InternalErrorException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Cannot find Rendezvous actor");
  }
  EXPECT_EQ(client.GetDiscoverer(), nullptr);
  EXPECT_EQ(hub.System().GetActorRef("ServerInfoDiscoverer"), nullptr);
  EXPECT_EQ(client.GetServerVersion(), ExecutableVersion::SemVer());
}

TEST_F(ClientDiscoveryTest, ASecondDiscovererInOneActorSystemIsRefusedAndTheFirstStays) {
  around_.StartHub();
  Client first(around_.HubParams(), {});
  Client second(around_.HubParams(), {});
  first.SetUpServerInfoDiscoverer({}, "");
  try {
    second.SetUpServerInfoDiscoverer({}, "");
    FAIL() << "the name is taken";
  } catch (const InvalidArgumentException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Actor 'ServerInfoDiscoverer' already exists in the actor system.");
  }
  EXPECT_EQ(second.GetDiscoverer(), nullptr);
  // The comparison needs the second `StartHub` call to hand back the hub already running, since
  // the first client's discoverer lives in that hub's actor system.
  EXPECT_EQ(around_.StartHub().System().GetActorRef("ServerInfoDiscoverer"), first.GetDiscoverer());
}

TEST_F(ClientDiscoveryTest, AFailedDiscoveryLogsOneWarningAndEndsTheLink) {
  around_.StartHub();  // nothing registered under "fs"
  Client client(around_.HubParams(), {});
  LogCapture log("Client");
  FileSystemModeParam mode;
  ClientLinkParams link;
  // The link parameters hold only a pointer, so `mode` has to outlive the call to `Link`.
  link.mode = &mode;
  EXPECT_EQ(FailureOf([&] { client.Link(link); }), "There is currently no active Kelsum registered by this name.");
  EXPECT_EQ(log.Count(kWarningLevel, "Unable to discover server "), 1) << log.Joined();
  EXPECT_EQ(log.Count(kWarningLevel, "What: There is currently no active Kelsum registered by this name."), 1)
      << "the detailed text: " << log.Joined();
  // The stage is reported before the discovery is tried, so a failed link still leaves exactly
  // this one text.
  EXPECT_EQ(around_.Stages().Texts(), std::vector<std::string>{"Discovering the service info..."})
      << "the later steps did not run";
  EXPECT_FALSE(boost::filesystem::exists(around_.InstanceDirectory().GetFullPath().toString()));
  EXPECT_TRUE(client.GetKelsumUuid().is_nil());
}

TEST_F(ClientDiscoveryTest, TheTeardownStopsTheDiscovererAndMayRunAgain) {
  client_test::HubSide& hub = around_.StartHub();
  hub.RegisterHub("fs", kHubVersion);
  Client client(around_.HubParams(), {});
  client.SetUpServerInfoDiscoverer({}, "");
  client.DiscoverServer();
  ASSERT_NE(hub.System().GetActorRef("ServerInfoDiscoverer"), nullptr);

  // The first round stops a running discoverer; the second finds nothing left to stop and must end
  // in the same state without throwing.
  for (int round = 0; round < 2; ++round) {
    client.Unmount();
    EXPECT_EQ(client.GetDiscoverer(), nullptr);
    EXPECT_EQ(hub.System().GetActorRef("ServerInfoDiscoverer"), nullptr);
    EXPECT_EQ(client.GetServerVersion(), ExecutableVersion::SemVer());
  }
  EXPECT_TRUE(around_.Stages().Texts().empty()) << "no kelsum client: nothing to report";
  // The name is free again for the next client.
  Client next(around_.HubParams(), {});
  next.SetUpServerInfoDiscoverer({}, "");
  EXPECT_NE(next.GetDiscoverer(), nullptr);
}

TEST_F(ClientDiscoveryTest, AClientNeverLinkedAnswersEmptyAndDoesNothing) {
  // No hub is started here, so everything below has to work without an actor system to discover
  // through.
  Client client(around_.HubParams(), {});
  EXPECT_FALSE(client.IsMounted());
  EXPECT_EQ(client.GetMountPoint(), "");
  EXPECT_EQ(client.GetMountPointAlias(), "");
  EXPECT_EQ(client.GetRootPoint(), "");
  EXPECT_EQ(client.GetServerVersion(), ExecutableVersion::SemVer());
  client.SyncAll();
  client.SuspendSync();
  client.ResumeSync();
  EXPECT_FALSE(client.IsPasswordChangeRequired());
  MountParams request;
  EXPECT_EQ(FailureOf([&] { client.Mount(&request); }), "You need to link to a kelsum first.");
  client.UnmountMountPoint();
  client.Unmount();
  EXPECT_TRUE(around_.Stages().Reports().empty());
  EXPECT_EQ(client.GetFileSystemClient(), nullptr);
}

}  // namespace

namespace {}  // namespace

namespace {

TEST_F(ClientDiscoveryTest, AnInitialisationDiscoversMakesTheLiveDirectoryAndHandsTheKelsumClientTheParameters) {
  client_test::HubSide& hub = around_.StartHub();
  hub.RegisterHub("fs", kHubVersion);
  // The in-memory kelsum client exists already and refuses: the steps
  // before it are what the initialisation does itself.
  around_.Settings().setBool("memfs", true);
  // Declared before the client so that it is destroyed after it: the client holds a pointer to it.
  client_test::RecordingRestService rest;
  Client client(around_.HubParams(&rest), {});
  // The refusal comes from the last step, so the discoverer, the directory and the kelsum client
  // made before it stay in place until `Unmount`.
  EXPECT_EQ(FailureOf([&] { client.InitializeFileSystem(FileSystemInitParams()); }),
            "The kelsum is already initialized!");
  EXPECT_NE(client.GetDiscoverer(), nullptr);
  EXPECT_EQ(client_test::UuidTextOf(client.GetKelsumUuid()), ClientSurroundings::kKelsumId);
  const std::string live = around_.InstanceDirectory().GetFullPath().toString() + ClientSurroundings::kKelsumId;
  EXPECT_TRUE(boost::filesystem::is_directory(live));
  EXPECT_FALSE(boost::filesystem::exists(live + "/snapshots"));
  EXPECT_NE(client.GetFileSystemClient(), nullptr);
  EXPECT_TRUE(around_.Stages().Reports().empty()) << "an initialisation reports no stage";
  EXPECT_TRUE(rest.Events().empty()) << "and adds no route";
  EXPECT_FALSE(client.IsMounted());

  // The teardown: the routes go while the kelsum client and the discoverer
  // run, then the kelsum client, then the discoverer.
  rest.SetProbe([&] {
    // Evaluated at each route event, so it records what was still running at that moment, not what
    // is left after the teardown.
    return std::string(client.GetFileSystemClient() ? "client" : "no client") +
           (hub.System().GetActorRef("ServerInfoDiscoverer") ? " discoverer" : " no discoverer");
  });
  client.Unmount();
  // Without this the loop below would pass on an empty list and prove nothing about the order.
  ASSERT_FALSE(rest.Events().empty());
  for (const client_test::RecordingRestService::Event& event : rest.Events()) {
    EXPECT_EQ(event.probe, "client discoverer") << event.route;
  }
  EXPECT_EQ(around_.Stages().Texts(), std::vector<std::string>{"Unmounting the Kelsum..."});
  EXPECT_EQ(client.GetFileSystemClient(), nullptr);
  EXPECT_EQ(hub.System().GetActorRef("ServerInfoDiscoverer"), nullptr);
}

// A linked client's teardown while every worker of the client's dispatcher
// is held by an actor that does not return from its start, so that the
// discoverer's stop never runs, under the zero bound.
void TearDownWithADiscovererThatCannotStop() {
  ClientSurroundings around;
  client_test::HubSide& hub = around.StartHub();
  hub.RegisterHub("fs", kHubVersion);
  Client client(around.HubParams(), {});
  client.SetUpServerInfoDiscoverer({}, "");
  client.DiscoverServer();
  ActorSystem& system = hub.System();
  // The worker count is read from the concrete dispatcher, so the template arguments must match
  // those the system was built with; otherwise the cast gives null.
  auto* dispatcher = dynamic_cast<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>*>(system.GetDispatcher());
  ASSERT_NE(dispatcher, nullptr);
  const auto workers = static_cast<std::ptrdiff_t>(dispatcher->GetWorkerCount());
  std::latch holding(workers);
  std::promise<void> release;
  // Each hook holds its own copy of the shared future, so that many workers can wait on the one
  // promise.
  std::shared_future<void> released = release.get_future().share();
  // Should the teardown wrongly return, the workers go free again and the
  // client's own destruction ends.
  const ScopedAction letGo([&release] { release.set_value(); });
  actors_test::TestActor::Hooks hooks;
  hooks.onStart = [&holding, released](actors_test::TestActor&) {
    holding.count_down();
    released.wait();
  };
  // One actor per worker: with 4 workers, Stuck0 to Stuck3 each block one. A blocked worker cannot
  // start a second actor, so the latch reaches zero only when all are held.
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    system.CreateActorOf(system.GetDispatcher(), "Stuck" + std::to_string(i), actors_test::BuildTestActor(hooks));
  }
  // Unmounting earlier could leave a free worker, which would run the discoverer's stop and let
  // the teardown return.
  holding.wait();
  ScopedDebugPoints points({"Client.DiscovererStopBound"});
  client.Unmount();
}

TEST(ClientDiscoveryDeathTest, ADiscovererThatDoesNotStopWithinTheBoundEndsTheProcess) {
  // The threadsafe style runs the test anew in a fresh process instead of continuing from a fork,
  // which matters because the statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TearDownWithADiscovererThatCannotStop(), ::testing::ExitedWithCode(1),
              "Forcefully terminating the process! Reason: Timeout while stopping .*ServerInfoDiscoverer actor\\.");
}

}  // namespace
