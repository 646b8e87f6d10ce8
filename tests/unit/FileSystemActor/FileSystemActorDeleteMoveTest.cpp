// Deleting and moving entries through the file-system actor over the real
// chain of each client (LMDB metadata store synchronised with the hub for
// tests, file store, data cache, S3 server), called as the kelsum client's
// threads call it; a second client sees the results after a sync.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "Crypto/AESCrypto.h"
#include "FileStore/FileStoreTypes.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Locking/EmptyFileLockingClient.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "FileSystemActorChain.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "Metadata/FileSystemManager.h"
#include "Metadata/FsCryptoContext.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/ParentLinkIndex.h"
#include "Metadata/RawFileSystemManagerCommon.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "TempDir.h"
#include "ScopedDebugPoints.h"
#include "ThrownBy.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

constexpr MessagePriority kCall = 0;
constexpr std::chrono::seconds kStopWait{60};

/// Bytes over several blocks, different for each seed.
std::string Bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  }
  return bytes;
}

/// Equal bytes; a mismatch shows the sizes and the first bytes only.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << actual.size() << " bytes \"" << actual.substr(0, 40) << "\" instead of "
                                       << expected.size() << " bytes \"" << expected.substr(0, 40) << "\"";
}

DeleteOutcome Delete(FsClient& client, const Path& path) {
  return CallExternal(kCall, client.Actor(), &FileSystem::Delete, path);
}

DeleteOutcome DeleteDir(FsClient& client, const Path& path) {
  return CallExternal(kCall, client.Actor(), &FileSystem::DeleteDir, path);
}

MoveOutcome Move(FsClient& client, const Path& source, const Path& destination, bool replace) {
  return CallExternal(kCall, client.Actor(), &FileSystem::Move, source, destination, replace);
}

/// The entry's id, or nil when the path does not resolve; an open that asks
/// for no access resolves the path without reading anything.
FileId IdAt(FsClient& client, const Path& path) {
  try {
    const FileHandle handle = client.Open(path, 0);
    client.Close(handle);
    return handle.fileId;
  } catch (const InvalidPathException&) {
    return FileId();
  }
}

bool ExistsAt(FsClient& client, const Path& path) { return !IdAt(client, path).IsNil(); }

/// Whether the file store still holds the file's metadata (its data's root).
bool HasData(FsClient& client, const FileId& id) {
  FileMetadata metadata;
  return client.Chain().Metadata(id, &metadata);
}

class FileSystemActorDeleteMoveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorDeleteMoveTest, ADeletedFileIsGoneWithItsDataForBothClients) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  first.CreateDir("docs");
  const std::string content = Bytes(3 * fs_test::kBlockSize + 17, 'a');
  const FileId id = first.WriteFile("docs/report.txt", content).fileId;
  first.CreateLink("docs/shortcut", "docs/report.txt");
  fs_.Sync(first, second);
  ASSERT_TRUE(SameBytes(second.ReadFile("docs/report.txt"), content));
  ASSERT_TRUE(HasData(first, id));

  EXPECT_EQ(Delete(first, "docs/report.txt").fileId, id);
  EXPECT_FALSE(ExistsAt(first, "docs/report.txt"));
  EXPECT_FALSE(HasData(first, id));
  // A link goes as a file does; its target is not followed.
  const FileId link = IdAt(first, "docs/shortcut");
  EXPECT_EQ(Delete(first, "docs/shortcut").fileId, link);
  EXPECT_FALSE(ExistsAt(first, "docs/shortcut"));
  EXPECT_EQ(DeleteDir(first, "docs").fileId, IdAt(second, "docs"));
  EXPECT_FALSE(ExistsAt(first, "docs"));

  fs_.Sync(first, second);
  EXPECT_FALSE(ExistsAt(second, "docs/report.txt"));
  EXPECT_FALSE(ExistsAt(second, "docs"));
  EXPECT_FALSE(HasData(second, id));
  // The names are free again.
  first.CreateDir("docs");
  first.WriteFile("docs/report.txt", "new");
  EXPECT_EQ(first.ReadFile("docs/report.txt"), "new");
}

TEST_F(FileSystemActorDeleteMoveTest, DeletionsOfTheWrongKindAreRefusedAndChangeNothing) {
  FsClient& client = fs_.First();
  client.CreateDir("full");
  client.WriteFile("full/child", "kept");
  client.CreateDir("empty");
  client.WriteFile("file", "kept too");

  struct Case {
    std::string name;
    std::function<std::string()> refusal;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Delete of a directory", [&] { return MessageOf<IsDirException>([&] { Delete(client, "empty"); }); },
       "This is a directory."},
      {"DeleteDir of a file", [&] { return MessageOf<NotDirException>([&] { DeleteDir(client, "file"); }); },
       "This is not a directory."},
      {"DeleteDir of a directory with a child",
       [&] { return MessageOf<DirNotEmptyException>([&] { DeleteDir(client, "full"); }); },
       "The directory is not empty."},
      {"Delete of a missing path",
       [&] { return MessageOf<InvalidPathException>([&] { Delete(client, "missing"); }); }, "The path is invalid."},
      {"DeleteDir of a missing path",
       [&] { return MessageOf<InvalidPathException>([&] { DeleteDir(client, "full/missing"); }); },
       "The path is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.refusal(), c.message);
    EXPECT_EQ(client.ReadFile("full/child"), "kept");
    EXPECT_EQ(client.ReadFile("file"), "kept too");
    EXPECT_TRUE(ExistsAt(client, "empty"));
  }
  // Emptied, the directory goes.
  Delete(client, "full/child");
  DeleteDir(client, "full");
  EXPECT_FALSE(ExistsAt(client, "full"));
}

/// One move on a fresh tree of its own: "<case>/src" holds the file "f"
/// (and the directory "d" with the file "d/inner"), "<case>/dst" holds the
/// file "taken", the empty directory "hollow" and the directory "busy" with
/// a child.
struct MoveCase {
  std::string name;
  std::string source;
  std::string destination;
  bool replace = false;
  /// Empty: the move succeeds.
  std::string refusal;
};

class MoveTree {
 public:
  MoveTree(FsClient& client, const std::string& root) : client_(client), root_(root) {
    client.CreateDir(root);
    client.CreateDir(At("src"));
    client.CreateDir(At("dst"));
    client.CreateDir(At("src/d"));
    client.CreateDir(At("dst/hollow"));
    client.CreateDir(At("dst/busy"));
    ids_["f"] = client.WriteFile(At("src/f"), "f's bytes").fileId;
    ids_["inner"] = client.WriteFile(At("src/d/inner"), "inner's bytes").fileId;
    ids_["taken"] = client.WriteFile(At("dst/taken"), "taken's bytes").fileId;
    client.WriteFile(At("dst/busy/child"), "child's bytes");
    const FileHandle link = client.CreateLink(At("dst/link"), At("dst/taken"));
    client.Close(link);
    ids_["link"] = link.fileId;
    ids_["d"] = IdAt(client, At("src/d"));
    ids_["hollow"] = IdAt(client, At("dst/hollow"));
  }

