// The file-system actor over a real client chain: the client metadata store
// on LMDB synchronised with the hub for tests, the file store and the data
// cache over the S3 server of the tests. Its start registers it with the
// metadata store, its stop removes those registrations, and a call it does
// not serve comes back as the dispatch's refusal. Its own checks are tested
// as tables.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "Actors/ActorHost.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/Tuple.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Actor/FileSystemActorErrors.h"
#include "FileSystem/Auth/UserSession/UserSessionActor.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "ServiceTestSupport.h"
#include "TestDeadline.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

using chain_test::ChainOptions;
using chain_test::ChainPeers;
using chain_test::FileStoreChain;

constexpr uint64_t kBlock = 16384;
constexpr std::chrono::seconds kStopWait{60};

/// What the actor under test showed: the keys of the remote updates that
/// reached it, and its registration ids once started and once stopped.
struct Seen {
  struct Ids {
    std::vector<uint32_t> observers;
    uint32_t eviction = 0;
    uint32_t conflicts = 0;
    uint32_t stale = 0;
  };

  std::vector<Tuple> Keys() {
    std::lock_guard<std::mutex> guard(mutex);
    return keys;
  }

  std::mutex mutex;
  std::vector<Tuple> keys;
  Ids started;
  Ids stopped;
  Ids afterFailedStart;
  bool startFailed = false;
  bool dirtyPathsCache = false;
  bool stopRan = false;
  /// The key-store facet's range reads pass the caller's query unchanged: a
  /// view of a snapshot that the hub for tests does not hold reads the live
  /// data instead.
  bool readsAsCallerAsks = false;
};

/// The actor itself; it only notes what it was told and what it holds.
class ObservedFileSystemActor final : public FileSystemActor {
 public:
  ObservedFileSystemActor(const FileSystemContext& context, const FileSystemParams& params,
                          std::shared_ptr<Seen> seen)
      : FileSystemActor(context, params, {}, {}), seen_(std::move(seen)), metaStore_(context.metaStore) {
    seen_->dirtyPathsCache = HasDirtyPathsCache();
  }

  void OnStart() override {
    try {
      FileSystemActor::OnStart();
    } catch (...) {
      std::lock_guard<std::mutex> guard(seen_->mutex);
      seen_->startFailed = true;
      seen_->afterFailedStart = CurrentIds();
      throw;
    }
    std::lock_guard<std::mutex> guard(seen_->mutex);
    seen_->started = CurrentIds();
  }
  void OnStop() override {
    FileSystemActor::OnStop();
    std::lock_guard<std::mutex> guard(seen_->mutex);
    seen_->stopped = CurrentIds();
    seen_->stopRan = true;
  }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    if (!seen_->readsAsCallerAsks) {
      return FileSystemActor::GetIterator(query);
    }
    return AwaitCall(*CurrentActor(), 0, metaStore_, &TupleKeyStore::GetIterator, query);
  }
  void OnRemoteUpdates(MetaStoreTransaction transaction) override {
    std::lock_guard<std::mutex> guard(seen_->mutex);
    for (const auto& update : transaction) {
      seen_->keys.push_back(update->key);
    }
  }

 private:
  Seen::Ids CurrentIds() const {
    return Seen::Ids{MetaStoreObserverIds(), EvictionObserverId(), ConflictStrategyId(), StaleMetadataObserverId()};
  }

  std::shared_ptr<Seen> seen_;
  ActorRef metaStore_;
};

/// A stored counter of the file system (data size): a key the actor's
/// notification filter lets through.
Tuple CounterKey() {
  return BuildTuple({TupleElement(uint8_t{4}), TupleElement(uint8_t{2}), TupleElement(uint32_t{1})});
}

void PutCounter(const ActorRef& store, uint32_t value) {
  BlockingTupleKeyStore keys(store, 0);
  std::shared_ptr<TupleWriteBatch> batch = keys.CreateWriteBatch();
  batch->Put(CounterKey(), BuildTuple({TupleElement(value)}));
  keys.Commit(batch);
}

class FileSystemActorTest : public ::testing::Test {
 protected:
  FileSystemActorTest() { chain_test::SetUpChainProcess(kBlock); }

