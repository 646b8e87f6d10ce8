// The block reader inside a resumable actor's call, as the log store's Get
// runs it: every read a method call to the store actor below (the in-memory
// store and the S3 store against the S3 server; external objects from a
// small URL store actor, as no HTTP store runs here), all sent before any is
// awaited, then completed and counted into the I/O statistics on the
// client's metadata store.
#include "BlockStore/LogStore/BlockReader.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/CallableActor.h"
#include "BlockStore/Common/IOStatsUpdater.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "Crypto/AESCrypto.h"
#include "LogStoreTestSupport.h"
#include "ThrownBy.h"

namespace BlockStore {
namespace {

using logstore_test::LayoutFixture;
using logstore_test::StoreKind;

/// External objects by URL, as an HTTP store serves them: a checksum that
/// differs from the expected one fails the read. Remembers what was asked.
class UrlStore final : public CallableActor<HttpObjectStore> {
 public:
  struct Asked {
    std::string url;
    std::optional<std::string> checksum;
    uint64_t offset;
    uint64_t size;
  };

  MemRange GetObject(const std::string& url, const std::optional<std::string>& expectedChecksum,
                     BasicMutableBuffer* buffer, uint64_t offset, GetObjectOptions options) override {
    asked.push_back({url, expectedChecksum, offset, buffer->Size()});
    const auto found = objects.find(url);
    if (found == objects.end()) {
      ORVIK_THROW(ObjectNotFoundException());
    }
    if (expectedChecksum && *expectedChecksum != found->second.second) {
      ORVIK_THROW(HttpStoreInvalidChecksumException("Expected checksum " + *expectedChecksum +
                                                    " , actual checksum: " + found->second.second));
    }
    if (options.servedByCache != nullptr) {
      *options.servedByCache = true;
    }
    const std::string& bytes = found->second.first;
    const uint64_t length = offset >= bytes.size() ? 0 : std::min<uint64_t>(buffer->Size(), bytes.size() - offset);
    buffer->Copy(MemRange(bytes.data() + offset, length), 0, length);
    return MemRange(buffer->Data(), length);
  }
  HeadObjectResult HeadObject(const std::string&) override { return {}; }
  HttpFileSizeResult FetchHttpFileSize(const std::string&) override { return {}; }

  /// url -> (bytes, checksum)
  std::map<std::string, std::pair<std::string, std::string>> objects;
  std::vector<Asked> asked;
};

std::string Pattern(char first, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(first + i % 23);
  }
  return bytes;
}

class BlockReaderTest : public LayoutFixture {
 protected:
  std::unique_ptr<BlockReader> MakeReader(ActorRef below, std::unique_ptr<Config::CommonConfigKeyHelper> keys = {}) {
    BlockReaderSettings settings;
    settings.bucketName = bucket_;
    settings.objectPrefix = context_.objectPrefix;
    settings.onBytesScheduled = [this](uint64_t bytes) { scheduled_.push_back(bytes); };
    settings.objectStore = std::move(below);
    settings.commonConfigKeyHelper = std::move(keys);
    return std::make_unique<BlockReader>(std::move(settings));
  }

  /// One layout object holding two stored blocks (aux area with an attribute
  /// map, then data); their layouts.
  std::vector<BlockLayout> PutTwoBlocks() {
    std::vector<Block> blocks;
    for (uint32_t index : {4u, 9u}) {
      Block block(index, BlockBuffer(Pattern(static_cast<char>('a' + index), 1000 + index * 100)));
      block.WriteAuxAttributes({{"raw_size", std::to_string(index)}});
      blocks.push_back(std::move(block));
    }
    ObjectLayout::Descriptor leaf(1, Version(1, 1), 0);
    leaf.SetPointer(0, ObjectLayout::Pointer::MakeData(random_(), {0, 1}, Version(1, 1)));
    MutableBuffer object;
    uint32_t dataOffset = 0;
    ObjectLayout::ObjectSerializer::Serialize(ObjectLayout::SerializationContext(KelsumVersion::V11), {leaf}, blocks,
                                              &object, 0, &dataOffset);
    const boost::uuids::uuid id = random_();
    PutRaw(id, object.GetRange());
    const uint64_t first = blocks[0].buffer.GetRawBuffer().Size();
    const uint64_t second = blocks[1].buffer.GetRawBuffer().Size();
    return {{4, id, dataOffset, first, Version(1, 4)}, {9, id, dataOffset + first, second, Version(1, 9)}};
  }

