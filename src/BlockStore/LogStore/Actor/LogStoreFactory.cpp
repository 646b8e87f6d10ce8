/*
 * Gathers the bucket, object prefix and migration origin from the configuration manager, adds the
 * caller's node, version and snapshot, and has the actor system create a log store actor wired to
 * the given links.
 */
#include "BlockStore/LogStore/Actor/LogStoreFactory.h"

#include <optional>
#include <string>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "BlockStore/LogStore/Writer/LayoutHealHelper.h"
#include "Common/Logging/LoggingSystem.h"
#include "ConfigManager/ConfigManagerBase.h"

namespace BlockStore {

namespace {

/// The setting in force, or none when the manager has no value for it.
std::optional<Config::Setting> ReadSetting(const ActorRef& configManager, const std::string& target,
                                           const std::string& name) {
  Config::Setting setting;
  const bool found = SyncCall(0, configManager, &ConfigManagerBase::GetSetting, target, name,
                              ConfigManagerBase::GetSettingScope::Effective, &setting);
  // No value is not an error here: the caller keeps the default of the field it would have set.
  if (!found) {
    return std::nullopt;
  }
  return setting;
}

}  // namespace

ActorRef CreateLogStore(ActorSystem& system, const LogStoreLinks& links, NodeId nodeId, KelsumVersion kelsumVersion,
                        uint32_t snapshotId) {
  LogStoreParameters parameters;
  // Without this setting the bucket name stays empty and the actor is still created.
  if (const std::optional<Config::Setting> bucket = ReadSetting(links.configManager, "KelsumConfig", "bucketName")) {
    parameters.bucketName = bucket->GetStringValue();
  }
  if (const std::optional<Config::Setting> prefix =
          ReadSetting(links.configManager, "KelsumConfig", "objectPrefix")) {
    parameters.objectPrefix = prefix->GetStringValue();
  }
  // The healing strategy stays unset when this setting is absent or holds another version than 7.
  const std::optional<Config::Setting> initial = ReadSetting(links.configManager, "FsMigration", "InitialFSVersion");
  // Objects written before a migration from format 7 are of the older layout
  // and are rewritten as they are met.
  if (initial && initial->GetUInt32() == KelsumVersion::V7.Value()) {
    parameters.healingStrategy = CreateObjectLayoutV2ToV3Upgrader();
  }
  parameters.nodeId = nodeId;
  parameters.kelsumVersion = kelsumVersion;
  // Overwrites the kNoSnapshot default, so that value must be passed in when there is no snapshot.
  parameters.snapshotId = snapshotId;
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Using bucket with name: " << parameters.bucketName);

  // A scheduler, when linked, takes the object store's place, so it has to answer the same
  // interfaces.
  ActorRef downstream = links.scheduler != nullptr ? links.scheduler : links.objectStore;
  // The lambda holds its own references and parameters, so it needs neither `links` nor this frame
  // when it runs. `parameters` is moved from here on.
  return system.CreateActorOf(system.GetDispatcher(), "LogStore",
                              [downstream, metaStore = links.metaStore, configManager = links.configManager,
                               parameters = std::move(parameters)] {
                                return new LogStore(downstream, metaStore, configManager, parameters);
                              });
}

}  // namespace BlockStore
