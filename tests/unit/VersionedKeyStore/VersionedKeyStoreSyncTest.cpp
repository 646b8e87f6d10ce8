// A hub and clients exchanging changes through FetchUpdates and ApplyUpdates
// as the synchroniser does, with both metadata collectors at work and a full
// synchronisation of a client that fell behind the hub's collection.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ThrownBy.h"

#include "Common/Utils/Settings.h"
#include "KeyStore/V3/VersionedKeyStore/HubMetadataGC.h"
#include "ManualClock.h"
#include "VersionedStoreTestSupport.h"

namespace {

using namespace versioned_test;

bool HasRecordOf(Side& side, const std::string& kindPrefix, const std::string& key) {
  for (const auto& [record, value] : side.Records()) {
    if (record.rfind(kindPrefix, 0) == 0 && record.find(K(key).ToString()) != std::string::npos) {
      return true;
    }
  }
  return false;
}

class SyncTest : public ::testing::Test {
 protected:
  static BasicSettings GcSettings() {
    BasicSettings settings;
    settings.Set("metadataGC.retentionPeriod", uint64_t{1000});
    settings.Set("metadataGC.markerInterval", uint64_t{100});
    return settings;
  }

  // The hub's collector iterations, as its scheduled calls would arrive.
  void HubIteration(uint64_t atMs) {
    clock_->SetSystemMs(atMs);
    hub_.store->PerformGCIteration(++iteration_);
  }

