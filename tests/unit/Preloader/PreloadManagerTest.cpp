// The preload manager actor over a client's real block path: its data cache
// on a real cache directory over the log store, the scheduler and the S3
// store on the S3 server of the tests, its metadata in a client metadata store
// on LMDB synchronised with the hub for tests. The test preloader fetches and
// pins every block of the files below its root through the manager; the
// manager's clock and its delayed messages are the test's, so retry ticks
// come exactly when the test delivers them.
#include "FileSystem/Preloader/PreloadManager.h"

#include <atomic>
#include <map>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/ObjectStoreRouter/ObjectStoreRouter.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "FileStoreChain.h"
#include "LogCapture.h"
#include "PreloaderTestSupport.h"
#include "RandomBytes.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

using chain_test::ChainOptions;
using chain_test::ChainPeers;
using chain_test::FileStoreChain;
using preload_test::HeldDelayedSends;
using preload_test::IoLog;
using preload_test::PollUntil;
using preload_test::TestClock;
using preload_test::TestPreloadManager;
using preload_test::Tree;
using preload_test::TreeFileSystem;

// Set for the whole process by the fixture's constructor; file sizes and expected byte counts are
// multiples of it.
constexpr uint64_t kBlock = 16384;
// The test clock counts microseconds.
constexpr int64_t kSecond = 1000000;
const SecureString kKey(32, 'k');
// Kept clear of the ids AddDirectory gives out, which start at 100 for directories and 1000 for
// files.
const FileId kRoot(1, 1);

// The manager, the data cache and the fetches run on the actor system's threads while the test
// body runs on its own, so a test has to wait, through AwaitQuiet or AwaitFinished, before it
// reads counters that fetches change.
class PreloadManagerTest : public ::testing::Test {
 protected:
  PreloadManagerTest() { chain_test::SetUpChainProcess(kBlock); }

  void SetUp() override {
    // A failed assertion here skips the test body but not TearDown, which therefore has to cope
    // with a null chain_.
    ASSERT_TRUE(peers_->Ready()) << "The S3 server did not start: run ./dev deps";
    ChainOptions options;
    options.directory = dir_.Path() / "client";
    options.cacheSizeMiB = 64;
    chain_ = std::make_unique<FileStoreChain>(*peers_, options);
    // A read that fails tells the scheduler at once that the store is gone,
    // instead of after its retries.
    CallExternal(0, chain_->Scheduler(), &ObjectStoreSchedulerBase::SetMaxRetryTime, uint64_t{1});
    tree_->Add(kRoot, FileId(), "/", FsEntry::Type::Dir, 0);
    ActorSystem& system = chain_->System();
    // Captured as a local copy so that the factory shares ownership of the tree and does not hold
    // the fixture itself. The same goes for the locals the manager's factory captures below.
    std::shared_ptr<Tree> tree = tree_;
    fileSystem_ =
        system.CreateActorOf(system.GetDispatcher(), "FileSystem", [tree] { return new TreeFileSystem(tree); });
    // The options are moved out of this shared holder when the actor is built, so the factory
    // gives a usable manager once; a second call would find them moved from.
    auto held = std::make_shared<PreloadManagerOptions>();
    held->clock = std::make_unique<TestClock>(now_);
    // The manager keeps a pointer into the fixture, so it has to be stopped before the fixture
    // goes away; TearDown sees to that.
    held->delayedSends = &sends_;
    ActorRef fileSystem = fileSystem_;
    ActorRef dataCache = chain_->DataCache();
    ActorRef metaStore = chain_->MetaStore();
    std::shared_ptr<IoLog> log = log_;
    manager_ = system.CreateActorOf(system.GetDispatcher(), "Preloader", [=] {
      return new TestPreloadManager(fileSystem, dataCache, metaStore, std::move(*held), tree, log);
    });
  }

  void TearDown() override {
    if (chain_ != nullptr) {
      // A test may end, or fail, with the store stopped; it is started again before the actors and
      // the chain are shut down.
      if (!storeRunning_) {
        peers_->StartObjectStore();
      }
      // The manager goes first because it uses the file system actor, and the chain last because
      // it owns the actor system that both run in.
      chain_->System().StopActor(manager_, std::chrono::seconds(60));
      chain_->System().StopActor(fileSystem_, std::chrono::seconds(60));
      chain_.reset();
    }
  }

