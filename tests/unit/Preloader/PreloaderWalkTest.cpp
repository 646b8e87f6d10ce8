// The walks of the preloaders over a real tree: the entry iterators of both
// formats reading directories from the file-system actor (served over the
// real metadata manager on LMDB), the pending-path answers, offline listings,
// a vanished root, and the simulation's counts.
#include "FileSystem/Preloader/PreloaderEntryIterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "Common/Exceptions.h"
#include "FileSystem/Preloader/GetRequestPreloader.h"
#include "FileSystem/Preloader/SimPreloader.h"
#include "PreloadTestSupport.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace PreloadTest {
namespace {

// Runs entry iterators and whole preloaders on a driver actor and compares what they deliver,
// count and request with the tree a test has built. A test first adds entries to tree_, then hands
// its work to OnDriver, which runs it as a call on the driver actor. Inside that work it either
// steps an iterator itself, using Owner and Iterator, or lets the driver's RunPreloader carry a
// preloader to its end and return a RunReport. Directories are listed by the file-system actor,
// whose counters and offline switch are read and set in calls on that actor, not from the test's
// thread.
constexpr uint64_t kBlock = 16384;

/// What a walk delivered, step by step.
struct Walk {
  // Entry names in the order the iterator handed them out. Names alone are compared, so a test
  // that relies on this list needs distinct names in its tree.
  std::vector<std::string> delivered;
  // Files the iterator finished by itself without delivering them. A delivered file is not counted
  // here, so the total of a walk is split between this field and the list above.
  uint64_t files = 0;
  uint64_t dirs = 0;
};

// Holds one tree, one actor system and two actors for a test. Work that touches an actor's state
// goes through OnDriver or OnFileSystem, so the raw actor pointers are not used from the test's
// own thread.
class PreloaderWalkTest : public ::testing::Test {
 protected:
  PreloaderWalkTest() {
    // The block size is set through a static function, not per preloader, so it comes before
    // either actor is created. It has to equal the kBlock passed to the iterators, or the block
    // counts expected by the tests would not match.
    BlockStore::BlockBuffer::SetBlockDataSize(kBlock);
    fileSystem_ = system_.CreateActorOf(system_.GetDispatcher(), "FileSystem", [this] {
      fileSystemActor_ = new TestFileSystem(tree_);
      return fileSystemActor_;
    });
    // A local copy lets the factory below capture the reference by value, so the driver's
    // construction does not depend on reading the fixture's member later.
    ActorRef fileSystem = fileSystem_;
    driver_ = system_.CreateActorOf(system_.GetDispatcher(), "Preloader", [this, fileSystem] {
      driverActor_ = new PreloadDriver(fileSystem, ActorRef());
      return driverActor_;
    });
  }
  // The destructor body runs before any member is destroyed, so the actors are stopped while
  // tree_, the references and the raw pointers still exist.
  ~PreloaderWalkTest() override { system_.Stop(test_support::kDeadline); }

  // Both bounded (FinishRunnerCall).
  void OnDriver(const std::function<void()>& work, const char* file = __builtin_FILE(),
                int line = __builtin_LINE()) {
    // The default file and line are evaluated where OnDriver is called, so a call that does not
    // finish is reported at the test's line and not here.
    callable_test::FinishRunnerCall(MakeExternalCall(0, driver_, &callable_test::Runner::Run, work), system_,
                                    driver_, file, line);
  }
  void OnFileSystem(const std::function<void(TestFileSystem&)>& work, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE()) {
    // The wrapper turns a function taking the actor into the plain function that Runner::Run
    // accepts. It holds work by reference, so this frame has to stay alive until the call has run;
    // fileSystemActor_ is dereferenced only at that point, on the actor itself.
    callable_test::FinishRunnerCall(MakeExternalCall(0, fileSystem_, &callable_test::Runner::Run,
                                                     std::function<void()>([&] { work(*fileSystemActor_); })),
                                    system_, fileSystem_, file, line);
  }

