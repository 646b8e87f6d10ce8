// The key-range locking messages on the wire and the proxy that sends them,
// against a service actor that decides with the key-range lock manager, in
// one actor system.
#include "KeyRangeLocking/KeyRangeLockingProxy.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ThrownBy.h"
#include "ServiceTestSupport.h"

#include "KeyRangeLocking.pb.h"
#include "KeyRangeLocking/LockingManager.h"
#include "WireBytes.h"

namespace {

using namespace std::chrono_literals;
using KeyRangeLocking::KeyRangeLockingBase;
using KeyRangeLocking::LockedInterval;
using KeyRangeLocking::LockParams;
using KeyRangeLocking::LockRangeParams;
using KeyRangeLocking::LockResult;
using KeyRangeLocking::LockType;
using KeyRangeLocking::UnlockRangeParams;
using service_test::Inbox;
using Owner = KeyRangeLocking::LockOwner;

MutableBuffer Buffer(const std::string& bytes) { return MutableBuffer(MemRange(bytes.data(), bytes.size())); }

// The encoded one-element tuple (n): a key the service can order.
std::string Key(uint32_t n) {
  Tuple tuple;
  tuple.Append(TupleElement(n));
  return std::string(tuple.Data(), tuple.DataSize());
}

// ---- Messages --------------------------------------------------------------------

TEST(KeyRangeLockingMessagesTest, AnswersAndOddInputReadAsTheServiceMeantThem) {
  KeyRangeLockingResponseMsg granted;
  granted.mutable_lock_response()->set_granted(true);
  EXPECT_EQ(Hex(granted.SerializeAsString()), "0A 02 08 01");

  // No list at all is an empty list.
  KeyRangeLockingResponseMsg empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.list_response().ranges_size(), 0);
  EXPECT_FALSE(empty.lock_response().granted());

  // A range without owner, and one whose level no mode has (9): the level
  // reads as NIL and the number is kept for the way back.
  LockRange range;
  ASSERT_TRUE(range.ParseFromString(Bytes({0x10, 0x09, 0x1A, 0x01, 0x07})));
  EXPECT_EQ(range.owner().node_id(), 0u);
  EXPECT_EQ(range.owner().lock_id(), 0u);
  EXPECT_FALSE(range.has_lock_type());
  EXPECT_EQ(range.lock_type(), NIL);
  EXPECT_EQ(Hex(range.SerializeAsString()), "1A 01 07 10 09");

  // Without its type a request reads as LOCK but is not initialised.
  KeyRangeLockingRequestMsg untyped;
  EXPECT_TRUE(untyped.ParsePartialFromString(""));
  EXPECT_EQ(untyped.type(), LOCK);
  EXPECT_FALSE(untyped.IsInitialized());
  EXPECT_FALSE(untyped.ParseFromString(Bytes({0x12, 0x00})));

  // Truncated input fails.
  KeyRangeLockingRequestMsg truncated;
  EXPECT_FALSE(truncated.ParseFromString(Bytes({0x08, 0x01, 0x12, 0x05, 0x0A})));
}

TEST(KeyRangeLockingMessagesTest, TheExtensionTravelsInsideTheEnvelope) {
  ServiceBaseProto::RequestMsg envelope;
  envelope.set_request_id(5);
  envelope.set_version_major(1);
  envelope.set_version_minor(2);
  envelope.MutableExtension(key_range_locking_request)->set_type(RENEW_LOCK);
  envelope.MutableExtension(key_range_locking_request)->mutable_renew_lock()->set_node_id(7);
  ServiceBaseProto::RequestMsg parsed;
  ASSERT_TRUE(parsed.ParseFromString(envelope.SerializeAsString()));
  ASSERT_TRUE(parsed.HasExtension(key_range_locking_request));
  EXPECT_EQ(Hex(parsed.GetExtension(key_range_locking_request).SerializeAsString()), "08 03 22 02 08 07");
}

// ---- The service the proxy talks to ------------------------------------------

// What the service saw and how it is to answer; shared with the test.
struct ServiceState {
  std::mutex mutex;
  std::vector<std::string> requests;  // the extension's bytes, in arrival order
  std::vector<uint64_t> timeouts;
  int refuseFirst = 0;                 // LOCK requests refused before deciding
  std::vector<LockRange> listed;       // answered to LIST_LOCKED_RANGES when set
  std::shared_ptr<ManualClock> clock;  // moved 400 ms by every request when set
  Inbox<int> arrivals;
};

