// The older format's file lock manager, persisting through a key-store actor
// into a real LMDB store, run inside a resumable actor as its client runs it.
#include "KeyRangeLocking/FileLockingManager.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CallableTestSupport.h"
#include "KeyRangeLocking/FileLockKeys.h"
#include "LockTestSupport.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

using KeyRangeLocking::LockedInterval;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockType;
using lock_test::LmdbTupleStore;
using lock_test::Records;

const FileId kFile(Version(1, 100));
const FileId kOtherFile(Version(1, 200));

LockedInterval Bytes(LockOwner owner, const FileId& file, uint64_t first, uint64_t last) {
  const MutableBufferPair keys = FileLockKeys::ByteRangeKeys(file, first, last);
  return LockedInterval(owner, ConstTuple(keys.first.GetRange()), ConstTuple(keys.second.GetRange()));
}

LockedInterval Whole(LockOwner owner, const FileId& file) {
  const Tuple key = FileLockKeys::WholeFileKey(file);
  return LockedInterval(owner, key, key);
}

// The metadata store as the lock manager reaches it: an actor serving the
// tuple store over a real LMDB environment. Its commits can be made to fail
// like those of a store on a full disk.
class StoreActor : public CallableActor<TupleKeyStore> {
 public:
  StoreActor(LmdbTupleStore* store, std::atomic<bool>* failCommits) : store_(store), failCommits_(failCommits) {}
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override { return store_->CreateWriteBatch(); }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    if (*failCommits_) {
      ORVIK_THROW(NotEnoughDiskSpaceException("No space left on device"));
    }
    store_->Commit(std::move(batch));
  }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    return store_->GetIterator(query);
  }
  void Flush() override { store_->Flush(); }

 private:
  LmdbTupleStore* store_;
  std::atomic<bool>* failCommits_;
};

class FileLockingManagerTest : public callable_test::SystemFixture {
 protected:
  FileLockingManagerTest() { OpenStore(); }
  ~FileLockingManagerTest() override {
    RunInActor([this] { managers_.clear(); });
    system_.Stop(std::chrono::seconds(30));
  }

  // (Re)opens the LMDB environment behind a new store actor.
  void OpenStore() {
    if (storeRef_) {
      system_.StopActor(storeRef_, std::chrono::seconds(30));
    }
    store_.reset();
    store_ = std::make_unique<LmdbTupleStore>(dir_.Path() / "meta");
    storeRef_ = system_.CreateActorOf(system_.GetDispatcher(), "MetaStore" + std::to_string(++stores_),
                                      [this] { return new StoreActor(store_.get(), &failCommits_); });
  }

  // A manager of one client, made and used inside the runner actor.
  FileLockingManager& NewManager() {
    RunInActor([this] { managers_.push_back(std::make_unique<FileLockingManager>(storeRef_)); });
    return *managers_.back();
  }

  template <typename F>
  auto In(F&& work) {
    decltype(work()) result{};
    RunInActor([&] { result = work(); });
    return result;
  }

  std::vector<std::pair<std::string, std::string>> Stored() { return Records(*store_); }

  static std::vector<std::string> Held(const FileLockingManager& manager) {
    std::vector<std::string> held;
    for (const auto& [interval, type] : manager.ListLockedRanges()) {
      held.push_back(std::string(KeyRangeLocking::LockTypeName(type)) + " " + interval.Start().ToString() + ".." +
                     interval.End().ToString() + " " + std::to_string(interval.owner.nodeId) + "/" +
                     std::to_string(interval.owner.lockId));
    }
    return held;
  }

  TempDir dir_;
  std::atomic<bool> failCommits_{false};
  std::unique_ptr<LmdbTupleStore> store_;
  ActorRef storeRef_;
  int stores_ = 0;
  std::vector<std::unique_ptr<FileLockingManager>> managers_;
};

