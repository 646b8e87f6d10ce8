// A write that waits for cache pages serves a file-system call, and a
// disable or a stop of the cache waits for the calls inside its gate: the
// wait must end within the file system's time-out, with its cause, and
// lose nothing written before.
#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "BoundedCall.h"
#include "Common/Exceptions.h"
#include "FileTestSupport.h"
#include "MissingPrerequisite.h"
#include "TestDeadline.h"
#include "unit/CacheAdapter/AdapterFixture.h"

namespace adapter_test {
namespace {

using BlockStore::CacheControl;

const FileId kFile(23, 1);

/// The small cache on a disk of 16 MiB, with the file system's time-out
/// `ioTimeoutS`.
class CachePageWaitTest : public AdapterFixture {
 protected:
  explicit CachePageWaitTest(uint32_t ioTimeoutS = 1) : disk_(dir_.Path() / "disk", "size=16m") {
    if (disk_.Mounted()) {
      StartSmallCacheOn(dir_.Path() / "disk", kFile, ioTimeoutS);
    }
  }
  ~CachePageWaitTest() override {
    // Before the disk goes.
    if (adapter_ != nullptr) {
      system_.StopActor(adapter_, test_support::kDeadline);
      adapter_ = nullptr;
    }
  }

  static BlockStore::PutRequest Put(uint32_t block) { return NumberedPut(kFile, block); }
  /// The put, waited for with the tests' deadline: a write that waits for
  /// ever cannot be ended from here, and the test then stops at its line.
  void PutWithin(BlockStore::PutRequest* put, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    test_support::FinishCall(
        MakeExternalCall(0, adapter_, &BlockStore::BlockStoreBase::Put, put), "The cache actor's put",
        "the write waits for a page", [] { return false; }, file, line);
  }

  /// Dirty pages until a write finds none (each put is one page); answers
  /// how many were written. A write that cannot get a page ends with
  /// NotEnoughDiskSpaceException once the time-out has passed.
  uint32_t FillWithDirtyPages(std::string* failure) {
    const BlockStore::CacheInfo info = CallExternal(0, adapter_, &CacheControl::GetCacheInfo);
    uint32_t written = 0;
    for (; written <= info.totalPages && failure->empty(); ++written) {
      BlockStore::PutRequest put = Put(written);
      try {
        PutWithin(&put);
      } catch (const NotEnoughDiskSpaceException& e) {
        *failure = GetOriginalExceptionMessage(e);
      }
    }
    return written - 1;
  }

  SmallTmpfs disk_;
};

TEST_F(CachePageWaitTest, AWriteWithoutPagesFailsForLackOfSpaceWithinTheTimeOutAndADisableDoesNotWaitForIt) {
  if (!disk_.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  }
  // The object store is not accessible: no upload frees a page.
  CallExternal(0, adapter_, &CacheControl::SetBackendPutLimit, 0u);
  const BlockStore::CacheInfo info = CallExternal(0, adapter_, &CacheControl::GetCacheInfo);
  ASSERT_LT(info.totalPages, info.maxConfiguredSize / info.pageSize) << "the data file is below its size";
  std::string failure;
  const uint32_t written = FillWithDirtyPages(&failure);
  EXPECT_EQ(failure, "No cache page came free for the write within 1s: the disk has no room to expand the cache.");
  EXPECT_GT(written, 0u);

  // A write waiting for pages holds the gate; the disable behind it ends
  // with that write's time-out.
  BlockStore::PutRequest waiting = Put(written);
  std::future<void> write = MakeExternalCall(0, adapter_, &BlockStore::BlockStoreBase::Put, &waiting);
  test_support::FinishCall(
      MakeExternalCall(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::NoFlush),
      "The cache actor's disable", "the disable waits in the gate", [] { return false; }, __FILE__, __LINE__);
  EXPECT_THROW(test_support::FinishCall(
                   std::move(write), "The cache actor's put", "the write waits for a page", [] { return false; },
                   __FILE__, __LINE__),
               NotEnoughDiskSpaceException);

  // Every write acknowledged before is still there, dirty.
  CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  EXPECT_EQ(CallExternal(0, adapter_, &CacheControl::GetDirtyObjects), std::set<FileId>{kFile});
  ExpectNumberedBlocks(adapter_, kFile, written);
}

/// As above, with the file system's default time-out of 150 s.
class CacheStoreBackTest : public CachePageWaitTest {
 protected:
  CacheStoreBackTest() : CachePageWaitTest(150) {}
};

TEST_F(CacheStoreBackTest, AWriteWaitingForPagesGoesOnOnceTheObjectStoreIsBack) {
  if (!disk_.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  }
  CallExternal(0, adapter_, &CacheControl::EnableBackendWrites);
  CallExternal(0, adapter_, &CacheControl::SetBackendPutLimit, 0u);
  // Every page dirty: with no time-out this short, the first write left
  // without a page is the one that waits.
  const BlockStore::CacheInfo info = CallExternal(0, adapter_, &CacheControl::GetCacheInfo);
  uint32_t written = 0;
  for (; written + 1 < info.totalPages; ++written) {
    BlockStore::PutRequest put = Put(written);
    PutWithin(&put);
  }
  BlockStore::PutRequest waiting = Put(written);
  std::future<void> write = MakeExternalCall(0, adapter_, &BlockStore::BlockStoreBase::Put, &waiting);
  // Behind the write on the cache's actor: the store comes back while the
  // write waits. The write must go on with the uploads, long before its
  // time-out.
  CallExternal(0, adapter_, &CacheControl::SetBackendPutLimit, 16u);
  test_support::FinishCall(
      std::move(write), "The cache actor's put", "the write waits for a page", [] { return false; }, __FILE__,
      __LINE__);
  ++written;
  ExpectNumberedBlocks(adapter_, kFile, written);
}

}  // namespace
}  // namespace adapter_test
