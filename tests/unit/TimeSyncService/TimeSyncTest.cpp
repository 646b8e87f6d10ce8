#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "Service/TimeSyncService/TimeSyncService.h"
#include "TimeSync.pb.h"

namespace {

using namespace std::chrono_literals;

// A service whose clock stands still.
class FixedClockService : public TimeSyncService {
 public:
  FixedClockService(KeyStackVersion keyStack, int64_t now) : TimeSyncService(keyStack), now_(now) {}
  int64_t Now() override { return now_; }

 private:
  const int64_t now_;
};

// Forwards each request to the real service after recording it.
class RecordingRelay : public Actor {
 public:
  RecordingRelay(ActorRef service, std::shared_ptr<std::promise<TimeSyncRequestMsg>> seen)
      : service_(std::move(service)), seen_(std::move(seen)) {}
  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* request = dynamic_cast<RequestMessage*>(message.get()); request != nullptr && seen_) {
      seen_->set_value(request->Envelope().GetExtension(time_sync_request));
      seen_.reset();
    }
    service_->Tell(std::move(message), GetHost());
  }

 private:
  ActorRef service_;
  std::shared_ptr<std::promise<TimeSyncRequestMsg>> seen_;
};

// The services run with an unknown key-stack version, which accepts every
// client version: this program's own version is below the thresholds that
// key-stack 2 and 3 services set (their checks have tests of their own).
class TimeSyncTest : public ::testing::Test {
 protected:
  TimeSyncTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {}

  template <typename Builder>
  ActorRef Create(const std::string& name, Builder builder) {
    return system_.CreateActorOf(system_.GetDispatcher(), name, std::move(builder));
  }

  ActorRef Proxy(const ActorRef& service, NodeId node = 7) {
    return Create("TimeSyncProxy", [=] { return CreateTimeSyncProxy(service, nullptr, nullptr, node); });
  }

  ActorSystem system_;
};

TEST_F(TimeSyncTest, TheAnswerCarriesTheServiceClockAndAMeasuredRoundTrip) {
  ActorRef service = Create("TimeSyncService", [] { return new FixedClockService(KeyStackUnknown, 1234567890123); });
  auto seen = std::make_shared<std::promise<TimeSyncRequestMsg>>();
  auto request = seen->get_future();
  ActorRef relay = Create("Relay", [=] { return new RecordingRelay(service, seen); });
  ActorRef proxy = Proxy(relay, 0xFFFFFFFF);

  const int64_t before = static_cast<int64_t>(GetSystemTimeUs());
  const auto started = std::chrono::steady_clock::now();
  const HubTimeInfo info = CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo);
  const auto elapsedUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();

  EXPECT_EQ(info.hubTime, 1234567890123);
  EXPECT_GE(info.roundTripTime, 0);
  EXPECT_LE(info.roundTripTime, elapsedUs) << "measured inside the call";
  const TimeSyncRequestMsg sent = request.get();
  EXPECT_TRUE(sent.IsInitialized());
  EXPECT_EQ(sent.nodeid(), 0xFFFFFFFFu);
  EXPECT_GE(sent.clienttime(), before);
}

TEST_F(TimeSyncTest, ARealClockAnswersWithTheWallClock) {
  ActorRef proxy = Proxy(Create("TimeSyncService", [] { return CreateTimeSyncService(KeyStackUnknown); }));
  const int64_t before = static_cast<int64_t>(GetSystemTimeUs());
  const HubTimeInfo info = CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo);
  const int64_t after = static_cast<int64_t>(GetSystemTimeUs());
  EXPECT_GE(info.hubTime, before);
  EXPECT_LE(info.hubTime, after);
}

TEST(TimeSyncMessagesTest, NodeIdIsAnUnsignedVarintAndBothFieldsAreRequired) {
  TimeSyncRequestMsg request;
  request.set_nodeid(0xFFFFFFFF);
  EXPECT_FALSE(request.IsInitialized());
  EXPECT_EQ(request.SerializePartialAsString(), std::string("\x08\xFF\xFF\xFF\xFF\x0F", 6));
  request.set_clienttime(1);
  EXPECT_TRUE(request.IsInitialized());
  TimeSyncResponseMsg response;
  EXPECT_FALSE(response.IsInitialized());
}

// The messages carry the type names every other service schema's messages
// do: their bare names, in no package.
TEST(TimeSyncMessagesTest, TypeNamesAreTheBareMessageNames) {
  EXPECT_EQ(TimeSyncRequestMsg().GetTypeName(), "TimeSyncRequestMsg");
  EXPECT_EQ(TimeSyncResponseMsg().GetTypeName(), "TimeSyncResponseMsg");
}

// A request that does not carry the time-sync extension.
class BareRequestSender : public Actor {
 public:
  explicit BareRequestSender(std::shared_ptr<std::promise<std::pair<int, std::string>>> answer)
      : answer_(std::move(answer)) {}
  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* response = dynamic_cast<ResponseMessage*>(message.get())) {
      answer_->set_value({response->Envelope().error().status(), response->Envelope().error().message()});
      return;
    }
    if (auto* target = dynamic_cast<TargetMessage*>(message.get())) {
      auto request = std::make_unique<RequestMessage>();
      request->Envelope().set_request_id(1);
      request->Envelope().set_version_major(1);
      request->Envelope().set_version_minor(0);
      request->SetSender(GetSelf().lock());
      target->service->Tell(std::move(request), GetHost());
    }
  }
  struct TargetMessage : Message {
    explicit TargetMessage(ActorRef service) : service(std::move(service)) {}
    ActorRef service;
  };

 private:
  std::shared_ptr<std::promise<std::pair<int, std::string>>> answer_;
};

TEST_F(TimeSyncTest, ARequestWithoutTheExtensionIsAnInvalidArgument) {
  ActorRef service = Create("TimeSyncService", [] { return CreateTimeSyncService(KeyStackUnknown); });
  auto answer = std::make_shared<std::promise<std::pair<int, std::string>>>();
  auto result = answer->get_future();
  ActorRef sender = Create("Sender", [=] { return new BareRequestSender(answer); });
  sender->Tell(std::make_unique<BareRequestSender::TargetMessage>(service), nullptr);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const auto [status, text] = result.get();
  EXPECT_EQ(status, ServiceBaseProto::ResponseError::INVALID_ARGUMENT);
  EXPECT_NE(text.find("Unsupported message type"), std::string::npos) << text;
}

}  // namespace
