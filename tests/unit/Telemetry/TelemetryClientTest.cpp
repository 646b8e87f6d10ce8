// Telemetry records: the key codec, the batch, and the client writing into
// and reading from a real versioned key store on LMDB (which serves both the
// local store and the hub-side range fetch).
#include "Telemetry/V3/TelemetryClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/NodeInfo.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "Telemetry/MakeTelemetryClient.h"
#include "Telemetry/V6/TelemetryClient.h"
#include "Telemetry/V6/TelemetryKeyValueHelper.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace {

using V6::TelemetryKey;
using V6::TelemetryKeyValueHelper;
using V6::TelemetryRecord;
using V6::TelemetryRecords;

// Appends the elements in the order given, so the list order is the tuple's element order. The
// tests build both expected values and malformed keys with it.
Tuple Of(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.Append(element);
  }
  return tuple;
}

// Strings as the stores keep them: the bytes, no terminating NUL. An
// element views its text, so the texts are kept for the whole run.
TupleElement Str(const char* text) {
  // A deque never moves its elements when it grows at the end, so the view in an element returned
  // earlier stays valid. A vector would relocate its strings on growth and leave the earlier views
  // dangling.
  static std::deque<std::string> texts;
  return TupleElement(texts.emplace_back(text));
}

// Expected and stored values go through the same rendering, so the tests compare tuples as text,
// and a mismatch prints readably.
std::string Text(const ConstTuple& value) { return value.ToString(); }

TEST(TelemetryKeyTest, AKeyIsTypeThirteenThenTheNodeThenTheName) {
  const Tuple key = TelemetryKeyValueHelper::MakeKey(7, "OrvikUser");
  // The integer widths are part of the format: the type is one byte and the node 32 bits. The same
  // 7 written as a uint64_t makes a different element, which GetNodeId refuses in the next test.
  const Tuple expected = Of({TupleElement(uint8_t{13}), TupleElement(uint32_t{7}), Str("OrvikUser")});
  // Sizes are asserted first, then the raw bytes are compared, because the encoded key itself has
  // to match and not just the values read back from it.
  ASSERT_EQ(key.DataSize(), expected.DataSize());
  EXPECT_EQ(std::string(key.Data(), key.DataSize()), std::string(expected.Data(), expected.DataSize()));
  EXPECT_EQ(key.Size(), 3u);
  EXPECT_EQ(TelemetryKeyValueHelper::GetMetricName(key), "OrvikUser");
  EXPECT_EQ(TelemetryKeyValueHelper::GetNodeId(key), 7u);
  // All 32 bits of the node id survive the round trip; an id with the top bit set is neither cut
  // nor taken for a negative number.
  EXPECT_EQ(TelemetryKeyValueHelper::GetNodeId(TelemetryKeyValueHelper::MakeKey(0xFFFFFFFF, "")), 0xFFFFFFFFu);
  EXPECT_EQ(TelemetryKeyValueHelper::GetMetricName(TelemetryKeyValueHelper::MakeKey(1, "")), "");
}

TEST(TelemetryKeyTest, KeysOfAnotherShapeAreRefused) {
  // The two flags are separate because each getter checks only the element it reads. The key {13,
  // 7} has no third element, so its name is refused, yet its node still reads as 7; with a 64-bit
  // node it is the other way round.
  struct Case {
    const char* what;
    Tuple key;
    bool nameReadable;
    bool nodeReadable;
  };
  const std::vector<Case> cases = {
      {"two elements", Of({TupleElement(uint8_t{13}), TupleElement(uint32_t{7})}), false, true},
      {"one element", Of({TupleElement(uint8_t{13})}), false, false},
      {"node as 64 bits", Of({TupleElement(uint8_t{13}), TupleElement(uint64_t{7}), Str("n")}), true, false},
      {"name as a number", Of({TupleElement(uint8_t{13}), TupleElement(uint32_t{7}), TupleElement(uint32_t{5})}),
       false, true},
      {"element 0 is not checked", Of({Str("x"), TupleElement(uint32_t{7}), Str("n")}), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.nameReadable) {
      EXPECT_NO_THROW(TelemetryKeyValueHelper::GetMetricName(c.key));
    } else {
      // A try block instead of EXPECT_THROW, since the message is checked too. An exception of
      // another type is not caught here and fails the test.
      try {
        TelemetryKeyValueHelper::GetMetricName(c.key);
        ADD_FAILURE() << "accepted";
      } catch (const AssertionFailedException& error) {
        // rfind with position 0 can match only at the very start, so this is a prefix test; what
        // follows the prefix is left open.
        EXPECT_EQ(std::string(GetExceptionMessage(error)).rfind("Assertion failed.", 0), 0u)
            << GetExceptionMessage(error);
      }
    }
    if (c.nodeReadable) {
      EXPECT_NO_THROW(TelemetryKeyValueHelper::GetNodeId(c.key));
    } else {
      EXPECT_THROW(TelemetryKeyValueHelper::GetNodeId(c.key), AssertionFailedException);
    }
  }
}

