// Rights through symbolic links, on the file-system actor over its real
// client chain: a user who may write one share ("rw"), only read another
// ("ro") and write a third ("wr") reaches entries of the other two through
// links in "rw" of every kind. Each operation is refused where the entry it
// changes may not be changed, allowed where it may, and loses nothing
// either way; an operation on a link itself acts on the link, as unlink and
// rename do, and leaves what it leads to as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileStoreChain.h"
#include "FileSystemActorChain.h"
#include "ThrownBy.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

constexpr uint64_t kTime = 42;
const char* const kAttribute = "user.tag";

std::string BytesOf(const std::string& name) { return name + "'s bytes"; }

MemRange Range(const std::string& text) {
  return MemRange(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

FsEntry Entry(FsClient& client, const Path& path, FileSystem::GetFlags::Type flags = 0) {
  return CallExternal(0, client.Actor(), &FileSystem::GetEntry, path, flags);
}

bool ExistsAt(FsClient& client, const Path& path) {
  try {
    static_cast<void>(Entry(client, path, FileSystem::GetFlags::kSkipMetadata));
    return true;
  } catch (const InvalidPathException&) {
    return false;
  }
}

std::optional<std::string> AttributeOf(FsClient& client, const Path& path) {
  MutableBuffer value;
  const GetAttrOutcome outcome =
      CallExternal(0, client.Actor(), &FileSystem::GetAttribute, path, GetAttrParams{kAttribute, 0, 0}, &value);
  if (!outcome.found) {
    return std::nullopt;
  }
  const MemRange range = value.GetRange();
  return std::string(reinterpret_cast<const char*>(range.Data()), range.Size());
}

void Move(FsClient& client, const Path& source, const Path& destination, bool replace) {
  CallExternal(0, client.Actor(), &FileSystem::Move, source, destination, replace);
}

/// The ten operations of the table. `base` is the directory they name, as
/// the position spells it; `mover` and `one` are files of "rw" that the two
/// moves take there.
struct Operation {
  const char* name;
  std::function<void(FsClient& user, const Path& base, const Path& mover, const Path& one)> call;
};

std::vector<Operation> Operations() {
  return {
      {"create", [](FsClient& u, const Path& b, const Path&, const Path&) { u.Close(u.Create(b / "new-file")); }},
      {"create dir",
       [](FsClient& u, const Path& b, const Path&, const Path&) { u.Close(u.CreateDir(b / "new-dir")); }},
      {"create link",
       [](FsClient& u, const Path& b, const Path&, const Path&) { u.Close(u.CreateLink(b / "new-link", "/rw")); }},
      {"open with create", [](FsClient& u, const Path& b, const Path&,
                              const Path&) { u.Close(u.Open(b / "opened", DesiredAccess::kWrite, true)); }},
      {"move", [](FsClient& u, const Path& b, const Path& m, const Path&) { Move(u, m, b / "arrived", false); }},
      {"move with replace",
       [](FsClient& u, const Path& b, const Path&, const Path& o) { Move(u, o, b / "fixed", true); }},
      {"delete", [](FsClient& u, const Path& b, const Path&,
                    const Path&) { CallExternal(0, u.Actor(), &FileSystem::Delete, b / "victim"); }},
      {"truncate", [](FsClient& u, const Path& b, const Path&, const Path&) { u.SetEndOfFile(b / "truncated", 3); }},
      {"set times", [](FsClient& u, const Path& b, const Path&,
                       const Path&) { CallExternal(0, u.Actor(), &FileSystem::SetUpdateTime, b / "timed", kTime); }},
      {"set attributes",
       [](FsClient& u, const Path& b, const Path&, const Path&) {
         CallExternal(0, u.Actor(), &FileSystem::SetAttribute, b / "attributed", SetAttrParams{kAttribute, 0, 0, 0},
                      Range("set"));
       }},
  };
}

/// The files each target directory starts with, for the operations that
/// change an existing entry.
const std::vector<std::string> kSeeded = {"fixed", "victim", "truncated", "timed", "attributed"};

/// A way of reaching a directory of a share through links in "rw".
struct Position {
  std::string name;
  /// The directory the operations name, for the share.
  std::function<Path(const std::string& share)> base;
  /// The directory they change, by its own path; empty where the link
  /// leads nowhere.
  std::function<Path(const std::string& share)> target;
};

std::vector<Position> Positions() {
  return {
      {"into another share", [](const std::string& s) { return Path("rw/into_" + s); },
       [](const std::string& s) { return Path(s) / "into"; }},
      {"middle component", [](const std::string& s) { return Path("rw/mid_" + s) / "mid"; },
       [](const std::string& s) { return Path(s) / "mid"; }},
      {"link to the root", [](const std::string& s) { return Path("rw/root") / s / "root"; },
       [](const std::string& s) { return Path(s) / "root"; }},
      {"dangling link", [](const std::string&) { return Path("rw/dangling"); },
       [](const std::string&) { return Path(); }},
  };
}

/// The shares the links lead into: the user only reads "ro" and writes "wr".
const std::vector<std::string> kShares = {"ro", "wr"};

class FileSystemActorLinkRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    FsClient& admin = fs_.First();
    admin.CreateDir("rw");
    for (const std::string& share : kShares) {
      admin.CreateDir(share);
      admin.CreateDir(Path(share) / "last");
      admin.WriteFile(Path(share) / "last" / "target", BytesOf(share + "/last/target"));
      for (const Position& position : Positions()) {
        const Path target = position.target(share);
        if (target.empty()) {
          continue;
        }
        admin.CreateDir(target);
        for (const std::string& name : kSeeded) {
          admin.WriteFile(target / name, BytesOf(name));
        }
      }
      admin.Close(admin.CreateLink("rw/into_" + share, "/" + share + "/into"));
      admin.Close(admin.CreateLink("rw/mid_" + share, "/" + share));
      for (const Operation& operation : Operations()) {
        admin.Close(admin.CreateLink(LastLink(share, operation.name), "/" + share + "/last/target"));
      }
    }
    admin.Close(admin.CreateLink("rw/root", "/"));
    admin.Close(admin.CreateLink("rw/dangling", "/ro/gone"));
    for (const std::string& share : kShares) {
      for (const Position& position : Positions()) {
        admin.WriteFile(Mover(position, share), BytesOf("mover"));
        admin.WriteFile(One(position, share), BytesOf("one"));
      }
      admin.WriteFile(One(share), BytesOf("one"));
    }
    const ShareAccessList shares{fs_.ShareOf("rw", Permissions{1, 2}, "rw"), fs_.ShareOf("ro", Permissions{1}, "ro"),
                                 fs_.ShareOf("wr", Permissions{1, 2}, "wr")};
    fs_.Sync(admin, admin);
    user_ = &fs_.AddUser(shares);
    user_->Chain().Synchronize();
    ASSERT_EQ(user_->ReadFile("ro/into/fixed"), BytesOf("fixed"));
  }

  static Path Mover(const Position& position, const std::string& share) {
    return Path("rw") / ("mover " + position.name + " " + share);
  }
  static Path One(const Position& position, const std::string& share) {
    return Path("rw") / ("one " + position.name + " " + share);
  }
  static Path One(const std::string& share) { return Path("rw") / ("one last " + share); }
  static Path LastLink(const std::string& share, const std::string& operation) {
    return Path("rw") / ("last " + share + " " + operation);
  }

  FileSystemActorChain fs_;
  FsClient* user_ = nullptr;
};

