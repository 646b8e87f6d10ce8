/*
 * Exercises a store that numbers its commits per node, keeps an index entry beside each data
 * record it stores and tracks what it has seen in a sync time, a vector of node counters. Changes
 * enter through write batches or ApplyUpdates and leave through GetIterator, FetchRanges and
 * FetchUpdates. A Side pairs the versioned store with the checksummed store beneath it, which lets
 * tests inspect or damage raw records. Transfer feeds one side's fetch into the other's apply, and
 * its vector remembers the receiver's progress, so one vector belongs to one direction. The LMDB
 * fixture stacks the same layers by hand.
 */
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"

#include <map>
#include <memory>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "LogCapture.h"

#include "ThrownBy.h"
#include "WireBytes.h"

#include "VersionedStoreTestSupport.h"

namespace {

using namespace versioned_test;

// Level that LogCapture::Count expects for the start-up, rebuild and range-drop messages; the
// collector's failure is counted at level 4 instead.
constexpr int kInfo = 6;

// The capture has to exist before the Side, because constructing the Side already starts the store
// and logs the message. The braces in the expected text are how an empty vector prints. Starting
// also writes the sync time record, even though there is nothing in it yet.
TEST(VersionedKeyStoreTest, FreshStoreStartsWithAnEmptySyncTime) {
  LogCapture log("VersionedKeyStore");
  Side side(5);
  EXPECT_EQ(log.Count(kInfo, "Starting up with sync time: {}, fetchTimeThreshold=0ms."), 1);
  EXPECT_TRUE(side.store->GetSyncTime().IsEmpty());
  EXPECT_TRUE(side.consistent->Exists(V3::MakeMetaKey(V3::MetaRecord::SyncTime).GetRange()));
}

// Version(5, 3) means counter 3 of node 5. The four commits here take counters 1 to 4, and a batch
// without operations uses one up as well, which is why b ends at 3 and not at 2.
TEST(VersionedKeyStoreTest, CommitsTakeTheNextVersionOfTheOwnNode) {
  Side side(5);
  side.Put("a", "1");
  side.store->Commit(side.store->CreateWriteBatch());  // empty, still numbered
  side.Put("b", "2");
  EXPECT_EQ(side.store->GetSyncTime().Entries(), Vector({Version(5, 3)}).Entries());
  EXPECT_EQ(side.store->GetKeyVersion(K("a")), Version(5, 1));
  EXPECT_EQ(side.store->GetKeyVersion(K("b")), Version(5, 3));
  side.Delete("a");
  // The deletion is itself commit 4 and leaves a record behind, yet GetKeyVersion answers nil for
  // it: only a live value has a version to report.
  EXPECT_TRUE(side.store->GetKeyVersion(K("a")).IsNil());
  EXPECT_EQ(side.Live(), (std::map<std::string, std::string>{{K("b").ToString(), V("2").ToString()}}));
  // Two puts, the empty batch and the deletion.
  EXPECT_EQ(side.store->GetVersionedKeyStoreStats().commits, 4u);
  EXPECT_TRUE(side.consistent->GetChecksum() == side.consistent->CalculateActualChecksum());
}

// A conflict has to be settled the same way on both sides without a further exchange. The first
// two transfers give hub and client the same base value of k, so that the later edits are
// concurrent changes of one version.
TEST(VersionedKeyStoreTest, ConcurrentEditsAgreeAfterOneRound) {
  Side hub(0, 0);
  Side client(5, 1);
  VersionVector hubKnowsOfClient;
  VersionVector clientKnowsOfHub;
  client.Put("k", "base");
  Transfer(client, hub, hubKnowsOfClient);
  Transfer(hub, client, clientKnowsOfHub);
  ASSERT_EQ(hub.Live(), client.Live());

  // Neither side has seen the other's edit of k when it makes its own. The changes to other and
  // other-hub touch one side each and must pass through the same round without being taken for
  // conflicts; other-hub was never stored, so its deletion is a transaction about an unknown key.
  client.Put("k", "client");
  hub.Put("k", "hub");
  client.Put("other", "x");
  hub.Delete("other-hub");
  // One round: the hub's changes to the client, then the client's to the hub.
  Transfer(hub, client, clientKnowsOfHub);
  // By now the client has met the hub's edit and settled k, so this transfer carries the outcome
  // back. The edits came from nodes 0 and 5, and 5 is the greater, which keeps the value "client"
  // on both sides.
  Transfer(client, hub, hubKnowsOfClient);
  EXPECT_EQ(hub.Live(), client.Live());
  EXPECT_EQ(hub.Live().at(K("k").ToString()), V("client").ToString()) << "the greater node id wins by default";
}

// ---- Start-up and sync time ------------------------------------------------------

TEST(VersionedKeyStoreTest, ClientRebuildsOnlyItsOwnNodeFromTheIndex) {
  // The sync time lives in memory between flushes, so a restart falls back to the persisted one
  // and then looks in the index for later commits. A client does this for its own node alone.
  // Losing the hub's entry costs a repeated fetch, while losing its own would make it hand out
  // used counters again.
  Side hub(0, 0);
  Side client(5);
  for (int i = 0; i < 3; ++i) {
    hub.Put("h" + std::to_string(i), "v");
  }
  // Brings the hub's counter 3 into the client's sync time, in memory only. Without it the check
  // after the restart could not tell a dropped hub entry from one that was never there.
  VersionVector known;
  Transfer(hub, client, known);
  client.Put("a", "1");
  client.Put("b", "2");
  LogCapture log("VersionedKeyStore");
  client.Restart();
  EXPECT_EQ(log.Count(kInfo, "Reconstructed version[5] from 0 to 2"), 1);
  EXPECT_EQ(client.store->GetSyncTime().Entries(), Vector({Version(5, 2)}).Entries())
      << "the hub's entry was never flushed and is not rebuilt on a client";
  // The next flush persists the rebuilt value.
  client.store->Flush();
  // The capture spans both restarts, so a count of 1 below is the message of the first one: after
  // the flush the persisted counter is already 2 and there is nothing left to rebuild.
  client.Restart();
  EXPECT_EQ(log.Count(kInfo, "Reconstructed version["), 1);
}

// Unlike a client, the hub restores the counters of all nodes it finds in its index. Nothing is
// flushed before the restart, so the three entries can only come from there. Node 7 wrote s twice;
// the entry of the second write is enough to bring its counter back to 2.
TEST(VersionedKeyStoreTest, HubRebuildsEveryNodeFromTheIndex) {
  Side hub(0, 0);
  Side three(3);
  Side seven(7);
  three.Put("t", "1");
  seven.Put("s", "1");
  seven.Put("s", "2");
  hub.Put("h", "1");
  VersionVector knowsThree;
  VersionVector knowsSeven;
  Transfer(three, hub, knowsThree);
  Transfer(seven, hub, knowsSeven);
  hub.Restart();
  EXPECT_EQ(hub.store->GetSyncTime().Entries(), Vector({Version(0, 1), Version(3, 1), Version(7, 2)}).Entries());
}

// A second flush with an unchanged sync time is still counted as a flush but must not commit any
// operation to the store below. That is why the number of flushes reaches 2 while
// committedOperations stays where it was.
TEST(VersionedKeyStoreTest, FlushWritesTheSyncTimeOnlyWhenItChanged) {
  Side side(5);
  side.Put("a", "1");
  side.store->Flush();
  const uint64_t writes = side.consistent->GetStats().committedOperations;
  side.store->Flush();
  EXPECT_EQ(side.consistent->GetStats().committedOperations, writes);
  EXPECT_EQ(side.store->GetVersionedKeyStoreStats().flushes, 2u);
  MutableBuffer buffer;
  // Reads the record straight from the store below, since GetSyncTime would answer from memory and
  // prove nothing about what was persisted.
  EXPECT_EQ(
      VersionVector::Deserialize(side.consistent->Get(V3::MakeMetaKey(V3::MetaRecord::SyncTime).GetRange(), &buffer))
          .Entries(),
      Vector({Version(5, 1)}).Entries());
  EXPECT_TRUE(side.consistent->GetChecksum() == side.consistent->CalculateActualChecksum());
}

// A sync time that cannot be read must stop the start. Taking it for an empty one would let the
// store number its commits from the beginning again.
TEST(VersionedKeyStoreTest, DamagedSyncTimeFailsTheStart) {
  Side side(5);
  // The store is stopped before its record is changed underneath it, so that the running instance
  // cannot write over the damage. Open then starts on the same data.
  side.store->Stop(false);
  const Tuple key = V3::MakeMetaKey(V3::MetaRecord::SyncTime);
  MutableBuffer old;
  const MemRange previous = side.consistent->Get(key.GetRange(), &old);
  // Put on the consistent store takes the value being replaced as its third argument, so the old
  // value is read first, and its buffer has to live until this call is done.
  side.consistent->Put(key.GetRange(), MemRange("\x05", 1), previous);
  EXPECT_THROW(side.Open(), std::bad_cast);
}

// The two refusals differ in how they surface. New settings fail towards the caller with an
// exception, whereas an iteration, which normally arrives from a schedule, swallows the failure
// and leaves only a log entry.
TEST(VersionedKeyStoreTest, ClientCollectorRefusesSettingsAndIterations) {
  Side client(5);
  EXPECT_EQ(MessageOf<NotImplementedException>([&] { client.store->UpdateGCSettings(nullptr); }),
            std::string("This operation is not implemented."));
  LogCapture log("VersionedKeyStore");
  client.store->PerformGCIteration(1);
  EXPECT_EQ(log.Count(4, "Metadata GC iteration failure: *** "), 1);
  // With 0 as second argument the side accepts the same call without complaint, so the refusal
  // belongs to the client's collector and not to the store.
  Side none(6, 0);
  EXPECT_NO_THROW(none.store->UpdateGCSettings(nullptr));
}

// ---- Local reads, registrations, control ----------------------------------------

TEST(VersionedKeyStoreTest, ReadsReturnLiveValuesWithinLimits) {
  // The limit of 2 counts live keys. Of a, b and d, the live keys between a and d, the read yields
  // a and b, and HasMore reports that d was held back.
  Side side(5);
  for (const char* key : {"a", "b", "c", "d"}) {
    side.Put(key, std::string("v") + key);
  }
  side.Delete("c");
  KeyRangeQuery limited(TupleRange(K("a").GetRange(), K("d").GetRange()), kNoSnapshotId, {2, UINT64_MAX});
  auto iterator = side.store->GetIterator(limited);
  std::vector<std::string> keys;
  for (; iterator->IsValid(); iterator->MoveNext()) {
    keys.push_back(iterator->GetKey().ToString());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{K("a").ToString(), K("b").ToString()}));
  EXPECT_TRUE(iterator->HasMore());
  EXPECT_EQ(side.Live().size(), 3u) << "the deleted key is not read";
  // Moving back to the start has to work on an iterator that has already run to its limit.
  iterator->MoveFirst();
  EXPECT_EQ(iterator->GetKey().ToString(), K("a").ToString());
}

