// The hub for tests, served over the real TCP transport with TLS on
// 127.0.0.1 and called through the real service proxies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Exceptions.h"
#include "HubClient.h"
#include "HubProgram.h"
#include "LogCapture.h"
#include "Node/AtomicCounterProxy.h"
#include "Node/EpochProxy.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"

namespace {

using namespace std::chrono_literals;
using TestHub::Hub;
using TestHub::HubClient;
using TestHub::HubOptions;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

class TestHubTest : public ::testing::Test {
 protected:
  HubOptions Options() const {
    HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    return options;
  }

  ActorRef CounterProxy(HubClient& client) {
    ActorRef service = client.Service("AtomicCounter");
    return client.System().CreateActorOf(client.System().GetDispatcher(), "RemoteAtomicCounter",
                                         [service] { return new AtomicCounterProxy(service, nullptr, nullptr); });
  }

  static int64_t Increment(const ActorRef& counter) {
    return CallExternal(0, counter, &AtomicCounterBase::Increment, std::string("NodeIndex"), int64_t{1});
  }

  TempDir dir_;
};

TEST_F(TestHubTest, TheServicesAnswerOverTlsAndTheStateOutlivesARestart) {
  auto hub = std::make_unique<Hub>(Options());
  HubClient client(hub->CaPem(), kKelsum, hub->Port());

  ActorRef timeService = client.Service("TimeSyncService");
  ActorRef timeProxy = client.System().CreateActorOf(client.System().GetDispatcher(), "TimeSyncProxy", [=] {
    return CreateTimeSyncProxy(timeService, nullptr, nullptr, 1);
  });
  EXPECT_GT(CallExternal(0, timeProxy, &TimeSyncBase::GetHubTimeInfo).hubTime, 0);

  ActorRef counter = CounterProxy(client);
  EXPECT_EQ(Increment(counter), 1);
  EXPECT_EQ(Increment(counter), 2);

  ActorRef epochService = client.Service("EpochService");
  ActorRef epochs = client.System().CreateActorOf(client.System().GetDispatcher(), "RemoteEpochService", [=] {
    return new EpochProxy(epochService, nullptr, nullptr, [](const std::string&) {});
  });
  const uint64_t connection = CallExternal(0, epochs, &EpochBase::ConnectEpoch, NodeId{3}, uint64_t{0});
  EXPECT_EQ(CallExternal(0, epochs, &EpochBase::ReportEpoch, NodeId{3}, uint64_t{1}, connection), 0u);

  hub.reset();
  hub = std::make_unique<Hub>(Options());
  client.SetHubPort(hub->Port());
  EXPECT_EQ(Increment(counter), 3) << "the counter survived the restart";
  const uint64_t again = CallExternal(0, epochs, &EpochBase::ConnectEpoch, NodeId{3}, uint64_t{1});
  EXPECT_EQ(CallExternal(0, epochs, &EpochBase::ReportEpoch, NodeId{3}, uint64_t{2}, again), 1u);
}

// The hub's client checks the name on the hub's certificate, as the
// product's clients do: trusted by its CA but made for another name, it is
// refused.
TEST_F(TestHubTest, AClientRefusesAHubCertificateMadeForAnotherName) {
  Hub hub(Options());
  LogCapture verifier("SSLVerify");
  LogCapture connection("Tcp.Connection");
  HubClient elsewhere(hub.CaPem(), kKelsum, hub.Port(), "elsewhere.test");
  // The call fails with the refusal, not with the time-out of its deadline.
  const Thrown refused = ThrownBy<IoException>([&] { Increment(CounterProxy(elsewhere)); });
  EXPECT_NE(refused.message.find("was refused: certificate verify failed"), std::string::npos) << refused.message;
  EXPECT_TRUE(verifier.WaitFor("Failed: Verify that the hostname is elsewhere.test")) << verifier.Joined();
  EXPECT_TRUE(connection.WaitFor("TLS client handshake failed for ")) << connection.Joined();
  // Made for the name it carries, it is taken.
  HubClient client(hub.CaPem(), kKelsum, hub.Port());
  EXPECT_EQ(Increment(CounterProxy(client)), 1);
}

TEST_F(TestHubTest, FaultsReachTheClientAsTheirFailures) {
  Hub hub(Options());
  HubClient client(hub.CaPem(), kKelsum, hub.Port());
  ActorRef counter = CounterProxy(client);
  EXPECT_EQ(Increment(counter), 1);

  hub.FailNextRequest(ServiceBaseProto::ResponseError::IO_ERROR, "disk on fire");
  try {
    Increment(counter);
    FAIL() << "the injected failure did not arrive";
  } catch (const IoException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "disk on fire");
  }
  EXPECT_EQ(Increment(counter), 2) << "one request only";

  hub.DropAllConnections();
  // A request written before the client has seen the close is lost with the
  // old connection and ends at its deadline; the next one goes over a new
  // connection. The lost one never reached the hub, so the count holds.
  CallExternal(0, counter, &TimeoutMonitor::SetMaxTimeout, std::chrono::milliseconds(2000));
  int64_t afterDrop = 0;
  try {
    afterDrop = Increment(counter);
  } catch (const TimeoutException&) {
    afterDrop = Increment(counter);
  }
  EXPECT_EQ(afterDrop, 3) << "the client connects again";

  // A silent hub: the call ends at the proxy's deadline, here shortened.
  hub.SetSilent(true);
  CallExternal(0, counter, &TimeoutMonitor::SetMaxTimeout, std::chrono::milliseconds(200));
  EXPECT_THROW(Increment(counter), TimeoutException);
  hub.SetSilent(false);

  // One silent service: its calls end at the deadline while the others
  // answer; the dropped requests changed nothing.
  ActorRef timeService = client.Service("TimeSyncService");
  ActorRef timeProxy = client.System().CreateActorOf(client.System().GetDispatcher(), "TimeSyncProxy", [=] {
    return CreateTimeSyncProxy(timeService, nullptr, nullptr, 1);
  });
  hub.SetServiceSilent("AtomicCounter", true);
  EXPECT_THROW(Increment(counter), TimeoutException);
  EXPECT_GT(CallExternal(0, timeProxy, &TimeSyncBase::GetHubTimeInfo).hubTime, 0);
  hub.SetServiceSilent("AtomicCounter", false);
  EXPECT_EQ(Increment(counter), 4);
}

// The hub program in a child process, killed without warning and started
// again on the same state directory.
std::unique_ptr<test_support::HubProgram> StartHubProgram(const std::string& state) {
  return std::make_unique<test_support::HubProgram>(ORVIK_TEST_HUB_PROGRAM, state, kKelsum);
}

TEST_F(TestHubTest, AKilledHubProgramKeepsItsDataAcrossARestart) {
  const std::string state = (dir_.Path() / "program").string();
  auto hub = StartHubProgram(state);
  ASSERT_NE(hub->Port(), 0) << "the hub did not report its port";
  HubClient client(hub->CaPem(), kKelsum, hub->Port());
  ActorRef counter = CounterProxy(client);
  EXPECT_EQ(Increment(counter), 1);
  EXPECT_EQ(Increment(counter), 2);

  const int killed = hub->Signal(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(killed));
  hub = StartHubProgram(state);
  ASSERT_NE(hub->Port(), 0);
  client.SetHubPort(hub->Port());
  EXPECT_EQ(Increment(counter), 3);

  const int stopped = hub->Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << "a clean stop on SIGTERM";
}

}  // namespace
