// Files written and read through the file-store actor over the whole block
// path of a client (prefetcher, memory cache, compressor, crypto store, data
// cache on a real cache directory, log store, scheduler, router, S3 store)
// against the S3 server of the tests and the hub for tests. A second client,
// with a metadata store and a data cache of its own over the same bucket,
// reads what the first wrote once both have synchronised with the hub.
#include "FileStoreChain.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Common/Buffers/SharedBytes.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPoint.h"
#include "DevSupport/DebugPointManager.h"
#include "Common/Utils/ScopedAction.h"
#include "FileStore/FileStoreBase.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "ParkingHold.h"
#include "RandomBytes.h"
#include "ScopedDebugPoints.h"
#include "TempDir.h"
#include "TestDeadline.h"
#include "ThrownBy.h"

namespace {

using chain_test::ChainOptions;
using chain_test::ChainPeers;
using chain_test::FileStoreChain;

constexpr uint64_t kBlock = 16384;
const FileId kFile(500, 1);
const SecureString kKey(32, 'k');

// Runs `work` where an armed point passes, on the thread that passes it.
class RunWhereThePointPasses final : public DebugAction {
 public:
  static constexpr const char* kName = "FileStoreChainTest.RunWhereThePointPasses";
  RunWhereThePointPasses() : DebugAction(kName) {}

  static inline std::function<void()> work;

 protected:
  void DoFire() override {
    if (work) {
      work();
    }
  }
};

std::string BytesOf(const SharedBytes& bytes) {
  std::string copy(bytes.Size(), '\0');
  bytes.CopyTo(copy.data());
  return copy;
}

class FileStoreChainTest : public ::testing::Test {
 protected:
  FileStoreChainTest() { chain_test::SetUpChainProcess(kBlock); }

  void SetUp() override { ASSERT_TRUE(peers_->Ready()) << "The S3 server did not start: run ./dev deps"; }

  /// The client of `node`, in a client directory of its own.
  std::unique_ptr<FileStoreChain> MakeClient(NodeId node, bool cacheEnabled = true) {
    return std::make_unique<FileStoreChain>(*peers_, ClientOptions(node, cacheEnabled));
  }

  /// The client of `node` with its metadata store in its directory too, as
  /// a daemon's: a client made again over the directory is the same node
  /// started again, with the data cache and the metadata its stop left.
  std::unique_ptr<FileStoreChain> MakeClientOfItsOwn(NodeId node) {
    ChainOptions options = ClientOptions(node, true);
    options.metaStoreName = "GlobalKeystore";
    return std::make_unique<FileStoreChain>(*peers_, options);
  }

