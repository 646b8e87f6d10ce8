// The file-system actors without write access over a real kelsum: a client
// of the kelsum writes through its own file-system actor, and a second
// client of the same hub and bucket mounts it read-only or in single-snapshot
// mode (a snapshot taken at the hub's "SnapshotService"). Every changing
// operation of every interface is refused with its error, and neither the
// second client's view, nor the writer's after a full round through the hub,
// nor the bucket's objects change; reads pass through.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <typeinfo>
#include <set>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "AuditDirReads.h"
#include "BuiltFsClient.h"
#include "ChangingOperations.h"
#include "Common/Exceptions.h"
#include "FileStoreChain.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/ResolvedPaths.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "FileSystem/SnapshotMode/FileSystemActorBuilder.h"
#include "FileSystem/SnapshotMode/FileSystemReadOnlyActor.h"
#include "FileSystem/SnapshotMode/SnapshotModeFileSystemActor.h"
#include "FileSystem/Snapshots/SnapshotTreeNames.h"
#include "FileSystemActorChain.h"
#include "HostOSRecorder.h"
#include "KelsumView.h"
#include "LogCapture.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "Platform/Termination.h"
#include "ThrownBy.h"

namespace {

using fs_test::BuiltFsClient;
using fs_test::BuiltFsClientOptions;
using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::HubSnapshots;
using refusal_test::Refusal;
using refusal_test::Targets;
using view_test::KelsumView;
using view_test::ViewOf;
using Path = boost::filesystem::path;

std::set<std::string> ObjectKeys(chain_test::FileStoreChain& chain) {
  std::set<std::string> keys;
  for (const auto& object : chain.BucketObjects()) {
    keys.insert(object.key + " " + std::to_string(object.size));
  }
  return keys;
}

fs_test::FsActorBuilder TheDefaultBuilder() {
  return [](const FileSystemContext& context, const FileStoreBuilder& fileStores, const FileSystemParams& params,
            const ShareAccessList& shares) {
    return DefaultFileSystemActorBuilder(context, fileStores, params, shares);
  };
}

FsEntry EntryAt(const ActorRef& fs, const Path& path) {
  return CallExternal(0, fs, &FileSystem::GetEntry, path, FileSystem::GetFlags::Type{0});
}

/// Ignores the SIGTERM that a termination request sends, and marks the
/// stored reason so that the empty reason of a request shows.
class TerminationWatch {
 public:
  TerminationWatch() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &saved_);
    ResetTermination();
    RequestTermination("no request yet");
    ResetTermination();
  }
  ~TerminationWatch() {
    ResetTermination();
    ::sigaction(SIGTERM, &saved_, nullptr);
  }
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  bool Requested() const { return GetTerminationReason().empty(); }

 private:
  struct sigaction saved_ {};
};

std::set<std::string> NamesIn(const ActorRef& fs, const Path& dir) {
  std::set<std::string> names;
  for (const FsEntry& entry : CallExternal(0, fs, &FileSystem::ReadDir, dir)) {
    names.insert(entry.name);
  }
  return names;
}