// A damaged store may hold any bytes: a read, or a fetch of updates for the
// hub, refuses a record key that does not parse instead of serving it. A
// value is the user's bytes, never walked by the store: one that is no tuple
// (this key stack's formats keep bare values) is served as it is. The bytes
// are a value and a user key whose length fields a flipped byte made 19976
// and 8966, as a link over a damaged database once served them.
TEST(VersionedKeyStoreTest, ReadsAndSendsRefuseARecordKeyThatDoesNotParseAndServeAnyValueAsItsBytes) {
  // Goes through two kinds of damage in turn, first in a value and then in a record key, and calls
  // the same three readers on the result. The bytes are written through the consistent store,
  // because the versioned store would not accept them.
  Side side(5);
  side.Put("a", "1");
  side.Put("c", "3");
  Tuple valueKey;
  // Finds the raw key of a's value record. A data record key has four elements: the kind, the user
  // key, the commit version and the creation version. The first element alone is not enough to go
  // by, so size and user key are compared too. The match is copied into a Tuple, as the iterator
  // moves on.
  for (auto it = side.consistent->GetIterator(KeyRange()); it->IsValid(); it->MoveNext()) {
    const ConstTuple key(it->Key());
    if (key.IsValid() && key.Size() == 4 && key.Get(0).GetUInt8() == static_cast<uint8_t>(V3::RecordKind::Value) &&
        ConstTuple::Compare(ConstTuple(key.Get(1)), K("a"), true) == 0) {
      valueKey = Tuple(key);
    }
  }
  ASSERT_NE(valueKey.DataSize(), 0u);
  // Overwrites or adds one raw record. The previous value is handed over only if the key exists;
  // the damaged key added further down is new and has none.
  const auto replace = [&](const Tuple& key, const std::string& value) {
    MutableBuffer old;
    V3::OptionalValue previous;
    if (side.consistent->Exists(key.GetRange())) {
      previous = side.consistent->Get(key.GetRange(), &old);
    }
    side.consistent->Put(key.GetRange(), MemRange(value.data(), value.size()), previous);
  };
  // The three readers are lambdas so that each can be run again after the stored bytes change.
  // read is the local path, fetch goes by key range, and send starts from an empty vector and so
  // asks for the whole history, within a budget of 1 << 20 bytes.
  const auto read = [&] { return side.store->GetIterator(KeyRangeQuery(TupleRange(), kNoSnapshotId)); };
  const auto fetch = [&] {
    VersionVector syncTime;
    return side.store->FetchRanges({TupleRange()}, syncTime, V3::FetchRangesOptions());
  };
  // What the synchroniser sends the hub: refused here, as the hub would.
  const auto send = [&] {
    VersionVector start;
    VersionVector end;
    VersionVector gcTime;
    return side.store->FetchUpdates(start, end, 1 << 20, gcTime, V3::FetchUpdatesOptions());
  };

  const std::string damagedValue = FromHex("01 08 4E 76 61 6C 75 65 35 33 30 00");
  // Guards the test itself: if these bytes happened to form a tuple, serving them unchanged would
  // show nothing.
  ASSERT_FALSE(ConstTuple(damagedValue).IsValid());
  replace(valueKey, damagedValue);
  // Looks a record up by the raw bytes of its key. The text returned when there is none differs
  // from any value used here, so a record left out shows up as a readable mismatch.
  const auto valueOf = [&](std::unique_ptr<V3::RawKeyStoreIterator> records) {
    for (; records->IsValid(); records->MoveNext()) {
      if (std::string(records->GetKey().Data(), records->GetKey().DataSize()) ==
          std::string(valueKey.Data(), valueKey.DataSize())) {
        return std::string(records->GetValue().Data(), records->GetValue().DataSize());
      }
    }
    return std::string("(not served)");
  };
  const std::unique_ptr<IteratorBase<ConstTuple>> readBack = read();
  ASSERT_TRUE(readBack->IsValid());
  EXPECT_EQ(readBack->GetKey().ToString(), K("a").ToString());
  EXPECT_EQ(std::string(readBack->GetValue().Data(), readBack->GetValue().DataSize()), damagedValue);
  EXPECT_EQ(valueOf(fetch()), damagedValue);
  EXPECT_EQ(valueOf(send()), damagedValue);
  // Puts the good value back before the key is damaged, so that a later refusal can only be due to
  // the key. Both records must be readable and sent again.
  replace(valueKey, std::string(V("1").Data(), V("1").DataSize()));
  EXPECT_EQ(side.Live().size(), 2u);
  size_t sent = 0;
  for (auto updates = send(); updates->IsValid(); updates->MoveNext()) {
    ++sent;
  }
  EXPECT_EQ(sent, 2u);

  const std::string damagedUserKey = FromHex("02 32 01 06 23 6F 77 6E 33 32 30 00");
  // The version {9, 5} is past the two commits made so far, so the new key cannot collide with an
  // existing record. It is added as a bare data record, with no index entry, and is therefore met
  // by the readers that walk the data records.
  const Tuple damagedKey =
      V3::MakeDataKey(V3::RecordKind::Value, ConstTuple(damagedUserKey), Version(5, 9), Version(5, 9));
  replace(damagedKey, std::string(V("x").Data(), V("x").DataSize()));
  ExpectWrapped<InvalidArgumentException>(read, "Invalid record key", {"<malformed tuple>"});
  ExpectWrapped<InvalidArgumentException>(fetch, "Invalid record key", {"<malformed tuple>"});
}

