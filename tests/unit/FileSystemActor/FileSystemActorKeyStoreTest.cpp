// The file-system actor as the key store of the components it owns: every
// operation is carried to the client's metadata store on LMDB (synchronised
// with the hub for tests), and a range read reads the data the actor serves
// whatever snapshot the caller named. The operations are made where its
// components make them: inside a call of the actor.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

using chain_test::ChainOptions;
using chain_test::ChainPeers;
using chain_test::FileStoreChain;

constexpr uint64_t kBlock = 16384;
constexpr std::chrono::seconds kStopWait{60};
/// A snapshot the hub for tests does not hold: a read of it fails there.
constexpr uint32_t kOtherSnapshot = 7;

/// The actor, serving besides its own interfaces a call that runs work on
/// its stack, as its components' calls run.
class FacetActor final : public CallableActor<FileSystemActor, callable_test::Runner> {
 public:
  using CallableActor::CallableActor;
  void Run(std::function<void()> work) override { work(); }
};

/// A batch that no metadata store made.
class ForeignBatch final : public TupleWriteBatch {
 public:
  void Put(const ConstTuple&, const ConstTuple&) override {}
  void Delete(const ConstTuple&) override {}
  void Visit(const Visitor&) override {}
  size_t GetSize() override { return 0; }
  void RegisterCacheRange(const TupleRange&) override {}
  void DeleteCacheRange(const TupleRange&) override {}
  void DeleteRange(const TupleRange&) override {}
  void DropLocalRange(const TupleRange&) override {}
};

Tuple Key(uint32_t n) {
  return BuildTuple({TupleElement(uint8_t{4}), TupleElement(uint8_t{2}), TupleElement(uint32_t{900 + n})});
}

/// The keys from Key(first) to Key(last).
TupleRange Range(uint32_t first, uint32_t last) {
  const Tuple start = Key(first);
  const Tuple end = Key(last);
  return TupleRange(start.GetRange(), end.GetRange());
}

/// The values of the keys of the range, as "value,value".
std::string ValuesIn(IteratorBase<ConstTuple>& iterator) {
  std::string values;
  for (iterator.MoveFirst(); iterator.IsValid(); iterator.MoveNext()) {
    values += (values.empty() ? "" : ",") + std::string(iterator.GetValue().Get(0).TextAsString());
  }
  return values;
}

class FileSystemActorKeyStoreTest : public ::testing::Test {
 protected:
  FileSystemActorKeyStoreTest() { chain_test::SetUpChainProcess(kBlock); }

  void SetUp() override {
    ASSERT_TRUE(peers_.Ready()) << "The S3 server did not start: run ./dev deps";
    ChainOptions options;
    options.directory = dir_.Path() / "client";
    options.cacheSizeMiB = 64;
    chain_ = std::make_unique<FileStoreChain>(peers_, options);
    FileSystemContext context;
    context.metaStore = chain_->MetaStore();
    context.synchronizer = chain_->MetaStore();
    context.fileStore = chain_->FileStore();
    context.configManager = chain_->ConfigManager();
    context.dataCache = chain_->DataCache();
    context.objectStore = chain_->Router();
    FileSystemParams params;
    params.name = "kelsum.workspace";
    params.blockSize = static_cast<uint32_t>(kBlock);
    params.fileSizeLimit = kBlock << 31;
    params.nodeNumber = 1;
    actor_ = chain_->System().CreateActorOf(chain_->System().GetDispatcher(), "FileSystem", [this, context, params] {
      facet_ = new FacetActor(context, params, ShareAccessList{}, Config::SettingList{});
      return facet_;
    });
  }

  void TearDown() override {
    if (actor_ != nullptr) {
      chain_->System().StopActor(actor_, kStopWait);
    }
  }

  /// Runs `work` on the actor with the actor as its key store, bounded
  /// (FinishRunnerCall).
  void OnActor(const std::function<void(TupleKeyStore&)>& work, const char* file = __builtin_FILE(),
               int line = __builtin_LINE()) {
    callable_test::FinishRunnerCall(MakeExternalCall(0, actor_, &callable_test::Runner::Run,
                                                     std::function<void()>([this, work] { work(*facet_); })),
                                    chain_->System(), actor_, file, line);
  }

  TempDir dir_;
  ChainPeers peers_;
  std::unique_ptr<FileStoreChain> chain_;
  ActorRef actor_;
  FacetActor* facet_ = nullptr;  // owned by the actor system
};

TEST_F(FileSystemActorKeyStoreTest, ABatchMadeThroughTheActorIsCommittedInTheMetadataStoreAndReadBackLive) {
  OnActor([](TupleKeyStore& store) {
    std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
    batch->Put(Key(1), BuildTuple({TupleElement(std::string("one"))}));
    batch->Put(Key(2), BuildTuple({TupleElement(std::string("two"))}));
    store.Commit(batch);
    store.Flush();
  });
  // The very batch reached the metadata store.
  BlockingTupleKeyStore direct(chain_->MetaStore(), 0);
  const std::unique_ptr<IteratorBase<ConstTuple>> stored =
      direct.GetIterator(KeyRangeQuery(Range(1, 2), kNoSnapshotId));
  EXPECT_EQ(ValuesIn(*stored), "one,two");

  // Through the live actor a read naming another snapshot, or the live data,
  // reads the live data; the caller's limits hold.
  struct Case {
    uint32_t snapshot;
    KeyRangeLimits limits;
    std::string values;
  };
  for (const Case& c : {Case{kOtherSnapshot, kNoKeyRangeLimits, "one,two"},
                        Case{kNoSnapshotId, {1, UINT64_MAX}, "one"}, Case{kOtherSnapshot, {1, UINT64_MAX}, "one"}}) {
    SCOPED_TRACE(c.snapshot);
    std::string read;
    OnActor([&](TupleKeyStore& store) {
      KeyRangeQuery query(Range(1, 2), c.snapshot, c.limits);
      std::unique_ptr<IteratorBase<ConstTuple>> found = store.GetIterator(query);
      read = ValuesIn(*found);
    });
    EXPECT_EQ(read, c.values);
  }
}

TEST_F(FileSystemActorKeyStoreTest, AFailureOfTheMetadataStoreReachesTheCallerWithItsTypeAndText) {
  std::string message;
  OnActor([&](TupleKeyStore& store) {
    message = ThrownBy<InvalidArgumentException>([&] { store.Commit(std::make_shared<ForeignBatch>()); }).message;
  });
  EXPECT_EQ(message, "The write batch does not belong to the metadata store.");
  // The actor goes on.
  OnActor([](TupleKeyStore& store) { store.Flush(); });
}

TEST_F(FileSystemActorKeyStoreTest, OutsideTheActorsCallsTheFacetRefusesBeforeSendingAnything) {
  // Wait for the start: the facet is the actor's from then on.
  OnActor([](TupleKeyStore&) {});
  EXPECT_EQ(ThrownBy<InternalErrorException>([&] {
              static_cast<void>(facet_->GetIterator(KeyRangeQuery(Range(1, 1), kNoSnapshotId)));
            }).message,
            "Async/Await call outside the context of a resumable actor.");
}

}  // namespace
