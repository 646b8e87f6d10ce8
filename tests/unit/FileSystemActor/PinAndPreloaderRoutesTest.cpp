// The local REST routes "pin" and "preloader" as a local tool meets them:
// the real REST service on 127.0.0.1 (a port of its choice), the two handlers
// over the file-system facade, and behind it the file-system actor of one
// client over its whole real chain (the client metadata store on LMDB
// synchronised with the hub for tests, the file store, the data cache and the
// S3 server of the tests) with the client's preload manager "Preloader". A
// tree is pinned, followed and unpinned by path through the routes alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Pinning/PinningRest.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "FileSystem/Preloader/PreloaderRest.h"
#include "FileSystemActorChain.h"
#include "LogCapture.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "RandomBytes.h"
#include "Rest/RestfulService.h"
#include "RestCall.h"
#include "TestDeadline.h"
#include "unit/Preloader/PreloaderTestSupport.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::kBlockSize;
using Path = boost::filesystem::path;
using Parameters = RestCallTest::QueryParameters;
using Reply = RestCallTest::Reply;

constexpr std::chrono::seconds kStopWait{60};

Poco::JSON::Object::Ptr ParseObject(const std::string& body) {
  Poco::JSON::Parser parser;
  return parser.parse(body).extract<Poco::JSON::Object::Ptr>();
}

std::string IdText(const FileId& id) { return static_cast<const Version&>(id).ToString(); }

class PinAndPreloaderRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    FsClient& client = fs_.First();
    chain_test::FileStoreChain& chain = client.Chain();
    // A read that fails tells the scheduler at once that the store is gone,
    // instead of after its retries.
    CallExternal(0, chain.Scheduler(), &ObjectStoreSchedulerBase::SetMaxRetryTime, uint64_t{1});
    // The manager's retry ticks and removals wait for the test; its clock
    // stands still.
    PreloadManagerOptions options;
    options.clock = std::make_unique<preload_test::TestClock>(now_);
    options.delayedSends = &sends_;
    manager_ = chain.System().CreateActorOf(
        chain.System().GetDispatcher(), "Preloader",
        MakePreloadManagerBuilder(client.Actor(), chain.DataCache(), chain.MetaStore(), std::move(options)));
    CallExternal(0, client.Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(manager_));
    CallExternal(0, client.Actor(), &FileSystemControl::InitPreHydrationManager, ActorRefWeak(manager_));
    facade_ = std::make_unique<FileSystemAspects>(client.Actor(), ActorRef());
    service_.RegisterHandler(
        "pin", std::make_shared<PinningRest>(facade_.get(), facade_.get(), facade_.get(), chain.DataCache()));
    service_.RegisterHandler("v1/preloader", std::make_shared<PreloaderRest>(manager_, facade_.get()));
    service_.Start();
  }

  void TearDown() override {
    service_.Stop();
    if (!storeRunning_) {
      fs_.Peers().StartObjectStore();
    }
    if (manager_ != nullptr) {
      fs_.First().Chain().System().StopActor(manager_, kStopWait);
    }
  }

  Reply Send(const std::string& method, const std::string& route, const Parameters& parameters = {}) {
    return RestCallTest::Call(service_.GetPort(), method, "/" + route, parameters);
  }
  /// The body of a request that must succeed.
  std::string Ok(const std::string& method, const std::string& route, const Parameters& parameters = {}) {
    const Reply reply = Send(method, route, parameters);
    EXPECT_EQ(reply.status, 200) << method << " " << route << ": " << reply.body;
    return reply.body;
  }
  Poco::JSON::Array::Ptr PreloaderList() {
    return ParseObject(Ok("GET", "v1/preloader/info"))->getArray("preloaders");
  }
  /// The listed preloader of the route's list at `index`.
  Poco::JSON::Object::Ptr Listed(size_t index) { return PreloaderList()->getObject(static_cast<unsigned>(index)); }
  /// Whether the route lists `count` preloaders in a final state within the
  /// tests' deadline; asks again after each answer.
  bool AwaitEnded(size_t count) {
    return test_support::PollFor(
        [&] {
          size_t ended = 0;
          const Poco::JSON::Array::Ptr list = PreloaderList();
          for (unsigned i = 0; i < list->size(); ++i) {
            const std::string state = list->getObject(i)->getValue<std::string>("state");
            ended += state == "completed" || state == "aborted" ? 1 : 0;
          }
          return ended >= count;
        },
        [&] { fs_.First().Probe(); });
  }
  /// The pin route's answer for one path with its page count.
  std::pair<bool, uint64_t> PinnedPages(const std::string& path) {
    const Poco::JSON::Object::Ptr answer = ParseObject(Ok("GET", "pin", {{"path", path}, {"pinnedPages", ""}}));
    return {answer->getValue<bool>("pinned"), answer->getValue<uint64_t>("pinnedPages")};
  }
  /// The id of the link through which the entry is reached.
  static FileId LinkOf(FsClient& client, const Path& path) {
    const FileHandle handle = client.Open(path, 0);
    client.Close(handle);
    return FileId(handle.linkId);
  }

  FileSystemActorChain fs_;
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
  preload_test::HeldDelayedSends sends_;
  ActorRef manager_;
  std::unique_ptr<FileSystemAspects> facade_;
  RestfulService service_{"127.0.0.1", 0, "PinAndPreloaderRoutesTest"};
  bool storeRunning_ = true;
};

