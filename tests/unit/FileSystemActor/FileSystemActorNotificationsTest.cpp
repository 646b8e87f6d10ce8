// The file-system actor as an observer, over the real client chain (the
// client metadata store on LMDB synchronised with the hub for tests, the file
// store and the data cache over the S3 server of the tests), with a host
// layer that records what it is told. Remote updates reach the actor as the
// metadata store sends them, one told call per batch; the actor processes
// them one batch at a time through its bounded queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/Tuple.h"
#include "CallableTestSupport.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystemActorChain.h"
#include "HostOSRecorder.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/ParentLinkIndex.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace {

using chain_test::ChainOptions;
using chain_test::ChainPeers;
using chain_test::FileStoreChain;
using host_test::HostOSRecorder;

constexpr uint64_t kBlock = 16384;
constexpr std::chrono::seconds kStopWait{60};

/// The stored data-size counter: a key the actor's notification filter
/// lets through, whose value is the counter.
Tuple CounterKey() {
  return BuildTuple({TupleElement(uint8_t{4}), TupleElement(uint8_t{2}), TupleElement(uint32_t{1})});
}

std::shared_ptr<MetaStoreRemoteUpdate> CounterUpdate(uint32_t value) {
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  update->operation = UpdateOperation::Put;
  update->key = CounterKey();
  update->value = BuildTuple({TupleElement(value)});
  return update;
}

/// What the actor under test showed of its processing.
struct Processing {
  std::mutex mutex;
  /// The counter values of the processed batches, in processing order.
  std::vector<uint64_t> values;
  size_t batches = 0;
  int running = 0;
  int mostRunning = 0;
  /// The updates are counter updates, whose values are noted, and the
  /// processing of each batch first awaits the metadata store.
  bool counters = true;
  /// A batch holding this value fails its processing.
  uint64_t failOn = 0;
  /// What a batch handed in after the stop met: its exception's text.
  std::string afterStop;
  /// The counters as the last probe found them.
  AsyncMethodThrottlerStats queue;
  OsNotificationStats notifications;
};

/// The actor itself; its processing of a batch first awaits the metadata
/// store, as processing that reads entries does, so that two batches
/// processed at once would overlap there.
class ProcessingFileSystemActor final : public FileSystemActor {
 public:
  ProcessingFileSystemActor(const FileSystemContext& context, const FileSystemParams& params,
                            const ShareAccessList& shares, std::shared_ptr<Processing> seen)
      : FileSystemActor(context, params, shares, {}), seen_(std::move(seen)) {}

  void ProcessRemoteUpdates(std::shared_ptr<Batch> updates) override {
    Enter();
    if (seen_->counters) {
      Flush();
    }
    bool fail = false;
    {
      std::lock_guard<std::mutex> guard(seen_->mutex);
      ++seen_->batches;
      for (const Batch::Transaction& transaction : updates->transactions) {
        for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : transaction) {
          if (!seen_->counters) {
            continue;
          }
          const uint64_t value = update->value->Get(0).ScalarAsUint64();
          seen_->values.push_back(value);
          fail = fail || value == seen_->failOn;
        }
      }
      --seen_->running;
    }
    if (fail) {
      ORVIK_THROW(InvalidStateException("The batch cannot be processed."));
    }
    FileSystemActor::ProcessRemoteUpdates(std::move(updates));
  }

  void OnStop() override {
    FileSystemActor::OnStop();
    std::string met = "accepted";
    try {
      OnRemoteUpdates({CounterUpdate(1)});
    } catch (const ActorStoppedException&) {
      met = "ActorStoppedException";
    } catch (const std::exception& error) {
      met = error.what();
    }
    std::lock_guard<std::mutex> guard(seen_->mutex);
    seen_->afterStop = met;
  }

  /// The probe: notes the queues' counters on the actor's turn.
  PrelockListGen::FilePrelockList GenerateFutureFileIds(uint64_t count) override {
    std::lock_guard<std::mutex> guard(seen_->mutex);
    seen_->queue = RemoteUpdateQueueStats();
    seen_->notifications = NotificationStats();
    return FileSystemActor::GenerateFutureFileIds(count);
  }

 private:
  void Enter() {
    std::lock_guard<std::mutex> guard(seen_->mutex);
    ++seen_->running;
    seen_->mostRunning = std::max(seen_->mostRunning, seen_->running);
  }

  std::shared_ptr<Processing> seen_;
};

