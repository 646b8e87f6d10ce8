// A large tree pinned through the file-system actor of one client over its
// whole real chain (the client metadata store on LMDB synchronised with the
// hub for tests, the file store, the data cache and the S3 server of the
// tests), with the client's preload manager "Preloader" on a clock and retry
// ticks the test moves: every block is fetched from the bucket and pinned in
// the data cache, the tree's metadata ranges are pinned in the metadata
// cache, the preload keeps to its bound of outstanding I/Os, waits with one
// probe a tick while the S3 server is down and goes on once it is back; the
// root is stored in "PinnedEntries" and the unpin releases every pin.
//
// The tree holds 64 MiB. ORVIK_LARGE_PIN=1 in the environment makes it 1 GiB
// (a run of some minutes, with a data cache of twice that on disk).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "FileSystemActorChain.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "ObjectStore/ObjectStoreRouter/ObjectStoreRouter.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "RandomBytes.h"
#include "TempDir.h"
#include "TestDeadline.h"
#include "unit/Preloader/PreloaderTestSupport.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::kBlockSize;
using Path = boost::filesystem::path;

constexpr std::chrono::seconds kStopWait{60};
constexpr int64_t kSecond = 1000000;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kFileSize = kMiB;
constexpr uint64_t kFilesPerDir = 16;
constexpr NodeId kNode = 21;
const char* const kFetchLine = "Fetching from object ";
const char* const kFetchedLine = " completed.";

uint64_t TreeBytes() {
  const char* large = std::getenv("ORVIK_LARGE_PIN");
  return large != nullptr && std::string(large) == "1" ? 1024 * kMiB : 64 * kMiB;
}

class LargePinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  void TearDown() override {
    if (!storeRunning_) {
      fs_.Peers().StartObjectStore();
    }
    StopClient();
  }

  /// A client of `node` over the test's directory, with a data cache that
  /// holds the tree twice, and its preload manager on the test's clock and
  /// ticks, handed over as the kelsum client does after start.
  FsClient& StartClient(NodeId node) {
    fs_test::FsClientOptions options;
    options.localSettings = {Config::Setting("DataCache.Size", static_cast<uint32_t>(2 * TreeBytes() / kMiB + 64))};
    client_ = std::make_unique<FsClient>(fs_.Peers(), dir_.Path() / "client", node, ShareAccessList{fs_.RootShare()},
                                         options);
    chain_test::FileStoreChain& chain = client_->Chain();
    // A read that fails tells the scheduler at once that the store is gone,
    // instead of after its retries.
    CallExternal(0, chain.Scheduler(), &ObjectStoreSchedulerBase::SetMaxRetryTime, uint64_t{1});
    sends_ = std::make_unique<preload_test::HeldDelayedSends>();
    PreloadManagerOptions managerOptions;
    managerOptions.clock = std::make_unique<preload_test::TestClock>(now_);
    managerOptions.delayedSends = sends_.get();
    manager_ = chain.System().CreateActorOf(chain.System().GetDispatcher(), "Preloader",
                                            MakePreloadManagerBuilder(client_->Actor(), chain.DataCache(),
                                                                      chain.MetaStore(), std::move(managerOptions)));
    CallExternal(0, client_->Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(manager_));
    CallExternal(0, client_->Actor(), &FileSystemControl::InitPreHydrationManager, ActorRefWeak(manager_));
    return *client_;
  }
  void StopClient() {
    if (client_ != nullptr) {
      client_->Chain().System().StopActor(std::exchange(manager_, nullptr), kStopWait);
      client_.reset();
    }
  }

  std::vector<PreloaderInfo> Preloaders() {
    return CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard);
  }
  PreloadManagerPerformance Performance() { return CallExternal(0, manager_, &PreloadManagerBase::GetPerformance); }
  bool Retrying() { return CallExternal(0, manager_, &PreloadManagerInternal::IsRetrying); }
  /// Asks until `reached` holds, probing the actor between the questions;
  /// bounded by time, not by the number of asks: a question answered from
  /// memory on this thread takes microseconds, and the first fetches after
  /// the store's outage take seconds. The bound grows with the tree (the
  /// preload's last stretch at full speed takes one wait). Each ask also
  /// checks the manager's and the preloaders' counts of outstanding I/Os
  /// against the bound.
  bool AwaitCounted(const std::function<bool(const std::vector<PreloaderInfo>&)>& reached) {
    const auto deadline = std::chrono::steady_clock::now() +
                          test_support::kDeadline * std::max<uint64_t>(1, TreeBytes() / (64 * kMiB));
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<PreloaderInfo> infos = Preloaders();
      EXPECT_LE(Performance().outstandingFetches, PreloadManager::kMaxOutstandingIos);
      for (const PreloaderInfo& info : infos) {
        EXPECT_LE(info.outstandingFetches, PreloadManager::kMaxOutstandingIos);
      }
      if (reached(infos)) {
        return true;
      }
      client_->Probe();
    }
    return false;
  }
  bool AwaitEnded(size_t count) {
    return AwaitCounted([count](const std::vector<PreloaderInfo>& infos) {
      return static_cast<size_t>(std::count_if(infos.begin(), infos.end(), [](const PreloaderInfo& info) {
               return info.state == PreloaderState::Completed || info.state == PreloaderState::Aborted;
             })) >= count;
    });
  }
  /// Until no I/O of the manager is in flight.
  bool AwaitQuiet() {
    return AwaitCounted([this](const std::vector<PreloaderInfo>&) { return Performance().outstandingFetches == 0; });
  }
  uint64_t PinnedPages(const FileId& file) {
    return CallExternal(0, client_->Chain().DataCache(), &BlockStore::CacheControl::GetPinnedPages,
                        BlockStore::ExtendedObjectId(file, BlockStore::ExtendedObjectId::kNoSnapshot));
  }
  /// The ranges the client's metadata cache holds pinned.
  uint64_t PinnedRanges() {
    return CallExternal(0, client_->Chain().MetaStore(), &MetaStoreCacheControl::GetCacheSize);
  }
  Config::MultiString StoredPins() {
    const Config::SettingList settings = CallExternal(
        0, client_->Chain().ConfigManager(), &ConfigManagerBase::GetTargetSettings, std::string("FileSystem"));
    return Config::GetRequiredStringList("PinnedEntries", settings);
  }
  FileId LinkOf(const Path& path) {
    const FileHandle handle = client_->Open(path, 0);
    client_->Close(handle);
    return FileId(handle.linkId);
  }
  /// The most block fetches the captured lines from `from` on show in
  /// flight at once, counting from none in flight: each issue and each
  /// completion is logged on the manager's actor, in order, except the
  /// failures of an unreachable store, so only a stretch without them counts
  /// exactly.
  static int MostFetchesInFlight(const LogCapture& log, size_t from) {
    int inFlight = 0;
    int most = 0;
    const std::vector<std::pair<int, std::string>> lines = log.Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      const std::string& line = lines[i].second;
      if (line.rfind(kFetchLine, 0) == 0) {
        most = std::max(most, ++inFlight);
      } else if (line.rfind("Fetch from object ", 0) == 0) {
        --inFlight;
      }
    }
    return most;
  }
  /// Moves the clock a second on and delivers the held tick; how many block
  /// fetches it sent, once they have completed.
  int Tick(LogCapture& log) {
    *now_ += kSecond;
    const int before = log.Count(kFetchLine);
    EXPECT_TRUE(sends_->FireRetryTimer()) << "a retrying manager keeps a tick coming";
    EXPECT_TRUE(AwaitQuiet());
    return log.Count(kFetchLine) - before;
  }

  FileSystemActorChain fs_;
  TempDir dir_;
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<preload_test::HeldDelayedSends> sends_;
  std::unique_ptr<FsClient> client_;
  ActorRef manager_;
  bool storeRunning_ = true;
};

