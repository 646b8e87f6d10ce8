// What a Get reads through the log store's stage below: every object read,
// the layout's descriptor reads as much as the blocks, counts as one request
// of the I/O statistics by how the stages below served it; gets that miss
// one descriptor object together read it once; and a file behind a
// single-object pointer is read from the URL that the kelsum's common
// configuration key seals, which the log store loads at its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorEvent.h"
#include "Common/Exceptions.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "Crypto/AESCipher.h"
#include "LogStoreTestSupport.h"
#include "ThrownBy.h"

namespace {

using logstore_test::ForwardingObjectStore;
using logstore_test::LogStoreFixture;

const FileId kFile(1200, 8);

/// How the stage in front of the store says it served each read.
struct ServedAs {
  bool byCache = false;
  bool hit = false;
};

/// Stands for the stages between the log store and the store: forwards
/// object-store calls to the store and reports each read as `served` says;
/// serves URLs from a map, as an HTTP store would.
class FrontStore final : public ForwardingObjectStore<HttpObjectStore> {
 public:
  FrontStore(ActorRef inner, std::shared_ptr<const ServedAs> served,
             std::map<std::string, std::pair<std::string, std::string>> urls)
      : ForwardingObjectStore(std::move(inner)), served_(std::move(served)), urls_(std::move(urls)) {}

  MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer, uint64_t offset,
                     GetObjectOptions options) override {
    const MemRange read = ForwardingObjectStore::GetObject(bucket, key, buffer, offset, options);
    Report(options);
    return read;
  }
  MemRange GetObject(const std::string& url, const std::optional<std::string>& checksum, BasicMutableBuffer* buffer,
                     uint64_t offset, GetObjectOptions options) override {
    const auto found = urls_.find(url);
    if (found == urls_.end()) {
      ORVIK_THROW(ObjectNotFoundException(), "url=", url);
    }
    if (checksum != found->second.second) {
      ORVIK_THROW(HttpStoreInvalidChecksumException("Expected checksum " + checksum.value_or("") +
                                                    " , actual checksum: " + found->second.second));
    }
    const std::string& bytes = found->second.first;
    const uint64_t length = offset >= bytes.size() ? 0 : std::min<uint64_t>(buffer->Size(), bytes.size() - offset);
    buffer->Copy(MemRange(bytes.data() + offset, length), 0, length);
    Report(options);
    return MemRange(buffer->Data(), length);
  }
  HeadObjectResult HeadObject(const std::string&) override { return {}; }
  HttpFileSizeResult FetchHttpFileSize(const std::string&) override { return {}; }

 private:
  void Report(const GetObjectOptions& options) const {
    if (options.servedByCache != nullptr) {
      *options.servedByCache = served_->byCache;
    }
    if (options.cacheHit != nullptr) {
      *options.cacheHit = served_->hit;
    }
  }

  std::shared_ptr<const ServedAs> served_;
  std::map<std::string, std::pair<std::string, std::string>> urls_;
};

/// Holds every object read until the test opens it, for good.
class ReadGate {
 public:
  virtual ~ReadGate() = default;
  /// Reads that arrived while it was closed.
  virtual int Held() = 0;
  /// With `failHeld`, the reads it held fail; later ones pass.
  virtual void Open(bool failHeld) = 0;
};

class GatedStore final : public ForwardingObjectStore<ReadGate> {
 public:
  explicit GatedStore(ActorRef inner) : ForwardingObjectStore(std::move(inner)) {}

  int Held() override { return held_; }
  void Open(bool failHeld) override {
    failHeld_ = failHeld;
    open_.Set();
  }

  MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer, uint64_t offset,
                     GetObjectOptions options) override {
    if (!open_.IsSet()) {
      ++held_;
      open_.Await();
      if (failHeld_) {
        ORVIK_THROW(ObjectStoreInaccessibleException(), "key=", key);
      }
    }
    return ForwardingObjectStore::GetObject(bucket, key, buffer, offset, options);
  }

 private:
  ActorEvent open_{this, false};
  int held_ = 0;
  bool failHeld_ = false;
};

