#include "KeyStore/LMDBStore/LMDBStore.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <atomic>
#include <cstring>
#include <future>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <lmdb.h>

#include "InheritedDescriptors.h"
#include "LogCapture.h"

#include "ThrownBy.h"

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStoreTestSupport.h"
#include "FileTestSupport.h"
#include "MissingPrerequisite.h"
#include "TestDeadline.h"

namespace {

using keystore_test::Bytes;
using keystore_test::ForwardKeys;
using keystore_test::GetText;
using keystore_test::Keys;
using keystore_test::ReverseKeys;
using keystore_test::TempDir;
using keystore_test::Text;
using Policy = PersistentKeyStore::ResourcePolicy;
using Strings = std::vector<std::string>;

constexpr uint64_t kMiB = 1024 * 1024;

std::string NumberedKey(int n) {
  char key[16];
  std::snprintf(key, sizeof(key), "key%07d", n);
  return key;
}

// Commits `count` entries of `valueSize` bytes, numbered from `first`, in
// batches of 1000.
void Fill(KeyStore& store, int first, int count, size_t valueSize) {
  const std::string value(valueSize, 'v');
  for (int done = 0; done < count;) {
    auto batch = store.CreateWriteBatch();
    for (int n = 0; n < 1000 && done < count; ++n, ++done) {
      batch->Put(Bytes(NumberedKey(first + done)), Bytes(value));
    }
    store.CommitWrites(batch);
  }
}

class LMDBStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<LMDBStore> MakeStore(std::shared_ptr<KeyComparator> comparator = nullptr,
                                       LMDBStore::GrowthPolicy growth = nullptr) {
    return std::make_unique<LMDBStore>(comparator ? std::move(comparator) : std::make_shared<DefaultKeyComparator>(),
                                       LMDBStore::kDefaultEnvironmentFlags, std::move(growth));
  }

  boost::filesystem::path DbPath(const std::string& name = "db") const { return dir_.Path() / name; }

  TempDir dir_;
};

TEST_F(LMDBStoreTest, OpenTellsNewFromExistingAndRefusesSecondOpen) {
  auto store = MakeStore();
  EXPECT_EQ(store->Open(DbPath(), Policy::Keep), PersistentKeyStore::OpenResult::Created);
  EXPECT_TRUE(boost::filesystem::exists(DbPath() / "data.mdb"));
  EXPECT_TRUE(boost::filesystem::exists(DbPath() / "lock.mdb"));
  EXPECT_EQ(store->GetPath(), DbPath());
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { store->Open(DbPath(), Policy::Keep); }),
            "LMDBStore already opened.");
  store->Put(Bytes("a"), Bytes("1"));
  store->Close();
  store->Close();

  EXPECT_EQ(store->Open(DbPath(), Policy::Keep), PersistentKeyStore::OpenResult::Existing);
  EXPECT_EQ(GetText(*store, "a"), "1");
  store->Close();
  EXPECT_EQ(store->Open(DbPath(), Policy::Recreate), PersistentKeyStore::OpenResult::Created);
  EXPECT_FALSE(store->Exists(Bytes("a"), nullptr));
}

// A child process started while a store is open holds none of its files, so
// it can neither keep them nor their locks once the store closes.
TEST_F(LMDBStoreTest, AChildProcessInheritsNoStoreFile) {
  for (const Policy policy : {Policy::Keep, Policy::Keep, Policy::Recreate}) {
    auto store = MakeStore();
    store->Open(DbPath(), policy);
    store->Put(Bytes("a"), Bytes("1"));
    for (const std::string& target : test_support::InheritedDescriptors()) {
      EXPECT_EQ(target.find(DbPath().string()), std::string::npos) << target;
    }
    store->Close();
  }
}

TEST_F(LMDBStoreTest, UnsupportedComparatorLeavesTheStoreClosed) {
  class ReverseBytes : public KeyComparator {
   public:
    int Compare(MemRange a, MemRange b) const override { return -DefaultKeyComparator::CompareBytes(a, b); }
    std::string GetName() const override { return "ReverseBytes"; }
  };
  auto store = MakeStore(std::make_shared<ReverseBytes>());
  EXPECT_EQ(MessageOf<InitException>([&] { store->Open(DbPath(), Policy::Keep); }), "Unsupported key comparator.");
  EXPECT_THROW(store->Put(Bytes("a"), Bytes("1")), InvalidStateException);
  EXPECT_THROW(store->Exists(Bytes("a"), nullptr), InvalidStateException);
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { store->Flush(); }), "Tried to flush keystore that is closed.");
  EXPECT_EQ(store->GetCounters().outstandingFlushes, 0u);
}

TEST_F(LMDBStoreTest, KeysUpToTheMaximumSizeOfThePageSize) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  ASSERT_EQ(store->GetCounters().lmdbStats->pageSize, 4096u);
  const uint32_t maxKey = store->GetMaxKeySize();
  EXPECT_EQ(maxKey, 1982u);

  const std::string key1900(1900, 'k');
  const std::string keyMax(maxKey, 'm');
  const std::string keyTooLong(maxKey + 1, 't');
  store->Put(Bytes(key1900), Bytes("v1900"));
  store->Put(Bytes(keyMax), Bytes("vmax"));
  EXPECT_EQ(GetText(*store, key1900), "v1900");
  EXPECT_EQ(GetText(*store, keyMax), "vmax");
  EXPECT_EQ(ForwardKeys(*store, key1900, key1900), Strings{key1900});
  EXPECT_EQ(ReverseKeys(*store, "", ""), (Strings{keyMax, key1900}));

  const uint64_t abortsBefore = store->GetCounters().aborts;
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { store->Put(Bytes(keyTooLong), Bytes("v")); }),
            "Key size is too large!");
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { store->Put(MemRange(), Bytes("v")); }), "Key cannot be empty!");
  EXPECT_EQ(store->GetCounters().aborts, abortsBefore + 2);
  MutableBuffer buffer;
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { store->Get(Bytes(keyTooLong), &buffer, nullptr); }),
            "Key size is too large.");
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { store->Get(MemRange(), &buffer, nullptr); }),
            "Key cannot be empty");
  EXPECT_EQ(MessageOf<std::out_of_range>([&] { store->Get(Bytes("absent"), &buffer, nullptr); }), "Key not found");
  EXPECT_EQ(ForwardKeys(*store, "", "").size(), 2u);

  // A tuple key of the same size in a tuple-ordered store.
  auto tuples = MakeStore(std::make_shared<TupleComparator>());
  tuples->Open(DbPath("tuples"), Policy::Keep);
  const std::string tupleKey = keystore_test::TupleBytes({std::string(1890, 'x'), uint32_t{7}});
  ASSERT_GT(tupleKey.size(), 1890u);
  tuples->Put(Bytes(tupleKey), Bytes("tuple"));
  EXPECT_EQ(GetText(*tuples, tupleKey), "tuple");
}

TEST_F(LMDBStoreTest, BatchCommitEmptiesTheBatchAndCountsOnce) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  std::shared_ptr<WriteBatch> batch = store->CreateWriteBatch();
  store->CommitWrites(batch);
  EXPECT_EQ(store->GetCounters().commits, 0u);

  batch->Put(Bytes("b"), Bytes("2"));
  batch->Put(Bytes("a"), Bytes("1"));
  batch->Delete(Bytes("never-there"));
  store->CommitWrites(batch);
  EXPECT_EQ(batch->GetSize(), 0u);
  store->CommitWrites(batch);

  batch->Put(Bytes("c"), Bytes("3"));
  store->CommitWrites(batch);
  const KeyStoreStats stats = store->GetCounters();
  EXPECT_EQ(stats.commits, 2u);
  EXPECT_EQ(stats.puts, 3u);
  EXPECT_EQ(stats.deletes, 1u);
  EXPECT_EQ(stats.aborts, 0u);
  EXPECT_EQ(ForwardKeys(*store, "", ""), (Strings{"a", "b", "c"}));
}

