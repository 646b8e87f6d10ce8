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
#include "Rest/RestfulServiceBase.h"
#include "Session/Interfaces/SessionInterfaces.h"
#include "WebService/WebServiceFetcher.h"

namespace {

constexpr char kDefaultPortFinderEndpoint[] = "127.0.0.1:7775";
constexpr char kDefaultRestEndpoint[] = "127.0.0.1";
constexpr char kNotLinked[] = "You need to link to a kelsum first.";
constexpr char kNoClient[] = "There is no active client.";
const char* const kMountSettings[] = {"mountPoint", "fuseAllowOther", "skipAddToFavorites", "mountType"};
constexpr std::size_t kRestSecretBytes = 32;
// How often a step held by a debug condition looks whether it may go on.
constexpr auto kDebugHoldStep = std::chrono::milliseconds(100);
// The request paths every local process may use without the REST secret:
// the public listing and the information document that other daemons'
// port finders probe (it carries versions, no secrets).
const char* const kOpenRestPaths[] = {"v1", "app/info"};

// The folder under the home directory that holds the daemon's data.
constexpr char kDefaultDirName[] = ".orvik";
constexpr unsigned int kInstanceMask = 0xFFFFU;

std::string InstanceFolder(unsigned int id) {
  char name[32];
  std::snprintf(name, sizeof name, "instance_%03u", id);
  return name;
}

// The code of a failure by the exact type of its wrapper; a subclass thrown
// in its own wrapper counts as any other failure.
uint16_t FailureCode(const std::type_info& type) {
  if (type == typeid(ExceptionWrapper<TimeoutException>)) {
    return 8;
  }
  if (type == typeid(ExceptionWrapper<DataCorruptedException>) ||
      type == typeid(ExceptionWrapper<MetadataCorruptedException>) ||
      type == typeid(ExceptionWrapper<ReportEpochException>)) {
    return 2;
  }
  if (type == typeid(ExceptionWrapper<StaleMetadataException>)) {
    return 3;
  }
  if (type == typeid(ExceptionWrapper<CacheLocationUnreachableException>)) {
    return 4;
  }
  if (type == typeid(ExceptionWrapper<CacheDirMissingException>)) {
    return 6;
  }
  if (type == typeid(ExceptionWrapper<InvalidKelsumKeyException>)) {
    return 5;
  }
  if (type == typeid(ExceptionWrapper<UnresolvableConflictException>)) {
    return 7;
  }
  if (type == typeid(ExceptionWrapper<NoKelsumPermissionsException>)) {
    return 9;
  }
  return 1;
}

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

void SetUpDaemonFileLog(Poco::Util::LayeredConfiguration* configuration) {
  if (configuration->getBool("ephemeral", false)) {
    return;
  }
  Poco::Path path(configuration->getString("configPath"));
  path.makeDirectory();
  path.setFileName(configuration->getString("application.executableBaseName"));
  path.pushDirectory("log");
  // The file is created when missing, its directory is not.
  Poco::File(path.parent()).createDirectories();
  LoggingSystem& logging = LoggingSystem::Instance();
  logging.InitFileLog(path.toString(), 10);
  if (logging.IsEnabled(LogLevel::kInfo)) {
    ORVIK_LOG_INFO(logging, "Process Image: " << configuration->getString("application.executablePath"));
    ORVIK_LOG_INFO(logging, "Local time: " << FormatCurrentTime(TimeZoneMode::Local));
  }
}

Daemon::Daemon(Poco::Util::LayeredConfiguration* configuration, OrvikServiceBase* serviceHost,
               const Config::ConfigSettingsBuilder* settingsBuilder, const RestServiceFactory& restServiceFactory,
               ProxyResolverFactory proxyResolverFactory, const LoggingHook& loggingHook)
    : Daemon(configuration, ClientFactory(), serviceHost, settingsBuilder, restServiceFactory,
             std::move(proxyResolverFactory), loggingHook) {}

Daemon::Daemon(Poco::Util::LayeredConfiguration* configuration, const ClientFactory& clientFactory,
               OrvikServiceBase* serviceHost, const Config::ConfigSettingsBuilder* settingsBuilder,
               const RestServiceFactory& restServiceFactory, ProxyResolverFactory proxyResolverFactory,
               const LoggingHook& loggingHook)
    : Logger("Daemon"),
      serviceHost_(serviceHost),
      configuration_(configuration),
      settingsBuilder_(settingsBuilder),
      restServiceFactory_(restServiceFactory),
      proxyResolverFactory_(std::move(proxyResolverFactory)),
      loggingHook_(loggingHook),
      clientFactory_(clientFactory),
      portFinder_(restServiceFactory),
      clientState_(ClientState::Unlinked()) {
  {
    ThreadMutexLock lock(mutex_);
    loggersConfiguration_ = std::make_unique<LoggersConfiguration>(
        std::make_shared<LayeredLoggerSettings>(*configuration_), std::vector<std::string>{"AWS", "OrvikFSExtra"},
        *this, [this](const std::string& level) { OnLogLevelChanged(level); });
  }
  ReadSystemInfo();
}

Daemon::~Daemon() {
  try {
    Daemon::Stop();
  } catch (...) {
    // The failure is in the client state and the log; nobody is left to
    // hear more.
  }
  WipePendingSecret();
}

void Daemon::ReadSystemInfo() {
  DaemonSystemInfo info;
  info.osName = Platform::GetOsName();
  info.osVersion = Platform::GetOsVersion();
  info.architecture = configuration_->getString("system.osArchitecture");
  info.nodeName = configuration_->getString("system.nodeName");
  info.processId = configuration_->getString("system.pid");
  info.currentDir = configuration_->getString("system.currentDir");
  info.configDir = configuration_->getString("configPath", "(empty)");
  info.logLevel = configuration_->getString("logLevel", "info");
  info.version = CurrentExecutableVersion.version;
  info.versionFull = std::string(CurrentExecutableVersion.versionFull);
  info.product = std::string(CurrentExecutableVersion.productName);
  info.company = std::string(CurrentExecutableVersion.companyName);
  info.copyright = std::string(CurrentExecutableVersion.legalNotice);
  SpinLockGuard guard(systemInfoLock_);
  systemInfo_ = std::move(info);
}

DaemonSystemInfo Daemon::GetSystemInfo() const {
  SpinLockGuard guard(systemInfoLock_);
  return systemInfo_;
}

std::string Daemon::GetDefaultDirectory() {
  Poco::Path path(Poco::Path::home());
  path.pushDirectory(kDefaultDirName);
  return path.toString();
}

void Daemon::OnLogLevelChanged(std::string level) {
  SpinLockGuard guard(systemInfoLock_);
  systemInfo_.logLevel = std::move(level);
}

bool Daemon::IsDebug() const { return configuration_->getBool("debug", false); }

// ---- Start -------------------------------------------------------------------

void Daemon::Start() {
  ThreadMutexLock lock(mutex_);
  try {
    StartLocked();
  } catch (...) {
    // The host that hears of the failure owes the daemon no stop: threads
    // left serving would outlive the process's static objects at its exit.
    TearDownFailedStart();
    throw;
  }
}

void Daemon::StartLocked() {
  SetUpConfiguration();
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  SetUpLogging();
  InitializeSSL();
  // The hub's certificate authority, as the deployment names it: before the
  // first link builds the hub transport's verifier.
  ApplyCaCertificatesSetting(*configuration_);
  AwsSdkManager::InitApi();
  sdkHeld_ = true;
  LogSystemInfo();
  StartPortFinder();
  PrepareRestService();
  SetUpRestSecret();
  AddDebugHandlers();
  RegisterRestHandlers();
  StartRestService();
  CrashHandler::Install(configuration_->getString("configPath", GetDefaultDirectory()));
  // A daemon whose settings cannot be kept (a full or failing disk) would
  // lose every change it makes from now on without a word.
  if (!transaction.Commit()) {
    ORVIK_THROW(IoException("Unable to save the configuration file (see the log)."),
                configProcessor_->GetConfigFilePath());
  }
}

void Daemon::TearDownFailedStart() {
  portFinder_.Stop();
  StopRestService();
  ReleaseSdk();
  // Nothing of the daemon runs any more, as after a stop: the host's exit
  // that follows is no crash.
  CrashHandler::MarkExpectedExit();
}

void Daemon::ReleaseSdk() {
  if (sdkHeld_) {
    sdkHeld_ = false;
    AwsSdkManager::ShutdownApi();
  }
}

void Daemon::SetUpConfiguration() {
  if (configuration_->getBool("ephemeral", false)) {
    return;
  }
  SetUpConfigDir();
  auto processor = std::make_unique<ConfigProcessor>(*configuration_, "Config");
  configProcessor_.swap(processor);
  processor.reset();
  configProcessor_->Load();
  ResolveRootPath();
}

void Daemon::SetUpConfigDir() {
  Poco::Path path(configuration_->getString("configPath", GetDefaultDirectory()));
  AppendInstanceDir(path, configuration_->getUInt("instanceId", 0));
  path.makeDirectory();
  path.makeAbsolute();
  const std::string text = path.toString();
  configuration_->setString("configPath", text);
  ORVIK_LOG_INFO(*this, "Config directory set to " << text);
  SpinLockGuard guard(systemInfoLock_);
  systemInfo_.configDir = text;
}

void Daemon::AppendInstanceDir(Poco::Path& path, unsigned int instance) {
  // The instance number is 16 bits wide: higher bits name no other folder.
  if (const unsigned int number = instance & kInstanceMask; number != 0) {
    path.makeDirectory();
    path.pushDirectory(InstanceFolder(number));
  }
}

void Daemon::ResolveRootPath() {
  const bool configured = configuration_->has("rootPath");
  Poco::Path path(configuration_->getString("rootPath", GetDefaultDirectory()));
  path.makeDirectory();
  if (!configured) {
    AppendInstanceDir(path, configuration_->getUInt("instanceId", 0));
  }
  path.makeAbsolute();
  rootPath_ = path.toString();
}

void Daemon::SetUpLogging() {
  loggersConfiguration_->Apply();
  loggingHook_(configuration_);
}

void Daemon::LogSystemInfo() {
  const DaemonSystemInfo info = GetSystemInfo();
  ORVIK_LOG_INFO(*this, "Operating system: " << info.osName << " " << info.osVersion);
  ORVIK_LOG_INFO(*this, "Architecture: " << info.architecture);
  ORVIK_LOG_INFO(*this, "Node name: " << info.nodeName);
  ORVIK_LOG_INFO(*this, "Process ID: " << info.processId);
  ORVIK_LOG_INFO(*this, "Current directory: " << info.currentDir);
  ORVIK_LOG_INFO(*this, "Config directory: " << info.configDir);
  ORVIK_LOG_INFO(*this, "Log level: " << info.logLevel);
  ORVIK_LOG_INFO(*this, "Version: " << info.versionFull);
}

void Daemon::StartPortFinder() {
  const TcpEndpoint endpoint =
      ParseIpPort(configuration_->getString("portFinderEndpoint", kDefaultPortFinderEndpoint), 0);
  portFinder_.Start(endpoint.address().to_string(), endpoint.port());
}

void Daemon::PrepareRestService() {
  const TcpEndpoint endpoint = ParseIpPort(configuration_->getString("restEndpoint", kDefaultRestEndpoint), 0);
  SetRestService(restServiceFactory_(endpoint.address().to_string(), endpoint.port(), "RestfulService"));
  ExecuteGuardedAndRethrow(
      [this] {
        try {
          RestService()->Listen();
        } catch (...) {
          ORVIK_LOG_ERROR(*this, "Failed to prepare the RESTful service: " << CurrentExceptionToString(
                                     "*** ", ExceptionDetails::Level::Detailed));
          SetRestService(nullptr);
          throw;
        }
      },
      false);
}

void Daemon::SetUpRestSecret() {
  if (!configuration_->has(kRestSecretSetting) || configuration_->getRawString(kRestSecretSetting).empty()) {
    unsigned char bytes[kRestSecretBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      ORVIK_THROW(InternalErrorException("No random bytes for the REST secret."));
    }
    configuration_->setString(kRestSecretSetting,
                              ToHexUpper(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
  }
  const SecureString secret(configuration_->getRawString(kRestSecretSetting));
  RestService()->RequireSecret(secret, std::set<std::string>(std::begin(kOpenRestPaths), std::end(kOpenRestPaths)));
}

void Daemon::AddDebugHandlers() {
  const auto service = RestService();
  if (!IsDebug() || !service) {
    return;
  }
  DebugPointManager::Enable();
  service->RegisterHandler("debug", std::make_shared<DebugRest>());
  service->RegisterHandler("profile", std::make_shared<ProfileRest>());
}

void Daemon::RegisterRestHandlers() {
  const auto service = RestService();
  service->RegisterHandler("v1", std::make_shared<V1Rest>(this));
  service->RegisterHandler("app", std::make_shared<DaemonRest>(this));
}

void Daemon::StartRestService() {
  ExecuteGuardedAndRethrow(
      [this] {
        try {
          RestService()->Start();
        } catch (...) {
          ORVIK_LOG_ERROR(*this, "Failed to start the RESTful service: " << CurrentExceptionToString(
                                     "*** ", ExceptionDetails::Level::Detailed));
          SetRestService(nullptr);
          throw;
        }
      },
      false);
}

std::shared_ptr<RestfulServiceBase> Daemon::GetRestService() { return RestService(); }

std::shared_ptr<RestfulServiceBase> Daemon::RestService() const {
  SpinLockGuard guard(restLock_);
  return restService_;
}

void Daemon::SetRestService(std::shared_ptr<RestfulServiceBase> service) {
  std::shared_ptr<RestfulServiceBase> previous;
  SpinLockGuard guard(restLock_);
  previous.swap(restService_);
  restService_ = std::move(service);
}

// ---- Client state --------------------------------------------------------------

ClientState Daemon::GetClientState() const {
  SpinLockGuard guard(clientStateLock_);
  return clientState_;
}

void Daemon::SetClientState(ClientState state) {
  SpinLockGuard guard(clientStateLock_);
  clientState_ = std::move(state);
}

void Daemon::ReportClientStage(int stage, const std::string& message) {
  SetClientState(stage == 0 ? ClientState::Linking(message) : ClientState::Unlinking(message));
}

void Daemon::RunStateOperation(const std::function<void()>& operation, ClientState prepared) {
  const ClientState::State preparedState = prepared.GetState();
  std::exception_ptr failure;
  try {
    operation();
    SetClientState(std::move(prepared));
  } catch (const ExceptionWrapperBase& e) {
    SetClientState(ClientState::Unlinked(FailureCode(typeid(e)), e.GetOriginalMessage()));
    failure = std::current_exception();
  } catch (const Poco::Exception& e) {
    // The library's what() is only its exception's name ("Not found"); the
    // state carries what was not found.
    SetClientState(ClientState::Unlinked(1, e.displayText()));
    failure = std::current_exception();
  } catch (const std::exception& e) {
    SetClientState(ClientState::Unlinked(1, e.what()));
    failure = std::current_exception();
  }
  if (preparedState == ClientState::State::Linked || preparedState == ClientState::State::Unlinked) {
    WipePendingSecret();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void Daemon::SetPendingSecret(std::unique_ptr<SecureString> secret) {
  std::unique_ptr<SecureString> previous;
  {
    SpinLockGuard guard(secretLock_);
    previous.swap(pendingSecret_);
    pendingSecret_ = std::move(secret);
  }
  // SecureString wipes its buffer when it is freed, outside the spin lock.
}

bool Daemon::HasPendingSecret() {
  SpinLockGuard guard(secretLock_);
  return pendingSecret_ != nullptr;
}

void Daemon::WipePendingSecret() {
  std::unique_ptr<SecureString> previous;
  SpinLockGuard guard(secretLock_);
  previous.swap(pendingSecret_);
}

// ---- Status ----------------------------------------------------------------------

DaemonStatus Daemon::GetStatus() {
  DaemonStatus status;
  const ClientState state = GetClientState();
  status.state = static_cast<uint8_t>(state.GetState());
  status.code = state.GetCode();
  status.message = state.GetMessage();
  if (state.GetState() != ClientState::State::Linked) {
    return status;
  }
  ThreadMutexLock lock(mutex_);
  status.objectStoreState = kDeactivated;
  status.serviceState = kDeactivated;
  if (FileSystemClientBase* kelsum = client_ ? client_->GetFileSystemClient() : nullptr) {
    status.kelsum = kelsum->GetKelsumInfo();
    status.objectStoreKnown = !status.kelsum.objectStoreType.empty();
    status.objectStoreState = kelsum->GetObjectStoreState();
    status.serviceState = kelsum->GetServiceState();
    const ObjectStoreLatency latency = kelsum->GetObjectStoreLatency();
    status.getLatency = latency.get;
    status.putLatency = latency.put;
    status.isAdmin = kelsum->IsAdmin();
    status.syncStatus = kelsum->GetSyncStatus().progressPercent;
    if (const auto user = kelsum->GetLoggedInUser()) {
      status.user = user->name;
      status.identityProvider = user->provider;
    }
    status.passwordChangeRequired = client_->IsPasswordChangeRequired();
    status.clientPath = client_->GetClientDirectory().GetFullPath().toString();
    status.mountPoint = client_->GetMountPoint();
    status.mountPointAlias = client_->GetMountPointAlias();
    status.rootPoint = client_->GetRootPoint();
    status.knownVersion = client_->GetServerVersion();
  }
  if (status.kelsum.name.empty()) {
    status.kelsum.name = configuration_->getString("fileSystemName", "");
  }
  const ClientState again = GetClientState();
  status.state = static_cast<uint8_t>(again.GetState());
  status.code = again.GetCode();
  status.message = again.GetMessage();
  status.fileSystemMode = fileSystemMode_;
  status.rootPath = rootPath_;
  status.daemonMode = IsService() ? "service" : "application";
  return status;
}

std::string Daemon::GetWorkspaceTokenKey() const {
  return configuration_->getRawString(kWorkspaceTokenKeySetting, "");
}

bool Daemon::IsService() const { return serviceHost_ != nullptr && serviceHost_->IsService(); }

void Daemon::RequestProcessTermination() {
  ThreadMutexLock lock(mutex_);
  ORVIK_LOG_INFO(*this, "Requesting process termination.");
  RequestTermination(std::string());
}

bool Daemon::SetLogLevel(const std::string& level, const std::string& logger, bool reset) {
  ThreadMutexLock lock(mutex_);
  return loggersConfiguration_->SetLogLevel(level, logger, reset);
}

void Daemon::SetLogFormat(const std::string& format) {
  ThreadMutexLock lock(mutex_);
  loggersConfiguration_->SetLogFormat(format);
}

// ---- Operations that need a linked kelsum --------------------------------------

void Daemon::ThrowNotLinked() const { ORVIK_THROW(InvalidStateException(kNotLinked)); }

void Daemon::ThrowNoClient() const { ORVIK_THROW(InvalidStateException(kNoClient)); }

Client* Daemon::GetClient() {
  ThreadMutexLock lock(mutex_);
  return client_.get();
}

void Daemon::MountFS(const MountParamsBase& params) {
  ThreadMutexLock lock(mutex_);
  if (!client_ || configuration_->getString("fileSystemName", "").empty()) {
    ThrowNotLinked();
  }
  if (client_->IsMounted()) {
    ORVIK_THROW(InvalidStateException("Already mounted, unmount first."));
  }
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  configuration_->setBool("fuseAllowOther", params.fuseAllowOther);
  configuration_->setBool("skipAddToFavorites", params.skipAddToFavorites);
  const std::unique_ptr<MountParams> mount = BuildMountParams(params);
  client_->Mount(mount.get());
  configuration_->remove("mountPoint");
}

void Daemon::UnmountFS() {
  ThreadMutexLock lock(mutex_);
  if (configuration_->getString("fileSystemName", "").empty()) {
    ThrowNotLinked();
  }
  ORVIK_LOG_INFO(*this, "Unmount requested.");
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  // The mount settings go first: a next start must not mount again what
  // the user took down, even when taking it down fails.
  ClearMountSettings();
  if (client_) {
    client_->UnmountMountPoint();
  }
}

void Daemon::SyncFS() {
  ThreadMutexLock lock(mutex_);
  if (!client_) {
    ThrowNoClient();
  }
  client_->SyncAll();
}

void Daemon::SuspendFSSync() {
  ThreadMutexLock lock(mutex_);
  if (!client_) {
    ThrowNoClient();
  }
  client_->SuspendSync();
}

void Daemon::ResumeFSSync() {
  ThreadMutexLock lock(mutex_);
  if (!client_) {
    ThrowNoClient();
  }
  client_->ResumeSync();
}

void Daemon::RequireLinkedClient() const {
  if (!client_ || configuration_->getString("fileSystemName", "").empty()) {
    ThrowNotLinked();
  }
}

void Daemon::ReconfigureObjectStore(const FileSystemInitParams& params) {
  ThreadMutexLock lock(mutex_);
  RequireLinkedClient();
  client_->ChangeObjectStoreParams(params);
}

void Daemon::UpdateSsoTokens(const UserTokens& tokens) {
  ThreadMutexLock lock(mutex_);
  RequireLinkedClient();
  client_->UpdateSsoTokens(tokens);
  ORVIK_LOG_INFO(*this, "The SSO token has been updated.");
}

void Daemon::ChangeFSPassword(const SecureString& oldPassword, const SecureString& newPassword) {
  ThreadMutexLock lock(mutex_);
  RequireLinkedClient();
  client_->ChangePassword(oldPassword, newPassword);
  ORVIK_LOG_INFO(*this, "The password has been changed.");
  if (IsService()) {
    // The service's stored login would otherwise still carry the old
    // password, and its next start would fail to sign in.
    PersistCredentials(LinkToFileSystemParams(), &newPassword);
  }
}

void Daemon::ValidateMountPointDriveLabel(const std::optional<std::string>& label) const {
  // Without the host's settings catalogue, or a catalogue that does not hold
  // the label's setting yet, there is no rule to check against.
  if (!label || settingsBuilder_ == nullptr) {
    return;
  }
  if (!settingsBuilder_->HasDefinition("FileSystem", "MountPointWindowsLabel")) {
    return;
  }
  const Config::SettingDefinition& definition =
      settingsBuilder_->GetDefinition("FileSystem", "MountPointWindowsLabel");
  if (!definition.Validate(Config::Setting(definition.GetFullName(), *label))) {
    ORVIK_THROW(InvalidArgumentException("Invalid mount point drive label."));
  }
}

std::unique_ptr<MountParams> Daemon::BuildMountParams(const MountParamsBase& params) const {
  ValidateMountPointDriveLabel(params.label);
  auto mount = std::make_unique<MountParams>();
  mount->mountPoint = Platform::CanonicalizePath(params.mountPoint).string();
  mount->label = params.label;
  if (params.rootPoint) {
    mount->rootPoint = FsUtils::NormalizePath(*params.rootPoint).string();
  }
  mount->isService = IsService();
  mount->allowOther = configuration_->getBool("fuseAllowOther", false);
  mount->skipAddToFavorites = configuration_->getBool("skipAddToFavorites", false);
  mount->requestValue = static_cast<uint32_t>(params.mountType);
  mount->fileSystemMode = ReadFileSystemModeParam();
  mount->executablePath = configuration_->getString("application.executablePath", "");
  mount->executableDir = configuration_->getString("application.executableDir", "");
  mount->fileSystemName = configuration_->getString("fileSystemName");
  mount->configPath = configuration_->getString("configPath", "");
  mount->instanceId = static_cast<int32_t>(configuration_->getUInt("instanceId", 0) & 0xFFFFU);
  return mount;
}
std::shared_ptr<ActorRefBase> Daemon::FindFileSystemActor() {
  // Only the lookup holds the mutex: the question itself waits for the
  // file-system actor, and the reference keeps it answerable (or failing
  // cleanly once the link is gone).
  ThreadMutexLock lock(mutex_);
  return actorSystem_ ? actorSystem_->GetActorRef("FileSystem") : ActorRef();
}

FsSize Daemon::GetFsSize() {
  const ActorRef fileSystem = FindFileSystemActor();
  return fileSystem ? CallExternal(0, fileSystem, &FileSystem::GetSize) : FsSize();
}

FsLimits Daemon::GetFsLimits() {
  const ActorRef fileSystem = FindFileSystemActor();
  return fileSystem ? CallExternal(0, fileSystem, &FileSystem::GetLimits) : FsLimits();
}

// ---- Actor system and transport ------------------------------------------------

void Daemon::EnsureActorSystem() {
  ThreadMutexLock lock(mutex_);
  EnsureActorSystemLocked();
}

void Daemon::EnsureActorSystemLocked() {
  if (actorSystem_) {
    return;
  }
  actorSystem_ = CreateClientActorSystem();
  SetUpTransports();
}

VerifierSettings Daemon::MakeHubVerification(const std::string& name, bool allowUnverifiedLocal) {
  return MakeCommonNameVerifierSettings(
      name, allowUnverifiedLocal ? LocalHostVerification::kUnverifiedAllowed : LocalHostVerification::kVerified);
}

void Daemon::SetUpTransports() {
  const std::string name = configuration_->getString("fileSystemName");
  const std::string proxy = configuration_->getString("proxy", "");

  auto transport = CreateTcpTransport(name, proxy);
  actorSystem_->RegisterTransport(transport);
  transport_ = transport;
  if (const auto service = RestService()) {
    service->RegisterHandler("net", std::make_shared<TcpTransportRest>(transport.get()));
  }
}

struct Daemon::ActorTransportParts {
  std::string scheme;
  std::string name;
  std::string proxy;
  std::unique_ptr<TcpMessageFactory> messageFactory;
  AcceptedConnectionFactory acceptFactory;
  OutgoingConnectionFactory connectFactory;
  std::string label;
  std::string serverNameSuffix;
  VerifierSettings verification;
  std::shared_ptr<TcpTransportConfig> config;
};

std::shared_ptr<TcpActorTransport> Daemon::CreateTcpTransport(const std::string& name, const std::string& proxy) {
  auto transport = CreateActorTransport({
      .scheme = "actor.tcp",
      .name = name,
      .proxy = proxy,
      .messageFactory = std::make_unique<TcpActorMessageFactory>(),
      .acceptFactory = &CreateIncomingConnection<TcpConnection>,
      .connectFactory = &CreateOutgoingConnection<TcpConnection>,
      .label = "Tcp",
      .serverNameSuffix = kKelsumDomain,
      .verification = MakeHubVerification(name, configuration_->getBool(kUnverifiedLocalHubSetting, false)),
      .config = nullptr,
  });
  transport->SetCompressor(std::make_shared<TcpMessageCompressor>(true));
  return transport;
}

std::shared_ptr<TcpActorTransport> Daemon::CreateWebSocketTransport(const std::string& name,
                                                                    const std::string& proxy) {
  ThreadMutexLock lock(mutex_);
  return CreateWebSocketTransportLocked(name, proxy);
}

std::shared_ptr<TcpActorTransport> Daemon::CreateWebSocketTransportLocked(const std::string& name,
                                                                          const std::string& proxy) {
  auto config = std::make_shared<TcpTransportConfig>();
  config->connectTimeoutMs = kHubConnectTimeoutMs;
  config->inactivityTimeoutMs = kHubInactivityTimeoutMs;
  config->compressionEnabled = configuration_->getBool("websocketCompressionEnabled", false);
  // The WebSocket layer deflates whole messages when the peers agree on it;
  // LZ4 on the bodies as well would only cost time, so no compressor is set.
  return CreateActorTransport({
      .scheme = "actor.wss",
      .name = name,
      .proxy = proxy,
      .messageFactory = std::make_unique<WebSocketMessageFactory>(),
      .acceptFactory = &CreateIncomingConnection<WebSocketConnection>,
      .connectFactory = &CreateOutgoingConnection<WebSocketConnection>,
      .label = "Wss",
      .serverNameSuffix = kDefaultLocalHubHost,
      .verification = MakeHostnameVerifierSettings(name, kDefaultLocalHubHost,
                                                   configuration_->getBool(kUnverifiedLocalHubSetting, false)
                                                       ? LocalHostVerification::kUnverifiedAllowed
                                                       : LocalHostVerification::kVerified),
      .config = std::move(config),
  });
}

std::shared_ptr<TcpActorTransport> Daemon::CreateActorTransport(ActorTransportParts parts) {
  if (!actorSystem_) {
    ORVIK_THROW(InvalidStateException("The actor transport needs the actor system."));
  }
  if (!parts.config) {
    parts.config = std::make_shared<TcpTransportConfig>();
    parts.config->connectTimeoutMs = kHubConnectTimeoutMs;
    parts.config->inactivityTimeoutMs = kHubInactivityTimeoutMs;
    parts.config->compressionEnabled = false;
  }
  TLSConfiguration tls;
  tls.clientVerification = std::move(parts.verification);
  tls.sessionHandlers.push_back(std::make_shared<SNISetter>(parts.name + "." + parts.serverNameSuffix));

  TcpTransportParams params;
  params.actorSystem = actorSystem_.get();
  params.tlsContextFactory = std::make_unique<TLSContextFactory>(std::move(tls));
  params.messageFactory = std::move(parts.messageFactory);
  params.proxySettings = parts.proxy;
  params.defaultPort = kHubPort;
  params.scheme = parts.scheme;
  params.config = std::move(parts.config);
  params.proxyResolverFactory = proxyResolverFactory_;
  params.acceptedConnectionFactory = std::move(parts.acceptFactory);
  params.connectionFactory = std::move(parts.connectFactory);
  params.name = parts.label;
  return std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
}

void Daemon::DeactivateKelsum() {
  ThreadMutexLock lock(mutex_);
  DeactivateKelsumLocked();
}

void Daemon::DeactivateKelsumLocked() {
  // The client's teardown goes first, while the actor system it runs on
  // still exists; its failure does not keep the rest standing.
  std::exception_ptr failure;
  if (rendezvous_) {
    // The client's discovery may be parked on a question to an unreachable
    // rendezvous service; told that the connection is down, the proxy fails
    // it at once, instead of holding the client's stop until the call's own
    // time-out.
    try {
      CallExternal(0, rendezvous_, &HeartbeatObserver::OnHeartbeat, false);
    } catch (const std::exception& e) {
      ORVIK_LOG_WARNING(*this, "Failed to release the rendezvous calls: " << e.what());
    }
  }
  if (client_) {
    try {
      client_->Unmount();
    } catch (const std::exception& e) {
      ORVIK_LOG_ERROR(*this, "Failed to unmount the client: " << e.what());
      failure = std::current_exception();
    }
    client_.reset();
  }
  if (const auto service = RestService(); service && service->IsRunning()) {
    service->UnregisterHandler("net");
  }
  if (rendezvous_ && actorSystem_) {
    actorSystem_->StopActor(rendezvous_, kActorSystemStopBound);
  }
  rendezvous_.reset();
  if (actorSystem_) {
    const auto bound =
        ORVIK_DEBUG_CONDITION("Daemon.ActorSystemStopBound") ? std::chrono::seconds(0) : kActorSystemStopBound;
    actorSystem_->Stop(bound);
  }
  // The transport refers to the actor system; it goes first.
  transport_.reset();
  if (actorSystem_) {
    actorSystem_.reset();
    ORVIK_LOG_NOTICE(*this, "Deactivated kelsum " << configuration_->getString("fileSystemName", ""));
  }
  fileSystemMode_ = FileSystemModeParam();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

ActorSystem* Daemon::GetActorSystem() {
  ThreadMutexLock lock(mutex_);
  return actorSystem_.get();
}

std::shared_ptr<TcpActorTransport> Daemon::GetTransport() {
  ThreadMutexLock lock(mutex_);
  return transport_;
}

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
  return std::async(std::launch::async, [this, params] {
    RunStateOperation([this, &params] { LinkToFSInternal(params); }, ClientState::Linked());
  });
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
  try {
    if (!directory.exists()) {
      directory.createDirectories();
    }
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(*this, "Failed to create the root directory " << rootPath_ << ": " << e.what());
    ORVIK_THROW(InitException("Initialization error."));
  }
  if (!directory.isDirectory() && !directory.isDevice()) {
    ORVIK_LOG_ERROR(*this, rootPath_ << " is not a valid root path.");
    ORVIK_THROW(InitException("Initialization error."));
  }
  if (configuration_->getString("rootPath", "") != rootPath_) {
    configuration_->setString("rootPath", rootPath_);
  }
  ORVIK_LOG_INFO(*this, "Root directory set to " << rootPath_);
}

std::future<void> Daemon::UnlinkFromFS() {
  ORVIK_LOG_INFO(*this, "Unlink from kelsum requested: " << configuration_->getString("fileSystemName", ""));
  SetClientState(ClientState::Unlinking("Unlinking from the Kelsum..."));
  return std::async(std::launch::async, [this] { UnlinkFromFSInternal(); });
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
  return std::async(std::launch::async, [this] {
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

// ---- Stop ------------------------------------------------------------------------

void Daemon::Stop() {
  SetClientState(ClientState::Unlinking("Stopping the client..."));
  RunStateOperation([this] { StopInternal(); }, ClientState::Unlinked());
  ThreadMutexLock lock(mutex_);
  configProcessor_.reset();
}

void Daemon::UnregisterPublicHandlers() {
  const auto service = RestService();
  if (service && service->IsRunning()) {
    service->UnregisterHandler("v1");
    service->NotifyExiting();
  }
}

void Daemon::StopInternal() {
  UnregisterPublicHandlers();
  ThreadMutexLock lock(mutex_);
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  ORVIK_LOG_INFO(*this, "Stopping daemon...");
  while (ORVIK_DEBUG_CONDITION("SlowDownDaemonStop")) {
    std::this_thread::sleep_for(kDebugHoldStep);
  }
  RemoveDebugHandlers();
  DeactivateKelsumLocked();
  UnregisterDaemonHandlers();
  portFinder_.Stop();
  StopRestService();
  ReleaseSdk();
  if (EventTracerManager::Instance().IsEnabled()) {
    Poco::Path path(configuration_->getString("configPath"));
    path.setFileName("events-" + std::to_string(GetSystemTimeSeconds()));
    path.pushDirectory("log");
    ORVIK_LOG_WARNING(*this, "Dumping event traces to " << path.toString() << "...");
    EventTracerManager::DumpTraceEvents("all", path.toString());
  }
  ORVIK_LOG_INFO(*this, "Daemon stopped.");
  CrashHandler::MarkExpectedExit();
}

void Daemon::RemoveDebugHandlers() {
  if (const auto service = RestService(); IsDebug() && service && service->IsRunning()) {
    service->UnregisterHandler("debug");
    service->UnregisterHandler("profile");
  }
}

void Daemon::UnregisterDaemonHandlers() {
  if (const auto service = RestService(); service && service->IsRunning()) {
    service->UnregisterHandler("app");
  }
}

void Daemon::StopRestService() {
  if (const auto service = RestService()) {
    service->Stop();
    SetRestService(nullptr);
  }
}
