// The client's routes on the local REST service: which handler each route
// segment gets, from which of the kelsum client's components, and when.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "Common/Kelsum/KelsumVersion.h"

class FileSystemClientBase;
class HttpHandlerBase;
class RestfulServiceBase;
struct ClientComponents;

namespace ClientRoutes {

/// What the handlers are built from: the kelsum client (whose facade must
/// outlive the handlers), its components and the kelsum's name.
struct Inputs {
  FileSystemClientBase& client;
  const ClientComponents& components;
  /// The key-stack version of the linked kelsum.
  KeyStackVersion keyStackVersion = KeyStackUnknown;
  std::string fileSystemName;
};

/// One row of the table. `segment` is the route; the kelsum's own route is
/// "v1/" followed by the kelsum name. `required` says when the route is
/// added (null: always); `make` builds its handler, null for a route whose
/// handler another area brings and that is not built here yet.
struct Route {
  const char* segment;
  bool (*required)(const ClientComponents&);
  std::shared_ptr<HttpHandlerBase> (*make)(const Inputs&);
};

/// The rows in the order of registration.
std::span<const Route> Table();

/// The segments in the order of removal ("v1/" stands for the kelsum's own
/// route).
std::span<const char* const> RemovalOrder();

/// The route a row's segment names for the kelsum `fileSystemName`.
std::string RouteOf(const char* segment, const std::string& fileSystemName);

/// Registers every row whose components are there, in the table's order.
/// A registration that throws stops it; the routes before stay.
void Register(RestfulServiceBase& service, const Inputs& inputs);

/// Unregisters every route of the table, in the order of removal; a route
/// that is not there is passed over.
void Unregister(RestfulServiceBase& service, const std::string& fileSystemName);

}  // namespace ClientRoutes
