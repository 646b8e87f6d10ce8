// The facade's own state over the real file-system actor: the watchdog that
// reports an operation held past the input/output timeout, the counters and
// latency bands after a run of known operations, the root point that no
// path, id or pin operation gets out of (whatever the case its letters are
// spelled in, the locale of the caller's thread and the Unicode form it is
// typed in), and callers on many threads while
// the facade stops and goes.
#include <gtest/gtest.h>

#include <locale.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/MethodCallMessage.h"
#include <boost/filesystem/operations.hpp>
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Unicode/UnicodeNormalizer.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileStoreChain.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "FileSystemFacadeTestSupport.h"
#include "LogCapture.h"
#include "ScopedDebugPoints.h"
#include "ScopedEnvironment.h"
#include "ThrownBy.h"

namespace {

using facade_test::FacadeFixture;
using facade_test::Path;
using std::chrono::milliseconds;

constexpr uint32_t kLive = 0xFFFFFFFF;

MemRange Bytes(const std::string& text) {
  return MemRange(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

/// Reads up to `length` bytes at `offset` through the facade.
size_t ReadThrough(FileSystemAspects& facade, const FileContext& context, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  return facade.Read(context, &buffer, offset);
}

class FileSystemAspectsTest : public FacadeFixture {
 protected:
  /// Waits until `count` operations are counted as running: they passed
  /// their registration and are held.
  static void AwaitOutstanding(const FileSystemAspects& facade, uint64_t count) {
    while (facade.CopyPerformance().all.outstanding < count) {
      std::this_thread::yield();
    }
  }
};

// ---- Watchdog -------------------------------------------------------------------------------------

TEST_F(FileSystemAspectsTest, AReadHeldPastTheTimeoutIsReportedWhileItRunsAndAtItsEndAndStillSucceeds) {
  client_->Close(client_->WriteFile("/held.txt", "0123456789"));
  auto facade = MakeFacade();
  const FileContext context = fs_test::FsClient::ContextOf(client_->Open("/held.txt", DesiredAccess::kRead));
  LogCapture log("FileSystem");
  ScopedDebugPoints points;
  points.SetCondition("FileSystemAspects.Hold.READ");
  std::atomic<size_t> read{0};
  std::thread reader([&] { read = ReadThrough(*facade, context, 0, 10); });
  AwaitOutstanding(*facade, 1);
  clock_->Advance(milliseconds(1000));
  // Another operation's registration finds the held one overdue.
  facade->GetStatistics();
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning),
                      "Operation timeout: opId=1, opCode=READ, checkPoint=checkTimeout elapsedMs=1000"),
            1)
      << log.Joined();
  EXPECT_EQ(facade->CopyPerformance().totalTimedoutOps, 0u);
  clock_->Advance(milliseconds(500));
  DebugPointManager::Instance().GetControl()->ResetCondition("FileSystemAspects.Hold.READ");
  reader.join();
  EXPECT_EQ(read.load(), 10u);
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning),
                      "Operation timeout: opId=1, opCode=READ, checkPoint=exit elapsedMs=1500"),
            1)
      << log.Joined();
  EXPECT_EQ(log.Count("Operation timeout"), 2) << log.Joined();
  const FileSystemPerformance counted = facade->CopyPerformance();
  EXPECT_EQ(counted.totalTimedoutOps, 1u);
  EXPECT_EQ(counted.reads.count, 1u);
  EXPECT_EQ(counted.reads.failures, 0u);
  EXPECT_EQ(counted.totalBytesRead, 10u);
}

TEST_F(FileSystemAspectsTest, AnOperationThatEndsJustBeforeTheThresholdIsNotReported) {
  auto facade = MakeFacade();
  LogCapture log("FileSystem");
  ScopedDebugPoints points;
  points.SetCondition("FileSystemAspects.Hold.OTHER");
  std::thread query([&] { facade->GetStatistics(); });
  AwaitOutstanding(*facade, 1);
  clock_->Advance(milliseconds(999));
  DebugPointManager::Instance().GetControl()->ResetCondition("FileSystemAspects.Hold.OTHER");
  query.join();
  EXPECT_EQ(log.Count("Operation timeout"), 0) << log.Joined();
  EXPECT_EQ(facade->CopyPerformance().totalTimedoutOps, 0u);
}