TEST_F(FileSystemActorLinkRightsTest, ThroughEveryLinkEachOperationGetsTheAnswerOfTheDirectoryItChanges) {
  FsClient& user = *user_;
  for (const Position& position : Positions()) {
    for (const std::string& share : kShares) {
      const Path base = position.base(share);
      const Path target = position.target(share);
      const bool allowed = !target.empty() && share == "wr";
      const Path mover = Mover(position, share);
      const Path one = One(position, share);
      std::optional<uint64_t> timeBefore;
      if (!target.empty()) {
        timeBefore = Entry(user, target / "timed").updateTime;
      }
      for (const Operation& operation : Operations()) {
        SCOPED_TRACE(position.name + " into " + share + ": " + operation.name);
        const auto call = [&] { operation.call(user, base, mover, one); };
        if (allowed) {
          try {
            call();
          } catch (const std::exception& error) {
            ADD_FAILURE() << "refused: " << GetOriginalExceptionMessage(error);
          }
        } else if (target.empty()) {
          EXPECT_EQ(MessageOf<InvalidPathException>(call), "The path is invalid.");
        } else {
          EXPECT_EQ(MessageOf<AuthorizationException>(call), "Authorization exception.");
        }
      }

      SCOPED_TRACE(position.name + " into " + share);
      // The files of "rw" go only where they may arrive, and stay otherwise.
      EXPECT_EQ(ExistsAt(user, mover), !allowed);
      EXPECT_EQ(ExistsAt(user, one), !allowed);
      if (!allowed) {
        EXPECT_EQ(user.ReadFile(mover), BytesOf("mover"));
        EXPECT_EQ(user.ReadFile(one), BytesOf("one"));
      }
      if (target.empty()) {
        EXPECT_FALSE(ExistsAt(user, "ro/gone"));
        continue;
      }
      // The directory the links lead to changed exactly when it may.
      for (const char* made : {"new-file", "new-dir", "new-link", "opened"}) {
        EXPECT_EQ(ExistsAt(user, target / made), allowed) << made;
      }
      EXPECT_EQ(ExistsAt(user, target / "arrived"), allowed);
      if (allowed) {
        EXPECT_EQ(user.ReadFile(target / "arrived"), BytesOf("mover"));
      }
      EXPECT_EQ(user.ReadFile(target / "fixed"), BytesOf(allowed ? "one" : "fixed"));
      EXPECT_EQ(ExistsAt(user, target / "victim"), !allowed);
      EXPECT_EQ(user.ReadFile(target / "truncated"),
                allowed ? BytesOf("truncated").substr(0, 3) : BytesOf("truncated"));
      EXPECT_EQ(Entry(user, target / "timed").updateTime, allowed ? kTime : *timeBefore);
      EXPECT_EQ(AttributeOf(user, target / "attributed"),
                allowed ? std::optional<std::string>("set") : std::nullopt);
      // Nothing was made in "rw" under the link's own name instead.
      EXPECT_FALSE(ExistsAt(user, Path("rw") / "new-file"));
    }
  }
  // The administrator's client, after the user's changes reached it, finds
  // the same: the read-only share as it was.
  FsClient& admin = fs_.First();
  fs_.Sync(user, admin);
  for (const Position& position : Positions()) {
    const Path target = position.target("ro");
    if (target.empty()) {
      continue;
    }
    SCOPED_TRACE(position.name);
    EXPECT_EQ(admin.ReadFile(target / "fixed"), BytesOf("fixed"));
    EXPECT_EQ(admin.ReadFile(target / "victim"), BytesOf("victim"));
    EXPECT_FALSE(ExistsAt(admin, target / "arrived"));
    EXPECT_EQ(admin.ReadFile(Mover(position, "ro")), BytesOf("mover"));
    EXPECT_EQ(admin.ReadFile(One(position, "ro")), BytesOf("one"));
  }
}

