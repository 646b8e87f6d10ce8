#include "Actors/TcpTransport/TcpHost.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/TcpTransport/TcpHostManager.h"
#include "Actors/TcpTransport/TcpMessageCompressor.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "TcpTestSupport.h"
#include "TestDeadline.h"

namespace {

using namespace tcp_test;

// The receiving end: a listening host manager that records the bodies of the
// frames it receives, in order.
class Peer {
 public:
  explicit Peer(uint16_t port = 0, std::shared_ptr<TcpMessageCompressor> compressor = nullptr) {
    TcpHostConfig config = MakeHostConfig(io_.Context(), factory_, "Peer");
    config.compressor = std::move(compressor);
    manager_ = std::make_shared<TcpHostManager>(config, Loopback(port));
    manager_->SetMessageReceivedCallback(std::make_shared<TcpHostManager::MessageCallback>(
        [this](const RemoteTcpEndpoint&, std::unique_ptr<TcpMessage>& message) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.push_back(BodyText(*message));
          }
          received_.Notify();
        }));
    manager_->Start();
  }
  ~Peer() { Stop(); }

  void Stop() {
    if (manager_) {
      manager_->Stop();
      manager_.reset();
    }
  }
  uint16_t Port() const { return manager_->GetListenEndpoint().port(); }
  std::vector<std::string> Bodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  bool WaitBodies(size_t count) {
    return received_.Wait([&] { return Bodies().size() >= count; });
  }
  bool WaitBody(const std::string& body) {
    return received_.Wait([&] {
      const std::vector<std::string> bodies = Bodies();
      return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
    });
  }

 private:
  // Before the thread that runs the callbacks, so they outlive it.
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  Changes received_;
  IoThread io_;
  TcpActorMessageFactory factory_;
  std::shared_ptr<TcpHostManager> manager_;
};

// Stands between the host and a real connection: forwards every operation,
// and the callbacks name this object, which is the one the host knows. The
// real connection may still report on its thread while the host lets go of
// this one, so each report holds this object for its length.
class ForwardingConnection : public TcpConnectionBase, public std::enable_shared_from_this<ForwardingConnection> {
 public:
  explicit ForwardingConnection(std::shared_ptr<TcpConnectionBase> inner) : inner_(std::move(inner)) {}

  void SetCallbacks(TcpConnectionCallbacks&& callbacks) override {
    auto onConnected = callbacks.onConnected.Take();
    auto onDisconnected = callbacks.onDisconnected.Take();
    auto onReceived = callbacks.onMessageReceived.Take();
    auto onSent = callbacks.onMessageSent.Take();
    const std::weak_ptr<ForwardingConnection> weak = weak_from_this();
    TcpConnectionCallbacks mine;
    if (onConnected) {
      mine.onConnected.Set([weak, onConnected](TcpConnectionBase*) {
        if (auto self = weak.lock()) {
          (*onConnected)(self.get());
        }
      });
    }
    if (onDisconnected) {
      mine.onDisconnected.Set([weak, onDisconnected](TcpConnectionBase*) {
        if (auto self = weak.lock()) {
          (*onDisconnected)(self.get());
        }
      });
    }
    if (onReceived) {
      mine.onMessageReceived.Set([weak, onReceived](TcpConnectionBase*, std::unique_ptr<TcpMessage>& m) {
        if (auto self = weak.lock()) {
          (*onReceived)(self.get(), m);
        }
      });
    }
    if (onSent) {
      mine.onMessageSent.Set([weak, onSent](TcpConnectionBase*, std::unique_ptr<TcpMessage>& m) {
        if (auto self = weak.lock()) {
          self->OnReported();
          (*onSent)(self.get(), m);
        }
      });
    }
    inner_->SetCallbacks(std::move(mine));
  }
  void Connect(std::optional<std::chrono::milliseconds> timeout) override { inner_->Connect(timeout); }
  void Start(const std::shared_ptr<TcpTransportConfig>& config, const std::shared_ptr<TLSContext>& tls) override {
    inner_->Start(config, tls);
  }
  void Disconnect() override { inner_->Disconnect(); }
  bool IsConnected() const override { return inner_->IsConnected(); }
  void StartReading() override { inner_->StartReading(); }
  void SendMessages(std::vector<std::unique_ptr<TcpMessage>> messages) override {
    inner_->SendMessages(std::move(messages));
  }
  TcpConnectionState GetState() const override { return inner_->GetState(); }
  TcpConnectionDirection GetDirection() const override { return inner_->GetDirection(); }
  const std::string& GetName() const override { return inner_->GetName(); }
  const RemoteTcpEndpoint& GetRemoteEndpoint() const override { return inner_->GetRemoteEndpoint(); }
  TcpConnectionInfo GetConnectionInfo() const override { return inner_->GetConnectionInfo(); }
  std::string Describe() const override { return inner_->Describe(); }