/// The features a snapshot does without, refused with their own texts.
void ExpectFeaturesRefused(const ActorRef& fs, const Targets& t) {
  const std::string pinning = "Pinning is not supported in snapshot mode.";
  const std::string preHydration = "Pre-hydration is not supported in snapshot mode.";
  const std::string locking = "Locking is not supported in snapshot mode.";
  const struct {
    std::function<void()> call;
    std::string text;
  } rows[] = {
      {[&] { CallExternal(0, fs, &FileSystem::IsPinned, t.file); }, pinning},
      {[&] { CallExternal(0, fs, &FileSystem::GetPinnedRootIds); }, pinning},
      {[&] { CallExternal(0, fs, &FileSystemExtended::IsInSubtree, t.dirId, t.fileId); }, pinning},
      {[&] { CallExternal(0, fs, &FileSystemExtended::GetPinnedRootsInfo); }, pinning},
      {[&] { CallExternal(0, fs, &FileSystemControl::InitPinningManager, ActorRefWeak()); }, pinning},
      {[&] { CallExternal(0, fs, &FileSystem::PreHydrate, t.file); }, preHydration},
      {[&] { CallExternal(0, fs, &FileSystemExtended::GetPreHydrationRoots); }, preHydration},
      {[&] { CallExternal(0, fs, &FileSystemControl::InitPreHydrationManager, ActorRefWeak()); }, preHydration},
      {[&] { CallExternal(0, fs, &FileSystemExtended::GetDirectLink, t.file, int32_t{0}); },
       "Direct link is not supported in snapshot mode."},
      {[&] { CallExternal(0, fs, &FileSystemInternal::ListLockableSiblings, t.fileId); }, locking},
      {[&] { CallExternal(0, fs, &FileSystemInternal::GenerateFutureFileIds, uint64_t{1}); }, locking},
      {[&] { CallExternal(0, fs, &FileSystemExtended::GetRemoteUploadState, t.file); },
       "This operation is not implemented."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(WrappedMessageOf<NotImplementedException>(row.call), row.text);
  }
}

class ReadOnlyAndSnapshotModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelsum_.Ready()) << "The S3 server did not start: run ./dev deps";
    FsClient& writer = kelsum_.First();
    writer.CreateDir("/docs");
    writer.WriteFile("/docs/a.txt", std::string(40000, 'a'));
    writer.WriteFile("/b.txt", "bravo");
    CallExternal(0, writer.Actor(), &FileSystem::SetAttribute, Path("/docs/a.txt"),
                 SetAttrParams{"user.kept", 0, 0, 0}, refusal_test::BytesRange());
    Push(writer);
    written_ = ViewOf(writer.Actor());
    ASSERT_EQ(written_.size(), 3u) << ::testing::PrintToString(written_);
  }

  /// The writer's data to the bucket and its metadata to the hub.
  static void Push(FsClient& writer) {
    writer.FlushAll();
    writer.Chain().FlushToStorage();
    writer.Chain().Synchronize();
  }

  /// Changes every entry the setup made: a rewritten file, a deleted one and
  /// a new one.
  void ChangeEverything() {
    FsClient& writer = kelsum_.First();
    const FileHandle handle = writer.Open("/docs/a.txt", DesiredAccess::kWrite);
    writer.Write(handle, 0, "rewritten");
    writer.Close(handle);
    CallExternal(0, writer.Actor(), &FileSystem::Delete, Path("/b.txt"));
    writer.WriteFile("/c.txt", "charlie");
    Push(writer);
  }

  /// The setup's entries below `base` (the root, or a snapshot's directory).
  Targets TargetsOn(const ActorRef& fs, const Path& base = "/") {
    Targets t;
    t.dir = base / "docs";
    t.file = base / "docs/a.txt";
    t.other = base / "b.txt";
    t.fileId = EntryAt(fs, t.file).fileId;
    t.dirId = EntryAt(fs, t.dir).fileId;
    t.readHandle = CallExternal(0, fs, &FileSystem::Open, t.file, DesiredAccess::Type{DesiredAccess::kRead},
                                FileSystem::LockingOptions{}, false);
    return t;
  }

  /// Runs every row that the actor refuses; returns how many ran.
  size_t RunTable(const ActorRef& fs, const Targets& targets, bool snapshotMode) {
    size_t ran = 0;
    for (const refusal_test::Row& row : refusal_test::ChangingOperations()) {
      const Refusal expected = snapshotMode ? row.snapshotMode : row.readOnly;
      if (expected == Refusal::kNone) {
        continue;
      }
      ++ran;
      EXPECT_TRUE(refusal_test::RefusedAs(expected, [&] { row.call(fs, targets); })) << row.name;
    }
    return ran;
  }

  /// What the writer sees once the other client's metadata went to the hub
  /// and back, had it changed anything.
  KelsumView WriterViewAfterRound(BuiltFsClient& other) {
    other.Chain().FlushToStorage();
    other.Chain().Synchronize();
    FsClient& writer = kelsum_.First();
    writer.Chain().Synchronize();
    writer.Chain().AwaitInvalidations();
    return ViewOf(writer.Actor());
  }

  FileSystemActorChain kelsum_;
  KelsumView written_;
};