TEST(FileSystemAspectsOpCodeTest, EveryOpCodeHasItsNameAndOthersAreUnknown) {
  const std::vector<std::string> names = {"FILE_EXISTS", "OPEN",     "CLOSE",       "CREATE",     "READ",  "WRITE",
                                          "DELETE",      "GET_INFO", "MOVE",        "LOCK",       "LINK",  "SET_EOF",
                                          "DIR",         "METADATA", "PERMISSIONS", "ATTRIBUTES", "FLUSH", "PIN",
                                          "PREHYDRATE",  "SYNC",     "OTHER"};
  for (int code = 0; code < static_cast<int>(names.size()); ++code) {
    EXPECT_EQ(FileSystemAspects::OpCodeToString(code), names[static_cast<size_t>(code)]);
  }
  EXPECT_STREQ(FileSystemAspects::OpCodeToString(21), "<unknown>");
  EXPECT_STREQ(FileSystemAspects::OpCodeToString(-1), "<unknown>");
}

// ---- Counters -------------------------------------------------------------------------------------

TEST_F(FileSystemAspectsTest, TheCountersAndBandsMatchARunOfKnownOperations) {
  auto facade = MakeFacade();
  const FileHandle file = facade->Create("/counted.txt", {});
  const FileContext context = fs_test::FsClient::ContextOf(file);
  facade->Write(context, Bytes("0123456789"), 0);
  facade->Write(context, Bytes(""), 10);
  facade->Write(context, Bytes("abcde"), 10);
  EXPECT_EQ(ReadThrough(*facade, context, 0, 4), 4u);
  EXPECT_EQ(ReadThrough(*facade, context, 100, 4), 0u);
  FileContext wrong = context;
  wrong.linkId = LinkId{};
  wrong.fileId = FileId(0x7777, 9);
  EXPECT_THROW(ReadThrough(*facade, wrong, 0, 4), InvalidKeyException);
  facade->Flush(file);
  facade->FlushAll();
  EXPECT_THROW(facade->GetEntry("/missing", 0), InvalidPathException);
  facade->GetEntry("/counted.txt", 0);

  // One read held for 5 s lands in the band from 5000 ms on, with its time.
  {
    ScopedDebugPoints points;
    points.SetCondition("FileSystemAspects.Hold.READ");
    std::thread reader([&] { ReadThrough(*facade, context, 0, 15); });
    AwaitOutstanding(*facade, 1);
    const FileSystemPerformance running = facade->CopyPerformance();
    EXPECT_EQ(running.reads.outstanding, 1u);
    EXPECT_EQ(running.all.outstanding, 1u);
    clock_->Advance(milliseconds(5000));
    DebugPointManager::Instance().GetControl()->ResetCondition("FileSystemAspects.Hold.READ");
    reader.join();
  }
  facade->Close(file);

  const FileSystemPerformance p = facade->CopyPerformance();
  EXPECT_EQ(p.totalBytesWritten, 15u);
  EXPECT_EQ(p.totalBytesRead, 4u + 0u + 15u);
  struct Row {
    const char* name;
    const FileSystemPerformance::Operations& group;
    uint64_t count;
    uint64_t failures;
    uint64_t time;
  };
  for (const Row& row :
       {Row{"creates", p.creates, 1, 0, 0}, Row{"writes", p.writes, 3, 0, 0}, Row{"reads", p.reads, 3, 1, 5000000},
        Row{"getInfos", p.getInfos, 1, 1, 0}, Row{"other", p.other, 3, 0, 0}, Row{"opens", p.opens, 0, 0, 0},
        Row{"all", p.all, 11, 2, 5000000}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.group.count, row.count);
    EXPECT_EQ(row.group.failures, row.failures);
    EXPECT_EQ(row.group.time, row.time);
    EXPECT_EQ(row.group.outstanding, 0u);
  }
  std::vector<uint64_t> reads(15, 0);
  reads[0] = 3;
  reads[10] = 1;  // 5000 ms
  EXPECT_EQ(p.readLatencies.Counts(), reads);
  std::vector<uint64_t> writes(15, 0);
  writes[0] = 3;
  EXPECT_EQ(p.writeLatencies.Counts(), writes);
  std::vector<uint64_t> infos(15, 0);
  infos[0] = 2;
  EXPECT_EQ(p.getInfoLatencies.Counts(), infos);
  std::vector<uint64_t> all(15, 0);
  all[0] = 12;
  all[10] = 1;
  EXPECT_EQ(p.opsLatencies.Counts(), all);
  EXPECT_EQ(p.opsLatencies.Limits(), (std::vector<unsigned long>{0, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000,
                                                                 10000, 25000, 50000, 100000}));
  // The record handed to the statistics route is the same, with the actor's
  // notification statistics copied in.
  const FileSystemPerformance& handed = facade->GetPerformance();
  EXPECT_EQ(handed.all.count, p.all.count);
  EXPECT_EQ(handed.totalBytesRead, p.totalBytesRead);
}

