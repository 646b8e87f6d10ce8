#include "Client/Root/Internal/Discovery.h"

#include "Actors/ActorCall.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"
#include "Rendezvous/ServerInfoDiscoverer.h"

namespace ClientInternal {

Actor* NewServerInfoDiscoverer(TcpActorTransport* transport, const std::vector<std::string>& endpoints,
                               const std::string& kelsumId, const ActorRef& rendezvous,
                               const std::string& kelsumName) {
  return new ServerInfoDiscoverer(transport, {endpoints, kelsumId}, {rendezvous, kelsumName, ""});
}

boost::uuids::uuid DiscoverKelsumUuid(const ActorRef& discoverer, const Logger& log) {
  try {
    return CallExternal(0, discoverer, &ServerInfoDiscovererBase::DiscoverServerInfo).nodeUuid;
  } catch (...) {
    ORVIK_LOG_WARNING(
        log, "Unable to discover server " << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    throw;
  }
}

ExecutableVersion::SemVer GetHubVersion(const ActorRef& discoverer) {
  return CallExternal(0, discoverer, &ServerInfoDiscovererBase::GetCachedServerInfo).executableVersion;
}

std::string UuidText(const boost::uuids::uuid& uuid) { return ServerInfoDiscoverer::UuidText(uuid); }

}  // namespace ClientInternal
