// A writer process killed with SIGKILL in the middle of committing leaves the
// checksum record dirty. The next start must recompute the checksum, find it
// equal to the content (every commit carries its record), and raise no
// alarm; a value changed afterwards behind the store's back must raise one.
// The writer is this test program itself, started afresh to run the
// disabled writer test.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ConsistentKeyStoreTestSupport.h"
#include "CrashChild.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"

namespace {

using namespace consistent_test;
using keystore_test::TempDir;

constexpr const char* kDirVariable = "ORVIK_CONSISTENT_CRASH_DIR";
constexpr const char* kModeVariable = "ORVIK_CONSISTENT_CRASH_MODE";
constexpr int kKeys = 400;

// Each batch rewrites a window of keys (stating their old values) and deletes
// a few, so commits fold replacements, additions and removals.
TEST(ConsistentCrashChild, DISABLED_CommitUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  const char* mode = std::getenv(kModeVariable);
  if (dir == nullptr || mode == nullptr || !test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by the crash tests";
  }
  bool created = false;
  auto lmdb = OpenLmdb(dir, &created);
  V3::ConsistentKeyStore store(
      V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), created, NodeInfo()));
  std::map<std::string, std::string> model;
  const std::string crashPoint = mode;
  for (uint32_t batchNumber = 0;; ++batchNumber) {
    if (crashPoint != "none" && batchNumber == 5) {
      DebugPointManager::Enable();
      DebugPointManager::Instance().GetControl()->Arm(crashPoint, "Crash", 1, 1);
    }
    auto batch = store.CreateWriteBatch();
    for (int i = 0; i < 60; ++i) {
      const std::string key = Key("k" + std::to_string((batchNumber * 37 + i) % kKeys));
      const std::string value = Value(std::string(200 + i, static_cast<char>('a' + batchNumber % 26)));
      auto found = model.find(key);
      if (i % 10 == 9 && found != model.end()) {
        batch->Delete(Bytes(key), Bytes(found->second));
        model.erase(found);
        continue;
      }
      if (found != model.end()) {
        batch->Put(Bytes(key), Bytes(value), Bytes(found->second));
      } else {
        batch->Put(Bytes(key), Bytes(value), std::nullopt);
      }
      model[key] = value;
    }
    store.CommitWrites(batch);
    test_support::ReportCrashChildProgress(batchNumber);
  }
}

class ConsistentKeyStoreCrashTest : public ::testing::Test {
 protected:
  // Starts the writer; kills it with SIGKILL after `killAfter` reported
  // batches (0: the armed crash point ends it).
  void RunWriter(const std::string& crashPoint, int killAfter) {
    const test_support::CrashChildRun run =
        test_support::RunCrashChild("ConsistentCrashChild.DISABLED_CommitUntilKilled",
                                    {{kDirVariable, dir_.Path().string()}, {kModeVariable, crashPoint}}, killAfter);
    EXPECT_TRUE(run.KilledBySigkill()) << "status " << run.status;
  }

  TempDir dir_;
};

TEST_F(ConsistentKeyStoreCrashTest, KilledWriterLeavesADirtyButConsistentStore) {
  struct Case {
    const char* crashPoint;
    int killAfter;
  };
  for (const Case& c : {Case{"none", 30}, Case{"ConsistentKeyStore.BeforeCommit", 0},
                        Case{"DbWriteBatch.BeforeCommitTransaction", 0}}) {
    SCOPED_TRACE(c.crashPoint);
    boost::filesystem::remove_all(dir_.Path());
    RunWriter(c.crashPoint, c.killAfter);
    LogCapture log("ConsistentKeyStore");
    Reports reports;
    auto lmdb = OpenLmdb(dir_.Path());
    V3::ConsistentKeyStore store(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), false, NodeInfo(), reports.Callback()));
    EXPECT_EQ(log.Count(4, "Ungraceful exit detected! Persisted checksum: "), 1);
    EXPECT_EQ(log.Count(5, "Valid database checksum after ungraceful exit: "), 1);
    EXPECT_TRUE(reports.calls.empty());
    EXPECT_GT(store.GetStats().checksummedKeys, 0u);
    EXPECT_EQ(store.GetChecksum(), RawChecksum(*lmdb, RecordKey()));
  }
}

TEST_F(ConsistentKeyStoreCrashTest, ValueChangedAfterTheCrashIsReported) {
  RunWriter("none", 10);
  {
    auto lmdb = OpenLmdb(dir_.Path());
    auto iterator = lmdb->GetIterator(KeyRange(), nullptr);
    ASSERT_TRUE(iterator->IsValid());
    iterator->MoveNext();  // past the record, which orders first
    ASSERT_TRUE(iterator->IsValid());
    const std::string key = keystore_test::Text(iterator->Key());
    iterator.reset();
    lmdb->Put(Bytes(key), Bytes(Value("changed behind the store's back")));
  }
  Reports reports;
  auto lmdb = OpenLmdb(dir_.Path());
  V3::ConsistentKeyStore store(
      V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), false, NodeInfo(), reports.Callback()));
  ASSERT_EQ(reports.calls.size(), 1u);
  EXPECT_EQ(reports.calls[0].first, KeyStoreCorruptionError::InvalidChecksum);
  EXPECT_EQ(reports.calls[0].second, "Mismatched database checksum detected!");
}

}  // namespace
