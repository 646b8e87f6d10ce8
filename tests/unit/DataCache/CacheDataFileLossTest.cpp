// A data file lost or cut short while its page index stays: the open that
// follows must not take the index's pages as held. The pages the file lacks
// are dropped, the dirty ones among them are named as lost, and none of them
// reaches the log store, while the pages the file still holds upload intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "BlockStore/CacheStore/CacheStore.h"
#include "LogCapture.h"
#include "WriteBackFixture.h"

namespace {

using writeback_test::WriteBackFixture;

const FileId kFile(700, 3);
const FileId kOther(701, 3);

struct Written {
  FileId file;
  uint32_t block = 0;
  std::string data;
  uint64_t pageId = 0;
};

struct Damage {
  const char* name;
  // The bytes the data file is cut to, from its data offset and the page
  // that is the first one lost (every one when 0); a negative size removes
  // the file.
  int64_t (*size)(uint64_t dataOffset, uint64_t firstLost);
  bool keepsLowPages;
};

const Damage kDamages[] = {
    {"removed", [](uint64_t, uint64_t) -> int64_t { return -1; }, false},
    {"replaced by an empty file", [](uint64_t, uint64_t) -> int64_t { return 0; }, false},
    {"cut inside its header", [](uint64_t, uint64_t) -> int64_t { return 10; }, false},
    {"cut short of its last pages",
     [](uint64_t dataOffset, uint64_t firstLost) -> int64_t {
       return static_cast<int64_t>(dataOffset + firstLost * datacache_test::kPageSize);
     },
     true},
};

class CacheDataFileLossTest : public WriteBackFixture, public ::testing::WithParamInterface<Damage> {};

TEST_P(CacheDataFileLossTest, PagesTheDataFileLacksAreDroppedNamedAsLostAndNeverUploaded) {
  const Damage& damage = GetParam();
  Start({}, /*uploadDelayMs=*/3'600'000);
  std::vector<Written> written = {{kFile, 0, "a0"}, {kFile, 1, "a1"}, {kOther, 0, "b0"}};
  for (Written& page : written) {
    Write(page.file, page.block, page.data, 4);
    page.pageId = PageOf(page.file, page.block).pageId;
  }
  std::vector<uint64_t> pageIds;
  for (const Written& page : written) {
    ASSERT_TRUE(IsDirty(page.file, page.block));
    pageIds.push_back(page.pageId);
  }
  std::sort(pageIds.begin(), pageIds.end());
  // The upper half of the pages is lost to a cut; every page to the others.
  const uint64_t firstLost = damage.keepsLowPages ? pageIds[pageIds.size() / 2] : 0;
  const uint64_t dataOffset =
      BlockStore::CacheStore(BlockStore::CacheStoreParams{BlockStore::kCurrentCacheVersion, DataFile().string(),
                                                          datacache_test::kPageSize})
          .GetDataOffset();
  LogCapture log("DataCache");
  ASSERT_NO_FATAL_FAILURE(Restart([&] {
    const int64_t size = damage.size(dataOffset, firstLost);
    if (size < 0) {
      ASSERT_TRUE(boost::filesystem::remove(DataFile()));
    } else if (size == 0) {
      ASSERT_TRUE(boost::filesystem::remove(DataFile()));
      std::ofstream(DataFile().string(), std::ios::binary).flush();
    } else {
      boost::filesystem::resize_file(DataFile(), static_cast<uintmax_t>(size));
    }
  }));
  ASSERT_NE(updater_, nullptr);
  EXPECT_EQ(log.Count("Attempting to recover"), 1) << log.Joined();
  const std::vector<std::string> warnings = log.Matching("Dirty pages not yet uploaded, lost with it: ");
  ASSERT_EQ(warnings.size(), 1u) << log.Joined();
  std::map<uint32_t, std::string> kept[2];
  for (const Written& page : written) {
    const std::string named = "page " + std::to_string(page.pageId) + " (object " + page.file.ToString() +
                              ", block " + std::to_string(page.block) + ")";
    const bool lost = page.pageId >= firstLost;
    EXPECT_EQ(warnings[0].find(named) != std::string::npos, lost) << named << " in " << warnings[0];
    EXPECT_EQ(IsDirty(page.file, page.block), !lost) << named;
    if (!lost) {
      kept[page.file == kFile ? 0 : 1][page.block] = page.data;
    }
  }
  if (damage.keepsLowPages) {
    EXPECT_FALSE(kept[0].empty() && kept[1].empty());
  }

  // A block written after the open goes as any other.
  Write(kOther, 9, "b9", 4);
  kept[1][9] = "b9";
  RunInActor([this] { cache_->FlushAll(); });
  EXPECT_EQ(DirtyBytes(), 0);
  // Exactly the pages the file still held, with their bytes: nothing of a
  // lost page, not even zeros, reached the log store.
  EXPECT_EQ(backend_->Read(kFile, 10), kept[0]);
  EXPECT_EQ(backend_->Read(kOther, 10), kept[1]);

  // The next open finds the files consistent.
  LogCapture reopened("DataCache");
  ASSERT_NO_FATAL_FAILURE(Restart([] {}));
  EXPECT_EQ(reopened.Count("Attempting to recover"), 0) << reopened.Joined();
}

std::string DamageName(const ::testing::TestParamInfo<Damage>& info) {
  std::string name;
  for (const char* at = info.param.name; *at != '\0'; ++at) {
    if (*at != ' ') {
      name += *at;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Damages, CacheDataFileLossTest, ::testing::ValuesIn(kDamages), DamageName);

}  // namespace
