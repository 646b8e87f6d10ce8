// What a client node of a kelsum is: its identity as the node file keeps it
// and as other components (the consistent key store, the rendezvous
// registration) read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/BasicTypes/Version.h"

/// A plain value.
struct NodeInfo {
  boost::uuids::uuid nodeUuid{};
  /// Assigned from the counter "NodeIndex"; GetMaxNodeId() while unassigned.
  NodeId nodeIndex = 0;
  std::string hostName;
  std::string hashedMachineId;
  std::vector<std::string> dataEndpoints;
  std::vector<std::string> restEndpoints;
  /// The software version that last wrote the node's identity.
  ExecutableVersion::SemVer version;
};