// ---- Root point -----------------------------------------------------------------------------------

class FileSystemAspectsRootPointTest : public FileSystemAspectsTest {
 protected:
  void SetUp() override {
    FileSystemAspectsTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    client_->Close(client_->CreateDir("/view"));
    client_->Close(client_->WriteFile("/view/in.txt", "inside"));
    client_->Close(client_->WriteFile("/out.txt", "outside"));
    client_->Close(client_->WriteFile("/in.txt", "the kelsum root's"));
    viewId_ = Entry("/view").fileId;
    facade_ = MakeFacade();
    facade_->SetRootPoint("view");
  }

  FsEntry Entry(const Path& path) {
    return CallExternal(0, client_->Actor(), &FileSystem::GetEntry, path, FileSystem::GetFlags::Type{0});
  }
  bool PinnedOnActor(const Path& path) { return CallExternal(0, client_->Actor(), &FileSystem::IsPinned, path); }

  FileId viewId_;
  std::unique_ptr<FileSystemAspects> facade_;
};

TEST_F(FileSystemAspectsRootPointTest, NoPathReachesAboveTheRootPoint) {
  const FileId inside = Entry("/view/in.txt").fileId;
  struct Case {
    const char* path;
    std::optional<FileId> entry;  // absent: no such entry in the view
  };
  for (const Case& c :
       {Case{"/", viewId_}, Case{"", viewId_}, Case{"..", viewId_}, Case{"/..", viewId_}, Case{"../in.txt", inside},
        Case{"/../../in.txt", inside}, Case{"./x/../in.txt", inside}, Case{"in.txt", inside},
        Case{"/in.txt", inside}, Case{"../out.txt", std::nullopt}, Case{"../view/in.txt", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    if (c.entry) {
      EXPECT_EQ(facade_->GetEntry(c.path, 0).fileId, *c.entry);
    } else {
      EXPECT_THROW(facade_->GetEntry(c.path, 0), InvalidPathException);
    }
  }
  // Creating and checking for existence stay inside as well.
  facade_->Close(facade_->Create("../../made.txt", {}));
  EXPECT_TRUE(CallExternal(0, client_->Actor(), &FileSystem::FileExists, Path("/view/made.txt")));
  EXPECT_FALSE(CallExternal(0, client_->Actor(), &FileSystem::FileExists, Path("/made.txt")));
  EXPECT_FALSE(facade_->FileExists("../out.txt"));
  // The external-file question is asked inside the view too: a path that
  // only the kelsum's root holds is not found there.
  EXPECT_THROW(facade_->IsExternalFile("/out.txt", kLive), InvalidPathException);
  EXPECT_FALSE(facade_->IsExternalFile("/in.txt", kLive));
}

TEST_F(FileSystemAspectsRootPointTest, IdsComeBackAsPathsInTheViewAndEntriesOutsideItAreRefused) {
  struct Case {
    const char* kelsumPath;
    const char* viewPath;  // null: outside the view
  };
  for (const Case& c : {Case{"/view/in.txt", "/in.txt"}, Case{"/view", "/"}, Case{"/out.txt", nullptr}}) {
    SCOPED_TRACE(c.kelsumPath);
    const FileId id = Entry(c.kelsumPath).fileId;
    if (c.viewPath != nullptr) {
      EXPECT_EQ(FsUtils::NormalizePath(facade_->GetEntryPath(id, kLive)), FsUtils::NormalizePath(c.viewPath));
    } else {
      EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { facade_->GetEntryPath(id, kLive); }).message,
                "Invalid argument");
    }
  }
  // The kelsum's own root lies above the view.
  const FileId root = Entry("/").fileId;
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { facade_->GetEntryPath(root, kLive); }).message,
            "Invalid argument");
}

