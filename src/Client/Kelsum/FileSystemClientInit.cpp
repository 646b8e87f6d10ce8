// A kelsum's initialisation through the client, the change of its object
// store's parameters and the password change. The initialisation brings up
// the temporary services it needs and arms a clean-up after each, which run
// in reverse order whether it succeeds or fails.
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Settings.h"
#include "ConfigManager/Client/ClientConfigManagerBase.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/UserSession/CurrentUserManager.h"
#include "FileSystem/MetadataHost/MetadataServicesHost.h"
#include "KelsumInit/FileSystemInitManager.h"
#include "MetaStore/Interface/SynchronizerControl.h"

namespace {

/// The clean-ups armed so far, run newest first when the owner ends. A
/// clean-up's own failure is logged and goes no further: the failure already
/// on its way to the caller is the one that counts.
class CleanUps {
 public:
  explicit CleanUps(const Logger& logger) : logger_(logger) {}
  ~CleanUps() {
    while (!steps_.empty()) {
      RunLast();
    }
  }
  CleanUps(const CleanUps&) = delete;
  CleanUps& operator=(const CleanUps&) = delete;

  void Arm(std::function<void()> step) { steps_.push_back(std::move(step)); }
  /// Runs the newest clean-up now.
  void RunLast() {
    std::function<void()> step = std::move(steps_.back());
    steps_.pop_back();
    try {
      step();
    } catch (const std::exception& error) {
      ORVIK_LOG_ERROR(logger_, "Clean-up after the kelsum initialization failed: " << error.what());
    }
  }

 private:
  const Logger& logger_;
  std::vector<std::function<void()>> steps_;
};

const std::set<std::string>& ObjectStoreKeys() {
  static const std::set<std::string> keys{"accessKeyId", "secretKey", "provider",           "region",
                                          "endpoint",    "protocol",  "locationConstraint", "virtualAddressing",
                                          "bucketName",  "proxy",     "objectPrefix"};
  return keys;
}

}  // namespace

void FileSystemClient::InitializeFileSystem(const FileSystemInitParams& params) {
  mode_ = FileSystemModeParam();
  Auth::UserCredentials credentials;
  credentials.name = "root";
  if (const auto password = params.find("password"); password != params.end()) {
    credentials.password = SecureString(password->second);
  }
  const KelsumVersion version = GetKelsumVersion(params);
  std::string encryptionMode;
  if (const auto mode = params.find("encryptionMode"); mode != params.end()) {
    encryptionMode = mode->second;
  }
  SetupMetadataEnv(credentials, version, encryptionMode);
  CleanUps cleanUps(*this);
  cleanUps.Arm([this] {
    host_->StopServices();
    TearDownMetadataEnv();
  });
  if (IsInitialized()) {
    ORVIK_THROW(InvalidStateException("The kelsum is already initialized!"));
  }
  if (DebugPointManager::IsEnabled() && ORVIK_DEBUG_CONDITION("InitializeLegacyAuthentication")) {
    authenticationScheme_ = "DEFAULT";
  }
  CreateUserSessionActor(context_.formatVersion < KelsumVersion::V7 ? CreateServerCryptoConfig() : nullptr);
  cleanUps.Arm([this] { StopUserSession(); });
  userCrypto_ = initManager_->Init(userSession_, params);
  cleanUps.Arm([this] {
    CallExternal(0, configManager_, &ClientConfigManagerBase::Uninitialize);
    LogoutUser();
  });
  SetInitialConfiguration();
  cleanUps.RunLast();
  host_->StartServices(configManager_);
  // Lets a developer take the hub away just before the kelsum is pushed.
  ORVIK_DEBUG_POINT("InitializeFileSystem.BeforeSynchronize");
  try {
    CallExternal(0, host_->GetClientMetaStore(), &SynchronizerControl::Synchronize);
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(*this, "Failed to synchronize the kelsum initialization! Reason: " << error.what());
  }
}

Config::SettingList FileSystemClient::InitialConfiguration() {
  return {
      Config::Setting("FileSystem.DefaultMountPointScheme", std::string("SystemPath")),
      Config::Setting("FileSystem.MultiLoginEnabled", uint32_t{1}),
      Config::Setting("FileSystem.ForbidSpecialCharacters", uint32_t{1}),
      Config::Setting("SnapshotScheduler.DefaultSchedulesState", uint32_t{2}),
  };
}

void FileSystemClient::SetInitialConfiguration() {
  try {
    CallExternal(0, configManager_, &ConfigManagerBase::SetGlobalConfig, InitialConfiguration());
  } catch (const std::exception& error) {
    // A kelsum without its initial settings would mount with other defaults
    // than it was made for: the initialisation must not report success.
    ORVIK_LOG_ERROR(*this, "Failed to set initial file system configuration! Reason: " << error.what());
    throw;
  }
}

void FileSystemClient::ChangeObjectStoreParams(const FileSystemInitParams& params) {
  if (!started_) {
    ORVIK_THROW(InvalidStateException("The kelsum is not started!"));
  }
  // The kelsum's own proof of the change: the user's password for the
  // older formats, the workspace's access token from format 7 on.
  const char* const auth = context_.formatVersion < KelsumVersion::V7 ? "password" : "workspaceAccessToken";
  FileSystemInitParams change;
  change[auth] = params.at(auth);
  bool credentialsOnly = true;
  for (const auto& [key, value] : params) {
    if (ObjectStoreKeys().count(key) != 0 && key != "accessKeyId" && key != "secretKey") {
      credentialsOnly = false;
    }
  }
  for (const auto& [key, value] : params) {
    if (credentialsOnly ? (key == "accessKeyId" || key == "secretKey") : ObjectStoreKeys().count(key) != 0) {
      change[key] = value;
    }
  }
  if (credentialsOnly && settings_.basicSettings != nullptr) {
    const std::string proxy = settings_.basicSettings->Get("proxy", std::string()).toString();
    if (!proxy.empty()) {
      change["proxy"] = proxy;
    }
  }
  initManager_->ChangeParams(change, userSession_);
  try {
    CallExternal(0, host_->GetClientMetaStore(), &SynchronizerControl::Synchronize);
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(
        *this, "Cannot sync the new object store configuration. Will try again later. Reason: " << error.what());
  }
}

void FileSystemClient::ChangePassword(const SecureString& oldPassword, const SecureString& newPassword) {
  if (!started_) {
    ORVIK_THROW(InvalidStateException("The kelsum is not started!"));
  }
  if (context_.formatVersion >= KelsumVersion::V7) {
    ORVIK_THROW(NotImplementedException());
  }
  if (newPassword.empty()) {
    ORVIK_THROW(InvalidArgumentException("The new password cannot be blank!"));
  }
  CallExternal(0, userSession_, &Auth::V6::CurrentUserManager::ChangePassword, oldPassword, newPassword);
}
