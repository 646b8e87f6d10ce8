// A cache whose page index fails under it once it is open cannot go on in a
// consistent state: the process ends with the cache's exit code, and what
// was committed before is on disk.
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "CrashChild.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStoreTestSupport.h"
#include "TempDir.h"

namespace {

using keystore_test::Bytes;
using keystore_test::Text;
using keystore_test::TupleBytes;

std::string K(const std::string& name) { return TupleBytes({TupleElement(name)}); }

class OpenedCachePolicy : public TerminationPolicy {
 public:
  bool ShouldTerminate() override { return true; }
  int GetExitCode() override { return 129; }
};

std::shared_ptr<KeyStore> OpenIndex(const std::string& directory, PersistentKeyStore::ResourcePolicy policy) {
  auto store =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store->Open(directory, policy);
  return store;
}

// The page index as the cache builds it: the transaction store over the
// LMDB files of `directory`, which it opens again on a reset.
std::shared_ptr<TransactionKeyStore> IndexStore(const std::string& directory) {
  return std::make_shared<TransactionKeyStore>(
      [directory](PersistentKeyStore::ResourcePolicy policy) { return OpenIndex(directory, policy); });
}

// A page mapper opened afresh over the page index of `directory`.
struct OpenedMapper {
  explicit OpenedMapper(const std::string& directory)
      : keyStore(IndexStore(directory)),
        transaction(std::make_shared<BlockStore::CacheTransaction>(keyStore)),
        mapper(keyStore, transaction, nullptr) {
    transaction->Begin();
    mapper.Open(true, 4);
    transaction->Commit();
  }

  std::shared_ptr<TransactionKeyStore> keyStore;
  std::shared_ptr<BlockStore::CacheTransaction> transaction;
  BlockStore::CacheMapper mapper;
};

TEST(CacheTerminationPolicy, DISABLED_ChildFailsUnderAnOpenedCache) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP();
  }
  const std::string directory = std::getenv("ORVIK_CACHE_INDEX");
  auto keyStore = IndexStore(directory);
  OpenedCachePolicy policy;
  keyStore->SetTerminationPolicy(&policy);
  BlockStore::CacheTransaction transaction(keyStore);
  transaction.Begin();
  keyStore->Put(Bytes(K("kept")), Bytes("1"));
  transaction.Commit();
  keyStore->Flush();
  test_support::ReportCrashChildProgress(1);
  // A page index write the store refuses: the process must not go on.
  transaction.Begin();
  keyStore->Put(Bytes(K(std::string(4096, 'x'))), Bytes("v"));
  try {
    transaction.Commit();
  } catch (...) {
  }
  test_support::ReportCrashChildProgress(2);
}

TEST(CacheTerminationPolicy, AFailingPageIndexWriteEndsTheProcessAndKeepsWhatWasCommitted) {
  TempDir dir;
  const std::string directory = (dir.Path() / "meta").string();
  const test_support::CrashChildRun run = test_support::RunCrashChild(
      "CacheTerminationPolicy.DISABLED_ChildFailsUnderAnOpenedCache", {{"ORVIK_CACHE_INDEX", directory}});
  EXPECT_EQ(run.reported, (std::vector<uint32_t>{1}));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 129);
  auto reopened = OpenIndex(directory, PersistentKeyStore::ResourcePolicy::Keep);
  EXPECT_TRUE(reopened->Exists(Bytes(K("kept")), nullptr));
}

// A miss is no failure of the store: eviction looks up page numbers whose
// records are long gone, under an opened cache whose store ends the process
// on any exception.
TEST(CacheTerminationPolicy, ALookupOfAnAbsentPageUnderAnOpenedCacheAnswersNoPage) {
  TempDir dir;
  const std::string directory = (dir.Path() / "meta").string();
  OpenedMapper index(directory);
  const std::shared_ptr<TransactionKeyStore>& keyStore = index.keyStore;
  BlockStore::CacheMapper& mapper = index.mapper;
  OpenedCachePolicy policy;
  keyStore->SetTerminationPolicy(&policy);
  EXPECT_FALSE(mapper.LookupPage(7).HasPage());
  for (const bool inScope : {true, false}) {
    std::optional<TransactionKeyStore::ReadScope> scope;
    if (inScope) {
      scope.emplace(*keyStore);
    }
    EXPECT_TRUE(mapper.GetPages(BlockStore::ExtendedObjectId(FileId(10, 1)), {3, 4}).empty());
  }
  keyStore->SetTerminationPolicy(nullptr);
}

// What damage leaves of a record's value: nothing, bytes that are no tuple,
// a tuple of too few elements (`tooFew`), and the value cut short.
std::vector<std::string> DamagedCopiesOf(const std::string& record, const std::string& tooFew) {
  return {"", "\xff\xfe\xfd not a record", tooFew, record.substr(0, record.size() - 3)};
}

