#include "Actors/TcpTransport/TcpHost.h"

#include <utility>

#include <Poco/URI.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpMessageCompressor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyObserver.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "Crypto/TLSContext.h"

using boost::asio::ip::tcp;

namespace {

constexpr uint32_t kReconnectTicks = 30;

MessagePriority PriorityOf(const TcpMessage& message) {
  const auto* frame = dynamic_cast<const TcpActorMessage*>(&message);
  return frame != nullptr ? frame->priority : 0;
}

// The name up to its first "-", "_" or ".": the proxy resolver knows a host
// by it.
std::string ShortName(const std::string& name) { return name.substr(0, name.find_first_of("-_.")); }

}  // namespace

struct TcpHost::ReconnectTimer {
  explicit ReconnectTimer(boost::asio::io_context& context) : timer(context) {}
  boost::asio::steady_timer timer;
};

struct TcpHost::Deferred {
  /// Connections to disconnect; the frames they still hold come back.
  std::vector<std::shared_ptr<TcpConnectionBase>> disconnect;
  /// The batch to hand to `sendOn`.
  std::shared_ptr<TcpConnectionBase> sendOn;
  std::vector<std::unique_ptr<TcpMessage>> frames;
  bool connected = false;
  bool disconnected = false;
  /// Connections that lost their last owner under the lock: let go of after
  /// it.
  std::vector<std::shared_ptr<TcpConnectionBase>> release;
  /// Queued frames given up on, and why.
  std::vector<std::unique_ptr<TcpMessage>> refused;
  std::string refusal;
};

TcpHost::TcpHost(const TcpHostConfig& hostConfig, const std::string& hostName)
    : Logger(hostConfig.loggerName + ".Host"),
      config_(hostConfig),
      name_(hostName),
      nameResolver_(*hostConfig.ioContext, hostConfig.defaultPort) {
  ThreadMutexLock lock(mutex_);
  endpoints_.max_load_factor(1.0F);
  proxyResolver_ = config_.proxyResolverFactory(ShortName(name_), config_.proxySettings);
  proxyObserver_ = std::make_shared<ProxyObserver>(proxyResolver_->GetName());
}

TcpHost::~TcpHost() {
  // The observer thread calls into this host: it is stopped (joined) before
  // anything of the host goes.
  Stop();
  ThreadMutexLock lock(mutex_);
  proxyResolver_.reset();
  DropQueuedMessagesLocked();
}

void TcpHost::SetReconnectIntervalForTest(std::chrono::milliseconds interval) {
  ThreadMutexLock lock(mutex_);
  reconnectInterval_ = interval;
}

void TcpHost::RunDeferred(Deferred& deferred) {
  for (const std::shared_ptr<TcpConnectionBase>& connection : deferred.disconnect) {
    connection->Disconnect();
  }
  if (!deferred.frames.empty()) {
    const uint64_t takenBack = takenBack_.load();
    try {
      deferred.sendOn->SendMessages(std::move(deferred.frames));
      // The path went away since the batch was chosen: the connection handed
      // it straight back, and it goes out on the path there is now.
      if (takenBack_.load() != takenBack) {
        ResumeSending();
      }
    } catch (const std::exception& e) {
      {
        ThreadMutexLock lock(mutex_);
        withConnection_ = 0;
      }
      ORVIK_LOG_ERROR(*this, "Failed to send a message to " << name_ << ": " << e.what());
    }
  }
  if (deferred.connected) {
    connectedCallback.Call(this);
  }
  if (deferred.disconnected) {
    disconnectedCallback.Call(this);
  }
  if (!deferred.refused.empty() && config_.refusedFrames) {
    config_.refusedFrames(deferred.refused, deferred.refusal);
  }
  deferred.refused.clear();
  deferred.release.clear();
}

// -- Life cycle ----------------------------------------------------------------

void TcpHost::Start() {
  bool observe = false;
  {
    ThreadMutexLock lock(mutex_);
    observe = !proxyResolver_->HasOverride();
  }
  if (observe) {
    proxyObserver_->Start([this](const tcp::endpoint& endpoint) { OnProxiesResolved(endpoint); });
  }
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex_);
    if (!started_) {
      started_ = true;
      ReconnectLocked(deferred);
    }
  }
  RunDeferred(deferred);
}

