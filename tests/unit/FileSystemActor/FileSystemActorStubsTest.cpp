// The roads into the file-system actor over the real client chain (the
// metadata store on LMDB synchronised with the hub for tests, the file store
// and the data cache over the S3 server of the tests): the outside-thread
// call and the call awaited inside a resumable actor, directly and through
// the file-system facade, give the same answers and the same errors; the
// facade sends priority 0 on both roads, and a call at that priority is
// served before preload traffic queued ahead of it; the facade's audit
// events reach the auditor, and a failed audit never reaches the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/HubTimeInfo.h"
#include "Common/Time/MonotonicClock.h"
#include "Common/Tuple/Tuple.h"
#include "FileStoreChain.h"
#include "FileSystemActorChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "Audit/Actors/AuditorBase.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "LogCapture.h"
#include "Metadata/DirReaderCommon.h"

namespace {

using fs_test::FsClient;
using fs_test::Path;

constexpr std::chrono::seconds kStopWait{60};

// ---- What the tests put beside the actor --------------------------------------------------------

/// The auditor's side as the tests see it: the events it took, in order.
class AuditRecord {
 public:
  virtual ~AuditRecord() = default;
  virtual std::vector<AuditFsEvent> Events() = 0;
};

/// An auditor that keeps every event; with `failing` its Put throws after
/// keeping the event, as an auditor whose pipeline has no store does.
class RecordingAuditor final : public CallableActor<AuditorBase, AuditRecord> {
 public:
  explicit RecordingAuditor(bool failing) : failing_(failing) {}

  void Put(AuditFsEvent event) const override {
    events_.push_back(std::move(event));
    if (failing_) {
      ORVIK_THROW(InvalidStateException("Pipeline is empty"));
    }
  }
  std::vector<AuditFsEvent> Events() override { return events_; }
  // The facade sends events only; it never registers or queries.
  void AddSettingsHandler(const AuditSettingsHandler& /*handler*/) override {}
  void RemoveSettingsHandler(const AuditSettingsHandler& /*handler*/) override {}
  void Shutdown() override {}
  ::AuditRecords Get(AuditQuery /*query*/, AuditQueryLimiter /*limiter*/) const override { return {}; }

 private:
  const bool failing_;
  mutable std::vector<AuditFsEvent> events_;  // owner actor only
};

/// The local clock under the audit clock: stands still unless moved, and
/// counts its readings.
class CountingClock final : public MonotonicClockBase {
 public:
  struct State {
    std::atomic<int64_t> now{1'000'000};
    std::atomic<int> readings{0};
  };
  explicit CountingClock(std::shared_ptr<State> state) : state_(std::move(state)) {}
  int64_t Now() override {
    ++state_->readings;
    return state_->now.load();
  }
  int64_t GetSyncPoint() override { return syncPoint_; }
  void SetSyncPoint(int64_t syncPoint) override { syncPoint_ = syncPoint; }

 private:
  std::shared_ptr<State> state_;
  int64_t syncPoint_ = 0;
};

/// A reference that notes the priority of every message told through it
/// and hands the message on to the actor itself.
class PriorityTap final : public ActorRefBase {
 public:
  explicit PriorityTap(ActorRef inner) : inner_(std::move(inner)) {}

  void Tell(std::unique_ptr<Message> message, ActorHostBase* sender) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      priorities_.push_back(message->GetPriority());
    }
    inner_->Tell(std::move(message), sender);
  }
  std::string GetUri() const override { return inner_->GetUri(); }
  ActorState GetState() const override { return inner_->GetState(); }

  std::vector<int> Priorities() {
    std::lock_guard<std::mutex> guard(mutex_);
    return priorities_;
  }

 private:
  ActorRef inner_;
  std::mutex mutex_;
  std::vector<int> priorities_;
};

/// The order in which the actor began to serve the calls that carry a
/// CountProbe.
struct ServiceLog {
  void Note(const std::string& label) {
    std::lock_guard<std::mutex> guard(mutex);
    labels.push_back(label);
  }
  std::vector<std::string> Labels() {
    std::lock_guard<std::mutex> guard(mutex);
    return labels;
  }

  std::mutex mutex;
  std::vector<std::string> labels;
};

/// The count argument of GenerateFutureFileIds, carried in the message as
/// it is and converted when the actor runs the call: the conversion notes
/// the label, so the log shows the order of service. With a gate it also
/// says that it has begun and holds the actor's thread until the gate
/// opens, so that what the test sends next waits in the actor's mailbox.
struct CountProbe {
  struct Gate {
    std::atomic<bool> entered{false};
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
  };

