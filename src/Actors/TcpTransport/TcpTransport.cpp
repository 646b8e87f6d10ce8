#include "Actors/TcpTransport/TcpTransport.h"

#include <algorithm>
#include <utility>

#include <Poco/URI.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "Actors/MessageSerializer.h"
#include "Actors/Serializable.h"
#include "Actors/TcpTransport/TcpActorRef.h"
#include "Actors/TcpTransport/TcpHost.h"
#include "Actors/TcpTransport/TcpHostManager.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpMessageCompressor.h"
#include "Actors/TcpTransport/TcpResolver.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Proxy/Utils.h"
#include "Common/Utils/OwnThreads.h"
#include "Crypto/TLSContext.h"
#include "Platform/Platform.h"

using boost::asio::ip::tcp;

namespace {

tcp::endpoint WithDefaultPort(const tcp::endpoint& endpoint, uint16_t defaultPort) {
  return endpoint.port() == 0 ? tcp::endpoint(endpoint.address(), defaultPort) : endpoint;
}

bool IsUnspecifiedAddress(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    return address.to_v4().is_unspecified();
  }
  return address.to_v6().is_unspecified() && address.to_v6().scope_id() == 0;
}

}  // namespace

TcpTransport::TcpTransport(TcpTransportParams&& params)
    : Logger(params.name + ".Transport"),
      actorSystem_(params.actorSystem),
      defaultPort_(params.defaultPort),
      listenEndpoint_(params.listenEndpoint
                          ? std::optional<tcp::endpoint>(WithDefaultPort(*params.listenEndpoint, params.defaultPort))
                          : std::nullopt),
      messageFactory_(std::move(params.messageFactory)),
      tlsContextFactory_(std::move(params.tlsContextFactory)),
      proxySettings_(params.listenEndpoint ? std::string("DIRECT") : params.proxySettings),
      scheme_(params.scheme),
      config_(std::move(params.config)),
      proxyResolverFactory_(std::move(params.proxyResolverFactory)),
      acceptedConnectionFactory_(std::move(params.acceptedConnectionFactory)),
      connectionFactory_(std::move(params.connectionFactory)),
      name_(params.name) {
  ORVIK_LOG_NOTICE(*this, "Transport created.");
}

TcpTransport::~TcpTransport() = default;

uint32_t TcpTransport::GetThreadCount() const { return 1; }

std::string TcpTransport::GetScheme() const { return scheme_; }

// -- Start and stop ------------------------------------------------------------

TcpTransport::Run::~Run() = default;

void TcpTransport::Start() {
  {
    SpinLockGuard lock(runLock_);
    if (run_) {
      return;
    }
  }
  auto run = std::make_shared<Run>();
  run->ioContext = std::make_unique<boost::asio::io_context>();
  const uint32_t threads = GetThreadCount();
  ORVIK_LOG_INFO(*this, "Starting TcpTransport with " << threads << " thread(s)");
  for (uint32_t i = 0; i < threads; ++i) {
    ioThreads_.push_back(StartOwnThread([ioContext = run->ioContext.get()] { RunIoThread(*ioContext); }));
  }
  run->resolver = std::make_unique<TcpResolver>(*run->ioContext, defaultPort_);

  TcpHostConfig hostConfig;
  hostConfig.ioContext = run->ioContext.get();
  hostConfig.messageFactory = messageFactory_.get();
  hostConfig.tlsContextFactory = tlsContextFactory_.get();
  hostConfig.proxySettings = proxySettings_;
  {
    SpinLockGuard lock(compressorLock_);
    hostConfig.compressor = compressor_;
  }
  hostConfig.defaultPort = defaultPort_;
  hostConfig.transportConfig = config_;
  hostConfig.proxyResolverFactory = proxyResolverFactory_;
  hostConfig.acceptedConnectionFactory = acceptedConnectionFactory_;
  hostConfig.connectionFactory = connectionFactory_;
  hostConfig.loggerName = name_;
  hostConfig.refusedFrames = [this](std::vector<std::unique_ptr<TcpMessage>>& frames, const std::string& refusal) {
    OnFramesRefused(frames, refusal);
  };

  run->manager = listenEndpoint_ ? std::make_shared<TcpHostManager>(hostConfig, *listenEndpoint_)
                                 : std::make_shared<TcpHostManager>(hostConfig);
  TcpHostManager& manager = *run->manager;
  {
    SpinLockGuard lock(runLock_);
    run_ = std::move(run);
  }
  manager.SetMessageReceivedCallback(std::make_shared<TcpHostManager::MessageCallback>(
      [this](const RemoteTcpEndpoint& endpoint, std::unique_ptr<TcpMessage>& message) {
        OnMessageReceived(endpoint, std::move(message));
      }));
  manager.SetHostConnectedCallback(
      std::make_shared<TcpHostManager::HostCallback>([this](TcpHost* host) { OnHostConnected(host); }));
  manager.SetHostDisconnectedCallback(
      std::make_shared<TcpHostManager::HostCallback>([this](TcpHost* host) { OnHostDisconnected(host); }));
  // A listener that cannot bind leaves the transport started: Stop releases
  // everything.
  manager.Start();
}

