// A process killed while the adapter commits must leave the store either as
// it was before the commit or as the commit made it: each commit is one
// write batch of the key store. The writer is this test program itself,
// started afresh to run the disabled writer test.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CrashChild.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/TerminatingKeyStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "AdapterTestSupport.h"

namespace {

using MetaStoreCommonTest::T;
using MetaStoreTest::AppKey;

constexpr int kKeys = 300;
constexpr const char* kDirVariable = "ORVIK_ADAPTER_CRASH_DIR";
constexpr const char* kModeVariable = "ORVIK_ADAPTER_CRASH_MODE";

std::string KeyName(int key) {
  char name[16];
  std::snprintf(name, sizeof(name), "k%03d", key);
  return name;
}

// Generation g rewrites every key with a value of g and moves the marker
// key from g - 1 to g; a generation of a range set drops the odd keys.
std::string ValueOf(uint32_t generation) {
  std::string value = std::to_string(generation);
  value.append(700, 'v');
  return value;
}

BoxedKey MarkerKey(uint32_t generation) { return BoxedKey(BoxedIndex::GcTime, T("m" + std::to_string(generation))); }

void CommitGeneration(MetaStoreAdapter& adapter, uint32_t generation) {
  MetaStoreUpdates local;
  if (generation > 0) {
    local.AddDelete(MarkerKey(generation - 1));
  }
  local.AddPut(MarkerKey(generation), BoxedValue(T("marker")));
  MetaStoreUpdates remote;
  remote.SetOrigin(MetaStoreUpdates::UpdateOrigin::RemoteData);
  remote.SetRange(BoxedRange::WholeIndex(BoxedIndex::App));
  const bool dropOdd = generation % 3 == 2;
  for (int key = 0; key < kKeys; ++key) {
    if (dropOdd && key % 2 == 1) {
      continue;
    }
    remote.AddPut(AppKey(KeyName(key)), BoxedValue(T(ValueOf(generation))));
  }
  adapter.PrepareUpdates({&local, &remote});
  adapter.CommitUpdates({&local, &remote});
}

// Kills its own process with SIGKILL at the given put of the first batch
// that has that many puts, while the adapter is still filling the batch.
class KillingKeyStore final : public TerminatingKeyStore {
 public:
  KillingKeyStore(std::shared_ptr<KeyStore> store, int killAtPut)
      : TerminatingKeyStore(nullptr, std::move(store)), killAtPut_(killAtPut) {}

  std::shared_ptr<WriteBatch> CreateWriteBatch() override {
    return std::make_shared<Batch>(TerminatingKeyStore::CreateWriteBatch(), killAtPut_);
  }
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override {
    TerminatingKeyStore::CommitWrites(std::static_pointer_cast<Batch>(batch)->inner);
  }

