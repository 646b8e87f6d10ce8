// A process killed while the integrity-hash stage commits, closes or
// recomputes must leave a file whose next open finds no damage: the record
// travels in the same write as the data it covers, so whatever commit the
// file holds, its record matches it. The writer is this test program itself,
// started afresh to run the disabled writer test.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CrashChild.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "unit/MetaStoreHash/HashTestSupport.h"

namespace {

using MetaStoreCommonTest::T;
using MetaStoreHashTest::Finding;
using MetaStoreHashTest::HashChain;
using Policy = PersistentKeyStore::ResourcePolicy;

constexpr int kKeys = 200;
constexpr uint32_t kKilledGeneration = 5;
constexpr const char* kDirVariable = "ORVIK_HASH_CRASH_DIR";
constexpr const char* kModeVariable = "ORVIK_HASH_CRASH_MODE";

std::string KeyName(int key) {
  char name[16];
  std::snprintf(name, sizeof(name), "k%03d", key);
  return name;
}

BoxedKey MarkerKey() { return BoxedKey(BoxedIndex::GcTime, T(std::string("generation"))); }

// Generation g rewrites every key with a value of g, drops every third key
// on odd generations and records g in the marker.
void CommitGeneration(HashChain& chain, uint32_t generation) {
  MetaStoreUpdates set;
  set.AddPut(MarkerKey(), BoxedValue(T(std::to_string(generation))));
  std::string value = std::to_string(generation);
  value.append(300, 'v');
  for (int key = 0; key < kKeys; ++key) {
    if (generation % 2 == 1 && key % 3 == 0) {
      set.AddDelete(MetaStoreTest::AppKey(KeyName(key)));
    } else {
      set.AddPut(MetaStoreTest::AppKey(KeyName(key)), BoxedValue(T(value)));
    }
  }
  chain.Commit(set);
}

MetaStoreHashParams ChildParams(bool emptyMetadata) {
  MetaStoreHashParams params;
  params.emptyMetadata = emptyMetadata;
  params.creator.version = ExecutableVersion::SemVer(1, 25, 0);
  // A finding in the writer is a test failure the parent sees by its exit.
  params.corruptionHandler = [](KeyStoreCorruptionError, const std::string&) { _exit(5); };
  return params;
}

void Arm(const std::string& point) {
  DebugPointManager::Enable();
  DebugPointManager::Instance().GetControl()->Arm(point, "Crash", 1, 1);
}

// Modes: "commit:<point>" commits generations and is killed at the point
// during generation kKilledGeneration; "close" commits kKilledGeneration
// generations and is killed as it closes; "recompute:<point>" opens the
// existing file and is killed at the point while it checks it.
TEST(MetaStoreHashCrashChild, DISABLED_CommitUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  const char* modeText = std::getenv(kModeVariable);
  if (dir == nullptr || modeText == nullptr || !test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by the crash tests";
  }
  const std::string mode = modeText;
  const bool exists = boost::filesystem::exists(dir);
  std::shared_ptr<KeyStore> store = MetaStoreTest::OpenLmdb(dir, Policy::Keep);
  if (mode.rfind("recompute:", 0) == 0) {
    Arm(mode.substr(10));
  }
  HashChain chain(store, ChildParams(!exists));
  chain.hash.Open();
  if (mode.rfind("recompute:", 0) == 0) {
    _exit(4);
  }
  for (uint32_t generation = 0;; ++generation) {
    if (generation == kKilledGeneration) {
      if (mode == "close") {
        Arm("ConsistentKeyStore.Destructor");
        chain.hash.Close();
        _exit(4);
      }
      Arm(mode.substr(7));
    }
    CommitGeneration(chain, generation);
    test_support::ReportCrashChildProgress(generation);
    if (generation == kKilledGeneration) {
      _exit(4);
    }
  }
}

class MetaStoreHashCrashTest : public ::testing::Test {
 protected:
  // Runs the writer until it is killed; returns the generations it
  // reported.
  std::vector<uint32_t> RunWriter(const std::string& mode) {
    const test_support::CrashChildRun run =
        test_support::RunCrashChild("MetaStoreHashCrashChild.DISABLED_CommitUntilKilled",
                                    {{kDirVariable, Db().string()}, {kModeVariable, mode}});
    EXPECT_TRUE(run.KilledBySigkill()) << "status " << run.status;
    return run.reported;
  }

  boost::filesystem::path Db() const { return dir_.Path() / "db"; }

  // Reopens the file as the next start would; returns the generation its
  // marker names. Fails the test on any finding.
  uint32_t ReopenWithoutFindings() {
    std::vector<Finding> findings;
    LogCapture log("MetaStore.Hash");
    std::shared_ptr<KeyStore> store = MetaStoreTest::OpenLmdb(Db(), Policy::Keep);
    HashChain chain(store, MetaStoreHashTest::ParamsRecording(findings, false));
    chain.hash.Open();
    EXPECT_TRUE(findings.empty()) << findings.front().second;
    EXPECT_EQ(log.Count("Valid database checksum after ungraceful exit: "), 1);
    EXPECT_EQ(chain.hash.CalculateActualChecksum(), chain.hash.GetChecksum());
    const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(*store);
    auto marker = space.find(MetaStoreTest::BytesOf(MarkerKey().GetBoxedTuple()));
    if (marker == space.end()) {
      ADD_FAILURE() << "no marker";
      return UINT32_MAX;
    }
    const ConstTuple plain = ConstBoxedValue::Parse(ConstTuple(marker->second)).Unbox();
    chain.hash.Close();
    return static_cast<uint32_t>(std::stoul(plain.Get(0).TextAsString()));
  }

  TempDir dir_;
};

TEST_F(MetaStoreHashCrashTest, AKillInsideACommitReopensWithoutAFalseAlarm) {
  struct Case {
    const char* point;
    uint32_t stored;  // the generation the file holds afterwards
  };
  const Case cases[] = {
      {"ConsistentKeyStore.BeforeCommit", kKilledGeneration - 1},
      {"DbWriteBatch.ApplyAll", kKilledGeneration - 1},
      {"DbWriteBatch.BeforeCommitTransaction", kKilledGeneration - 1},
      {"ConsistentKeyStore.AfterCommit", kKilledGeneration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    boost::filesystem::remove_all(Db());
    const std::vector<uint32_t> reported = RunWriter(std::string("commit:") + c.point);
    ASSERT_EQ(reported.size(), kKilledGeneration);
    EXPECT_EQ(ReopenWithoutFindings(), c.stored);
  }
}

TEST_F(MetaStoreHashCrashTest, AKillWhileClosingReopensWithoutAFalseAlarm) {
  const std::vector<uint32_t> reported = RunWriter("close");
  ASSERT_EQ(reported.size(), kKilledGeneration);
  EXPECT_EQ(ReopenWithoutFindings(), kKilledGeneration - 1);
}

TEST_F(MetaStoreHashCrashTest, AKillWhileRecomputingLeavesTheCheckForTheNextOpen) {
  ASSERT_EQ(RunWriter("commit:ConsistentKeyStore.BeforeCommit").size(), kKilledGeneration);
  // Killed at the first key the check digests, before the record is rewritten.
  EXPECT_TRUE(RunWriter("recompute:ConsistentKeyStore.CalculateActualChecksum").empty());
  EXPECT_EQ(ReopenWithoutFindings(), kKilledGeneration - 1);
}

}  // namespace