// Observers and resolution strategies draw from one counter, yet an id is only valid for the kind
// it was given to: 2 belongs to a strategy, so removing it as an observer fails. Once freed it
// stays retired, and the next registration gets 4. Null callbacks are accepted here.
TEST(VersionedKeyStoreTest, RegistrationIdsAreSharedAndNeverReused) {
  Side side(5);
  EXPECT_EQ(side.store->RegisterObserver(nullptr, nullptr, MetaStoreObservable::Scope::AllKeys), 1u);
  EXPECT_EQ(side.store->RegisterResolutionStrategy(nullptr, nullptr), 2u);
  EXPECT_EQ(side.store->RegisterObserver(nullptr, nullptr, MetaStoreObservable::Scope::AllKeys), 3u);
  EXPECT_EQ(MessageOf<std::runtime_error>([&] { side.store->DeregisterObserver(2); }),
            std::string("Invalid registration id"));
  side.store->DeregisterResolutionStrategy(2);
  EXPECT_EQ(MessageOf<std::runtime_error>([&] { side.store->DeregisterResolutionStrategy(2); }),
            std::string("Invalid registration id"));
  EXPECT_EQ(side.store->RegisterObserver(nullptr, nullptr, MetaStoreObservable::Scope::AllKeys), 4u);
}

