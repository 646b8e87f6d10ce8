// The older format's file lock manager, persisting through the metadata
// store's actor into its LMDB file, run inside a resumable actor as its
// client runs it.
#include "KeyRangeLocking/FileLockingManager.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CallableTestSupport.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyRangeLocking/AppLocksManager.h"
#include "KeyRangeLocking/FileLockKeys.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "LockTestSupport.h"
#include "LogCapture.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreActor.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using KeyRangeLocking::LockedInterval;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockType;
using lock_test::CountingStore;
using lock_test::Records;

const FileId kFile(Version(1, 100));
const FileId kOtherFile(Version(1, 200));

// Both ends belong to the range: a lock on 0-99 conflicts with one on 99-99.
LockedInterval Bytes(LockOwner owner, const FileId& file, uint64_t first, uint64_t last) {
  const MutableBufferPair keys = FileLockKeys::ByteRangeKeys(file, first, last);
  return LockedInterval(owner, ConstTuple(keys.first.GetRange()), ConstTuple(keys.second.GetRange()));
}

// The same key serves as start and end. A whole-file lock is thus a point of its own and not a
// span over the file's bytes, which is why it does not collide with byte locks on the same file.
LockedInterval Whole(LockOwner owner, const FileId& file) {
  const Tuple key = FileLockKeys::WholeFileKey(file);
  return LockedInterval(owner, key, key);
}

// A store actor whose commits fail like those of a store that cannot write
// (the metadata store's LMDB file has its blocks reserved, so a full disk
// does not reach its commits).
class FailingStoreActor : public CallableActor<TupleKeyStore> {
 public:
  // The store is borrowed: the test keeps it, switches its failures on and off, and reads its
  // records directly, while the manager reaches it only through this actor.
  explicit FailingStoreActor(CountingStore* store) : store_(store) {}
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override { return store_->CreateWriteBatch(); }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override { store_->Commit(std::move(batch)); }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    return store_->GetIterator(query);
  }
  void Flush() override {}

 private:
  CountingStore* store_;
};

// Where the synchroniser and the snapshot manager sit in a full chain: the
// metadata store tells it of its notifier and cleans snapshots up at start.
// Neither has anything to do here: no hub to sync with, no snapshots.
class QuietStage final : public MetaStoreStage, public MetaStoreNotifierClient, public SnapshotCleanup {
 public:
  explicit QuietStage(const Logger& parent) : MetaStoreStage(parent, "Quiet", 0) {}
  void SetNotifier(MetaStoreNotifierBase*) override {}
  void RemoveStaleSnapshots() override {}
};

class FileLockingManagerTest : public callable_test::SystemFixture {
 protected:
  FileLockingManagerTest() { OpenStore(); }
  // The managers are made and used inside the runner actor, so they are destroyed there too. That
  // needs a running actor system, so Stop has to come second.
  ~FileLockingManagerTest() override {
    RunInActor([this] { managers_.clear(); });
    system_.Stop(test_support::kDeadline);
  }

