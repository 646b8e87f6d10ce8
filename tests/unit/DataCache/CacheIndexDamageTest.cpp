// A page index damaged while the cache was stopped, in its real LMDB file:
// a record that is no record of its family drops its page and nothing else;
// damage that leaves the index untrustworthy as a whole (a record it depends
// on, a file LMDB cannot be trusted to read) keeps the files as they are and
// fails the open while they may hold writes not yet uploaded, until they are
// mended or explicitly reset; an index file gone or empty is reset, and the
// cache works on; a reset that cannot write its files fails clearly and
// keeps them.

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
  // With `dirty` false, block 2 is clean too.
  std::vector<PageDescriptor> LayDown(const boost::filesystem::path& directory = {}, bool dirty = true) {
    Make(DiskCache(kPages, directory));
    EXPECT_TRUE(Open());
    std::vector<PageDescriptor> pages;
    InCache([&](Cache& cache) {
      for (uint32_t block = 0; block < kBlocks; ++block) {
        pages.push_back(PutPage(cache, kFile, block, Data(block), dirty && block == kDirtyBlock));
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
// a page for what it is not: the index names dirty pages no one can read,
// so it is kept as it is, before LMDB maps it, and the open fails, the
// data file untouched. Once the file is mended the dirty page is served;
// an explicit reset instead starts the cache empty, and it works on.
TEST_F(CacheIndexDamageTest, AnIndexFileLmdbCannotTrustIsKeptAndTheOpenFails) {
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
  for (const bool mend : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mend ? ", mended" : ", reset"));
      TempDir dir;
      options_directory_ = dir.Path();
      LayDown(dir.Path());
      const boost::filesystem::path dataFile = IndexPath() / "data.mdb";
      const std::string sound = test_support::ReadFile(dataFile);
      const std::string damaged = c.damage(sound);
      test_support::WriteFile(dataFile, damaged);
      const std::string data = test_support::ReadFile(DataFilePath());

      {
        LogCapture log("DataCache");
        Make(DiskCache(kPages, dir.Path()));
        EXPECT_FALSE(Open()) << log.Joined();
        EXPECT_EQ(log.Count("is damaged and cannot be read: it is kept as it is"), 1) << log.Joined();
        EXPECT_EQ(log.Count("is reset"), 0) << log.Joined();
        Destroy();
      }
      EXPECT_EQ(test_support::ReadFile(dataFile), damaged);
      EXPECT_EQ(test_support::ReadFile(DataFilePath()), data);

      Make(DiskCache(kPages, dir.Path()));
      if (mend) {
        Destroy();
        test_support::WriteFile(dataFile, sound);
        Make(DiskCache(kPages, dir.Path()));
        ASSERT_TRUE(Open());
        EXPECT_EQ(Served(kDirtyBlock), Data(kDirtyBlock));
        InCache([&](Cache& cache) { EXPECT_EQ(cache.GetMapper().ListDirtyPages().size(), 1u); });
      } else {
        ASSERT_TRUE(Open(true));
        for (uint32_t block = 0; block < kBlocks; ++block) {
          EXPECT_EQ(Served(block), "") << block;
        }
        EXPECT_EQ(PagesInUse(), 0u);
        ExpectTheCacheWorksOn(1);
      }
      Destroy();
    }
  }
}

// An index file gone or empty names no page any more: it is reset, with a
// warning, and the cache starts empty and works on.
TEST_F(CacheIndexDamageTest, AnIndexFileGoneOrEmptyIsResetAndTheCacheWorksOn) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "emptied");
    TempDir dir;
    options_directory_ = dir.Path();
    LayDown(dir.Path());
    const boost::filesystem::path dataFile = IndexPath() / "data.mdb";
    if (gone) {
      boost::filesystem::remove(dataFile);
    } else {
      test_support::WriteFile(dataFile, "");
    }

    LogCapture log("DataCache");
    Make(DiskCache(kPages, dir.Path()));
    ASSERT_TRUE(Open()) << log.Joined();
    EXPECT_EQ(log.Count("is gone or empty and is reset"), 1) << log.Joined();
    for (uint32_t block = 0; block < kBlocks; ++block) {
      EXPECT_EQ(Served(block), "") << block;
    }
    EXPECT_EQ(PagesInUse(), 0u);
    ExpectTheCacheWorksOn(1);
    Destroy();
  }
}