  operator uint64_t() const {  // NOLINT(google-explicit-constructor): converted by the bound call
    log->Note(label);
    if (gate != nullptr) {
      gate->entered.store(true);
      gate->opened.wait();
    }
    return 0;
  }

  std::shared_ptr<ServiceLog> log;
  std::string label;
  std::shared_ptr<Gate> gate;
};

/// What a call ended with, as text: "=" and the value's text, or "!" with
/// the exception's dynamic type and original message.
template <typename Action>
std::string Outcome(Action&& action) {
  try {
    return "=" + action();
  } catch (const std::exception& e) {
    return std::string("! ") + typeid(e).name() + " " + GetOriginalExceptionMessage(e);
  }
}

std::string Text(const std::vector<FileId>& ids) {
  std::string text = std::to_string(ids.size()) + " ids";
  for (const FileId& id : ids) {
    text += " node " + std::to_string(id.GetNodeId());
  }
  return text;
}
std::string Text(const FsEntry& entry) { return "entry " + std::to_string(entry.fileId.GetCounter()); }
std::string Text(const std::vector<FsEntry>& entries) { return std::to_string(entries.size()) + " entries"; }
std::string Text(const Path& path) { return path.string(); }
std::string Text(bool value) { return value ? "true" : "false"; }
std::string Text(const FsSize& size) { return std::to_string(size.entries) + "/" + std::to_string(size.data); }
std::string Text(const FileHandle& handle) { return "handle of " + std::to_string(handle.fileId.GetCounter()); }
std::string Text(const DeleteOutcome& outcome) { return "deleted " + std::to_string(outcome.fileId.GetCounter()); }
std::string Text(const ReadDirResult& result) { return std::to_string(result.entries.size()) + " entries"; }
std::string Text(size_t count) { return std::to_string(count) + " bytes"; }
std::string Text(const std::string& text) { return text; }

/// A handle of the file `id` with the handle number `number`.
FileHandle HandleOf(const FileId& id, uint64_t number) {
  FileHandle handle;
  handle.fileId = id;
  handle.handle = number;
  return handle;
}

// ---- The fixture --------------------------------------------------------------------------------

class FileSystemActorStubsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    fileSystem_ = fs_.First().Actor();
    runner_ =
        System().CreateActorOf(System().GetDispatcher(), "Runner", [] { return new callable_test::RunnerActor(); });
  }

  ActorSystem& System() { return fs_.First().Chain().System(); }

  ActorRef StartAuditor(bool failing = false) {
    return System().CreateActorOf(System().GetDispatcher(), "", [failing] { return new RecordingAuditor(failing); });
  }

  /// The events the auditor took; every event sent before has arrived, as
  /// the question travels behind them at the same priority.
  static std::vector<AuditFsEvent> EventsOf(const ActorRef& auditor) {
    return CallExternal(0, auditor, &AuditRecord::Events);
  }

  /// Runs `work` inside a call of the runner actor, serving a message of
  /// `priority`; bounded (FinishRunnerCall).
  void InActor(const std::function<void()>& work, MessagePriority priority = 0, const char* file = __builtin_FILE(),
               int line = __builtin_LINE()) {
    callable_test::FinishRunnerCall(MakeExternalCall(priority, runner_, &callable_test::Runner::Run, work), System(),
                                    runner_, file, line);
  }
  /// Runs `work` on a plain thread of its own, outside every actor, as a
  /// caller of the outside road does (its calls block that thread), and
  /// returns its result; bounded (FinishRunnerCall), the file-system actor
  /// being the one told to stop when the work is late.
  template <typename Work>
  auto Outside(Work work, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return callable_test::FinishRunnerCall(std::async(std::launch::async, std::move(work)), System(), fileSystem_,
                                           file, line);
  }
  /// A call sent before to the file-system actor; bounded as Outside.
  template <typename R>
  R Finish(std::future<R> call, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return callable_test::FinishRunnerCall(std::move(call), System(), fileSystem_, file, line);
  }

  fs_test::FileSystemActorChain fs_;
  ActorRef fileSystem_;
  ActorRef runner_;
};

// ---- The two roads ------------------------------------------------------------------------------

/// One road into the actor: the outside-thread stub, the stub that chooses
/// by the calling thread (run inside the runner actor), or the facade from
/// either place. A road calls any operation given by its member pointer.
struct Road {
  enum Kind { kExternal, kInContext, kFacade };

