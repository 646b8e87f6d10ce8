#include "FileSystem/Pinning/PinningManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "unit/FileSystemClient/PathTestSupport.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"
#include "unit/Pinning/PinningTestSupport.h"
#include "TestDeadline.h"

namespace {

using pinning_test::PinningFixture;
using pinning_test::Sorted;
using pinning_test::Text;

class PinningManagerTest : public PinningFixture {
 protected:
  PinningManagerTest() {
    a_ = Dir(FileId::Root(), "A");
    f_ = File(a_, "f.txt");
    x_ = Dir(a_, "X");
    g_ = File(x_, "g.txt");
    b_ = Dir(FileId::Root(), "B");
    h_ = File(b_, "h.txt");
    ab_ = Dir(FileId::Root(), "AB");
  }

  void Pin(const FileId& id, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    With([&](PinningManager& m) { m.Pin(id); }, file, line);
  }
  void Unpin(const FileId& id, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    With([&](PinningManager& m) { m.Unpin(id); }, file, line);
  }
  std::vector<PinState> States(const std::vector<std::string>& paths, const char* file = __builtin_FILE(),
                               int line = __builtin_LINE()) {
    std::vector<boost::filesystem::path> asked(paths.begin(), paths.end());
    return With([&](PinningManager& m) { return m.GetPinnedState(asked); }, file, line);
  }
  /// Moves the entry in the stored tree as a local move does, and forgets
  /// the cached paths as the file-system actor does after one.
  void Move(const FileId& entry, FsEntry::Type type, const FileId& from, const FileId& to, const std::string& name,
            const std::string& newName) {
    FileSystemManagerBase::MoveEntryParams params;
    params.sourceParent = LinkId(from);
    params.targetParent = LinkId(to);
    params.entry = entry;
    params.entryType = type;
    params.sourceName = name;
    params.targetName = newName;
    kelsum_.Manager().MoveEntry(params);
    paths_->ClearPathCache();
  }
  void StoreRoots(const std::vector<std::string>& roots) {
    CallExternal(0, config_, &ConfigManagerBase::SetLocalConfig,
                 Config::SettingList{Config::Setting("FileSystem.PinnedEntries", roots)});
  }

  FileId a_, f_, x_, g_, b_, h_, ab_;
};

TEST_F(PinningManagerTest, PinsAreStoredInTheLocalSettingsFileAndKeptAcrossARestartUntilUnpinned) {
  EXPECT_TRUE(StoredRoots().empty());
  Pin(a_);
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Pin " + Text(a_)});
  EXPECT_EQ(StoredRoots(), std::vector<std::string>{Text(a_)});
  EXPECT_EQ(Entries(), (std::vector<PinnedEntryInfo>{{"A", a_, PinnedEntryState::Resolved}}));
  for (const FileId& id : {a_, f_, x_, g_}) {
    EXPECT_TRUE(IsPinned(id)) << Text(id);
  }
  for (const FileId& id : {b_, h_, ab_, FileId::Root()}) {
    EXPECT_FALSE(IsPinned(id)) << Text(id);
  }

  // A new configuration manager reads the pins back from the file alone.
  Restart();
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(a_)});
  EXPECT_EQ(Entries(), (std::vector<PinnedEntryInfo>{{"A", a_, PinnedEntryState::Resolved}}));
  EXPECT_TRUE(IsPinned(g_));
  // Loading starts nothing: the file system re-pins when it is mounted.
  EXPECT_TRUE(Preloads().empty());

  Unpin(a_);
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Unpin " + Text(a_)});
  EXPECT_TRUE(StoredRoots().empty());
  Restart();
  EXPECT_TRUE(Roots().empty());
  EXPECT_FALSE(IsPinned(g_));
}