  void SetUp() override {
    ASSERT_TRUE(peers_->Ready()) << "The S3 server did not start: run ./dev deps";
    NewClient(1);
  }

  /// The client of `node`, in a directory of its own. The client's metadata
  /// store takes the actor's stored procedures once, so each actor after the
  /// first needs a client of its own.
  void NewClient(NodeId node) {
    chain_.reset();
    node_ = node;
    ChainOptions options;
    options.node = node;
    options.directory = dir_.Path() / ("client" + std::to_string(node));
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
    return context;
  }

  FileSystemParams Params() const {
    FileSystemParams params;
    params.name = "kelsum.workspace";
    params.blockSize = static_cast<uint32_t>(kBlock);
    params.fileSizeLimit = kBlock << 31;
    params.nodeNumber = node_;
    return params;
  }

  /// Hosted as "FileSystem"; its start has ended once a call came back.
  ActorRef Start(const FileSystemContext& context, const std::shared_ptr<Seen>& seen) {
    return chain_->System().CreateActorOf(
        chain_->System().GetDispatcher(), "FileSystem",
        [context, seen, params = Params()] { return new ObservedFileSystemActor(context, params, seen); });
  }

  void Stop(const ActorRef& actor) { chain_->System().StopActor(actor, kStopWait); }

  /// A call that comes back only after every message told to the actor
  /// before it (the lowest priority goes last).
  static PrelockListGen::FilePrelockList Probe(const ActorRef& actor, uint64_t count = 0) {
    return CallExternal(-5, actor, &FileSystemInternal::GenerateFutureFileIds, count);
  }

  TempDir dir_;
  std::unique_ptr<ChainPeers> peers_ = std::make_unique<ChainPeers>();
  std::unique_ptr<FileStoreChain> chain_;
  NodeId node_ = 1;
};

TEST_F(FileSystemActorTest, AStartedActorHearsWhatAnotherClientChangedAndItsStopEndsEveryRegistration) {
  PutCounter(chain_->MetaStore(), 1);
  chain_->Synchronize();
  auto seen = std::make_shared<Seen>();
  ActorRef actor = Start(Context(), seen);
  ASSERT_TRUE(Probe(actor).empty());
  {
    std::lock_guard<std::mutex> guard(seen->mutex);
    EXPECT_EQ(seen->started.observers.size(), 1u);
    EXPECT_NE(seen->started.eviction, 0u);
    EXPECT_NE(seen->started.conflicts, 0u);
    EXPECT_NE(seen->started.stale, 0u);
  }

  ActorRef other = peers_->AddMetaStore(2);
  PutCounter(other, 2);
  CallExternal(0, other, &SynchronizerControl::Synchronize);
  chain_->Synchronize();
  Probe(actor);
  const std::vector<Tuple> keys = seen->Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].ToString(), CounterKey().ToString());

  Stop(actor);
  std::lock_guard<std::mutex> guard(seen->mutex);
  ASSERT_TRUE(seen->stopRan);
  EXPECT_TRUE(seen->stopped.observers.empty());
  EXPECT_EQ(seen->stopped.eviction, 0u);
  EXPECT_EQ(seen->stopped.conflicts, 0u);
  EXPECT_EQ(seen->stopped.stale, 0u);
}

TEST_F(FileSystemActorTest, ASnapshotViewRegistersNoObserverConflictStrategyOrStaleObserver) {
  struct Case {
    uint32_t snapshotId;
    bool live;
  };
  for (const Case& c : {Case{0xFFFFFFFF, true}, Case{7, false}}) {
    SCOPED_TRACE(c.snapshotId);
    // The configuration manager takes one file-system actor of a client.
    if (!c.live) {
      NewClient(2);
    }
    FileSystemContext context = Context();
    context.snapshotId = c.snapshotId;
    auto seen = std::make_shared<Seen>();
    seen->readsAsCallerAsks = !c.live;
    ActorRef actor = Start(context, seen);
    Probe(actor);
    Stop(actor);
    std::lock_guard<std::mutex> guard(seen->mutex);
    EXPECT_EQ(seen->started.observers.size(), c.live ? 1u : 0u);
    EXPECT_EQ(seen->started.conflicts != 0, c.live);
    EXPECT_EQ(seen->started.stale != 0, c.live);
    // The eviction registration does not depend on the view.
    EXPECT_NE(seen->started.eviction, 0u);
  }
}

