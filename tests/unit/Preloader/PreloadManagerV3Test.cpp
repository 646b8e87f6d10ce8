// The preload manager of format version 3 over a client's real block path and
// a real tree on LMDB: the preloaders it builds for each preload type, seen
// through what they do to the data cache and what they ask of the file
// system; and the manager of the current formats, whose metadata pins the
// client's own metadata-store actor takes.
#include "FileSystem/Preloader/PreloadManagerV3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "Actors/ActorSystem.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Common/Exceptions.h"
#include "FileStoreChain.h"
#include "FileSystem/Preloader/SimPreloader.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "PreloadTestSupport.h"
#include "PreloaderTestSupport.h"
#include "RandomBytes.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace PreloadTest {
namespace {

constexpr uint64_t kBlock = 16384;

class PreloadManagerV3Test : public ::testing::Test {
 protected:
  PreloadManagerV3Test() { chain_test::SetUpChainProcess(kBlock); }

  void SetUp() override {
    ASSERT_TRUE(peers_->Ready()) << "The S3 server did not start: run ./dev deps";
    tree_ = std::make_unique<TreeKelsum>();
    chain_test::ChainOptions options;
    options.directory = dir_.Path() / "client";
    options.cacheSizeMiB = 64;
    chain_ = std::make_unique<chain_test::FileStoreChain>(*peers_, options);
    ActorSystem& system = chain_->System();
    fileSystem_ = system.CreateActorOf(system.GetDispatcher(), "FileSystem", [this] {
      fileSystemActor_ = new TestFileSystem(*tree_);
      return fileSystemActor_;
    });
    auto held = std::make_shared<PreloadManagerOptions>();
    held->clock = std::make_unique<preload_test::TestClock>(now_);
    held->delayedSends = &sends_;
    ActorRef fileSystem = fileSystem_;
    ActorRef dataCache = chain_->DataCache();
    // The test file system also plays the metadata store's cache control, so
    // that the metadata pins of the current formats are counted there, unless
    // the test asks for the client's own metadata-store actor.
    ActorRef metaStore = current_ && !clientMetaStore_ ? fileSystem_ : chain_->MetaStore();
    if (unservedMetaStore_) {
      metaStore = dataCache;
    }
    if (tapped_) {
      for (ActorRef* ref : {&fileSystem, &dataCache, &metaStore}) {
        taps_.push_back(std::make_shared<preload_test::CallTap>(*ref));
        *ref = taps_.back();
      }
    }
    const bool current = current_;
    manager_ = system.CreateActorOf(system.GetDispatcher(), "Preloader", [=]() -> Actor* {
      if (current) {
        return new PreloadManager(fileSystem, dataCache, metaStore, std::move(*held));
      }
      return new PreloadManagerV3(fileSystem, dataCache, metaStore, std::move(*held));
    });
  }
  void TearDown() override {
    if (chain_) {
      chain_->System().StopActor(manager_, std::chrono::seconds(60));
      chain_->System().StopActor(fileSystem_, std::chrono::seconds(60));
    }
    chain_.reset();
    tree_.reset();
  }

  void MakeProject() {
    proj_ = tree_->Dir(TreeKelsum::Root(), "proj");
    sub_ = tree_->Dir(proj_, "sub");
    AddFile(proj_, "four", 3 * kBlock + 5);
    AddFile(proj_, "empty", 0);
    AddFile(sub_, "two", 2 * kBlock);
    tree_->Link(proj_, "shortcut", "sub/two");
    chain_->FlushToStorage();
    chain_->DropCaches({files_["four"].entry.fileId, files_["two"].entry.fileId});
  }
  void AddFile(const TreeEntry& parent, const std::string& name, uint64_t size) {
    const TreeEntry file = tree_->File(parent, name, size);
    files_[name] = file;
    chain_->Create(file.entry.fileId);
    if (size != 0) {
      chain_->Write(file.entry.fileId, 0, RandomBytes(size, static_cast<uint32_t>(files_.size())),
                    tree_->KeyOf(parent, file));
    }
  }