  /// A preloader of the type that only lends the iterator its type, state
  /// and logger.
  std::unique_ptr<Preloader> Owner(PreloadType type, const TreeEntry& root) {
    // Must run inside OnDriver, because it reads driverActor_. Any type other than Pin yields a
    // simulation with an empty list, and the choice matters to the iterator: an offline listing
    // ends a pin's walk with an exception, while a simulation's walk carries on.
    SecureString key;
    ActorRef fileSystem = fileSystem_;
    const Preloader::Params params(driverActor_, std::move(fileSystem), driverActor_->GetLogger(), type,
                                   PreloadEntry{root.entry, root.path, SecureString()}, key);
    if (type == PreloadType::Pin) {
      return std::make_unique<PinPreloader>(params);
    }
    return std::make_unique<SimPreloader>(params, std::vector<FsEntry>{});
  }
  // The iterator receives owner as a raw pointer, so the caller has to keep the owner alive longer
  // than the iterator. The tests do this by declaring the owner first, as locals are destroyed in
  // reverse order.
  std::unique_ptr<PreloaderEntryIterator> Iterator(bool v3, const TreeEntry& root, Preloader* owner) {
    const PreloadEntry entry{root.entry, root.path, SecureString()};
    if (v3) {
      return std::make_unique<V3::PreloaderEntryIteratorV3>(entry, SecureString(), fileSystem_, kBlock, owner);
    }
    return std::make_unique<PreloaderEntryIterator>(entry, SecureString(), fileSystem_, kBlock, owner);
  }

  /// Every step of a walk to its end, each delivered entry reported done.
  Walk WalkAll(bool v3, const TreeEntry& root, PreloadType type = PreloadType::Sim,
               const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    Walk walk;
    OnDriver(
        [&] {
          std::unique_ptr<Preloader> owner = Owner(type, root);
          std::unique_ptr<PreloaderEntryIterator> iterator = Iterator(v3, root, owner.get());
          while (true) {
            PreloaderEntryIteratorBase::NextResult next = iterator->AwaitNext({});
            // The counts are added before the end is tested, because the last step can carry
            // counts without a file. A version-3 walk of one empty file returns a null file with
            // files at 1, which would be lost if the loop broke first.
            walk.files += next.files;
            walk.dirs += next.dirs;
            if (next.file == nullptr) {
              break;
            }
            walk.delivered.push_back(next.file->entry.name);
            // Reporting the entry done takes it off the iterator's pending paths. The name is
            // copied first, though the order of these two steps does not matter to the result.
            iterator->OnFileDone(*next.file);
          }
        },
        file, line);
    return walk;
  }

  /// The walk as the listings dictate it: a directory before its children,
  /// the children from the last listed to the first, depth first. The
  /// version-3 walk delivers only files with data and counts empty ones.
  void Reference(bool v3, const FsEntry& directory, Walk& walk) {
    // The two formats differ in three ways here: the current walk also delivers directories, links
    // and empty files. Both count a directory when they enter it, before looking at its children.
    if (!v3) {
      walk.delivered.push_back(directory.name);
    }
    walk.dirs += 1;
    const ListDirResult listing = tree_.List(directory.fileId);
    // The reverse loop together with the recursion gives the order of a stack: for a listing of a,
    // sub, z the walk takes z, then sub with everything below it, then a.
    for (auto child = listing.entries.rbegin(); child != listing.entries.rend(); ++child) {
      const FsEntry& entry = child->first;
      if (entry.type == FsEntry::Type::Dir) {
        Reference(v3, entry, walk);
      } else if (!v3) {
        walk.delivered.push_back(entry.name);
      } else if (entry.type == FsEntry::Type::File) {
        if (entry.size == 0) {
          walk.files += 1;
        } else {
          walk.delivered.push_back(entry.name);
        }
      }
    }
  }

  // Declared before system_ and so destroyed after it, since the file-system actor is built over
  // this tree and metadata preloaders get a pointer to its helper.
  TreeKelsum tree_;
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)};
  ActorRef fileSystem_;
  ActorRef driver_;
  // Set by the actor factories in the constructor. These pointers give no ownership and are meant
  // for work already running on the actor they point to.
  TestFileSystem* fileSystemActor_ = nullptr;
  PreloadDriver* driverActor_ = nullptr;
};

