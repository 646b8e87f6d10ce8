// A burst of remote updates at the file-system actor over the real chain, one
// call per batch from a thread that does not wait for the answers, and what
// the actor's performance record shows of their queue afterwards. (The
// metadata store itself has only a few batches unanswered at a time; the
// burst from another client through it is FileSystemActorNotificationOrderTest's.)
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "Actors/ActorCall.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystemActorChain.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;

/// The stored data-size counter at `value`: each update replaces the size
/// the actor reports, so the last one processed shows.
std::shared_ptr<MetaStoreRemoteUpdate> DataSizeUpdate(uint64_t value) {
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  update->operation = UpdateOperation::Put;
  update->key = BuildTuple({TupleElement(uint8_t{4}), TupleElement(uint8_t{2}), TupleElement(uint32_t{1})});
  update->value = BuildTuple({TupleElement(value)});
  return update;
}

TEST(FileSystemActorRemoteBurstTest, TenThousandUpdatesAreProcessedInOrderOneBatchAtATimeThroughABoundedQueue) {
  constexpr uint64_t kUpdates = 10000;
  FileSystemActorChain fs;
  ASSERT_TRUE(fs.Ready()) << "The S3 server did not start: run ./dev deps";
  FsClient& client = fs.First();
  for (uint64_t value = 1; value <= kUpdates; ++value) {
    static_cast<void>(MakeExternalCall(0, client.Actor(), &MetaStoreObserver::OnRemoteUpdates,
                                       MetaStoreObserver::MetaStoreTransaction{DataSizeUpdate(value)}));
  }
  ASSERT_TRUE(client.Settle());

  const FileSystemPerformance performance = CallExternal(0, client.Actor(), &FileSystem::GetPerformance);
  const FileSystemPerformance::RemoteUpdates& updates = performance.remoteUpdates;
  // Every update was processed, the last one last.
  EXPECT_EQ(CallExternal(0, client.Actor(), &FileSystem::GetSize).data, kUpdates);
  EXPECT_EQ(updates.queue.told + updates.queue.merged, kUpdates);
  EXPECT_EQ(updates.queue.failed, 0u);
  // The queue never held more than its bound of batches: those that found
  // it full joined the newest waiting one, so the burst cost far fewer
  // processing calls than batches, and the largest of them says how many.
  EXPECT_GE(updates.queue.highWater, 1u);
  EXPECT_LE(updates.queue.highWater, 64u);
  EXPECT_LT(updates.queue.told, kUpdates);
  EXPECT_GT(updates.largestBatch, 1u);
  EXPECT_LE(updates.largestBatch, updates.queue.merged + 1);
  EXPECT_EQ(updates.queue.inFlight, 0u);
  EXPECT_EQ(updates.queue.queued, 0u);
}

}  // namespace
