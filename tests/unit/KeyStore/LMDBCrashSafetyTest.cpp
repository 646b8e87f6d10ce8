// A writer process killed with SIGKILL in the middle of writing must leave a
// store that reopens with every batch it committed and nothing of the batch
// it was writing. The writer is this test program itself, started afresh
// (so it inherits no threads or locks) to run the disabled writer test.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CrashChild.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::Bytes;
using keystore_test::TempDir;
using keystore_test::Text;

constexpr int kEntriesPerBatch = 300;
constexpr const char* kDirVariable = "ORVIK_KEYSTORE_CRASH_DIR";
constexpr const char* kModeVariable = "ORVIK_KEYSTORE_CRASH_MODE";

std::string BatchKey(uint32_t batch, int entry) {
  char key[32];
  std::snprintf(key, sizeof(key), "b%06u-e%03d", batch, entry);
  return key;
}

std::unique_ptr<LMDBStore> OpenStore(const boost::filesystem::path& path) {
  auto store = std::make_unique<LMDBStore>(std::make_shared<DefaultKeyComparator>(),
                                           LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store->Open(path, PersistentKeyStore::ResourcePolicy::Keep);
  return store;
}

void CommitBatch(LMDBStore& store, uint32_t batch) {
  auto writeBatch = store.CreateWriteBatch();
  // Values large enough that the map grows and commits write many pages.
  const std::string value(700, static_cast<char>('a' + batch % 26));
  for (int entry = 0; entry < kEntriesPerBatch; ++entry) {
    writeBatch->Put(Bytes(BatchKey(batch, entry)), Bytes(value));
  }
  store.CommitWrites(writeBatch);
}

// The writer. Runs only when started by the tests below; it never returns
// normally: it is killed by its parent, or by an armed debug point.
TEST(LMDBCrashChild, DISABLED_WriteBatchesUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  const char* mode = std::getenv(kModeVariable);
  if (dir == nullptr || mode == nullptr || !test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by the crash-safety tests";
  }
  auto store = OpenStore(dir);
  const std::string crashPoint = mode;
  for (uint32_t batch = 0;; ++batch) {
    if (crashPoint != "none" && batch == 5) {
      // The next commit dies inside its write transaction.
      DebugPointManager::Enable();
      DebugPointManager::Instance().GetControl()->Arm(crashPoint, "Crash", 1, 1);
    }
    CommitBatch(*store, batch);
    // Reported only once committed.
    test_support::ReportCrashChildProgress(batch);
  }
}

class LMDBCrashSafetyTest : public ::testing::Test {
 protected:
  // Starts the writer on the store directory; when `killAfter` is set, kills
  // it with SIGKILL once it has reported that many batches.
  test_support::CrashChildRun RunWriter(const std::string& crashPoint, int killAfter) {
    return test_support::RunCrashChild("LMDBCrashChild.DISABLED_WriteBatchesUntilKilled",
                                       {{kDirVariable, dir_.Path().string()}, {kModeVariable, crashPoint}},
                                       killAfter);
  }

  // Every batch is either whole or absent, and the present ones are
  // 0..n-1 without a gap. Returns n.
  uint32_t CheckWholeBatches() {
    auto store = OpenStore(dir_.Path());
    std::vector<int> counts;
    auto iterator = store->GetIterator(KeyRange(), nullptr);
    for (; iterator->IsValid(); iterator->MoveNext()) {
      const std::string key = Text(iterator->Key());
      const auto batch = static_cast<uint32_t>(std::stoul(key.substr(1, 6)));
      if (counts.size() <= batch) {
        counts.resize(batch + 1, 0);
      }
      ++counts[batch];
      EXPECT_EQ(iterator->Value().Size(), 700u);
    }
    for (size_t batch = 0; batch < counts.size(); ++batch) {
      EXPECT_EQ(counts[batch], kEntriesPerBatch) << "batch " << batch;
    }
    // The store is usable afterwards.
    CommitBatch(*store, static_cast<uint32_t>(counts.size()));
    return static_cast<uint32_t>(counts.size());
  }

  TempDir dir_;
};

TEST_F(LMDBCrashSafetyTest, KillDuringWritesKeepsEveryCommittedBatchWhole) {
  const test_support::CrashChildRun result = RunWriter("none", 40);
  ASSERT_TRUE(result.KilledBySigkill()) << "status " << result.status;
  ASSERT_GE(result.reported.size(), 40u);
  const uint32_t lastReported = result.reported.back();

  const uint32_t present = CheckWholeBatches();
  // Everything reported is there; at most the batch committed just before
  // the kill, not yet reported, is there besides.
  EXPECT_GE(present, lastReported + 1);
  EXPECT_LE(present, lastReported + 2);
}

TEST_F(LMDBCrashSafetyTest, KillInsideTheWriteTransactionLeavesNothingOfTheBatch) {
  for (const char* point : {"DbWriteBatch.ApplyAll", "DbWriteBatch.BeforeCommitTransaction"}) {
    SCOPED_TRACE(point);
    boost::filesystem::remove_all(dir_.Path());
    const test_support::CrashChildRun result = RunWriter(point, 0);
    ASSERT_TRUE(result.KilledBySigkill()) << "status " << result.status;
    ASSERT_EQ(result.reported.size(), 5u);
    EXPECT_EQ(CheckWholeBatches(), 5u);
  }
}

}  // namespace
