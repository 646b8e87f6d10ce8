// Finds the hub's identity (the node UUID its actor addresses use as host
// name) and its data endpoints, by DNS and through the rendezvous service,
// tells the TCP transport where that host is reached, keeps the result and
// the hub's version current.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorEvent.h"
#include "Actors/CallableActor.h"
#include "Common/Kelsum/HubVersionRecord.h"
#include "Common/Tuple/Tuple.h"
#include "Rendezvous/RendezvousService/RegistrationInfo.h"
#include "Session/Interfaces/SessionInterfaces.h"

class TcpTransport;

/// A registration of the hub followed by the version pair the hub reports
/// through "GetVersion". The default is the empty registration with the
/// unknown pair.
struct ServerInfo : RegistrationInfo, ServerVersionInfo {};

class ServerInfoDiscovererBase {
 public:
  virtual ~ServerInfoDiscovererBase() = default;
  virtual ServerInfo DiscoverServerInfo() = 0;
  virtual ServerInfo GetCachedServerInfo() = 0;
  virtual void SetRemoteVersionAccessor(const std::function<Tuple()>& accessor) = 0;
};

/// The discoverer's calls to itself.
class ServerInfoDiscovererInternal {
 public:
  virtual ~ServerInfoDiscovererInternal() = default;
  virtual void DiscoverAndSchedule() = 0;
  virtual void DiscoverFallbackInfoByDomainName() = 0;
};

/// The schedule of discoveries, milliseconds.
struct ServerInfoDiscoveryDelays {
  /// From the actor's start to the first scheduled discovery.
  int64_t first = 300000;
  /// Between scheduled discoveries.
  int64_t period = 300000;
  /// After a discovery whose resolution failed.
  int64_t afterFailure = 120000;
};

/// Threading: one resumable actor, no locks. Where it awaits (another
/// discovery, the DNS lookup, the rendezvous calls, its own fallback lookup,
/// the version accessor) other messages run: a second DiscoverServerInfo
/// waits for the running one and returns the cache, GetCachedServerInfo
/// answers at once, a heartbeat may change the version pair. The cache is
/// written only between awaits. The resolver's callback runs on a transport
/// thread and only completes a task that reaches the actor as a message.
///
/// Nothing is stored on disk.
class ServerInfoDiscoverer
    : public CallableActor<ServerInfoDiscovererBase, ServerInfoDiscovererInternal, HeartbeatObserver> {
 public:
  static constexpr uint16_t kDefaultHubPort = 443;
  static constexpr char kForceRediscoveryPoint[] = "ForceServerRediscovery";

  struct HubSettings {
    /// Host or address, optionally ":port"; only the first entry is used.
    std::vector<std::string> hubHosts;
    /// The kelsum's id as UUID text; empty: no DNS discovery.
    std::string kelsumId;
  };
  struct RendezvousSettings {
    /// The local "RendezvousProxy" (RendezvousBase, RendezvousProxyControl).
    ActorRef rendezvous;
    /// The name the hub's registration is looked up under.
    std::string kelsumName;
    /// Put first into the data endpoints of every rendezvous answer when set.
    std::string preferredEndpoint;
  };
  using Delays = ServerInfoDiscoveryDelays;

  /// `transport` resolves names and records the hub's endpoints; it must
  /// outlive the actor. No discovery runs at construction.
  ServerInfoDiscoverer(TcpTransport* transport, HubSettings hub, RendezvousSettings rendezvous,
                       Delays delays = Delays());

  /// Discovers the hub, updates the cache and returns what it found (with
  /// the version pair the attempt read). While another discovery runs, waits
  /// for it and returns the cache. Throws std::runtime_error "There is
  /// currently no active Kelsum registered by this name." for an all-zero
  /// UUID; the resolution's failure (after which the next attempt first
  /// recycles the rendezvous service's address); the version tuple's
  /// std::out_of_range. The cache is unchanged by every failure.
  ServerInfo DiscoverServerInfo() override;
  /// The cache; after a forced discovery when "ForceServerRediscovery" is set.
  ServerInfo GetCachedServerInfo() override;
  /// Keeps the accessor that runs "GetVersion", then runs a guarded discovery.
  void SetRemoteVersionAccessor(const std::function<Tuple()>& accessor) override;

  void DiscoverAndSchedule() override;
  void DiscoverFallbackInfoByDomainName() override;

  /// The hub connection is up (true) or lost (false); refreshes the cached
  /// version pair (a lost connection never clears it).
  void OnHeartbeat(bool connected) override;

  void OnStart() override;

  /// "<16 bytes as 8-4-4-4-12 lower-case hexadecimal>".
  static std::string UuidText(const boost::uuids::uuid& uuid);

 private:
  ServerInfo QueryServerInfo();
  ServerInfo ResolveServerInfo();
  ServerInfo GetServerInfoFromDns();
  std::vector<std::string> AwaitResolveDns(const std::string& host);
  ServerInfo GetServerInfoByName();
  ServerInfo GetServerInfoByDomainName();
  void RegisterHost(const ServerInfo& info);
  std::string GetHubFqdn() const;
  ServerVersionInfo GetServerVersion();
  void UpdateServerVersion(ServerVersionInfo version);
  void LogServerVersion();
  void ApplyPreferredEndpoint(ServerInfo& info) const;
  void ScheduleDiscovery(int64_t delayMs);
  Logger& Log() const;

  TcpTransport* const transport_;
  const std::vector<std::string> hubHosts_;
  const std::string kelsumId_;
  const ActorRef rendezvous_;
  const std::string kelsumName_;
  const std::string preferredEndpoint_;
  const Delays delays_;
  std::function<Tuple()> remoteVersionAccessor_;
  ActorEvent discoveryIdle_;
  ServerInfo serverInfo_;
  std::vector<std::string> fallbackEndpoints_;
  bool lastDiscoveryFailed_ = false;
  bool connected_ = false;
  bool fallbackPending_ = false;
};
