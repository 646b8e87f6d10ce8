/*
 * Checks the stored queue of pending file invalidations through replacement, removal, restart,
 * rollback, damaged records and a full or read-only disk. Each pending invalidation is a pair of
 * records, one keyed by file that gives the id and one keyed by id that gives the file. Ids grow
 * with each new invalidation, so walking the by-id records gives the oldest first. An Index joins
 * the key store, transaction, mapper and persistence that the tests work with, and several tests
 * write one half of a pair straight into the store beneath to create a state that the persistence
 * has to notice or survive.
 */
#include "BlockStore/CacheStore/InvalidationPersistence.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "CacheStoreTestSupport.h"
#include "Common/Exceptions.h"
#include "FileTestSupport.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "MissingPrerequisite.h"

namespace {

using BlockStore::CacheMapper;
using BlockStore::CacheTransaction;
using BlockStore::InvalidationPersistence;
using BlockStore::PersistedInvalidation;
using cachestore_test::Beneath;
using cachestore_test::StoreMaker;
namespace R = BlockStore::CacheRecords;

const FileId kFile(10, 1);
const FileId kOther(11, 1);
const FileId kThird(12, 3);

// The persistence as the cache factory builds it: over the cache's
// transaction key store, its ids from the page index, every change inside a
// cache transaction.
class Index {
 public:
  // Opening runs inside a transaction like any other change. The mapper is opened before the
  // persistence, which takes its ids from it.
  explicit Index(KeyStoreFunction function)
      : keyStore(std::make_shared<TransactionKeyStore>(std::move(function))),
        transaction(std::make_shared<CacheTransaction>(keyStore)),
        mapper(keyStore, transaction, nullptr),
        persistence(keyStore, &mapper, transaction) {
    InTransaction([&] {
      mapper.Open(false, 4);
      persistence.Open();
    });
  }

  template <typename Work>
  void InTransaction(Work&& work) {
    // Commits as soon as the work returns, so what a test then reads through Beneath() is already
    // written.
    transaction->Begin();
    work();
    transaction->Commit();
  }

  PersistedInvalidation Persist(const FileId& file) {
    PersistedInvalidation persisted;
    InTransaction([&] { persisted = persistence.Persist(file); });
    return persisted;
  }

  void Remove(const PersistedInvalidation& invalidation) {
    InTransaction([&] { persistence.Remove(invalidation); });
  }

  // Every pending invalidation, oldest first, as the invalidator walks them.
  std::vector<PersistedInvalidation> Queue() {
    // GetNext returns the first invalidation whose id is at or above its argument. Going on from
    // id + 1 passes the one just found; going on from the id itself would return it forever.
    std::vector<PersistedInvalidation> queue;
    uint64_t next = 0;
    while (const std::optional<PersistedInvalidation> found = persistence.GetNext(next)) {
      queue.push_back(*found);
      next = found->id + 1;
    }
    return queue;
  }

  // Bypasses the held changes: reads see only what is committed, and writes take effect at once,
  // outside any transaction.
  KeyStore& Beneath() { return *keyStore->GetStore(); }

  void Close() {
    // Closes in the reverse order of opening, and in a transaction, so that changes made by
    // closing are committed as well.
    InTransaction([&] {
      persistence.Close();
      mapper.Close();
    });
  }

  // Declared in the order of need, since each member is built from those before it. The
  // persistence keeps a pointer to the mapper, so it comes last and is destroyed first.
  std::shared_ptr<TransactionKeyStore> keyStore;
  std::shared_ptr<CacheTransaction> transaction;
  CacheMapper mapper;
  InvalidationPersistence persistence;
};

class InvalidationPersistenceTest : public ::testing::TestWithParam<Beneath> {
 protected:
  // Simulates a restart. The old index is closed unless the test has done so, and destroyed before
  // the new one opens the same store. The in-memory store survives this because the maker keeps
  // it. The new index goes to the caller, and index_ stays empty until something is assigned to
  // it.
  std::unique_ptr<Index> Reopen() {
    if (index_ != nullptr && index_->mapper.IsOpened()) {
      index_->Close();
    }
    index_.reset();
    return std::make_unique<Index>(maker_.Function());
  }