  ChainOptions ClientOptions(NodeId node, bool cacheEnabled) const {
    ChainOptions options;
    options.node = node;
    options.directory = dir_.Path() / ("client" + std::to_string(node));
    options.cacheEnabled = cacheEnabled;
    options.cacheSizeMiB = 64;
    return options;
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

// A write's blocks read the writer's bytes where they lie on their way down.
// Once the write has returned the writer may change them: what either client
// reads later, from the memory cache, the data cache or the bucket, is what
// was written, with the data cache and without it.
TEST_F(FileStoreChainTest, AWritersBytesMayChangeOnceItsWriteHasReturned) {
  for (const bool cacheEnabled : {true, false}) {
    SCOPED_TRACE(cacheEnabled ? "data cache" : "no data cache");
    std::unique_ptr<FileStoreChain> a = MakeClient(cacheEnabled ? 1 : 3, cacheEnabled);
    std::unique_ptr<FileStoreChain> b = MakeClient(cacheEnabled ? 2 : 4);
    a->Create(kFile);
    std::string buffer = RandomBytes(6 * kBlock + 100, 7);
    const std::string first = buffer;
    a->Write(kFile, 0, buffer, kKey);
    // The writer fills its buffer anew for the next write.
    buffer = RandomBytes(buffer.size(), 8);
    const std::string second = buffer;
    a->Write(kFile, first.size(), buffer, kKey);
    buffer.assign(buffer.size(), 'x');
    EXPECT_TRUE(ReadAll(*a) == first + second);
    Publish(*a, *b);
    EXPECT_TRUE(ReadAll(*b) == first + second);
    b.reset();
    a.reset();
  }
}

TEST_F(FileStoreChainTest, RandomWritesEndsAndReadsMatchAModelByteForByteInBothClients) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  a->Create(kFile);
  std::mt19937 random(43);
  std::string model;
  for (int step = 0; step < 90; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint32_t kind = random() % 10;
    if (kind < 5) {
      const uint64_t offset = random() % (12 * kBlock);
      const std::string data = RandomBytes(1 + random() % (3 * kBlock), static_cast<uint32_t>(step));
      a->Write(kFile, offset, data, kKey);
      if (model.size() < offset + data.size()) {
        model.resize(offset + data.size(), '\0');
      }
      model.replace(offset, data.size(), data);
    } else if (kind < 7) {
      const uint64_t size = random() % (14 * kBlock);
      a->SetEndOfFile(kFile, size, kKey);
      model.resize(size, '\0');
    } else {
      if (kind == 9) {
        // Everything written goes to the bucket, and the next read comes
        // from there.
        a->FlushToStorage();
        a->DropCaches({kFile});
      }
      const uint64_t before = a->BytesReadFromBucket();
      const uint64_t offset = random() % (model.size() + kBlock);
      const uint64_t length = random() % (4 * kBlock);
      const std::string expected = offset < model.size() ? model.substr(offset, length) : std::string();
      ASSERT_TRUE(a->Read(kFile, offset, length, kKey) == expected) << length << " bytes at " << offset;
      // Holes are read from the layout alone, which the log store keeps.
      if (kind == 9 && expected.find_first_not_of('\0') != std::string::npos) {
        EXPECT_GT(a->BytesReadFromBucket(), before) << "the read after the drop came from the bucket";
      }
    }
    FileMetadata metadata;
    ASSERT_TRUE(a->Metadata(kFile, &metadata));
    ASSERT_EQ(metadata.size, model.size());
  }
  EXPECT_TRUE(ReadAll(*a) == model);

  Publish(*a, *b);
  EXPECT_TRUE(ReadAll(*b) == model);
  for (int read = 0; read < 20; ++read) {
    const uint64_t offset = random() % (model.size() + 1);
    const uint64_t length = random() % (4 * kBlock);
    ASSERT_TRUE(b->Read(kFile, offset, length, kKey) == model.substr(offset, length))
        << length << " bytes at " << offset;
  }
}

/// A change of a file that the other client then reads.
struct Change {
  const char* name;
  uint64_t initialSize;
  /// CutAndRegrow: the end set to `offset`, then back to the initial size.
  enum Kind { Overwrite, SetEnd, CutAndRegrow } kind;
  uint64_t offset;  ///< the write's offset, or the new end
  uint64_t length;  ///< the write's length
};

TEST_F(FileStoreChainTest, OverwritesAndEndsAcrossBlockBoundariesReachTheOtherClientFromTheBucket) {
  const Change kChanges[] = {
      {"overwrite straddling a boundary", 3 * kBlock, Change::Overwrite, kBlock - 10, 20},
      {"overwrite of three blocks from mid-block", 5 * kBlock + 7, Change::Overwrite, kBlock / 2, 3 * kBlock},
      {"overwrite past the end", 2 * kBlock + 100, Change::Overwrite, 2 * kBlock, kBlock + 1},
      {"write after a hole of several blocks", kBlock / 3, Change::Overwrite, 4 * kBlock + 5, 10},
      {"cut inside a block", 4 * kBlock, Change::SetEnd, 2 * kBlock + 1, 0},
      {"cut at a block boundary", 4 * kBlock + 9, Change::SetEnd, 2 * kBlock, 0},
      {"cut one byte short of a boundary", 3 * kBlock, Change::SetEnd, 2 * kBlock - 1, 0},
      {"cut to nothing", 2 * kBlock, Change::SetEnd, 0, 0},
      {"end moved out over two blocks", kBlock + 3, Change::SetEnd, 3 * kBlock + 11, 0},
      {"cut inside a block and regrown with zeros", 4 * kBlock - 5, Change::CutAndRegrow, kBlock + 7, 0},
      {"cut at a boundary and regrown with zeros", 3 * kBlock, Change::CutAndRegrow, kBlock, 0},
  };
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  std::vector<std::string> expected;
  std::vector<FileId> files;
  uint32_t seed = 100;
  for (const Change& change : kChanges) {
    const FileId file(1000 + files.size(), 1);
    files.push_back(file);
    a->Create(file);
    std::string model = RandomBytes(change.initialSize, ++seed);
    a->Write(file, 0, model, kKey);
    // The first version reaches the bucket before the change.
    a->FlushToStorage();
    if (change.kind == Change::Overwrite) {
      const std::string data = RandomBytes(change.length, ++seed);
      a->Write(file, change.offset, data, kKey);
      model.resize(std::max<uint64_t>(model.size(), change.offset + data.size()), '\0');
      model.replace(change.offset, data.size(), data);
    } else {
      a->SetEndOfFile(file, change.offset, kKey);
      model.resize(change.offset, '\0');
      if (change.kind == Change::CutAndRegrow) {
        a->SetEndOfFile(file, change.initialSize, kKey);
        model.resize(change.initialSize, '\0');
      }
    }
    expected.push_back(model);
  }
  Publish(*a, *b);
  a->DropCaches(files);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(kChanges[i].name);
    EXPECT_TRUE(ReadAll(*a, files[i]) == expected[i]) << "the writing client, from the bucket";
    EXPECT_TRUE(ReadAll(*b, files[i]) == expected[i]) << "the other client";
    // Reads that end in the changed region and beyond.
    const uint64_t from = kChanges[i].offset > kBlock ? kChanges[i].offset - kBlock : 0;
    const std::string tail = from < expected[i].size() ? expected[i].substr(from) : std::string();
    EXPECT_TRUE(b->Read(files[i], from, 3 * kBlock + 1, kKey) == tail.substr(0, 3 * kBlock + 1));
  }
}

TEST_F(FileStoreChainTest, AChangeTheOtherClientSyncsReplacesWhatItsDataCacheHeld) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  const std::string first = RandomBytes(6 * kBlock, 7);
  a->Create(kFile);
  a->Write(kFile, 0, first, kKey);
  Publish(*a, *b);
  ASSERT_TRUE(ReadAll(*b) == first);
  // Read again past the memory cache: the data cache holds the version.
  b->ForgetFiles({kFile});
  const uint64_t filled = b->BytesReadFromBucket();
  ASSERT_TRUE(ReadAll(*b) == first);
  ASSERT_EQ(b->BytesReadFromBucket(), filled);

