// The construction record of the kelsum client on the hub's services, as
// the composition root fills it: the process's services it was handed and
// the production factories of the services the kelsum client builds.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/uuid/uuid.hpp>

#include "Client/Kelsum/FileSystemClientSettings.h"

namespace ClientInternal {

/// What the record is filled from; the pointers are not owned.
struct HubClientInputs {
  ActorSystem* actorSystem = nullptr;
  boost::filesystem::path clientDir;
  boost::uuids::uuid kelsumId{};
  std::string fileSystemName;
  Poco::Util::LayeredConfiguration* configuration = nullptr;
  BasicSettings* settings = nullptr;
  FileSystemClientBase::ProgressCallback progress;
  TcpTransport* transport = nullptr;
};

/// The hub is remote (reached over the transport, scheme "actor.tcp"), the
/// node identity persistent; the start-up guard guards the client
/// directory; the time-sync proxy, the client configuration manager, the
/// file-system actor (by snapshot and access mode) and the telemetry actor
/// are the production ones; the auditor hooks change nothing.
FileSystemClientSettings MakeHubClientSettings(const HubClientInputs& inputs);

}  // namespace ClientInternal
