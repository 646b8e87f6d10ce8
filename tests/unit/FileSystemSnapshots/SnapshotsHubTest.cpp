// The snapshots actor over the hub for tests: snapshots are taken by the
// hub's "SnapshotService" while a second client of the kelsum changes its
// files, and the viewing client, in all-snapshots mode, shows one directory
// per fully synced snapshot whose content equals a model of the files at the
// snapshot's time, byte for byte.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Common/Exceptions.h"
#include "FileSystem/Snapshots/SnapshotsFileSystemActor.h"
#include "FileSystemActorChain.h"
#include "FileStoreChain.h"
#include "HostOSRecorder.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "Metadata/DirReaderCommon.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "BoundedCall.h"
#include "ParkingHold.h"
#include "ScopedDebugPoints.h"
#include "TestDeadline.h"
#include "SnapshotsView.h"
#include "ThrownBy.h"
#include "MissingPrerequisite.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using snapshots_test::HubSnapshots;
using snapshots_test::Path;
using snapshots_test::SnapshotsView;

/// Path → content of every file of the writing client.
using Model = std::map<std::string, std::string>;

std::string Bytes(std::mt19937& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random() & 0xFF);
  }
  return bytes;
}

class SnapshotsHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chain_.Ready()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server of the tests is not installed (./dev deps)";
    }
    writer_ = &chain_.First();
    hub_ = std::make_unique<HubSnapshots>(chain_.Peers());
    host_ = std::make_shared<host_test::HostOSRecorder>();
    fs_test::FsClientOptions options;
    options.node = 3;
    view_ = std::make_unique<SnapshotsView>(chain_.AddClient(options), host_);
  }
  void TearDown() override {
    view_.reset();
    hub_.reset();
  }

  /// What the writer changed reaches the hub.
  void Publish() {
    writer_->FlushAll();
    writer_->Chain().FlushToStorage();
    writer_->Chain().Synchronize();
  }

  /// The audit directory with each of `logs` in it, and /docs/a.txt,
  /// published.
  void PublishLogsAndADocument(const std::vector<std::string>& logs) {
    writer_->Close(writer_->CreateDir("/.orvik_audit"));
    for (const std::string& log : logs) {
      writer_->Close(writer_->WriteFile("/.orvik_audit/" + log, "{\"log\":\"" + log + "\"}\n"));
    }
    writer_->Close(writer_->CreateDir("/docs"));
    writer_->Close(writer_->WriteFile("/docs/a.txt", "plain"));
    Publish();
  }
  /// The handle the view opened `path` for reading with, closed again.
  FileHandle OpenedInView(const Path& path) {
    const FileHandle opened = CallExternal(0, view_->Actor(), &FileSystem::Open, path, DesiredAccess::kRead,
                                           FileSystem::LockingOptions{}, false);
    CallExternal(0, view_->Actor(), &FileSystem::Close, opened);
    return opened;
  }

  void Overwrite(const std::string& path, const std::string& data) {
    const FileHandle handle = writer_->Open(Path(path), DesiredAccess::kRead | DesiredAccess::kWrite);
    writer_->SetEndOfFile(handle, 0);
    writer_->Write(handle, 0, data);
    writer_->Close(handle);
  }

  /// Every file of the model under the snapshot's directory, and the
  /// directory's listing, as the model has them.
  void ExpectSnapshotEquals(const std::string& directory, const Model& model) {
    SCOPED_TRACE(directory);
    std::map<std::string, std::vector<std::string>> listings;
    for (const auto& [path, content] : model) {
      EXPECT_EQ(view_->ReadFile(Path(directory) / path), content) << path;
      const Path file(path);
      listings[file.parent_path().generic_string()].push_back(file.filename().string());
    }
    for (auto& [parent, names] : listings) {
      std::vector<std::string> shown = view_->Names(Path(directory) / parent);
      std::sort(shown.begin(), shown.end());
      std::sort(names.begin(), names.end());
      // Directories of the model show in their parent's listing too.
      std::vector<std::string> files;
      for (const std::string& name : shown) {
        if (std::find(names.begin(), names.end(), name) != names.end()) {
          files.push_back(name);
        }
      }
      EXPECT_EQ(files, names) << parent;
    }
  }

  FileSystemActorChain chain_;
  FsClient* writer_ = nullptr;
  std::unique_ptr<HubSnapshots> hub_;
  std::shared_ptr<host_test::HostOSRecorder> host_;
  std::unique_ptr<SnapshotsView> view_;
};