  std::string second = first;
  const std::string patch = RandomBytes(2 * kBlock, 8);
  a->Write(kFile, kBlock + 1, patch, kKey);
  second.replace(kBlock + 1, patch.size(), patch);
  a->SetEndOfFile(kFile, 5 * kBlock - 3, kKey);
  second.resize(5 * kBlock - 3);
  Publish(*a, *b);
  // The other client's data cache still holds the first version's pages:
  // the layout change it synced has them dropped.
  b->AwaitInvalidations();
  b->ForgetFiles({kFile});
  const uint64_t before = b->BytesReadFromBucket();
  EXPECT_TRUE(ReadAll(*b) == second);
  EXPECT_GT(b->BytesReadFromBucket(), before);
}

TEST_F(FileStoreChainTest, WritesUnderWayAtOnceThatShareBoundaryBlocksLoseNoByte) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  a->Create(kFile);
  // Pieces that start and end inside blocks: neighbours share a block, whose
  // other bytes each write must keep.
  constexpr uint64_t kPiece = kBlock + kBlock / 3;
  constexpr int kPieces = 12;
  std::string model(kPiece * kPieces, '\0');
  std::vector<std::string> pieces;
  for (int i = 0; i < kPieces; ++i) {
    pieces.push_back(RandomBytes(kPiece, 200 + i));
    model.replace(i * kPiece, kPiece, pieces.back());
  }
  // All sent at once: each extends the file it finds and shares its first
  // block with the piece before it.
  std::vector<std::future<FileStore::FileStoreBase::PutOutcome>> writes;
  for (int i = 0; i < kPieces; ++i) {
    writes.push_back(MakeExternalCall(0, a->FileStore(), &FileStore::FileStoreBase::Put, kFile,
                                      MemRange(pieces[i].data(), pieces[i].size()), i * kPiece, kKey,
                                      FileStore::RequestOptions()));
  }
  for (auto& write : writes) {
    write.get();
  }
  EXPECT_TRUE(ReadAll(*a) == model);
  Publish(*a, *b);
  EXPECT_TRUE(ReadAll(*b) == model);
}

TEST_F(FileStoreChainTest, FilesBothClientsWroteAtOnceReachEachOtherThroughOneSync) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  const FileId ofA(600, 1);
  const FileId ofB(600, 2);
  const std::string fromA = RandomBytes(3 * kBlock + 5, 11);
  const std::string fromB = RandomBytes(2 * kBlock - 5, 12);
  a->Create(ofA);
  b->Create(ofB);
  a->Write(ofA, 0, fromA, kKey);
  b->Write(ofB, 0, fromB, kKey);
  a->FlushToStorage();
  b->FlushToStorage();
  a->Synchronize();
  b->Synchronize();
  a->Synchronize();
  EXPECT_TRUE(ReadAll(*b, ofA) == fromA);
  EXPECT_TRUE(ReadAll(*a, ofB) == fromB);
  EXPECT_TRUE(ReadAll(*a, ofA) == fromA);
  EXPECT_TRUE(ReadAll(*b, ofB) == fromB);
}

