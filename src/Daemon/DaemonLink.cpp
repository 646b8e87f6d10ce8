// The daemon's link to a kelsum: linking, unlinking, the start as a service,
// the kelsum's activation and initialisation, and the discovery of kelsums
// through the rendezvous service.
#include "Daemon/Daemon.h"

#include <openssl/rand.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <typeinfo>
#include <system_error>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorRef.h"
#include "Actors/ActorSystem.h"
#include "Actors/ProtoBufSerializer.h"
#include "Actors/TcpTransport/ConnectionHttpProxy.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Actors/TcpTransport/TcpConnection.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpMessageCompressor.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/TcpTransport/TcpTransportRest.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"
#include "Actors/WebSocketTransport/WebSocketMessage.h"
#include "Client/Root/Client.h"
#include "Client/Root/MountParams.h"
#include "Common/FileSystem/RootedPath.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumFullName.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/LoggersConfiguration.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Proxy/Utils.h"
#include "Common/Time/Utils/LocalTime.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/TextUtils.h"
#include "Common/FileSystem/FsUtils.h"
#include "ConfigManager/CaCertificatesSetting.h"
#include "ConfigManager/ConfigProcessor.h"
#include "ConfigManager/LayeredLoggerSettings.h"
#include "ConfigManager/SslStartup.h"
#include "Crypto/TLSContext.h"
#include "Daemon/ClientActorSystem.h"
#include "Daemon/DaemonRest.h"
#include "Daemon/Internal/DaemonInternal.h"
#include "Daemon/V1Rest.h"
#include "DevSupport/CrashHandler.h"
#include "DevSupport/DebugPointManager.h"
#include "DevSupport/DebugRest.h"
#include "DevSupport/ProfileRest.h"
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "FileSystem/Interface/FileSystem.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "Rendezvous/RendezvousProxy.h"
#include "Rendezvous/RendezvousService/RegistrationInfo.h"
#include "Rendezvous/RendezvousService/RendezvousBase.h"
#include "Rendezvous/RendezvousService/RendezvousServiceActor.h"
#include "Platform/Base64.h"
#include "Platform/Platform.h"
#include "Platform/SecureString.h"
#include "Platform/Termination.h"
#include "Platform/Unix/FolderLock.h"
#include "Rest/RestfulServiceBase.h"
#include "Session/Interfaces/SessionInterfaces.h"
#include "WebService/WebServiceFetcher.h"

namespace {

const char* const kMountSettings[] = {"mountPoint", "fuseAllowOther", "skipAddToFavorites", "mountType"};

// The Base64 text decoded; the plain copies made on the way are wiped.
SecureString DecodeSecret(const SecureString& encoded) {
  std::string text(encoded.data(), encoded.size());
  std::string decoded = Base64Decode(text);
  SecureString result(decoded.data(), decoded.size());
  PlatformInternal::CleanseMemory(text.data(), text.size());
  PlatformInternal::CleanseMemory(decoded.data(), decoded.size());
  return result;
}

}  // namespace

using DaemonInternal::InstanceFolder;
using DaemonInternal::kDebugHoldStep;
using DaemonInternal::kDefaultDirName;
using DaemonInternal::kInstanceMask;

/// What a link or the start as a service hands to the activation; the
/// pointers are borrowed for the activation's time.
struct Daemon::ActivationParams {
  Auth::PrincipalKey principal;
  FileSystemModeParam fileSystemMode;
  /// Null: link without mounting.
  const MountParams* mountParams = nullptr;
  SecureString unencryptedPrivateKey;
  SecureString unencryptedWorkspaceCommonKey;
  SecureString workspaceAccessToken;
  std::string kelsumId;
  std::optional<std::string> webServiceUrl;
  SecureString idToken;
  SecureString accessToken;
  SecureString fsKey;
  std::vector<std::string> hubEndpoints;
};

// ---- Link, unlink and the start as a service -----------------------------------