TEST_F(SnapshotsHubTest, EachSnapshotShowsTheFilesAsTheyWereWhenItWasTaken) {
  std::mt19937 random(20261220);
  Model model;
  std::map<std::string, Model> snapshots;  // directory name → model at its time
  std::vector<uint32_t> ids;
  writer_->CreateDir(Path("docs"));
  for (int round = 0; round < 3; ++round) {
    // Each round adds a file, rewrites one and removes one, so that every
    // snapshot differs from the others and from the live tree.
    const std::string added = "docs/file" + std::to_string(round) + ".bin";
    model[added] = Bytes(random, round == 1 ? 3 * fs_test::kBlockSize + 123 : 1000 + round);
    writer_->WriteFile(Path(added), model[added]);
    if (round == 0) {
      model["top.txt"] = "first version";
      writer_->WriteFile(Path("top.txt"), model["top.txt"]);
    } else {
      model["top.txt"] = "version " + std::to_string(round) + Bytes(random, 200);
      Overwrite("top.txt", model["top.txt"]);
    }
    if (round == 2) {
      CallExternal(0, writer_->Actor(), &FileSystem::Delete, Path("docs/file0.bin"));
      model.erase("docs/file0.bin");
    }
    Publish();
    const SnapshotInfo taken = hub_->Create("round " + std::to_string(round));
    ids.push_back(taken.id);
    snapshots["Snapshot " + std::to_string(taken.id) + " round " + std::to_string(round)] = model;
  }
  // The live tree moves on after the last snapshot.
  Overwrite("top.txt", "after every snapshot");
  Publish();

  view_->SyncAndProbe();
  std::vector<std::string> expected;
  for (const auto& [name, files] : snapshots) {
    expected.push_back(name);
  }
  // Listed by ascending id, which is the order they were taken in.
  EXPECT_EQ(view_->Names(Path("/")), expected);
  for (const auto& [name, files] : snapshots) {
    ExpectSnapshotEquals(name, files);
    // Letter case does not matter below the root.
    EXPECT_EQ(view_->ReadFile(Path(name).string() + "/TOP.TXT"), files.at("top.txt"));
  }
  const FsEntry root = CallExternal(0, view_->Actor(), &FileSystem::GetEntry, Path(), FileSystem::GetFlags::Type{0});
  const FsEntry newest =
      CallExternal(0, view_->Actor(), &FileSystem::GetEntry, Path(expected.back()), FileSystem::GetFlags::Type{0});
  EXPECT_EQ(newest.snapshotId, ids.back());
  EXPECT_EQ(root.creationTime, newest.creationTime);
  EXPECT_NE(root.creationTime, 0u);
  // A path below a snapshot names that snapshot's entry.
  const FsEntry file = CallExternal(0, view_->Actor(), &FileSystem::GetEntry, Path(expected[1]) / "docs/file1.bin",
                                    FileSystem::GetFlags::Type{0});
  EXPECT_EQ(file.snapshotId, ids[1]);
  EXPECT_EQ(file.size, snapshots[expected[1]].at("docs/file1.bin").size());
  EXPECT_EQ(CallExternal(0, view_->Actor(), &FileSystemExtended::GetEntryPath, file.fileId, ids[1]),
            Path(expected[1]) / "docs/file1.bin");

  // Every change is refused below a snapshot too, and the snapshot stays as
  // it was.
  const Path inside = Path(expected[0]) / "top.txt";
  EXPECT_EQ(ThrownBy<FileReadOnlyException>([&] {
              CallExternal(0, view_->Actor(), &FileSystem::Open, inside,
                           DesiredAccess::kRead | DesiredAccess::kWrite, FileSystem::LockingOptions{}, false);
            }).message,
            "The file is read-only.");
  ThrownBy<NotImplementedException>([&] { CallExternal(0, view_->Actor(), &FileSystem::Delete, inside); });
  ThrownBy<NotImplementedException>(
      [&] { CallExternal(0, view_->Actor(), &FileSystem::Move, inside, Path(expected[0]) / "moved.txt", false); });
  ExpectSnapshotEquals(expected[0], snapshots[expected[0]]);
}