// A record the whole index depends on (its marker, the allocator's version,
// the cache id) damaged: with a dirty page, whose write the object store
// lacks, the files are kept as they are, the damaged record too, and the
// open fails, naming the page; once the record is mended the page is
// served. Without one, the index is reset and the cache works on.
TEST_F(CacheIndexDamageTest, ALostRecordTheIndexDependsOnKeepsADirtyPage) {
  struct Case {
    const char* name;
    Tuple key;
  };
  const std::string junk("\x07\xff\x01", 3);
  const std::vector<Case> cases = {
      {"marker", R::MapperStatKey(0)},
      {"allocator version", R::AllocatorVersionKey()},
      {"cache id", R::CacheIdKey()},
  };
  for (const bool dirty : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dirty ? ", a dirty page" : ", clean pages only"));
      TempDir dir;
      options_directory_ = dir.Path();
      const std::vector<PageDescriptor> pages = LayDown(dir.Path(), dirty);
      std::string sound;
      Damage([&](LMDBStore& store) {
        MutableBuffer buffer;
        const MemRange value = store.Get(c.key.GetRange(), &buffer, nullptr);
        sound.assign(value.Data(), value.Size());
      });
      PutRecord(Bytes(c.key), junk);

      Make(DiskCache(kPages, dir.Path()));
      LogCapture log("DataCache");
      if (!dirty) {
        ASSERT_TRUE(Open()) << log.Joined();
        EXPECT_EQ(log.Count("and is reset: every block comes again from the object store. It held no dirty page."),
                  1)
            << log.Joined();
        ExpectTheCacheWorksOn(1);
        Destroy();
        continue;
      }
      EXPECT_FALSE(Open()) << log.Joined();
      const std::string named = "page " + std::to_string(pages[kDirtyBlock].pageId) + " (object " +
                                kFile.ToString() + ", block " + std::to_string(kDirtyBlock) + ")";
      EXPECT_EQ(log.Count("holds writes not yet uploaded: " + named + ". Its files are kept as they are"), 1)
          << log.Joined();
      EXPECT_EQ(log.Count("is reset"), 0) << log.Joined();
      Destroy();
      // The damaged record is where it was: nothing was written.
      Damage([&](LMDBStore& store) {
        MutableBuffer buffer;
        const MemRange value = store.Get(c.key.GetRange(), &buffer, nullptr);
        EXPECT_EQ(std::string(value.Data(), value.Size()), junk);
        store.Put(c.key.GetRange(), MemRange(sound.data(), sound.size()));
      });

      Make(DiskCache(kPages, dir.Path()));
      ASSERT_TRUE(Open());
      EXPECT_EQ(Served(kDirtyBlock), Data(kDirtyBlock));
      InCache([&](Cache& cache) { EXPECT_EQ(cache.GetMapper().ListDirtyPages().size(), 1u); });
      Destroy();
    }
  }
}

// The configured id names another cache than the files' (or the files lost
// their id) while they hold a dirty page: the open neither resets them nor
// takes them; with the files' own id it opens them and serves the page.
TEST_F(CacheIndexDamageTest, FilesOfAnotherCacheHoldingADirtyPageAreKeptUnused) {
  struct Case {
    const char* name;
    bool loseId;
  };
  for (const Case& c : {Case{"another cache's id", false}, Case{"the id record lost", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    options_directory_ = dir.Path();
    LayDown(dir.Path());
    const std::string own = configuredId;
    ASSERT_FALSE(own.empty());
    std::string sound;
    if (c.loseId) {
      Damage([&](LMDBStore& store) {
        MutableBuffer buffer;
        const MemRange value = store.Get(R::CacheIdKey().GetRange(), &buffer, nullptr);
        sound.assign(value.Data(), value.Size());
        store.Delete(R::CacheIdKey().GetRange());
      });
    } else {
      configuredId = "another-id";
    }

    Make(DiskCache(kPages, dir.Path()));
    {
      LogCapture log("DataCache");
      EXPECT_FALSE(Open()) << log.Joined();
      EXPECT_EQ(log.Count(3, "writes not yet uploaded"), 1) << log.Joined();
      EXPECT_EQ(log.Count("kept as they are"), 1) << log.Joined();
      EXPECT_EQ(log.Count("is reset"), 0) << log.Joined();
      EXPECT_EQ(log.Count("due to inconsistancy"), 0) << log.Joined();
    }
    Destroy();

    if (c.loseId) {
      Damage([&](LMDBStore& store) { store.Put(R::CacheIdKey().GetRange(), MemRange(sound.data(), sound.size())); });
    }
    configuredId = own;
    Make(DiskCache(kPages, dir.Path()));
    ASSERT_TRUE(Open());
    EXPECT_EQ(Served(kDirtyBlock), Data(kDirtyBlock));
    InCache([&](Cache& cache) { EXPECT_EQ(cache.GetMapper().ListDirtyPages().size(), 1u); });
    Destroy();
  }
}

// Damage confined to the fixed heads of LMDB's two meta pages (their page
// headers and magics), every other byte intact: the heads are written anew
// and nothing is lost, the dirty page above all, whose write the object
// store has not seen.
TEST_F(CacheIndexDamageTest, DamagedHeadsOfTheMetaPagesCostNoPage) {
  TempDir dir;
  options_directory_ = dir.Path();
  LayDown(dir.Path());
  const boost::filesystem::path dataFile = IndexPath() / "data.mdb";
  std::string bytes = test_support::ReadFile(dataFile);
  for (size_t page : {size_t{0}, size_t{test_support::kLmdbPage}}) {
    bytes.replace(page, 12, 12, '\xa5');
    bytes.replace(page + 16, 4, 4, '\xa5');
  }
  test_support::WriteFile(dataFile, bytes);

  LogCapture log("DataCache");
  Make(DiskCache(kPages, dir.Path()));
  ASSERT_TRUE(Open()) << log.Joined();
  EXPECT_EQ(log.Count("is damaged: it is written anew."), 2) << log.Joined();
  EXPECT_EQ(log.Count("is reset"), 0) << log.Joined();
  for (uint32_t block = 0; block < kBlocks; ++block) {
    EXPECT_EQ(Served(block), Data(block)) << block;
  }
  InCache([&](Cache& cache) { EXPECT_EQ(cache.GetMapper().ListDirtyPages().size(), 1u); });
  // A second stop and start finds nothing to mend.
  Close();
  Destroy();
  Make(DiskCache(kPages, dir.Path()));
  LogCapture again("DataCache");
  ASSERT_TRUE(Open());
  EXPECT_EQ(again.Count("damaged"), 0) << again.Joined();
  EXPECT_EQ(Served(kDirtyBlock), Data(kDirtyBlock));
  Destroy();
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
    // Emptied, so that it is reset on its own; the fresh index needs more
    // room than the empty one frees.
    test_support::WriteFile(dataFile, "");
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
    EXPECT_EQ(log.Count("is gone or empty and is reset"), 1) << log.Joined();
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