FileSystemModeParam Daemon::ReadFileSystemModeParam() const {
  FileSystemModeParam mode;
  const unsigned int number = configuration_->getUInt("fileSystemMode", 0);
  if (number == FileSystemModeParam::kSingleSnapshot) {
    mode.mode = FileSystemModeParam::kSingleSnapshot;
    mode.snapshotId = configuration_->getUInt("snapshotId");
  } else if (number == FileSystemModeParam::kAllSnapshots) {
    mode.mode = FileSystemModeParam::kAllSnapshots;
  }
  return mode;
}

std::future<void> Daemon::LinkToFS(const LinkToFileSystemParams& params) {
  SetClientState(ClientState::Linking("Setting up the link procedure..."));
  return StartTask(
      [this, params] { RunStateOperation([this, &params] { LinkToFSInternal(params); }, ClientState::Linked()); });
}

void Daemon::LinkToFSInternal(const LinkToFileSystemParams& params) {
  ThreadMutexLock lock(mutex_);
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  const std::string fallbackMountPoint = configuration_->getString("mountPoint", "");
  ForgetKelsumLocked();
  configuration_->setString("fileSystemName", params.fileSystemName);
  configuration_->setString("user", params.principal.name);
  configuration_->setUInt("fileSystemMode", params.fileSystemMode.mode);
  if (params.webServiceUrl) {
    configuration_->setString("webServiceUrl", *params.webServiceUrl);
  } else if (IsService()) {
    ORVIK_THROW(InvalidArgumentException("webServiceUrl is required when running as a service"));
  }
  if (params.fileSystemMode.mode == FileSystemModeParam::kSingleSnapshot) {
    configuration_->setUInt("snapshotId", params.fileSystemMode.snapshotId);
  }
  if (!params.rendezvousAddress.empty()) {
    configuration_->setString("rendezvousAddress", params.rendezvousAddress);
  }
  if (!params.rootPath.empty()) {
    Poco::Path path(params.rootPath);
    AppendInstanceDir(path, configuration_->getUInt("instanceId", 0));
    configuration_->setString("rootPath", path.toString());
  }
  if (!params.proxy.empty()) {
    configuration_->setString("proxy", params.proxy);
  } else {
    configuration_->remove("proxy");
  }
  configuration_->setBool("fuseAllowOther", params.fuseAllowOther);
  configuration_->setBool("skipAddToFavorites", params.skipAddToFavorites);
  // One-time start options: the kelsum client reads (and consumes) them when
  // it starts its kelsum.
  if (params.resetLocalFs) {
    configuration_->setBool("resetLocalFs", true);
  }
  if (params.cacheLocationStrategy == CacheLocationStrategy::ResetCacheLocation) {
    configuration_->setBool("resetCacheLocation", true);
  } else if (params.cacheLocationStrategy == CacheLocationStrategy::RequireCacheDirExists) {
    configuration_->setBool("requireCacheDirExists", true);
  }
  if (params.syncStaleMetadata) {
    configuration_->setBool("syncStaleMetadata", true);
  }
  std::unique_ptr<MountParams> mount;
  if (!params.noMount) {
    mount = BuildMountParams(params);
    if (mount->mountPoint.empty()) {
      mount->mountPoint = fallbackMountPoint;
    }
  }
  ActivationParams activation;
  activation.principal = params.principal;
  activation.fileSystemMode = params.fileSystemMode;
  activation.mountParams = mount.get();
  activation.unencryptedPrivateKey = params.unencryptedPrivateKey;
  activation.unencryptedWorkspaceCommonKey = params.unencryptedWorkspaceCommonKey;
  activation.workspaceAccessToken = params.workspaceAccessToken;
  activation.kelsumId = params.kelsumId;
  activation.webServiceUrl = params.webServiceUrl;
  activation.idToken = params.idToken;
  activation.accessToken = params.accessToken;
  activation.fsKey = params.fsKey;
  activation.hubEndpoints = params.hubEndpoints;
  try {
    ActivateKelsum(activation);
  } catch (const std::exception&) {
    // A kelsum that did not come up must not stay named as the linked one:
    // a later start would try it again. What the link wrote goes, but for
    // the web service's address, which the next link needs as well.
    for (const char* key : {"fileSystemName", "user", "fileSystemMode"}) {
      configuration_->remove(key);
    }
    if (params.fileSystemMode.mode == FileSystemModeParam::kSingleSnapshot) {
      configuration_->remove("snapshotId");
    }
    if (!params.mountPoint.empty()) {
      ClearMountSettings();
    }
    if (!params.rendezvousAddress.empty()) {
      configuration_->remove("rendezvousAddress");
    }
    if (!params.rootPath.empty()) {
      configuration_->remove("rootPath");
    }
    if (!params.proxy.empty()) {
      configuration_->remove("proxy");
    }
    // The kelsum client never removes it, and it is meant for this
    // activation only: left behind, it would hide the stale metadata of
    // whatever kelsum starts next.
    if (params.syncStaleMetadata) {
      configuration_->remove("syncStaleMetadata");
    }
    throw;
  }
  configuration_->remove("syncStaleMetadata");
  if (IsService()) {
    const SecureString secret = CopyPendingSecret();
    PersistCredentials(params, &secret);
  }
}