TEST_F(SnapshotsHubTest, TheAuditDirectoryOfEverySnapshotIsRefusedToAUserWhoIsNoAdministrator) {
  // The audit trail's own writes, a plain file, and links into the
  // directory and to the root, as another client may have made them.
  writer_->Close(writer_->CreateDir("/.orvik_audit"));
  writer_->Close(writer_->WriteFile("/.orvik_audit/log.json", "{\"line\":1}\n"));
  writer_->Close(writer_->CreateDir("/docs"));
  writer_->Close(writer_->WriteFile("/docs/a.txt", "plain"));
  writer_->Close(writer_->CreateLink("/docs/in", "/.orvik_audit"));
  writer_->Close(writer_->CreateLink("/docs/r", "/"));
  Publish();
  const SnapshotInfo taken = hub_->Create("audited");
  view_->SyncAndProbe();
  const std::string snapshot = "/Snapshot " + std::to_string(taken.id) + " audited";
  const std::string log = snapshot + "/.orvik_audit/log.json";
  // The log as the snapshot's actor knows it, taken on the actor directly.
  const FileHandle opened = CallExternal(0, view_->Actor(), &FileSystem::Open, Path(log), DesiredAccess::kRead,
                                         FileSystem::LockingOptions{}, false);
  const FileContext logContext{opened.linkId, opened.fileId, opened.snapshotId};

  struct Facade {
    std::unique_ptr<FileSystemAspects> aspects;
    bool administrator;
  };
  std::vector<Facade> facades;
  for (const bool administrator : {false, true}) {
    facades.push_back({std::make_unique<FileSystemAspects>(view_->Actor(), nullptr), administrator});
    facades.back().aspects->SetAdministrator(administrator);
  }
  struct Case {
    std::string name;
    std::function<void(FileSystemAspects&)> call;
  };
  const auto entry = [](const std::string& path) {
    return [path](FileSystemAspects& f) { f.GetEntry(Path(path), FileSystem::GetFlags::Type{0}); };
  };
  const std::vector<Case> cases = {
      {"GetEntry dir", entry(snapshot + "/.orvik_audit")},
      {"GetEntry dir in capitals", entry(snapshot + "/.ORVIK_AUDIT")},
      {"GetEntry log", entry(log)},
      {"GetEntry log through the link into it", entry(snapshot + "/docs/in/log.json")},
      {"GetEntry log through the link to the root", entry(snapshot + "/docs/r/.orvik_audit/log.json")},
      {"GetEntry the link followed",
       [&](FileSystemAspects& f) { f.GetEntry(Path(snapshot + "/docs/in"), FileSystem::GetFlags::kFollowLinks); }},
      {"FileExists log", [&](FileSystemAspects& f) { f.FileExists(Path(log)); }},
      {"DirExists dir", [&](FileSystemAspects& f) { f.DirExists(Path(snapshot + "/.orvik_audit")); }},
      {"ReadDir dir", [&](FileSystemAspects& f) { f.ReadDir(Path(snapshot + "/.orvik_audit")); }},
      {"Open log", [&](FileSystemAspects& f) { f.Close(f.Open(Path(log), DesiredAccess::kRead, {}, false)); }},
      {"GetEntryById log", [&](FileSystemAspects& f) { f.GetEntryById(logContext); }},
      {"Read log by its context",
       [&](FileSystemAspects& f) {
         std::string bytes(8, '\0');
         BasicMutableBuffer buffer(bytes.data(), bytes.size());
         f.Read(logContext, &buffer, 0);
       }},
  };
  for (const Case& c : cases) {
    for (Facade& facade : facades) {
      SCOPED_TRACE(c.name + (facade.administrator ? " as administrator" : " as user"));
      if (facade.administrator) {
        EXPECT_NO_THROW(c.call(*facade.aspects));
      } else {
        EXPECT_EQ(ThrownBy<AuthorizationException>([&] { c.call(*facade.aspects); }).message,
                  "Authorization exception.");
      }
    }
  }
  // Elsewhere in the snapshot the user reads on, and the listing of the
  // snapshot's directory hides the audit directory from it.
  FileSystemAspects& user = *facades[0].aspects;
  EXPECT_NO_THROW(user.GetEntry(Path(snapshot + "/docs/a.txt"), FileSystem::GetFlags::Type{0}));
  EXPECT_NO_THROW(user.GetEntry(Path(snapshot + "/docs/r/docs/a.txt"), FileSystem::GetFlags::Type{0}));
  for (const FsEntry& shown : user.ReadDir(Path(snapshot))) {
    EXPECT_NE(shown.fileId, FileId::ReservedId5()) << shown.name;
  }
  CallExternal(0, view_->Actor(), &FileSystem::Close, opened);
}