void TcpHost::Stop() {
  proxyObserver_->Stop();
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex_);
    if (started_) {
      // Both parts are evaluated: the timer must stop either way.
      const bool cycleRan = StopReconnectTimerLocked();
      deferred.disconnected = cycleRan || activePath_ != nullptr;
      CloseConnectionsLocked(deferred);
      started_ = false;
    }
  }
  RunDeferred(deferred);
}

void TcpHost::SetHostNameMode(bool enabled) {
  ThreadMutexLock lock(mutex_);
  hostNameMode_ = enabled;
}

void TcpHost::OnProxiesResolved(const tcp::endpoint& endpoint) {
  std::shared_ptr<TcpConnectionBase> connecting;
  {
    ThreadMutexLock lock(mutex_);
    const auto it = endpoints_.find(RemoteTcpEndpoint{std::string(), endpoint});
    if (it == endpoints_.end() || !it->second.connection ||
        it->second.connection->GetState() != TcpConnectionState::Connecting) {
      return;
    }
    connecting = it->second.connection;
  }
  // The attempt ends through OnDisconnected; the next one takes its proxy
  // from the fresh list.
  connecting->Disconnect();
}

// -- Endpoints -----------------------------------------------------------------

void TcpHost::UpdateEndpoints(const std::vector<RemoteTcpEndpoint>& list) {
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex_);
    // The removed connections (one may be the active path) are disconnected
    // after the lock, and kept alive until then.
    DeregisterStaleEndpointsLocked(list, deferred);
    RegisterNewEndpointsLocked(list);
    UpdateActivePathLocked(deferred);
    RefreshProxiesLocked(deferred);
    LogEndpointsLocked();
    ConnectAllLocked();
  }
  RunDeferred(deferred);
}

void TcpHost::DeregisterStaleEndpointsLocked(const std::vector<RemoteTcpEndpoint>& list, Deferred& deferred) {
  const EndpointTable table = endpoints_;
  for (const auto& [endpoint, entry] : table) {
    bool listed = false;
    for (const RemoteTcpEndpoint& candidate : list) {
      if (candidate == endpoint) {
        listed = true;
        break;
      }
    }
    if (listed) {
      continue;
    }
    ORVIK_LOG_DEBUG(*this, "Deregistering stale endpoint " << FormatEndpoint(endpoint.endpoint));
    if (entry.connection) {
      DetachAndDisconnectLocked(entry.connection, deferred);
    }
    endpoints_.erase(endpoint);
  }
}

void TcpHost::RegisterNewEndpointsLocked(const std::vector<RemoteTcpEndpoint>& list) {
  for (const RemoteTcpEndpoint& endpoint : list) {
    if (endpoints_.find(endpoint) == endpoints_.end()) {
      ORVIK_LOG_DEBUG(*this, "Registering new endpoint " << endpoint.name);
      endpoints_.emplace(endpoint, PathEntry());
    }
  }
}

void TcpHost::RefreshProxiesLocked(Deferred& deferred) {
  if (!hostNameMode_) {
    for (const auto& entry : endpoints_) {
      proxyResolver_->ResolveProxiesAsync(entry.first.endpoint, proxyObserver_);
    }
    return;
  }
  const EndpointTable table = endpoints_;
  for (const auto& [endpoint, entry] : table) {
    if (entry.connection) {
      DetachAndDisconnectLocked(entry.connection, deferred);
    }
    endpoints_.erase(endpoint);
  }
  const RemoteTcpEndpoint placeholder;
  const std::string text = EndpointText(placeholder);
  if (activePath_ != nullptr) {
    // Its connection has just been closed with its entry.
    activePath_ = nullptr;
  }
  endpoints_.emplace(placeholder, PathEntry());
  proxyResolver_->ResolveProxiesAsync(text, proxyObserver_);
  const Poco::URI uri("https://" + text);
  for (const tcp::endpoint& address : nameResolver_.Resolve(uri.getHost(), uri.getPort())) {
    endpoints_.emplace(RemoteTcpEndpoint{std::string(), address}, PathEntry());
    if (FormatEndpoint(address) != text) {
      proxyResolver_->ResolveProxiesAsync(address, proxyObserver_);
    }
  }
}

