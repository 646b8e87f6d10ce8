#include "HubKelsumSettings.h"

#include <memory>

#include "Actors/ActorCall.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"

namespace TestHub {

namespace {

// Runs in the store actor's turn; registered once per store, and reachable
// by clients too, where it writes the one key the hub itself gives.
constexpr char kSeedProc[] = "HubSeedServerKey";

}  // namespace

void SeedServerPublicKey(const ActorRef& metaStore, const std::string& publicKeyPem) {
  MetaStoreProcControl::Procedure seed = [publicKeyPem](MetaStoreProcContext* context, const ProcParams&) {
    const Tuple key = Config::ConfigKeyValueHelper::MakeSettingKey(Config::ConfigKeyValueHelper::Encryption::None, 0,
                                                                   "KelsumInit", "serverRSAPublic");
    auto found = context->GetIterator(Config::ConfigKeyValueHelper::KeyQuery(key));
    found->MoveFirst();
    if (found->IsValid()) {
      return;
    }
    Tuple value;
    value.Append(TupleElement(publicKeyPem));
    auto batch = context->CreateWriteBatch();
    batch->Put(key, value);
    context->Commit(batch);
  };
  CallExternal(0, metaStore, &MetaStoreProcControl::RegisterProcedure, std::string(kSeedProc), std::move(seed));
  static_cast<void>(CallExternal(0, metaStore, &MetaStoreStoredProc::InvokeProc, ProcParams(kSeedProc)));
}

}  // namespace TestHub