// Walks through three calls that need little set-up, on one store. The sync point is replaced as a
// whole and not merged: after the second call the entry of node 5 is gone.
TEST(VersionedKeyStoreTest, LastInRangeAndSyncPointAndClearLocalRange) {
  Side side(5);
  EXPECT_TRUE(side.store->GetNodeSyncPoint().IsEmpty());
  side.store->SetNodeSyncPoint(Vector({Version(0, 4), Version(5, 2)}));
  side.store->SetNodeSyncPoint(Vector({Version(0, 5)}));
  EXPECT_EQ(side.store->GetNodeSyncPoint().Entries(), Vector({Version(0, 5)}).Entries());

  side.Put("a", "1");
  side.Put("b", "2");
  side.Delete("c");
  // The range runs to z and c has the greatest key in it, but c is a deletion, so the last value
  // record is b's. What comes back is the full record key, with commit and creation both at {2, 5}
  // because b was written once.
  auto [key, value] = side.store->GetLastInRange(1, TupleRange(K("a").GetRange(), K("z").GetRange()));
  EXPECT_EQ(ConstTuple(key.GetRange()).ToString(),
            V3::MakeDataKey(V3::RecordKind::Value, K("b"), Version(5, 2), Version(5, 2)).ToString());
  EXPECT_EQ(ConstTuple(value.GetRange()).ToString(), V("2").ToString());

  const VersionVector before = side.store->GetSyncTime();
  LogCapture log("VersionedKeyStore");
  // Nothing lies between x and z, so not even the message is logged. The second call covers b and
  // c, both ends included, and removes b's value, c's deletion record and their index entries.
  side.store->ClearLocalRange(KeyRangeQuery(TupleRange(K("x").GetRange(), K("z").GetRange()), kNoSnapshotId));
  EXPECT_EQ(log.Count(kInfo, "Dropping keys in range: "), 0);
  side.store->ClearLocalRange(KeyRangeQuery(TupleRange(K("b").GetRange(), K("c").GetRange()), kNoSnapshotId));
  EXPECT_EQ(log.Count(kInfo, "Dropping keys in range: "), 1);
  EXPECT_EQ(side.Live(), (std::map<std::string, std::string>{{K("a").ToString(), V("1").ToString()}}));
  size_t dataRecords = 0;
  for (const auto& [recordKey, recordValue] : side.Records()) {
    // Counts by the printed kind at the front of the key: 1 for values, 2 for deletions, 255 for
    // index entries. Other records, such as the stored sync time, are left out of the count.
    dataRecords +=
        recordKey.rfind("(1, ", 0) == 0 || recordKey.rfind("(2, ", 0) == 0 || recordKey.rfind("(255, ", 0) == 0;
  }
  EXPECT_EQ(dataRecords, 2u) << "a's record and index entry are all that is left";
  // Clearing is not a commit. The sync time stays, so the node still counts as having seen the
  // changes whose records it dropped.
  EXPECT_EQ(side.store->GetSyncTime().Entries(), before.Entries());
  EXPECT_TRUE(side.consistent->GetChecksum() == side.consistent->CalculateActualChecksum());
}

// A handler added later does not replace an earlier one; they run in the order they were added.
// Each is given the full record key, versions included, and not the bare user key.
TEST(VersionedKeyStoreTest, LocalHandlersChainAndSeeEveryChange) {
  Side side(5);
  std::vector<std::string> seen;
  side.store->AddLocalUpdateHandler([&](const V3::KeyUpdateInfo& info, V3::ConsistentWriteBatchBase*) {
    seen.push_back("first " + info.key.ToString());
  });
  side.store->AddLocalUpdateHandler([&](const V3::KeyUpdateInfo& info, V3::ConsistentWriteBatchBase*) {
    seen.push_back("second " + info.key.ToString());
  });
  side.Put("a", "1");
  const std::string key = V3::MakeDataKey(V3::RecordKind::Value, K("a"), Version(5, 1), Version(5, 1)).ToString();
  EXPECT_EQ(seen, (std::vector<std::string>{"first " + key, "second " + key}));
}

// ---- Fetching -----------------------------------------------------------------------

class FetchTest : public ::testing::Test {
 protected:
  // One commit per key makes the counters easy to read: k1 is version 1 of node 1, and so on up to
  // k9 at version 9.
  void SetUp() override {
    for (int i = 1; i <= 9; ++i) {
      side_.Put("k" + std::to_string(i), "v" + std::to_string(i));
    }
  }

  // Returns the user keys in the order they are fetched. start and end are changed by the call:
  // start moves to the point the fetch reached, ready for the next one. A budget of 0 means no
  // limit. HasMore is read only after the walk.
  std::vector<std::string> Fetch(VersionVector& start, VersionVector& end, uint64_t budget,
                                 const V3::FetchUpdatesOptions& options = V3::FetchUpdatesOptions(),
                                 bool* truncated = nullptr) {
    VersionVector gcTime;
    auto iterator = side_.store->FetchUpdates(start, end, budget, gcTime, options);
    std::vector<std::string> keys;
    for (; iterator->IsValid(); iterator->MoveNext()) {
      keys.push_back(ConstTuple(iterator->GetKey().Get(1)).ToString());
    }
    if (truncated != nullptr) {
      *truncated = iterator->HasMore();
    }
    return keys;
  }

  Side side_{1, 0};
};

// The start is exclusive, so from 5 the fetch yields k6 to k9, and an empty end comes back as the
// sync time. The moved start is then used again to show that a caller who is up to date gets
// nothing and keeps its position.
TEST_F(FetchTest, ReturnsTheChangesAfterTheStartUpToTheSyncTime) {
  VersionVector start = Vector({Version(1, 5)});
  VersionVector end;
  EXPECT_EQ(Fetch(start, end, 0), (std::vector<std::string>{K("k6").ToString(), K("k7").ToString(),
                                                            K("k8").ToString(), K("k9").ToString()}));
  EXPECT_EQ(start.Entries(), Vector({Version(1, 9)}).Entries());
  EXPECT_EQ(end.Entries(), Vector({Version(1, 9)}).Entries());

  EXPECT_TRUE(Fetch(start, end, 0).empty()) << "nothing after the sync time";
  EXPECT_EQ(start.Entries(), Vector({Version(1, 9)}).Entries());

  // An end of 20 is cut back to the store's 9. Were start moved to 20, the caller would skip the
  // commits 10 to 20 once they were made.
  VersionVector from = Vector({Version(1, 7)});
  VersionVector beyond = Vector({Version(1, 20)});
  EXPECT_EQ(Fetch(from, beyond, 0).size(), 2u);
  EXPECT_EQ(from.Entries(), Vector({Version(1, 9)}).Entries()) << "a fetch never reaches beyond the store";
}

