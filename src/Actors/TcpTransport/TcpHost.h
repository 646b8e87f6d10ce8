// One remote peer of the TCP actor transport: its endpoints and connections,
// the active path, reconnecting, and the send and receive path of its frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Actors/Prioritizer.h"
#include "Actors/TcpTransport/CallbackSlot.h"
#include "Actors/TcpTransport/TcpConnectionBase.h"
#include "Actors/TcpTransport/TcpHostConfig.h"
#include "Actors/TcpTransport/TcpResolver.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"

class ProxyObserverBase;

/// How the connection of an endpoint was made.
enum class EndpointType : int32_t {
  Unspecified = 0,
  /// Through a proxy, to the endpoint's name.
  HostName = 1,
  /// To the endpoint's address, directly or through a proxy.
  Address = 2,
};

/// A host's statistics record.
struct TcpHostInfo {
  std::string name;
  /// The active path's record, or the default record when there is none.
  TcpConnectionInfo activePath;
  /// One record per endpoint that has a connection, in table order.
  std::vector<TcpConnectionInfo> connections;
};

/// A remote peer known by a name and reachable over one or more TCP
/// endpoints. Keeps at most one connection per endpoint, sends every frame
/// over one connected endpoint (the active path), from a three-band priority
/// queue in batches (what is queued, in priority order, up to 256 frames or
/// 256 KiB; one batch in flight at a time), and when the last path is lost
/// reconnects once a second for thirty seconds before it gives up, drops its
/// queue and reports itself disconnected. When its peer's certificate is
/// refused, or a peer it never reached refuses the connection, and no other
/// path is open or being tried, the queue goes to the config's
/// refused-frames handler at once (the host goes on reconnecting).
///
/// Always owned by a std::shared_ptr. Attached connections hold the host
/// through their callbacks until the host detaches them; a detached one still
/// hands its frames back to the host while the host lives, so no frame is
/// lost to a path that went away.
///
/// Threads: connection callbacks and the reconnect timer arrive on the
/// transport's I/O threads, proxy notifications on the proxy observer's
/// thread; Send, EnsureConnecting and the queries come from actor threads.
/// One plain lock guards all state. Neither the host's callbacks nor any
/// connection operation that may report back (sending, disconnecting,
/// starting an accepted one) run while it is held:
/// they are collected under the lock and carried out after it. The receive
/// path never takes it.
class TcpHost : public Logger, public std::enable_shared_from_this<TcpHost> {
 public:
  struct ConnectionData {
    std::shared_ptr<TcpConnectionBase> connection;
    EndpointType type = EndpointType::Unspecified;
  };

  /// Builds the host; the proxy resolver comes from the config's factory
  /// (std::bad_function_call when it is empty).
  TcpHost(const TcpHostConfig& config, const std::string& name);
  TcpHost(const TcpHost&) = delete;
  TcpHost& operator=(const TcpHost&) = delete;
  /// Stops the host (firing its disconnected callback when it had a path or
  /// a reconnect cycle) and destroys its queued frames.
  virtual ~TcpHost();

  /// Called when the host gets its first active path.
  CallbackSlot<void(TcpHost*)> connectedCallback;
  /// Called when a started host stops after having had a path or a reconnect
  /// cycle, when it gives up reconnecting, and when it loses its last
  /// accepted connection.
  CallbackSlot<void(TcpHost*)> disconnectedCallback;
  /// Receives every incoming frame with the endpoint it came from.
  CallbackSlot<void(const RemoteTcpEndpoint&, std::unique_ptr<TcpMessage>&)> messageCallback;

  // -- Life cycle and endpoints (the host manager) ----------------------------

  /// Starts the proxy observer (unless the resolver has an override) and
  /// begins connecting.
  void Start();
  /// Stops reconnecting and closes every connection.
  void Stop();
  /// Replaces the endpoints by `endpoints` and connects the new ones.
  void UpdateEndpoints(const std::vector<RemoteTcpEndpoint>& endpoints);
  /// Closes every connection and forgets every endpoint.
  void ClearEndpoints();
  /// Takes over a connection the listener accepted from this host's peer;
  /// false when it was no longer connected.
  bool AcceptConnection(const std::shared_ptr<TcpConnectionBase>& connection);
  /// Set by the host manager before UpdateEndpoints: an empty endpoint list
  /// means the host resolves its own name.
  void SetHostNameMode(bool enabled);

  // -- Sending ----------------------------------------------------------------

  /// Takes the frame (the caller's pointer is emptied), compresses its body
  /// when the compressor is on, writes its header and queues it by priority;
  /// sends at once when connected, else starts reconnecting.
  void Send(std::unique_ptr<TcpMessage>& message);
  /// Starts a reconnect cycle when started and without active path.
  void EnsureConnecting();

  // -- Queries ----------------------------------------------------------------

  bool HasEndpoints() const;
  std::string GetName() const;
  TcpConnectionInfo GetActivePathInfo() const;
  TcpHostInfo GetInfo() const;

  // -- Connection callbacks (I/O threads) -------------------------------------

  void OnConnected(TcpConnectionBase* connection);
  void OnDisconnected(TcpConnectionBase* connection);
  void OnMessageSent(TcpConnectionBase* connection, std::unique_ptr<TcpMessage>& message);
  void OnMessageReceived(TcpConnectionBase* connection, std::unique_ptr<TcpMessage>& message);
  /// The proxy observer's news that the proxies of `endpoint` are resolved.
  void OnProxiesResolved(const boost::asio::ip::tcp::endpoint& endpoint);