// A batch filled in any order (ascending, descending, two interleaved runs,
// scattered), with each key written again with shorter and longer values and
// some deleted, commits the latest operation of each key, and the same batch
// does so again after its commit emptied it.
TEST_F(LMDBStoreTest, BatchCommitsTheLatestOperationOfEachKeyInAnyWriteOrder) {
  auto interleaved = [] {
    std::vector<int> order;
    for (int i = 0; i < 40; ++i) {
      order.push_back(i);
      order.push_back(100 + i);
    }
    return order;
  };
  auto scattered = [] {
    std::vector<int> order;
    for (int i = 0; i < 97; ++i) {
      order.push_back((i * 37) % 97);
    }
    return order;
  };
  auto ascending = [] {
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
      order.push_back(i);
    }
    return order;
  };
  auto descending = [&] {
    std::vector<int> order = ascending();
    std::reverse(order.begin(), order.end());
    return order;
  };
  const std::vector<std::pair<const char*, std::vector<int>>> orders = {{"ascending", ascending()},
                                                                        {"descending", descending()},
                                                                        {"interleaved", interleaved()},
                                                                        {"scattered", scattered()}};
  int round = 0;
  for (const auto& [name, order] : orders) {
    SCOPED_TRACE(name);
    auto store = MakeStore();
    store->Open(DbPath(name), Policy::Recreate);
    std::shared_ptr<WriteBatch> batch = store->CreateWriteBatch();
    for (int pass = 0; pass < 2; ++pass) {
      ++round;
      std::map<std::string, std::string> expected;
      for (const int n : order) {
        const std::string key = NumberedKey(n);
        const std::string tag = std::to_string(round) + "-" + std::to_string(n);
        batch->Put(Bytes(key), Bytes(std::string(30, 'l') + tag));
        batch->Put(Bytes(key), Bytes(tag));
        if (n % 5 == 0) {
          batch->Delete(Bytes(key));
          if (n % 10 == 0) {
            batch->Put(Bytes(key), Bytes(""));
            expected[key] = "";
          }
          continue;
        }
        batch->Put(Bytes(key), Bytes(std::string(60, 'x') + tag));
        expected[key] = std::string(60, 'x') + tag;
        if (n % 3 == 0) {
          // Shorter than what the key held before: only its own bytes count.
          batch->Put(Bytes(key), Bytes("s" + tag));
          expected[key] = "s" + tag;
        }
      }
      std::vector<std::string> visited;
      batch->Visit([&](KeyStoreOperation, MemRange key, MemRange) { visited.push_back(Text(key)); });
      EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
      EXPECT_EQ(visited.size(), order.size());
      store->CommitWrites(batch);
      EXPECT_EQ(batch->GetSize(), 0u);
      Strings keys;
      for (const auto& [key, value] : expected) {
        keys.push_back(key);
        EXPECT_EQ(GetText(*store, key), value) << key;
      }
      EXPECT_EQ(ForwardKeys(*store, "", ""), keys);
      // The second pass deletes what the first left alone.
      for (const auto& [key, value] : expected) {
        batch->Delete(Bytes(key));
      }
      store->CommitWrites(batch);
      EXPECT_TRUE(ForwardKeys(*store, "", "").empty());
    }
  }
}

class LMDBStoreDebugPointTest : public LMDBStoreTest {
 protected:
  static void SetUpTestSuite() { DebugPointManager::Enable(); }
  void TearDown() override {
    for (const char* point :
         {"DbWriteBatch.BeforeBeginTransaction", "DbWriteBatch.ApplyAll", "DbWriteBatch.BeforeCommitTransaction"}) {
      DebugPointManager::Instance().GetControl()->Disarm(point);
    }
  }
  void Arm(const std::string& point, const std::string& action) {
    DebugPointManager::Instance().GetControl()->Arm(point, action, 1, 1);
  }
};

TEST_F(LMDBStoreDebugPointTest, FailedCommitKeepsEntriesAndChangesNothing) {
  struct Case {
    const char* point;
    const char* action;
  };
  const Case cases[] = {
      {"DbWriteBatch.ApplyAll", "RaiseIoException"},
      {"DbWriteBatch.BeforeCommitTransaction", "RaiseKeyStoreCommitException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    auto store = MakeStore();
    store->Open(DbPath(c.point), Policy::Keep);
    std::shared_ptr<WriteBatch> batch = store->CreateWriteBatch();
    batch->Put(Bytes("a"), Bytes("1"));
    batch->Put(Bytes("b"), Bytes("2"));
    Arm(c.point, c.action);
    EXPECT_ANY_THROW(store->CommitWrites(batch));
    EXPECT_EQ(batch->GetSize(), 2u);
    EXPECT_EQ(ForwardKeys(*store, "", ""), Strings{});
    KeyStoreStats stats = store->GetCounters();
    EXPECT_EQ(stats.aborts, 1u);
    EXPECT_EQ(stats.puts, 0u);

    // The point fired once; the same batch now commits.
    store->CommitWrites(batch);
    EXPECT_EQ(ForwardKeys(*store, "", ""), (Strings{"a", "b"}));
    stats = store->GetCounters();
    EXPECT_EQ(stats.commits, 1u);
  }
}

TEST_F(LMDBStoreDebugPointTest, FailureBeforeTheTransactionLeavesNoneOpen) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  Arm("DbWriteBatch.BeforeBeginTransaction", "RaiseIoException");
  EXPECT_THROW(store->Put(Bytes("a"), Bytes("1")), IoException);
  // A write transaction left open would make this one wait for ever.
  store->Put(Bytes("b"), Bytes("2"));
  EXPECT_EQ(ForwardKeys(*store, "", ""), Strings{"b"});
}

TEST_F(LMDBStoreTest, DefaultGrowthFollowsTheDocumentedSizes) {
  uint64_t size = LMDBStore::kInitialMapSize;
  std::vector<uint64_t> sizes;
  for (int i = 0; i < 13; ++i) {
    size = LMDBStore::DefaultMapGrowth(size);
    sizes.push_back(size / kMiB);
  }
  EXPECT_EQ(sizes, (std::vector<uint64_t>{3, 5, 8, 12, 18, 27, 41, 62, 93, 140, 154, 170, 187}));
  EXPECT_EQ(LMDBStore::DefaultMapGrowth(100 * kMiB), 110 * kMiB);
  EXPECT_EQ(LMDBStore::DefaultMapGrowth(99 * kMiB), 149 * kMiB);
}

TEST_F(LMDBStoreTest, SmallInitialMapGrowsAndKeepsEverything) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  EXPECT_EQ(store->GetCounters().lmdbStats->mapSize, 2 * kMiB);
  Fill(*store, 0, 6000, 1000);

  KeyStoreStats stats = store->GetCounters();
  EXPECT_GE(stats.lmdbStats->mapExpansions, 2u);
  EXPECT_GE(stats.lmdbStats->mapSize, 8 * kMiB);
  EXPECT_EQ(stats.lmdbStats->entries, 6000u);
  EXPECT_EQ(stats.commits, 6u);

  store->Close();
  store->Open(DbPath(), Policy::Keep);
  // Reopened at the used size, the map grows again on the next writes.
  Fill(*store, 6000, 3000, 1000);
  auto iterator = store->GetIterator(KeyRange(), nullptr);
  int count = 0;
  for (; iterator->IsValid(); iterator->MoveNext(), ++count) {
    ASSERT_EQ(Text(iterator->Key()), NumberedKey(count));
    ASSERT_EQ(iterator->Value().Size(), 1000u);
  }
  EXPECT_EQ(count, 9000);
}

