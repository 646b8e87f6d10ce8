// The envelope every facade operation runs in, step by step, for every
// operation of every group, over the real file-system actor: a stopped
// facade fails first and counts nothing; a running one samples the profiler,
// traces an entry and an exit event with the caller's arguments, counts the
// operation in its group (success or failure) and logs and rethrows the
// actor's failures unchanged; refusals of the audit directory's rules come
// before the watchdog and the counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "FileSystem/ExternalFiles/ExternalFilesCreator.h"
#include "FileSystem/ExternalFiles/PresignedUrlHelper.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "FileSystemFacadeTestSupport.h"
#include "LogCapture.h"
#include "Platform/Unix/FsPlatformHelperBase.h"
#include "ThrownBy.h"

namespace {

using facade_test::FacadeFixture;
using facade_test::Path;
using facade_test::TakeTraceEvents;
using facade_test::Touches;
using facade_test::WithoutIds;
using Group = FileSystemPerformance::Operations FileSystemPerformance::*;

constexpr uint32_t kLive = 0xFFFFFFFF;

/// What the operations work on: a directory with a file, open.
struct Ground {
  // SetUp opens this handle for both reading and writing, so the Read and Write entries can both
  // work through the context derived from it.
  FileHandle file;
  FileHandle spare;  // for Close
  // Built from `file`, not from `spare`, so it stays usable after the Close entry has given up the
  // spare handle.
  FileContext context;
  FileId dirId;
};

// One row of the table that the envelope tests loop over. The two flags are independent:
// GetPerformance is traced but not timed, CreateSingleObjectFile is timed but not traced, and each
// test derives its expectations from them.
struct Op {
  const char* name;  // the trace name; the profiler's is "FileSystemAspects::" + name
  // A pointer to member rather than a reference, so the same group can be read out of two
  // different snapshots, as in `before.*op.group` and `after.*op.group`.
  Group group;
  bool timed;   // runs through the watchdog and the counters
  bool traced;  // profiled and traced (all but the external-file operations)
  // Facade and ground come in as arguments, so the table can be built without a fixture and run
  // against whatever facade a test has prepared.
  std::function<void(FileSystemAspects&, const Ground&)> call;
};

// The range is built from the string's own pointer and length. Callers pass it on within the same
// full expression, where a temporary such as the one for "xy" is still alive; keeping the range in
// a variable made from a temporary would leave it pointing at freed characters if the range does
// not copy.
MemRange Bytes(const std::string& text) {
  return MemRange(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The order of the rows matters, because a test runs them all against one ground. Move, Delete and
// DeleteDir therefore name "/d/missing", which leaves "/d/a.txt" in place for the rows after them,
// and ResumeSync directly follows SuspendSync. A new row also needs the totals asserted below
// adjusted, and a timed one needs an entry in TimedOpCodes.
std::vector<Op> Operations() {
  using P = FileSystemPerformance;
  using F = FileSystemAspects;
  // The lambdas that use this capture it by value, since they are called long after this function
  // has returned.
  const FileSystem::LockingOptions none{};
  return {
      {"GetEntry", &P::getInfos, true, true, [](F& f, const Ground&) { f.GetEntry("/d/a.txt", 0); }},
      {"GetEntryById", &P::getInfos, true, true, [](F& f, const Ground& g) { f.GetEntryById(g.context); }},
      {"Create", &P::creates, true, true, [none](F& f, const Ground&) { f.Create("/d/new.txt", none); }},
      {"Open", &P::opens, true, true,
       [none](F& f, const Ground&) { f.Open("/d/a.txt", DesiredAccess::kRead, none, false); }},
      {"Close", &P::other, true, true, [](F& f, const Ground& g) { f.Close(g.spare); }},
      {"Read", &P::reads, true, true,
       [](F& f, const Ground& g) {
         // Eight bytes match the length of "contents", the text SetUp writes, and the string must
         // outlive the buffer that points into it.
         std::string bytes(8, '\0');
         BasicMutableBuffer buffer(bytes.data(), bytes.size());
         f.Read(g.context, &buffer, 0);
       }},
      {"Write", &P::writes, true, true, [](F& f, const Ground& g) { f.Write(g.context, Bytes("xy"), 1); }},
      {"CreateLink", &P::other, true, true, [](F& f, const Ground&) { f.CreateLink("/d/link", "/d/a.txt"); }},
      {"ReadLink", &P::other, true, true, [](F& f, const Ground&) { f.ReadLink("/d/a.txt"); }},
      {"SetEndOfFile", &P::other, true, true, [](F& f, const Ground&) { f.SetEndOfFile("/d/a.txt", 3); }},
      {"SetEndOfFileById", &P::other, true, true, [](F& f, const Ground& g) { f.SetEndOfFileById(g.context, 3); }},
      {"ValidateDelete", &P::deletes, true, true,
       [](F& f, const Ground& g) { f.ValidateDelete("/d/a.txt", g.file.fileId); }},
      {"Move", &P::moves, true, true, [](F& f, const Ground&) { f.Move("/d/missing", "/d/moved", false); }},
      {"CreateDir", &P::other, true, true, [](F& f, const Ground&) { f.CreateDir("/d/sub"); }},
      {"ReadDir", &P::other, true, true, [](F& f, const Ground&) { f.ReadDir("/d"); }},
      {"ReadDirPartial", &P::other, true, true, [](F& f, const Ground&) { f.ReadDirPartial("/d", Tuple(), 5); }},
      {"IsDirEmpty", &P::other, true, true, [](F& f, const Ground&) { f.IsDirEmpty("/d"); }},
      {"FileExists", &P::other, true, true, [](F& f, const Ground&) { f.FileExists("/d/a.txt"); }},
      {"DirExists", &P::other, true, true, [](F& f, const Ground&) { f.DirExists("/d"); }},
      {"ListAttributes", &P::other, true, true, [](F& f, const Ground&) { f.ListAttributes("/d/a.txt"); }},
      {"ListAttributesById", &P::other, true, true, [](F& f, const Ground& g) { f.ListAttributesById(g.context); }},
      {"GetAttribute", &P::other, true, true,
       [](F& f, const Ground&) {
         // This row comes before SetAttribute, so on a fresh ground no earlier row has set
         // "user.x". Either outcome serves, because the counting tests add successes and failures
         // alike.
         MutableBuffer value;
         f.GetAttribute("/d/a.txt", GetAttrParams{"user.x", 0, 0}, &value);
       }},
      {"SetAttribute", &P::other, true, true,
       [](F& f, const Ground&) {
         f.SetAttribute("/d/a.txt", SetAttrParams{"user.x", 0, 0, 0}, Bytes("v"));
       }},
      {"ValidateRemoveAttribute", &P::other, true, true,
       [](F& f, const Ground&) { f.ValidateRemoveAttribute("/d/a.txt"); }},
      {"RemoveAttribute", &P::other, true, true,
       [](F& f, const Ground&) { f.RemoveAttribute("/d/a.txt", "user.x"); }},
      {"GetSize", &P::other, true, true, [](F& f, const Ground&) { f.GetSize(); }},
      {"GetLimits", &P::other, true, true, [](F& f, const Ground&) { f.GetLimits(); }},
      {"GetParams", &P::other, true, true, [](F& f, const Ground&) { f.GetParams(); }},
      {"GetStatistics", &P::other, true, true, [](F& f, const Ground&) { f.GetStatistics(); }},
      {"FlushAll", &P::other, true, true, [](F& f, const Ground&) { f.FlushAll(); }},
      {"Flush", &P::other, true, true, [](F& f, const Ground& g) { f.Flush(g.file); }},
      {"Pin", &P::other, true, true, [](F& f, const Ground&) { f.Pin("/d"); }},
      {"Unpin", &P::other, true, true, [](F& f, const Ground&) { f.Unpin("/d"); }},
      {"IsPinned", &P::other, true, true, [](F& f, const Ground&) { f.IsPinned("/d"); }},
      {"GetPinnedRootIds", &P::other, true, true, [](F& f, const Ground&) { f.GetPinnedRootIds(); }},
      {"PreHydrate", &P::other, true, true, [](F& f, const Ground&) { f.PreHydrate("/d/a.txt"); }},
      {"SyncAll", &P::other, true, true, [](F& f, const Ground&) { f.SyncAll(std::stop_token()); }},
      {"Sync", &P::other, true, true, [](F& f, const Ground& g) { f.Sync({g.file.fileId}); }},
      {"SyncFolder", &P::other, true, true,
       [](F& f, const Ground& g) { f.SyncFolder(g.dirId, FileSystem::SyncDirection::Both); }},
      {"LockByteRange", &P::locks, true, true,
       [](F& f, const Ground& g) {
         LockFileParams params;
         params.handle = g.file;
         params.length = 1;
         // A non-blocking request keeps the loop over the table from waiting on a lock.
         params.waitType = WaitType::NonBlocking;
         f.LockByteRange(params);
       }},
      {"UnlockByteRange", &P::locks, true, true,
       [](F& f, const Ground& g) {
         UnlockFileParams params;
         params.handle = g.file;
         f.UnlockByteRange(params);
       }},
      {"SetUpdateTime", &P::other, true, true,
       [](F& f, const Ground&) { f.SetUpdateTime("/d/a.txt", 1700000000000000); }},
      {"SetUpdateTimeById", &P::other, true, true,
       [](F& f, const Ground& g) { f.SetUpdateTimeById(g.context, 1700000000000000); }},
      {"SetUnixOwner", &P::other, true, true,
       [](F& f, const Ground&) {
         f.SetUnixOwner("/d/a.txt", UnixPermissions::Owner{-1, -1});
       }},
      {"SetUnixMode", &P::other, true, true, [](F& f, const Ground&) { f.SetUnixMode("/d/a.txt", 0640); }},
      {"SetUnixModeById", &P::other, true, true,
       [](F& f, const Ground& g) { f.SetUnixModeById(g.file.fileId, 0640); }},
      {"SuspendSync", &P::other, true, true, [](F& f, const Ground&) { f.SuspendSync(); }},
      {"ResumeSync", &P::other, true, true, [](F& f, const Ground&) { f.ResumeSync(); }},
      {"Delete", &P::deletes, true, true, [](F& f, const Ground&) { f.Delete("/d/missing"); }},
      {"DeleteDir", &P::other, true, true, [](F& f, const Ground&) { f.DeleteDir("/d/missing"); }},
      {"GetPerformance", &P::other, false, true, [](F& f, const Ground&) { f.GetPerformance(); }},
      {"GetEntryPath", &P::other, false, true, [](F& f, const Ground& g) { f.GetEntryPath(g.file.fileId, kLive); }},
      {"IsInSubtree", &P::other, true, true, [](F& f, const Ground& g) { f.IsInSubtree(g.dirId, g.file.fileId); }},
      {"GetEntryByIdOptionallyDecrypted", &P::getInfos, true, true,
       [](F& f, const Ground& g) { f.GetEntryByIdOptionallyDecrypted(g.context); }},
      {"GetEntryWithParentIdHint", &P::getInfos, true, true,
       [](F& f, const Ground& g) {
         // The three hints agree with each other: parent id, file id and name all describe the
         // "/d/a.txt" made by SetUp.
         f.GetEntryWithParentIdHint(GetEntryHintParams{g.dirId, g.file.fileId, "a.txt"});
       }},
      {"GetEntriesState", &P::other, false, true,
       [](F& f, const Ground&) { f.GetEntriesState({Path("/d/a.txt")}); }},
      {"GetPinnedRootsInfo", &P::other, true, true, [](F& f, const Ground&) { f.GetPinnedRootsInfo(); }},
      {"GetPreHydrationRoots", &P::other, true, true, [](F& f, const Ground&) { f.GetPreHydrationRoots(); }},
      {"GetRemoteUploadState", &P::other, false, true,
       [](F& f, const Ground&) { f.GetRemoteUploadState("/d/a.txt"); }},
      {"GetDirectLink", &P::other, false, true, [](F& f, const Ground&) { f.GetDirectLink("/d/a.txt", 1); }},
      {"IsExternalFile", &P::getInfos, true, true, [](F& f, const Ground&) { f.IsExternalFile("/d/a.txt", kLive); }},
      {"CreateSingleObjectFile", &P::creates, true, false,
       [](F& f, const Ground&) { f.CreateSingleObjectFile("/d/single", "nostore", "key", std::nullopt); }},
      {"GetExternalFileInfo", &P::getInfos, true, false,
       [](F& f, const Ground&) { f.GetExternalFileInfo("/d/a.txt"); }},
      {"CreateHttpFile", &P::creates, true, false,
       [](F& f, const Ground&) { f.CreateHttpFile("/d/http", "http://127.0.0.1:9/x", std::nullopt); }},
      {"UpdateHttpFileUrl", &P::other, true, false,
       [](F& f, const Ground&) { f.UpdateHttpFileUrl("/d/a.txt", "http://127.0.0.1:9/y", std::nullopt); }},
  };
}

// Prepares the ground through the test client, which talks to the actor directly. Each test then
// makes its own facade, whose counters have seen nothing of this preparation.
class FileSystemAspectsEnvelopeTest : public FacadeFixture {
 protected:
  void SetUp() override {
    FacadeFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would go on with a client that may not exist.
    if (HasFatalFailure()) {
      return;
    }
    ground_.dirId = client_->CreateDir("/d").fileId;
    client_->Close(client_->WriteFile("/d/a.txt", "contents"));
    ground_.file = client_->Open("/d/a.txt", DesiredAccess::kRead | DesiredAccess::kWrite);
    ground_.context = fs_test::FsClient::ContextOf(ground_.file);
    // A second handle on the same file, so that closing it leaves `file` and its context open for
    // the later rows.
    ground_.spare = client_->Open("/d/a.txt", DesiredAccess::kRead);
  }

  /// Runs one operation; whether the actor answers or fails is not the
  /// point here.
  static void Run(const Op& op, FileSystemAspects& facade, const Ground& ground) {
    // Several rows are expected to fail, such as the Move of "/d/missing". Anything not derived
    // from std::exception still escapes and fails the test.
    try {
      op.call(facade, ground);
    } catch (const std::exception&) {
    }
  }

  // googletest builds a new fixture object for every test, so handles used up in one test are
  // fresh in the next. The operations receive it as const.
  Ground ground_;
};

TEST_F(FileSystemAspectsEnvelopeTest, AStoppedFacadeFailsEveryOperationFirstAndCountsNothing) {
  auto facade = MakeFacade();
  // Stopping comes before tracing and profiling are switched on, so what is recorded below stems
  // from the refused calls.
  facade->StopIo();
  facade_test::ScopedFsTracing tracing;
  facade_test::ScopedProfiling profiling;
  const std::vector<Op> ops = Operations();
  // Guards the loop against a table that has silently lost or gained a row: 60 timed operations
  // and 5 untimed ones.
  ASSERT_EQ(ops.size(), 65u);
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    const std::string profiler = std::string("FileSystemAspects::") + op.name;
    // Profile counts are compared as a difference, so samples left by earlier activity in the
    // process do not matter.
    const uint64_t samples = facade_test::ProfileCount(profiler);
    // Calls the operation directly instead of through Run, which would swallow the very exception
    // being checked.
    const Thrown thrown = ThrownBy<InvalidStateException>([&] { op.call(*facade, ground_); });
    EXPECT_EQ(thrown.message, "FileSystemAspects IO was already stopped.");
    const std::vector<std::string> events = WithoutIds(TakeTraceEvents());
    if (!op.traced || std::string(op.name) == "GetParams") {
      // The external-file operations are never traced; GetParams checks
      // the state before it traces.
      EXPECT_TRUE(events.empty());
    } else {
      // Fatal, unlike the checks around it, because the next lines index both events.
      ASSERT_EQ(events.size(), 2u);
      // The name's length plus 2 takes in both quotation marks. For GetEntry that is 10
      // characters, `"GetEntry"`, and the closing quote keeps an event of GetEntryById from
      // passing for it.
      EXPECT_EQ(events[0].substr(0, std::string(op.name).size() + 2), "\"" + std::string(op.name) + "\"");
      // Cuts at the first comma. An event without one is compared whole, since find then returns
      // npos and substr runs to the end.
      EXPECT_EQ(events[1].substr(0, events[1].find(',')), "\"" + std::string(op.name) + " exited\"");
    }
    // The profiler samples even a refused call. GetParams gains its sample too, although it leaves
    // no events here, because its row is marked as traced.
    EXPECT_EQ(facade_test::ProfileCount(profiler), samples + (op.traced ? 1 : 0));
  }
  const FileSystemPerformance counted = facade->CopyPerformance();
  EXPECT_EQ(Touches(counted.all), 0u);
  // No latency may be recorded either: each of the fifteen bands must still be empty, not just the
  // operation counts.
  EXPECT_EQ(counted.opsLatencies.Counts(), std::vector<uint64_t>(15, 0));
}

TEST_F(FileSystemAspectsEnvelopeTest, EveryOperationIsCountedOnceInItsGroupAndTracedWithOneIdInAndOut) {
  auto facade = MakeFacade();
  facade_test::ScopedFsTracing tracing;
  for (const Op& op : Operations()) {
    SCOPED_TRACE(op.name);
    // The counters accumulate over the whole loop on one facade, so every operation is judged by
    // the difference between two snapshots.
    const FileSystemPerformance before = facade->CopyPerformance();
    Run(op, *facade, ground_);
    const FileSystemPerformance after = facade->CopyPerformance();
    // Member access binds tighter than `.*`, so this reads `after.*(op.group)`. For Read the reads
    // group and the total both rise by 1; for GetPerformance, which is not timed, both stay as
    // they were.
    EXPECT_EQ(Touches(after.*op.group), Touches(before.*op.group) + (op.timed ? 1 : 0));
    EXPECT_EQ(Touches(after.all), Touches(before.all) + (op.timed ? 1 : 0));
    // The running count must be back at zero even when the operation threw, so it has to be given
    // back on the failure path as well.
    EXPECT_EQ(after.all.outstanding, 0u);
    const std::vector<std::string> events = TakeTraceEvents();
    if (!op.traced) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 2u);
    // One identifier ties the two events together.
    EXPECT_EQ(events[0].substr(0, events[0].find(',')), events[1].substr(0, events[1].find(',')));
    // The previous check compared the identifiers; with them removed, the second event must start
    // with the operation's own name marked as exited.
    EXPECT_EQ(WithoutIds(events)[1].substr(0, WithoutIds(events)[1].find(',')),
              "\"" + std::string(op.name) + " exited\"");
  }
}

// The code each timed operation is reported under; the others are never
// registered with the watchdog.
const std::map<std::string, std::string>& TimedOpCodes() {
  // Built once, on the first call, by a lambda invoked on the spot. Later calls return a reference
  // to the same map, so iterators from separate calls can be compared with each other.
  static const std::map<std::string, std::string> codes = [] {
    std::map<std::string, std::string> table;
    // Written by code because that is easier to check by eye, then turned round below into a
    // lookup from operation name to code.
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"FILE_EXISTS", {"FileExists"}},
        {"OPEN", {"Open"}},
        {"CLOSE", {"Close"}},
        {"CREATE", {"Create", "CreateHttpFile", "CreateSingleObjectFile"}},
        {"READ", {"Read"}},
        {"WRITE", {"Write"}},
        {"DELETE", {"Delete", "ValidateDelete"}},
        {"GET_INFO",
         {"GetEntry", "GetEntryById", "GetEntryByIdOptionallyDecrypted", "GetEntryWithParentIdHint",
          "IsExternalFile", "GetExternalFileInfo"}},
        {"MOVE", {"Move"}},
        {"LOCK", {"LockByteRange", "UnlockByteRange"}},
        {"LINK", {"CreateLink", "ReadLink"}},
        {"SET_EOF", {"SetEndOfFile", "SetEndOfFileById"}},
        {"DIR", {"CreateDir", "DeleteDir", "DirExists", "IsDirEmpty", "ReadDir", "ReadDirPartial"}},
        {"METADATA", {"GetSize", "SetUpdateTime", "SetUpdateTimeById", "UpdateHttpFileUrl"}},
        {"PERMISSIONS", {"SetUnixMode", "SetUnixModeById", "SetUnixOwner"}},
        {"ATTRIBUTES",
         {"GetAttribute", "SetAttribute", "RemoveAttribute", "ValidateRemoveAttribute", "ListAttributes",
          "ListAttributesById"}},
        {"FLUSH", {"Flush", "FlushAll"}},
        {"PIN", {"Pin", "Unpin", "IsPinned", "GetPinnedRootIds", "GetPinnedRootsInfo", "IsInSubtree"}},
        {"PREHYDRATE", {"PreHydrate", "GetPreHydrationRoots"}},
        {"SYNC", {"Sync", "SyncAll", "SyncFolder", "SuspendSync", "ResumeSync"}},
        {"OTHER", {"GetStatistics", "GetParams", "GetLimits"}},
    };
    for (const auto& [code, names] : groups) {
      for (const std::string& name : names) {
        // emplace keeps the first entry, so a name listed under two codes would stay with the
        // earlier one and add nothing to the size of 60 that the test asserts.
        table.emplace(name, code);
      }
    }
    return table;
  }();
  return codes;
}