  /// Starts a preload the way a kelsum of the manager's format runs it.
  void Start(const FileId& root, PreloadType type, MessagePriority priority = 0) {
    if (current_) {
      CallExternal(priority, manager_, &PreloadManagerBase::StartPreload, root, type);
      return;
    }
    KvHelpersTest::KelsumScope format(KelsumVersion::V3);
    CallExternal(priority, manager_, &PreloadManagerBase::StartPreload, root, type);
  }
  /// Asks until `count` preloaders of the root have ended; returns the last.
  PreloaderInfo AwaitFinished(const FileId& root, size_t count = 1) {
    std::vector<PreloaderInfo> ended;
    preload_test::PollUntil(std::to_string(count) + " ended preloaders of " + root.ToString(), [&] {
      ended.clear();
      for (const PreloaderInfo& info :
           CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard)) {
        if (info.entry.fileId == root &&
            (info.state == PreloaderState::Completed || info.state == PreloaderState::Aborted)) {
          ended.push_back(info);
        }
      }
      return ended.size() >= count;
    });
    return ended.back();
  }
  uint64_t PinnedPages(const std::string& name) {
    return CallExternal(0, chain_->DataCache(), &BlockStore::CacheControl::GetPinnedPages,
                        BlockStore::ExtendedObjectId(files_.at(name).entry.fileId));
  }
  template <typename T>
  T OnFileSystem(const std::function<T(TestFileSystem&)>& read, const char* file = __builtin_FILE(),
                 int line = __builtin_LINE()) {
    T value{};
    InFileSystem([&] { value = read(*fileSystemActor_); }, file, line);
    return value;
  }
  /// Runs `work` inside a call of the test file system, bounded
  /// (FinishRunnerCall).
  void InFileSystem(std::function<void()> work, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    callable_test::FinishRunnerCall(MakeExternalCall(0, fileSystem_, &callable_test::Runner::Run, std::move(work)),
                                    chain_->System(), fileSystem_, file, line);
  }

  /// The manager of the current formats instead of the version-3 one.
  bool current_ = false;
  /// The chain's client metadata-store actor takes the metadata pins.
  bool clientMetaStore_ = false;
  /// The metadata pins go to an actor that does not serve the cache control.
  bool unservedMetaStore_ = false;
  /// The manager reaches its three actors through taps (taps_), which note
  /// its calls.
  bool tapped_ = false;
  std::vector<std::shared_ptr<preload_test::CallTap>> taps_;
  TempDir dir_;
  std::unique_ptr<chain_test::ChainPeers> peers_ = std::make_unique<chain_test::ChainPeers>();
  std::unique_ptr<TreeKelsum> tree_;
  std::unique_ptr<chain_test::FileStoreChain> chain_;
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
  preload_test::HeldDelayedSends sends_;
  ActorRef fileSystem_;
  ActorRef manager_;
  TestFileSystem* fileSystemActor_ = nullptr;
  TreeEntry proj_;
  TreeEntry sub_;
  std::map<std::string, TreeEntry> files_;
};

TEST_F(PreloadManagerV3Test, APinPinsDataOnlyAndAnUnpinKeepsTheRootsPinnedInTheirOwnRight) {
  MakeProject();
  Start(proj_.entry.fileId, PreloadType::Pin);
  const PreloaderInfo pinned = AwaitFinished(proj_.entry.fileId);
  EXPECT_EQ(pinned.state, PreloaderState::Completed);
  EXPECT_FALSE(pinned.simulated);
  EXPECT_EQ(pinned.totalFetches, 6u);
  EXPECT_EQ(pinned.totalFiles, 3u) << "two files with data and the empty one the walk finishes itself";
  EXPECT_EQ(PinnedPages("four"), 4u);
  EXPECT_EQ(PinnedPages("two"), 2u);
  EXPECT_EQ(OnFileSystem<uint64_t>([](TestFileSystem& fs) { return fs.pinCalls; }), 0u)
      << "no metadata pins on this format";

  InFileSystem([&] { fileSystemActor_->knobs_.pinnedRoots = {sub_.entry.fileId}; });
  Start(proj_.entry.fileId, PreloadType::Unpin);
  const PreloaderInfo unpinned = AwaitFinished(proj_.entry.fileId, 2);
  EXPECT_EQ(unpinned.state, PreloaderState::Completed);
  EXPECT_EQ(PinnedPages("four"), 0u);
  EXPECT_EQ(PinnedPages("two"), 2u) << "sub is pinned in its own right";
  EXPECT_EQ(OnFileSystem<uint64_t>([](TestFileSystem& fs) { return fs.unpinCalls; }), 0u);
}