// The end of the pages a closed store's data file holds in use, as LMDB's
// meta page names them.
uint64_t UsedBytes(const boost::filesystem::path& directory) {
  MDB_env* environment = nullptr;
  EXPECT_EQ(mdb_env_create(&environment), 0);
  EXPECT_EQ(mdb_env_open(environment, directory.c_str(), MDB_RDONLY, 0600), 0);
  MDB_envinfo info{};
  MDB_stat stat{};
  EXPECT_EQ(mdb_env_info(environment, &info), 0);
  EXPECT_EQ(mdb_env_stat(environment, &stat), 0);
  mdb_env_close(environment);
  return (static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize;
}

// Whether a byte of `file` below `end` lies in an extent the file system
// holds as reserved but never written; nullopt where it cannot tell.
std::optional<bool> HoldsUnwrittenBelow(const boost::filesystem::path& file, uint64_t end) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  constexpr unsigned kExtents = 512;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_start = 0;
  map->fm_length = end;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  const int result = ::ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  if (result != 0) {
    return std::nullopt;
  }
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0 && map->fm_extents[i].fe_logical < end) {
      return true;
    }
  }
  return false;
}

// The data file's blocks are reserved ahead of the map, which leaves them
// unwritten extents: a flush after a commit into one has the file system
// convert it (a journal commit of its own on ext4, twice the cost of the
// sync). The pages just past those in use are written with zeros ahead of
// the commits that take them; across many small commits, refills of those
// zeros and growths of the map, every entry reads back after a reopen, none
// overwritten by them.
TEST_F(LMDBStoreTest, ThePagesPastThoseInUseAreWrittenAheadOverNoEntry) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  const auto valueOf = [](int n) { return std::string(700 + n % 300, static_cast<char>('a' + n % 26)); };
  constexpr int kEntries = 12000;
  for (int n = 0; n < kEntries; ++n) {
    store->Put(Bytes(NumberedKey(n)), Bytes(valueOf(n)));
  }
  EXPECT_GE(store->GetCounters().lmdbStats->mapExpansions, 2U);
  store->Close();
  const uint64_t used = UsedBytes(DbPath());
  const std::optional<bool> unwritten = HoldsUnwrittenBelow(DbPath() / "data.mdb", used + 256 * 1024);
  if (!unwritten.has_value()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the file system does not map its extents";
  }
  EXPECT_FALSE(*unwritten) << "a page just past the " << used << " bytes in use was never written";
  store->Open(DbPath(), Policy::Keep);
  auto iterator = store->GetIterator(KeyRange(), nullptr);
  int count = 0;
  for (; iterator->IsValid(); iterator->MoveNext(), ++count) {
    ASSERT_EQ(Text(iterator->Key()), NumberedKey(count));
    ASSERT_EQ(Text(iterator->Value()), valueOf(count));
  }
  EXPECT_EQ(count, kEntries);
}

TEST_F(LMDBStoreTest, CustomGrowthPolicyDecidesTheNextSize) {
  std::vector<uint64_t> asked;
  auto store = MakeStore(nullptr, [&](uint64_t current) {
    asked.push_back(current);
    return current + 4 * kMiB;
  });
  store->Open(DbPath(), Policy::Keep);
  Fill(*store, 0, 3000, 1000);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 2 * kMiB);
  EXPECT_EQ(store->GetCounters().lmdbStats->mapSize, asked.back() + 4 * kMiB);
}

TEST_F(LMDBStoreTest, ExpansionInvalidatesOlderViews) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  store->Put(Bytes("a"), Bytes("1"));
  auto snapshot = store->CreateSnapshot();
  auto forward = store->GetIterator(KeyRange(), nullptr);
  auto reverse = store->GetReverseIterator(KeyRange(), snapshot.get());
  EXPECT_EQ(store->GetCounters().openReadTransactions, 2u);

  Fill(*store, 0, 3000, 1000);
  const KeyStoreStats stats = store->GetCounters();
  ASSERT_GE(stats.lmdbStats->mapExpansions, 1u);
  EXPECT_GT(stats.lmdbStats->mapSize, 2 * kMiB);

  EXPECT_EQ(MessageOf<InvalidIteratorException>([&] { forward->IsValid(); }), "The iterator is no longer valid.");
  EXPECT_THROW(reverse->MoveNext(), InvalidIteratorException);
  EXPECT_THROW(reverse->Key(), InvalidIteratorException);
  MutableBuffer buffer;
  EXPECT_THROW(store->Get(Bytes("a"), &buffer, snapshot.get()), InvalidIteratorException);
  EXPECT_THROW(store->GetIterator(KeyRange(), snapshot.get()), InvalidIteratorException);

  forward.reset();
  reverse.reset();
  store->ReleaseSnapshot(std::move(snapshot));
  EXPECT_EQ(store->GetCounters().openReadTransactions, 0u);
  EXPECT_EQ(store->GetCounters().openSnapshots, 0u);
  EXPECT_EQ(GetText(*store, "a"), "1");
}

// A view begun after another ended reads what was committed in between,
// whatever ended the old view and whatever changed the store meanwhile, and
// a view still open keeps what it saw. Each change is made with a snapshot,
// an iterator and a lookup's own transaction ended just before it, and
// read through each of those kinds of view after it.
TEST_F(LMDBStoreTest, AViewBegunAfterAnotherEndedSeesTheCommitsInBetween) {
  // "a"'s value in the view, empty when it has none.
  const auto ValueOfA = [](const LMDBStore& store, const SnapshotHandle* snapshot) {
    return store.Exists(Bytes("a"), snapshot) ? GetText(store, "a", snapshot) : std::string();
  };
  struct Change {
    std::string name;
    std::function<void(LMDBStore&)> apply;
    std::string expected;  // "a"'s value after the change; empty: no "a"
  };
  const std::vector<Change> changes = {
      {"a put", [](LMDBStore& store) { store.Put(Bytes("a"), Bytes("2")); }, "2"},
      {"a batch",
       [](LMDBStore& store) {
         auto batch = store.CreateWriteBatch();
         batch->Put(Bytes("a"), Bytes("3"));
         store.CommitWrites(batch);
       },
       "3"},
      {"a delete", [](LMDBStore& store) { store.Delete(Bytes("a")); }, ""},
      {"a map expansion",
       [](LMDBStore& store) {
         const uint64_t expansions = store.GetCounters().lmdbStats->mapExpansions;
         Fill(store, 0, 3000, 1000);
         store.Put(Bytes("a"), Bytes("4"));
         ASSERT_GT(store.GetCounters().lmdbStats->mapExpansions, expansions);
       },
       "4"},
      {"a delete of everything",
       [](LMDBStore& store) {
         store.DeleteAll();
         store.Put(Bytes("a"), Bytes("5"));
       },
       "5"},
      {"a reopen",
       [&](LMDBStore& store) {
         store.Close();
         store.Open(DbPath(), Policy::Keep);
         store.Put(Bytes("a"), Bytes("6"));
       },
       "6"},
  };
  enum class Ended { Snapshot, Iterator, Lookup };
  for (const Ended ended : {Ended::Snapshot, Ended::Iterator, Ended::Lookup}) {
    auto store = MakeStore();
    store->Open(DbPath("db" + std::to_string(static_cast<int>(ended))), Policy::Recreate);
    store->Put(Bytes("a"), Bytes("1"));
    std::string before = "1";
    for (const Change& change : changes) {
      SCOPED_TRACE(change.name + ", view ended: " + std::to_string(static_cast<int>(ended)));
      // A view that stays open across the change, unless the change ends
      // every view of the store.
      auto kept = store->CreateSnapshot();
      switch (ended) {
        case Ended::Snapshot: {
          auto snapshot = store->CreateSnapshot();
          EXPECT_EQ(ValueOfA(*store, snapshot.get()), before);
          store->ReleaseSnapshot(std::move(snapshot));
          break;
        }
        case Ended::Iterator: {
          auto iterator = store->GetIterator(KeyRange(Bytes("a"), Bytes("b")), nullptr);
          EXPECT_EQ(iterator->IsValid() ? Text(iterator->Value()) : std::string(), before);
          break;
        }
        case Ended::Lookup:
          EXPECT_EQ(store->Exists(Bytes("a"), nullptr), !before.empty());
          break;
      }
      change.apply(*store);
      const bool keptValid = change.name == "a put" || change.name == "a batch" || change.name == "a delete";
      if (keptValid) {
        EXPECT_EQ(ValueOfA(*store, kept.get()), before);
      }
      store->ReleaseSnapshot(std::move(kept));

      auto snapshot = store->CreateSnapshot();
      EXPECT_EQ(ValueOfA(*store, snapshot.get()), change.expected);
      store->ReleaseSnapshot(std::move(snapshot));
      auto iterator = store->GetIterator(KeyRange(Bytes("a"), Bytes("b")), nullptr);
      EXPECT_EQ(iterator->IsValid() ? Text(iterator->Value()) : std::string(), change.expected);
      iterator.reset();
      EXPECT_EQ(store->Exists(Bytes("a"), nullptr), !change.expected.empty());
      EXPECT_EQ(ValueOfA(*store, nullptr), change.expected);
      before = change.expected;
    }
    EXPECT_EQ(store->GetCounters().openReadTransactions, 0u);
    EXPECT_EQ(store->GetCounters().openSnapshots, 0u);
  }
}

