#include "Actors/TcpTransport/TcpHost.h"

#include <utility>

#include <Poco/URI.h>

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

TcpHost::TcpHost(const TcpHostConfig& hostConfig, const std::string& hostName)
    : Logger(hostConfig.loggerName + ".Host"),
      config(hostConfig),
      name(hostName),
      nameResolver(*hostConfig.ioContext, hostConfig.defaultPort) {
  endpoints.max_load_factor(1.0F);
  proxyResolver = config.proxyResolverFactory(ShortName(name), config.proxySettings);
  proxyObserver = std::make_shared<ProxyObserver>(proxyResolver->GetName());
}

TcpHost::~TcpHost() {
  // The observer thread calls into this host: it is stopped (joined) before
  // anything of the host goes.
  Stop();
  proxyResolver.reset();
  std::lock_guard<std::recursive_mutex> lock(mutex);
  DropQueuedMessages();
}

void TcpHost::SetReconnectIntervalForTest(std::chrono::milliseconds interval) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  reconnectInterval = interval;
}

// -- Life cycle ----------------------------------------------------------------

void TcpHost::Start() {
  bool observe = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    observe = !proxyResolver->HasOverride();
  }
  if (observe) {
    proxyObserver->Start([this](const tcp::endpoint& endpoint) { OnProxiesResolved(endpoint); });
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!started) {
    started = true;
    Reconnect();
  }
}

void TcpHost::Stop() {
  proxyObserver->Stop();
  bool wasConnected = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (started) {
      // Both parts are evaluated: the timer must stop either way.
      const bool cycleRan = StopReconnectTimer();
      wasConnected = cycleRan || activePath != nullptr;
      CloseConnections();
      started = false;
    }
  }
  if (wasConnected) {
    disconnectedCallback.Call(this);
  }
}

void TcpHost::SetHostNameMode(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  hostNameMode = enabled;
}

void TcpHost::OnProxiesResolved(const tcp::endpoint& endpoint) {
  std::shared_ptr<TcpConnectionBase> connecting;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto it = endpoints.find(RemoteTcpEndpoint{std::string(), endpoint});
    if (it == endpoints.end() || !it->second.connection ||
        it->second.connection->GetState() != TcpConnectionState::Connecting) {
      return;
    }
    connecting = it->second.connection;
    // The attempt ends through OnDisconnected; the next one takes its proxy
    // from the fresh list.
    connecting->Disconnect();
  }
}

// -- Endpoints -----------------------------------------------------------------

void TcpHost::UpdateEndpoints(const std::vector<RemoteTcpEndpoint>& list) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Keeps the removed connections (one may be the active path) alive until
  // the active path has been replaced.
  std::vector<std::shared_ptr<TcpConnectionBase>> removed;
  DeregisterStaleEndpoints(list, removed);
  RegisterNewEndpoints(list);
  UpdateActivePath();
  RefreshProxies();
  LogEndpoints();
  ConnectAll();
}

void TcpHost::DeregisterStaleEndpoints(const std::vector<RemoteTcpEndpoint>& list,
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
      DetachAndDisconnect(entry.connection);
      removed.push_back(entry.connection);
    }
    endpoints.erase(endpoint);
  }
}

void TcpHost::RegisterNewEndpoints(const std::vector<RemoteTcpEndpoint>& list) {
  for (const RemoteTcpEndpoint& endpoint : list) {
    if (endpoints.find(endpoint) == endpoints.end()) {
      ORVIK_LOG_DEBUG(*this, "Registering new endpoint " << endpoint.name);
      endpoints.emplace(endpoint, PathEntry());
    }
  }
}

