// The read-only reports of the file-system actor over the real chain of a
// client: its parameters, sizes and statistics, its performance record with
// the path cache's counters, and the host flag it hands to the host layer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "FileStoreChain.h"
#include "FileSystemActorChain.h"
#include "HostOSRecorder.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "TempDir.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;

// Asks the actor for its reports through blocking calls and checks them against trees and settings
// the tests have just made. The fixture's tests use the ready clients of FileSystemActorChain. The
// host flag test instead wires a FileStoreChain into a FileSystemContext and creates the actor
// itself, with a HostOSRecorder as the host layer, then compares the recorder's growing list of
// calls after each switch.
class FileSystemActorStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  // Built anew for each test; the exact entry counts below depend on a tree that holds nothing but
  // what the test puts there.
  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorStatisticsTest, TheParametersAreTheOnesTheActorWasBuiltWith) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  for (FsClient* client : {&first, &second}) {
    const FileSystemParams params = CallExternal(0, client->Actor(), &FileSystem::GetParams);
    EXPECT_EQ(params.name, "kelsum.workspace");
    EXPECT_EQ(params.blockSize, fs_test::kBlockSize);
    EXPECT_EQ(params.fileSizeLimit, fs_test::kBlockSize << 31);
    // The one value here that is checked per client; the name, block size and size limit are the
    // same for both.
    EXPECT_EQ(params.nodeNumber, client->Node());
  }
}

// No format keeps the counts of its entries: they are counted over the
// whole tree, every level of it.
TEST_F(FileSystemActorStatisticsTest, TheStatisticsCountEveryEntryAndCarryTheSizes) {
  FsClient& client = fs_.First();
  client.CreateDir("/d");
  client.WriteFile("/d/a", "12345");
  client.WriteFile("/d/b", "678");
  client.CreateLink("/l", "/d/a");
  std::string deep = "/d";
  // Makes /d/e, /d/e/e and /d/e/e/e in turn, each inside the one before, so that a count that
  // stopped at an upper level would come out too low.
  for (int level = 0; level < 3; ++level) {
    deep += "/e";
    client.CreateDir(deep);
  }
  client.WriteFile(deep + "/c", "9");
  const FsStats stats = CallExternal(0, client.Actor(), &FileSystem::GetStatistics);
  // These are a, b and c. The link to /d/a is counted as a symlink and does not add its target a
  // second time.
  EXPECT_EQ(stats.files, 3u);
  // /d and the three nested directories; the root itself is not counted.
  EXPECT_EQ(stats.dirs, 4u);
  EXPECT_EQ(stats.symlinks, 1u);
  // Nothing is written between the two calls, so the sizes inside the statistics must equal this
  // answer field by field.
  const FsSize size = CallExternal(0, client.Actor(), &FileSystem::GetSize);
  EXPECT_EQ(stats.size.entries, size.entries);
  EXPECT_EQ(stats.size.data, size.data);
  EXPECT_EQ(stats.size.storage, size.storage);
  EXPECT_EQ(stats.size.externalFilesSize, size.externalFilesSize);
  EXPECT_EQ(stats.size.externalFilesCount, size.externalFilesCount);
  for (const uint64_t reserved : size.reserved) {
    EXPECT_EQ(reserved, 0u);
  }
}

TEST_F(FileSystemActorStatisticsTest, ThePerformanceRecordCarriesThePathCachesCountersAndEmptyDistributions) {
  FsClient& client = fs_.First();
  client.CreateDir("/dir");
  client.WriteFile("/dir/file", "x");
  // Taken after the directory and file are made, as only the growth from here on is compared.
  const FileSystemPerformance before = CallExternal(0, client.Actor(), &FileSystem::GetPerformance);
  // Three opens must raise hits plus misses by at least 3. The sum is used because either counter
  // may take a lookup, and more lookups than one per open are allowed.
  for (int i = 0; i < 3; ++i) {
    client.Close(client.Open("/dir/file", DesiredAccess::kRead));
  }
  const FileSystemPerformance after = CallExternal(0, client.Actor(), &FileSystem::GetPerformance);
  // Each open resolved the directory through the path cache.
  EXPECT_GE(after.pathCache.hits + after.pathCache.misses, before.pathCache.hits + before.pathCache.misses + 3);
  const std::vector<unsigned long> limits{0,    5,    10,   25,    50,    100,   250,   500,
                                          1000, 2500, 5000, 10000, 25000, 50000, 100000};
  for (const BandedCounter<unsigned long>* counter :
       {&after.readLatencies, &after.writeLatencies, &after.getInfoLatencies, &after.opsLatencies}) {
    EXPECT_EQ(counter->Limits(), limits);
    // One count for each limit, 15 in all: a counter with an extra slot for larger values would
    // fail here even if it were all zeros.
    EXPECT_EQ(counter->Counts(), std::vector<uint64_t>(limits.size(), 0));
  }
  // The actor's operations record nothing into the totals.
  EXPECT_EQ(after.totalBytesRead + after.totalBytesWritten + after.totalTimedoutOps, 0u);
  // The counters are summed to check them together: one recorded operation of any of these kinds
  // makes the sum nonzero.
  EXPECT_EQ(after.all.count + after.reads.count + after.writes.count + after.opens.count, 0u);
}