TEST_F(FileSystemAspectsRootPointTest, OperationsByIdReachOnlyEntriesInTheView) {
  client_->Close(client_->CreateDir("/view/sub"));
  client_->Close(client_->CreateDir("/outdir"));
  const auto contextOf = [](const FsEntry& entry) { return FileContext{entry.linkId, entry.fileId, kLive}; };
  struct Operation {
    const char* name;
    bool onDirs;  // else on files
    std::function<void(FileSystemAspects&, const FsEntry&)> call;
  };
  const std::vector<Operation> operations = {
      {"GetEntryById", false, [&](FileSystemAspects& f, const FsEntry& e) { f.GetEntryById(contextOf(e)); }},
      {"GetEntryByIdOptionallyDecrypted", false,
       [&](FileSystemAspects& f, const FsEntry& e) { f.GetEntryByIdOptionallyDecrypted(contextOf(e)); }},
      {"ListAttributesById", false,
       [&](FileSystemAspects& f, const FsEntry& e) { f.ListAttributesById(contextOf(e)); }},
      {"SetUpdateTimeById", false,
       [&](FileSystemAspects& f, const FsEntry& e) { f.SetUpdateTimeById(contextOf(e), 1700000000000000); }},
      {"SetEndOfFileById", false,
       [&](FileSystemAspects& f, const FsEntry& e) { f.SetEndOfFileById(contextOf(e), 3); }},
      {"SetUnixModeById", false, [&](FileSystemAspects& f, const FsEntry& e) { f.SetUnixModeById(e.fileId, 0640); }},
      {"Read", false, [&](FileSystemAspects& f, const FsEntry& e) { ReadThrough(f, contextOf(e), 0, 4); }},
      {"Write", false, [&](FileSystemAspects& f, const FsEntry& e) { f.Write(contextOf(e), Bytes("new"), 0); }},
      {"Sync", false, [&](FileSystemAspects& f, const FsEntry& e) { f.Sync({e.fileId}); }},
      {"ValidateDelete", false,
       [&](FileSystemAspects& f, const FsEntry& e) { f.ValidateDelete("in.txt", e.fileId); }},
      {"SyncFolder", true,
       [&](FileSystemAspects& f, const FsEntry& e) { f.SyncFolder(e.fileId, FileSystem::SyncDirection::Both); }},
      {"IsInSubtree", true, [&](FileSystemAspects& f, const FsEntry& e) { f.IsInSubtree(e.fileId, e.fileId); }},
      {"GetEntryById of a directory", true,
       [&](FileSystemAspects& f, const FsEntry& e) { f.GetEntryById(contextOf(e)); }},
  };
  struct Place {
    const char* kelsumPath;
    bool dir;
    bool inView;
  };
  // The view's own directory lies in it; the kelsum's root above it does not.
  const std::vector<Place> places = {{"/view/in.txt", false, true}, {"/out.txt", false, false},
                                     {"/view/sub", true, true},     {"/view", true, true},
                                     {"/outdir", true, false},      {"/", true, false}};
  for (const Operation& operation : operations) {
    for (const Place& place : places) {
      if (place.dir != operation.onDirs) {
        continue;
      }
      SCOPED_TRACE(std::string(operation.name) + " on " + place.kelsumPath);
      const FsEntry entry = Entry(place.kelsumPath);
      if (place.inView) {
        EXPECT_NO_THROW(operation.call(*facade_, entry));
      } else {
        EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { operation.call(*facade_, entry); }).message,
                  "Invalid argument");
      }
    }
  }
  // Nothing outside was changed by the refused writes.
  EXPECT_EQ(client_->ReadFile("/out.txt"), "outside");
  // Without a root point every entry is reached.
  facade_->SetRootPoint("");
  EXPECT_EQ(facade_->GetEntryById(contextOf(Entry("/out.txt"))).fileId, Entry("/out.txt").fileId);
}