  /// A directory below the root with `files` files of `blocks` blocks each,
  /// written through the file store and then only in the bucket: the data
  /// cache holds none of their pages.
  std::vector<FileId> AddDirectory(uint64_t dirNumber, int files, uint32_t blocks) {
    // Ids and paths follow from the directory number: AddDirectory(2, 2, 20) makes directory 102
    // at /d2 with files 3000 and 3001 at /d2/f0 and /d2/f1. Keep `files` at 1000 or less, or the
    // ids run into those of the next directory.
    const FileId dir(100 + dirNumber, 1);
    const std::string dirPath = "/d" + std::to_string(dirNumber);
    tree_->Add(dir, kRoot, dirPath, FsEntry::Type::Dir, 0);
    std::vector<FileId> ids;
    for (int i = 0; i < files; ++i) {
      const FileId file(1000 * (dirNumber + 1) + static_cast<uint64_t>(i), 1);
      tree_->Add(file, dir, dirPath + "/f" + std::to_string(i), FsEntry::Type::File, blocks);
      // The tree tells the preloader which files to walk, the chain holds their content; a file
      // needs both before its blocks can be fetched.
      chain_->Create(file);
      chain_->Write(
          file, 0,
          RandomBytes(blocks * kBlock, static_cast<uint32_t>(1000 * (dirNumber + 1) + static_cast<uint64_t>(i))),
          kKey);
      ids.push_back(file);
      // Remembered as the number of pages a finished pin has to hold for this file.
      blocks_[file] = blocks;
    }
    // The flush has to come first: it puts the blocks into the bucket, from which they are fetched
    // once the cached pages are dropped.
    chain_->FlushToStorage();
    chain_->DropCaches(ids);
    return ids;
  }

  // Repeats the formula of AddDirectory, and also names directories that were never added there,
  // such as number 9.
  FileId DirId(uint64_t dirNumber) const { return FileId(100 + dirNumber, 1); }

  // Returns once the manager has handled the start, not once the preload is done. An exception
  // thrown while it is handled reaches the caller, which the test of failing starts relies on.
  void Start(const FileId& root, PreloadType type) {
    CallExternal(0, manager_, &PreloadManagerBase::StartPreload, root, type);
  }
  std::vector<PreloaderInfo> Preloaders(PreloadGroup group = PreloadGroup::Standard) {
    return CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, group);
  }
  PreloadManagerPerformance Performance() { return CallExternal(0, manager_, &PreloadManagerBase::GetPerformance); }
  bool Retrying() { return CallExternal(0, manager_, &PreloadManagerInternal::IsRetrying); }
  // In these tests a pinned block counts as one page, so the result compares directly with a
  // file's block count.
  uint64_t PinnedPages(const FileId& file) {
    return CallExternal(0, chain_->DataCache(), &BlockStore::CacheControl::GetPinnedPages,
                        BlockStore::ExtendedObjectId(file));
  }
  /// Waits until every fetch issued so far has completed and the manager has
  /// taken in each outcome (the preloader hears of a completion first).
  void AwaitQuiet(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    // The file and line defaults are evaluated where AwaitQuiet is called, so they name the test's
    // own line rather than this helper's.
    log_->WaitFor([](uint64_t issued, uint64_t succeeded, uint64_t failed) { return succeeded + failed == issued; },
                  file, line);
    PollUntil("no fetch outstanding in the manager", [&] { return Performance().outstandingFetches == 0; });
  }
  /// Waits until the manager's registry (either group) shows a preloader of
  /// the root in a final state; asks again after each answer.
  PreloaderInfo AwaitFinished(const FileId& root) {
    // Gives the first match, looking through the standard group before pre-hydration. An ended
    // preloader of the same root that is still listed would be taken for the new one, so a test
    // that reuses a root clears the old one with FireRemovals first.
    PreloaderInfo finished;
    PollUntil("an ended preloader of " + root.ToString(), [&] {
      std::vector<PreloaderInfo> all = Preloaders(PreloadGroup::Standard);
      for (const PreloaderInfo& info : Preloaders(PreloadGroup::PreHydration)) {
        all.push_back(info);
      }
      for (const PreloaderInfo& info : all) {
        if (info.entry.fileId == root &&
            (info.state == PreloaderState::Completed || info.state == PreloaderState::Aborted)) {
          finished = info;
          return true;
        }
      }
      return false;
    });
    return finished;
  }
  /// Moves the clock on and delivers the held tick; how many fetches it
  /// sent, once they have completed.
  uint64_t Tick(int64_t by = kSecond, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    *now_ += by;
    // Read before the timer fires, so that no fetch of this tick is missed. The clock has already
    // moved by then, so the manager handles the tick at the new time.
    const uint64_t before = log_->IssuedCount();
    EXPECT_TRUE(sends_.FireRetryTimer()) << "a retrying manager keeps a tick coming";
    AwaitQuiet(file, line);
    return log_->IssuedCount() - before;
  }
  void StopStore() {
    peers_->StopObjectStore();
    // Tells TearDown that the store has to be started again.
    storeRunning_ = false;
  }
  /// Brings the store back and has the scheduler probe it, as its own probe
  /// timer does.
  void StartStore() {
    // If the start fails, the assertion returns with storeRunning_ still false, and TearDown tries
    // once more.
    ASSERT_TRUE(peers_->StartObjectStore());
    storeRunning_ = true;
    CallExternal(0, chain_->Scheduler(), &ObjectStoreSchedulerBase::CheckConnectionState);
  }
  /// The router's periodic health check, as its timer runs it; its first
  /// probe after the store's return may still meet a dropped connection.
  void CheckRouterHealth() { CallExternal(0, chain_->Router(), &HealthBase::CheckHealth); }
  /// Removes every object of the bucket: the blocks are gone for good.
  void EmptyBucket() {
    // The files stay in the tree and in the metadata, so the preloader still asks for their
    // blocks; the store is up and answers, but has nothing to give.
    for (const FileStoreChain::Object& object : chain_->BucketObjects()) {
      CallExternal(0, chain_->Router(), &ObjectStore::DeleteObject, peers_->Bucket(), object.key);
    }
  }

  // Declared first and so destroyed last, after the objects that keep files in it.
  TempDir dir_;
  std::unique_ptr<ChainPeers> peers_ = std::make_unique<ChainPeers>();
  std::unique_ptr<FileStoreChain> chain_;
  std::shared_ptr<Tree> tree_ = std::make_shared<Tree>();
  std::shared_ptr<IoLog> log_ = std::make_shared<IoLog>();
  // Atomic because the test moves the clock on from its own thread while the manager reads it on
  // another; shared because TestClock needs it too.
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
  // Keeps the manager's delayed messages, retry ticks and removals alike, until a test fires them.
  HeldDelayedSends sends_;
  ActorRef fileSystem_;
  ActorRef manager_;
  std::map<FileId, uint32_t> blocks_;
  bool storeRunning_ = true;
};