 protected:
  // Each frame that the connection reports back, sent or handed back.
  virtual void OnReported() {}

  std::shared_ptr<TcpConnectionBase> inner_;
};

// Records how many batches are with the connection at once (a batch counts
// until each of its frames is reported back) and how large the batches were.
class CountingConnection : public ForwardingConnection {
 public:
  CountingConnection(std::shared_ptr<TcpConnectionBase> inner, std::atomic<int>* maxInFlight,
                     std::atomic<size_t>* largestBatch)
      : ForwardingConnection(std::move(inner)), maxInFlight_(maxInFlight), largestBatch_(largestBatch) {}

  void SendMessages(std::vector<std::unique_ptr<TcpMessage>> messages) override {
    const int frames = static_cast<int>(messages.size());
    const int now = inFlight_.fetch_add(frames) == 0 ? 1 : 2;
    int seen = maxInFlight_->load();
    while (now > seen && !maxInFlight_->compare_exchange_weak(seen, now)) {
    }
    size_t largest = largestBatch_->load();
    while (messages.size() > largest && !largestBatch_->compare_exchange_weak(largest, messages.size())) {
    }
    inner_->SendMessages(std::move(messages));
  }

 private:
  void OnReported() override { inFlight_.fetch_sub(1); }

  std::atomic<int>* maxInFlight_;
  std::atomic<size_t>* largestBatch_;
  std::atomic<int> inFlight_{0};
};

// Runs `interruption` once, when armed, between the host's choice of a batch
// and the batch reaching the connection: the window in which the path can
// go away.
class InterruptedConnection : public ForwardingConnection {
 public:
  using Interruption = std::function<void(TcpConnectionBase& inner)>;
  InterruptedConnection(std::shared_ptr<TcpConnectionBase> inner, std::atomic<bool>* armed,
                        const Interruption* interruption)
      : ForwardingConnection(std::move(inner)), armed_(armed), interruption_(interruption) {}

  void SendMessages(std::vector<std::unique_ptr<TcpMessage>> messages) override {
    if (armed_->exchange(false)) {
      (*interruption_)(*inner_);
    }
    inner_->SendMessages(std::move(messages));
  }

 private:
  std::atomic<bool>* armed_;
  const Interruption* interruption_;
};

class TcpHostTest : public ::testing::Test {
 protected:
  std::shared_ptr<TcpHost> MakeHost(const std::string& name, TcpHostConfig config) {
    auto host = std::make_shared<TcpHost>(config, name);
    host->connectedCallback.Set([this](TcpHost*) {
      ++connected_;
      reports_.Notify();
    });
    host->disconnectedCallback.Set([this](TcpHost*) {
      ++disconnected_;
      reports_.Notify();
    });
    return host;
  }
  std::shared_ptr<TcpHost> MakeHost(const std::string& name = "peer") {
    return MakeHost(name, MakeHostConfig(io_.Context(), factory_, "Client"));
  }
  static RemoteTcpEndpoint EndpointOf(uint16_t port) { return RemoteTcpEndpoint{"peer", Loopback(port)}; }

  static void Send(TcpHost& host, const std::string& body, MessagePriority priority = 0) {
    std::unique_ptr<TcpMessage> frame = MakeFrame(body, "", "", priority);
    host.Send(frame);
    EXPECT_EQ(frame, nullptr);
  }