void TcpHost::LogEndpointsLocked() const {
  if (!IsEnabled(LogLevel::kDebug)) {
    return;
  }
  ORVIK_LOG_DEBUG(*this, "Remote Host " << name_ << " registered on endpoints:");
  for (const auto& entry : endpoints_) {
    ORVIK_LOG_DEBUG(*this, "    " << (entry.first.IsUnspecified() ? name_ : entry.first.name));
  }
}

std::string TcpHost::EndpointText(const RemoteTcpEndpoint& endpoint) const {
  if (!endpoint.IsUnspecified()) {
    return FormatEndpoint(endpoint.endpoint);
  }
  if (name_.find(':') != std::string::npos) {
    return name_;
  }
  return name_ + ":" + std::to_string(config_.defaultPort);
}

// -- Connecting ----------------------------------------------------------------

void TcpHost::ConnectAllLocked() {
  if (!started_) {
    return;
  }
  std::vector<RemoteTcpEndpoint> idle;
  for (const auto& entry : endpoints_) {
    if (!entry.second.connection) {
      idle.push_back(entry.first);
    }
  }
  for (const RemoteTcpEndpoint& endpoint : idle) {
    ConnectEndpointLocked(endpoint, proxyResolver_->NextProxy(EndpointText(endpoint)), EndpointType::Unspecified);
  }
}

void TcpHost::ConnectEndpointLocked(const RemoteTcpEndpoint& endpoint, std::optional<TcpProxyConfig> proxy,
                                    EndpointType type) {
  if (!started_) {
    return;
  }
  if (endpoint.IsUnspecified() && (!proxy || proxy->host.empty())) {
    // A host known only by its name is reached by name only through a proxy;
    // directly it is reached through its resolved addresses.
    ORVIK_LOG_TRACE(*this, "Cannot connect by hostname (" << name_ << ") without a proxy");
    return;
  }
  ConnectionData data = MakeConnection(endpoint, std::move(proxy), type);
  PathEntry& entry = endpoints_[endpoint];
  entry.connection = data.connection;
  entry.type = data.type;
  AttachConnection(data.connection);
  // Reports nothing before it returns: safe under the lock.
  data.connection->Connect(std::nullopt);
}

TcpHost::ConnectionData TcpHost::MakeConnection(const RemoteTcpEndpoint& endpoint,
                                                std::optional<TcpProxyConfig> proxy, EndpointType type) {
  RemoteTcpEndpoint target = endpoint;
  EndpointType resultType = EndpointType::Address;
  std::optional<TcpProxyConfig> passed;
  if (proxy && !proxy->host.empty()) {
    if (proxy->type != TcpProxyType::Http) {
      ORVIK_THROW(AssertionFailedException("Unsupported tcp proxy scheme"));
    }
    if (!target.name.empty() && type != EndpointType::Address) {
      // The tunnel asks the proxy for the name.
      resultType = EndpointType::HostName;
    } else {
      target.name = EndpointText(endpoint);
    }
    passed = std::move(proxy);
  } else {
    target.name = EndpointText(endpoint);
  }
  std::shared_ptr<TLSContext> tlsContext;
  if (config_.tlsContextFactory != nullptr) {
    tlsContext = config_.tlsContextFactory->CreateClientCtx(target.name);
  }
  ConnectionData data;
  data.connection = config_.connectionFactory(config_.ioContext, target, std::move(passed), *config_.messageFactory,
                                              std::move(tlsContext), config_.transportConfig);
  data.type = resultType;
  return data;
}

void TcpHost::ReconnectThroughNextProxyLocked(const RemoteTcpEndpoint& endpoint) {
  const auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end() || it->second.connection || it->second.type != EndpointType::HostName) {
    return;
  }
  const RemoteTcpEndpoint key = it->first;
  ConnectEndpointLocked(key, proxyResolver_->NextProxy(EndpointText(key)), EndpointType::Address);
}