TEST_F(ReadOnlyAndSnapshotModeTest, TheReadOnlyActorRefusesEveryChangeAndChangesNothing) {
  BuiltFsClientOptions options;
  options.accessMode = FileSystemAccessMode::ForceReadOnly;
  LogCapture log("FileSystem");
  BuiltFsClient reader(kelsum_, options, TheDefaultBuilder());
  ASSERT_EQ(reader.StartFailure(), "");
  EXPECT_EQ(log.Count("Instantiating FileSystemReadOnlyActor"), 1);
  ASSERT_NE(dynamic_cast<FileSystemReadOnlyActor*>(reader.Object()), nullptr);
  const std::set<std::string> objects = ObjectKeys(kelsum_.First().Chain());

  // Reads, listings and lookups are the file-system actor's.
  EXPECT_EQ(ViewOf(reader.Actor()), written_);
  const Targets targets = TargetsOn(reader.Actor());
  EXPECT_TRUE(CallExternal(0, reader.Actor(), &FileSystem::DirExists, targets.dir));
  EXPECT_EQ(CallExternal(0, reader.Actor(), &FileSystemInternal::GetEntryId, targets.file, false), targets.fileId);
  EXPECT_NO_THROW(CallExternal(0, reader.Actor(), &FileSystem::GetStatistics));
  EXPECT_NO_THROW(
      CallExternal(0, reader.Actor(), &FileSystem::SyncFolder, targets.dirId, FileSystem::SyncDirection::Upload));

  // Byte-range locks are the file-system actor's: the same answer as the
  // writer's, whose lock client is the same kind.
  LockFileParams lock;
  lock.handle = targets.readHandle;
  lock.length = 10;
  const FileHandle writerHandle = kelsum_.First().Open(targets.file, DesiredAccess::kRead);
  LockFileParams writerLock = lock;
  writerLock.handle = writerHandle;
  EXPECT_EQ(CallExternal(0, reader.Actor(), &FileSystem::LockByteRange, lock),
            CallExternal(0, kelsum_.First().Actor(), &FileSystem::LockByteRange, writerLock));
  EXPECT_NO_THROW(
      CallExternal(0, reader.Actor(), &FileSystem::UnlockByteRange, UnlockFileParams{targets.readHandle, {}}));
  kelsum_.First().Close(writerHandle);

  EXPECT_EQ(RunTable(reader.Actor(), targets, false), refusal_test::ChangingOperations().size());
  // The key-store facet is no message: the object itself refuses the commit.
  auto* store = dynamic_cast<TupleKeyStore*>(reader.Object());
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(refusal_test::RefusedAs(Refusal::kReadOnly, [&] { store->Commit(nullptr); }));

  // Every refusal names the one raising function.
  const Thrown thrown = ThrownBy<FileReadOnlyException>(
      [&] { CallExternal(0, reader.Actor(), &FileSystem::SetUnixMode, targets.file, uint32_t{0100600}); });
  EXPECT_NE(thrown.what.find("FileSystemReadOnlyStub::RaiseReadOnlyError"), std::string::npos) << thrown.what;

  // The handle opened for reading still reads and closes.
  EXPECT_EQ(view_test::ReadWhole(reader.Actor(), targets.file), std::string(40000, 'a'));
  CallExternal(0, reader.Actor(), &FileSystem::Close, targets.readHandle);

  EXPECT_EQ(ViewOf(reader.Actor()), written_);
  EXPECT_EQ(WriterViewAfterRound(reader), written_);
  EXPECT_EQ(ObjectKeys(kelsum_.First().Chain()), objects);
}

