// The pinning manager driving the real preload manager actor "Preloader",
// with the preload manager tests' own preloader and their file-system actor
// answering from a tree that names the kelsum's directories (it holds no
// file, so no block goes to a data cache); the manager's delayed messages
// are held by the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "unit/Pinning/PinningTestSupport.h"
#include "unit/Preloader/PreloaderTestSupport.h"
#include "TestDeadline.h"

namespace {

using pinning_test::Text;

class PinningPreloadManagerTest : public pinning_test::PinningFixture {
 protected:
  PinningPreloadManagerTest() {
    a_ = Dir(FileId::Root(), "A");
    f_ = File(a_, "f.txt");
    b_ = Dir(FileId::Root(), "B");
    tree_->Add(FileId::Root(), FileId(), "", FsEntry::Type::Dir, 0);
    tree_->Add(a_, FileId::Root(), "A", FsEntry::Type::Dir, 0);
    tree_->Add(b_, FileId::Root(), "B", FsEntry::Type::Dir, 0);
    // The real manager takes the stand-in's place.
    StopClient();
    system_.StopActor(preloader_, test_support::kDeadline);
    std::shared_ptr<preload_test::Tree> tree = tree_;
    treeFileSystem_ = system_.CreateActorOf(system_.GetDispatcher(), "TreeFileSystem",
                                            [tree] { return new preload_test::TreeFileSystem(tree); });
    auto options = std::make_shared<PreloadManagerOptions>();
    options->clock = std::make_unique<preload_test::TestClock>(now_);
    options->delayedSends = &sends_;
    preloader_ =
        system_.CreateActorOf(system_.GetDispatcher(), "RealPreloader",
                              [fileSystem = treeFileSystem_, metaStore = metaStore_, options, tree, log = log_] {
                                return new preload_test::TestPreloadManager(fileSystem, ActorRef(), metaStore,
                                                                            std::move(*options), tree, log);
                              });
    StartClient();
  }
  ~PinningPreloadManagerTest() override {
    StopClient();
    StartClient(false);
    system_.StopActor(preloader_, test_support::kDeadline);
    preloader_.reset();
    system_.StopActor(treeFileSystem_, test_support::kDeadline);
  }

  std::vector<PreloaderInfo> Listed() {
    return CallExternal(0, preloader_, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard);
  }
  /// Returns once `count` preloaders are listed and none of them is active
  /// any more: a start looks its entry up before its preloader is listed, so
  /// an empty list alone does not say that the start has been served.
  bool AwaitIdle(size_t count) {
    for (int turn = 0; turn < 100000; ++turn) {
      const std::vector<PreloaderInfo> listed = Listed();
      bool active = false;
      for (const PreloaderInfo& info : listed) {
        active = active || info.state == PreloaderState::Running || info.state == PreloaderState::Aborting;
      }
      if (!active && listed.size() == count) {
        return true;
      }
    }
    return false;
  }
  static std::vector<std::string> Ids(const std::vector<PreloaderInfo>& infos) {
    std::vector<std::string> ids;
    for (const PreloaderInfo& info : infos) {
      ids.push_back(Text(info.entry.fileId));
    }
    return ids;
  }

  std::shared_ptr<preload_test::Tree> tree_ = std::make_shared<preload_test::Tree>();
  std::shared_ptr<preload_test::IoLog> log_ = std::make_shared<preload_test::IoLog>();
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
  preload_test::HeldDelayedSends sends_;
  ActorRef treeFileSystem_;
  FileId a_, f_, b_;
};

TEST_F(PinningPreloadManagerTest, PinPauseResumeAndUnpinStartAndStopTheManagersPreloaders) {
  With([&](PinningManager& m) { m.Pin(a_); });
  ASSERT_TRUE(AwaitIdle(1));
  EXPECT_EQ(Ids(Listed()), std::vector<std::string>{Text(a_)});
  const std::vector<std::string> paths = {"A/f.txt", "B"};
  const auto states = [&] {
    const std::vector<boost::filesystem::path> asked(paths.begin(), paths.end());
    return With([&](PinningManager& m) { return m.GetPinnedState(asked); });
  };
  // The preload has finished: the manager reports the pinned file as no
  // longer being preloaded, which is pinned.
  EXPECT_EQ(states(), (std::vector<PinState>{PinState::Pinned, PinState::NotPinned}));

  // Unmounting retires the preloaders; mounting again pins anew.
  With([](PinningManager& m) { m.Pause(PinningPauseReason::Unmounted); });
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(states(), (std::vector<PinState>{PinState::Failed, PinState::NotPinned}));
  With([](PinningManager& m) { m.Resume(PinningPauseReason::Unmounted); });
  ASSERT_TRUE(AwaitIdle(1));
  EXPECT_EQ(Ids(Listed()), std::vector<std::string>{Text(a_)});

  With([&](PinningManager& m) { m.Unpin(a_); });
  ASSERT_TRUE(AwaitIdle(2));
  EXPECT_EQ(Ids(Listed()), (std::vector<std::string>{Text(a_), Text(a_)}));
  EXPECT_EQ(states(), (std::vector<PinState>{PinState::NotPinned, PinState::NotPinned}));
  EXPECT_TRUE(StoredRoots().empty());
}

}  // namespace