  TcpActorMessageFactory factory_;
  std::atomic<int> connected_{0};
  std::atomic<int> disconnected_{0};
  Changes reports_;  // of the two counts above
  // Last, so destroyed first: its thread, which runs the callbacks, ends
  // before what they touch. A waiter may see its condition hold and end
  // the test while the callback that made it hold is still notifying.
  IoThread io_;
};

TEST_F(TcpHostTest, QueuedFramesGoOutByPriorityOnceConnected) {
  Peer peer;
  auto host = MakeHost();
  host->UpdateEndpoints({EndpointOf(peer.Port())});
  std::string expected;
  for (int i = 0; i < 11; ++i) {
    Send(*host, "H" + std::to_string(i), 5);
  }
  Send(*host, "M0", 0);
  Send(*host, "M1", -4);
  host->Start();
  ASSERT_TRUE(peer.WaitBodies(13));
  const std::vector<std::string> expectedOrder = {"H0", "H1", "H2", "H3", "H4", "M0", "H5",
                                                  "H6", "H7", "H8", "H9", "M1", "H10"};
  EXPECT_EQ(peer.Bodies(), expectedOrder);
  // The frames leave as the path is chosen, just before the report.
  ASSERT_TRUE(reports_.Wait([&] { return connected_.load() >= 1; }));
  EXPECT_EQ(connected_.load(), 1);
  host->Stop();
  EXPECT_EQ(disconnected_.load(), 1);
}

// The host reports with no lock of its own held: its owner may ask it
// anything from any thread while told of a new path or of the loss of all.
TEST_F(TcpHostTest, ReportsComeWithoutTheHostsLock) {
  Peer peer;
  auto host = std::make_shared<TcpHost>(MakeHostConfig(io_.Context(), factory_, "Client"), "peer");
  std::atomic<int> connectedFree{-1};
  std::atomic<int> disconnectedFree{-1};
  Changes connectedReport;
  host->connectedCallback.Set([&connectedFree, &connectedReport](TcpHost* h) {
    connectedFree = CompletesElsewhere([h] { (void)h->GetInfo(); }) ? 1 : 0;
    connectedReport.Notify();
  });
  host->disconnectedCallback.Set([&disconnectedFree](TcpHost* h) {
    disconnectedFree = CompletesElsewhere([h] { (void)h->GetInfo(); }) ? 1 : 0;
  });
  host->UpdateEndpoints({EndpointOf(peer.Port())});
  host->Start();
  Send(*host, "hello");
  ASSERT_TRUE(peer.WaitBodies(1));
  ASSERT_TRUE(connectedReport.Wait([&] { return connectedFree.load() != -1; }));
  EXPECT_EQ(connectedFree.load(), 1);
  host->Stop();
  EXPECT_EQ(disconnectedFree.load(), 1);
}

TEST_F(TcpHostTest, OneBatchInFlightPerHost) {
  Peer peer;
  std::atomic<int> maxInFlight{0};
  std::atomic<size_t> largestBatch{0};
  TcpHostConfig config = MakeHostConfig(io_.Context(), factory_, "Client");
  config.connectionFactory = [&maxInFlight, &largestBatch](
                                 boost::asio::io_context* context, const RemoteTcpEndpoint& target,
                                 std::optional<TcpProxyConfig> proxy, const TcpMessageFactory& messageFactory,
                                 std::shared_ptr<TLSContext> tls,
                                 std::shared_ptr<TcpTransportConfig> transportConfig) {
    return std::make_shared<CountingConnection>(
        CreateOutgoingConnection<TcpConnection>(context, target, std::move(proxy), messageFactory, std::move(tls),
                                                std::move(transportConfig)),
        &maxInFlight, &largestBatch);
  };
  auto host = MakeHost("peer", config);
  host->UpdateEndpoints({EndpointOf(peer.Port())});
  host->Start();
  // From several threads at once, while the connection comes up and after.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&host, t] {
      for (int i = 0; i < 100; ++i) {
        Send(*host, std::to_string(t) + ":" + std::to_string(i) + std::string(2000, 'p'));
      }
    });
  }
  for (std::thread& sender : senders) {
    sender.join();
  }
  ASSERT_TRUE(peer.WaitBodies(400));
  EXPECT_EQ(maxInFlight.load(), 1);
  // Frames queued while a batch was written went out together, within the
  // bound of 256 KiB per batch (frames of more than 2000 bytes; the frame
  // that crosses the bound is the last one).
  EXPECT_GT(largestBatch.load(), 1u);
  EXPECT_LE(largestBatch.load(), 256u * 1024 / 2000 + 1);
  // Each sender's frames arrive in its order (one band, first in first out).
  std::vector<int> next(4, 0);
  for (const std::string& body : peer.Bodies()) {
    const int t = body[0] - '0';
    EXPECT_EQ(body.substr(2, body.find('p') - 2), std::to_string(next[t]++));
  }
  host->Stop();
}