TEST_F(FileSystemAspectsRootPointTest, WhatAnotherNodeMovesOutOfTheViewIsRefusedByIdThoughOpenedInIt) {
  // Each of the ways a handle comes out of the view: its entry then moves
  // out on another node, and by id it is out of reach like any other entry
  // there.
  struct Case {
    const char* name;  // in the view
    std::function<FileHandle()> open;
  };
  const std::vector<Case> cases = {
      {"opened.txt",
       [&] {
         client_->Close(client_->WriteFile("/view/opened.txt", "kept"));
         return facade_->Open("opened.txt", DesiredAccess::kRead | DesiredAccess::kWrite, {}, false);
       }},
      {"created.txt", [&] { return facade_->Create("created.txt", {}); }},
      {"made", [&] { return facade_->CreateDir("made"); }},
      {"linked", [&] { return facade_->CreateLink("linked", "in.txt"); }},
  };
  fs_test::FsClient& other = fs_.AddClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileHandle handle = c.open();
    const FileContext context = fs_test::FsClient::ContextOf(handle);
    EXPECT_NO_THROW(facade_->GetEntryById(context));
    fs_.Sync(*client_, other);
    CallExternal(0, other.Actor(), &FileSystem::Move, Path("/view") / c.name, Path("/") / c.name, false);
    fs_.Sync(other, *client_);
    EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { facade_->GetEntryById(context); }).message,
              "Invalid argument");
    if (handle.type == FsEntry::Type::File) {
      EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { ReadThrough(*facade_, context, 0, 4); }).message,
                "Invalid argument");
      EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { facade_->Write(context, Bytes("new"), 0); }).message,
                "Invalid argument");
    }
    // The handle is still given up.
    facade_->Close(handle);
  }
  // Nothing outside was changed by the refused writes.
  EXPECT_EQ(client_->ReadFile("/opened.txt"), "kept");
}

TEST_F(FileSystemAspectsRootPointTest, PinningOperationsOnTheViewsRootActOnTheRootPoint) {
  const FileId kelsumRoot = Entry("/").fileId;
  ASSERT_NE(kelsumRoot, viewId_);
  for (const char* root : {"/", ""}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(facade_->Pin(root).fileId, viewId_);
    EXPECT_EQ(facade_->Unpin(root).fileId, viewId_);
    EXPECT_EQ(facade_->Unpin("..").fileId, viewId_);
    EXPECT_EQ(facade_->PreHydrate("../in.txt").fileId, Entry("/view/in.txt").fileId);
  }
}

TEST_F(FileSystemAspectsRootPointTest, OnlyThePinnedRootsInsideTheViewAreListedByTheirPathsInIt) {
  chain_test::FileStoreChain& chain = client_->Chain();
  const ActorRef preloader = chain.System().CreateActorOf(
      chain.System().GetDispatcher(), "Preloader",
      MakePreloadManagerBuilder(client_->Actor(), chain.DataCache(), chain.MetaStore()));
  CallExternal(0, client_->Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(preloader));
  client_->Close(client_->CreateDir("/view/sub"));
  client_->Close(client_->CreateDir("/elsewhere"));
  CallExternal(0, client_->Actor(), &FileSystem::Pin, Path("/elsewhere"));
  facade_->Pin("sub");
  EXPECT_TRUE(PinnedOnActor("/view/sub"));
  const std::vector<PinnedEntryInfo> listed = facade_->GetPinnedRootsInfo();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, Path("sub"));
  // The ids too are those of the roots in the view only.
  EXPECT_EQ(facade_->GetPinnedRootIds(), std::vector<FileId>{listed[0].id});
  // Everything but the path is the actor's.
  const std::vector<PinnedEntryInfo> onActor =
      CallExternal(0, client_->Actor(), &FileSystemExtended::GetPinnedRootsInfo);
  ASSERT_EQ(onActor.size(), 2u);
  const PinnedEntryInfo& sub = FsUtils::NormalizePath(onActor[0].path) == Path("view/sub") ? onActor[0] : onActor[1];
  EXPECT_EQ(FsUtils::NormalizePath(sub.path), Path("view/sub"));
  EXPECT_EQ(listed[0].id, sub.id);
  EXPECT_EQ(listed[0].state, sub.state);
  // Unpinning the view's root unpins nothing above it.
  facade_->Unpin("/");
  EXPECT_TRUE(PinnedOnActor("/elsewhere"));
  facade_->Unpin("/sub");
  EXPECT_FALSE(PinnedOnActor("/view/sub"));
  chain.System().StopActor(preloader, std::chrono::seconds(60));
}

