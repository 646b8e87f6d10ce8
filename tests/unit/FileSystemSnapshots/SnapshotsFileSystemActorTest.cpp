// The snapshots actor over a real client of the hub for tests, before any
// snapshot exists: its construction from the mount settings, its start and
// stop, the root of an empty tree, and the refusal of every change.
#include "FileSystem/Snapshots/SnapshotsFileSystemActor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "FileSystem/Snapshots/SnapshotTreeNames.h"
#include "FileSystemActorChain.h"
#include "Metadata/DirReaderCommon.h"
#include "Platform/Unix/FsPlatformHelperBase.h"
#include "SnapshotsView.h"
#include "ThrownBy.h"
#include "MissingPrerequisite.h"

namespace {

using fs_test::FileSystemActorChain;
using snapshots_test::MountSettings;
using snapshots_test::Path;
using snapshots_test::SnapshotsView;

// Copies the mount settings in their order and leaves out each entry of this name. Names are
// compared without a section, so "MountPointLinux" matches where "FileSystem.MountPointLinux"
// would not. A name that is not in the list gives back the full list, and a misspelt one would
// therefore make the construction succeed.
Config::SettingList Without(const std::string& name) {
  Config::SettingList settings;
  for (const Config::Setting& setting : MountSettings()) {
    if (setting.name != name) {
      settings.push_back(setting);
    }
  }
  return settings;
}

TEST(SnapshotsFileSystemActorConstructionTest, TakesTheMountOptionsFromItsSettings) {
  // Construction alone parses the settings. Default-made context, parameters and store builder are
  // enough for it, so these tests need neither the hub nor the fixture below.
  const SnapshotsFileSystemActor actor(FileSystemContext{}, FileSystemParams{}, FileStoreBuilder{}, {},
                                       MountSettings());
  const MountOptions options = const_cast<SnapshotsFileSystemActor&>(actor).GetMountOptions();
  EXPECT_EQ(options.ioTimeoutMs, 30000u);
  EXPECT_FALSE(options.windowsPermissions);
  EXPECT_TRUE(options.fileLocking);
  EXPECT_EQ(options.mountPoint, "/mnt/snapshots");
  EXPECT_EQ(options.defaultMountPointScheme, 1u);
  EXPECT_EQ(options.rootPoint, "");
  EXPECT_TRUE(options.fuseAllowOther);

  // The second half covers the fallbacks. "MountPointLinux" and "FuseAllowOtherLinux" may be
  // absent and then read as "" and false, while the scheme is required and so is replaced in place
  // instead of removed.
  Config::SettingList optionalGone = Without("MountPointLinux");
  for (Config::Setting& setting : optionalGone) {
    if (setting.name == "DefaultMountPointScheme") {
      // The scheme is given as text and comes out as a number: "SystemPath" is expected as 2
      // below, where the unchanged settings gave 1.
      setting = Config::Setting("FileSystem.DefaultMountPointScheme", std::string("SystemPath"));
    }
  }
  // The lambda runs at once and fills a separate list while it reads the old one. The assignment
  // happens only after it returns, so the loop never walks a list that is changing.
  optionalGone = [&] {
    Config::SettingList kept;
    for (const Config::Setting& setting : optionalGone) {
      if (setting.name != "FuseAllowOtherLinux") {
        kept.push_back(setting);
      }
    }
    return kept;
  }();
  SnapshotsFileSystemActor sparse(FileSystemContext{}, FileSystemParams{}, FileStoreBuilder{}, {}, optionalGone);
  EXPECT_EQ(sparse.GetMountOptions().mountPoint, "");
  EXPECT_EQ(sparse.GetMountOptions().defaultMountPointScheme, 2u);
  EXPECT_FALSE(sparse.GetMountOptions().fuseAllowOther);
}

TEST(SnapshotsFileSystemActorConstructionTest, AMissingRequiredSettingFailsTheConstruction) {
  // These five have no fallback. One is left out at a time, so the message can name only that one:
  // without "RootPoint" it must read "Invalid key RootPoint". A setting that becomes optional has
  // to leave this list and join the sparse case above.
  for (const char* name :
       {"IoTimeout", "WindowsPermissions", "FileLocking", "DefaultMountPointScheme", "RootPoint"}) {
    SCOPED_TRACE(name);
    const Thrown thrown = ThrownBy<InvalidKeyException>([&] {
      SnapshotsFileSystemActor actor(FileSystemContext{}, FileSystemParams{}, FileStoreBuilder{}, {}, Without(name));
    });
    EXPECT_EQ(thrown.message, std::string("Invalid key ") + name);
  }
}

TEST(SnapshotsFileSystemActorConstructionTest, SplitsPathsIntoALowerCasedKeyAndTheRestAsGiven) {
  // One row holds the path as a caller writes it, the first level as the look-up key, and what
  // remains for the snapshot. An empty key stands for the root of the tree, and an empty rest for
  // the snapshot's own directory.
  struct Case {
    std::string path;
    std::string key;
    std::string rest;
  };
  // Only the key loses its letter case. For "Snapshot 1//Docs/./x/../A.txt/" the doubled slash,
  // the "." and the last slash vanish and "x/.." cancels out, which leaves "snapshot 1" and
  // "Docs/A.txt". The byte forms in the last rows must not be taken for "/" or "..": otherwise a
  // name would split into two levels, or the path would climb out of its directory.
  const Case cases[] = {
      {"", "", ""},
      {"/", "", ""},
      {".", "", ""},
      {"Snapshot 12 Weekly", "snapshot 12 weekly", ""},
      {"/SNAPSHOT 12 WEEKLY/", "snapshot 12 weekly", ""},
      {"snapshot 12 weekly/a.txt", "snapshot 12 weekly", "a.txt"},
      // The rest is the snapshot's own path, which its file system reads.
      {"SNAPSHOT 12 WEEKLY/Docs/A.txt", "snapshot 12 weekly", "Docs/A.txt"},
      {"Snapshot 1//Docs/./x/../A.txt/", "snapshot 1", "Docs/A.txt"},
      // An incomplete UTF-8 sequence at the end of a name keeps its byte
      // and the "/" after it.
      {"Snapshot 1 \xc3/Docs/A.txt", "snapshot 1 \xc3", "Docs/A.txt"},
      {"Snapshot 1 \xf0\x9f/B", "snapshot 1 \xf0\x9f", "B"},
      // The forms of names no path carries reach the snapshot as they are.
      {"Snapshot 1/docs/x\xC0\xAFy", "snapshot 1", "docs/x\xC0\xAFy"},
      {"Snapshot 1/\xC0\xAE\xC0\xAE/\xC0\x80", "snapshot 1", "\xC0\xAE\xC0\xAE/\xC0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The outcome depends on Path and SplitPath together, since the text goes through the Path
    // constructor before it is split.
    const auto [key, rest] = SnapshotTree::SplitPath(Path(c.path));
    EXPECT_EQ(key.generic_string(), c.key);
    EXPECT_EQ(rest.generic_string(), c.rest);
  }
}

TEST(SnapshotsFileSystemActorConstructionTest, NamesSnapshotDirectoriesByIdAndName) {
  // The label starts out empty, and the first expectation relies on that: with no label the name
  // ends at the number, without a trailing blank.
  SnapshotInfo snapshot;
  snapshot.id = 12;
  EXPECT_EQ(SnapshotTree::MakeDirName(snapshot.id, snapshot.label), "Snapshot 12");
  snapshot.label = "Weekly";
  EXPECT_EQ(SnapshotTree::MakeDirName(snapshot.id, snapshot.label), "Snapshot 12 Weekly");
  snapshot.label = " before-upgrade ";
  // The label is not trimmed. Its own leading blank follows the separating one, which makes two
  // after "12", and its trailing blank stays at the end of the name.
  EXPECT_EQ(SnapshotTree::MakeDirName(snapshot.id, snapshot.label), "Snapshot 12  before-upgrade ");
  // A "/" would split the directory into levels no path reaches.
  snapshot.label = "2026/12/20";
  // Each "/" becomes "_", so the name stays a single level. Two labels that differ only in those
  // characters give the same text after the id, and the id keeps the names apart.
  EXPECT_EQ(SnapshotTree::MakeDirName(snapshot.id, snapshot.label), "Snapshot 12 2026_12_20");
  snapshot.creationTime = 77;
  const FsEntry entry = SnapshotsFileSystemActor::MakeSnapshotDirEntry(snapshot);
  // The reserved id is shared by the directories of all snapshots, as file id and as link id. Only
  // the snapshot id, 12 here, tells one directory from another, so code that keys on the file id
  // alone would mix them up.
  EXPECT_EQ(entry.fileId, FileId::ReservedId3());
  EXPECT_EQ(FileId(entry.linkId), FileId::ReservedId3());
  EXPECT_EQ(entry.snapshotId, 12u);
  EXPECT_EQ(entry.type, FsEntry::Type::Dir);
  // Octal 040000 marks a directory, and 0755 lets the owner write and everybody else read and
  // enter.
  EXPECT_EQ(entry.unixMode, 040755u);
  // A snapshot has one time, and the entry shows it both as creation and as update time.
  EXPECT_EQ(entry.creationTime, 77u);
  EXPECT_EQ(entry.updateTime, 77u);
  EXPECT_TRUE(entry.attributes.empty());
}

class SnapshotsFileSystemActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chain_.Ready()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server of the tests is not installed (./dev deps)";
    }
    // The null pointer means that the view reports to no host.
    view_ = std::make_unique<SnapshotsView>(chain_.First(), nullptr);
  }
  // GoogleTest calls this even after a skipped SetUp, when there is no view yet; resetting an
  // empty pointer does nothing. After a real test the view goes here, while the chain whose client
  // it uses still exists.
  void TearDown() override { view_.reset(); }

  ActorRef Actor() const { return view_->Actor(); }

  // Declared before the view, so that it is destroyed after it: members go in reverse order.
  FileSystemActorChain chain_;
  std::unique_ptr<SnapshotsView> view_;
};

