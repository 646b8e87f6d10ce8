// The file-store actor through its messages, over the block chain below it:
// its own prefetcher and memory-cache stages, then the log store on an
// in-memory object store and the client metadata store. A gate stage in
// front of the log store can hold data writes, so that a test can see what
// the other calls of the actor do while a write is under way.
#include "FileStore/FileStoreActor.h"

#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/Common/MetadataOperationUtils.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "TargetSettingsManager.h"
#include "ThrownBy.h"
#include "unit/FileStore/FileStoreTestSupport.h"
#include "unit/Metadata/TraceEvents.h"

namespace {

using FileStore::FileNodeManagerBase;
using FileStore::FileStoreBase;
using FileStore::RequestOption;
using FileStore::RequestOptions;
using FileStoreTest::FileStoreFixture;

constexpr uint64_t kBlock = 4096;
const FileId kFile(61, FileStoreTest::kNode);
const SecureString kKey("key");

std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) {
    byte = static_cast<char>(random() % 251 + 1);
  }
  return bytes;
}

/// Like WaitUntilParked, but also returns once one of `calls` has ended: a
/// call that fails before it parks then fails the test instead of hanging it.
template <typename... T>
void WaitUntilParkedOrDone(const ActorRef& gate, int count, std::future<T>&... calls) {
  while (CallExternal(0, gate, &callable_test::Gate::Parked) < count) {
    if (((calls.wait_for(std::chrono::seconds(0)) == std::future_status::ready) || ...)) {
      return;
    }
  }
}

class StageGate {
 public:
  virtual ~StageGate() = default;
  /// While on, every put that carries data first passes the gate actor.
  virtual void HoldDataWrites(bool hold) = 0;
  /// While on, every read fails with IoException "read refused".
  virtual void RefuseReads(bool refuse) = 0;
  /// The puts that have reached the stage, held ones included.
  virtual int PutsSeen() = 0;
};

/// Hands every call to the stage below; held data writes wait at the gate.
class GatedStage : public CallableActor<BlockStore::BlockStoreBase, StageGate> {
 public:
  GatedStage(ActorRef below, ActorRef gate) : below_(std::move(below)), gate_(std::move(gate)) {}

  void Put(BlockStore::PutRequest* request) override {
    ++putsSeen_;
    if (hold_ && !BlockStore::IsMetadataOperation(request)) {
      AwaitCall(*this, 0, gate_, &callable_test::Gate::Pass);
    }
    AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::Put, request);
  }
  std::vector<BlockStore::Block> Get(BlockStore::GetRequest* request) override {
    if (refuseReads_) {
      ORVIK_THROW(IoException("read refused"));
    }
    return AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::Get, request);
  }
  void Truncate(BlockStore::TruncateRequest* request) override {
    AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::Truncate, request);
  }
  void Delete(const FileId& id) override { AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::Delete, id); }
  void FlushAll() override { AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::FlushAll); }
  void Flush(const VecINodeIds& ids) override {
    AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::Flush, ids);
  }
  void HoldDataWrites(bool hold) override { hold_ = hold; }
  void RefuseReads(bool refuse) override { refuseReads_ = refuse; }
  int PutsSeen() override { return putsSeen_; }

 private:
  ActorRef below_;
  ActorRef gate_;
  bool hold_ = false;
  bool refuseReads_ = false;
  int putsSeen_ = 0;
};

