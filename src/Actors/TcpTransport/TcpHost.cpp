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
std::string ShortName(const std::string& name) {
  return name.substr(0, name.find_first_of("-_."));
}

}  // namespace

struct TcpHost::ReconnectTimer {
  explicit ReconnectTimer(boost::asio::io_context& context) : timer(context) {}
  boost::asio::steady_timer timer;
};

struct TcpHost::Deferred {
  /// Attached connections to disconnect; they report back.
  std::vector<std::shared_ptr<TcpConnectionBase>> disconnect;
  /// The frame to hand to `sendOn`.
  std::shared_ptr<TcpConnectionBase> sendOn;
  std::unique_ptr<TcpMessage> frame;
  bool connected = false;
  bool disconnected = false;
  /// Connections that lost their last owner under the lock: let go of after
  /// it.
  std::vector<std::shared_ptr<TcpConnectionBase>> release;
};

TcpHost::TcpHost(const TcpHostConfig& hostConfig, const std::string& hostName)
    : Logger(hostConfig.loggerName + ".Host"),
      config(hostConfig),
      name(hostName),
      nameResolver(*hostConfig.ioContext, hostConfig.defaultPort) {
  ThreadMutexLock lock(mutex);
  endpoints.max_load_factor(1.0F);
  proxyResolver = config.proxyResolverFactory(ShortName(name), config.proxySettings);
  proxyObserver = std::make_shared<ProxyObserver>(proxyResolver->GetName());
}

TcpHost::~TcpHost() {
  // The observer thread calls into this host: it is stopped (joined) before
  // anything of the host goes.
  Stop();
  ThreadMutexLock lock(mutex);
  proxyResolver.reset();
  DropQueuedMessagesLocked();
}

void TcpHost::SetReconnectIntervalForTest(std::chrono::milliseconds interval) {
  ThreadMutexLock lock(mutex);
  reconnectInterval = interval;
}

void TcpHost::RunDeferred(Deferred& deferred) {
  for (const std::shared_ptr<TcpConnectionBase>& connection : deferred.disconnect) {
    connection->Disconnect();
  }
  if (deferred.frame) {
    try {
      deferred.sendOn->SendMessage(std::move(deferred.frame));
    } catch (const std::exception& e) {
      {
        ThreadMutexLock lock(mutex);
        sending = false;
      }
      ORVIK_LOG_ERROR(*this, "Failed to send a message to " << name << ": " << e.what());
    }
  }
  if (deferred.connected) {
    connectedCallback.Call(this);
  }
  if (deferred.disconnected) {
    disconnectedCallback.Call(this);
  }
  deferred.release.clear();
}

// -- Life cycle ----------------------------------------------------------------

void TcpHost::Start() {
  bool observe = false;
  {
    ThreadMutexLock lock(mutex);
    observe = !proxyResolver->HasOverride();
  }
  if (observe) {
    proxyObserver->Start([this](const tcp::endpoint& endpoint) { OnProxiesResolved(endpoint); });
  }
  ThreadMutexLock lock(mutex);
  if (!started) {
    started = true;
    ReconnectLocked();
  }
}

void TcpHost::Stop() {
  proxyObserver->Stop();
  bool wasConnected = false;
  {
    ThreadMutexLock lock(mutex);
    if (started) {
      // Both parts are evaluated: the timer must stop either way.
      const bool cycleRan = StopReconnectTimerLocked();
      wasConnected = cycleRan || activePath != nullptr;
      CloseConnectionsLocked();
      started = false;
    }
  }
  if (wasConnected) {
    disconnectedCallback.Call(this);
  }
}

void TcpHost::SetHostNameMode(bool enabled) {
  ThreadMutexLock lock(mutex);
  hostNameMode = enabled;
}

