// The in-memory file store through its actor: every call is a message that
// the actor dispatches to one of the interfaces it serves.
#include "FileStore/MemFileStore/MemFileStore.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "ThrownBy.h"

namespace {

using FileStore::FileNodeManagerBase;
using FileStore::FileNodeManagerInternal;
using FileStore::FileStoreBase;
using FileStore::RequestOption;
using FileStore::RequestOptions;

// The store gets this as its constructor argument, and the tests place offsets relative to it,
// such as kChunk - 4, so that writes and reads straddle its multiples.
constexpr uint64_t kChunk = 262144;
const FileId kFile(5, 1);
const SecureString kKey("key");

// The bytes depend only on size and seed, since std::mt19937 yields the same sequence for a seed
// on every platform, so a failing comparison can be repeated.
std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) {
    // The result lies in 1 to 251 and is never zero, so a stale pattern byte cannot pass for the
    // zero fill that the gap and shrink tests expect.
    byte = static_cast<char>(random() % 251 + 1);
  }
  return bytes;
}

// Each test gets its own actor and store, so files never carry over between tests. The helpers
// wrap CallExternal, whose first argument is the priority of the call; they use 0 throughout. A
// test has to call Create before its first Put or Get, because the store refuses both for a file
// it does not know.
class MemFileStoreTest : public callable_test::SystemFixture {
 protected:
  MemFileStoreTest() {
    store_ = system_.CreateActorOf(system_.GetDispatcher(), "FileStore",
                                   [] { return new FileStore::MemFileStore(kChunk); });
  }

  // The range points into the caller's string rather than owning a copy, so data has to stay alive
  // until CallExternal hands back the outcome.
  FileStoreBase::PutOutcome Put(const std::string& data, uint64_t offset, const FileId& id = kFile,
                                RequestOptions options = {}) {
    return CallExternal(0, store_, &FileStoreBase::Put, id, MemRange(data.data(), data.size()), offset, kKey,
                        options);
  }
  // The result is as long as what the store reports as read, not as long as the request: at or
  // past the end of the file it is shorter or empty.
  std::string Get(uint64_t offset, uint64_t length, const FileId& id = kFile) {
    MutableBuffer storage(length);
    BasicMutableBuffer buffer(storage.Data(), length);
    const MemRange read = CallExternal(0, store_, &FileStoreBase::Get, id, &buffer, offset, kKey, RequestOptions());
    // The returned range must lie on the caller's own buffer. This is checked for empty reads too,
    // so the store has to keep the pointer even when it copies nothing.
    EXPECT_EQ(read.Data(), storage.Data());
    return std::string(read.Data(), read.Size());
  }
  void Create(const FileId& id = kFile) { CallExternal(0, store_, &FileNodeManagerBase::Create, id); }
  void SetEndOfFile(uint64_t size, const FileId& id = kFile) {
    CallExternal(0, store_, &FileStoreBase::SetEndOfFile, id, size, kKey);
  }
  // A false return, the store's answer for an unknown file, becomes nullopt. Tests that have just
  // created the file dereference the result directly.
  std::optional<FileMetadata> Metadata(const FileId& id = kFile) {
    FileMetadata metadata;
    if (!CallExternal(0, store_, &FileNodeManagerBase::GetFileMetadata, id, &metadata)) {
      return std::nullopt;
    }
    return metadata;
  }

  ActorRef store_;
};

