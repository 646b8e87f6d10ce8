// The eleven settings of the object-store scheduler: connection limits,
// transfer rates, the retry time and the latency-alert thresholds.
#pragma once

#include "Actors/Fwd.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace Config {

/// The client's table under the target "ObjectScheduler", built once.
const SettingDefinitionList& GetClientObjectStoreSettings();
/// The hub's table of the same names under "Server.ObjectScheduler".
const SettingDefinitionList& GetServerObjectStoreSettings();

}  // namespace Config

/// The connection limits a new object store starts with: "MaxDownloadConns"
/// and "MaxUploadConns" of the configuration manager's current "ObjectScheduler"
/// settings; a limit the answer leaves out is 0. For threads outside the
/// actors: blocks until the configuration manager answers, and rethrows its
/// failure.
ObjectStoreConcurrency GetObjectStoreConcurrency(const ActorRef& configManager);
