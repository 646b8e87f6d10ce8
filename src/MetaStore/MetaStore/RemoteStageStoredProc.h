// Stored procedures run on the hub's store, as the stage that reaches the
// hub (the metadata cache) answers them: the stage answer plus the flag byte
// the hub's reply carries.
#pragma once

#include <cstdint>

#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"

/// Move-only, like the stage answer it extends.
class RemoteStageProcResult : public StageProcResult {
 public:
  uint8_t flag = 0;
};

/// Runs a procedure on the hub's store; throws what the hub's answer
/// carries.
class RemoteStageStoredProc {
 public:
  virtual ~RemoteStageStoredProc() = default;
  virtual RemoteStageProcResult InvokeRemoteProc(const ProcParams& params) = 0;
};