// An audit log that only an older snapshot holds is still placed in the
// audit directory: the newer snapshot, taken after the log was deleted,
// does not know the id, and the walk asks on. A placement that fails
// refuses the call instead of letting it through unchecked.
TEST_F(SnapshotsHubTest, AnAuditLogOnlyAnOlderSnapshotHoldsIsRefusedByIdToAUserWhoIsNoAdministrator) {
  PublishLogsAndADocument({"kept.json", "gone.json"});
  const SnapshotInfo older = hub_->Create("older");
  CallExternal(0, writer_->Actor(), &FileSystem::Delete, Path("/.orvik_audit/gone.json"));
  Publish();
  const SnapshotInfo newer = hub_->Create("newer");
  view_->SyncAndProbe();
  const std::string olderDir = "/Snapshot " + std::to_string(older.id) + " older";
  const std::string newerDir = "/Snapshot " + std::to_string(newer.id) + " newer";
  // Both snapshots' children exist, as they do once their trees were seen.
  EXPECT_EQ(view_->ReadFile(Path(newerDir) / "docs/a.txt"), "plain");
  const auto contextOf = [&](const std::string& log) {
    const FileHandle opened = OpenedInView(Path(olderDir) / log);
    return FileContext{opened.linkId, opened.fileId, opened.snapshotId};
  };
  struct Row {
    const char* name;
    FileContext context;
  };
  const std::vector<Row> rows = {{"a log still there", contextOf(".orvik_audit/kept.json")},
                                 {"a log deleted before the newer snapshot", contextOf(".orvik_audit/gone.json")}};
  struct Call {
    const char* name;
    std::function<void(FileSystemAspects&, const FileContext&)> call;
  };
  const std::vector<Call> calls = {
      {"GetEntryById", [](FileSystemAspects& f, const FileContext& c) { f.GetEntryById(c); }},
      {"Read", [](FileSystemAspects& f, const FileContext& c) {
         std::string bytes(8, '\0');
         BasicMutableBuffer buffer(bytes.data(), bytes.size());
         f.Read(c, &buffer, 0);
       }}};
  for (const bool administrator : {false, true}) {
    FileSystemAspects facade(view_->Actor(), nullptr);
    facade.SetAdministrator(administrator);
    for (const Row& row : rows) {
      for (const Call& call : calls) {
        SCOPED_TRACE(std::string(call.name) + " of " + row.name +
                     (administrator ? " as administrator" : " as user"));
        if (administrator) {
          EXPECT_NO_THROW(call.call(facade, row.context));
        } else {
          EXPECT_EQ(ThrownBy<AuthorizationException>([&] { call.call(facade, row.context); }).message,
                    "Authorization exception.");
        }
      }
    }
  }
  // Where the place cannot be had at all, the user's call fails with that
  // failure and reads nothing.
  ScopedDebugPoints points;
  points.Arm("FileSystem.GetAccessData.Begin", "RaiseIoException", 0);
  FileSystemAspects user(view_->Actor(), nullptr);
  user.SetAdministrator(false);
  for (const Row& row : rows) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(call.name) + " of " + row.name + " without a place");
      EXPECT_TRUE(ThrownBy<IoException>([&] { call.call(user, row.context); }).thrown);
    }
  }
}