TEST_F(MemFileStoreTest, WritesReadBackWithZerosInTheGapsAndAcrossChunkBoundaries) {
  Create();
  // The file is still empty, so bytes 0 to 999 are never written and must read as zeros; the size
  // becomes 1000 + 10 = 1010.
  Put("0123456789", 1000);
  EXPECT_EQ(Metadata()->size, 1010u);
  EXPECT_EQ(Get(0, 1010), std::string(1000, '\0') + "0123456789");
  Put("abcdefgh", kChunk - 4);  // 4 bytes in chunk 0, 4 in chunk 1
  EXPECT_EQ(Get(kChunk - 4, 8), "abcdefgh");
  // The end is the offset plus the length: kChunk - 4 + 8 = kChunk + 4.
  EXPECT_EQ(Metadata()->size, kChunk + 4);
  EXPECT_EQ(Get(kChunk + 4, 10), "");   // at the end
  EXPECT_EQ(Get(kChunk, 100), "efgh");  // cut at the end
  EXPECT_EQ(Get(5 * kChunk, 100), "");
  EXPECT_EQ(Get(0, 0), "");
  // A write of no bytes past the end extends the file with zeros.
  Put("", 3 * kChunk);
  EXPECT_EQ(Metadata()->size, 3 * kChunk);
  // The range runs from the old end, kChunk + 4, to the new one, 3 * kChunk, which is 2 * kChunk -
  // 4 bytes.
  EXPECT_EQ(Get(kChunk + 4, 2 * kChunk - 4), std::string(2 * kChunk - 4, '\0'));
}

TEST_F(MemFileStoreTest, AShrunkFileGrowsBackWithZerosAndAnUnknownFileIsCreatedBySettingItsEnd) {
  Create();
  const std::string data = Pattern(300, 1);
  Put(data, 0);
  // Shrinking to 100 and growing back must not bring bytes 100 to 299 of the pattern back to
  // light. As the pattern holds no zero byte, any survivor would break the comparison.
  SetEndOfFile(100);
  SetEndOfFile(300);
  EXPECT_EQ(Get(0, 300), data.substr(0, 100) + std::string(200, '\0'));
  // A write past the end after a shrink zeroes the bytes it skips.
  SetEndOfFile(50);
  // The file is 50 bytes long here, so the write skips 50 to 199 and ends the file at 201. The
  // read of 300 therefore returns 50 + 150 + 1 bytes.
  Put("x", 200);
  EXPECT_EQ(Get(0, 300), data.substr(0, 50) + std::string(150, '\0') + "x");

  const FileId fresh(6, 1);
  const uint64_t before = static_cast<uint64_t>(SystemClockNow());
  // Unlike Put, which throws for an unknown file, SetEndOfFile creates it, with zeros up to the
  // given size. The clock is read beforehand to give the creation time a lower bound.
  SetEndOfFile(kChunk + 10, fresh);
  const std::optional<FileMetadata> metadata = Metadata(fresh);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->size, kChunk + 10);
  EXPECT_GE(metadata->creationTime, before);
  EXPECT_GE(metadata->updateTime, metadata->creationTime);
  EXPECT_EQ(metadata->tiering.lastAccessDay, 1u);
  EXPECT_EQ(Get(0, kChunk + 10, fresh), std::string(kChunk + 10, '\0'));
}

TEST_F(MemFileStoreTest, UnknownFilesAreRefusedWhereTheyMustExistAndMadeByCreate) {
  const FileId unknown(9, 1);
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { Put("abc", 0, unknown); }).message, "Invalid key.");
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { Get(0, 3, unknown); }).message, "Invalid key.");
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] {
              CallExternal(0, store_, &FileStoreBase::SetUpdateTime, unknown, uint64_t{5}, kKey);
            }).message,
            "Invalid key.");
  // Asking for metadata is the one query here that reports a missing file through its return value
  // instead of an exception.
  EXPECT_FALSE(Metadata(unknown));
  CallExternal(0, store_, &FileStoreBase::Delete, unknown);  // no error
  Create(unknown);
  Put("abc", 0, unknown);
  EXPECT_EQ(Get(0, 3, unknown), "abc");
  // This Delete belongs to the node manager interface, the one above to the file store interface.
  // Both act on the same set of files, so the file written through Put is gone afterwards.
  CallExternal(0, store_, &FileNodeManagerBase::Delete, unknown);
  EXPECT_FALSE(Metadata(unknown));
  Create(unknown);
  EXPECT_EQ(Get(0, 3, unknown), "");  // deleted means gone: a new file is empty
}