/// A call that comes back after every message told to the actor before it.
void Probe(const ActorRef& actor) {
  static_cast<void>(CallExternal(-5, actor, &FileSystemInternal::GenerateFutureFileIds, uint64_t{0}));
}

/// Probes until the remote-update queue and the notification sender hold
/// nothing; false when they still do once the tests' deadline has passed.
bool Settle(const ActorRef& actor, Processing& seen) {
  return test_support::PollFor([&] {
    Probe(actor);
    std::lock_guard<std::mutex> guard(seen.mutex);
    const OsNotificationStats& sent = seen.notifications;
    const bool pending = std::any_of(sent.pending.begin(), sent.pending.end(), [](int32_t n) { return n != 0; });
    return seen.queue.inFlight == 0 && seen.queue.queued == 0 && sent.inFlight == 0 && sent.queued == 0 && !pending;
  });
}

class FileSystemActorNotificationsTest : public ::testing::Test {
 protected:
  FileSystemActorNotificationsTest() { chain_test::SetUpChainProcess(kBlock); }

  void SetUp() override {
    ASSERT_TRUE(peers_->Ready()) << "The S3 server did not start: run ./dev deps";
    ChainOptions options;
    options.node = 1;
    options.directory = dir_.Path() / "client1";
    options.cacheSizeMiB = 64;
    chain_ = std::make_unique<FileStoreChain>(*peers_, options);
  }

  FileSystemContext Context() const {
    FileSystemContext context;
    context.metaStore = chain_->MetaStore();
    context.synchronizer = chain_->MetaStore();
    context.fileStore = chain_->FileStore();
    context.configManager = chain_->ConfigManager();
    context.dataCache = chain_->DataCache();
    context.objectStore = chain_->Router();
    context.hostOS = host_;
    return context;
  }

  FileSystemParams Params() const {
    FileSystemParams params;
    params.name = "kelsum.workspace";
    params.blockSize = static_cast<uint32_t>(kBlock);
    params.fileSizeLimit = kBlock << 31;
    params.nodeNumber = 1;
    return params;
  }

  ActorRef Start() {
    return chain_->System().CreateActorOf(chain_->System().GetDispatcher(), "FileSystem",
                                          [context = Context(), seen = seen_, params = Params()] {
                                            return new ProcessingFileSystemActor(context, params, {}, seen);
                                          });
  }

  void Stop(const ActorRef& actor) { chain_->System().StopActor(actor, kStopWait); }

  bool Settle(const ActorRef& actor) { return ::Settle(actor, *seen_); }

  /// Tells the batch as one call, not awaited.
  static void Tell(const ActorRef& actor, MetaStoreObserver::MetaStoreTransaction batch) {
    static_cast<void>(MakeExternalCall(0, actor, &MetaStoreObserver::OnRemoteUpdates, std::move(batch)));
  }

  TempDir dir_;
  std::unique_ptr<ChainPeers> peers_ = std::make_unique<ChainPeers>();
  std::unique_ptr<FileStoreChain> chain_;
  std::shared_ptr<HostOSRecorder> host_ = std::make_shared<HostOSRecorder>();
  std::shared_ptr<Processing> seen_ = std::make_shared<Processing>();
};