// The ids of a kelsum's entries can be counted through: a call by id may
// name a snapshot that nothing in the view opened yet, whose child the call
// itself makes. The placement asks that snapshot too, so its audit log is
// refused to a user who is no administrator as an opened snapshot's is.
TEST_F(SnapshotsHubTest, AnAuditLogOfASnapshotNotOpenedYetIsRefusedByIdToAUserWhoIsNoAdministrator) {
  PublishLogsAndADocument({"gone.json"});
  const FileHandle log = writer_->Open(Path("/.orvik_audit/gone.json"), DesiredAccess::kRead);
  writer_->Close(log);
  const SnapshotInfo older = hub_->Create("older");
  CallExternal(0, writer_->Actor(), &FileSystem::Delete, Path("/.orvik_audit/gone.json"));
  Publish();
  const SnapshotInfo newer = hub_->Create("newer");
  view_->SyncAndProbe();
  // Only the newer snapshot is opened: its child alone exists.
  EXPECT_EQ(view_->ReadFile(Path("/Snapshot " + std::to_string(newer.id) + " newer") / "docs/a.txt"), "plain");
  // The log's ids, as the writer knows them, in the older snapshot.
  const FileContext context{log.linkId, log.fileId, older.id};
  struct Call {
    const char* name;
    std::function<void(FileSystemAspects&)> call;
  };
  const std::vector<Call> calls = {{"GetEntryById", [&](FileSystemAspects& f) { f.GetEntryById(context); }},
                                   {"Read", [&](FileSystemAspects& f) {
                                      std::string bytes(8, '\0');
                                      BasicMutableBuffer buffer(bytes.data(), bytes.size());
                                      f.Read(context, &buffer, 0);
                                    }}};
  FileSystemAspects user(view_->Actor(), nullptr);
  user.SetAdministrator(false);
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(ThrownBy<AuthorizationException>([&] { call.call(user); }).message, "Authorization exception.");
  }
  // The ids name the log there: an administrator reads it.
  FileSystemAspects administrator(view_->Actor(), nullptr);
  administrator.SetAdministrator(true);
  for (const Call& call : calls) {
    SCOPED_TRACE(std::string(call.name) + " as administrator");
    EXPECT_NO_THROW(call.call(administrator));
  }
}