TEST(FileLockRecordsTest, RecordsReadBackIntoTheIntervalsTheyWereMadeOf) {
  struct Case {
    LockedInterval interval;
    LockType type;
    std::string key;
  };
  const std::string file = Version(1, 100).ToString();
  const std::vector<Case> cases = {
      {Bytes({3, 0}, kFile, 10, 20), LockType::ProtectedRead, "(10, (3, 0), " + file + ", 10, 20, 3)"},
      {Bytes({4294967295u, 18446744073709551615ull}, kFile, 0, 0), LockType::Exclusive,
       "(10, (4294967295, 18446744073709551615), " + file + ", 0, 0, 5)"},
      {Whole({7, 9}, kFile), LockType::ConcurrentRead, "(11, (7, 9), " + file + ", 1)"},
  };
  for (const Case& c : cases) {
    const auto [key, value] = FileLockRecords::MakeFileLockRecord(c.interval, c.type);
    EXPECT_EQ(static_cast<ConstTuple>(key).ToString(), c.key);
    EXPECT_EQ(static_cast<ConstTuple>(value).Size(), 0u);
    const FileLockRecords::ParsedFileLock parsed = FileLockRecords::ParseFileLockRecord(key);
    EXPECT_EQ(parsed.interval, c.interval) << c.key;
    EXPECT_TRUE(parsed.interval.SameRange(c.interval)) << c.key;
    EXPECT_EQ(parsed.type, c.type) << c.key;
    EXPECT_EQ(parsed.interval.lockTime, 0u);
  }

  // Damaged keys: no tuple, an element missing, one of another type.
  Tuple shortKey;
  shortKey.Append(TupleElement(uint8_t{10})).Append(TupleElement(uint8_t{1}));
  Tuple wrongOwner;
  wrongOwner.Append(TupleElement(uint8_t{11}))
      .Append(TupleElement(std::string("owner")))
      .Append(TupleElement(Version(1, 100)))
      .Append(TupleElement(uint8_t{1}));
  const char garbage[] = "\xff\x01";
  for (const ConstTuple& damaged : {static_cast<ConstTuple>(shortKey), static_cast<ConstTuple>(wrongOwner),
                                    ConstTuple(garbage, 2)}) {
    EXPECT_THROW(FileLockRecords::ParseFileLockRecord(damaged), DataCorruptedException);
  }
}

TEST_F(FileLockingManagerTest, GrantedLocksAreRecordsAndAWriterMayAlsoReadItsRange) {
  FileLockingManager& manager = NewManager();
  const LockOwner writer{3, 0};
  ASSERT_TRUE(In([&] { return manager.Lock(Bytes(writer, kFile, 0, 99), LockType::ProtectedWrite); }));
  // The conflict table alone refuses this; the writer's own lock allows it.
  EXPECT_TRUE(In([&] { return manager.Lock(Bytes(writer, kFile, 50, 149), LockType::ProtectedRead); }));
  EXPECT_FALSE(In([&] { return manager.Lock(Bytes({4, 0}, kFile, 50, 149), LockType::ProtectedRead); }));
  EXPECT_FALSE(In([&] { return manager.Lock(Bytes({3, 1}, kFile, 50, 149), LockType::ProtectedRead); }))
      << "another holder of the same node is another owner";
  EXPECT_FALSE(In([&] { return manager.Lock(Bytes(writer, kFile, 0, 9), LockType::Exclusive); }))
      << "the owner's own locks count as conflicts";
  EXPECT_TRUE(In([&] { return manager.Lock(Whole({4, 0}, kFile), LockType::Exclusive); }));

  const std::string file = Version(1, 100).ToString();
  EXPECT_EQ(Stored(), (std::vector<std::pair<std::string, std::string>>{
                          {"(10, (3, 0), " + file + ", 0, 99, 4)", "()"},
                          {"(10, (3, 0), " + file + ", 50, 149, 3)", "()"},
                          {"(11, (4, 0), " + file + ", 5)", "()"},
                      }));
}

TEST_F(FileLockingManagerTest, AManagerRebuiltAfterARestartHoldsAndEnforcesWhatWasStored) {
  {
    FileLockingManager& first = NewManager();
    RunInActor([&] {
      ASSERT_TRUE(first.Lock(Bytes({1, 0}, kFile, 0, 9), LockType::ProtectedWrite));
      ASSERT_TRUE(first.Lock(Bytes({1, 0}, kFile, 5, 9), LockType::ProtectedRead));
      ASSERT_TRUE(first.Lock(Whole({2, 7}, kOtherFile), LockType::ConcurrentWrite));
      ASSERT_TRUE(first.Lock(Whole({2, 0}, kFile), LockType::Exclusive));
    });
  }
  const std::vector<std::string> before = Held(*managers_.back());
  const auto records = Stored();
  RunInActor([this] { managers_.clear(); });
  OpenStore();  // the process starts again on the same file

  FileLockingManager& rebuilt = NewManager();
  EXPECT_TRUE(Held(rebuilt).empty()) << "nothing is read before the rebuild";
  RunInActor([&] { rebuilt.RebuildFromKeyStore(); });
  EXPECT_EQ(Held(rebuilt), before);
  EXPECT_EQ(Stored(), records) << "a rebuild writes nothing";

  EXPECT_FALSE(In([&] { return rebuilt.Lock(Bytes({5, 0}, kFile, 9, 20), LockType::ConcurrentWrite); }));
  EXPECT_FALSE(In([&] { return rebuilt.Lock(Whole({5, 0}, kFile), LockType::ConcurrentRead); }));
  // Rebuilt locks are persisted ones: releasing them deletes their records.
  RunInActor([&] { rebuilt.Unlock(LockOwner{1, 0}); });
  EXPECT_EQ(Stored().size(), 2u);
  EXPECT_TRUE(In([&] { return rebuilt.Lock(Bytes({5, 0}, kFile, 9, 20), LockType::ConcurrentWrite); }));
}