void TcpHost::OnProxiesResolved(const tcp::endpoint& endpoint) {
  std::shared_ptr<TcpConnectionBase> connecting;
  {
    ThreadMutexLock lock(mutex);
    const auto it = endpoints.find(RemoteTcpEndpoint{std::string(), endpoint});
    if (it == endpoints.end() || !it->second.connection ||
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
    ThreadMutexLock lock(mutex);
    // Keeps the removed connections (one may be the active path) alive until
    // the active path has been replaced.
    DeregisterStaleEndpointsLocked(list, deferred.release);
    RegisterNewEndpointsLocked(list);
    UpdateActivePathLocked(deferred);
    RefreshProxiesLocked();
    LogEndpointsLocked();
    ConnectAllLocked();
  }
  RunDeferred(deferred);
}

void TcpHost::DeregisterStaleEndpointsLocked(const std::vector<RemoteTcpEndpoint>& list,
                                             std::vector<std::shared_ptr<TcpConnectionBase>>& removed) {
  const EndpointTable table = endpoints;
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
      DetachAndDisconnectLocked(entry.connection);
      removed.push_back(entry.connection);
    }
    endpoints.erase(endpoint);
  }
}

void TcpHost::RegisterNewEndpointsLocked(const std::vector<RemoteTcpEndpoint>& list) {
  for (const RemoteTcpEndpoint& endpoint : list) {
    if (endpoints.find(endpoint) == endpoints.end()) {
      ORVIK_LOG_DEBUG(*this, "Registering new endpoint " << endpoint.name);
      endpoints.emplace(endpoint, PathEntry());
    }
  }
}

void TcpHost::RefreshProxiesLocked() {
  if (!hostNameMode) {
    for (const auto& entry : endpoints) {
      proxyResolver->ResolveProxiesAsync(entry.first.endpoint, proxyObserver);
    }
    return;
  }
  const EndpointTable table = endpoints;
  for (const auto& [endpoint, entry] : table) {
    if (entry.connection) {
      DetachAndDisconnectLocked(entry.connection);
    }
    endpoints.erase(endpoint);
  }
  const RemoteTcpEndpoint placeholder;
  const std::string text = EndpointText(placeholder);
  if (activePath != nullptr) {
    // Its connection has just been closed with its entry.
    activePath = nullptr;
  }
  endpoints.emplace(placeholder, PathEntry());
  proxyResolver->ResolveProxiesAsync(text, proxyObserver);
  const Poco::URI uri("https://" + text);
  for (const tcp::endpoint& address : nameResolver.Resolve(uri.getHost(), uri.getPort())) {
    endpoints.emplace(RemoteTcpEndpoint{std::string(), address}, PathEntry());
    if (FormatEndpoint(address) != text) {
      proxyResolver->ResolveProxiesAsync(address, proxyObserver);
    }
  }
}

void TcpHost::LogEndpointsLocked() const {
  if (!IsEnabled(LogLevel::kDebug)) {
    return;
  }
  ORVIK_LOG_DEBUG(*this, "Remote Host " << name << " registered on endpoints:");
  for (const auto& entry : endpoints) {
    ORVIK_LOG_DEBUG(*this, "    " << (entry.first.IsUnspecified() ? name : entry.first.name));
  }
}

std::string TcpHost::EndpointText(const RemoteTcpEndpoint& endpoint) const {
  if (!endpoint.IsUnspecified()) {
    return FormatEndpoint(endpoint.endpoint);
  }
  if (name.find(':') != std::string::npos) {
    return name;
  }
  return name + ":" + std::to_string(config.defaultPort);
}

// -- Connecting ----------------------------------------------------------------

void TcpHost::ConnectAllLocked() {
  if (!started) {
    return;
  }
  std::vector<RemoteTcpEndpoint> idle;
  for (const auto& entry : endpoints) {
    if (!entry.second.connection) {
      idle.push_back(entry.first);
    }
  }
  for (const RemoteTcpEndpoint& endpoint : idle) {
    ConnectEndpointLocked(endpoint, proxyResolver->NextProxy(EndpointText(endpoint)),
                          EndpointType::Unspecified);
  }
}