TEST_F(PreloadManagerV3Test, ASimulationWalksTheEntryOrTheChildrenOfAVirtualRoot) {
  MakeProject();
  struct Case {
    const char* name;
    FileId root;
    bool virtualRoot;
    uint64_t dirs;
    uint64_t virtualQuestions;
  };
  const std::vector<Case> cases = {
      {"a directory", proj_.entry.fileId, false, 2, 0},
      {"the root", FileId::Root(), false, 3, 1},
      {"a virtual root", FileId::Root(), true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InFileSystem([&] { fileSystemActor_->knobs_.virtualRoot = c.virtualRoot; });
    Start(c.root, PreloadType::Sim);
    const PreloaderInfo info = AwaitFinished(c.root);
    EXPECT_TRUE(info.simulated);
    EXPECT_EQ(info.state, PreloaderState::Completed);
    EXPECT_EQ(info.totalDirs, c.dirs);
    EXPECT_EQ(info.totalFiles, 3u);
    EXPECT_EQ(info.totalBytes, 5 * kBlock + 5);
    EXPECT_EQ(info.totalFetches, 6u);
    EXPECT_EQ(OnFileSystem<uint64_t>([](TestFileSystem& fs) { return fs.virtualRootQuestions; }),
              c.virtualQuestions);
  }
  EXPECT_EQ(PinnedPages("four"), 0u) << "a simulation fetches nothing";
}

class TappedPreloadManagerV3Test : public PreloadManagerV3Test {
 protected:
  TappedPreloadManagerV3Test() { tapped_ = true; }
};

TEST_F(TappedPreloadManagerV3Test, EveryCallGoesAtThePriorityOfItsRow) {
  using preload_test::MessageOf;
  MakeProject();
  Start(proj_.entry.fileId, PreloadType::Pin);
  AwaitFinished(proj_.entry.fileId);
  Start(proj_.entry.fileId, PreloadType::Unpin);
  AwaitFinished(proj_.entry.fileId, 2);
  // A simulation of a virtual root, started at a priority of its own: the
  // question about the root and the root's listing carry it.
  constexpr MessagePriority kOwn = 3;
  InFileSystem([&] { fileSystemActor_->knobs_.virtualRoot = true; });
  Start(FileId::Root(), PreloadType::Sim, kOwn);
  AwaitFinished(FileId::Root());

  const std::vector<preload_test::PriorityRow> rows = {
      {"GetEntryByIdOptionallyDecrypted", MessageOf<&PreloadFileSystem::GetEntryByIdOptionallyDecrypted>(), -5},
      {"GetEntryPath", MessageOf<&PreloadFileSystem::GetEntryPath>(), -5},
      {"GetShareKey", MessageOf<&PreloadFileSystem::GetShareKey>(), -5},
      {"IsInSubtree", MessageOf<&PreloadFileSystem::IsInSubtree>(), -5},
      {"GetPinnedRootIds", MessageOf<&PreloadFileSystem::GetPinnedRootIds>(), -5},
      {"IsVirtualTreeActive", MessageOf<&PreloadFileSystem::IsVirtualTreeActive>(), kOwn},
      {"ReadDir", MessageOf<&PreloadFileSystem::ReadDir>(), kOwn},
      {"ReadDirForPinning", MessageOf<&FileSystemInternal::ReadDirForPinning>(), -5},
      {"BlockStoreBase::Get", MessageOf<&BlockStore::BlockStoreBase::Get>(), -5},
      {"CacheControl::Unpin", MessageOf<&BlockStore::CacheControl::Unpin>(), -5},
  };
  std::map<std::string, size_t> counts = preload_test::CountCallsByRow(taps_, rows);
  for (const char* needed :
       {"GetEntryByIdOptionallyDecrypted", "GetEntryPath", "GetShareKey", "GetPinnedRootIds", "IsVirtualTreeActive",
        "ReadDir", "ReadDirForPinning", "BlockStoreBase::Get", "CacheControl::Unpin"}) {
    EXPECT_GT(counts[needed], 0u) << needed;
  }
}

TEST_F(PreloadManagerV3Test, PreHydrationAndUnknownTypesAreRefused) {
  MakeProject();
  for (uint8_t type : {uint8_t{3}, uint8_t{4}, uint8_t{7}}) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_EQ(ThrownBy<AssertionFailedException>([&] {
                Start(proj_.entry.fileId, static_cast<PreloadType>(type));
              }).message,
              "Invalid preloader type.");
  }
  EXPECT_TRUE(CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::PreHydration).empty());
  EXPECT_TRUE(CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard).empty());
}