TEST_F(FileLockingManagerTest, ARebuildRefusesRecordsOfNoLockTypeAndChangesNothing) {
  FileLockingManager& manager = NewManager();
  ASSERT_TRUE(In([&] { return manager.Lock(Whole({1, 0}, kFile), LockType::Exclusive); }));
  for (LockType bad : {LockType::Nil, static_cast<LockType>(6)}) {
    auto batch = store_->CreateWriteBatch();
    batch->Put(FileLockRecords::MakeFileLockRecord(Bytes({9, 0}, kOtherFile, 0, 1), bad).first, Tuple());
    store_->Commit(batch);
    EXPECT_THROW(RunInActor([&] { manager.RebuildFromKeyStore(); }), std::out_of_range);
    EXPECT_EQ(Held(manager).size(), 1u);
    auto undo = store_->CreateWriteBatch();
    undo->Delete(FileLockRecords::MakeFileLockRecord(Bytes({9, 0}, kOtherFile, 0, 1), bad).first);
    store_->Commit(undo);
  }
}

TEST_F(FileLockingManagerTest, RecordsOfOtherClientsAreFoldedInWithoutWritingThem) {
  FileLockingManager& mine = NewManager();
  FileLockingManager& theirs = NewManager();
  ASSERT_TRUE(In([&] { return theirs.Lock(Bytes({2, 0}, kFile, 0, 99), LockType::Exclusive); }));
  const Tuple key = FileLockRecords::MakeFileLockRecord(Bytes({2, 0}, kFile, 0, 99), LockType::Exclusive).first;
  const auto records = Stored();

  RunInActor([&] { mine.ApplyRemoteUpdate(key, 1); });
  EXPECT_EQ(Stored(), records);
  EXPECT_FALSE(In([&] { return mine.Lock(Bytes({1, 0}, kFile, 99, 99), LockType::ConcurrentRead); }));
  EXPECT_EQ((mine.GetLockOwners(kFile)), (std::vector<LockOwner>{{2, 0}}));

  // A delete of something not held is ignored; the real one undoes the put.
  const Tuple unknown = FileLockRecords::MakeFileLockRecord(Whole({2, 0}, kFile), LockType::Exclusive).first;
  RunInActor([&] { mine.ApplyRemoteUpdate(unknown, 0); });
  EXPECT_EQ(Held(mine).size(), 1u);
  RunInActor([&] { mine.ApplyRemoteUpdate(key, 0); });
  EXPECT_TRUE(Held(mine).empty());
  EXPECT_EQ(Stored(), records) << "their record stays theirs";
  EXPECT_TRUE(In([&] { return mine.Lock(Bytes({1, 0}, kFile, 99, 99), LockType::ConcurrentRead); }));

  const Tuple badType = FileLockRecords::MakeFileLockRecord(Whole({2, 0}, kFile), static_cast<LockType>(9)).first;
  EXPECT_THROW(RunInActor([&] { mine.ApplyRemoteUpdate(badType, 1); }), std::out_of_range);
}

