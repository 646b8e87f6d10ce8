// A writer killed with SIGKILL between the upload of a block's object and the
// commit of its layout: after the uploaded object, after the GC marker, and
// after the root pointer. The writer is this program itself, started afresh
// over an LMDB metadata file and a bucket on s3rver that outlive it. After
// the restart the block reads wholly old or wholly new, and the object left
// behind is found by the collection while nothing a root reaches is.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "CrashChild.h"
#include "KeyStore/Common/TerminatingKeyStore.h"
#include "LogStoreTestSupport.h"

namespace {

using logstore_test::LogStoreFixture;

constexpr const char* kDirVariable = "ORVIK_LOGSTORE_CRASH_DIR";
constexpr const char* kEndpointVariable = "ORVIK_LOGSTORE_CRASH_ENDPOINT";
constexpr const char* kBucketVariable = "ORVIK_LOGSTORE_CRASH_BUCKET";
constexpr const char* kPointVariable = "ORVIK_LOGSTORE_CRASH_POINT";

const FileId kFile(77, 5);

/// Kills its own process at the n-th metadata commit after it was armed:
/// before the commit reaches LMDB, or once it has.
class KillingKeyStore final : public TerminatingKeyStore {
 public:
  explicit KillingKeyStore(std::shared_ptr<KeyStore> store) : TerminatingKeyStore(nullptr, std::move(store)) {}

  void Arm(int commit, bool afterCommit) {
    afterCommit_ = afterCommit;
    killAt_ = commit;
  }
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override {
    const int armed = killAt_.load();
    const bool kill = armed > 0 && ++commits_ == armed;
    if (kill && !afterCommit_) {
      raise(SIGKILL);
    }
    TerminatingKeyStore::CommitWrites(std::move(batch));
    if (kill) {
      raise(SIGKILL);
    }
  }

 private:
  std::atomic<int> killAt_{0};
  std::atomic<bool> afterCommit_{false};
  int commits_ = 0;
};

struct CrashPoint {
  const char* name;
  int commit;
  bool afterCommit;
  /// What block 1 reads after the restart.
  const char* block1;
  /// GC markers stored by then.
  size_t markers;
};

// The overwrite of block 1 commits one GC marker, then the root pointer.
const CrashPoint kPoints[] = {
    {"uploaded", 1, false, "old-1", 0},
    {"marker", 2, false, "old-1", 1},
    {"root", 2, true, "new-1", 1},
};

class LogStoreCrashTest : public LogStoreFixture, public ::testing::WithParamInterface<CrashPoint> {};

TEST_F(LogStoreFixture, DISABLED_CrashChildOverwritesABlockUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  const char* endpoint = std::getenv(kEndpointVariable);
  const char* bucket = std::getenv(kBucketVariable);
  const char* point = std::getenv(kPointVariable);
  if (dir == nullptr || endpoint == nullptr || bucket == nullptr || point == nullptr ||
      !test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by the crash tests";
  }
  const CrashPoint* crash = nullptr;
  for (const CrashPoint& candidate : kPoints) {
    crash = std::string(candidate.name) == point ? &candidate : crash;
  }
  ASSERT_NE(crash, nullptr);
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(boost::filesystem::path(dir), PersistentKeyStore::ResourcePolicy::Keep);
  auto killing = std::make_shared<KillingKeyStore>(lmdb);
  StartMetaStoreOver(killing);
  StartS3Store(endpoint, bucket, false);
  StartLogStore(objects_);
  for (uint32_t block = 0; block < 3; ++block) {
    Put(kFile, block, "old-" + std::to_string(block));
  }
  test_support::ReportCrashChildProgress(1);
  killing->Arm(crash->commit, crash->afterCommit);
  Put(kFile, 1, "new-1");
  // Not reached: the commit kills the process.
  test_support::ReportCrashChildProgress(2);
}

TEST_P(LogStoreCrashTest, AfterTheRestartTheBlockIsWhollyOldOrNewAndTheLeftoverIsCollected) {
  ASSERT_TRUE(logstore_test::Peer().Ready()) << "The S3 server did not start: run ./dev deps";
  const std::string bucket = logstore_test::UniqueBucket("crash");
  StartS3Store(logstore_test::Peer().Endpoint(), bucket, true);
  const boost::filesystem::path metadata = dir_.Path() / "meta";
  boost::filesystem::create_directories(metadata);
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("LogStoreFixture.DISABLED_CrashChildOverwritesABlockUntilKilled",
                                  {{kDirVariable, metadata.string()},
                                   {kEndpointVariable, logstore_test::Peer().Endpoint()},
                                   {kBucketVariable, bucket},
                                   {kPointVariable, GetParam().name}});
  ASSERT_TRUE(run.KilledBySigkill()) << "status " << run.status;
  ASSERT_EQ(run.reported, std::vector<uint32_t>{1});

  StartMetaStore(metadata);
  StartLogStore(objects_);
  EXPECT_EQ(Read(kFile, 3), (std::map<uint32_t, std::string>{{0, "old-0"}, {1, GetParam().block1}, {2, "old-2"}}));

  EXPECT_EQ(Markers().size(), GetParam().markers);
  std::set<boost::uuids::uuid> reachable;
  CollectReachable(Root(kFile), &reachable);
  std::set<boost::uuids::uuid> stored;
  for (const std::string& key : ListKeys()) {
    stored.insert(boost::lexical_cast<boost::uuids::uuid>(key));
  }
  ASSERT_EQ(stored.size(), 4u) << "three old blocks and the new one";
  // A sweep over the bucket: each object is asked for as a block object.
  std::set<boost::uuids::uuid> named;
  RunInActor([&] {
    AwaitingObjectStore accessor(objects_);
    for (const boost::uuids::uuid& physId : stored) {
      BlockStore::Layout::ManagerContext context = CollectionContext(&accessor);
      for (const BlockStore::CandidateObject& candidate :
           BlockStore::LayoutGCHelper::GetReclaimCandidatesForBlockObject(physId, &context)) {
        named.insert(candidate.physId);
      }
    }
  });
  std::set<boost::uuids::uuid> leftover;
  for (const boost::uuids::uuid& physId : stored) {
    if (reachable.count(physId) == 0) {
      leftover.insert(physId);
    }
  }
  EXPECT_EQ(leftover.size(), 1u);
  EXPECT_EQ(named, leftover);
}

INSTANTIATE_TEST_SUITE_P(Points, LogStoreCrashTest, ::testing::ValuesIn(kPoints),
                         [](const ::testing::TestParamInfo<CrashPoint>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
