// A conflict report travels from the metadata-store actor to the actor
// "TelemetryClient" as the record "Conflict", without the sender waiting.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Actors/CallableActor.h"
#include "MetaStore/MetaStoreSynchronizer/ClientConflictDetector.h"
#include "Telemetry/V6/TelemetryClientBase.h"
#include "ResumableTestSupport.h"

namespace {

using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

class RecordingTelemetry final : public CallableActor<V6::TelemetryClientBase> {
 public:
  explicit RecordingTelemetry(std::vector<V6::TelemetryRecords>* received) : received_(received) {}
  void SendRecords(const V6::TelemetryRecords& records) override { received_->push_back(records); }
  std::vector<V6::TelemetryRecord> GetRecords(std::vector<V6::TelemetryKey>) override { return {}; }

 private:
  std::vector<V6::TelemetryRecords>* received_;
};

class ConflictReportTelemetry : public resumable_test::ManualSystemFixture {
 protected:
  void Report(const ActorRef& actor, const std::vector<std::string>& lines) {
    RunIn(actor, [lines](ResumableTestActor&) { SendConflictReport(lines); });
    manual_->RunUntilIdle();
  }
};

TEST_F(ConflictReportTelemetry, TheLinesFollowTheUtcTimeInTheConflictRecord) {
  std::vector<V6::TelemetryRecords> received;
  names_.push_back("TelemetryClient");
  system_->CreateActorOf(manual_, "TelemetryClient", [&] { return new RecordingTelemetry(&received); });
  ActorRef store = Create("MetaStore");
  Report(store, {"Our Keys", "Their Keys", "Resolution"});

  ASSERT_EQ(received.size(), 1u);
  const V6::TelemetryRecords::Map& records = received[0].GetRecords();
  ASSERT_EQ(records.size(), 1u);
  const Tuple& record = records.at("Conflict");
  ASSERT_EQ(record.Size(), 4u);
  EXPECT_TRUE(std::regex_match(record.Get(0).TextAsString(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
      << record.Get(0).TextAsString();
  EXPECT_EQ(record.Get(1).TextAsString(), "Our Keys");
  EXPECT_EQ(record.Get(2).TextAsString(), "Their Keys");
  EXPECT_EQ(record.Get(3).TextAsString(), "Resolution");
}

TEST_F(ConflictReportTelemetry, WithoutATelemetryClientNothingIsSentAndNothingFails) {
  ActorRef store = Create("MetaStore");
  bool returned = false;
  RunIn(store, [&](ResumableTestActor&) {
    SendConflictReport({"Our Keys"});
    returned = true;
  });
  manual_->RunUntilIdle();
  EXPECT_TRUE(returned);
}

}  // namespace