struct TreeFile {
  const char* path;
  uint64_t blocks;
};

const std::vector<TreeFile> kTree = {{"/tree/one", 3}, {"/tree/sub/two", 5}, {"/tree/sub/empty", 0}};

TEST_F(PinAndPreloaderRoutesTest, ATreePinnedByPathIsFollowedToPinnedThroughTheRoutesAndUnpinnedByPath) {
  FsClient& client = fs_.First();
  client.CreateDir("/tree");
  client.CreateDir("/tree/sub");
  uint64_t blocks = 0;
  for (const TreeFile& file : kTree) {
    client.WriteFile(file.path, RandomBytes(file.blocks * kBlockSize, static_cast<uint32_t>(blocks)));
    blocks += file.blocks;
  }
  client.FlushAll();
  client.Chain().FlushToStorage();
  EXPECT_EQ(Ok("GET", "pin"), "{\n    \"pinnedEntries\": [\n\n    ]\n}");

  EXPECT_EQ(Ok("PUT", "pin", {{"path", "/tree"}}), "");
  ASSERT_TRUE(AwaitEnded(1)) << "the pin preload never ended";
  // The pin preloader's progress, as the route reports it once it is done:
  // every block of the tree fetched once, each file counted.
  const Poco::JSON::Array::Ptr list = PreloaderList();
  ASSERT_EQ(list->size(), 1u);
  const Poco::JSON::Object::Ptr pin = list->getObject(0);
  EXPECT_EQ(pin->getValue<std::string>("state"), "completed");
  EXPECT_EQ(pin->getValue<std::string>("name"), "tree");
  EXPECT_FALSE(pin->getValue<bool>("simulated"));
  EXPECT_EQ(pin->getValue<uint64_t>("totalFetches"), blocks);
  EXPECT_EQ(pin->getValue<uint64_t>("totalFiles"), kTree.size());
  EXPECT_GE(pin->getValue<uint64_t>("totalBytes"), blocks * kBlockSize);
  EXPECT_EQ(pin->getValue<uint64_t>("outstandingFetches"), 0u);
  const Poco::JSON::Object::Ptr perf = ParseObject(Ok("GET", "v1/preloader/perf"));
  EXPECT_EQ(perf->getValue<uint64_t>("outstandingFetches"), 0u);
  EXPECT_EQ(perf->getValue<uint64_t>("pendingPreloaders"), 0u);

  // The pinned root with its state and the pages of each file.
  const Poco::JSON::Array::Ptr roots =
      ParseObject(Ok("GET", "pin", {{"includePinState", ""}}))->getArray("pinnedEntries");
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ(roots->getObject(0)->getValue<std::string>("path"), "tree");
  EXPECT_EQ(roots->getObject(0)->getValue<std::string>("state"), "Pinned");
  EXPECT_EQ(roots->getObject(0)->getValue<std::string>("id"), IdText(LinkOf(client, "/tree")));
  EXPECT_FALSE(roots->getObject(0)->getValue<bool>("artificial"));
  for (const TreeFile& file : kTree) {
    SCOPED_TRACE(file.path);
    const auto [pinned, pages] = PinnedPages(file.path);
    EXPECT_TRUE(pinned);
    EXPECT_GE(pages, file.blocks);
    if (file.blocks == 0) {
      EXPECT_EQ(pages, 0u);
    }
  }
  EXPECT_EQ(PinnedPages("/").first, false);

  EXPECT_EQ(Ok("DELETE", "pin", {{"path", "/tree"}}), "");
  ASSERT_TRUE(AwaitEnded(2)) << "the unpin preload never ended";
  EXPECT_EQ(Listed(1)->getValue<std::string>("state"), "completed");
  for (const TreeFile& file : kTree) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(PinnedPages(file.path), std::make_pair(false, uint64_t{0}));
  }
  EXPECT_EQ(Ok("GET", "pin", {{"includePinState", ""}}), "{\n    \"pinnedEntries\": [\n\n    ]\n}");
  // The finished preloaders leave the list on request.
  EXPECT_EQ(Ok("DELETE", "v1/preloader/", {{"STATE", "finished"}}), "");
  EXPECT_EQ(PreloaderList()->size(), 0u);
}