  std::vector<uint64_t> scheduled_;
};

TEST_P(BlockReaderTest, StoredBlocksComeBackWithTheirAttributesOneReadEach) {
  const std::vector<BlockLayout> layouts = PutTwoBlocks();
  auto reader = MakeReader(store_);
  IOStatsUpdater stats(7, &metaStore_.Store(), KelsumVersion::V11);
  const RequestLayout request{layouts, ObjectLayout::NoBasePointer(), 0};
  const GetObjectOptions options;
  const SecureString key;
  std::vector<Block> blocks;
  RunInActor([&] {
    GetDataContext plan(&request, &options, &key);
    reader->ScheduleRead(layouts[0], &plan);
    // A block without an object in a file without a base pointer: nothing.
    reader->ScheduleRead(BlockLayout{5, {}, 0, 0, Version()}, &plan);
    reader->ScheduleRead(layouts[1], &plan);
    EXPECT_EQ(plan.futures.size(), 2u);
    EXPECT_EQ(plan.reads.size(), 2u);
    EXPECT_EQ(plan.buffers[1]->Size(), layouts[1].size);
    // Both reads are in flight before either is awaited.
    EXPECT_EQ(scheduled_, (std::vector<uint64_t>{layouts[0].size, layouts[1].size}));
    blocks = CompleteBlockReads(&plan, &stats);
  });
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].index, 4u);
  EXPECT_EQ(std::string(blocks[0].buffer.Data(), blocks[0].buffer.Size()), Pattern('e', 1400));
  EXPECT_EQ(blocks[0].ParseAuxAttributes(), (AuxData{{"raw_size", "4"}}));
  EXPECT_EQ(blocks[1].index, 9u);
  EXPECT_EQ(std::string(blocks[1].buffer.Data(), blocks[1].buffer.Size()), Pattern('j', 1900));
  EXPECT_EQ(stats.Total({3, std::nullopt}), 2u);
  EXPECT_EQ(stats.Total({2, std::nullopt}), layouts[0].size + layouts[1].size);
  EXPECT_EQ(stats.Total({8, std::nullopt}), 0u);
}

TEST_P(BlockReaderTest, AFailedReadFailsTheGetAfterEveryReadAnswered) {
  std::vector<BlockLayout> layouts = PutTwoBlocks();
  layouts.insert(layouts.begin(), BlockLayout{1, random_(), 0, 2000, Version()});  // no such object
  auto reader = MakeReader(store_);
  IOStatsUpdater stats(7, &metaStore_.Store(), KelsumVersion::V11);
  const RequestLayout request{layouts, ObjectLayout::NoBasePointer(), 0};
  const GetObjectOptions options;
  const SecureString key;
  RunInActor([&] {
    GetDataContext plan(&request, &options, &key);
    for (const BlockLayout& layout : layouts) {
      reader->ScheduleRead(layout, &plan);
    }
    EXPECT_THROW(CompleteBlockReads(&plan, &stats), ObjectNotFoundException);
    for (const auto& future : plan.futures) {
      EXPECT_TRUE(future->IsReady());
    }
  });
  EXPECT_EQ(scheduled_.size(), 3u);
  EXPECT_EQ(stats.Total({3, std::nullopt}), 2u);  // the two that answered
}