// Decides LOCK requests with a key-range lock manager (all ranges or none),
// releases on UNLOCK and lists what it holds.
class LockService : public ServiceBase<CallableActor<service_test::HeldRequests>> {
 public:
  explicit LockService(std::shared_ptr<ServiceState> state)
      : ServiceBase(KeyStackUnknown, 100), state_(std::move(state)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    const KeyRangeLockingRequestMsg& body = request->Envelope().GetExtension(key_range_locking_request);
    auto response = std::make_unique<ResponseMessage>(*request);
    KeyRangeLockingResponseMsg* answer = response->Envelope().MutableExtension(key_range_locking_response);
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->requests.push_back(body.SerializeAsString());
      state_->timeouts.push_back(request->Envelope().timeout_ms());
      count = state_->requests.size();
      if (state_->clock) {
        state_->clock->Advance(std::chrono::milliseconds(400));
      }
      if (body.type() == LOCK) {
        const bool refused = state_->refuseFirst > 0;
        state_->refuseFirst -= refused ? 1 : 0;
        answer->mutable_lock_response()->set_granted(!refused && Decide(body.lock()));
      } else if (body.type() == UNLOCK) {
        Release(body.unlock());
      } else if (body.type() == LIST_LOCKED_RANGES) {
        List(answer->mutable_list_response());
      }
    }
    Reply(std::move(response), *request);
    state_->arrivals.Add(static_cast<int>(count));
  }

  int AnswerHeld() override { return 0; }
  int AnswerHeldWithVersion(uint32_t, uint32_t) override { return 0; }

 private:
  static LockedInterval IntervalOf(const ::LockOwner& owner, const std::string& start, const std::string& end) {
    return LockedInterval(Owner{owner.node_id(), owner.lock_id()}, ConstTuple(start), ConstTuple(end));
  }

  bool Decide(const LockMsg& lock) {
    // Keys that are no tuples cannot be ordered: granted, and not kept.
    for (const LockRange& range : lock.ranges()) {
      if (!ConstTuple(range.start()).IsValid() || !ConstTuple(range.end()).IsValid()) {
        return true;
      }
    }
    for (const LockRange& range : lock.ranges()) {
      const LockType type = static_cast<LockType>(range.lock_type() - 1);
      if (!manager_.CanAcquireLock(type, IntervalOf(range.owner(), range.start(), range.end())).first) {
        return false;
      }
    }
    for (const LockRange& range : lock.ranges()) {
      manager_.Lock(IntervalOf(range.owner(), range.start(), range.end()),
                    static_cast<LockType>(range.lock_type() - 1));
    }
    return true;
  }

  void Release(const UnlockMsg& unlock) {
    if (unlock.has_node_id()) {
      manager_.Unlock(NodeId{unlock.node_id()});
    }
    if (unlock.has_owner()) {
      manager_.Unlock(Owner{unlock.owner().node_id(), unlock.owner().lock_id()});
    }
    for (const UnlockRange& range : unlock.ranges()) {
      if (!ConstTuple(range.start()).IsValid() || !ConstTuple(range.end()).IsValid()) {
        continue;
      }
      manager_.UnlockExactRange(Owner{range.owner().node_id(), range.owner().lock_id()}, ConstTuple(range.start()),
                                ConstTuple(range.end()));
    }
  }

  void List(ListResponseMsg* list) {
    if (!state_->listed.empty()) {
      for (const LockRange& range : state_->listed) {
        *list->add_ranges() = range;
      }
      return;
    }
    for (const auto& [interval, type] : manager_.ListLockedRanges()) {
      LockRange* range = list->add_ranges();
      range->mutable_owner()->set_node_id(interval.owner.nodeId);
      range->mutable_owner()->set_lock_id(interval.owner.lockId);
      range->set_lock_type(static_cast<KeyRangeLockType>(static_cast<int>(type) + 1));
      range->set_start(std::string(interval.startKey.Data(), interval.startKey.Size()));
      range->set_end(std::string(interval.endKey.Data(), interval.endKey.Size()));
    }
  }

  std::shared_ptr<ServiceState> state_;
  KeyRangeLocking::LockingManager<LockedInterval> manager_;
};

// The proxy with its deadlines and waits on a clock the service moves.
class ClockedProxy : public KeyRangeLocking::KeyRangeLockingProxy {
 public:
  ClockedProxy(const ActorRef& service, const ActorRef& session, std::shared_ptr<ManualClock> clock)
      : KeyRangeLockingProxy(service, session), clock_(std::move(clock)) {}