  // The metadata store of the kelsum: its actor over the LMDB file, as the
  // hub's side keeps it (version and procedure stages over the adapter).
  void OpenStore() {
    auto lmdb = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                            nullptr);
    // The path is the same on every call and Keep leaves its contents in place, so a store opened
    // after CloseStore finds the earlier records. The restart test depends on it.
    lmdb->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb;
    auto store = std::make_unique<MetaStore>(params);
    store->AddStage(std::make_shared<MetaStoreAdapter>(parent_, lmdb, 0));
    store->AddStage(std::make_shared<ServerMetaStoreVersion>(parent_, 0, std::vector<BoxedRange>(), false));
    store->AddStage(std::make_shared<MetaStoreProcedure>(parent_));
    store->AddStage(std::make_shared<QuietStage>(parent_));
    // Linking comes after the last AddStage, when the whole chain from the LMDB adapter up to the
    // quiet stage is in place.
    store->LinkStages();
    // Only a weak pointer is kept. A shared one would itself hold the LMDB store open, and
    // CloseStore could not tell whether the actor had let go of it.
    lmdb_ = lmdb;
    // The extra shared_ptr keeps the factory lambda copyable; capturing the unique_ptr itself
    // would make it move-only. The factory moves the store out, so it can deliver an actor only
    // once.
    auto pending = std::make_shared<std::unique_ptr<MetaStore>>(std::move(store));
    // The counter gives each store actor a name of its own: MetaStore1 at the start, MetaStore2
    // after a restart within the same actor system.
    storeRef_ = system_.CreateActorOf(system_.GetDispatcher(), "MetaStore" + std::to_string(++stores_),
                                      [pending] { return new MetaStoreActor(std::move(*pending), nullptr, false); });
  }

  // Stops the metadata store and closes its file.
  void CloseStore() {
    // The actor owns the MetaStore and, through it, the LMDB store. It has to be stopped and its
    // reference dropped before the weak pointer can expire; managers that were given the reference
    // should be cleared earlier.
    system_.StopActor(storeRef_, test_support::kDeadline);
    storeRef_.reset();
    ASSERT_TRUE(lmdb_.expired()) << "the file is still open";
  }

  // A manager of one client, made and used inside the runner actor.
  FileLockingManager& NewManager(ActorRef store = nullptr) {
    // Without an argument the fixture's own store is used. The managers live on the heap, so a
    // reference returned earlier stays valid when the vector grows, as in tests with two managers;
    // clearing the vector ends them all.
    RunInActor([&] { managers_.push_back(std::make_unique<FileLockingManager>(store ? store : storeRef_)); });
    return *managers_.back();
  }

  template <typename F>
  auto In(F&& work) {
    // The result is created first and assigned inside the actor, so its type must be
    // default-constructible. Work that returns nothing goes through RunInActor directly.
    decltype(work()) result{};
    RunInActor([&] { result = work(); });
    return result;
  }

  // Every record of the metadata store, read through its actor.
  std::vector<std::pair<std::string, std::string>> Stored() {
    std::vector<std::pair<std::string, std::string>> records;
    // Min and Max enclose every key, so the query returns all records, in key order. Several tests
    // compare the list as it comes and rely on that order.
    Tuple first;
    first.Append(TupleElement::Min());
    Tuple last;
    last.Append(TupleElement::Max());
    auto it = CallExternal(0, storeRef_, &TupleKeyStore::GetIterator,
                           KeyRangeQuery(TupleRange(first.GetRange(), last.GetRange()), kNoSnapshotId));
    for (; it->IsValid(); it->MoveNext()) {
      records.emplace_back(it->GetKey().ToString(), it->GetValue().ToString());
    }
    return records;
  }

  // Writes records as another client would, through the actor.
  void Put(const std::vector<Tuple>& keys, bool remove = false) {
    auto batch = CallExternal(0, storeRef_, &TupleKeyStore::CreateWriteBatch);
    for (const Tuple& key : keys) {
      if (remove) {
        batch->Delete(key);
      } else {
        // A lock record says everything in its key, so the value is an empty tuple. Writing here
        // bypasses the managers: they learn of the record only through a rebuild or
        // ApplyRemoteUpdate.
        batch->Put(key, Tuple());
      }
    }
    CallExternal(0, storeRef_, &TupleKeyStore::Commit, batch);
  }

  static std::vector<std::string> Held(const FileLockingManager& manager) {
    std::vector<std::string> held;
    for (const auto& [interval, type] : manager.ListLockedRanges()) {
      // One line per lock, in the form "Exclusive start..end 2/0", with node and lock id at the
      // end, so that two managers can be compared by text.
      held.push_back(std::string(KeyRangeLocking::LockTypeName(type)) + " " + interval.Start().ToString() + ".." +
                     interval.End().ToString() + " " + std::to_string(interval.owner.nodeId) + "/" +
                     std::to_string(interval.owner.lockId));
    }
    return held;
  }

  TempDir dir_;
  Logger parent_{"MetaStore"};
  std::weak_ptr<LMDBStore> lmdb_;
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
  // A byte-range key is (10, (node, lock id), file, first, last, type) and a whole-file key (11,
  // (node, lock id), file, type). The type is stored as a number: ProtectedRead is 3, Exclusive 5,
  // ConcurrentRead 1. The second case takes the largest 32-bit node and 64-bit lock id to show
  // that neither is cut.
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
    // Checked in addition to equality, so that the range is compared in its own right.
    EXPECT_TRUE(parsed.interval.SameRange(c.interval)) << c.key;
    EXPECT_EQ(parsed.type, c.type) << c.key;
    // The key has no place for a time, so a lock read back from this format has lock time 0.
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
  for (const ConstTuple& damaged :
       {static_cast<ConstTuple>(shortKey), static_cast<ConstTuple>(wrongOwner), ConstTuple(garbage, 2)}) {
    EXPECT_THROW(FileLockRecords::ParseFileLockRecord(damaged), DataCorruptedException);
  }
}

