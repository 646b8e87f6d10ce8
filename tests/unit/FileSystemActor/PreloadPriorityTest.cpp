// Preload traffic yields to user requests where the two meet: in the mailbox
// of the data cache "DataCache" of one client's whole real chain (the client
// metadata store on LMDB synchronised with the hub for tests, the file-system
// actor, the file store, the data cache and the S3 server of the tests), with
// the client's preload manager "Preloader". The data cache's point
// "Cache.CacheAdapter.Get" notes the priority of each block read as the
// actor takes it up and holds the actor at the first read of a pin, so that
// the pin's further fetches queue behind it. A user's read sent to the
// file-system actor as the facade sends it then travels through the file
// store, the compressor and the crypto store, whose point
// "Cache.CryptoStore.GetQueued" shows it waiting in the data cache's mailbox
// behind the pin's fetches; it is served first once the hold ends. Every call the manager and its preloaders send to
// the file-system actor, the data cache and the metadata store goes out at the priority of its row in the table of
// the manager's calls: -5 for everything but the questions of a simulation about the virtual root, which carry the
// manager's own priority.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActorHostBase.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Common/BlockRequests.h"
#include "DevSupport/DebugPointManager.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Preloader/PreloadFileSystem.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "FileSystemActorChain.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "RandomBytes.h"
#include "ScopedDebugPoints.h"
#include "TempDir.h"
#include "TestDeadline.h"
#include "unit/Preloader/PreloaderTestSupport.h"

namespace {

using fs_test::FsClient;
using fs_test::kBlockSize;
using preload_test::CallTap;
using preload_test::MessageOf;
using Path = boost::filesystem::path;

constexpr std::chrono::seconds kStopWait{60};
/// A bound on waiting for an event that comes at once, so that a fault ends
/// the test with a failure instead of a hang.
constexpr std::chrono::seconds kEventBound{120};
constexpr NodeId kNode = 23;
constexpr uint64_t kBlocksPerFile = 16;
/// Twice the bound of outstanding I/Os in blocks: the pin has more to fetch
/// than it may have in flight.
constexpr uint64_t kPinFiles = 2 * PreloadManager::kMaxOutstandingIos / kBlocksPerFile;
constexpr const char* kGetPoint = "Cache.CacheAdapter.Get";
/// Passed by the crypto store, the last stage before the data cache, once a
/// read is queued at the data cache.
constexpr const char* kQueuedPoint = "Cache.CryptoStore.GetQueued";
/// The priority of the facade's calls to the file-system actor.
constexpr MessagePriority kFacadePriority = 0;
/// The priority at which the file store's reads reach the data cache (and
/// the stages between).
constexpr MessagePriority kFileStoreReads = 5;
/// The manager's trace line of each block fetch it sends.
constexpr const char* kFetchLine = "Fetching from object ";

/// The action of the data cache's read point: the priority of each read in
/// the order the actor takes them up, and a hold of the actor's thread at
/// the next read once asked for. One instance per test, kept by the
/// process-wide registry.
class ServiceOrder final : public DebugAction {
 public:
  explicit ServiceOrder(std::string name) : DebugAction(std::move(name)) {}

  /// Quiet: the base logs every firing at fatal level.
  void Fire(const DebugPoint& /*point*/) override { DoFire(); }

  std::vector<int> Served() {
    std::lock_guard<std::mutex> guard(mutex_);
    return served_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    served_.clear();
  }
  void HoldNext() {
    std::lock_guard<std::mutex> guard(mutex_);
    holdNext_ = true;
  }
  /// Whether a read is held now; waits for it within the bound.
  bool AwaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kEventBound, [this] { return held_; });
  }
  /// Whether `count` reads were taken up since the last Clear; waits for
  /// them within the bound.
  bool AwaitServed(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kEventBound, [this, count] { return served_.size() >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex_);
    holdNext_ = false;
    held_ = false;
    changed_.notify_all();
  }

 protected:
  void DoFire() override {
    const ResumableActor* actor = ResumableActorHostBase::currentActor;
    const int priority = actor != nullptr ? actor->GetCurrentPriority() : kOutsideActor;
    std::unique_lock<std::mutex> lock(mutex_);
    served_.push_back(priority);
    if (holdNext_) {
      holdNext_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
    changed_.notify_all();
  }

 private:
  static constexpr int kOutsideActor = 1000;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> served_;
  bool holdNext_ = false;
  bool held_ = false;
};

class PreloadPriorityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  void TearDown() override {
    // A failed assertion must not leave the data cache's thread held.
    order_->Release();
    if (client_ != nullptr) {
      client_->Chain().System().StopActor(std::exchange(manager_, nullptr), kStopWait);
      client_.reset();
    }
  }

  /// The client with its preload manager, built as the kelsum client does
  /// after start, over the references `wrap` makes of the file-system
  /// actor, the data cache and the metadata store.
  FsClient& StartClient(const std::function<ActorRef(ActorRef)>& wrap = [](ActorRef ref) { return ref; }) {
    client_ = std::make_unique<FsClient>(fs_.Peers(), dir_.Path() / "client", kNode,
                                         ShareAccessList{fs_.RootShare()}, fs_test::FsClientOptions{});
    chain_test::FileStoreChain& chain = client_->Chain();
    sends_ = std::make_unique<preload_test::HeldDelayedSends>();
    PreloadManagerOptions options;
    options.clock = std::make_unique<preload_test::TestClock>(now_);
    options.delayedSends = sends_.get();
    manager_ =
        chain.System().CreateActorOf(chain.System().GetDispatcher(), "Preloader",
                                     MakePreloadManagerBuilder(wrap(client_->Actor()), wrap(chain.DataCache()),
                                                               wrap(chain.MetaStore()), std::move(options)));
    CallExternal(0, client_->Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(manager_));
    CallExternal(0, client_->Actor(), &FileSystemControl::InitPreHydrationManager, ActorRefWeak(manager_));
    return *client_;
  }

  /// Writes `count` files of kBlocksPerFile blocks below `dir`, stores them
  /// in the bucket and empties the caches, so that a pin fetches every block.
  std::vector<FileId> WriteTree(const Path& dir, uint64_t count) {
    client_->CreateDir(dir);
    std::vector<FileId> files;
    for (uint64_t i = 0; i < count; ++i) {
      files.push_back(client_
                          ->WriteFile(dir / ("f" + std::to_string(i)),
                                      RandomBytes(kBlocksPerFile * kBlockSize, static_cast<uint32_t>(i)))
                          .fileId);
    }
    return files;
  }
  void StoreAndDropCaches(const std::vector<FileId>& files) {
    client_->FlushAll();
    client_->Chain().FlushToStorage();
    client_->Chain().DropCaches(files);
  }

  PreloadManagerPerformance Performance() { return CallExternal(0, manager_, &PreloadManagerBase::GetPerformance); }
  std::vector<PreloaderInfo> Preloaders() {
    return CallExternal(0, manager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard);
  }
  /// Asks until `reached` holds, probing the file-system actor between the
  /// questions; bounded by the number of asks, not by time.
  bool AwaitReached(const std::function<bool()>& reached) {
    return test_support::PollFor(reached, [this] { client_->Probe(); });
  }
  bool AwaitEnded(size_t count) {
    return AwaitReached([this, count] {
      const std::vector<PreloaderInfo> infos = Preloaders();
      return static_cast<size_t>(std::count_if(infos.begin(), infos.end(), [](const PreloaderInfo& info) {
               return info.state == PreloaderState::Completed || info.state == PreloaderState::Aborted;
             })) >= count;
    });
  }

  /// The passes of `point` noted from now on by a fresh action.
  std::shared_ptr<ServiceOrder> ArmNotes(const char* point) {
    static std::atomic<int> instances{0};
    auto notes = std::make_shared<ServiceOrder>("NoteServiceOrder" + std::to_string(instances++));
    DebugPointManager::Instance().RegisterAction(notes);
    points_.Arm(point, notes->GetName(), 0);
    return notes;
  }
  /// The data cache's reads noted from now on.
  ServiceOrder& ArmServiceOrder() {
    order_ = ArmNotes(kGetPoint);
    return *order_;
  }

  /// How the user's read of the one block of "/user" is sent.
  enum class UserRead {
    /// To the file-system actor at the facade's priority: through the file
    /// store to the data cache, as a user's read goes.
    ThroughTheChain,
    /// To the data cache itself at -6, the band of preload traffic.
    InThePreloadBand,
  };

  /// Where the user's read, sent as `how` says, is served among the data
  /// cache's reads after the hold at the first block fetch of a pin whose
  /// further fetches are queued behind it: its index among the reads taken
  /// up (0 is the held fetch), with every other read checked to be a
  /// preload fetch.
  size_t ServedAmongQueuedFetches(UserRead how) {
    FsClient& client = StartClient();
    ServiceOrder& order = ArmServiceOrder();
    const std::string userBytes = RandomBytes(kBlockSize, 99);
    const FileId user = client.WriteFile("/user", userBytes).fileId;
    std::vector<FileId> files = WriteTree("/big", kPinFiles);
    files.push_back(user);
    StoreAndDropCaches(files);
    const FileHandle userHandle = client.Open("/user", DesiredAccess::kRead);

    order.HoldNext();
    LogCapture log("Preloader");
    CallExternal(0, client.Actor(), &FileSystem::Pin, Path("/big"));
    EXPECT_TRUE(order.AwaitHeld()) << "the pin fetches no block";
    // No fetch can end while the cache is held, so the pin's bound fills
    // with fetches (its metadata-range calls end and make room for more).
    // The manager logs each fetch in the turn that sends it: once it has
    // answered a question after the last line, every fetch but the held one
    // waits in the data cache's mailbox.
    EXPECT_TRUE(AwaitReached([&log] {
      return log.Count(kFetchLine) >= static_cast<int>(PreloadManager::kMaxOutstandingIos);
    })) << "the pin never had its bound of fetches in flight";
    EXPECT_EQ(Performance().outstandingFetches, PreloadManager::kMaxOutstandingIos);
    EXPECT_EQ(log.Count(kFetchLine), static_cast<int>(PreloadManager::kMaxOutstandingIos));
    constexpr size_t kQueued = PreloadManager::kMaxOutstandingIos - 1;

    // The user's read, queued behind them.
    MessagePriority userPriority = -6;
    std::string bytes(kBlockSize, '\0');
    BasicMutableBuffer buffer(bytes.data(), bytes.size());
    std::future<size_t> read;
    auto request = std::make_shared<BlockStore::GetRequest>();
    if (how == UserRead::ThroughTheChain) {
      userPriority = kFileStoreReads;
      const std::shared_ptr<ServiceOrder> queued = ArmNotes(kQueuedPoint);
      read = MakeExternalCall(kFacadePriority, client.Actor(), &FileSystem::Read, FsClient::ContextOf(userHandle),
                              &buffer, uint64_t{0});
      EXPECT_TRUE(queued->AwaitServed(1)) << "the user's read never reached the data cache";
      EXPECT_EQ(queued->Served(), std::vector<int>{kFileStoreReads})
          << "a user's read of one block reaches the data cache once, at " << kFileStoreReads;
    } else {
      request->id = BlockStore::ExtendedObjectId(user, BlockStore::ExtendedObjectId::kNoSnapshot);
      request->interval.first = 0;
      request->interval.end = 1;
      read = std::async(
          std::launch::deferred,
          [blocks = MakeExternalCall(userPriority, client.Chain().DataCache(), &BlockStore::BlockStoreBase::Get,
                                     request.get())]() mutable { return blocks.get().size() * kBlockSize; });
    }
    order.Release();
    EXPECT_EQ(read.get(), kBlockSize);
    if (how == UserRead::ThroughTheChain) {
      EXPECT_EQ(bytes, userBytes);
    }
    client.Close(userHandle);
    EXPECT_TRUE(order.AwaitServed(kQueued + 2)) << "the queued fetches were never served";

    const std::vector<int> served = order.Served();
    std::string seen;
    for (const int priority : served) {
      seen += std::to_string(priority) + " ";
    }
    SCOPED_TRACE("priorities in the order served: " + seen);
    // The held read is the pin's first fetch; every other read but the
    // user's is a further fetch of the pin, at -5.
    EXPECT_EQ(served.at(0), -5) << "the held read is not a preload fetch at -5";
    size_t at = served.size();
    size_t others = 0;
    for (size_t i = 1; i < served.size(); ++i) {
      if (served[i] == userPriority && at == served.size()) {
        at = i;
      } else if (served[i] != -5) {
        ++others;
      }
    }
    EXPECT_EQ(others, 0u) << "reads neither the user's nor preload fetches at -5";
    EXPECT_TRUE(AwaitEnded(1)) << "the pin never ended";
    EXPECT_EQ(Preloaders().at(0).state, PreloaderState::Completed);
    return at;
  }

  fs_test::FileSystemActorChain fs_;
  TempDir dir_;
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<preload_test::HeldDelayedSends> sends_;
  std::unique_ptr<FsClient> client_;
  ActorRef manager_;
  ScopedDebugPoints points_;
  std::shared_ptr<ServiceOrder> order_ = std::make_shared<ServiceOrder>("Unarmed");
};