  /// The connection to `endpoint` (through `proxy` when it has a host).
  /// Throws AssertionFailedException "Unsupported tcp proxy scheme" for a
  /// proxy that is not HTTP.
  ConnectionData MakeConnection(const RemoteTcpEndpoint& endpoint, std::optional<TcpProxyConfig> proxy,
                                EndpointType type);

  /// The text by which an endpoint is named to the proxy resolver.
  std::string EndpointText(const RemoteTcpEndpoint& endpoint) const;

  /// The interval of the reconnect cycle's ticks (1 s): shorter in tests
  /// that run a whole cycle.
  void SetReconnectIntervalForTest(std::chrono::milliseconds interval);

 private:
  struct PathEntry {
    std::shared_ptr<TcpConnectionBase> connection;
    EndpointType type = EndpointType::Unspecified;
  };
  using EndpointTable = std::unordered_map<RemoteTcpEndpoint, PathEntry, RemoteTcpEndpointHash>;
  // What an operation decided under the lock and carries out after it.
  struct Deferred;
  // The reconnect cycle's timer; defined with Boost.Asio's timers.
  struct ReconnectTimer;

  void RunDeferred(Deferred& deferred) EXCLUDES(mutex_);
  void ConnectEndpointLocked(const RemoteTcpEndpoint& endpoint, std::optional<TcpProxyConfig> proxy,
                             EndpointType type) REQUIRES(mutex_);
  void ConnectAllLocked() REQUIRES(mutex_);
  void ReconnectThroughNextProxyLocked(const RemoteTcpEndpoint& endpoint) REQUIRES(mutex_);
  void AttachConnection(const std::shared_ptr<TcpConnectionBase>& connection);
  void DetachConnectionLocked(TcpConnectionBase* connection) REQUIRES(mutex_);
  void DetachAndDisconnectLocked(const std::shared_ptr<TcpConnectionBase>& connection, Deferred& deferred)
      REQUIRES(mutex_);
  // A frame that a detached connection hands back.
  void TakeBack(std::unique_ptr<TcpMessage>& message) EXCLUDES(mutex_);
  void ResumeSending() EXCLUDES(mutex_);
  void RemoveConnectionLocked(TcpConnectionBase* connection, const RemoteTcpEndpoint& endpoint,
                              TcpConnectionDirection direction, Deferred& deferred) REQUIRES(mutex_);
  void CloseConnectionsLocked(Deferred& deferred) REQUIRES(mutex_);
  void SetActivePathLocked(TcpConnectionBase* connection, Deferred& deferred) REQUIRES(mutex_);
  void UpdateActivePathLocked(Deferred& deferred) REQUIRES(mutex_);
  TcpConnectionBase* FindConnectedPathLocked() const REQUIRES(mutex_);
  void ReconnectLocked(Deferred& deferred) REQUIRES(mutex_);
  void StartReconnectTimerLocked() REQUIRES(mutex_);
  bool StopReconnectTimerLocked() REQUIRES(mutex_);
  void OnReconnectTimer(const boost::system::error_code& result, uint64_t generation);
  void DeregisterStaleEndpointsLocked(const std::vector<RemoteTcpEndpoint>& endpoints, Deferred& deferred)
      REQUIRES(mutex_);
  void RegisterNewEndpointsLocked(const std::vector<RemoteTcpEndpoint>& endpoints) REQUIRES(mutex_);
  void RefreshProxiesLocked(Deferred& deferred) REQUIRES(mutex_);
  void LogEndpointsLocked() const REQUIRES(mutex_);
  void SendNextLocked(Deferred& deferred) REQUIRES(mutex_);
  void DropQueuedMessagesLocked() REQUIRES(mutex_);
  void RefuseQueuedLocked(const std::string& refusal, Deferred& deferred) REQUIRES(mutex_);

  // Set in the constructor, then read-only.
  const TcpHostConfig config_;
  const std::string name_;

  mutable ThreadMutex mutex_;

  EndpointTable endpoints_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  TcpConnectionBase* activePath_ GUARDED_BY(mutex_) = nullptr;  // borrowed from `endpoints_`
  // Whether the host ever had an active path.
  bool reachedPeer_ GUARDED_BY(mutex_) = false;
  // Frames of the batch with the active path not yet reported back.
  std::size_t withConnection_ GUARDED_BY(mutex_) = 0;
  std::unique_ptr<ReconnectTimer> reconnectTimer_ GUARDED_BY(mutex_);
  uint32_t reconnectCountdown_ GUARDED_BY(mutex_) = 0;
  uint64_t reconnectGeneration_ GUARDED_BY(mutex_) = 0;
  std::chrono::milliseconds reconnectInterval_ GUARDED_BY(mutex_){1000};
  MessagePriorityQueue<TcpMessage*> sendQueue_ GUARDED_BY(mutex_);  // owning pointers
  // Frames that detached connections handed back, ever: a hand-over that
  // saw it move met a path that had gone.
  std::atomic<uint64_t> takenBack_{0};
  std::unique_ptr<ProxyResolverBase> proxyResolver_ GUARDED_BY(mutex_);
  // Created in the constructor, then read-only; has a lock of its own.
  std::shared_ptr<ProxyObserverBase> proxyObserver_;
  TcpResolver nameResolver_ GUARDED_BY(mutex_);
  bool hostNameMode_ GUARDED_BY(mutex_) = false;
};