TEST_F(FileSystemActorNotificationsTest, ABurstOfRemoteUpdatesIsProcessedInOrderOneBatchAtATimeInABoundedQueue) {
  constexpr uint32_t kUpdates = 10000;
  ActorRef actor = Start();
  Probe(actor);
  for (uint32_t value = 1; value <= kUpdates; ++value) {
    Tell(actor, {CounterUpdate(value)});
  }
  ASSERT_TRUE(Settle(actor));
  Stop(actor);

  std::lock_guard<std::mutex> guard(seen_->mutex);
  ASSERT_EQ(seen_->values.size(), kUpdates);
  for (uint32_t i = 0; i < kUpdates; ++i) {
    ASSERT_EQ(seen_->values[i], i + 1) << "update " << i;
  }
  EXPECT_EQ(seen_->mostRunning, 1);
  // The queue never held more than its bound; the batches that found it
  // full joined the newest waiting one.
  EXPECT_GE(seen_->queue.highWater, 1u);
  EXPECT_LE(seen_->queue.highWater, 64u);
  EXPECT_EQ(seen_->queue.told, seen_->batches);
  EXPECT_EQ(seen_->queue.told + seen_->queue.merged, kUpdates);
  EXPECT_LT(seen_->batches, kUpdates);
  EXPECT_EQ(seen_->queue.failed, 0u);
}

TEST_F(FileSystemActorNotificationsTest, AFailingBatchIsLoggedAndTheNextBatchIsStillProcessed) {
  LogCapture log("FileSystem");
  seen_->failOn = 2;
  ActorRef actor = Start();
  Probe(actor);
  for (uint32_t value = 1; value <= 3; ++value) {
    Tell(actor, {CounterUpdate(value)});
  }
  ASSERT_TRUE(Settle(actor));
  Stop(actor);

  {
    std::lock_guard<std::mutex> guard(seen_->mutex);
    EXPECT_EQ(seen_->values, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(seen_->queue.failed, 1u);
  }
  size_t failures = 0;
  for (const auto& [priority, line] : log.Lines()) {
    if (line.find("Failed to process a batch of remote updates, going on with the next: ") == 0) {
      ++failures;
      EXPECT_NE(line.find("The batch cannot be processed."), std::string::npos) << line;
      EXPECT_EQ(priority, Poco::Message::PRIO_WARNING);
    }
  }
  EXPECT_EQ(failures, 1u);
}

TEST_F(FileSystemActorNotificationsTest, AfterTheStopARemoteBatchIsRefused) {
  ActorRef actor = Start();
  Probe(actor);
  Stop(actor);
  std::lock_guard<std::mutex> guard(seen_->mutex);
  EXPECT_EQ(seen_->afterStop, "ActorStoppedException");
}

TEST_F(FileSystemActorNotificationsTest, ObserverEventsReachTheHostAsTheirOwnCalls) {
  const FileId file(Version(7, 1));
  const FileId dir(Version(8, 1));
  const auto metadata = FileMetadataKvHelper::Create(KelsumVersion::V11);
  const auto nodes = NodeKvHelper::Create(KelsumVersion::V11);
  const Tuple metadataKey = metadata->MakeMetadataKey(file);
  const MutableBufferPair children = nodes->MakeChildrenRange(dir);
  const Tuple otherKey = CounterKey();

  struct Case {
    std::string name;
    std::function<void(const ActorRef&)> call;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"heartbeat up",
       [](const ActorRef& a) { CallExternal(0, a, &HeartbeatObserver::OnHeartbeat, true); },
       {"heartbeat on"}},
      {"heartbeat down",
       [](const ActorRef& a) { CallExternal(0, a, &HeartbeatObserver::OnHeartbeat, false); },
       {"heartbeat off"}},
      {"file metadata evicted",
       [&](const ActorRef& a) {
         CallExternal(0, a, &MetaStoreEvictionObserver::OnRangeEvicted,
                      TupleRange(metadataKey.GetRange(), metadataKey.GetRange()));
       },
       {"evicted " + file.ToString()}},
      {"directory entries evicted",
       [&](const ActorRef& a) {
         CallExternal(0, a, &MetaStoreEvictionObserver::OnRangeEvicted,
                      TupleRange(children.first.GetRange(), children.second.GetRange()));
       },
       {}},
      {"other keys evicted",
       [&](const ActorRef& a) {
         CallExternal(0, a, &MetaStoreEvictionObserver::OnRangeEvicted,
                      TupleRange(otherKey.GetRange(), otherKey.GetRange()));
       },
       {}},
      {"all metadata invalidated",
       [](const ActorRef& a) { CallExternal(0, a, &StaleMetadataObserver::OnStaleMetadataInvalidated); },
       {"all invalidated"}},
      {"stale metadata", [](const ActorRef& a) { CallExternal(0, a, &StaleMetadataObserver::OnStaleMetadata); }, {}},
      {"data cache off",
       [](const ActorRef& a) { CallExternal(0, a, &FileSystemControl::SetOnline, false); },
       {"cache off"}},
      {"data cache on",
       [](const ActorRef& a) { CallExternal(0, a, &FileSystemControl::SetOnline, true); },
       {"cache on"}},
      // The object-store state comes after two empty lists, each time.
      {"object store lost",
       [](const ActorRef& a) { CallExternal(0, a, &FileSystemControl::SetHostFlag, false); },
       {"tree [] []", "object store off"}},
      {"object store back",
       [](const ActorRef& a) { CallExternal(0, a, &FileSystemControl::SetHostFlag, true); },
       {"tree [] []", "object store on"}},
      // A new root point: the new root's components, then the old one's.
      {"root point set",
       [](const ActorRef& a) { CallExternal(0, a, &FileSystemControl::EnableNotifications, std::string("/a/b")); },
       {"tree [a,b] []"}},
      {"root point moved",
       [](const ActorRef& a) { CallExternal(0, a, &FileSystemControl::EnableNotifications, std::string("c")); },
       {"tree [c] [a,b]"}},
      {"root point unchanged",
       [](const ActorRef& a) { CallExternal(0, a, &FileSystemControl::EnableNotifications, std::string("c")); },
       {}},
  };
  ActorRef actor = Start();
  Probe(actor);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Clear();
    c.call(actor);
    EXPECT_EQ(host_->Calls(), c.heard);
  }
  Stop(actor);
}