// More pins than a tuple check of 400 elements admits: the stored list is
// read back whole at the next start, not taken for a damaged value.
TEST_F(PinningManagerTest, ManyPinsAreKeptAcrossARestart) {
  std::vector<std::string> pinned;
  for (int i = 0; i < 450; ++i) {
    const FileId id = File(FileId::Root(), "many " + std::to_string(i));
    Pin(id);
    pinned.push_back(Text(id));
  }
  std::sort(pinned.begin(), pinned.end());
  // Counts first: the lists are too long to print.
  const std::vector<std::string> stored = Sorted(StoredRoots());
  EXPECT_EQ(stored.size(), pinned.size());
  EXPECT_TRUE(stored == pinned);
  Restart();
  const std::vector<std::string> loaded = Roots();
  EXPECT_EQ(loaded.size(), pinned.size());
  EXPECT_TRUE(loaded == pinned);
  EXPECT_TRUE(IsPinned(FileId::FromString(pinned.front())));
}

// More pins than one setting value holds: each pin is stored, every one is
// read back at the next start, and once they are unpinned none of them comes
// back. Ids of the longest text, 26 characters, make 2400 pins fill 72 KB,
// three parts; a larger count only costs time, which grows with its square
// (each pin looks at every root and stores them all). A start and an unpin
// of them all look at each root once: one such call stays short.
TEST_F(PinningManagerTest, PinsBeyondOneSettingValueAreKeptAcrossARestart) {
  constexpr int kPins = 2400;
  counter_ = 281474976700000;
  node_ = 4294967295;
  std::vector<std::string> pinned;
  for (int i = 0; i < kPins; ++i) {
    const FileId id = File(FileId::Root(), "pin " + std::to_string(i));
    Pin(id);
    pinned.push_back(Text(id));
  }
  std::sort(pinned.begin(), pinned.end());
  // Counts first: the lists are too long to print.
  const std::vector<std::string> stored = Sorted(StoredRoots());
  EXPECT_EQ(stored.size(), pinned.size());
  EXPECT_TRUE(stored == pinned);
  Restart();
  const std::vector<std::string> loaded = Roots();
  EXPECT_EQ(loaded.size(), pinned.size());
  EXPECT_TRUE(loaded == pinned);
  EXPECT_TRUE(IsPinned(FileId::FromString(pinned.back())));
  // One unpin of the root takes every pin below it in one store; the parts
  // that held them must not be read back.
  Unpin(FileId::Root());
  Pin(a_);
  Restart();
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(a_)});
  EXPECT_EQ(StoredRoots(), std::vector<std::string>{Text(a_)});
}

TEST_F(PinningManagerTest, WithoutAPreloadManagerPinAndUnpinDoNothing) {
  StopClient();
  StartClient(false);
  Pin(a_);
  EXPECT_TRUE(Roots().empty());
  EXPECT_TRUE(StoredRoots().empty());
  EXPECT_TRUE(Preloads().empty());
}

TEST_F(PinningManagerTest, PinningAnAncestorAbsorbsTheRootsBelowItSilently) {
  Pin(x_);
  Pin(h_);
  Pin(f_);
  ASSERT_EQ(Roots(), Sorted({Text(x_), Text(h_), Text(f_)}));
  Preloads();
  LogCapture log("PinningManager");
  Pin(a_);
  EXPECT_EQ(Roots(), Sorted({Text(a_), Text(h_)}));
  EXPECT_EQ(Sorted(StoredRoots()), Sorted({Text(a_), Text(h_)}));
  EXPECT_EQ(Entries(), (std::vector<PinnedEntryInfo>{{"B/h.txt", h_, PinnedEntryState::Resolved},
                                                     {"A", a_, PinnedEntryState::Resolved}}));
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Pin " + Text(a_)});
  EXPECT_EQ(log.Count("Removed nested"), 0) << log.Joined();
  EXPECT_EQ(log.Count(Text(a_) + " pinned"), 1) << log.Joined();

  // Inside a pinned tree nothing more is pinned.
  Pin(g_);
  EXPECT_EQ(Roots(), Sorted({Text(a_), Text(h_)}));
  EXPECT_TRUE(Preloads().empty());
}

