// A whole process side for the transport tests: an actor system with a TCP
// actor transport (listening on 127.0.0.1, optionally with TLS, compression
// or a proxy), an echo actor that answers requests and a collector actor that
// keeps the answers.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Actors/Actor.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ProtoBufSerializer.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Actors/TcpTransport/TcpMessageCompressor.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "TcpTestSupport.h"
#include "TestDeadline.h"

namespace tcp_test {

/// An actor whose messages go to one function.
class FunctionActor : public Actor {
 public:
  using Handler = std::function<void(FunctionActor&, std::unique_ptr<Message>)>;
  explicit FunctionActor(Handler handler) : handler_(std::move(handler)) {}
  void OnReceive(std::unique_ptr<Message> message) override { handler_(*this, std::move(message)); }

 private:
  Handler handler_;
};

/// The answers a collector received, by request id.
class Answers {
 public:
  void Add(const ResponseMessage& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    byId_[response.Envelope().request_id()] = response.Envelope().version_build();
    digests_[response.Envelope().request_id()] = response.Envelope().version_minor();
    errors_[response.Envelope().request_id()] = {response.Envelope().error().status(),
                                                 response.Envelope().error().message()};
    const ActorRef sender = response.GetSender();
    senders_[response.Envelope().request_id()] = sender ? sender->GetUri() : std::string();
    changed_.notify_all();
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return byId_.size();
  }
  bool WaitCount(size_t count, std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return byId_.size() >= count; });
  }
  bool Has(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return byId_.contains(id);
  }
  /// The echoed payload size of the answer to `id` (0 when none came).
  size_t PayloadSize(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = byId_.find(id);
    return it == byId_.end() ? 0 : it->second - 1;
  }
  /// The status and text of the answer to `id` (UNKNOWN and empty when none
  /// came).
  int Status(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = errors_.find(id);
    return it == errors_.end() ? 0 : it->second.first;
  }
  std::string Text(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = errors_.find(id);
    return it == errors_.end() ? std::string() : it->second.second;
  }
  /// The address of the answer's sender as delivered ("" when it has none).
  std::string SenderOf(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = senders_.find(id);
    return it == senders_.end() ? std::string() : it->second;
  }
  /// The echoed TransportPeer::Digest of the payload of `id`'s request.
  uint32_t PayloadDigest(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = digests_.find(id);
    return it == digests_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, uint32_t> byId_;                       // request id -> echoed build
  std::map<uint64_t, uint32_t> digests_;                    // request id -> echoed minor version
  std::map<uint64_t, std::pair<int, std::string>> errors_;  // request id -> status, text
  std::map<uint64_t, std::string> senders_;                 // request id -> sender's address
};

/// The plain form of a TCP actor transport over plain TCP connections, on
/// the default port 8910, pinned to `proxy` (no resolver app runs).
inline TcpTransportParams PlainTransportParams(ActorSystem* system, const std::string& name,
                                               const std::string& proxy = "DIRECT") {
  TcpTransportParams params;
  params.actorSystem = system;
  params.messageFactory = std::make_unique<TcpActorMessageFactory>();
  params.proxySettings = "DIRECT";
  params.defaultPort = 8910;
  params.scheme = "actor.tcp";
  params.config = std::make_shared<TcpTransportConfig>();
  params.proxyResolverFactory = PinnedResolverFactory(proxy);
  params.acceptedConnectionFactory = &CreateIncomingConnection<TcpConnection>;
  params.connectionFactory = &CreateOutgoingConnection<TcpConnection>;
  params.name = name;
  return params;
}

struct PeerOptions {
  bool tls = false;
  bool trustOtherCa = false;
  bool compress = false;
  std::string proxy = "DIRECT";
  uint16_t port = 0;  // 0: one the system picks
  // The bounds of an accepted connection; 0: the defaults.
  int64_t handshakeTimeoutMs = 0;
  int64_t firstFrameTimeoutMs = 0;
  // The bound of an outgoing connect with its TLS handshake; 0: the default.
  int64_t connectTimeoutMs = 0;
};