  // Has to precede index_, whose initializer already calls the maker.
  StoreMaker maker_{GetParam()};
  std::unique_ptr<Index> index_ = std::make_unique<Index>(maker_.Function());
};

TEST_P(InvalidationPersistenceTest, ANewerInvalidationOfAFileReplacesTheOlder) {
  Index& index = *index_;
  const PersistedInvalidation first = index.Persist(kFile);
  const PersistedInvalidation other = index.Persist(kOther);
  const PersistedInvalidation second = index.Persist(kFile);
  EXPECT_GT(other.id, first.id);
  EXPECT_GT(second.id, other.id);
  EXPECT_EQ(second.fileId, kFile);
  EXPECT_EQ(index.persistence.GetCount(), 2u);
  // The file moved to the end of the queue; its older id is gone.
  EXPECT_EQ(index.Queue(), (std::vector<PersistedInvalidation>{other, second}));
  EXPECT_EQ(index.persistence.Find(kFile), second);
  // The by-id record of the replaced invalidation must go as well; left behind, it would put the
  // file into the queue twice.
  EXPECT_FALSE(index.Beneath().Exists(R::InvalidationIdKey(first.id).GetRange(), nullptr));
  index.persistence.PerformConsistencyCheck();

  // A request that worked off the older one does not remove the newer.
  index.Remove(first);
  EXPECT_EQ(index.persistence.GetCount(), 2u);
  EXPECT_EQ(index.persistence.Find(kFile), second);
  index.Remove(second);
  EXPECT_EQ(index.persistence.GetCount(), 1u);
  EXPECT_FALSE(index.persistence.Find(kFile).has_value());
  EXPECT_FALSE(index.Beneath().Exists(R::InvalidationIdKey(second.id).GetRange(), nullptr));
  EXPECT_FALSE(index.Beneath().Exists(R::InvalidationFileKey(kFile).GetRange(), nullptr));
  // Removing what is gone already changes nothing.
  index.Remove(second);
  EXPECT_EQ(index.persistence.GetCount(), 1u);
  EXPECT_EQ(index.Queue(), (std::vector<PersistedInvalidation>{other}));
  index.persistence.PerformConsistencyCheck();
}

TEST_P(InvalidationPersistenceTest, TheQueueIsWalkedOldestFirstFromAnyId) {
  Index& index = *index_;
  EXPECT_FALSE(index.persistence.GetNext(0).has_value());
  // An empty queue reports the largest 64-bit value, so compared as a time it is not earlier than
  // any stored id.
  EXPECT_EQ(index.persistence.GetFirstTime(), 18446744073709551615u);
  // Persisted as 12, 10, 11 by file number, so an order by file would differ from the order by id
  // that is expected below.
  const PersistedInvalidation a = index.Persist(kThird);
  const PersistedInvalidation b = index.Persist(kFile);
  const PersistedInvalidation c = index.Persist(kOther);
  EXPECT_EQ(index.persistence.GetNext(0), a);
  EXPECT_EQ(index.persistence.GetNext(a.id), a);
  // The argument need not be an id in use: one above the first id leads on to the second.
  EXPECT_EQ(index.persistence.GetNext(a.id + 1), b);
  EXPECT_EQ(index.persistence.GetNext(c.id), c);
  EXPECT_FALSE(index.persistence.GetNext(c.id + 1).has_value());
  EXPECT_EQ(index.persistence.GetFirstTime(), a.id);
  EXPECT_FALSE(index.persistence.Find(FileId(99, 9)).has_value());
}

TEST_P(InvalidationPersistenceTest, PendingInvalidationsSurviveARestartInTheirOrder) {
  // Replaced two lines below, so the restart must find two invalidations and not three.
  index_->Persist(kFile);
  const PersistedInvalidation other = index_->Persist(kOther);
  const PersistedInvalidation file = index_->Persist(kFile);
  index_->Close();

  std::unique_ptr<Index> reopened = Reopen();
  EXPECT_EQ(reopened->persistence.GetCount(), 2u);
  EXPECT_EQ(reopened->Queue(), (std::vector<PersistedInvalidation>{other, file}));
  reopened->persistence.PerformConsistencyCheck();
}

TEST_P(InvalidationPersistenceTest, NewIdsQueueBehindTheStoredOnesAfterAReboot) {
  // Ids stored before a reboot can lie far above the restarted clock.
  const uint64_t late = uint64_t{1} << 62;
  // Closed first, so that the pair written below is met only by the next opening, as if an earlier
  // run had left it.
  index_->Close();
  index_->Beneath().Put(R::InvalidationFileKey(kOther).GetRange(), R::InvalidationFileValue(late).GetRange());
  index_->Beneath().Put(R::InvalidationIdKey(late).GetRange(), R::InvalidationIdValue(kOther).GetRange());
  std::unique_ptr<Index> reopened = Reopen();
  const PersistedInvalidation file = reopened->Persist(kFile);
  const PersistedInvalidation third = reopened->Persist(kThird);
  // A new id below the stored one would be walked first and overtake the older invalidation, so
  // ids have to continue above the highest stored one.
  EXPECT_GT(file.id, late);
  EXPECT_GT(third.id, file.id);
  EXPECT_EQ(reopened->Queue(), (std::vector<PersistedInvalidation>{{kOther, late}, file, third}));
}

TEST_P(InvalidationPersistenceTest, ARolledBackChangeLeavesRecordsAndCountAsTheyWere) {
  Index& index = *index_;
  const PersistedInvalidation kept = index.Persist(kFile);
  // Calls the persistence directly from here on, because Index::Persist would commit each change
  // by itself.
  index.transaction->Begin();
  index.persistence.Persist(kOther);
  index.persistence.Persist(kThird);
  // Replaces the committed invalidation within the transaction. Up to here the count has gone from
  // 1 to 3, and the rollback has to bring back the count along with the old pair.
  index.persistence.Persist(kFile);
  index.transaction->Rollback();
  EXPECT_EQ(index.persistence.GetCount(), 1u);
  index.transaction->Begin();
  index.persistence.Remove(kept);
  index.transaction->Rollback();
  EXPECT_EQ(index.persistence.GetCount(), 1u);
  EXPECT_EQ(index.Queue(), (std::vector<PersistedInvalidation>{kept}));
  index.persistence.PerformConsistencyCheck();
}

TEST_P(InvalidationPersistenceTest, TheConsistencyCheckFindsRecordsThatDoNotPair) {
  Index& index = *index_;
  index.persistence.PerformConsistencyCheck();  // empty
  const PersistedInvalidation file = index.Persist(kFile);
  const PersistedInvalidation other = index.Persist(kOther);
  index.persistence.PerformConsistencyCheck();

  struct Case {
    const char* name;
    std::function<void(KeyStore&)> damage;
    // A missing record fails with the key store's missing-key error.
    bool missing;
  };
  const std::vector<Case> cases = {
      {"a by-id record of a file that has its pair",
       [&](KeyStore& store) {
         // An unused id, as other.id is the highest so far. The record names kFile, whose by-file
         // record still gives file.id, so the two do not agree.
         store.Put(R::InvalidationIdKey(other.id + 100).GetRange(), R::InvalidationIdValue(kFile).GetRange());
       },
       false},
      {"a by-id record naming another file",
       [&](KeyStore& store) {
         // The pair of kFile is broken from the other side: its id now leads to kThird, which has
         // no by-file record.
         store.Put(R::InvalidationIdKey(file.id).GetRange(), R::InvalidationIdValue(kThird).GetRange());
       },
       false},
      {"a by-file record without its by-id record",
       [&](KeyStore& store) { store.Delete(R::InvalidationIdKey(file.id).GetRange()); }, true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Reopen destroys the Index that the reference above names, so from here on the loop works on
    // fresh alone.
    std::unique_ptr<Index> fresh = Reopen();
    testCase.damage(fresh->Beneath());
    if (testCase.missing) {
      EXPECT_THROW(fresh->persistence.PerformConsistencyCheck(), std::out_of_range);
    } else {
      EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { fresh->persistence.PerformConsistencyCheck(); }),
                "Inconsistency in persisted invalidations");
    }
    // The check repairs nothing: the next reader sees the same records.
    EXPECT_EQ(fresh->persistence.Find(kFile), file);
    // Put the pair back for the next case.
    fresh->Beneath().Delete(R::InvalidationIdKey(other.id + 100).GetRange());
    fresh->Beneath().Put(R::InvalidationIdKey(file.id).GetRange(), R::InvalidationIdValue(kFile).GetRange());
    fresh->persistence.PerformConsistencyCheck();
    // Handed to the fixture so that the next Reopen closes and destroys it before opening the
    // store again.
    index_ = std::move(fresh);
  }
}