void TcpHost::AttachConnection(const std::shared_ptr<TcpConnectionBase>& connection) {
  std::shared_ptr<TcpHost> self = shared_from_this();
  TcpConnectionCallbacks callbacks;
  callbacks.onConnected.Set([self](TcpConnectionBase* c) { self->OnConnected(c); });
  callbacks.onDisconnected.Set([self](TcpConnectionBase* c) { self->OnDisconnected(c); });
  callbacks.onMessageReceived.Set(
      [self](TcpConnectionBase* c, std::unique_ptr<TcpMessage>& m) { self->OnMessageReceived(c, m); });
  callbacks.onMessageSent.Set(
      [self](TcpConnectionBase* c, std::unique_ptr<TcpMessage>& m) { self->OnMessageSent(c, m); });
  connection->SetCallbacks(std::move(callbacks));
}

void TcpHost::DetachConnectionLocked(TcpConnectionBase* connection) {
  if (connection == activePath_) {
    withConnection_ = 0;
  }
  // Frames still come back from it: a batch handed to it as it went away,
  // and those its disconnect finds unsent. They are queued again, first in
  // their bands, and go out on the host's path once the last is back. A
  // pending report does not keep the host alive.
  const std::weak_ptr<TcpHost> weak = weak_from_this();
  TcpConnectionCallbacks callbacks;
  callbacks.onMessageSent.Set([weak](TcpConnectionBase*, std::unique_ptr<TcpMessage>& message) {
    if (std::shared_ptr<TcpHost> self = weak.lock()) {
      self->TakeBack(message);
    }
  });
  callbacks.onDisconnected.Set([weak](TcpConnectionBase*) {
    if (std::shared_ptr<TcpHost> self = weak.lock()) {
      self->ResumeSending();
    }
  });
  connection->SetCallbacks(std::move(callbacks));
}

void TcpHost::DetachAndDisconnectLocked(const std::shared_ptr<TcpConnectionBase>& connection, Deferred& deferred) {
  DetachConnectionLocked(connection.get());
  // After the lock: the frames it hands back come through it.
  deferred.disconnect.push_back(connection);
}

void TcpHost::TakeBack(std::unique_ptr<TcpMessage>& message) {
  if (!message) {
    return;  // a frame it had begun to write before it was detached
  }
  ThreadMutexLock lock(mutex_);
  // Handed back last frame first: each goes before the one after it.
  sendQueue_.PushFront(message.get(), PriorityOf(*message));
  message.release();
  takenBack_.fetch_add(1);
}

void TcpHost::ResumeSending() {
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex_);
    SendNextLocked(deferred);
  }
  RunDeferred(deferred);
}

// -- Connection events ---------------------------------------------------------

void TcpHost::OnConnected(TcpConnectionBase* connection) {
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex_);
    if (!connection->IsConnected()) {
      return;
    }
    const auto it = endpoints_.find(connection->GetRemoteEndpoint());
    if (it == endpoints_.end() || it->second.connection.get() != connection) {
      return;
    }
    if (activePath_ == nullptr) {
      SetActivePathLocked(connection, deferred);
      deferred.connected = true;
    }
    connection->StartReading();
    ORVIK_LOG_DEBUG(*this, "TCP connection established: " << connection->Describe());
  }
  RunDeferred(deferred);
}