TEST_P(BlockReaderTest, ExternalObjectsBehindBasePointers) {
  UrlStore* made = nullptr;
  ActorRef urls = system_.CreateActorOf(system_.GetDispatcher(), "Urls", [&made] { return made = new UrlStore(); });
  ASSERT_NE(made, nullptr);
  UrlStore& urlStore = *made;
  const std::string content = Pattern('A', 10000);
  urlStore.objects["https://data.test/one"] = {content, "sum-1"};
  urlStore.objects["https://data.test/two"] = {content, "sum-2"};

  // The single object's URL is sealed with the common configuration key.
  auto keys = std::make_unique<Config::CommonConfigKeyHelper>();
  keys->SetCommonConfigKey(AESCipher::GenerateKey());
  ObjectLayout::SingleObjectPointer single;
  single.bytes1 = keys->Encrypt("https://data.test/one", &single.bytes3);
  single.text = "sum-1";
  // The HTTP pointer's URL is sealed with the request's key.
  const SecureString requestKey = AESCipher::GenerateKey();
  AESCryptoParams params;
  params.key = requestKey;
  const ObjectLayout::HttpPointer http{
      JoinIvAndCiphertext(AESCrypto().Encrypt(std::string("https://data.test/two"), params))};

  auto reader = MakeReader(urls, std::move(keys));
  IOStatsUpdater stats(7, &metaStore_.Store(), KelsumVersion::V11);
  const GetObjectOptions options;
  const BlockLayout last{2, {}, 8192, 1808, Version()};
  for (const ObjectLayout::BasePointer& base :
       {ObjectLayout::BasePointer(single), ObjectLayout::BasePointer(http)}) {
    const RequestLayout request{{last}, base, 10000};
    std::vector<Block> blocks;
    RunInActor([&] {
      GetDataContext plan(&request, &options, &requestKey);
      reader->ScheduleRead(last, &plan);
      EXPECT_EQ(plan.reads[0].source, base.index());
      blocks = CompleteBlockReads(&plan, &stats);
    });
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].buffer.Size(), 1808u);
    EXPECT_EQ(std::string(blocks[0].buffer.Data(), 1808), content.substr(8192));
    EXPECT_EQ(std::string(blocks[0].buffer.GetAuxBuffer().Data(), 1024), std::string(1024, '\0'));
  }
  ASSERT_EQ(urlStore.asked.size(), 2u);
  EXPECT_EQ(urlStore.asked[0].url, "https://data.test/one");
  EXPECT_EQ(urlStore.asked[0].checksum, std::optional<std::string>("sum-1"));
  EXPECT_EQ(urlStore.asked[0].offset, 8192u);
  EXPECT_EQ(urlStore.asked[0].size, 1808u);
  EXPECT_EQ(urlStore.asked[1].url, "https://data.test/two");
  EXPECT_EQ(urlStore.asked[1].checksum, std::nullopt);
  // Both were served through the cache: the pointer record counts both in
  // its second pair, the HTTP record only the HTTP read.
  EXPECT_EQ(stats.Total({13, std::nullopt}), 2u);
  EXPECT_EQ(stats.Total({14, std::nullopt}), 2u * 1808);
  EXPECT_EQ(stats.Total({16, std::nullopt}), 2u);
  EXPECT_EQ(stats.Total({13, uint8_t{0}}), 1u);
  EXPECT_EQ(stats.Total({3, std::nullopt}), 0u);

  // Without the request's key an HTTP pointer cannot be read; nothing is
  // recorded. A block with an object of its own is read from the bucket
  // whatever the base pointer.
  const std::vector<BlockLayout> stored = PutTwoBlocks();
  auto bucketReader = MakeReader(store_);
  const RequestLayout request{{last}, http, 10000};
  const SecureString noKey;
  RunInActor([&] {
    GetDataContext plan(&request, &options, &noKey);
    try {
      reader->ScheduleRead(last, &plan);
      ADD_FAILURE() << "read without a key";
    } catch (const CryptoException& error) {
      EXPECT_STREQ(GetOriginalExceptionMessage(error), "Missing crypto key");
    }
    EXPECT_TRUE(plan.reads.empty());
    EXPECT_TRUE(plan.futures.empty());
    bucketReader->ScheduleRead(stored[0], &plan);
    EXPECT_EQ(plan.reads.at(0).source, BlockReadRecord::ObjectStorage);
    EXPECT_EQ(CompleteBlockReads(&plan, &stats).at(0).index, 4u);
  });
}

TEST_P(BlockReaderTest, ASingleObjectNeedsTheCommonKeyAndAnEmptyKeyLeavesTheUrlAsStored) {
  UrlStore* made = nullptr;
  ActorRef urls = system_.CreateActorOf(system_.GetDispatcher(), "Urls", [&made] { return made = new UrlStore(); });
  ASSERT_NE(made, nullptr);
  UrlStore& urlStore = *made;
  urlStore.objects["https://data.test/plain"] = {"0123456789", "c"};
  ObjectLayout::SingleObjectPointer single;
  single.bytes1 = "https://data.test/plain";
  single.text = "c";
  const RequestLayout request{{}, single, 10};
  const GetObjectOptions options;
  const SecureString key;
  const BlockLayout layout{0, {}, 0, 10, Version()};

  auto unloaded = MakeReader(urls, std::make_unique<Config::CommonConfigKeyHelper>());
  auto plain = std::make_unique<Config::CommonConfigKeyHelper>();
  plain->SetCommonConfigKey(SecureString());
  auto loaded = MakeReader(urls, std::move(plain));
  IOStatsUpdater stats(7, &metaStore_.Store(), KelsumVersion::V11);
  RunInActor([&] {
    GetDataContext plan(&request, &options, &key);
    try {
      unloaded->ScheduleRead(layout, &plan);
      ADD_FAILURE() << "read without the common key";
    } catch (const InvalidStateException& error) {
      EXPECT_STREQ(GetOriginalExceptionMessage(error), "Common config key is missing!");
    }
    EXPECT_TRUE(plan.reads.empty());
    loaded->ScheduleRead(layout, &plan);
    const std::vector<Block> blocks = CompleteBlockReads(&plan, &stats);
    EXPECT_EQ(std::string(blocks.at(0).buffer.Data(), 10), "0123456789");
  });
  EXPECT_EQ(urlStore.asked.at(0).url, "https://data.test/plain");
}