TEST_P(InvalidationPersistenceTest, ADamagedRecordIsAClearErrorAndHoldsUpNoOther) {
  const PersistedInvalidation file = index_->Persist(kFile);
  const PersistedInvalidation other = index_->Persist(kOther);
  const PersistedInvalidation third = index_->Persist(kThird);
  index_->Close();
  // A by-id value that is no tuple of a file id (bytes of a damaged file),
  // and a pair damaged on both sides.
  index_->Beneath().Put(R::InvalidationIdKey(file.id).GetRange(), MemRange("\x05\x01", 2));
  // With both halves unreadable, neither the id nor the file leads to the other, so this
  // invalidation cannot be recovered from its pair.
  index_->Beneath().Put(R::InvalidationIdKey(other.id).GetRange(), MemRange("\x07", 1));
  index_->Beneath().Put(R::InvalidationFileKey(kOther).GetRange(), MemRange("\x07", 1));

  std::unique_ptr<Index> reopened = Reopen();
  // Starts capturing before the first walk, since GetNext is what reports the damaged record.
  LogCapture log("DataCache");
  // The file's own record still names the first id: the queue carries it out.
  EXPECT_EQ(reopened->persistence.GetNext(0), file);
  EXPECT_EQ(log.Count("Skipping a damaged pending invalidation: "), 1) << log.Joined();
  EXPECT_NE(log.Joined().find("Damaged page index record"), std::string::npos) << log.Joined();
  // The message carries the damaged bytes in hex, here the two written above.
  EXPECT_NE(log.Joined().find("0501"), std::string::npos) << log.Joined();
  // The pair damaged on both sides is passed over, not dropped.
  EXPECT_EQ(reopened->persistence.GetNext(file.id + 1), third);
  // The count still includes the pair that the walk passes over, so it can be larger than the
  // number of invalidations in the queue.
  EXPECT_EQ(reopened->persistence.GetCount(), 3u);
  EXPECT_TRUE(reopened->Beneath().Exists(R::InvalidationIdKey(other.id).GetRange(), nullptr));
  // The walk steps over damage so that other files are not held up, while the consistency check
  // stops at it with the parse error.
  EXPECT_THROW(reopened->persistence.PerformConsistencyCheck(), KeyValueParseException);

  // Working the first one off removes its damaged record with its pair.
  reopened->Remove(file);
  EXPECT_FALSE(reopened->Beneath().Exists(R::InvalidationIdKey(file.id).GetRange(), nullptr));
  // The queue holds one entry and the count says 2: the unreadable pair is still stored.
  EXPECT_EQ(reopened->Queue(), std::vector<PersistedInvalidation>{third});
  EXPECT_EQ(reopened->persistence.GetCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Beneath, InvalidationPersistenceTest, ::testing::Values(Beneath::Lmdb, Beneath::Memory),
                         [](const ::testing::TestParamInfo<Beneath>& info) {
                           return cachestore_test::BeneathName(info.param);
                         });

TEST(CacheRecords, InvalidationRecordsRoundTripAndRefuseOtherKinds) {
  // The file number needs more than 32 bits, so a codec that cut it short would fail the round
  // trip.
  const FileId file(0x1234567890ULL, 77);
  EXPECT_EQ(R::DecodeInvalidationFileKey(R::InvalidationFileKey(file).GetRange()), file);
  EXPECT_EQ(R::DecodeInvalidationFileValue(R::InvalidationFileValue(42).GetRange()), 42u);
  // The largest possible id has to survive the encoding too.
  EXPECT_EQ(R::DecodeInvalidationIdKey(R::InvalidationIdKey(~uint64_t{0}).GetRange()), ~uint64_t{0});
  EXPECT_EQ(R::DecodeInvalidationIdValue(R::InvalidationIdValue(file).GetRange()), file);
  // Each record of the other kind, and of another family, is refused rather
  // than read as file 0:0 or id 0.
  const std::vector<Tuple> wrong = {R::InvalidationIdKey(5), R::FreePageKey(5), R::InvalidationFileValue(5)};
  for (const Tuple& record : wrong) {
    EXPECT_THROW(R::DecodeInvalidationFileKey(record.GetRange()), KeyValueParseException);
    EXPECT_THROW(R::DecodeInvalidationIdValue(record.GetRange()), KeyValueParseException);
  }
  EXPECT_THROW(R::DecodeInvalidationIdKey(R::InvalidationFileKey(file).GetRange()), KeyValueParseException);
  EXPECT_THROW(R::DecodeInvalidationFileValue(R::InvalidationIdValue(file).GetRange()), KeyValueParseException);
  // The ranges hold exactly their kind's records.
  TransactionKeyStore store([](PersistentKeyStore::ResourcePolicy) {
    return std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>());
  });
  store.Put(R::InvalidationFileKey(file).GetRange(), R::InvalidationFileValue(3).GetRange());
  store.Put(R::InvalidationIdKey(3).GetRange(), R::InvalidationIdValue(file).GetRange());
  store.Put(R::InvalidationIdKey(9).GetRange(), R::InvalidationIdValue(file).GetRange());
  // A record of another family, which neither the count nor the id range may take in.
  store.Put(R::FreePageKey(3).GetRange(), MemRange());
  // There are two by-id records but one by-file record, and the result is 1: files are counted,
  // not ids.
  EXPECT_EQ(BlockStore::CountPersistedInvalidations(store), 1u);
  std::vector<uint64_t> ids;
  // The range starts at 4, so id 3 lies before it and only 9 is left. The free page record must
  // not turn up either.
  for (auto it = store.GetIterator(R::InvalidationIdsFrom(4), nullptr); it->IsValid(); it->MoveNext()) {
    ids.push_back(R::DecodeInvalidationIdKey(it->Key()));
  }
  EXPECT_EQ(ids, std::vector<uint64_t>{9});
}

