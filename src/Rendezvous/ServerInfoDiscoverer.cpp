#include "Rendezvous/ServerInfoDiscoverer.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/AsyncTask.h"
#include "Actors/TcpTransport/TcpTransport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "Platform/Termination.h"
#include "Rendezvous/RendezvousService/RendezvousBase.h"

namespace {

constexpr char kNoActiveKelsum[] = "There is currently no active Kelsum registered by this name.";

bool SameNodePart(const NodeInfo& a, const NodeInfo& b) {
  return a.nodeUuid == b.nodeUuid && a.nodeIndex == b.nodeIndex && a.hostName == b.hostName &&
         a.dataEndpoints == b.dataEndpoints && a.restEndpoints == b.restEndpoints &&
         a.hashedMachineId == b.hashedMachineId && a.version == b.version;
}

std::string VersionText(const ExecutableVersion::SemVer& version) {
  return std::to_string(version.Major()) + "." + std::to_string(version.Minor()) + "." +
         std::to_string(version.Build());
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

bool IsUnknown(const ServerVersionInfo& version) { return version == ServerVersionInfo(); }

}  // namespace

ServerInfoDiscoverer::ServerInfoDiscoverer(TcpTransport* transport, HubSettings hub, RendezvousSettings rendezvous,
                                           Delays delays)
    : transport_(transport),
      hubHosts_(std::move(hub.hubHosts)),
      kelsumId_(std::move(hub.kelsumId)),
      rendezvous_(std::move(rendezvous.rendezvous)),
      kelsumName_(std::move(rendezvous.kelsumName)),
      preferredEndpoint_(std::move(rendezvous.preferredEndpoint)),
      delays_(delays),
      discoveryIdle_(this, true) {}

std::string ServerInfoDiscoverer::UuidText(const boost::uuids::uuid& uuid) { return boost::uuids::to_string(uuid); }

Logger& ServerInfoDiscoverer::Log() const {
  if (ActorHost* host = GetHost()) {
    return host->GetLogger();
  }
  return LoggingSystem::Instance();
}

void ServerInfoDiscoverer::OnStart() {
  CallableActor::OnStart();
  ScheduleDiscovery(delays_.first);
}

void ServerInfoDiscoverer::ScheduleDiscovery(int64_t delayMs) {
  if (const ActorRef self = GetSelf().lock()) {
    static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), delayMs, self,
                                       &ServerInfoDiscovererInternal::DiscoverAndSchedule));
  }
}

ServerInfo ServerInfoDiscoverer::DiscoverServerInfo() {
  if (!discoveryIdle_.IsSet()) {
    discoveryIdle_.Await();
    return serverInfo_;
  }
  discoveryIdle_.Reset();
  const ScopedAction setOnExit([this] { discoveryIdle_.Set(); });

  ServerInfo found = QueryServerInfo();
  if (IsEmptyRegistration(found)) {
    ORVIK_THROW(std::runtime_error(kNoActiveKelsum));
  }
  if (!SameNodePart(found, serverInfo_)) {
    if (!IsEmptyRegistration(serverInfo_) && serverInfo_.nodeUuid != found.nodeUuid) {
      ORVIK_LOG_FATAL(Log(), "The Kelsum id has changed, please reconnect! Old id: "
                                 << UuidText(serverInfo_.nodeUuid) << ", new id: " << UuidText(found.nodeUuid)
                                 << ".");
      RequestTermination("");
    }
    RegisterHost(found);
    static_cast<NodeInfo&>(serverInfo_) = static_cast<const NodeInfo&>(found);
  }
  UpdateServerVersion(found);
  return found;
}

ServerInfo ServerInfoDiscoverer::GetCachedServerInfo() {
  if (ORVIK_DEBUG_CONDITION(kForceRediscoveryPoint)) {
    static_cast<void>(DiscoverServerInfo());
  }
  return serverInfo_;
}

void ServerInfoDiscoverer::SetRemoteVersionAccessor(const std::function<Tuple()>& accessor) {
  remoteVersionAccessor_ = accessor;
  ExecuteSafe([this] { static_cast<void>(DiscoverServerInfo()); });
}

void ServerInfoDiscoverer::DiscoverAndSchedule() {
  ExecuteSafe([this] { static_cast<void>(DiscoverServerInfo()); });
  ScheduleDiscovery(lastDiscoveryFailed_ ? delays_.afterFailure : delays_.period);
}

