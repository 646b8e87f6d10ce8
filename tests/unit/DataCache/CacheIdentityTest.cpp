#include "BlockStore/DataCache/CacheIdentity.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/CacheStore/CacheIdStore.h"
#include "LogCapture.h"
#include "PageIndexFixture.h"

namespace {

using BlockStore::CacheIdOutcome;
using BlockStore::CacheIdStore;
using BlockStore::ResolveCacheId;
using datacache_test::PageIndex;

const FileId kFile(10, 1);

class CacheIdentityTest : public ::testing::Test {
 protected:
  // The id the open goes on with, "(reset)" or "(kept)".
  std::string Resolve(bool reset, std::string* configured) {
    switch (ResolveCacheId(reset, ids_, *index_.Store(), configured, logger_)) {
      case CacheIdOutcome::Open:
        return *configured;
      case CacheIdOutcome::Reset:
        return "(reset)";
      case CacheIdOutcome::Keep:
        return "(kept)";
    }
    return "(none)";
  }

  PageIndex index_;
  CacheIdStore ids_{index_.Store()};
  Logger logger_{"DataCache"};
  LogCapture log_{"DataCache"};
};

TEST_F(CacheIdentityTest, IdsAreRandomVersionFourUuids) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = BlockStore::GenerateCacheId();
  const std::string b = BlockStore::GenerateCacheId();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST_F(CacheIdentityTest, AFirstUseGetsANewIdInBothPlaces) {
  std::string configured;
  const std::string id = Resolve(false, &configured);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(configured, id);
  EXPECT_EQ(ids_.TryGetCacheId(), id);
  EXPECT_EQ(log_.Count("Updating cache id due to first use."), 1) << log_.Joined();
  EXPECT_EQ(log_.Count("Generated new cache id:" + id), 1) << log_.Joined();
  // The next open finds both equal.
  EXPECT_EQ(Resolve(false, &configured), id);
}

TEST_F(CacheIdentityTest, AResetGetsANewId) {
  ids_.SetCacheId("old-id");
  std::string configured = "old-id";
  const std::string id = Resolve(true, &configured);
  EXPECT_NE(id, "old-id");
  EXPECT_EQ(ids_.TryGetCacheId(), id);
  EXPECT_EQ(log_.Count("Updating cache id due to reset."), 1) << log_.Joined();
}

TEST_F(CacheIdentityTest, ACleanCacheOfAnotherIdIsStartedOver) {
  ids_.SetCacheId("stored-id");
  index_.Dirty(kFile, 0, 1, 10);
  index_.Clean(index_.Mapper().GetLatestDirtyPage(kFile));
  std::string configured = "configured-id";
  EXPECT_EQ(Resolve(false, &configured), "(reset)");
  EXPECT_EQ(log_.Count("Updating cache id due to inconsistancy. ConfiguredId: configured-id actualId: stored-id"), 1)
      << log_.Joined();
}

// Dirty pages of a cache other than the configured one, or of a cache the
// index no longer names, are neither started over (acknowledged writes the
// object store lacks) nor used (another cache's writes uploaded under this
// one): the open keeps them and changes no id.
TEST_F(CacheIdentityTest, DataNotYetUploadedOfAnotherOrAnUnknownCacheIsKeptUnused) {
  struct Case {
    const char* name;
    const char* stored;
  };
  for (const Case& c : {Case{"another cache's id", "stored-id"}, Case{"the id record lost", ""}}) {
    SCOPED_TRACE(c.name);
    PageIndex index;
    CacheIdStore ids(index.Store());
    if (*c.stored != '\0') {
      ids.SetCacheId(c.stored);
    }
    index.Dirty(kFile, 0, 1, 10);
    std::string configured = "configured-id";
    LogCapture log("DataCache");
    EXPECT_EQ(ResolveCacheId(false, ids, *index.Store(), &configured, logger_), CacheIdOutcome::Keep);
    EXPECT_EQ(configured, "configured-id");
    EXPECT_EQ(ids.TryGetCacheId(), c.stored);
    EXPECT_EQ(log.Count(3, "hold writes not yet uploaded: they are kept as they are"), 1) << log.Joined();
    EXPECT_TRUE(index.Mapper().IsDirty(1));
  }
}

// A configuration that never recorded an id has no other cache to tell:
// its files' id is taken, and their dirty pages are uploaded.
TEST_F(CacheIdentityTest, AConfigurationWithoutAnIdTakesTheIdOfFilesHoldingDataNotYetUploaded) {
  ids_.SetCacheId("stored-id");
  index_.Dirty(kFile, 0, 1, 10);
  std::string configured;
  EXPECT_EQ(Resolve(false, &configured), "stored-id");
  EXPECT_EQ(configured, "stored-id");
  EXPECT_EQ(log_.Count(4, "the configuration names none, and the cache holds data not yet uploaded"), 1)
      << log_.Joined();
  EXPECT_TRUE(index_.Mapper().IsDirty(1));
}

TEST(CacheIdStore, TheIdRecordAndTheMark) {
  PageIndex index;
  CacheIdStore ids(index.Store());
  EXPECT_EQ(ids.TryGetCacheId(), "");
  EXPECT_THROW(ids.GetCacheId(), std::out_of_range);
  EXPECT_EQ(ids.TryGetCacheIdMarked(), "");
  EXPECT_TRUE(ids.IsMarked());
  ids.ClearMark();
  EXPECT_FALSE(ids.IsMarked());
  ids.SetCacheId("abc");
  EXPECT_EQ(ids.GetCacheId(), "abc");
}

}  // namespace