// The tree mixes the cases in which the formats part: files with data, an empty file, a link,
// nested directories and an empty directory. The current walk delivers 13 names, docs itself
// included, while version 3 is left with the seven files that hold data.
TEST_F(PreloaderWalkTest, BothIteratorsWalkDepthFirstFromTheLastListedChild) {
  const TreeEntry docs = tree_.Dir(TreeKelsum::Root(), "docs");
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    tree_.File(docs, std::string("file-") + name, 3 * kBlock);
  }
  const TreeEntry sub = tree_.Dir(docs, "sub");
  tree_.File(sub, "deep-1", 1);
  tree_.File(sub, "deep-empty", 0);
  const TreeEntry subsub = tree_.Dir(sub, "subsub");
  tree_.File(subsub, "deeper", kBlock + 1);
  tree_.Link(docs, "shortcut", "sub/deep-1");
  tree_.Dir(docs, "empty-dir");
  for (bool v3 : {false, true}) {
    SCOPED_TRACE(v3 ? "version 3" : "current");
    Walk expected;
    Reference(v3, docs.entry, expected);
    const Walk walk = WalkAll(v3, docs);
    EXPECT_EQ(walk.delivered, expected.delivered);
    // The four are docs, sub, subsub and empty-dir. The root counts, and so does a directory
    // without children.
    EXPECT_EQ(walk.dirs, 4u);
    EXPECT_EQ(walk.files, v3 ? 1u : 0u) << "only the version-3 walk finishes empty files itself";
  }
}

TEST_F(PreloaderWalkTest, ASingleFileIsDeliveredAloneOrCountedWhenEmpty) {
  const TreeEntry full = tree_.File(TreeKelsum::Root(), "full", 10);
  const TreeEntry empty = tree_.File(TreeKelsum::Root(), "empty", 0);
  EXPECT_EQ(WalkAll(false, full).delivered, std::vector<std::string>{"full"});
  EXPECT_EQ(WalkAll(false, empty).delivered, std::vector<std::string>{"empty"});
  EXPECT_EQ(WalkAll(true, full).delivered, std::vector<std::string>{"full"});
  const Walk v3Empty = WalkAll(true, empty);
  EXPECT_TRUE(v3Empty.delivered.empty());
  EXPECT_EQ(v3Empty.files, 1u);
  // Checked after all four walks, so it covers both formats and both files. The counter belongs to
  // the file-system actor, hence the call on it.
  OnFileSystem([](TestFileSystem& fs) { EXPECT_EQ(fs.readDirs, 0u) << "a file is never listed"; });
}

TEST_F(PreloaderWalkTest, DeliveredEntriesCarryTheirBlockCountsPathsAndKeys) {
  const TreeEntry docs = tree_.Dir(TreeKelsum::Root(), "docs");
  // Two full blocks and one byte, 32769 bytes, must round up to three blocks; a size that divides
  // evenly would not show the rounding.
  const TreeEntry file = tree_.File(docs, "three", 2 * kBlock + 1);
  const SecureString key = tree_.KeyOf(docs, file);
  // Without a key of its own, the file could not show that the two walks differ in the key they
  // hand out.
  ASSERT_FALSE(key.empty());
  OnDriver([&] {
    std::unique_ptr<Preloader> owner = Owner(PreloadType::Sim, docs);
    for (bool v3 : {false, true}) {
      std::unique_ptr<PreloaderEntryIterator> iterator = Iterator(v3, docs, owner.get());
      std::shared_ptr<EntryPreload> delivered;
      // The current walk also delivers docs, so the loop keeps the entry whose type is File. The
      // directory holds one file, which makes the last one found the right one. The shared pointer
      // keeps it usable after the step that returned it is gone.
      for (auto next = iterator->AwaitNext({}); next.file != nullptr; next = iterator->AwaitNext({})) {
        if (next.file->entry.type == FsEntry::Type::File) {
          delivered = next.file;
        }
      }
      ASSERT_NE(delivered, nullptr);
      EXPECT_EQ(delivered->blockCount, 3u);
      EXPECT_EQ(delivered->path, "docs/three");
      EXPECT_EQ(delivered->phase, EntryPreload::kPhaseMetadata);
      EXPECT_EQ(delivered->key, v3 ? SecureString() : key) << "version-3 block requests carry no key";
    }
  });
}