TEST_F(PreloadManagerTest, ThreePreloadsNeverPassSixtyFourOutstandingFetchesAndPinEveryBlock) {
  // 4 x 30, 2 x 20 and 1 x 10 blocks make 120 + 40 + 10 = 170. The first directory alone exceeds
  // the bound of 64, so the three preloads have to share it.
  const std::vector<FileId> a = AddDirectory(1, 4, 30);
  const std::vector<FileId> b = AddDirectory(2, 2, 20);
  const std::vector<FileId> c = AddDirectory(3, 1, 10);
  Start(DirId(1), PreloadType::Pin);
  Start(DirId(2), PreloadType::Pin);
  Start(DirId(3), PreloadType::PreHydration);
  EXPECT_EQ(AwaitFinished(DirId(1)).state, PreloaderState::Completed);
  EXPECT_EQ(AwaitFinished(DirId(2)).state, PreloaderState::Completed);
  const PreloaderInfo hydrated = AwaitFinished(DirId(3));
  EXPECT_EQ(hydrated.state, PreloaderState::Completed);
  AwaitQuiet();

  EXPECT_EQ(log_->MostInFlight(), PreloadManager::kMaxOutstandingIos)
      << "the first pass fills the bound, and no pass goes past it";
  EXPECT_EQ(log_->Failed(), 0u);
  EXPECT_EQ(log_->PinnedBlocks(), 170u) << "the data cache pinned every block it served";
  for (const auto& [file, blocks] : blocks_) {
    EXPECT_EQ(PinnedPages(file), blocks) << file;
  }

  // Two, not three: the pre-hydration of directory 3 is listed in its own group.
  const std::vector<PreloaderInfo> standard = Preloaders(PreloadGroup::Standard);
  ASSERT_EQ(standard.size(), 2u);
  EXPECT_EQ(standard[0].entry.fileId, DirId(1)) << "in the order of their starts";
  EXPECT_EQ(standard[0].totalFetches, 120u);
  EXPECT_EQ(standard[0].totalBytes, 120 * kBlock);
  EXPECT_EQ(standard[0].totalFiles, 4u);
  EXPECT_EQ(standard[0].outstandingFetches, 0u);
  EXPECT_FALSE(standard[0].simulated);
  EXPECT_EQ(standard[1].totalFetches, 40u);
  EXPECT_EQ(hydrated.totalFetches, 10u);
  ASSERT_EQ(Preloaders(PreloadGroup::PreHydration).size(), 1u);

  PreloadManagerPerformance performance = Performance();
  // The performance spans both groups: 120 + 40 + 10 fetches, and 4 + 2 + 1 files.
  EXPECT_EQ(performance.totalFetches, 170u);
  EXPECT_EQ(performance.totalBytesFetched, 170 * kBlock);
  EXPECT_EQ(performance.totalFilesPreloaded, 7u);
  EXPECT_EQ(performance.outstandingFetches, 0u);
  EXPECT_EQ(performance.activePreloaders, 0u);
  EXPECT_EQ(performance.pendingPreloaders, 0u);

  EXPECT_EQ(sends_.RemovalDelays(), std::vector<uint64_t>(3, 60000u)) << "finished preloaders stay listed 60 s";
  // Stands in for the 60 seconds passing: the held removals reach the manager now.
  sends_.FireRemovals();
  EXPECT_TRUE(Preloaders(PreloadGroup::Standard).empty());
  EXPECT_TRUE(Preloaders(PreloadGroup::PreHydration).empty());
  performance = Performance();
  EXPECT_EQ(performance.totalFetches, 170u) << "retired preloaders' counters move into the totals";
  EXPECT_EQ(performance.totalFilesPreloaded, 7u);
  EXPECT_FALSE(Retrying());
}