TEST_F(ReadOnlyAndSnapshotModeTest, TheSingleSnapshotMountShowsTheSnapshotAndRefusesEveryChange) {
  HubSnapshots snapshots(kelsum_.Peers());
  const uint32_t id = snapshots.Create("before the changes");
  ChangeEverything();
  const KelsumView changed = ViewOf(kelsum_.First().Actor());
  ASSERT_NE(changed, written_);

  BuiltFsClientOptions options;
  options.snapshotMode = 1;
  options.snapshotId = id;
  BuiltFsClient mount(kelsum_, options, TheDefaultBuilder());
  ASSERT_EQ(mount.StartFailure(), "");
  ASSERT_NE(dynamic_cast<SnapshotModeFileSystemActor*>(mount.Object()), nullptr);
  const std::set<std::string> objects = ObjectKeys(kelsum_.First().Chain());

  EXPECT_EQ(ViewOf(mount.Actor()), written_);
  const Targets targets = TargetsOn(mount.Actor());
  EXPECT_EQ(targets.readHandle.snapshotId, id);
  // Statistics and parameters are the child's.
  EXPECT_NO_THROW(CallExternal(0, mount.Actor(), &FileSystem::GetStatistics));
  EXPECT_EQ(CallExternal(0, mount.Actor(), &FileSystem::GetParams).name, "kelsum.workspace");
  // Byte-range locks are granted without a lock holder.
  EXPECT_TRUE(CallExternal(0, mount.Actor(), &FileSystem::LockByteRange, LockFileParams{}));

  EXPECT_GT(RunTable(mount.Actor(), targets, true), 25u);
  CallExternal(0, mount.Actor(), &FileSystem::Close, targets.readHandle);
  ExpectFeaturesRefused(mount.Actor(), targets);
  // A refusal names the refusing operation.
  const Thrown write = ThrownBy<FileReadOnlyException>([&] {
    CallExternal(0, mount.Actor(), &FileSystem::Write, refusal_test::ContextOf(targets.readHandle),
                 refusal_test::BytesRange(), uint64_t{0});
  });
  EXPECT_NE(write.what.find("SnapshotModeFileSystemActor::Write("), std::string::npos) << write.what;
  // The child over one snapshot serves no snapshot provider.
  EXPECT_EQ(MessageOf<NotImplementedException>(
                [&] { CallExternal(0, mount.Actor(), &SnapshotActorProvider::GetFSActor, id); }),
            "This operation is not implemented.");
  // Pointer arguments travel to the child, which fills the caller's entry.
  FsEntry filled = EntryAt(mount.Actor(), targets.file);
  filled.size = 0;
  filled.updateTime = 0;
  EXPECT_TRUE(CallExternal(0, mount.Actor(), &FileSystemInternal::FillMetadata, &filled));
  EXPECT_EQ(filled.size, 40000u);
  EXPECT_EQ(filled.updateTime, EntryAt(mount.Actor(), targets.file).updateTime);
  EXPECT_NE(filled.updateTime, 0u);
  // The child's failures reach the caller as the child threw them.
  const auto failureOf = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return std::string(typeid(e).name()) + ": " + GetOriginalExceptionMessage(e);
    }
    return std::string("nothing thrown");
  };
  const std::string live = failureOf([&] { EntryAt(kelsum_.First().Actor(), "/missing.txt"); });
  EXPECT_NE(live, "nothing thrown");
  EXPECT_EQ(failureOf([&] { EntryAt(mount.Actor(), "/missing.txt"); }), live);
  // One path's failure costs the others nothing.
  const std::vector<FsEntryStateRecord> states =
      CallExternal(0, mount.Actor(), &FileSystemExtended::GetEntriesState,
                   std::vector<Path>{targets.file, "/missing.txt", targets.other});
  EXPECT_EQ(states, std::vector<FsEntryStateRecord>(3));

  EXPECT_EQ(ViewOf(mount.Actor()), written_);
  EXPECT_EQ(WriterViewAfterRound(mount), changed);
  EXPECT_EQ(ObjectKeys(kelsum_.First().Chain()), objects);
}

TEST_F(ReadOnlyAndSnapshotModeTest, AMountOfOneSnapshotResolvesAPathThroughItsLinksAsTheLiveFileSystemDoes) {
  // The facade checks the audit rule on where a path leads; a mount of one
  // snapshot that did not say so would let a link to the root past it.
  FsClient& writer = kelsum_.First();
  CallExternal(0, writer.Actor(), &FileSystem::CreateLink, Path("/docs/r"), Path("/"));
  Push(writer);
  HubSnapshots snapshots(kelsum_.Peers());
  const uint32_t id = snapshots.Create("with a link to the root");

  BuiltFsClientOptions options;
  options.snapshotMode = 1;
  options.snapshotId = id;
  BuiltFsClient mount(kelsum_, options, TheDefaultBuilder());
  ASSERT_EQ(mount.StartFailure(), "");
  const auto resolved = [](const ActorRef& fs, const Path& path, bool followLast) {
    return CallExternal(0, fs, &FileSystemResolvedPaths::GetResolvedPath, path, followLast);
  };
  struct Case {
    Path path;
    bool followLast;
    Path leadsTo;
  };
  // The answers are relative to the root, which is the empty path.
  const std::vector<Case> cases = {
      {"/docs/r/docs/a.txt", false, "docs/a.txt"},
      {"/docs/r/b.txt", false, "b.txt"},
      {"/docs/r/new.txt", false, "new.txt"},
      {"/docs/r", false, "docs/r"},
      {"/docs/r", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.followLast ? " followed" : ""));
    EXPECT_EQ(resolved(mount.Actor(), c.path, c.followLast), c.leadsTo);
    EXPECT_EQ(resolved(writer.Actor(), c.path, c.followLast), c.leadsTo);
  }
}