// A budget of one byte is less than any record needs, yet a fetch has to make progress, so it
// returns one whole transaction: k6 alone from 5, and both t1 and t2 from 9.
TEST_F(FetchTest, ByteBudgetCutsAtTransactionBoundaries) {
  auto batch = side_.store->CreateWriteBatch();
  batch->Put(K("t1"), V("x"));
  batch->Put(K("t2"), V("y"));
  side_.store->Commit(batch);  // version 10 holds two records
  VersionVector start = Vector({Version(1, 5)});
  VersionVector end;
  bool truncated = false;
  EXPECT_EQ(Fetch(start, end, 1, V3::FetchUpdatesOptions(), &truncated),
            (std::vector<std::string>{K("k6").ToString()}));
  EXPECT_TRUE(truncated);
  EXPECT_EQ(start.Entries(), Vector({Version(1, 6)}).Entries());

  VersionVector fromNine = Vector({Version(1, 9)});
  VersionVector none;
  EXPECT_EQ(Fetch(fromNine, none, 1).size(), 2u) << "a transaction is never split";
  EXPECT_EQ(fromNine.Entries(), Vector({Version(1, 10)}).Entries());
}

// Patterns are matched as prefixes of the record key, here kind 1 followed by a user key. Optional
// spaces stay out until the caller asks for them, and excluded ones stay out regardless.
TEST_F(FetchTest, KeySpacePatternsLeaveRecordsOut) {
  Side side(1, 0, [](V3::VersionedKeyStoreParams& params) {
    params.optionalKeySpaces = {MakeTuple({uint8_t{1}, TupleElement(MakeTuple({TupleElement("opt")}))})};
    params.excludedKeySpaces = {MakeTuple({uint8_t{1}, TupleElement(MakeTuple({TupleElement("ex")}))})};
    params.excludedKeySpacesAlt = {MakeTuple({uint8_t{1}, TupleElement(MakeTuple({TupleElement("alt")}))})};
  });
  for (const char* key : {"opt", "ex", "alt", "plain"}) {
    side.Put(key, "v");
  }
  auto fetch = [&](const V3::FetchUpdatesOptions& options) {
    VersionVector start;
    VersionVector end;
    VersionVector gcTime;
    auto iterator = side.store->FetchUpdates(start, end, 0, gcTime, options);
    std::vector<std::string> keys;
    for (; iterator->IsValid(); iterator->MoveNext()) {
      keys.push_back(ConstTuple(iterator->GetKey().Get(1)).ToString());
    }
    return keys;
  };
  EXPECT_EQ(fetch({}), (std::vector<std::string>{K("alt").ToString(), K("plain").ToString()}));
  V3::FetchUpdatesOptions wanting;
  // The pattern (1) covers every value record, so opt is now sent. The flag brings in the
  // alternative exclusions on top of the ordinary ones: alt disappears and ex remains left out.
  wanting.optionalKeys = {MakeTuple({uint8_t{1}})};
  wanting.flag = true;
  EXPECT_EQ(fetch(wanting), (std::vector<std::string>{K("opt").ToString(), K("plain").ToString()}));
}

// Ranges are served in the order given, so k7 and k8 come before k1. Both ends belong to a range.
// The deleted k2 leaves no value record and is passed over, and syncTime is filled with the
// store's current one.
TEST_F(FetchTest, RangesReturnValueRecordsInRangeOrder) {
  side_.Delete("k2");
  VersionVector syncTime;
  auto iterator = side_.store->FetchRanges(
      {TupleRange(K("k7").GetRange(), K("k8").GetRange()), TupleRange(K("k1").GetRange(), K("k3").GetRange())},
      syncTime, V3::FetchRangesOptions());
  std::vector<std::string> keys;
  for (; iterator->IsValid(); iterator->MoveNext()) {
    EXPECT_EQ(iterator->GetKey().Get(0).GetUInt8(), 1u);
    keys.push_back(ConstTuple(iterator->GetKey().Get(1)).ToString());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{K("k7").ToString(), K("k8").ToString(), K("k1").ToString(),
                                            K("k3").ToString()}));
  EXPECT_EQ(syncTime.Entries(), side_.store->GetSyncTime().Entries());
}

// ---- Applying -------------------------------------------------------------------------

TEST(VersionedKeyStoreApplyTest, MalformedIncomingRecordsChangeNothing) {
  // Incoming records must be checked before the first of them is written, since a stream that
  // failed halfway would leave a store holding changes its sync time does not account for.
  // Records() is compared as a whole to catch any trace.
  Side side(5);
  side.Put("a", "1");
  const auto before = side.Records();
  const VersionVector syncBefore = side.store->GetSyncTime();
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"not a tuple", std::string("\xfe\x01", 2)},
      {"index entry",
       [] {
         const Tuple index = V3::MakeIndexKey(Version(0, 3), K("z"), Version(0, 3));
         return std::string(index.Data(), index.DataSize());
       }()},
      {"meta record",
       [] {
         const Tuple meta = V3::MakeMetaKey(V3::MetaRecord::SyncTime);
         return std::string(meta.Data(), meta.DataSize());
       }()},
  };
  for (const auto& [name, key] : bad) {
    SCOPED_TRACE(name);
    Records records;
    // A good record comes first each time. If records were checked only as they were written, b
    // would already be stored when the bad one is reached.
    records.Add(V3::MakeDataKey(V3::RecordKind::Value, K("b"), Version(0, 1), Version(0, 1)), V("ok"));
    records.Add(key, V("x"));
    EXPECT_THROW(side.store->ApplyUpdates(records, Vector({Version(0, 3)}), VersionVector()),
                 InvalidArgumentException);
    EXPECT_EQ(side.Records(), before);
    EXPECT_EQ(side.store->GetSyncTime().Entries(), syncBefore.Entries());
  }
  Records badValue;
  // Here the keys are in order and the values are not: an empty tuple under a value record and a
  // text under a deletion record. The good keys must not get either of them stored.
  badValue.Add(V3::MakeDataKey(V3::RecordKind::Value, K("b"), Version(0, 1), Version(0, 1)), Tuple());
  badValue.Add(V3::MakeDataKey(V3::RecordKind::Deletion, K("c"), Version(0, 2), Version(0, 2)), V("not empty"));
  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [&] { side.store->ApplyUpdates(badValue, Vector({Version(0, 3)}), VersionVector()); }),
            std::string("Invalid record value"));
  EXPECT_EQ(side.Records(), before);
}

