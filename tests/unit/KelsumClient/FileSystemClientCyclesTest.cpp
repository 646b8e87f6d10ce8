// The real kelsum client on the hub for tests, the web service for tests and
// the S3 server, started and stopped fifty times in one process and one
// actor system: after a few warm-up cycles every cycle ends with the same
// actors, threads and descriptors as the one before, no block buffer in use,
// and the heap grows by no more than noise.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include "BlockStore/Common/BlockBuffer.h"
#include "ClientFixture.h"
#include "Common/Profile/Profiler.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ResourceCounts.h"
#include "TestDeadline.h"
#include "MissingPrerequisite.h"

namespace {

using namespace kelsum_client_test;
using namespace resource_counts;

/// The heap in use less the idle block buffers the process keeps pooled
/// for the next kelsum (bounded by the threads that used them, and freed
/// when the client goes).
size_t HeapLessPooledBuffers() {
  return HeapInUse() - size_t{BlockStore::BlockBuffer::IdleCount()} * BlockStore::BlockBuffer::RawBufferSize();
}

/// Whether `count` comes down to `level` within 30 s. A stopped actor's
/// object may still be going on a worker when the stop returns, with the
/// HTTP client thread it joins; a leak never comes down.
template <typename Count>
bool ComesDownTo(size_t level, Count count) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (count() > level) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

class CyclesTest : public ClientFixture {
 protected:
  S3rverPeer s3_{ORVIK_S3RVER_LAUNCHER, {"projects"}};
};

TEST_F(CyclesTest, FiftyStartsAndStopsOnTheHubLeaveNoActorThreadDescriptorOrMemoryBehind) {
  AwsSdkManager::InitApi();
  if (!s3_.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  PrepareKelsum(s3_);

  ActorSystem& system = peer_->System();
  constexpr int kCycles = 50;
  // The first cycles fill what the process keeps once used: first-use
  // statics, the allocator's per-thread caches, the transport's and the
  // peers' pools.
  constexpr int kWarmUpCycles = 5;
  size_t actors = 0;
  size_t threads = 0;
  size_t descriptors = 0;
  size_t heap = 0;
  size_t profilers = 0;
  int poolThreads = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    client_->Start(Credentials(), {});
    FileSystemAspects* files = client_->GetFileSystemAspects();
    ASSERT_NE(files, nullptr);
    const std::string text = "cycle " + std::to_string(cycle);
    WriteFile(*files, "/cycle.txt", text);
    EXPECT_EQ(ReadAll(*files, "/cycle.txt", text.size()), text);
    files->Delete("/cycle.txt");
    client_->Stop();
    ASSERT_EQ(Running(), std::vector<std::string>());
    ASSERT_EQ(BlockStore::BlockBuffer::InUseCount(), 0U);
    // The fixture keeps what the client reported until it is taken.
    static_cast<void>(progress_.Take());
    if (cycle == kWarmUpCycles - 1) {
      actors = RegisteredActors(system, ClientActorNames());
      threads = ProcessThreads();
      poolThreads = Poco::ThreadPool::defaultPool().allocated();
      descriptors = EntriesOf("/proc/self/fd");
      heap = HeapLessPooledBuffers();
      profilers = ProfilerRegistry::Instance().FindMatching(".*").size();
    }
    if (cycle >= kWarmUpCycles) {
      // Each cycle, so that a leak shows where it starts.
      ASSERT_EQ(RegisteredActors(system, ClientActorNames()), actors);
      // Exactly, but for the threads Poco's shared pool added: the
      // in-process web service serves on it, and it grows with concurrent
      // connections and ends an idle thread only at its next use a minute
      // later. Any other thread more is one the client left.
      const size_t poolGrowth =
          static_cast<size_t>(std::max(0, Poco::ThreadPool::defaultPool().allocated() - poolThreads));
      ASSERT_TRUE(ComesDownTo(threads + poolGrowth, &ProcessThreads))
          << ProcessThreads() << " threads, " << threads << " before";
      ASSERT_TRUE(ComesDownTo(descriptors, [] { return EntriesOf("/proc/self/fd"); }))
          << EntriesOf("/proc/self/fd") << " descriptors, " << descriptors << " before";
    }
  }
  // A kelsum client left behind holds its actors, their mailboxes, caches
  // and stores: hundreds of kilobytes a cycle. What may grow is noise and
  // the peers' own records of each start (the web service keeps every
  // request and token it served: some 7 KB a cycle).
  // The process keeps every profiler it made: each cycle's actors find
  // those of the cycle before. A worker the pool adds when more work than
  // ever runs at once brings one of its own, so a few may come.
  constexpr size_t kNewWorkers = 4;
  EXPECT_LE(ProfilerRegistry::Instance().FindMatching(".*").size(), profilers + kNewWorkers);
  constexpr size_t kMaxGrowthPerCycle = 24 * 1024;
  const size_t now = HeapLessPooledBuffers();
  const size_t grown = now - std::min(heap, now);
  EXPECT_LE(grown, kMaxGrowthPerCycle * (kCycles - kWarmUpCycles))
      << grown / (kCycles - kWarmUpCycles) << " bytes a cycle";
}

}  // namespace