TEST_F(LargePinTest, EveryBlockAndTheMetadataArePinnedThroughAnOutageAndTheUnpinReleasesThem) {
  FsClient& writer = StartClient(kNode);
  const uint64_t fileCount = TreeBytes() / kFileSize;
  const uint64_t blocksPerFile = kFileSize / kBlockSize;
  writer.CreateDir("/big");
  std::vector<Path> paths;
  std::vector<FileId> files;
  for (uint64_t i = 0; i < fileCount; ++i) {
    const Path dir = "/big/d" + std::to_string(i / kFilesPerDir);
    if (i % kFilesPerDir == 0) {
      writer.CreateDir(dir);
    }
    paths.push_back(dir / ("f" + std::to_string(i)));
    files.push_back(writer.WriteFile(paths.back(), RandomBytes(kFileSize, static_cast<uint32_t>(i))).fileId);
  }
  writer.FlushAll();
  writer.Chain().FlushToStorage();
  // Only the bucket holds the blocks: the preload has to fetch them all.
  writer.Chain().DropCaches(files);
  const uint64_t rangesBefore = PinnedRanges();

  LogCapture log("Preloader");
  CallExternal(0, writer.Actor(), &FileSystem::Pin, Path("/big"));
  // Mid-preload: once some blocks came in, the S3 server goes.
  ASSERT_TRUE(AwaitCounted([](const std::vector<PreloaderInfo>& infos) {
    return !infos.empty() && infos[0].totalFetches >= PreloadManager::kMaxOutstandingIos;
  }));
  fs_.Peers().StopObjectStore();
  storeRunning_ = false;
  const int mostBeforeOutage = MostFetchesInFlight(log, 0);
  ASSERT_TRUE(AwaitCounted([this](const std::vector<PreloaderInfo>&) { return Retrying(); }));
  ASSERT_TRUE(AwaitQuiet());
  const uint64_t fetchedBefore = Preloaders()[0].totalFetches;
  ASSERT_LT(fetchedBefore, fileCount * blocksPerFile) << "the preload ended before the outage";
  for (int tick = 1; tick <= 3; ++tick) {
    EXPECT_EQ(Tick(log), 1) << "one probe at tick " << tick;
  }
  EXPECT_EQ(Preloaders()[0].totalFetches, fetchedBefore);
  EXPECT_EQ(Preloaders()[0].state, PreloaderState::Running);

  // Back: the probes reach it and the preload goes on at full speed.
  ASSERT_TRUE(fs_.Peers().StartObjectStore());
  storeRunning_ = true;
  CallExternal(0, writer.Chain().Scheduler(), &ObjectStoreSchedulerBase::CheckConnectionState);
  size_t resumedFrom = 0;
  for (int tick = 0; Retrying(); ++tick) {
    ASSERT_LE(tick, 10) << "a probe reaches the store once it is back";
    CallExternal(0, writer.Chain().Router(), &HealthBase::CheckHealth);
    resumedFrom = log.Lines().size();
    const int sent = Tick(log);
    ASSERT_TRUE(sent <= 1 || !Retrying()) << "a failing probe is one fetch, " << sent << " went out";
  }
  ASSERT_TRUE(AwaitEnded(1)) << "the pin preload never ended";
  const PreloaderInfo pinned = Preloaders()[0];
  EXPECT_EQ(pinned.state, PreloaderState::Completed);
  EXPECT_EQ(pinned.totalFetches, fileCount * blocksPerFile) << "each block fetched once";
  EXPECT_EQ(pinned.totalFiles, fileCount);
  // Before the outage and from the tick that went through on, no block
  // fetch failed unlogged.
  for (const int most : {mostBeforeOutage, MostFetchesInFlight(log, resumedFrom)}) {
    EXPECT_LE(most, static_cast<int>(PreloadManager::kMaxOutstandingIos));
    EXPECT_GT(most, 1) << "the preload fetches side by side";
  }
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(PinnedPages(files[i]), blocksPerFile) << paths[i];
  }
  const uint64_t rangesPinned = PinnedRanges();
  EXPECT_GT(rangesPinned, rangesBefore) << "the tree's metadata ranges are pinned";
  const FileId root = LinkOf("/big");

  // The root is kept where the client finds it at its next start.
  EXPECT_EQ(StoredPins(), Config::MultiString{root.ToString()});
  EXPECT_EQ(CallExternal(0, writer.Actor(), &FileSystem::GetPinnedRootIds), std::vector<FileId>{root});

  CallExternal(0, writer.Actor(), &FileSystem::Unpin, Path("/big"));
  // Once the unpin preloader has ended too, every page is released.
  ASSERT_TRUE(AwaitCounted([&](const std::vector<PreloaderInfo>& infos) {
    const bool ended = infos.size() == 2 && std::all_of(infos.begin(), infos.end(), [](const PreloaderInfo& info) {
                         return info.state == PreloaderState::Completed || info.state == PreloaderState::Aborted;
                       });
    return ended &&
           std::all_of(files.begin(), files.end(), [&](const FileId& file) { return PinnedPages(file) == 0; });
  })) << "the unpin never released the pages";
  EXPECT_TRUE(StoredPins().empty());
  EXPECT_FALSE(CallExternal(0, writer.Actor(), &FileSystem::IsPinned, paths.back()));
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(PinnedPages(files[i]), 0u) << paths[i];
  }
  EXPECT_EQ(PinnedRanges(), rangesBefore);

  // Pinned again, with the tree's metadata records merged by the reads
  // before: every block and every range is taken again.
  CallExternal(0, writer.Actor(), &FileSystem::Pin, Path("/big"));
  ASSERT_TRUE(AwaitCounted([&](const std::vector<PreloaderInfo>& infos) {
    return infos.size() == 3 &&
           (infos[2].state == PreloaderState::Completed || infos[2].state == PreloaderState::Aborted);
  })) << "the second pin never ended";
  EXPECT_EQ(Preloaders()[2].state, PreloaderState::Completed);
  EXPECT_EQ(Preloaders()[2].totalFiles, fileCount);
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(PinnedPages(files[i]), blocksPerFile) << paths[i];
  }
  EXPECT_GT(PinnedRanges(), rangesBefore);
}

}  // namespace