class FileStoreActorTest : public FileStoreFixture {
 protected:
  // The log store writes layouts into a metadata store of its own, as in its
  // own tests.
  FileStoreActorTest() : FileStoreFixture(false) {
    objects_ = system_.CreateActorOf(system_.GetDispatcher(), "Objects", [] { return new MemObjectStore("b"); });
    config_ = system_.CreateActorOf(system_.GetDispatcher(), "Config",
                                    [settings = settings_] { return new TargetSettingsManager(settings); });
    BlockStore::LogStoreParameters parameters;
    parameters.bucketName = "b";
    parameters.nodeId = FileStoreTest::kNode;
    parameters.kelsumVersion = KelsumVersion::V11;
    log_ = system_.CreateActorOf(system_.GetDispatcher(), "LogStore", [this, parameters] {
      return new BlockStore::LogStore(objects_, metaStore_, config_, parameters);
    });
    // Calls that arrive during the log store's start wait for it; a round
    // trip waits the start out before anything else begins.
    CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
    gate_ = Make<callable_test::GateActor>("Gate");
    stage_ = system_.CreateActorOf(system_.GetDispatcher(), "Gated", [this] { return new GatedStage(log_, gate_); });
    FileStore::FileStoreActor::Params params;
    params.downstream = stage_;
    params.metaStore = metaStore_;
    params.nodeIndex = FileStoreTest::kNode;
    fileStore_ = system_.CreateActorOf(system_.GetDispatcher(), "FileStore",
                                       [params] { return new FileStore::FileStoreActor(params); });
    CallExternal(0, fileStore_, &FileNodeManagerBase::Create, kFile);
  }
  ~FileStoreActorTest() override {
    // The stages stop from the top, as the client stops them.
    system_.StopActor(fileStore_, std::chrono::seconds(30));
    system_.StopActor(log_, std::chrono::seconds(30));
  }

  FileStoreBase::PutOutcome Put(const std::string& data, uint64_t offset, RequestOptions options = {},
                                const FileId& id = kFile) {
    return CallExternal(0, fileStore_, &FileStoreBase::Put, id, MemRange(data.data(), data.size()), offset, kKey,
                        options);
  }
  std::future<FileStoreBase::PutOutcome> StartPut(const std::string& data, uint64_t offset) {
    return MakeExternalCall(0, fileStore_, &FileStoreBase::Put, kFile, MemRange(data.data(), data.size()), offset,
                            kKey, RequestOptions());
  }
  std::string Get(uint64_t offset, uint64_t length, const FileId& id = kFile) {
    MutableBuffer storage(length);
    BasicMutableBuffer buffer(storage.Data(), length);
    const MemRange read =
        CallExternal(0, fileStore_, &FileStoreBase::Get, id, &buffer, offset, kKey, RequestOptions());
    return std::string(read.Data(), read.Size());
  }
  void SetEndOfFile(uint64_t size, const FileId& id = kFile) {
    CallExternal(0, fileStore_, &FileStoreBase::SetEndOfFile, id, size, kKey);
  }
  FileMetadata Metadata(const FileId& id = kFile) {
    FileMetadata metadata;
    EXPECT_TRUE(CallExternal(0, fileStore_, &FileNodeManagerBase::GetFileMetadata, id, &metadata));
    return metadata;
  }
  /// Drops the file's blocks from the memory cache: the next read comes
  /// from the log store.
  void DropCached() { CallExternal(0, fileStore_, &FileNodeManagerBase::InvalidateCache, VecINodeIds{kFile}); }
  void HoldDataWrites(bool hold) { CallExternal(0, stage_, &StageGate::HoldDataWrites, hold); }

  std::shared_ptr<TargetSettings> settings_ = std::make_shared<TargetSettings>();
  ActorRef objects_;
  ActorRef config_;
  ActorRef log_;
  ActorRef gate_;
  ActorRef stage_;
  ActorRef fileStore_;
};

TEST_F(FileStoreActorTest, RandomWritesEndsAndReadsMatchAModelThroughTheLogStore) {
  std::mt19937 random(35102);
  std::string model;
  for (int step = 0; step < 120; ++step) {
    const uint32_t kind = random() % 10;
    if (kind < 5) {
      const uint64_t offset = random() % (6 * kBlock);
      const std::string data = Pattern(1 + random() % (2 * kBlock), static_cast<uint32_t>(step));
      ASSERT_EQ(Put(data, offset), FileStoreBase::NoPin);
      if (model.size() < offset + data.size()) {
        model.resize(offset + data.size(), '\0');
      }
      model.replace(offset, data.size(), data);
    } else if (kind < 7) {
      const uint64_t size = random() % (7 * kBlock);
      SetEndOfFile(size);
      model.resize(size, '\0');
    } else {
      if (kind == 9) {
        DropCached();
      }
      const uint64_t offset = random() % (model.size() + kBlock);
      const uint64_t length = random() % (3 * kBlock);
      const std::string expected = offset < model.size() ? model.substr(offset, length) : std::string();
      ASSERT_EQ(Get(offset, length), expected) << "step " << step << ": " << length << " at " << offset;
    }
    ASSERT_EQ(Metadata().size, model.size()) << "step " << step;
  }
  DropCached();
  EXPECT_EQ(Get(0, model.size()), model);
}