TEST_F(PinAndPreloaderRoutesTest, APinThatCannotFetchIsReportedRunningAndFailedUntilTheRouteStopsIt) {
  FsClient& client = fs_.First();
  client.CreateDir("/tree");
  client.CreateDir("/tree/sub");
  std::vector<FileId> files;
  for (const TreeFile& file : kTree) {
    files.push_back(client.WriteFile(file.path, std::string(file.blocks * kBlockSize, 'q')).fileId);
  }
  client.FlushAll();
  client.Chain().FlushToStorage();
  // The blocks are only in the bucket, and the bucket is gone.
  client.Chain().DropCaches(files);
  fs_.Peers().StopObjectStore();
  storeRunning_ = false;

  LogCapture log("Preloader");
  EXPECT_EQ(Ok("PUT", "pin", {{"path", "/tree"}}), "");
  // Until the manager has met the failures and retries: its own report, not
  // a number of questions that a loaded machine can outrun.
  ASSERT_TRUE(log.WaitFor("Switching to retrying state", std::chrono::seconds(120))) << log.Joined();
  ASSERT_TRUE(CallExternal(0, manager_, &PreloadManagerInternal::IsRetrying));
  const Poco::JSON::Object::Ptr running = Listed(0);
  EXPECT_EQ(running->getValue<std::string>("state"), "running");
  EXPECT_EQ(running->getValue<std::string>("name"), "tree");
  EXPECT_LT(running->getValue<uint64_t>("totalFiles"), kTree.size());
  const Poco::JSON::Array::Ptr roots =
      ParseObject(Ok("GET", "pin", {{"includePinState", ""}}))->getArray("pinnedEntries");
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ(roots->getObject(0)->getValue<std::string>("state"), "Failed");
  // Without the state asked for, a pinned root reads as pinned.
  EXPECT_EQ(ParseObject(Ok("GET", "pin"))->getArray("pinnedEntries")->getObject(0)->getValue<std::string>("state"),
            "Pinned");

  // The preloader route stops the preloads of the path; the root stays
  // pinned.
  EXPECT_EQ(Ok("DELETE", "v1/preloader/tree"), "tree stopping.");
  ASSERT_TRUE(AwaitEnded(1));
  EXPECT_EQ(Listed(0)->getValue<std::string>("state"), "aborted");
  EXPECT_FALSE(CallExternal(0, manager_, &PreloadManagerInternal::IsRetrying));
  EXPECT_TRUE(ParseObject(Ok("GET", "pin", {{"path", "/tree/one"}}))->getValue<bool>("pinned"));
  // A value other than "finished" (here in capitals) is a stop of the path.
  EXPECT_EQ(Ok("DELETE", "v1/preloader/tree", {{"state", "FINISHED"}}), "tree stopping.");
  EXPECT_EQ(PreloaderList()->size(), 1u);
  EXPECT_EQ(Ok("DELETE", "v1/preloader/", {{"state", "finished"}}), "");
  EXPECT_EQ(PreloaderList()->size(), 0u);
}