TEST(VersionedKeyStoreApplyTest, ConflictFreeTransactionsShareBatchesUpToTheLimit) {
  Side hub(0, 0);
  Side client(5, 1, [](V3::VersionedKeyStoreParams& params) { params.maxBatchOps = 2; });
  for (const char* key : {"a", "b", "c"}) {
    hub.Put(key, "v");
  }
  // Taken after both sides have started, because starting writes to the store as well. The
  // difference also shows that applying makes no separate commit for the sync time.
  const uint64_t commitsBefore = client.mem->GetCounters().commits;
  VersionVector known;
  EXPECT_EQ(Transfer(hub, client, known), 3u);
  // Each transaction brings a record and its index entry, two operations,
  // so every transaction fills a batch of two on its own.
  EXPECT_EQ(client.mem->GetCounters().commits - commitsBefore, 3u);
  EXPECT_EQ(client.store->GetSyncTime().Entries(), Vector({Version(0, 3)}).Entries());
  EXPECT_EQ(client.Live(), hub.Live());
}

// With conflictMode 1 a conflict ends the apply with an exception. The hub's transaction 1 has no
// conflict and stays committed, and the sync time stops at 1, just before the rejected transaction
// 2, so a later fetch can start again from there.
TEST(VersionedKeyStoreApplyTest, RejectedConflictKeepsWhatWasCommittedBefore) {
  Side hub(0, 0);
  Side client(5, 1, [](V3::VersionedKeyStoreParams& params) { params.conflictMode = 1; });
  client.Put("k", "mine");
  hub.Put("first", "1");
  hub.Put("k", "theirs");
  VersionVector known;
  EXPECT_EQ(MessageOf<ConflictException>([&] { Transfer(hub, client, known); }),
            std::string("Conflict resolution rejected!"));
  EXPECT_EQ(client.Live().at(K("first").ToString()), V("1").ToString());
  EXPECT_EQ(client.Live().at(K("k").ToString()), V("mine").ToString());
  EXPECT_EQ(client.store->GetSyncTime().GetCounterOf(0), 1u);
}

// Both records belong to transaction {1, 0}. Its change of k loses against the client's, but the
// tagged record has no rival and must keep its key, value and version, so its index entry also
// names the sender's version and not one of the client's.
TEST(VersionedKeyStoreApplyTest, TaggedRecordOfAConflictingTransactionIsStoredAsItCame) {
  Side client(5);
  client.Put("k", "mine");
  const Version theirs(0, 1);
  const Tuple tagged = V3::MakeTaggedKey(17, K("t"), theirs, theirs, KeyStoreOperation::Put);
  Records records;
  records.Add(V3::MakeDataKey(V3::RecordKind::Value, K("k"), theirs, theirs), V("theirs"));
  records.Add(tagged, V("tv"));
  // The sender had not seen the client's change of k: the transaction conflicts.
  EXPECT_EQ(client.store->ApplyUpdates(records, Vector({theirs}), VersionVector()), 2u);
  const auto stored = client.DataRecords();
  ASSERT_EQ(stored.count(tagged.ToString()), 1u) << "the tagged record is kept";
  EXPECT_EQ(stored.at(tagged.ToString()), keystore_test::Text(V("tv").GetRange()));
  EXPECT_EQ(stored.count(V3::MakeIndexKey(theirs, K("t"), theirs, 17).ToString()), 1u);
  EXPECT_EQ(client.Live(), (std::map<std::string, std::string>{{K("k").ToString(), V("mine").ToString()}}));
  EXPECT_EQ(client.store->GetSyncTime().GetCounterOf(0), 1u);
  // What the client sends on to a sender that has both transactions: the
  // resolution of k alone.
  VersionVector start = Vector({theirs, Version(5, 1)});
  VersionVector end;
  VersionVector gcTime;
  auto pushed = client.store->FetchUpdates(start, end, 0, gcTime, V3::FetchUpdatesOptions());
  std::vector<std::string> changes;
  for (; pushed->IsValid(); pushed->MoveNext()) {
    const V3::DataRecordKey record = V3::ParseDataRecordKey(pushed->GetKey());
    changes.push_back(std::to_string(static_cast<int>(record.kind)) + " " + record.userKey.ToString());
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"1 " + K("k").ToString()}));
  EXPECT_TRUE(client.consistent->GetChecksum() == client.consistent->CalculateActualChecksum());
}

// a is deleted on the hub and b on the client before either hears of it. The client drops a
// without keeping a deletion record, since it has nobody to pass the deletion on to, whereas its
// own deletion of b had to be recorded until the hub fetched it.
TEST(VersionedKeyStoreApplyTest, DeletionsTravelAndClientsKeepNoIncomingDeletionRecords) {
  Side hub(0, 0);
  Side client(5);
  VersionVector clientKnows;
  VersionVector hubKnows;
  hub.Put("a", "1");
  hub.Put("b", "2");
  Transfer(hub, client, clientKnows);
  hub.Delete("a");
  client.Delete("b");
  Transfer(hub, client, clientKnows);
  Transfer(client, hub, hubKnows);
  EXPECT_TRUE(hub.Live().empty());
  EXPECT_TRUE(client.Live().empty());
  for (const auto& [key, value] : client.Records()) {
    EXPECT_EQ(key.find(K("a").ToString()), std::string::npos) << "no record of a remains on the client: " << key;
  }
  EXPECT_TRUE(client.consistent->GetChecksum() == client.consistent->CalculateActualChecksum());
  EXPECT_TRUE(hub.consistent->GetChecksum() == hub.consistent->CalculateActualChecksum());
}

// The client collects during FetchUpdates, taking the start as proof of what the hub already has.
// The start must also be covered by the persisted sync time: if the records went first, a restart
// would find neither counter nor index entry and would give {1, 5} out again, a version the hub
// has already passed.
TEST(VersionedKeyStoreApplyTest, ClientCollectsDeletionRecordsBothSidesHavePassed) {
  Side client(5);
  client.Put("a", "1");
  client.Delete("a");
  // The deletion is commit 2 and carries over creation 1 from the put it replaced. Both versions
  // are part of the key, so the lookup finds nothing unless both are right.
  const Tuple deletion = V3::MakeDataKey(V3::RecordKind::Deletion, K("a"), Version(5, 2), Version(5, 1));
  ASSERT_EQ(client.Records().count(deletion.ToString()), 1u);
  // The hub has fetched up to {2, 5}, but the client never persisted it.
  VersionVector start = Vector({Version(5, 2)});
  VersionVector end;
  VersionVector gcTime;
  client.store->FetchUpdates(start, end, 0, gcTime, V3::FetchUpdatesOptions());
  EXPECT_EQ(client.Records().count(deletion.ToString()), 1u);
  client.store->Flush();
  client.store->FetchUpdates(start, end, 0, gcTime, V3::FetchUpdatesOptions());
  EXPECT_EQ(client.Records().count(deletion.ToString()), 0u);
  EXPECT_EQ(client.Records().count(V3::MakeIndexKey(Version(5, 2), K("a"), Version(5, 1)).ToString()), 0u);
  EXPECT_TRUE(gcTime.IsEmpty());
}

