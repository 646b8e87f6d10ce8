#include "HubFileSystemProcedures.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/ParentLinkIndex.h"

namespace TestHub {

void RegisterFileSystemProcedures(const ActorRef& metaStore) {
  // The node keys the procedures read are the same in every format the hub
  // serves, and the hub knows no kelsum version of its own: the newest
  // helper reads them all.
  std::shared_ptr<const NodeKvHelper> helper = NodeKvHelper::Create(KelsumVersion::Latest);
  for (auto& [name, procedure] : FileSystemStoredProcs::ServingProcedures(helper)) {
    CallExternal(0, metaStore, &MetaStoreProcControl::RegisterProcedure, name, std::move(procedure));
  }
  // The parent links of the directory entries clients push, as each client's
  // store derives them from what it writes: a client walking up from an
  // entry another client made fetches them ("GetParentDir") without having
  // listed the parent. The builder holds the helper it reads with. Entries
  // of the older formats carry one identifier where the newest carries the
  // pair; their clients derive their parent links themselves, so the hub
  // leaves those be rather than read them in the newest shape.
  MetaStoreIndexBuilder index = MakeParentLinkIndex(*helper);
  index.builder = [helper,
                   build = std::move(index.builder)](const ConstKeyValue& record) -> std::pair<Tuple, Tuple> {
    const ConstTuple value = record.GetValue();
    if (value.IsValid() && value.Size() > 1 && KvElementAt(value, 1).GetType() == TupleElementType::Version) {
      return {};
    }
    return build(record);
  };
  CallExternal(0, metaStore, &MetaStoreIndexControl::RegisterIndex, index);
}

}  // namespace TestHub