TEST_F(FileSystemActorLinkRightsTest, AnOperationOnALinkItselfChangesTheLinkAndNotWhatItLeadsTo) {
  FsClient& user = *user_;
  for (const std::string& share : kShares) {
    const Path target = Path(share) / "last" / "target";
    const FsEntry before = Entry(user, target);
    for (const Operation& operation : Operations()) {
      SCOPED_TRACE(share + ": " + operation.name);
      const Path link = LastLink(share, operation.name);
      const std::string name(operation.name);
      if (name == "create" || name == "create dir" || name == "create link") {
        // The name is the link's: nothing is made over it.
        const auto call = [&] {
          if (name == "create") {
            user.Close(user.Create(link));
          } else if (name == "create dir") {
            user.Close(user.CreateDir(link));
          } else {
            user.Close(user.CreateLink(link, "/rw"));
          }
        };
        EXPECT_EQ(MessageOf<FileExistsException>(call), "There is a file already present.");
        EXPECT_EQ(Entry(user, link).type, FsEntry::Type::Link);
      } else if (name == "open with create") {
        user.Close(user.Open(link, DesiredAccess::kWrite, true));
      } else if (name == "move") {
        Move(user, link, Path("rw") / ("moved " + share), false);
        EXPECT_FALSE(ExistsAt(user, link));
        EXPECT_EQ(Entry(user, Path("rw") / ("moved " + share), FileSystem::GetFlags::kFollowLinks).fileId,
                  before.fileId);
      } else if (name == "move with replace") {
        Move(user, One(share), link, true);
        EXPECT_EQ(user.ReadFile(link), BytesOf("one"));
      } else if (name == "delete") {
        CallExternal(0, user.Actor(), &FileSystem::Delete, link);
        EXPECT_FALSE(ExistsAt(user, link));
      } else if (name == "truncate") {
        user.SetEndOfFile(link, 3);
      } else if (name == "set times") {
        CallExternal(0, user.Actor(), &FileSystem::SetUpdateTime, link, kTime);
      } else {
        CallExternal(0, user.Actor(), &FileSystem::SetAttribute, link, SetAttrParams{kAttribute, 0, 0, 0},
                     Range("set"));
        EXPECT_EQ(AttributeOf(user, link), std::optional<std::string>("set"));
      }
      // What the link leads to is as it was.
      const FsEntry after = Entry(user, target);
      EXPECT_EQ(after.fileId, before.fileId);
      EXPECT_EQ(after.updateTime, before.updateTime);
      EXPECT_EQ(user.ReadFile(target), BytesOf(share + "/last/target"));
      EXPECT_EQ(AttributeOf(user, target), std::nullopt);
    }
  }
}

}  // namespace
