// A cache whose data file is damaged while the cache is disabled, with a
// dirty page written before and never uploaded (no upload window): damage
// the cache can mend (the file's header) costs no page, and the enabled
// cache uploads it once the window opens; damage it cannot mend leaves the
// cache disabled with its files kept, never reset, so that the page
// survives until the damage is mended. So do files that belong to another
// cache, or whose page index cannot be read or lost a record it depends on.
// (The page index's damage in detail is CacheIndexDamageTest's.)
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "BlockStore/CacheStore/CacheFileHeader.h"
#include "BlockStore/CacheStore/CacheRecords.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "LmdbFlipTrials.h"
#include "LogCapture.h"
#include "unit/CacheAdapter/AdapterFixture.h"

namespace adapter_test {
namespace {

using BlockStore::CacheControl;

const FileId kFile(13, 1);

class CacheRecycleTest : public AdapterFixture {
 public:
  CacheRecycleTest() {
    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    // The written page stays dirty: nothing is uploaded before the window
    // opens.
    Configure("UploadDelay", 3600000u);
  }

  boost::filesystem::path DataFile() const { return CacheDirectory() / "store"; }

  void Disable() { CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::NoFlush); }
  void Enable() { CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep); }

  bool Enabled() { return CallExternal(0, adapter_, &CacheControl::GetCacheInfo).enabled; }

  /// Opens the upload window and writes every dirty page back.
  void Upload() {
    CallExternal(0, adapter_, &CacheControl::SetBackendPutLimit, 16u);
    CallExternal(0, adapter_, &CacheControl::EnableBackendWrites);
    CallExternal(0, adapter_, &CacheControl::FlushCache);
  }

  /// The block as the object store holds it, read below the cache.
  std::string InBucket() {
    const std::vector<BlockStore::Block> blocks = GetThrough(log_, kFile, 1);
    return blocks.size() == 1 ? TextOf(blocks[0]) : "(" + std::to_string(blocks.size()) + " blocks)";
  }
};

