#include "Actors/TcpTransport/TcpHostManager.h"

#include <Poco/URI.h>

#include "Actors/TcpTransport/TcpListenConnection.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/Utils.h"
#include "Common/Utils/Utf8.h"

using boost::asio::ip::tcp;

namespace {

std::shared_ptr<TcpListenConnection> MakeListener(const TcpHostConfig& config, const tcp::endpoint& endpoint) {
  return std::make_shared<TcpListenConnection>(*config.ioContext, endpoint, *config.messageFactory,
                                               config.acceptedConnectionFactory, config.loggerName);
}

}  // namespace

TcpHostManager::TcpHostManager(const TcpHostConfig& hostConfig)
    : Logger(hostConfig.loggerName + ".HostManager"), config_(hostConfig) {
  hosts.max_load_factor(1.0F);
}

TcpHostManager::TcpHostManager(const TcpHostConfig& hostConfig, const tcp::endpoint& listenEndpoint)
    : Logger(hostConfig.loggerName + ".HostManager"),
      config_(hostConfig),
      listener_(MakeListener(hostConfig, listenEndpoint)) {
  hosts.max_load_factor(1.0F);
}

TcpHostManager::~TcpHostManager() = default;

void TcpHostManager::SetHostConnectedCallback(std::shared_ptr<HostCallback> callback) {
  hostConnectedCallback_.Set(std::move(callback));
}

void TcpHostManager::SetHostDisconnectedCallback(std::shared_ptr<HostCallback> callback) {
  hostDisconnectedCallback_.Set(std::move(callback));
}

void TcpHostManager::SetMessageReceivedCallback(std::shared_ptr<MessageCallback> callback) {
  messageReceivedCallback_.Set(std::move(callback));
}

void TcpHostManager::SetStopTimeoutForTest(std::chrono::milliseconds timeout) {
  ThreadMutexLock lock(mutex_);
  stopTimeout_ = timeout;
}

// -- Start and stop ------------------------------------------------------------

void TcpHostManager::Start() {
  ThreadMutexLock lock(mutex_);
  const TcpHostManagerState now = state_;
  if (now == TcpHostManagerState::Started) {
    return;
  }
  if (now == TcpHostManagerState::Starting || now == TcpHostManagerState::Stopping) {
    ORVIK_THROW(
        InvalidStateException("Cannot start while in " + std::to_string(static_cast<int32_t>(now)) + " state"));
  }
  ORVIK_LOG_DEBUG(*this, "Starting...");
  state_ = TcpHostManagerState::Starting;
  if (listener_) {
    // Bound before it has anyone to hand connections to.
    listener_->Listen();
    std::shared_ptr<TcpHostManager> self = shared_from_this();
    listener_->SetConnectionCallback(std::make_shared<TcpListenConnection::ConnectionCallback>(
        [self](std::shared_ptr<TcpConnectionBase> connection) { self->OnNewConnection(connection); }));
  }
  // A starting host reports nothing before it returns.
  for (const auto& entry : hosts) {
    AttachHost(entry.second.get());
    entry.second->Start();
  }
  ORVIK_LOG_DEBUG(*this, "Started.");
  state_ = TcpHostManagerState::Started;
}

void TcpHostManager::Stop() {
  std::unordered_map<std::string, std::shared_ptr<TcpHost>> copy;
  {
    ThreadMutexLock lock(mutex_);
    const TcpHostManagerState now = state_;
    if (now == TcpHostManagerState::Stopped) {
      return;
    }
    if (now == TcpHostManagerState::Stopping) {
      ORVIK_THROW(InvalidStateException("Stop already in progress"));
    }
    ORVIK_LOG_DEBUG(*this, "Stopping...");
    copy = hosts;
    state_ = TcpHostManagerState::Stopping;
  }
  for (const auto& entry : copy) {
    // A host that was connected reports itself disconnected during its stop;
    // one left without endpoints is removed from `hosts` there.
    entry.second->Stop();
    DetachHost(entry.second.get());
  }
  if (!listener_) {
    ThreadMutexLock lock(mutex_);
    OnStoppedLocked();
    return;
  }
  // Drops the listener's reference to this manager before it stops.
  listener_->SetConnectionCallback(std::make_shared<TcpListenConnection::ConnectionCallback>());
  std::shared_ptr<TcpHostManager> self = shared_from_this();
  listener_->AsyncStop([self] {
    {
      ThreadMutexLock relock(self->mutex_);
      self->OnStoppedLocked();
    }
    self->stopCondition_.notify_all();
  });
  ThreadMutexLock lock(mutex_);
  const auto deadline = std::chrono::system_clock::now() + stopTimeout_;
  while (state_ != TcpHostManagerState::Stopped) {
    stopCondition_.wait_until(lock.Native(), deadline);
    if (std::chrono::system_clock::now() >= deadline) {
      if (state_ != TcpHostManagerState::Stopped) {
        ORVIK_LOG_FATAL(*this, "Timed out while stopping TCP listener");
      }
      break;
    }
  }
}

