// The in-memory kelsum client through the interface the composition root
// drives it by: its answers before, during and after a start, files written
// and read through its facade, failed starts that take back what they
// built, and relinks in one actor system that leave no actor, thread, file
// descriptor or heap memory behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Client/Kelsum/MemFileSystemClient.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/FileSystem.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "LogCapture.h"
#include "ScopedDebugPoints.h"
#include "ResourceCounts.h"
#include "ThrownBy.h"

namespace {

using Path = boost::filesystem::path;
using resource_counts::EntriesOf;
using resource_counts::HeapInUse;

/// The names of the actors an in-memory kelsum creates.
const std::vector<std::string> kNamedActors = {
    "FileSystem",      "FileStore",        "ClientConfigManager", "EmptyFileLockingClient",   "IdServiceActor",
    "AuthInitializer", "UserSessionActor", "DummyService",        "PrincipalManagerProxyMock"};

/// How many actors of the kelsum are registered in the system.
size_t KelsumActors(ActorSystem& system) { return resource_counts::RegisteredActors(system, kNamedActors); }

std::string ReadWhole(FileSystemAspects& fs, const Path& path) {
  const FileHandle handle = fs.Open(path, DesiredAccess::kRead, FileSystem::LockingOptions{}, false);
  std::string bytes(1 << 20, '\0');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  bytes.resize(fs.Read(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, &buffer, 0));
  fs.Close(handle);
  return bytes;
}

void WriteWhole(FileSystemAspects& fs, const Path& path, const std::string& data,
                const FileSystem::LockingOptions& locking = {}) {
  const FileHandle handle = fs.Create(path, locking);
  fs.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(data.data(), data.size()), 0);
  fs.Close(handle);
}

class MemFileSystemClientTest : public ::testing::Test {
 protected:
  MemFileSystemClientSettings Settings() {
    MemFileSystemClientSettings settings;
    settings.actorSystem = &system_;
    settings.fileSystemName = "memfs";
    return settings;
  }

  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)};
};

TEST_F(MemFileSystemClientTest, BeforeAStartItAnswersAsAKelsumWithNoServices) {
  MemFileSystemClient client(Settings());
  EXPECT_EQ(client.GetFileSystemAspects(), nullptr);
  EXPECT_EQ(client.GetFileSystemExtended(), nullptr);
  EXPECT_EQ(client.GetFileSystemAudit(), nullptr);
  EXPECT_EQ(client.GetExternalFiles(), nullptr);
  EXPECT_EQ(client.GetServiceState(), kDeactivated);
  EXPECT_EQ(client.GetObjectStoreState(), kDeactivated);
  EXPECT_TRUE(client.GetNodeInfo().nodeUuid.is_nil());
  EXPECT_EQ(client.GetFileSystemModeParam(), FileSystemModeParam());
  EXPECT_EQ(client.GetFileSystemModeParam().snapshotId, FileSystemModeParam::kNoSnapshot);
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { client.InitializeFileSystem({}); }),
            "The kelsum is already initialized!");
  const LogCapture log("MemFileSystemClient");
  client.Stop();
  EXPECT_EQ(log.Count("Stopping kelsum."), 1);
  EXPECT_EQ(log.Count("Kelsum stopped."), 1);
  EXPECT_EQ(KelsumActors(system_), 0u);
}