TEST_F(FileStoreActorTest, WhatTheMemoryCacheHoldsIsReadWithoutAskingTheStagesBelow) {
  const std::string data = Pattern(3 * kBlock, 6);
  // The memory cache keeps the last block of each write.
  for (uint64_t block = 0; block < 3; ++block) {
    Put(data.substr(block * kBlock, kBlock), block * kBlock);
  }
  CallExternal(0, stage_, &StageGate::RefuseReads, true);
  EXPECT_EQ(Get(10, 2 * kBlock), data.substr(10, 2 * kBlock));
  // A partial write reads its boundary block there too.
  Put("abc", kBlock + 1);
  EXPECT_EQ(Get(kBlock, 5), data.substr(kBlock, 1) + "abc" + data.substr(kBlock + 4, 1));
  DropCached();
  EXPECT_EQ(ThrownBy<IoException>([&] { Get(0, 10); }).message, "read refused");
  CallExternal(0, stage_, &StageGate::RefuseReads, false);
  std::string expected = data;
  expected.replace(kBlock + 1, 3, "abc");
  EXPECT_EQ(Get(0, 3 * kBlock), expected);
}

TEST_F(FileStoreActorTest, AnEmptyPutMovesOnlyTheEndAndPinningIsReportedFromBelow) {
  Put("0123456789", 0);
  const FileMetadata before = Metadata();
  EXPECT_EQ(Put("", 4), FileStoreBase::NoPin);  // inside the file: only stamped
  const FileMetadata stamped = Metadata();
  EXPECT_EQ(stamped.size, 10u);
  EXPECT_GT(stamped.updateTime, before.updateTime);
  Put("", kBlock + 5);
  EXPECT_EQ(Metadata().size, kBlock + 5);
  DropCached();
  EXPECT_EQ(Get(0, 2 * kBlock), "0123456789" + std::string(kBlock + 5 - 10, '\0'));
  // The log store pins nothing.
  EXPECT_EQ(Put("x", 3, RequestOption::Pin), FileStoreBase::NotPinned);
  EXPECT_EQ(Put("", 3, RequestOption::Pin), FileStoreBase::NotPinned);
  CallExternal(0, fileStore_, &FileStoreBase::SetUpdateTime, kFile, uint64_t{77}, kKey);
  EXPECT_EQ(Metadata().updateTime, 77u);
}

TEST_F(FileStoreActorTest, AFileWithoutMetadataFailsBeforeOrAfterItsMetadataBlockGoesBelow) {
  const FileId unknown(99, FileStoreTest::kNode);
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { Get(0, 10, unknown); }).message, "Invalid key.");
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { Put("abc", 0, {}, unknown); }).message, "Invalid key.");
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] {
              CallExternal(0, fileStore_, &FileStoreBase::SetUpdateTime, unknown, uint64_t{5}, kKey);
            }).message,
            "Invalid key.");
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { Put("", 10, {}, unknown); }).message, "Invalid key.");
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { SetEndOfFile(10, unknown); }).message, "Invalid key.");
  // Deleting it is no error; deleting a known file removes its metadata.
  CallExternal(0, fileStore_, &FileStoreBase::Delete, unknown);
  Put("data", 0);
  CallExternal(0, fileStore_, &FileNodeManagerBase::Delete, kFile);
  FileMetadata metadata;
  EXPECT_FALSE(CallExternal(0, fileStore_, &FileNodeManagerBase::GetFileMetadata, kFile, &metadata));
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { Get(0, 4); }).message, "Invalid key.");
}