TEST_F(PinningManagerTest, UnpinReleasesARootOrTheRootsInsideAnUnpinnedDirectoryAndRefusesAChild) {
  Pin(x_);
  Pin(f_);
  Pin(h_);
  Preloads();
  LogCapture log("PinningManager");
  // A directory that is not pinned itself gives up the roots inside it.
  Unpin(a_);
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(h_)});
  EXPECT_EQ(StoredRoots(), std::vector<std::string>{Text(h_)});
  EXPECT_EQ(Sorted(Preloads()), Sorted({"Unpin " + Text(x_), "Unpin " + Text(f_)}));
  EXPECT_EQ(log.Count(Text(a_) + " unpinned"), 2) << log.Joined();

  Pin(b_);
  ASSERT_EQ(Roots(), std::vector<std::string>{Text(b_)});
  Preloads();
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { Unpin(h_); }),
            "Unpinning child of a pinned entry is not allowed");
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(b_)});
  // An entry that is not pinned at all: nothing, no error.
  Unpin(ab_);
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(b_)});
  EXPECT_TRUE(Preloads().empty());
}

TEST_F(PinningManagerTest, TheLenientLoadListsAVanishedRootAsInaccessibleAndTheStrictOneDropsIt) {
  const FileId gone(999, 1);
  StoreRoots({Text(a_), Text(gone)});
  Restart();
  EXPECT_EQ(Roots(), Sorted({Text(a_), Text(gone)}));
  EXPECT_EQ(Entries(), (std::vector<PinnedEntryInfo>{{"A", a_, PinnedEntryState::Resolved},
                                                     {"", gone, PinnedEntryState::Inaccessible}}));
  EXPECT_EQ(StoredRoots(), (std::vector<std::string>{Text(a_), Text(gone)}));

  // A resynchronisation ends with the strict load and pins what is left.
  With([](PinningManager& m) { m.OnFullSyncStarted(); });
  EXPECT_EQ(Preloads(), std::vector<std::string>{"StopAll"});
  With([](PinningManager& m) { m.OnFullSyncFinished(); });
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Pin " + Text(a_)});
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(a_)});
  EXPECT_EQ(StoredRoots(), std::vector<std::string>{Text(a_)});
  EXPECT_EQ(With([](PinningManager& m) { return m.PauseReasons(); }), 0);
}

TEST_F(PinningManagerTest, AStoredRootInsideAnotherIsRemovedAtLoadWithALogLineButStaysStored) {
  StoreRoots({Text(x_), Text(a_)});
  LogCapture log("PinningManager");
  Restart();
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(a_)});
  EXPECT_EQ(Entries(), (std::vector<PinnedEntryInfo>{{"A", a_, PinnedEntryState::Resolved}}));
  EXPECT_EQ(log.Count("Removed nested pinned entry: " + Text(x_)), 1) << log.Joined();
  EXPECT_EQ(StoredRoots(), (std::vector<std::string>{Text(x_), Text(a_)}));
}

TEST_F(PinningManagerTest, AStoredTextThatIsNoEntryIdFailsTheLoadAndLeavesThePinsAsTheyWere) {
  Pin(a_);
  StoreRoots({"not an id"});
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { With([](PinningManager& m) { m.OnFullSyncFinished(); }); }),
            "Invalid FileId: not an id");
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(a_)});
  // The mutex was released on the way out.
  Pin(b_);
  EXPECT_EQ(Roots(), Sorted({Text(a_), Text(b_)}));
}