TEST_F(FileSystemAspectsEnvelopeTest, EachOfTheSixtyTimedOperationsIsWatchedUnderItsCodeAndTheOthersAreNot) {
  auto facade = MakeFacade();
  // Every reading of the facade's clock moves it on by more than the
  // one-second timeout: any operation the watchdog holds is late at its end.
  clock_->AdvanceOnEveryReading(std::chrono::seconds(2));
  LogCapture log("FileSystem");
  // Checked before the loop so that a gap in the code table shows up as itself and not as a string
  // of mismatches.
  ASSERT_EQ(TimedOpCodes().size(), 60u);
  size_t timed = 0;
  for (const Op& op : Operations()) {
    SCOPED_TRACE(op.name);
    const auto code = TimedOpCodes().find(op.name);
    // Ties the two tables together: an operation has a code exactly when its row says it is timed.
    // The check is not fatal, which is why the iterator is tested again before it is dereferenced.
    EXPECT_EQ(code != TimedOpCodes().end(), op.timed);
    // Empties the capture so that the counts below belong to this operation alone.
    log.Clear();
    // The number of timed-out operations only has meaning as a difference here, since each timed
    // row adds to it.
    const uint64_t before = facade->CopyPerformance().totalTimedoutOps;
    Run(op, *facade, ground_);
    const uint64_t late = facade->CopyPerformance().totalTimedoutOps - before;
    if (!op.timed) {
      EXPECT_EQ(late, 0u);
      EXPECT_EQ(log.Count("Operation timeout"), 0) << log.Joined();
      continue;
    }
    ++timed;
    // Exactly one, however many warnings were logged on the way: a warning from a sweep during the
    // run does not raise this number, only the late end does.
    EXPECT_EQ(late, 1u);
    // Reported once at its end; the sweeps of its own clock readings may
    // also find it late while it runs, under the same code.
    EXPECT_EQ(log.Count("checkPoint=exit"), 1) << log.Joined();
    if (code != TimedOpCodes().end()) {
      EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning), "opCode=" + code->second + ", checkPoint=exit"), 1)
          << log.Joined();
      // Compares lines carrying this code with all timeout lines. If they are equal, no warning
      // was written under another code, be it from a sweep or at the end.
      EXPECT_EQ(log.Count("opCode=" + code->second + ", "), log.Count("Operation timeout")) << log.Joined();
    }
  }
  EXPECT_EQ(timed, 60u);
  EXPECT_EQ(facade->CopyPerformance().all.outstanding, 0u);
}

