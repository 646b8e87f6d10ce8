// A client whose cache is smaller than the data it reads, against the hub
// for tests over TLS on 127.0.0.1: ranges it fetched are evicted and fetched
// again when read, while its own changes that wait to be pushed stay until
// they reach the hub.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "MetaStore/MetaStoreCache/CacheEvictor.h"
#include "MetaStore/MetaStoreCache/MetaStoreCacheSettings.h"
#include "unit/MetaStoreCache/CacheClientSupport.h"

using CacheClientTest::AppRange;
using CacheClientTest::CacheClient;
using CacheClientTest::T;
using Entries = std::map<std::string, std::string>;

namespace {

class CacheEvictionEndToEndTest : public CacheClientTest::CacheClientFixture {
 protected:
  static Config::Setting Setting(const std::string& name, const std::string& text) {
    for (const Config::SettingDefinition& definition : Config::GetMetaStoreCacheSettings()) {
      if (definition.name == name) {
        return definition.CreateSetting(definition.ParseInput(text, "test"));
      }
    }
    throw std::runtime_error("no setting " + name);
  }
  static std::string Key(const char* prefix, int i) {
    std::string number = std::to_string(i);
    return prefix + std::string(4 - number.size(), '0') + number;
  }
  /// Eviction passes as the actor runs them, until one evicts nothing more.
  static uint64_t EvictUntilSettled(CacheClient& client) {
    uint64_t evicted = 0;
    On(client, [&] {
      for (int pass = 0; pass < 1000; ++pass) {
        if (client.cache->GetEvictor()->GetEvictionUrgency() == EvictionUrgency::None) {
          break;
        }
        const uint64_t before = client.cache->GetPerformance()[13];
        client.store->EvictMetadata();
        if (client.cache->GetPerformance()[13] == before) {
          break;
        }
      }
      evicted = client.cache->GetPerformance()[13];
    });
    return evicted;
  }
};

TEST_F(CacheEvictionEndToEndTest, ACacheSmallerThanTheDataEvictsAndFetchesAgainButKeepsUnpushedChanges) {
  const std::string filler(300, 'v');
  Entries hubData;
  for (int i = 0; i < 400; ++i) {
    hubData[Key("h", i)] = filler + std::to_string(i);
  }
  CacheClient& writer = AddClient(1);
  On(writer, [&] { writer.cache->Reconfigure({Setting("OfflineMode", "1")}); });
  Put(writer, hubData);
  On(writer, [&] { writer.cache->Reconfigure({Setting("OfflineMode", "0")}); });
  Sync(writer);
  ASSERT_EQ(HubEntries(), hubData);

  CacheClient& client = AddClient(2);
  Sync(client);
  On(client, [&] {
    client.cache->Reconfigure({Setting("CacheSize", "65536"), Setting("NonEvictableThreshold", "50")});
  });
  // The client's own changes, not pushed yet.
  Entries mine;
  for (int i = 0; i < 20; ++i) {
    mine[Key("m", i)] = "mine" + std::to_string(i);
  }
  Put(client, mine);
  // Read everything, range by range: far more than the cache holds.
  for (int i = 0; i < 400; i += 20) {
    const Entries read = Read(client, Key("h", i), Key("h", i + 19));
    ASSERT_EQ(read.size(), 20u) << i;
  }
  const uint64_t fetchesBefore = Fetches(client);

  const uint64_t evicted = EvictUntilSettled(client);
  EXPECT_GT(evicted, 0u);
  const Entries local = Local(client);
  uint64_t hubKeysLeft = 0;
  for (const auto& [key, value] : local) {
    hubKeysLeft += key[0] == 'h' ? 1 : 0;
  }
  EXPECT_LT(hubKeysLeft, hubData.size());
  // Every change that waits to be pushed is still there.
  for (const auto& [key, value] : mine) {
    EXPECT_EQ(local.count(key), 1u) << key;
  }

  // Evicted ranges are fetched again when read, with their values.
  for (int i = 0; i < 400; i += 20) {
    const Entries read = Read(client, Key("h", i), Key("h", i + 19));
    for (const auto& [key, value] : read) {
      EXPECT_EQ(value, hubData.at(key));
    }
    ASSERT_EQ(read.size(), 20u) << i;
  }
  EXPECT_GT(Fetches(client), fetchesBefore);

  // The changes reach the hub whole, once.
  Sync(client);
  Entries expected = hubData;
  expected.insert(mine.begin(), mine.end());
  EXPECT_EQ(HubEntries(), expected);
  EXPECT_TRUE(client.conflictReports.empty());
  // Pushed, they may go as well.
  EvictUntilSettled(client);
  EXPECT_EQ(Read(client, Key("m", 0), Key("m", 19)), mine);
}

// A pinned range that a later fetch overlaps is merged into one record;
// the pin must go with it, or the eviction takes the pinned keys.
TEST_F(CacheEvictionEndToEndTest, APinnedRangeMergedWithALaterFetchKeepsItsKeysThroughEviction) {
  const std::string filler(300, 'v');
  Entries hubData;
  for (int i = 0; i < 400; ++i) {
    hubData[Key("h", i)] = filler + std::to_string(i);
  }
  CacheClient& writer = AddClient(1);
  On(writer, [&] { writer.cache->Reconfigure({Setting("OfflineMode", "1")}); });
  Put(writer, hubData);
  On(writer, [&] { writer.cache->Reconfigure({Setting("OfflineMode", "0")}); });
  Sync(writer);

  CacheClient& client = AddClient(2);
  Sync(client);
  ASSERT_EQ(Read(client, Key("h", 0), Key("h", 19)).size(), 20u);
  const Tuple first = T(Key("h", 0));
  const Tuple last = T(Key("h", 19));
  On(client, [&] {
    client.store->PinRanges({TupleRange(first.GetRange(), last.GetRange())}, MetaStorePinType::SoftPin);
    EXPECT_EQ(client.cache->GetPinnedRangeCount(), 1u);
  });
  // Overlapping the pinned range: one record from h0000 to h0039 stands
  // for both. Further reads stay apart: far more than the cache holds.
  ASSERT_EQ(Read(client, Key("h", 19), Key("h", 39)).size(), 21u);
  for (int i = 40; i < 400; i += 20) {
    ASSERT_EQ(Read(client, Key("h", i), Key("h", i + 19)).size(), 20u) << i;
  }
  On(client, [&] {
    EXPECT_EQ(client.cache->GetPinnedRangeCount(), 1u);
    EXPECT_EQ(client.cache->GetRegistry()->FindCoveringRange(AppRange(Key("h", 0), Key("h", 19))).state,
              CacheRangeState::SoftPin);
    client.cache->Reconfigure({Setting("CacheSize", "65536"), Setting("NonEvictableThreshold", "50")});
  });

  EXPECT_GT(EvictUntilSettled(client), 0u);
  const Entries local = Local(client);
  // The floating ranges went; every key of the merged pinned record stayed.
  EXPECT_LT(local.size(), hubData.size());
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(local.count(Key("h", i)), 1u) << Key("h", i);
  }
  const uint64_t fetches = Fetches(client);
  EXPECT_EQ(Read(client, Key("h", 0), Key("h", 39)).size(), 40u);
  EXPECT_EQ(Fetches(client), fetches);
}

}  // namespace