  template <typename M, typename... Args>
  decltype(auto) operator()(M method, Args&&... args) const {
    using Interface = typename InterfaceMethod<M>::Interface;
    if constexpr (std::is_base_of_v<Interface, FileSystemAspects>) {
      if (kind == kFacade) {
        return (static_cast<Interface&>(*facade).*method)(std::forward<Args>(args)...);
      }
    }
    if (kind == kInContext) {
      return SyncCall(0, target, method, std::forward<Args>(args)...);
    }
    return CallExternal(0, target, method, std::forward<Args>(args)...);
  }

  Kind kind;
  ActorRef target;
  FileSystemAspects* facade;
};

struct StubCase {
  const char* name;
  /// Whether the facade serves the operation's interface.
  bool facade;
  std::function<std::string(const Road&)> call;
  /// What every road ends with, where the test knows it beforehand.
  std::string expected = {};
};

/// The cases; `file` is an open file that holds "stub bytes", and "/link"
/// a link to it.
std::vector<StubCase> StubCases(const FileContext& file) {
  const FileSystem::LockingOptions locking;
  return {
      {"FileSystem::GetEntry of the file", true,
       [](const Road& road) {
         return Text(road(&FileSystem::GetEntry, Path("/stub.txt"), FileSystem::GetFlags::Type{0}));
       }},
      {"FileSystem::Read of the file into the caller's buffer", true,
       [file](const Road& road) {
         std::vector<char> bytes(4096, '-');
         BasicMutableBuffer buffer(bytes.data(), bytes.size());
         const size_t count = road(&FileSystem::Read, file, &buffer, uint64_t{5});
         return Text(count) + " " + std::string(bytes.data(), count);
       },
       "=5 bytes bytes"},
      {"FileSystem::ReadLink", true,
       [](const Road& road) { return Text(road(&FileSystem::ReadLink, Path("/link"))); }},
      {"FileSystem::GetEntry", true,
       [](const Road& road) {
         return Text(road(&FileSystem::GetEntry, Path("a/b"), FileSystem::GetFlags::Type{0}));
       }},
      {"FileSystem::Create", true,
       [locking](const Road& road) { return Text(road(&FileSystem::Create, Path("missing/f"), locking)); }},
      {"FileSystem::Read into the caller's buffer", true,
       [](const Road& road) {
         std::vector<char> bytes(4096);
         BasicMutableBuffer buffer(bytes.data(), bytes.size());
         return Text(road(&FileSystem::Read, FileContext{}, &buffer, uint64_t{0}));
       }},
      {"FileSystem::Write from the caller's bytes", true,
       [](const Road& road) {
         const std::string bytes = "some bytes";
         road(&FileSystem::Write, FileContext{}, MemRange(bytes.data(), bytes.size()), uint64_t{7});
         return std::string("written");
       }},
      {"FileSystem::Close", true,
       [](const Road& road) {
         road(&FileSystem::Close, FileHandle{});
         return std::string("closed");
       }},
      {"FileSystem::ReadDir", true, [](const Road& road) { return Text(road(&FileSystem::ReadDir, Path("d"))); }},
      {"FileSystem::DeleteDir", true,
       [](const Road& road) { return Text(road(&FileSystem::DeleteDir, Path("d"))); }},
      {"FileSystem::ReadDirPartial with a cursor", true,
       [](const Road& road) {
         const Tuple cursor = BuildTuple({TupleElement(uint32_t{5})});
         const std::string before = cursor.ToString();
         std::string text = Text(road(&FileSystem::ReadDirPartial, Path("d"), cursor, uint64_t{10}));
         return cursor.ToString() == before ? text : "the caller's cursor changed";
       }},
      {"FileSystem::GetSize", true, [](const Road& road) { return Text(road(&FileSystem::GetSize)); }},
      {"FileSystem::SyncAll", true,
       [](const Road& road) {
         road(&FileSystem::SyncAll, std::stop_token());
         return std::string("synced");
       }},
      {"FileSystemExtended::GetEntryPath", true,
       [](const Road& road) { return Text(road(&FileSystemExtended::GetEntryPath, FileId(3, 1), uint32_t{0})); }},
      {"FileSystemExtended::GetDirectLink", true,
       [](const Road& road) { return Text(road(&FileSystemExtended::GetDirectLink, Path("f"), int32_t{1})); }},
      {"ExternalFiles::CreateHttpFile", true,
       [](const Road& road) {
         return Text(
             road(&ExternalFiles::CreateHttpFile, Path("h"), std::string("ftp://x"), std::optional<uint64_t>()));
       }},
      {"FileSystemInternal::GenerateFutureFileIds", false,
       [](const Road& road) { return Text(road(&FileSystemInternal::GenerateFutureFileIds, uint64_t{2})); },
       "=2 ids node 1 node 1"},
      {"FileSystemControl::GetHostFlag", false,
       [](const Road& road) { return Text(road(&FileSystemControl::GetHostFlag)); }},
  };
}

