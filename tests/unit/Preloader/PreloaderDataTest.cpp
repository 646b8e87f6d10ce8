// The fetching and unpinning preloaders over a client's real block path:
// files written through the file store into the S3 server of the tests, the
// data cache emptied, and then a tree pinned block by block into the real
// data cache, its metadata key ranges pinned in the real metadata store, and
// released again; failed blocks retried and, past their bound, given up.
#include "FileSystem/Preloader/GetRequestPreloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorSystem.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "FileStoreChain.h"
#include "FileSystem/Preloader/SimPreloader.h"
#include "PreloadTestSupport.h"
#include "RandomBytes.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace PreloadTest {
namespace {

// Also given to SetUpChainProcess, so the block counts worked out here match the blocks the chain
// stores.
constexpr uint64_t kBlock = 16384;
constexpr uint32_t kPinFlags =
    BlockStore::GetRequest::kPrefetchRead | BlockStore::GetRequest::kFetchOnly | BlockStore::GetRequest::kPin;

// Rounds up. For 3 * 16384 + 5 = 49157 bytes, 49156 / 16384 is 3, plus 1 makes 4; exactly 16384
// bytes give 0 + 1 = 1. Zero is handled apart because size - 1 would wrap around.
uint32_t Blocks(uint64_t size) { return size == 0 ? 0 : static_cast<uint32_t>((size - 1) / kBlock + 1); }

class PreloaderDataTest : public ::testing::Test {
 protected:
  PreloaderDataTest() { chain_test::SetUpChainProcess(kBlock); }

  void SetUp() override {
    // A failed assertion here leaves the later members null, and TearDown still runs, which is why
    // it checks them.
    ASSERT_TRUE(peers_->Ready()) << "The S3 server did not start: run ./dev deps";
    tree_ = std::make_unique<TreeKelsum>();
    chain_test::ChainOptions options;
    options.directory = dir_.Path() / "client";
    options.cacheSizeMiB = 64;
    chain_ = std::make_unique<chain_test::FileStoreChain>(*peers_, options);
    ActorSystem& system = chain_->System();
    // The raw pointer is kept only to reach the actor's own members. It is used inside work that
    // runs on that actor, through OnFileSystem, and never directly from the test thread;
    // driverActor_ follows the same rule through OnDriver.
    fileSystem_ = system.CreateActorOf(system.GetDispatcher(), "FileSystem", [this] {
      fileSystemActor_ = new TestFileSystem(*tree_);
      return fileSystemActor_;
    });
    ActorRef fileSystem = fileSystem_;
    ActorRef dataCache = chain_->DataCache();
    driver_ = system.CreateActorOf(system.GetDispatcher(), "Preloader", [this, fileSystem, dataCache] {
      driverActor_ = new PreloadDriver(fileSystem, dataCache);
      return driverActor_;
    });
  }
  void TearDown() override {
    if (chain_) {
      // The driver stops first because it sends calls to the file-system actor. Both must stop
      // while chain_ still exists, since the actor system belongs to it.
      for (const ActorRef& actor : {driver_, fileSystem_}) {
        if (actor != nullptr) {
          chain_->System().StopActor(actor, test_support::kDeadline);
        }
      }
    }
    // The file-system actor holds a reference to the tree, so the tree goes after the chain and
    // its actor system.
    chain_.reset();
    tree_.reset();
  }

  /// The project tree every test pins: files of several block counts, an
  /// empty file, a subdirectory and a link, written through the file store
  /// with the keys their listings give and then dropped from the caches.
  void MakeProject() {
    proj_ = tree_->Dir(TreeKelsum::Root(), "proj");
    sub_ = tree_->Dir(proj_, "sub");
    // The files have 4, 1, 0 and 2 blocks, seven in all. The tree also has seven entries: two
    // directories, four files and a link. The tests' counts of 7 come from one or the other of
    // these sums.
    AddFile(proj_, "four", 3 * kBlock + 5);
    AddFile(proj_, "one", kBlock);
    AddFile(proj_, "empty", 0);
    AddFile(sub_, "two", 2 * kBlock);
    link_ = tree_->Link(proj_, "shortcut", "sub/two");
    // The blocks have to reach storage before the caches are emptied, or the later pins would have
    // nothing to fetch.
    chain_->FlushToStorage();
    std::vector<FileId> ids;
    for (const auto& [name, file] : files_) {
      ids.push_back(file.entry.fileId);
    }
    chain_->DropCaches(ids);
  }
  void AddFile(const TreeEntry& parent, const std::string& name, uint64_t size) {
    const TreeEntry file = tree_->File(parent, name, size);
    // Stored before the write, so files_.size() gives each file a different second argument for
    // RandomBytes: 1 for "four", 2 for "one" and 4 for "two".
    files_[name] = file;
    chain_->Create(file.entry.fileId);
    // An empty file is created in the file store but never written, so it has no blocks to fetch
    // or pin.
    if (size != 0) {
      chain_->Write(file.entry.fileId, 0, RandomBytes(size, static_cast<uint32_t>(files_.size())),
                    tree_->KeyOf(parent, file));
    }
  }