void TcpHost::RefreshProxies() {
  if (!hostNameMode) {
    for (const auto& entry : endpoints) {
      proxyResolver->ResolveProxiesAsync(entry.first.endpoint, proxyObserver);
    }
    return;
  }
  std::vector<std::shared_ptr<TcpConnectionBase>> removed;
  const EndpointTable table = endpoints;
  for (const auto& [endpoint, entry] : table) {
    if (entry.connection) {
      DetachAndDisconnect(entry.connection);
      removed.push_back(entry.connection);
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

void TcpHost::LogEndpoints() const {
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

void TcpHost::ConnectAll() {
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
    ConnectEndpoint(endpoint, proxyResolver->NextProxy(EndpointText(endpoint)),
                    EndpointType::Unspecified);
  }
}

void TcpHost::ConnectEndpoint(const RemoteTcpEndpoint& endpoint, std::optional<TcpProxyConfig> proxy,
                              EndpointType type) {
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

void TcpHost::ReconnectThroughNextProxy(const RemoteTcpEndpoint& endpoint) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const auto it = endpoints.find(endpoint);
  if (it == endpoints.end() || it->second.connection || it->second.type != EndpointType::HostName) {
    return;
  }
  const RemoteTcpEndpoint key = it->first;
  ConnectEndpoint(key, proxyResolver->NextProxy(EndpointText(key)), EndpointType::Address);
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

void TcpHost::DetachConnection(TcpConnectionBase* connection) {
  if (sending && connection == activePath) {
    sending = false;
  }
  connection->SetCallbacks(TcpConnectionCallbacks());
}

void TcpHost::DetachAndDisconnect(const std::shared_ptr<TcpConnectionBase>& connection) {
  DetachConnection(connection.get());
  connection->Disconnect();
}

// -- Connection events ---------------------------------------------------------

void TcpHost::OnConnected(TcpConnectionBase* connection) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!connection->IsConnected()) {
    return;
  }
  const auto it = endpoints.find(connection->GetRemoteEndpoint());
  if (it == endpoints.end() || it->second.connection.get() != connection) {
    return;
  }
  if (activePath == nullptr) {
    SetActivePath(connection);
    connectedCallback.Call(this);
  }
  connection->StartReading();
  ORVIK_LOG_DEBUG(*this, "TCP connection established: " << connection->Describe());
}

void TcpHost::OnDisconnected(TcpConnectionBase* connection) {
  const TcpConnectionDirection direction = connection->GetDirection();
  const RemoteTcpEndpoint endpoint = connection->GetRemoteEndpoint();
  bool stray = true;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto it = endpoints.find(endpoint);
    stray = connection->IsConnected() || it == endpoints.end() ||
            it->second.connection.get() != connection;
    if (!stray) {
      RemoveConnection(connection, endpoint, direction);
      if (direction == TcpConnectionDirection::Outgoing) {
        ReconnectThroughNextProxy(endpoint);
        return;
      }
    } else if (direction == TcpConnectionDirection::Outgoing) {
      return;
    }
  }
  // An accepted connection: the host made for it reports itself gone with it.
  if (GetInfo().connections.empty()) {
    disconnectedCallback.Call(this);
  }
  if (!stray) {
    ReconnectThroughNextProxy(endpoint);
  }
}

void TcpHost::RemoveConnection(TcpConnectionBase* connection, const RemoteTcpEndpoint& endpoint,
                               TcpConnectionDirection direction) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const auto it = endpoints.find(endpoint);
  // Kept alive until the active path no longer points at it.
  const std::shared_ptr<TcpConnectionBase> keep = it != endpoints.end() ? it->second.connection : nullptr;
  DetachConnection(connection);
  ORVIK_LOG_DEBUG(*this, "TCP connection closed: " << connection->Describe());
  if (it != endpoints.end()) {
    if (direction == TcpConnectionDirection::Outgoing) {
      it->second.connection.reset();
    } else {
      endpoints.erase(it);
    }
  }
  if (connection == activePath) {
    UpdateActivePath();
  }
}

