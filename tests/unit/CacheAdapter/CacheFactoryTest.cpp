/*
 * Checks how the factory derives the cache directory and what Create leaves on disk. The directory
 * is built from a base, which is the set location or else the client's root, followed by the
 * client's relative directory and "cache". Create then either prepares a page index below that
 * directory or, for an in-memory cache, touches no file. The tests work on real temporary
 * directories and hand null to Create for the collaborators they do not need.
 */
#include "BlockStore/CacheAdapter/CacheFactory.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "BlockStore/CacheStore/MemCacheStore.h"
#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/CacheSettings.h"
#include "Common/Exceptions.h"
#include "FileTestSupport.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "MissingPrerequisite.h"

namespace {

using BlockStore::CacheFactory;
using BlockStore::ClientDirectory;

constexpr uint64_t kPageSize = 5120;

// The size and the page count describe the same cache, 16 pages of 5120 bytes or 81920 bytes, and
// have to be changed together.
BlockStore::CacheSettings Settings(bool inMemory) {
  BlockStore::CacheSettings settings;
  settings.pageSize = kPageSize;
  settings.inMemory = inMemory;
  settings.configuredSize = 16 * kPageSize;
  settings.pageCount = 16;
  return settings;
}

/// Every entry below the directory, relative to it.
std::vector<std::string> Entries(const boost::filesystem::path& directory) {
  // Directories are listed as well as files, so an empty result means that not even a parent
  // directory was made. Sorting is needed for a stable answer, as directory iteration has no fixed
  // order.
  std::vector<std::string> entries;
  for (boost::filesystem::recursive_directory_iterator it(directory), end; it != end; ++it) {
    entries.push_back(it->path().lexically_relative(directory).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(CacheFactoryTest, TheCacheDirectoryFollowsTheLocationBelowTheClientsRelativeDirectory) {
  struct Case {
    ClientDirectory client;
    std::string location;
    std::string directory;
  };
  // The paths need not exist, as just the resulting strings are compared. In the fourth case "."
  // is dropped, "x/.." cancels out and the doubled slash goes, leaving /data/cacheroot; the
  // relative directory works with or without its trailing slash.
  const std::vector<Case> cases = {
      {{"/home/u/.orvik", "k/1/"}, "", "/home/u/.orvik/k/1/cache"},
      {{"/home/u/.orvik", "k/1/"}, "/data/cacheroot", "/data/cacheroot/k/1/cache"},
      {{"/home/u/.orvik", "k/1/"}, "/data/cacheroot/", "/data/cacheroot/k/1/cache"},
      {{"/home/u/.orvik", "k/1"}, "/data/./x/../cacheroot//", "/data/cacheroot/k/1/cache"},
      // The in-memory entry points: no client directory at all.
      {{}, "", "cache"},
  };
  for (const Case& c : cases) {
    const CacheFactory factory(c.client, {}, c.location);
    EXPECT_EQ(factory.GetCacheDirectory().string(), c.directory) << c.location;
  }
}

TEST(CacheFactoryTest, OnlySetLocationMovesTheCacheDirectory) {
  CacheFactory factory({"/home/u", "k/1"}, {}, "");
  // Resolving answers for a location that is merely being considered; the next line shows that the
  // factory's own directory has not moved.
  EXPECT_EQ(factory.ResolveCacheDirectory("/mnt/ext").string(), "/mnt/ext/k/1/cache");
  EXPECT_EQ(factory.GetCacheDirectory().string(), "/home/u/k/1/cache");
  factory.SetLocation("/mnt/ext");
  EXPECT_EQ(factory.GetCacheDirectory().string(), "/mnt/ext/k/1/cache");
  // An empty location is not a path of its own: it brings back the client's directory.
  factory.SetLocation("");
  EXPECT_EQ(factory.GetCacheDirectory().string(), "/home/u/k/1/cache");
}

TEST(CacheFactoryTest, APersistedCacheKeepsItsPageIndexInMetaAndWritesNoDataFileBeforeItOpens) {
  TempDir dir;
  const CacheFactory factory({dir.Path(), "k/1"}, {}, "");
  std::unique_ptr<BlockStore::Cache> cache = factory.Create(nullptr, Settings(false), nullptr, nullptr);
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(cache->IsPersistent());
  EXPECT_FALSE(cache->IsOpened());
  const boost::filesystem::path directory = dir.Path() / "k" / "1" / "cache";
  // Creating the cache already creates the LMDB database of the page index, although the cache
  // itself is not open yet.
  EXPECT_TRUE(boost::filesystem::exists(directory / "meta" / "data.mdb"));
  EXPECT_FALSE(boost::filesystem::exists(directory / "store"));
  // Two engines one after the other over the same directory: the first
  // released its database.
  cache.reset();
  // The second creation also finds the database left by the first, so an existing index must be
  // accepted.
  EXPECT_NE(factory.Create(nullptr, Settings(false), nullptr, nullptr), nullptr);
}

TEST(CacheFactoryTest, AMemoryCacheHoldsItsPagesInMemoryAndCreatesNothingOnDisk) {
  TempDir dir;
  const CacheFactory factory({dir.Path(), "k/1"}, {}, "");
  std::unique_ptr<BlockStore::Cache> cache = factory.Create(nullptr, Settings(true), nullptr, nullptr);
  EXPECT_FALSE(cache->IsPersistent());
  // The pointer form of dynamic_cast gives null for any other store type, so this checks which
  // store was chosen.
  EXPECT_NE(dynamic_cast<BlockStore::MemCacheStore*>(&cache->GetStore()), nullptr);
  // A closed memory store answers the page count it was made for.
  EXPECT_EQ(cache->GetStore().GetPageCount(), 16u);
  EXPECT_TRUE(Entries(dir.Path()).empty());
}

TEST(CacheFactoryTest, ACacheDirectoryOnAReadOnlyDiskFailsTheCreationClearly) {
  SmallTmpfs disk("size=8m");
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "needs the right to mount a tmpfs";
  }
  const boost::filesystem::path root(disk.File(""));
  ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  const CacheFactory factory({root, "k"}, {}, "");
  // The broad type is enough here, since the test is about the text: it has to name both the cause
  // and the directory that could not be made.
  const Thrown thrown = ThrownBy<std::exception>(
      [&] { static_cast<void>(factory.Create(nullptr, Settings(false), nullptr, nullptr)); });
  EXPECT_NE(thrown.what.find("Read-only file system"), std::string::npos) << thrown.what;
  EXPECT_NE(thrown.what.find((root / "k" / "cache" / "meta").string()), std::string::npos) << thrown.what;
  ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  // The same factory succeeds once the disk is writable, so a failed creation must leave nothing
  // behind that blocks a later one.
  EXPECT_NE(factory.Create(nullptr, Settings(false), nullptr, nullptr), nullptr);
}

}  // namespace