  Path At(const std::string& relative) const { return Path(root_) / relative; }
  FileId Id(const std::string& name) const { return ids_.at(name); }

 private:
  FsClient& client_;
  std::string root_;
  std::map<std::string, FileId> ids_;
};

TEST_F(FileSystemActorDeleteMoveTest, MovesRenameAndReplaceAsTheKindsAndTheReplaceFlagAllow) {
  FsClient& client = fs_.First();
  const std::vector<MoveCase> cases = {
      {"rename in its directory", "src/f", "src/g", false, ""},
      {"move to another directory", "src/f", "dst/f", false, ""},
      {"move and rename", "src/f", "dst/g", false, ""},
      {"rename in letter case only", "src/f", "src/F", false, ""},
      {"onto itself", "src/f", "src/f", false, ""},
      {"directory to another directory", "src/d", "dst/d", false, ""},
      {"onto a file without replacing", "src/f", "dst/taken", false, "There is a file already present."},
      {"onto a file, replacing", "src/f", "dst/taken", true, ""},
      {"directory onto a file, replacing", "src/d", "dst/taken", true, "There is a file already present."},
      {"file onto a directory, replacing", "src/f", "dst/hollow", true, "There is a directory already present."},
      {"directory onto a directory without replacing", "src/d", "dst/hollow", false,
       "There is a directory already present."},
      {"directory onto an empty directory, replacing", "src/d", "dst/hollow", true, ""},
      {"directory onto a directory with children, replacing", "src/d", "dst/busy", true,
       "The directory is not empty."},
      // A link gives way to anything, but only when replacing is asked.
      {"onto a link without replacing", "src/f", "dst/link", false, "There is a file already present."},
      {"onto a link, replacing", "src/f", "dst/link", true, ""},
      {"directory onto a link, replacing", "src/d", "dst/link", true, ""},
      {"directory into itself", "src/d", "src/d/d", false, "The path is invalid."},
      {"directory below itself", "src", "src/d/src", false, "The path is invalid."},
      {"into a missing directory", "src/f", "nowhere/f", false, "The path is invalid."},
      {"a missing source", "src/missing", "dst/missing", false, "The path is invalid."},
  };
  int n = 0;
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = "case" + std::to_string(n++);
    MoveTree tree(client, root);
    const bool fromFile = c.source == "src/f";
    const Path source = c.source == "src" ? tree.At("src") : tree.At(c.source);
    const Path destination = c.destination.rfind("nowhere", 0) == 0 ? Path(c.destination) : tree.At(c.destination);
    const FileId sourceId = IdAt(client, source);

    if (!c.refusal.empty()) {
      std::string refusal;
      try {
        Move(client, source, destination, c.replace);
        ADD_FAILURE() << "moved";
      } catch (const std::exception& error) {
        refusal = GetOriginalExceptionMessage(error);
      }
      EXPECT_EQ(refusal, c.refusal);
      // Nothing moved, nothing replaced.
      if (!sourceId.IsNil()) {
        EXPECT_EQ(IdAt(client, source), sourceId);
      }
      EXPECT_EQ(client.ReadFile(tree.At("src/f")), "f's bytes");
      EXPECT_EQ(client.ReadFile(tree.At("src/d/inner")), "inner's bytes");
      EXPECT_EQ(client.ReadFile(tree.At("dst/taken")), "taken's bytes");
      EXPECT_EQ(client.ReadFile(tree.At("dst/busy/child")), "child's bytes");
      EXPECT_EQ(IdAt(client, tree.At("dst/hollow")), tree.Id("hollow"));
      EXPECT_EQ(IdAt(client, tree.At("dst/link")), tree.Id("link"));
      continue;
    }
    EXPECT_EQ(Move(client, source, destination, c.replace).fileId, sourceId);
    EXPECT_EQ(IdAt(client, destination), sourceId);
    if (source != destination && c.name != "rename in letter case only") {
      EXPECT_FALSE(ExistsAt(client, source));
    }
    if (fromFile) {
      EXPECT_EQ(client.ReadFile(destination), "f's bytes");
    } else {
      EXPECT_EQ(client.ReadFile(destination / "inner"), "inner's bytes");
    }
    if (c.name == "onto a file, replacing") {
      // The replaced file's data went with it.
      EXPECT_FALSE(HasData(client, tree.Id("taken")));
    }
    if (c.destination == "dst/link") {
      // A replaced link goes alone: its target stays.
      EXPECT_EQ(client.ReadFile(tree.At("dst/taken")), "taken's bytes");
      EXPECT_TRUE(HasData(client, tree.Id("taken")));
    }
    if (c.name == "directory onto an empty directory, replacing") {
      EXPECT_NE(IdAt(client, destination), tree.Id("hollow"));
    }
  }
}

TEST_F(FileSystemActorDeleteMoveTest, TheRootDoesNotMoveAndTheRefusalNamesThePathAndTheFlag) {
  FsClient& client = fs_.First();
  client.CreateDir("elsewhere");
  for (const bool replace : {false, true}) {
    const Thrown thrown = ThrownBy<InvalidPathException>([&] { Move(client, "/", "elsewhere/root", replace); });
    EXPECT_EQ(thrown.message, "The path is invalid.");
    ASSERT_EQ(thrown.extras.size(), 2u);
    EXPECT_EQ(thrown.extras[1], replace ? "1" : "0");
  }
}

TEST_F(FileSystemActorDeleteMoveTest, TheOtherClientSeesMovesAndReplacementsAfterSync) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  first.CreateDir("a");
  first.CreateDir("b");
  const std::string big = Bytes(2 * fs_test::kBlockSize + 5, 'k');
  const FileId moved = first.WriteFile("a/big", big).fileId;
  const FileId replaced = first.WriteFile("b/old", "old bytes").fileId;
  first.WriteFile("a/small", "small bytes");
  fs_.Sync(first, second);
  ASSERT_EQ(second.ReadFile("b/old"), "old bytes");

  Move(first, "a/big", "b/old", true);
  Move(first, "a/small", "a/renamed", false);
  Move(first, "a", "b/a", false);
  fs_.Sync(first, second);
  EXPECT_EQ(IdAt(second, "b/old"), moved);
  EXPECT_TRUE(SameBytes(second.ReadFile("b/old"), big));
  EXPECT_EQ(second.ReadFile("b/a/renamed"), "small bytes");
  EXPECT_FALSE(ExistsAt(second, "a"));
  EXPECT_FALSE(ExistsAt(second, "b/a/big"));
  EXPECT_FALSE(HasData(second, replaced));
}