TEST_F(FileSystemActorTest, AStartThatFailsAfterItsFirstRegistrationsTakesThemBack) {
  // The file store serves no stale-metadata registration: the last
  // registration of the start fails, after the metadata store took the others.
  FileSystemContext context = Context();
  context.synchronizer = chain_->FileStore();
  auto seen = std::make_shared<Seen>();
  ActorRef actor = Start(context, seen);
  EXPECT_THROW(Probe(actor), ActorStoppedException);
  Stop(actor);
  std::lock_guard<std::mutex> guard(seen->mutex);
  ASSERT_TRUE(seen->startFailed);
  EXPECT_TRUE(seen->afterFailedStart.observers.empty());
  EXPECT_EQ(seen->afterFailedStart.eviction, 0u);
  EXPECT_EQ(seen->afterFailedStart.conflicts, 0u);
  EXPECT_EQ(seen->afterFailedStart.stale, 0u);
}

TEST_F(FileSystemActorTest, AStartWhoseUserSessionNamesNobodyFailsAndTakesItsRegistrationsBack) {
  // The principal is asked for last, once every registration was made.
  FileSystemContext context = Context();
  ActorSystem& system = chain_->System();
  // The client's user session, which nobody logged in to.
  Auth::UserSessionActorParams session;
  session.metaStore = chain_->MetaStore();
  session.staleMetadataRegistry = chain_->MetaStore();
  session.configManager = chain_->ConfigManager();
  session.formatVersion = GetKelsumContext().GetKelsumVersion().Value();
  context.userSession = system.CreateActorOf(system.GetDispatcher(), "UserSessionActor",
                                             [session] { return new Auth::UserSessionActor(session); });
  auto seen = std::make_shared<Seen>();
  ActorRef actor = Start(context, seen);
  EXPECT_THROW(Probe(actor), ActorStoppedException);
  Stop(actor);
  system.StopActor(context.userSession, kStopWait);
  std::lock_guard<std::mutex> guard(seen->mutex);
  ASSERT_TRUE(seen->startFailed);
  EXPECT_TRUE(seen->afterFailedStart.observers.empty());
  EXPECT_EQ(seen->afterFailedStart.eviction, 0u);
  EXPECT_EQ(seen->afterFailedStart.conflicts, 0u);
  EXPECT_EQ(seen->afterFailedStart.stale, 0u);
}

TEST_F(FileSystemActorTest, TheDirtyPathsCacheExistsOnlyWithADataCache) {
  for (const bool withCache : {true, false}) {
    SCOPED_TRACE(withCache);
    if (!withCache) {
      NewClient(3);
    }
    FileSystemContext context = Context();
    if (!withCache) {
      context.dataCache = nullptr;
    }
    auto seen = std::make_shared<Seen>();
    ActorRef actor = Start(context, seen);
    Probe(actor);
    Stop(actor);
    EXPECT_EQ(seen->dirtyPathsCache, withCache);
  }
}

TEST_F(FileSystemActorTest, AnInvalidPrefetcherConfigurationFailsTheStart) {
  struct Case {
    uint32_t dirs;
    uint32_t nodes;
    uint32_t siblings;
    bool starts;
  };
  for (const Case& c : {Case{100, 1000, 100, true}, Case{0, 1000, 100, false}, Case{100, 0, 100, false},
                        Case{50, 1000, 100, false}}) {
    SCOPED_TRACE(std::to_string(c.dirs) + "/" + std::to_string(c.nodes) + "/" + std::to_string(c.siblings));
    FileSystemContext context = Context();
    context.prefetcher.requestLimits.maxDirs = c.dirs;
    context.prefetcher.requestLimits.maxNodes = c.nodes;
    context.prefetcher.prefetcherLimits.maxSiblings = c.siblings;
    auto seen = std::make_shared<Seen>();
    ActorRef actor = Start(context, seen);
    if (c.starts) {
      EXPECT_TRUE(Probe(actor).empty());
    } else {
      EXPECT_THROW(Probe(actor), ActorStoppedException);
    }
    Stop(actor);
    std::lock_guard<std::mutex> guard(seen->mutex);
    // A start that failed registered nothing that the stop must take back.
    EXPECT_EQ(seen->started.observers.empty(), !c.starts);
  }
}

