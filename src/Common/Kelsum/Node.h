// The identity of one client node of a kelsum.
#pragma once

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/ExecutableVersion.h"

/// What a node records about itself when it joins a kelsum. A plain value.
struct Node {
  boost::uuids::uuid uuid{};
  /// Assigned from the counter "NodeIndex".
  uint32_t index = 0;
  /// The software version that last opened the node's local metadata.
  ExecutableVersion::SemVer version;
  std::string hashedMachineId;
};