void TcpHost::CloseConnections() {
  activePath = nullptr;
  sending = false;
  const EndpointTable table = endpoints;
  for (const auto& [endpoint, entry] : table) {
    if (!entry.connection) {
      continue;
    }
    const bool outgoing = entry.connection->GetDirection() == TcpConnectionDirection::Outgoing;
    DetachAndDisconnect(entry.connection);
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
  std::lock_guard<std::recursive_mutex> lock(mutex);
  CloseConnections();
  endpoints.clear();
}

bool TcpHost::AcceptConnection(const std::shared_ptr<TcpConnectionBase>& connection) {
  bool taken = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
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

TcpConnectionBase* TcpHost::FindConnectedPath() const {
  for (const auto& entry : endpoints) {
    if (entry.second.connection && entry.second.connection->IsConnected()) {
      return entry.second.connection.get();
    }
  }
  return nullptr;
}

void TcpHost::UpdateActivePath() { SetActivePath(FindConnectedPath()); }

void TcpHost::SetActivePath(TcpConnectionBase* connection) {
  if (connection == activePath) {
    return;
  }
  activePath = connection;
  if (connection != nullptr) {
    StopReconnectTimer();
    ORVIK_LOG_DEBUG(*this, "The active path for " << name << " changed to: " << connection->Describe());
    SendNext();
  } else {
    ORVIK_LOG_DEBUG(*this, "Lost all paths to " << name << ", trying to reconnect...");
    Reconnect();
  }
}

void TcpHost::Reconnect() {
  if (reconnectCountdown == 0) {
    StartReconnectTimer();
    reconnectCountdown = kReconnectTicks;
    RefreshProxies();
  }
  // Also during a running cycle: an immediate extra attempt.
  ConnectAll();
}

void TcpHost::EnsureConnecting() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (started && activePath == nullptr) {
    Reconnect();
  }
}

void TcpHost::StartReconnectTimer() {
  if (reconnectTimer) {
    reconnectTimer->cancel();
  }
  reconnectTimer = std::make_unique<boost::asio::steady_timer>(*config.ioContext);
  reconnectTimer->expires_after(reconnectInterval);
  const uint64_t generation = ++reconnectGeneration;
  // A weak pointer: a pending tick does not keep the host alive.
  std::weak_ptr<TcpHost> weak = weak_from_this();
  reconnectTimer->async_wait([weak, generation](const boost::system::error_code& result) {
    if (std::shared_ptr<TcpHost> self = weak.lock()) {
      self->OnReconnectTimer(result, generation);
    }
  });
}

bool TcpHost::StopReconnectTimer() {
  const bool running = reconnectCountdown > 0;
  reconnectCountdown = 0;
  ++reconnectGeneration;
  if (reconnectTimer) {
    reconnectTimer->cancel();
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
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // A tick of a timer that was stopped or replaced after it had expired.
    if (!started || generation != reconnectGeneration || reconnectCountdown == 0) {
      return;
    }
    --reconnectCountdown;
    if (reconnectCountdown != 0) {
      ConnectAll();
      StartReconnectTimer();
    } else if (activePath == nullptr) {
      DropQueuedMessages();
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
  std::lock_guard<std::recursive_mutex> lock(mutex);
  sendQueue.PushBack(message.get(), PriorityOf(*message));
  message.release();
  if (started) {
    if (activePath != nullptr) {
      SendNext();
    } else {
      Reconnect();
    }
  }
}

void TcpHost::SendNext() {
  if (sendQueue.IsEmpty() || sending || activePath == nullptr) {
    return;
  }
  std::unique_ptr<TcpMessage> frame(sendQueue.PopFront());
  sending = true;
  try {
    activePath->SendMessage(std::move(frame));
  } catch (const std::exception& e) {
    sending = false;
    ORVIK_LOG_ERROR(*this, "Failed to send a message to " << name << ": " << e.what());
  }
}

void TcpHost::OnMessageSent(TcpConnectionBase* connection, std::unique_ptr<TcpMessage>& message) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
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
  SendNext();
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

void TcpHost::DropQueuedMessages() {
  while (!sendQueue.IsEmpty()) {
    delete sendQueue.PopFront();
  }
}

// -- Queries -------------------------------------------------------------------

bool TcpHost::HasEndpoints() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return !endpoints.empty();
}

std::string TcpHost::GetName() const { return name; }

TcpConnectionInfo TcpHost::GetActivePathInfo() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return activePath != nullptr ? activePath->GetConnectionInfo() : TcpConnectionInfo();
}

TcpHostInfo TcpHost::GetInfo() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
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