TEST_F(PreloadManagerTest, AnUnpinReleasesThePagesAPinHeldAndAnEmptyRootEndsAtItsFirstTurn) {
  const std::vector<FileId> files = AddDirectory(1, 2, 5);
  Start(DirId(1), PreloadType::Pin);
  AwaitFinished(DirId(1));
  for (const FileId& file : files) {
    ASSERT_EQ(PinnedPages(file), 5u);
  }
  // Takes the finished pin off the list; otherwise AwaitFinished below could return it in place of
  // the unpin.
  sends_.FireRemovals();
  Start(DirId(1), PreloadType::Unpin);
  const PreloaderInfo unpinned = AwaitFinished(DirId(1));
  EXPECT_EQ(unpinned.state, PreloaderState::Completed);
  EXPECT_EQ(unpinned.totalFiles, 2u);
  for (const FileId& file : files) {
    EXPECT_EQ(PinnedPages(file), 0u) << file;
  }
  sends_.FireRemovals();

  // Added to the tree alone, with no files, so the walk finds nothing to fetch and the preload has
  // to end without a completion to prompt it.
  tree_->Add(DirId(9), kRoot, "/d9", FsEntry::Type::Dir, 0);
  Start(DirId(9), PreloadType::Pin);
  const PreloaderInfo empty = AwaitFinished(DirId(9));
  EXPECT_EQ(empty.state, PreloaderState::Completed);
  EXPECT_EQ(empty.totalFetches, 0u);
  EXPECT_EQ(sends_.RemovalDelays().size(), 1u) << "the manager heard of its end once";
}

TEST_F(PreloadManagerTest, APinOverATreeAbortsThePreloadsBelowItAndStopPreloadsEndsASubtree) {
  // 80 blocks are more than the 64 that may be outstanding, so even one of the two preloads fills
  // the bound and still has work left.
  AddDirectory(1, 1, 80);
  AddDirectory(2, 1, 80);
  // Stopped only after the files were written, as AddDirectory needs the store for its flush.
  StopStore();
  Start(DirId(1), PreloadType::Pin);
  Start(DirId(2), PreloadType::Pin);
  log_->WaitFor([](uint64_t, uint64_t, uint64_t failed) { return failed >= PreloadManager::kMaxOutstandingIos; });
  // With nothing in flight the aborts below take effect at once, so the states can be read
  // straight after the start.
  AwaitQuiet();
  Start(kRoot, PreloadType::Pin);
  std::vector<PreloaderInfo> preloaders = Preloaders();
  ASSERT_EQ(preloaders.size(), 3u);
  EXPECT_EQ(preloaders[0].state, PreloaderState::Aborted) << "the new root holds it";
  EXPECT_EQ(preloaders[1].state, PreloaderState::Aborted);
  EXPECT_EQ(preloaders[2].entry.fileId, kRoot);
  EXPECT_EQ(preloaders[2].state, PreloaderState::Running);
  AwaitQuiet();

  // Ends preloads whose root lies at or below the given directory. The running one starts above
  // it, so it goes on.
  CallExternal(0, manager_, &PreloadManagerBase::StopPreloads, DirId(1));
  EXPECT_EQ(Preloaders()[2].state, PreloaderState::Running) << "the root is not within the directory";
  CallExternal(0, manager_, &PreloadManagerBase::StopPreloads, kRoot);
  EXPECT_EQ(Preloaders()[2].state, PreloaderState::Aborted);
  EXPECT_FALSE(Retrying()) << "no active preloader retries any more";
}

