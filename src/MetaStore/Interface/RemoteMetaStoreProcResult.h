// The answer of a stored procedure run on the hub's store, in plain form.
#pragma once

#include <cstdint>

#include "KeyStore/Common/MetaStoreBase.h"

/// The plain answer and the flag byte of the stage answer that carried it.
/// Moved, never copied, like the plain answer.
class RemoteMetaStoreProcResult : public MetaStoreProcResult {
 public:
  using MetaStoreProcResult::MetaStoreProcResult;

  uint8_t flag = 0;
};
