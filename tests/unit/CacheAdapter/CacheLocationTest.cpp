/*
 * Starts a cache adapter over a file store and checks where its files end up when the `Location`
 * setting names another directory. A location is either configured before the cache starts or
 * applied to a running cache, which takes it up at a disable followed by an enable. Each outcome
 * is read from three places that must agree: the directories on disk, the `LocationEffective`
 * setting, and the adapter's extra settings, which carry the error of a refused move. A put and a
 * get through the adapter then show that the cache left in use still serves its blocks.
 */
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "FileTestSupport.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "unit/CacheAdapter/AdapterFixture.h"
#include "MissingPrerequisite.h"

namespace adapter_test {
namespace {

using BlockStore::CacheControl;

const FileId kFile(13, 1);
// The root of a tmpfs, the directories "k", "1", "cache" and "meta" and the
// page index's "data.mdb" and "lock.mdb".
constexpr int kNewCacheInodes = 7;

// Keeps a written page dirty by means of a long upload delay, so a test decides itself when the
// page is written back: it raises the put limit, enables backend writes and flushes.
class CacheLocationTest : public AdapterFixture {
 protected:
  CacheLocationTest() {
    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    Configure("UploadDelay", 3600000u);
  }

  // A location meant for the first enable must be configured before this call, since the adapter
  // is made and started here. Later changes go through `ApplySettings` instead.
  void StartCache() {
    MakeAdapter();
    StartWithFileStore();
    CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
    EnsureFile(kFile);
  }

  std::string Effective() { return ValueOf("DataCache", "LocationEffective", config_test::Scope::LocalOnly); }
  // The cache sits in the subdirectories k/1/cache below the configured location, so a move is
  // judged by this path and not by the location itself, which exists from the start.
  boost::filesystem::path ExternalCache() const { return external_.Path() / "k" / "1" / "cache"; }

  // Holds an entry for a setting that could not be put into effect; an empty list therefore means
  // that the move went through.
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> Statuses() {
    return CallExternal(0, adapter_, &Config::Configurable::GetExtraSettings);
  }

  TempDir external_;
};

TEST_F(CacheLocationTest, ANewLocationMovesTheCacheAtItsEnableAndRemovesTheOldDirectory) {
  Configure("Location", external_.Path().string());
  StartCache();
  EXPECT_TRUE(boost::filesystem::exists(ExternalCache() / "store"));
  EXPECT_TRUE(boost::filesystem::exists(ExternalCache() / "meta" / "data.mdb"));
  EXPECT_FALSE(boost::filesystem::exists(CacheDirectory()));
  EXPECT_EQ(Effective(), external_.Path().string());
  EXPECT_TRUE(Statuses().empty());
  // The moved cache works.
  BlockStore::PutRequest put = MakePut(kFile, {"zero"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  const std::vector<BlockStore::Block> blocks = GetThrough(adapter_, kFile, 1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(TextOf(blocks[0]), "zero");
}

TEST_F(CacheLocationTest, DirtyDataKeepsTheCacheWhereItIsUntilAnEnableFindsNone) {
  StartCache();
  BlockStore::PutRequest put = MakePut(kFile, {"zero"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  // The running cache is given the new location here, but the move is attempted at the enable
  // below, which finds the page still dirty.
  CallExternal(0, adapter_, &Config::Configurable::ApplySettings,
               Config::SettingList{Config::Setting("DataCache.Location", external_.Path().string())});
  // `NoFlush` matters: a flush would try to write the page back and could remove the very reason
  // for the refusal.
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::NoFlush);
  CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);

  const auto statuses = Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].first, "DataCache.Location");
  EXPECT_TRUE(statuses[0].second.failed);
  EXPECT_EQ(statuses[0].second.errorMessage, "Cannot change cache location with dirty data.");
  EXPECT_EQ(statuses[0].second.errorCode, "Cache.Location.DirtyData");
  EXPECT_TRUE(boost::filesystem::exists(CacheDirectory() / "store"));
  EXPECT_FALSE(boost::filesystem::exists(ExternalCache()));
  // The refused move must not cost the dirty page, whose block is still served from the old
  // directory.
  ASSERT_EQ(GetThrough(adapter_, kFile, 1).size(), 1u);

  // Written back, the next enable moves it.
  CallExternal(0, adapter_, &CacheControl::SetBackendPutLimit, 16u);
  CallExternal(0, adapter_, &CacheControl::EnableBackendWrites);
  // With uploads now allowed, this flush cleans the page. The location is not applied again: the
  // refused setting is still pending, and the enable that follows carries it out.
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::Flush);
  CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  EXPECT_TRUE(boost::filesystem::exists(ExternalCache() / "store"));
  EXPECT_FALSE(boost::filesystem::exists(CacheDirectory()));
  EXPECT_EQ(Effective(), external_.Path().string());
  EXPECT_TRUE(Statuses().empty());
}

TEST_F(CacheLocationTest, AMissingNewLocationIsReportedAndTheCacheStays) {
  // A child of an existing directory that is never created, so the parent's presence alone must
  // not satisfy the check for the location.
  const std::string missing = (external_.Path() / "unplugged").string();
  Configure("Location", missing);
  StartCache();
  const auto statuses = Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].second.errorCode, "Cache.Location.NotFound");
  EXPECT_EQ(statuses[0].second.errorMessage, "The user specified cache location " + missing +
                                                 " does not exist. Specify an existing location and try again.");
  EXPECT_TRUE(boost::filesystem::exists(CacheDirectory() / "store"));
  EXPECT_EQ(Effective(), "<none>");
}