// Reading a file takes all of its node's records into the reader's cache;
// its deletion, a replacing move and a purge must let go of them all, on
// whichever client read it, through whichever path it was reached.
TEST_F(FileSystemActorDeleteMoveTest, FilesThatWereReadGoByEveryKindOfRemoval) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  first.CreateDir("docs");
  first.CreateDir("old");
  for (const char* name : {"deleted", "replaced", "kept", "renamed", "purged"}) {
    first.WriteFile(Path("docs") / name, name);
  }
  first.WriteFile("old/inside", "inside");
  fs_.Sync(first, second);

  struct Removal {
    const char* what;
    const char* read;
    std::function<void()> remove;
    std::vector<const char*> gone;
  };
  const std::vector<Removal> removals = {
      {"a deletion", "docs/deleted", [&] { Delete(second, "docs/deleted"); }, {"docs/deleted"}},
      {"a replacing move",
       "docs/replaced",
       [&] { Move(second, "docs/kept", "docs/replaced", true); },
       {"docs/kept"}},
      {"a deletion after a rename",
       "docs/renamed",
       [&] {
         Move(second, "docs/renamed", "docs/other", false);
         ASSERT_EQ(second.ReadFile("docs/other"), "renamed");
         Delete(second, "docs/other");
       },
       {"docs/renamed", "docs/other"}},
      {"a deletion below a moved directory",
       "old/inside",
       [&] {
         Move(second, "old", "docs/new", false);
         ASSERT_EQ(second.ReadFile("docs/new/inside"), "inside");
         Delete(second, "docs/new/inside");
         DeleteDir(second, "docs/new");
       },
       {"old", "docs/new"}},
      {"a purge",
       "docs/purged",
       [&] { CallExternal(kCall, second.Actor(), &FileSystemControl::PurgeSubtree, Path("docs")); },
       {"docs"}},
  };
  for (const Removal& removal : removals) {
    SCOPED_TRACE(removal.what);
    ASSERT_EQ(second.ReadFile(removal.read), Path(removal.read).filename().string());
    EXPECT_NO_THROW(removal.remove());
    for (const char* path : removal.gone) {
      EXPECT_FALSE(ExistsAt(second, path)) << path;
    }
  }
  fs_.Sync(second, first);
  EXPECT_FALSE(ExistsAt(first, "docs"));
  EXPECT_FALSE(ExistsAt(first, "old"));
}

/// The hub's live records of the node or link `id`: every key (2, id, ...).
std::vector<Tuple> HubRecordsOf(FileSystemActorChain& fs, const FileId& id) {
  Tuple prefix;
  prefix.AppendCompact(TupleElement(NodeKvHelper::kNodeKeyPrefix))
      .AppendCompact(TupleElement(static_cast<const Version&>(id)));
  const MutableBufferPair range = KvPrefixRange(prefix);
  return fs.Peers().HubLiveKeys(TupleRange(range.first.GetRange(), range.second.GetRange()));
}

std::string Texts(const std::vector<Tuple>& keys) {
  std::string text;
  for (const Tuple& key : keys) {
    text += ConstTuple(key.GetRange()).ToString() + " ";
  }
  return text;
}

TEST_F(FileSystemActorDeleteMoveTest, EachRemovalByAClientThatNeverListedTheEntryLeavesTheHubNoneOfItsRecords) {
  FsClient& maker = fs_.First();
  FsClient& remover = fs_.Second();
  maker.CreateDir("docs");
  maker.WriteFile("docs/deleted", Bytes(2 * fs_test::kBlockSize + 5, 'd'));
  maker.CreateDir("docs/emptied");
  maker.WriteFile("docs/replaced", "replaced");
  maker.WriteFile("docs/kept", "kept");
  maker.CreateLink("docs/link", "docs/kept");
  maker.CreateDir("purged");
  maker.WriteFile("purged/inside", "inside");
  fs_.Sync(maker, remover);

  struct Removal {
    const char* what;
    std::vector<const char*> gone;
    std::function<void()> remove;
  };
  const std::vector<Removal> removals = {
      {"a deletion", {"docs/deleted"}, [&] { Delete(remover, "docs/deleted"); }},
      {"a directory's deletion", {"docs/emptied"}, [&] { DeleteDir(remover, "docs/emptied"); }},
      {"a link's deletion", {"docs/link"}, [&] { Delete(remover, "docs/link"); }},
      {"a replacing move", {"docs/replaced"}, [&] { Move(remover, "docs/kept", "docs/replaced", true); }},
      {"a purge",
       {"purged", "purged/inside"},
       [&] { CallExternal(kCall, remover.Actor(), &FileSystemControl::PurgeSubtree, Path("purged")); }},
  };
  for (const Removal& removal : removals) {
    SCOPED_TRACE(removal.what);
    // Known by the maker's handles only: the remover lists nothing first.
    std::vector<FileHandle> nodes;
    for (const char* path : removal.gone) {
      const FileHandle handle = maker.Open(path, 0);
      maker.Close(handle);
      ASSERT_FALSE(HubRecordsOf(fs_, handle.fileId).empty()) << path;
      nodes.push_back(handle);
    }
    ASSERT_NO_THROW(removal.remove());
    fs_.Sync(remover, maker);
    for (size_t i = 0; i < nodes.size(); ++i) {
      // The node's own records and its link's (parent links, children):
      // none is left to name a link that no entry has.
      EXPECT_EQ(Texts(HubRecordsOf(fs_, nodes[i].fileId)), "") << removal.gone[i];
      EXPECT_EQ(Texts(HubRecordsOf(fs_, FileId(nodes[i].linkId))), "") << removal.gone[i];
      // Gone for the maker too, or another node under its name.
      EXPECT_NE(IdAt(maker, removal.gone[i]), nodes[i].fileId) << removal.gone[i];
    }
  }
  // What moved over the replaced file keeps its records.
  const FileHandle moved = maker.Open("docs/replaced", 0);
  maker.Close(moved);
  EXPECT_FALSE(HubRecordsOf(fs_, moved.fileId).empty());
  EXPECT_EQ(maker.ReadFile("docs/replaced"), "kept");
}