TEST_F(PreloaderWalkTest, PendingPathsAreThoseStillQueuedOrNotDone) {
  const TreeEntry docs = tree_.Dir(TreeKelsum::Root(), "docs");
  tree_.File(docs, "a", 1);
  const TreeEntry sub = tree_.Dir(docs, "sub");
  tree_.File(sub, "x", 0);
  tree_.File(TreeKelsum::Root(), "other", 1);
  struct Case {
    std::string path;
    int state;
  };
  OnDriver([&] {
    std::unique_ptr<Preloader> owner = Owner(PreloadType::Sim, docs);
    std::unique_ptr<PreloaderEntryIterator> iterator = Iterator(false, docs, owner.get());
    // The owner answers from an iterator of its own, not from the one created above with a pointer
    // to it, so its answer stays 0 however far that walk gets.
    EXPECT_EQ(owner->GetPathState("docs"), 0) << "a preloader never started has no iterator";
    PreloaderEntryIteratorBase::NextResult first = iterator->AwaitNext({});
    ASSERT_NE(first.file, nullptr);
    EXPECT_EQ(first.file->entry.name, "docs");
    EXPECT_EQ(first.dirs, 1u);
    // After one step docs is delivered but not reported done, and its children are queued. An
    // empty path is pending because it lies above docs. The path docs-2 shares characters with
    // docs but is no path below it, and docs/b was not in the listing, so a pending directory does
    // not make unknown names below it pending.
    const std::vector<Case> cases = {
        {"docs", 1}, {"docs/a", 1}, {"docs/sub", 1}, {"", 1}, {"other", 2}, {"docs-2", 2}, {"docs/b", 2},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(iterator->GetPathState(c.path), c.state) << c.path;
    }
    iterator->Clear();
    for (const Case& c : cases) {
      EXPECT_EQ(iterator->GetPathState(c.path), 2) << c.path;
    }
    EXPECT_FALSE(iterator->HasPendingEntries());

    // The version-3 walk forgets directories as it reads them, but an empty
    // file it finished itself stays pending until the walk is cleared.
    std::unique_ptr<PreloaderEntryIterator> v3 = Iterator(true, sub, owner.get());
    // The directory sub holds just the empty file x, so this one step reads the directory,
    // finishes x and reaches the end. Afterwards docs/sub still answers 1 because docs/sub/x below
    // it is pending.
    PreloaderEntryIteratorBase::NextResult none = v3->AwaitNext({});
    EXPECT_EQ(none.file, nullptr);
    EXPECT_EQ(none.files, 1u);
    EXPECT_EQ(v3->GetPathState("docs/sub"), 1);
    EXPECT_EQ(v3->GetPathState("docs/sub/x"), 1);
    v3->Clear();
    EXPECT_EQ(v3->GetPathState("docs/sub"), 2);
  });
}

TEST_F(PreloaderWalkTest, AFilterPassesOverEntriesAndTheirSubtrees) {
  const TreeEntry docs = tree_.Dir(TreeKelsum::Root(), "docs");
  tree_.File(docs, "kept", 1);
  const TreeEntry skipped = tree_.Dir(docs, "skipped");
  tree_.File(skipped, "inside", 1);
  for (bool v3 : {false, true}) {
    SCOPED_TRACE(v3 ? "version 3" : "current");
    std::vector<std::string> delivered;
    OnDriver([&] {
      std::unique_ptr<Preloader> owner = Owner(PreloadType::Sim, docs);
      std::unique_ptr<PreloaderEntryIterator> iterator = Iterator(v3, docs, owner.get());
      // Skipping a directory has to keep its children out too: inside does not match the filter
      // itself, so its absence shows that the skipped directory was not descended into.
      const auto skip = [&](const FsEntry& entry) { return entry.fileId == skipped.entry.fileId; };
      for (auto next = iterator->AwaitNext(skip); next.file != nullptr; next = iterator->AwaitNext(skip)) {
        delivered.push_back(next.file->entry.name);
      }
    });
    // Counts are used instead of a whole list because the current walk delivers docs as well and
    // version 3 does not.
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "kept"), 1);
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "skipped"), 0);
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "inside"), 0);
  }
}

