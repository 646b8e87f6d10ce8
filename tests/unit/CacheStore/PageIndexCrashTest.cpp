// A write is acknowledged once its page is recorded dirty in the page index.
// A writer process is killed with SIGKILL at a random point of its stream of
// cache transactions, again and again on one index; after every kill the
// index must recover, hold every acknowledged page (and nothing half
// written), and its totals must be those of its records.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "Common/Tuple/TupleComparator.h"
#include "CrashChild.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "TempDir.h"

namespace {

using BlockStore::CacheMapper;
using BlockStore::CacheTransaction;
using BlockStore::PageDescriptor;

const FileId kFile(10, 1);
constexpr uint32_t kFormat = 4;

uint32_t SizeOf(uint64_t pageId) { return 100 + static_cast<uint32_t>(pageId % 7); }

// The page index as the engine holds it, over an LMDB database.
struct Index {
  explicit Index(const std::string& directory)
      : keyStore(std::make_shared<TransactionKeyStore>([directory](PersistentKeyStore::ResourcePolicy policy) {
          auto store = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(),
                                                   LMDBStore::kDefaultEnvironmentFlags, nullptr);
          store->Open(directory, policy);
          return store;
        })),
        transaction(std::make_shared<CacheTransaction>(keyStore)),
        mapper(keyStore, transaction, nullptr) {
    transaction->Begin();
    mapper.OpenForRecovery(kFormat);
    transaction->Commit();
  }

  uint64_t HighestPage() {
    uint64_t highest = 0;
    mapper.TraverseDirtyPages(
        [&](const PageDescriptor& page) {
          highest = std::max(highest, page.pageId);
          return true;
        },
        0, UINT64_MAX);
    for (uint64_t page = highest + 1;; ++page) {
      if (!mapper.LookupPage(page).HasPage()) {
        return page - 1;
      }
    }
  }

  std::shared_ptr<TransactionKeyStore> keyStore;
  std::shared_ptr<CacheTransaction> transaction;
  CacheMapper mapper;
};

// Each transaction writes one new dirty page and cleans the one written
// three transactions before, as write-back would; it reports the new page
// once the transaction has committed.
TEST(PageIndexCrashChild, DISABLED_WriteUntilKilled) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP();
  }
  Index index(std::getenv("ORVIK_CACHE_INDEX"));
  for (uint64_t pageId = index.HighestPage() + 1;; ++pageId) {
    index.transaction->Begin();
    PageDescriptor page;
    page.objectId = kFile;
    page.blockId = static_cast<uint32_t>(pageId);
    page.pageId = pageId;
    page.storedBytes = PageDescriptor::kUnknownSize;
    index.mapper.MapPages(page.GetObject(), {page});
    page.storedBytes = SizeOf(pageId);
    index.mapper.UpdateStoredSize(page.GetObject(), {page});
    page.modTime = index.mapper.GetModTime();
    index.mapper.MarkPagesDirty({page});
    if (pageId > 3) {
      PageDescriptor older = index.mapper.LookupPage(pageId - 3);
      older.modTime = index.mapper.GetDirtyTime(pageId - 3);
      if (older.modTime != 0) {
        index.mapper.MarkPagesClean({older});
      }
    }
    index.transaction->Commit();
    test_support::ReportCrashChildProgress(static_cast<uint32_t>(pageId));
  }
}

TEST(PageIndexCrash, EveryAcknowledgedPageSurvivesAKillAndTheIndexRecovers) {
  TempDir dir;
  const std::string directory = (dir.Path() / "meta").string();
  std::random_device device;
  const uint32_t seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  uint32_t acknowledged = 0;
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int killAfter = std::uniform_int_distribution<int>(1, 40)(random);
    const test_support::CrashChildRun child = test_support::RunCrashChild(
        "PageIndexCrashChild.DISABLED_WriteUntilKilled", {{"ORVIK_CACHE_INDEX", directory}}, killAfter);
    ASSERT_TRUE(child.KilledBySigkill()) << child.status;
    ASSERT_GE(child.reported.size(), static_cast<size_t>(killAfter));
    acknowledged = std::max(acknowledged, child.reported.back());

    Index index(directory);
    ASSERT_TRUE(index.mapper.IsOpened());
    int64_t dirty = 0;
    int64_t cached = 0;
    for (uint64_t pageId = 1; pageId <= acknowledged; ++pageId) {
      const PageDescriptor page = index.mapper.LookupPage(pageId);
      ASSERT_TRUE(page.HasPage()) << "acknowledged page " << pageId << " lost";
      ASSERT_EQ(page.storedBytes, SizeOf(pageId));
      cached += page.storedBytes;
      // Only the newest three pages of the stream are still dirty.
      const bool dirtyNow = index.mapper.IsDirty(pageId);
      if (dirtyNow) {
        dirty += page.storedBytes;
      }
    }
    // A transaction that was under way at the kill left all or nothing.
    const uint64_t highest = index.HighestPage();
    ASSERT_LE(highest, acknowledged + 1u);
    if (highest == acknowledged + 1u) {
      const PageDescriptor page = index.mapper.LookupPage(highest);
      cached += page.storedBytes;
      dirty += index.mapper.IsDirty(highest) ? page.storedBytes : 0;
      acknowledged = static_cast<uint32_t>(highest);
    }
    EXPECT_EQ(index.mapper.GetCachedBytes(), cached);
    EXPECT_EQ(index.mapper.GetDirtyBytes(), dirty);
  }
  EXPECT_GE(acknowledged, 200u) << "every run acknowledged at least one page";
}

}  // namespace
