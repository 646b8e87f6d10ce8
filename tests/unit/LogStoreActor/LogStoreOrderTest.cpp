// Many writers of one file at once: their object uploads are held at a gate
// in front of the store and let go in reverse order, so later writes finish
// their uploads first. The commits still reach the metadata store in the
// order the writes started, each write builds on the one before it, a
// failed upload fails exactly the writes that started after it, and a failed
// commit fails the writes whose layouts it carried.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "LogStoreTestSupport.h"
#include "TestDeadline.h"

namespace {

using logstore_test::FailingWrites;
using logstore_test::GatedLogStoreFixture;
using logstore_test::GatedUploadStore;
using logstore_test::UploadGate;

const FileId kFile(500, 4);

class LogStoreOrderTest : public GatedLogStoreFixture {};

TEST_F(LogStoreOrderTest, InterleavedWritersOfOneFileCommitInStartOrderWhateverOrderTheirUploadsEnd) {
  constexpr int kWriters = 24;
  const std::vector<uint32_t> blocks = {0, 1, 5, 130};
  struct Case {
    const char* name;
    int failing;  // -1: none
  };
  for (const Case& c : {Case{"all succeed", -1}, Case{"the 9th upload fails", 8}}) {
    SCOPED_TRACE(c.name);
    const FileId file(kFile.GetCounter() + (c.failing < 0 ? 0 : 1), kFile.GetNodeId());
    EnsureFile(file);
    std::vector<std::unique_ptr<BlockStore::PutRequest>> requests;
    std::vector<std::future<void>> answers;
    const uint32_t parkedBefore = static_cast<uint32_t>(CallExternal(0, gate_, &UploadGate::Parked));
    for (int i = 0; i < kWriters; ++i) {
      auto request = std::make_unique<BlockStore::PutRequest>();
      request->id = BlockStore::ExtendedObjectId(file);
      request->blocks.push_back(logstore_test::MakeBlock(blocks[i % blocks.size()], "w" + std::to_string(i)));
      answers.push_back(MakeExternalCall(0, log_, &BlockStore::BlockStoreBase::Put, request.get()));
      requests.push_back(std::move(request));
    }
    while (CallExternal(0, gate_, &UploadGate::Parked) < static_cast<int>(parkedBefore) + kWriters) {
    }
    for (int i = kWriters - 1; i >= 0; --i) {
      CallExternal(0, gate_, &UploadGate::Release, static_cast<int>(parkedBefore) + i, i == c.failing);
    }
    std::map<uint32_t, std::string> expected;
    uint64_t lastCommitted = 0;
    for (int i = 0; i < kWriters; ++i) {
      SCOPED_TRACE(i);
      if (c.failing < 0 || i < c.failing) {
        EXPECT_NO_THROW(answers[i].get());
        ASSERT_EQ(requests[i]->blockVersions.size(), 1u);
        // Each write builds on the root of the one that started before it.
        EXPECT_EQ(requests[i]->blockVersions[0].version.GetCounter(), static_cast<uint64_t>(i) + 1);
        expected[blocks[i % blocks.size()]] = "w" + std::to_string(i);
        lastCommitted = static_cast<uint64_t>(i) + 1;
      } else if (i == c.failing) {
        EXPECT_THROW(answers[i].get(), ObjectStoreInaccessibleException);
      } else {
        EXPECT_THROW(answers[i].get(), BlockStore::DependentOperationException);
      }
    }
    EXPECT_EQ(Root(file).ver.GetCounter(), lastCommitted);
    EXPECT_EQ(Read(file, 200), expected);
    size_t markers = 0;
    for (const auto& [physId, marker] : Markers()) {
      markers += marker.file == file ? 1 : 0;
    }
    EXPECT_EQ(markers, lastCommitted - blocks.size()) << "one replaced block per committed overwrite";
    const BlockStore::LogStorePerformance performance =
        CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
    EXPECT_EQ(performance.scheduledWrites, 0u);
  }
}

}  // namespace

