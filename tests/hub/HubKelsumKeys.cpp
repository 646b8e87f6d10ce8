/*
 * Two closures over one key-value helper work inside the metadata store's calls: one decodes its
 * argument and commits a single record under a random id, the other adds an iterator over the
 * helper's entry range to the result. Registration hands both to the store's actor by name, so
 * they run when invoked, not here.
 */
#include "HubKelsumKeys.h"

#include <memory>

#include <boost/uuid/random_generator.hpp>

#include "Actors/ActorCall.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"

namespace TestHub {

namespace {

constexpr char kSetKelsumKeyProc[] = "SetKelsumKey";
constexpr char kListKelsumKeysProc[] = "ListKelsumKeys";

}  // namespace

void RegisterKelsumKeyProcedures(const ActorRef& metaStore) {
  auto helper = std::make_shared<const Auth::V6::PrincipalKeyValueHelper>();
  // The captured shared pointer keeps the helper alive after this function returns, as long as the
  // procedure exists.
  MetaStoreProcControl::Procedure set = [helper](MetaStoreProcContext* context, const ProcParams& params) {
    const Auth::V6::KelsumKeyEntry entry = helper->ReadKelsumKeyArgument(params.argument);
    // Drawn from the system's entropy: ids of entries added by different
    // clients must not meet.
    boost::uuids::random_generator ids;
    auto batch = context->CreateWriteBatch();
    // The fresh id makes each call an insert: the same argument sent twice leaves two entries.
    batch->Put(helper->MakeKelsumKeyEntryKey(ids()), helper->MakeKelsumKeyEntryValue(entry.envelope, entry.number));
    context->Commit(batch);
  };
  MetaStoreProcControl::Procedure list = [helper](MetaStoreProcContext* context, const ProcParams& /*params*/) {
    const TupleRange range = helper->KelsumKeyEntryRange();
    auto entries = context->GetIterator(KeyRangeQuery(range, kNoSnapshotId));
    context->AddFetchResult(range, ConstTuple(range.start.GetRange()), *entries, false, true);
  };
  CallExternal(0, metaStore, &MetaStoreProcControl::RegisterProcedure, std::string(kSetKelsumKeyProc),
               std::move(set));
  CallExternal(0, metaStore, &MetaStoreProcControl::RegisterProcedure, std::string(kListKelsumKeysProc),
               std::move(list));
}

}  // namespace TestHub