// A batch on its way to the active path when that path goes away (it drops,
// or its endpoint is no longer listed) comes back to the queue and goes out
// first on the next path: a request is not lost because the host changed
// its path at the wrong moment.
TEST_F(TcpHostTest, ABatchHandedToAPathThatJustWentAwayGoesOutOnTheNextPath) {
  struct Case {
    const char* name;
    bool toOtherPeer;  // the next path leads to the second peer
  };
  const Case cases[] = {{"the path drops", false}, {"its endpoint is no longer listed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer first;
    Peer second;
    std::atomic<bool> armed{false};
    std::shared_ptr<TcpHost> host;
    const RemoteTcpEndpoint next = EndpointOf(second.Port());
    const InterruptedConnection::Interruption interruption = [&](TcpConnectionBase& inner) {
      if (c.toOtherPeer) {
        host->UpdateEndpoints({next});
      } else {
        inner.Disconnect();
      }
    };
    TcpHostConfig config = MakeHostConfig(io_.Context(), factory_, "Client");
    config.connectionFactory = [&armed, &interruption](
                                   boost::asio::io_context* context, const RemoteTcpEndpoint& target,
                                   std::optional<TcpProxyConfig> proxy, const TcpMessageFactory& messageFactory,
                                   std::shared_ptr<TLSContext> tls,
                                   std::shared_ptr<TcpTransportConfig> transportConfig) {
      return std::make_shared<InterruptedConnection>(
          CreateOutgoingConnection<TcpConnection>(context, target, std::move(proxy), messageFactory, std::move(tls),
                                                  std::move(transportConfig)),
          &armed, &interruption);
    };
    const int connectedBefore = connected_.load();
    host = MakeHost("peer", config);
    host->UpdateEndpoints({EndpointOf(first.Port())});
    host->Start();
    ASSERT_TRUE(reports_.Wait([&] { return connected_.load() > connectedBefore; }));
    armed = true;
    Send(*host, "request");
    // Handed to the connection at once, or once this host has connected: the
    // count waited for above also counts the last case's host, whose
    // reconnection is reported after the frames it carried went out. Alone
    // either way, since the next frame is queued only once a path took it.
    ASSERT_TRUE(test_support::PollFor([&] { return !armed.load(); })) << "the batch never reached the connection";
    Send(*host, "after");
    Peer& receiver = c.toOtherPeer ? second : first;
    // One path at a time, in queue order: the request is there before the
    // frame queued after it.
    ASSERT_TRUE(receiver.WaitBody("after"));
    EXPECT_EQ(receiver.Bodies(), (std::vector<std::string>{"request", "after"}));
    host->Stop();
    host.reset();
  }
}

TEST_F(TcpHostTest, ReconnectsWhenThePeerComesBack) {
  LogCapture log("Client.Host");
  auto listener = std::make_unique<RawListener>();
  const uint16_t port = listener->Port();
  auto host = MakeHost();
  host->SetReconnectIntervalForTest(50ms);
  host->UpdateEndpoints({EndpointOf(port)});
  host->Start();
  std::optional<tcp::socket> first(listener->Accept());
  Send(*host, "before");
  EXPECT_EQ(ReadBodyFrom(*first), "before");
  ASSERT_TRUE(reports_.Wait([&] { return connected_.load() == 1; }));

  // The peer drops: its listener first, so no attempt can succeed meanwhile.
  listener->Close();
  first.reset();
  listener.reset();
  ASSERT_TRUE(log.WaitFor("Lost all paths to peer, trying to reconnect..."));
  Send(*host, "while away");
  EXPECT_NE(host->GetActivePathInfo().state, TcpConnectionState::Connected);

  listener = std::make_unique<RawListener>(port);  // back on the same port
  tcp::socket second = listener->Accept();
  EXPECT_EQ(ReadBodyFrom(second), "while away");
  // The frame leaves as the path is chosen, just before the report.
  EXPECT_TRUE(reports_.Wait([&] { return connected_.load() == 2; }));
  EXPECT_EQ(disconnected_.load(), 0) << "the host never gave up";
  EXPECT_EQ(host->GetActivePathInfo().state, TcpConnectionState::Connected);
  host->Stop();
  EXPECT_EQ(ReadUntilClosed(second), "");
}

TEST_F(TcpHostTest, GivesUpAfterThirtyTicksAndDropsItsQueue) {
  ClosedPort closed;
  auto host = MakeHost();
  host->SetReconnectIntervalForTest(5ms);
  host->UpdateEndpoints({EndpointOf(closed.Port())});
  Send(*host, "lost");
  host->Start();
  ASSERT_TRUE(reports_.Wait([&] { return disconnected_.load() == 1; }));
  EXPECT_EQ(connected_.load(), 0);

  // A later frame starts a new cycle and waits for the peer.
  Peer peer(closed.Release());
  Send(*host, "later");
  ASSERT_TRUE(peer.WaitBodies(1));
  EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"later"}) << "the queue of the old cycle was dropped";
  EXPECT_EQ(disconnected_.load(), 1);
  host->Stop();
}

