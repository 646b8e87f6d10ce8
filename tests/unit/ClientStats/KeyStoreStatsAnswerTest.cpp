// The answer of the key store's "stats" route for a record with both engine
// parts: every figure of each part, and nothing of what no reply shows.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Client/Stats/KeyStoreRest.h"
#include "KeyStore/Common/KeyStoreStats.h"
#include "StatsRestSupport.h"

namespace {

// Gives the engine figures values of their own, 11 to 16 in one part and 21 to 28 in the other, so
// a figure written under a wrong name or into the wrong part shows up as a mismatch.
TEST(KeyStoreStatsAnswerTest, EachEnginePartAnswersAllItsFigures) {
  KeyStoreStats stats;
  stats.commits = 3;
  // No expectation asks for this value by name; the count of top-level members below is what an
  // additional member would upset.
  stats.openSnapshots = 99;
  stats.lmdbStats = LmdbStats{};
  stats.lmdbStats->depth = 11;
  stats.lmdbStats->branchPages = 12;
  stats.lmdbStats->leafPages = 13;
  stats.lmdbStats->overflowPages = 14;
  stats.lmdbStats->entries = 15;
  stats.lmdbStats->mapSize = 16;
  stats.wiredTigerStats = WiredTigerStats{};
  WiredTigerStats& engine = *stats.wiredTigerStats;
  engine.depth = 21;
  engine.branchPages = 22;
  engine.leafPages = 23;
  engine.overflowPages = 24;
  engine.entries = 25;
  engine.fileSize = 26;
  engine.cacheSizeInUse = 27;
  engine.cacheSizeMax = 28;
  // Set on purpose although the expected figures leave it out: the comparison covers the whole
  // set, so a branchPageSize in the answer would fail it.
  engine.branchPageSize = 4096;
  std::ostringstream answer;
  WriteKeyStoreStats(stats, &answer);

  const auto object = stats_test::Parse(answer.str());
  // The two nested objects count as one member each among the ten.
  EXPECT_EQ(object->size(), 10u) << answer.str();
  EXPECT_EQ(object->getValue<uint64_t>("commits"), 3u);
  const auto lmdb = object->getObject("lmdbStats");
  // An ASSERT, because the next expectation dereferences the pointer.
  ASSERT_FALSE(lmdb.isNull());
  EXPECT_EQ(stats_test::FiguresOf(*lmdb), (stats_test::Figures{{"branchPages", 12},
                                                               {"depth", 11},
                                                               {"entries", 15},
                                                               {"leafPages", 13},
                                                               {"mapSize", 16},
                                                               {"overflowPages", 14}}));
  const auto wiredTiger = object->getObject("wiredTigerStats");
  ASSERT_FALSE(wiredTiger.isNull());
  EXPECT_EQ(stats_test::FiguresOf(*wiredTiger), (stats_test::Figures{{"branchPages", 22},
                                                                     {"cacheSizeInUse", 27},
                                                                     {"cacheSizeMax", 28},
                                                                     {"depth", 21},
                                                                     {"entries", 25},
                                                                     {"fileSize", 26},
                                                                     {"leafPages", 23},
                                                                     {"overflowPages", 24}}));
  // In ascending byte order inside the nested objects too.
  const std::string text = answer.str();
  // Parsing loses the order of members, so this looks at the raw text. The value in each search
  // string picks the part: 22 and 21 belong to wiredTigerStats, while lmdbStats holds 12 and 11
  // under the same names.
  EXPECT_LT(text.find("\"branchPages\": 22"), text.find("\"depth\": 21"));
  EXPECT_LT(text.find("\"depth\": 21"), text.find("\"entries\": 25"));
}

}  // namespace