TEST_F(PreloadPriorityTest, AUserReadIsServedBeforeThePinFetchesQueuedAheadOfIt) {
  // The mailbox lets a lower band take one turn after two of a higher one,
  // so at most one queued fetch goes first.
  const size_t at = ServedAmongQueuedFetches(UserRead::ThroughTheChain);
  EXPECT_GE(at, 1u);
  EXPECT_LE(at, 2u) << "the user's read waited behind the preload's fetches";
}

TEST_F(PreloadPriorityTest, AReadSentInThePreloadBandWaitsBehindEveryQueuedFetch) {
  // What the order is when a read travels in the band of preload traffic
  // (-6 shares it with -5 and tells the read apart): behind every fetch
  // queued before it, the measure of the first test telling the two apart.
  // The chain gives a user's read no such priority, so this one is sent to
  // the data cache itself.
  EXPECT_EQ(ServedAmongQueuedFetches(UserRead::InThePreloadBand), PreloadManager::kMaxOutstandingIos);
}

TEST_F(PreloadPriorityTest, EveryCallOfThePreloadManagerAndItsPreloadersGoesAtThePriorityOfItsRow) {
  std::vector<std::shared_ptr<CallTap>> taps;
  FsClient& client = StartClient([&taps](ActorRef ref) {
    taps.push_back(std::make_shared<CallTap>(std::move(ref)));
    return ActorRef(taps.back());
  });
  const std::vector<FileId> files = WriteTree("/tree", 2);
  client.CreateDir("/tree/sub");
  client.WriteFile("/tree/sub/g", RandomBytes(3 * kBlockSize, 7));
  StoreAndDropCaches(files);

  CallExternal(0, client.Actor(), &FileSystem::Pin, Path("/tree"));
  ASSERT_TRUE(AwaitEnded(1));
  CallExternal(0, client.Actor(), &FileSystem::Unpin, Path("/tree"));
  ASSERT_TRUE(AwaitEnded(2));
  // A simulation of the kelsum root, started at a priority of its own: its
  // question about the virtual root carries it.
  constexpr MessagePriority kOwn = 3;
  CallExternal(kOwn, manager_, &PreloadManagerBase::StartPreload, FileId::Root(), PreloadType::Sim);
  ASSERT_TRUE(AwaitEnded(3));

  const std::vector<preload_test::PriorityRow> rows = {
      {"GetEntryByIdOptionallyDecrypted", MessageOf<&PreloadFileSystem::GetEntryByIdOptionallyDecrypted>(), -5},
      {"GetEntryPath", MessageOf<&PreloadFileSystem::GetEntryPath>(), -5},
      {"GetShareKey", MessageOf<&PreloadFileSystem::GetShareKey>(), -5},
      {"IsInSubtree", MessageOf<&PreloadFileSystem::IsInSubtree>(), -5},
      {"GetPinnedRootIds", MessageOf<&PreloadFileSystem::GetPinnedRootIds>(), -5},
      {"IsVirtualTreeActive", MessageOf<&PreloadFileSystem::IsVirtualTreeActive>(), kOwn},
      {"ReadDir", MessageOf<&PreloadFileSystem::ReadDir>(), kOwn},
      {"ReadDirForPinning", MessageOf<&FileSystemInternal::ReadDirForPinning>(), -5},
      {"GetEncryptedEntry", MessageOf<&FileSystemInternal::GetEncryptedEntry>(), -5},
      {"BlockStoreBase::Get", MessageOf<&BlockStore::BlockStoreBase::Get>(), -5},
      {"CacheControl::Unpin", MessageOf<&BlockStore::CacheControl::Unpin>(), -5},
      {"PinRanges", MessageOf<&MetaStoreCacheControl::PinRanges>(), -5},
      {"UnpinRanges", MessageOf<&MetaStoreCacheControl::UnpinRanges>(), -5},
  };
  std::map<std::string, size_t> counts = preload_test::CountCallsByRow(taps, rows);
  // Each row the pin, the unpin and the simulation need was sent at least
  // once (IsInSubtree and ReadDir only with overlapping preloads or a
  // virtual root).
  for (const char* needed : {"GetEntryByIdOptionallyDecrypted", "GetEntryPath", "GetShareKey", "GetPinnedRootIds",
                             "IsVirtualTreeActive", "ReadDirForPinning", "GetEncryptedEntry", "BlockStoreBase::Get",
                             "CacheControl::Unpin", "PinRanges", "UnpinRanges"}) {
    EXPECT_GT(counts[needed], 0u) << needed;
  }
  EXPECT_EQ(counts["BlockStoreBase::Get"], (2 * kBlocksPerFile + 3)) << "each block of the tree fetched once";
}

}  // namespace