TEST_F(FileSystemActorTest, FutureFileIdsAreDistinctIdsOfTheNodeInTheGeneratorsOrder) {
  auto seen = std::make_shared<Seen>();
  ActorRef actor = Start(Context(), seen);
  const PrelockListGen::FilePrelockList first = Probe(actor, 3);
  const PrelockListGen::FilePrelockList second = Probe(actor, 2);
  Stop(actor);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 2u);
  std::set<FileId> distinct(first.begin(), first.end());
  distinct.insert(second.begin(), second.end());
  EXPECT_EQ(distinct.size(), 5u);
  for (size_t i = 1; i < first.size(); ++i) {
    EXPECT_LT(first[i - 1].GetCounter(), first[i].GetCounter());
  }
  EXPECT_LT(first.back().GetCounter(), second.front().GetCounter());
  for (const FileId& id : distinct) {
    EXPECT_EQ(id.GetNodeId(), 1u);
  }
}

TEST_F(FileSystemActorTest, ACallOfAnInterfaceTheActorDoesNotServeIsRefusedAndTheActorGoesOn) {
  auto seen = std::make_shared<Seen>();
  ActorRef actor = Start(Context(), seen);
  // The synchroniser's control is not one of the nineteen.
  const Thrown thrown =
      ThrownBy<NotImplementedException>([&] { CallExternal(0, actor, &SynchronizerControl::Synchronize); });
  EXPECT_TRUE(thrown.thrown);
  EXPECT_EQ(thrown.message, "This operation is not implemented.");
  // An operation that needs a logged-in user refuses on a client nobody
  // logged in to, through its own interface.
  EXPECT_EQ(ThrownBy<LoggedOutUserException>([&] {
              CallExternal(0, actor, &FileSystemExtended::GetDirectLink, FileSystemActor::Path("/a"), int32_t{1});
            }).message,
            "There's no logged in user!");
  EXPECT_EQ(Probe(actor, 1).size(), 1u);
  Stop(actor);
}