TEST_F(FileSystemActorNotificationsTest, AMountSwitchesTheFileStoresPrefetcherOnAndTheUnmountOff) {
  ActorRef actor = Start();
  Probe(actor);
  const ActorRef fileStore = chain_->FileStore();
  for (const bool mounted : {true, false, true, false}) {
    SCOPED_TRACE(mounted);
    if (mounted) {
      CallExternal(0, actor, &FileSystemControl::ApplyMountOptions, MountOptions{});
    } else {
      CallExternal(0, actor, &FileSystemControl::DisableNotifications, std::optional<MountError>{});
    }
    EXPECT_EQ(CallExternal(0, fileStore, &BlockStore::PrefetcherControl::IsEnabled), mounted);
  }
  Stop(actor);
}

/// A root-point observer: the root points it heard, on the actor's thread.
class RootPoints {
 public:
  void Hear(const std::string& rootPoint) {
    std::lock_guard<std::mutex> guard(mutex_);
    heard_.push_back(rootPoint);
  }
  std::vector<std::string> Heard() {
    std::lock_guard<std::mutex> guard(mutex_);
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST_F(FileSystemActorNotificationsTest, EnablingNotificationsAtAMissingRootPointWarnsAndStillTellsItsObservers) {
  LogCapture log("FileSystem");
  ActorRef actor = Start();
  Probe(actor);
  RootPoints points;
  CallExternal(
      0, actor, &FileSystemControl::RegisterRootPointObserver,
      FileSystemControl::RootPointHandler(
          std::make_shared<ExternalMethodEventHandler<RootPoints, const std::string&>>(&points, &RootPoints::Hear)));
  CallExternal(0, actor, &FileSystemControl::EnableNotifications, std::string("/missing"));
  Stop(actor);
  // Registering told the observer the root point of then, enabling the new one.
  EXPECT_EQ(points.Heard(), (std::vector<std::string>{"", "/missing"}));
  size_t warnings = 0;
  for (const auto& [priority, line] : log.Lines()) {
    if (line == "Root point not found: /missing") {
      ++warnings;
      EXPECT_EQ(priority, Poco::Message::PRIO_WARNING);
    }
  }
  EXPECT_EQ(warnings, 1u);
}

// ---- Changes of another client ---------------------------------------------------------------------

/// A client of the kelsum whose file-system actor reports to a recording
/// host, built as the shared fixture builds its clients (the parent-link
/// index, the actor made inside a resumable actor's call) with the host
/// added.
class ObservingClient {
 public:
  ObservingClient(fs_test::FileSystemActorChain& fs, const boost::filesystem::path& directory, NodeId node)
      : nodes_(NodeKvHelper::Create(GetKelsumContext().GetKelsumVersion())) {
    ChainOptions options;
    options.node = node;
    options.directory = directory;
    options.cacheSizeMiB = 64;
    chain_ = std::make_unique<FileStoreChain>(fs.Peers(), options);
    CallExternal(0, chain_->MetaStore(), &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*nodes_));
    builder_ = chain_->System().CreateActorOf(chain_->System().GetDispatcher(), "FileSystemBuilder",
                                              [] { return new callable_test::RunnerActor(); });
    FileSystemContext context;
    context.metaStore = chain_->MetaStore();
    context.synchronizer = chain_->MetaStore();
    context.fileStore = chain_->FileStore();
    context.configManager = chain_->ConfigManager();
    context.dataCache = chain_->DataCache();
    context.objectStore = chain_->Router();
    context.hostOS = host_;
    FileSystemParams params;
    params.name = "kelsum.workspace";
    params.blockSize = static_cast<uint32_t>(fs_test::kBlockSize);
    params.fileSizeLimit = fs_test::kBlockSize << 31;
    params.nodeNumber = node;
    ActorSystem& system = chain_->System();
    seen_->counters = false;
    CallExternal(0, builder_, &callable_test::Runner::Run, std::function<void()>([&] {
                   actor_ = system.CreateActorOf(
                       system.GetDispatcher(), "FileSystem",
                       [context, params, shares = ShareAccessList{fs.RootShare()}, seen = seen_] {
                         return new ProcessingFileSystemActor(context, params, shares, seen);
                       });
                 }));
    Probe();
  }

  ~ObservingClient() {
    for (const ActorRef& actor : {actor_, builder_}) {
      chain_->System().StopActor(actor, kStopWait);
    }
  }

  void Probe() { ::Probe(actor_); }

  /// Takes the hub's changes and lets the actor deliver what they raised.
  void TakeChanges() {
    chain_->Synchronize();
    chain_->AwaitInvalidations();
    ASSERT_TRUE(Settle(actor_, *seen_)) << "queue in flight " << seen_->queue.inFlight << ", queued "
                                        << seen_->queue.queued << "; notifications in flight "
                                        << seen_->notifications.inFlight << ", queued "
                                        << seen_->notifications.queued << ", pending "
                                        << testing::PrintToString(seen_->notifications.pending) << "; batches "
                                        << seen_->batches;
  }

  ActorRef Actor() const { return actor_; }
  Processing& Seen() { return *seen_; }
  FileStoreChain& Chain() { return *chain_; }
  HostOSRecorder& Host() { return *host_; }
  /// The batches processed, and the notifications of each type that the
  /// notification sender took and processed, as the last settling saw them.
  size_t Batches() {
    std::lock_guard<std::mutex> guard(seen_->mutex);
    return seen_->batches;
  }
  std::array<uint64_t, kFsNotificationTypeCount> Processed() {
    std::lock_guard<std::mutex> guard(seen_->mutex);
    return seen_->notifications.processed;
  }

 private:
  std::shared_ptr<NodeKvHelper> nodes_;
  std::unique_ptr<FileStoreChain> chain_;
  std::shared_ptr<HostOSRecorder> host_ = std::make_shared<HostOSRecorder>();
  std::shared_ptr<Processing> seen_ = std::make_shared<Processing>();
  ActorRef builder_;
  ActorRef actor_;
};

class FileSystemActorRemoteChangesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  /// What `writer` changed reaches the observer, which processes it.
  std::vector<std::string> Deliver(fs_test::FsClient& writer, ObservingClient& observer) {
    writer.FlushAll();
    writer.Chain().FlushToStorage();
    writer.Chain().Synchronize();
    observer.TakeChanges();
    return observer.Host().Calls();
  }