void TcpTransport::RunIoThread(boost::asio::io_context& ioContext) {
  // Every handler of the transport guards itself; what still escapes the
  // loop (a callback's exception) is logged and the loop goes on, so that one
  // failure does not end the process or leave the transport without thread.
  for (;;) {
    try {
      ExecuteGuardedAndRethrow(
          [&ioContext] {
            auto guard = boost::asio::make_work_guard(ioContext);
            ioContext.run();
          },
          true);
      return;
    } catch (...) {
      if (ioContext.stopped()) {
        return;
      }
    }
  }
}

void TcpTransport::Stop() {
  std::shared_ptr<Run> run;
  {
    SpinLockGuard lock(runLock_);
    run = run_;
  }
  if (!run) {
    return;
  }
  run->manager->Stop();
  run->ioContext->stop();
  for (std::thread& thread : ioThreads_) {
    thread.join();
  }
  ioThreads_.clear();
  {
    SpinLockGuard lock(runLock_);
    run_.reset();
  }
  // A call that took the run before this point still holds it: the last
  // holder frees it.
}

// -- Addresses and references --------------------------------------------------

std::vector<std::string> TcpTransport::GetLocalAddresses() const {
  if (!listenEndpoint_) {
    return {};
  }
  const tcp::endpoint bound = GetLocalEndpoint();
  if (!IsUnspecifiedAddress(bound.address())) {
    return {EndpointToString(bound)};
  }
  std::vector<std::string> addresses;
  for (const std::string& address : Platform::GetLocalIpAddresses()) {
    addresses.push_back(address + ":" + std::to_string(GetLocalEndpoint().port()));
  }
  return addresses;
}

ActorRef TcpTransport::CreateActorRef(const Poco::URI& uri) { return std::make_shared<TcpActorRef>(uri, this); }

ActorRef TcpTransport::CreateRemoteActorRef(const std::string& authority, const std::string& path) {
  Poco::URI uri;
  uri.setScheme(scheme_);
  uri.setAuthority(authority);
  uri.setPathEtc(path);
  return CreateActorRef(uri);
}

// -- Forwarding to the host manager --------------------------------------------

std::shared_ptr<TcpTransport::Run> TcpTransport::RequireRun() const {
  SpinLockGuard lock(runLock_);
  if (!run_) {
    ORVIK_THROW(InvalidStateException("Manager is not initialized yet"));
  }
  return run_;
}

std::shared_ptr<TcpHostManager> TcpTransport::RequireManager() const {
  std::shared_ptr<Run> run = RequireRun();
  TcpHostManager* manager = run->manager.get();
  // Shares the run's ownership: the context outlives whoever holds this.
  return std::shared_ptr<TcpHostManager>(std::move(run), manager);
}

tcp::endpoint TcpTransport::GetLocalEndpoint() const { return RequireManager()->GetListenEndpoint(); }

std::shared_ptr<TcpHost> TcpTransport::GetHost(const Poco::URI& address) {
  return RequireManager()->GetHost(address);
}