TEST_F(PinningManagerTest, PinStatesOfPathsFollowThePreloadsAndThePauseReasons) {
  // No roots: nobody is asked.
  record_->SetStates({2, 2, 2});
  EXPECT_EQ(States({"A", "A/f.txt", "B"}),
            (std::vector<PinState>{PinState::NotPinned, PinState::NotPinned, PinState::NotPinned}));
  Pin(a_);
  const std::vector<std::string> paths = {"A", "a/F.TXT", "A/X/g.txt", "/A/X/", "AB", "B", "", "A/f.txt"};
  record_->SetStates({2, 1, 0, 3, 2, 2, 2, 7});
  EXPECT_EQ(States(paths), (std::vector<PinState>{PinState::Pinned, PinState::Pinning, PinState::Pinning,
                                                  PinState::Failed, PinState::NotPinned, PinState::NotPinned,
                                                  PinState::NotPinned, PinState::NotPinned}));

  With([](PinningManager& m) { m.OnFullSyncStarted(); });
  EXPECT_EQ(States({"A/f.txt", "B"}), (std::vector<PinState>{PinState::Pinning, PinState::NotPinned}));
  With([](PinningManager& m) { m.Pause(PinningPauseReason::Unmounted); });
  EXPECT_EQ(States({"A/f.txt", "B"}), (std::vector<PinState>{PinState::Failed, PinState::NotPinned}));
  With([](PinningManager& m) { m.Resume(PinningPauseReason::Unmounted); });
  EXPECT_EQ(States({"A/f.txt"}), (std::vector<PinState>{PinState::Pinning}));
  With([](PinningManager& m) { m.OnFullSyncFinished(); });

  // The preload manager has gone.
  system_.StopActor(preloader_, test_support::kDeadline);
  preloader_.reset();
  EXPECT_EQ(States({"A/f.txt", "B"}), (std::vector<PinState>{PinState::Failed, PinState::NotPinned}));
}

TEST_F(PinningManagerTest, PinsMadeWhilePausedAreStoredAndPreloadedWhenTheLastReasonClears) {
  With([](PinningManager& m) { m.Pause(PinningPauseReason::Unmounted); });
  EXPECT_EQ(Preloads(), std::vector<std::string>{"StopAll"});
  Pin(a_);
  EXPECT_EQ(StoredRoots(), std::vector<std::string>{Text(a_)});
  EXPECT_TRUE(Preloads().empty());
  With([](PinningManager& m) { m.Pause(PinningPauseReason::Disabled); });
  With([](PinningManager& m) { m.Resume(PinningPauseReason::Unmounted); });
  // One reason is left: the preloaders are stopped again.
  EXPECT_EQ(Preloads(), (std::vector<std::string>{"StopAll", "StopAll"}));
  With([](PinningManager& m) { m.Resume(PinningPauseReason::Disabled); });
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Pin " + Text(a_)});

  // During a resynchronisation data is still released, not fetched.
  With([](PinningManager& m) { m.OnFullSyncStarted(); });
  Preloads();
  With([&](PinningManager& m) { m.OnFileWritten(f_); });
  With([&](PinningManager& m) { m.OnFileWritten(h_); });
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Unpin " + Text(h_)});
}

TEST_F(PinningManagerTest, WritesAndChangesFetchPinnedFilesAgainAndReleaseOthers) {
  Pin(a_);
  Preloads();
  With([&](PinningManager& m) { m.OnFileWritten(g_); });
  With([&](PinningManager& m) { m.OnFileWritten(h_); });
  With([&](PinningManager& m) { m.OnFsEntryChanged(f_); });
  With([&](PinningManager& m) { m.OnFsEntryChanged(h_); });
  With([&](PinningManager& m) { m.OnFsPathChanged(g_); });
  With([&](PinningManager& m) { m.OnFsPathChanged(h_); });
  EXPECT_EQ(Preloads(), (std::vector<std::string>{"Pin " + Text(g_), "Unpin " + Text(h_), "Pin " + Text(f_),
                                                  "Pin " + Text(g_)}));
}

