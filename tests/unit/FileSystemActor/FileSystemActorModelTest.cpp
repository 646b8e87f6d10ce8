// Two clients of one kelsum against a model of the tree they should both
// show. Rounds of random operations (creates, writes at random offsets,
// truncations, renames, moves, deletions, attributes, symbolic links, new
// and removed directories) run on one client, which then syncs; after each
// round both clients are walked through the actor and compared with the
// model, byte for byte. Concurrent changes of one name on both clients are
// resolved as the metadata's conflict rules say: the change that reached
// the hub first keeps the name, the other is kept beside it with the
// "_conflicted" suffix.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystemActorChain.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

/// What one entry of the tree holds: a file's bytes, a link's target, and
/// the extended attributes of either.
struct ModelEntry {
  FsEntry::Type type = FsEntry::Type::None;
  std::string data;
  std::string target;
  std::map<std::string, std::string> attributes;

  bool operator==(const ModelEntry& other) const {
    return type == other.type && data == other.data && target == other.target && attributes == other.attributes;
  }
};

/// Full paths ("/a/b") to entries; directories hold no data.
using Tree = std::map<std::string, ModelEntry>;

std::string Describe(const Tree& tree) {
  std::string text;
  for (const auto& [path, entry] : tree) {
    text += path + " " + FsEntry::TypeToString(entry.type) + " " + std::to_string(entry.data.size()) + "B";
    if (!entry.target.empty()) {
      text += " -> " + entry.target;
    }
    for (const auto& [name, value] : entry.attributes) {
      text += " [" + name + "=" + value + "]";
    }
    text += "\n";
  }
  return text;
}