TEST_F(MemFileSystemClientTest, AStartedClientServesFilesThroughItsFacadeAndAnswersItsFixedValues) {
  MemFileSystemClient client(Settings());
  client.Start({}, FileSystemModeParam{1, 1, 2, 7});
  FileSystemAspects* fs = client.GetFileSystemAspects();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(client.GetFileSystemExtended(), static_cast<FileSystemExtended*>(fs));
  EXPECT_EQ(client.GetExternalFiles(), static_cast<ExternalFiles*>(fs));
  EXPECT_EQ(client.GetFileSystemAudit(), static_cast<FileSystemAudit*>(fs));

  fs->Close(fs->CreateDir("/docs"));
  WriteWhole(*fs, "/docs/a.txt", "in memory");
  EXPECT_EQ(ReadWhole(*fs, "/docs/a.txt"), "in memory");
  EXPECT_EQ(fs->ReadDir("/docs").size(), 1u);

  EXPECT_EQ(client.GetServiceState(), kConnected);
  EXPECT_EQ(client.GetObjectStoreState(), kConnected);
  EXPECT_EQ(boost::uuids::to_string(client.GetNodeInfo().nodeUuid), "f226dc69-8021-8c13-c2de-914089baec9e");
  EXPECT_EQ(client.GetNodeInfo().nodeIndex, 0u);
  // The mode given to Start is not kept.
  EXPECT_EQ(client.GetFileSystemModeParam(), FileSystemModeParam());
  const KelsumInfo info = client.GetKelsumInfo();
  EXPECT_EQ(info.fileSizeLimit, uint64_t{1} << 50);
  EXPECT_EQ(info.blockSize, 262144u);
  EXPECT_TRUE(info.name.empty());
  EXPECT_TRUE(info.id.empty());
  const KelsumVersionInfo version = client.GetKelsumVersionInfo();
  EXPECT_EQ(version.formatVersion, KelsumVersion::Unknown);
  EXPECT_EQ(version.blockSize, 262144u);
  EXPECT_TRUE(client.IsAdmin());
  EXPECT_FALSE(client.IsVirtualRoot());
  EXPECT_FALSE(client.IsPasswordChangeRequired());
  EXPECT_EQ(client.GetSyncStatus().progressPercent, 100);
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { client.InitializeFileSystem({}); }),
            "The kelsum is already initialized!");

  const ClientComponents components = client.GetComponents();
  EXPECT_NE(components.keyStore, nullptr);
  EXPECT_EQ(components.metaStore, components.keyStore);
  EXPECT_NE(components.configManager, nullptr);
  EXPECT_NE(components.fileSystem, nullptr);
  EXPECT_EQ(components.fileStore, nullptr);
  EXPECT_EQ(components.userSession, nullptr);
  EXPECT_EQ(components.synchronizer, nullptr);

  // A second start changes nothing.
  const LogCapture log("MemFileSystemClient");
  client.Start({}, {});
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(client.GetFileSystemAspects(), fs);
  EXPECT_EQ(ReadWhole(*fs, "/docs/a.txt"), "in memory");
}

TEST_F(MemFileSystemClientTest, EveryFormatFromFourOnServesFilesAndListsThem) {
  for (const KelsumVersion version :
       {KelsumVersion::V4, KelsumVersion::V6, KelsumVersion::V7, KelsumVersion::V9, KelsumVersion::V11}) {
    SCOPED_TRACE(version.ToString());
    MemFileSystemClientSettings settings = Settings();
    settings.kelsumVersion = version;
    MemFileSystemClient client(settings);
    client.Start({}, {});
    FileSystemAspects& fs = *client.GetFileSystemAspects();
    fs.Close(fs.CreateDir("/docs"));
    WriteWhole(fs, "/docs/a.txt", "format " + version.ToString());
    EXPECT_EQ(ReadWhole(fs, "/docs/a.txt"), "format " + version.ToString());
    const std::vector<FsEntry> listed = fs.ReadDir("/docs");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "a.txt");
    client.Stop();
  }
}

// Formats below 3 start on the metadata store, as from format 4 on, with the
// empty locking client of the formats below 4; they keep paths rather than
// node records, so the store indexes no parent links, and serve files as
// format 3 does. Twice, so that the stop leaves nothing a second start trips
// over.
TEST_F(MemFileSystemClientTest, FormatTwoStartsOnTheMetadataStoreWithTheOlderFormatsLockingClient) {
  MemFileSystemClientSettings settings = Settings();
  settings.kelsumVersion = KelsumVersion{2};
  MemFileSystemClient client(settings);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const LogCapture log("MemFileSystemClient");
    client.Start({}, {});
    EXPECT_EQ(log.Count("In-memory kelsum started."), 1) << log.Joined();
    EXPECT_EQ(log.Count("Cannot set up the kelsum: "), 0) << log.Joined();
    ASSERT_NE(client.GetFileSystemAspects(), nullptr);
    EXPECT_NE(system_.GetActorRef("EmptyFileLockingClient"), nullptr);
    FileSystemAspects& fs = *client.GetFileSystemAspects();
    fs.Close(fs.CreateDir("/docs"));
    WriteWhole(fs, "/docs/a.txt", "format two");
    EXPECT_EQ(ReadWhole(fs, "/docs/a.txt"), "format two");
    EXPECT_EQ(fs.GetEntry("/docs/a.txt", 0).size, 10u);
    // The metadata store holds the file's metadata whole: the node-metadata
    // tuple, merged element by element as the store merges every value.
    const std::unique_ptr<FileMetadataKvHelperBase> files = FileMetadataKvHelper::Create(KelsumVersion{2});
    const Tuple key = files->MakeMetadataKey(fs.GetEntry("/docs/a.txt", 0).fileId);
    const auto stored = CallExternal(0, client.GetComponents().keyStore, &TupleKeyStore::GetIterator,
                                     KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    ASSERT_TRUE(stored->IsValid());
    EXPECT_EQ(files->ParseFileMetadata(stored->GetValue()).size, 10u);
    const std::vector<FsEntry> listed = fs.ReadDir("/docs");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "a.txt");
    fs.Delete("/docs/a.txt");
    EXPECT_TRUE(fs.ReadDir("/docs").empty());
    client.Stop();
    EXPECT_EQ(KelsumActors(system_), 0u);
  }
}