// A client store over a real LMDB store, whose key size limit is the one
// incoming records must respect.
class LmdbClientTest : public ::testing::Test {
 protected:
  // Builds the stack from the bottom up: LMDB, the consistent store over it, then the versioned
  // store as node 5 with the client's collector.
  LmdbClientTest() {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "db", PersistentKeyStore::ResourcePolicy::Keep);
    consistent_ = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb_), true, NodeInfo()));
    V3::VersionedKeyStoreParams params;
    params.store = consistent_;
    params.nodeId = 5;
    params.gcType = 1;
    // One incoming transaction (a record and its index entry) per batch, so
    // that a late failure would find earlier batches committed.
    params.maxBatchOps = 2;
    store_ = std::make_unique<V3::VersionedKeyStore>(std::move(params));
    store_->Start();
  }
  // Stops the store while the layers below it still exist.
  ~LmdbClientTest() override { store_->Stop(false); }

  /// Every key and value of the LMDB store, the checksum record included.
  std::vector<std::pair<std::string, std::string>> KeySpace() {
    auto iterator = lmdb_->GetIterator(KeyRange(), nullptr);
    return keystore_test::Entries(*iterator);
  }

  // Declared first so that it is destroyed last, after the database inside the directory has been
  // let go.
  keystore_test::TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  std::unique_ptr<V3::VersionedKeyStore> store_;
};

// The over-long key sits third of four transactions, and each transaction fills a batch. A check
// made batch by batch would have committed the first two before reaching it. A local commit
// beforehand gives the store content and a sync time that could be disturbed.
TEST_F(LmdbClientTest, OverLongIncomingKeyIsRefusedBeforeAnyBatchIsCommitted) {
  auto local = store_->CreateWriteBatch();
  local->Put(K("mine"), V("1"));
  store_->Commit(local);
  const auto before = KeySpace();
  const VersionVector syncBefore = store_->GetSyncTime();
  const uint64_t commitsBefore = lmdb_->GetCounters().commits;

  // The user key alone is as long as the store allows, so its record key,
  // which wraps it in a kind and two versions, is too long.
  const Tuple longKey = K(std::string(lmdb_->GetMaxKeySize(), 'x'));
  // Half the limit leaves room for the kind and the versions, so this key shows that a long key is
  // accepted as long as its records fit.
  const Tuple fitting = K(std::string(lmdb_->GetMaxKeySize() / 2, 'y'));
  Records records;
  records.Add(V3::MakeDataKey(V3::RecordKind::Value, K("a"), Version(0, 1), Version(0, 1)), V("1"));
  records.Add(V3::MakeDataKey(V3::RecordKind::Value, fitting, Version(0, 2), Version(0, 2)), V("2"));
  records.Add(V3::MakeDataKey(V3::RecordKind::Value, longKey, Version(0, 3), Version(0, 3)), V("3"));
  records.Add(V3::MakeDataKey(V3::RecordKind::Value, K("b"), Version(0, 4), Version(0, 4)), V("4"));

  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>(
                [&] { store_->ApplyUpdates(records, Vector({Version(0, 4)}), VersionVector()); }),
            std::string("Record key is too long"));
  // Three separate traces are compared: the raw content, the number of LMDB commits, which would
  // betray even a batch that changed nothing visible, and the sync time.
  EXPECT_EQ(KeySpace(), before);
  EXPECT_EQ(lmdb_->GetCounters().commits, commitsBefore);
  EXPECT_EQ(store_->GetSyncTime().Entries(), syncBefore.Entries());

  // Without the long record the same stream applies in full.
  Records accepted;
  accepted.Add(V3::MakeDataKey(V3::RecordKind::Value, K("a"), Version(0, 1), Version(0, 1)), V("1"));
  accepted.Add(V3::MakeDataKey(V3::RecordKind::Value, fitting, Version(0, 2), Version(0, 2)), V("2"));
  EXPECT_EQ(store_->ApplyUpdates(accepted, Vector({Version(0, 2)}), VersionVector()), 2u);
  EXPECT_EQ(store_->GetKeyVersion(fitting), Version(0, 2));
  EXPECT_TRUE(consistent_->GetChecksum() == consistent_->CalculateActualChecksum());
}