TEST_F(FileSystemActorStubsTest, BothRoadsAndTheFacadeGiveTheSameAnswerOrTheSameErrorOnEveryInterface) {
  fs_test::FsClient& client = fs_.First();
  client.Close(client.WriteFile("/stub.txt", "stub bytes"));
  client.Close(client.CreateLink("/link", "/stub.txt"));
  const FileHandle file = client.Open("/stub.txt", DesiredAccess::kRead);
  FileSystemAspects facade(fileSystem_, nullptr);
  for (const StubCase& c : StubCases(FsClient::ContextOf(file))) {
    SCOPED_TRACE(c.name);
    // What the case ends with on the road of `kind`, from wherever it runs.
    const auto outcome = [&](Road::Kind kind) {
      return Outcome([&] { return c.call(Road{kind, fileSystem_, &facade}); });
    };
    const std::string external = Outside([&] { return outcome(Road::kExternal); });
    if (!c.expected.empty()) {
      EXPECT_EQ(external, c.expected);
    }
    // Called in a plain thread the choosing stub takes the outside road too.
    EXPECT_EQ(Outside([&] { return outcome(Road::kInContext); }), external);
    std::string inActor;
    InActor([&] { inActor = outcome(Road::kInContext); });
    EXPECT_EQ(inActor, external);
    if (c.facade) {
      EXPECT_EQ(Outside([&] { return outcome(Road::kFacade); }), external);
      std::string facadeInActor;
      InActor([&] { facadeInActor = outcome(Road::kFacade); });
      EXPECT_EQ(facadeInActor, external);
    }
  }
}

TEST_F(FileSystemActorStubsTest, ACallOnAStoppedFileSystemFailsWithTheActorStoppedErrorOnEveryRoad) {
  FileSystemAspects facade(fileSystem_, nullptr);
  System().StopActor(fileSystem_, kStopWait);
  const auto stoppedError = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const ActorStoppedException&) {
      return true;
    } catch (...) {
      return false;
    }
    return false;
  };
  EXPECT_TRUE(Outside([&] { return stoppedError([&] { facade.GetSize(); }); }));
  EXPECT_TRUE(Outside([&] {
    return stoppedError(
        [&] { CallExternal(0, fileSystem_, &FileSystemInternal::GenerateFutureFileIds, uint64_t{1}); });
  }));
  bool inActor = false;
  InActor([&] { inActor = stoppedError([&] { facade.GetSize(); }); });
  EXPECT_TRUE(inActor);
}

// ---- Priorities ---------------------------------------------------------------------------------