void TcpHost::OnDisconnected(TcpConnectionBase* connection) {
  const TcpConnectionDirection direction = connection->GetDirection();
  const RemoteTcpEndpoint endpoint = connection->GetRemoteEndpoint();
  bool stray = true;
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex_);
    const auto it = endpoints_.find(endpoint);
    stray = connection->IsConnected() || it == endpoints_.end() || it->second.connection.get() != connection;
    if (!stray) {
      RemoveConnectionLocked(connection, endpoint, direction, deferred);
      if (direction == TcpConnectionDirection::Outgoing) {
        ReconnectThroughNextProxyLocked(endpoint);
        std::string refusal = connection->GetRefusal();
        if (refusal.empty() && !reachedPeer_) {
          // A peer never reached whose address refuses the connection is not
          // there: its callers learn it now, not at the end of the reconnect
          // cycle. Once reached, a refusal is more likely a restart, which
          // the cycle rides out with the frames kept.
          refusal = connection->GetConnectRefusal();
        }
        RefuseQueuedLocked(refusal, deferred);
      }
    }
  }
  RunDeferred(deferred);
  if (direction == TcpConnectionDirection::Outgoing) {
    return;
  }
  // An accepted connection: the host made for it reports itself gone with it.
  if (GetInfo().connections.empty()) {
    disconnectedCallback.Call(this);
  }
  if (!stray) {
    ThreadMutexLock lock(mutex_);
    ReconnectThroughNextProxyLocked(endpoint);
  }
}

void TcpHost::RemoveConnectionLocked(TcpConnectionBase* connection, const RemoteTcpEndpoint& endpoint,
                                     TcpConnectionDirection direction, Deferred& deferred) {
  const auto it = endpoints_.find(endpoint);
  // Kept alive until the active path no longer points at it, and let go of
  // after the lock.
  if (it != endpoints_.end() && it->second.connection) {
    deferred.release.push_back(it->second.connection);
  }
  DetachConnectionLocked(connection);
  ORVIK_LOG_DEBUG(*this, "TCP connection closed: " << connection->Describe());
  if (it != endpoints_.end()) {
    if (direction == TcpConnectionDirection::Outgoing) {
      it->second.connection.reset();
    } else {
      endpoints_.erase(it);
    }
  }
  if (connection == activePath_) {
    UpdateActivePathLocked(deferred);
  }
}

void TcpHost::CloseConnectionsLocked(Deferred& deferred) {
  activePath_ = nullptr;
  withConnection_ = 0;
  const EndpointTable table = endpoints_;
  for (const auto& [endpoint, entry] : table) {
    if (!entry.connection) {
      continue;
    }
    const bool outgoing = entry.connection->GetDirection() == TcpConnectionDirection::Outgoing;
    DetachAndDisconnectLocked(entry.connection, deferred);
    if (outgoing) {
      PathEntry& kept = endpoints_[endpoint];
      kept.connection.reset();
      kept.type = EndpointType::Unspecified;
    } else {
      endpoints_.erase(endpoint);
    }
  }
}

void TcpHost::ClearEndpoints() {
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex_);
    CloseConnectionsLocked(deferred);
    endpoints_.clear();
  }
  RunDeferred(deferred);
}

bool TcpHost::AcceptConnection(const std::shared_ptr<TcpConnectionBase>& connection) {
  bool taken = false;
  {
    ThreadMutexLock lock(mutex_);
    AttachConnection(connection);
    if (connection->IsConnected()) {
      PathEntry& entry = endpoints_[connection->GetRemoteEndpoint()];
      entry.connection = connection;
      entry.type = EndpointType::Unspecified;
      taken = true;
    } else {
      connection->SetCallbacks(TcpConnectionCallbacks());
    }
  }
  if (taken) {
    std::shared_ptr<TLSContext> tlsContext;
    if (config_.tlsContextFactory != nullptr) {
      tlsContext = config_.tlsContextFactory->CreateServerCtx(nullptr);
    }
    connection->Start(config_.transportConfig, tlsContext);
  }
  return taken;
}

// -- Active path and reconnecting ----------------------------------------------

TcpConnectionBase* TcpHost::FindConnectedPathLocked() const {
  for (const auto& entry : endpoints_) {
    if (entry.second.connection && entry.second.connection->IsConnected()) {
      return entry.second.connection.get();
    }
  }
  return nullptr;
}

void TcpHost::UpdateActivePathLocked(Deferred& deferred) {
  SetActivePathLocked(FindConnectedPathLocked(), deferred);
}