// Another client's "café" in NFC beside the writer's in NFD, and that client's
// "x/y": a read-only mount and a mount of one snapshot reach each listed
// name's own entry, and a name typed in NFC where only the NFD one is stored
// reaches that one, as the live file system does.
TEST_F(ReadOnlyAndSnapshotModeTest, TheMountsWithoutWritesReachEachNormalFormOfANameAsTheLiveOneDoes) {
  const std::string nfc = "caf\xC3\xA9";
  const std::string nfd = "cafe\xCC\x81";
  FsClient& writer = kelsum_.First();
  writer.WriteFile("/docs/" + nfc + ".txt", "mine");
  writer.WriteFile("/docs/only-" + nfd, "only");
  const EntryKey twin = kelsum_.StoreForeignEntry(writer, "/docs", nfc + ".txt", FsEntry::Type::File);
  const EntryKey slashed = kelsum_.StoreForeignEntry(writer, "/docs", "x/y", FsEntry::Type::File);
  Push(writer);
  HubSnapshots snapshots(kelsum_.Peers());
  const uint32_t id = snapshots.Create("forms");
  for (const uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(mode == 0 ? "read-only" : "one snapshot");
    BuiltFsClientOptions options;
    options.node = 10 + mode;
    if (mode == 0) {
      options.accessMode = FileSystemAccessMode::ForceReadOnly;
    } else {
      options.snapshotMode = 1;
      options.snapshotId = id;
    }
    BuiltFsClient mount(kelsum_, options, TheDefaultBuilder());
    ASSERT_EQ(mount.StartFailure(), "");
    EXPECT_EQ(NamesIn(mount.Actor(), "/docs"),
              (std::set<std::string>{"a.txt", nfd + ".txt", nfc + ".txt", "only-" + nfd, "x\xC0\xAFy"}));
    EXPECT_EQ(EntryAt(mount.Actor(), "/docs/" + nfc + ".txt").fileId, twin.fileId);
    EXPECT_EQ(view_test::ReadWhole(mount.Actor(), "/docs/" + nfd + ".txt"), "mine");
    EXPECT_EQ(view_test::ReadWhole(mount.Actor(), "/docs/" + nfc + ".txt"), "");
    EXPECT_EQ(EntryAt(mount.Actor(), "/docs/x\xC0\xAFy").fileId, slashed.fileId);
    EXPECT_EQ(view_test::ReadWhole(mount.Actor(), "/docs/only-" + nfc), "only");
  }
}

TEST_F(ReadOnlyAndSnapshotModeTest, TheAllSnapshotsMountShowsEverySnapshotAndRefusesEveryChange) {
  const TerminationWatch termination;
  HubSnapshots snapshots(kelsum_.Peers());
  const uint32_t first = snapshots.Create("first");
  ChangeEverything();
  const KelsumView changed = ViewOf(kelsum_.First().Actor());
  const uint32_t second = snapshots.Create("second (half)");

  BuiltFsClientOptions options;
  options.snapshotMode = 2;
  BuiltFsClient mount(kelsum_, options, TheDefaultBuilder());
  ASSERT_EQ(mount.StartFailure(), "");
  ASSERT_NE(dynamic_cast<SnapshotModeFileSystemActor*>(mount.Object()), nullptr);
  const ActorRef fs = mount.Actor();
  const std::set<std::string> objects = ObjectKeys(kelsum_.First().Chain());
  const Path firstDir = "/" + SnapshotTree::MakeDirName(first, "first");
  const Path secondDir = "/" + SnapshotTree::MakeDirName(second, "second (half)");
  EXPECT_EQ(NamesIn(fs, "/"), (std::set<std::string>{firstDir.filename().string(), secondDir.filename().string()}));
  EXPECT_EQ(ViewOf(fs, firstDir), written_);
  EXPECT_EQ(ViewOf(fs, secondDir), changed);

  const Targets targets = TargetsOn(fs, firstDir);
  EXPECT_GT(RunTable(fs, targets, true), 25u);
  CallExternal(0, fs, &FileSystem::Close, targets.readHandle);
  ExpectFeaturesRefused(fs, targets);
  // What the snapshot-mode actor passes on, the all-snapshots child may
  // refuse itself; it serves the snapshot provider.
  EXPECT_EQ(MessageOf<NotImplementedException>(
                [&] { CallExternal(0, fs, &FileSystemInternal::GetEntryId, targets.file, false); }),
            "This operation is not implemented.");
  EXPECT_NE(CallExternal(0, fs, &SnapshotActorProvider::GetFSActor, first), nullptr);
  // Root-point observers have no place in the tree: accepted, nothing done.
  EXPECT_NO_THROW(
      CallExternal(0, fs, &FileSystemControl::RegisterRootPointObserver, FileSystemControl::RootPointHandler()));

  EXPECT_EQ(ViewOf(fs, firstDir), written_);
  EXPECT_EQ(ViewOf(fs, secondDir), changed);
  EXPECT_EQ(WriterViewAfterRound(mount), changed);
  EXPECT_EQ(ObjectKeys(kelsum_.First().Chain()), objects);

  // A deleted snapshot's directory goes; the mount goes on serving.
  snapshots.Delete(first);
  mount.TakeHubChanges();
  EXPECT_EQ(NamesIn(fs, "/"), (std::set<std::string>{secondDir.filename().string()}));
  EXPECT_EQ(ViewOf(fs, secondDir), changed);
  EXPECT_FALSE(termination.Requested());
}