// The manager of the current formats builds the kinds that also pin the
// metadata, and pre-hydrates.
class CurrentPreloadManagerTest : public PreloadManagerV3Test {
 protected:
  CurrentPreloadManagerTest() { current_ = true; }
};

TEST_F(CurrentPreloadManagerTest, APinAlsoPinsMetadataAnUnpinReleasesItAndPreHydrationRuns) {
  MakeProject();
  Start(proj_.entry.fileId, PreloadType::Pin);
  const PreloaderInfo pinned = AwaitFinished(proj_.entry.fileId);
  EXPECT_EQ(pinned.state, PreloaderState::Completed);
  EXPECT_EQ(PinnedPages("four"), 4u);
  EXPECT_EQ(PinnedPages("two"), 2u);
  EXPECT_GT(OnFileSystem<uint64_t>([](TestFileSystem& fs) { return fs.pinCalls; }), 0u);

  Start(proj_.entry.fileId, PreloadType::Unpin);
  EXPECT_EQ(AwaitFinished(proj_.entry.fileId, 2).state, PreloaderState::Completed);
  EXPECT_EQ(PinnedPages("four"), 0u);
  EXPECT_EQ(PinnedPages("two"), 0u);
  EXPECT_GT(OnFileSystem<uint64_t>([](TestFileSystem& fs) { return fs.unpinCalls; }), 0u);

  Start(proj_.entry.fileId, PreloadType::PreHydration);
  EXPECT_EQ(CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::PreHydration).size(), 1u);
  EXPECT_EQ(
      ThrownBy<AssertionFailedException>([&] { Start(proj_.entry.fileId, static_cast<PreloadType>(4)); }).message,
      "Invalid preloader type.");
}

TEST_F(CurrentPreloadManagerTest, TheFactoryBuildsTheManagerOfTheKelsumsFormat) {
  for (const KelsumVersion version : {KelsumVersion::V3, KelsumVersion::V11}) {
    SCOPED_TRACE(version.ToString());
    KvHelpersTest::KelsumScope format(version);
    std::unique_ptr<Actor> built(MakePreloadManagerBuilder(fileSystem_, chain_->DataCache(), chain_->MetaStore())());
    EXPECT_EQ(dynamic_cast<PreloadManagerV3*>(built.get()) != nullptr, version == KelsumVersion::V3);
  }
}

