// One record of a kelsum's application keys as the hub's metadata store
// holds it, for tests that look past the clients at the hub's records.
#pragma once

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/Tuple.h"

namespace TestHub {

/// Plain key, plain value (empty for a deletion record) and the version the
/// record was written with; `live` false for a deletion record, which an
/// empty value alone does not tell (a link record's value is empty too).
struct HubRecord {
  Tuple key;
  Tuple value;
  Version version;
  bool live = true;
};

}  // namespace TestHub
