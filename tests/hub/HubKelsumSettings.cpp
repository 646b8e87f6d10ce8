/*
 * Seeds single settings into two stores, the metadata store and the key store, under the same key
 * and with a one-element value. The public functions only pick a procedure name, a setting and a
 * value; one helper registers a procedure that writes the setting if it is absent, invokes it, and
 * then asks the key store's actor to do likewise.
 */
#include "HubKelsumSettings.h"

#include <cstdint>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Common/Tuple/Tuple.h"
#include "HubKeyStoreService.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"

namespace TestHub {

namespace {

// Runs in the store actor's turn; registered once per store and setting
// (under `procedure`), and reachable by clients too, where it writes the one
// key the hub itself gives.
void SeedGlobalSetting(const ActorRef& metaStore, const ActorRef& keyStore, const std::string& procedure,
                       const std::string& target, const std::string& name, const TupleElement& element) {
  // Captures copies, since the procedure stays registered after this function and its reference
  // parameters are gone.
  MetaStoreProcControl::Procedure seed = [target, name, element](MetaStoreProcContext* context, const ProcParams&) {
    const Tuple key = Config::ConfigKeyValueHelper::MakeSettingKey(Config::ConfigKeyValueHelper::Encryption::None, 0,
                                                                   target, name);
    auto found = context->GetIterator(Config::ConfigKeyValueHelper::KeyQuery(key));
    found->MoveFirst();
    // An existing record wins whatever its value, so seeding again with another value changes
    // nothing here.
    if (found->IsValid()) {
      return;
    }
    Tuple value;
    value.Append(element);
    auto batch = context->CreateWriteBatch();
    batch->Put(key, value);
    context->Commit(batch);
  };
  CallExternal(0, metaStore, &MetaStoreProcControl::RegisterProcedure, procedure, std::move(seed));
  // Must follow the registration, as the call finds the procedure by its name.
  static_cast<void>(CallExternal(0, metaStore, &MetaStoreStoredProc::InvokeProc, ProcParams(procedure)));
  Tuple value;
  value.Append(element);
  // Runs even when the procedure above found a value and returned early: each store decides for
  // itself, so the two can end up holding different values.
  CallExternal(
      0, keyStore, &KeyStoreSeed::PutUnlessPresent,
      Config::ConfigKeyValueHelper::MakeSettingKey(Config::ConfigKeyValueHelper::Encryption::None, 0, target, name),
      value);
}

}  // namespace

// Each setting has its own procedure name because the registered closure is bound to one target,
// name and value.
void SeedServerPublicKey(const ActorRef& metaStore, const ActorRef& keyStore, const std::string& publicKeyPem) {
  SeedGlobalSetting(metaStore, keyStore, "HubSeedServerKey", "KelsumInit", "serverRSAPublic",
                    TupleElement(publicKeyPem));
}

void SeedExternalFilesSwitch(const ActorRef& metaStore, const ActorRef& keyStore, uint32_t value) {
  SeedGlobalSetting(metaStore, keyStore, "HubSeedExternalFiles", "FileSystem", "ExternalFilesEnabled",
                    TupleElement(value));
}

void SeedFileLockingGCTimeout(const ActorRef& metaStore, const ActorRef& keyStore, uint32_t seconds) {
  SeedGlobalSetting(metaStore, keyStore, "HubSeedFileLockingGC", "FileLockingGC", "Timeout", TupleElement(seconds));
}

}  // namespace TestHub