TEST_F(SnapshotsFileSystemActorTest, AnEmptyTreeShowsOnlyItsRoot) {
  // The empty path and "/" both name the root, and the calls below use either spelling.
  EXPECT_TRUE(view_->ReadDir(Path()).empty());
  EXPECT_TRUE(view_->ReadDir(Path("/")).empty());
  EXPECT_TRUE(CallExternal(0, Actor(), &FileSystem::IsDirEmpty, Path("/")));
  EXPECT_TRUE(CallExternal(0, Actor(), &FileSystem::DirExists, Path()));
  const FsEntry root = CallExternal(0, Actor(), &FileSystem::GetEntry, Path("/"), FileSystem::GetFlags::Type{0});
  EXPECT_EQ(root.fileId, FileId::Root());
  EXPECT_EQ(root.snapshotId, SnapshotsFileSystemActor::kNoSnapshot);
  EXPECT_EQ(root.type, FsEntry::Type::Dir);
  // Zero because there is no snapshot yet. Once there are some, the root takes the creation time
  // of the newest.
  EXPECT_EQ(root.creationTime, 0u);
  EXPECT_EQ(root.unixMode, 040755u);
  const ReadDirResult partial = CallExternal(0, Actor(), &FileSystem::ReadDirPartial, Path(), Tuple(), uint64_t{1});
  EXPECT_TRUE(partial.entries.empty());
  EXPECT_TRUE(CallExternal(0, Actor(), &FileSystemControl::IsVirtualRoot));
  EXPECT_TRUE(CallExternal(0, Actor(), &FileSystemControl::GetHostFlag));
  EXPECT_EQ(CallExternal(0, Actor(), &FileSystemControl::GetMountOptions).mountPoint, "/mnt/snapshots");
  EXPECT_EQ(CallExternal(0, Actor(), &FileSystem::GetParams).nodeNumber, chain_.First().Node());
  // The settings are not handed back, although the mount options made from them are answered
  // above.
  EXPECT_TRUE(CallExternal(0, Actor(), &Config::Configurable::GetSettings).empty());
}

