// A page write of the cache data file is acknowledged once its future
// completes. A writer process is killed with SIGKILL at a random point of its
// stream of page writes, again and again on one file; after every kill the
// file must open (its header is never torn), report the unclean stop, and
// hold every acknowledged page byte for byte.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "BlockStore/CacheStore/CacheStore.h"
#include "CallableTestSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "CrashChild.h"
#include "TempDir.h"

namespace {

using BlockStore::CacheStore;
using BlockStore::CacheStoreParams;

constexpr uint64_t kPageSize = 512;
constexpr uint64_t kPages = 64;

// The bytes write `sequence` of run `run` puts into its page.
std::string Content(uint32_t run, uint64_t sequence) {
  std::string bytes(kPageSize, '\0');
  std::mt19937_64 random(run * 1000003ULL + sequence);
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

class CacheFileCrash : public callable_test::SystemFixture {};

// Writes page sequence % 64 with the run's content for ever, reporting each
// sequence once its write has completed.
TEST_F(CacheFileCrash, DISABLED_WriteUntilKilled) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP();
  }
  const uint32_t run = static_cast<uint32_t>(std::stoul(std::getenv("ORVIK_CACHE_RUN")));
  RunInActor([&] {
    CacheStore store(CacheStoreParams{4, std::getenv("ORVIK_CACHE_FILE"), kPageSize});
    store.OpenForRecovery();
    store.Resize(kPages);
    for (uint64_t sequence = 0;; ++sequence) {
      const std::string bytes = Content(run, sequence);
      store.Save(sequence % kPages, 0, MemRange(bytes.data(), bytes.size()))->Get(*CurrentActor());
      test_support::ReportCrashChildProgress(static_cast<uint32_t>(sequence));
    }
  });
}

TEST_F(CacheFileCrash, EveryAcknowledgedPageSurvivesAKillAndTheFileOpens) {
  TempDir dir;
  const std::string path = (dir.Path() / "cache" / "store").string();
  std::random_device device;
  const uint32_t seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (uint32_t run = 0; run < 200; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int killAfter = std::uniform_int_distribution<int>(1, 40)(random);
    const test_support::CrashChildRun child = test_support::RunCrashChild(
        "CacheFileCrash.DISABLED_WriteUntilKilled",
        {{"ORVIK_CACHE_FILE", path}, {"ORVIK_CACHE_RUN", std::to_string(run)}}, killAfter);
    ASSERT_TRUE(child.KilledBySigkill()) << child.status;
    ASSERT_GE(child.reported.size(), static_cast<size_t>(killAfter));
    const uint64_t last = child.reported.back();
    bool clean = true;
    uint64_t pageCount = 0;
    std::string mismatch;
    RunInActor([&] {
      CacheStore store(CacheStoreParams{4, path, kPageSize});
      store.OpenForRecovery();
      clean = store.WasClosedGracefully();
      pageCount = store.GetPageCount();
      // The newest 63 acknowledged writes each own their page; a write in
      // flight at the kill may only have touched the page of sequence last - 63.
      for (uint64_t sequence = last >= kPages - 1 ? last - (kPages - 2) : 0; sequence <= last; ++sequence) {
        MutableBuffer buffer(kPageSize);
        store.Load(sequence % kPages, 0, &buffer);
        if (std::string(buffer.Data(), buffer.Size()) != Content(run, sequence) && mismatch.empty()) {
          mismatch = "acknowledged write " + std::to_string(sequence) + " lost";
        }
      }
      store.Close();
    });
    EXPECT_FALSE(clean);
    EXPECT_EQ(pageCount, kPages);
    ASSERT_EQ(mismatch, "");
  }
}

}  // namespace
