// Directories moved into each other by clients of one kelsum before either
// syncs, through the file-system actor over the real chain of each client
// (LMDB metadata store synchronised with the hub for tests, file store, data
// cache, S3 server). The moves write disjoint keys, so no conflict rule sees
// them; applied together they would make a loop of directories that no path
// from the root reaches. However the synchronisations meet, every client,
// and a client that joins afterwards, reaches every directory from the root,
// with every file in its own directory.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystemActorChain.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

constexpr MessagePriority kCall = 0;
/// Bounded: a tree that goes on past this has gone wrong already.
constexpr size_t kMaxEntries = 100;

/// Every path below `directory` with what is there: a directory as "dir",
/// a file as its bytes.
using Tree = std::map<std::string, std::string>;

void Walk(FsClient& client, const std::string& directory, Tree* tree) {
  for (const FsEntry& entry : CallExternal(kCall, client.Actor(), &FileSystem::ReadDir, Path(directory))) {
    if (tree->size() >= kMaxEntries) {
      return;
    }
    const std::string path = directory + "/" + entry.name;
    if (entry.type == FsEntry::Type::Dir) {
      (*tree)[path] = "dir";
      Walk(client, path, tree);
    } else {
      (*tree)[path] = client.ReadFile(path);
    }
  }
}

Tree TreeOf(FsClient& client, const std::string& base) {
  Tree tree;
  Walk(client, base, &tree);
  return tree;
}

/// The path at which each name of the tree is found; a name found twice
/// shows both paths.
std::map<std::string, std::string> WhereIs(const Tree& tree) {
  std::map<std::string, std::string> where;
  for (const auto& [path, what] : tree) {
    const std::string name = Path(path).filename().string();
    where[name] += where[name].empty() ? path : " and " + path;
  }
  return where;
}

std::string FileOf(const std::string& directory) { return directory + "1.txt"; }
std::string BytesOf(const std::string& directory) {
  return "the file of " + directory + " " + directory + directory;
}

/// Each client moves directory i into directory i + 1 (the last into the
/// first) before any of them syncs; then the clients push and pull in the
/// order the case gives, round after round.
struct CrossingCase {
  const char* name;
  std::vector<std::string> directories;
  /// Pairs (from, to) of client numbers, one Sync each, in order.
  std::vector<std::pair<int, int>> syncs;
};

void PrintTo(const CrossingCase& c, std::ostream* out) { *out << c.name; }

class FileSystemActorMoveCycleTest : public ::testing::TestWithParam<CrossingCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  FileSystemActorChain fs_;
};

TEST_P(FileSystemActorMoveCycleTest, EveryDirectoryStaysReachableFromTheRoot) {
  const CrossingCase& c = GetParam();
  const size_t count = c.directories.size();
  std::vector<FsClient*> clients{&fs_.First(), &fs_.Second()};
  while (clients.size() < count) {
    clients.push_back(&fs_.AddClient());
  }
  // A client of its own makes the directories: the movers know of them only
  // what they read, the whole tree in one trial, the folder alone in the
  // other.
  FsClient& creator = fs_.AddClient();
  std::map<std::string, Tree> agreed;
  for (const bool listsTree : {true, false}) {
    const std::string base = listsTree ? "/listed" : "/unlisted";
    SCOPED_TRACE(base);
    creator.Close(creator.CreateDir(base));
    for (const std::string& directory : c.directories) {
      creator.Close(creator.CreateDir(base + "/" + directory));
      creator.WriteFile(base + "/" + directory + "/" + FileOf(directory), BytesOf(directory));
    }
    const Tree before = TreeOf(creator, base);
    for (FsClient* client : clients) {
      fs_.Sync(creator, *client);
      if (listsTree) {
        ASSERT_EQ(TreeOf(*client, base), before);
      } else {
        CallExternal(kCall, client->Actor(), &FileSystem::ReadDir, Path(base));
      }
    }

    for (size_t i = 0; i < count; ++i) {
      const std::string& moved = c.directories[i];
      const std::string& into = c.directories[(i + 1) % count];
      CallExternal(kCall, clients[i]->Actor(), &FileSystem::Move, Path(base + "/" + moved),
                   Path(base + "/" + into + "/" + moved), false);
    }
    // Three rounds: the moves travel, then what they were answered with,
    // then what that left to tell.
    for (int round = 0; round < 3; ++round) {
      for (const auto& [from, to] : c.syncs) {
        fs_.Sync(*clients[from], *clients[to]);
        ASSERT_TRUE(clients[to]->Settle());
      }
    }

    const Tree tree = TreeOf(*clients[0], base);
    const std::map<std::string, std::string> where = WhereIs(tree);
    ASSERT_EQ(where.size(), 2 * count) << ::testing::PrintToString(tree);
    for (const std::string& directory : c.directories) {
      SCOPED_TRACE(directory);
      ASSERT_EQ(where.count(directory), 1u) << ::testing::PrintToString(tree);
      const std::string& path = where.at(directory);
      EXPECT_EQ(tree.at(path), "dir") << path;
      EXPECT_EQ(where.at(FileOf(directory)), path + "/" + FileOf(directory));
      EXPECT_EQ(tree.at(path + "/" + FileOf(directory)), BytesOf(directory));
    }
    for (FsClient* client : clients) {
      EXPECT_EQ(TreeOf(*client, base), tree);
    }
    agreed[base] = tree;
  }
  // A client that joins now reads the same trees from the hub.
  FsClient& late = fs_.AddClient();
  for (const auto& [base, tree] : agreed) {
    EXPECT_EQ(TreeOf(late, base), tree) << base;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Meetings, FileSystemActorMoveCycleTest,
    ::testing::Values(
        // The second pulls the first's move before it pushes its own, and
        // the other way round: the one that pulls second meets the loop.
        CrossingCase{"TwoTheFirstPushesFirst", {"x", "y"}, {{0, 1}, {1, 0}}},
        CrossingCase{"TwoTheSecondPushesFirst", {"x", "y"}, {{1, 0}, {0, 1}}},
        CrossingCase{"ThreeRoundTheCircle", {"x", "y", "z"}, {{0, 1}, {1, 2}, {2, 0}}},
        CrossingCase{"ThreeEachMeetsAll", {"x", "y", "z"}, {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}}}),
    [](const ::testing::TestParamInfo<CrossingCase>& info) { return std::string(info.param.name); });

}  // namespace