TEST_F(FileSystemActorStubsTest, TheFacadeSendsPriorityZeroFromAThreadAndFromAnActorServingAHigherPriority) {
  auto tap = std::make_shared<PriorityTap>(fileSystem_);
  FileSystemAspects facade(tap, nullptr);
  const auto call = [&facade] {
    static_cast<void>(Outcome([&] { return Text(facade.GetSize()); }));
    static_cast<void>(Outcome([&] {
      facade.Close(FileHandle{});
      return std::string();
    }));
  };
  Outside(call);
  InActor(call, 5);
  InActor(call, -5);
  // The first is the constructor's question for the mount options.
  EXPECT_EQ(tap->Priorities(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(FileSystemActorStubsTest, AUserCallAtPriorityZeroIsServedBeforePreloadCallsQueuedAheadOfIt) {
  constexpr size_t kPreloads = 8;
  struct Case {
    MessagePriority user;
    /// The user's call among the calls served after the held one: the
    /// mailbox lets a lower band take one turn after two of a higher band,
    /// so at most one preload call goes first.
    size_t earliest;
    size_t latest;
  };
  // The second row shows the log when the user's call goes with the preload
  // traffic: behind all of it.
  for (const Case& c : {Case{0, 1, 2}, Case{-5, kPreloads + 1, kPreloads + 1}}) {
    SCOPED_TRACE(static_cast<int>(c.user));
    auto log = std::make_shared<ServiceLog>();
    auto gate = std::make_shared<CountProbe::Gate>();
    auto held =
        MakeExternalCall(0, fileSystem_, &FileSystemInternal::GenerateFutureFileIds, CountProbe{log, "held", gate});
    while (!gate->entered.load() && held.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(gate->entered.load()) << "the held call ended: " << Outcome([&] { return Text(held.get()); });

    // The preload manager's calls go at -5; they wait behind the held call.
    std::vector<std::future<PrelockListGen::FilePrelockList>> preloads;
    for (size_t i = 0; i < kPreloads; ++i) {
      preloads.push_back(MakeExternalCall(-5, fileSystem_, &FileSystemInternal::GenerateFutureFileIds,
                                          CountProbe{log, "preload", nullptr}));
    }
    auto user = MakeExternalCall(c.user, fileSystem_, &FileSystemInternal::GenerateFutureFileIds,
                                 CountProbe{log, "user", nullptr});
    gate->open.set_value();
    Finish(std::move(held));
    Finish(std::move(user));
    for (auto& preload : preloads) {
      Finish(std::move(preload));
    }
    const std::vector<std::string> order = log->Labels();
    std::string seen;
    for (const std::string& label : order) {
      seen += label + " ";
    }
    SCOPED_TRACE(seen);
    ASSERT_EQ(order.size(), kPreloads + 2);
    EXPECT_EQ(order[0], "held");
    const auto served = static_cast<size_t>(std::find(order.begin(), order.end(), "user") - order.begin());
    EXPECT_GE(served, c.earliest);
    EXPECT_LE(served, c.latest);
  }
}

// ---- Audit events -------------------------------------------------------------------------------

class FileSystemActorAuditTest : public FileSystemActorStubsTest {
 protected:
  std::unique_ptr<FileSystemAspects> Facade(const ActorRef& auditor) {
    auto facade = std::make_unique<FileSystemAspects>(fileSystem_, auditor, [clock = clock_](const std::string&) {
      return std::make_unique<CountingClock>(clock);
    });
    facade->AuditSettingChanges(true);
    return facade;
  }

  std::shared_ptr<CountingClock::State> clock_ = std::make_shared<CountingClock::State>();
};

TEST_F(FileSystemActorAuditTest, AHandleReportsItsReadThenItsWriteWithRisingTimesAndAbsolutePaths) {
  const ActorRef auditor = StartAuditor();
  auto facade = Facade(auditor);
  FileHandle both = HandleOf(FileId(7, 1), 3);
  both.path = "dir/file";
  both.wasRead = true;
  both.wasWritten = true;
  FileHandle neither = HandleOf(FileId(8, 1), 4);
  neither.path = "/other";
  FileHandle written = HandleOf(FileId(9, 1), 5);
  written.path = "/w";
  written.wasWritten = true;
  facade->AuditHandleAccess(both);
  facade->AuditHandleAccess(neither);
  facade->AuditHandleAccess(written);
  // Time stands still on the clock; the events still carry distinct times.
  const std::vector<AuditFsEvent> events = EventsOf(auditor);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, AuditOperation::FileRead);
  EXPECT_EQ(events[1].type, AuditOperation::FileWritten);
  EXPECT_EQ(events[2].type, AuditOperation::FileWritten);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].path, "/dir/file");
    EXPECT_EQ(events[i].fileId, FileId(7, 1));
    EXPECT_FALSE(events[i].target.has_value());
  }
  EXPECT_EQ(events[2].path, "/w");
  EXPECT_LT(events[0].hubTime, events[1].hubTime);
  EXPECT_LT(events[1].hubTime, events[2].hubTime);
}