TEST_F(FileSystemAspectsEnvelopeTest, TheTraceCarriesTheArgumentsAsTheCallerGaveThem) {
  auto facade = MakeFacade();
  // With a root point set, the path the facade works with differs from the one typed. The expected
  // events show the typed one, such as "x/../a.txt", neither normalised nor prefixed with "d".
  facade->SetRootPoint("d");
  facade_test::ScopedFsTracing tracing;
  // The number 3 and "app" reappear in the Open and Create events; the last member does not.
  const FileSystem::LockingOptions locking{3, "app", false};
  struct Case {
    const char* expected;
    std::function<void()> call;
  };
  // The expected text prints the second number first and both in decimal, so this id appears as
  // 1:17 (0x11 is 17) and the next one as 1:34 (0x22 is 34).
  const FileId first(0x11, 1);
  const FileId second(0x22, 1);
  // The cases build on each other: "b.txt" is created, moved to "c.txt", changed under that name
  // and deleted last. Modes are traced in decimal, so 0644 is expected as 420. The lambdas capture
  // locals by reference and must run before this test returns.
  const std::vector<Case> cases = {
      {"\"GetEntry\", \"x/../a.txt\", 1", [&] { facade->GetEntry("x/../a.txt", 1); }},
      {"\"Open\", \"/a.txt\", 3, \"app\", 1", [&] { facade->Close(facade->Open("/a.txt", 1, locking, true)); }},
      {"\"Create\", \"b.txt\", 3, \"app\"", [&] { facade->Create("b.txt", locking); }},
      {"\"Move\", \"/b.txt\", \"/c.txt\", 1", [&] { facade->Move("/b.txt", "/c.txt", true); }},
      {"\"SetEndOfFile\", \"c.txt\", 7", [&] { facade->SetEndOfFile("c.txt", 7); }},
      {"\"SetUnixOwner\", \"c.txt\", 4294967295, 12",
       [&] {
         // The owner -1 is traced as an unsigned 32-bit number, hence 4294967295, while 12 appears
         // as it is.
         facade->SetUnixOwner("c.txt", {-1, 12});
       }},
      {"\"SetAttribute\", \"c.txt\", \"user.k\", 1, 0",
       [&] {
         // The event ends after the name and two numbers; the value being written is not part of
         // it.
         facade->SetAttribute("c.txt", SetAttrParams{"user.k", 0, 1, 0}, Bytes("v"));
       }},
      {"\"RemoveAttribute\", \"c.txt\", \"user.k\"", [&] { facade->RemoveAttribute("c.txt", "user.k"); }},
      {"\"SetUnixMode\", \"c.txt\", 420", [&] { facade->SetUnixMode("c.txt", 0644); }},
      {"\"Sync\", \"[]\"", [&] { facade->Sync({}); }},
      {"\"Sync\", \"[ 1:17 1:34]\"",
       [&] {
         // Each id is preceded by a space inside the brackets, which gives "[ 1:17 1:34]"; the
         // empty list of the case before gives "[]".
         facade->Sync({first, second});
       }},
      {"\"SyncFolder\"", [&] { facade->SyncFolder(first, static_cast<FileSystem::SyncDirection>(7)); }},
      {"\"PreHydrate\"", [&] { facade->PreHydrate("c.txt"); }},
      {"\"Pin\", \"/\"", [&] { facade->Pin("/"); }},
      {"\"Unpin\", \"/\"", [&] { facade->Unpin("/"); }},
      {"\"GetDirectLink\", \"c.txt\"", [&] { facade->GetDirectLink("c.txt", 9); }},
      {"\"GetEntriesState\"", [&] { facade->GetEntriesState({}); }},
      {"\"Delete\", \"/c.txt\"", [&] { facade->Delete("/c.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Failures are ignored because the entry event must carry the arguments whether or not the
    // operation succeeds. The SyncFolder case even passes a direction of 7 made by a cast.
    try {
      c.call();
    } catch (const std::exception&) {
    }
    const std::vector<std::string> events = WithoutIds(TakeTraceEvents());
    ASSERT_FALSE(events.empty());
    // Only the first event is compared. The Open case also closes its handle, so it leaves the
    // events of a second operation behind it.
    EXPECT_EQ(events.front(), c.expected);
  }
}

TEST_F(FileSystemAspectsEnvelopeTest, AFailureOfTheActorIsLoggedOnceAtDebugLevelCountedAndRethrownUnchanged) {
  auto facade = MakeFacade();
  LogCapture root("");
  // Asks the actor the same question without the facade, to obtain the message that the facade
  // must pass on word for word.
  const Thrown direct = ThrownBy<InvalidPathException>([&] {
    CallExternal(0, client_->Actor(), &FileSystem::GetEntry, Path("/d/missing"), FileSystem::GetFlags::Type{0});
  });
  const Thrown thrown = ThrownBy<InvalidPathException>([&] { facade->GetEntry("/d/missing", 0); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(thrown.message, direct.message);
  // The direct call above was captured as well, so a count of one also shows that the marked line
  // comes from the facade's call and not from the actor.
  EXPECT_EQ(root.Count(static_cast<int>(LogLevel::kDebug), "*** "), 1) << root.Joined();
  const FileSystemPerformance counted = facade->CopyPerformance();
  // A failed operation raises only the failures; `count` holds the successes. The latency bands
  // take both, so a run with 11 successes and 2 failures would show 13 entries there.
  EXPECT_EQ(counted.getInfos.failures, 1u);
  EXPECT_EQ(counted.getInfos.count, 0u);
  EXPECT_EQ(counted.all.failures, 1u);
  EXPECT_EQ(counted.all.time, 0u);
  // Failed or not, its latency is in the bands.
  EXPECT_EQ(counted.getInfoLatencies.Counts()[0], 1u);
  // The test clock is not advanced here, so the elapsed time is 0 and falls into the first band.
  EXPECT_EQ(counted.opsLatencies.Counts()[0], 1u);
}

TEST_F(FileSystemAspectsEnvelopeTest, ARefusalOfTheAuditDirectoryComesBeforeTheWatchdogAndTheCountersButIsTraced) {
  // Made through the client, before any facade exists, so the directory is really there when the
  // facade refuses it.
  client_->Close(client_->CreateDir("/.orvik_audit"));
  auto facade = MakeFacade();
  // The refusals below are expected of a caller who is not an administrator.
  facade->SetAdministrator(false);
  facade_test::ScopedFsTracing tracing;
  LogCapture root("");
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // The paths vary in letter case, in dot segments and in which argument holds the directory: Move
  // names it only as its target. A check that compared the typed text alone would let several of
  // them through.
  const std::vector<Case> cases = {
      {"GetEntry", [&] { facade->GetEntry("/.ORVIK_AUDIT/x", 0); }},
      {"ReadDir", [&] { facade->ReadDir("/d/../.orvik_audit"); }},
      // With the Kelvin sign for its "k": the resolver finds the directory
      // by that name too.
      {"ReadDir", [&] { facade->ReadDir("/.orvi\xE2\x84\xAA_audit"); }},
      {"Create", [&] { facade->Create("/.orvik_audit/x", {}); }},
      {"Move", [&] { facade->Move("/d/a.txt", "/.orvik_audit/a.txt", false); }},
      {"SetEndOfFile", [&] { facade->SetEndOfFile("/.orvik_audit/./x", 0); }},
      {"SetUpdateTime", [&] { facade->SetUpdateTime("/.orvik_audit", 1); }},
      {"Open", [&] { facade->Open("/.orvik_audit/x", DesiredAccess::kRead, {}, false); }},
      {"GetDirectLink", [&] { facade->GetDirectLink("/.orvik_audit", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Thrown thrown = ThrownBy<AuthorizationException>(c.call);
    EXPECT_EQ(thrown.message, "Authorization exception.");
    const std::vector<std::string> events = WithoutIds(TakeTraceEvents());
    // Unlike the counters, the trace sees a refused call in full, with its entry and its exit.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].substr(0, events[1].find(',')), "\"" + std::string(c.name) + " exited\"");
  }
  const FileSystemPerformance counted = facade->CopyPerformance();
  // Nine refusals leave the totals at zero, so they count neither as successes nor as failures.
  EXPECT_EQ(Touches(counted.all), 0u);
  // The marked line is what the facade writes when the actor fails; a refusal by its own rules
  // must not produce one.
  EXPECT_EQ(root.Count("*** "), 0) << root.Joined();
  // The state comes before the rules.
  facade->StopIo();
  // The same calls run again on the stopped facade and must now fail with the state's exception
  // instead of the authorization one, which shows which check comes first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrownBy<InvalidStateException>(c.call).message, "FileSystemAspects IO was already stopped.");
  }
}

}  // namespace