  fs_test::FileSystemActorChain& Fs() { return fs_; }
  boost::filesystem::path Directory() const { return dir_.Path(); }

 private:
  TempDir dir_;
  fs_test::FileSystemActorChain fs_;
};

TEST_F(FileSystemActorRemoteChangesTest, AnotherClientsChangesAreProcessedAndTheQueuesComeToRest) {
  fs_test::FsClient& writer = Fs().First();
  ObservingClient observer(Fs(), Directory() / "observer", 7);
  CallExternal(0, observer.Actor(), &FileSystemControl::EnableNotifications, std::string());

  writer.WriteFile("/first.txt", "one");
  writer.CreateDir("/dir");
  writer.WriteFile("/dir/second.txt", "two");
  Deliver(writer, observer);
  // One round of taking the hub's changes may not yet hold all of the
  // writer's (they reach the observer as the hub hands them on): the
  // observer takes them again until they are all processed, or the deadline.
  auto processed = observer.Processed();
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while ((processed[static_cast<size_t>(FsNotificationType::PathChanged)] < 3u ||
          processed[static_cast<size_t>(FsNotificationType::Metadata)] < 2u) &&
         std::chrono::steady_clock::now() < deadline) {
    observer.TakeChanges();
    processed = observer.Processed();
  }
  // Delivering a notification reads the entry, and the metadata cache
  // reports what it fetches as puts of the values it already had: those
  // must not start the round again, so the queues come to rest after a few
  // batches.
  SCOPED_TRACE("batches " + std::to_string(observer.Batches()) + ", processed per type " +
               testing::PrintToString(processed));
  EXPECT_LT(observer.Batches(), 50u);
  EXPECT_GE(processed[static_cast<size_t>(FsNotificationType::PathChanged)], 3u);
  EXPECT_GE(processed[static_cast<size_t>(FsNotificationType::Metadata)], 2u);
}