TEST_F(FileSystemActorDeleteMoveTest, MovesBetweenSharesNeedWriteOnBothSides) {
  FsClient& admin = fs_.First();
  for (const char* dir : {"rw1", "rw2", "ro"}) {
    admin.CreateDir(dir);
  }
  admin.WriteFile("rw1/one", "one's bytes");
  admin.WriteFile("ro/fixed", "fixed bytes");
  const ShareAccessList shares{fs_.ShareOf("rw1", Permissions{1, 2}, "rw1"),
                               fs_.ShareOf("rw2", Permissions{1, 2}, "rw2"),
                               fs_.ShareOf("ro", Permissions{1}, "ro")};
  // The user's tree of shares is built from what the hub holds.
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser(shares);
  user.Chain().Synchronize();
  ASSERT_EQ(user.ReadFile("rw1/one"), "one's bytes");

  EXPECT_EQ(MessageOf<AuthorizationException>([&] { Move(user, "rw1/one", "ro/one", false); }),
            "Authorization exception.");
  EXPECT_EQ(MessageOf<AuthorizationException>([&] { Move(user, "ro/fixed", "rw1/fixed", false); }),
            "Authorization exception.");
  EXPECT_EQ(user.ReadFile("rw1/one"), "one's bytes");
  EXPECT_EQ(user.ReadFile("ro/fixed"), "fixed bytes");
  EXPECT_FALSE(ExistsAt(user, "ro/one"));
  EXPECT_FALSE(ExistsAt(user, "rw1/fixed"));

  Move(user, "rw1/one", "rw2/one", false);
  EXPECT_EQ(user.ReadFile("rw2/one"), "one's bytes");
  // The file's keys now follow its new parent: another client reads it there.
  fs_.Sync(user, admin);
  EXPECT_EQ(admin.ReadFile("rw2/one"), "one's bytes");
  EXPECT_FALSE(ExistsAt(admin, "rw1/one"));
}

TEST_F(FileSystemActorDeleteMoveTest, NoNameTakesAFileLockHereSoALockClientThatRefusesAllStopsNothing) {
  // The client's file-locking actor refuses every lock it is asked for; the
  // locking extensions serve Windows applications only and hold no name on
  // this platform, so neither a deletion nor a move asks for one.
  fs_test::FsClientOptions options;
  options.settings = {Config::Setting("FileSystem.LockingExtensions", std::string("lck,docx"))};
  FsClient& client = fs_.AddClient(options);
  client.CreateDir("d");
  client.WriteFile("doc.lck", "locked bytes");
  client.WriteFile("doc.docx", "document bytes");
  const FileId locked = IdAt(client, "doc.lck");

  CallExternal(kCall, client.Actor(), &FileSystem::ValidateDelete, Path("doc.lck"), locked);
  EXPECT_EQ(client.ReadFile("doc.lck"), "locked bytes");
  Move(client, "doc.docx", "d/moved.lck", false);
  EXPECT_EQ(client.ReadFile("d/moved.lck"), "document bytes");
  EXPECT_EQ(Delete(client, "doc.lck").fileId, locked);
  EXPECT_FALSE(ExistsAt(client, "doc.lck"));
}

TEST_F(FileSystemActorDeleteMoveTest, WithSpecialCharactersForbiddenOnlyANewNameIsChecked) {
  FsClient& admin = fs_.First();
  admin.CreateDir("from");
  admin.CreateDir("to");
  admin.WriteFile("from/odd.", "odd bytes");
  admin.WriteFile("from/plain", "plain bytes");
  admin.WriteFile("from/third", "third bytes");
  fs_test::FsClientOptions options;
  options.settings = {Config::Setting("FileSystem.ForbidSpecialCharacters", uint32_t{1})};
  FsClient& strict = fs_.AddClient(options);
  fs_.Sync(admin, strict);

  for (const char* name : {"a:b", "ends.", "ends ", "a?b", "nul"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MessageOf<InvalidPathException>([&] { Move(strict, "from/plain", Path("to") / name, false); }),
              "The path is invalid.");
    EXPECT_EQ(strict.ReadFile("from/plain"), "plain bytes");
  }
  // The name it already has is not checked again.
  Move(strict, "from/odd.", "to/odd.", false);
  EXPECT_EQ(strict.ReadFile("to/odd."), "odd bytes");
  Move(strict, "from/plain", "to/fine name", false);
  EXPECT_EQ(strict.ReadFile("to/fine name"), "plain bytes");
  // Without the rule the same names are taken.
  Move(admin, "from/third", "from/a:b", false);
  EXPECT_EQ(admin.ReadFile("from/a:b"), "third bytes");
}

TEST_F(FileSystemActorDeleteMoveTest, APurgeDropsAWholeSubtreeWithItsDataAndLeavesItsSiblings) {
  FsClient& client = fs_.First();
  client.CreateDir("p");
  client.CreateDir("p/a");
  client.CreateDir("p/a/deep");
  client.CreateDir("p/b");
  const FileId shallow = client.WriteFile("p/a/f1", Bytes(fs_test::kBlockSize + 1, 's')).fileId;
  const FileId deep = client.WriteFile("p/a/deep/f2", "deep bytes").fileId;
  const FileId inB = client.WriteFile("p/b/f3", "b's bytes").fileId;
  client.WriteFile("p/sibling", "sibling bytes");

  // No right or lock is consulted, and the directory need not be empty.
  CallExternal(kCall, client.Actor(), &FileSystemControl::PurgeSubtree, Path("p/a"));
  for (const char* gone : {"p/a", "p/a/f1", "p/a/deep", "p/a/deep/f2"}) {
    EXPECT_FALSE(ExistsAt(client, gone)) << gone;
  }
  EXPECT_FALSE(HasData(client, shallow));
  EXPECT_FALSE(HasData(client, deep));

  // By id: the subtree's root is named by the link it is found under.
  const FileHandle b = client.Open("p/b", 0);
  client.Close(b);
  const FileHandle p = client.Open("p", 0);
  client.Close(p);
  CallExternal(kCall, client.Actor(), &FileSystemControl::PurgeSubtreeById, FileId(b.linkId), FileId(p.linkId));
  EXPECT_FALSE(ExistsAt(client, "p/b"));
  EXPECT_FALSE(ExistsAt(client, "p/b/f3"));
  EXPECT_FALSE(HasData(client, inB));
  EXPECT_EQ(client.ReadFile("p/sibling"), "sibling bytes");
}

TEST_F(FileSystemActorDeleteMoveTest, PinnedEntriesFollowTheirMovesAndGoWithTheirDeletion) {
  FsClient& client = fs_.First();
  chain_test::FileStoreChain& chain = client.Chain();
  // The preload manager the kelsum client hands the actor after start.
  const ActorRef preloader =
      chain.System().CreateActorOf(chain.System().GetDispatcher(), "Preloader",
                                   MakePreloadManagerBuilder(client.Actor(), chain.DataCache(), chain.MetaStore()));
  CallExternal(kCall, client.Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(preloader));
  const auto pinned = [&] { return CallExternal(kCall, client.Actor(), &FileSystem::GetPinnedRootIds); };
  const auto isPinned = [&](const Path& path) {
    return CallExternal(kCall, client.Actor(), &FileSystem::IsPinned, path);
  };

  client.CreateDir("kept");
  client.CreateDir("target");
  client.WriteFile("kept/inside", "inside bytes");
  client.WriteFile("lone", "lone bytes");
  client.WriteFile("replaced", "replaced bytes");
  client.WriteFile("replacer", "replacer bytes");
  for (const char* path : {"kept", "lone", "replaced"}) {
    CallExternal(kCall, client.Actor(), &FileSystem::Pin, Path(path));
  }
  ASSERT_EQ(pinned().size(), 3u);

  Delete(client, "lone");
  Move(client, "kept", "target/kept", false);
  Move(client, "replacer", "replaced", true);
  // The reports are the actor's own messages after each call, and each
  // waits for the pinning manager's lock, which serves in arrival order: a
  // pin of an entry pinned already takes the lock after them and changes
  // nothing.
  CallExternal(kCall, client.Actor(), &FileSystem::Pin, Path("target/kept"));
  EXPECT_TRUE(isPinned("target/kept"));
  EXPECT_TRUE(isPinned("target/kept/inside"));
  EXPECT_FALSE(isPinned("replaced"));
  EXPECT_EQ(pinned().size(), 1u);
  chain.System().StopActor(preloader, kStopWait);
}

