// A page index damaged while the cache was stopped, in its real LMDB file:
// a record that is no record of its family drops its page and nothing else;
// a file LMDB cannot be trusted to read is reset, and the cache works on; a
// reset that cannot write its files fails clearly and keeps them.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "CacheFixture.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileTestSupport.h"
#include "LmdbFlipTrials.h"
#include "LogCapture.h"
#include "MissingPrerequisite.h"

namespace {

using BlockStore::Cache;
using BlockStore::PageDescriptor;
using BlockStore::PageDescriptors;
using datacache_test::DiskCache;
namespace R = BlockStore::CacheRecords;

const FileId kFile = FileId::FromString("1:42");
constexpr uint64_t kPages = 16;
constexpr uint32_t kBlocks = 3;
constexpr uint32_t kDirtyBlock = 2;

std::string Bytes(const Tuple& tuple) { return std::string(tuple.GetRange().Data(), tuple.GetRange().Size()); }

std::string Data(uint32_t block) { return "block " + std::to_string(block) + std::string(300, 'd'); }

class CacheIndexDamageTest : public datacache_test::CacheFixture {
 protected:
  // Blocks 0 and 1 clean, block 2 dirty (written, not yet uploaded), each in
  // a page of its own; the cache closed cleanly and its parts dropped, as a
  // stopped process leaves them.
  std::vector<PageDescriptor> LayDown(const boost::filesystem::path& directory = {}) {
    Make(DiskCache(kPages, directory));
    EXPECT_TRUE(Open());
    std::vector<PageDescriptor> pages;
    InCache([&](Cache& cache) {
      for (uint32_t block = 0; block < kBlocks; ++block) {
        pages.push_back(PutPage(cache, kFile, block, Data(block), block == kDirtyBlock));
      }
    });
    Close();
    Destroy();
    return pages;
  }