TEST_F(PreloaderWalkTest, AnOfflineListingStopsFetchingWalksAndLeavesTheDirectoryQueued) {
  const TreeEntry docs = tree_.Dir(TreeKelsum::Root(), "docs");
  tree_.File(docs, "a", 1);
  // The switch is flipped by a call on the file-system actor and awaited, so the next listing is
  // sure to see the new value. The driver is named as the caller, so this has to be used inside
  // OnDriver.
  const auto setOffline = [this](bool offline) {
    AwaitCall(*driverActor_, 0, fileSystem_, &callable_test::Runner::Run,
              std::function<void()>([this, offline] { fileSystemActor_->knobs_.offline = offline; }));
  };
  OnDriver([&] {
    setOffline(true);
    std::unique_ptr<Preloader> pin = Owner(PreloadType::Pin, docs);
    std::unique_ptr<PreloaderEntryIterator> iterator = Iterator(false, docs, pin.get());
    EXPECT_EQ(ThrownBy<Preloader::OfflineModeException>([&] { iterator->AwaitNext({}); }).message,
              "Offline mode error.");
    // The failed listing must not stay counted as outstanding, and its directory must still be
    // queued; the resumed walk at the end of this test depends on the second.
    EXPECT_EQ(iterator->GetOutstandingReadDirs(), 0u);
    EXPECT_TRUE(iterator->HasPendingEntries());

    // A simulation reads on with what the listing gave.
    std::unique_ptr<Preloader> sim = Owner(PreloadType::Sim, docs);
    std::unique_ptr<PreloaderEntryIterator> simulated = Iterator(false, docs, sim.get());
    PreloaderEntryIteratorBase::NextResult next = simulated->AwaitNext({});
    ASSERT_NE(next.file, nullptr);
    EXPECT_EQ(next.file->entry.name, "docs");
    // The offline listing gave no children, so the simulation delivers docs and then ends without
    // the file a. It does not put the directory back for a later try as the pin's walk does.
    EXPECT_EQ(simulated->AwaitNext({}).file, nullptr);

    // Back online, the pin's walk goes on from its queued directory.
    setOffline(false);
    std::vector<std::string> names;
    // This is the same iterator that threw earlier. The failed step delivered nothing, so docs
    // still comes first, followed by a, with nothing lost or delivered twice.
    for (auto step = iterator->AwaitNext({}); step.file != nullptr; step = iterator->AwaitNext({})) {
      names.push_back(step.file->entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "a"}));
  });
}

TEST_F(PreloaderWalkTest, APinOfADeletedRootEndsWithNothingFetched) {
  const TreeEntry docs = tree_.Dir(TreeKelsum::Root(), "docs");
  // The entry in docs is a copy taken before the deletion, so the pin starts from a root whose id
  // no longer leads to anything in the tree.
  tree_.Delete(docs);
  RunReport report;
  OnDriver([&] {
    report = driverActor_->RunPreloader(
        [](const Preloader::Params& params) { return std::make_unique<PinPreloader>(params); }, PreloadType::Pin,
        docs, {});
  });
  // A vanished root counts as a normal end, not as an abort, and the finish is still announced
  // exactly once. The root is not listed, which the directory counters confirm from both sides.
  EXPECT_EQ(report.info.state, PreloaderState::Completed);
  EXPECT_TRUE(report.fetches.empty());
  EXPECT_EQ(report.info.totalDirs, 0u);
  EXPECT_EQ(report.finishedNotices, 1u);
  OnFileSystem([](TestFileSystem& fs) { EXPECT_EQ(fs.readDirs, 0u); });
}