TEST_F(FileSystemActorAuditTest, EventsCarryTheHubTimeInMicrosecondsAndAMoveItsDestination) {
  const ActorRef auditor = StartAuditor();
  auto facade = Facade(auditor);
  // 5 s on the hub, 2 ms round trip: the hub stands at 5.001 s now.
  facade->OnHubTimeInfo(HubTimeInfo{5'000'000, 2'000});
  facade->AuditFsOperation(AuditOperation::Move, FileId(4, 1), Path("a"), Path("b/c"));
  clock_->now += 3'000;  // 3 ms later on the local clock
  facade->AuditFsOperation(AuditOperation::SymlinkCreate, FileId(5, 1), Path("/l"), Path("/t"));
  const std::vector<AuditFsEvent> events = EventsOf(auditor);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (AuditFsEvent{"/a", "/b/c", FileId(4, 1), AuditOperation::Move, 5'001'000}));
  EXPECT_EQ(events[1], (AuditFsEvent{"/l", "/t", FileId(5, 1), AuditOperation::SymlinkCreate, 5'004'000}));
}

// Two thousand events in one second of the hub's clock, more than one a
// millisecond: each still carries the hub's time as it was, none runs ahead.
TEST_F(FileSystemActorAuditTest, ABurstOfEventsKeepsToTheHubsClock) {
  const ActorRef auditor = StartAuditor();
  auto facade = Facade(auditor);
  facade->OnHubTimeInfo(HubTimeInfo{5'000'000, 2'000});
  constexpr int kEvents = 2000;
  for (int i = 0; i < kEvents; ++i) {
    facade->AuditFsOperation(AuditOperation::FileCreate, FileId(4, 1), Path("/f"), std::nullopt);
    clock_->now += 500;
  }
  const std::vector<AuditFsEvent> events = EventsOf(auditor);
  ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(events[static_cast<size_t>(i)].hubTime, 5'001'000u + 500u * static_cast<uint64_t>(i)) << i;
  }
}

TEST_F(FileSystemActorAuditTest, TheAuditedPathsAreThePreparedOnesAndAStoppedFacadeAuditsNothing) {
  const ActorRef auditor = StartAuditor();
  auto facade = Facade(auditor);
  facade->Close(facade->CreateDir("view"));
  facade->SetRootPoint("view");
  facade->Close(facade->Create("../a.txt", {}));
  facade->Move("a.txt", "/./b.txt", false);
  // Refused, failed or stopped: nothing to audit.
  EXPECT_THROW(facade->Create("/missing/c.txt", {}), std::exception);
  facade->StopIo();
  EXPECT_THROW(facade->Delete("b.txt"), InvalidStateException);
  const std::vector<AuditFsEvent> events = EventsOf(auditor);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, AuditOperation::DirectoryCreate);
  EXPECT_EQ(events[0].path, "/view");
  EXPECT_EQ(events[1].type, AuditOperation::FileCreate);
  EXPECT_EQ(events[1].path, "/view/a.txt");
  EXPECT_EQ(events[2].type, AuditOperation::Move);
  EXPECT_EQ(events[2].path, "/view/a.txt");
  EXPECT_EQ(events[2].target, std::optional<std::string>("/view/b.txt"));
}

TEST_F(FileSystemActorAuditTest, WithAuditingOffNothingIsSentAndTheClockIsNotRead) {
  const ActorRef auditor = StartAuditor();
  auto facade = Facade(auditor);
  facade->AuditSettingChanges(false);
  const int readings = clock_->readings.load();
  FileHandle handle = HandleOf(FileId(7, 1), 3);
  handle.wasRead = true;
  facade->AuditHandleAccess(handle);
  facade->AuditFsOperation(AuditOperation::Pin, FileId(7, 1), Path("p"), std::nullopt);
  EXPECT_EQ(clock_->readings.load(), readings);
  EXPECT_TRUE(EventsOf(auditor).empty());
  // A change without the flag leaves the switch; one with it turns it on.
  facade->AuditSettingChanges(std::nullopt);
  facade->AuditHandleAccess(handle);
  EXPECT_TRUE(EventsOf(auditor).empty());
  facade->AuditSettingChanges(true);
  facade->AuditHandleAccess(handle);
  EXPECT_EQ(EventsOf(auditor).size(), 1u);
}

TEST_F(FileSystemActorAuditTest, OperationsThatSucceedReportTheirEntryAndPathOnceTheyHaveReturned) {
  const ActorRef auditor = StartAuditor();
  auto facade = Facade(auditor);
  const FileSystem::LockingOptions locking;
  const FileHandle dir = facade->CreateDir("docs");
  const FileHandle file = facade->Create("/docs/a.txt", locking);
  facade->Close(file);
  // An open that may not create reports nothing; one that may, a create.
  facade->Close(facade->Open("docs/a.txt", DesiredAccess::kRead, locking, false));
  const FileHandle opened = facade->Open("docs/b.txt", DesiredAccess::kWrite, locking, true);
  facade->Close(opened);
  const FileHandle link = facade->CreateLink("docs/to-a", "/docs/a.txt");
  const std::vector<AuditFsEvent> events = EventsOf(auditor);
  ASSERT_EQ(events.size(), 4u);
  const auto expect = [&events](size_t i, AuditOperation::Type type, const FileHandle& handle, const char* path,
                                std::optional<std::string> target) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].type, type);
    EXPECT_EQ(events[i].fileId, handle.fileId);
    EXPECT_NE(handle.fileId, FileId());
    EXPECT_EQ(events[i].path, path);
    EXPECT_EQ(events[i].target, target);
  };
  expect(0, AuditOperation::DirectoryCreate, dir, "/docs", std::nullopt);
  expect(1, AuditOperation::FileCreate, file, "/docs/a.txt", std::nullopt);
  expect(2, AuditOperation::FileCreate, opened, "/docs/b.txt", std::nullopt);
  expect(3, AuditOperation::SymlinkCreate, link, "/docs/to-a", "/docs/a.txt");
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_LT(events[i - 1].hubTime, events[i].hubTime);
  }
}

