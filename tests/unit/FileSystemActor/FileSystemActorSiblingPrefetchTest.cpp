// The metadata cache's sibling prefetcher as the live file system registers
// it, over the real chain (the client metadata stores on LMDB synchronised
// with the hub for tests): a directory read from the hub brings its sibling
// directories' listings along, as many as "prefetcher.limits.maxSiblings"
// allows, and listing them then asks the hub nothing more.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include "Actors/ActorCall.h"
#include "FileStoreChain.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystemActorChain.h"
#include "Metadata/FileSystemPrefetcherConfig.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

/// The limits as the kelsum client reads them from a process configuration
/// that sets only the sibling limit.
FileSystemPrefetcherConfig WithMaxSiblings(const std::string& value) {
  Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(new Poco::Util::MapConfiguration());
  configuration->setString(FileSystemPrefetcherConfig::kMaxSiblings, value);
  return FileSystemPrefetcherConfig::Load(*configuration);
}

TEST(FileSystemActorSiblingPrefetchTest, ListingTheSiblingsOfADirectoryJustReadAsksTheHubNothingMore) {
  FileSystemActorChain fs;
  ASSERT_TRUE(fs.Ready()) << "The S3 server did not start: run ./dev deps";
  FsClient& writer = fs.First();
  writer.CreateDir("/p");
  writer.FlushAll();
  writer.Chain().FlushToStorage();
  writer.Chain().Synchronize();

  struct Case {
    const char* maxSiblings;
    /// Of the five directories read one after the other, those whose
    /// listing costs a hub request.
    size_t costly;
  };
  for (const Case& c : {Case{"100", 1}, Case{"1", 3}, Case{"0", 5}}) {
    SCOPED_TRACE(c.maxSiblings);
    const Path parent = Path("/p") / c.maxSiblings;
    writer.CreateDir(parent);
    fs_test::FsClientOptions options;
    options.prefetcher = WithMaxSiblings(c.maxSiblings);
    FsClient& reader = fs.AddClient(options);
    const auto list = [&](const Path& path) {
      return CallExternal(0, reader.Actor(), &FileSystem::ReadDir, path).size();
    };
    // The reader holds the listing of the parent while it is empty; the
    // directories made in it afterwards reach it as the entries of that
    // listing, their own listings stay at the hub.
    fs.Sync(writer, reader);
    ASSERT_EQ(list(parent), 0u);
    std::vector<Path> dirs;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      dirs.push_back(parent / name);
      writer.CreateDir(dirs.back());
      writer.WriteFile(dirs.back() / "inside", "text");
    }
    fs.Sync(writer, reader);
    ASSERT_TRUE(reader.Settle());
    ASSERT_EQ(list(parent), dirs.size());
    size_t costly = 0;
    for (const Path& dir : dirs) {
      // A listing's prefetch goes on after the listing answered. A pull
      // waits for every fetch sent before it, so that the count below holds
      // this listing's requests alone.
      reader.Chain().Synchronize();
      const uint64_t before = fs.Peers().HubRequestCount();
      ASSERT_EQ(list(dir), 1u) << dir;
      costly += fs.Peers().HubRequestCount() == before ? 0 : 1;
    }
    EXPECT_EQ(costly, c.costly);
  }
}

}  // namespace