// Format 3 keeps its metadata in the versioned key store of its key stack,
// its entries as path records and a file's metadata as the bare 24-byte
// block; its locking client is the format's empty one. Twice, so that the
// stop leaves nothing a second start in the same actor system trips over.
TEST_F(MemFileSystemClientTest, FormatThreeStartsOnItsKeyStackAndServesFilesAndDirectories) {
  MemFileSystemClientSettings settings = Settings();
  settings.kelsumVersion = KelsumVersion::V3;
  MemFileSystemClient client(settings);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const LogCapture log("MemFileSystemClient");
    client.Start({}, {});
    EXPECT_EQ(log.Count("In-memory kelsum started."), 1) << log.Joined();
    EXPECT_EQ(log.Count("Cannot set up the kelsum: "), 0) << log.Joined();
    FileSystemAspects& fs = *client.GetFileSystemAspects();
    fs.Close(fs.CreateDir("/docs"));
    fs.Close(fs.CreateDir("/docs/old"));
    WriteWhole(fs, "/docs/a.txt", "format three");
    EXPECT_EQ(ReadWhole(fs, "/docs/a.txt"), "format three");
    std::vector<std::string> names;
    for (const FsEntry& entry : fs.ReadDir("/docs")) {
      names.push_back(entry.name);
      if (entry.name == "a.txt") {
        EXPECT_EQ(entry.size, 12u);
      }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "old"}));
    EXPECT_EQ(fs.GetEntry("/docs/a.txt", 0).size, 12u);
    // The key store holds the file's metadata as the format's bare block:
    // the size first, little-endian.
    const Tuple key =
        FileMetadataKvHelper::Create(KelsumVersion::V3)->MakeMetadataKey(fs.GetEntry("/docs/a.txt", 0).fileId);
    const auto stored = CallExternal(0, client.GetComponents().keyStore, &TupleKeyStore::GetIterator,
                                     KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    ASSERT_TRUE(stored->IsValid());
    ASSERT_EQ(stored->GetValue().DataSize(), 24u);
    EXPECT_EQ(std::string(stored->GetValue().Data(), 8), std::string("\x0c\0\0\0\0\0\0\0", 8));
    fs.Delete("/docs/a.txt");
    fs.DeleteDir("/docs/old");
    EXPECT_TRUE(fs.ReadDir("/docs").empty());
    client.Stop();
    EXPECT_EQ(KelsumActors(system_), 0u);
  }
}

// The directory read a pin of format 3 walks with: the file-system actor
// lists the directory whole through its manager's reader, each child with
// its key and a file with its size (the walk counts blocks by it).
TEST_F(MemFileSystemClientTest, FormatThreeListsADirectoryWholeForPinning) {
  MemFileSystemClientSettings settings = Settings();
  settings.kelsumVersion = KelsumVersion::V3;
  MemFileSystemClient client(settings);
  client.Start({}, {});
  FileSystemAspects& fs = *client.GetFileSystemAspects();
  fs.Close(fs.CreateDir("/docs"));
  fs.Close(fs.CreateDir("/docs/old"));
  WriteWhole(fs, "/docs/a.txt", "format three");
  const FsEntry docs = fs.GetEntry("/docs", 0);
  const PreloadDirEntriesResult listing = CallExternal(
      0, client.GetComponents().fileSystem, &FileSystemInternal::ReadDirForPinning, docs.fileId, docs.snapshotId);
  EXPECT_FALSE(listing.offline);
  std::map<std::string, std::pair<FsEntry::Type, uint64_t>> seen;
  for (const EntryWithKey& child : listing.entries) {
    seen[child.entry.name] = {child.entry.type, child.entry.size};
    EXPECT_FALSE(child.key.empty()) << child.entry.name;
    EXPECT_EQ(child.entry.fileId, fs.GetEntry("/docs/" + child.entry.name, 0).fileId) << child.entry.name;
  }
  EXPECT_EQ(seen, (std::map<std::string, std::pair<FsEntry::Type, uint64_t>>{{"a.txt", {FsEntry::Type::File, 12u}},
                                                                             {"old", {FsEntry::Type::Dir, 0u}}}));
  client.Stop();
}