// A snapshot released while its iterators live leaves them its view, and a
// snapshot taken then reads what was committed since, whichever of them
// ends first; nothing is left open.
TEST_F(LMDBStoreTest, ASnapshotReleasedUnderItsIteratorLeavesItItsView) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Recreate);
  store->Put(Bytes("a"), Bytes("1"));
  for (const bool iteratorEndsFirst : {true, false}) {
    SCOPED_TRACE(iteratorEndsFirst ? "iterator ends first" : "new snapshot ends first");
    const std::string before = GetText(*store, "a", nullptr);
    const std::string after = before + "+";
    auto snapshot = store->CreateSnapshot();
    auto iterator = store->GetIterator(KeyRange(Bytes("a"), Bytes("b")), snapshot.get());
    store->ReleaseSnapshot(std::move(snapshot));
    store->Put(Bytes("a"), Bytes(after));
    auto next = store->CreateSnapshot();
    EXPECT_EQ(GetText(*store, "a", next.get()), after);
    // Sought again, the iterator searches its own view.
    iterator->Reset();
    ASSERT_TRUE(iterator->IsValid());
    EXPECT_EQ(Text(iterator->Value()), before);
    if (iteratorEndsFirst) {
      iterator.reset();
      store->ReleaseSnapshot(std::move(next));
    } else {
      store->ReleaseSnapshot(std::move(next));
      iterator->Reset();
      ASSERT_TRUE(iterator->IsValid());
      EXPECT_EQ(Text(iterator->Value()), before);
      iterator.reset();
    }
    auto last = store->CreateSnapshot();
    EXPECT_EQ(GetText(*store, "a", last.get()), after);
    store->ReleaseSnapshot(std::move(last));
  }
  EXPECT_EQ(store->GetCounters().openReadTransactions, 0u);
  EXPECT_EQ(store->GetCounters().openSnapshots, 0u);
}

// An iterator without snapshot reads in a view of its own: counted as a read
// transaction, never as a snapshot, and kept from every other read while it
// lives, so that lookups, snapshots and other iterators begun meanwhile read
// the newest commit and the iterator, sought again, still its own view.
TEST_F(LMDBStoreTest, AnIteratorWithoutSnapshotKeepsAViewOfItsOwnThatCountsNoSnapshot) {
  // An iterator over "a" alone, as the reading of "a" after a new seek
  // (empty when there is none); the iterator ends with the last copy.
  using Reader = std::function<std::string()>;
  const auto ReaderOf = [](auto iterator) {
    return Reader([shared = std::shared_ptr(std::move(iterator))] {
      shared->Reset();
      return shared->IsValid() ? Text(shared->Value()) : std::string();
    });
  };
  struct Kind {
    std::string name;
    std::function<Reader(LMDBStore&)> open;
  };
  const std::vector<Kind> kinds = {
      {"forward",
       [&](LMDBStore& store) { return ReaderOf(store.GetIterator(KeyRange(Bytes("a"), Bytes("b")), nullptr)); }},
      {"reverse",
       [&](LMDBStore& store) {
         return ReaderOf(store.GetReverseIterator(KeyRange(Bytes("a"), Bytes("a")), nullptr));
       }},
  };
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Recreate);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string before = "1" + kind.name;
    const std::string after = "2" + kind.name;
    store->Put(Bytes("a"), Bytes(before));
    Reader held = kind.open(*store);
    EXPECT_EQ(store->GetCounters().openReadTransactions, 1u);
    EXPECT_EQ(store->GetCounters().openSnapshots, 0u);
    store->Put(Bytes("a"), Bytes(after));
    // Each read below ends before the next begins, so each may take the
    // view the one before it gave back; none may take the held one's.
    EXPECT_EQ(GetText(*store, "a", nullptr), after);
    EXPECT_TRUE(store->Exists(Bytes("a"), nullptr));
    MutableBuffer buffer;
    const std::optional<MemRange> found = store->Lookup(Bytes("a"), &buffer, nullptr);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(Text(*found), after);
    for (int round = 0; round < 2; ++round) {
      Reader other = kind.open(*store);
      EXPECT_EQ(other(), after);
      EXPECT_EQ(store->GetCounters().openReadTransactions, 2u);
      EXPECT_EQ(store->GetCounters().openSnapshots, 0u);
      other = nullptr;
      auto snapshot = store->CreateSnapshot();
      EXPECT_EQ(store->GetCounters().openSnapshots, 1u);
      EXPECT_EQ(GetText(*store, "a", snapshot.get()), after);
      store->ReleaseSnapshot(std::move(snapshot));
      EXPECT_EQ(store->GetCounters().openSnapshots, 0u);
      EXPECT_EQ(held(), before);
    }
    held = nullptr;
    EXPECT_EQ(store->GetCounters().openReadTransactions, 0u);
    EXPECT_EQ(store->GetCounters().openSnapshots, 0u);
    // The held view, given back, is the newest commit's when it is taken
    // again.
    store->Put(Bytes("a"), Bytes(after + "+"));
    Reader next = kind.open(*store);
    EXPECT_EQ(next(), after + "+");
    EXPECT_EQ(store->GetCounters().openSnapshots, 0u);
  }
  EXPECT_EQ(store->GetCounters().openReadTransactions, 0u);
}

// Refuses the first expansion for lack of disk space; later ones go ahead.
class DiskFullOnceStore : public LMDBStore {
 public:
  using LMDBStore::LMDBStore;
  int refusals = 1;

 protected:
  void SetMapSize(MDB_env* environment, uint64_t size) override {
    if (refusals > 0) {
      --refusals;
      ORVIK_THROW(NotEnoughDiskSpaceException("No space left on device"));
    }
    LMDBStore::SetMapSize(environment, size);
  }
};