// Where the kelsum keeps names in NFD, a path typed in NFC reaches the entry
// stored in NFD, in the state queries too, which compare paths by their text.
TEST_F(FileSystemAspectsRootPointTest, APathInTheOtherNormalFormReachesItsEntryEvenInStateQueries) {
  // "é" precomposed (NFC) and decomposed (NFD).
  const std::string nfc = "caf\xC3\xA9.txt";
  const std::string nfd = "cafe\xCC\x81.txt";
  client_->Close(client_->WriteFile("/view/" + nfd, "dirty"));
  FileSystemAspectsParams params = Params();
  params.forceNfdPaths = true;
  FileSystemAspects facade(params);
  facade.SetRootPoint("view");
  EXPECT_EQ(facade.GetEntry(nfc, 0).fileId, Entry("/view/" + nfd).fileId);
  const auto stateOf = [&](const std::string& path) {
    return CallExternal(0, client_->Actor(), &FileSystemExtended::GetEntriesState, std::vector<Path>{Path(path)});
  };
  const std::vector<FsEntryStateRecord> byNfd = stateOf("/view/" + nfd);
  ASSERT_EQ(byNfd.size(), 1u);
  EXPECT_TRUE(byNfd.front().dirty);
  EXPECT_EQ(stateOf("/view/" + nfc), byNfd);
  EXPECT_EQ(facade.GetEntriesState({Path(nfc)}), byNfd);
}

// ---- Letter case of the root point -----------------------------------------------------------------

/// A directory as stored and the root point that names it in another case,
/// or in another Unicode form (where the kelsum keeps names in NFD, as
/// formats 7 and later do), from a thread in a Turkish locale or not.
struct RootPointSpelling {
  const char* name;
  const char* stored;
  const char* rootPoint;
  bool turkish = false;
  bool forceNfd = false;
};