TEST_F(MemFileSystemClientTest, AnUnmountWhileAReadAndAWriteAreUnderWayWarnsWithTheirCountsAndTheErrorText) {
  MemFileSystemClient client(Settings());
  client.Start({}, {});
  FileSystemAspects& fs = *client.GetFileSystemAspects();
  WriteWhole(fs, "/a.txt", "0123456789");
  const FileHandle handle = fs.Open("/a.txt", DesiredAccess::kRead | DesiredAccess::kWrite, {}, false);
  const FileContext context{handle.linkId, handle.fileId, handle.snapshotId};
  LogCapture log("FileSystem");
  // Nothing under way: no warning, with or without an error.
  client.Unmount(MountError{5, "gone"});
  client.Unmount(std::nullopt);
  EXPECT_EQ(log.Count("Unmounting with"), 0) << log.Joined();
  {
    ScopedDebugPoints points({"FileSystemAspects.Hold.READ", "FileSystemAspects.Hold.WRITE"});
    std::thread reader([&] {
      std::string bytes(10, '\0');
      BasicMutableBuffer buffer(bytes.data(), bytes.size());
      fs.Read(context, &buffer, 0);
    });
    std::thread writer([&] { fs.Write(context, MemRange("x", 1), 0); });
    while (fs.CopyPerformance().all.outstanding < 2) {
      std::this_thread::yield();
    }
    client.Unmount(MountError{5, "gone"});
    client.Unmount(std::nullopt);
    DebugPointManager::Instance().GetControl()->ResetCondition("FileSystemAspects.Hold.READ");
    DebugPointManager::Instance().GetControl()->ResetCondition("FileSystemAspects.Hold.WRITE");
    reader.join();
    writer.join();
  }
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning),
                      "Unmounting with outstandingReads=1, outstandingWrites=1 message='gone'"),
            1)
      << log.Joined();
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning),
                      "Unmounting with outstandingReads=1, outstandingWrites=1 message=''"),
            1)
      << log.Joined();
  fs.Close(handle);
  client.Stop();
}

// A directory and a symbolic link get no write that would store their times
// again: the listing and the entry must show the times they were made with.
TEST_F(MemFileSystemClientTest, ANewDirectoryAndLinkListWithTheTimesTheirEntriesShow) {
  MemFileSystemClient client(Settings());
  client.Start({}, {});
  FileSystemAspects& fs = *client.GetFileSystemAspects();
  fs.Close(fs.CreateDir("/made"));
  fs.Close(fs.CreateDir("/made/dir"));
  fs.Close(fs.CreateLink("/made/link", "/made/dir"));
  WriteWhole(fs, "/made/file", "bytes");
  const std::vector<FsEntry> listed = fs.ReadDir("/made");
  ASSERT_EQ(listed.size(), 3u);
  for (const FsEntry& shown : listed) {
    SCOPED_TRACE(shown.name);
    const FsEntry entry = fs.GetEntry(Path("/made") / shown.name, 0);
    EXPECT_NE(entry.creationTime, 0u);
    EXPECT_EQ(shown.creationTime, entry.creationTime);
    EXPECT_EQ(shown.updateTime, entry.updateTime);
  }
  client.Stop();
}

TEST_F(MemFileSystemClientTest, AWriteOpenThatAsksForALockIsGranted) {
  MemFileSystemClient client(Settings());
  client.Start({}, {});
  FileSystemAspects& fs = *client.GetFileSystemAspects();
  const FileSystem::LockingOptions locked{static_cast<uint8_t>(KeyRangeLocking::LockType::Exclusive), "", true};
  WriteWhole(fs, "/locked.docx", "first", locked);
  const FileHandle handle = fs.Open("/locked.docx", DesiredAccess::kRead | DesiredAccess::kWrite, locked, false);
  fs.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange("F", 1), 0);
  fs.Close(handle);
  EXPECT_EQ(ReadWhole(fs, "/locked.docx"), "First");
}