TEST_F(FileStoreChainTest, BlocksOfOneFileBothClientsWroteAtOnceAreAllKeptThroughOneSync) {
  // As two writers of different byte ranges (under range locks of their
  // own) write one file: each its own blocks, the file's root replaced by
  // both before either has the other's.
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  std::string expected = RandomBytes(4 * kBlock, 14);
  a->Create(kFile);
  a->Write(kFile, 0, expected, kKey);
  Publish(*a, *b);
  ASSERT_TRUE(ReadAll(*b) == expected);
  const std::string fromA = RandomBytes(kBlock, 15);
  const std::string fromB = RandomBytes(kBlock + 7, 16);
  a->Write(kFile, 0, fromA, kKey);
  b->Write(kFile, 3 * kBlock, fromB, kKey);
  expected.replace(0, fromA.size(), fromA);
  expected.resize(3 * kBlock);
  expected += fromB;
  a->FlushToStorage();
  b->FlushToStorage();
  a->Synchronize();
  b->Synchronize();
  a->Synchronize();
  a->ForgetFiles({kFile});
  b->ForgetFiles({kFile});
  EXPECT_TRUE(ReadAll(*a) == expected) << "a";
  EXPECT_TRUE(ReadAll(*b) == expected) << "b";
}

// As two writers of different byte ranges of one block (under range locks
// of their own) write the file: each writes its range into its own copy of
// the block, and both ranges are in the file once both have synchronised,
// however the two writes meet: in the conflict of the two roots at the
// hub (while a next write of the block still waits in the writer's data
// cache, too), or the other's root already taken when the writer's block
// goes up.
TEST_F(FileStoreChainTest, RangesOfOneBlockBothClientsWroteAreBothKept) {
  enum Meeting { AtTheHub, AtTheHubWithAWriteInTheCache, AfterTheOthersRootArrived };
  const struct {
    const char* name;
    Meeting meeting;
  } kCases[] = {
      {"both roots meet at the hub", AtTheHub},
      {"both roots meet at the hub, a next write in the cache", AtTheHubWithAWriteInTheCache},
      {"the other's root arrives before the block goes up", AfterTheOthersRootArrived},
  };
  NodeId node = 10;
  uint32_t seed = 300;
  for (const auto& meeting : kCases) {
    SCOPED_TRACE(meeting.name);
    std::unique_ptr<FileStoreChain> a = MakeClient(++node);
    std::unique_ptr<FileStoreChain> b = MakeClient(++node);
    const FileId file(700 + node, 1);
    std::string expected = RandomBytes(2 * kBlock + 50, ++seed);
    a->Create(file);
    a->Write(file, 0, expected, kKey);
    Publish(*a, *b);
    ASSERT_TRUE(ReadAll(*b, file) == expected);
    const std::string fromA = RandomBytes(100, ++seed);
    const std::string fromB = RandomBytes(100, ++seed);
    a->Write(file, kBlock + 10, fromA, kKey);
    b->Write(file, kBlock + 200, fromB, kKey);
    expected.replace(kBlock + 10, fromA.size(), fromA);
    expected.replace(kBlock + 200, fromB.size(), fromB);
    if (meeting.meeting != AfterTheOthersRootArrived) {
      a->FlushToStorage();
      b->FlushToStorage();
      a->Synchronize();
      if (meeting.meeting == AtTheHubWithAWriteInTheCache) {
        const std::string next = RandomBytes(50, ++seed);
        b->Write(file, kBlock + 400, next, kKey);
        expected.replace(kBlock + 400, next.size(), next);
      }
      b->Synchronize();
      a->Synchronize();
      // The second to push merged the two: its bytes of the block, which
      // keeps the other's copy, go on top once the merge holds, and reach
      // the other with its next sync.
      b->AwaitInvalidations();
      Publish(*b, *a);
    } else {
      // A read of b's range sent once b has dropped its pages of the block
      // comes while b writes its bytes again: it waits for them.
      DebugPointManager::Instance().RegisterAction(std::make_shared<RunWhereThePointPasses>());
      ScopedDebugPoints points;
      std::future<SharedBytes> readDuring;
      RunWhereThePointPasses::work = [&] {
        readDuring = MakeExternalCall(0, b->FileStore(), &FileStore::FileStoreBase::GetShared, file, kBlock + 200,
                                      uint64_t{fromB.size()}, kKey, FileStore::RequestOptions());
      };
      points.Arm("FileStore.LayAgain.PagesDropped", RunWhereThePointPasses::kName);
      Publish(*a, *b);
      b->AwaitInvalidations();
      points.Disarm("FileStore.LayAgain.PagesDropped");
      RunWhereThePointPasses::work = nullptr;
      ASSERT_TRUE(readDuring.valid()) << "b did not write its bytes again";
      ASSERT_EQ(readDuring.wait_for(test_support::kDeadline), std::future_status::ready);
      EXPECT_TRUE(BytesOf(readDuring.get()) == fromB) << "a read during the rewrite missed b's bytes";
      Publish(*b, *a);
      b->Synchronize();
    }
    a->ForgetFiles({file});
    b->ForgetFiles({file});
    EXPECT_TRUE(ReadAll(*a, file) == expected) << "a";
    EXPECT_TRUE(ReadAll(*b, file) == expected) << "b";
  }
}