TEST_F(FileLockingManagerTest, GrantedLocksAreRecordsAndAWriterMayAlsoReadItsRange) {
  FileLockingManager& manager = NewManager();
  const LockOwner writer{3, 0};
  ASSERT_TRUE(In([&] { return manager.Lock(Bytes(writer, kFile, 0, 99), LockType::ProtectedWrite); }));
  // The conflict table alone refuses this; the writer's own lock allows it.
  EXPECT_TRUE(In([&] { return manager.Lock(Bytes(writer, kFile, 50, 149), LockType::ProtectedRead); }));
  // The same request that the writer was just granted: bytes 50-99 lie under node 3's
  // ProtectedWrite, and node 4 has no write there to excuse the read.
  EXPECT_FALSE(In([&] { return manager.Lock(Bytes({4, 0}, kFile, 50, 149), LockType::ProtectedRead); }));
  EXPECT_FALSE(In([&] {
    return manager.Lock(Bytes({3, 1}, kFile, 50, 149), LockType::ProtectedRead);
  })) << "another holder of the same node is another owner";
  // The exception covers reading only. Exclusive on 0-9 overlaps the writer's own ProtectedWrite
  // on 0-99 and is refused.
  EXPECT_FALSE(In([&] { return manager.Lock(Bytes(writer, kFile, 0, 9), LockType::Exclusive); }))
      << "the owner's own locks count as conflicts";
  // Node 3 holds byte ranges of this very file, yet the whole-file lock is granted, as the two
  // kinds are checked apart.
  EXPECT_TRUE(In([&] { return manager.Lock(Whole({4, 0}, kFile), LockType::Exclusive); }));

  const std::string file = Version(1, 100).ToString();
  // Three grants give three records, and the refused requests leave none. The last number of each
  // key is the type: 4 for ProtectedWrite, 3 for ProtectedRead, 5 for Exclusive.
  EXPECT_EQ(Stored(), (std::vector<std::pair<std::string, std::string>>{
                          {"(10, (3, 0), " + file + ", 0, 99, 4)", "()"},
                          {"(10, (3, 0), " + file + ", 50, 149, 3)", "()"},
                          {"(11, (4, 0), " + file + ", 5)", "()"},
                      }));
}