 protected:
  Clock::time_point Now() const override { return clock_->SteadyNow(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

class KeyRangeLockingProxyTest : public service_test::ServiceFixture {
 protected:
  KeyRangeLockingProxyTest() {
    state_->clock = clock_;
    service_ = Create("KeyRangeLockingService", [this] { return new LockService(state_); });
    proxy_ = Create("KeyRangeLockingProxy", [this] { return new ClockedProxy(service_, session_, clock_); });
  }

  static LockRangeParams Range(Owner owner, LockType type, const std::string& start, const std::string& end) {
    LockRangeParams range;
    range.owner = owner;
    range.lockType = type;
    range.start = Buffer(start);
    range.end = Buffer(end);
    return range;
  }

  LockResult Lock(std::vector<LockRangeParams> ranges, int64_t waitTime = 0, int64_t timeout = 0) {
    LockParams params;
    params.ranges = std::move(ranges);
    params.waitTime = waitTime;
    params.timeout = timeout;
    return CallExternal(0, proxy_, &KeyRangeLockingBase::Lock, params);
  }

  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> hex;
    for (const std::string& request : state_->requests) {
      hex.push_back(Hex(request));
    }
    return hex;
  }

  void Disconnect() { CallExternal(0, proxy_, &HeartbeatObserver::OnHeartbeat, false); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ServiceState> state_ = std::make_shared<ServiceState>();
  ActorRef service_;
  // The service of this test checks no session: the proxy runs without one,
  // and its connection state is set by calling it directly.
  ActorRef session_;
  ActorRef proxy_;
};

TEST_F(KeyRangeLockingProxyTest, EveryOperationSendsItsRequestByteForByte) {
  const Owner owner{7, 0};
  ASSERT_TRUE(Lock({Range(owner, LockType::Exclusive, Bytes({1, 2}), Bytes({3}))}).granted);
  CallExternal(0, proxy_, static_cast<void (KeyRangeLockingBase::*)(NodeId)>(&KeyRangeLockingBase::Unlock),
               NodeId{7});
  CallExternal(0, proxy_, &KeyRangeLockingBase::RenewLock, NodeId{7});
  (void)CallExternal(0, proxy_, &KeyRangeLockingBase::ListLockedRanges);
  CallExternal(0, proxy_, &KeyRangeLockingBase::UnlockRanges, std::vector<UnlockRangeParams>{});
  CallExternal(0, proxy_, static_cast<void (KeyRangeLockingBase::*)(const Owner&)>(&KeyRangeLockingBase::Unlock),
               Owner{7, 9});
  UnlockRangeParams range{Owner{7, 1}, Buffer(Bytes({1})), Buffer(Bytes({2}))};
  CallExternal(0, proxy_, &KeyRangeLockingBase::UnlockRanges, std::vector<UnlockRangeParams>{range});
  ASSERT_TRUE(state_->arrivals.WaitFor(7));

  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"08 01 12 13 0A 11 0A 04 08 07 10 00 10 06 1A 02 01 02 22 01 03 28 3C",
                                      "08 02 1A 02 18 07", "08 03 22 02 08 07", "08 04", "08 02 1A 00",
                                      "08 02 1A 06 12 04 08 07 10 09",
                                      "08 02 1A 0E 0A 0C 0A 04 08 07 10 01 12 01 01 1A 01 02"}));
}

TEST_F(KeyRangeLockingProxyTest, ARefusalIsAResultAndTheRequestTimeOutFollowsTheParameters) {
  ASSERT_TRUE(Lock({Range({1, 0}, LockType::ProtectedWrite, Key(1), Key(9))}, 0, 5).granted);
  // Compatible, then conflicting.
  EXPECT_TRUE(Lock({Range({2, 0}, LockType::ConcurrentRead, Key(5), Key(5))}).granted);
  const LockResult refused = Lock({Range({2, 0}, LockType::ConcurrentWrite, Key(9), Key(20))});
  EXPECT_FALSE(refused.granted);
  EXPECT_FALSE(static_cast<bool>(refused));
  std::lock_guard<std::mutex> lock(state_->mutex);
  EXPECT_EQ(state_->requests.size(), 3u) << "one request per lock without wait";
  EXPECT_EQ(state_->timeouts, (std::vector<uint64_t>{5000, 30000, 30000}));
}