class TransportPeer {
 public:
  explicit TransportPeer(const std::string& name, PeerOptions options = {}) : name_(name) {
    system_ =
        std::make_unique<ActorSystem>(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
    TcpTransportParams params = PlainTransportParams(system_.get(), name, options.proxy);
    // A listen port of 0 with a default port of 0 as well lets the system
    // pick a free port: no other test can take it in between.
    params.defaultPort = 0;
    params.listenEndpoint = Loopback(options.port);
    params.tlsContextFactory = options.tls ? TestTlsFactory(options.trustOtherCa) : nullptr;
    if (options.handshakeTimeoutMs != 0) {
      params.config->handshakeTimeoutMs = options.handshakeTimeoutMs;
    }
    if (options.firstFrameTimeoutMs != 0) {
      params.config->firstFrameTimeoutMs = options.firstFrameTimeoutMs;
    }
    if (options.connectTimeoutMs != 0) {
      params.config->connectTimeoutMs = options.connectTimeoutMs;
    }
    transport_ = std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
    if (options.compress) {
      compressor_ = std::make_shared<TcpMessageCompressor>(true);
      transport_->SetCompressor(compressor_);
    }
    system_->RegisterTransport(transport_);
    // A listen port of 0 (the default port given is 0 as well) lets the
    // system pick a free port: no other test can take it in between.
    port_ = transport_->GetLocalEndpoint().port();
    echo_ = system_->CreateActorOf(system_->GetDispatcher(), "Echo",
                                   [] { return new FunctionActor(&TransportPeer::Echo); });
    collector_ = system_->CreateActorOf(system_->GetDispatcher(), "Collector", [this] {
      return new FunctionActor([this](FunctionActor&, std::unique_ptr<Message> message) {
        if (auto* response = dynamic_cast<ResponseMessage*>(message.get())) {
          answers.Add(*response);
        }
      });
    });
  }

  ~TransportPeer() { system_->Stop(test_support::kDeadline); }

  TransportPeer(const TransportPeer&) = delete;
  TransportPeer& operator=(const TransportPeer&) = delete;

  /// "actor.tcp://127.0.0.1:<port>/<actor>" of this peer.
  std::string Address(const std::string& actor) const {
    return "actor.tcp://127.0.0.1:" + std::to_string(port_) + "/" + actor;
  }

  /// Sends a request with `id` to `address` from the collector, carrying
  /// `payload` (in the session token field).
  void Call(const std::string& address, uint64_t id, const std::string& payload = "", MessagePriority priority = 0) {
    ActorRef target = system_->GetActorRef(address);
    ASSERT_NE(target, nullptr) << address;
    auto request = std::make_unique<RequestMessage>();
    request->Envelope().set_request_id(id);
    request->Envelope().set_version_major(1);
    request->Envelope().set_version_minor(2);
    if (!payload.empty()) {
      request->Envelope().set_session_token(payload);
    }
    request->SetPriority(priority);
    request->SetSender(collector_);
    target->Tell(std::move(request), nullptr);
  }

  /// What Echo answers for a payload, in the minor version: FNV-1a, so that
  /// a byte changed anywhere shows.
  static uint32_t Digest(const std::string& payload) {
    uint32_t hash = 2166136261u;
    for (const char c : payload) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return hash;
  }

  ActorSystem& System() { return *system_; }
  TcpActorTransport& Transport() { return *transport_; }
  const std::shared_ptr<TcpActorTransport>& TransportPtr() const { return transport_; }
  TcpMessageCompressor* Compressor() const { return compressor_.get(); }
  uint16_t Port() const { return port_; }
  const std::string& Name() const { return name_; }

  Answers answers;

 private:
  // Answers every request to its sender; the build number tells the caller
  // which side answered.
  static void Echo(FunctionActor& self, std::unique_ptr<Message> message) {
    auto* request = dynamic_cast<RequestMessage*>(message.get());
    if (request == nullptr) {
      return;
    }
    auto response = std::make_unique<ResponseMessage>(*request);
    response->Envelope().set_version_major(1);
    response->Envelope().set_version_minor(Digest(request->Envelope().session_token()));
    response->Envelope().set_version_build(static_cast<uint32_t>(request->Envelope().session_token().size() + 1));
    if (ActorRef sender = request->GetSender()) {
      sender->Tell(std::move(response), self.GetHost());
    }
  }

  const std::string name_;
  uint16_t port_ = 0;  // set in the constructor, then read-only
  std::unique_ptr<ActorSystem> system_;
  std::shared_ptr<TcpActorTransport> transport_;
  std::shared_ptr<TcpMessageCompressor> compressor_;
  ActorRef echo_;
  ActorRef collector_;
};

}  // namespace tcp_test