void Daemon::PersistCredentials(const LinkToFileSystemParams& params, const SecureString* secret) {
  bool persisted = false;
  try {
    persisted = serviceHost_ != nullptr && serviceHost_->PersistCredentials(params, secret);
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(*this, "The credential store failed: " << e.what());
  }
  if (persisted) {
    ORVIK_LOG_NOTICE(*this, "The credentials are persisted in the Credential Store");
  } else {
    ORVIK_LOG_WARNING(*this, "The credentials could not be persisted in the Credential Store");
  }
}

std::unique_ptr<Client> Daemon::CreateClient() {
  ClientParams params;
  params.actorSystem = actorSystem_.get();
  params.transport = transport_.get();
  params.config = configuration_;
  params.restService = RestService().get();
  params.instanceDirectory =
      SplitRootPath(configuration_->getString("rootPath"), configuration_->getUInt("instanceId", 0));
  params.proxyResolverFactory = proxyResolverFactory_;
  params.stageReporter = [this](FileSystemClientBase::Stage stage, const std::string& message) {
    ReportClientStage(static_cast<int>(stage), message);
  };
  if (clientFactory_) {
    return clientFactory_(params);
  }
  return std::make_unique<Client>(params, MountFactory());
}

RootedPath Daemon::SplitRootPath(const std::string& rootPath, unsigned int instance) {
  // The client keeps the part below the base as its own: a root directory
  // that moves along with the home directory keeps its kelsums' places.
  Poco::Path path(rootPath);
  path.makeDirectory();
  std::vector<std::string> relative;
  const unsigned int number = instance & kInstanceMask;
  if (number != 0 && path.depth() > 0 && path.directory(path.depth() - 1) == InstanceFolder(number)) {
    relative.insert(relative.begin(), path.directory(path.depth() - 1));
    path.popDirectory();
  }
  if (path.depth() > 0 && path.directory(path.depth() - 1) == kDefaultDirName) {
    relative.insert(relative.begin(), std::string(kDefaultDirName));
    path.popDirectory();
  }
  RootedPath split;
  split.SetRoot(path.makeAbsolute());
  for (const std::string& name : relative) {
    split.AppendDirectory(name);
  }
  return split;
}

SecureString Daemon::CopyPendingSecret() const {
  SpinLockGuard guard(secretLock_);
  return pendingSecret_ ? *pendingSecret_ : SecureString();
}