// Owner A writes bytes 0-99 under ProtectedWrite; owner B holds 120-149.
// A's read of 50-149 reaches past its write onto B's bytes: granted only
// where B's kind lets a reader in. Reads that stay off B's bytes, inside
// A's write or past it, are A's own business. Both managers of file locks
// follow the rule: the older format's, and the handles' of one node.
TEST_F(FileLockingManagerTest, AReadUnderOnesOwnWriteIsRefusedWhereAnotherOwnerHoldsTheBytes) {
  struct Case {
    LockType otherHolds;
    bool pastTheWriteGranted;
  };
  // The flag is the expected answer to A's read of 50-149 alone. B's two read kinds let it in; its
  // two write kinds and Exclusive do not.
  const std::vector<Case> cases = {
      {LockType::Exclusive, false},    {LockType::ConcurrentWrite, false}, {LockType::ProtectedWrite, false},
      {LockType::ProtectedRead, true}, {LockType::ConcurrentRead, true},
  };
  const LockOwner a{3, 1};
  const LockOwner b{4, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "B holds " << c.otherHolds);
    // Each case starts with managers that hold nothing. Records of earlier cases remain in the
    // shared store, but a manager that has not been rebuilt does not take them into account.
    FileLockingManager& older = NewManager();
    AppLocksManager handles;
    // Both managers sit behind one call signature, so the same checks run on each. Only the older
    // one has to be called inside the actor. The lambdas refer to locals of this iteration and
    // must not outlive it.
    const std::vector<std::pair<const char*, std::function<bool(const LockedInterval&, LockType)>>> managers = {
        {"FileLockingManager", [&](const LockedInterval& interval,
                                   LockType type) { return In([&] { return older.Lock(interval, type); }); }},
        {"AppLocksManager",
         [&](const LockedInterval& interval, LockType type) { return handles.Lock(interval, type); }},
    };
    for (const auto& [name, lock] : managers) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(lock(Bytes(a, kFile, 0, 99), LockType::ProtectedWrite));
      // Bytes 120-149 are clear of A's 0-99, so B gets its lock whatever its type.
      ASSERT_TRUE(lock(Bytes(b, kFile, 120, 149), c.otherHolds));
      // Bytes 50-99 are covered by A's own write and 100-119 are free, so the answer rests on
      // 120-149, where B is the holder.
      EXPECT_EQ(lock(Bytes(a, kFile, 50, 149), LockType::ProtectedRead), c.pastTheWriteGranted);
      EXPECT_TRUE(lock(Bytes(a, kFile, 50, 99), LockType::ProtectedRead)) << "inside A's own write";
      // Bytes 90-99 are under A's own write and 100-119 belong to nobody, so the read is granted
      // even in the cases where the longer one was refused.
      EXPECT_TRUE(lock(Bytes(a, kFile, 90, 119), LockType::ProtectedRead)) << "past A's write, short of B's bytes";
      EXPECT_FALSE(lock(Bytes(b, kFile, 50, 60), LockType::ProtectedRead)) << "B has no write of its own there";
    }
  }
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
  // Held and Stored are taken while the first manager and its store still exist; both serve as the
  // expected state after the restart.
  const std::vector<std::string> before = Held(*managers_.back());
  const auto records = Stored();
  // The managers go first because they were given a reference to the store's actor. This also ends
  // the object behind `first`, which is out of scope by now.
  RunInActor([this] { managers_.clear(); });
  CloseStore();
  OpenStore();  // the processes start again on the same file

  FileLockingManager& rebuilt = NewManager();
  EXPECT_TRUE(Held(rebuilt).empty()) << "nothing is read before the rebuild";
  RunInActor([&] { rebuilt.RebuildFromKeyStore(); });
  EXPECT_EQ(Held(rebuilt), before);
  EXPECT_EQ(Stored(), records) << "a rebuild writes nothing";

  // The request shares only byte 9 with node 1's ProtectedWrite on 0-9, which is enough for a
  // refusal. It is repeated after the release, when it must succeed.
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
  // Neither Nil nor 6, one above Exclusive, is a type a lock can have. MakeFileLockRecord still
  // builds a key for them, so the rebuild is what must refuse.
  for (LockType bad : {LockType::Nil, static_cast<LockType>(6)}) {
    const Tuple key = FileLockRecords::MakeFileLockRecord(Bytes({9, 0}, kOtherFile, 0, 1), bad).first;
    Put({key});
    EXPECT_THROW(RunInActor([&] { manager.RebuildFromKeyStore(); }), std::out_of_range);
    // The lock held before the failed rebuild is still there and nothing of the bad record was
    // taken in.
    EXPECT_EQ(Held(manager).size(), 1u);
    // Removed again so that the second bad type is met on its own.
    Put({key}, true);
  }
}