/// The calling thread's character classes from a locale the test compiles
/// itself (localedef into a directory of its own, which LOCPATH names to the
/// C library), for the life of the object: the C library's case mapping
/// then follows it, as a program's does once it takes its locale from its
/// environment. Not active when the locale could not be made.
class ThreadLocale {
 public:
  ThreadLocale(const std::string& source, const std::string& charmap) {
    namespace fs = boost::filesystem;
    directory_ = fs::temp_directory_path() / fs::unique_path("orvik-locale-%%%%-%%%%-%%%%");
    fs::create_directories(directory_);
    const std::string name = source + "." + charmap;
    const std::string command =
        "localedef -i " + source + " -f " + charmap + " '" + (directory_ / name).string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      return;
    }
    const test_support::ScopedEnvironment path("LOCPATH", directory_.string());
    locale_ = newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(nullptr));
    if (locale_ != static_cast<locale_t>(nullptr)) {
      previous_ = uselocale(locale_);
    }
  }
  ~ThreadLocale() {
    if (locale_ != static_cast<locale_t>(nullptr)) {
      uselocale(previous_);
      freelocale(locale_);
    }
    boost::system::error_code ignored;
    boost::filesystem::remove_all(directory_, ignored);
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

  bool Active() const { return locale_ != static_cast<locale_t>(nullptr); }

 private:
  boost::filesystem::path directory_;
  locale_t locale_ = static_cast<locale_t>(nullptr);
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

void PrintTo(const RootPointSpelling& spelling, std::ostream* out) { *out << spelling.name; }

class FileSystemAspectsRootPointCaseTest : public FileSystemAspectsTest,
                                           public ::testing::WithParamInterface<RootPointSpelling> {
 protected:
  FileSystemAspectsRootPointCaseTest() { nfd_ = GetParam().forceNfd; }
};

// The path resolver finds names whatever the case of any letter; every check
// of a path against the root point follows the same rule, so a view opened
// as "ärger" on a directory stored as "Ärger" serves by path, by id, through
// open handles and in its pinned roots alike.
TEST_P(FileSystemAspectsRootPointCaseTest, AViewNamedInAnotherCaseServesItsEntriesByPathByIdAndInItsPinnedRoots) {
  const std::string stored = std::string("/") + GetParam().stored;
  client_->Close(client_->CreateDir(stored));
  client_->Close(client_->WriteFile(stored + "/in.txt", "inside"));
  client_->Close(client_->CreateDir(stored + "/sub"));
  chain_test::FileStoreChain& chain = client_->Chain();
  const ActorRef preloader = chain.System().CreateActorOf(
      chain.System().GetDispatcher(), "Preloader",
      MakePreloadManagerBuilder(client_->Actor(), chain.DataCache(), chain.MetaStore()));
  CallExternal(0, client_->Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(preloader));
  std::optional<ThreadLocale> turkish;
  if (GetParam().turkish) {
    // Where "I" and "i" are no pair: "VIEW" is not "view" to the C
    // library's tolower, as it is to the resolver.
    turkish.emplace("tr_TR", "UTF-8");
    ASSERT_TRUE(turkish->Active()) << "no Turkish locale could be made (localedef, Debian's locales)";
    ASSERT_NE(std::tolower(static_cast<unsigned char>('I')), 'i');
  }
  // The root point as the client sets it: the actor takes it and tells the
  // facade.
  FileSystemAspectsParams params = Params();
  params.forceNfdPaths = GetParam().forceNfd;
  const auto facade = std::make_unique<FileSystemAspects>(params);
  const FileSystemControl::RootPointHandler handler =
      std::make_shared<ExternalMethodEventHandler<FileSystemAspects, const std::string&>>(
          facade.get(), &FileSystemAspects::SetRootPoint);
  CallExternal(0, client_->Actor(), &FileSystemControl::RegisterRootPointObserver, handler);
  // In the form of the paths, as the client hands it over.
  const std::string rootPoint =
      GetParam().forceNfd ? UnicodeNormalizer().ToNfd(GetParam().rootPoint) : std::string(GetParam().rootPoint);
  CallExternal(0, client_->Actor(), &FileSystemControl::EnableNotifications, rootPoint);

  const FsEntry in = CallExternal(0, client_->Actor(), &FileSystem::GetEntry, Path(stored + "/in.txt"),
                                  FileSystem::GetFlags::Type{0});
  EXPECT_EQ(facade->GetEntry("in.txt", 0).fileId, in.fileId);
  const FileContext context{in.linkId, in.fileId, kLive};
  EXPECT_EQ(facade->GetEntryById(context).fileId, in.fileId);
  EXPECT_EQ(ReadThrough(*facade, context, 0, 6), 6u);
  EXPECT_EQ(FsUtils::NormalizePath(facade->GetEntryPath(in.fileId, kLive)), Path("in.txt"));
  const FileHandle handle = facade->Open("in.txt", DesiredAccess::kRead | DesiredAccess::kWrite, {}, false);
  EXPECT_NO_THROW(facade->Write(fs_test::FsClient::ContextOf(handle), Bytes("new"), 0));
  facade->Close(handle);
  EXPECT_EQ(client_->ReadFile(stored + "/in.txt"), "newide");

  facade->Pin("sub");
  const std::vector<PinnedEntryInfo> listed = facade->GetPinnedRootsInfo();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, Path("sub"));
  EXPECT_EQ(listed[0].state, PinnedEntryState::Resolved);
  CallExternal(0, client_->Actor(), &FileSystemControl::DeregisterRootPointObserver, handler);
  // Typed to the facade itself, the root point is taken in that form too.
  facade->SetRootPoint(GetParam().rootPoint);
  EXPECT_EQ(facade->GetEntryById(context).fileId, in.fileId);
  EXPECT_EQ(FsUtils::NormalizePath(facade->GetEntryPath(in.fileId, kLive)), Path("in.txt"));
  chain.System().StopActor(preloader, std::chrono::seconds(60));
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, FileSystemAspectsRootPointCaseTest,
    ::testing::Values(RootPointSpelling{"Ascii", "View", "view"},
                      RootPointSpelling{"Latin", "\xC3\x84rger", "\xC3\xA4rger"},
                      RootPointSpelling{"Cyrillic", "\xD0\x94ocs", "\xD0\xB4ocs"},
                      RootPointSpelling{"AsciiInATurkishLocale", "view", "VIEW", true},
                      // "Ärger" decomposed as stored, precomposed as typed.
                      RootPointSpelling{"NfcOverNfd", "A\xCC\x88rger", "\xC3\x84rger", false, true},
                      RootPointSpelling{"NfcInAnotherCaseOverNfd", "A\xCC\x88rger", "\xC3\xA4rger", false, true}),
    [](const ::testing::TestParamInfo<RootPointSpelling>& info) { return info.param.name; });

// ---- Stop and destruction -------------------------------------------------------------------------