// ---- Simulation -------------------------------------------------------------------------------

TEST_F(PreloaderWalkTest, ASimulationCountsFilesBytesAndBlocksWithoutIo) {
  const TreeEntry tree = tree_.Dir(TreeKelsum::Root(), "tree");
  tree_.File(tree, "three", 3 * kBlock);
  tree_.File(tree, "empty", 0);
  const TreeEntry sub = tree_.Dir(tree, "sub");
  tree_.File(sub, "one", 1);
  struct Case {
    const char* name;
    TreeEntry entry;
    uint64_t files;
    uint64_t bytes;
    uint64_t fetches;
    uint64_t dirs;
  };
  // The single files lie beside the tree directory, so they do not add to its row. That row sums
  // three files of 49152, 0 and 1 bytes: 49153 bytes, 3 + 0 + 1 = 4 blocks, and the two
  // directories tree and sub.
  const std::vector<Case> cases = {
      {"ten bytes", tree_.File(TreeKelsum::Root(), "ten", 10), 1, 10, 1, 0},
      {"empty file", tree_.File(TreeKelsum::Root(), "nothing", 0), 1, 0, 0, 0},
      {"one block", tree_.File(TreeKelsum::Root(), "block", kBlock), 1, kBlock, 1, 0},
      {"a byte more", tree_.File(TreeKelsum::Root(), "block+1", kBlock + 1), 1, kBlock + 1, 2, 0},
      {"a tree", tree, 3, 3 * kBlock + 1, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunReport report;
    OnDriver([&] {
      report = driverActor_->RunPreloader(
          [&](const Preloader::Params& params) {
            // The entry is passed twice, as the list to walk and as the root of the parameters.
            // The simulation's counts come from the list.
            return std::make_unique<SimPreloader>(params, std::vector<FsEntry>{c.entry.entry});
          },
          PreloadType::Sim, c.entry, {});
    });
    EXPECT_EQ(report.info.state, PreloaderState::Completed);
    EXPECT_TRUE(report.info.simulated);
    EXPECT_EQ(report.info.totalFiles, c.files);
    EXPECT_EQ(report.info.totalBytes, c.bytes);
    EXPECT_EQ(report.info.totalFetches, c.fetches);
    EXPECT_EQ(report.info.totalDirs, c.dirs);
    // totalFetches counts the blocks a real run would request, so it can be 4 while the driver has
    // recorded no fetch, unpin or range request.
    EXPECT_TRUE(report.fetches.empty());
    EXPECT_TRUE(report.unpins.empty());
    EXPECT_EQ(report.pinRequests + report.unpinRequests, 0u);
  }
}

TEST_F(PreloaderWalkTest, ASimulationWalksItsListNotTheRootAndAnEmptyListEndsAtOnce) {
  const TreeEntry a = tree_.File(TreeKelsum::Root(), "a", 5);
  const TreeEntry b = tree_.File(TreeKelsum::Root(), "b", 7);
  const TreeEntry docs = tree_.Dir(TreeKelsum::Root(), "docs");
  tree_.File(docs, "c", 100);
  RunReport listed;
  RunReport empty;
  OnDriver([&] {
    // The parameters name the tree's root, which also holds docs with 100 bytes in c. A walk of
    // that root would show up in the totals, whereas the list gives 5 + 7 = 12 bytes in two files.
    listed = driverActor_->RunPreloader(
        [&](const Preloader::Params& params) {
          return std::make_unique<SimPreloader>(params, std::vector<FsEntry>{a.entry, b.entry});
        },
        PreloadType::Sim, TreeKelsum::Root(), {});
    uint32_t turns = 0;
    PreloadDriver::Options options;
    // The hook finds the preloader already completed after its first IssueIo, which returns false
    // as there is nothing to send. The check of turns afterwards proves that the hook ran once;
    // otherwise the expectations inside it could be passed over unnoticed.
    options.started = [&turns](Preloader& preloader) {
      EXPECT_FALSE(preloader.IssueIo());
      turns += 1;
      EXPECT_EQ(preloader.GetState(), PreloaderState::Completed);
    };
    empty = driverActor_->RunPreloader(
        [](const Preloader::Params& params) {
          return std::make_unique<SimPreloader>(params, std::vector<FsEntry>{});
        },
        PreloadType::Sim, TreeKelsum::Root(), options);
    EXPECT_EQ(turns, 1u);
  });
  EXPECT_EQ(listed.info.totalFiles, 2u);
  EXPECT_EQ(listed.info.totalBytes, 12u);
  EXPECT_EQ(listed.info.totalDirs, 0u) << "the root of the parameters is not walked";
  EXPECT_EQ(empty.info.totalFiles, 0u);
  EXPECT_EQ(empty.finishedNotices, 1u);
}

TEST_F(PreloaderWalkTest, BlockCountsFollowTheBlockSizeUpTo32Bits) {
  // The shift is done in 64 bits because the result needs them: 2^32 blocks of 2^14 bytes make
  // 2^46 bytes. One block less gives 2^32 - 1 blocks, the largest count a 32-bit number holds,
  // which is the last row of the table.
  const uint64_t limit = (uint64_t{1} << 32) * kBlock;
  struct Case {
    uint64_t size;
    uint32_t blocks;
  };
  const std::vector<Case> cases = {
      {0, 0}, {1, 1}, {kBlock - 1, 1}, {kBlock, 1}, {kBlock + 1, 2}, {limit - kBlock, 0xFFFFFFFFu},
  };
  OnDriver([&] {
    SecureString key;
    ActorRef fileSystem = fileSystem_;
    const Preloader::Params params(driverActor_, std::move(fileSystem), driverActor_->GetLogger(), PreloadType::Sim,
                                   PreloadEntry{}, key);
    const SimPreloader sim(params, {});
    for (const Case& c : cases) {
      EXPECT_EQ(sim.CalculateBlocks(c.size), c.blocks) << c.size;
    }
    // 2^32 blocks do not fit: refused, not wrapped to none.
    EXPECT_EQ(ThrownBy<FileStore::FileTooBigException>([&] { sim.CalculateBlocks(limit); }).message,
              "File size limit exceeded.");
  });
}

TEST_F(PreloaderWalkTest, KindsWithoutARestartRefuseReset) {
  OnDriver([&] {
    SecureString key;
    ActorRef fileSystem = fileSystem_;
    const Preloader::Params params(driverActor_, std::move(fileSystem), driverActor_->GetLogger(), PreloadType::Sim,
                                   PreloadEntry{}, key);
    // Each kind is freshly built and not started, so the refusal does not depend on a walk being
    // under way. MetadataPinPreloader is left out because it does support Reset, as a later test
    // shows.
    std::vector<std::unique_ptr<Preloader>> kinds;
    kinds.push_back(std::make_unique<SimPreloader>(params, std::vector<FsEntry>{}));
    kinds.push_back(std::make_unique<UnpinPreloader>(params, std::vector<FileId>{}));
    kinds.push_back(std::make_unique<MetadataUnpinPreloader>(params, std::vector<FileId>{}, &tree_.Helper()));
    kinds.push_back(std::make_unique<PinPreloader>(params));
    kinds.push_back(std::make_unique<PreHydrationPreloader>(params));
    for (auto& kind : kinds) {
      EXPECT_EQ(ThrownBy<NotImplementedException>([&] { kind->Reset(); }).message,
                "This operation is not implemented.")
          << PreloadTypeToString(kind->GetType());
    }
  });
}

}  // namespace
}  // namespace PreloadTest