void TcpHostManager::OnStoppedLocked() {
  state_ = TcpHostManagerState::Stopped;
  ORVIK_LOG_DEBUG(*this, "Stopped.");
}

// -- Registry ------------------------------------------------------------------

std::shared_ptr<TcpHost> TcpHostManager::GetOrCreateHostLocked(const std::string& name) {
  const std::string key = Utf8ToLower(name);
  const auto it = hosts.find(key);
  if (it != hosts.end()) {
    return it->second;
  }
  return CreateHostLocked(key);
}

std::shared_ptr<TcpHost> TcpHostManager::CreateHostLocked(const std::string& key) {
  auto host = std::make_shared<TcpHost>(config_, key);
  AttachHost(host.get());
  hosts.emplace(key, host);
  if (state_ == TcpHostManagerState::Started) {
    host->Start();
  }
  return host;
}

std::shared_ptr<TcpHost> TcpHostManager::SetHostEndpoints(const std::string& name,
                                                          const std::vector<RemoteTcpEndpoint>& endpoints) {
  ThreadMutexLock lock(mutex_);
  return SetHostEndpointsLocked(name, endpoints);
}

std::shared_ptr<TcpHost> TcpHostManager::SetHostEndpointsLocked(const std::string& name,
                                                                const std::vector<RemoteTcpEndpoint>& endpoints) {
  // A host reports nothing to its owner while its endpoints change.
  std::shared_ptr<TcpHost> host = GetOrCreateHostLocked(name);
  host->SetHostNameMode(endpoints.empty());
  host->UpdateEndpoints(endpoints);
  return host;
}

std::shared_ptr<TcpHost> TcpHostManager::RegisterHost(const std::string& name,
                                                      const std::vector<std::string>& endpointTexts,
                                                      const std::string& endpointName) {
  std::vector<RemoteTcpEndpoint> endpoints;
  endpoints.reserve(endpointTexts.size());
  for (const std::string& text : endpointTexts) {
    endpoints.push_back(MakeRemoteEndpoint(text, endpointName, config_.defaultPort));
  }
  return SetHostEndpoints(name, endpoints);
}

std::shared_ptr<TcpHost> TcpHostManager::GetHost(const Poco::URI& address) {
  const std::string key = Utf8ToLower(address.getAuthority());
  ThreadMutexLock lock(mutex_);
  const auto it = hosts.find(key);
  if (it != hosts.end()) {
    return it->second;
  }
  return SetHostEndpointsLocked(key, {});
}

void TcpHostManager::RemoveHost(const std::string& key) {
  std::shared_ptr<TcpHost> host;
  {
    ThreadMutexLock lock(mutex_);
    const auto it = hosts.find(key);
    if (it == hosts.end()) {
      return;
    }
    host = it->second;
    hosts.erase(it);
  }
  // Outside the lock: a stopping host reports itself disconnected.
  host->Stop();
  host->ClearEndpoints();
  DetachHost(host.get());
  ORVIK_LOG_DEBUG(*this, "Remote host " << key << " deregistered.");
}

void TcpHostManager::DeregisterHost(const std::string& key) { RemoveHost(key); }

void TcpHostManager::DeregisterAllHosts() {
  std::vector<std::string> keys;
  {
    ThreadMutexLock lock(mutex_);
    keys.reserve(hosts.size());
    for (const auto& entry : hosts) {
      keys.push_back(entry.first);
    }
  }
  for (const std::string& key : keys) {
    RemoveHost(key);
  }
}

