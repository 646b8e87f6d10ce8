/*
 * Checks a bounded cache from paths to entry keys: what a hit returns, which entry is evicted,
 * what a prefix removes and how the counters move. Each test fills a cache of its own with Insert
 * and probes it with Find; a successful Find also makes its path the most recently used, so the
 * order of the probes matters.
 */
#include "FileSystem/Client/PathCache.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Gives the entry the same id for file and link; different counters make keys that can be told
// apart.
EntryKey DirKey(uint64_t counter, const std::string& material = {}) {
  EntryKey key;
  key.fileId = FileId(counter, 7);
  key.linkId = key.fileId;
  key.type = FsEntry::Type::Dir;
  key.key = SecureString(material);
  return key;
}

TEST(PathCacheTest, HitReturnsTheWholeKeyAndCountsOnce) {
  PathCache cache;
  EntryKey key = DirKey(3, "share-key");
  key.isVirtual = true;
  cache.Insert("a/b", key);

  EntryKey found;
  ASSERT_TRUE(cache.Find("a/b", &found));
  EXPECT_EQ(found.fileId, key.fileId);
  EXPECT_EQ(found.linkId, key.linkId);
  EXPECT_EQ(found.type, FsEntry::Type::Dir);
  EXPECT_TRUE(found.isVirtual);
  EXPECT_EQ(std::string(found.key.begin(), found.key.end()), "share-key");
  EXPECT_FALSE(cache.Find("a", &found));
  // The miss comes from the Insert, which stands for a walk that had to be made. The failed Find
  // of "a" adds nothing.
  EXPECT_EQ(cache.Stats().misses, 1u);
  EXPECT_EQ(cache.Stats().hits, 1u);
}

// After the Find of "a" the order from oldest is b, a, so inserting "c" into the full cache of two
// pushes out "b".
TEST(PathCacheTest, EvictsTheLeastRecentlyUsed) {
  PathCache cache(2);
  cache.Insert("a", DirKey(1));
  cache.Insert("b", DirKey(2));
  EntryKey found;
  ASSERT_TRUE(cache.Find("a", &found));  // "b" is now the oldest
  cache.Insert("c", DirKey(3));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_TRUE(cache.Find("a", &found));
  EXPECT_FALSE(cache.Find("b", &found));
  EXPECT_TRUE(cache.Find("c", &found));
}

TEST(PathCacheTest, ReinsertingAPathKeepsOneEntryWithTheNewKey) {
  PathCache cache(2);
  cache.Insert("a", DirKey(1));
  cache.Insert("a", DirKey(9));
  cache.Insert("b", DirKey(2));
  EXPECT_EQ(cache.Size(), 2u);
  EntryKey found;
  ASSERT_TRUE(cache.Find("a", &found));
  EXPECT_EQ(found.fileId, FileId(9, 7));
  // Three inserts count three misses, although the second only replaced the key of "a" and took no
  // second place.
  EXPECT_EQ(cache.Stats().misses, 3u);
}

TEST(PathCacheTest, CapacityZeroKeepsNothingButCounts) {
  PathCache cache(0);
  cache.Insert("a", DirKey(1));
  EntryKey found;
  EXPECT_FALSE(cache.Find("a", &found));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Stats().misses, 1u);
}

// The prefix ends at a component boundary, so "a/bc" and "a/b c" stay although their text begins
// with "a/b". The path itself and "a/b/c" make the two invalidations.
TEST(PathCacheTest, InvalidatePrefixRemovesThePathAndWhatLiesBeneathOnly) {
  PathCache cache;
  const std::vector<std::string> paths = {"a", "a/b", "a/b/c", "a/bc", "a/b c", "ab", "x/a/b"};
  for (size_t i = 0; i < paths.size(); ++i) {
    cache.Insert(paths[i], DirKey(i + 1));
  }
  cache.InvalidatePrefix("a/b");
  EXPECT_EQ(cache.Stats().invalidations, 2u);
  EntryKey found;
  for (const char* path : {"a", "a/bc", "a/b c", "ab", "x/a/b"}) {
    EXPECT_TRUE(cache.Find(path, &found)) << path;
  }
  EXPECT_FALSE(cache.Find("a/b", &found));
  EXPECT_FALSE(cache.Find("a/b/c", &found));
}

TEST(PathCacheTest, ClearCountsOnceAndEmpties) {
  PathCache cache;
  cache.Insert("a", DirKey(1));
  cache.Insert("b", DirKey(2));
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Stats().clears, 1u);
  // Clear has its own counter; the two entries it removed are not added to the invalidations.
  EXPECT_EQ(cache.Stats().invalidations, 0u);
}

}  // namespace