TEST_F(FileSystemActorAuditTest, ChangesOfEntriesReportWhatTheirOutcomesName) {
  struct Row {
    const char* name;
    /// Runs the operation; returns the id its outcome names.
    std::function<FileId()> run;
    /// Nothing when the operation reports nothing.
    std::optional<AuditFsEvent> expected;
  };
  FsClient& client = fs_.First();
  const ActorRef auditor = StartAuditor();
  auto facade = Facade(auditor);
  const auto made = [&client](const char* path) {
    const FileHandle handle = client.Create(path);
    client.Close(handle);
    return handle.fileId;
  };
  const auto event = [](AuditOperation::Type type, const char* path, std::optional<std::string> target = {}) {
    return AuditFsEvent{path, std::move(target), FileId(), type, 0};
  };
  const SetAttrParams tag{"user.tag", 0, 0};
  const SetAttrParams own{"$system", 0, 0};
  const SetAttrParams unnamed{"", 0, 0};
  const std::vector<Row> rows = {
      {"Delete", [&] { return facade->Delete(Path("del.txt")).fileId; },
       event(AuditOperation::FileDelete, "/del.txt")},
      {"DeleteDir", [&] { return facade->DeleteDir(Path("/deldir")).fileId; },
       event(AuditOperation::DirectoryDelete, "/deldir")},
      {"Move", [&] { return facade->Move(Path("mv.txt"), Path("moved.txt"), false).fileId; },
       event(AuditOperation::Move, "/mv.txt", "/moved.txt")},
      {"SetAttribute", [&] { return facade->SetAttribute(Path("/attr.txt"), tag, MemRange("v", 1)).id; },
       event(AuditOperation::ExtendedAttributeSet, "/attr.txt")},
      {"SetAttribute of an empty name",
       [&] { return facade->SetAttribute(Path("/attr.txt"), unnamed, MemRange("v", 1)).id; },
       event(AuditOperation::ExtendedAttributeSet, "/attr.txt")},
      {"SetAttribute of the system's own",
       [&] { return facade->SetAttribute(Path("/attr.txt"), own, MemRange("v", 1)).id; }, std::nullopt},
      {"RemoveAttribute", [&] { return facade->RemoveAttribute(Path("/attr.txt"), "user.tag").id; },
       event(AuditOperation::ExtendedAttributeDelete, "/attr.txt")},
      {"RemoveAttribute of the system's own",
       [&] { return facade->RemoveAttribute(Path("/attr.txt"), "$system").id; }, std::nullopt},
      {"Pin", [&] { return facade->Pin(Path("/pin.txt")).fileId; }, event(AuditOperation::Pin, "/pin.txt")},
      {"Unpin", [&] { return facade->Unpin(Path("/pin.txt")).fileId; }, event(AuditOperation::Unpin, "/pin.txt")},
      {"PreHydrate", [&] { return facade->PreHydrate(Path("/pin.txt")).fileId; },
       event(AuditOperation::PreHydrate, "/pin.txt")},
  };
  made("/del.txt");
  client.Close(client.CreateDir("/deldir"));
  const FileId moved = made("/mv.txt");
  made("/attr.txt");
  made("/pin.txt");
  std::vector<std::string> unserved;
  size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileId id;
    try {
      id = row.run();
    } catch (const NotImplementedException&) {
      // An operation of a group not built yet: nothing to report.
      unserved.push_back(row.name);
      EXPECT_EQ(EventsOf(auditor).size(), seen);
      continue;
    }
    const std::vector<AuditFsEvent> events = EventsOf(auditor);
    if (!row.expected) {
      EXPECT_EQ(events.size(), seen);
      continue;
    }
    ASSERT_EQ(events.size(), seen + 1);
    AuditFsEvent expected = *row.expected;
    expected.fileId = id;
    expected.hubTime = events[seen].hubTime;
    EXPECT_EQ(events[seen], expected);
    EXPECT_NE(id, FileId());
    if (expected.type == AuditOperation::Move) {
      EXPECT_EQ(id, moved);
    }
    ++seen;
  }
  if (unserved.size() == rows.size()) {
    GTEST_SKIP() << "none of these operations is served yet";
  }
}