// A large commit finds the stored versions of its keys by walking its key
// range; whatever lies between them, each key ends with exactly one record
// that carries its creation over.
TEST(VersionedKeyStoreTest, LargeCommitReplacesEveryStoredVersionOnce) {
  // Commit 1 stores k00 to k39 and commit 2 deletes three of them. Commit 3 then mixes puts and
  // deletions over stored, deleted and unknown keys, in one batch.
  Side side(5);
  auto fill = side.store->CreateWriteBatch();
  for (int i = 0; i < 40; ++i) {
    // Eight characters are ample: with i below 40 the name takes three and the terminator.
    char name[8];
    std::snprintf(name, sizeof(name), "k%02d", i);
    fill->Put(K(name), V("1"));
  }
  side.store->Commit(fill);
  auto deletes = side.store->CreateWriteBatch();
  for (const char* name : {"k05", "k15", "k25"}) {
    deletes->Delete(K(name));
  }
  side.store->Commit(deletes);

  auto batch = side.store->CreateWriteBatch();
  // Chosen by position and state: a and z lie outside the stored keys, k10x falls between k10 and
  // k11, k00 and k39 are the first and last, and k05 is at this point a deletion record. A walk
  // that stepped too far or stopped early would miss one of them.
  for (const char* name : {"a", "k00", "k05", "k10x", "k39", "z"}) {
    batch->Put(K(name), V("3"));
  }
  // A live key, one already deleted and one never stored. Each of the three must end with a
  // deletion record of commit 3.
  for (const char* name : {"k20", "k25", "nope"}) {
    batch->Delete(K(name));
  }
  side.store->Commit(batch);

  // user key text -> (kind, commit, creation) of each of its data records
  std::map<std::string, std::vector<std::tuple<int, Version, Version>>> records;
  size_t indexEntries = 0;
  // Reads the store below instead of Live(), because a second, outdated record of a key would not
  // show in a normal read.
  auto iterator = side.consistent->GetIterator(KeyRange());
  for (; iterator->IsValid(); iterator->MoveNext()) {
    const ConstTuple key(iterator->Key());
    const V3::RecordKind kind = V3::GetRecordKind(key);
    if (kind == V3::RecordKind::Index) {
      ++indexEntries;
    } else if (kind == V3::RecordKind::Value || kind == V3::RecordKind::Deletion) {
      const V3::DataRecordKey record = V3::ParseDataRecordKey(key);
      records[record.userKey.ToString()].emplace_back(static_cast<int>(kind), record.commit, record.creation);
    }
  }
  const Version first(5, 1);
  const Version second(5, 2);
  const Version third(5, 3);
  // Each entry is kind, commit, creation. k05 was created in commit 1, deleted in 2 and put again
  // in 3, and still has creation 1: a deletion does not end a key's history. nope had no record to
  // inherit from, so both its versions are 3. k01 and k15 are not in the third batch and must be
  // untouched by it.
  const std::map<std::string, std::tuple<int, Version, Version>> expected = {
      {"a", {1, third, third}},    {"k00", {1, third, first}},  {"k01", {1, first, first}},
      {"k05", {1, third, first}},  {"k10x", {1, third, third}}, {"k15", {2, second, first}},
      {"k20", {2, third, first}},  {"k25", {2, third, first}},  {"k39", {1, third, first}},
      {"nope", {2, third, third}}, {"z", {1, third, third}},
  };
  for (const auto& [name, record] : expected) {
    ASSERT_EQ(records[K(name).ToString()].size(), 1u) << name;
    EXPECT_EQ(records[K(name).ToString()].front(), record) << name;
  }
  size_t total = 0;
  for (const auto& [key, versions] : records) {
    EXPECT_EQ(versions.size(), 1u) << key;
    total += versions.size();
  }
  EXPECT_EQ(total, 40u + 4u);  // k00..k39, a, k10x, z and nope
  // One index entry for each data record: replacing a record has to remove the entry of the old
  // version too.
  EXPECT_EQ(indexEntries, total);
  EXPECT_TRUE(side.consistent->GetChecksum() == side.consistent->CalculateActualChecksum());
}

// ---- Profiling ------------------------------------------------------------------------

TEST(VersionedKeyStoreProfilingTest, TimesTheStoreCallsOnlyWhileProfilingIsOn) {
  // Runs the same work three times, with profiling off, on and off again, and compares the call
  // counts between the runs.
  Side hub(0, 0);
  Side client(5);
  // The order matters, as the checks below address the counts by position: on[0] is Commit and
  // on[4] is MoveNext.
  const std::vector<std::string> names = {
      "V3::VersionedKeyStore::Commit",           "V3::VersionedKeyStore::GetIterator",
      "V3::VersionedKeyStore::FetchUpdates",     "V3::VersionedKeyStore::ApplyUpdates",
      "V3::VersionedKeyStoreIterator::MoveNext",
  };
  // The profilers live in a registry shared by the whole process, so their counts are not assumed
  // to start at zero; the test only looks at differences.
  auto counts = [&] {
    std::vector<uint64_t> result;
    for (const std::string& name : names) {
      result.push_back(ProfilerRegistry::Instance().GetProfiler(name).GetCount());
    }
    return result;
  };
  VersionVector known;
  int round = 0;
  // One call of each: a commit on the client, a read of it, and a transfer
  // from the hub (a fetch there, an apply here, which walks the fetched
  // records with MoveNext).
  auto exercise = [&] {
    // New names in each round, with different prefixes on the two sides, keep the transfer free of
    // conflicts and at exactly one record.
    ++round;
    hub.Put("h" + std::to_string(round), "1");
    client.Put("c" + std::to_string(round), "1");
    auto iterator = client.store->GetIterator(KeyRangeQuery(TupleRange(), kNoSnapshotId));
    // ASSERT_TRUE leaves only this lambda when it fails; the test goes on after the call.
    ASSERT_TRUE(iterator->IsValid());
    EXPECT_EQ(Transfer(hub, client, known), 1u);
  };

  const std::vector<uint64_t> off = counts();
  exercise();
  EXPECT_EQ(counts(), off);
  {
    SetProfilingEnabled(true);
    // Turns profiling off when the block ends, also if exercise throws, so that the setting does
    // not leak into the tests that follow.
    ScopedAction switchOff([] { SetProfilingEnabled(false); });
    exercise();
  }
  const std::vector<uint64_t> on = counts();
  // Side::Put commits through the profiled Commit: one on each side.
  EXPECT_EQ(on[0] - off[0], 2u);
  // The single GetIterator call is the explicit read in exercise, as a transfer goes through
  // FetchUpdates and ApplyUpdates. MoveNext only has a lower bound, because the number of steps
  // depends on how the records are walked.
  EXPECT_EQ(on[1] - off[1], 1u);
  EXPECT_EQ(on[2] - off[2], 1u);
  EXPECT_EQ(on[3] - off[3], 1u);
  EXPECT_GE(on[4] - off[4], 1u);
  for (const std::string& name : names) {
    const Profiler& profiler = ProfilerRegistry::Instance().GetProfiler(name);
    EXPECT_GE(profiler.GetMax(), profiler.GetMin()) << name;
    EXPECT_GE(profiler.GetMin(), 0) << name;
  }
  // Only ApplyUpdates has to show a positive total; for the others a time of zero is accepted.
  EXPECT_GT(ProfilerRegistry::Instance().GetProfiler(names[3]).GetTotal(), 0);

  // The third run must leave every count where the second one put it, which shows that profiling
  // can be switched off again and not merely on.
  exercise();
  EXPECT_EQ(counts(), on);
}

}  // namespace
