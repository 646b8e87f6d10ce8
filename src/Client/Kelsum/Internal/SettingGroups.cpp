/*
 * Connects each client setting group to the function that returns its setting definitions, so that
 * the settings builder can find them by group. A once-flag guards the whole table, and a group
 * without definitions gets an empty list instead of being left out.
 */
#include "Client/Kelsum/Internal/SettingGroups.h"

#include <mutex>

#include "Audit/Actors/AuditSettings.h"
#include "BlockStore/DataCache/DataCacheSettings.h"
#include "BlockStore/Pipeline/Compressor/CompressorSettings.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStoreSettings.h"
#include "ConfigManager/Client/ClientSettingGroups.h"
#include "ConfigManager/Client/WebServiceSettings.h"
#include "FileStore/FileStoreSettings.h"
#include "FileSystem/Locking/FileLockingGCSettings.h"
#include "FileSystem/Auth/V6/PasswordComplexity.h"
#include "FileSystem/Auth/V6/SsoSettings.h"
#include "KelsumInit/KelsumSettings.h"
#include "KeyStore/SnapshotManager/SnapshotSchedulerSettings.h"
#include "MetaStore/MetaStoreCache/MetaStoreCacheSettings.h"
#include "MetaStore/MetaStoreService/RemoteKeystoreSettings.h"
#include "MetaStore/MetaStoreSynchronizer/SynchronizerSettings.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "ObjectStore/RemoteCache/RemoteCacheSettings.h"

namespace Internal {

namespace {

// The groups whose settings no component of this build defines.
const Config::SettingDefinitionList& NoSettings() {
  // Built on first use and kept until the process ends, so the returned reference stays valid.
  static const Config::SettingDefinitionList none;
  return none;
}

}  // namespace

void RegisterClientSettingGroups() {
  static std::once_flag once;
  // Threads that arrive during the first run wait for it, so the groups are registered whenever
  // this function returns. If a registration throws, the flag stays unset and the next call runs
  // the table again from the top.
  std::call_once(once, [] {
    using Config::ClientSettingGroup;
    using Config::RegisterClientSettingGroup;
    // These two register their groups themselves; the entries below name the group and its getter
    // here.
    Config::RegisterKelsumSettingGroups();
    Config::RegisterAuditSettingGroup();
    // The getter's address is passed, not its result, so registering does not itself build the
    // definitions.
    RegisterClientSettingGroup(ClientSettingGroup::Compression, &Config::GetCompressionSettings);
    RegisterClientSettingGroup(ClientSettingGroup::CryptoStore, &Config::GetCryptoStoreSettings);
    RegisterClientSettingGroup(ClientSettingGroup::DataCache, &Config::GetDataCacheSettings);
    RegisterClientSettingGroup(ClientSettingGroup::FileLockingGC, &Config::GetFileLockingGCSettings);
    RegisterClientSettingGroup(ClientSettingGroup::RemoteKeystore, &DefineRemoteKeystoreSettings);
    RegisterClientSettingGroup(ClientSettingGroup::MetaStoreCache, &Config::GetMetaStoreCacheSettings);
    RegisterClientSettingGroup(ClientSettingGroup::MetaStoreSynchronizer, &DefineMetaStoreSynchronizerSettings);
    RegisterClientSettingGroup(ClientSettingGroup::FileStore, &Config::GetFileStoreSettings);
    // Registered with the empty list so that a lookup of this group still finds an entry.
    RegisterClientSettingGroup(ClientSettingGroup::FileStoreStuckState, &NoSettings);
    RegisterClientSettingGroup(ClientSettingGroup::ClientObjectStore, &Config::GetClientObjectStoreSettings);
    RegisterClientSettingGroup(ClientSettingGroup::SnapshotScheduler, &Config::GetSnapshotSchedulerSettings);
    RegisterClientSettingGroup(ClientSettingGroup::Sso, &Config::GetSsoSettings);
    RegisterClientSettingGroup(ClientSettingGroup::PasswordComplexity, &Config::GetPasswordComplexitySettings);
    RegisterClientSettingGroup(ClientSettingGroup::WebService, &Config::GetWebServiceSettings);
    RegisterClientSettingGroup(ClientSettingGroup::Trevane, &Config::GetRemoteCacheSettings);
  });
}

}  // namespace Internal