TEST_F(PinningManagerTest, LocalMovesPinUnpinAndAbsorbAsTheEntryEntersOrLeavesAPinnedTree) {
  Pin(a_);
  Pin(h_);
  Preloads();
  // Out of the pinned tree, and back.
  Move(f_, FsEntry::Type::File, a_, ab_, "f.txt", "f.txt");
  With([&](PinningManager& m) { m.OnFsEntryMoved(f_, a_, ab_); });
  EXPECT_EQ(Preloads(), (std::vector<std::string>{"RestartParent " + Text(a_), "Unpin " + Text(f_)}));
  Move(f_, FsEntry::Type::File, ab_, a_, "f.txt", "f.txt");
  With([&](PinningManager& m) { m.OnFsEntryMoved(f_, ab_, a_); });
  EXPECT_EQ(Preloads(), (std::vector<std::string>{"RestartParent " + Text(ab_), "Pin " + Text(f_)}));

  // A pinned root moved into a pinned tree leaves the roots (the setting
  // keeps it until the next load).
  Move(h_, FsEntry::Type::File, b_, x_, "h.txt", "h.txt");
  With([&](PinningManager& m) { m.OnFsEntryMoved(h_, b_, x_); });
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(a_)});
  EXPECT_EQ(Sorted(StoredRoots()), Sorted({Text(a_), Text(h_)}));
  const std::vector<std::string> moved = Preloads();
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back(), "Pin " + Text(h_));
  EXPECT_EQ(Entries(), (std::vector<PinnedEntryInfo>{{"A", a_, PinnedEntryState::Resolved}}));

  // A rename in place re-resolves the listed path.
  Move(a_, FsEntry::Type::Dir, FileId::Root(), FileId::Root(), "A", "Renamed");
  With([&](PinningManager& m) { m.OnFsEntryMoved(a_, FileId::Root(), FileId::Root()); });
  EXPECT_EQ(Preloads(), (std::vector<std::string>{"RestartAll", "RestartRelated " + Text(a_)}));
  EXPECT_EQ(Entries(), (std::vector<PinnedEntryInfo>{{"Renamed", a_, PinnedEntryState::Resolved}}));
}

TEST_F(PinningManagerTest, AnUnpinnedDirectoryHoldingRootsMovedIntoAPinnedTreeGivesThemUp) {
  Pin(b_);
  Pin(x_);
  Preloads();
  Move(a_, FsEntry::Type::Dir, FileId::Root(), b_, "A", "A");
  With([&](PinningManager& m) { m.OnFsEntryMoved(a_, FileId::Root(), b_); });
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(b_)});
  EXPECT_EQ(Preloads(),
            (std::vector<std::string>{"RestartAll", "RestartParent " + Text(FileId::Root()), "Pin " + Text(a_)}));
}

TEST_F(PinningManagerTest, ARemoteMoveOfADirectoryThatStillHoldsARootStartsNoUnpin) {
  Pin(x_);
  Preloads();
  LogCapture log("PinningManager");
  With([&](PinningManager& m) { m.OnFsPathMoved(a_); });
  EXPECT_EQ(log.Count("Move occured. Starting unpinning of \"A\""), 1) << log.Joined();
  EXPECT_EQ(Preloads(), std::vector<std::string>{"RestartAll"});
  With([&](PinningManager& m) { m.OnFsPathMoved(b_); });
  EXPECT_EQ(Preloads(), (std::vector<std::string>{"RestartAll", "Unpin " + Text(b_)}));
  With([&](PinningManager& m) { m.OnFsPathMoved(g_); });
  EXPECT_EQ(Preloads(), (std::vector<std::string>{"RestartAll", "Pin " + Text(g_)}));
}

TEST_F(PinningManagerTest, DeletingARootDropsItFromTheSettingAndDeletingItsDirectoryDoesNot) {
  Pin(x_);
  Pin(h_);
  Preloads();
  With([&](PinningManager& m) { m.OnFsEntryDeleted(a_); });
  EXPECT_EQ(Roots(), Sorted({Text(x_), Text(h_)}));
  With([&](PinningManager& m) { m.OnFsEntryDeleted(h_); });
  EXPECT_EQ(Roots(), std::vector<std::string>{Text(x_)});
  EXPECT_EQ(StoredRoots(), std::vector<std::string>{Text(x_)});
  EXPECT_EQ(Entries(), (std::vector<PinnedEntryInfo>{{"A/X", x_, PinnedEntryState::Resolved}}));
  EXPECT_TRUE(Preloads().empty());
}

