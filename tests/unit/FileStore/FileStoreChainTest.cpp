// Files written and read through the file-store actor over the whole block
// path of a client (prefetcher, memory cache, compressor, crypto store, data
// cache on a real cache directory, log store, scheduler, router, S3 store)
// against the S3 server of the tests and the hub for tests. A second client,
// with a metadata store and a data cache of its own over the same bucket,
// reads what the first wrote once both have synchronised with the hub.
#include "FileStoreChain.h"

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "TempDir.h"

namespace {

using chain_test::ChainOptions;
using chain_test::ChainPeers;
using chain_test::FileStoreChain;

constexpr uint64_t kBlock = 16384;
const FileId kFile(500, 1);
const SecureString kKey(32, 'k');

/// Bytes no compressor shrinks, so that the bucket holds at least as many.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

class FileStoreChainTest : public ::testing::Test {
 protected:
  FileStoreChainTest() { chain_test::SetUpChainProcess(kBlock); }

  void SetUp() override { ASSERT_TRUE(peers_->Ready()) << "The S3 server did not start: run ./dev deps"; }

  /// The client of `node`, in a client directory of its own.
  std::unique_ptr<FileStoreChain> MakeClient(NodeId node, bool cacheEnabled = true) {
    ChainOptions options;
    options.node = node;
    options.directory = dir_.Path() / ("client" + std::to_string(node));
    boost::filesystem::create_directories(options.directory);
    options.cacheEnabled = cacheEnabled;
    options.cacheSizeMiB = 64;
    return std::make_unique<FileStoreChain>(*peers_, options);
  }

  /// What the client reads of the whole file, asking for more than it holds.
  static std::string ReadAll(FileStoreChain& client, const FileId& file = kFile) {
    FileMetadata metadata;
    EXPECT_TRUE(client.Metadata(file, &metadata));
    return client.Read(file, 0, metadata.size + kBlock, kKey);
  }

  /// Writes everything back and has the other client take it from the hub.
  static void Publish(FileStoreChain& from, FileStoreChain& to) {
    from.FlushToStorage();
    from.Synchronize();
    to.Synchronize();
  }

  static uint64_t BucketBytes(FileStoreChain& client) {
    uint64_t bytes = 0;
    for (const FileStoreChain::Object& object : client.BucketObjects()) {
      bytes += object.size;
    }
    return bytes;
  }

  TempDir dir_;
  std::unique_ptr<ChainPeers> peers_ = std::make_unique<ChainPeers>();
};

TEST_F(FileStoreChainTest, WhatOneClientWritesTheOtherReadsFromTheBucketAfterASync) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  const std::string content = RandomBytes(10 * kBlock + 123, 1);
  a->Create(kFile);
  a->Write(kFile, 0, content, kKey);
  EXPECT_EQ(ReadAll(*a), content);
  ASSERT_TRUE(CallExternal(0, a->DataCache(), &BlockStore::CacheControl::GetCacheInfo).enabled);
  EXPECT_EQ(CallExternal(0, a->DataCache(), &BlockStore::CacheControl::GetDirtyObjects), std::set<FileId>{kFile})
      << "the data cache holds the writes until it writes them back";
  Publish(*a, *b);
  EXPECT_TRUE(CallExternal(0, a->DataCache(), &BlockStore::CacheControl::GetDirtyObjects).empty());

  EXPECT_GE(BucketBytes(*a), content.size()) << "every block is in the bucket";
  FileMetadata metadata;
  ASSERT_TRUE(b->Metadata(kFile, &metadata));
  EXPECT_EQ(metadata.size, content.size());
  EXPECT_EQ(b->BytesReadFromBucket(), 0u);
  EXPECT_TRUE(ReadAll(*b) == content);
  EXPECT_GE(b->BytesReadFromBucket(), content.size()) << "the other client's caches were empty";
  b.reset();
  a.reset();
}

}  // namespace