TEST_F(PreloadManagerTest, AStoppedObjectStoreMovesTheManagerToOneProbeATickAndThePreloadResumesOnceItIsBack) {
  const std::vector<FileId> files = AddDirectory(1, 4, 30);
  StopStore();
  Start(DirId(1), PreloadType::Pin);
  // Waits for 64 failures rather than for quiet, because a moment without outstanding fetches
  // could come before the batch has gone out.
  log_->WaitFor([](uint64_t, uint64_t, uint64_t failed) { return failed >= PreloadManager::kMaxOutstandingIos; });
  ASSERT_LE(log_->IssuedCount(), PreloadManager::kMaxOutstandingIos + 1) << "at most one probe follows the batch";
  AwaitQuiet();
  EXPECT_TRUE(Retrying());
  EXPECT_EQ(Performance().outstandingFetches, 0u);
  // With the store still down, the number of fetches must not grow beyond one per tick, however
  // many blocks are waiting.
  for (int tick = 1; tick <= 3; ++tick) {
    EXPECT_EQ(Tick(), 1u) << "one probe at tick " << tick;
  }
  EXPECT_EQ(log_->Succeeded(), 0u);
  EXPECT_TRUE(Retrying());

  StartStore();
  // How many ticks the recovery takes is not fixed, since a probe can still meet the old
  // connection; the loop ends at the first success and fails after eleven tries.
  for (int tick = 0; log_->Succeeded() == 0; ++tick) {
    ASSERT_LE(tick, 10) << "a probe reaches the store once it is back";
    CheckRouterHealth();
    const uint64_t sent = Tick();
    // More than one fetch in a tick is accepted only if one succeeded: the success ends the
    // retrying state and the other blocks follow within the same tick.
    ASSERT_TRUE(sent <= 1 || log_->Succeeded() != 0) << "a failing probe is one fetch, " << sent << " went out";
  }
  const PreloaderInfo finished = AwaitFinished(DirId(1));
  EXPECT_EQ(finished.state, PreloaderState::Completed) << "the preload went on at full speed";
  // 4 x 30: the failed attempts and probes are not counted, just the blocks that arrived.
  EXPECT_EQ(finished.totalFetches, 120u);
  EXPECT_FALSE(Retrying());
  for (const FileId& file : files) {
    EXPECT_EQ(PinnedPages(file), 30u) << file;
  }
}

TEST_F(PreloadManagerTest, FetchesThatFailForNoRetryableReasonBackOffAndAreGivenUpAfterTheLastRound) {
  AddDirectory(1, 1, 80);
  // Unlike a stopped store, a missing object is no reason to wait for better times, so this
  // failure has a limited number of rounds.
  EmptyBucket();
  Start(DirId(1), PreloadType::Pin);
  log_->WaitFor([](uint64_t, uint64_t, uint64_t failed) { return failed >= PreloadManager::kMaxOutstandingIos; });
  ASSERT_EQ(log_->IssuedCount(), PreloadManager::kMaxOutstandingIos) << "no failed block goes out again at once";
  AwaitQuiet();
  EXPECT_EQ(Performance().outstandingFetches, 0u);
  EXPECT_TRUE(Retrying());
  // The gaps before the nine probes are 1, 2, 4, 8, 16, 32, 60, 60 and 60 ticks of one second. The
  // first six add up to 63, and three full minutes more lead to 243.
  std::vector<int> probeTicks;
  int tick = 0;
  // A manager that still retries keeps one tick held; once the preload is given up none is asked
  // for, which ends the loop. The limit of 400 lies well above the last expected probe at 243.
  while (sends_.HeldTimers() != 0) {
    ++tick;
    ASSERT_LE(tick, 400);
    const uint64_t sent = Tick();
    ASSERT_LE(sent, 1u) << "tick " << tick;
    if (sent == 1) {
      probeTicks.push_back(tick);
    }
  }
  // The failed batch was the first round; nine probes make up the others,
  // each back-off twice the last up to a minute.
  EXPECT_EQ(probeTicks, (std::vector<int>{1, 3, 7, 15, 31, 63, 123, 183, 243}));
  const std::vector<PreloaderInfo> preloaders = Preloaders();
  // Aborted yet still listed, because its removal message has not been fired.
  ASSERT_EQ(preloaders.size(), 1u);
  EXPECT_EQ(preloaders[0].state, PreloaderState::Aborted);
  EXPECT_FALSE(Retrying());
  EXPECT_EQ(log_->Succeeded(), 0u);
}