void Daemon::ActivateKelsum(const ActivationParams& params) {
  const FileSystemModeParam& mode = params.fileSystemMode;
  SetUpRootDir();
  std::string view;
  if (mode.mode == FileSystemModeParam::kSingleSnapshot) {
    view = " (snapshot id " + std::to_string(mode.snapshotId) + ")";
  } else if (mode.mode == FileSystemModeParam::kAllSnapshots) {
    view = " (all snapshots)";
  }
  ORVIK_LOG_INFO(*this, "Activating kelsum " << configuration_->getString("fileSystemName", "") << view);
  ORVIK_LOG_INFO(*this, "Root path: " << rootPath_);
  Auth::PrincipalKey principal = params.principal;
  // Holds the link here, the daemon mutex held, as a link waiting for a
  // peer that does not answer would: the status must answer meanwhile.
  if (ORVIK_DEBUG_CONDITION("Daemon.HoldLink")) {
    ORVIK_LOG_WARNING(*this, "Link held by the debug condition Daemon.HoldLink");
    while (ORVIK_DEBUG_CONDITION("Daemon.HoldLink")) {
      std::this_thread::sleep_for(kDebugHoldStep);
    }
  }
  const std::string name = configuration_->getString("fileSystemName", "");
  try {
    ORVIK_DEBUG_POINT("Daemon.Link.ActorSystem");
    EnsureActorSystemLocked();
    ORVIK_DEBUG_POINT("Daemon.Link.Rendezvous");
    SetUpRendezvous();
    ORVIK_DEBUG_POINT("Daemon.Link.CreateClient");
    // The previous client, if any, goes once the new one is in place.
    std::unique_ptr<Client> created = CreateClient();
    ReleaseClientUsers();
    std::swap(client_, created);
    created.reset();
    if (!principal.name.empty()) {
      configuration_->setString("user", principal.name);
    } else {
      principal.name = configuration_->getString("user", "root");
    }
    Auth::UserCredentials credentials;
    static_cast<Auth::PrincipalKey&>(credentials) = principal;
    credentials.password = CopyPendingSecret();
    credentials.workspaceAccessToken = params.workspaceAccessToken;
    credentials.crypto.privateKey = params.unencryptedPrivateKey;
    credentials.crypto.kelsumKey = params.unencryptedWorkspaceCommonKey;
    credentials.crypto.token = params.workspaceAccessToken;
    credentials.crypto.kelsumId = params.kelsumId;
    credentials.crypto.webServiceUrl = params.webServiceUrl;
    credentials.ssoIdToken = params.idToken;
    credentials.ssoAccessToken = params.accessToken;
    ClientLinkParams link;
    link.credentials = &credentials;
    link.kelsumId = params.kelsumId;
    link.mode = &mode;
    link.mount = params.mountParams;
    link.endpoints = params.hubEndpoints;
    ORVIK_DEBUG_POINT("Daemon.Link.ClientLink");
    client_->Link(link);
    ORVIK_DEBUG_POINT("Daemon.Link.Linked");
    if (const auto user = client_->GetFileSystemClient()->GetLoggedInUser()) {
      principal = *user;
    }
    fileSystemMode_ = mode;
    configuration_->remove("mountPoint");
    ORVIK_LOG_NOTICE(*this, "Activated kelsum '" << name << "' with loginName '" << principal.name << "'" << view);
  } catch (const std::exception& e) {
    const auto* wrapped = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ORVIK_LOG_ERROR(*this, "Failed to activate '"
                               << name << "' with loginName '" << principal.name << "'" << view
                               << "! Reason: " << (wrapped ? wrapped->GetOriginalMessage() : e.what()));
    DeactivateKelsumLocked();
    throw;
  }
}

