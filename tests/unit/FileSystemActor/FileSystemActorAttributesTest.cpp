// Extended attributes, Unix owner and mode, and update times through the
// file-system actor over the real chain: set, read, listed and removed with
// their flags, refused without the right, and read back on a second client
// after the metadata went through the hub.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "FileStoreChain.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystemActorChain.h"
#include "Platform/Unix/FsPlatformHelperBase.h"
#include "ThrownBy.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

// Drives the file-system actor through small helpers that wrap its external calls, so that each
// test reads like a list of operations on paths. A change is checked by reading the entry or the
// attributes again, not just by the call's result. Where a second client or another user takes
// part, the changes must be synchronised before that side can be asked about them.
constexpr uint32_t kLive = 0xFFFFFFFF;

// The length is the string's size, not the distance to a first zero, so a value may hold any
// bytes.
MemRange Bytes(const std::string& text) {
  return MemRange(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

SetAttrResult Set(FsClient& client, const Path& path, const std::string& name, const std::string& value,
                  uint32_t flags = 0) {
  // With flags 0 the call accepts both a new name and one that exists; kCreate and kReplace each
  // narrow it to one of the two.
  return CallExternal(0, client.Actor(), &FileSystem::SetAttribute, path, SetAttrParams{name, 0, flags, 0},
                      Bytes(value));
}

/// The value, or nothing when no visible attribute of the name exists.
std::optional<std::string> Get(FsClient& client, const Path& path, const std::string& name) {
  MutableBuffer value;
  const GetAttrOutcome outcome =
      CallExternal(0, client.Actor(), &FileSystem::GetAttribute, path, GetAttrParams{name, 0, 0}, &value);
  // The buffer counts only when the attribute was found. An attribute with an empty value
  // therefore gives an empty string, not nullopt.
  if (!outcome.found) {
    return std::nullopt;
  }
  const MemRange range = value.GetRange();
  return std::string(reinterpret_cast<const char*>(range.Data()), range.Size());
}

/// name -> size of every visible attribute.
std::map<std::string, uint64_t> ListOf(FsClient& client, const Path& path) {
  // The map orders by name, so expectations do not depend on the order in which the actor lists.
  std::map<std::string, uint64_t> listed;
  for (const ListAttrElem& element : CallExternal(0, client.Actor(), &FileSystem::ListAttributes, path)) {
    listed[element.name] = element.size;
  }
  return listed;
}

FsEntry Entry(FsClient& client, const Path& path) {
  return CallExternal(0, client.Actor(), &FileSystem::GetEntry, path, FileSystem::GetFlags::Type{0});
}

class FileSystemActorAttributesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a chain
  // that is not ready.
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorAttributesTest, AttributesAreSetReadListedAndRemovedAsTheirFlagsSay) {
  FsClient& client = fs_.First();
  const FileHandle file = client.WriteFile("/f", "data");
  const FsEntry entry = Entry(client, "/f");

  const SetAttrResult first = Set(client, "/f", "user.colour", "blue");
  // The result names the file by its file id, not by the link id the entry also carries.
  EXPECT_EQ(first.id, entry.fileId);
  EXPECT_FALSE(first.existed);
  EXPECT_EQ(Get(client, "/f", "user.colour"), "blue");
  // The listed size is that of the value alone: "blue" has 4 bytes.
  EXPECT_EQ(ListOf(client, "/f"), (std::map<std::string, uint64_t>{{"user.colour", 4}}));

  struct Refusal {
    std::string name;
    uint32_t flags;
    std::string message;
  };
  for (const Refusal& r :
       {Refusal{"user.colour", SetAttrParams::kCreate, "Can not create an attribute that already exists."},
        Refusal{"user.none", SetAttrParams::kReplace, "Can not replace a non-existent attribute."}}) {
    EXPECT_EQ(ThrownBy<InvalidStateException>([&] { Set(client, "/f", r.name, "x", r.flags); }).message, r.message);
  }
  // A refused set must leave no trace: the old value stays, and the failed replace has not created
  // its name.
  EXPECT_EQ(Get(client, "/f", "user.colour"), "blue");
  EXPECT_EQ(Get(client, "/f", "user.none"), std::nullopt);

  const SetAttrResult replaced = Set(client, "/f", "user.colour", "red", SetAttrParams::kReplace);
  EXPECT_TRUE(replaced.existed);
  EXPECT_EQ(Get(client, "/f", "user.colour"), "red");
  // No maximum size is known on this platform: a large value is kept whole.
  const std::string large(70000, 'L');
  Set(client, "/f", "user.large", large, SetAttrParams::kCreate);
  EXPECT_EQ(Get(client, "/f", "user.large"), large);
  // The same list, asked for by link and file id instead of by path; user.colour and user.large
  // make the two.
  const ListAttrResult byId = CallExternal(0, client.Actor(), &FileSystem::ListAttributesById,
                                           FileContext{entry.linkId, entry.fileId, kLive});
  EXPECT_EQ(byId.size(), 2u);

  // Validation only asks whether a removal would be allowed, so the attribute must still be
  // readable after it.
  CallExternal(0, client.Actor(), &FileSystem::ValidateRemoveAttribute, Path("/f"));
  EXPECT_EQ(Get(client, "/f", "user.colour"), "red");
  const RemoveAttrOutcome removed =
      CallExternal(0, client.Actor(), &FileSystem::RemoveAttribute, Path("/f"), std::string("user.colour"));
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(removed.id, entry.fileId);
  EXPECT_EQ(Get(client, "/f", "user.colour"), std::nullopt);
  EXPECT_EQ(ListOf(client, "/f"), (std::map<std::string, uint64_t>{{"user.large", large.size()}}));
  // Removing a name that is already gone is no error; it is reported as not removed.
  EXPECT_FALSE(
      CallExternal(0, client.Actor(), &FileSystem::RemoveAttribute, Path("/f"), std::string("user.colour")).removed);
  // The file's data is untouched by all of it.
  EXPECT_EQ(client.ReadFile("/f"), "data");
  static_cast<void>(file);

  // A path that does not resolve is invalid for every operation.
  const std::vector<std::function<void()>> onMissing = {
      [&] { Set(client, "/none", "user.a", "x"); },
      [&] { Get(client, "/none", "user.a"); },
      [&] { ListOf(client, "/none"); },
      [&] { CallExternal(0, client.Actor(), &FileSystem::RemoveAttribute, Path("/none"), std::string("user.a")); },
      [&] { CallExternal(0, client.Actor(), &FileSystem::ValidateRemoveAttribute, Path("/none")); },
      [&] { CallExternal(0, client.Actor(), &FileSystem::SetUnixMode, Path("/none"), uint32_t{0100600}); },
      [&] { CallExternal(0, client.Actor(), &FileSystem::SetUpdateTime, Path("/none"), uint64_t{1}); },
  };
  for (size_t i = 0; i < onMissing.size(); ++i) {
    EXPECT_EQ(ThrownBy<InvalidPathException>(onMissing[i]).message, "The path is invalid.") << "operation " << i;
  }
}

TEST_F(FileSystemActorAttributesTest, ReadingNeedsReadAndEveryChangeNeedsWriteOnTheShare) {
  FsClient& admin = fs_.First();
  admin.Close(admin.CreateDir("/ro"));
  admin.Close(admin.CreateDir("/rw"));
  for (const char* dir : {"/ro", "/rw"}) {
    const std::string file = std::string(dir) + "/f";
    admin.WriteFile(file, "content");
    // The administrator tags both files before sharing, so the read-only user has a value to read
    // and to fail to change.
    Set(admin, file, "user.tag", "kept");
  }
  const ShareAccess readOnly = fs_.ShareOf("/ro", Permissions(Permission::Read), "ro");
  const ShareAccess writable = fs_.ShareOf("/rw", Permissions{Permission::Read, Permission::Write}, "rw");
  // The administrator synchronises before the user is added, and the user before the first call,
  // so that the shares and files are there when the paths are resolved.
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser({readOnly, writable});
  user.Chain().Synchronize();

  struct Change {
    const char* name;
    std::function<void(const Path&)> run;
  };
  const std::vector<Change> changes = {
      {"SetAttribute", [&](const Path& p) { Set(user, p, "user.tag", "changed"); }},
      {"RemoveAttribute",
       [&](const Path& p) {
         // No file has user.x, yet the call must still throw under /ro: the missing right counts
         // even where there is nothing to remove. Under /rw the outcome is ignored.
         CallExternal(0, user.Actor(), &FileSystem::RemoveAttribute, p, std::string("user.x"));
       }},
      {"ValidateRemoveAttribute",
       [&](const Path& p) { CallExternal(0, user.Actor(), &FileSystem::ValidateRemoveAttribute, p); }},
      {"SetUnixMode",
       [&](const Path& p) { CallExternal(0, user.Actor(), &FileSystem::SetUnixMode, p, uint32_t{0100600}); }},
      {"SetUnixOwner",
       [&](const Path& p) {
         CallExternal(0, user.Actor(), &FileSystem::SetUnixOwner, p, UnixPermissions::Owner{4321, 8765});
       }},
      {"SetUpdateTime",
       [&](const Path& p) { CallExternal(0, user.Actor(), &FileSystem::SetUpdateTime, p, uint64_t{42}); }},
      {"SetUnixModeById",
       [&](const Path& p) {
         // Looking up the entry needs only read, so under /ro the exception comes from the mode
         // change itself.
         CallExternal(0, user.Actor(), &FileSystem::SetUnixModeById, FileId(Entry(user, p).linkId),
                      uint32_t{0100600});
       }},
  };
  const FsEntry before = Entry(user, "/ro/f");
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // The same change runs on both files with the same arguments. Its success under /rw shows that
    // the refusal under /ro comes from the share's right and not from a bad argument.
    EXPECT_EQ(ThrownBy<AuthorizationException>([&] { change.run("/ro/f"); }).message, "Authorization exception.");
    change.run("/rw/f");
  }
  // Nothing of the refused changes reached the read-only entry.
  EXPECT_EQ(Get(user, "/ro/f", "user.tag"), "kept");
  const FsEntry after = Entry(user, "/ro/f");
  EXPECT_EQ(after.unixMode, before.unixMode);
  EXPECT_EQ(after.unixUid, before.unixUid);
  EXPECT_EQ(after.updateTime, before.updateTime);
  // Reading needs only read.
  EXPECT_EQ(ListOf(user, "/ro/f").count("user.tag"), 1u);
  // The read-write entry took every change.
  const FsEntry changed = Entry(user, "/rw/f");
  EXPECT_EQ(Get(user, "/rw/f", "user.tag"), "changed");
  EXPECT_EQ(changed.unixMode, 0100600u);
  EXPECT_EQ(changed.unixUid, 4321u);
  // SetUnixModeById runs after SetUpdateTime in the list, so finding 42 also shows that a mode
  // change leaves the update time alone.
  EXPECT_EQ(changed.updateTime, 42u);
}