void TcpHost::ConnectEndpointLocked(const RemoteTcpEndpoint& endpoint,
                                    std::optional<TcpProxyConfig> proxy, EndpointType type) {
  if (!started) {
    return;
  }
  if (endpoint.IsUnspecified() && (!proxy || proxy->host.empty())) {
    // A host known only by its name is reached by name only through a proxy;
    // directly it is reached through its resolved addresses.
    ORVIK_LOG_TRACE(*this, "Cannot connect by hostname (" << name << ") without a proxy");
    return;
  }
  ConnectionData data = MakeConnection(endpoint, std::move(proxy), type);
  PathEntry& entry = endpoints[endpoint];
  entry.connection = data.connection;
  entry.type = data.type;
  AttachConnection(data.connection);
  // Reports nothing before it returns: safe under the lock.
  data.connection->Connect(std::nullopt);
}

TcpHost::ConnectionData TcpHost::MakeConnection(const RemoteTcpEndpoint& endpoint,
                                                std::optional<TcpProxyConfig> proxy,
                                                EndpointType type) {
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
  if (config.tlsContextFactory != nullptr) {
    tlsContext = config.tlsContextFactory->CreateClientCtx(target.name);
  }
  ConnectionData data;
  data.connection = config.connectionFactory(config.ioContext, target, std::move(passed),
                                             *config.messageFactory, std::move(tlsContext),
                                             config.transportConfig);
  data.type = resultType;
  return data;
}

void TcpHost::ReconnectThroughNextProxyLocked(const RemoteTcpEndpoint& endpoint) {
  const auto it = endpoints.find(endpoint);
  if (it == endpoints.end() || it->second.connection || it->second.type != EndpointType::HostName) {
    return;
  }
  const RemoteTcpEndpoint key = it->first;
  ConnectEndpointLocked(key, proxyResolver->NextProxy(EndpointText(key)), EndpointType::Address);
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
  if (sending && connection == activePath) {
    sending = false;
  }
  connection->SetCallbacks(TcpConnectionCallbacks());
}

void TcpHost::DetachAndDisconnectLocked(const std::shared_ptr<TcpConnectionBase>& connection) {
  DetachConnectionLocked(connection.get());
  // Detached first: it reports nothing back, so the lock may stay held.
  connection->Disconnect();
}

// -- Connection events ---------------------------------------------------------