// ---- The host flag, with a host layer ----------------------------------------------------------------

TEST(FileSystemActorHostFlagTest,
     TheHostFlagIsKeptAndToldToTheHostLayerAsTheObjectStoreStateAfterTwoEmptyListsAndTheCacheStateAsItCame) {
  constexpr uint64_t kBlock = 16384;
  chain_test::SetUpChainProcess(kBlock);
  // Locals are destroyed in reverse order, so the chain goes before the peers it talks to, and
  // both before the directory that holds its files.
  TempDir dir;
  chain_test::ChainPeers peers;
  ASSERT_TRUE(peers.Ready()) << "The S3 server did not start: run ./dev deps";
  chain_test::ChainOptions options;
  options.directory = dir.Path() / "client";
  options.cacheSizeMiB = 64;
  chain_test::FileStoreChain chain(peers, options);
  auto host = std::make_shared<host_test::HostOSRecorder>();
  FileSystemContext context;
  // The same metadata store fills two roles, as the store and as the synchronizer.
  context.metaStore = chain.MetaStore();
  context.synchronizer = chain.MetaStore();
  context.fileStore = chain.FileStore();
  context.configManager = chain.ConfigManager();
  context.dataCache = chain.DataCache();
  context.objectStore = chain.Router();
  context.hostOS = host;
  FileSystemParams params;
  params.name = "kelsum.workspace";
  params.blockSize = static_cast<uint32_t>(kBlock);
  // 16384 is 2^14, so the limit is 2^45 bytes, or 2^31 blocks. The shift needs the 64-bit type of
  // kBlock; the block size itself fits the 32-bit field above.
  params.fileSizeLimit = kBlock << 31;
  params.nodeNumber = 1;
  // The lambda captures by value, so the factory has its own context and parameters on whichever
  // thread it runs. The test keeps its pointer to the same recorder.
  const ActorRef actor = chain.System().CreateActorOf(chain.System().GetDispatcher(), "FileSystem", [=] {
    return new FileSystemActor(context, params, ShareAccessList{}, Config::SettingList{});
  });
  // The flag is on before anyone has set it.
  EXPECT_TRUE(CallExternal(0, actor, &FileSystemControl::GetHostFlag));
  CallExternal(0, actor, &FileSystemControl::SetHostFlag, false);
  EXPECT_FALSE(CallExternal(0, actor, &FileSystemControl::GetHostFlag));
  CallExternal(0, actor, &FileSystemControl::SetHostFlag, true);
  EXPECT_TRUE(CallExternal(0, actor, &FileSystemControl::GetHostFlag));
  // Each change of the flag leaves a pair: a tree call with two empty lists, then the object
  // store's state. Switching off and on again therefore gives four entries in this order.
  EXPECT_EQ(host->Calls(),
            (std::vector<std::string>{"tree [] []", "object store off", "tree [] []", "object store on"}));
  // The data cache's state reaches the host layer as it came.
  CallExternal(0, actor, &FileSystemControl::SetOnline, false);
  CallExternal(0, actor, &FileSystemControl::SetOnline, true);
  // The recorder was not cleared, so the first four calls are repeated here. The cache's state
  // adds one call per switch, with no tree call before it.
  EXPECT_EQ(host->Calls(), (std::vector<std::string>{"tree [] []", "object store off", "tree [] []",
                                                     "object store on", "cache off", "cache on"}));
  // With a host layer the notification sender exists: its statistics are
  // in the record, nothing sent yet.
  const FileSystemPerformance performance = CallExternal(0, actor, &FileSystem::GetPerformance);
  EXPECT_EQ(performance.notifications.inFlight, 0u);
  EXPECT_EQ(performance.notifications.queued, 0u);
  // Stops the actor while the chain's stores it was given still exist, waiting at most 60 seconds,
  // rather than leaving it running when the locals are destroyed.
  chain.System().StopActor(actor, std::chrono::seconds(60));
}

}  // namespace