void ServerInfoDiscoverer::DiscoverFallbackInfoByDomainName() {
  ExecuteSafe([this] { fallbackEndpoints_ = GetServerInfoByDomainName().dataEndpoints; });
  fallbackPending_ = false;
}

void ServerInfoDiscoverer::OnHeartbeat(bool connected) {
  connected_ = connected;
  UpdateServerVersion(GetServerVersion());
}

ServerInfo ServerInfoDiscoverer::QueryServerInfo() {
  if (lastDiscoveryFailed_) {
    AwaitCall(*this, GetCurrentPriority(), rendezvous_, &RendezvousProxyControl::RecycleHostAddress);
  }
  ServerInfo info;
  try {
    info = ResolveServerInfo();
  } catch (const std::exception& e) {
    lastDiscoveryFailed_ = true;
    ORVIK_LOG_WARNING(Log(), "Failed to get server info: " << e.what());
    throw;
  }
  lastDiscoveryFailed_ = false;
  static_cast<ServerVersionInfo&>(info) = GetServerVersion();
  return info;
}

ServerInfo ServerInfoDiscoverer::ResolveServerInfo() {
  if (kelsumId_.empty() || hubHosts_.empty()) {
    return GetServerInfoByName();
  }
  ORVIK_LOG_DEBUG(Log(), "Using DNS for server discovery.");
  ServerInfo info = GetServerInfoFromDns();
  const ActorRef self = GetSelf().lock();
  if (info.dataEndpoints.empty()) {
    ORVIK_LOG_DEBUG(Log(), "No endpoints returned by DNS resolution, calling discovery service synchronously.");
    fallbackPending_ = true;
    AwaitCall(*this, GetCurrentPriority(), self, &ServerInfoDiscovererInternal::DiscoverFallbackInfoByDomainName);
  } else if (!fallbackPending_) {
    ORVIK_LOG_DEBUG(Log(), "Triggering discovery service fallback call asynchronously.");
    fallbackPending_ = true;
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), self,
                                    &ServerInfoDiscovererInternal::DiscoverFallbackInfoByDomainName));
  }
  for (const std::string& endpoint : fallbackEndpoints_) {
    if (std::find(info.dataEndpoints.begin(), info.dataEndpoints.end(), endpoint) == info.dataEndpoints.end()) {
      ORVIK_LOG_DEBUG(Log(), "Using fallback endpoint from discovery service " << endpoint);
      info.dataEndpoints.push_back(endpoint);
    }
  }
  return info;
}

ServerInfo ServerInfoDiscoverer::GetServerInfoFromDns() {
  ServerInfo info;
  // Throws boost::bad_lexical_cast for anything but the 36-character form.
  info.nodeUuid = boost::lexical_cast<boost::uuids::uuid>(kelsumId_);
  const std::vector<std::string> endpoints = ExecuteSafe([this] { return AwaitResolveDns(hubHosts_.front()); });
  for (const std::string& endpoint : endpoints) {
    ORVIK_LOG_DEBUG(Log(), "Resolved hub endpoint: " << endpoint);
    info.dataEndpoints.push_back(endpoint);
  }
  return info;
}

std::vector<std::string> ServerInfoDiscoverer::AwaitResolveDns(const std::string& host) {
  ORVIK_LOG_DEBUG(Log(), "Resolving hub endpoint " << host);
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  auto task = std::make_shared<AsyncTask<Endpoints>>();
  const auto future = task->GetFuture();
  transport_->ResolveAsync(host, kDefaultHubPort,
                           [task](const boost::system::error_code& error, const Endpoints& endpoints) {
                             if (error) {
                               task->SetException(std::make_exception_ptr(ExceptionWrapper<SystemException>(
                                   SystemException(error.message()), __PRETTY_FUNCTION__, __FILE__, __LINE__)));
                             } else {
                               task->SetValue(endpoints);
                             }
                           });
  const Endpoints endpoints = future->Get(*this);
  std::vector<std::string> texts;
  texts.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) {
    texts.push_back(EndpointText(endpoint));
  }
  return texts;
}

ServerInfo ServerInfoDiscoverer::GetServerInfoByName() {
  ORVIK_LOG_INFO(Log(), "Getting endpoints by fileSystemName '" << kelsumName_ << "'");
  ServerInfo info;
  static_cast<RegistrationInfo&>(info) =
      AwaitCall(*this, GetCurrentPriority(), rendezvous_, &RendezvousBase::Query, kelsumName_);
  ApplyPreferredEndpoint(info);
  return info;
}