  // A record written into the index through LMDB alone, as damage leaves it
  // in a file whose structure is sound.
  void PutRecord(const std::string& key, const std::string& value) {
    LMDBStore store(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store.Open(IndexPath(), PersistentKeyStore::ResourcePolicy::Keep);
    store.Put(MemRange(key.data(), key.size()), MemRange(value.data(), value.size()));
    store.Close();
  }

  // Damage made to the index through LMDB alone.
  void Damage(const std::function<void(LMDBStore&)>& damage) {
    LMDBStore store(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store.Open(IndexPath(), PersistentKeyStore::ResourcePolicy::Keep);
    damage(store);
    store.Close();
  }

  // The block's data as the cache serves it, or "" when no page holds it.
  std::string Served(uint32_t block) {
    std::string bytes;
    InCache([&](Cache& cache) {
      const PageDescriptors pages =
          cache.GetMapper().GetPages(BlockStore::ExtendedObjectId(kFile), {block, block + 1});
      if (pages.empty()) {
        return;
      }
      const PageDescriptor page = cache.GetMapper().LookupPage(pages[0].pageId);
      if (page.blockId != block) {
        bytes =
            "an object record naming page " + std::to_string(pages[0].pageId) + ", which holds " + ToString(page);
        return;
      }
      MutableBuffer buffer(page.storedBytes - BlockStore::BlockBuffer::kAuxBufferSize);
      cache.GetStore().Load(page.pageId, BlockStore::BlockBuffer::kAuxBufferSize, &buffer);
      bytes.assign(buffer.Data(), buffer.Size());
    });
    return bytes;
  }

  // Pages the allocator holds in use (locked or evictable).
  uint64_t PagesInUse() {
    uint64_t used = 0;
    InCache([&](Cache& cache) {
      used = cache.GetAllocator().GetLockedPageCount() + cache.GetAllocator().GetEvictablePageCount();
    });
    return used;
  }

  // The cache goes on: a block written again is served, and a second stop
  // and start finds nothing to repair.
  void ExpectTheCacheWorksOn(uint32_t block) {
    InCache([&](Cache& cache) { PutPage(cache, kFile, block, Data(block) + "again", false); });
    EXPECT_EQ(Served(block), Data(block) + "again");
    Close();
    Destroy();
    Make(DiskCache(kPages, options_directory_));
    LogCapture log("DataCache");
    ASSERT_TRUE(Open());
    EXPECT_EQ(log.Count("damaged"), 0) << log.Joined();
    EXPECT_EQ(log.Count("Attempting to recover"), 0) << log.Joined();
    EXPECT_EQ(Served(block), Data(block) + "again");
  }

  boost::filesystem::path options_directory_;
};

// Each case damages one record of one page; that page is dropped with all
// its records, the other pages are served as they were, and the allocator
// has the dropped page back.
TEST_F(CacheIndexDamageTest, ADamagedRecordDropsItsPageAndNothingElse) {
  struct Case {
    const char* name;
    uint32_t block;  // whose page the damage hits
    std::function<std::pair<std::string, std::string>(const PageDescriptor&)> damage;
  };
  const std::string junk("\x07\xff\x01", 3);
  const std::vector<Case> cases = {
      {"page record no tuple", 0,
       [&](const PageDescriptor& page) { return std::make_pair(Bytes(R::PageRecordKey(page.pageId)), junk); }},
      {"page record with a text for its block", 1,
       [&](const PageDescriptor& page) {
         Tuple value;
         value.Append(static_cast<const Version&>(page.objectId));
         value.Append("one");
         value.Append(page.storedBytes);
         value.Append(MemRange());
         value.Append(page.version);
         return std::make_pair(Bytes(R::PageRecordKey(page.pageId)), Bytes(value));
       }},
      {"object record no tuple", 1,
       [&](const PageDescriptor& page) {
         return std::make_pair(Bytes(R::ObjectRecordKey(page.objectId, page.snapshotId, page.blockId)), junk);
       }},
      {"object record naming another page", 0,
       [&](const PageDescriptor& page) {
         PageDescriptor other = page;
         other.pageId = page.pageId + 7;
         return std::make_pair(Bytes(R::ObjectRecordKey(page.objectId, page.snapshotId, page.blockId)),
                               Bytes(R::ObjectRecordValue(other)));
       }},
      {"page record of the dirty page no tuple", kDirtyBlock,
       [&](const PageDescriptor& page) { return std::make_pair(Bytes(R::PageRecordKey(page.pageId)), junk); }},
      {"dirty record no tuple", kDirtyBlock,
       [&](const PageDescriptor& page) { return std::make_pair(Bytes(R::DirtyRecordKey(page.pageId)), junk); }},
      {"dirty record of another time", kDirtyBlock,
       [&](const PageDescriptor& page) {
         return std::make_pair(Bytes(R::DirtyRecordKey(page.pageId)), Bytes(R::DirtyRecordValue(page.modTime + 3)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    options_directory_ = dir.Path();
    const std::vector<PageDescriptor> pages = LayDown(dir.Path());
    const auto [key, value] = c.damage(pages[c.block]);
    PutRecord(key, value);

    Make(DiskCache(kPages, dir.Path()));
    LogCapture log("DataCache");
    ASSERT_TRUE(Open()) << log.Joined();
    EXPECT_EQ(Served(c.block), "");
    for (uint32_t block = 0; block < kBlocks; ++block) {
      if (block != c.block) {
        EXPECT_EQ(Served(block), Data(block)) << block;
      }
    }
    EXPECT_EQ(PagesInUse(), kBlocks - 1) << log.Joined();
    EXPECT_EQ(log.Count("pages were dropped"), 1) << log.Joined();
    const std::string lost = "page " + std::to_string(pages[kDirtyBlock].pageId) + " (object " + kFile.ToString() +
                             ", block " + std::to_string(kDirtyBlock) + ")";
    if (c.block == kDirtyBlock) {
      EXPECT_EQ(log.Count("lost with them: " + lost), 1) << log.Joined();
    } else {
      EXPECT_EQ(log.Count("lost with them: none"), 1) << log.Joined();
    }
    ExpectTheCacheWorksOn(c.block);
    Destroy();
  }
}

// A flipped byte can rename a record of the eviction order, or change its
// number, and leave the stored totals right: the open still finds the page
// without its place in the order and recovers, dropping that page; every
// other page then takes every use of the allocator without a missing record
// (which would end the process), and the cache works on.
TEST_F(CacheIndexDamageTest, ADamagedEvictionRecordDropsItsPageAndNothingElse) {
  struct Case {
    const char* name;
    uint32_t block;  // whose page the damage hits
    std::function<void(LMDBStore&, const PageDescriptor&)> damage;
  };
  const auto rename = [](LMDBStore& store, const Tuple& from, const Tuple& to) {
    MutableBuffer buffer;
    const MemRange value = store.Get(from.GetRange(), &buffer, nullptr);
    const std::string bytes(value.Data(), value.Size());
    store.Delete(from.GetRange());
    store.Put(to.GetRange(), MemRange(bytes.data(), bytes.size()));
  };
  const auto sequence = [](LMDBStore& store, const PageDescriptor& page) {
    MutableBuffer buffer;
    return R::ReadRawUInt64(store.Get(R::PageSequenceKey(page.pageId).GetRange(), &buffer, nullptr));
  };
  const std::vector<Case> cases = {
      {"a clean page's record renamed beyond the cache", 0,
       [&](LMDBStore& store, const PageDescriptor& page) {
         rename(store, R::PageSequenceKey(page.pageId), R::PageSequenceKey(page.pageId + 1000));
       }},
      {"a clean page's record renamed to an unused page", 0,
       [&](LMDBStore& store, const PageDescriptor& page) {
         rename(store, R::PageSequenceKey(page.pageId), R::PageSequenceKey(page.pageId + 9));
       }},
      {"a clean page's sequence record renamed to an older, unused sequence", 1,
       [&](LMDBStore& store, const PageDescriptor& page) {
         const uint64_t used = sequence(store, page);
         rename(store, R::SequencePageKey(used), R::SequencePageKey(used - 1));
       }},
      {"a clean page's record holding another sequence", 1,
       [&](LMDBStore& store, const PageDescriptor& page) {
         const std::string bytes = R::RawUInt64(sequence(store, page) - 1);
         store.Put(R::PageSequenceKey(page.pageId).GetRange(), MemRange(bytes.data(), bytes.size()));
       }},
      {"a locked (dirty) page's record renamed beyond the cache", kDirtyBlock,
       [&](LMDBStore& store, const PageDescriptor& page) {
         rename(store, R::PageSequenceKey(page.pageId), R::PageSequenceKey(page.pageId + 1000));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    options_directory_ = dir.Path();
    const std::vector<PageDescriptor> pages = LayDown(dir.Path());
    Damage([&](LMDBStore& store) { c.damage(store, pages[c.block]); });

    Make(DiskCache(kPages, dir.Path()));
    LogCapture log("DataCache");
    ASSERT_TRUE(Open()) << log.Joined();
    ASSERT_EQ(log.Count("Attempting to recover"), 1) << log.Joined();
    EXPECT_EQ(log.Count("Failed to recover"), 0) << log.Joined();
    EXPECT_EQ(Served(c.block), "");
    EXPECT_EQ(PagesInUse(), kBlocks - 1) << log.Joined();
    for (uint32_t block = 0; block < kBlocks; ++block) {
      if (block == c.block) {
        continue;
      }
      EXPECT_EQ(Served(block), Data(block)) << block;
      // Each use reads the page's record; the transaction is rolled back
      // so that the next page meets the index as the recovery left it.
      InCache([&](Cache& cache) {
        const PageDescriptors held =
            cache.GetMapper().GetPages(BlockStore::ExtendedObjectId(kFile), {block, block + 1});
        ASSERT_EQ(held.size(), 1u) << block;
        BlockStore::TransactionScope scope(cache.GetTransaction());
        BlockStore::CacheAllocatorBase& allocator = cache.GetAllocator();
        allocator.Touch(held);
        const bool wasLocked = allocator.Lock(held) == 0;
        EXPECT_EQ(wasLocked, block == kDirtyBlock) << block;
        allocator.Unlock(held);
        EXPECT_EQ(allocator.Delete(held), 0u) << block;
      });
    }
    ExpectTheCacheWorksOn(c.block);
    Destroy();
  }
}

// Damage of the file itself, where LMDB would read outside its map or take
// a page for what it is not: the index is reset, with a warning, before
// LMDB maps the file, and the cache starts empty and works on.
TEST_F(CacheIndexDamageTest, AnIndexFileLmdbCannotTrustIsResetAndTheCacheWorksOn) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases = {
      {"meta pages zeroed",
       [](std::string bytes) {
         return bytes.replace(0, 2 * test_support::kLmdbPage, 2 * test_support::kLmdbPage, '\0');
       }},
      {"cut to its first page", [](std::string bytes) { return bytes.substr(0, test_support::kLmdbPage); }},
      {"emptied", [](std::string) { return std::string(); }},
      {"the pages after the meta pages overwritten",
       [](std::string bytes) {
         const size_t used = (bytes.find_last_not_of('\0') / test_support::kLmdbPage + 1) * test_support::kLmdbPage;
         return bytes.replace(2 * test_support::kLmdbPage, used - 2 * test_support::kLmdbPage,
                              used - 2 * test_support::kLmdbPage, '\xa5');
       }},
      {"page heads flipped (seed h2)",
       [](std::string bytes) {
         return test_support::FlipBytes(std::move(bytes), test_support::FlipTrial::Parse("h2"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    options_directory_ = dir.Path();
    LayDown(dir.Path());
    const boost::filesystem::path dataFile = IndexPath() / "data.mdb";
    test_support::WriteFile(dataFile, c.damage(test_support::ReadFile(dataFile)));

    LogCapture log("DataCache");
    Make(DiskCache(kPages, dir.Path()));
    ASSERT_TRUE(Open()) << log.Joined();
    EXPECT_EQ(log.Count("is damaged and is reset"), 1) << log.Joined();
    for (uint32_t block = 0; block < kBlocks; ++block) {
      EXPECT_EQ(Served(block), "") << block;
    }
    EXPECT_EQ(PagesInUse(), 0u);
    ExpectTheCacheWorksOn(1);
    Destroy();
  }
}

// The reset writes a new index where the damaged one was: on a read-only
// disk and on a full one the start fails with the reason and the damage,
// the data file is left as it was (and the damaged index on the read-only
// disk), and once the disk takes writes again the reset goes through.
TEST_F(CacheIndexDamageTest, AResetThatCannotWriteFailsClearlyAndLosesNothing) {
  struct Case {
    const char* name;
    bool readOnly;
    const char* reason;
  };
  for (const Case& c : {Case{"read-only disk", true, "Failed to clean up the LMDBStore root folder"},
                        Case{"full disk", false, "No space left on device"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallTmpfs disk(dir.Path(), "size=6m");
    if (!disk.Mounted()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    }
    options_directory_ = dir.Path();
    LayDown(dir.Path());
    const boost::filesystem::path dataFile = IndexPath() / "data.mdb";
    // Cut short: the fresh index needs more room than the damaged one frees.
    test_support::WriteFile(dataFile, test_support::ReadFile(dataFile).substr(0, test_support::kLmdbPage));
    const std::string index = test_support::ReadFile(dataFile);
    const std::string data = test_support::ReadFile(DataFilePath());
    if (c.readOnly) {
      ASSERT_TRUE(disk.MakeReadOnly());
    } else {
      disk.Fill();
    }

    LogCapture log("DataCache");
    std::string failure;
    try {
      Make(DiskCache(kPages, dir.Path()));
    } catch (const std::exception& e) {
      failure = GetExceptionMessage(e);
    }
    EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    EXPECT_EQ(log.Count("The damaged page index could not be reset: "), 1) << log.Joined();
    EXPECT_EQ(log.Count("is damaged and is reset"), 1) << log.Joined();
    EXPECT_EQ(test_support::ReadFile(DataFilePath()), data);
    if (c.readOnly) {
      EXPECT_EQ(test_support::ReadFile(dataFile), index);
    }
    Destroy();

    if (c.readOnly) {
      ASSERT_EQ(::mount("tmpfs", dir.Path().c_str(), "tmpfs", MS_REMOUNT, nullptr), 0) << std::strerror(errno);
    } else {
      boost::filesystem::remove(disk.File("filler"));
    }
    Make(DiskCache(kPages, dir.Path()));
    ASSERT_TRUE(Open());
    ExpectTheCacheWorksOn(0);
    Destroy();
    options_directory_.clear();
  }
}

}  // namespace