TEST_F(ReadOnlyAndSnapshotModeTest, EveryMountRefusesTheAuditDirectoryToAUserWhoIsNoAdministrator) {
  // The audit trail's directory and a log as the trail writes them, and
  // links into the directory and to the root, as another client may make
  // them.
  FsClient& writer = kelsum_.First();
  writer.Close(writer.CreateDir("/.orvik_audit"));
  writer.Close(writer.WriteFile("/.orvik_audit/log.json", "{\"line\":1}\n"));
  writer.Close(writer.CreateLink("/docs/in", "/.orvik_audit"));
  writer.Close(writer.CreateLink("/docs/r", "/"));
  Push(writer);
  HubSnapshots snapshots(kelsum_.Peers());
  const uint32_t id = snapshots.Create("audited");

  BuiltFsClientOptions readOnly;
  readOnly.accessMode = FileSystemAccessMode::ForceReadOnly;
  BuiltFsClientOptions oneSnapshot;
  oneSnapshot.snapshotMode = 1;
  oneSnapshot.snapshotId = id;
  BuiltFsClientOptions allSnapshots;
  allSnapshots.snapshotMode = 2;
  std::vector<std::unique_ptr<BuiltFsClient>> built;
  // Each mount is a node of its own.
  NodeId node = 41;
  for (BuiltFsClientOptions options : {readOnly, oneSnapshot, allSnapshots}) {
    options.node = node++;
    built.push_back(std::make_unique<BuiltFsClient>(kelsum_, options, TheDefaultBuilder()));
    ASSERT_EQ(built.back()->StartFailure(), "");
  }
  struct Mount {
    std::string kind;
    ActorRef actor;
    /// Where the kelsum's root lies in the mount.
    std::string root;
  };
  const std::vector<Mount> mounts = {
      {"live", writer.Actor(), ""},
      {"read-only", built[0]->Actor(), ""},
      {"one snapshot", built[1]->Actor(), ""},
      {"all snapshots", built[2]->Actor(), "/" + SnapshotTree::MakeDirName(id, "audited")},
  };
  for (const Mount& mount : mounts) {
    // The contexts as the mount's actor hands them out, taken on the actor
    // itself, past every rule of the facade.
    const auto open = [&](const std::string& path) {
      return CallExternal(0, mount.actor, &FileSystem::Open, Path(path), DesiredAccess::Type{DesiredAccess::kRead},
                          FileSystem::LockingOptions{}, false);
    };
    const FileHandle directory = open(mount.root + "/.orvik_audit");
    const FileHandle log = open(mount.root + "/.orvik_audit/log.json");
    const std::vector<audit_reads::Read> reads =
        audit_reads::AuditDirReads(mount.root, refusal_test::ContextOf(directory), refusal_test::ContextOf(log));
    for (const bool administrator : {false, true}) {
      FileSystemAspects facade(mount.actor, nullptr);
      facade.SetAdministrator(administrator);
      for (const audit_reads::Read& read : reads) {
        SCOPED_TRACE(mount.kind + ": " + read.name + (administrator ? " as administrator" : " as user"));
        if (administrator) {
          EXPECT_NO_THROW(read.call(facade));
        } else {
          EXPECT_EQ(ThrownBy<AuthorizationException>([&] { read.call(facade); }).message,
                    "Authorization exception.");
        }
      }
      // Elsewhere the user reads on, and the listing of the root hides the
      // audit directory from it alone.
      SCOPED_TRACE(mount.kind + (administrator ? " as administrator" : " as user"));
      EXPECT_NO_THROW(facade.GetEntry(Path(mount.root + "/docs/r/docs/a.txt"), FileSystem::GetFlags::Type{0}));
      bool listed = false;
      for (const FsEntry& shown : facade.ReadDir(Path(mount.root + "/"))) {
        listed = listed || shown.fileId.IsReservedId5();
      }
      EXPECT_EQ(listed, administrator);
    }
    CallExternal(0, mount.actor, &FileSystem::Close, log);
    CallExternal(0, mount.actor, &FileSystem::Close, directory);
  }
}