void Daemon::SetUpRootDir() {
  ResolveRootPath();
  Poco::File directory(rootPath_);
  if (directory.exists() && !directory.isDirectory()) {
    ORVIK_LOG_ERROR(*this, rootPath_ << " is not a valid root path.");
    ORVIK_THROW(InitException("Initialization error."));
  }
  try {
    // The lock's open makes the folder where missing and refuses one that
    // another user could change.
    LockRootDir();
  } catch (const std::system_error& e) {
    if (e.code().value() == EBUSY || e.code().value() == EPERM) {
      // Held by another daemon, or in another user's reach: the refusal
      // names the folder and why.
      throw;
    }
    ORVIK_LOG_ERROR(*this, "Failed to create the root directory " << rootPath_ << ": " << e.what());
    ORVIK_THROW(InitException("Initialization error."));
  }
  if (configuration_->getString("rootPath", "") != rootPath_) {
    configuration_->setString("rootPath", rootPath_);
  }
  ORVIK_LOG_INFO(*this, "Root directory set to " << rootPath_);
}

void Daemon::LockRootDir() {
  for (const std::unique_ptr<FolderLock>* held : {&configLock_, &rootLock_}) {
    if (*held != nullptr && (*held)->Holds(rootPath_)) {
      return;
    }
  }
  // An earlier link's other root is let go once this one is held.
  rootLock_ = std::make_unique<FolderLock>(rootPath_);
}

std::future<void> Daemon::UnlinkFromFS() {
  ORVIK_LOG_INFO(*this, "Unlink from kelsum requested: " << configuration_->getString("fileSystemName", ""));
  SetClientState(ClientState::Unlinking("Unlinking from the Kelsum..."));
  return StartTask([this] { UnlinkFromFSInternal(); });
}

void Daemon::UnlinkFromFSInternal() {
  ThreadMutexLock lock(mutex_);
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  RunStateOperation([this]() NO_THREAD_SAFETY_ANALYSIS { ForgetKelsumLocked(); }, ClientState::Unlinked());
}

void Daemon::ForgetKelsumLocked() {
  DeactivateKelsumLocked();
  configuration_->remove("fileSystemName");
  configuration_->remove("user");
  ClearMountSettings();
}

void Daemon::ClearMountSettings() {
  for (const char* key : kMountSettings) {
    configuration_->remove(key);
  }
}

std::future<void> Daemon::StartAsService() {
  SetClientState(ClientState::Linking("Setting up a daemon..."));
  return StartTask([this] {
    // The view is read inside the state operation: a view the settings do
    // not give must leave the daemon Unlinked with the error, not Linking.
    RunStateOperation(
        [this] {
          const FileSystemModeParam mode = ReadFileSystemModeParam();
          Auth::PrincipalKey principal;
          principal.name = configuration_->getString("user", "root");
          StartAsServiceInternal(principal, mode);
        },
        ClientState::Linked());
  });
}

void Daemon::StartAsServiceInternal(const Auth::PrincipalKey& principal, const FileSystemModeParam& mode) {
  ThreadMutexLock lock(mutex_);
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  if (configuration_->getString("fileSystemName", "").empty()) {
    ThrowNotLinked();
  }
  MountParamsBase base;
  base.mountPoint = configuration_->getString("mountPoint", "");
  const std::unique_ptr<MountParams> mount = BuildMountParams(base);
  // A snapshot view started again over a running one stays where the user
  // already finds it.
  if (client_ && mode.mode != FileSystemModeParam::kLive) {
    if (std::string current = client_->GetMountPoint(); !current.empty()) {
      mount->mountPoint = std::move(current);
    }
  }
  ActivationParams activation;
  activation.principal = principal;
  activation.fileSystemMode = mode;
  activation.mountParams = mount.get();
  const Auth::KelsumLinkParams credentials = RetrieveCryptoCredentials(configuration_);
  activation.unencryptedPrivateKey = credentials.privateKey;
  activation.unencryptedWorkspaceCommonKey = credentials.workspaceKey;
  activation.workspaceAccessToken = credentials.workspaceToken;
  activation.kelsumId = credentials.kelsumId;
  activation.webServiceUrl = credentials.webServiceUrl;
  activation.hubEndpoints = credentials.hubDataEndpoints;
  ActivateKelsum(activation);
}