/// Marks the entry at `path` as the root of a share, as granting access
/// does, straight in the client's metadata through a metadata manager of the
/// kelsum's format.
void MarkShared(FileSystemActorChain& fs, FsClient& client, const Path& path) {
  const FileHandle handle = client.Open(path, 0);
  client.Close(handle);
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  BlockingTupleKeyStore store(client.Chain().MetaStore(), kCall);
  const std::shared_ptr<NodeKvHelper> nodes = NodeKvHelper::Create(version);
  RawFileSystemManager raw(store, *nodes);
  FsCryptoContext crypto(ShareAccessList{fs.RootShare()}, std::make_unique<AESCrypto>(),
                         FsCryptoContext::kDefaultCapacity, version);
  crypto.SetRawFileSystemManager(&raw);
  FileSystemManagerParams params;
  params.keyStore = &store;
  params.procedureStore = &store;
  params.nodeId = client.Node();
  params.cryptoContext = &crypto;
  params.nodeHelper = nodes.get();
  const std::unique_ptr<FileSystemManagerBase> manager = CreateFileSystemManager(version, std::move(params));
  manager->ShareGranted(FileId(handle.linkId), boost::uuids::uuid{{7}});
  std::vector<boost::uuids::uuid> principals;
  ASSERT_TRUE(manager->GetSharedTo(FileId(handle.linkId), &principals));
}

TEST_F(FileSystemActorDeleteMoveTest, AShareRootIsNotRemovedWithoutAUserSessionAndKeepsItsData) {
  // The fixture's actors have no user session to revoke the share through.
  FsClient& client = fs_.First();
  const std::string bytes = Bytes(fs_test::kBlockSize + 11, 'r');
  client.WriteFile("shared", bytes);
  client.WriteFile("over", "over bytes");
  MarkShared(fs_, client, "shared");

  EXPECT_EQ(MessageOf<ActorStoppedException>([&] { Delete(client, "shared"); }), "ActorStoppedException");
  EXPECT_EQ(MessageOf<ActorStoppedException>([&] { Move(client, "over", "shared", true); }),
            "ActorStoppedException");
  EXPECT_TRUE(SameBytes(client.ReadFile("shared"), bytes));
  EXPECT_EQ(client.ReadFile("over"), "over bytes");
}

// ---- A failure between the metadata change and the removal of the data ----

/// A file-system actor whose metadata writes (every batch its metadata
/// managers commit) fail while `failCommits` is set, but for the first
/// `commitsLeft` of them; what the file store writes goes its own way and is
/// not touched.
class CommitFailingFileSystemActor final : public FileSystemActor {
 public:
  CommitFailingFileSystemActor(const FileSystemContext& context, const FileSystemParams& params,
                               const ShareAccessList& shares, std::shared_ptr<std::atomic<bool>> failCommits,
                               std::shared_ptr<std::atomic<int>> commitsLeft)
      : FileSystemActor(context, params, shares, {}),
        failCommits_(std::move(failCommits)),
        commitsLeft_(std::move(commitsLeft)) {}

  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    if (failCommits_->load() && commitsLeft_->fetch_sub(1) <= 0) {
      ORVIK_THROW(IoException("Injected metadata write failure."));
    }
    FileSystemActor::Commit(std::move(batch));
  }

 private:
  std::shared_ptr<std::atomic<bool>> failCommits_;
  std::shared_ptr<std::atomic<int>> commitsLeft_;
};

/// A client of its own whose actor is a CommitFailingFileSystemActor, built
/// as the shared fixture builds its clients.
class CommitFailingClient {
 public:
  CommitFailingClient(FileSystemActorChain& fs, NodeId node, const boost::filesystem::path& directory)
      : nodes_(NodeKvHelper::Create(GetKelsumContext().GetKelsumVersion())) {
    chain_test::ChainOptions options;
    options.node = node;
    options.directory = directory;
    options.cacheSizeMiB = 64;
    chain_ = std::make_unique<chain_test::FileStoreChain>(fs.Peers(), options);
    CallExternal(kCall, chain_->MetaStore(), &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*nodes_));
    ActorSystem& system = chain_->System();
    locking_ = system.CreateActorOf(system.GetDispatcher(), "FileLockingClient",
                                    [] { return new EmptyFileLockingClient(); });
    builder_ = system.CreateActorOf(system.GetDispatcher(), "FileSystemBuilder",
                                    [] { return new callable_test::RunnerActor(); });
    FileSystemContext context;
    context.metaStore = chain_->MetaStore();
    context.synchronizer = chain_->MetaStore();
    context.fileStore = chain_->FileStore();
    context.configManager = chain_->ConfigManager();
    context.dataCache = chain_->DataCache();
    context.objectStore = chain_->Router();
    context.fileLocking = locking_;
    FileSystemParams params;
    params.name = "kelsum.workspace";
    params.blockSize = static_cast<uint32_t>(fs_test::kBlockSize);
    params.fileSizeLimit = fs_test::kBlockSize << 31;
    params.nodeNumber = node;
    const ShareAccessList shares{fs.RootShare()};
    CallExternal(kCall, builder_, &callable_test::Runner::Run, std::function<void()>([&] {
                   actor_ = system.CreateActorOf(
                       system.GetDispatcher(), "FileSystem", [=, fail = fail_, left = commitsLeft_] {
                         return new CommitFailingFileSystemActor(context, params, shares, fail, left);
                       });
                 }));
    static_cast<void>(CallExternal(-5, actor_, &FileSystemInternal::GenerateFutureFileIds, uint64_t{0}));
  }

  ~CommitFailingClient() {
    for (const ActorRef& actor : {actor_, builder_, locking_}) {
      chain_->System().StopActor(actor, kStopWait);
    }
  }

  ActorRef Actor() const { return actor_; }
  void FailMetadataWrites(bool fail) {
    commitsLeft_->store(0);
    fail_->store(fail);
  }
  /// Every metadata write after the next `count` fails.
  void FailMetadataWritesAfter(int count) {
    commitsLeft_->store(count);
    fail_->store(true);
  }

  void CreateDir(const Path& path) {
    CallExternal(kCall, actor_, &FileSystem::Close, CallExternal(kCall, actor_, &FileSystem::CreateDir, path));
  }

  FileHandle WriteFile(const Path& path, const std::string& data) {
    const FileHandle handle = CallExternal(kCall, actor_, &FileSystem::Create, path, FileSystem::LockingOptions{});
    CallExternal(kCall, actor_, &FileSystem::Write, FsClient::ContextOf(handle), MemRange(data.data(), data.size()),
                 uint64_t{0});
    CallExternal(kCall, actor_, &FileSystem::Close, handle);
    return handle;
  }

  /// The file's bytes, or the text of the failure that stopped the read.
  std::string ReadFile(const Path& path) {
    try {
      return Read(path);
    } catch (const std::exception& error) {
      return std::string("read failed: ") + GetOriginalExceptionMessage(error);
    }
  }

 private:
  std::string Read(const Path& path) {
    const FileHandle handle = CallExternal(kCall, actor_, &FileSystem::Open, path, DesiredAccess::kRead,
                                           FileSystem::LockingOptions{}, false);
    std::string bytes(4 * fs_test::kBlockSize, '\0');
    BasicMutableBuffer buffer(bytes.data(), bytes.size());
    bytes.resize(CallExternal(kCall, actor_, &FileSystem::Read, FsClient::ContextOf(handle), &buffer, uint64_t{0}));
    CallExternal(kCall, actor_, &FileSystem::Close, handle);
    return bytes;
  }

  std::shared_ptr<NodeKvHelper> nodes_;
  std::unique_ptr<chain_test::FileStoreChain> chain_;
  std::shared_ptr<std::atomic<bool>> fail_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> commitsLeft_ = std::make_shared<std::atomic<int>>(0);
  ActorRef locking_;
  ActorRef builder_;
  ActorRef actor_;
};

