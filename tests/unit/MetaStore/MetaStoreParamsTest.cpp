#include <gtest/gtest.h>

#include <string>

#include "MetaStore/MetaStore/MetaStoreParams.h"

namespace {

// A client path fills only what it needs: everything else must already be
// what a client store expects.
TEST(MetaStoreParamsTest, DefaultsAreThoseOfAClientPath) {
  const MetaStoreParams params;
  EXPECT_EQ(params.keyStore, nullptr);
  EXPECT_EQ(params.nodeId, 0U);
  EXPECT_EQ(params.settings, nullptr);
  EXPECT_EQ(params.snapshotParams.transformBatchSize, 0U);
  EXPECT_FALSE(params.snapshotParams.filter);
  EXPECT_TRUE(params.writeOnlyRanges.empty());
  EXPECT_FALSE(params.serverSyncCallback);
  EXPECT_FALSE(params.stageFlag);
  EXPECT_FALSE(params.clientSyncParams.syncStaleMetadata);
}

// The client synchroniser calls its handlers without checking them: the
// defaults must be callable and do nothing.
TEST(MetaStoreParamsTest, DefaultClientSynchronizerHandlersAreCallable) {
  const MetaStoreParams params;
  ASSERT_TRUE(params.clientSyncParams.staleMetadataErrorHandler);
  ASSERT_TRUE(params.clientSyncParams.unresolvableConflictHandler);
  EXPECT_NO_THROW(params.clientSyncParams.staleMetadataErrorHandler("stale"));
  EXPECT_NO_THROW(params.clientSyncParams.unresolvableConflictHandler("conflict"));
}

}  // namespace