/// A root-point observer: the root points it heard, on the actor's thread.
class RootPointRecorder {
 public:
  void OnRootPoint(const std::string& rootPoint) {
    std::lock_guard<std::mutex> guard(mutex_);
    heard_.push_back(rootPoint);
  }
  size_t Heard() {
    std::lock_guard<std::mutex> guard(mutex_);
    return heard_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST_F(FileSystemActorTest, ARootPointObserverIsRegisteredOnceAndEveryNewOneTellsAllOfThemTheRootPoint) {
  using Handler = ExternalMethodEventHandler<RootPointRecorder, const std::string&>;
  auto seen = std::make_shared<Seen>();
  ActorRef actor = Start(Context(), seen);
  RootPointRecorder first;
  RootPointRecorder second;
  const FileSystemControl::RootPointHandler firstHandler =
      std::make_shared<Handler>(&first, &RootPointRecorder::OnRootPoint);
  // Another handler object for the same subscriber compares equal.
  const FileSystemControl::RootPointHandler firstAgain =
      std::make_shared<Handler>(&first, &RootPointRecorder::OnRootPoint);
  const FileSystemControl::RootPointHandler secondHandler =
      std::make_shared<Handler>(&second, &RootPointRecorder::OnRootPoint);
  CallExternal(0, actor, &FileSystemControl::RegisterRootPointObserver, firstHandler);
  EXPECT_EQ(first.Heard(), 1u);
  CallExternal(0, actor, &FileSystemControl::RegisterRootPointObserver, firstAgain);
  EXPECT_EQ(first.Heard(), 1u);
  CallExternal(0, actor, &FileSystemControl::RegisterRootPointObserver, secondHandler);
  EXPECT_EQ(first.Heard(), 2u);
  EXPECT_EQ(second.Heard(), 1u);
  Stop(actor);
}

TEST_F(FileSystemActorTest, ACallOnAStoppedActorFailsWithTheActorStoppedError) {
  auto seen = std::make_shared<Seen>();
  ActorRef actor = Start(Context(), seen);
  Probe(actor);
  Stop(actor);
  EXPECT_THROW(Probe(actor), ActorStoppedException);
}

// A server session whose stop waits (the tests' deadline at most) until a
// message has reached its mailbox: it is stopping, so that message fails,
// yet it is still registered under its name. Nothing else tells of the
// message's arrival, so the stop looks at the mailbox between yields.
class StoppingSession : public service_test::HeartbeatSource {
 public:
  explicit StoppingSession(std::shared_ptr<std::promise<void>> entered) : entered_(std::move(entered)) {}
  void OnStop() override {
    entered_->set_value();
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (!GetHost()->GetMailbox()->HasMessages() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    service_test::HeartbeatSource::OnStop();
  }

 private:
  std::shared_ptr<std::promise<void>> entered_;
};

// The server session may stop before the file-system actor, as when the
// actor system stops them all at once: the heartbeat deregistration then
// fails, and the stop must go on past it to its end.
TEST_F(FileSystemActorTest, AStopWhoseHeartbeatSessionIsStoppingRunsToItsEnd) {
  ActorSystem& system = chain_->System();
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> inStop = entered->get_future();
  const ActorRef session = system.CreateActorOf(system.GetDispatcher(), FileSystemActor::kServerSessionName,
                                                [entered] { return new StoppingSession(entered); });
  auto seen = std::make_shared<Seen>();
  ActorRef actor = Start(Context(), seen);
  Probe(actor);
  std::future<void> sessionStop =
      std::async(std::launch::async, [&system, session] { system.StopActor(session, kStopWait); });
  ASSERT_EQ(inStop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(system.GetActorRef(FileSystemActor::kServerSessionName), session) << "still registered";
  actor->Tell(std::make_unique<StopMessage>(0), nullptr);
  // A stop that ended on the failed deregistration would never complete:
  // the actor would stay registered, stopping, until the process ends.
  ASSERT_TRUE(system.WaitForActorStopped(actor, std::chrono::seconds(30))) << "the file-system actor still stopping";
  sessionStop.get();
  std::lock_guard<std::mutex> guard(seen->mutex);
  EXPECT_TRUE(seen->stopRan);
  EXPECT_TRUE(seen->stopped.observers.empty());
  EXPECT_EQ(seen->stopped.stale, 0u);
}

// ---- The actor's own checks -------------------------------------------------------------------------

TEST(FileSystemActorChecksTest, AnEndOfFileAtOrPastTheLimitIsTooBigAlsoWhenItWrapsAround) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    uint64_t limit;
    bool tooBig;
  };
  const uint64_t limit = uint64_t{16384} << 31;
  for (const Case& c :
       {Case{0, limit - 1, limit, false}, Case{0, limit, limit, true}, Case{limit - 10, 9, limit, false},
        Case{limit - 10, 10, limit, true}, Case{UINT64_MAX, 2, limit, true},
        Case{UINT64_MAX - 1, 2, UINT64_MAX, true}, Case{1, UINT64_MAX, limit, true}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    if (c.tooBig) {
      EXPECT_EQ(ThrownBy<FileStore::FileTooBigException>([&] { CheckOffset(c.offset, c.length, c.limit); }).message,
                "File size limit exceeded.");
    } else {
      EXPECT_NO_THROW(CheckOffset(c.offset, c.length, c.limit));
    }
  }
}

TEST(FileSystemActorChecksTest, ALinkUrlMustUseTheHttpOrHttpsSchemeInAnyLetterCase) {
  struct Case {
    const char* url;
    bool accepted;
  };
  for (const Case& c :
       {Case{"http://example.org/a", true}, Case{"HTTPS://example.org/a", true}, Case{"hTtP://x", true},
        Case{"ftp://example.org/a", false}, Case{"http:/x", false}, Case{"", false}, Case{"https", false}}) {
    SCOPED_TRACE(c.url);
    if (c.accepted) {
      EXPECT_NO_THROW(CheckHttpUrlScheme(c.url));
    } else {
      EXPECT_EQ(ThrownBy<HttpLinkFileException>([&] { CheckHttpUrlScheme(c.url); }).message,
                "The URL must use the http:// or https:// scheme");
    }
  }
}

}  // namespace