TEST_F(FileSystemActorRemoteChangesTest, NotificationsOfChangesMadeWhileTheyAreOffAreDroppedNotKept) {
  constexpr size_t kPathChanged = static_cast<size_t>(FsNotificationType::PathChanged);
  fs_test::FsClient& writer = Fs().First();
  ObservingClient observer(Fs(), Directory() / "observer", 7);

  // Off from the start.
  writer.WriteFile("/unseen.txt", "quiet");
  Deliver(writer, observer);
  EXPECT_GE(observer.Batches(), 1u);
  EXPECT_EQ(observer.Processed()[kPathChanged], 0u);
  // Switching them on replays nothing.
  CallExternal(0, observer.Actor(), &FileSystemControl::EnableNotifications, std::string());
  ASSERT_TRUE(Settle(observer.Actor(), observer.Seen()));
  EXPECT_EQ(observer.Processed()[kPathChanged], 0u);

  writer.WriteFile("/seen.txt", "loud");
  Deliver(writer, observer);
  const uint64_t whileOn = observer.Processed()[kPathChanged];
  EXPECT_GE(whileOn, 1u);

  CallExternal(0, observer.Actor(), &FileSystemControl::DisableNotifications, std::optional<MountError>{});
  writer.WriteFile("/late.txt", "quiet");
  Deliver(writer, observer);
  EXPECT_EQ(observer.Processed()[kPathChanged], whileOn);
}

}  // namespace
