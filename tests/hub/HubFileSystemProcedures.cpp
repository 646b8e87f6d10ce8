#include "HubFileSystemProcedures.h"

#include <memory>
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

namespace {

/// The elements of a directory entry's value in format 4.
constexpr uint64_t kFormatFourEntrySize = 6;

}  // namespace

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
  // listed the parent, as a user does from the root of a directory shared
  // with it. Each entry's link is made in the shape of the entry's own
  // format, which its value tells: the newest keeps the identifier pair in
  // element 1, formats 5 to 10 one identifier in a value of eight elements,
  // format 4 one identifier in a value of six. The builder holds the helpers
  // it reads with.
  std::shared_ptr<const NodeKvHelper> fiveToTen = NodeKvHelper::Create(KelsumVersion::V10);
  std::shared_ptr<const NodeKvHelper> four = NodeKvHelper::Create(KelsumVersion::V4);
  MetaStoreIndexBuilder index = MakeParentLinkIndex(*helper);
  index.builder = [helper, fiveToTen, four,
                   newest = std::move(index.builder)](const ConstKeyValue& record) -> std::pair<Tuple, Tuple> {
    const ConstTuple value = record.GetValue();
    if (!value.IsValid() || value.Size() < 2 || KvElementAt(value, 1).GetType() != TupleElementType::Version) {
      return newest(record);
    }
    const NodeKvHelper& older = value.Size() == kFormatFourEntrySize ? *four : *fiveToTen;
    KeyValue link = older.MakeParentLink(record);
    return {std::move(link.key), std::move(link.value)};
  };
  CallExternal(0, metaStore, &MetaStoreIndexControl::RegisterIndex, index);
}

}  // namespace TestHub
