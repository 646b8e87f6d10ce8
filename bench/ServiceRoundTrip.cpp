// One small request and its answer through a service proxy, the TCP actor
// transport on 127.0.0.1 (plain TCP) and a service, against the floor under
// it measured in the same run: the same number of bytes there and back over
// a plain loopback TCP connection.
//
//   ProxyRoundTrip        a caller outside the actors asks the proxy, which
//                         sends the request to the service in the other
//                         actor system and returns its answer
//   LoopbackPingPong      a raw socket pair: the request's frame size there,
//                         the answer's back, one blocking thread each side
//
// The ratio of the two is the cost of the layers, hand-overs between threads
// included; each hand-over is a thread wake-up, which a loaded machine makes
// dear.
//
//   bench_ServiceRoundTrip
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ProtoBufSerializer.h"
#include "Actors/TcpTransport/ConnectionHttpProxy.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Actors/TcpTransport/TcpConnection.h"
#include "Actors/TcpTransport/TcpHost.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "Service/ServiceBase/ServiceBase.h"

namespace {

class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual uint64_t Ping() = 0;
};

class PingProxy : public ProxyBase<Pinger> {
 public:
  explicit PingProxy(ActorRef service) : ProxyBase(std::move(service), nullptr, nullptr, 0) {}
  uint64_t Ping() override {
    return SendAndAwait(CreateRequest(), std::chrono::seconds(30))->Envelope().request_id();
  }
};

class PingService : public ServiceBase<CallableActor<>> {
 public:
  PingService() : ServiceBase(KeyStackV1, 100) {}
  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    Reply(std::make_unique<ResponseMessage>(*request), *request);
  }
};

std::shared_ptr<TcpActorTransport> Transport(ActorSystem& system, const std::string& name, bool listen) {
  TcpTransportParams params;
  params.actorSystem = &system;
  params.messageFactory = std::make_unique<TcpActorMessageFactory>();
  params.scheme = "actor.tcp";
  params.config = std::make_shared<TcpTransportConfig>();
  params.proxyResolverFactory = [](const std::string& resolver, const std::string&) {
    return CreateProxyResolver(resolver, "DIRECT");
  };
  params.acceptedConnectionFactory = &CreateIncomingConnection<TcpConnection>;
  params.connectionFactory = &CreateOutgoingConnection<TcpConnection>;
  params.name = name;
  if (listen) {
    params.listenEndpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
  }
  auto transport = std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
  system.RegisterTransport(transport);
  return transport;
}

std::unique_ptr<ActorSystem> NewSystem() {
  return std::make_unique<ActorSystem>(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
}

// A service in one actor system and its proxy in another, connected.
struct World {
  World() : server(NewSystem()), client(NewSystem()) {
    serverTransport = Transport(*server, "Server", true);
    clientTransport = Transport(*client, "Client", false);
    server->CreateActorOf(server->GetDispatcher(), "Ping", [] { return new PingService(); });
    const uint16_t port = serverTransport->GetLocalEndpoint().port();
    ActorRef service = client->GetActorRef("actor.tcp://127.0.0.1:" + std::to_string(port) + "/Ping");
    proxy =
        client->CreateActorOf(client->GetDispatcher(), "PingProxy", [service] { return new PingProxy(service); });
  }
  ~World() {
    client->Stop(std::chrono::seconds(30));
    server->Stop(std::chrono::seconds(30));
  }
  uint64_t Ping() { return CallExternal(0, proxy, &Pinger::Ping); }
  // The average frame sizes of a request and of an answer so far.
  std::pair<size_t, size_t> FrameSizes() const {
    const auto hosts = clientTransport->GetHostsInfo();
    for (const TcpHostInfo& host : *hosts) {
      const TcpConnectionInfo& path = host.activePath;
      if (path.messagesSent > 0 && path.messagesReceived > 0) {
        return {path.bytesSent / path.messagesSent, path.bytesReceived / path.messagesReceived};
      }
    }
    return {0, 0};
  }

  std::unique_ptr<ActorSystem> server;
  std::unique_ptr<ActorSystem> client;
  std::shared_ptr<TcpActorTransport> serverTransport;
  std::shared_ptr<TcpActorTransport> clientTransport;
  ActorRef proxy;
};

// The frame sizes of one round trip, taken from a short run of the proxy.
std::pair<size_t, size_t> MeasuredFrameSizes() {
  static const std::pair<size_t, size_t> sizes = [] {
    World world;
    for (int i = 0; i < 10; ++i) {
      world.Ping();
    }
    return world.FrameSizes();
  }();
  return sizes;
}

void ProxyRoundTrip(benchmark::State& state) {
  World world;
  world.Ping();  // connected before the clock runs
  for (auto _ : state) {
    benchmark::DoNotOptimize(world.Ping());
  }
  const auto [request, answer] = world.FrameSizes();
  state.counters["request_bytes"] = static_cast<double>(request);
  state.counters["answer_bytes"] = static_cast<double>(answer);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ProxyRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void LoopbackPingPong(benchmark::State& state) {
  const auto [requestSize, answerSize] = MeasuredFrameSizes();
  if (requestSize == 0 || answerSize == 0) {
    state.SkipWithError("no frame sizes measured");
    return;
  }
  bench_support::RunLoopbackPingPong(state, requestSize, answerSize);
}
BENCHMARK(LoopbackPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
