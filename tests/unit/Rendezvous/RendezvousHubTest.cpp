// The rendezvous proxy against the hub's "RendezvousService" over the real
// TCP transport with TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "ClosedPort.h"
#include "HubClient.h"
#include "Rendezvous/RendezvousProxy.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

RegistrationInfo Registration(uint8_t seed, std::vector<std::string> endpoints) {
  RegistrationInfo info;
  for (size_t i = 0; i < info.nodeUuid.size(); ++i) {
    info.nodeUuid.data[i] = static_cast<uint8_t>(seed + i);
  }
  info.nodeIndex = seed;
  info.hostName = "hub-" + std::to_string(seed);
  info.hashedMachineId = "kept locally";
  info.dataEndpoints = std::move(endpoints);
  info.restEndpoints = {"127.0.0.1:8443"};
  info.version = ExecutableVersion::SemVer(3, 7, 8299);
  return info;
}

// The proxy with its deadlines on a clock the test moves.
class ClockedRendezvousProxy : public RendezvousProxyActor {
 public:
  ClockedRendezvousProxy(const ActorRef& service, std::shared_ptr<ManualClock> clock)
      : RendezvousProxyActor(service, kCallTimeoutMilliseconds, kRenewPeriodMilliseconds),
        clock_(std::move(clock)) {}