TEST_F(FileLockingManagerTest, RecordsOfOtherClientsAreFoldedInWithoutWritingThem) {
  FileLockingManager& mine = NewManager();
  FileLockingManager& theirs = NewManager();
  ASSERT_TRUE(In([&] { return theirs.Lock(Bytes({2, 0}, kFile, 0, 99), LockType::Exclusive); }));
  const Tuple key = FileLockRecords::MakeFileLockRecord(Bytes({2, 0}, kFile, 0, 99), LockType::Exclusive).first;
  const auto records = Stored();

  // The second argument tells what happened to the record: 1 stands for a put, 0 for a delete.
  // Both change only the memory of this manager.
  RunInActor([&] { mine.ApplyRemoteUpdate(key, 1); });
  EXPECT_EQ(Stored(), records);
  // Byte 99 is the last one of the other client's range 0-99; the folded-in lock is enforced like
  // one of the manager's own.
  EXPECT_FALSE(In([&] { return mine.Lock(Bytes({1, 0}, kFile, 99, 99), LockType::ConcurrentRead); }));
  EXPECT_EQ((mine.GetLockOwners(kFile)), (std::vector<LockOwner>{{2, 0}}));

  // A delete of something not held is ignored; the real one undoes the put.
  const Tuple unknown = FileLockRecords::MakeFileLockRecord(Whole({2, 0}, kFile), LockType::Exclusive).first;
  RunInActor([&] { mine.ApplyRemoteUpdate(unknown, 0); });
  EXPECT_EQ(Held(mine).size(), 1u);
  RunInActor([&] { mine.ApplyRemoteUpdate(key, 0); });
  EXPECT_TRUE(Held(mine).empty());
  EXPECT_EQ(Stored(), records) << "their record stays theirs";
  // Granted although the other client's record is still in the store: the decision rests on what
  // the manager holds in memory.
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
  // Nodes 0 and 10 lie on either side of node 1, with one record of each key kind, so a deletion
  // range that reaches too far in either kind would show.
  const std::vector<Tuple> neighbours = {
      FileLockRecords::MakeFileLockRecord(Whole({0, 1}, kOtherFile), LockType::ConcurrentWrite).first,
      FileLockRecords::MakeFileLockRecord(Bytes({10, 0}, kOtherFile, 1, 2), LockType::ConcurrentWrite).first};
  Put(dangling);
  Put(neighbours);

  LogCapture log("LockingManager");
  // Covers every lock id of the node: 0 and 4, which the manager holds, and 9 and 0 on records
  // known only to the store.
  RunInActor([&] { manager.Unlock(NodeId{1}); });

  std::vector<std::string> left;
  for (const auto& [key, value] : Stored()) {
    left.push_back(key);
  }
  const std::string other = Version(1, 200).ToString();
  // Of seven records, node 1's four are gone. Keys starting with 10 come before those starting
  // with 11, whatever the node.
  EXPECT_EQ(left,
            (std::vector<std::string>{"(10, (10, 0), " + other + ", 1, 2, 2)", "(11, (0, 1), " + other + ", 2)",
                                      "(11, (2, 0), " + Version(1, 100).ToString() + ", 1)"}));
  EXPECT_EQ(manager.GetLockOwners(kFile), (std::vector<LockOwner>{{2, 0}}));
  // Exactly two notices are expected: node 1's other two records belonged to locks the manager
  // held, and deleting those is not reported as dangling. They arrive in key order, the byte range
  // before the whole file.
  std::vector<std::string> deleted;
  for (const auto& [priority, text] : log.Lines()) {
    if (text.rfind("Deleting dangling file lock: ", 0) == 0) {
      EXPECT_EQ(priority, Poco::Message::PRIO_NOTICE);
      deleted.push_back(text);
    }
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{
                         "Deleting dangling file lock: " + static_cast<ConstTuple>(dangling[0]).ToString(),
                         "Deleting dangling file lock: " + static_cast<ConstTuple>(dangling[1]).ToString()}));
}