TEST(TelemetryRecordsTest, AddingANameAgainReplacesItsValue) {
  TelemetryRecords records;
  std::string moved = "linux";
  // "OsName" is added first with "first" and last with the moved "linux". Three calls leave two
  // records, and the later value wins.
  records.Add("OsName", "first").Add("MachineName", "m1").Add("OsName", std::move(moved));
  ASSERT_EQ(records.Size(), 2u);
  // Add wraps a plain string in a tuple of one element, so the expected value is a tuple and not
  // the bare text.
  EXPECT_EQ(Text(records.GetRecords().at("OsName")), Text(Of({Str("linux")})));
  EXPECT_EQ(Text(records.GetRecords().at("MachineName")), Text(Of({Str("m1")})));
}

class TelemetryClientTest : public ::testing::Test {
 protected:
  // The store's own node id, under which Commits() reads the counter. It differs from the clients'
  // ids, 7 and 9, so writes of either client are counted in one place.
  static constexpr NodeId kStoreNode = 5;

  // The layers are built from the bottom up: LMDB is opened first, the consistent store wraps it,
  // and the actor's versioned store is built on that. The clients see only the actor, through
  // store_.
  TelemetryClientTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "db", PersistentKeyStore::ResourcePolicy::Keep);
    consistent_ = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb_), true, NodeInfo()));
    store_ = system_.CreateActorOf(system_.GetDispatcher(), "GlobalKeystore", [this] {
      V3::VersionedKeyStoreParams params;
      params.store = consistent_;
      params.nodeId = kStoreNode;
      params.gcType = 1;
      return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
    });
  }
  // Stops the actors while the stores and the directory they use still exist, as the members are
  // destroyed only after this body has run.
  ~TelemetryClientTest() override { system_.Stop(test_support::kDeadline); }

  // Each call starts a further actor under a fresh name, "TelemetryClient1", "TelemetryClient2"
  // and so on, even for a node that already has a client. The one store actor is passed twice, as
  // the local store and as the hub's.
  ActorRef Client(NodeId node, bool writeEnabled = true, KelsumVersion version = KelsumVersion::V3) {
    return system_.CreateActorOf(system_.GetDispatcher(), "TelemetryClient" + std::to_string(++clients_), [=, this] {
      return MakeTelemetryClient(version, node, store_, store_, writeEnabled);
    });
  }

  // Only differences of this counter mean anything: a test reads it before and after a call and
  // compares the two.
  uint64_t Commits() { return CallExternal(0, store_, &V3::KeyStoreUpdater::GetSyncTime).GetCounterOf(kStoreNode); }

  std::vector<TelemetryRecord> Get(const ActorRef& client, std::vector<TelemetryKey> keys) {
    return CallExternal(0, client, &V6::TelemetryClientBase::GetRecords, std::move(keys));
  }

  // (name, node, value text) of each record, sorted.
  static std::vector<std::tuple<std::string, NodeId, std::string>> Summary(
      const std::vector<TelemetryRecord>& records) {
    std::vector<std::tuple<std::string, NodeId, std::string>> summary;
    for (const TelemetryRecord& record : records) {
      summary.emplace_back(record.name, record.node, Text(record.value));
    }
    // Sorting frees the comparisons from the order in which GetRecords answers.
    std::sort(summary.begin(), summary.end());
    return summary;
  }

  // The order of the members matters: they are destroyed in reverse, so the directory goes last,
  // after the LMDB store that has its files in it.
  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  ActorSystem system_;
  ActorRef store_;
  int clients_ = 0;
};