// The walk that places an id asks one snapshot's child after another, and
// the actor serves other calls while it waits. A snapshot deleted, or the
// whole table reloaded, during the wait for the second child must leave the
// walk on snapshots that still exist. (Under AddressSanitizer a walk that
// kept its place in the table across the wait reads freed memory here.)
TEST_F(SnapshotsHubTest, TheAccessDataWalkLooksEachSnapshotUpAgainAfterItsAwait) {
  PublishLogsAndADocument({"log.json"});
  const SnapshotInfo first = hub_->Create("first");
  CallExternal(0, writer_->Actor(), &FileSystem::Delete, Path("/.orvik_audit/log.json"));
  Publish();
  view_->SyncAndProbe();
  const std::string firstDir = "/Snapshot " + std::to_string(first.id) + " first";
  const FileId log(OpenedInView(Path(firstDir) / ".orvik_audit/log.json").linkId);

  static const std::shared_ptr<ParkingHold> hold = ParkingHold::Register("HoldAccessDataAnswer");
  ASSERT_NE(hold, nullptr);
  ScopedDebugPoints points;
  points.Arm("FileSystem.GetAccessData.Begin", "HoldAccessDataAnswer", 0);
  struct Row {
    const char* name;
    std::function<void(uint32_t newest)> during;
  };
  const std::vector<Row> rows = {
      {"the newest snapshot deleted",
       [&](uint32_t newest) {
         hub_->Delete(newest);
         view_->SyncAndProbe();
       }},
      {"the table reloaded",
       [&](uint32_t) { CallExternal(0, view_->Actor(), &StaleMetadataObserver::OnStaleMetadata); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Two snapshots newer than the log's, whose children are asked first.
    const SnapshotInfo middle = hub_->Create("");
    const SnapshotInfo newest = hub_->Create("");
    view_->SyncAndProbe();
    for (const SnapshotInfo& shown : {middle, newest}) {
      EXPECT_EQ(view_->ReadFile(Path("Snapshot " + std::to_string(shown.id)) / "docs/a.txt"), "plain");
    }
    // The newest child answers; the next one is held.
    const uint64_t parked = hold->Parked();
    hold->HoldAfter(1);
    std::future<ShareAccess::Access> placed =
        MakeExternalCall(0, view_->Actor(), &FileSystemControl::GetAccessData, log);
    const bool held = test_support::PollFor([&] { return hold->Parked() > parked; });
    if (held) {
      row.during(newest.id);
    }
    hold->Release();
    ASSERT_TRUE(held);
    const ShareAccess::Access access = test_support::FinishCall(
        std::move(placed), "The placement of the log", "its snapshots' children",
        [&] {
          hold->Release();
          return true;
        },
        __FILE__, __LINE__);
    EXPECT_TRUE(access.insideAuditDir.value_or(false)) << "placed by the oldest snapshot, which holds the log";
  }
}

TEST_F(SnapshotsHubTest, ADeletedSnapshotsDirectoryGoesAndTheHostHearsOfIt) {
  writer_->WriteFile(Path("a.txt"), "kept in both");
  Publish();
  const SnapshotInfo first = hub_->Create("first");
  const SnapshotInfo second = hub_->Create("");
  view_->SyncAndProbe();
  const std::string firstName = "Snapshot " + std::to_string(first.id) + " first";
  const std::string secondName = "Snapshot " + std::to_string(second.id);
  EXPECT_EQ(view_->Names(Path()), (std::vector<std::string>{firstName, secondName}));
  EXPECT_EQ(view_->ReadFile(Path(firstName) / "a.txt"), "kept in both");
  const std::string id3 = FileId::ReservedId3().ToString();
  const std::vector<std::string> added = host_->Calls();
  EXPECT_NE(std::find(added.begin(), added.end(), "changed " + secondName + " " + id3), added.end());
  EXPECT_NE(std::find(added.begin(), added.end(), "metadata " + secondName), added.end());

  host_->Clear();
  hub_->Delete(first.id);
  view_->SyncAndProbe();
  EXPECT_EQ(view_->Names(Path()), std::vector<std::string>{secondName});
  EXPECT_EQ(host_->Calls(), std::vector<std::string>{"removed " + firstName + " " + id3});
  const Thrown gone = ThrownBy<InvalidPathException>([&] { view_->ReadFile(Path(firstName) / "a.txt"); });
  EXPECT_EQ(gone.message, "The path is invalid.");
  EXPECT_EQ(view_->ReadFile(Path(secondName) / "a.txt"), "kept in both");
}

TEST_F(SnapshotsHubTest, ANameWithASlashStillNamesOneDirectory) {
  writer_->WriteFile(Path("a.txt"), "content");
  Publish();
  const SnapshotInfo taken = hub_->Create("plain");
  view_->SyncAndProbe();
  // The hub's own check refuses such names; a record of an older hub, or
  // one changed on its way, reaches the actor as its notification would.
  SnapshotObservable::SnapshotEntry renamed{taken, true};
  renamed.info.label = "2026/12/20";
  CallExternal(0, view_->Actor(), &SnapshotObserver::OnSnapshotChanged, renamed);
  const std::string name = "Snapshot " + std::to_string(taken.id) + " 2026_12_20";
  const std::vector<std::string> names = view_->Names(Path());
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
  for (const std::string& shown : names) {
    EXPECT_EQ(shown.find('/'), std::string::npos) << shown;
  }
  EXPECT_EQ(CallExternal(0, view_->Actor(), &FileSystem::GetEntry, Path(name), FileSystem::GetFlags::Type{0}).name,
            name);
  EXPECT_EQ(view_->ReadFile(Path(name) / "a.txt"), "content");
  const std::vector<std::string> calls = host_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "metadata " + name), calls.end());
}