void TcpHost::SetActivePathLocked(TcpConnectionBase* connection, Deferred& deferred) {
  if (connection == activePath_) {
    return;
  }
  activePath_ = connection;
  if (connection != nullptr) {
    reachedPeer_ = true;
    StopReconnectTimerLocked();
    ORVIK_LOG_DEBUG(*this, "The active path for " << name_ << " changed to: " << connection->Describe());
    SendNextLocked(deferred);
  } else {
    ORVIK_LOG_DEBUG(*this, "Lost all paths to " << name_ << ", trying to reconnect...");
    ReconnectLocked(deferred);
  }
}

void TcpHost::ReconnectLocked(Deferred& deferred) {
  if (reconnectCountdown_ == 0) {
    StartReconnectTimerLocked();
    reconnectCountdown_ = kReconnectTicks;
    RefreshProxiesLocked(deferred);
  }
  // Also during a running cycle: an immediate extra attempt.
  ConnectAllLocked();
}

void TcpHost::EnsureConnecting() {
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex_);
    if (started_ && activePath_ == nullptr) {
      ReconnectLocked(deferred);
    }
  }
  RunDeferred(deferred);
}

void TcpHost::StartReconnectTimerLocked() {
  if (reconnectTimer_) {
    reconnectTimer_->timer.cancel();
  }
  reconnectTimer_ = std::make_unique<ReconnectTimer>(*config_.ioContext);
  reconnectTimer_->timer.expires_after(reconnectInterval_);
  const uint64_t generation = ++reconnectGeneration_;
  // A weak pointer: a pending tick does not keep the host alive.
  std::weak_ptr<TcpHost> weak = weak_from_this();
  reconnectTimer_->timer.async_wait([weak, generation](const boost::system::error_code& result) {
    if (std::shared_ptr<TcpHost> self = weak.lock()) {
      self->OnReconnectTimer(result, generation);
    }
  });
}

bool TcpHost::StopReconnectTimerLocked() {
  const bool running = reconnectCountdown_ > 0;
  reconnectCountdown_ = 0;
  ++reconnectGeneration_;
  if (reconnectTimer_) {
    reconnectTimer_->timer.cancel();
    reconnectTimer_.reset();
  }
  return running;
}

void TcpHost::OnReconnectTimer(const boost::system::error_code& result, uint64_t generation) {
  if (result) {
    return;
  }
  bool gaveUp = false;
  {
    ThreadMutexLock lock(mutex_);
    // A tick of a timer that was stopped or replaced after it had expired.
    if (!started_ || generation != reconnectGeneration_ || reconnectCountdown_ == 0) {
      return;
    }
    --reconnectCountdown_;
    if (reconnectCountdown_ != 0) {
      ConnectAllLocked();
      StartReconnectTimerLocked();
    } else if (activePath_ == nullptr) {
      DropQueuedMessagesLocked();
      gaveUp = true;
    }
  }
  if (gaveUp) {
    disconnectedCallback.Call(this);
  }
}

// -- Send and receive path -----------------------------------------------------

void TcpHost::Send(std::unique_ptr<TcpMessage>& message) {
  if (!message) {
    return;
  }
  if (config_.compressor && config_.compressor->IsEnabled()) {
    if (auto* frame = dynamic_cast<TcpActorMessage*>(message.get())) {
      // Outside the host's lock: large bodies do not hold up its other work.
      config_.compressor->CompressBody(*frame);
    }
  }
  message->WriteHeader();
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex_);
    sendQueue_.PushBack(message.get(), PriorityOf(*message));
    message.release();
    if (started_) {
      if (activePath_ != nullptr) {
        SendNextLocked(deferred);
      } else {
        ReconnectLocked(deferred);
      }
    }
  }
  RunDeferred(deferred);
}