TEST_F(PinAndPreloaderRoutesTest, ASimulationStartedThroughTheRouteCountsTheTreeWithoutFetchingOrPinning) {
  FsClient& client = fs_.First();
  client.CreateDir("/tree");
  client.CreateDir("/tree/sub");
  uint64_t bytes = 0;
  for (const TreeFile& file : kTree) {
    client.WriteFile(file.path, std::string(file.blocks * kBlockSize, 's'));
    bytes += file.blocks * kBlockSize;
  }
  client.FlushAll();
  const Poco::JSON::Object::Ptr perfBefore = ParseObject(Ok("GET", "v1/preloader/perf"));
  for (const char* key : {"totalFetches", "totalBytesFetched", "totalFilesPreloaded", "totalDirsScanned",
                          "outstandingFetches", "activePreloaders", "pendingPreloaders"}) {
    EXPECT_EQ(perfBefore->getValue<uint64_t>(key), 0u) << key;
  }

  const Poco::JSON::Object::Ptr started = ParseObject(Ok("PUT", "v1/preloader/tree"));
  EXPECT_EQ(started->getValue<std::string>("id"), IdText(CallExternal(0, client.Actor(), &FileSystem::GetEntry,
                                                                      Path("/tree"), FileSystem::GetFlags::Type{2})
                                                             .fileId));
  ASSERT_TRUE(AwaitEnded(1)) << "the simulation never ended";
  const Poco::JSON::Object::Ptr simulation = Listed(0);
  EXPECT_TRUE(simulation->getValue<bool>("simulated"));
  EXPECT_EQ(simulation->getValue<std::string>("state"), "completed");
  EXPECT_EQ(simulation->getValue<std::string>("name"), "tree");
  EXPECT_EQ(simulation->getValue<uint64_t>("totalBytes"), bytes);
  EXPECT_EQ(simulation->getValue<uint64_t>("totalFiles"), kTree.size());
  // Nothing was pinned by it.
  EXPECT_EQ(PinnedPages("/tree/sub/two"), std::make_pair(false, uint64_t{0}));
  EXPECT_EQ(ParseObject(Ok("GET", "pin"))->getArray("pinnedEntries")->size(), 0u);

  // A path that does not resolve starts nothing; other verbs and paths are
  // refused.
  const Reply missing = Send("PUT", "v1/preloader/absent");
  EXPECT_NE(missing.status, 200);
  EXPECT_EQ(PreloaderList()->size(), 1u);
  for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "v1/preloader/Info"}, {"GET", "v1/preloader/"}, {"POST", "v1/preloader/tree"}, {"POST", "pin"}}) {
    const Reply refused = Send(method, route);
    EXPECT_EQ(refused.status, 405) << method << " " << route;
    EXPECT_EQ(refused.body, "This operation is not implemented.") << method << " " << route;
  }
}

}  // namespace