MemRange Bytes(const std::string& text) {
  return MemRange(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::map<std::string, std::string> AttributesOf(FsClient& client, const Path& path) {
  std::map<std::string, std::string> attributes;
  for (const ListAttrElem& element : CallExternal(0, client.Actor(), &FileSystem::ListAttributes, path)) {
    MutableBuffer value;
    const GetAttrOutcome outcome =
        CallExternal(0, client.Actor(), &FileSystem::GetAttribute, path, GetAttrParams{element.name, 0, 0}, &value);
    if (outcome.found) {
      const MemRange range = value.GetRange();
      attributes[element.name] = std::string(reinterpret_cast<const char*>(range.Data()), range.Size());
    }
  }
  return attributes;
}

/// The tree as the client shows it through the actor: every entry below the
/// root, read whole.
Tree Walk(FsClient& client) {
  Tree tree;
  std::vector<std::string> directories{""};
  while (!directories.empty()) {
    const std::string directory = directories.back();
    directories.pop_back();
    const Path listed = directory.empty() ? Path("/") : Path(directory);
    for (const FsEntry& child : CallExternal(0, client.Actor(), &FileSystem::ReadDir, listed)) {
      const std::string path = directory + "/" + child.name;
      ModelEntry entry;
      entry.type = child.type;
      switch (child.type) {
        case FsEntry::Type::Dir:
          directories.push_back(path);
          break;
        case FsEntry::Type::File:
          entry.data = client.ReadFile(path);
          break;
        case FsEntry::Type::Link:
          entry.target = CallExternal(0, client.Actor(), &FileSystem::ReadLink, Path(path)).generic_string();
          break;
        default:
          break;
      }
      entry.attributes = AttributesOf(client, path);
      tree[path] = std::move(entry);
    }
  }
  return tree;
}

/// Random operations on one client, applied to the model as they succeed.
/// Names are lower case: the kelsum compares names without letter case.
class Driver {
 public:
  Driver(Tree& model, uint32_t seed) : model_(model), random_(seed) {}

  void RunOne(FsClient& client) {
    switch (Pick(10)) {
      case 0:
        CreateFile(client);
        break;
      case 1:
        CreateDir(client);
        break;
      case 2:
      case 3:
        WriteAt(client);
        break;
      case 4:
        Truncate(client);
        break;
      case 5:
        Rename(client);
        break;
      case 6:
        MoveToOtherDir(client);
        break;
      case 7:
        Delete(client);
        break;
      case 8:
        SetAttribute(client);
        break;
      default:
        CreateLink(client);
        break;
    }
  }

 private:
  uint64_t Pick(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random_); }

  std::string RandomBytes(uint64_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
      byte = static_cast<char>(Pick(256));
    }
    return bytes;
  }

  /// A name no entry of the model has anywhere, so that a move never meets
  /// an entry of the same name.
  std::string NewName(const char* stem) { return stem + std::to_string(++counter_); }

  std::vector<std::string> Of(FsEntry::Type type) const {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : model_) {
      if (entry.type == type) {
        paths.push_back(path);
      }
    }
    return paths;
  }

  std::string AnyDirectory() {
    std::vector<std::string> directories = Of(FsEntry::Type::Dir);
    directories.push_back("");
    return directories[Pick(directories.size())];
  }

  /// Sizes that cross block boundaries (16 KiB) now and then.
  uint64_t RandomSize() { return Pick(4) == 0 ? Pick(3 * fs_test::kBlockSize) : Pick(2000); }

  void CreateFile(FsClient& client) {
    const std::string path = AnyDirectory() + "/" + NewName("f");
    const std::string data = RandomBytes(RandomSize());
    client.WriteFile(path, data);
    model_[path] = ModelEntry{FsEntry::Type::File, data, {}, {}};
  }

  void CreateDir(FsClient& client) {
    const std::string path = AnyDirectory() + "/" + NewName("d");
    client.Close(client.CreateDir(path));
    model_[path] = ModelEntry{FsEntry::Type::Dir, {}, {}, {}};
  }

  void CreateLink(FsClient& client) {
    const std::string path = AnyDirectory() + "/" + NewName("l");
    const std::string target = "target" + std::to_string(Pick(100));
    client.Close(client.CreateLink(path, target));
    model_[path] = ModelEntry{FsEntry::Type::Link, {}, target, {}};
  }

  void WriteAt(FsClient& client) {
    const std::vector<std::string> files = Of(FsEntry::Type::File);
    if (files.empty()) {
      return CreateFile(client);
    }
    const std::string& path = files[Pick(files.size())];
    ModelEntry& entry = model_[path];
    const uint64_t offset = Pick(entry.data.size() + fs_test::kBlockSize);
    const std::string data = RandomBytes(1 + Pick(fs_test::kBlockSize));
    const FileHandle handle = client.Open(path, DesiredAccess::kRead | DesiredAccess::kWrite);
    client.Write(handle, offset, data);
    client.Close(handle);
    if (entry.data.size() < offset + data.size()) {
      entry.data.resize(offset + data.size(), '\0');
    }
    entry.data.replace(offset, data.size(), data);
  }

  void Truncate(FsClient& client) {
    const std::vector<std::string> files = Of(FsEntry::Type::File);
    if (files.empty()) {
      return CreateFile(client);
    }
    const std::string& path = files[Pick(files.size())];
    ModelEntry& entry = model_[path];
    const uint64_t size = Pick(entry.data.size() + fs_test::kBlockSize);
    client.SetEndOfFile(Path(path), size);
    entry.data.resize(size, '\0');
  }

  /// The entry and everything below it, moved in the model.
  void MoveInModel(const std::string& from, const std::string& to) {
    Tree moved;
    for (auto it = model_.begin(); it != model_.end();) {
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        moved[to + it->first.substr(from.size())] = std::move(it->second);
        it = model_.erase(it);
      } else {
        ++it;
      }
    }
    model_.merge(moved);
  }

  std::string AnyEntry() {
    if (model_.empty()) {
      return {};
    }
    auto it = model_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(Pick(model_.size())));
    return it->first;
  }

  static std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

  void Rename(FsClient& client) {
    const std::string from = AnyEntry();
    if (from.empty()) {
      return CreateFile(client);
    }
    const std::string to = ParentOf(from) + "/" + NewName("r");
    CallExternal(0, client.Actor(), &FileSystem::Move, Path(from), Path(to), false);
    MoveInModel(from, to);
  }

  void MoveToOtherDir(FsClient& client) {
    const std::string from = AnyEntry();
    const std::string directory = AnyDirectory();
    // Not into itself or below itself.
    if (from.empty() || directory == from || directory.rfind(from + "/", 0) == 0) {
      return CreateDir(client);
    }
    const std::string to = directory + "/" + NewName("m");
    CallExternal(0, client.Actor(), &FileSystem::Move, Path(from), Path(to), false);
    MoveInModel(from, to);
  }

  void Delete(FsClient& client) {
    const std::string path = AnyEntry();
    if (path.empty()) {
      return CreateFile(client);
    }
    if (model_[path].type != FsEntry::Type::Dir) {
      CallExternal(0, client.Actor(), &FileSystem::Delete, Path(path));
      model_.erase(path);
      return;
    }
    // Only an empty directory is deleted: its contents go first, deepest
    // first (the model's reverse order lists children after parents).
    std::vector<std::string> below;
    for (const auto& [entry, value] : model_) {
      if (entry.rfind(path + "/", 0) == 0) {
        below.push_back(entry);
      }
    }
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
      if (model_[*it].type == FsEntry::Type::Dir) {
        CallExternal(0, client.Actor(), &FileSystem::DeleteDir, Path(*it));
      } else {
        CallExternal(0, client.Actor(), &FileSystem::Delete, Path(*it));
      }
      model_.erase(*it);
    }
    CallExternal(0, client.Actor(), &FileSystem::DeleteDir, Path(path));
    model_.erase(path);
  }

  void SetAttribute(FsClient& client) {
    const std::string path = AnyEntry();
    if (path.empty()) {
      return CreateFile(client);
    }
    const std::string name = "user.a" + std::to_string(Pick(3));
    const std::string value = "v" + std::to_string(Pick(1000));
    CallExternal(0, client.Actor(), &FileSystem::SetAttribute, Path(path), SetAttrParams{name, 0, 0, 0},
                 Bytes(value));
    model_[path].attributes[name] = value;
  }

  Tree& model_;
  std::mt19937 random_;
  uint64_t counter_ = 0;
};

class FileSystemActorModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  void ExpectBothShow(const Tree& model, const std::string& when) {
    const Tree first = Walk(fs_.First());
    const Tree second = Walk(fs_.Second());
    EXPECT_TRUE(first == model) << when << ": the first client shows\n"
                                << Describe(first) << "instead of\n"
                                << Describe(model);
    EXPECT_TRUE(second == model) << when << ": the second client shows\n"
                                 << Describe(second) << "instead of\n"
                                 << Describe(model);
  }

  FileSystemActorChain fs_;
};

TEST_P(FileSystemActorModelTest, BothClientsShowTheModelAfterEveryRoundOfRandomChanges) {
  constexpr int kRounds = 8;
  constexpr int kOperationsPerRound = 25;
  Tree model;
  Driver driver(model, GetParam());
  for (int round = 0; round < kRounds; ++round) {
    FsClient& active = round % 2 == 0 ? fs_.First() : fs_.Second();
    FsClient& other = round % 2 == 0 ? fs_.Second() : fs_.First();
    for (int i = 0; i < kOperationsPerRound; ++i) {
      driver.RunOne(active);
    }
    fs_.Sync(active, other);
    ExpectBothShow(model, "after round " + std::to_string(round));
    if (HasFailure()) {
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileSystemActorModelTest, ::testing::Values(1u, 2u, 3u));

class FileSystemActorConflictModelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorConflictModelTest, TheNameGoesToTheChangeThatReachedTheHubFirst) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  first.Close(first.CreateDir("/shared"));
  fs_.Sync(first, second);

  // Both create the same name before either syncs; the first one's change
  // reaches the hub first.
  first.WriteFile("/shared/notes", "first's notes");
  second.WriteFile("/shared/notes", "second's notes");
  fs_.Sync(first, second);
  fs_.Sync(second, first);

  Tree model;
  model["/shared"] = ModelEntry{FsEntry::Type::Dir, {}, {}, {}};
  model["/shared/notes"] = ModelEntry{FsEntry::Type::File, "first's notes", {}, {}};
  model["/shared/notes_conflicted"] = ModelEntry{FsEntry::Type::File, "second's notes", {}, {}};
  const Tree shownByFirst = Walk(first);
  const Tree shownBySecond = Walk(second);
  EXPECT_TRUE(shownByFirst == model) << Describe(shownByFirst);
  EXPECT_TRUE(shownBySecond == model) << Describe(shownBySecond);
}

}  // namespace