// Below a snapshot's directory a path reaches what the live tree's path of
// the same text reaches: another client's names that no path carries as they
// are ("x/y", "..", "") by their own forms, and none of those forms reaches
// the entry whose name a lowering of it would spell ("x?y", "??").
TEST_F(SnapshotsHubTest, ForeignNamesBelowASnapshotAreReachedByTheirOwnFormsAlone) {
  writer_->Close(writer_->CreateDir("/docs"));
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"x/y", "x\xC0\xAFy"}, {"x?y", "x?y"}, {"..", "\xC0\xAE\xC0\xAE"}, {"??", "??"}, {"", "\xC0\x80"}};
  for (const auto& [name, form] : stored) {
    chain_.StoreForeignEntry(*writer_, "/docs", name, FsEntry::Type::File);
    const FileHandle handle = writer_->Open(Path("/docs/" + form), DesiredAccess::kRead | DesiredAccess::kWrite);
    writer_->Write(handle, 0, "the content of \"" + name + "\"");
    writer_->Close(handle);
  }
  Publish();
  const SnapshotInfo taken = hub_->Create("forms");
  view_->SyncAndProbe();
  const Path directory("Snapshot " + std::to_string(taken.id) + " forms");
  for (const auto& [name, form] : stored) {
    SCOPED_TRACE(form);
    EXPECT_EQ(view_->ReadFile(directory / "docs" / form), "the content of \"" + name + "\"");
    EXPECT_EQ(CallExternal(0, view_->Actor(), &FileSystem::GetEntry, directory / "docs" / form,
                           FileSystem::GetFlags::Type{0})
                  .name,
              form);
  }
  std::vector<std::string> names = view_->Names(directory / "docs");
  std::sort(names.begin(), names.end());
  std::vector<std::string> forms;
  for (const auto& [name, form] : stored) {
    forms.push_back(form);
  }
  std::sort(forms.begin(), forms.end());
  EXPECT_EQ(names, forms);
}

TEST_F(SnapshotsHubTest, AViewWithoutAHostServesItsSnapshotsToo) {
  writer_->WriteFile(Path("a.txt"), "no host");
  Publish();
  const SnapshotInfo taken = hub_->Create("");
  // The writer's own client, in a view that reports to no host.
  SnapshotsView hostless(*writer_, nullptr);
  hostless.SyncAndProbe();
  EXPECT_EQ(hostless.ReadFile(Path("Snapshot " + std::to_string(taken.id)) / "a.txt"), "no host");
  // The snapshot's child has no host either: what it would tell one goes
  // nowhere.
  const ActorRef child = CallExternal(0, hostless.Actor(), &SnapshotActorProvider::GetFSActor, taken.id);
  CallExternal(0, child, &FileSystemControl::SetHostFlag, false);
  EXPECT_FALSE(CallExternal(0, child, &FileSystemControl::GetHostFlag));
}