void TcpHost::SendNextLocked(Deferred& deferred) {
  if (sendQueue_.IsEmpty() || withConnection_ != 0 || activePath_ == nullptr || !deferred.frames.empty()) {
    return;
  }
  const auto it = endpoints_.find(activePath_->GetRemoteEndpoint());
  if (it == endpoints_.end() || it->second.connection.get() != activePath_) {
    return;
  }
  // Handed over after the lock: a connection that cannot take them hands
  // them straight back through OnMessageSent. The bounds keep a frame queued
  // later with a higher priority from waiting behind much of the queue.
  constexpr std::size_t kBatchFrames = 256;
  constexpr uint64_t kBatchBytes = 256 * 1024;
  deferred.sendOn = it->second.connection;
  uint64_t bytes = 0;
  while (!sendQueue_.IsEmpty() && deferred.frames.size() < kBatchFrames && bytes < kBatchBytes) {
    std::unique_ptr<TcpMessage> frame(sendQueue_.PopFront());
    bytes += frame->GetHeaderLength() + frame->bodyLength;
    deferred.frames.push_back(std::move(frame));
  }
  withConnection_ = deferred.frames.size();
}

void TcpHost::OnMessageSent(TcpConnectionBase* connection, std::unique_ptr<TcpMessage>& message) {
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex_);
    const auto it = endpoints_.find(connection->GetRemoteEndpoint());
    if (it == endpoints_.end() || it->second.connection.get() != connection) {
      return;
    }
    if (withConnection_ > 0) {
      --withConnection_;
    }
    if (message) {
      // First in its band when sending resumes (next Send or next path); the
      // connection hands a batch back last frame first.
      sendQueue_.PushFront(message.get(), PriorityOf(*message));
      message.release();
      return;
    }
    SendNextLocked(deferred);
  }
  RunDeferred(deferred);
}

void TcpHost::OnMessageReceived(TcpConnectionBase* connection, std::unique_ptr<TcpMessage>& message) {
  if (auto* frame = dynamic_cast<TcpActorMessage*>(message.get())) {
    const uint64_t announced = frame->uncompressedBodyLength;
    bool readable = true;
    if (config_.compressor) {
      readable = config_.compressor->DecompressBody(*frame);
    } else if (announced != 0) {
      readable = false;
    }
    if (!readable) {
      // A compressed body that cannot be read is corrupt input: the frame is
      // refused like any other bad frame, closing only this connection.
      ORVIK_LOG_ERROR(*this, "Refused a frame from " << connection->Describe() << ": its compressed body of "
                                                     << frame->bodyLength << " bytes does not decompress to "
                                                     << announced << " bytes");
      message.reset();
      connection->Disconnect();
      return;
    }
  }
  const RemoteTcpEndpoint endpoint = connection->GetRemoteEndpoint();
  messageCallback.Call(endpoint, message);
}

void TcpHost::RefuseQueuedLocked(const std::string& refusal, Deferred& deferred) {
  // Waiting would only meet the refusal again on every reconnect: what is
  // queued fails now, unless another path is open or still being tried.
  if (refusal.empty() || activePath_ != nullptr) {
    return;
  }
  for (const auto& entry : endpoints_) {
    if (entry.second.connection && entry.second.connection->GetState() != TcpConnectionState::Idle &&
        entry.second.connection->GetState() != TcpConnectionState::Disconnected) {
      return;
    }
  }
  while (!sendQueue_.IsEmpty()) {
    deferred.refused.emplace_back(sendQueue_.PopFront());
  }
  deferred.refusal = refusal;
}

void TcpHost::DropQueuedMessagesLocked() {
  while (!sendQueue_.IsEmpty()) {
    delete sendQueue_.PopFront();
  }
}

// -- Queries -------------------------------------------------------------------

bool TcpHost::HasEndpoints() const {
  ThreadMutexLock lock(mutex_);
  return !endpoints_.empty();
}

std::string TcpHost::GetName() const { return name_; }

TcpConnectionInfo TcpHost::GetActivePathInfo() const {
  ThreadMutexLock lock(mutex_);
  return activePath_ != nullptr ? activePath_->GetConnectionInfo() : TcpConnectionInfo();
}

TcpHostInfo TcpHost::GetInfo() const {
  ThreadMutexLock lock(mutex_);
  TcpHostInfo info;
  info.name = name_;
  if (activePath_ != nullptr) {
    info.activePath = activePath_->GetConnectionInfo();
  }
  for (const auto& entry : endpoints_) {
    if (entry.second.connection) {
      info.connections.push_back(entry.second.connection->GetConnectionInfo());
    }
  }
  return info;
}