ServerInfo ServerInfoDiscoverer::GetServerInfoByDomainName() {
  const std::string& first = hubHosts_.front();
  const std::string domain = first.substr(0, first.find(':'));
  ORVIK_LOG_INFO(Log(), "Getting endpoints by domain '" << domain << "'");
  ServerInfo info;
  static_cast<RegistrationInfo&>(info) =
      AwaitCall(*this, GetCurrentPriority(), rendezvous_, &RendezvousBase::Query, domain);
  ApplyPreferredEndpoint(info);
  return info;
}

void ServerInfoDiscoverer::ApplyPreferredEndpoint(ServerInfo& info) const {
  if (!preferredEndpoint_.empty()) {
    info.dataEndpoints.insert(info.dataEndpoints.begin(), preferredEndpoint_);
  }
}

void ServerInfoDiscoverer::RegisterHost(const ServerInfo& info) {
  Logger& log = Log();
  const std::string uuid = UuidText(info.nodeUuid);
  ORVIK_LOG_INFO(log, "Server name: " << info.hostName);
  ORVIK_LOG_INFO(log, "Server UUID: " << uuid);
  ORVIK_LOG_INFO(log, "Server index: " << info.nodeIndex);
  ORVIK_LOG_DEBUG(log, "Server version (from discovery): " << VersionText(info.version));
  if (info.dataEndpoints.empty()) {
    ORVIK_LOG_WARNING(log, "Registering host " << info.hostName << " without endpoints");
  }
  ORVIK_LOG_INFO(log, "Server data endpoints:");
  for (const std::string& endpoint : info.dataEndpoints) {
    ORVIK_LOG_INFO(log, "    " << endpoint);
  }
  ORVIK_LOG_INFO(log, "Server REST endpoints:");
  for (const std::string& endpoint : info.restEndpoints) {
    ORVIK_LOG_INFO(log, "    " << endpoint);
  }
  const std::string fqdn = GetHubFqdn();
  ORVIK_LOG_INFO(log, "Server FQDN: " << fqdn);
  transport_->RegisterHost(uuid, info.dataEndpoints, fqdn);
}

std::string ServerInfoDiscoverer::GetHubFqdn() const {
  if (hubHosts_.empty()) {
    return std::string();
  }
  const std::string& first = hubHosts_.front();
  if (first.find(':') != std::string::npos) {
    return first;
  }
  return first + ":" + std::to_string(kDefaultHubPort);
}

ServerVersionInfo ServerInfoDiscoverer::GetServerVersion() {
  if (!connected_ || !remoteVersionAccessor_) {
    return ServerVersionInfo();
  }
  Tuple result;
  try {
    result = remoteVersionAccessor_();
  } catch (const TransportException&) {
    ORVIK_LOG_DEBUG(Log(), "The server is offline, can't get its version.");
    return ServerVersionInfo();
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(Log(), "Unexpected error while trying to retrieve server version: "
                                 << e.what() << ". Assuming the version has not changed.");
    return ServerVersionInfo();
  }
  if (result.DataSize() == 0) {
    ORVIK_LOG_WARNING(Log(), "Received empty result for GetVersion stored proc!");
    return ServerVersionInfo(KeyStackVersion{1}, UnknownSemVer);
  }
  return ServerVersionInfo::FromTuple(result);
}

void ServerInfoDiscoverer::UpdateServerVersion(ServerVersionInfo version) {
  ServerVersionInfo& cached = serverInfo_;
  if (!IsUnknown(version)) {
    if (version.executableVersion == UnknownSemVer) {
      version.executableVersion = serverInfo_.version;
    }
    if (version == cached) {
      return;
    }
    cached = version;
    LogServerVersion();
    return;
  }
  if (cached.executableVersion == UnknownSemVer && !(serverInfo_.version == UnknownSemVer)) {
    cached.executableVersion = serverInfo_.version;
    LogServerVersion();
  }
}

void ServerInfoDiscoverer::LogServerVersion() {
  ORVIK_LOG_INFO(Log(), "Server executable version: " << VersionText(serverInfo_.executableVersion)
                                                      << "; key stack version: " << serverInfo_.keyStackVersion);
}