TEST_F(FileSystemActorAttributesTest, ModesAndTimesReachTheSecondClientAndTheOwnerStaysWithItsNode) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  first.WriteFile("/f", "abc");
  first.Close(first.CreateDir("/d"));
  const uint64_t time = 1700000000123456789ull;
  // Modes are octal and carry the file type: 0100600 is a regular file with 0600, and 040700 below
  // a directory with 0700.
  CallExternal(0, first.Actor(), &FileSystem::SetUnixMode, Path("/f"), uint32_t{0100600});
  CallExternal(0, first.Actor(), &FileSystem::SetUnixOwner, Path("/f"), UnixPermissions::Owner{1234, 5678});
  CallExternal(0, first.Actor(), &FileSystem::SetUpdateTime, Path("/f"), time);
  const FsEntry dir = Entry(first, "/d");
  CallExternal(0, first.Actor(), &FileSystem::SetUnixModeById, FileId(dir.linkId), uint32_t{040700});
  // An owner of two all-ones ids changes nothing.
  CallExternal(0, first.Actor(), &FileSystem::SetUnixOwner, Path("/f"), UnixPermissions::Owner{-1, -1});

  // Read after the all-ones owner was set, so 1234 and 5678 also prove that this call left the ids
  // as they were.
  const FsEntry mine = Entry(first, "/f");
  EXPECT_EQ(mine.unixMode, 0100600u);
  EXPECT_EQ(mine.unixUid, 1234u);
  EXPECT_EQ(mine.unixGid, 5678u);
  EXPECT_EQ(mine.updateTime, time);
  EXPECT_EQ(Entry(first, "/d").unixMode, 040700u);
  // The reserved attribute goes with a mode other than the default; it disappears further down
  // once the mode is 0100644, although the owner is still set.
  EXPECT_EQ(ListOf(first, "/f").count("$ov.g"), 1u);

  // Every change the second client is asked about has to be made before this point.
  fs_.Sync(first, second);
  const FsEntry theirs = Entry(second, "/f");
  EXPECT_EQ(theirs.unixMode, 0100600u);
  EXPECT_EQ(theirs.updateTime, time);
  EXPECT_EQ(theirs.size, 3u);
  EXPECT_EQ(Entry(second, "/d").unixMode, 040700u);
  // The owner was stored for the node that set it; elsewhere the process's.
  EXPECT_EQ(theirs.unixUid, static_cast<uint32_t>(::getuid()));
  EXPECT_EQ(theirs.unixGid, static_cast<uint32_t>(::getgid()));

  // By handle: the update time of an open file.
  const FileContext context{mine.linkId, mine.fileId, kLive};
  // The added 1000 sets this value apart from the synchronised one, so the read that follows
  // cannot pass on the old time.
  CallExternal(0, second.Actor(), &FileSystem::SetUpdateTimeById, context, time + 1000);
  EXPECT_EQ(Entry(second, "/f").updateTime, time + 1000);

  // The default mode keeps no reserved attribute; a damaged one reads as the
  // default.
  CallExternal(0, first.Actor(), &FileSystem::SetUnixMode, Path("/f"), uint32_t{0100644});
  EXPECT_EQ(ListOf(first, "/f").count("$ov.g"), 0u);
  // Overwrites the stored mode with text that is no valid record. Reading the entry must then fall
  // back to 0100644 instead of failing.
  Set(first, "/f", "$ov.g", "not a tuple");
  EXPECT_EQ(Entry(first, "/f").unixMode, 0100644u);
}

}  // namespace