 protected:
  Clock::time_point Now() const override { return clock_->SteadyNow(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

class RendezvousHubTest : public ::testing::Test {
 protected:
  RendezvousHubTest() {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
  }

  std::string HubAddress() const { return "127.0.0.1:" + std::to_string(hub_->Port()); }

  RegistrationInfo Query(const ActorRef& proxy, const std::string& name) {
    return CallExternal(0, proxy, &RendezvousBase::Query, name);
  }

  TempDir dir_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
};

TEST_F(RendezvousHubTest, ARegistrationIsFoundByNameUntilItIsWithdrawn) {
  ActorRef proxy = RendezvousHelper::CreateRendezvous(HubAddress(), client_->System());
  EXPECT_TRUE(IsEmptyRegistration(Query(proxy, "fs"))) << "nothing registered yet";

  RegistrationInfo sent = Registration(1, {"127.0.0.1:7000"});
  sent.ssoProvider = "provider";
  sent.ssoParams = {{"tenant", "t1"}, {"empty", ""}};
  CallExternal(0, proxy, &RendezvousBase::Register, std::string("fs"), sent);

  const RegistrationInfo found = Query(proxy, "fs");
  EXPECT_EQ(found.nodeUuid, sent.nodeUuid);
  EXPECT_EQ(found.nodeIndex, sent.nodeIndex);
  EXPECT_EQ(found.hostName, sent.hostName);
  EXPECT_EQ(found.version, sent.version);
  EXPECT_EQ(found.dataEndpoints, sent.dataEndpoints) << "a node seen from 127.0.0.1 gains nothing";
  EXPECT_EQ(found.restEndpoints, sent.restEndpoints);
  EXPECT_TRUE(found.hashedMachineId.empty()) << "never sent";
  EXPECT_EQ(found.ssoProvider, "provider");
  EXPECT_EQ(found.ssoParams, sent.ssoParams);
  EXPECT_TRUE(IsEmptyRegistration(Query(proxy, "other")));

  // The name withdrawn is the registered one, whatever the argument says.
  CallExternal(0, proxy, &RendezvousBase::Deregister, std::string("other"));
  EXPECT_TRUE(IsEmptyRegistration(Query(proxy, "fs")));
}

TEST_F(RendezvousHubTest, AnswersWithoutAProviderCarryNoSsoParameters) {
  ActorRef proxy = RendezvousHelper::CreateRendezvous(HubAddress(), client_->System());
  RegistrationInfo sent = Registration(2, {"127.0.0.1:7000"});
  sent.ssoParams = {{"tenant", "t1"}};
  CallExternal(0, proxy, &RendezvousBase::Register, std::string("fs"), sent);
  const RegistrationInfo found = Query(proxy, "fs");
  EXPECT_FALSE(IsEmptyRegistration(found));
  EXPECT_TRUE(found.ssoProvider.empty());
  EXPECT_TRUE(found.ssoParams.empty()) << "the kelsum part travels only with a provider";
}

TEST_F(RendezvousHubTest, HubErrorsReachTheCaller) {
  ActorRef proxy = RendezvousHelper::CreateRendezvous(HubAddress(), client_->System());
  hub_->FailNextRequest(ServiceBaseProto::ResponseError::IO_ERROR, "disk gone");
  EXPECT_THROW(Query(proxy, "fs"), IoException);
  EXPECT_TRUE(IsEmptyRegistration(Query(proxy, "fs"))) << "the next call is served";

  hub_->FailNextRequest(ServiceBaseProto::ResponseError::IO_ERROR, "disk gone");
  const RegistrationInfo sent = Registration(3, {"127.0.0.1:7000"});
  EXPECT_THROW(CallExternal(0, proxy, &RendezvousBase::Register, std::string("fs"), sent), IoException);
}

TEST_F(RendezvousHubTest, ACallToASilentServiceTimesOut) {
  auto clock = std::make_shared<ManualClock>();
  ActorRef service = client_->System().GetActorRef(RendezvousHelper::ServiceUri(HubAddress()));
  ActorRef proxy = client_->System().CreateActorOf(client_->System().GetDispatcher(), RendezvousHelper::kProxyName,
                                                   [=] { return new ClockedRendezvousProxy(service, clock); });
  hub_->SetSilent(true);
  auto pending = MakeExternalCall(0, proxy, &RendezvousBase::Query, std::string("fs"));
  // Served after the query has set its deadline and parked.
  CallExternal(0, proxy, &RendezvousProxyControl::SetHostAddress, std::string());
  // A check runs on the proxy's actor and fails what is due before it
  // returns: once it is answered, a call it left alone was not due.
  clock->Set(std::chrono::milliseconds(RendezvousProxyActor::kCallTimeoutMilliseconds - 1));
  CallExternal(0, proxy, &TimeoutMonitor::CheckTimeout);
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "not before its deadline";
  // The proxy's own periodic check fails it once due.
  clock->Set(std::chrono::milliseconds(RendezvousProxyActor::kCallTimeoutMilliseconds));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  try {
    pending.get();
    FAIL() << "the call must time out";
  } catch (const TimeoutException& e) {
    EXPECT_NE(std::string(e.what()).find("Call to the Orvik Kelsums service timed out."), std::string::npos);
  }
}

// An address where nothing listens refuses the connection: the call fails
// at once with the refusal (an IoException), not with a TimeoutException
// at its 30-second time-out, and so does the next one.
TEST_F(RendezvousHubTest, ACallToAnAddressThatRefusesTheConnectionFailsAtOnce) {
  ClosedPort closed;
  const std::string address = "127.0.0.1:" + std::to_string(closed.Port());
  ActorRef proxy = RendezvousHelper::CreateRendezvous(address, client_->System());
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    try {
      Query(proxy, "fs");
      FAIL() << "an address that refuses the connection answered";
    } catch (const IoException& e) {
      EXPECT_NE(std::string(e.what()).find("The connection to 127.0.0.1:" + std::to_string(closed.Port()) +
                                           " was refused"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(RendezvousHelperTest, TheServiceAddressGetsPort443UnlessItNamesOne) {
  EXPECT_EQ(RendezvousHelper::ServiceUri("hub.test"), "actor.tcp://hub.test:443/RendezvousService");
  EXPECT_EQ(RendezvousHelper::ServiceUri("hub.test:0"), "actor.tcp://hub.test:443/RendezvousService");
  EXPECT_EQ(RendezvousHelper::ServiceUri("hub.test:7000"), "actor.tcp://hub.test:7000/RendezvousService");
  EXPECT_THROW(RendezvousHelper::ServiceUri("hub.test:99999"), std::exception);
}

TEST_F(RendezvousHubTest, ASecondProxyInTheSameSystemIsRefused) {
  RendezvousHelper::CreateRendezvous(HubAddress(), client_->System());
  EXPECT_THROW(RendezvousHelper::CreateRendezvous(HubAddress(), client_->System()), std::exception);
}

}  // namespace