// Two clients' changes of one file that touch the same bytes, or one of
// which cuts the file, meet: laid one on top of the other they would leave
// neither version (the issue of two daemons rewriting one file at once
// without a lock), so the change at the hub first stays whole and the
// other client's goes, whether the two meet at the hub or the first
// arrives while the other's write still waits in its data cache.
TEST_F(FileStoreChainTest, ChangesOfTheSameBytesOrACutLeaveTheFirstVersionWhole) {
  struct Change {
    uint64_t cutTo;  ///< UINT64_MAX: no cut, before the write
    uint64_t offset;
    uint64_t length;  ///< 0: no write
  };
  constexpr uint64_t kNoCut = UINT64_MAX;
  const struct {
    const char* name;
    Change first;
    Change second;
  } kCases[] = {
      {"both rewrite the file", {0, 0, 3 * kBlock}, {0, 0, kBlock + 777}},
      {"ranges of one block overlap", {kNoCut, kBlock + 10, 100}, {kNoCut, kBlock + 60, 100}},
      {"one overwrites a whole block the other wrote in", {kNoCut, kBlock, kBlock}, {kNoCut, kBlock + 200, 50}},
      {"the second cuts what the first writes", {kNoCut, kBlock + 100, 100}, {kBlock + 30, 0, 0}},
      {"the first cuts what the second writes", {kBlock + 30, 0, 0}, {kNoCut, kBlock + 100, 100}},
  };
  enum Meeting { AtTheHub, AfterTheFirstArrived };
  NodeId node = 40;
  uint32_t seed = 600;
  for (const auto& c : kCases) {
    for (const Meeting meeting : {AtTheHub, AfterTheFirstArrived}) {
      SCOPED_TRACE(std::string(c.name) + (meeting == AtTheHub ? ", at the hub" : ", after the first arrived"));
      std::unique_ptr<FileStoreChain> a = MakeClient(++node);
      std::unique_ptr<FileStoreChain> b = MakeClient(++node);
      const FileId file(800 + node, 1);
      const std::string base = RandomBytes(2 * kBlock + 50, ++seed);
      a->Create(file);
      a->Write(file, 0, base, kKey);
      Publish(*a, *b);
      ASSERT_TRUE(ReadAll(*b, file) == base);
      const auto change = [&](FileStoreChain& client, const Change& made) {
        std::string version = base;
        if (made.cutTo != kNoCut) {
          client.SetEndOfFile(file, made.cutTo, kKey);
          version.resize(made.cutTo);
        }
        if (made.length != 0) {
          const std::string data = RandomBytes(made.length, ++seed);
          client.Write(file, made.offset, data, kKey);
          version.resize(std::max<uint64_t>(version.size(), made.offset + made.length), '\0');
          version.replace(made.offset, data.size(), data);
        }
        return version;
      };
      const std::string first = change(*a, c.first);
      const std::string second = change(*b, c.second);
      if (meeting == AtTheHub) {
        a->FlushToStorage();
        b->FlushToStorage();
        a->Synchronize();
        b->Synchronize();
      } else {
        Publish(*a, *b);
      }
      b->AwaitInvalidations();
      Publish(*b, *a);
      a->AwaitInvalidations();
      a->ForgetFiles({file});
      b->ForgetFiles({file});
      const std::string readA = ReadAll(*a, file);
      EXPECT_TRUE(readA == ReadAll(*b, file)) << "the clients read apart";
      EXPECT_TRUE(readA == first) << "not the first version whole: " << readA.size() << " bytes, "
                                  << (readA == second ? "the second version" : "neither version");
    }
  }
}

// A writer's range lives in the merge only until the hub holds it: a later
// writer of the same bytes (a later holder of their lock) wrote over it,
// and the first writer's next write of another range of the block, which
// meets the later one's at the hub, lays only that range on top.
TEST_F(FileStoreChainTest, ARangeTheHubHoldsIsNotWrittenAgainOverALaterWritersBytes) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  std::string expected = RandomBytes(2 * kBlock + 50, 21);
  a->Create(kFile);
  a->Write(kFile, 0, expected, kKey);
  Publish(*a, *b);
  const std::string first = RandomBytes(100, 22);
  a->Write(kFile, kBlock + 10, first, kKey);
  Publish(*a, *b);
  ASSERT_TRUE(ReadAll(*b) == expected.replace(kBlock + 10, first.size(), first));
  const std::string over = RandomBytes(100, 23);
  b->Write(kFile, kBlock + 10, over, kKey);
  expected.replace(kBlock + 10, over.size(), over);
  const std::string next = RandomBytes(100, 24);
  a->Write(kFile, kBlock + 200, next, kKey);
  expected.replace(kBlock + 200, next.size(), next);
  a->FlushToStorage();
  Publish(*b, *a);
  a->AwaitInvalidations();
  Publish(*a, *b);
  a->ForgetFiles({kFile});
  b->ForgetFiles({kFile});
  EXPECT_TRUE(ReadAll(*a) == expected) << "a";
  EXPECT_TRUE(ReadAll(*b) == expected) << "b";
}