// ---- The active snapshot's life -------------------------------------------------------------------

void ExpectEmptyRoot(const ActorRef& fs, uint32_t snapshotId) {
  EXPECT_TRUE(CallExternal(0, fs, &FileSystem::ReadDir, Path("/")).empty());
  const FsEntry root = EntryAt(fs, "");
  EXPECT_EQ(root.type, FsEntry::Type::Dir);
  EXPECT_TRUE(root.fileId.IsRoot());
  EXPECT_EQ(root.unixMode, 040755u);
  EXPECT_EQ(root.unixUid, static_cast<uint32_t>(::getuid()));
  EXPECT_EQ(WrappedMessageOf<InvalidPathException>([&] { EntryAt(fs, "/docs"); }), "The path is invalid.");
  EXPECT_FALSE(CallExternal(0, fs, &FileSystem::FileExists, Path("/")));
  EXPECT_TRUE(CallExternal(0, fs, &FileSystem::DirExists, Path("/")));
  EXPECT_EQ(CallExternal(0, fs, &FileSystemInternal::GetEntryType, Path("/"), false), FsEntry::Type::Dir);
  const Thrown invalid = ThrownBy<InvalidPathException>(
      [&] { CallExternal(0, fs, &FileSystemInternal::GetEntryId, Path("/"), false); });
  EXPECT_EQ(invalid.message, "The path is invalid.");
  EXPECT_NE(invalid.what.find("SnapshotModeFileSystemActor::GetEntryId("), std::string::npos) << invalid.what;
  const FileHandle handle =
      CallExternal(0, fs, &FileSystem::Open, Path("/"), DesiredAccess::Type{DesiredAccess::kRead},
                   FileSystem::LockingOptions{}, false);
  EXPECT_EQ(handle.type, FsEntry::Type::Dir);
  EXPECT_EQ(handle.snapshotId, snapshotId);
  EXPECT_NE(handle.handle, 0u);
  EXPECT_EQ(WrappedMessageOf<CannotCreateEntryException>([&] {
              CallExternal(0, fs, &FileSystem::Open, Path("/"), DesiredAccess::Type{DesiredAccess::kRead},
                           FileSystem::LockingOptions{}, true);
            }),
            "Cannot create an item in snapshot mode.");
}

SnapshotObservable::SnapshotEntry EntryOf(uint32_t id, SnapshotState state, bool synced) {
  SnapshotObservable::SnapshotEntry entry;
  entry.info.id = id;
  entry.info.state = static_cast<uint8_t>(state);
  entry.synced = synced;
  return entry;
}

TEST_F(ReadOnlyAndSnapshotModeTest, DeletingTheActiveSnapshotEmptiesTheRootAndStopsTheProcess) {
  const TerminationWatch termination;
  HubSnapshots snapshots(kelsum_.Peers());
  const uint32_t kept = snapshots.Create("kept");
  const uint32_t active = snapshots.Create("active");
  BuiltFsClientOptions options;
  options.snapshotMode = 1;
  options.snapshotId = active;
  BuiltFsClient mount(kelsum_, options, TheDefaultBuilder());
  ASSERT_EQ(mount.StartFailure(), "");
  ASSERT_EQ(ViewOf(mount.Actor()), written_);

  // Another snapshot's deletion is none of the mount's business.
  snapshots.Delete(kept);
  mount.TakeHubChanges();
  EXPECT_EQ(ViewOf(mount.Actor()), written_);
  EXPECT_FALSE(termination.Requested());

  snapshots.Delete(active);
  mount.TakeHubChanges();
  // The store told the mount during the sync; its message is ahead of ours.
  ExpectEmptyRoot(mount.Actor(), active);
  EXPECT_TRUE(termination.Requested());
}