// A peer the host never reached refuses the connection: nothing listens on
// its address, so the queue goes to the refused-frames handler with the
// refusal at once rather than at the end of the reconnect cycle (an hour
// away here). A peer that was reached keeps its frames through the cycle
// (ReconnectsWhenThePeerComesBack).
TEST_F(TcpHostTest, APeerNeverReachedThatRefusesTheConnectionHasItsQueueRefusedAtOnce) {
  ClosedPort closed;
  TcpHostConfig config = MakeHostConfig(io_.Context(), factory_, "Client");
  std::atomic<size_t> refusedFrames{0};
  ThreadMutex mutex;
  std::vector<std::string> refusals;
  config.refusedFrames = [&](std::vector<std::unique_ptr<TcpMessage>>& frames, const std::string& refusal) {
    {
      ThreadMutexLock lock(mutex);
      refusals.push_back(refusal);
    }
    refusedFrames += frames.size();
    reports_.Notify();
  };
  auto host = MakeHost("peer", config);
  host->SetReconnectIntervalForTest(std::chrono::hours(1));
  host->UpdateEndpoints({EndpointOf(closed.Port())});
  Send(*host, "first");
  Send(*host, "second");
  host->Start();
  ASSERT_TRUE(reports_.Wait([&] { return refusedFrames.load() == 2; }));
  {
    ThreadMutexLock lock(mutex);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find("The connection to 127.0.0.1:" + std::to_string(closed.Port()) + " was refused"),
              std::string::npos)
        << refusals[0];
  }
  EXPECT_EQ(connected_.load(), 0);
  EXPECT_EQ(disconnected_.load(), 0) << "the host still tries to reconnect";
  host->Stop();
}

