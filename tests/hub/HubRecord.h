// One record of a kelsum's application keys as the hub's metadata store
// holds it, for tests that look past the clients at the hub's records.
#pragma once

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/Tuple.h"

namespace TestHub {

/// Plain key, plain value (empty for a deletion record) and the version the
/// record was written with.
struct HubRecord {
  Tuple key;
  Tuple value;
  Version version;
};

}  // namespace TestHub