// The ranges a metadata pin asks for are those the file system registers in
// the client's cache: an entry's own records under its id, a directory's
// entries under the link it is reached through, which the newest format
// gives an id of its own. A range the cache does not know keeps the pin
// resetting its walk for ever.
TEST(PreloadMetadataRangesTest, AnEntrysRecordsGoByItsIdAndADirectorysListingByItsLink) {
  const std::unique_ptr<NodeKvHelper> helper = NodeKvHelper::Create(KelsumVersion::V11);
  const auto range = [](const MutableBufferPair& bounds) {
    return TupleRange(bounds.first.GetRange(), bounds.second.GetRange()).ToString();
  };
  const FileId file(9101, 1);
  const FileId link(9102, 1);
  struct Case {
    const char* what;
    FsEntry::Type type;
    LinkId linkId;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"a file with a link of its own", FsEntry::Type::File, LinkId(link), {range(helper->MakeNodeRange(file))}},
      {"a directory with a link of its own",
       FsEntry::Type::Dir,
       LinkId(link),
       {range(helper->MakeNodeRange(file)), range(helper->MakeChildrenRange(link))}},
      {"a directory named by one id",
       FsEntry::Type::Dir,
       LinkId(),
       {range(helper->MakeNodeRange(file)), range(helper->MakeChildrenRange(file))}},
      {"a link", FsEntry::Type::Link, LinkId(link), {range(helper->MakeNodeRange(file))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FsEntry entry;
    entry.fileId = file;
    entry.linkId = c.linkId;
    entry.type = c.type;
    std::vector<std::string> made;
    for (const TupleRange& each : MakeEntryMetadataRanges(*helper, entry)) {
      made.push_back(each.ToString());
    }
    EXPECT_EQ(made, c.ranges);
  }
}

// The metadata pins of the current formats taken by the client's own
// metadata-store actor, whose cache stage holds them: it pins only ranges it
// has cached, as the file system's reads of the walked entries leave them.
class ClientMetaStorePreloadTest : public PreloadManagerV3Test {
 protected:
  ClientMetaStorePreloadTest() {
    current_ = true;
    clientMetaStore_ = true;
  }

  /// Every entry a walk of the project visits, the project first.
  std::vector<FsEntry> ProjectEntries() {
    std::vector<FsEntry> entries{proj_.entry};
    for (const FileId& dir : {proj_.entry.fileId, sub_.entry.fileId}) {
      for (auto& [entry, key] : tree_->List(dir).entries) {
        entries.push_back(entry);
      }
    }
    return entries;
  }
  /// Brings the metadata ranges of the entries into the client's cache;
  /// returns how many different ranges they are.
  size_t CacheMetadataOf(const std::vector<FsEntry>& entries) {
    const std::unique_ptr<NodeKvHelper> helper = NodeKvHelper::Create(KelsumVersion::Unknown);
    std::set<std::string> ranges;
    for (const FsEntry& entry : entries) {
      for (const TupleRange& range : MakeEntryMetadataRanges(*helper, entry)) {
        CallExternal(0, chain_->MetaStore(), &MetaStoreCacheControl::FetchRange, range);
        ranges.insert(range.ToString());
      }
    }
    return ranges.size();
  }
  /// The ranges the client's cache holds pinned.
  uint64_t PinnedRanges() { return CallExternal(0, chain_->MetaStore(), &MetaStoreCacheControl::GetCacheSize); }
  /// Asks until the root's `count`-th preloader has ended or the manager has
  /// armed its retry timer, which only a retryable failure does; the held
  /// timer never fires, so a retrying preloader would otherwise wait for
  /// ever.
  std::optional<PreloaderInfo> AwaitFinishedOrRetrying(const FileId& root, size_t count = 1) {
    for (;;) {
      const uint64_t armed = sends_.TimersArmed();
      std::vector<PreloaderInfo> ended;
      for (const PreloaderInfo& info :
           CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard)) {
        if (info.entry.fileId == root &&
            (info.state == PreloaderState::Completed || info.state == PreloaderState::Aborted)) {
          ended.push_back(info);
        }
      }
      if (ended.size() >= count) {
        return ended.back();
      }
      if (armed != 0) {
        return std::nullopt;
      }
    }
  }
};

