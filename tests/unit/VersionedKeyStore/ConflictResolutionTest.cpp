/*
 * Tests how a conflict between local and incoming changes is found and answered, starting from the
 * answer. First the built-in rule is fed hand-made pairs; then V3::ConflictResolver builds the
 * same kind of input from a local store, the incoming records and the pairs, and hands it to that
 * rule. The last group works a step earlier, where an update batch compares an incoming record
 * with the local one and takes it, reports a conflict or skips it. A batch only collects
 * operations; the store changes once they are moved to a commit batch and committed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ThrownBy.h"

#include "KeyStore/V3/VersionedKeyStore/ConflictResolver.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreUpdateBatch.h"
#include "KeyStore/V3/VersionedKeyStore/MetadataGC.h"
#include "VersionedStoreTestSupport.h"

namespace {

using namespace versioned_test;

// A delete carries no value, so `value` is ignored for it and the cases pass an empty string.
KeyValueUpdate Update(KeyStoreOperation operation, const std::string& key, const std::string& value,
                      const Version& version) {
  KeyValueUpdate update;
  update.operation = operation;
  update.key = K(key);
  update.value = operation == KeyStoreOperation::Put ? V(value) : Tuple();
  update.version = version;
  return update;
}

constexpr KeyStoreOperation kPut = KeyStoreOperation::Put;
constexpr KeyStoreOperation kDelete = KeyStoreOperation::Delete;

/// A conflict given as it is, for the built-in rule.
class GivenConflict : public TransactionConflictsProvider {
 public:
  TransactionConflicts conflicts;
  TransactionUpdates theirs;
  TransactionConflicts GetConflicts() const override { return conflicts; }
  TransactionUpdates GetOurUpdates(bool) const override { return {}; }
  // Ignores the flag, so a test must put only updates outside the pairs in `theirs`; the resolver
  // places what it gets here ahead of the winners.
  TransactionUpdates GetTheirUpdates(bool) const override { return theirs; }
};

TEST(DefaultConflictResolverTest, DeletesWinThenTheGreaterVersion) {
  struct Case {
    const char* name;
    KeyValueUpdate ours;
    KeyValueUpdate theirs;
    bool oursWins;
  };
  // Versions compare by node first: (5, 1) beats (3, 9) despite the smaller counter, and the
  // counter decides only within one node, as with (4, 8) against (4, 7). A tie goes to their side.
  // Deletes are looked at before versions, so our delete at (1, 1) beats their put at (9, 9).
  const std::vector<Case> cases = {
      {"greater node", Update(kPut, "k", "o", Version(5, 1)), Update(kPut, "k", "t", Version(3, 9)), true},
      {"lower node", Update(kPut, "k", "o", Version(3, 9)), Update(kPut, "k", "t", Version(5, 1)), false},
      {"same node, greater counter", Update(kPut, "k", "o", Version(4, 8)), Update(kPut, "k", "t", Version(4, 7)),
       true},
      {"equal versions", Update(kPut, "k", "o", Version(4, 7)), Update(kPut, "k", "t", Version(4, 7)), false},
      {"our delete", Update(kDelete, "k", "", Version(1, 1)), Update(kPut, "k", "t", Version(9, 9)), true},
      {"their delete", Update(kPut, "k", "o", Version(9, 9)), Update(kDelete, "k", "", Version(1, 1)), false},
      {"both delete", Update(kDelete, "k", "", Version(1, 1)), Update(kDelete, "k", "", Version(9, 9)), true},
  };
  V3::DefaultConflictResolver resolver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GivenConflict conflict;
    conflict.conflicts = {{c.ours, c.theirs}};
    conflict.theirs = {Update(kPut, "free", "x", Version(3, 3))};
    const auto answer = resolver.ResolveConflict(conflict);
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_EQ(answer[0].size(), 2u);
    EXPECT_EQ(answer[0][0].key.ToString(), K("free").ToString()) << "their free updates come first";
    const KeyValueUpdate& winner = c.oursWins ? c.ours : c.theirs;
    EXPECT_EQ(answer[0][1].operation, winner.operation);
    EXPECT_EQ(answer[0][1].value.ToString(), winner.value.ToString());
    // A resolution is not a copy of either side's transaction, so the winner loses the version it
    // came with.
    EXPECT_TRUE(answer[0][0].version.IsNil() && answer[0][1].version.IsNil());
  }
}

class ConflictResolverTest : public ::testing::Test {
 protected:
  // Both records carry the same version and so form one incoming transaction: "k" is there to meet
  // a local change, "free" meets none.
  Records Incoming(const Version& version) {
    Records records;
    records.Add(V3::MakeDataKey(V3::RecordKind::Value, K("k"), version, version), V("theirs"));
    records.Add(V3::MakeDataKey(V3::RecordKind::Value, K("free"), version, version), V("x"));
    return records;
  }

  MemConsistentStore db_;
  VersionVector ours_;
  VersionVector theirs_;
};

TEST_F(ConflictResolverTest, DescribesBothTransactions) {
  // The two local records share version (5, 2), which makes them one transaction. The pair names
  // only "k", but "mine-too" counts among our updates because its transaction is met.
  db_.StoreRecord(V3::RecordKind::Value, K("k"), Version(5, 2), Version(5, 1), V("mine"));
  db_.StoreRecord(V3::RecordKind::Value, K("mine-too"), Version(5, 2), Version(5, 2), V("y"));
  Records incoming = Incoming(Version(0, 4));
  const TransactionConflicts conflicts = {
      {Update(kPut, "k", "mine", Version(5, 2)), Update(kPut, "k", "theirs", Version(0, 4))}};
  const V3::ConflictResolver resolver(&db_.store, ours_, theirs_, incoming, conflicts);
  // With true the list holds the whole transaction, with false only the updates outside the pairs:
  // "k" and "free" against "free" alone.
  EXPECT_EQ(resolver.GetTheirUpdates(true).size(), 2u);
  ASSERT_EQ(resolver.GetTheirUpdates(false).size(), 1u);
  EXPECT_EQ(resolver.GetTheirUpdates(false)[0].key.ToString(), K("free").ToString());
  EXPECT_EQ(resolver.GetOurUpdates(true).size(), 2u);
  ASSERT_EQ(resolver.GetOurUpdates(false).size(), 1u);
  EXPECT_EQ(resolver.GetOurUpdates(false)[0].key.ToString(), K("mine-too").ToString());
  EXPECT_EQ(resolver.GetConflicts().size(), 1u);
}

TEST_F(ConflictResolverTest, TaggedRecordsAreNoUserUpdates) {
  db_.StoreRecord(V3::RecordKind::Value, K("k"), Version(5, 2), Version(5, 1), V("mine"));
  Records incoming = Incoming(Version(0, 4));
  // The tagged record shares the transaction's version but is a delete. Taken for a user update,
  // it would show as a third entry below and as an operation other than put in the answer.
  incoming.Add(V3::MakeTaggedKey(17, K("t"), Version(0, 4), Version(0, 4), KeyStoreOperation::Delete), Tuple());
  const TransactionConflicts conflicts = {
      {Update(kPut, "k", "mine", Version(5, 2)), Update(kPut, "k", "theirs", Version(0, 4))}};
  const V3::ConflictResolver resolver(&db_.store, ours_, theirs_, incoming, conflicts);
  const TransactionUpdates theirs = resolver.GetTheirUpdates(true);
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(theirs[0].key.ToString(), K("k").ToString());
  EXPECT_EQ(theirs[1].key.ToString(), K("free").ToString());
  const auto answer = V3::DefaultConflictResolver().ResolveConflict(resolver);
  ASSERT_EQ(answer.size(), 1u);
  for (const KeyValueUpdate& update : answer[0]) {
    EXPECT_EQ(update.operation, kPut) << KeyValueUpdate::ToString(update);
  }
}

TEST_F(ConflictResolverTest, ConflictsOfSeveralIncomingTransactionsAreRefused) {
  Records incoming = Incoming(Version(0, 4));
  // Their versions (0, 4) and (0, 5) are two incoming transactions, and the constructor itself
  // refuses them. Different versions on our side, here (5, 2) and (5, 3), are allowed, as the next
  // test shows.
  const TransactionConflicts theirSide = {
      {Update(kPut, "a", "o", Version(5, 2)), Update(kPut, "a", "t", Version(0, 4))},
      {Update(kPut, "b", "o", Version(5, 3)), Update(kPut, "b", "t", Version(0, 5))},
  };
  EXPECT_EQ(MessageOf<InternalErrorException>(
                [&] { V3::ConflictResolver(&db_.store, ours_, theirs_, incoming, theirSide); }),
            std::string("The conflict affects multiple transactions on their side."));
}

// Edits made one after the other while offline, met by one incoming
// transaction that touches them all: resolved against every local
// transaction it meets, and only those.
TEST_F(ConflictResolverTest, ConflictsOfSeveralLocalTransactionsAreResolvedTogether) {
  // Four local transactions, (5, 2) to (5, 5). The pairs below meet the first, third and fourth;
  // "a-free" comes along with "a" through its shared version, while "unrelated" at (5, 3) must
  // stay out.
  db_.StoreRecord(V3::RecordKind::Value, K("a"), Version(5, 2), Version(5, 2), V("o"));
  db_.StoreRecord(V3::RecordKind::Value, K("a-free"), Version(5, 2), Version(5, 2), V("y"));
  db_.StoreRecord(V3::RecordKind::Value, K("unrelated"), Version(5, 3), Version(5, 3), V("u"));
  db_.StoreRecord(V3::RecordKind::Value, K("b"), Version(5, 4), Version(5, 4), V("o"));
  db_.StoreRecord(V3::RecordKind::Deletion, K("c"), Version(5, 5), Version(5, 1));
  Records incoming;
  for (const char* key : {"a", "b", "c", "free"}) {
    incoming.Add(V3::MakeDataKey(V3::RecordKind::Value, K(key), Version(0, 4), Version(0, 4)), V("t"));
  }
  // The pairs stand in the order b, a, c, unlike the versions, so the checks tell the two orders
  // apart: our updates are listed by version, the winners by pair.
  const TransactionConflicts conflicts = {
      {Update(kPut, "b", "o", Version(5, 4)), Update(kPut, "b", "t", Version(0, 4))},
      {Update(kPut, "a", "o", Version(5, 2)), Update(kPut, "a", "t", Version(0, 4))},
      {Update(kDelete, "c", "", Version(5, 5)), Update(kPut, "c", "t", Version(0, 4))},
  };
  const V3::ConflictResolver resolver(&db_.store, ours_, theirs_, incoming, conflicts);
  std::vector<std::string> ours;
  for (const KeyValueUpdate& update : resolver.GetOurUpdates(true)) {
    ours.push_back(update.key.ToString());
  }
  EXPECT_EQ(ours, (std::vector<std::string>{K("a").ToString(), K("a-free").ToString(), K("b").ToString(),
                                            K("c").ToString()}))
      << "every local transaction met, in version order, without the one no pair meets";
  ASSERT_EQ(resolver.GetOurUpdates(false).size(), 1u);
  EXPECT_EQ(resolver.GetOurUpdates(false)[0].key.ToString(), K("a-free").ToString());
  ASSERT_EQ(resolver.GetTheirUpdates(false).size(), 1u);
  EXPECT_EQ(resolver.GetTheirUpdates(false)[0].key.ToString(), K("free").ToString());

  const auto answer = V3::DefaultConflictResolver().ResolveConflict(resolver);
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(answer[0].size(), 4u) << "their free update and one winner per pair";
  EXPECT_EQ(answer[0][1].value.ToString(), V("o").ToString()) << "the greater node wins b";
  EXPECT_EQ(answer[0][2].value.ToString(), V("o").ToString()) << "the greater node wins a";
  EXPECT_EQ(answer[0][3].operation, kDelete) << "our delete of c wins";
}

// ---- Update batches -------------------------------------------------------------------

class UpdateBatchTest : public ::testing::Test {
 protected:
  // The batch gets the addresses of the logger and the store, so both live in the fixture and
  // outlast it. The tuple ("gc") is the prefix under which the hub test places its marker key.
  V3::KeyStoreUpdateBatch Batch(bool rangeMode = false, bool isHub = false, V3::MetadataGC* collector = nullptr) {
    return V3::KeyStoreUpdateBatch(&logger_, &db_.store, collector, rangeMode, isHub,
                                   MakeTuple({TupleElement("gc")}), nullptr);
  }

  // Passes on the count from AddUpdate and drops the previous value. The count covers the incoming
  // record, not the operations queued: a deletion on a client answers 0 although it queues two
  // removals.
  uint64_t Apply(V3::KeyStoreUpdateBatch& batch, const Tuple& key, const Tuple& value, const VersionVector& known) {
    std::optional<Tuple> previous;
    return batch.AddUpdate(key, value, known, &previous);
  }

  Logger logger_{"VersionedKeyStore"};
  MemConsistentStore db_;
};

TEST_F(UpdateBatchTest, IncomingRecordReplacesWhatThePeerKnew) {
  const Tuple first = V3::MakeDataKey(V3::RecordKind::Value, K("k"), Version(0, 1), Version(0, 1));
  auto batch = Batch();
  EXPECT_EQ(Apply(batch, first, V("1"), Vector({Version(0, 1)})), 1u);
  EXPECT_TRUE(batch.GetConflicts().empty());
  auto commit = db_.store.CreateWriteBatch();
  // Nothing has reached the store yet. Without the move and the commit the second batch would find
  // no earlier record to replace.
  batch.MoveUpdates(commit.get());
  db_.store.CommitWrites(commit);
  // The same record again: covered, so it replaces itself.
  auto again = Batch();
  EXPECT_EQ(Apply(again, first, V("1"), Vector({Version(0, 1)})), 1u);
  EXPECT_TRUE(again.GetConflicts().empty());
}

TEST_F(UpdateBatchTest, LocalChangesThePeerDidNotKnowConflict) {
  db_.StoreRecord(V3::RecordKind::Value, K("k"), Version(5, 3), Version(5, 1), V("mine"));
  db_.StoreRecord(V3::RecordKind::Deletion, K("d"), Version(5, 4), Version(5, 2));
  // The peer has seen node 5 up to counter 2. The local value at (5, 3) and the deletion at (5, 4)
  // lie beyond that, so the peer changed these keys without knowing of them; had it seen (5, 3),
  // the value would be replaced without a conflict.
  const VersionVector known = Vector({Version(0, 9), Version(5, 2)});
  auto batch = Batch();
  EXPECT_EQ(
      Apply(batch, V3::MakeDataKey(V3::RecordKind::Value, K("k"), Version(0, 9), Version(0, 9)), V("theirs"), known),
      0u);
  EXPECT_EQ(batch.GetConflicts().size(), 1u);
  EXPECT_EQ(batch.GetBatch()->Size(), 0u) << "nothing written";

  auto same = Batch();
  EXPECT_EQ(
      Apply(same, V3::MakeDataKey(V3::RecordKind::Value, K("k"), Version(0, 9), Version(0, 9)), V("mine"), known),
      1u);
  EXPECT_TRUE(same.GetConflicts().empty()) << "equal values do not conflict";

  auto deletions = Batch();
  Apply(deletions, V3::MakeDataKey(V3::RecordKind::Deletion, K("d"), Version(0, 9), Version(0, 9)), Tuple(), known);
  EXPECT_TRUE(deletions.GetConflicts().empty()) << "two deletions never conflict";

  auto ranges = Batch(true);
  // In range mode the unseen local change still holds against the incoming record, as the 0 shows;
  // only the report is left out.
  EXPECT_EQ(Apply(ranges, V3::MakeDataKey(V3::RecordKind::Value, K("k"), Version(0, 9), Version(0, 9)), V("theirs"),
                  known),
            0u);
  EXPECT_TRUE(ranges.GetConflicts().empty()) << "ranges skip silently";
}

TEST_F(UpdateBatchTest, IncomingDeletionRecordsAreKeptOnlyOnTheHub) {
  db_.StoreRecord(V3::RecordKind::Value, K("k"), Version(0, 1), Version(0, 1), V("v"));
  V3::ClientMetadataGC client(MakeTuple({uint8_t{2}, uint8_t{2}}), &db_.store);
  // The known vector covers the local (0, 1), so no conflict arises. The client queues two
  // removals, the old record and its index entry; the hub queues the same two plus the deletion
  // record and its own index entry, hence 4.
  const Tuple deletion = V3::MakeDataKey(V3::RecordKind::Deletion, K("k"), Version(0, 2), Version(0, 1));
  auto onClient = Batch(false, false, &client);
  EXPECT_EQ(Apply(onClient, deletion, Tuple(), Vector({Version(0, 2)})), 0u);
  EXPECT_EQ(onClient.GetBatch()->Size(), 2u) << "only the previous record and its index entry are deleted";
  auto onHub = Batch(false, true, nullptr);
  EXPECT_EQ(Apply(onHub, deletion, Tuple(), Vector({Version(0, 2)})), 1u);
  EXPECT_EQ(onHub.GetBatch()->Size(), 4u);
}

TEST_F(UpdateBatchTest, HubRefusesChangedGcMarkers) {
  db_.StoreRecord(V3::RecordKind::Value, MakeTuple({TupleElement("gc"), uint8_t{1}}), Version(5, 1), Version(5, 1),
                  V("marker"));
  auto batch = Batch(false, true);
  const Tuple changed = V3::MakeDataKey(V3::RecordKind::Value, MakeTuple({TupleElement("gc"), uint8_t{1}}),
                                        Version(6, 1), Version(6, 1));
  // The peer knew the local (5, 1), so an ordinary key would simply be replaced. Under the marker
  // prefix the hub reports a conflict for a different value all the same.
  EXPECT_EQ(Apply(batch, changed, V("other"), Vector({Version(5, 1), Version(6, 1)})), 0u);
  EXPECT_EQ(batch.GetConflicts().size(), 1u);
}

}  // namespace