// ---- The disk beneath -------------------------------------------------------

class InvalidationPersistenceDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mounting needs privileges that a test run may lack, so the tests are then skipped rather
    // than failed.
    if (!disk_.Mounted()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "cannot mount a tmpfs here";
    }
  }

  KeyStoreFunction OnDisk() {
    return [this](PersistentKeyStore::ResourcePolicy policy) -> std::shared_ptr<KeyStore> {
      // Opens a new LMDB store on the small tmpfs at each call, so a second Index sees only what
      // the first one left on that disk.
      auto store = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(),
                                               LMDBStore::kDefaultEnvironmentFlags, nullptr);
      store->Open(disk_.File("meta"), policy);
      return store;
    };
  }

  // Takes every free block of the tmpfs.
  void FillDisk() {
    const std::string filler = disk_.File("filler");
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    // Flushing each block sends it to the file system at once. When the disk is full the stream
    // goes bad and the next write ends the loop. The filler file stays, so the disk remains full.
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      out.flush();
    }
  }

  SmallTmpfs disk_{"size=8m"};
};

TEST_F(InvalidationPersistenceDiskTest, InvalidationsAcceptedOnAFullDiskAreKept) {
  std::vector<PersistedInvalidation> accepted;
  {
    Index index(OnDisk());
    accepted.push_back(index.Persist(kFile));
    // Filled only after the index is open and has taken one invalidation, so the page index file
    // already exists.
    FillDisk();
    // The page index's file is reserved ahead, so the queue still takes
    // invalidations when nothing else fits on the disk.
    for (uint32_t n = 0; n < 50; ++n) {
      // A different file each time, 100 to 149, so none replaces another and 51 invalidations are
      // expected after the reopening.
      accepted.push_back(index.Persist(FileId(100 + n, 1)));
    }
    index.Close();
  }
  Index reopened(OnDisk());
  EXPECT_EQ(reopened.persistence.GetCount(), accepted.size());
  EXPECT_EQ(reopened.Queue(), accepted);
  reopened.persistence.PerformConsistencyCheck();
}

TEST_F(InvalidationPersistenceDiskTest, AReadOnlyDiskIsAClearErrorAndKeepsTheQueue) {
  std::vector<PersistedInvalidation> accepted;
  {
    Index index(OnDisk());
    accepted.push_back(index.Persist(kFile));
    accepted.push_back(index.Persist(kOther));
    // Closed and left by the end of the scope before the remount, because Linux refuses to make a
    // file system read-only while a file on it is open for writing.
    index.Close();
  }
  const std::string mountPoint = disk_.File("");
  // A remount changes the flags of the existing mount and keeps its files, and it ignores source
  // and type, hence the null pointers.
  ASSERT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  // The error has to come out of opening the index, before the persistence can touch the queue.
  const Thrown thrown = ThrownBy<InitException>([&] { Index index(OnDisk()); });
  EXPECT_EQ(thrown.message, "Unable to open the LMDB lock file: Read-only file system");
  // Remounting without the read-only flag makes the disk writable again, so the last opening shows
  // that the failed one changed nothing in the queue.
  ASSERT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  Index reopened(OnDisk());
  EXPECT_EQ(reopened.Queue(), accepted);
  EXPECT_EQ(reopened.persistence.GetCount(), 2u);
}

}  // namespace