TEST_F(LMDBStoreTest, FullDiskDuringExpansionReopensAndRetries) {
  LogCapture log("LMDBStore");
  DiskFullOnceStore store(std::make_shared<DefaultKeyComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store.Open(DbPath(), Policy::Keep);
  store.Put(Bytes("a"), Bytes("1"));
  auto snapshot = store.CreateSnapshot();
  auto iterator = store.GetIterator(KeyRange(), nullptr);

  Fill(store, 0, 3000, 1000);
  EXPECT_EQ(store.refusals, 0);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR,
                      "Unable to expand metadata store. Not enough disk space available on "
                      "device! Orvik halts!"),
            1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_INFORMATION, "Metadata store expanded. Orvik is now functional!"), 1);
  EXPECT_EQ(ForwardKeys(store, "", "").size(), 3001u);

  // Views of the environment that was closed are refused, and can still be
  // let go of safely.
  EXPECT_THROW(iterator->IsValid(), InvalidIteratorException);
  MutableBuffer buffer;
  EXPECT_THROW(store.Get(Bytes("a"), &buffer, snapshot.get()), InvalidIteratorException);
  iterator.reset();
  snapshot.reset();
  EXPECT_EQ(store.GetCounters().openReadTransactions, 0u);
}

TEST_F(LMDBStoreTest, DeleteAllAndCloseEndOpenViewsSafely) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  store->Put(Bytes("a"), Bytes("1"));
  store->Put(Bytes("b"), Bytes("2"));
  auto snapshot = store->CreateSnapshot();
  auto iterator = store->GetIterator(KeyRange(), nullptr);
  EXPECT_EQ(Text(iterator->Key()), "a");

  store->DeleteAll();
  EXPECT_EQ(store->GetPath(), DbPath());
  EXPECT_EQ(store->GetComparator()->GetName(), "DefaultKeyComparator");
  EXPECT_EQ(ForwardKeys(*store, "", ""), Strings{});
  EXPECT_THROW(iterator->MoveNext(), InvalidIteratorException);
  EXPECT_THROW(store->Exists(Bytes("a"), snapshot.get()), InvalidIteratorException);

  store->Put(Bytes("c"), Bytes("3"));
  auto second = store->CreateSnapshot();
  store->Close();
  iterator.reset();
  snapshot.reset();
  second.reset();
  EXPECT_EQ(store->GetCounters().openReadTransactions, 0u);

  store->Open(DbPath(), Policy::Keep);
  EXPECT_EQ(ForwardKeys(*store, "", ""), Strings{"c"});
}

TEST_F(LMDBStoreTest, WritesAndReadsOfAClosedStoreAreRefused) {
  auto store = MakeStore();
  std::shared_ptr<WriteBatch> batch = store->CreateWriteBatch();
  batch->Put(Bytes("a"), Bytes("1"));
  EXPECT_THROW(store->CommitWrites(batch), InvalidStateException);
  EXPECT_THROW(store->Delete(Bytes("a")), InvalidStateException);
  EXPECT_THROW(store->GetIterator(KeyRange(), nullptr), InvalidStateException);
  EXPECT_THROW(store->CreateSnapshot(), InvalidStateException);
  EXPECT_THROW(store->DeleteAll(), InvalidStateException);
  // The statistics still come back.
  EXPECT_TRUE(store->GetCounters().lmdbStats.has_value());

  // A batch made while closed commits once the store is open.
  store->Open(DbPath(), Policy::Keep);
  store->CommitWrites(batch);
  EXPECT_EQ(GetText(*store, "a"), "1");
}

// Counts the syncs of Flush; the first one can be held until the test lets
// it go, so can the sync of a given number, and one sync can be made to
// fail.
class CountedSyncStore : public LMDBStore {
 public:
  CountedSyncStore() : LMDBStore(std::make_shared<DefaultKeyComparator>(), kDefaultEnvironmentFlags, nullptr) {}

  void Flush() override {
    entered_.fetch_add(1);
    LMDBStore::Flush();
  }
  int Entered() const { return entered_.load(); }
  int Syncs() {
    const std::lock_guard<std::mutex> lock(gate_);
    return syncs_;
  }
  // The next sync waits for Release; returns once it has begun, or fails
  // the test at the caller's line when it has not begun within the
  // deadline.
  std::thread HoldNextSync(std::function<void()> flush, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE()) {
    {
      const std::lock_guard<std::mutex> lock(gate_);
      hold_ = true;
    }
    std::thread holder(std::move(flush));
    std::unique_lock<std::mutex> lock(gate_);
    if (!changed_.wait_for(lock, test_support::kDeadline, [&] { return held_; })) {
      ADD_FAILURE_AT(file, line) << "The flush's sync had not begun after " << test_support::kDeadline.count()
                                 << " s.";
    }
    return holder;
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(gate_);
    hold_ = false;
    changed_.notify_all();
  }
  void FailSync(int number) {
    const std::lock_guard<std::mutex> lock(gate_);
    failing_ = number;
  }
  // Sync `number` (counted from 1) will wait for ReleaseNumbered.
  void HoldSyncNumbered(int number) {
    const std::lock_guard<std::mutex> lock(gate_);
    holdNumbered_ = number;
  }
  // Whether the held numbered sync began within the deadline.
  bool AwaitNumberedHeld() {
    std::unique_lock<std::mutex> lock(gate_);
    return changed_.wait_for(lock, test_support::kDeadline, [&] { return numberedHeld_; });
  }
  void ReleaseNumbered() {
    const std::lock_guard<std::mutex> lock(gate_);
    holdNumbered_ = 0;
    changed_.notify_all();
  }

 protected:
  void FlushInternal() override {
    {
      std::unique_lock<std::mutex> lock(gate_);
      const int number = ++syncs_;
      if (hold_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_; });
      }
      if (number == holdNumbered_) {
        numberedHeld_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return holdNumbered_ != number; });
      }
      if (number == failing_) {
        ORVIK_THROW(IoException("the sync failed"));
      }
    }
    LMDBStore::FlushInternal();
  }

 private:
  std::atomic<int> entered_{0};
  std::mutex gate_;
  std::condition_variable changed_;
  int syncs_ = 0;
  int failing_ = 0;
  bool hold_ = false;
  bool held_ = false;
  int holdNumbered_ = 0;
  bool numberedHeld_ = false;
};