TEST_F(ClientMetaStorePreloadTest, APinAndAnUnpinOfASmallTreeTakeAndReleaseItsMetadataInTheClientsCache) {
  MakeProject();
  EXPECT_EQ(CacheMetadataOf(ProjectEntries()), 8u) << "each entry's own records and each directory's listing";
  const uint64_t before = PinnedRanges();
  LogCapture log("Preloader");

  Start(proj_.entry.fileId, PreloadType::Pin);
  const std::optional<PreloaderInfo> pinned = AwaitFinishedOrRetrying(proj_.entry.fileId);
  ASSERT_TRUE(pinned.has_value()) << log.Joined();
  EXPECT_EQ(pinned->state, PreloaderState::Completed);
  // The reads of the files' blocks bring in neighbouring records of their
  // metadata, and a range that absorbs pinned ones is one pinned record of
  // them all, so only a rise is certain here.
  EXPECT_GT(PinnedRanges(), before);
  EXPECT_EQ(PinnedPages("four"), 4u);
  EXPECT_EQ(PinnedPages("two"), 2u);

  Start(proj_.entry.fileId, PreloadType::Unpin);
  const std::optional<PreloaderInfo> unpinned = AwaitFinishedOrRetrying(proj_.entry.fileId, 2);
  ASSERT_TRUE(unpinned.has_value()) << log.Joined();
  EXPECT_EQ(unpinned->state, PreloaderState::Completed);
  EXPECT_EQ(PinnedRanges(), before);
  EXPECT_EQ(PinnedPages("four"), 0u);
  EXPECT_EQ(PinnedPages("two"), 0u);
  EXPECT_EQ(sends_.TimersArmed(), 0u);
  EXPECT_EQ(log.Count("Switching to retrying state"), 0) << log.Joined();
}

TEST_F(ClientMetaStorePreloadTest, ARangeTheClientsCacheDoesNotHoldKeepsThePinRetrying) {
  MakeProject();
  const uint64_t before = PinnedRanges();
  LogCapture log("Preloader");

  Start(proj_.entry.fileId, PreloadType::Pin);
  EXPECT_FALSE(AwaitFinishedOrRetrying(proj_.entry.fileId).has_value()) << "an uncached range cannot be pinned";
  EXPECT_EQ(log.Count("Switching to retrying state, reason:Pin range not found"), 1) << log.Joined();
  const std::vector<PreloaderInfo> preloaders =
      CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard);
  ASSERT_EQ(preloaders.size(), 1u);
  EXPECT_EQ(preloaders[0].state, PreloaderState::Running) << "a pin retries without limit";
  EXPECT_EQ(PinnedRanges(), before);
}

// A metadata-store reference that does not serve the cache control refuses
// every pin, which keeps the pin retrying as any refused range does.
class UnservedMetaStorePreloadTest : public ClientMetaStorePreloadTest {
 protected:
  UnservedMetaStorePreloadTest() { unservedMetaStore_ = true; }
};

TEST_F(UnservedMetaStorePreloadTest, AReferenceWithoutTheCacheControlKeepsThePinRetrying) {
  MakeProject();
  LogCapture log("Preloader");

  Start(proj_.entry.fileId, PreloadType::Pin);
  EXPECT_FALSE(AwaitFinishedOrRetrying(proj_.entry.fileId).has_value());
  EXPECT_EQ(log.Count("Switching to retrying state, reason:Cache pinning quota reached"), 1) << log.Joined();
  const std::vector<PreloaderInfo> preloaders =
      CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard);
  ASSERT_EQ(preloaders.size(), 1u);
  EXPECT_EQ(preloaders[0].state, PreloaderState::Running);
  EXPECT_EQ(PinnedPages("four"), 0u) << "the walk does not get past the root's metadata";
}

}  // namespace
}  // namespace PreloadTest