TEST_F(SnapshotsFileSystemActorTest, RootAndUnknownSnapshotsFailTheirLookUps) {
  // Asking whether the root is a file throws instead of answering false. False is the answer for a
  // missing file inside a snapshot that exists.
  const Thrown fileAtRoot =
      ThrownBy<InvalidPathException>([&] { CallExternal(0, Actor(), &FileSystem::FileExists, Path("/")); });
  EXPECT_EQ(fileAtRoot.message, "The path is invalid.");
  const Thrown unknown = ThrownBy<InvalidPathException>([&] {
    CallExternal(0, Actor(), &FileSystem::GetEntry, Path("Snapshot 9/a.txt"), FileSystem::GetFlags::Type{0});
  });
  // The error carries the look-up key and not the path as given: "Snapshot 9/a.txt" is reported as
  // "snapshot 9", lower-cased, in quotes and without the rest.
  EXPECT_EQ(unknown.extras, std::vector<std::string>{"\"snapshot 9\""});
  const Thrown noView = ThrownBy<InvalidArgumentException>(
      [&] { CallExternal(0, Actor(), &SnapshotActorProvider::GetFSActor, SnapshotsFileSystemActor::kNoSnapshot); });
  EXPECT_EQ(noView.message, "Cannot get current view actor while in all snapshots mode.");
  // Reading through a handle of the root needs a snapshot's child.
  const FileHandle root = CallExternal(0, Actor(), &FileSystem::Open, Path("/"), DesiredAccess::kRead,
                                       FileSystem::LockingOptions{}, false);
  EXPECT_EQ(root.fileId, FileId::Root());
  std::string bytes(4, '\0');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  ThrownBy<InvalidArgumentException>([&] {
    CallExternal(0, Actor(), &FileSystem::Read, FileContext{root.linkId, root.fileId, root.snapshotId}, &buffer,
                 uint64_t{0});
  });
  // A path that fails its look-up is no external file, and the others are
  // still answered.
  const std::vector<FsEntryStateRecord> states = CallExternal(0, Actor(), &FileSystemExtended::GetEntriesState,
                                                              std::vector<Path>{Path("Snapshot 9/x"), Path()});
  // Fatal on purpose, since the next lines index both elements.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(states[0].isExternalFile);
  EXPECT_FALSE(states[1].isExternalFile);
}

