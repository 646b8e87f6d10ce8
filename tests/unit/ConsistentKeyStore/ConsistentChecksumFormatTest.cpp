// The checksum is part of the stored format: a store written by an earlier
// build keeps its record, and this build must arrive at the same digest by
// commits and by a scan, or every existing store would raise a false alarm.
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ConsistentKeyStoreTestSupport.h"

namespace {

using namespace consistent_test;
using keystore_test::TempDir;

// The digest an earlier build persisted for the content of FillKnownContent.
constexpr const char* kKnownChecksum = "FF-FA-58-AF-D2-3D-A4-8C-EC-1F-1F-FC-0C-57-3F-B4";

// A byte pattern that differs per entry and position.
std::string Pattern(size_t size, size_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 151 + seed * 29 + 3) & 0xff);
  }
  return bytes;
}

// Keys and values of every length from empty to past four blocks, more of
// each length than one run of the lanes takes, then replacements and
// deletions of some of them.
void FillKnownContent(V3::ConsistentKeyStore& store) {
  auto batch = store.CreateWriteBatch();
  for (size_t n = 0; n < 600; ++n) {
    batch->Put(Bytes(Key("key-" + std::to_string(n) + Pattern(n % 40, n))), Bytes(Pattern(n % 300, n)),
               std::nullopt);
  }
  store.CommitWrites(batch);
  batch = store.CreateWriteBatch();
  for (size_t n = 0; n < 600; n += 7) {
    const std::string key = Key("key-" + std::to_string(n) + Pattern(n % 40, n));
    if (n % 2 == 0) {
      batch->Delete(Bytes(key), Bytes(Pattern(n % 300, n)));
    } else {
      batch->Put(Bytes(key), Bytes(Pattern((n * 3) % 260, n + 1)), Bytes(Pattern(n % 300, n)));
    }
  }
  store.CommitWrites(batch);
}

TEST(ConsistentChecksumFormatTest, KnownContentKeepsTheDigestOfEarlierBuilds) {
  TempDir dir;
  auto lmdb = OpenLmdb(dir.Path());
  Reports reports;
  auto open = [&](bool newStore) {
    return std::make_unique<V3::ConsistentKeyStore>(V3::ConsistentKeyStoreParams(
        0, std::shared_ptr<KeyStore>(lmdb), newStore, NodeOfVersion(1, 30, 0), reports.Callback()));
  };
  auto store = open(true);
  FillKnownContent(*store);
  const Digest persisted = store->GetChecksum();
  EXPECT_EQ(FormatDigest(persisted), kKnownChecksum) << "the commits' running digest";
  EXPECT_EQ(FormatDigest(store->CalculateActualChecksum()), kKnownChecksum) << "a full scan";
  EXPECT_EQ(FormatDigest(RawChecksum(*lmdb, RecordKey())), kKnownChecksum) << "one digest per entry";
  store.reset();

  // The record as an earlier build leaves it when it ends uncleanly: the
  // reopened store recalculates and must find the same digest.
  lmdb->Put(Bytes(RecordKey()),
            Bytes(TupleBytes({TupleElement(MemRange(persisted.data(), persisted.size())), uint8_t{1}})));
  auto reopened = open(false);
  EXPECT_EQ(reopened->GetStats().checksummedKeys, 557u);
  EXPECT_EQ(FormatDigest(reopened->GetChecksum()), kKnownChecksum);
  EXPECT_TRUE(reports.calls.empty());
}

}  // namespace