TEST_F(MemFileStoreTest, CreatingAFileThatExistsKeepsItsBytes) {
  Create();
  // Two full chunks and 7 bytes more, so a second Create that dropped or reset any of the three
  // chunks would show in the read below.
  const std::string data = Pattern(2 * kChunk + 7, 2);
  Put(data, 0);
  const FileMetadata before = *Metadata();
  Create();
  EXPECT_EQ(*Metadata(), before);
  EXPECT_EQ(Get(0, data.size()), data);
  Put("tail", data.size());
  // Three old bytes and the four new ones are read in one go, which shows that the append joins
  // the existing end.
  EXPECT_EQ(Get(data.size() - 3, 7), data.substr(data.size() - 3) + "tail");
}

TEST_F(MemFileStoreTest, AWriteRangePastTheLastOffsetIsRefusedAndChangesNothing) {
  Create();
  Put("keep", 0);
  const FileMetadata before = *Metadata();
  // The offset is 2^64 - 4, so adding the 8 bytes wraps round to 4, which happens to be the size
  // of the file. A check that compared only the wrapped end with the size would let this write
  // through.
  Thrown thrown =
      ThrownBy<InvalidArgumentException>([&] { Put("12345678", std::numeric_limits<uint64_t>::max() - 3); });
  EXPECT_EQ(thrown.message, "Invalid argument");
  EXPECT_EQ(*Metadata(), before);
  EXPECT_EQ(Get(0, 10), "keep");
}

TEST_F(MemFileStoreTest, TheUpdateTimeIsStoredAsGivenAndWritesNeverPin) {
  Create();
  const uint64_t created = Metadata()->creationTime;
  CallExternal(0, store_, &FileStoreBase::SetUpdateTime, kFile, uint64_t{5}, kKey);
  EXPECT_EQ(Metadata()->updateTime, 5u);
  EXPECT_EQ(Metadata()->creationTime, created);
  EXPECT_EQ(Put("abc", 0, kFile, RequestOption::Pin), FileStoreBase::NoPin);
  // A write stamps its own time over the one set by hand, so 5 does not survive the Put.
  EXPECT_GT(Metadata()->updateTime, 5u);
  CallExternal(0, store_, &FileStoreBase::FlushAll);
  CallExternal(0, store_, &FileStoreBase::Flush, VecINodeIds{kFile});
  EXPECT_EQ(Get(0, 3), "abc");
}

TEST_F(MemFileStoreTest, TheNodeInterfacesAnswerForAStoreWithoutRemoteNodes) {
  Create();
  // One id exists and the other does not, and both get the same answers: these two queries do not
  // throw for an unknown file.
  for (const FileId& id : {kFile, FileId(9, 1)}) {
    EXPECT_FALSE(CallExternal(0, store_, &FileNodeManagerBase::IsCached, id));
    EXPECT_EQ(CallExternal(0, store_, &FileNodeManagerInternal::GetRemoteUploadState, id),
              FsEntryState::kNoRemoteUpload);
  }
  EXPECT_EQ(ThrownBy<NotImplementedException>([&] {
              CallExternal(0, store_, &FileNodeManagerBase::CreateFromMetadata, kFile, FileMetadata{},
                           ObjectLayout::BasePointer{});
            }).message,
            "This operation is not implemented.");
  // The metadata changes of the block path have nothing to change here.
  const FileMetadata before = *Metadata();
  CallExternal(0, store_, &FileNodeManagerBase::UpdateLocalMetadata, kFile,
               FileMetadataOperation(1, 2, 3, 400, TieringData{}));
  CallExternal(0, store_, &FileNodeManagerBase::UpdateGlobalMetadata, kFile,
               FileMetadataOperation(1, 2, 3, 400, TieringData{}));
  CallExternal(0, store_, &FileNodeManagerBase::InvalidateCache, VecINodeIds{kFile});
  CallExternal(0, store_, &FileNodeManagerBase::ClearLocalMetadata);
  EXPECT_EQ(*Metadata(), before);
  // An interface the store does not serve.
  EXPECT_EQ(
      ThrownBy<NotImplementedException>([&] { CallExternal(0, store_, &callable_test::Gate::Parked); }).message,
      "This operation is not implemented.");
}