class LogStoreReadTest : public LogStoreFixture {
 protected:
  void SetUp() override {
    StartMetaStore(dir_.Path() / "meta");
    StartMemoryStore();
  }
  /// The front stage over the memory store; `name` must be new.
  ActorRef StartFront(const std::string& name, const ServedAs& served,
                      std::map<std::string, std::pair<std::string, std::string>> urls = {}) {
    return system_.CreateActorOf(system_.GetDispatcher(), name,
                                 [inner = objects_, shared = std::make_shared<const ServedAs>(served), urls] {
                                   return new FrontStore(inner, shared, urls);
                                 });
  }
  BlockStore::LogStorePerformance Performance() {
    return CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
  }
  /// The block's text as a get of it alone with `flags` reads it.
  std::string ReadBlock(const FileId& file, uint32_t index, uint32_t flags) {
    BlockStore::GetRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    request.interval = {index, index + 1};
    request.flags = flags;
    const std::vector<BlockStore::Block> blocks = CallExternal(0, log_, &BlockStore::BlockStoreBase::Get, &request);
    return blocks.size() == 1 ? logstore_test::TextOf(blocks.front()) : std::string();
  }
  std::array<uint64_t, 23> Stats() {
    return CallExternal(0, log_, &BlockStore::IOStatsControl::GetIOStats).counters;
  }
  static uint64_t At(const std::array<uint64_t, 23>& counters, uint8_t type) {
    return counters.at(*BlockStore::IOStats::Position(type));
  }
};

TEST_F(LogStoreReadTest, EveryObjectReadOfAGetLayoutReadsIncludedCountsAsOneRequestByHowItWasServed) {
  struct Case {
    const char* name;
    ServedAs served;
    uint8_t countType;
    uint8_t amountType;
    std::optional<uint8_t> outcomeType;
  };
  const Case cases[] = {
      {"straight from the store", {false, false}, 3, 2, std::nullopt},
      {"through the cache, a hit", {true, true}, 9, 10, 11},
      {"through the cache, a miss", {true, false}, 9, 10, 12},
  };
  int name = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ActorRef front = StartFront("Front" + std::to_string(++name), c.served);
    StartLogStore(front);
    const FileId file(kFile.GetCounter() + name, kFile.GetNodeId());
    Put(file, 0, "first block");
    Put(file, 1, "second");
    // A log store that has not cached the file's descriptors.
    StartLogStore(front);
    const std::array<uint64_t, 23> before = Stats();
    ASSERT_EQ(Read(file, 2).size(), 2u);
    const std::array<uint64_t, 23> after = Stats();
    const BlockStore::LogStorePerformance performance =
        CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
    EXPECT_EQ(performance.layoutMisses, 1u);
    // The root's descriptor object, then the two blocks.
    EXPECT_EQ(At(after, c.countType) - At(before, c.countType), 3u);
    EXPECT_EQ(At(after, c.amountType) - At(before, c.amountType),
              performance.layoutBytesRead + performance.bytesRead);
    for (const uint8_t outcome : {uint8_t{11}, uint8_t{12}}) {
      EXPECT_EQ(At(after, outcome) - At(before, outcome), c.outcomeType == outcome ? 3u : 0u) << int{outcome};
    }
    // Read again, the descriptor comes from the cache: only the blocks count.
    Read(file, 2);
    EXPECT_EQ(At(Stats(), c.countType) - At(after, c.countType), 2u);
  }
}

TEST_F(LogStoreReadTest, GetsThatMissOneDescriptorObjectTogetherShareOneReadOfIt) {
  constexpr uint32_t kBlocks = 8;
  StartLogStore(objects_);
  std::vector<BlockStore::Block> blocks;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(logstore_test::MakeBlock(i, "block " + std::to_string(i)));
  }
  Put(kFile, std::move(blocks));
  struct Case {
    const char* name;
    bool readFails;
    uint64_t layoutReads;
  };
  // A failed read leaves each get that waited for it to read on its own.
  const Case cases[] = {{"the read answers", false, 1}, {"the read fails", true, kBlocks - 1}};
  int gates = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ActorRef gate = system_.CreateActorOf(system_.GetDispatcher(), "Gate" + std::to_string(++gates),
                                                [inner = objects_] { return new GatedStore(inner); });
    // A log store that has not cached the file's descriptor, in front of a
    // store that holds every read: each get misses the cache before any
    // read has answered.
    StartLogStore(gate);
    std::vector<std::unique_ptr<BlockStore::GetRequest>> requests;
    std::vector<std::future<std::vector<BlockStore::Block>>> answers;
    for (uint32_t i = 0; i < kBlocks; ++i) {
      auto request = std::make_unique<BlockStore::GetRequest>();
      request->id = BlockStore::ExtendedObjectId(kFile);
      request->interval = {i, i + 1};
      answers.push_back(MakeExternalCall(0, log_, &BlockStore::BlockStoreBase::Get, request.get()));
      requests.push_back(std::move(request));
    }
    while (Performance().layoutMisses < kBlocks) {
    }
    // Every read a miss asked for has reached the gate before it is asked.
    EXPECT_EQ(CallExternal(0, gate, &ReadGate::Held), 1);
    CallExternal(0, gate, &ReadGate::Open, c.readFails);
    for (uint32_t i = 0; i < kBlocks; ++i) {
      SCOPED_TRACE(i);
      if (c.readFails && i == 0) {
        // The get whose read failed fails as it did alone.
        EXPECT_THROW(answers[i].get(), BrokenLayoutException);
        continue;
      }
      const std::vector<BlockStore::Block> read = answers[i].get();
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(logstore_test::TextOf(read.front()), "block " + std::to_string(i));
    }
    const BlockStore::LogStorePerformance performance = Performance();
    EXPECT_EQ(performance.layoutMisses, kBlocks);
    EXPECT_EQ(performance.layoutReads, c.layoutReads);
  }
}

