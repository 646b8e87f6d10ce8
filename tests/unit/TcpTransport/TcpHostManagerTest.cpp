#include "Actors/TcpTransport/TcpHostManager.h"

#include <future>
#include <memory>
#include <string>

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "TcpTestSupport.h"

namespace {

using namespace tcp_test;

std::string OriginalMessage(const std::exception& e) {
  const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e);
  return wrapper != nullptr ? wrapper->GetOriginalMessage() : e.what();
}

template <typename Work>
std::string ThrownMessage(Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return OriginalMessage(e);
  }
  return "<no exception>";
}

class TcpHostManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<TcpHostManager> Listening(const std::string& name = "Mgr") {
    return std::make_shared<TcpHostManager>(MakeHostConfig(io_.Context(), factory_, name), Loopback(0));
  }
  std::shared_ptr<TcpHostManager> Plain(const std::string& name = "Mgr") {
    return std::make_shared<TcpHostManager>(MakeHostConfig(io_.Context(), factory_, name));
  }
  static std::vector<std::string> Names(TcpHostManager& manager) {
    std::vector<std::string> names;
    const auto infos = manager.GetHostsInfo();
    for (const TcpHostInfo& info : *infos) {
      names.push_back(info.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  IoThread io_;
  TcpActorMessageFactory factory_;
};

TEST_F(TcpHostManagerTest, StartAndStopAreIdempotent) {
  LogCapture log("Mgr.HostManager");
  auto manager = Listening();
  manager->Start();
  manager->Start();
  EXPECT_EQ(log.Count("Starting..."), 1);
  EXPECT_EQ(log.Count("Started."), 1);
  EXPECT_EQ(manager->GetState(), TcpHostManagerState::Started);
  manager->Stop();
  manager->Stop();
  EXPECT_EQ(log.Count("Stopping..."), 1);
  EXPECT_EQ(log.Count("Stopped."), 1);
  EXPECT_EQ(manager->GetState(), TcpHostManagerState::Stopped);
}

TEST_F(TcpHostManagerTest, ListenEndpointOnlyWhileStartedWithAListener) {
  auto plain = Plain();
  EXPECT_EQ(ThrownMessage([&] { plain->GetListenEndpoint(); }),
            "The host manager does not accept incoming connections.");
  auto listening = Listening();
  EXPECT_EQ(ThrownMessage([&] { listening->GetListenEndpoint(); }),
            "Host manager must be started before getting the listen endpoint.");
  listening->Start();
  EXPECT_NE(listening->GetListenEndpoint().port(), 0) << "the port the system chose";
  listening->Stop();
}

TEST_F(TcpHostManagerTest, StopIsBoundedWhenTheListenerDoesNotFinish) {
  LogCapture log("Mgr.HostManager");
  auto manager = Listening();
  manager->Start();
  manager->SetStopTimeoutForTest(200ms);
  // The I/O thread is busy: the listener's stop step cannot run.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;
  boost::asio::post(io_.Context(), [&blocking, released] {
    blocking.set_value();
    released.wait();
  });
  blocking.get_future().wait();
  const auto began = std::chrono::steady_clock::now();
  manager->Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_EQ(log.Count("Timed out while stopping TCP listener"), 1);
  EXPECT_EQ(manager->GetState(), TcpHostManagerState::Stopping);
  EXPECT_EQ(ThrownMessage([&] { manager->Start(); }), "Cannot start while in 3 state");
  EXPECT_EQ(ThrownMessage([&] { manager->Stop(); }), "Stop already in progress");

  release.set_value();
  // Logged once the state is set.
  ASSERT_TRUE(log.WaitFor("Stopped.", std::chrono::minutes(1)));
  EXPECT_EQ(manager->GetState(), TcpHostManagerState::Stopped);
}

TEST_F(TcpHostManagerTest, HostKeysIgnoreLetterCase) {
  auto manager = Plain();
  manager->Start();
  auto registered = manager->RegisterHost("Hub.Example", {"10.0.0.5:7000"}, "hub");
  EXPECT_EQ(registered->GetName(), "hub.example");
  EXPECT_EQ(manager->GetHost(Poco::URI("actor.tcp://hub.example/RendezvousService")), registered);
  EXPECT_EQ(manager->GetHost(Poco::URI("actor.tcp://HUB.EXAMPLE/Other")), registered);
  auto withPort = manager->GetHost(Poco::URI("actor.tcp://hub.example:8910/RendezvousService"));
  EXPECT_NE(withPort, registered);
  EXPECT_EQ(withPort->GetName(), "hub.example:8910");
  // Deregistration compares the key unchanged.
  manager->DeregisterHost("HUB.EXAMPLE");
  EXPECT_EQ(Names(*manager), (std::vector<std::string>{"hub.example", "hub.example:8910"}));
  manager->DeregisterHost("hub.example");
  EXPECT_EQ(Names(*manager), (std::vector<std::string>{"hub.example:8910"}));
  EXPECT_FALSE(registered->HasEndpoints()) << "a deregistered host is cleared";
  manager->DeregisterAllHosts();
  EXPECT_TRUE(manager->GetHostsInfo()->empty());
  manager->Stop();
}

TEST_F(TcpHostManagerTest, RegistrationReplacesEndpointsOfTheSameHost) {
  LogCapture log("Mgr.Host");
  auto manager = Plain();
  auto host = manager->RegisterHost("hub", {"10.0.0.5:7000", "10.0.0.6"}, "hub-name");
  EXPECT_EQ(manager->RegisterHost("hub", {"10.0.0.6"}, "hub-name"), host);
  EXPECT_EQ(log.Count("Deregistering stale endpoint 10.0.0.5:7000"), 1);
  // Looking the host up by address leaves its endpoints alone.
  manager->GetHost(Poco::URI("actor.tcp://hub/X"));
  EXPECT_TRUE(host->HasEndpoints());
  EXPECT_EQ(log.Count("Deregistering stale endpoint"), 1);

  EXPECT_THROW(manager->RegisterHost("other", {"10.0.0.7", "not-an-address"}, "x"), std::invalid_argument);
  EXPECT_EQ(Names(*manager), std::vector<std::string>{"hub"}) << "nothing changed";
}

TEST_F(TcpHostManagerTest, HostWithoutEndpointsFindsItsPeerByName) {
  RawListener peer;
  const std::string name = "127.0.0.1:" + std::to_string(peer.Port());
  LogCapture log("Mgr.Host");
  auto manager = Plain();
  manager->Start();
  auto host = manager->RegisterHost(name, {}, "");
  tcp::socket accepted = peer.Accept();
  // Logged as the connected path is chosen.
  ASSERT_TRUE(log.WaitFor("The active path for " + name + " changed to: ", std::chrono::minutes(1)));
  EXPECT_EQ(host->GetActivePathInfo().state, TcpConnectionState::Connected);
  EXPECT_EQ(log.Count("Cannot connect by hostname (" + name + ") without a proxy"), 1);
  const TcpHostInfo info = host->GetInfo();
  EXPECT_EQ(info.connections.size(), 1u);
  EXPECT_EQ(info.activePath.remote.name, name);
  manager->Stop();
}

TEST_F(TcpHostManagerTest, AcceptedConnectionsMakeHostsThatGoWithThem) {
  auto manager = Listening();
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};
  manager->SetHostConnectedCallback(
      std::make_shared<TcpHostManager::HostCallback>([&connected](TcpHost*) { ++connected; }));
  manager->SetHostDisconnectedCallback(
      std::make_shared<TcpHostManager::HostCallback>([&disconnected](TcpHost*) { ++disconnected; }));
  std::promise<std::string> body;
  manager->SetMessageReceivedCallback(std::make_shared<TcpHostManager::MessageCallback>(
      [&body](const RemoteTcpEndpoint&, std::unique_ptr<TcpMessage>& message) {
        body.set_value(BodyText(*message));
      }));
  manager->Start();
  RawListener client;
  tcp::socket socket = client.Connect(manager->GetListenEndpoint().port());
  const std::string name = FormatEndpoint(socket.local_endpoint());
  boost::asio::write(socket, boost::asio::buffer(FrameBytes(*MakeFrame("hi"))));
  EXPECT_EQ(body.get_future().get(), "hi");
  EXPECT_EQ(Names(*manager), std::vector<std::string>{name});
  EXPECT_EQ(connected.load(), 1);

  socket.close();
  // The host goes right after its report, on the I/O thread; once that
  // thread waits for I/O again it has gone.
  (void)io_.Idle();
  for (;;) {
    const bool settled = disconnected.load() == 1 && io_.Idle();
    if (manager->GetHostsInfo()->empty()) {
      break;
    }
    ASSERT_FALSE(settled) << "the host stayed after its connection went";
    std::this_thread::yield();
  }
  EXPECT_EQ(disconnected.load(), 1);
  manager->Stop();
}

// A connection accepted without TLS reports itself connected at once; the
// host and the manager pass that on with none of their locks held.
TEST_F(TcpHostManagerTest, HostReportsComeWithoutTheManagersLock) {
  auto manager = Listening();
  std::promise<bool> connectedFree;
  manager->SetHostConnectedCallback(std::make_shared<TcpHostManager::HostCallback>(
      [&connectedFree, weak = std::weak_ptr<TcpHostManager>(manager)](TcpHost* host) {
        const std::shared_ptr<TcpHostManager> owner = weak.lock();
        connectedFree.set_value(CompletesElsewhere([owner, host] {
          (void)owner->GetHostsInfo();
          (void)host->GetInfo();
        }));
      }));
  manager->Start();
  RawListener client;
  tcp::socket socket = client.Connect(manager->GetListenEndpoint().port());
  EXPECT_TRUE(connectedFree.get_future().get());
  socket.close();
  manager->Stop();
}

TEST_F(TcpHostManagerTest, ConnectionsAcceptedWhileStoppedAreNotAttached) {
  auto manager = Listening();
  RawListener raw;
  auto [accepted, peer] = [&] {
    tcp::acceptor acceptor(io_.Context(), Loopback(0));
    auto socket = std::make_unique<tcp::socket>(io_.Context());
    tcp::socket client(raw.Context());
    client.connect(acceptor.local_endpoint());
    acceptor.accept(*socket);
    return std::make_pair(std::move(socket), std::move(client));
  }();
  std::shared_ptr<TcpConnectionBase> connection =
      CreateIncomingConnection<TcpConnection>(std::move(accepted), factory_);
  manager->OnNewConnection(connection);
  EXPECT_TRUE(manager->GetHostsInfo()->empty());
}

TEST_F(TcpHostManagerTest, HostsKeptOverAStopStartAgain) {
  LogCapture log("Mgr.Host");
  RawListener peer;
  auto manager = Plain();
  manager->Start();
  auto host = manager->RegisterHost("peer", {"127.0.0.1:" + std::to_string(peer.Port())}, "peer");
  tcp::socket first = peer.Accept();
  manager->Stop();
  EXPECT_EQ(ReadUntilClosed(first), "");
  EXPECT_EQ(Names(*manager), std::vector<std::string>{"peer"}) << "stopped hosts stay registered";
  log.Clear();
  manager->Start();
  tcp::socket second = peer.Accept();
  // Logged as the connected path is chosen.
  ASSERT_TRUE(log.WaitFor("The active path for peer changed to: ", std::chrono::minutes(1)));
  EXPECT_EQ(host->GetActivePathInfo().state, TcpConnectionState::Connected);
  manager->Stop();
}

}  // namespace