TEST_F(FileStoreActorTest, WritesOfOneBlockTakeTurnsWhileATimeUpdateDoesNotWait) {
  Put(Pattern(kBlock, 1), 0);
  HoldDataWrites(true);
  const std::string first = Pattern(100, 2);
  const std::string second = Pattern(100, 3);
  std::future<FileStoreBase::PutOutcome> a = StartPut(first, 10);
  WaitUntilParkedOrDone(gate_, 1, a);
  std::future<FileStoreBase::PutOutcome> b = StartPut(second, 50);
  const int putsBefore = CallExternal(0, stage_, &StageGate::PutsSeen);
  std::future<void> stamp =
      MakeExternalCall(0, fileStore_, &FileStoreBase::SetUpdateTime, kFile, uint64_t{1234}, kKey);
  // A round trip behind both: each has run up to its first wait.
  (void)Metadata();
  // The time update has sent its metadata block below while the first
  // write is held; the second write waits for the first one's lock, not at
  // the gate.
  EXPECT_EQ(CallExternal(0, stage_, &StageGate::PutsSeen), putsBefore + 1);
  EXPECT_EQ(CallExternal(0, gate_, &callable_test::Gate::Parked), 1);
  CallExternal(0, gate_, &callable_test::Gate::Open, 1);
  a.get();
  WaitUntilParkedOrDone(gate_, 1, b);
  CallExternal(0, gate_, &callable_test::Gate::Open, 1);
  b.get();
  stamp.get();
  HoldDataWrites(false);
  std::string expected = Pattern(kBlock, 1);
  expected.replace(10, 100, first);
  expected.replace(50, 100, second);
  DropCached();
  EXPECT_EQ(Get(0, kBlock), expected);
}

TEST_F(FileStoreActorTest, AnEndSetWhileAnExtendingWriteIsUnderWayCutsTheFileAfterTheWrite) {
  const std::string old = Pattern(100, 4);
  Put(old, 0);
  HoldDataWrites(true);
  const std::string grown = Pattern(2 * kBlock, 5);
  std::future<FileStoreBase::PutOutcome> write = StartPut(grown, 0);
  WaitUntilParkedOrDone(gate_, 1, write);
  // The write has not changed the size yet; the end set after it began
  // must still cut the file at 150 once the write is done.
  std::future<void> end = MakeExternalCall(0, fileStore_, &FileStoreBase::SetEndOfFile, kFile, uint64_t{150}, kKey);
  // Queued behind the end set: it has run up to its first wait.
  EXPECT_EQ(Metadata().size, 100u);
  CallExternal(0, gate_, &callable_test::Gate::Open, 100);
  write.get();
  end.get();
  HoldDataWrites(false);
  EXPECT_EQ(Metadata().size, 150u);
  DropCached();
  const std::string read = Get(0, 3 * kBlock);
  EXPECT_EQ(read.size(), 150u);
  EXPECT_TRUE(read == grown.substr(0, 150));
}

TEST_F(FileStoreActorTest, EveryTracedCallRecordsOneEntryAndOneExitAlsoWhenItFails) {
  EventTracer& tracer = EventTracerManager::Instance().GetTracer("filestore");
  tracer.Enable();
  tracer.Start();
  (void)MetadataTest::TraceEvents(tracer);  // start from an empty tracer
  Put("abc", 0);
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { Get(0, 3, FileId(99, 1)); }).message, "Invalid key.");
  SetEndOfFile(2);
  tracer.Disable();
  std::vector<std::string> names;
  std::vector<uint64_t> ids;
  for (const std::string& event : MetadataTest::TraceEvents(tracer)) {
    // The file node manager records its own events in the same tracer.
    if (event.find("\"FileStoreActor::") == std::string::npos) {
      continue;
    }
    ids.push_back(std::stoull(event.substr(0, event.find(','))));
    const size_t quote = event.find('"');
    names.push_back(event.substr(quote + 1, event.find('"', quote + 1) - quote - 1));
  }
  ASSERT_EQ(names,
            (std::vector<std::string>{"FileStoreActor::Put", "FileStoreActor::Put exited", "FileStoreActor::Get",
                                      "FileStoreActor::Get exited", "FileStoreActor::SetEndOfFile",
                                      "FileStoreActor::SetEndOfFile exited"}));
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0] + 1);
  EXPECT_EQ(ids[3], ids[2]);
  EXPECT_EQ(ids[4], ids[2] + 1);
  EXPECT_EQ(ids[5], ids[4]);
}

}  // namespace
