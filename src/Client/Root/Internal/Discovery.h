// The client's calls of the discoverer actor, kept in a unit of their own
// that sees the discoverer's records and not the kelsum client's.
#pragma once

#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Actors/Fwd.h"
#include "Common/BasicTypes/ExecutableVersion.h"

class Actor;
class Logger;
class TcpActorTransport;

namespace ClientInternal {

/// A new discoverer over `transport` for the hub `endpoints` and the
/// kelsum id text, looking the kelsum up by `kelsumName` through
/// `rendezvous`; no discovery runs yet.
Actor* NewServerInfoDiscoverer(TcpActorTransport* transport, const std::vector<std::string>& endpoints,
                               const std::string& kelsumId, const ActorRef& rendezvous,
                               const std::string& kelsumName);

/// Asks the discoverer to discover anew, blocking, and returns the kelsum
/// UUID it found. A failure is logged on `log` as a warning ("Unable to
/// discover server " and the detailed text) and passes on unchanged.
boost::uuids::uuid DiscoverKelsumUuid(const ActorRef& discoverer, const Logger& log);

/// The hub's executable version as the discoverer holds it, blocking.
ExecutableVersion::SemVer GetHubVersion(const ActorRef& discoverer);

/// 16 bytes as 8-4-4-4-12 lower-case hexadecimal.
std::string UuidText(const boost::uuids::uuid& uuid);

}  // namespace ClientInternal