TEST_F(LogStoreReadTest, ASingleObjectFileIsReadFromTheUrlTheCommonConfigurationKeySeals) {
  const std::string content(10000, 'q');
  Config::CommonConfigKeyHelper keys;
  const SecureString key = AESCipher::GenerateKey();
  keys.SetCommonConfigKey(key);
  ObjectLayout::SingleObjectPointer single;
  single.bytes1 = keys.Encrypt("https://data.test/single", &single.bytes3);
  single.text = "sum-1";
  const ActorRef front = StartFront("Front", ServedAs{}, {{"https://data.test/single", {content, "sum-1"}}});
  // The file system's records of an external file: its node record with the
  // external file's size merged in, and the base pointer.
  EnsureFile(kFile);
  RunInActor([&] {
    AwaitingTupleKeyStore store(meta_, 0);
    std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
    batch->Put(helper_.MakeRootPointerKey(kFile),
               helper_.MakeExternalMetadataValue(single, ExternalFileMetadata{1, content.size()}));
    store.Commit(batch);
    manager_->SetBasePointer(kFile, single);
  });

  // Without the key the file cannot be read; nothing else changes.
  StartLogStore(front);
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { Read(kFile, 3); }).message, "Common config key is missing!");
  Put(FileId(1300, 8), 0, "others are served");

  settings_->Set({Config::Setting("ConfigBootstrap.commonConfigKey", std::string(key.data(), key.size()))});
  StartLogStore(front);
  const std::map<uint32_t, std::string> blocks = Read(kFile, 3);
  ASSERT_EQ(blocks.size(), 3u);
  std::string read;
  for (const auto& [index, text] : blocks) {
    read += text;
  }
  EXPECT_EQ(read, content);
}

}  // namespace

namespace {

// A block's buffer comes from a pool whose storage is never cleared: an
// object that answers short leaves the rest of the buffer as an earlier
// read filled it, with another file's bytes.
TEST_F(LogStoreReadTest, AnObjectShorterThanItsLayoutFailsTheReadInsteadOfPassingOnForeignBytes) {
  StartLogStore(objects_);
  const FileId other(1300, 8);
  const FileId cut(1301, 8);
  const std::string otherText(4000, 'o');
  Put(other, 0, otherText);
  Put(cut, 0, std::string(4000, 'c'));
  EXPECT_EQ(ReadBlock(other, 0, 0), otherText);
  const ObjectLayout::Pointer root = Root(cut);
  ASSERT_EQ(root.type, ObjectLayout::Pointer::Data);
  const std::string key = BlockStore::MakeObjectName(root.physId, prefix_);
  const std::string whole = ReadBytes(key);
  const std::string shortened = whole.substr(0, whole.size() - 1000);
  CallExternal(0, objects_, &ObjectStore::PutObject, bucket_, key, MemRange(shortened.data(), shortened.size()),
               ObjectStoreRetryStrategy::RetryWithTimeout);
  const Thrown thrown = ThrownBy<BrokenLayoutException>([&] { ReadBlock(cut, 0, 0); });
  EXPECT_NE(thrown.message.find("The block's object is shorter than its layout"), std::string::npos)
      << thrown.message;
  // The whole object of the other file still reads.
  EXPECT_EQ(ReadBlock(other, 0, 0), otherText);
}

}  // namespace
