#include "Daemon/Daemon.h"

#include <openssl/rand.h>

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <algorithm>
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
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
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
#include "Common/Utils/OwnFiles.h"
#include "Common/Utils/OwnThreads.h"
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
#include "DevSupport/DebugActions.h"
#include "DevSupport/DebugPoint.h"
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

constexpr char kDefaultPortFinderEndpoint[] = "127.0.0.1:7775";
constexpr char kDefaultRestEndpoint[] = "127.0.0.1";
constexpr std::size_t kRestSecretBytes = 32;
// The identity provider of the users the kelsum itself logs in.
constexpr char kOwnIdentityProvider[] = "orvik";
// The request paths every local process may use without the REST secret:
// the public listing and the information document that other daemons'
// port finders probe. Without the secret they say only what a client needs
// to find the daemon: that it is one, and of which version.
const char* const kOpenRestPaths[] = {"v1", "app/info"};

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

/// "AwaitHold": "Hold" for a point that an actor passes, which yields that
/// actor instead of blocking its thread: while the condition
/// "DebugPoint.AwaitHold" is set, the actor's call awaits a millisecond at
/// a time and the actor takes its other messages meanwhile, so that what is
/// sent to it while the call is held piles up in its own queues. On a
/// thread that runs no resumable actor it holds the thread as "Hold" does.
/// A condition of its own, so that points armed with "Hold" meanwhile pass
/// at once. Registered by a daemon in debug mode; it lives here, not among
/// the built-in actions, since those know no actors.
class AwaitHoldAction final : public DebugAction {
 public:
  static constexpr char kCondition[] = "DebugPoint.AwaitHold";

  AwaitHoldAction() : DebugAction("AwaitHold") {}

 protected:
  void DoFire() override {
    ResumableActor* actor = ResumableActorHostBase::currentActor;
    if (actor == nullptr) {
      HoldThreadWhileDebugCondition(kCondition);
      return;
    }
    while (DevSupportInternal::CheckDebugCondition(kCondition)) {
      actor->AwaitDelay(1);
    }
  }
};

}  // namespace

using DaemonInternal::InstanceFolder;
using DaemonInternal::kDebugHoldStep;
using DaemonInternal::kDefaultDirName;
using DaemonInternal::kInstanceMask;

void SetUpDaemonFileLog(Poco::Util::LayeredConfiguration* configuration) {
  if (configuration->getBool("ephemeral", false)) {
    return;
  }
  Poco::Path path(configuration->getString("configPath"));
  path.makeDirectory();
  path.setFileName(configuration->getString("application.executableBaseName"));
  path.pushDirectory("log");
  // The folder is the daemon's alone: the log tells what it did with which
  // names. It is reached from the configuration folder's descriptor, judged
  // as every folder of the daemon's is.
  const OwnFiles::Descriptor config = OwnFiles::OpenFolder(configuration->getString("configPath"));
  OwnFiles::OwnFolderAt(config.Get(), "log", path.parent().toString());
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
  ReleaseFolders();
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
  // Before the configuration file is read or the log opened: a second
  // daemon on the folder leaves the first's files untouched.
  // The lock's open makes the folder, and refuses one that another user
  // could change, before anything is read from it or written to it.
  configLock_ = std::make_unique<FolderLock>(configuration_->getString("configPath"));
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
  // The file logs the hook opens are this daemon's, which its stop closes
  // as they were opened, whatever the configuration says by then.
  const std::vector<std::string> before = LoggingSystem::Instance().FileLogPaths();
  loggingHook_(configuration_);
  for (const std::string& path : LoggingSystem::Instance().FileLogPaths()) {
    if (std::find(before.begin(), before.end(), path) == before.end()) {
      fileLogs_.push_back(path);
    }
  }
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
  // Once per process: a later daemon finds it registered already.
  static_cast<void>(DebugPointManager::Instance().RegisterAction(std::make_shared<AwaitHoldAction>()));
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

bool Daemon::CarriesRestSecret(const std::vector<std::pair<std::string, std::string>>& headers) const {
  const auto service = RestService();
  return service != nullptr && service->CarriesSecret(headers);
}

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
      // A user of the kelsum's own logins reports no provider.
      status.identityProvider = user->provider.empty() ? kOwnIdentityProvider : user->provider;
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
  bool existed = false;
  ChangeLogging(
      [&]() NO_THREAD_SAFETY_ANALYSIS { existed = loggersConfiguration_->SetLogLevel(level, logger, reset); });
  return existed;
}