/// Every changing operation and every missing feature, with what it throws.
TEST_F(SnapshotsFileSystemActorTest, RefusesEveryChangeAndEveryMissingFeature) {
  // No snapshot 1 exists here, and a look-up of this path would throw InvalidPathException. The
  // exceptions expected below therefore also show that the refusal comes before the look-up.
  const Path any("Snapshot 1/a.txt");
  const FileContext context{LinkId(FileId::ReservedId3()), FileId::ReservedId3(), 1};
  // The write ranges point into this string and the lambdas capture by reference, so the locals
  // they use must outlive both loops.
  const std::string data = "x";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  const std::string notImplemented = "This operation is not implemented.";
  const std::string readOnly = "The file is read-only.";
  const std::string pinning = "Pinning is not supported in snapshot mode.";
  const std::string hydration = "Pre-hydration is not supported in snapshot mode.";
  const std::string locking = "Locking is not supported in snapshot mode.";
  const std::string link = "Direct link is not supported in snapshot mode.";
  const ActorRef a = Actor();
  const std::vector<Case> notImplementedCases = {
      {"Create", [&] { CallExternal(0, a, &FileSystem::Create, any, FileSystem::LockingOptions{}); },
       notImplemented},
      {"Open truncating",
       [&] {
         // The last argument asks for truncation, and it decides the error: with true the open is
         // not implemented, with false the same write access is answered as read-only further
         // down.
         CallExternal(0, a, &FileSystem::Open, any, DesiredAccess::kWrite, FileSystem::LockingOptions{}, true);
       },
       notImplemented},
      {"Write", [&] { CallExternal(0, a, &FileSystem::Write, context, MemRange(data.data(), 1), uint64_t{0}); },
       notImplemented},
      {"CreateLink", [&] { CallExternal(0, a, &FileSystem::CreateLink, any, Path("b")); }, notImplemented},
      {"SetEndOfFile", [&] { CallExternal(0, a, &FileSystem::SetEndOfFile, any, uint64_t{0}); }, notImplemented},
      {"SetEndOfFileById", [&] { CallExternal(0, a, &FileSystem::SetEndOfFileById, context, uint64_t{0}); },
       notImplemented},
      {"Delete", [&] { CallExternal(0, a, &FileSystem::Delete, any); }, notImplemented},
      {"Move", [&] { CallExternal(0, a, &FileSystem::Move, any, Path("Snapshot 1/b"), false); }, notImplemented},
      {"CreateDir", [&] { CallExternal(0, a, &FileSystem::CreateDir, any); }, notImplemented},
      {"DeleteDir", [&] { CallExternal(0, a, &FileSystem::DeleteDir, any); }, notImplemented},
      {"SetAttribute",
       [&] { CallExternal(0, a, &FileSystem::SetAttribute, any, SetAttrParams{}, MemRange(data.data(), 1)); },
       notImplemented},
      {"SetUpdateTime", [&] { CallExternal(0, a, &FileSystem::SetUpdateTime, any, uint64_t{1}); }, notImplemented},
      {"SetUpdateTimeById", [&] { CallExternal(0, a, &FileSystem::SetUpdateTimeById, context, uint64_t{1}); },
       notImplemented},
      {"SetUnixOwner", [&] { CallExternal(0, a, &FileSystem::SetUnixOwner, any, UnixPermissions::Owner{}); },
       notImplemented},
      {"SetUnixMode", [&] { CallExternal(0, a, &FileSystem::SetUnixMode, any, uint32_t{0644}); }, notImplemented},
      {"SetUnixModeById",
       [&] { CallExternal(0, a, &FileSystem::SetUnixModeById, FileId::ReservedId3(), uint32_t{0644}); },
       notImplemented},
      {"PurgeSubtree", [&] { CallExternal(0, a, &FileSystemControl::PurgeSubtree, any); }, notImplemented},
      {"ShareGranted",
       [&] { CallExternal(0, a, &FileSystemControl::ShareGranted, FileId::Root(), boost::uuids::uuid{}); },
       notImplemented},
      {"GetEntryId", [&] { CallExternal(0, a, &FileSystemInternal::GetEntryId, any, false); }, notImplemented},
      {"Pin", [&] { CallExternal(0, a, &FileSystem::Pin, any); }, pinning},
      {"Unpin", [&] { CallExternal(0, a, &FileSystem::Unpin, any); }, pinning},
      {"IsPinned", [&] { CallExternal(0, a, &FileSystem::IsPinned, any); }, pinning},
      {"GetPinnedRootIds", [&] { CallExternal(0, a, &FileSystem::GetPinnedRootIds); }, pinning},
      {"IsInSubtree", [&] { CallExternal(0, a, &FileSystemExtended::IsInSubtree, FileId::Root(), FileId::Root()); },
       pinning},
      {"PreHydrate", [&] { CallExternal(0, a, &FileSystem::PreHydrate, any); }, hydration},
      {"GetPreHydrationRoots", [&] { CallExternal(0, a, &FileSystemExtended::GetPreHydrationRoots); }, hydration},
      {"ListLockableSiblings",
       [&] { CallExternal(0, a, &FileSystemInternal::ListLockableSiblings, FileId::ReservedId3()); }, locking},
      {"GetDirectLink", [&] { CallExternal(0, a, &FileSystemExtended::GetDirectLink, any, int32_t{0}); }, link},
  };
  for (const Case& c : notImplementedCases) {
    SCOPED_TRACE(c.name);
    // One exception type covers the whole table. Only the message separates a refused change from
    // pinning, hydration, locking or direct links, so both are checked.
    const Thrown thrown = ThrownBy<NotImplementedException>(c.call);
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.message, c.text);
  }
  const std::vector<Case> readOnlyCases = {
      // An open for writing is refused before the path is looked at.
      {"Open for writing",
       [&] {
         CallExternal(0, a, &FileSystem::Open, Path("Snapshot 404/x"), DesiredAccess::kWrite,
                      FileSystem::LockingOptions{}, false);
       },
       readOnly},
      {"ValidateDelete", [&] { CallExternal(0, a, &FileSystem::ValidateDelete, any, FileId::ReservedId3()); },
       readOnly},
      {"ValidateRemoveAttribute", [&] { CallExternal(0, a, &FileSystem::ValidateRemoveAttribute, any); }, readOnly},
      {"RemoveAttribute", [&] { CallExternal(0, a, &FileSystem::RemoveAttribute, any, std::string("n")); },
       readOnly},
  };
  for (const Case& c : readOnlyCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrownBy<FileReadOnlyException>(c.call).message, c.text);
  }
  // A refusal creates no child, and the actor goes on serving.
  EXPECT_TRUE(CallExternal(0, Actor(), &FileSystem::LockByteRange, LockFileParams{}));
  CallExternal(0, Actor(), &FileSystem::UnlockByteRange, UnlockFileParams{});
  EXPECT_TRUE(view_->ReadDir(Path()).empty());
}

TEST(SnapshotsFileSystemActorConstructionTest, TheKeyStoreFacetRefusesWrites) {
  // Called on the object, as code that holds the actor as a key store does.
  SnapshotsFileSystemActor actor(FileSystemContext{}, FileSystemParams{}, FileStoreBuilder{}, {}, MountSettings());
  // These two calls fail as assertions with their own text, unlike the file system's changes,
  // which throw NotImplementedException.
  EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { actor.CreateWriteBatch(); }).message,
            "CreateWriteBatch in snapshot mode");
  // The null batch is enough, because the refusal does not depend on what is committed.
  EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { actor.Commit(nullptr); }).message, "Commit in snapshot mode");
}

}  // namespace