TEST_F(TelemetryClientTest, EachNodesRecordsAreWrittenInOneCommitAndReadableByAnyNode) {
  ActorRef seven = Client(7);
  ActorRef nine = Client(9);
  const uint64_t before = Commits();
  TelemetryRecords mine;
  mine.Add("OrvikUser", "alice").Add("MachineName", "m7");
  // AddTuple keeps a tuple of several elements as the value, here a string and a number, where Add
  // takes a single one.
  mine.AddTuple("Conflict", Of({Str("a"), TupleElement(uint32_t{2})}));
  CallExternal(0, seven, &V6::TelemetryClientBase::SendRecords, mine);
  EXPECT_EQ(Commits(), before + 1) << "one commit for the whole batch";
  TelemetryRecords theirs;
  theirs.Add("OrvikUser", "bob");
  CallExternal(0, nine, &V6::TelemetryClientBase::SendRecords, theirs);

  // Six keys are asked and four records come back. "Missing" of node 7 and "MachineName" of node 9
  // were never written and are left out, not answered with an empty value; the latter also shows
  // that node 7's record does not stand in for node 9's.
  const std::vector<TelemetryRecord> records = Get(
      seven,
      {{"OrvikUser", 9}, {"MachineName", 7}, {"Missing", 7}, {"OrvikUser", 7}, {"MachineName", 9}, {"Conflict", 7}});
  using Row = std::tuple<std::string, NodeId, std::string>;
  EXPECT_EQ(Summary(records), (std::vector<Row>{{"Conflict", 7, Text(Of({Str("a"), TupleElement(uint32_t{2})}))},
                                                {"MachineName", 7, Text(Of({Str("m7")}))},
                                                {"OrvikUser", 7, Text(Of({Str("alice")}))},
                                                {"OrvikUser", 9, Text(Of({Str("bob")}))}}));
  EXPECT_TRUE(Get(nine, {}).empty());
  EXPECT_TRUE(Get(nine, {{"Missing", 9}}).empty());
}

TEST_F(TelemetryClientTest, AWriteDisabledClientWritesNothingButStillReads) {
  ActorRef writer = Client(7);
  CallExternal(0, writer, &V6::TelemetryClientBase::SendRecords, TelemetryRecords().Add("OrvikUser", "alice"));
  const uint64_t before = Commits();
  // Same node and, below, same record name as the writer's, so a write that slipped through would
  // replace "alice" with "eve". The unchanged counter and the value read back both rule that out,
  // and the refused send raises no error.
  ActorRef snapshotClient = Client(7, false);
  CallExternal(0, snapshotClient, &V6::TelemetryClientBase::SendRecords, TelemetryRecords().Add("OrvikUser", "eve"));
  EXPECT_EQ(Commits(), before);
  const std::vector<TelemetryRecord> records = Get(snapshotClient, {{"OrvikUser", 7}});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Text(records[0].value), Text(Of({Str("alice")})));
}

TEST_F(TelemetryClientTest, AnEmptyBatchStillSucceeds) {
  ActorRef client = Client(7);
  // No records to write is not an error to the caller, and the read after it shows that nothing
  // was stored under the name asked.
  EXPECT_NO_THROW(CallExternal(0, client, &V6::TelemetryClientBase::SendRecords, TelemetryRecords()));
  EXPECT_TRUE(Get(client, {{"OrvikUser", 7}}).empty());
}

TEST_F(TelemetryClientTest, TheKelsumsFormatChoosesTheClient) {
  // The factory returns a raw pointer. No actor system takes it over here, so the unique_ptr owns
  // the actor, which is examined only for its type.
  std::unique_ptr<Actor> old(MakeTelemetryClient(KelsumVersion(3), 1, store_, store_, true));
  std::unique_ptr<Actor> current(MakeTelemetryClient(KelsumVersion::V4, 1, store_, store_, true));
  EXPECT_NE(dynamic_cast<V3::TelemetryClient*>(old.get()), nullptr);
  // Format V4 selects the V6 client. Both casts are needed: this one would catch a V6 client that
  // is also a V3 one.
  EXPECT_EQ(dynamic_cast<V3::TelemetryClient*>(current.get()), nullptr);
  EXPECT_NE(dynamic_cast<V6::TelemetryClient*>(current.get()), nullptr);
}

}  // namespace