TEST_F(FileLockingManagerTest, OwnersOfAFileAreListedOnceInOrder) {
  FileLockingManager& manager = NewManager();
  RunInActor([&] {
    // Owner {5, 2} holds three locks on the file, of both kinds, and must still be listed once.
    // The order goes by node and then by lock id, so {3, 1} comes before {3, 8} although it was
    // locked later.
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

TEST_F(FileLockingManagerTest, LocksLeaveWhatWasAskedAndTheStatesBeforeAndAfterInTheTraceLog) {
  FileLockingManager& manager = NewManager();
  // Raised before the locks are requested, since the states before and after are logged only at
  // trace level.
  lock_test::ScopedLoggerLevel trace("LockingManager", Poco::Message::PRIO_TRACE);
  LogCapture log("LockingManager");
  // Three requests are granted, the third because byte 5 lies under the owner's own
  // ProtectedWrite. The fourth meets node 3's Exclusive on the whole file.
  RunInActor([&] {
    ASSERT_TRUE(manager.Lock(Whole({3, 0}, kFile), LockType::Exclusive));
    ASSERT_TRUE(manager.Lock(Bytes({3, 0}, kFile, 0, 9), LockType::ProtectedWrite));
    ASSERT_TRUE(manager.Lock(Bytes({3, 0}, kFile, 5, 5), LockType::ProtectedRead));
    ASSERT_FALSE(manager.Lock(Whole({4, 0}, kFile), LockType::ProtectedRead));
  });
  // A whole-file lock shows the same key, (2, version), as start and end.
  EXPECT_EQ(log.Count(Poco::Message::PRIO_TRACE, "Lock called for NodeId: 3 LockId: 0 startKey (2, " +
                                                     Version(1, 100).ToString() + ") endKey (2, " +
                                                     Version(1, 100).ToString() + ") lock type Exclusive"),
            1)
      << log.Joined();
  EXPECT_EQ(log.Count(Poco::Message::PRIO_DEBUG, "Lock result 1"), 3);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_DEBUG, "Lock result 0"), 1);
  // The states are logged for all four calls, including the refused one.
  EXPECT_EQ(log.Count("Before operation LockingManager state:"), 4);
  EXPECT_EQ(log.Count("After operation LockingManager state:"), 4);
}

TEST_F(FileLockingManagerTest, AFailingStoreLeavesTheLockUngrantedAndTheCallerTold) {
  CountingStore failing;
  const ActorRef failingRef = system_.CreateActorOf(system_.GetDispatcher(), "FailingStore",
                                                    [&failing] { return new FailingStoreActor(&failing); });
  FileLockingManager& manager = NewManager(failingRef);
  failing.failCommits = true;
  // The commit fails inside the store's actor, and the exception has to travel back to the code
  // that awaits it in the runner actor.
  EXPECT_THROW(RunInActor([&] {
                 manager.Lock(Whole({1, 0}, kFile), LockType::Exclusive);
               }),
               NotEnoughDiskSpaceException);
  // The lock must not be kept in memory when its record could not be written; otherwise this
  // client would enforce a lock that no rebuild could bring back.
  EXPECT_TRUE(Held(manager).empty());
  EXPECT_TRUE(Records(failing).empty());
  failing.failCommits = false;
  // The very same request succeeds now, so the failed attempt left nothing that would conflict
  // with it.
  EXPECT_TRUE(In([&] { return manager.Lock(Whole({1, 0}, kFile), LockType::Exclusive); }));
  EXPECT_EQ(Records(failing).size(), 1u);

  // Outside a resumable actor nothing can be awaited: refused before sending.
  EXPECT_EQ(MessageOf<InternalErrorException>([&] {
              manager.Lock(Whole({2, 0}, kOtherFile), LockType::Exclusive);
            }),
            "Async/Await call outside the context of a resumable actor.");
  // Only the lock granted earlier is held; the refused call added nothing.
  EXPECT_EQ(Held(manager).size(), 1u);
}

}  // namespace
