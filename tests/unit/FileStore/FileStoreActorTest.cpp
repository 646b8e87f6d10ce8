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

#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "ThrownBy.h"
#include "unit/FileStore/FileStoreActorFixture.h"
#include "unit/Metadata/TraceEvents.h"

namespace {

using FileStore::FileNodeManagerBase;
using FileStore::FileStoreBase;
using FileStore::RequestOption;
using FileStore::RequestOptions;
using FileStoreTest::FileStoreActorTest;
using FileStoreTest::kBlock;
using FileStoreTest::kFile;
using FileStoreTest::kKey;
using FileStoreTest::Pattern;
using FileStoreTest::StageGate;
using FileStoreTest::WaitUntilParkedOrDone;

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
      if (kind == 9) {
        DropCached();
      }
      ASSERT_EQ(Copied(GetShared(offset, length)), expected)
          << "step " << step << ": shared " << length << " at " << offset;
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

TEST_F(FileStoreActorTest, SharedBytesOfAReadStayAsReadThroughLaterWritesAndDrops) {
  const std::string data = Pattern(3 * kBlock, 8);
  Put(data, 0);
  // Cached and fetched blocks alike: the first read fills the cache.
  DropCached();
  const SharedBytes fetched = GetShared(5, 3 * kBlock);
  const SharedBytes cached = GetShared(kBlock - 1, 2 * kBlock);
  EXPECT_EQ(fetched.Size(), 3 * kBlock - 5);  // clipped to the end of the file
  Put(std::string(3 * kBlock, 'x'), 0);
  DropCached();
  EXPECT_EQ(Copied(fetched), data.substr(5));
  EXPECT_EQ(Copied(cached), data.substr(kBlock - 1, 2 * kBlock));
  EXPECT_EQ(Copied(GetShared(0, 4)), "xxxx");
  EXPECT_EQ(GetShared(3 * kBlock, 10).Size(), 0u);
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { GetShared(0, 10, FileId(98, FileStoreTest::kNode)); }).message,
            "Invalid key.");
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