void TcpTransport::DeregisterHost(const std::string& hostName) { RequireManager()->DeregisterHost(hostName); }

std::unique_ptr<std::vector<TcpHostInfo>> TcpTransport::GetHostsInfo() const {
  return RequireManager()->GetHostsInfo();
}

void TcpTransport::RegisterHost(const std::string& hostName, const std::vector<std::string>& endpointTexts,
                                const std::string& endpointName) {
  RequireManager()->RegisterHost(hostName, endpointTexts, endpointName);
}

void TcpTransport::ResolveAsync(const std::string& endpointText, uint16_t port, ResolveCallback callback) {
  const auto [host, hostPort] = ParseHostPort(endpointText, port);
  RequireRun()->resolver->ResolveAsync(host, hostPort, std::move(callback));
}

// -- Settings and statistics ---------------------------------------------------

void TcpTransport::SetCompressor(std::shared_ptr<TcpMessageCompressor> newCompressor) {
  SpinLockGuard lock(compressorLock_);
  compressor_ = std::move(newCompressor);
}

CompressionStats TcpTransport::GetCompressionStats() const {
  std::shared_ptr<TcpMessageCompressor> current;
  {
    SpinLockGuard lock(compressorLock_);
    current = compressor_;
  }
  CompressionStats stats;
  if (!current) {
    stats.enabled = config_->compressionEnabled.load();
    return stats;
  }
  stats.enabled = current->IsEnabled();
  stats.compressedBytesIn = current->compressedBytesIn.load();
  stats.uncompressedBytesIn = current->uncompressedBytesIn.load();
  stats.totalBytesIn = current->totalBytesIn.load();
  stats.compressedBytesOut = current->compressedBytesOut.load();
  stats.uncompressedBytesOut = current->uncompressedBytesOut.load();
  stats.totalBytesOut = current->totalBytesOut.load();
  return stats;
}

void TcpTransport::SetTimeouts(std::optional<uint64_t> connectTimeoutMs,
                               std::optional<uint64_t> inactivityTimeoutMs) {
  if (connectTimeoutMs && *connectTimeoutMs != 0) {
    config_->connectTimeoutMs.exchange(static_cast<int64_t>(*connectTimeoutMs));
  }
  if (inactivityTimeoutMs && *inactivityTimeoutMs != 0) {
    config_->inactivityTimeoutMs.exchange(static_cast<int64_t>(*inactivityTimeoutMs));
  }
}

std::shared_ptr<TcpMessageCompressor> TcpTransport::Compressor() const {
  SpinLockGuard lock(compressorLock_);
  return compressor_;
}

void TcpTransport::OnFramesRefused(std::vector<std::unique_ptr<TcpMessage>>& frames, const std::string& refusal) {
  ORVIK_LOG_DEBUG(*this, "Dropped " << frames.size() << " frame(s): " << refusal);
  frames.clear();
}

// -- Free functions ------------------------------------------------------------

std::unique_ptr<TcpActorMessage> CreateTcpActorMessage(const MessageSerializer& serializer,
                                                       std::unique_ptr<Message> message,
                                                       const std::string& senderName,
                                                       const std::string& destinationName) {
  const auto* serializable = dynamic_cast<const Serializable*>(message.get());
  if (serializable == nullptr) {
    return nullptr;
  }
  SerializedPieces body = serializer.SerializeInPlace(serializable);
  if (!body.staged) {
    return nullptr;
  }
  auto frame = std::make_unique<TcpActorMessage>();
  frame->priority = message->GetPriority();
  frame->messageType = serializable->GetTypeId();
  frame->senderName = senderName;
  frame->destinationName = destinationName;
  frame->bodyLength = body.size;
  frame->body = std::move(body.staged);
  if (body.pieces.size() > 1) {
    // Some of the pieces lie in the message: it goes with the frame.
    frame->bodyPieces = std::move(body.pieces);
    frame->bodySource = std::move(message);
  }
  frame->uncompressedBodyLength = 0;
  return frame;
}

std::string RemoveSpaces(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(result), [](char c) { return c != ' '; });
  return result;
}