// A client writes a range of a block whose copy it holds while the other
// client's change of another range of the block comes in: the write has
// read the block around its bytes before the other's root came, and its
// page, made after, holds the old copy of the block but for the write's own
// bytes. Its range goes on top of the other's block, not that old copy.
TEST_F(FileStoreChainTest, AWriteUnderWayWhenTheOthersRootOfItsBlockComesInGoesOnTopOfIt) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  std::string expected = RandomBytes(2 * kBlock + 50, 41);
  a->Create(kFile);
  a->Write(kFile, 0, expected, kKey);
  Publish(*a, *b);
  ASSERT_TRUE(ReadAll(*a) == expected);
  const std::string fromB = RandomBytes(64, 42);
  b->Write(kFile, kBlock + 768, fromB, kKey);
  expected.replace(kBlock + 768, fromB.size(), fromB);
  b->FlushToStorage();
  b->Synchronize();

  // A's write is held in its data cache once the block is read and its page
  // mapped, and A takes B's root meanwhile.
  static const std::shared_ptr<ParkingHold> put = ParkingHold::Register("FileStoreChainTest.HoldPut");
  ScopedDebugPoints points;
  put->Hold();
  const ScopedAction released([] { put->Release(); });
  points.Arm("Cache.UpdateRequest.mappedButNotUpdated", put->GetName());
  const std::string fromA = RandomBytes(64, 43);
  expected.replace(kBlock + 256, fromA.size(), fromA);
  std::future<FileStore::FileStoreBase::PutOutcome> write =
      MakeExternalCall(0, a->FileStore(), &FileStore::FileStoreBase::Put, kFile,
                       MemRange(fromA.data(), fromA.size()), kBlock + 256, kKey, FileStore::RequestOptions());
  ASSERT_TRUE(test_support::PollFor([&] { return put->Parking() == 1; }));
  a->Synchronize();
  // Behind the root's notice in the file store's queue.
  CallExternal(0, a->FileStore(), &FileStore::FileNodeManagerBase::IsCached, INodeId(kFile));
  put->Release();
  ASSERT_EQ(write.wait_for(test_support::kDeadline), std::future_status::ready);
  write.get();
  a->AwaitInvalidations();

  // Each sends what it holds and takes the other's.
  Publish(*a, *b);
  b->AwaitInvalidations();
  Publish(*b, *a);
  a->AwaitInvalidations();
  a->ForgetFiles({kFile});
  b->ForgetFiles({kFile});
  EXPECT_TRUE(ReadAll(*b).substr(kBlock + 768, fromB.size()) == fromB)
      << "A's write put its old copy of the block over B's change";
  EXPECT_TRUE(ReadAll(*a) == expected) << "a";
  EXPECT_TRUE(ReadAll(*b) == expected) << "b";
}

// Changes a node dropped (their locks went before they reached the hub) are
// nothing of its own any more: neither the next root that comes in nor a
// merge writes them again over the later holder's bytes.
TEST_F(FileStoreChainTest, WritesDroppedUnsentAreNotWrittenAgainOverTheRootThatComesIn) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  std::string expected = RandomBytes(2 * kBlock + 50, 31);
  a->Create(kFile);
  a->Write(kFile, 0, expected, kKey);
  Publish(*a, *b);
  b->Write(kFile, kBlock + 10, RandomBytes(100, 32), kKey);
  b->DiscardUnsentChanges({kFile});
  const std::string later = RandomBytes(100, 33);
  a->Write(kFile, kBlock + 200, later, kKey);
  expected.replace(kBlock + 200, later.size(), later);
  Publish(*a, *b);
  b->AwaitInvalidations();
  const size_t objects = b->BucketObjects().size();
  Publish(*b, *a);
  EXPECT_EQ(b->BucketObjects().size(), objects) << "b wrote what it had dropped again";
  a->ForgetFiles({kFile});
  b->ForgetFiles({kFile});
  EXPECT_TRUE(ReadAll(*a) == expected) << "a";
  EXPECT_TRUE(ReadAll(*b) == expected) << "b";
}