  // The default arguments are evaluated at the call site, so a late call is reported with the line
  // of the test and not of this helper. The name must be one that AddFile stored, as at() throws
  // for others.
  uint64_t PinnedPages(const std::string& name, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return OnCache(MakeExternalCall(0, chain_->DataCache(), &BlockStore::CacheControl::GetPinnedPages,
                                    BlockStore::ExtendedObjectId(files_.at(name).entry.fileId)),
                   file, line);
  }
  /// The metadata ranges pinned in the store and not released.
  std::set<std::string> PinnedRanges(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    std::set<std::string> pinned;
    // The set is copied on the file-system actor, which is also where PinRanges and UnpinRanges
    // change it, so the copy cannot meet a change halfway.
    OnFileSystem([&] { pinned = fileSystemActor_->pinned; }, file, line);
    return pinned;
  }
  /// The ranges of the entries: their own records, and a directory's entries.
  std::set<std::string> RangesOf(const std::vector<TreeEntry>& entries) {
    std::set<std::string> ranges;
    for (const TreeEntry& entry : entries) {
      // Uses the same text form as TestFileSystem::pinned, so the two sets can be compared
      // directly.
      for (const TupleRange& range : MakeEntryMetadataRanges(tree_->Helper(), entry.entry)) {
        ranges.insert(range.ToString());
      }
    }
    return ranges;
  }
  void SetPinnedRoots(std::vector<FileId> roots, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    OnFileSystem([&] { fileSystemActor_->knobs_.pinnedRoots = roots; }, file, line);
  }

  // All three bounded (FinishRunnerCall). OnCache waits for a call sent to
  // the data cache from the test's thread: the cache is the actor told to
  // stop when the call is late.
  template <typename R>
  R OnCache(std::future<R> call, const char* file, int line) {
    ActorRef cache = chain_->DataCache();
    return callable_test::FinishRunnerCall(std::move(call), chain_->System(), cache, file, line);
  }
  void OnDriver(std::function<void()> work, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    callable_test::FinishRunnerCall(MakeExternalCall(0, driver_, &callable_test::Runner::Run, std::move(work)),
                                    chain_->System(), driver_, file, line);
  }
  void OnFileSystem(std::function<void()> work, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    callable_test::FinishRunnerCall(MakeExternalCall(0, fileSystem_, &callable_test::Runner::Run, std::move(work)),
                                    chain_->System(), fileSystem_, file, line);
  }

  RunReport Run(const PreloadDriver::Make& make, PreloadType type, const TreeEntry& root,
                const PreloadDriver::Options& options = {}, const char* file = __builtin_FILE(),
                int line = __builtin_LINE()) {
    RunReport report;
    // The work captures locals by reference, which is possible because OnDriver waits for it to
    // finish.
    OnDriver([&] { report = driverActor_->RunPreloader(make, type, root, options); }, file, line);
    // Every run made through this helper has to end by itself. A test that expects to be cut off
    // calls RunPreloader directly.
    EXPECT_FALSE(report.stuck);
    EXPECT_FALSE(report.runaway);
    return report;
  }
  PreloadDriver::Make MetadataPin() {
    // The helper belongs to tree_, which outlives the run, so a plain pointer is enough for the
    // preloader.
    const NodeKvHelper* helper = &tree_->Helper();
    return
        [helper](const Preloader::Params& params) { return std::make_unique<MetadataPinPreloader>(params, helper); };
  }
  PreloadDriver::Make MetadataUnpin(std::vector<FileId> pinnedRoots) {
    const NodeKvHelper* helper = &tree_->Helper();
    // The roots are captured by value because the maker runs later, on the driver. They are the
    // roots this unpin has to leave alone, and do not come from the file-system actor's knobs.
    return [helper, pinnedRoots](const Preloader::Params& params) {
      return std::make_unique<MetadataUnpinPreloader>(params, pinnedRoots, helper);
    };
  }
  static PreloadDriver::Make Pin() {
    return [](const Preloader::Params& params) { return std::make_unique<PinPreloader>(params); };
  }

