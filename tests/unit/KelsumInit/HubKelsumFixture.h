// Clients of one new kelsum through the hub for tests: each side's client
// configuration manager over its own metadata store, the hub's public key
// handed over as the hub hands it to every client, and the root login whose
// crypto configurations open the configuration.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/uuid/string_generator.hpp>

#include "ConfigManager/Client/ClientConfigManager.h"
#include "ConfigManager/Client/ClientConfigManagerBase.h"
#include "ConfigTestCrypto.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/KelsumSettings.h"
#include "KelsumInit/ServerCrypto.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "unit/KelsumInit/LogText.h"
#include "unit/UserSessionV6/UserSessionV6TestSupport.h"

namespace config_test {

class HubKelsumFixture : public SessionV6Test::SessionV6Fixture {
 protected:
  using Side = SessionV6Test::Side;

  /// The client configuration manager of a side, over its metadata store,
  /// waiting for a login to hand it the crypto configurations.
  ActorRef MakeConfig(const Side& side) {
    Config::SettingDefinitionList definitions;
    for (const Config::SettingDefinitionList* group :
         {&Config::GetKelsumInitSettings(), &Config::GetKelsumConfigSettings(), &Config::GetRemoteRekeySettings(),
          &Config::V6::GetObjectStoreCredentialSettingsV6()}) {
      definitions.insert(definitions.end(), group->begin(), group->end());
    }
    Config::ConfigManagerParams params;
    params.nodeId = side.client->node;
    params.kelsumUuid = KelsumId();
    params.kelsumVersion = Version();
    params.metaStore = side.client->actor;
    params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(definitions);
    params.localSettingsPath = (local_.Path() / std::to_string(side.client->node)).string();
    auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
    return Make("ClientConfigManager" + std::to_string(side.client->node),
                [shared] { return new Config::ClientConfigManager(std::move(*shared)); });
  }

  static boost::uuids::uuid KelsumId() { return boost::uuids::string_generator()(CacheClientTest::kKelsum); }

  /// The hub's public key, as the hub hands it to every client.
  void StoreHubKey(const ActorRef& config) {
    FileSystemInitHelper::ApplyInitParams(config, {{"serverRSAPublic", SharedRsaKey()->ExportKeyPair().first}},
                                          Version(), {});
  }

  std::shared_ptr<UserCryptoConfig> LogInRoot(const Side& side, const char* password) {
    LoggingIn("root");
    Auth::UserCredentials credentials;
    credentials.name = "root";
    credentials.password = password;
    return CallExternal(0, side.session, &Auth::UserSession::Login, credentials);
  }

  /// Opens `config` with the crypto of a login and the hub's key it stores.
  void OpenConfig(const ActorRef& config, const std::shared_ptr<UserCryptoConfig>& crypto) {
    CallExternal(0, config, &ClientConfigManagerBase::Initialize, ActorRef(), crypto,
                 MakeServerCryptoConfig(FileSystemInitHelper::GetServerRsaPublicKey(config), Version()));
  }

  /// The configuration manager of a client that knows nothing but the kelsum
  /// and the root password: synchronised with the hub, then opened by root's
  /// login; null when the login hands no crypto configurations.
  ActorRef JoinAsRoot(const Side& side, const char* password) {
    Sync(*side.client);
    const ActorRef config = MakeConfig(side);
    const std::shared_ptr<UserCryptoConfig> crypto = LogInRoot(side, password);
    if (crypto == nullptr) {
      return nullptr;
    }
    OpenConfig(config, crypto);
    return config;
  }

  std::string TakeLog() { return LogText(log_.Take()); }

  TempDir local_;
  CapturedLog& log_ = CapturedLog::Instance();
};

}  // namespace config_test