void Overwrite(const boost::filesystem::path& path, std::streamoff at, const std::string& bytes) {
  std::fstream file(path.string(), std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(at);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string U32(uint32_t value) {
  std::string bytes(sizeof(value), '\0');
  std::memcpy(bytes.data(), &value, sizeof(value));
  return bytes;
}

TEST_F(CacheRecycleTest, AMendableDamagedHeaderCostsNoDirtyPage) {
  struct Damage {
    const char* name;
    std::function<void(CacheRecycleTest&)> apply;
  };
  const std::vector<Damage> damages = {
      {"data file magic overwritten", [](CacheRecycleTest& t) { Overwrite(t.DataFile(), 0, "XX"); }},
      {"data file page size overwritten", [](CacheRecycleTest& t) { Overwrite(t.DataFile(), 8, U32(4096)); }},
  };
  MakeAdapter();
  StartWithFileStore();
  CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
  EnsureFile(kFile);
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string text = std::string("dirty before ") + damage.name;
    BlockStore::PutRequest put = MakePut(kFile, {text}, 0, kBlockSize);
    PutThrough(adapter_, &put);
    Disable();
    damage.apply(*this);

    LogCapture log("DataCache");
    Enable();
    EXPECT_TRUE(Enabled()) << log.Joined();
    EXPECT_EQ(log.Count("Cache could not be recovered! Trying to recycle..."), 0) << log.Joined();
    EXPECT_EQ(log.Matching("is reset").size(), 0u) << log.Joined();
    EXPECT_EQ(CallExternal(0, adapter_, &CacheControl::GetDirtyObjects), std::set<FileId>{kFile});
    const std::vector<BlockStore::Block> cached = GetThrough(adapter_, kFile, 1);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(TextOf(cached[0]), text);

    Upload();
    EXPECT_EQ(InBucket(), text);
    // The next write stays dirty again.
    CallExternal(0, adapter_, &CacheControl::DisableBackendWrites);
  }
}

TEST_F(CacheRecycleTest, FilesThatCannotBeOpenedWithADirtyPageAreKeptAndTheCacheStaysDisabled) {
  MakeAdapter();
  StartWithFileStore();
  CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
  EnsureFile(kFile);
  BlockStore::PutRequest put = MakePut(kFile, {"dirty"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  Disable();
  // A well-formed header of a newer format: no damage the cache mends.
  Overwrite(DataFile(), 4, U32(BlockStore::kCurrentCacheVersion + 1));

  {
    LogCapture log("DataCache");
    const int cleared = fileStoreCalls_->Count("ClearLocalMetadata");
    Enable();
    EXPECT_FALSE(Enabled());
    EXPECT_EQ(log.Count("Cache could not be recovered! Trying to recycle..."), 1) << log.Joined();
    EXPECT_EQ(log.Count("Cache could not be recovered, nor recycled!"), 1) << log.Joined();
    EXPECT_EQ(log.Matching("is reset").size(), 0u) << log.Joined();
    EXPECT_EQ(fileStoreCalls_->Count("ClearLocalMetadata"), cleared);
  }

  // The damage mended, the next enable finds the page and uploads it.
  Overwrite(DataFile(), 4, U32(BlockStore::kCurrentCacheVersion));
  Enable();
  ASSERT_TRUE(Enabled());
  EXPECT_EQ(CallExternal(0, adapter_, &CacheControl::GetDirtyObjects), std::set<FileId>{kFile});
  Upload();
  EXPECT_EQ(InBucket(), "dirty");
}

TEST_F(CacheRecycleTest, FilesThatCannotBeOpenedWithoutADirtyPageAreReset) {
  MakeAdapter();
  StartWithFileStore();
  CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
  EnsureFile(kFile);
  BlockStore::PutRequest put = MakePut(kFile, {"uploaded"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  Upload();
  ASSERT_EQ(InBucket(), "uploaded");
  Disable();
  Overwrite(DataFile(), 4, U32(BlockStore::kCurrentCacheVersion + 1));

  LogCapture log("DataCache");
  Enable();
  ASSERT_TRUE(Enabled()) << log.Joined();
  EXPECT_EQ(log.Matching("is reset: every block comes again from the object store. It held no dirty page.").size(),
            1u)
      << log.Joined();
  const std::vector<BlockStore::Block> blocks = GetThrough(adapter_, kFile, 1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(TextOf(blocks[0]), "uploaded");
}

/// A change made to the cache's page index through LMDB alone, no cache
/// actor running.
void ChangeIndex(const boost::filesystem::path& cache, const std::function<void(LMDBStore&)>& change) {
  LMDBStore store(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store.Open(cache / "meta", PersistentKeyStore::ResourcePolicy::Keep);
  change(store);
  store.Close();
}

void SetStoredId(const boost::filesystem::path& cache, const std::string& id) {
  ChangeIndex(cache, [&](LMDBStore& store) {
    Tuple value;
    value.Append(id);
    store.Put(BlockStore::CacheRecords::CacheIdKey().GetRange(), value.GetRange());
  });
}

/// One start of the process over the client directory `root`, its
/// configuration naming the cache id `id` (none when empty): the cache
/// actor started with the file store, and the file's node made.
class ClientRun : public CacheRecycleTest {
 public:
  ClientRun(const boost::filesystem::path& root, const FileId& file, const std::string& id = "") {
    clientRoot_ = root;
    if (!id.empty()) {
      Configure("Id", id);
    }
    MakeAdapter();
    StartWithFileStore();
    CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, file);
    EnsureFile(file);
  }
  void TestBody() override {}
  using CacheRecycleTest::adapter_;
  using CacheRecycleTest::fileStoreCalls_;
  using CacheRecycleTest::MakePut;
  using CacheRecycleTest::PutThrough;
};

// Files the cache must not reset on its own, since they hold a write not
// yet uploaded, and must not use as they are: the cache stays disabled with
// them kept, clears no local metadata, and once they are mended the next
// start finds the page and uploads it.
TEST(CacheKeptFilesTest, FilesThatMustNotBeResetNorUsedAreKeptUntilMendedAndThenUploaded) {
  namespace R = BlockStore::CacheRecords;
  struct Case {
    const char* name;
    std::function<void(const boost::filesystem::path& cache, const std::string& id)> damage;
    std::function<void(const boost::filesystem::path& cache, const std::string& id)> mend;
  };
  std::string sound;
  const std::vector<Case> cases = {
      {"another cache's files",
       [](const boost::filesystem::path& cache, const std::string&) {
         SetStoredId(cache, "00000000-0000-4000-8000-00000000000a");
       },
       [](const boost::filesystem::path& cache, const std::string& id) { SetStoredId(cache, id); }},
      {"page index unreadable",
       [&](const boost::filesystem::path& cache, const std::string&) {
         sound = test_support::ReadFile(cache / "meta" / "data.mdb");
         std::string bytes = sound;
         const size_t meta = 2 * test_support::kLmdbPage;
         const size_t used = (bytes.find_last_not_of('\0') / test_support::kLmdbPage + 1) * test_support::kLmdbPage;
         test_support::WriteFile(cache / "meta" / "data.mdb", bytes.replace(meta, used - meta, used - meta, '\xa5'));
       },
       [&](const boost::filesystem::path& cache, const std::string&) {
         test_support::WriteFile(cache / "meta" / "data.mdb", sound);
       }},
      {"page index marker damaged",
       [](const boost::filesystem::path& cache, const std::string&) {
         ChangeIndex(cache, [](LMDBStore& store) {
           const std::string junk("\x07\xff\x01", 3);
           store.Put(R::MapperStatKey(0).GetRange(), MemRange(junk.data(), junk.size()));
         });
       },
       [](const boost::filesystem::path& cache, const std::string&) {
         ChangeIndex(cache, [](LMDBStore& store) { store.Put(R::MapperStatKey(0).GetRange(), MemRange()); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string text = std::string("dirty, then ") + c.name;
    std::string id;
    {
      ClientRun run(root.Path(), kFile);
      ASSERT_TRUE(run.Enabled());
      id = CallExternal(0, run.adapter_, &CacheControl::GetCacheInfo).cacheId;
      BlockStore::PutRequest put = ClientRun::MakePut(kFile, {text}, 0, kBlockSize);
      run.PutThrough(run.adapter_, &put);
    }
    const boost::filesystem::path cache = root.Path() / "k" / "1" / "cache";
    c.damage(cache, id);
    {
      LogCapture log("DataCache");
      ClientRun run(root.Path(), kFile, id);
      EXPECT_FALSE(run.Enabled());
      EXPECT_EQ(log.Count("Cache could not be recovered, nor recycled!"), 1) << log.Joined();
      EXPECT_EQ(log.Count("they are kept as they are, and the cache stays disabled."), 1) << log.Joined();
      EXPECT_EQ(log.Matching("is reset").size(), 0u) << log.Joined();
      EXPECT_EQ(run.fileStoreCalls_->Count("ClearLocalMetadata"), 0);
    }
    c.mend(cache, id);
    ClientRun run(root.Path(), kFile, id);
    ASSERT_TRUE(run.Enabled());
    EXPECT_EQ(CallExternal(0, run.adapter_, &CacheControl::GetDirtyObjects), std::set<FileId>{kFile});
    run.Upload();
    EXPECT_EQ(run.InBucket(), text);
  }
}

}  // namespace
}  // namespace adapter_test