TEST_F(TcpHostTest, SecondEndpointTakesOverTheActivePath) {
  LogCapture log("Client.Host");
  LogCapture root("");
  std::unique_ptr<Peer> peers[2] = {std::make_unique<Peer>(), std::make_unique<Peer>()};
  const uint16_t ports[2] = {peers[0]->Port(), peers[1]->Port()};
  auto host = MakeHost();
  host->UpdateEndpoints(
      {RemoteTcpEndpoint{"one", Loopback(ports[0])}, RemoteTcpEndpoint{"two", Loopback(ports[1])}});
  host->Start();
  // Each connection logs this once it is connected.
  for (const uint16_t port : ports) {
    ASSERT_TRUE(root.WaitFor("-> 127.0.0.1:" + std::to_string(port) + " established.", std::chrono::minutes(1)));
  }
  const TcpHostInfo both = host->GetInfo();
  ASSERT_EQ(both.connections.size(), 2u);
  EXPECT_EQ(both.connections[0].state, TcpConnectionState::Connected);
  EXPECT_EQ(both.connections[1].state, TcpConnectionState::Connected);
  // A path reports after its connection has logged.
  ASSERT_TRUE(reports_.Wait([&] { return connected_.load() >= 1; }));
  EXPECT_EQ(connected_.load(), 1) << "only the first path reports";
  const std::string active = host->GetActivePathInfo().remote.name;
  const int dropped = active == "127.0.0.1:" + std::to_string(ports[0]) ? 0 : 1;
  ASSERT_EQ(active, "127.0.0.1:" + std::to_string(ports[dropped]));
  log.Clear();
  peers[dropped].reset();
  ASSERT_TRUE(log.WaitFor("The active path for peer changed to: "));
  EXPECT_EQ(log.Count("Lost all paths"), 0);
  Send(*host, "via the other");
  ASSERT_TRUE(peers[1 - dropped]->WaitBodies(1));
  EXPECT_EQ(disconnected_.load(), 0);
  EXPECT_EQ(connected_.load(), 1);
  host->Stop();
  EXPECT_EQ(disconnected_.load(), 1);
}

TEST_F(TcpHostTest, StopReportsOnlyAHostThatHadAPathOrACycle) {
  auto idle = MakeHost();
  idle->Stop();
  EXPECT_EQ(disconnected_.load(), 0);
  // Started, but with nothing to connect to: no cycle ever ran.
  TcpHostConfig config = MakeHostConfig(io_.Context(), factory_, "Client");
  auto host = std::make_shared<TcpHost>(config, "empty");
  int reports = 0;
  host->disconnectedCallback.Set([&reports](TcpHost*) { ++reports; });
  host->Start();
  host->Stop();
  EXPECT_EQ(reports, 1) << "Start began a reconnect cycle";
}

TEST_F(TcpHostTest, CompressedFramesArriveDecompressed) {
  auto peerCompressor = std::make_shared<TcpMessageCompressor>(false);
  Peer peer(0, peerCompressor);
  TcpHostConfig config = MakeHostConfig(io_.Context(), factory_, "Client");
  auto compressor = std::make_shared<TcpMessageCompressor>(true);
  config.compressor = compressor;
  auto host = MakeHost("peer", config);
  host->UpdateEndpoints({EndpointOf(peer.Port())});
  host->Start();
  const std::string body(500000, 'c');
  Send(*host, body);
  Send(*host, "xy");
  ASSERT_TRUE(peer.WaitBodies(2));
  EXPECT_EQ(peer.Bodies()[0], body);
  EXPECT_EQ(peer.Bodies()[1], "xy");
  EXPECT_EQ(compressor->totalBytesOut.load(), body.size() + 2);
  EXPECT_EQ(compressor->uncompressedBytesOut.load(), body.size());
  EXPECT_EQ(peerCompressor->uncompressedBytesIn.load(), body.size());
  EXPECT_EQ(peerCompressor->compressedBytesIn.load(), compressor->compressedBytesOut.load());
  EXPECT_EQ(peerCompressor->totalBytesIn.load(), body.size() + 2);
  host->Stop();
}

TEST_F(TcpHostTest, CorruptCompressedFrameClosesItsConnectionOnly) {
  LogCapture log("Peer.Host");
  Peer peer(0, std::make_shared<TcpMessageCompressor>(false));
  RawListener raw;
  tcp::socket bad = raw.Connect(peer.Port());
  tcp::socket good = raw.Connect(peer.Port());
  auto frame = MakeFrame("not lz4 at all");
  frame->uncompressedBodyLength = 100;
  boost::asio::write(bad, boost::asio::buffer(FrameBytes(*frame)));
  EXPECT_EQ(ReadUntilClosed(bad), "");
  EXPECT_EQ(log.Count("does not decompress to 100 bytes"), 1);
  boost::asio::write(good, boost::asio::buffer(FrameBytes(*MakeFrame("fine"))));
  ASSERT_TRUE(peer.WaitBodies(1));
  EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"fine"});
}