TEST_F(FileSystemActorDeleteMoveTest, AFailedMetadataChangeLeavesTheEntryAndItsDataReadable) {
  TempDir dir;
  CommitFailingClient client(fs_, 7, dir.Path() / "failing");
  const std::string doomed = Bytes(2 * fs_test::kBlockSize + 3, 'd');
  const std::string keeper = Bytes(fs_test::kBlockSize + 9, 'k');
  client.WriteFile("doomed", doomed);
  client.WriteFile("keeper", keeper);
  client.WriteFile("mover", "mover's bytes");
  client.CreateDir("purged");
  const std::string inside = Bytes(fs_test::kBlockSize + 1, 'p');
  client.WriteFile("purged/inside", inside);

  client.FailMetadataWrites(true);
  EXPECT_EQ(
      MessageOf<IoException>([&] { CallExternal(kCall, client.Actor(), &FileSystem::Delete, Path("doomed")); }),
      "Injected metadata write failure.");
  EXPECT_EQ(MessageOf<IoException>([&] {
              CallExternal(kCall, client.Actor(), &FileSystem::Move, Path("mover"), Path("keeper"), true);
            }),
            "Injected metadata write failure.");
  EXPECT_EQ(MessageOf<IoException>(
                [&] { CallExternal(kCall, client.Actor(), &FileSystemControl::PurgeSubtree, Path("purged")); }),
            "Injected metadata write failure.");
  client.FailMetadataWrites(false);

  // Neither the deleted, the replaced nor the purged file lost its data.
  EXPECT_TRUE(SameBytes(client.ReadFile("purged/inside"), inside));
  EXPECT_TRUE(SameBytes(client.ReadFile("doomed"), doomed));
  EXPECT_TRUE(SameBytes(client.ReadFile("keeper"), keeper));
  EXPECT_EQ(client.ReadFile("mover"), "mover's bytes");
  // And the operations go through once the metadata can be written.
  CallExternal(kCall, client.Actor(), &FileSystem::Delete, Path("doomed"));
  CallExternal(kCall, client.Actor(), &FileSystem::Move, Path("mover"), Path("keeper"), true);
  EXPECT_EQ(client.ReadFile("keeper"), "mover's bytes");
}

TEST_F(FileSystemActorDeleteMoveTest, AReplacingMoveThatStopsHalfWayLosesNeitherFile) {
  TempDir dir;
  CommitFailingClient client(fs_, 7, dir.Path() / "failing");
  const std::string keeper = Bytes(fs_test::kBlockSize + 9, 'k');
  client.WriteFile("keeper", keeper);
  client.WriteFile("mover", "mover's bytes");
  // The first metadata write goes through, every later one fails: a move
  // that changes the metadata in more than one write stops between them.
  client.FailMetadataWritesAfter(1);
  try {
    CallExternal(kCall, client.Actor(), &FileSystem::Move, Path("mover"), Path("keeper"), true);
  } catch (const IoException&) {
    // Refused as a whole: checked below.
  }
  client.FailMetadataWrites(false);
  // The move took effect wholly or not at all.
  const std::string kept = client.ReadFile("keeper");
  if (kept == "mover's bytes") {
    EXPECT_EQ(client.ReadFile("mover").rfind("read failed", 0), 0u);
  } else {
    EXPECT_TRUE(SameBytes(kept, keeper));
    EXPECT_EQ(client.ReadFile("mover"), "mover's bytes");
  }
}

// ---- The rights of a regular user's shares ----

/// What a share grants its user.
enum class Grant { None, Read, ReadWrite };

/// One operation on the entries the administrator prepared in a share:
/// whether it needs the write right (every change does), and the call.
struct Operation {
  std::string name;
  bool needsWrite;
  std::function<void(FsClient& user, const Path& share)> call;
};

std::vector<Operation> Operations() {
  return {
      {"read a file", false, [](FsClient& u, const Path& s) { EXPECT_EQ(u.ReadFile(s / "file"), "file's bytes"); }},
      {"open for reading", false,
       [](FsClient& u, const Path& s) { u.Close(u.Open(s / "file", DesiredAccess::kRead)); }},
      {"create a file", true, [](FsClient& u, const Path& s) { u.Close(u.Create(s / "new-file")); }},
      {"create a directory", true, [](FsClient& u, const Path& s) { u.Close(u.CreateDir(s / "new-dir")); }},
      {"create a link", true, [](FsClient& u, const Path& s) { u.Close(u.CreateLink(s / "new-link", "file")); }},
      {"open for writing and write", true,
       [](FsClient& u, const Path& s) {
         const FileHandle handle = u.Open(s / "written", DesiredAccess::kWrite);
         u.Write(handle, 0, "WRITTEN");
         u.Close(handle);
       }},
      {"truncate by path", true, [](FsClient& u, const Path& s) { u.SetEndOfFile(s / "truncated", 3); }},
      {"validate a deletion", true,
       [](FsClient& u, const Path& s) {
         CallExternal(kCall, u.Actor(), &FileSystem::ValidateDelete, s / "victim", IdAt(u, s / "victim"));
       }},
      {"delete a file", true, [](FsClient& u, const Path& s) { Delete(u, s / "victim"); }},
      {"delete a directory", true, [](FsClient& u, const Path& s) { DeleteDir(u, s / "empty"); }},
      {"rename", true, [](FsClient& u, const Path& s) { Move(u, s / "mover", s / "moved", false); }},
      {"move into a subdirectory", true,
       [](FsClient& u, const Path& s) { Move(u, s / "traveller", s / "sub/traveller", false); }},
      {"replace by a move", true, [](FsClient& u, const Path& s) { Move(u, s / "replacer", s / "file2", true); }},
  };
}