TEST_F(PreloadManagerTest, PreHydrationRetryingNineHundredSecondsIsAbortedWhileAPinKeepsRetrying) {
  AddDirectory(1, 1, 2);
  AddDirectory(2, 1, 2);
  // Set before the starts, so the walk fails and no fetch is sent at all; this is why the count of
  // failed fetches is still zero at the end.
  tree_->offline = true;
  Start(DirId(1), PreloadType::PreHydration);
  Start(DirId(2), PreloadType::Pin);
  EXPECT_TRUE(Retrying()) << "an offline walk is a retryable failure";
  // Reads both groups afresh at each call. With at(), an empty list throws instead of being read
  // past its end.
  const auto states = [&] {
    const std::vector<PreloaderInfo> hydration = Preloaders(PreloadGroup::PreHydration);
    const std::vector<PreloaderInfo> pin = Preloaders(PreloadGroup::Standard);
    EXPECT_EQ(hydration.size(), 1u);
    EXPECT_EQ(pin.size(), 1u);
    return std::make_pair(hydration.at(0).state, pin.at(0).state);
  };
  // Tick takes a step, not a time, so the current time is subtracted: the clock lands on
  // 899,999,999 microseconds, one short of the limit. The next tick adds that one and marks the
  // limit itself as already too long.
  Tick(900 * kSecond - 1 - *now_);
  EXPECT_EQ(states(), std::make_pair(PreloaderState::Running, PreloaderState::Running)) << "at 899.999999 s";
  Tick(1);
  EXPECT_EQ(states(), std::make_pair(PreloaderState::Aborted, PreloaderState::Running)) << "at 900 s";
  EXPECT_TRUE(Retrying()) << "the pin still retries";
  tree_->offline = false;
  Tick();
  EXPECT_EQ(AwaitFinished(DirId(2)).state, PreloaderState::Completed);
  EXPECT_FALSE(Retrying());
  EXPECT_EQ(log_->Failed(), 0u);
}

TEST_F(PreloadManagerTest, ASecondPreHydrationOfARootAbortsTheFirstBeforeItStarts) {
  AddDirectory(1, 1, 2);
  // Keeps the first pre-hydration from finishing, so that the second start finds it still active.
  tree_->offline = true;
  Start(DirId(1), PreloadType::PreHydration);
  Start(DirId(1), PreloadType::PreHydration);
  const std::vector<PreloaderInfo> preloaders = Preloaders(PreloadGroup::PreHydration);
  ASSERT_EQ(preloaders.size(), 2u);
  EXPECT_EQ(preloaders[0].state, PreloaderState::Aborted);
  EXPECT_EQ(preloaders[1].state, PreloaderState::Running);
  EXPECT_TRUE(Preloaders(PreloadGroup::Standard).empty());
}

TEST_F(PreloadManagerTest, TheFactoryBuildsAManagerThatServesBothInterfaces) {
  // The manager made here gets its own name beside the fixture's "Preloader", and the test stops
  // it itself, as TearDown knows just manager_.
  ActorSystem& system = chain_->System();
  const ActorRef built =
      system.CreateActorOf(system.GetDispatcher(), "Preloader.Built",
                           MakePreloadManagerBuilder(fileSystem_, chain_->DataCache(), chain_->MetaStore()));
  // One call through each interface: both have to be answered by the same actor.
  EXPECT_TRUE(CallExternal(0, built, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard).empty());
  EXPECT_EQ(CallExternal(0, built, &PreloadManagerBase::GetPerformance).outstandingFetches, 0u);
  EXPECT_FALSE(CallExternal(0, built, &PreloadManagerInternal::IsRetrying));
  system.StopActor(built, std::chrono::seconds(60));
}