TEST_F(ReadOnlyAndSnapshotModeTest, TheRootComesBackWhenTheSnapshotIsSyncedAgain) {
  const TerminationWatch termination;
  HubSnapshots snapshots(kelsum_.Peers());
  const uint32_t active = snapshots.Create("active");
  auto host = std::make_shared<host_test::HostOSRecorder>();
  BuiltFsClientOptions options;
  options.snapshotMode = 1;
  options.snapshotId = active;
  options.hostOS = host;
  BuiltFsClient mount(kelsum_, options, TheDefaultBuilder());
  ASSERT_EQ(mount.StartFailure(), "");
  const ActorRef fs = mount.Actor();
  host->Clear();

  // Events as the metadata store sends them: an unavailable active snapshot
  // shows the empty root, a synced one the snapshot again, announced once.
  const auto tell = [&](SnapshotObservable::SnapshotEntry entry) {
    CallExternal(0, fs, &SnapshotObserver::OnSnapshotChanged, std::move(entry));
  };
  tell(EntryOf(active + 1, SnapshotState::DELETED, false));
  EXPECT_EQ(ViewOf(fs), written_);
  tell(EntryOf(active, SnapshotState::ACTIVE, false));
  EXPECT_EQ(ViewOf(fs), written_);
  EXPECT_FALSE(termination.Requested());

  LogCapture log("FileSystem");
  tell(EntryOf(active, SnapshotState::DELETED, false));
  ExpectEmptyRoot(fs, active);
  EXPECT_TRUE(termination.Requested());
  EXPECT_EQ(log.Count("The active snapshot " + std::to_string(active) + " was deleted. Stopping the process..."), 1);
  tell(EntryOf(active, SnapshotState::ACTIVE, true));
  EXPECT_EQ(ViewOf(fs), written_);
  const std::string null = FileId().ToString();
  const std::vector<std::string> announced{"changed  " + null, "metadata ", "attribute  " + null + " "};
  EXPECT_EQ(host->Calls(), announced);
  tell(EntryOf(active, SnapshotState::ACTIVE, true));
  EXPECT_EQ(host->Calls(), announced);
  EXPECT_EQ(log.Count("Snapshot " + std::to_string(active) + " synced."), 1);

  // A completed full sync ends the unavailable state as well.
  tell(EntryOf(active, SnapshotState::DELETING, true));
  ExpectEmptyRoot(fs, active);
  CallExternal(0, fs, &FileSystem::SyncAll, std::stop_token());
  EXPECT_EQ(ViewOf(fs), written_);
}

TEST_F(ReadOnlyAndSnapshotModeTest, ASnapshotTheStoreDoesNotListFailsTheStart) {
  BuiltFsClientOptions options;
  options.snapshotMode = 1;
  options.snapshotId = 999;
  LogCapture log("FileSystem");
  BuiltFsClient mount(kelsum_, options, TheDefaultBuilder());
  // Calls of an actor whose start failed fail; the reason is in its log.
  EXPECT_NE(mount.StartFailure(), "");
  EXPECT_EQ(log.Count("failed to start"), 1) << log.Joined();
  EXPECT_EQ(log.Count("Snapshot with ID 999 doesn't exist!"), 1) << log.Joined();
}

TEST_F(ReadOnlyAndSnapshotModeTest, TheBuilderPicksTheActorByModes) {
  // Built with the modes of each case, as the kelsum client builds it.
  struct Case {
    uint8_t snapshotMode;
    FileSystemAccessMode accessMode;
    const char* expected;
  };
  NodeId node = 50;
  for (const Case& c : {Case{0, FileSystemAccessMode::ReadWrite, "FileSystemActor"},
                        Case{0, FileSystemAccessMode::ReadOnly, "FileSystemReadOnlyActor"}}) {
    SCOPED_TRACE(c.expected);
    BuiltFsClientOptions options;
    options.node = node++;
    options.snapshotMode = c.snapshotMode;
    options.accessMode = c.accessMode;
    BuiltFsClient client(kelsum_, options, TheDefaultBuilder());
    ASSERT_EQ(client.StartFailure(), "");
    const bool readOnly = dynamic_cast<FileSystemReadOnlyActor*>(client.Object()) != nullptr;
    EXPECT_EQ(readOnly, std::string(c.expected) == "FileSystemReadOnlyActor");
    EXPECT_NE(dynamic_cast<FileSystemActor*>(client.Object()), nullptr);
  }
  FileSystemContext forced;
  forced.accessMode = FileSystemAccessMode::ForceReadWrite;
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { DefaultFileSystemActorBuilder(forced, {}, {}, {}); }),
            "DefaultFileSystemActorBuilder shouldn't hit this code");
}

}  // namespace