 private:
  struct Batch final : WriteBatch {
    Batch(std::shared_ptr<WriteBatch> inner, int killAtPut) : inner(std::move(inner)), killAtPut(killAtPut) {}
    void Put(MemRange key, MemRange value) override {
      if (++puts == killAtPut) {
        raise(SIGKILL);
      }
      inner->Put(key, value);
    }
    void Delete(MemRange key) override { inner->Delete(key); }
    void Visit(const Visitor& visitor) override { inner->Visit(visitor); }
    size_t GetSize() override { return inner->GetSize(); }
    std::shared_ptr<WriteBatch> inner;
    int killAtPut;
    int puts = 0;
  };
  int killAtPut_;
};

TEST(MetaStoreAdapterCrashChild, DISABLED_CommitGenerationsUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  const char* mode = std::getenv(kModeVariable);
  if (dir == nullptr || mode == nullptr || !test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by the crash tests";
  }
  std::shared_ptr<KeyStore> store = MetaStoreTest::OpenLmdb(dir, PersistentKeyStore::ResourcePolicy::Keep);
  Logger parent("MetaStore");
  const std::string crashPoint = mode;
  // The killing store is put in front only for the generation it kills.
  auto killing = std::make_shared<KillingKeyStore>(store, kKeys / 2);
  MetaStoreAdapter adapter(parent, store, 0);
  MetaStoreAdapter killingAdapter(parent, killing, 0);
  for (uint32_t generation = 0;; ++generation) {
    if (crashPoint == "filling" && generation == 5) {
      CommitGeneration(killingAdapter, generation);
      _exit(4);
    }
    if (crashPoint != "none" && crashPoint != "filling" && generation == 5) {
      DebugPointManager::Enable();
      DebugPointManager::Instance().GetControl()->Arm(crashPoint, "Crash", 1, 1);
    }
    CommitGeneration(adapter, generation);
    test_support::ReportCrashChildProgress(generation);
  }
}

class MetaStoreAdapterCrashTest : public ::testing::Test {
 protected:
  // Runs the writer; kills it with SIGKILL after `killAfter` reported
  // generations when that is set. Returns the reported generations.
  std::vector<uint32_t> RunWriter(const std::string& crashPoint, int killAfter) {
    const test_support::CrashChildRun run = test_support::RunCrashChild(
        "MetaStoreAdapterCrashChild.DISABLED_CommitGenerationsUntilKilled",
        {{kDirVariable, (dir_.Path() / "db").string()}, {kModeVariable, crashPoint}}, killAfter);
    EXPECT_TRUE(run.KilledBySigkill()) << "status " << run.status;
    return run.reported;
  }

  // The generation the reopened store holds as a whole; fails the test when
  // the store mixes generations or its content is not exactly one
  // generation's.
  uint32_t StoredGeneration() {
    auto store = MetaStoreTest::OpenLmdb(dir_.Path() / "db", PersistentKeyStore::ResourcePolicy::Keep);
    const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(*store);
    std::vector<uint32_t> markers;
    for (const auto& [bytes, value] : space) {
      const ConstBoxedKey key = ConstBoxedKey::Parse(ConstTuple(bytes));
      if (key.GetIndexId() == BoxedIndex::GcTime) {
        markers.push_back(static_cast<uint32_t>(std::stoul(key.Unbox().Get(0).TextAsString().substr(1))));
      }
    }
    if (markers.size() != 1) {
      ADD_FAILURE() << markers.size() << " markers";
      return UINT32_MAX;
    }
    const uint32_t generation = markers.front();
    // Rebuild what that generation's commit leaves and compare whole spaces.
    TempDir expectedDir;
    std::shared_ptr<KeyStore> expectedStore =
        MetaStoreTest::OpenLmdb(expectedDir.Path() / "db", PersistentKeyStore::ResourcePolicy::Recreate);
    Logger parent("MetaStore");
    MetaStoreAdapter adapter(parent, expectedStore, 0);
    if (generation > 0) {
      CommitGeneration(adapter, generation - 1);
    }
    CommitGeneration(adapter, generation);
    EXPECT_EQ(space, MetaStoreTest::ReadKeySpace(*expectedStore)) << "generation " << generation;
    return generation;
  }

  TempDir dir_;
};

TEST_F(MetaStoreAdapterCrashTest, AKillDuringCommitsLeavesTheLastCommittedGenerationWhole) {
  const std::vector<uint32_t> reported = RunWriter("none", 12);
  ASSERT_GE(reported.size(), 12u);
  const uint32_t stored = StoredGeneration();
  EXPECT_GE(stored, reported.back());
  EXPECT_LE(stored, reported.back() + 1);
}

TEST_F(MetaStoreAdapterCrashTest, AKillInsideTheCommitLeavesThePreviousGeneration) {
  // Killed while the adapter fills the batch, then inside LMDB's write
  // transaction.
  for (const char* point : {"filling", "DbWriteBatch.ApplyAll", "DbWriteBatch.BeforeCommitTransaction"}) {
    SCOPED_TRACE(point);
    boost::filesystem::remove_all(dir_.Path() / "db");
    const std::vector<uint32_t> reported = RunWriter(point, 0);
    ASSERT_EQ(reported.size(), 5u);
    EXPECT_EQ(StoredGeneration(), 4u);
  }
}

}  // namespace