TEST_F(PreloadManagerTest, PreloadStatesOfPathsFollowTheActivePinPreloads) {
  AddDirectory(1, 2, 2);
  tree_->offline = true;
  Start(DirId(1), PreloadType::Pin);
  // "/d10" begins with the text "/d1" but is not below it, so comparing bare prefixes would
  // wrongly mark it as covered. "/" counts because it holds the root of the preload, "/d1/f0"
  // because it is still to be walked.
  const std::vector<std::string> paths = {"/", "/d1", "/d1/f0", "/d2", "/d10"};
  EXPECT_EQ(CallExternal(0, manager_, &PreloadManagerBase::GetPreloadStates, paths),
            (std::vector<PreloadEntryState>{3, 3, 3, 2, 2}))
      << "a retrying preload covers its root, what holds it and what it still has to walk";
  tree_->offline = false;
  Tick();
  AwaitFinished(DirId(1));
  EXPECT_EQ(CallExternal(0, manager_, &PreloadManagerBase::GetPreloadStates, paths),
            (std::vector<PreloadEntryState>{2, 2, 2, 2, 2}))
      << "a finished preload covers nothing";
}

TEST_F(PreloadManagerTest, FetchesIssuedBeforeTheRetryingStateBeganDoNotEndItWhenTheySucceed) {
  const std::vector<FileId> files = AddDirectory(1, 2, 10);
  // The first file's ten fetches go out, then the walk meets the metadata
  // offline in the same turn: they succeed only after the pin is retrying.
  tree_->filesBeforeOffline = 1;
  // Created before the start, or the switch to the retrying state could be missed.
  LogCapture log("Preloader");
  Start(DirId(1), PreloadType::Pin);
  log_->WaitFor([](uint64_t, uint64_t succeeded, uint64_t) { return succeeded >= 10; });
  AwaitQuiet();
  // The ten blocks of the first file and none of the second: there was room for them below the
  // bound of 64, but the walk never got to it.
  EXPECT_EQ(log_->IssuedCount(), 10u);
  EXPECT_EQ(PinnedPages(files[0]), 10u);
  EXPECT_TRUE(Retrying());
  // Each success from before the trouble would otherwise end the state, and
  // the next walk step enter it again: the pin read as in progress between.
  EXPECT_EQ(log.Count("Switching off retrying state"), 0) << log.Joined();
  EXPECT_EQ(log.Count("Switching to retrying state"), 1) << log.Joined();
  EXPECT_EQ(CallExternal(0, manager_, &PreloadManagerBase::GetPreloadStates, std::vector<std::string>{"/d1"}),
            std::vector<PreloadEntryState>{3});

  // The probe of the next tick succeeds and ends it.
  tree_->filesBeforeOffline = -1;
  tree_->offline = false;
  Tick();
  EXPECT_EQ(AwaitFinished(DirId(1)).state, PreloaderState::Completed);
  EXPECT_FALSE(Retrying());
  EXPECT_EQ(PinnedPages(files[1]), 10u);
}

TEST_F(PreloadManagerTest, AbortRestartAndStopOfAllSettleTheRegistryAndTheTotals) {
  AddDirectory(1, 1, 80);
  AddDirectory(2, 1, 80);
  StopStore();
  Start(DirId(1), PreloadType::Pin);
  Start(DirId(2), PreloadType::Pin);
  log_->WaitFor([](uint64_t, uint64_t, uint64_t failed) { return failed >= PreloadManager::kMaxOutstandingIos; });
  AwaitQuiet();

  // Nothing in flight: an abort ends the preloader at once.
  CallExternal(0, manager_, &PreloadManagerBase::StopPreload, DirId(1));
  // The list keeps the order of the starts, so index 0 is directory 1 and index 1 directory 2.
  std::vector<PreloaderInfo> preloaders = Preloaders();
  ASSERT_EQ(preloaders.size(), 2u);
  EXPECT_EQ(preloaders[0].state, PreloaderState::Aborted);
  EXPECT_EQ(preloaders[1].state, PreloaderState::Running);

  // A restart replaces the running one by a fresh preloader of the same root.
  CallExternal(0, manager_, &PreloadManagerBase::RestartAllRunningPreloads);
  preloaders = Preloaders();
  // The aborted first, the replaced second and its successor: ended preloaders stay listed until
  // they are removed.
  ASSERT_EQ(preloaders.size(), 3u);
  EXPECT_EQ(preloaders[1].state, PreloaderState::Aborted);
  EXPECT_EQ(preloaders[2].entry.fileId, DirId(2));
  EXPECT_EQ(preloaders[2].state, PreloaderState::Running);
  AwaitQuiet();

  CallExternal(0, manager_, &PreloadManagerBase::RemoveFinishedPreloaders);
  preloaders = Preloaders();
  ASSERT_EQ(preloaders.size(), 1u) << "the finished ones go at once";
  EXPECT_EQ(preloaders[0].state, PreloaderState::Running);

  StartStore();
  // Stops the preloads and also takes them off the list, with no removal message to wait for.
  CallExternal(0, manager_, &PreloadManagerBase::StopAllPreloads);
  AwaitQuiet();
  EXPECT_TRUE(Preloaders().empty());
  const PreloadManagerPerformance performance = Performance();
  EXPECT_EQ(performance.activePreloaders, 0u);
  EXPECT_EQ(performance.outstandingFetches, 0u);
  // Compared with the log rather than with a fixed number, because the store is back and a late
  // probe may have succeeded.
  EXPECT_EQ(performance.totalFetches, log_->Succeeded()) << "only the retired preloaders' counters";
}