std::unique_ptr<std::vector<TcpHostInfo>> TcpHostManager::GetHostsInfo() {
  auto infos = std::make_unique<std::vector<TcpHostInfo>>();
  ThreadMutexLock lock(mutex_);
  infos->reserve(hosts.size());
  for (const auto& entry : hosts) {
    infos->push_back(entry.second->GetInfo());
  }
  return infos;
}

tcp::endpoint TcpHostManager::GetListenEndpoint() const {
  if (!listener_) {
    ORVIK_THROW(InvalidStateException("The host manager does not accept incoming connections."));
  }
  if (state_ != TcpHostManagerState::Started) {
    ORVIK_THROW(InvalidStateException("Host manager must be started before getting the listen endpoint."));
  }
  return listener_->GetEndpoint();
}

RemoteTcpEndpoint TcpHostManager::MakeRemoteEndpoint(const std::string& text, const std::string& name,
                                                     uint16_t defaultPort) {
  const tcp::endpoint parsed = ParseIpPort(text, 0);
  RemoteTcpEndpoint remote;
  remote.name = name;
  if (parsed.port() != 0) {
    remote.endpoint = parsed;
  } else {
    remote.endpoint = tcp::endpoint(parsed.address(), defaultPort);
  }
  return remote;
}

// -- Hosts' events -------------------------------------------------------------

void TcpHostManager::AttachHost(TcpHost* host) {
  std::shared_ptr<TcpHostManager> self = shared_from_this();
  host->connectedCallback.Set([self](TcpHost* h) { self->OnHostConnected(h); });
  host->disconnectedCallback.Set([self](TcpHost* h) { self->OnHostDisconnected(h); });
  host->messageCallback.Set([self](const RemoteTcpEndpoint& endpoint, std::unique_ptr<TcpMessage>& message) {
    self->OnMessageReceived(endpoint, message);
  });
}

void TcpHostManager::DetachHost(TcpHost* host) {
  host->connectedCallback.Set(std::make_shared<std::function<void(TcpHost*)>>());
  host->disconnectedCallback.Set(std::make_shared<std::function<void(TcpHost*)>>());
  host->messageCallback.Set(std::make_shared<MessageCallback>());
}

void TcpHostManager::OnNewConnection(const std::shared_ptr<TcpConnectionBase>& connection) {
  const std::string name = connection->GetRemoteEndpoint().name;
  std::shared_ptr<TcpHost> host;
  {
    ThreadMutexLock lock(mutex_);
    const TcpHostManagerState now = state_;
    if (now != TcpHostManagerState::Starting && now != TcpHostManagerState::Started) {
      // Accepted while stopping: never attached, dropped with the caller's
      // reference.
      return;
    }
    host = GetOrCreateHostLocked(name);
  }
  // Outside the lock: a connection without TLS reports itself connected at
  // once, and the host passes that on.
  host->AcceptConnection(connection);
  bool stopping = false;
  {
    ThreadMutexLock lock(mutex_);
    const TcpHostManagerState now = state_;
    stopping = now != TcpHostManagerState::Starting && now != TcpHostManagerState::Started;
  }
  if (stopping) {
    // The stop passed its host by before the connection arrived there.
    connection->Disconnect();
  }
}

void TcpHostManager::OnHostConnected(TcpHost* host) {
  ORVIK_LOG_DEBUG(*this, "On host connected: " << host->GetInfo().name);
  hostConnectedCallback_.Call(host);
}

void TcpHostManager::OnHostDisconnected(TcpHost* host) {
  const std::string name = host->GetInfo().name;
  ORVIK_LOG_DEBUG(*this, "On host disconnected: " << name);
  hostDisconnectedCallback_.Call(host);
  if (host->HasEndpoints()) {
    return;  // keeps reconnecting
  }
  std::shared_ptr<TcpHost> removed;
  {
    ThreadMutexLock lock(mutex_);
    DetachHost(host);
    const auto it = hosts.find(name);
    if (it != hosts.end() && it->second.get() == host) {
      removed = it->second;
      hosts.erase(it);
    }
  }
  // Detached: its stop reports nothing back.
  host->Stop();
}

void TcpHostManager::OnMessageReceived(const RemoteTcpEndpoint& endpoint, std::unique_ptr<TcpMessage>& message) {
  messageReceivedCallback_.Call(endpoint, message);
}