TEST_F(PinningManagerTest, AnEntryCreatedInAPinnedTreeHasItsMetadataPinnedOnlyFromFormatFour) {
  Pin(a_);
  LogCapture root;
  With([&](PinningManager& m) { m.OnFsEntryCreated(g_, FsEntry::Type::File); });
  With([&](PinningManager& m) { m.OnFsEntryCreated(x_, FsEntry::Type::Dir); });
  With([&](PinningManager& m) { m.OnFsEntryCreated(h_, FsEntry::Type::File); });
  // The client's store holds no cached range of this kelsum: each pin the
  // store is asked for fails there and is only logged; the entry outside
  // the pinned tree asks for nothing.
  EXPECT_EQ(root.Count("*** "), 2) << root.Joined();
  EXPECT_EQ(root.Count("Pin range not found."), 2) << root.Joined();
  {
    KvHelpersTest::KelsumScope older(KelsumVersion::V3);
    With([&](PinningManager& m) { m.OnFsEntryCreated(x_, FsEntry::Type::Dir); });
  }
  EXPECT_EQ(root.Count("Pin range not found."), 2) << root.Joined();
  EXPECT_TRUE(Preloads() == std::vector<std::string>{"Pin " + Text(a_)});
}

// ---- The virtual tree of shares ---------------------------------------------------------------

class PinningSharesTest : public PinningManagerTest {
 protected:
  ShareAccess ShareOf(const FileId& dir, const std::string& name) {
    ShareAccess share;
    share.rootId = dir;
    share.name = name;
    share.principals.push_back({{1}, Permissions{1, 2}});
    share.access.fwdKey = kelsum_.Context().GetFwdCryptoKey(LinkId(dir));
    share.access.bwdKey = kelsum_.Context().GetBwdCryptoKey(LinkId(dir), {});
    share.access.permissions = Permissions{1, 2};
    return share;
  }
  /// The path manager of a user who holds only the shares.
  void BecomeUser(const ShareAccessList& shares) {
    user_ = std::make_unique<PathTest::UserManager>(kelsum_, shares);
    PathManagerParams params;
    params.manager = &user_->Manager();
    params.shares = shares;
    userPaths_ = std::make_unique<PathManager>(params);
    Run([this](ResumableActor&) { manager_->SetPathManager(userPaths_.get()); });
  }

  std::unique_ptr<PathTest::UserManager> user_;
  std::unique_ptr<PathManager> userPaths_;
};

TEST_F(PinningSharesTest, PinningTheVirtualRootPreloadsEachShareAndALostShareIsStoppedNotUnpinned) {
  BecomeUser({ShareOf(x_, "Ex"), ShareOf(b_, "Bee")});
  ASSERT_TRUE(userPaths_->IsVirtualTreeActive());
  Pin(FileId::Root());
  EXPECT_EQ(Preloads(), (std::vector<std::string>{"Pin " + Text(x_), "Pin " + Text(b_)}));
  const std::vector<PinnedEntryInfo> entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, FileId::Root());
  EXPECT_EQ(entries[1].id, x_);
  EXPECT_EQ(entries[1].state, PinnedEntryState::ShareBelowRoot);
  EXPECT_EQ(entries[2].id, b_);
  EXPECT_EQ(entries[2].state, PinnedEntryState::ShareBelowRoot);

  Run([&](ResumableActor&) { userPaths_->ResetSharesVisibility({ShareOf(x_, "Ex")}); });
  With([](PinningManager& m) { m.OnSharesChanged(); });
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Stops " + Text(b_)});
  ASSERT_EQ(Entries().size(), 2u);
  EXPECT_EQ(Entries()[1].id, x_);

  // The share comes back: it is preloaded again.
  Run([&](ResumableActor&) { userPaths_->ResetSharesVisibility({ShareOf(x_, "Ex"), ShareOf(b_, "Bee")}); });
  With([](PinningManager& m) { m.OnSharesChanged(); });
  EXPECT_EQ(Preloads(), std::vector<std::string>{"Pin " + Text(b_)});
}

}  // namespace