void Daemon::SetLogFormat(const std::string& format) {
  ChangeLogging([&]() NO_THREAD_SAFETY_ANALYSIS { loggersConfiguration_->SetLogFormat(format); });
}

void Daemon::ChangeLogging(const std::function<void()>& change) {
  ThreadMutexLock lock(mutex_);
  // Its settings change together, and are kept: a restart must find the
  // level or format the answer said was set.
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  try {
    change();
  } catch (...) {
    transaction.Abort();
    throw;
  }
  if (!transaction.Commit()) {
    ORVIK_THROW(IoException("Unable to save the configuration file (see the log)."),
                configProcessor_->GetConfigFilePath());
  }
}

// ---- Stop ------------------------------------------------------------------------

void Daemon::Stop() {
  SetClientState(ClientState::Unlinking("Stopping the client..."));
  // Whatever fails on the way, the stopped daemon holds its folders no
  // more: kept, they would refuse every later daemon of the process.
  const ScopedAction release([this] {
    ThreadMutexLock lock(mutex_);
    configProcessor_.reset();
    ReleaseFolders();
  });
  RunStateOperation([this] { StopInternal(); }, ClientState::Unlinked());
}

void Daemon::ReleaseFolders() {
  rootLock_.reset();
  // The daemon's file logs end with it: a later daemon of the process
  // writes only into its own.
  for (const std::string& path : std::exchange(fileLogs_, {})) {
    LoggingSystem::Instance().CloseFileLog(path);
  }
  configLock_.reset();
}

void Daemon::UnregisterPublicHandlers() {
  const auto service = RestService();
  if (service && service->IsRunning()) {
    service->UnregisterHandler("v1");
    service->NotifyExiting();
  }
}

std::future<void> Daemon::StartTask(std::function<void()> body) {
  {
    ThreadMutexLock lock(tasksMutex_);
    ++runningTasks_;
  }
  const auto finished = [this] {
    ThreadMutexLock lock(tasksMutex_);
    if (--runningTasks_ == 0) {
      tasksIdle_.notify_all();
    }
  };
  try {
    const ProgramSignalsBlocked blocked;
    return std::async(std::launch::async, [body = std::move(body), finished] {
      const ScopedAction done(finished);
      body();
    });
  } catch (...) {
    finished();
    throw;
  }
}

void Daemon::AwaitTasks() {
  ThreadMutexLock lock(tasksMutex_);
  tasksIdle_.wait(lock.Native(), [this]() NO_THREAD_SAFETY_ANALYSIS { return runningTasks_ == 0; });
}

void Daemon::StopInternal() {
  UnregisterPublicHandlers();
  // A link or unlink under way ends first. Its task takes the daemon mutex,
  // and whoever holds its future waits for it when letting go: the stop
  // must not hold the mutex meanwhile.
  AwaitTasks();
  // A link that ended meanwhile said Linked.
  SetClientState(ClientState::Unlinking("Stopping the client..."));
  {
    ThreadMutexLock lock(mutex_);
    ConfigProcessor::Transaction transaction(configProcessor_.get());
    ORVIK_LOG_INFO(*this, "Stopping daemon...");
    while (ORVIK_DEBUG_CONDITION("SlowDownDaemonStop")) {
      std::this_thread::sleep_for(kDebugHoldStep);
    }
    RemoveDebugHandlers();
    DeactivateKelsumLocked();
  }
  UnregisterDaemonHandlers();
  // A request that passed the handler's stop notice may have started one
  // more; with "app" gone, none starts after it.
  AwaitTasks();
  ThreadMutexLock lock(mutex_);
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  DeactivateKelsumLocked();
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