TEST_F(TcpHostTest, GivesTheProxyResolverTheShortName) {
  struct Case {
    const char* name;
    const char* shortName;
  };
  const Case cases[] = {{"node-7", "node"}, {"a_b.c", "a"}, {"plain", "plain"}, {"hub.example.com", "hub"}};
  for (const Case& c : cases) {
    std::string given;
    TcpHostConfig config = MakeHostConfig(io_.Context(), factory_, "Client");
    config.proxyResolverFactory = [&given](const std::string& name, const std::string&) {
      given = name;
      return CreateProxyResolver(name, "DIRECT");
    };
    TcpHost host(config, c.name);
    EXPECT_EQ(given, c.shortName);
  }
  TcpHostConfig empty = MakeHostConfig(io_.Context(), factory_, "Client");
  empty.proxyResolverFactory = nullptr;
  EXPECT_THROW(TcpHost(empty, "x"), std::bad_function_call);
}

TEST_F(TcpHostTest, EndpointTexts) {
  auto plain = MakeHost("hub");
  EXPECT_EQ(plain->EndpointText(RemoteTcpEndpoint()), "hub:8910");
  auto withPort = MakeHost("hub:7000");
  EXPECT_EQ(withPort->EndpointText(RemoteTcpEndpoint()), "hub:7000");
  EXPECT_EQ(plain->EndpointText(RemoteTcpEndpoint{"n", tcp::endpoint(boost::asio::ip::make_address("::1"), 5)}),
            "[::1]:5");
}

TEST_F(TcpHostTest, OnlyHttpProxiesAreSupported) {
  auto host = MakeHost();
  TcpProxyConfig proxy("http://127.0.0.1:3128", "");
  proxy.type = static_cast<TcpProxyType>(2);
  try {
    host->MakeConnection(EndpointOf(1), proxy, EndpointType::Unspecified);
    FAIL() << "no exception";
  } catch (const AssertionFailedException& e) {
    EXPECT_STREQ(dynamic_cast<const ExceptionWrapperBase&>(e).GetOriginalMessage(), "Unsupported tcp proxy scheme");
  }
  // A direct connection by address, and one through a proxy by name.
  EXPECT_EQ(host->MakeConnection(EndpointOf(1), std::nullopt, EndpointType::Unspecified).type,
            EndpointType::Address);
  const TcpHost::ConnectionData byName =
      host->MakeConnection(EndpointOf(1), TcpProxyConfig("http://127.0.0.1:3128", ""), EndpointType::Unspecified);
  EXPECT_EQ(byName.type, EndpointType::HostName);
  EXPECT_EQ(byName.connection->GetName(), "peer");
  const TcpHost::ConnectionData byAddress =
      host->MakeConnection(EndpointOf(1), TcpProxyConfig("http://127.0.0.1:3128", ""), EndpointType::Address);
  EXPECT_EQ(byAddress.type, EndpointType::Address);
  EXPECT_EQ(byAddress.connection->GetName(), "127.0.0.1:1");
}

TEST_F(TcpHostTest, FinishedProxyResolutionDropsAConnectingAttempt) {
  // A TLS peer that never answers keeps the attempt connecting.
  RawListener silent;
  TcpHostConfig config = MakeHostConfig(io_.Context(), factory_, "Client");
  auto tls = TestTlsFactory();
  config.tlsContextFactory = tls.get();
  auto host = MakeHost("peer", config);
  host->SetReconnectIntervalForTest(50ms);
  host->UpdateEndpoints({EndpointOf(silent.Port())});
  host->Start();
  tcp::socket accepted = silent.Accept();
  // Connecting since before its socket reached the peer.
  const auto info = host->GetInfo();
  ASSERT_EQ(info.connections.size(), 1u);
  ASSERT_EQ(info.connections[0].state, TcpConnectionState::Connecting);
  host->OnProxiesResolved(Loopback(silent.Port()));
  ReadUntilClosed(accepted);  // returns once the attempt is closed
  // The next tick of the reconnect cycle tries again.
  tcp::socket again = silent.Accept();
  host->Stop();
}

}  // namespace