TEST_F(MemFileSystemClientTest, TheRootPointAndTheUnmountReachTheFileSystemActor) {
  MemFileSystemClient client(Settings());
  client.Start({}, {});
  client.GetFileSystemAspects()->Close(client.GetFileSystemAspects()->CreateDir("/docs"));
  client.SetRootPoint(std::string("/docs"));
  EXPECT_EQ(client.GetMountOptions().rootPoint, "/docs");
  client.SetRootPoint(std::nullopt);
  EXPECT_EQ(client.GetMountOptions().rootPoint, "");
  // The host OS hears the mount point and ignores it; nothing is stored.
  MountOptions options;
  options.mountPoint = "/mnt/kelsum";
  client.UpdateMountPoint(options, MountPointSettings{"/mnt/kelsum", std::nullopt, std::nullopt});
  EXPECT_EQ(client.GetMountOptions().mountPoint, "");
  client.Unmount(MountError{5, "gone"});
  client.Stop();
  // A stopped client has no actor to ask and no facade to offer.
  EXPECT_EQ(client.GetFileSystemAspects(), nullptr);
  EXPECT_EQ(KelsumActors(system_), 0u);
  client.Unmount(std::nullopt);
}

TEST_F(MemFileSystemClientTest, AFailedStartTakesBackWhatItBuiltAndIsLoggedOnce) {
  struct Case {
    const char* name;
    KelsumVersion version;
    const char* rootPassword;
  };
  const Case cases[] = {
      // Refused before anything is built.
      {"a version newer than the newest known", KelsumVersion::V12, "Memfs-Kelsum1!"},
      // Refused by the root user's creation, once the stores, the
      // configuration manager and the sessions run.
      {"a root password the password rules refuse", KelsumVersion::V10, "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFileSystemClientSettings settings = Settings();
    settings.kelsumVersion = c.version;
    settings.rootPassword = SecureString(c.rootPassword);
    MemFileSystemClient client(settings);
    const LogCapture log("MemFileSystemClient");
    EXPECT_ANY_THROW(client.Start({}, {}));
    EXPECT_EQ(log.Count("Cannot set up the kelsum: "), 1);
    EXPECT_EQ(client.GetFileSystemAspects(), nullptr);
    EXPECT_EQ(client.GetServiceState(), kDeactivated);
    EXPECT_EQ(KelsumActors(system_), 0u);
  }
  // The process's kelsum is usable again.
  MemFileSystemClient client(Settings());
  client.Start({}, {});
  EXPECT_NE(client.GetFileSystemAspects(), nullptr);
}

TEST_F(MemFileSystemClientTest, FiftyRelinksInOneActorSystemLeaveNoActorThreadDescriptorOrMemoryBehind) {
  MemFileSystemClient client(Settings());
  size_t threads = 0;
  size_t descriptors = 0;
  size_t heap = 0;
  constexpr int kCycles = 50;
  // The first cycles fill what the process keeps once used (first-use
  // statics, the buffer pools, the allocator's per-thread caches).
  constexpr int kWarmUpCycles = 5;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    client.Start({}, {});
    FileSystemAspects* fs = client.GetFileSystemAspects();
    ASSERT_NE(fs, nullptr);
    // Each start is a new kelsum: nothing of the last one is left.
    EXPECT_TRUE(fs->ReadDir("/").empty());
    const std::string data = "cycle " + std::to_string(cycle);
    WriteWhole(*fs, "/f", data);
    EXPECT_EQ(ReadWhole(*fs, "/f"), data);
    client.Stop();
    ASSERT_EQ(KelsumActors(system_), 0u);
    EXPECT_EQ(client.GetFileSystemAspects(), nullptr);
    // The first cycle starts what the process keeps (the dispatcher's
    // workers, the timer); every later one must end where it began.
    if (cycle == 0) {
      threads = EntriesOf("/proc/self/task");
      descriptors = EntriesOf("/proc/self/fd");
    }
    if (cycle == kWarmUpCycles - 1) {
      heap = HeapInUse();
    }
  }
  EXPECT_EQ(EntriesOf("/proc/self/task"), threads);
  EXPECT_EQ(EntriesOf("/proc/self/fd"), descriptors);
  // A kelsum that stays behind holds its actors, their stacks and the file
  // store's first chunk: about a megabyte a cycle, and a quarter of one for
  // the chunk alone. What a stopped kelsum may leave is noise: the
  // allocator's caches and a block freed a moment after the stop returns
  // (a few hundred kilobytes once, never summed).
  constexpr size_t kMaxGrowthPerCycle = 24 * 1024;
  const size_t grown = HeapInUse() - std::min(heap, HeapInUse());
  EXPECT_LE(grown, kMaxGrowthPerCycle * (kCycles - kWarmUpCycles))
      << grown / (kCycles - kWarmUpCycles) << " bytes a cycle";
}

}  // namespace