// The blocks' buffers are pooled and never cleared: a read that answers
// short of its layout leaves bytes in the block that it did not read.
TEST_P(BlockReaderTest, AReadThatAnswersShortOfItsLayoutFailsTheGetAsADamagedLayout) {
  UrlStore* made = nullptr;
  ActorRef urls = system_.CreateActorOf(system_.GetDispatcher(), "Urls", [&made] { return made = new UrlStore(); });
  ASSERT_NE(made, nullptr);
  made->objects["https://data.test/short"] = {"0123456789", "c"};
  ObjectLayout::SingleObjectPointer single;
  single.bytes1 = "https://data.test/short";
  single.text = "c";
  auto plain = std::make_unique<Config::CommonConfigKeyHelper>();
  plain->SetCommonConfigKey(SecureString());
  std::vector<BlockLayout> stored = PutTwoBlocks();
  // The second block's layout holds 1000 bytes more than its object.
  stored[1].size += 1000;
  struct Case {
    const char* name;
    const BlockReader* reader;
    RequestLayout request;
  };
  const auto bucketReader = MakeReader(store_);
  const auto urlReader = MakeReader(urls, std::move(plain));
  const Case cases[] = {
      {"a stored block", bucketReader.get(), RequestLayout{stored, ObjectLayout::NoBasePointer(), 0}},
      {"an external object", urlReader.get(), RequestLayout{{BlockLayout{0, {}, 0, 20, Version()}}, single, 20}},
  };
  IOStatsUpdater stats(7, &metaStore_.Store(), KelsumVersion::V11);
  const GetObjectOptions options;
  const SecureString key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunInActor([&] {
      GetDataContext plan(&c.request, &options, &key);
      for (const BlockLayout& layout : c.request.layouts) {
        c.reader->ScheduleRead(layout, &plan);
      }
      const Thrown thrown = ThrownBy<BrokenLayoutException>([&] { CompleteBlockReads(&plan, &stats); });
      EXPECT_EQ(thrown.message, "The block's object is shorter than its layout");
      for (const auto& future : plan.futures) {
        EXPECT_TRUE(future->IsReady());
      }
    });
  }
  // Every read that answered is counted, the short ones too.
  EXPECT_EQ(stats.Total({3, std::nullopt}), 2u);
  EXPECT_EQ(stats.Total({13, std::nullopt}), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, BlockReaderTest,
                         testing::Values(StoreKind::Memory, StoreKind::S3, StoreKind::SchedulerOverMemory),
                         logstore_test::KindName);

TEST(BlockReadCountersTest, ReadsCountBySourceAndResultFlags) {
  struct Case {
    BlockReadRecord record;
    uint64_t bytes;
    IORequestCounters objectStorage, pointer, http;
  };
  const Case cases[] = {
      {{BlockReadRecord::Http, false, false}, 4096, {}, {1, 4096, 0, 0, 0, 0}, {1, 4096, 0, 0, 0, 0}},
      {{BlockReadRecord::ObjectStorage, true, false}, 100, {0, 0, 1, 100, 0, 1}, {}, {}},
      {{BlockReadRecord::SingleObject, true, true}, 7, {}, {0, 0, 1, 7, 1, 0}, {}},
      {{3, false, false}, 9, {}, {}, {}},
  };
  for (const Case& c : cases) {
    BlockReadCounters counters;
    counters.Add(c.record, c.bytes);
    EXPECT_EQ(counters.objectStorage, c.objectStorage);
    EXPECT_EQ(counters.pointer, c.pointer);
    EXPECT_EQ(counters.http, c.http);
  }
}

}  // namespace
}  // namespace BlockStore