/// The entries each operation works on.
void PrepareShare(FsClient& admin, const Path& share) {
  admin.CreateDir(share);
  admin.CreateDir(share / "sub");
  admin.CreateDir(share / "empty");
  for (const char* name : {"file", "written", "truncated", "victim", "mover", "traveller", "replacer", "file2"}) {
    admin.WriteFile(share / name, std::string(name) + "'s bytes");
  }
}

/// What the administrator sees in the share after the user's operations:
/// each changing operation's effect present exactly when it was allowed.
void ExpectShareAfter(FsClient& admin, const Path& share, bool changed) {
  EXPECT_EQ(ExistsAt(admin, share / "new-file"), changed);
  EXPECT_EQ(ExistsAt(admin, share / "new-dir"), changed);
  EXPECT_EQ(ExistsAt(admin, share / "new-link"), changed);
  EXPECT_EQ(admin.ReadFile(share / "written"), changed ? "WRITTEN's bytes" : "written's bytes");
  EXPECT_EQ(admin.ReadFile(share / "truncated"), changed ? "tru" : "truncated's bytes");
  EXPECT_EQ(ExistsAt(admin, share / "victim"), !changed);
  EXPECT_EQ(ExistsAt(admin, share / "empty"), !changed);
  EXPECT_EQ(ExistsAt(admin, share / "mover"), !changed);
  EXPECT_EQ(ExistsAt(admin, share / "moved"), changed);
  EXPECT_EQ(ExistsAt(admin, share / "traveller"), !changed);
  EXPECT_EQ(ExistsAt(admin, share / "sub/traveller"), changed);
  EXPECT_EQ(admin.ReadFile(share / "file2"), changed ? "replacer's bytes" : "file2's bytes");
  EXPECT_EQ(admin.ReadFile(share / "file"), "file's bytes");
}

TEST_F(FileSystemActorDeleteMoveTest, EachOperationIsAllowedOrRefusedAsTheUsersShareGrants) {
  FsClient& admin = fs_.First();
  struct ShareCase {
    std::string name;
    Grant grant;
    Permissions permissions;
  };
  const std::vector<ShareCase> shares = {
      {"none", Grant::None, Permissions{}},
      {"ro", Grant::Read, Permissions{1}},
      {"rw", Grant::ReadWrite, Permissions{1, 2}},
  };
  ShareAccessList granted;
  for (const ShareCase& share : shares) {
    PrepareShare(admin, share.name);
    granted.push_back(fs_.ShareOf(share.name, share.permissions, share.name));
  }
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser(granted);
  user.Chain().Synchronize();

  for (const ShareCase& share : shares) {
    for (const Operation& operation : Operations()) {
      SCOPED_TRACE(share.name + ": " + operation.name);
      const bool allowed = operation.needsWrite ? share.grant == Grant::ReadWrite : share.grant != Grant::None;
      if (allowed) {
        EXPECT_NO_THROW(operation.call(user, share.name));
      } else {
        EXPECT_EQ(MessageOf<AuthorizationException>([&] { operation.call(user, share.name); }),
                  "Authorization exception.");
      }
    }
  }
  // A deletion of the wrong kind: DeleteDir tells the type before any
  // right, Delete only after the write right.
  for (const ShareCase& share : shares) {
    SCOPED_TRACE(share.name);
    EXPECT_EQ(MessageOf<NotDirException>([&] { DeleteDir(user, Path(share.name) / "file"); }),
              "This is not a directory.");
    if (share.grant == Grant::ReadWrite) {
      EXPECT_EQ(MessageOf<IsDirException>([&] { Delete(user, Path(share.name) / "sub"); }), "This is a directory.");
    } else {
      EXPECT_EQ(MessageOf<AuthorizationException>([&] { Delete(user, Path(share.name) / "sub"); }),
                "Authorization exception.");
    }
  }
  fs_.Sync(user, admin);
  for (const ShareCase& share : shares) {
    SCOPED_TRACE(share.name);
    ExpectShareAfter(admin, share.name, share.grant == Grant::ReadWrite);
  }
}

/// Removes the file node of the entry at `path` from `client`'s metadata and
/// pushes that to the hub: what a creation that wrote the entry's record
/// before the node left when it was cut off between the two.
FileId DropNodeOf(FileSystemActorChain& fs, FsClient& client, FsClient& other, const Path& path) {
  const FileId id = IdAt(client, path);
  const std::unique_ptr<NodeKvHelper> nodes = NodeKvHelper::Create(GetKelsumContext().GetKelsumVersion());
  BlockingTupleKeyStore store(client.Chain().MetaStore(), kCall);
  const std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
  batch->Delete(nodes->MakeKind20Key(id));
  for (const NodeId node : {client.Node(), other.Node()}) {
    batch->Delete(nodes->MakeLocalMetadataKey(node, id));
  }
  store.Commit(batch);
  fs.Sync(client, other);
  return id;
}

TEST_F(FileSystemActorDeleteMoveTest, ANameHeldByAnEntryWithoutItsNodeIsFreedByTheNextCreateOrDelete) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  first.CreateDir("dir");
  first.Close(first.Create("dir/created"));
  first.Close(first.Create("dir/deleted"));
  first.Close(first.Create("dir/kept"));
  fs_.Sync(first, second);
  DropNodeOf(fs_, first, second, "dir/created");
  DropNodeOf(fs_, first, second, "dir/deleted");

  // Another client takes the names again: a create makes a whole file, a
  // delete removes what held the name.
  const FileHandle fresh = second.WriteFile("dir/created", "fresh");
  EXPECT_EQ(second.ReadFile("dir/created"), "fresh");
  static_cast<void>(Delete(second, "dir/deleted"));
  second.WriteFile("dir/deleted", "again");
  EXPECT_EQ(second.ReadFile("dir/deleted"), "again");

  fs_.Sync(second, first);
  EXPECT_EQ(first.ReadFile("dir/created"), "fresh");
  EXPECT_EQ(first.ReadFile("dir/deleted"), "again");
  EXPECT_EQ(first.ReadFile("dir/kept"), "");
  EXPECT_EQ(IdAt(first, "dir/created"), fresh.fileId);
}