TEST_F(FileLockingManagerTest, UnlockingANodeDeletesItsRecordsAlsoThoseItNeverLoaded) {
  FileLockingManager& manager = NewManager();
  RunInActor([&] {
    ASSERT_TRUE(manager.Lock(Bytes({1, 0}, kFile, 0, 9), LockType::ConcurrentRead));
    ASSERT_TRUE(manager.Lock(Whole({1, 4}, kOtherFile), LockType::ProtectedRead));
    ASSERT_TRUE(manager.Lock(Whole({2, 0}, kFile), LockType::ConcurrentRead));
  });
  // Records of node 1 left by an earlier run, and of nodes next to it.
  const std::vector<Tuple> dangling = {
      FileLockRecords::MakeFileLockRecord(Bytes({1, 9}, kOtherFile, 5, 6), LockType::Exclusive).first,
      FileLockRecords::MakeFileLockRecord(Whole({1, 0}, kOtherFile), LockType::ConcurrentWrite).first};
  const std::vector<Tuple> neighbours = {
      FileLockRecords::MakeFileLockRecord(Whole({0, 1}, kOtherFile), LockType::ConcurrentWrite).first,
      FileLockRecords::MakeFileLockRecord(Bytes({10, 0}, kOtherFile, 1, 2), LockType::ConcurrentWrite).first};
  auto batch = store_->CreateWriteBatch();
  for (const std::vector<Tuple>* keys : {&dangling, &neighbours}) {
    for (const Tuple& key : *keys) {
      batch->Put(key, Tuple());
    }
  }
  store_->Commit(batch);

  LogCapture log("LockingManager");
  RunInActor([&] { manager.Unlock(NodeId{1}); });

  std::vector<std::string> left;
  for (const auto& [key, value] : Stored()) {
    left.push_back(key);
  }
  const std::string other = Version(1, 200).ToString();
  EXPECT_EQ(left, (std::vector<std::string>{"(10, (10, 0), " + other + ", 1, 2, 2)",
                                            "(11, (0, 1), " + other + ", 2)",
                                            "(11, (2, 0), " + Version(1, 100).ToString() + ", 1)"}));
  EXPECT_EQ(manager.GetLockOwners(kFile), (std::vector<LockOwner>{{2, 0}}));
  std::vector<std::string> deleted;
  for (const auto& [priority, text] : log.Lines()) {
    if (text.rfind("Deleting dangling file lock: ", 0) == 0) {
      EXPECT_EQ(priority, Poco::Message::PRIO_NOTICE);
      deleted.push_back(text);
    }
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"Deleting dangling file lock: " + static_cast<ConstTuple>(dangling[0]).ToString(),
                                               "Deleting dangling file lock: " + static_cast<ConstTuple>(dangling[1]).ToString()}));
}

TEST_F(FileLockingManagerTest, OwnersOfAFileAreListedOnceInOrder) {
  FileLockingManager& manager = NewManager();
  RunInActor([&] {
    ASSERT_TRUE(manager.Lock(Bytes({5, 2}, kFile, 0, 9), LockType::ConcurrentRead));
    ASSERT_TRUE(manager.Lock(Bytes({5, 2}, kFile, 20, 29), LockType::ConcurrentWrite));
    ASSERT_TRUE(manager.Lock(Whole({5, 2}, kFile), LockType::ConcurrentRead));
    ASSERT_TRUE(manager.Lock(Bytes({3, 8}, kFile, 40, 49), LockType::ConcurrentRead));
    ASSERT_TRUE(manager.Lock(Bytes({3, 1}, kFile, 0, 9), LockType::ConcurrentRead));
    ASSERT_TRUE(manager.Lock(Whole({4, 0}, kOtherFile), LockType::Exclusive));
  });
  EXPECT_EQ(manager.GetLockOwners(kFile), (std::vector<LockOwner>{{3, 1}, {3, 8}, {5, 2}}));
  EXPECT_EQ(manager.GetLockOwners(kOtherFile), (std::vector<LockOwner>{{4, 0}}));
  EXPECT_TRUE(manager.GetLockOwners(FileId(Version(9, 9))).empty());
}

TEST_F(FileLockingManagerTest, AFailingStoreLeavesTheLockUngrantedAndTheCallerTold) {
  FileLockingManager& manager = NewManager();
  failCommits_ = true;
  EXPECT_THROW(RunInActor([&] { manager.Lock(Whole({1, 0}, kFile), LockType::Exclusive); }),
               NotEnoughDiskSpaceException);
  EXPECT_TRUE(Held(manager).empty());
  EXPECT_TRUE(Stored().empty());
  failCommits_ = false;
  EXPECT_TRUE(In([&] { return manager.Lock(Whole({1, 0}, kFile), LockType::Exclusive); }));
  EXPECT_EQ(Stored().size(), 1u);

  // Outside a resumable actor nothing can be awaited: refused before sending.
  EXPECT_EQ(MessageOf<InternalErrorException>([&] { manager.Lock(Whole({2, 0}, kOtherFile), LockType::Exclusive); }),
            "Async/Await call outside the context of a resumable actor.");
  EXPECT_EQ(Held(manager).size(), 1u);
}

}  // namespace