TEST_F(CacheLocationTest, ANewLocationWithoutRoomForTheCacheLeavesItWorkingWhereItWas) {
  // Writable, but too small for the page index's first map.
  SmallTmpfs disk("size=1m");
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "needs the right to mount a tmpfs";
  }
  Configure("Location", disk.File(""));
  StartCache();
  // Tells a cache that fell back to its old directory from one that failed to open at the new
  // location and stayed disabled.
  EXPECT_TRUE(CallExternal(0, adapter_, &CacheControl::GetCacheInfo).enabled);
  EXPECT_TRUE(boost::filesystem::exists(CacheDirectory() / "store"));
  EXPECT_EQ(Effective(), "<none>");
  BlockStore::PutRequest put = MakePut(kFile, {"zero"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  const std::vector<BlockStore::Block> blocks = GetThrough(adapter_, kFile, 1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(TextOf(blocks[0]), "zero");
}

TEST_F(CacheLocationTest, ANewLocationThatHoldsThePageIndexButNotTheDataFileLeavesTheCacheWhereItWas) {
  // Inodes for the new cache's directories and its page index's two files,
  // none for its data file.
  SmallTmpfs disk("size=64m,nr_inodes=" + std::to_string(kNewCacheInodes));
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "needs the right to mount a tmpfs";
  }
  StartCache();
  BlockStore::PutRequest put = MakePut(kFile, {"zero"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  // Written back: dirty data would keep the cache from moving at all.
  CallExternal(0, adapter_, &CacheControl::SetBackendPutLimit, 16u);
  CallExternal(0, adapter_, &CacheControl::EnableBackendWrites);
  CallExternal(0, adapter_, &CacheControl::FlushCache);
  // Kept for comparison after the failed move: an unchanged id shows that the old cache was
  // reopened and not replaced by a new one.
  const std::string id = ValueOf("DataCache", "Id", config_test::Scope::LocalOnly);

  // Captured from here on, so that the single relocation counted below belongs to this enable and
  // not to the start of the cache.
  LogCapture log("DataCache");
  CallExternal(0, adapter_, &Config::Configurable::ApplySettings,
               Config::SettingList{Config::Setting("DataCache.Location", disk.File(""))});
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::NoFlush);
  CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  // Proves that the move was really attempted; a cache that ignored the setting would also be
  // found in its old directory.
  EXPECT_EQ(log.Count("Performing cache relocation"), 1) << log.Joined();

  EXPECT_TRUE(CallExternal(0, adapter_, &CacheControl::GetCacheInfo).enabled);
  EXPECT_TRUE(boost::filesystem::exists(CacheDirectory() / "store"));
  EXPECT_TRUE(boost::filesystem::exists(CacheDirectory() / "meta" / "data.mdb"));
  // The check covers the cache directory itself, not its parents "k" and "1", which may remain on
  // the disk.
  EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::path(disk.File("k")) / "1" / "cache"))
      << "what the failed cache made there is gone";
  EXPECT_EQ(Effective(), "<none>");
  EXPECT_EQ(ValueOf("DataCache", "Id", config_test::Scope::LocalOnly), id);
  const auto statuses = Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].first, "DataCache.Location");
  EXPECT_TRUE(statuses[0].second.failed);
  EXPECT_EQ(statuses[0].second.errorCode, "Cache.Location.OpenFailed");
  // Searching backwards from position 0 can match at index 0 alone, so this tests for a prefix.
  // The rest of the message, the cause, is printed on failure but not compared.
  EXPECT_EQ(statuses[0].second.errorMessage.rfind("Unable to move the cache to the new location: ", 0), 0u)
      << statuses[0].second.errorMessage;
  // The old cache serves, with what it held.
  const std::vector<BlockStore::Block> blocks = GetThrough(adapter_, kFile, 1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(TextOf(blocks[0]), "zero");
  // Overwrites the same block, "zero" becoming "one", to show that the old cache takes writes as
  // well as reads after the failed move.
  BlockStore::PutRequest again = MakePut(kFile, {"one"}, 0, kBlockSize);
  PutThrough(adapter_, &again);
  EXPECT_EQ(TextOf(GetThrough(adapter_, kFile, 1).at(0)), "one");

  // The next enable tries again, and the cache is still where it was.
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::Flush);
  // The disk still has its 7 inodes, so the data file cannot be made this time either. The flush
  // before it wrote "one" back, which rules out dirty data as the reason for staying.
  CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  EXPECT_TRUE(CallExternal(0, adapter_, &CacheControl::GetCacheInfo).enabled);
  EXPECT_EQ(Effective(), "<none>");
  EXPECT_EQ(TextOf(GetThrough(adapter_, kFile, 1).at(0)), "one");
}

TEST_F(CacheLocationTest, TheLocationResetPolicyDropsTheLocationSettingsInsteadOfFailing) {
  const std::string missing = (external_.Path() / "unplugged").string();
  Configure("Location", external_.Path().string());
  // Claims that the cache already lives in a directory that does not exist, while the requested
  // `Location` does exist.
  Configure("LocationEffective", missing);
  // The policy is handed over when the adapter is made, so it governs the very first start. Both
  // settings are then dropped, including the usable `Location`.
  MakeAdapter(BlockStore::CacheResetPolicy::ResetLocation);
  StartWithFileStore();
  EXPECT_EQ(ValueOf("DataCache", "Location", config_test::Scope::LocalOnly), "<none>");
  EXPECT_EQ(Effective(), "<none>");
}

}  // namespace
}  // namespace adapter_test