TEST_F(PreloadManagerTest, SimulationsReplaceEachOtherAndStayOutOfThePerformance) {
  AddDirectory(1, 1, 3);
  Start(DirId(1), PreloadType::Sim);
  AwaitFinished(DirId(1));
  // No FireRemovals is needed here, unlike with a pin: the new simulation pushes out the old one
  // of the same root, so AwaitFinished cannot find a stale entry.
  Start(DirId(1), PreloadType::Sim);
  const PreloaderInfo info = AwaitFinished(DirId(1));
  EXPECT_TRUE(info.simulated);
  EXPECT_EQ(Preloaders().size(), 1u) << "a simulation of the same root takes the old one's place";
  const PreloadManagerPerformance performance = Performance();
  // The simulation completed over three blocks, yet none of them counts here, as nothing was
  // really fetched.
  EXPECT_EQ(performance.totalFetches, 0u);
  EXPECT_EQ(performance.totalBytesFetched, 0u);
  EXPECT_EQ(performance.activePreloaders, 0u);
}

TEST_F(PreloadManagerTest, StartsThatCannotBuildAPreloaderFailBackToTheCallerAndLeaveNone) {
  AddDirectory(1, 1, 1);
  // 4 is the first value without a preload type; 0 to 3 are simulation, pin, unpin and
  // pre-hydration.
  EXPECT_EQ(WrappedMessageOf<AssertionFailedException>([&] { Start(DirId(1), static_cast<PreloadType>(4)); }),
            "Invalid preloader type.");
  // No such entry is in the tree, so the lookup of the root fails before a preloader exists.
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { Start(FileId(77, 7), PreloadType::Pin); }),
            "No entry " + FileId(77, 7).ToString());
  // A failed start must not leave a half-made preloader behind, neither in the list nor among the
  // pending ones.
  EXPECT_TRUE(Preloaders().empty());
  EXPECT_EQ(Performance().pendingPreloaders, 0u);
  EXPECT_EQ(MessageOf<NotImplementedException>(
                [&] { CallExternal(0, manager_, &PreloadFileSystem::IsVirtualTreeActive); }),
            "This operation is not implemented.");
}

TEST(PreloadGroupTest, TypesMapToTheirGroupsAndTexts) {
  struct Case {
    uint8_t type;
    const char* text;
    int group;  // -1: throws
  };
  // 4 is the value just past the last type and 7 one further out; both get a text but no group.
  for (const Case& c : {Case{0, "simulation", 0}, Case{1, "pin", 0}, Case{2, "unpin", 0},
                        Case{3, "pre-hydration", 1}, Case{4, "unknown", -1}, Case{7, "unknown", -1}}) {
    const auto type = static_cast<PreloadType>(c.type);
    EXPECT_STREQ(PreloadTypeToString(type), c.text);
    if (c.group < 0) {
      // to_string promotes the uint8_t to int, so the message ends in the digit "4" and not in the
      // character with that code.
      EXPECT_EQ(WrappedMessageOf<AssertionFailedException>([&] { GetPreloadGroup(type); }),
                "Unknown preload type: " + std::to_string(c.type));
    } else {
      EXPECT_EQ(static_cast<int>(GetPreloadGroup(type)), c.group);
    }
  }
  EXPECT_STREQ(PreloaderStateToString(PreloaderState::Aborting), "aborting");
  // 9 names no state; the conversion still has to return a text, since it may be given a value it
  // does not know.
  EXPECT_STREQ(PreloaderStateToString(static_cast<PreloaderState>(9)), "unknown");
}

}  // namespace