namespace {

TEST_F(LogStoreOrderTest, ADeleteWaitsForTheWritesInFlightOfItsFileAndMarksWhatTheyCommitted) {
  const FileId file(900, 4);
  EnsureFile(file);
  BlockStore::PutRequest request;
  request.id = BlockStore::ExtendedObjectId(file);
  request.blocks.push_back(logstore_test::MakeBlock(0, "doomed"));
  const int parked = CallExternal(0, gate_, &UploadGate::Parked);
  std::future<void> put = MakeExternalCall(0, log_, &BlockStore::BlockStoreBase::Put, &request);
  while (CallExternal(0, gate_, &UploadGate::Parked) == parked) {
  }
  std::future<void> erase = MakeExternalCall(0, log_, &BlockStore::BlockStoreBase::Delete, file);
  // Had the delete not waited for the put, the put's root would be
  // committed after the delete and the file would keep it.
  CallExternal(0, gate_, &UploadGate::Release, parked, false);
  // The store does not stop a cancelled upload, so the put ends normally.
  put.get();
  erase.get();
  EXPECT_EQ(Root(file), ObjectLayout::Pointer());
  EXPECT_TRUE(Read(file, 10).empty());
  ASSERT_EQ(request.blockVersions.size(), 1u);
  size_t marked = 0;
  for (const auto& [physId, marker] : Markers()) {
    marked += marker.file == file ? 1 : 0;
  }
  EXPECT_EQ(marked, 1u) << "the put's root, marked by the delete";
  const BlockStore::LogStorePerformance performance =
      CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
  EXPECT_EQ(performance.deletes, 1u);
  EXPECT_EQ(performance.scheduledWrites, 0u);
}

}  // namespace

namespace {

// The buffers of finished uploads serve later ones: objects written into a
// larger buffer that an earlier, longer block filled, while other uploads
// are still in flight, hold their own bytes and no more.
TEST_F(LogStoreOrderTest, AnObjectWrittenIntoTheBufferOfALongerOneHoldsOnlyItsOwnBytes) {
  constexpr int kLong = 8;
  constexpr int kLetGo = 4;
  constexpr int kShort = 4;
  const auto fileOf = [](int i) { return FileId(2000 + static_cast<uint64_t>(i), 4); };
  const auto textOf = [](int i) {
    return i < kLong ? std::string(3000, static_cast<char>('a' + i)) : "short " + std::to_string(i);
  };
  std::vector<std::unique_ptr<BlockStore::PutRequest>> requests;
  std::vector<std::future<void>> answers;
  const auto start = [&](int i) {
    EnsureFile(fileOf(i));
    auto request = std::make_unique<BlockStore::PutRequest>();
    request->id = BlockStore::ExtendedObjectId(fileOf(i));
    request->blocks.push_back(logstore_test::MakeBlock(0, textOf(i)));
    answers.push_back(MakeExternalCall(0, log_, &BlockStore::BlockStoreBase::Put, request.get()));
    requests.push_back(std::move(request));
  };
  const auto awaitParked = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (CallExternal(0, gate_, &UploadGate::Parked) < count) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "uploads parked: fewer than " << count;
    }
  };
  for (int i = 0; i < kLong; ++i) {
    start(i);
  }
  awaitParked(kLong);
  for (int i = 0; i < kLetGo; ++i) {
    CallExternal(0, gate_, &UploadGate::Release, i, false);
    answers[static_cast<size_t>(i)].get();
  }
  // The long ones still in flight keep the finished ones' buffers spare.
  for (int i = kLong; i < kLong + kShort; ++i) {
    start(i);
  }
  awaitParked(kLong + kShort);
  for (int i = kLong + kShort - 1; i >= kLetGo; --i) {
    CallExternal(0, gate_, &UploadGate::Release, i, false);
  }
  for (int i = 0; i < kLong + kShort; ++i) {
    SCOPED_TRACE(i);
    if (i >= kLetGo) {
      EXPECT_NO_THROW(answers[static_cast<size_t>(i)].get());
    }
    const ObjectLayout::Pointer root = Root(fileOf(i));
    ASSERT_EQ(root.type, ObjectLayout::Pointer::Data);
    // The data area is the block as it was put, its aux area with it.
    const logstore_test::StoredObject stored = ReadStored(root.physId);
    const MemRange put = requests[static_cast<size_t>(i)]->blocks.front().buffer.GetRawBuffer().GetRange();
    EXPECT_EQ(stored.bytes.substr(stored.dataOffset), std::string(put.Data(), put.Size()));
    EXPECT_EQ(Read(fileOf(i), 1), (std::map<uint32_t, std::string>{{0, textOf(i)}}));
  }
}

}  // namespace