TEST_F(FileSystemActorDeleteMoveTest, TheDataARemovalCouldNotFreeIsKeptForTheNextStartWhichFreesIt) {
  FsClient& client = fs_.First();
  const std::string bytes = Bytes(3 * fs_test::kBlockSize + 5, 'r');
  const FileId lost = client.WriteFile("lost", bytes).fileId;
  const FileId plain = client.WriteFile("plain", bytes).fileId;
  client.WriteFile("kept", bytes);
  client.FlushAll();
  client.Chain().FlushToStorage();
  {
    // Freeing the file's data fails once its record is gone: the removal
    // has taken effect and succeeds.
    ScopedDebugPoints points;
    points.Arm("FileSystem.DeleteData.AttributesRemoved", "RaiseIoException");
    EXPECT_EQ(Delete(client, "lost").fileId, lost);
  }
  EXPECT_FALSE(ExistsAt(client, "lost"));
  ASSERT_TRUE(HasData(client, lost));
  EXPECT_EQ(Delete(client, "plain").fileId, plain);
  EXPECT_FALSE(HasData(client, plain));
  // Stored for the next start, which sends the actor this call.
  const auto pending = [&] {
    const Config::SettingList settings = CallExternal(
        kCall, client.Chain().ConfigManager(), &ConfigManagerBase::GetTargetSettings, std::string("FileSystem"));
    return Config::GetRequiredStringList("PendingDataReleases", settings);
  };
  EXPECT_EQ(pending(), Config::MultiString{lost.ToString()});
  CallExternal(kCall, client.Actor(), &FileSystemSelf::RetryPendingReleases);
  EXPECT_FALSE(HasData(client, lost)) << "the data of the removed file is never freed";
  EXPECT_TRUE(SameBytes(client.ReadFile("kept"), bytes));
  // Freed once: nothing is left for a later start.
  EXPECT_TRUE(pending().empty());
}

// The releases kept from before fill nearly all of the setting's value: a
// few more no longer fit one setting. Each removal has taken effect all the
// same and must answer so.
TEST_F(FileSystemActorDeleteMoveTest, RemovalsWhosePendingReleasesNoLongerFitTheSettingStillSucceed) {
  // Each text costs four bytes more than its characters: 5030 of nine fill
  // 65390 of the list's 65535 bytes.
  Config::MultiString earlier;
  for (uint32_t i = 0; i < 5030; ++i) {
    earlier.push_back(std::to_string(1000000 + i) + ":9");
  }
  fs_test::FsClientOptions options;
  options.localSettings = {Config::Setting("FileSystem.PendingDataReleases", earlier)};
  // Every release fails, also those the start tries again.
  ScopedDebugPoints points;
  points.Arm("FileSystem.DeleteData.AttributesRemoved", "RaiseIoException", 1000000);
  FsClient& client = fs_.AddClient(options);
  const Config::SettingList stored = CallExternal(kCall, client.Chain().ConfigManager(),
                                                  &ConfigManagerBase::GetTargetSettings, std::string("FileSystem"));
  ASSERT_EQ(Config::GetRequiredStringList("PendingDataReleases", stored).size(), earlier.size());
  // Ids of eight characters and more: 19 of them fill the rest.
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) {
    names.push_back("removed " + std::to_string(i));
    client.WriteFile(names.back(), Bytes(fs_test::kBlockSize + 5, static_cast<char>('a' + i)));
  }
  client.FlushAll();
  for (const std::string& name : names) {
    EXPECT_NO_THROW(Delete(client, name)) << name;
    EXPECT_FALSE(ExistsAt(client, name)) << name;
  }
}

// More releases pending than one setting value holds: every one is stored,
// and the next start reads them all back and frees the data of each.
TEST_F(FileSystemActorDeleteMoveTest, PendingReleasesBeyondOneSettingValueAreAllFreedAfterTheNextStart) {
  // As above, 5200 ids of nine characters fill 67600 bytes, more than a
  // value holds.
  Config::MultiString expected;
  for (uint32_t i = 0; i < 5200; ++i) {
    expected.push_back(std::to_string(1000000 + i) + ":9");
  }
  fs_test::FsClientOptions options;
  options.localSettings = Config::MakeListParts("FileSystem.PendingDataReleases", expected);
  std::vector<FileId> removed;
  FsClient* restarted = nullptr;
  {
    // Every release fails, also those each start tries again.
    ScopedDebugPoints points;
    points.Arm("FileSystem.DeleteData.AttributesRemoved", "RaiseIoException", 1000000);
    FsClient& client = fs_.AddClient(options);
    for (int i = 0; i < 8; ++i) {
      const std::string name = "removed " + std::to_string(i);
      removed.push_back(client.WriteFile(name, Bytes(fs_test::kBlockSize + 5, static_cast<char>('a' + i))).fileId);
      expected.push_back(removed.back().ToString());
    }
    client.FlushAll();
    client.Chain().FlushToStorage();
    for (int i = 0; i < 8; ++i) {
      EXPECT_NO_THROW(Delete(client, "removed " + std::to_string(i))) << i;
    }
    const Config::SettingList stored = CallExternal(
        kCall, client.Chain().ConfigManager(), &ConfigManagerBase::GetTargetSettings, std::string("FileSystem"));
    const Config::MultiString pending = Config::GetRequiredListParts("PendingDataReleases", stored);
    // Counts first: the lists are too long to print.
    ASSERT_EQ(pending.size(), expected.size());
    ASSERT_TRUE(pending == expected);
    // The next start of the client reads what it stored: its parts, given
    // to a client of its own, which learns of the files from the hub.
    fs_test::FsClientOptions next;
    for (const Config::Setting& setting : stored) {
      if (setting.name.rfind("PendingDataReleases", 0) == 0) {
        next.localSettings.push_back(setting);
      }
    }
    restarted = &fs_.AddClient(next);
    fs_.Sync(client, *restarted);
    // Beside the start's own retry, which the actor may still be working
    // through (it awaits the store for each release): the data is looked at
    // while every release still fails, since that retry goes on once the
    // failures end.
    CallExternal(kCall, restarted->Actor(), &FileSystemSelf::RetryPendingReleases);
    for (const FileId& id : removed) {
      ASSERT_TRUE(HasData(*restarted, id)) << id;
    }
  }
  CallExternal(kCall, restarted->Actor(), &FileSystemSelf::RetryPendingReleases);
  for (const FileId& id : removed) {
    EXPECT_FALSE(HasData(*restarted, id)) << "the data of the removed file " << id << " is never freed";
  }
}

}  // namespace