  /// Each block of each file with data was requested exactly once, one block
  /// a request, with `flags`.
  void ExpectEveryBlockOnce(const RunReport& report, uint32_t flags) {
    std::map<FileId, std::set<uint32_t>> requested;
    for (const SentRequest& sent : report.fetches) {
      EXPECT_EQ(sent.end, sent.first + 1);
      EXPECT_EQ(sent.flags, flags);
      // The insert reports false for a block that is already in the set, which catches a second
      // request for it.
      EXPECT_TRUE(requested[sent.file].insert(sent.first).second) << "block " << sent.first << " twice";
    }
    for (const auto& [name, file] : files_) {
      // The index operator makes an empty set for a file without requests, so the empty file
      // compares 0 with 0.
      EXPECT_EQ(requested[file.entry.fileId].size(), Blocks(file.entry.size)) << name;
    }
  }

  // Members are destroyed in reverse order, so the client's directory and the peers outlive the
  // chain that was built on them.
  TempDir dir_;
  std::unique_ptr<chain_test::ChainPeers> peers_ = std::make_unique<chain_test::ChainPeers>();
  std::unique_ptr<TreeKelsum> tree_;
  std::unique_ptr<chain_test::FileStoreChain> chain_;
  ActorRef fileSystem_;
  ActorRef driver_;
  TestFileSystem* fileSystemActor_ = nullptr;
  PreloadDriver* driverActor_ = nullptr;
  TreeEntry proj_;
  TreeEntry sub_;
  TreeEntry link_;
  // Keyed by name alone, so a file name must be unique across both directories.
  std::map<std::string, TreeEntry> files_;
};

TEST_F(PreloaderDataTest, PinningATreePinsEveryBlockAndItsMetadataAndUnpinningReleasesThem) {
  MakeProject();
  ASSERT_TRUE(PinnedRanges().empty());
  for (const auto& [name, file] : files_) {
    ASSERT_EQ(PinnedPages(name), 0u) << name;
  }

  const RunReport pinned = Run(MetadataPin(), PreloadType::Pin, proj_);
  EXPECT_EQ(pinned.info.state, PreloaderState::Completed);
  EXPECT_EQ(pinned.info.totalFiles, 4u) << "the empty file counts once its metadata is pinned";
  // One fetch for each block: 4 + 1 + 0 + 2.
  EXPECT_EQ(pinned.info.totalFetches, 7u);
  EXPECT_EQ(pinned.info.totalDirs, 2u);
  EXPECT_GT(pinned.info.totalBytes, 0u);
  ExpectEveryBlockOnce(pinned, kPinFlags);
  for (const auto& [name, file] : files_) {
    EXPECT_EQ(PinnedPages(name), Blocks(file.entry.size)) << name;
  }
  // One pin for each of the seven entries: its own records, and for the two
  // directories their entries too.
  EXPECT_EQ(pinned.pinRequests, 7u);
  const std::set<std::string> all =
      RangesOf({proj_, sub_, link_, files_["four"], files_["one"], files_["empty"], files_["two"]});
  // Five entries have one range each and the two directories have two each: 5 + 2 * 2 = 9.
  EXPECT_EQ(all.size(), 9u);
  EXPECT_EQ(PinnedRanges(), all);

  // With no roots to leave alone, the unpin has to release all that the pin took.
  const RunReport unpinned = Run(MetadataUnpin({}), PreloadType::Unpin, proj_);
  EXPECT_EQ(unpinned.info.state, PreloaderState::Completed);
  EXPECT_EQ(unpinned.unpinRequests, 7u);
  // Compared as sets, because the order in which the walk reaches the files does not matter here.
  EXPECT_EQ(std::set<FileId>(unpinned.unpins.begin(), unpinned.unpins.end()),
            (std::set<FileId>{files_["four"].entry.fileId, files_["one"].entry.fileId, files_["two"].entry.fileId}))
      << "neither a link nor a file without blocks gets a data unpin";
  EXPECT_TRUE(unpinned.fetches.empty());
  for (const auto& [name, file] : files_) {
    EXPECT_EQ(PinnedPages(name), 0u) << name;
  }
  EXPECT_TRUE(PinnedRanges().empty());
}

TEST_F(PreloaderDataTest, UnpinningLeavesARootPinnedInItsOwnRightAndEverythingBelowIt) {
  MakeProject();
  Run(MetadataPin(), PreloadType::Pin, proj_);
  const RunReport unpinned = Run(MetadataUnpin({sub_.entry.fileId}), PreloadType::Unpin, proj_);
  EXPECT_EQ(unpinned.info.state, PreloaderState::Completed);
  EXPECT_EQ(PinnedPages("two"), 2u);
  EXPECT_EQ(PinnedPages("four"), 0u);
  EXPECT_EQ(PinnedPages("one"), 0u);
  EXPECT_EQ(unpinned.unpinRequests, 5u) << "proj, four, one, empty and the link; not sub nor what is below it";
  // What remains is sub's own records, its entries and the records of "two", three ranges in all.
  EXPECT_EQ(PinnedRanges(), RangesOf({sub_, files_["two"]}));
}

TEST_F(PreloaderDataTest, VersionThreePinsAndUnpinsDataWithoutMetadataPins) {
  MakeProject();
  PreloadDriver::Options v3;
  // The format is in force only while the driver calls Start, where the iterator is chosen. The
  // tree itself stays as TreeKelsum made it, in V11.
  v3.format = KelsumVersion::V3;
  const RunReport pinned = Run(Pin(), PreloadType::Pin, proj_, v3);
  EXPECT_EQ(pinned.info.state, PreloaderState::Completed);
  EXPECT_EQ(pinned.info.totalFiles, 4u) << "the walk counts the empty file itself";
  EXPECT_EQ(pinned.info.totalDirs, 2u);
  // PinPreloader is built without a NodeKvHelper and sends no range requests, unlike
  // MetadataPinPreloader.
  EXPECT_EQ(pinned.pinRequests, 0u);
  ExpectEveryBlockOnce(pinned, kPinFlags);
  for (const auto& [name, file] : files_) {
    EXPECT_EQ(PinnedPages(name), Blocks(file.entry.size)) << name;
  }

  const RunReport unpinned = Run(
      [](const Preloader::Params& params) {
        return std::make_unique<UnpinPreloader>(params, std::vector<FileId>{});
      },
      PreloadType::Unpin, proj_, v3);
  EXPECT_EQ(unpinned.info.state, PreloaderState::Completed);
  // Only the three files with blocks get a data unpin, while the file count still includes the
  // empty one.
  EXPECT_EQ(unpinned.unpins.size(), 3u);
  EXPECT_EQ(unpinned.info.totalFiles, 4u);
  EXPECT_EQ(unpinned.unpinRequests, 0u);
  for (const auto& [name, file] : files_) {
    EXPECT_EQ(PinnedPages(name), 0u) << name;
  }
}

TEST_F(PreloaderDataTest, PreHydrationReadsWithItsFlagAndRetriesEachFailedBlockInPlace) {
  MakeProject();
  // Pre-hydration reads only what a cache of the object store holds, and
  // this client has none: every read fails. Without a manager to pace it
  // the preloader asks again at once, so the run is cut off.
  PreloadDriver::Options options;
  // Well above the seven blocks, so each block is asked for at least once and there is room for
  // retries before the cut.
  options.requestLimit = 40;
  // Starts at a value other than the expected 0, so the check below also fails if the ended
  // callback never ran.
  size_t retries = 1;
  options.ended = [&](Preloader& preloader) {
    // Read in the ended callback because the preloader is destroyed before RunPreloader returns.
    // The cast to a reference throws if the preloader is of another kind.
    retries = dynamic_cast<GetRequestPreloader&>(preloader).GetRetryCount();
  };
  RunReport report;
  // Run is bypassed because it expects that no run is a runaway, and this one must be.
  OnDriver([&] {
    report = driverActor_->RunPreloader(
        [](const Preloader::Params& params) { return std::make_unique<PreHydrationPreloader>(params); },
        PreloadType::PreHydration, proj_, options);
  });
  EXPECT_TRUE(report.runaway);
  std::map<std::pair<FileId, uint32_t>, uint32_t> attempts;
  for (const SentRequest& sent : report.fetches) {
    EXPECT_EQ(sent.end, sent.first + 1);
    // kPin is not among these flags, so pre-hydration would leave no page pinned even where a read
    // succeeded.
    EXPECT_EQ(sent.flags, BlockStore::GetRequest::kPrefetchRead | BlockStore::GetRequest::kFetchOnly |
                              BlockStore::GetRequest::kReaderOption);
    attempts[{sent.file, sent.first}] += 1;
  }
  EXPECT_EQ(attempts.size(), 7u) << "no request for a directory, a link or an empty file";
  EXPECT_EQ(retries, 0u) << "the abort dropped the waiting retries";
  EXPECT_EQ(report.info.state, PreloaderState::Aborted);
  // Only successful fetches are counted here, so the total stays at zero despite more than 40
  // requests.
  EXPECT_EQ(report.info.totalFetches, 0u);
  EXPECT_EQ(PinnedPages("four"), 0u);
}

TEST_F(PreloaderDataTest, AFailedBlockIsSentAgainBeforeAnyOtherAndCountedOnceItSucceeds) {
  MakeProject();
  const FileId four = files_["four"].entry.fileId;
  // One failure shows a plain retry; four show that a block failing repeatedly still keeps its
  // place ahead of the others.
  for (uint32_t failures : {1u, 4u}) {
    SCOPED_TRACE(failures);
    for (const auto& [name, file] : files_) {
      // Both rounds share one cache. Without this unpin, the pins of the first round could satisfy
      // the page counts checked in the second.
      OnCache(MakeExternalCall(0, chain_->DataCache(), &BlockStore::CacheControl::Unpin, file.entry.fileId),
              __FILE__, __LINE__);
    }
    PreloadDriver::Options options;
    // One request at a time shows the order in which blocks go out.
    options.maxOutstanding = 1;
    // The key is the file and the block index, so this is the second of the file's four blocks.
    // The walk is already inside the file when the failure comes and has more blocks it could send
    // instead.
    options.failures[{four, 1}] = failures;
    size_t retries = 1;
    options.ended = [&](Preloader& preloader) {
      retries = dynamic_cast<GetRequestPreloader&>(preloader).GetRetryCount();
    };
    const RunReport report = Run(Pin(), PreloadType::Pin, proj_, options);
    EXPECT_EQ(report.info.state, PreloaderState::Completed);
    EXPECT_EQ(retries, 0u) << "the success removed the retry record";
    std::vector<size_t> attempts;
    for (size_t i = 0; i < report.fetches.size(); ++i) {
      if (report.fetches[i].file == four && report.fetches[i].first == 1) {
        attempts.push_back(i);
      }
    }
    // Each planned failure costs one request and the success one more, so 4 failures give 5
    // attempts.
    ASSERT_EQ(attempts.size(), failures + 1);
    for (size_t i = 1; i < attempts.size(); ++i) {
      // The positions are indices into all requests sent, so neighbouring attempts differ by
      // exactly one.
      EXPECT_EQ(attempts[i], attempts[i - 1] + 1) << "no block of any file goes out between two attempts";
    }
    // Retries add to the requests but not to the fetch count: with 4 failures 11 requests go out
    // and totalFetches is still 7.
    EXPECT_EQ(report.fetches.size(), 7u + failures);
    EXPECT_EQ(report.info.totalFetches, 7u);
    EXPECT_EQ(report.info.totalFiles, 4u);
    EXPECT_EQ(PinnedPages("four"), 4u);
    EXPECT_EQ(PinnedPages("two"), 2u);
  }
}

TEST_F(PreloaderDataTest, AnAbortedPinDropsItsWaitingRetries) {
  MakeProject();
  PreloadDriver::Options options;
  // With one request in flight, nothing else can go out between the failed block and its answer,
  // so the failed request is the last one sent before the abort.
  options.maxOutstanding = 1;
  options.failures[{files_["four"].entry.fileId, 0}] = 1;
  // Both start at the opposite of the expected value, so a callback that never runs makes its
  // check fail.
  size_t retriesAtAbort = 0;
  size_t retriesAtEnd = 1;
  // The driver calls this right after it has answered the held failure and before it grants
  // another turn. The retry is therefore recorded but not yet sent, which is the state the abort
  // has to clear.
  options.failed = [&](Preloader& preloader) {
    retriesAtAbort = dynamic_cast<GetRequestPreloader&>(preloader).GetRetryCount();
    preloader.Abort();
  };
  options.ended = [&](Preloader& preloader) {
    retriesAtEnd = dynamic_cast<GetRequestPreloader&>(preloader).GetRetryCount();
  };
  const RunReport report = Run(Pin(), PreloadType::Pin, proj_, options);
  EXPECT_EQ(report.info.state, PreloaderState::Aborted);
  EXPECT_EQ(retriesAtAbort, 1u);
  EXPECT_EQ(retriesAtEnd, 0u);
  // Guards the calls to back() below, which are undefined on an empty vector.
  ASSERT_FALSE(report.fetches.empty());
  EXPECT_EQ(report.fetches.back().file, files_["four"].entry.fileId) << "nothing went out after the abort";
  EXPECT_EQ(report.fetches.back().first, 0u);
  // An abort also reaches OnPreloaderFinished, and it must do so once only.
  EXPECT_EQ(report.finishedNotices, 1u);
}

}  // namespace
}  // namespace PreloadTest