namespace {

class LogStoreCommitFailureTest : public LogStoreOrderTest {
 protected:
  void SetUp() override {
    lmdb_ = StoreActorsTest::OpenTupleLmdb(dir_.Path() / "meta");
    writes_ = std::make_shared<FailingWrites>(lmdb_);
    StartMetaStoreOver(writes_);
    StartMemoryStore();
    gate_ =
        system_.CreateActorOf(system_.GetDispatcher(), "Gate", [this] { return new GatedUploadStore(objects_); });
    StartLogStore(gate_);
  }

  std::shared_ptr<FailingWrites> writes_;
};

// The later writes of a file hand their layouts to the earliest one, whose
// commit stores them all: when that commit fails, none of them is stored,
// and each must hear so. A write still uploading then builds on the layout
// that was not stored, and fails with them.
TEST_F(LogStoreCommitFailureTest, TheWritesThatHandedTheirLayoutsToAFailedCommitFailWithIt) {
  constexpr int kWriters = 4;
  constexpr int kStillUploading = kWriters - 1;
  const FileId file(3000, 4);
  EnsureFile(file);
  std::vector<std::unique_ptr<BlockStore::PutRequest>> requests;
  // Starts a write of each block, its upload parked at the gate.
  const auto startWrites = [&](const std::string& tag) {
    std::vector<std::future<void>> answers;
    const int parked = CallExternal(0, gate_, &UploadGate::Parked);
    for (int i = 0; i < kWriters; ++i) {
      auto request = std::make_unique<BlockStore::PutRequest>();
      request->id = BlockStore::ExtendedObjectId(file);
      request->blocks.push_back(logstore_test::MakeBlock(static_cast<uint32_t>(i), tag + std::to_string(i)));
      answers.push_back(MakeExternalCall(0, log_, &BlockStore::BlockStoreBase::Put, request.get()));
      requests.push_back(std::move(request));
    }
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (CallExternal(0, gate_, &UploadGate::Parked) < parked + kWriters) {
      EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "uploads parked: fewer than " << kWriters;
    }
    return std::make_pair(parked, std::move(answers));
  };
  auto [first, answers] = startWrites("w");
  // The later uploads but the last end first: their writes hand their
  // layouts to the first one and wait for it.
  for (int i = kStillUploading - 1; i > 0; --i) {
    CallExternal(0, gate_, &UploadGate::Release, first + i, false);
  }
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance).pendingCompletionWrites <
         static_cast<uint64_t>(kStillUploading - 1)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the later writes did not wait for the first";
  }
  writes_->SetFailing(true);
  CallExternal(0, gate_, &UploadGate::Release, first, false);
  EXPECT_THROW(answers[0].get(), NotEnoughDiskSpaceException);
  for (int i = 1; i < kStillUploading; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(answers[static_cast<size_t>(i)].get(), BlockStore::DependentOperationException)
        << "answered as stored, but no committed layout holds its block";
  }
  writes_->SetFailing(false);
  CallExternal(0, gate_, &UploadGate::Release, first + kStillUploading, false);
  EXPECT_THROW(answers[kStillUploading].get(), BlockStore::DependentOperationException)
      << "committed over the layout whose commit failed";
  EXPECT_EQ(Root(file), ObjectLayout::Pointer());
  EXPECT_TRUE(Read(file, kWriters).empty());
  // Nothing is left waiting: the writes asked again are stored.
  auto [again, retried] = startWrites("again ");
  std::map<uint32_t, std::string> expected;
  for (int i = 0; i < kWriters; ++i) {
    CallExternal(0, gate_, &UploadGate::Release, again + i, false);
    EXPECT_NO_THROW(retried[static_cast<size_t>(i)].get());
    expected[static_cast<uint32_t>(i)] = "again " + std::to_string(i);
  }
  EXPECT_EQ(Read(file, kWriters), expected);
  EXPECT_EQ(CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance).scheduledWrites, 0u);
}

}  // namespace