// A damaged page record is the caller's to handle even under an opened
// cache: read by the direct search of a read scope or by the walk, its
// bytes are decoded outside the store's calls, so the failure reaches the
// caller instead of ending the process.
TEST(CacheTerminationPolicy, DISABLED_ChildLooksUpDamagedPageRecordsUnderAnOpenedCache) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP();
  }
  const std::string directory = std::getenv("ORVIK_CACHE_INDEX");
  OpenedMapper index(directory);
  const std::shared_ptr<TransactionKeyStore>& keyStore = index.keyStore;
  BlockStore::CacheMapper& mapper = index.mapper;
  BlockStore::PageDescriptor sound;
  sound.objectId = FileId(10, 1);
  sound.blockId = 3;
  sound.pageId = 9;
  sound.storedBytes = 100;
  sound.checksum = "sum";
  sound.version = Version(1, 2);
  const std::string record = Text(BlockStore::CacheRecords::PageRecordValue(sound).GetRange());
  const std::vector<std::string> damaged =
      DamagedCopiesOf(record, TupleBytes({TupleElement(std::string("x")), TupleElement(static_cast<uint32_t>(7))}));
  const auto keyOf = [](uint64_t pageId) { return BlockStore::CacheRecords::PageRecordKey(pageId); };
  // Written beneath the transaction store, as a damaged file leaves them.
  keyStore->GetStore()->Put(keyOf(sound.pageId).GetRange(), Bytes(record));
  for (size_t i = 0; i < damaged.size(); ++i) {
    keyStore->GetStore()->Put(keyOf(i + 1).GetRange(), Bytes(damaged[i]));
  }
  OpenedCachePolicy policy;
  keyStore->SetTerminationPolicy(&policy);
  for (const bool inScope : {true, false}) {
    std::optional<TransactionKeyStore::ReadScope> scope;
    if (inScope) {
      scope.emplace(*keyStore);
    }
    EXPECT_EQ(mapper.LookupPage(sound.pageId).checksum, "sum");
    for (size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_THROW(mapper.LookupPage(i + 1), KeyValueParseException);
      test_support::ReportCrashChildProgress(static_cast<uint32_t>(i + 1));
    }
  }
  keyStore->SetTerminationPolicy(nullptr);
}

// The same for the object records a read finds its pages by, one block's
// (the direct search in a read scope, the walk without one) and a range's.
TEST(CacheTerminationPolicy, DISABLED_ChildGetsThePagesOfDamagedObjectRecordsUnderAnOpenedCache) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP();
  }
  const std::string directory = std::getenv("ORVIK_CACHE_INDEX");
  OpenedMapper index(directory);
  const std::shared_ptr<TransactionKeyStore>& keyStore = index.keyStore;
  BlockStore::CacheMapper& mapper = index.mapper;
  const BlockStore::ExtendedObjectId object(FileId(10, 1));
  BlockStore::PageDescriptor sound;
  sound.pageId = 9;
  sound.storedBytes = 100;
  sound.version = Version(1, 2);
  const std::string record = Text(BlockStore::CacheRecords::ObjectRecordValue(sound).GetRange());
  const std::vector<std::string> damaged = DamagedCopiesOf(
      record, TupleBytes({TupleElement(static_cast<uint64_t>(7)), TupleElement(static_cast<uint32_t>(7))}));
  const auto keyOf = [&](uint32_t block) {
    return BlockStore::CacheRecords::ObjectRecordKey(object.objectId, object.snapshotId, block);
  };
  // Written beneath the transaction store, as a damaged file leaves them;
  // block 0 sound, block 2i + 1 damaged, block 2i + 2 without a record.
  keyStore->GetStore()->Put(keyOf(0).GetRange(), Bytes(record));
  for (size_t i = 0; i < damaged.size(); ++i) {
    keyStore->GetStore()->Put(keyOf(static_cast<uint32_t>(2 * i + 1)).GetRange(), Bytes(damaged[i]));
  }
  OpenedCachePolicy policy;
  keyStore->SetTerminationPolicy(&policy);
  for (const bool inScope : {true, false}) {
    std::optional<TransactionKeyStore::ReadScope> scope;
    if (inScope) {
      scope.emplace(*keyStore);
    }
    const BlockStore::PageDescriptors found = mapper.GetPages(object, {0, 1});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().pageId, 9u);
    for (size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(i);
      const auto block = static_cast<uint32_t>(2 * i + 1);
      EXPECT_THROW(mapper.GetPages(object, {block, block + 1}), KeyValueParseException);
      EXPECT_THROW(mapper.GetPages(object, {block - 1, block + 1}), KeyValueParseException);
      EXPECT_TRUE(mapper.GetPages(object, {block + 1, block + 2}).empty());
      test_support::ReportCrashChildProgress(static_cast<uint32_t>(i + 1));
    }
  }
  keyStore->SetTerminationPolicy(nullptr);
}

TEST(CacheTerminationPolicy, ADamagedObjectRecordUnderAnOpenedCacheFailsTheReadAndNotTheProcess) {
  TempDir dir;
  const std::string directory = (dir.Path() / "meta").string();
  const test_support::CrashChildRun run = test_support::RunCrashChild(
      "CacheTerminationPolicy.DISABLED_ChildGetsThePagesOfDamagedObjectRecordsUnderAnOpenedCache",
      {{"ORVIK_CACHE_INDEX", directory}});
  EXPECT_EQ(run.reported, (std::vector<uint32_t>{1, 2, 3, 4, 1, 2, 3, 4}));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

TEST(CacheTerminationPolicy, ADamagedPageRecordUnderAnOpenedCacheFailsTheLookupAndNotTheProcess) {
  TempDir dir;
  const std::string directory = (dir.Path() / "meta").string();
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("CacheTerminationPolicy.DISABLED_ChildLooksUpDamagedPageRecordsUnderAnOpenedCache",
                                  {{"ORVIK_CACHE_INDEX", directory}});
  EXPECT_EQ(run.reported, (std::vector<uint32_t>{1, 2, 3, 4, 1, 2, 3, 4}));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

}  // namespace