void Daemon::InitializeFS(const FileSystemInitParams& params) {
  SetClientState(ClientState::Linking("Initializing the Kelsum..."));
  // Initialising links only for the time it takes: afterwards the daemon
  // is Unlinked again, with the failure's code when it failed.
  RunStateOperation([this, &params] { InitializeFSInternal(params); }, ClientState::Unlinked());
}

void Daemon::InitializeFSInternal(const FileSystemInitParams& params) {
  ThreadMutexLock lock(mutex_);
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  ForgetKelsumLocked();
  const std::string& name = params.at("fileSystemName");
  // The settings the parameters replace for the time of the initialisation,
  // with what the daemon had before: its own root path, rendezvous service
  // and proxy come back afterwards.
  std::vector<std::pair<std::string, std::optional<std::string>>> replaced;
  const auto replace = [this, &replaced](const std::string& key, const std::string& value)
                           NO_THREAD_SAFETY_ANALYSIS {
                             std::optional<std::string> before;
                             if (configuration_->has(key)) {
                               before = configuration_->getString(key);
                             }
                             replaced.emplace_back(key, std::move(before));
                             configuration_->setString(key, value);
                           };
  configuration_->setString("fileSystemName", name);
  if (const auto address = params.find("rendezvousAddress"); address != params.end()) {
    replace("rendezvousAddress", address->second);
  }
  if (const auto root = params.find("rootPath"); root != params.end()) {
    Poco::Path path(root->second);
    AppendInstanceDir(path, configuration_->getUInt("instanceId", 0));
    replace("rootPath", path.toString());
  }
  if (const auto proxy = params.find("proxy"); proxy != params.end()) {
    replace("proxy", proxy->second);
  }
  // Declared after the transaction, so both run before it commits; the
  // temporary link goes first, then its settings.
  const ScopedAction removeSettings([this, &replaced]() NO_THREAD_SAFETY_ANALYSIS {
    configuration_->remove("fileSystemName");
    for (const auto& [key, before] : replaced) {
      if (before) {
        configuration_->setString(key, *before);
      } else {
        configuration_->remove(key);
      }
    }
  });
  SetUpRootDir();
  ORVIK_LOG_INFO(*this, "Initializing kelsum " << configuration_->getString("fileSystemName"));
  ORVIK_LOG_INFO(*this, "Root path: " << rootPath_);
  const ScopedAction deactivate([this]() NO_THREAD_SAFETY_ANALYSIS { DeactivateKelsumLocked(); });
  EnsureActorSystemLocked();
  SetUpRendezvous();
  std::unique_ptr<Client> created = CreateClient();
  ReleaseClientUsers();
  std::swap(client_, created);
  created.reset();
  client_->InitializeFileSystem(params);
  ORVIK_LOG_INFO(*this, "Initialized kelsum " << name);
}

// ---- Discovery -------------------------------------------------------------------

void Daemon::SetUpRendezvous() {
  const std::string address = configuration_->getString("rendezvousAddress", GetDefaultRendezvousAddress());
  // A service started again over its running link keeps the actor system;
  // the previous registration's actor holds the name the new one takes.
  if (rendezvous_) {
    actorSystem_->StopActor(rendezvous_, kActorSystemStopBound);
    rendezvous_.reset();
  }
  rendezvous_ = RendezvousHelper::CreateRendezvous(address, *actorSystem_);
}