// Flushes that arrive while a sync runs wait for the next one, which covers
// every commit made before they were called: they share it instead of
// syncing one after the other.
TEST_F(LMDBStoreTest, FlushesWaitingForOneSyncShareTheNext) {
  constexpr int kWaiting = 8;
  CountedSyncStore store;
  store.Open(DbPath(), Policy::Keep);
  store.Put(Bytes("a"), Bytes("1"));
  std::thread first = store.HoldNextSync([&] { store.Flush(); });
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&, i] {
      store.Put(Bytes(NumberedKey(i)), Bytes("2"));
      store.Flush();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (store.Entered() < kWaiting + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(store.Entered(), kWaiting + 1);
  store.Release();
  first.join();
  for (std::thread& thread : waiting) {
    thread.join();
  }
  // The held sync and one after it; a caller preempted between entering
  // and noting the syncs begun may need a third.
  EXPECT_GE(store.Syncs(), 2);
  EXPECT_LE(store.Syncs(), 3);
  EXPECT_EQ(store.GetCounters().outstandingFlushes, 0u);
}

// A flush never rests on a sync that began before it was called, nor on one
// that failed.
TEST_F(LMDBStoreTest, AFlushSyncsUnlessASyncBegunAfterItsCallSucceeded) {
  CountedSyncStore store;
  store.Open(DbPath(), Policy::Keep);
  for (int i = 0; i < 3; ++i) {
    store.Put(Bytes(NumberedKey(i)), Bytes("1"));
    store.Flush();
  }
  EXPECT_EQ(store.Syncs(), 3);

  // The sync the waiting flushes would share fails: its caller hears of it,
  // the others sync again.
  constexpr int kWaiting = 4;
  store.FailSync(5);
  std::thread first = store.HoldNextSync([&] { store.Flush(); });
  std::atomic<int> failures{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&] {
      try {
        store.Flush();
      } catch (const IoException&) {
        failures.fetch_add(1);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (store.Entered() < 3 + 1 + kWaiting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(store.Entered(), 3 + 1 + kWaiting);
  store.Release();
  first.join();
  for (std::thread& thread : waiting) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 1);
  EXPECT_GE(store.Syncs(), 6);
  EXPECT_EQ(store.GetCounters().outstandingFlushes, 0u);
}

// A flush that arrives while a sync runs is not done when that sync ends:
// the sync may have missed its commit. It returns after the next one.
TEST_F(LMDBStoreTest, AFlushArrivingDuringASyncWaitsForTheNextSync) {
  CountedSyncStore store;
  store.Open(DbPath(), Policy::Keep);
  store.Put(Bytes("a"), Bytes("1"));
  store.HoldSyncNumbered(2);
  std::thread first = store.HoldNextSync([&] { store.Flush(); });
  std::promise<void> secondDone;
  std::future<void> second = secondDone.get_future();
  std::thread late([&] {
    store.Put(Bytes("b"), Bytes("2"));
    store.Flush();
    secondDone.set_value();
  });
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (store.Entered() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(store.Entered(), 2);
  // The first sync ends; the second, which the late flush needs, is held.
  store.Release();
  first.join();
  const bool secondBegan = store.AwaitNumberedHeld();
  const bool returnedEarly = second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  store.ReleaseNumbered();
  late.join();
  ASSERT_TRUE(secondBegan) << "no second sync for the late flush";
  EXPECT_FALSE(returnedEarly) << "the late flush returned on the sync that began before it";
  EXPECT_EQ(store.Syncs(), 2);
  EXPECT_EQ(store.GetCounters().outstandingFlushes, 0u);
}

// The owner commits and reads the counters while another thread's sync
// runs: neither waits for the sync, and the counters show the commit.
TEST_F(LMDBStoreTest, CommitsAndCountersDoNotWaitForARunningSync) {
  CountedSyncStore store;
  store.Open(DbPath(), Policy::Keep);
  store.Put(Bytes("a"), Bytes("1"));
  std::thread flusher = store.HoldNextSync([&] { store.Flush(); });
  std::future<uint64_t> entries = std::async(std::launch::async, [&] {
    store.Put(Bytes("b"), Bytes("2"));
    return store.GetCounters().lmdbStats->entries;
  });
  const bool answered = entries.wait_for(test_support::kDeadline) == std::future_status::ready;
  store.Release();
  flusher.join();
  ASSERT_TRUE(answered) << "the counters waited for the held sync";
  EXPECT_EQ(entries.get(), 2u);
  EXPECT_EQ(store.GetCounters().outstandingFlushes, 0u);
}

TEST_F(LMDBStoreTest, CountersReflectReadsAndTheDatabase) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  Fill(*store, 0, 10, 10);
  store->Exists(Bytes(NumberedKey(1)), nullptr);
  store->Exists(Bytes("nope"), nullptr);
  store->GetIterator(KeyRange(), nullptr);
  store->GetReverseIterator(KeyRange(), nullptr);
  store->Flush();

  const KeyStoreStats stats = store->GetCounters();
  EXPECT_EQ(stats.finds, 2u);
  EXPECT_EQ(stats.getIterators, 2u);
  EXPECT_EQ(stats.lmdbStats->entries, 10u);
  EXPECT_EQ(stats.lmdbStats->depth, 1u);
  EXPECT_EQ(stats.lmdbStats->leafPages, 1u);
  EXPECT_EQ(stats.outstandingFlushes, 0u);
  EXPECT_EQ(stats.openReadTransactions, 0u);
  EXPECT_FALSE(stats.wiredTigerStats.has_value());
  EXPECT_EQ(store->GetStats(), KeyStoreSummaryStats{});
  EXPECT_EQ(MessageOf<NotImplementedException>([&] { store->CreateReadOnlyClone(); }),
            "Clone not implemented for LMDBStore");
}

TEST_F(LMDBStoreTest, ReverseIteratorStartsOnTheGreatestKeyNotAboveTheEnd) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  for (const char* key : {"b", "d", "f"}) {
    store->Put(Bytes(key), Bytes(key));
  }
  struct Case {
    const char* end;
    Strings keys;
  };
  const Case cases[] = {
      {"c", {"b"}}, {"d", {"d", "b"}}, {"z", {"f", "d", "b"}}, {"a", {}}, {"", {"f", "d", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    EXPECT_EQ(ReverseKeys(*store, "", c.end), c.keys);
  }
  // A start past the last key gives an invalid iterator at once.
  auto past = store->GetIterator(KeyRange(Bytes("g"), MemRange()), nullptr);
  EXPECT_FALSE(past->IsValid());
}

// ---- Backup ------------------------------------------------------------------

TEST_F(LMDBStoreTest, BackupCopiesEverythingInBatches) {
  auto store = MakeStore(std::make_shared<TupleComparator>());
  store->Open(DbPath(), Policy::Keep);
  for (uint32_t n = 0; n < 2500; ++n) {
    store->Put(Bytes(keystore_test::TupleBytes({n})), Bytes(std::to_string(n)));
  }
  store->Backup(DbPath("backup"));
  EXPECT_EQ(store->GetCounters().commits, 2500u + 3u);

  auto copy = MakeStore(std::make_shared<TupleComparator>());
  ASSERT_EQ(copy->Open(DbPath("backup"), Policy::Keep), PersistentKeyStore::OpenResult::Existing);
  auto iterator = copy->GetIterator(KeyRange(), nullptr);
  uint32_t n = 0;
  for (; iterator->IsValid(); iterator->MoveNext(), ++n) {
    ASSERT_EQ(Text(iterator->Key()), keystore_test::TupleBytes({n}));
    ASSERT_EQ(Text(iterator->Value()), std::to_string(n));
  }
  EXPECT_EQ(n, 2500u);
}

TEST_F(LMDBStoreTest, BackupIntoAnExistingDatabaseKeepsItsOtherKeys) {
  {
    auto target = MakeStore();
    target->Open(DbPath("backup"), Policy::Keep);
    target->Put(Bytes("only-in-backup"), Bytes("x"));
    target->Put(Bytes("shared"), Bytes("old"));
  }
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  store->Put(Bytes("shared"), Bytes("new"));
  store->Backup(DbPath("backup"));

  auto copy = MakeStore();
  copy->Open(DbPath("backup"), Policy::Keep);
  EXPECT_EQ(ForwardKeys(*copy, "", ""), (Strings{"only-in-backup", "shared"}));
  EXPECT_EQ(GetText(*copy, "shared"), "new");
}

TEST_F(LMDBStoreTest, BackupOfAnEmptyStoreCreatesAnEmptyDatabase) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  store->Backup(DbPath("backup"));
  EXPECT_TRUE(boost::filesystem::exists(DbPath("backup") / "data.mdb"));
  auto copy = MakeStore();
  EXPECT_EQ(copy->Open(DbPath("backup"), Policy::Keep), PersistentKeyStore::OpenResult::Existing);
  EXPECT_EQ(ForwardKeys(*copy, "", ""), Strings{});
}

TEST_F(LMDBStoreTest, BackupIsForbiddenAfterCloseUntilTheNextOpen) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  store->Close();
  EXPECT_EQ(MessageOf<SystemException>([&] { store->Backup(DbPath("backup")); }), "Backup is forbidden.");
  EXPECT_FALSE(boost::filesystem::exists(DbPath("backup")));
  store->Open(DbPath(), Policy::Keep);
  store->Backup(DbPath("backup"));
  // Quiesce returns at once: no backup runs any more.
  store->Quiesce();
}

// Holds the backup's own map expansion until the store's next expansion has
// begun, so that the store's stop reaches the backup in the middle of its
// copy.
class ExpansionDuringBackupStore : public LMDBStore {
 public:
  ExpansionDuringBackupStore()
      : LMDBStore(std::make_shared<DefaultKeyComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                  [this](uint64_t size) { return Grow(size); }) {}

  void RunBackup(const boost::filesystem::path& destination) {
    backupThread_ = std::this_thread::get_id();
    Backup(destination);
  }
  // Waits until the backup is held in its expansion.
  bool BackupHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return backupHeld_; });
  }

 protected:
  void SetMapSize(MDB_env* environment, uint64_t size) override {
    if (std::this_thread::get_id() == backupThread_) {
      std::unique_lock<std::mutex> lock(mutex_);
      backupHeld_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return storeExpanding_; });
    }
    LMDBStore::SetMapSize(environment, size);
  }

 private:
  uint64_t Grow(uint64_t size) {
    if (std::this_thread::get_id() != backupThread_ && backupThread_ != std::thread::id()) {
      // The store's own expansion: it stops the backup next.
      std::lock_guard<std::mutex> lock(mutex_);
      storeExpanding_ = true;
      changed_.notify_all();
    }
    return size * 2;
  }

  std::atomic<std::thread::id> backupThread_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool backupHeld_ = false;
  bool storeExpanding_ = false;
};

