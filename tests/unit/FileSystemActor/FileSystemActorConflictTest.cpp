// Two clients of one kelsum create an entry of the same name before either
// syncs. The create that reached the hub first keeps the name; the other
// client's entry, with what it holds, is kept beside it under the name with
// "_conflicted" appended, on both clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystemActorChain.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

/// What a client makes at a path: the tag tells the clients' entries apart
/// (a file's bytes, a link's target, the name of a file inside a directory).
void Make(FsClient& client, FsEntry::Type type, const std::string& path, const std::string& tag) {
  switch (type) {
    case FsEntry::Type::File:
      client.WriteFile(path, tag);
      break;
    case FsEntry::Type::Dir:
      client.Close(client.CreateDir(path));
      client.WriteFile(path + "/" + tag, tag);
      break;
    case FsEntry::Type::Link:
      client.Close(client.CreateLink(path, Path(tag)));
      break;
    default:
      FAIL() << "no such case";
  }
}

/// The entry at `path` as the client shows it: its type, then its bytes, its
/// target or the names of its children.
std::string Show(FsClient& client, const std::string& path) {
  const Path parent = Path(path).parent_path();
  const std::string name = Path(path).filename().string();
  for (const FsEntry& entry : CallExternal(0, client.Actor(), &FileSystem::ReadDir, parent)) {
    if (entry.name != name) {
      continue;
    }
    std::string shown = std::string(FsEntry::TypeToString(entry.type)) + ":";
    switch (entry.type) {
      case FsEntry::Type::File:
        return shown + client.ReadFile(path);
      case FsEntry::Type::Link:
        return shown + CallExternal(0, client.Actor(), &FileSystem::ReadLink, Path(path)).generic_string();
      case FsEntry::Type::Dir:
        for (const FsEntry& child : CallExternal(0, client.Actor(), &FileSystem::ReadDir, Path(path))) {
          shown += child.name + "=" + client.ReadFile(path + "/" + child.name) + ";";
        }
        return shown;
      default:
        return shown;
    }
  }
  return "missing";
}

/// What Show gives for the entry Make made.
std::string Expected(FsEntry::Type type, const std::string& tag) {
  const std::string shown = std::string(FsEntry::TypeToString(type)) + ":";
  return type == FsEntry::Type::Dir ? shown + tag + "=" + tag + ";" : shown + tag;
}

std::vector<std::string> NamesIn(FsClient& client, const std::string& path) {
  std::vector<std::string> names;
  for (const FsEntry& entry : CallExternal(0, client.Actor(), &FileSystem::ReadDir, Path(path))) {
    names.push_back(entry.name);
  }
  // A listing comes in the order of the name hashes.
  std::sort(names.begin(), names.end());
  return names;
}

struct CreateCase {
  FsEntry::Type first;
  FsEntry::Type second;
};

class FileSystemActorConflictTest : public ::testing::TestWithParam<CreateCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  FileSystemActorChain fs_;
};

TEST_P(FileSystemActorConflictTest, BothCreatesOfOneNameSurviveAndTheLaterIsKeptAsConflicted) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  first.Close(first.CreateDir("/shared"));
  fs_.Sync(first, second);

  Make(first, GetParam().first, "/shared/item", "firsts");
  Make(second, GetParam().second, "/shared/item", "seconds");
  fs_.Sync(first, second);
  fs_.Sync(second, first);

  const std::string firsts = Expected(GetParam().first, "firsts");
  const std::string seconds = Expected(GetParam().second, "seconds");
  for (FsClient* client : {&first, &second}) {
    SCOPED_TRACE(client == &first ? "first client" : "second client");
    EXPECT_EQ(NamesIn(*client, "/shared"), (std::vector<std::string>{"item", "item_conflicted"}));
    EXPECT_EQ(Show(*client, "/shared/item"), firsts);
    EXPECT_EQ(Show(*client, "/shared/item_conflicted"), seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, FileSystemActorConflictTest,
                         ::testing::Values(CreateCase{FsEntry::Type::File, FsEntry::Type::File},
                                           CreateCase{FsEntry::Type::Dir, FsEntry::Type::Dir},
                                           CreateCase{FsEntry::Type::Link, FsEntry::Type::Link},
                                           CreateCase{FsEntry::Type::File, FsEntry::Type::Dir}),
                         [](const ::testing::TestParamInfo<CreateCase>& info) {
                           return std::string(FsEntry::TypeToString(info.param.first)) + "Then" +
                                  FsEntry::TypeToString(info.param.second);
                         });

}  // namespace