RegistrationInfo Daemon::DiscoverKelsum(const DiscoverKelsumParams& params) {
  ThreadMutexLock lock(mutex_);
  // A linked daemon asks through the link's machinery and keeps it; an
  // unlinked one builds its own for the time of the question.
  const bool linked = client_ != nullptr && !configuration_->getString("fileSystemName", "").empty();
  const auto name = params.find("fileSystemName");
  if (name == params.end()) {
    ORVIK_THROW(InvalidArgumentException("Filesystem name must be passed"));
  }
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  const ScopedAction cleanUp([this, linked, &params]() NO_THREAD_SAFETY_ANALYSIS {
    if (linked) {
      return;
    }
    configuration_->remove("fileSystemName");
    configuration_->remove("proxy");
    if (params.count("rendezvousAddress") != 0) {
      configuration_->remove("rendezvousAddress");
    }
    DeactivateKelsumLocked();
  });
  try {
    ORVIK_LOG_INFO(*this, "Discovering kelsum " << name->second << "...");
    if (linked) {
      if (params.count("proxy") != 0) {
        ORVIK_LOG_WARNING(*this, "Proxy parameter is not supported while Orvik is linked to a Kelsum.");
      }
    } else {
      configuration_->setString("fileSystemName", name->second);
      if (const auto address = params.find("rendezvousAddress"); address != params.end()) {
        configuration_->setString("rendezvousAddress", address->second);
      }
      if (const auto proxy = params.find("proxy"); proxy != params.end()) {
        configuration_->setString("proxy", proxy->second);
      } else {
        configuration_->remove("proxy");
      }
      EnsureActorSystemLocked();
      SetUpRendezvous();
    }
    RegistrationInfo info = CallExternal(0, rendezvous_, &RendezvousBase::Query, name->second);
    if (IsEmptyRegistration(info)) {
      ORVIK_THROW(std::runtime_error("There is currently no active Kelsum registered by this name."));
    }
    ORVIK_LOG_INFO(*this, "Discovered kelsum " << name->second << ".");
    return info;
  } catch (const std::exception& e) {
    const auto* wrapped = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ORVIK_LOG_ERROR(*this, "Failed to discover kelsum " << name->second << ": "
                                                        << (wrapped ? wrapped->GetDetailedMessage() : e.what()));
    throw;
  }
}

Auth::KelsumLinkParams Daemon::RetrieveCryptoCredentials(Poco::Util::AbstractConfiguration* configuration) const {
  const std::string fullName = configuration->getString("fileSystemName", "");
  const std::string user = configuration->getString("user", "");
  const std::string webServiceUrl = configuration->getString("webServiceUrl", "");
  const std::string proxy = configuration->getString("proxy", "");
  const auto [kelsumName, workspaceName] = SplitKelsumFullName(fullName);
  if (kelsumName.empty() || workspaceName.empty()) {
    ORVIK_THROW(
        InvalidArgumentException("Invalid --fs value. It should be in the format kelsumName.workspaceName."));
  }
  // Its own actor system: the question must not depend on, nor leave
  // anything in, the link machinery of the daemon.
  const std::unique_ptr<ActorSystem> system = CreateClientActorSystem();
  ActorRef fetcher = system->CreateActorOf(system->GetDispatcher(), "WebServiceFetcherActor", [&] {
    return new WebServiceFetcher(webServiceUrl, proxyResolverFactory_("webservice", proxy),
                                 WebServiceFetcher::kDefaultTimeout);
  });
  const ScopedAction stopFetcher([&system, &fetcher] { system->StopActor(fetcher, kActorSystemStopBound); });
  ActorRef client = system->CreateActorOf(system->GetDispatcher(), "WebServiceClientActor",
                                          [fetcher] { return new Auth::WebServiceClientActor(fetcher); });
  // Declared after the fetcher's guard, so the client stops first.
  const ScopedAction stopClient([&system, &client] { system->StopActor(client, kActorSystemStopBound); });
  Auth::KelsumLinkParams answer = CallExternal(0, client, &Auth::WebServiceLoginClient::RetrieveKelsumLinkParams,
                                               user, CopyPendingSecret(), workspaceName, kelsumName);
  answer.privateKey = DecodeSecret(answer.privateKey);
  answer.workspaceKey = DecodeSecret(answer.workspaceKey);
  answer.webServiceUrl = webServiceUrl;
  return answer;
}