TEST_F(LMDBStoreTest, AMapExpansionCancelsARunningBackup) {
  LogCapture log("LMDBStore");
  ExpansionDuringBackupStore store;
  store.Open(DbPath(), Policy::Keep);
  // Large values first: the backup's first batch outgrows the backup's
  // initial map and waits there; thousands of entries are left to copy.
  Fill(store, 0, 1000, 3000);
  Fill(store, 1000, 5000, 10);
  const uint64_t expansionsBefore = store.GetCounters().lmdbStats->mapExpansions;

  std::string backupFailure;
  std::thread backup([&] {
    try {
      store.RunBackup(DbPath("backup"));
    } catch (const SystemException& e) {
      backupFailure = GetOriginalExceptionMessage(e);
    }
  });
  ASSERT_TRUE(store.BackupHeld());
  // More than the store's map holds: its expansion stops the backup first.
  Fill(store, 6000, 4000, 3000);
  backup.join();

  EXPECT_EQ(backupFailure, "Backup canceled.");
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Backup canceled."), 1);
  EXPECT_GT(store.GetCounters().lmdbStats->mapExpansions, expansionsBefore);
  EXPECT_EQ(ForwardKeys(store, "", "").size(), 10000u);
  // The store accepts backups again.
  store.Backup(DbPath("second"));
  auto copy = MakeStore();
  copy->Open(DbPath("second"), Policy::Keep);
  EXPECT_EQ(ForwardKeys(*copy, "", "").size(), 10000u);
}

// ---- Damaged files -------------------------------------------------------------

TEST_F(LMDBStoreTest, DataFileThatIsNotLmdbReportsCorruption) {
  boost::filesystem::create_directories(DbPath());
  {
    std::ofstream garbage((DbPath() / "data.mdb").string(), std::ios::binary);
    const std::string bytes(16384, '\xAB');
    garbage.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto store = MakeStore();
  std::vector<std::string> reported;
  store->SetCorruptionHandler([&](const std::string& text) { reported.push_back(text); });
  EXPECT_EQ(MessageOf<DataCorruptedException>([&] { store->Open(DbPath(), Policy::Keep); }),
            "MDB_INVALID: File is not an LMDB file");
  EXPECT_EQ(reported, Strings{"MDB_INVALID: File is not an LMDB file"});
  EXPECT_THROW(store->Put(Bytes("a"), Bytes("1")), InvalidStateException);

  // Recreating discards the damaged files.
  EXPECT_EQ(store->Open(DbPath(), Policy::Recreate), PersistentKeyStore::OpenResult::Created);
  store->Put(Bytes("a"), Bytes("1"));
}

TEST_F(LMDBStoreTest, EmptyOrTruncatedDataFileIsCorruption) {
  // A store with enough pages that half its file misses committed ones.
  {
    auto store = MakeStore();
    store->Open(DbPath("source"), Policy::Keep);
    Fill(*store, 0, 3000, 1000);
    store->Close();
  }
  const boost::filesystem::path source = DbPath("source") / "data.mdb";
  const auto fullSize = static_cast<off_t>(boost::filesystem::file_size(source));
  struct Case {
    const char* name;
    off_t size;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", 0, "The LMDB data file is empty."},
      {"half", fullSize / 2, "The LMDB data file is truncated."},
      // The two meta pages survive, so LMDB itself accepts the header.
      {"metaOnly", 3 * 4096, "The LMDB data file is truncated."},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const boost::filesystem::path directory = DbPath(testCase.name);
    boost::filesystem::create_directories(directory);
    boost::filesystem::copy_file(source, directory / "data.mdb");
    ASSERT_EQ(::truncate((directory / "data.mdb").c_str(), testCase.size), 0);

    auto store = MakeStore();
    std::vector<std::string> reported;
    store->SetCorruptionHandler([&](const std::string& text) { reported.push_back(text); });
    EXPECT_EQ(MessageOf<DataCorruptedException>([&] { store->Open(directory, Policy::Keep); }),
              std::string(testCase.text));
    EXPECT_EQ(reported, Strings{testCase.text});
    EXPECT_THROW(store->Put(Bytes("a"), Bytes("1")), InvalidStateException);
    // The damaged file is left for whoever examines it.
    EXPECT_EQ(static_cast<off_t>(boost::filesystem::file_size(directory / "data.mdb")), testCase.size);
  }

  // The intact file still opens with everything in it.
  auto store = MakeStore();
  EXPECT_EQ(store->Open(DbPath("source"), Policy::Keep), PersistentKeyStore::OpenResult::Existing);
  EXPECT_EQ(ForwardKeys(*store, "", "").size(), 3000u);
}

TEST_F(LMDBStoreTest, AMissingDataFileBesideAUsedLockFileIsCorruption) {
  {
    auto store = MakeStore();
    store->Open(DbPath(), Policy::Keep);
    store->Put(Bytes("a"), Bytes("1"));
    store->Close();
  }
  ASSERT_TRUE(boost::filesystem::remove(DbPath() / "data.mdb"));

  auto store = MakeStore();
  std::vector<std::string> reported;
  store->SetCorruptionHandler([&](const std::string& text) { reported.push_back(text); });
  try {
    store->Open(DbPath(), Policy::Keep);
    ADD_FAILURE() << "a store without its data file opened";
  } catch (const DataCorruptedException& e) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), "The LMDB data file is missing.");
    EXPECT_NE(std::string(e.what()).find((DbPath() / "data.mdb").string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(reported, Strings{"The LMDB data file is missing."});
  EXPECT_THROW(store->Put(Bytes("a"), Bytes("1")), InvalidStateException);
  // Nothing was made in its place: a second try is refused the same way.
  EXPECT_FALSE(boost::filesystem::exists(DbPath() / "data.mdb"));
  EXPECT_EQ(MessageOf<DataCorruptedException>([&] { store->Open(DbPath(), Policy::Keep); }),
            "The LMDB data file is missing.");

  // Recreating is the owner's explicit choice to start anew.
  EXPECT_EQ(store->Open(DbPath(), Policy::Recreate), PersistentKeyStore::OpenResult::Created);
  store->Put(Bytes("b"), Bytes("2"));
}

TEST_F(LMDBStoreTest, ALockFileLmdbNeverSetUpStillOpensAsANewStore) {
  // What an open that failed before LMDB started leaves: a lock file of
  // zeros, or an empty one.
  for (const off_t size : {off_t{0}, off_t{64 * 1024}}) {
    SCOPED_TRACE(size);
    const boost::filesystem::path directory = DbPath("lockOnly" + std::to_string(size));
    boost::filesystem::create_directories(directory);
    { std::ofstream lock((directory / "lock.mdb").string(), std::ios::binary); }
    ASSERT_EQ(::truncate((directory / "lock.mdb").c_str(), size), 0);
    auto store = MakeStore();
    EXPECT_EQ(store->Open(directory, Policy::Keep), PersistentKeyStore::OpenResult::Created);
    store->Put(Bytes("a"), Bytes("1"));
    EXPECT_EQ(GetText(*store, "a"), "1");
  }
}

// ---- Full disks ------------------------------------------------------------------

// Takes every free block of the file system that holds `directory` but
// `leave` bytes, with the file "filler".
void FillDisk(const boost::filesystem::path& directory, off_t leave = 0) {
  const std::string filler = (directory / "filler").string();
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      out.flush();
    }
  }
  struct stat status {};
  ASSERT_EQ(::stat(filler.c_str(), &status), 0);
  ASSERT_EQ(::truncate(filler.c_str(), std::max<off_t>(0, status.st_size - leave)), 0);
}