TEST_F(MemFileStoreTest, TheInvalidationBarrierCallsItselfAtPriorityZeroOnlyWhenCalledAtAnother) {
  Profiler& barrier =
      ProfilerRegistry::Instance().GetProfiler("FileStore::MemFileStore::AwaitAllPendingInvalidates");
  SetProfilingEnabled(true);
  // The profiler comes from a process-wide registry and may already have counts, so the checks are
  // relative to this start value.
  const uint64_t start = barrier.GetCount();
  CallExternal(0, store_, &FileNodeManagerInternal::AwaitAllPendingInvalidates);
  EXPECT_EQ(barrier.GetCount(), start + 1);
  CallExternal(3, store_, &FileNodeManagerInternal::AwaitAllPendingInvalidates);
  // The call at priority 3 counts twice, once for itself and once for the call it makes to itself
  // at priority 0. With the single count from before, that makes 1 + 2 = 3.
  EXPECT_EQ(barrier.GetCount(), start + 3);
  // The switch is not part of the fixture, so it has to be turned off here or later tests in the
  // process would run with profiling on.
  SetProfilingEnabled(false);
}

TEST_F(MemFileStoreTest, RandomWritesResizesAndReadsMatchAModelByteForByte) {
  Create();
  // A fixed seed makes the whole sequence repeatable, so the step number printed by a failure is
  // enough to find it again.
  std::mt19937 random(43);
  std::string model;
  for (int step = 0; step < 400; ++step) {
    // Values 0 to 4 write, 5 and 6 resize, and 7 to 9 read, so half of the steps are writes on
    // average.
    const uint32_t kind = random() % 10;
    if (kind < 5) {
      const uint64_t offset = random() % (4 * kChunk);
      const std::string data = Pattern(random() % (kChunk + 100), static_cast<uint32_t>(step));
      Put(data, offset);
      // This also holds for data of length zero: an empty write past the end extends the model,
      // just as it extends the file.
      if (model.size() < offset + data.size()) {
        model.resize(offset + data.size(), '\0');
      }
      model.replace(offset, data.size(), data);
    } else if (kind < 7) {
      const uint64_t size = random() % (5 * kChunk);
      SetEndOfFile(size);
      model.resize(size, '\0');
    } else {
      // The extra 100 lets reads start at or past the end, and keeps the divisor above zero while
      // the model is still empty.
      const uint64_t offset = random() % (model.size() + 100);
      const uint64_t length = random() % (2 * kChunk);
      // The guard is needed because std::string::substr throws when the position lies beyond the
      // size, whereas the store answers such a read with no bytes.
      const std::string expected = offset < model.size() ? model.substr(offset, length) : std::string();
      ASSERT_EQ(Get(offset, length), expected) << "step " << step << ": " << length << " at " << offset;
    }
    // Only some steps read, so the size is compared after every step to catch a wrong write or
    // resize where it happens.
    ASSERT_EQ(Metadata()->size, model.size()) << "step " << step;
  }
  EXPECT_EQ(Get(0, model.size()), model);
}

TEST_F(MemFileStoreTest, TheStageSwitchesOfAMountAreServedAndChangeNothing) {
  Create();
  Put("kept", 0);
  // The file system switches these with every mount and unmount.
  for (const bool on : {false, true}) {
    CallExternal(0, store_, &BlockStore::PrefetcherControl::SetEnabled, on);
    CallExternal(0, store_, &BlockStore::MemCacheControl::SetEnabled, on);
  }
  // The last SetEnabled passed true, yet the prefetcher still reports itself as off: the store
  // accepts the switch without keeping it.
  EXPECT_FALSE(CallExternal(0, store_, &BlockStore::PrefetcherControl::IsEnabled));
  EXPECT_EQ(Get(0, 4), "kept");
}

}  // namespace