  const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  uint64_t iteration_ = 0;  // the collector's first scheduled iteration is 1
  BasicSettings settings_ = GcSettings();
  Side hub_{0, 2, [this](V3::VersionedKeyStoreParams& params) {
              params.hubGcSettings = &settings_;
              params.time = clock_;
            }};
  Side active_{5};
  Side stale_{6};
  VersionVector hubKnowsActive_;
  VersionVector activeKnowsHub_;
  VersionVector staleKnowsHub_;
};

TEST_F(SyncTest, CollectorsRemoveOnlyWhatBothSidesHavePassed) {
  for (int i = 1; i <= 3; ++i) {
    active_.Put("a" + std::to_string(i), "v");
  }
  active_.Delete("a1");
  ASSERT_TRUE(HasRecordOf(active_, "(2, ", "a1"));
  // The client keeps its deletion record until a fetch from a start past it
  // finds it also persisted locally.
  Transfer(active_, hub_, hubKnowsActive_);
  EXPECT_TRUE(HasRecordOf(active_, "(2, ", "a1"));
  active_.store->Flush();
  Transfer(active_, hub_, hubKnowsActive_);
  EXPECT_FALSE(HasRecordOf(active_, "(2, ", "a1"));
  EXPECT_FALSE(HasRecordOf(active_, "(255, ", "a1"));
  // The hub keeps it until a marker covering it is older than the retention
  // period.
  ASSERT_TRUE(HasRecordOf(hub_, "(2, ", "a1"));
  HubIteration(0);
  HubIteration(600);
  EXPECT_TRUE(HasRecordOf(hub_, "(2, ", "a1"));
  VersionVector from;
  VersionVector to;
  VersionVector gcTime;
  hub_.store->FetchUpdates(from, to, 0, gcTime, {});
  EXPECT_TRUE(gcTime.IsEmpty()) << "nothing collected yet";
  active_.Delete("a2");
  Transfer(active_, hub_, hubKnowsActive_);
  HubIteration(1000);  // the marker of time 0 is exactly as old as the retention period
  EXPECT_FALSE(HasRecordOf(hub_, "(2, ", "a1"));
  EXPECT_TRUE(HasRecordOf(hub_, "(2, ", "a2")) << "the marker of time 0 did not cover the later deletion";
  HubIteration(1600);
  EXPECT_TRUE(HasRecordOf(hub_, "(2, ", "a2")) << "the marker of time 600 came before that deletion";
  HubIteration(2000);
  EXPECT_FALSE(HasRecordOf(hub_, "(2, ", "a2"));
  gcTime = VersionVector();
  hub_.store->FetchUpdates(from, to, 0, gcTime, {});
  EXPECT_EQ(gcTime.GetCounterOf(5), 5u) << "the hub hands out how far it has collected";
  EXPECT_TRUE(hub_.consistent->GetChecksum() == hub_.consistent->CalculateActualChecksum());
  EXPECT_TRUE(active_.consistent->GetChecksum() == active_.consistent->CalculateActualChecksum());
}

TEST_F(SyncTest, AClientWithoutAMarkerPatternKeepsItsValuesThroughCollections) {
  Side client{7, 1, [](V3::VersionedKeyStoreParams& params) { params.gcKeyPattern = Tuple(); }};
  client.Put("kept", "v");
  client.Delete("gone");
  VersionVector hubKnowsClient;
  Transfer(client, hub_, hubKnowsClient);
  client.store->Flush();
  client.Put("later", "w");
  Transfer(client, hub_, hubKnowsClient);
  client.store->Flush();
  Transfer(client, hub_, hubKnowsClient);
  EXPECT_EQ(client.Live(), (std::map<std::string, std::string>{{K("kept").ToString(), V("v").ToString()},
                                                               {K("later").ToString(), V("w").ToString()}}));
  EXPECT_TRUE(client.consistent->GetChecksum() == client.consistent->CalculateActualChecksum());
}

TEST_F(SyncTest, FullSyncBringsAStaleClientToTheHubsExactContent) {
  for (int i = 1; i <= 6; ++i) {
    active_.Put("k" + std::to_string(i), "v" + std::to_string(i));
  }
  Transfer(active_, hub_, hubKnowsActive_);
  Transfer(hub_, stale_, staleKnowsHub_);
  ASSERT_EQ(stale_.Live(), hub_.Live());

  // While the stale client is away, keys are deleted and changed, and the
  // hub collects the deletion records.
  active_.Delete("k2");
  active_.Delete("k4");
  active_.Put("k5", "changed");
  hub_.Delete("k6");
  Transfer(active_, hub_, hubKnowsActive_);
  HubIteration(0);
  HubIteration(2000);
  ASSERT_FALSE(HasRecordOf(hub_, "(2, ", "k2"));

  // Incremental updates can no longer tell the stale client of k2, k4, k6.
  VersionVector start = staleKnowsHub_;
  VersionVector end;
  VersionVector gcTime;
  auto incremental = hub_.store->FetchUpdates(start, end, 0, gcTime, {});
  ASSERT_FALSE(gcTime.IsCoveredBy(staleKnowsHub_)) << "the hub's collection is ahead of the client";
  stale_.store->ApplyUpdates(*incremental, start, end);
  EXPECT_NE(stale_.Live(), hub_.Live());

  // Full synchronisation up to the hub's current time, in small batches.
  const VersionVector limit = hub_.store->GetSyncTime();
  VersionVector streamStart;
  Version progress;
  V3::FullSyncStats stats;
  for (int round = 0; round < 20; ++round) {
    VersionVector streamEnd = limit;
    VersionVector unused;
    auto batch = hub_.store->FetchUpdates(streamStart, streamEnd, 60, unused, {});
    progress = stale_.store->ApplyFullSyncUpdates(*batch, streamStart, progress, limit, &stats);
    if (streamStart == limit) {
      break;
    }
  }
  EXPECT_EQ(stale_.Live(), hub_.Live());
  EXPECT_EQ(stale_.DataRecords(), hub_.DataRecords()) << "every record and index entry as on the hub";
  EXPECT_EQ(stats.deletedKeys, 3u);
  EXPECT_TRUE(stale_.consistent->GetChecksum() == stale_.consistent->CalculateActualChecksum());
}

TEST(HubMetadataGCTest, SettingsAreValidatedTogether) {
  Side hub(0, 2);
  BasicSettings onlyOne;
  onlyOne.Set("metadataGC.retentionPeriod", uint64_t{5000});
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { hub.store->UpdateGCSettings(&onlyOne); }),
            std::string("Both retentionPeriod and markerInterval should be provided"));
  BasicSettings equal;
  equal.Set("metadataGC.retentionPeriod", uint64_t{100});
  equal.Set("metadataGC.markerInterval", uint64_t{100});
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { hub.store->UpdateGCSettings(&equal); }),
            std::string("retentionPeriod should be greater than markerInterval"));
  BasicSettings off;
  off.Set("metadataGC.retentionPeriod", uint64_t{0});
  off.Set("metadataGC.markerInterval", uint64_t{100});
  EXPECT_NO_THROW(hub.store->UpdateGCSettings(&off));
  BasicSettings none;
  EXPECT_NO_THROW(hub.store->UpdateGCSettings(&none));
}

TEST(HubMetadataGCTest, AMarkerIntervalOfZeroIsRefused) {
  // Each iteration schedules the next one an interval later: at 0 the
  // collector would run again at once, for ever.
  for (const uint64_t retention : {uint64_t{0}, uint64_t{1000}}) {
    SCOPED_TRACE(retention);
    BasicSettings zero;
    zero.Set("metadataGC.retentionPeriod", retention);
    zero.Set("metadataGC.markerInterval", uint64_t{0});
    Side hub(0, 2);
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { hub.store->UpdateGCSettings(&zero); }),
              std::string("markerInterval should be greater than 0"));
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] {
                Side built(0, 2, [&](V3::VersionedKeyStoreParams& params) { params.hubGcSettings = &zero; });
              }),
              std::string("markerInterval should be greater than 0"));
  }
}

}  // namespace