namespace PreloadTest {
namespace {

TEST_F(PreloaderWalkTest, AMetadataPinPinsEveryEntryOnceAndAResetWalksAgainFromTheRoot) {
  const TreeEntry docs = tree_.Dir(TreeKelsum::Root(), "docs");
  tree_.File(docs, "empty-1", 0);
  const TreeEntry sub = tree_.Dir(docs, "sub");
  tree_.File(sub, "empty-2", 0);
  tree_.Link(sub, "link", "../empty-1");
  // Points into the fixture's tree, so it stays valid for the whole run of the preloader.
  const NodeKvHelper* helper = &tree_.Helper();
  PreloaderInfo before;
  PreloaderInfo after;
  int rootState = 0;
  PreloadDriver::Options options;
  // Runs while the preloader still exists, which is the one chance to reset it and look at it
  // again. The two snapshots and the path state go to locals of the test, which outlive the run,
  // and are compared once OnDriver has returned.
  options.ended = [&](Preloader& preloader) {
    before = preloader.GetInfo();
    preloader.Reset();
    after = preloader.GetInfo();
    rootState = preloader.GetPathState("docs");
  };
  RunReport report;
  OnDriver([&] {
    report = driverActor_->RunPreloader(
        [helper](const Preloader::Params& params) { return std::make_unique<MetadataPinPreloader>(params, helper); },
        PreloadType::Pin, docs, options);
  });
  EXPECT_EQ(report.info.state, PreloaderState::Completed);
  EXPECT_EQ(report.pinRequests, 5u) << "docs, sub, both empty files and the link";
  EXPECT_TRUE(report.fetches.empty());
  EXPECT_EQ(report.info.totalFiles, 2u) << "each empty file counts once its pin is in";
  EXPECT_EQ(report.info.totalDirs, 2u);
  // Five requests leave seven pins, so a single request can pin more than one item, and the number
  // of requests cannot stand in for the number of pins.
  OnFileSystem([](TestFileSystem& fs) { EXPECT_EQ(fs.pinned.size(), 7u); });
  // The reset keeps state and counters and queues the root again.
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(after.totalFiles, before.totalFiles);
  EXPECT_EQ(after.totalDirs, before.totalDirs);
  // The root answers as pending again after the reset, which shows that the walk was queued anew
  // although the counters were kept.
  EXPECT_EQ(rootState, 1);
}

}  // namespace
}  // namespace PreloadTest