TEST_F(KeyRangeLockingProxyTest, ALockWithAWaitRetriesUntilGrantedOrTheWaitIsOver) {
  state_->refuseFirst = 2;
  EXPECT_TRUE(Lock({Range({1, 0}, LockType::Exclusive, Key(1), Key(2))}, 10).granted);
  EXPECT_EQ(Requests().size(), 3u);

  // Always refused: every request moves the clock 400 ms, so a wait of one
  // second takes three attempts (after the third, less than 50 ms remain).
  state_->refuseFirst = 1000;
  EXPECT_FALSE(Lock({Range({2, 0}, LockType::Exclusive, Key(5), Key(6))}, 1).granted);
  EXPECT_EQ(Requests().size(), 6u);
}

TEST_F(KeyRangeLockingProxyTest, ListedRangesComeBackWithTheirLevelAndAFixedRetention) {
  ASSERT_TRUE(Lock({Range({3, 4}, LockType::ProtectedRead, Key(1), Key(2))}).granted);
  ASSERT_TRUE(Lock({Range({5, 0}, LockType::ConcurrentWrite, Key(7), Key(8))}).granted);
  const std::vector<LockRangeParams> listed = CallExternal(0, proxy_, &KeyRangeLockingBase::ListLockedRanges);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].owner, (Owner{5, 0}));
  EXPECT_EQ(listed[0].lockType, LockType::ConcurrentWrite);
  EXPECT_EQ(listed[1].owner, (Owner{3, 4}));
  EXPECT_EQ(listed[1].lockType, LockType::ProtectedRead);
  EXPECT_EQ(std::string(listed[1].start.Data(), listed[1].start.Size()), Key(1));
  EXPECT_EQ(std::string(listed[1].end.Data(), listed[1].end.Size()), Key(2));

  // What the service says of retention does not matter; a range without
  // owner is owner {0, 0}.
  LockRange odd;
  odd.set_lock_type(CONCURRENT_WRITE);
  odd.set_retention_time(10);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->listed = {odd};
  }
  const std::vector<LockRangeParams> oddList = CallExternal(0, proxy_, &KeyRangeLockingBase::ListLockedRanges);
  ASSERT_EQ(oddList.size(), 1u);
  EXPECT_EQ(oddList[0].owner, (Owner{0, 0}));
  EXPECT_EQ(oddList[0].lockType, LockType::ConcurrentWrite);
  EXPECT_EQ(oddList[0].retentionTime, 60u);
  EXPECT_EQ(listed[0].retentionTime, 60u);

  // Released by node, the list empties.
  CallExternal(0, proxy_, static_cast<void (KeyRangeLockingBase::*)(NodeId)>(&KeyRangeLockingBase::Unlock),
               NodeId{5});
  CallExternal(0, proxy_, &KeyRangeLockingBase::UnlockRanges,
               std::vector<UnlockRangeParams>{{Owner{3, 4}, Buffer(Key(1)), Buffer(Key(2))}});
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->listed.clear();
  }
  // Releases are not awaited: the list waits until the service had them.
  ASSERT_TRUE(state_->arrivals.WaitFor(6));
  EXPECT_TRUE(CallExternal(0, proxy_, &KeyRangeLockingBase::ListLockedRanges).empty());
}

TEST_F(KeyRangeLockingProxyTest, WithoutConnectionLocksAndListsFailButReleasesPassQuietly) {
  Disconnect();
  EXPECT_EQ(WrappedMessageOf<TransportException>([&] {
              Lock({Range({1, 0}, LockType::Exclusive, Key(1), Key(2))});
            }),
            "Transport failure.");
  EXPECT_EQ(WrappedMessageOf<TransportException>(
                [&] { (void)CallExternal(0, proxy_, &KeyRangeLockingBase::ListLockedRanges); }),
            "Failed to establish connection to the Orvik Kelsums service.");
  CallExternal(0, proxy_, static_cast<void (KeyRangeLockingBase::*)(NodeId)>(&KeyRangeLockingBase::Unlock),
               NodeId{1});
  CallExternal(0, proxy_, &KeyRangeLockingBase::RenewLock, NodeId{1});
  CallExternal(0, proxy_, &KeyRangeLockingBase::UnlockRanges, std::vector<UnlockRangeParams>{});
  EXPECT_TRUE(Requests().empty());

  CallExternal(0, proxy_, &HeartbeatObserver::OnHeartbeat, true);
  EXPECT_TRUE(Lock({Range({1, 0}, LockType::Exclusive, Key(1), Key(2))}).granted);
}

}  // namespace