TEST_F(SnapshotsHubTest, TheRootAndTheSnapshotDirectoriesAreTheActorsOwnAndTheRestIsTheChilds) {
  writer_->CreateDir(Path("docs"));
  writer_->WriteFile(Path("docs/a.txt"), "text");
  writer_->Close(writer_->CreateLink(Path("docs/link"), Path("a.txt")));
  Publish();
  const SnapshotInfo taken = hub_->Create("Weekly");
  view_->SyncAndProbe();
  const std::string name = "Snapshot " + std::to_string(taken.id) + " Weekly";
  const std::string key = "snapshot " + std::to_string(taken.id) + " weekly";
  const ActorRef a = view_->Actor();

  // Two opens of the directory give two handles of the snapshot; a close
  // changes nothing.
  const FileHandle first =
      CallExternal(0, a, &FileSystem::Open, Path(name), DesiredAccess::kRead, FileSystem::LockingOptions{}, false);
  const FileHandle second =
      CallExternal(0, a, &FileSystem::Open, Path(key), DesiredAccess::kRead, FileSystem::LockingOptions{}, false);
  for (const FileHandle& handle : {first, second}) {
    EXPECT_EQ(handle.fileId, FileId::ReservedId3());
    EXPECT_EQ(handle.snapshotId, taken.id);
    EXPECT_EQ(handle.type, FsEntry::Type::Dir);
  }
  EXPECT_NE(first.handle, second.handle);
  CallExternal(0, a, &FileSystem::Close, first);
  const FileContext directory{first.linkId, first.fileId, first.snapshotId};
  EXPECT_EQ(CallExternal(0, a, &FileSystem::GetEntryById, directory).name, name);
  EXPECT_TRUE(CallExternal(0, a, &FileSystem::ListAttributesById, directory).empty());
  EXPECT_TRUE(CallExternal(0, a, &FileSystem::ListAttributes, Path()).empty());

  // The snapshot's directory is its child's root.
  EXPECT_TRUE(CallExternal(0, a, &FileSystem::DirExists, Path(name)));
  EXPECT_FALSE(CallExternal(0, a, &FileSystem::IsDirEmpty, Path(name)));
  EXPECT_TRUE(CallExternal(0, a, &FileSystem::DirExists, Path(name) / "docs"));
  EXPECT_TRUE(CallExternal(0, a, &FileSystem::FileExists, Path(name) / "docs/a.txt"));
  EXPECT_FALSE(CallExternal(0, a, &FileSystem::FileExists, Path(name) / "docs/missing.txt"));
  EXPECT_EQ(view_->Names(Path(name)), std::vector<std::string>{"docs"});
  const ReadDirResult partial =
      CallExternal(0, a, &FileSystem::ReadDirPartial, Path(name) / "docs", Tuple(), uint64_t{10});
  EXPECT_EQ(partial.entries.size(), 2u);

  // Paths the child answers come back below the directory.
  EXPECT_EQ(CallExternal(0, a, &FileSystem::ReadLink, Path(name) / "docs/link"), Path(key) / "a.txt");
  const FsEntry file =
      CallExternal(0, a, &FileSystem::GetEntry, Path(name) / "docs/a.txt", FileSystem::GetFlags::Type{0});
  EXPECT_EQ(CallExternal(0, a, &FileSystemExtended::GetEntryPath, FileId::ReservedId3(), taken.id), Path(name));
  EXPECT_EQ(CallExternal(0, a, &FileSystemExtended::GetEntryPath, file.fileId, taken.id), Path(name) / "docs/a.txt");
  const std::vector<uint32_t> built = view_->BuiltFileStores();
  ThrownBy<InvalidPathException>(
      [&] { CallExternal(0, a, &FileSystemExtended::GetEntryPath, file.fileId, taken.id + 100); });
  // An unknown snapshot is refused before any child is asked or made.
  EXPECT_EQ(view_->BuiltFileStores(), built);
  const std::vector<FsEntryStateRecord> states =
      CallExternal(0, a, &FileSystemExtended::GetEntriesState,
                   std::vector<Path>{Path("Snapshot 999/x"), Path(name) / "docs/a.txt", Path(name), Path()});
  ASSERT_EQ(states.size(), 4u);
  for (const FsEntryStateRecord& state : states) {
    EXPECT_FALSE(state.isExternalFile);
  }
  EXPECT_FALSE(CallExternal(0, a, &FileSystemExtended::IsExternalFile, Path(name) / "docs/a.txt", taken.id));
  MutableBuffer buffer(uint64_t{8});
  EXPECT_FALSE(CallExternal(0, a, &FileSystem::GetAttribute, Path(), GetAttrParams{"user.x", 0, 0}, &buffer).found);

  // The actor's own controls reach the host; calls of interfaces it does not
  // serve fail, and it goes on serving.
  host_->Clear();
  CallExternal(0, a, &FileSystemControl::SetOnline, false);
  CallExternal(0, a, &FileSystemControl::SetOnline, true);
  CallExternal(0, a, &FileSystemControl::SetHostFlag, false);
  EXPECT_FALSE(CallExternal(0, a, &FileSystemControl::GetHostFlag));
  // The data cache's state reaches the host as its cache state, never as
  // the hub connection's; the flag hands the host two empty lists.
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{"cache off", "cache on", "tree [] []"}));
  EXPECT_EQ(ThrownBy<NotImplementedException>([&] {
              CallExternal(0, a, &StaleMetadata::DeregisterStaleMetaObserver, uint32_t{1});
            }).message,
            "This operation is not implemented.");
  EXPECT_EQ(view_->ReadFile(Path(name) / "docs/a.txt"), "text");
}

}  // namespace