namespace PreloadTest {
namespace {

TEST_F(PreloaderWalkTest, AFailedRangeRequestIsSentAgainForTheSameEntryBeforeTheWalkMovesOn) {
  const TreeEntry docs = tree_.Dir(TreeKelsum::Root(), "docs");
  tree_.File(docs, "empty", 0);
  const NodeKvHelper* helper = &tree_.Helper();
  struct Case {
    const char* name;
    PreloadType type;
    PreloadDriver::Make make;
  };
  // The order of the rows matters: both work on the same directory, and the unpin releases what
  // the pin before it took. The last check of the test relies on that.
  const std::vector<Case> cases = {
      {"pin", PreloadType::Pin,
       [helper](const Preloader::Params& params) { return std::make_unique<MetadataPinPreloader>(params, helper); }},
      {"unpin", PreloadType::Unpin,
       [helper](const Preloader::Params& params) {
         return std::make_unique<MetadataUnpinPreloader>(params, std::vector<FileId>{}, helper);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreloadDriver::Options options;
    // Options are built anew for each row, so both kinds meet two failures. The request for docs
    // fails twice and succeeds the third time, and the empty file follows: 3 + 1 = 4 requests.
    options.rangeFailures = 2;
    RunReport report;
    OnDriver([&] { report = driverActor_->RunPreloader(c.make, c.type, docs, options); });
    EXPECT_EQ(report.info.state, PreloaderState::Completed);
    ASSERT_EQ(report.rangeRequests.size(), 4u) << "docs three times, then the empty file";
    // Equal neighbours show that a retry repeats the very same range, and the unequal last pair
    // shows that the walk went on once the request had succeeded.
    EXPECT_EQ(report.rangeRequests[0], report.rangeRequests[1]);
    EXPECT_EQ(report.rangeRequests[1], report.rangeRequests[2]);
    EXPECT_NE(report.rangeRequests[2], report.rangeRequests[3]);
  }
  OnFileSystem([](TestFileSystem& fs) { EXPECT_TRUE(fs.pinned.empty()) << "the unpin released what the pin took"; });
}

}  // namespace
}  // namespace PreloadTest
