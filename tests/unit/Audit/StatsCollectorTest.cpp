// The per-type counts of audit records, reported from the auditor's actor to
// a real telemetry client over a versioned key store on LMDB.
#include "Audit/Stores/File/StatsCollector.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/NodeInfo.h"
#include "Common/Time/TimeProvider.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "ManualClock.h"
#include "ResumableTestSupport.h"
#include "Telemetry/MakeTelemetryClient.h"
#include "Telemetry/V6/TelemetryClientBase.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using Type = AuditOperation::Type;

constexpr NodeId kStoreNode = 5;
constexpr NodeId kNode = 7;
constexpr int64_t kNsPerMs = 1000000;
// 900000000 microseconds are 900000 milliseconds, or fifteen minutes, which is why the tests step
// the clock by 899999 and then by 1.
constexpr uint64_t kPeriodUs = 900000000;

// Feeds the timer dispatcher from a clock that moves only when a test moves it. The clock is
// borrowed, so it has to outlive the provider.
class ManualTimeProvider : public TimeProvider {
 public:
  explicit ManualTimeProvider(const ManualClock* clock) : clock_(clock) {}
  int64_t Now() override { return clock_->Elapsed().count(); }

 private:
  const ManualClock* clock_;
};

class StatsCollectorTest : public ::testing::Test {
 protected:
  StatsCollectorTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "db", PersistentKeyStore::ResourcePolicy::Keep);
    consistent_ = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb_), true, NodeInfo()));
    // The factory lambda reads consistent_ through this, so the LMDB store and the consistent
    // store are set up before the actor is created.
    store_ = system_.CreateActorOf(system_.GetDispatcher(), "GlobalKeystore", [this] {
      V3::VersionedKeyStoreParams params;
      params.store = consistent_;
      // Commits are counted under this node id, and Commits() reads the counter of the same id.
      params.nodeId = kStoreNode;
      params.gcType = 1;
      return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
    });
    telemetry_ = system_.CreateActorOf(system_.GetDispatcher(), "TelemetryClient", [this] {
      return MakeTelemetryClient(KelsumVersion::V3, kNode, store_, store_, true);
    });
    auditor_ = system_.CreateActorOf(system_.GetDispatcher(), "Auditor", resumable_test::BuildResumable());
    collector_ = std::make_unique<StatsCollector>("AuditorFileStore", telemetry_, kPeriodUs);
  }
  // The actors work on the stores and the directory held by this fixture, so the system is stopped
  // here, before the members are destroyed.
  ~StatsCollectorTest() override { system_.Stop(test_support::kDeadline); }

  // Runs on the auditor's actor, then waits there until the telemetry client
  // has committed everything sent so far: a write of its own through the same
  // client commits after the earlier ones.
  void OnAuditor(const std::function<void()>& work) {
    std::promise<void> done;
    resumable_test::RunIn(auditor_, [&](resumable_test::ResumableTestActor&) {
      try {
        work();
        V6::TelemetryRecords barrier;
        // The text counts up, 1, 2, 3, so that no barrier repeats the value written by the one
        // before it.
        barrier.Add("AuditTestBarrier", std::to_string(++barriers_));
        SyncCall(0, telemetry_, &V6::TelemetryClientBase::SendRecords, barrier);
        done.set_value();
      } catch (...) {
        // A failure inside the work travels through the promise and is rethrown by get() on the
        // test's thread. Without it the test would wait for a value that never comes.
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }

  // The clock moves first and the dispatcher looks at it afterwards. Tests call this inside
  // OnAuditor, because a report sent when the period ends needs the context of an actor.
  void AdvanceMs(int64_t ms) {
    clock_.Advance(std::chrono::nanoseconds(ms * kNsPerMs));
    dispatcher_.Advance();
  }

  // The stored "Audit" record's text, or "" when there is none.
  std::string Stored() {
    const std::vector<V6::TelemetryRecord> records = CallExternal(
        0, telemetry_, &V6::TelemetryClientBase::GetRecords, std::vector<V6::TelemetryKey>{{"Audit", kNode}});
    return records.empty() ? std::string() : records[0].value.ToString();
  }

  // Runs the expected text through the same record type the client takes, so that both sides of a
  // comparison have the stored form.
  static std::string AsStored(const std::string& text) {
    V6::TelemetryRecords records;
    records.Add("Audit", text);
    return records.GetRecords().at("Audit").ToString();
  }

  // Only the difference between two readings matters: one more means that exactly one commit
  // happened in between.
  uint64_t Commits() { return CallExternal(0, store_, &V3::KeyStoreUpdater::GetSyncTime).GetCounterOf(kStoreNode); }

  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  ActorSystem system_;
  ActorRef store_;
  ActorRef telemetry_;
  ActorRef auditor_;
  // Starts at 1000 ms rather than at zero. It is declared ahead of dispatcher_, whose time
  // provider keeps its address.
  ManualClock clock_{std::chrono::nanoseconds(1000 * kNsPerMs)};
  TimerDispatcher dispatcher_{"StatsCollectorTest", std::make_unique<ManualTimeProvider>(&clock_)};
  std::unique_ptr<StatsCollector> collector_;
  int barriers_ = 0;
};

TEST_F(StatsCollectorTest, EachPeriodReportsItsOwnNonZeroCounts) {
  OnAuditor([&] {
    collector_->Init(&dispatcher_);
    for (Type type : {Type::FileRead, Type::Move, Type::FileRead, Type::FileRead}) {
      collector_->Count(type);
    }
    // One millisecond short of the period, so nothing may be stored yet; the single millisecond
    // added below completes the 900000.
    AdvanceMs(899999);
  });
  EXPECT_EQ(Stored(), "");
  OnAuditor([&] { AdvanceMs(1); });
  EXPECT_EQ(Stored(), AsStored(R"({"FileRead":3,"Move":1})"));

  // The counts start again from zero after a report: FileRead and Move are absent from the second
  // text. Its order is not the order of counting either, since PreHydrate is counted first but
  // stands last.
  OnAuditor([&] {
    collector_->Count(Type::PreHydrate);
    collector_->Count(Type::FileCreate);
    AdvanceMs(900000);
  });
  EXPECT_EQ(Stored(), AsStored(R"({"FileCreate":1,"PreHydrate":1})"));

  // A period without records: no call, nothing committed but the barrier.
  const uint64_t before = Commits();
  OnAuditor([&] { AdvanceMs(900000); });
  // The one extra commit is the barrier that OnAuditor itself writes, so an empty period adds none
  // of its own.
  EXPECT_EQ(Commits(), before + 1);
  EXPECT_EQ(Stored(), AsStored(R"({"FileCreate":1,"PreHydrate":1})"));
}

TEST_F(StatsCollectorTest, StoppingReportsWhatThePeriodGatheredSoFar) {
  OnAuditor([&] {
    collector_->Init(&dispatcher_);
    collector_->Count(Type::Pin);
    collector_->Count(Type::Unpin);
    collector_->Count(Type::Pin);
    // 1000 ms are far from the end of the period, so what is stored afterwards can only come from
    // Stop().
    AdvanceMs(1000);
    collector_->Stop();
  });
  EXPECT_EQ(Stored(), AsStored(R"({"Pin":2,"Unpin":1})"));
  // The timer is gone.
  const uint64_t before = Commits();
  // Ten whole periods pass without a commit besides the barrier.
  OnAuditor([&] { AdvanceMs(10 * 900000); });
  EXPECT_EQ(Commits(), before + 1);
}

// Counting works on the test's own thread; sending with something counted does not, and neither
// does it fail silently.
TEST_F(StatsCollectorTest, ReportsGoOnlyFromAnActor) {
  collector_->Count(Type::FileRead);
  const Thrown thrown = ThrownBy<InternalErrorException>([&] { collector_->Send(); });
  EXPECT_EQ(thrown.message, "Async/Await call outside the context of a resumable actor.");
  StatsCollector idle("AuditorFileStore", telemetry_, kPeriodUs);
  EXPECT_NO_THROW(idle.Send());  // nothing counted: nothing to send
}

}  // namespace