TEST_F(LMDBStoreTest, LockFileHasEveryBlockBeforeUse) {
  auto store = MakeStore();
  store->Open(DbPath(), Policy::Keep);
  struct stat status {};
  ASSERT_EQ(::stat((DbPath() / "lock.mdb").c_str(), &status), 0);
  // Room for the 512 reader slots, none of them a hole.
  EXPECT_GE(status.st_size, 512 * 64);
  EXPECT_GE(status.st_blocks * 512, status.st_size);
}

class LMDBStoreFullDiskTest : public LMDBStoreTest {
 protected:
  void SetUp() override {
    if (!disk_.Mounted()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "cannot mount a tmpfs here";
    }
  }

  boost::filesystem::path DiskPath(const std::string& name = "db") const {
    return boost::filesystem::path(disk_.File(name));
  }

  SmallTmpfs disk_{"size=8m"};
};

TEST_F(LMDBStoreFullDiskTest, OpeningOnAFullDiskIsAnError) {
  struct Case {
    const char* name;
    off_t leave;
    std::string text;
    std::string file;
    // LMDB writes the meta pages of a new data file before its map is
    // reserved: a valid empty store.
    PersistentKeyStore::OpenResult reopened;
  };
  const std::vector<Case> cases = {
      {"full", 0, "Unable to reserve the LMDB lock file: No space left on device", "lock.mdb",
       PersistentKeyStore::OpenResult::Created},
      // Room for the lock file, not for the initial map.
      {"nearlyFull", 512 * 1024, "Unable to reserve the LMDB data file: No space left on device", "data.mdb",
       PersistentKeyStore::OpenResult::Existing},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FillDisk(DiskPath(""), testCase.leave);
    auto store = MakeStore();
    try {
      store->Open(DiskPath(testCase.name), Policy::Keep);
      ADD_FAILURE() << "opened on a full disk";
    } catch (const NotEnoughDiskSpaceException& e) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), testCase.text);
      const std::string file = (DiskPath(testCase.name) / testCase.file).string();
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
    EXPECT_THROW(store->Put(Bytes("a"), Bytes("1")), InvalidStateException);

    // With room again the same directory opens.
    boost::filesystem::remove(DiskPath("filler"));
    EXPECT_EQ(store->Open(DiskPath(testCase.name), Policy::Keep), testCase.reopened);
    store->Put(Bytes("a"), Bytes("1"));
  }
}

TEST_F(LMDBStoreFullDiskTest, ReadOnlyDiskIsAClearErrorAndKeepsTheStore) {
  {
    auto store = MakeStore();
    store->Open(DiskPath(), Policy::Keep);
    store->Put(Bytes("a"), Bytes("1"));
  }
  const std::string mountPoint = DiskPath("").string();
  ASSERT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  auto store = MakeStore();
  try {
    store->Open(DiskPath(), Policy::Keep);
    ADD_FAILURE() << "opened on a read-only disk";
  } catch (const InitException& e) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)),
              "Unable to open the LMDB lock file: Read-only file system");
    EXPECT_NE(std::string(e.what()).find((DiskPath() / "lock.mdb").string()), std::string::npos) << e.what();
  }
  ASSERT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(store->Open(DiskPath(), Policy::Keep), PersistentKeyStore::OpenResult::Existing);
  EXPECT_EQ(GetText(*store, "a"), "1");
}

TEST_F(LMDBStoreFullDiskTest, ReadersOfAStoreWhoseDiskFilledKeepWorking) {
  auto store = MakeStore();
  store->Open(DiskPath(), Policy::Keep);
  store->Put(Bytes("a"), Bytes("1"));
  FillDisk(DiskPath(""));
  // Each snapshot takes a reader slot of its own, well past the first page
  // of the lock file.
  std::vector<std::unique_ptr<SnapshotHandle>> snapshots;
  for (int n = 0; n < 300; ++n) {
    snapshots.push_back(store->CreateSnapshot());
    ASSERT_EQ(GetText(*store, "a", snapshots.back().get()), "1");
  }
  for (auto& snapshot : snapshots) {
    store->ReleaseSnapshot(std::move(snapshot));
  }
  EXPECT_EQ(store->GetCounters().openSnapshots, 0u);
}

TEST_F(LMDBStoreFullDiskTest, WritesWaitForRoomWhenTheMapCannotGrow) {
  LogCapture log("LMDBStore");
  auto store = MakeStore();
  store->Open(DiskPath(), Policy::Keep);
  Fill(*store, 0, 1000, 1000);
  // Less room than the next growth of the 2 MiB map needs.
  FillDisk(DiskPath(""), 256 * 1024);
  auto writer = std::async(std::launch::async, [&] { Fill(*store, 1000, 2000, 1000); });
  const bool waiting =
      log.WaitFor("Unable to expand metadata store. Not enough disk space available on device! Orvik halts!");
  const bool blocked = writer.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  // The writer waits for room, so room is made before anything is asserted.
  boost::filesystem::remove(DiskPath("filler"));
  writer.get();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(blocked);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_INFORMATION, "Metadata store expanded. Orvik is now functional!"), 1);
  EXPECT_GT(store->GetCounters().lmdbStats->mapExpansions, 0u);
  EXPECT_EQ(ForwardKeys(*store, "", "").size(), 3000u);
  store->Close();

  EXPECT_EQ(store->Open(DiskPath(), Policy::Keep), PersistentKeyStore::OpenResult::Existing);
  const std::vector<std::string> keys = ForwardKeys(*store, "", "");
  ASSERT_EQ(keys.size(), 3000u);
  EXPECT_EQ(keys.front(), NumberedKey(0));
  EXPECT_EQ(keys.back(), NumberedKey(2999));
}

}  // namespace