TEST_F(FileSystemAspectsTest, CallersOnManyThreadsSeeTheStopAtOnceAndNothingIsCountedAfterIt) {
  client_->Close(client_->WriteFile("/busy.txt", "busy"));
  auto facade = MakeFacade();
  const FileContext context = fs_test::FsClient::ContextOf(client_->Open("/busy.txt", DesiredAccess::kRead));
  constexpr int kThreads = 32;
  std::atomic<int> running{0};
  std::atomic<int> stoppedSeen{0};
  std::atomic<int> servedAfterStop{0};
  std::atomic<bool> stopped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++running;
      for (;;) {
        const bool stopBefore = stopped.load();
        try {
          if (t % 3 == 0) {
            ReadThrough(*facade, context, 0, 4);
          } else if (t % 3 == 1) {
            facade->GetEntry("/busy.txt", 0);
          } else {
            facade->FileExists("/busy.txt");
          }
          if (stopBefore) {
            ++servedAfterStop;
          }
        } catch (const InvalidStateException&) {
          ++stoppedSeen;
          return;
        }
      }
    });
  }
  while (running.load() < kThreads || facade->CopyPerformance().all.count < 2 * kThreads) {
    std::this_thread::yield();
  }
  facade->StopIo();
  stopped = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(stoppedSeen.load(), kThreads);
  EXPECT_EQ(servedAfterStop.load(), 0);
  const FileSystemPerformance counted = facade->CopyPerformance();
  EXPECT_EQ(counted.all.outstanding, 0u);
  EXPECT_EQ(counted.all.failures, 0u);
  EXPECT_THROW(facade->GetStatistics(), InvalidStateException);
  EXPECT_EQ(facade->CopyPerformance().all.count, counted.all.count);
}

TEST_F(FileSystemAspectsTest, ReadersOnManyThreadsSeeEveryPieceWholeWhileAWriterRewritesTheFile) {
  // Pieces of 4 KiB lie inside one block each: a read beside a write sees
  // each block before or after it, never a mix, whichever thread copies.
  constexpr size_t kPiece = 4096;
  constexpr size_t kSize = 64 * kPiece;
  client_->Close(client_->WriteFile("/shared.bin", std::string(kSize, 'a')));
  auto facade = MakeFacade();
  const FileHandle writer = client_->Open("/shared.bin", DesiredAccess::kRead | DesiredAccess::kWrite);
  const FileContext context = fs_test::FsClient::ContextOf(writer);
  constexpr int kReaders = 6;
  constexpr int kReads = 40;
  std::atomic<int> torn{0};
  std::atomic<int> shortReads{0};
  std::atomic<int> readersDone{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      std::string bytes(kSize + 100, '\0');
      for (int i = 0; i < kReads; ++i) {
        // Offsets on and off piece boundaries; the end of the file clips.
        const uint64_t offset = (t % 2 == 0) ? 0 : kPiece;
        BasicMutableBuffer buffer(bytes.data(), bytes.size());
        const size_t read = facade->Read(context, &buffer, offset);
        if (read != kSize - offset) {
          ++shortReads;
        }
        for (size_t at = 0; at + kPiece <= read; at += kPiece) {
          if (bytes.find_first_not_of(bytes[at], at) < at + kPiece) {
            ++torn;
          }
        }
      }
      ++readersDone;
    });
  }
  int round = 0;
  while (readersDone.load() < kReaders) {
    const std::string fill(kSize, round++ % 2 == 0 ? 'b' : 'a');
    facade->Write(context, Bytes(fill), 0);
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  client_->Close(writer);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(shortReads.load(), 0);
  EXPECT_GT(round, 0);
}

TEST_F(FileSystemAspectsTest, TheDestructorStopsFirstAndWaitsForTheCallsInsideWhichEndNormally) {
  client_->Close(client_->WriteFile("/long.txt", "0123456789"));
  auto facade = MakeFacade();
  const FileContext context = fs_test::FsClient::ContextOf(client_->Open("/long.txt", DesiredAccess::kRead));
  constexpr int kThreads = 32;
  ScopedDebugPoints points;
  points.SetCondition("FileSystemAspects.Hold.READ");
  std::atomic<int> read{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&] { read += static_cast<int>(ReadThrough(*facade, context, 0, 10)); });
  }
  AwaitOutstanding(*facade, kThreads);
  FileSystemAspects* raw = facade.get();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    facade.reset();
    destroyed = true;
  });
  while (!raw->IsIoStopped()) {
    std::this_thread::yield();
  }
  // Stopped before anything goes: a caller that comes now is refused, while
  // the held reads are still inside and the facade waits for them; no lock
  // of the facade is held across their calls.
  EXPECT_THROW(raw->GetStatistics(), InvalidStateException);
  EXPECT_FALSE(destroyed.load());
  DebugPointManager::Instance().GetControl()->ResetCondition("FileSystemAspects.Hold.READ");
  for (std::thread& reader : readers) {
    reader.join();
  }
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(read.load(), 10 * kThreads);
}

}  // namespace