// A client that stopped with its write of a block still in its data cache
// (as a daemon killed before the write-back, or in the rewrite of its bytes
// over a merge) is started again over its directory: the cache still holds
// the dirty page, but which bytes of it the former run wrote is known no
// more. The other client changes the block meanwhile; its root comes in
// before the page goes back, and written back whole the page would undo that
// change. The other's change is kept, and the file reads as the hub holds it
// on both.
TEST_F(FileStoreChainTest, APageAFormerRunLeftDirtyDoesNotUndoTheOthersLaterChangeOfItsBlock) {
  std::unique_ptr<FileStoreChain> a = MakeClientOfItsOwn(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  std::string expected = RandomBytes(2 * kBlock + 50, 31);
  a->Create(kFile);
  a->Write(kFile, 0, expected, kKey);
  Publish(*a, *b);
  ASSERT_TRUE(ReadAll(*b) == expected);
  a->Write(kFile, kBlock + 10, RandomBytes(100, 32), kKey);
  a.reset();
  const std::string fromB = RandomBytes(100, 33);
  b->Write(kFile, kBlock + 200, fromB, kKey);
  expected.replace(kBlock + 200, fromB.size(), fromB);
  b->FlushToStorage();
  b->Synchronize();

  a = MakeClientOfItsOwn(1);
  ASSERT_EQ(CallExternal(0, a->DataCache(), &BlockStore::CacheControl::GetDirtyObjects), std::set<FileId>{kFile})
      << "the stop wrote the page back";
  a->Synchronize();
  a->AwaitInvalidations();
  Publish(*a, *b);
  a->ForgetFiles({kFile});
  b->ForgetFiles({kFile});
  EXPECT_TRUE(ReadAll(*b).substr(kBlock + 200, fromB.size()) == fromB) << "the other's change was undone";
  EXPECT_TRUE(ReadAll(*a) == expected) << "a";
  EXPECT_TRUE(ReadAll(*b) == expected) << "b";
}

TEST_F(FileStoreChainTest, SwitchingTheDataCacheOffWritesItsPagesBackAndReadsThenComeFromTheBucket) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  const std::string content = RandomBytes(5 * kBlock + 1, 13);
  a->Create(kFile);
  a->Write(kFile, 0, content, kKey);
  EXPECT_TRUE(a->BucketObjects().empty()) << "the writes wait in the data cache";
  CallExternal(0, a->DataCache(), &BlockStore::CacheControl::DisableCache,
               BlockStore::CacheControl::FlushPolicy::Flush);
  EXPECT_FALSE(CallExternal(0, a->DataCache(), &BlockStore::CacheControl::GetCacheInfo).enabled);
  EXPECT_GE(BucketBytes(*a), content.size());
  a->ForgetFiles({kFile});
  EXPECT_TRUE(ReadAll(*a) == content);
  const uint64_t passedBelow = a->BytesReadFromBucket();
  EXPECT_GE(passedBelow, content.size());

  // On again over the same directory: the pages it wrote back are still
  // there and serve the reads.
  CallExternal(0, a->DataCache(), &BlockStore::CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  a->ForgetFiles({kFile});
  EXPECT_TRUE(ReadAll(*a) == content);
  EXPECT_EQ(a->BytesReadFromBucket(), passedBelow);
  // Dropped, they come from the bucket again.
  a->DropCaches({kFile});
  EXPECT_TRUE(ReadAll(*a) == content);
  EXPECT_GE(a->BytesReadFromBucket(), passedBelow + content.size());
}

// The pages of a file go back side by side, each a write of the log store,
// while the metadata store fails its commits, as a store whose disk refuses
// the writes fails them. The flush reports it, and no page is taken for
// stored that no committed layout holds: each stays dirty and the next flush
// stores it, and the other client, which reads only what the bucket and the
// hub hold, reads the file whole.
TEST_F(FileStoreChainTest, PagesWhoseLayoutCommitFailedStayDirtyAndTheNextFlushStoresThem) {
  constexpr int kTrials = 4;
  ScopedDebugPoints points;
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const FileId file(600 + trial, 1);
    const std::string content = RandomBytes(16 * kBlock + 7, 60 + trial);
    a->Create(file);
    a->Write(file, 0, content, kKey);
    // Every commit of a metadata store fails while the pages go back (the
    // store's own background work commits too, and would take a single
    // failure away from the layouts').
    points.Arm("ConsistentKeyStore.BeforeCommit", "RaiseKeyStoreCommitException", 0);
    EXPECT_ANY_THROW(a->FlushToStorage()) << "the failed commits were not reported";
    points.Disarm("ConsistentKeyStore.BeforeCommit");
    EXPECT_EQ(CallExternal(0, a->DataCache(), &BlockStore::CacheControl::GetDirtyObjects), std::set<FileId>{file});
    a->FlushToStorage();
    EXPECT_TRUE(CallExternal(0, a->DataCache(), &BlockStore::CacheControl::GetDirtyObjects).empty());
    a->Synchronize();
    b->Synchronize();
    EXPECT_TRUE(ReadAll(*b, file) == content) << "a page was answered as stored that no committed layout holds";
  }
  b.reset();
  a.reset();
}

