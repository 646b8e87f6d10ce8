// The preload manager of format version 3 over a client's real block path and
// a real tree on LMDB: the preloaders it builds for each preload type, seen
// through what they do to the data cache and what they ask of the file
// system.
#include "FileSystem/Preloader/PreloadManagerV3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Common/Exceptions.h"
#include "FileStoreChain.h"
#include "PreloadTestSupport.h"
#include "PreloaderTestSupport.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace PreloadTest {
namespace {

constexpr uint64_t kBlock = 16384;

std::string RandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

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
    // that the metadata pins of the current formats are counted there.
    ActorRef metaStore = current_ ? fileSystem_ : chain_->MetaStore();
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
  void Start(const FileId& root, PreloadType type) {
    if (current_) {
      CallExternal(0, manager_, &PreloadManagerBase::StartPreload, root, type);
      return;
    }
    KvHelpersTest::KelsumScope format(KelsumVersion::V3);
    CallExternal(0, manager_, &PreloadManagerBase::StartPreload, root, type);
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
  T OnFileSystem(const std::function<T(TestFileSystem&)>& read) {
    T value{};
    CallExternal(0, fileSystem_, &callable_test::Runner::Run,
                 std::function<void()>([&] { value = read(*fileSystemActor_); }));
    return value;
  }

  /// The manager of the current formats instead of the version-3 one.
  bool current_ = false;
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

  CallExternal(0, fileSystem_, &callable_test::Runner::Run,
               std::function<void()>([&] { fileSystemActor_->knobs_.pinnedRoots = {sub_.entry.fileId}; }));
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
    CallExternal(0, fileSystem_, &callable_test::Runner::Run,
                 std::function<void()>([&] { fileSystemActor_->knobs_.virtualRoot = c.virtualRoot; }));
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

}  // namespace
}  // namespace PreloadTest
