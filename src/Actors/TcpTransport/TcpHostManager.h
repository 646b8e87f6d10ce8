// The registry of remote hosts of one TCP transport.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Actors/TcpTransport/CallbackSlot.h"
#include "Actors/TcpTransport/TcpHost.h"
#include "Actors/TcpTransport/TcpHostConfig.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"

namespace Poco {
class URI;
}

class TcpListenConnection;

enum class TcpHostManagerState : int32_t {
  Stopped = 0,
  Starting = 1,
  Started = 2,
  Stopping = 3,
};

/// Keeps one TcpHost per remote peer, keyed by the lower-cased peer name;
/// creates hosts on first need, feeds them endpoint lists, hands them the
/// connections its listener accepts, starts and stops them with itself, and
/// removes hosts that are deregistered or lost every way of being reached.
/// Every host's events reach the transport through the manager's three
/// callbacks.
///
/// Always owned by a std::shared_ptr; while attached, hosts and the manager
/// hold each other (DetachHost and the empty listener callback of Stop break
/// the cycles).
///
/// Locking: `mutex` guards `state` changes and `hosts`; it is taken before a
/// host's own lock. No callback runs with it held: hosts are stopped and
/// handed accepted connections outside it. The event entries take no lock of
/// the manager, except the removal of a host without endpoints.
class TcpHostManager : public Logger, public std::enable_shared_from_this<TcpHostManager> {
 public:
  using HostCallback = std::function<void(TcpHost*)>;
  using MessageCallback = std::function<void(const RemoteTcpEndpoint&, std::unique_ptr<TcpMessage>&)>;

  /// A manager without listener.
  explicit TcpHostManager(const TcpHostConfig& config);
  /// A manager that accepts connections on `listenEndpoint`.
  TcpHostManager(const TcpHostConfig& config, const boost::asio::ip::tcp::endpoint& listenEndpoint);
  ~TcpHostManager();
  TcpHostManager(const TcpHostManager&) = delete;
  TcpHostManager& operator=(const TcpHostManager&) = delete;

  void SetHostConnectedCallback(std::shared_ptr<HostCallback> callback);
  void SetHostDisconnectedCallback(std::shared_ptr<HostCallback> callback);
  void SetMessageReceivedCallback(std::shared_ptr<MessageCallback> callback);

  /// Starts listening (when there is a listener), then every host. Nothing
  /// when started; InvalidStateException "Cannot start while in N state"
  /// while starting or stopping. A listener that cannot bind leaves the
  /// state Starting and the error passes on.
  void Start();
  /// Stops every host (they stay registered, detached), then the listener,
  /// waiting at most 30 seconds for it. Nothing when stopped;
  /// InvalidStateException "Stop already in progress" while stopping. Must
  /// not be called on an I/O thread.
  void Stop();

  /// The host `name`, created when missing, its endpoints replaced by the
  /// listed texts (IP literals with optional port; the default port stands in
  /// for a missing one). An unparsable text throws before anything changes.
  std::shared_ptr<TcpHost> RegisterHost(const std::string& name, const std::vector<std::string>& endpointTexts,
                                        const std::string& endpointName);
  /// The same with endpoints already built; an empty list puts the host in
  /// host-name mode (it resolves its own name).
  std::shared_ptr<TcpHost> SetHostEndpoints(const std::string& name,
                                            const std::vector<RemoteTcpEndpoint>& endpoints);
  /// The host of an actor address (its lower-cased authority), created in
  /// host-name mode when missing.
  std::shared_ptr<TcpHost> GetHost(const Poco::URI& address);
  /// Stops, clears and forgets the host of `key` (compared unchanged).
  void DeregisterHost(const std::string& key);
  void DeregisterAllHosts();
  /// One record per host, in registry order.
  std::unique_ptr<std::vector<TcpHostInfo>> GetHostsInfo();
  /// The listener's bound endpoint. Throws InvalidStateException without a
  /// listener or before Started.
  boost::asio::ip::tcp::endpoint GetListenEndpoint() const;
  TcpHostManagerState GetState() const { return state_; }

  /// A registration's endpoint: the IP literal of `text` (port optional) with
  /// `defaultPort` standing in for a missing or zero port, named `name`.
  /// Throws std::invalid_argument (wrapped) for a text that is not one.
  static RemoteTcpEndpoint MakeRemoteEndpoint(const std::string& text, const std::string& name,
                                              uint16_t defaultPort);

  // -- Event entries (I/O threads) --------------------------------------------

  void OnNewConnection(const std::shared_ptr<TcpConnectionBase>& connection);
  void OnHostConnected(TcpHost* host);
  void OnHostDisconnected(TcpHost* host);
  void OnMessageReceived(const RemoteTcpEndpoint& endpoint, std::unique_ptr<TcpMessage>& message);

  /// The bound of Stop's wait for the listener (30 s).
  void SetStopTimeoutForTest(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<TcpHost> GetOrCreateHostLocked(const std::string& name) REQUIRES(mutex_);
  std::shared_ptr<TcpHost> CreateHostLocked(const std::string& key) REQUIRES(mutex_);
  std::shared_ptr<TcpHost> SetHostEndpointsLocked(const std::string& name,
                                                  const std::vector<RemoteTcpEndpoint>& endpoints) REQUIRES(mutex_);
  void RemoveHost(const std::string& key) EXCLUDES(mutex_);
  void OnStoppedLocked() REQUIRES(mutex_);
  void AttachHost(TcpHost* host);
  void DetachHost(TcpHost* host);

  CallbackSlot<void(TcpHost*)> hostConnectedCallback_;
  CallbackSlot<void(TcpHost*)> hostDisconnectedCallback_;
  CallbackSlot<void(const RemoteTcpEndpoint&, std::unique_ptr<TcpMessage>&)> messageReceivedCallback_;

  // Set in the constructor, then read-only.
  const TcpHostConfig config_;
  const std::shared_ptr<TcpListenConnection> listener_;

  std::condition_variable stopCondition_;
  mutable ThreadMutex mutex_;
  // Changed under `mutex`; read without it by GetListenEndpoint.
  std::atomic<TcpHostManagerState> state_{TcpHostManagerState::Stopped};
  std::unordered_map<std::string, std::shared_ptr<TcpHost>> hosts GUARDED_BY(mutex_);
  std::chrono::milliseconds stopTimeout_ GUARDED_BY(mutex_){30000};
};