void TcpHost::OnConnected(TcpConnectionBase* connection) {
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex);
    if (!connection->IsConnected()) {
      return;
    }
    const auto it = endpoints.find(connection->GetRemoteEndpoint());
    if (it == endpoints.end() || it->second.connection.get() != connection) {
      return;
    }
    if (activePath == nullptr) {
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
    ThreadMutexLock lock(mutex);
    const auto it = endpoints.find(endpoint);
    stray = connection->IsConnected() || it == endpoints.end() ||
            it->second.connection.get() != connection;
    if (!stray) {
      RemoveConnectionLocked(connection, endpoint, direction, deferred);
      if (direction == TcpConnectionDirection::Outgoing) {
        ReconnectThroughNextProxyLocked(endpoint);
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
    ThreadMutexLock lock(mutex);
    ReconnectThroughNextProxyLocked(endpoint);
  }
}

void TcpHost::RemoveConnectionLocked(TcpConnectionBase* connection, const RemoteTcpEndpoint& endpoint,
                                     TcpConnectionDirection direction, Deferred& deferred) {
  const auto it = endpoints.find(endpoint);
  // Kept alive until the active path no longer points at it, and let go of
  // after the lock.
  if (it != endpoints.end() && it->second.connection) {
    deferred.release.push_back(it->second.connection);
  }
  DetachConnectionLocked(connection);
  ORVIK_LOG_DEBUG(*this, "TCP connection closed: " << connection->Describe());
  if (it != endpoints.end()) {
    if (direction == TcpConnectionDirection::Outgoing) {
      it->second.connection.reset();
    } else {
      endpoints.erase(it);
    }
  }
  if (connection == activePath) {
    UpdateActivePathLocked(deferred);
  }
}

void TcpHost::CloseConnectionsLocked() {
  activePath = nullptr;
  sending = false;
  const EndpointTable table = endpoints;
  for (const auto& [endpoint, entry] : table) {
    if (!entry.connection) {
      continue;
    }
    const bool outgoing = entry.connection->GetDirection() == TcpConnectionDirection::Outgoing;
    DetachAndDisconnectLocked(entry.connection);
    if (outgoing) {
      PathEntry& kept = endpoints[endpoint];
      kept.connection.reset();
      kept.type = EndpointType::Unspecified;
    } else {
      endpoints.erase(endpoint);
    }
  }
}

void TcpHost::ClearEndpoints() {
  ThreadMutexLock lock(mutex);
  CloseConnectionsLocked();
  endpoints.clear();
}

bool TcpHost::AcceptConnection(const std::shared_ptr<TcpConnectionBase>& connection) {
  bool taken = false;
  {
    ThreadMutexLock lock(mutex);
    AttachConnection(connection);
    if (connection->IsConnected()) {
      PathEntry& entry = endpoints[connection->GetRemoteEndpoint()];
      entry.connection = connection;
      entry.type = EndpointType::Unspecified;
      taken = true;
    } else {
      connection->SetCallbacks(TcpConnectionCallbacks());
    }
  }
  if (taken) {
    std::shared_ptr<TLSContext> tlsContext;
    if (config.tlsContextFactory != nullptr) {
      tlsContext = config.tlsContextFactory->CreateServerCtx(nullptr);
    }
    connection->Start(config.transportConfig, tlsContext);
  }
  return taken;
}

// -- Active path and reconnecting ----------------------------------------------

TcpConnectionBase* TcpHost::FindConnectedPathLocked() const {
  for (const auto& entry : endpoints) {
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
  if (connection == activePath) {
    return;
  }
  activePath = connection;
  if (connection != nullptr) {
    StopReconnectTimerLocked();
    ORVIK_LOG_DEBUG(*this, "The active path for " << name << " changed to: " << connection->Describe());
    SendNextLocked(deferred);
  } else {
    ORVIK_LOG_DEBUG(*this, "Lost all paths to " << name << ", trying to reconnect...");
    ReconnectLocked();
  }
}

void TcpHost::ReconnectLocked() {
  if (reconnectCountdown == 0) {
    StartReconnectTimerLocked();
    reconnectCountdown = kReconnectTicks;
    RefreshProxiesLocked();
  }
  // Also during a running cycle: an immediate extra attempt.
  ConnectAllLocked();
}

void TcpHost::EnsureConnecting() {
  ThreadMutexLock lock(mutex);
  if (started && activePath == nullptr) {
    ReconnectLocked();
  }
}

void TcpHost::StartReconnectTimerLocked() {
  if (reconnectTimer) {
    reconnectTimer->timer.cancel();
  }
  reconnectTimer = std::make_unique<ReconnectTimer>(*config.ioContext);
  reconnectTimer->timer.expires_after(reconnectInterval);
  const uint64_t generation = ++reconnectGeneration;
  // A weak pointer: a pending tick does not keep the host alive.
  std::weak_ptr<TcpHost> weak = weak_from_this();
  reconnectTimer->timer.async_wait([weak, generation](const boost::system::error_code& result) {
    if (std::shared_ptr<TcpHost> self = weak.lock()) {
      self->OnReconnectTimer(result, generation);
    }
  });
}

bool TcpHost::StopReconnectTimerLocked() {
  const bool running = reconnectCountdown > 0;
  reconnectCountdown = 0;
  ++reconnectGeneration;
  if (reconnectTimer) {
    reconnectTimer->timer.cancel();
    reconnectTimer.reset();
  }
  return running;
}

void TcpHost::OnReconnectTimer(const boost::system::error_code& result, uint64_t generation) {
  if (result) {
    return;
  }
  bool gaveUp = false;
  {
    ThreadMutexLock lock(mutex);
    // A tick of a timer that was stopped or replaced after it had expired.
    if (!started || generation != reconnectGeneration || reconnectCountdown == 0) {
      return;
    }
    --reconnectCountdown;
    if (reconnectCountdown != 0) {
      ConnectAllLocked();
      StartReconnectTimerLocked();
    } else if (activePath == nullptr) {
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
  if (config.compressor && config.compressor->IsEnabled()) {
    if (auto* frame = dynamic_cast<TcpActorMessage*>(message.get())) {
      // Outside the host's lock: large bodies do not hold up its other work.
      config.compressor->CompressBody(*frame);
    }
  }
  message->WriteHeader();
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex);
    sendQueue.PushBack(message.get(), PriorityOf(*message));
    message.release();
    if (started) {
      if (activePath != nullptr) {
        SendNextLocked(deferred);
      } else {
        ReconnectLocked();
      }
    }
  }
  RunDeferred(deferred);
}

void TcpHost::SendNextLocked(Deferred& deferred) {
  if (sendQueue.IsEmpty() || sending || activePath == nullptr || deferred.frame) {
    return;
  }
  const auto it = endpoints.find(activePath->GetRemoteEndpoint());
  if (it == endpoints.end() || it->second.connection.get() != activePath) {
    return;
  }
  // Handed over after the lock: a connection that cannot take it hands it
  // straight back through OnMessageSent.
  deferred.sendOn = it->second.connection;
  deferred.frame.reset(sendQueue.PopFront());
  sending = true;
}

void TcpHost::OnMessageSent(TcpConnectionBase* connection, std::unique_ptr<TcpMessage>& message) {
  Deferred deferred;
  {
    ThreadMutexLock lock(mutex);
    const auto it = endpoints.find(connection->GetRemoteEndpoint());
    if (it == endpoints.end() || it->second.connection.get() != connection) {
      return;
    }
    sending = false;
    if (message) {
      // First in its band when sending resumes (next Send or next path).
      sendQueue.PushFront(message.get(), PriorityOf(*message));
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
    if (config.compressor) {
      readable = config.compressor->DecompressBody(*frame);
    } else if (announced != 0) {
      readable = false;
    }
    if (!readable) {
      // A compressed body that cannot be read is corrupt input: the frame is
      // refused like any other bad frame, closing only this connection.
      ORVIK_LOG_ERROR(*this, "Refused a frame from " << connection->Describe()
                                                      << ": its compressed body of " << frame->bodyLength
                                                      << " bytes does not decompress to " << announced
                                                      << " bytes");
      message.reset();
      connection->Disconnect();
      return;
    }
  }
  const RemoteTcpEndpoint endpoint = connection->GetRemoteEndpoint();
  messageCallback.Call(endpoint, message);
}

void TcpHost::DropQueuedMessagesLocked() {
  while (!sendQueue.IsEmpty()) {
    delete sendQueue.PopFront();
  }
}

// -- Queries -------------------------------------------------------------------

bool TcpHost::HasEndpoints() const {
  ThreadMutexLock lock(mutex);
  return !endpoints.empty();
}

std::string TcpHost::GetName() const { return name; }

TcpConnectionInfo TcpHost::GetActivePathInfo() const {
  ThreadMutexLock lock(mutex);
  return activePath != nullptr ? activePath->GetConnectionInfo() : TcpConnectionInfo();
}

TcpHostInfo TcpHost::GetInfo() const {
  ThreadMutexLock lock(mutex);
  TcpHostInfo info;
  info.name = name;
  if (activePath != nullptr) {
    info.activePath = activePath->GetConnectionInfo();
  }
  for (const auto& entry : endpoints) {
    if (entry.second.connection) {
      info.connections.push_back(entry.second.connection->GetConnectionInfo());
    }
  }
  return info;
}