TEST_F(FileSystemActorAuditTest, AnOperationWhoseAuditCannotBeSentStillSucceeds) {
  LogCapture log("FileSystem");
  auto facade = Facade(nullptr);
  const FileHandle file = facade->Create("made.txt", FileSystem::LockingOptions{});
  facade->Close(file);
  EXPECT_TRUE(fs_.First().ReadFile("made.txt").empty());
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kError), "was not sent"), 1) << log.Joined();
}

TEST_F(FileSystemActorAuditTest, AFailedOperationReportsNothing) {
  const ActorRef auditor = StartAuditor();
  auto facade = Facade(auditor);
  const FileSystem::LockingOptions locking;
  const SetAttrParams attribute{"user.tag", 0, 0};
  const std::vector<std::pair<const char*, std::function<void()>>> failing = {
      {"Create", [&] { facade->Create(Path("no/such/dir/f"), locking); }},
      {"Open", [&] { facade->Open(Path("no/such/f"), DesiredAccess::kWrite, locking, true); }},
      {"CreateDir", [&] { facade->CreateDir(Path("no/such/d")); }},
      {"Delete", [&] { facade->Delete(Path("no/such/f")); }},
      {"DeleteDir", [&] { facade->DeleteDir(Path("no/such/d")); }},
      {"Move", [&] { facade->Move(Path("no/such/f"), Path("g"), false); }},
      {"CreateLink", [&] { facade->CreateLink(Path("no/such/l"), Path("t")); }},
      {"SetAttribute", [&] { facade->SetAttribute(Path("no/such/f"), attribute, MemRange("v", 1)); }},
      {"RemoveAttribute", [&] { facade->RemoveAttribute(Path("no/such/f"), "user.tag"); }},
      {"Pin", [&] { facade->Pin(Path("no/such/f")); }},
      {"Unpin", [&] { facade->Unpin(Path("no/such/f")); }},
      {"PreHydrate", [&] { facade->PreHydrate(Path("no/such/f")); }},
  };
  for (const auto& [name, operation] : failing) {
    SCOPED_TRACE(name);
    EXPECT_THROW(operation(), InvalidPathException);
  }
  EXPECT_TRUE(EventsOf(auditor).empty());
}

TEST_F(FileSystemActorAuditTest, AnAuditThatCannotBeSentIsLoggedAndNeverReachesTheCaller) {
  LogCapture log("FileSystem");
  // No auditor to send to: the send itself fails.
  auto facade = Facade(nullptr);
  FileHandle handle = HandleOf(FileId(7, 1), 3);
  handle.path = "f";
  handle.wasRead = true;
  handle.wasWritten = true;
  EXPECT_NO_THROW(facade->AuditHandleAccess(handle));
  EXPECT_NO_THROW(facade->AuditFsOperation(AuditOperation::Pin, FileId(7, 1), Path("f"), std::nullopt));
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kError), "was not sent"), 3) << log.Joined();
}

TEST_F(FileSystemActorAuditTest, AnAuditorThatFailsToStoreAnEventNeitherReachesTheCallerNorStopsLaterEvents) {
  const ActorRef auditor = StartAuditor(true);
  auto facade = Facade(auditor);
  EXPECT_NO_THROW(facade->AuditFsOperation(AuditOperation::Pin, FileId(7, 1), Path("f"), std::nullopt));
  EXPECT_NO_THROW(facade->AuditFsOperation(AuditOperation::Unpin, FileId(7, 1), Path("f"), std::nullopt));
  InActor([&] { facade->AuditFsOperation(AuditOperation::PreHydrate, FileId(7, 1), Path("f"), std::nullopt); });
  const std::vector<AuditFsEvent> events = EventsOf(auditor);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].type, AuditOperation::PreHydrate);
}

}  // namespace
