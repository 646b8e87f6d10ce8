// The older client's read against a scripted hub key-store service: which
// ranges it asks for and how it reads each form of versioned entry.
#include "Telemetry/V3/TelemetryClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "Telemetry/V6/TelemetryKeyValueHelper.h"
#include "TestDeadline.h"

namespace {

using V6::TelemetryKeyValueHelper;

// Entries handed out in the order given.
class EntryIterator : public V3::RawKeyStoreIterator {
 public:
  explicit EntryIterator(std::vector<std::pair<Tuple, Tuple>> entries) : entries_(std::move(entries)) {}
  bool IsValid() override { return position_ < entries_.size(); }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstTuple GetKey() const override { return entries_[position_].first; }
  ConstTuple GetValue() const override { return entries_[position_].second; }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }

 private:
  std::vector<std::pair<Tuple, Tuple>> entries_;
  size_t position_ = 0;
};

// What the service saw, shared with the test thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::vector<TupleRange>> calls;
  std::vector<bool> flags;
};

class ScriptedUpdater : public CallableActor<V3::KeyStoreUpdater> {
 public:
  ScriptedUpdater(std::vector<std::pair<Tuple, Tuple>> entries, std::shared_ptr<Seen> seen, bool fail)
      : entries_(std::move(entries)), seen_(std::move(seen)), fail_(fail) {}

  std::unique_ptr<V3::RawKeyStoreIterator> FetchRanges(const std::vector<TupleRange>& ranges, VersionVector&,
                                                       const V3::FetchRangesOptions& options) override {
    {
      std::lock_guard<std::mutex> lock(seen_->mutex);
      seen_->calls.push_back(ranges);
      seen_->flags.push_back(options.flag);
    }
    if (fail_) {
      ORVIK_THROW(IoException("the hub went away"));
    }
    return std::make_unique<EntryIterator>(entries_);
  }
  VersionVector GetSyncTime() override { return {}; }
  std::unique_ptr<V3::RawKeyStoreIterator> FetchUpdates(VersionVector&, VersionVector&, uint64_t, VersionVector&,
                                                        const V3::FetchUpdatesOptions&) override {
    ORVIK_THROW(NotImplementedException("FetchUpdates"));
  }
  uint64_t ApplyUpdates(V3::RawKeyStoreIterator&, const VersionVector&, const VersionVector&) override {
    ORVIK_THROW(NotImplementedException("ApplyUpdates"));
  }
  void ApplyRanges(V3::RawKeyStoreIterator&, const VersionVector&) override {
    ORVIK_THROW(NotImplementedException("ApplyRanges"));
  }

 private:
  std::vector<std::pair<Tuple, Tuple>> entries_;
  std::shared_ptr<Seen> seen_;
  bool fail_;
};

TupleElement Str(const char* text) {
  static std::deque<std::string> texts;
  return TupleElement(texts.emplace_back(text));
}

Tuple Value(const char* text) {
  Tuple value;
  value.Append(Str(text));
  return value;
}

// The entry forms of the versioned store: a 32-bit header, something, then
// the nested key; or an 8-bit kind followed by the nested key.
Tuple HeaderForm(NodeId node, const char* name) {
  Tuple entry;
  entry.Append(TupleElement(uint32_t{77}));
  entry.Append(TupleElement(uint64_t{1}));
  entry.Append(TupleElement(ConstTuple(TelemetryKeyValueHelper::MakeKey(node, name))));
  return entry;
}
Tuple KindForm(NodeId node, const char* name) {
  Tuple entry;
  entry.Append(TupleElement(uint8_t{1}));
  entry.Append(TupleElement(ConstTuple(TelemetryKeyValueHelper::MakeKey(node, name))));
  return entry;
}

class TelemetryClientFetchTest : public ::testing::Test {
 protected:
  TelemetryClientFetchTest()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {}
  ~TelemetryClientFetchTest() override { system_.Stop(test_support::kDeadline); }

  ActorRef Client(std::vector<std::pair<Tuple, Tuple>> entries, bool fail = false) {
    const std::string number = std::to_string(++clients_);
    ActorRef hub = system_.CreateActorOf(system_.GetDispatcher(), "RemoteKeystore" + number,
                                         [=, this] { return new ScriptedUpdater(entries, seen_, fail); });
    return system_.CreateActorOf(system_.GetDispatcher(), "TelemetryClient" + number,
                                 [=] { return new V3::TelemetryClient(1, ActorRef(), hub, true); });
  }

  std::vector<V6::TelemetryRecord> Get(const ActorRef& client, std::vector<V6::TelemetryKey> keys) {
    return CallExternal(0, client, &V6::TelemetryClientBase::GetRecords, std::move(keys));
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  int clients_ = 0;
  ActorSystem system_;
};

TEST_F(TelemetryClientFetchTest, OneFetchOfSingleKeyRangesEvenForNoKeys) {
  ActorRef client = Client({});
  EXPECT_TRUE(Get(client, {{"OrvikUser", 4}, {"MachineName", 9}}).empty());
  EXPECT_TRUE(Get(client, {}).empty());

  std::lock_guard<std::mutex> lock(seen_->mutex);
  ASSERT_EQ(seen_->calls.size(), 2u);
  EXPECT_EQ(seen_->flags, (std::vector<bool>{true, true}));
  ASSERT_EQ(seen_->calls[0].size(), 2u);
  const Tuple first = TelemetryKeyValueHelper::MakeKey(4, "OrvikUser");
  const std::string firstBytes(first.Data(), first.DataSize());
  EXPECT_EQ(std::string(seen_->calls[0][0].start.Data(), seen_->calls[0][0].start.Size()), firstBytes);
  EXPECT_EQ(std::string(seen_->calls[0][0].end.Data(), seen_->calls[0][0].end.Size()), firstBytes);
  EXPECT_TRUE(seen_->calls[1].empty());
}

TEST_F(TelemetryClientFetchTest, BothEntryFormsAreReadInTheServicesOrder) {
  ActorRef client = Client({{KindForm(9, "MachineName"), Value("m9")}, {HeaderForm(4, "OrvikUser"), Value("dan")}});
  const std::vector<V6::TelemetryRecord> records = Get(client, {{"OrvikUser", 4}, {"MachineName", 9}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "MachineName");
  EXPECT_EQ(records[0].node, 9u);
  EXPECT_EQ(records[0].value.ToString(), Value("m9").ToString());
  EXPECT_EQ(records[1].name, "OrvikUser");
  EXPECT_EQ(records[1].node, 4u);
  EXPECT_EQ(records[1].value.ToString(), Value("dan").ToString());
}

TEST_F(TelemetryClientFetchTest, AFailedFetchOrAKeyOfAnotherShapeFailsTheWholeCall) {
  EXPECT_THROW(Get(Client({}, true), {{"OrvikUser", 4}}), IoException);

  Tuple badKey;
  badKey.Append(TupleElement(uint8_t{13}));
  badKey.Append(TupleElement(uint32_t{4}));
  badKey.Append(TupleElement(uint32_t{5}));  // a number where the name belongs
  Tuple badEntry;
  badEntry.Append(TupleElement(uint8_t{1}));
  badEntry.Append(TupleElement(ConstTuple(badKey)));
  ActorRef client = Client({{KindForm(9, "MachineName"), Value("m9")}, {badEntry, Value("x")}});
  EXPECT_THROW(Get(client, {{"MachineName", 9}}), AssertionFailedException);
}

}  // namespace
