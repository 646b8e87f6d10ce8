#include "HubFileSystemProcedures.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace TestHub {

void RegisterFileSystemProcedures(const ActorRef& metaStore) {
  // The node keys the procedures read are the same in every format the hub
  // serves, and the hub knows no kelsum version of its own: the newest
  // helper reads them all.
  std::shared_ptr<const NodeKvHelper> helper = NodeKvHelper::Create(KelsumVersion::Latest);
  for (auto& [name, procedure] : FileSystemStoredProcs::ServingProcedures(helper)) {
    CallExternal(0, metaStore, &MetaStoreProcControl::RegisterProcedure, name, std::move(procedure));
  }
}

}  // namespace TestHub