TEST_F(FileStoreChainTest, ClientsTakingTurnsToChangeOneFileEachReadTheOthersLatestVersion) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  std::string model = RandomBytes(6 * kBlock + 9, 31);
  a->Create(kFile);
  a->Write(kFile, 0, model, kKey);
  Publish(*a, *b);
  ASSERT_TRUE(ReadAll(*b) == model);
  ASSERT_TRUE(ReadAll(*a) == model);
  std::mt19937 random(5);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // The other client first: it changes a file the first one made.
    FileStoreChain& writer = round % 2 == 0 ? *b : *a;
    FileStoreChain& reader = round % 2 == 0 ? *a : *b;
    const uint64_t offset = random() % (model.size() + kBlock);
    const std::string data = RandomBytes(1 + random() % (2 * kBlock), 40 + round);
    writer.Write(kFile, offset, data, kKey);
    model.resize(std::max<uint64_t>(model.size(), offset + data.size()), '\0');
    model.replace(offset, data.size(), data);
    if (round % 3 == 2) {
      const uint64_t size = random() % model.size();
      writer.SetEndOfFile(kFile, size, kKey);
      model.resize(size);
    }
    ASSERT_TRUE(ReadAll(writer) == model);
    // The reader's caches hold the version before; the sync has them drop
    // it, as the file system has its file store forget the file.
    Publish(writer, reader);
    reader.AwaitInvalidations();
    reader.ForgetFiles({kFile});
    ASSERT_TRUE(ReadAll(reader) == model);
  }
}

TEST_F(FileStoreChainTest, WithTheDataCacheOffEveryWriteGoesStraightToTheBucket) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1, false);
  std::unique_ptr<FileStoreChain> b = MakeClient(2, false);
  EXPECT_FALSE(CallExternal(0, a->DataCache(), &BlockStore::CacheControl::GetCacheInfo).enabled);
  const std::string content = RandomBytes(4 * kBlock + 17, 9);
  a->Create(kFile);
  EXPECT_TRUE(a->BucketObjects().empty());
  a->Write(kFile, 0, content, kKey);
  EXPECT_GE(BucketBytes(*a), content.size()) << "nothing waits for a write-back";
  a->ForgetFiles({kFile});
  EXPECT_TRUE(ReadAll(*a) == content);
  a->Synchronize();
  b->Synchronize();
  EXPECT_TRUE(ReadAll(*b) == content);
  EXPECT_GE(b->BytesReadFromBucket(), content.size());
}

TEST_F(FileStoreChainTest, AChainThatCannotStartFailsWithTheCauseAndLeavesThePeersUsable) {
  ChainOptions options;
  options.node = 3;
  options.directory = dir_.Path() / "client3";
  options.settings = {Config::Setting("DataCache.NoSuchSetting", uint32_t{1})};
  // The configuration manager has started when the setting is refused.
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { FileStoreChain chain(*peers_, options); }).message,
            "Invalid key DataCache.NoSuchSetting");
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  const std::string content = RandomBytes(kBlock + 1, 14);
  a->Create(kFile);
  a->Write(kFile, 0, content, kKey);
  EXPECT_TRUE(ReadAll(*a) == content);
}

TEST_F(FileStoreChainTest, SmallSequentialReadsFetchEachBlockOfTheBucketOnce) {
  std::unique_ptr<FileStoreChain> a = MakeClient(1);
  std::unique_ptr<FileStoreChain> b = MakeClient(2);
  const std::string content = RandomBytes(40 * kBlock + 77, 21);
  a->Create(kFile);
  for (uint64_t offset = 0; offset < content.size(); offset += 5000) {
    a->Write(kFile, offset, content.substr(offset, 5000), kKey);
  }
  Publish(*a, *b);
  // One read of the whole file fetches each block once; the first one also
  // the layout, which the log store keeps.
  ASSERT_TRUE(ReadAll(*b) == content);
  b->DropCaches({kFile});
  uint64_t before = b->BytesReadFromBucket();
  ASSERT_TRUE(ReadAll(*b) == content);
  const uint64_t once = b->BytesReadFromBucket() - before;
  EXPECT_GE(once, content.size());
  // Reads of a few KiB one after the other, as an application reads: what
  // the stages fetch ahead of them and what they fetch themselves share
  // each block, none is fetched twice.
  b->DropCaches({kFile});
  before = b->BytesReadFromBucket();
  std::string read;
  for (uint64_t offset = 0; offset < content.size(); offset += 3000) {
    read += b->Read(kFile, offset, 3000, kKey);
  }
  EXPECT_TRUE(read == content);
  EXPECT_EQ(b->BytesReadFromBucket() - before, once);
}

}  // namespace
