// Stored procedures of a metadata store: running them here, on the hub, and
// registering them by name.
#pragma once

#include <functional>
#include <string>

#include "MetaStore/Interface/MetaStoreFwd.h"

class MetaStoreStoredProc {
 public:
  virtual ~MetaStoreStoredProc() = default;
  /// Runs a registered procedure on this store; throws what it throws.
  virtual MetaStoreProcResult InvokeProc(const ProcParams& params) = 0;
};

class RemoteMetaStoreStoredProc {
 public:
  virtual ~RemoteMetaStoreStoredProc() = default;
  /// Runs a procedure on the hub's store, through the cache's accessor.
  virtual RemoteMetaStoreProcResult InvokeRemoteProc(const ProcParams& params) = 0;
};

class MetaStoreProcControl {
 public:
  /// A procedure body: reads and writes through the context, answers into it.
  using Procedure = std::function<void(MetaStoreProcContext*, const ProcParams&)>;

  virtual ~MetaStoreProcControl() = default;
  /// Registers the fetch procedure of a component under `name`.
  virtual void RegisterFetchProcedure(const std::string& name, Procedure procedure) = 0;
  /// Registers a procedure under `name`; a name is registered once.
  virtual void RegisterProcedure(const std::string& name, Procedure procedure) = 0;
};
