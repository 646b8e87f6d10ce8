#include "Python/PythonDaemonWrapper.h"

#include <Poco/Environment.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Client/Kelsum/FileSystemClientBase.h"
#include "Client/Kelsum/SettingGroupRegistration.h"
#include "Client/Root/Client.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Proxy/ProxyResolver.h"
#include "ConfigManager/Client/ClientSettingsBuilder.h"
#include "Daemon/DaemonRecords.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "Platform/Base64.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/OwnFiles.h"
#include "Python/ExceptionTranslation.h"
#include "Python/Internal/DaemonSettings.h"
#include "Python/OrvikServicePython.h"
#include "Python/PythonConnectWrapper.h"
#include "Python/PythonDaemon.h"
#include "Python/PythonDataStoresManager.h"
#include "Python/PythonFileSystemWrapper.h"
#include "Rest/RestfulServiceBase.h"

namespace PythonModule {

namespace {

constexpr char kExecutableName[] = "PythonOrvik";
constexpr char kTelemetryName[] = "OrvikPythonSDK";
constexpr char kNotLinked[] = "Not linked to kelsum. Call link_kelsum() first.";

std::string Flag(bool value) { return value ? "true" : "false"; }

std::string DirectoryText(const std::string& path) {
  Poco::Path directory(path);
  directory.makeDirectory();
  return directory.toString();
}

// The operation's prefix before the text the error was raised with; the
// error keeps its type, which tells a program what to do about it.
[[noreturn]] void Fail(const std::string& prefix, const std::exception& e) {
  throw PrefixedFailure(prefix, GetExceptionText(e));
}

std::string DescribeFailure(const PathFailure& failure) {
  try {
    std::rethrow_exception(failure.inner);
  } catch (const std::exception& e) {
    return std::string(GetExceptionText(e)) + ": " + failure.filename;
  } catch (...) {
    return failure.filename;
  }
}

// The directory (`name`: "configuration", "root") made and writable, or the
// system's error on it: the daemon's own check reports only that its start
// or link failed.
void RequireWritableDirectory(const std::string& directory, const std::string& name) {
  const auto refuse = [&directory](int code, const std::string& text) {
    try {
      throw std::system_error(code, std::generic_category(), text);
    } catch (const std::system_error&) {
      throw PathFailure{std::current_exception(), directory, std::nullopt};
    }
  };
  // Each folder made is its owner's alone, as os.makedirs(mode=0o700) makes
  // them; one that another user could change is refused, with what is wrong
  // with it.
  OwnFiles::Descriptor opened;
  try {
    opened = OwnFiles::OpenFolder(directory);
  } catch (const std::system_error& e) {
    const int code = e.code().value();
    if (code != EPERM) {
      refuse(code, "The " + name + " directory cannot be made");
    }
    // The refusal's own text, less the reason's name that the errno adds
    // again.
    std::string why = e.what();
    if (const std::string reason = ": " + e.code().message(); why.ends_with(reason)) {
      why.resize(why.size() - reason.size());
    }
    refuse(code, "The " + name + " directory cannot be used: " + why);
  }
  if (::faccessat(opened.Get(), ".", W_OK, 0) != 0) {
    refuse(errno, "The " + name + " directory cannot be written");
  }
}

SecureString Decoded(const SecureString& base64) {
  std::string decoded = Base64Decode(std::string(base64.data(), base64.size()));
  SecureString secret(decoded.data(), decoded.size());
  std::fill(decoded.begin(), decoded.end(), '\0');
  return secret;
}

const Logger& DaemonLogger() {
  static const Logger logger("PythonDaemon");
  return logger;
}

bool IsNoRootPath(const std::string& rootPath) { return rootPath.empty() || rootPath == "/" || rootPath == "\\"; }

}  // namespace

SettingsMap PythonDaemonWrapper::BuildDefaultConfig(const SettingsMap& settings) {
  const std::string current = boost::filesystem::current_path().string();
  const auto given = [&settings](const char* key) { return settings.find(key); };
  SettingsMap defaults;
  defaults["application.baseName"] = kExecutableName;
  defaults["application.path"] = current;
  defaults["application.executableDir"] = current;
  defaults["application.executablePath"] = current;
  defaults["application.executableName"] = kExecutableName;
  defaults["application.executableBaseName"] = kExecutableName;
  defaults["system.osArchitecture"] = Poco::Environment::osArchitecture();
  defaults["system.nodeName"] = Poco::Environment::nodeName();
  defaults["system.currentDir"] = current;
  defaults["system.pid"] = std::to_string(Poco::Process::id());
  defaults["instanceId"] = "0";
  const auto rootPath = given("rootPath");
  defaults["rootPath"] = DirectoryText(rootPath != settings.end() ? rootPath->second : current);
  const auto configPath = given("configPath");
  defaults["configPath"] = DirectoryText(configPath != settings.end() ? configPath->second : current);
  defaults["application.dir"] = defaults["configPath"];
  defaults["telemetry.component"] = kTelemetryName;
  defaults["telemetry.application"] = kTelemetryName;
  defaults["telemetry.componentVersion"] = std::string(CurrentExecutableVersion.versionFull) + "-beta";
  defaults["logFormat"] = "default";
  if (given("fs.cache.size") == settings.end()) {
    defaults["fs.cache.size"] = "1024";
  }
  defaults["resetLocalFs"] = "true";
  if (given("webservice.url") == settings.end()) {
    const char* fromEnvironment = std::getenv("ORVIK_WEBSERVICE_URL");
    defaults["webservice.url"] =
        fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : kDefaultWebServiceUrl;
  }
  return defaults;
}

void PythonDaemonWrapper::ConfigurationRelease::operator()(Poco::Util::LayeredConfiguration* configuration) const {
  configuration->release();
}

PythonDaemonWrapper::PythonDaemonWrapper(const SettingsMap& settings) {
  try {
    configuration_.reset(new Poco::Util::LayeredConfiguration());
    Poco::AutoPtr<Poco::Util::MapConfiguration> defaults(new Poco::Util::MapConfiguration());
    for (const auto& [key, value] : BuildDefaultConfig(settings)) {
      defaults->setString(key, value);
    }
    configuration_->add(defaults, 0, false);
    Poco::AutoPtr<Poco::Util::MapConfiguration> caller(new Poco::Util::MapConfiguration());
    for (const auto& [key, value] : settings) {
      if (key != "rootPath" && key != "configPath") {
        caller->setString(key, value);
      }
    }
    // At the same priority the later layer is searched first and takes the
    // writes.
    configuration_->add(caller, 0, true);
    RegisterKelsumClientSettingGroups();
    settingsBuilder_ = std::make_unique<Config::ClientSettingsBuilder>();
    // Checked against the settings of the newest format as well, which a
    // linked kelsum's client takes into its node's local layer (the
    // daemon's own catalogue holds those of no format).
    Config::ClientSettingsBuilder checked;
    checked.RegisterDefinitionsForVersion(KelsumVersion::Latest);
    settingWarnings_ = Internal::CheckDaemonSettings(settings, checked);
    service_ = std::make_unique<OrvikServicePython>();
    daemon_ = std::make_unique<PythonDaemon>(configuration_.get(), MakeClient, service_.get(),
                                             settingsBuilder_.get(), MakeRestfulService, CreateProxyResolver,
                                             SetUpDaemonFileLog, [this] { ReleaseLinkObjects(); });
  } catch (const std::exception& e) {
    Fail("Failed to initialize daemon: ", e);
  } catch (...) {
    throw std::runtime_error("Failed to initialize daemon: Unknown error");
  }
}

PythonDaemonWrapper::~PythonDaemonWrapper() {
  if (running_) {
    try {
      Stop();
    } catch (...) {
      // Nobody is left to hear it; the daemon's own destructor stops what
      // is still running.
    }
  }
  ReleaseLinkObjects();
  auth_.reset();
  webClient_.reset();
  daemon_.reset();
  service_.reset();
  settingsBuilder_.reset();
  configuration_.reset();
}

void PythonDaemonWrapper::EnsureRunning() const {
  if (!running_) {
    throw std::runtime_error("Daemon is not running. Call start() first.");
  }
}

void PythonDaemonWrapper::EnsureNotRunning() const {
  if (running_) {
    throw std::runtime_error("Daemon is already running. Call stop() first.");
  }
}

void PythonDaemonWrapper::EnsureAuthenticated() const {
  if (!auth_) {
    throw std::runtime_error("Not authenticated. Call authenticate() with a service account token first.");
  }
}

void PythonDaemonWrapper::EnsureLinked() {
  if (!IsLinked()) {
    throw std::runtime_error(kNotLinked);
  }
}

void PythonDaemonWrapper::EnsureNotLinked() {
  if (IsLinked()) {
    throw std::runtime_error("Already linked to kelsum. Call unlink_kelsum() first.");
  }
}

const PythonWebServiceClient& PythonDaemonWrapper::RequireWebClient() const {
  if (!webClient_) {
    throw std::runtime_error("WebService client not initialized");
  }
  return *webClient_;
}

bool PythonDaemonWrapper::IsLinked() {
  if (!linkedKelsumId_.empty() && !HoldsLink()) {
    // The client went by another road (the REST API): what linked
    // afterwards, if anything, is not the wrapper's link.
    linkedKelsumId_.clear();
    kelsumIdentifier_.clear();
  }
  return !linkedKelsumId_.empty() && daemon_ && daemon_->GetClient() != nullptr &&
         !configuration_->getString("fileSystemName", "").empty();
}

bool PythonDaemonWrapper::HoldsLink() {
  ThreadMutexLock lock(linkObjectsMutex_);
  return linkHeld_;
}

void PythonDaemonWrapper::ReleaseLinkObjects() {
  ThreadMutexLock lock(linkObjectsMutex_);
  linkHeld_ = false;
  // A Python caller may still hold the objects: from now on they raise.
  if (connect_) {
    connect_->Detach();
    connect_.reset();
  }
  dataStoresManager_.reset();
  if (fileSystem_) {
    fileSystem_->Detach();
    fileSystem_.reset();
  }
}

void PythonDaemonWrapper::Start() {
  EnsureNotRunning();
  if (!daemon_) {
    throw std::runtime_error("Daemon not initialized");
  }
  try {
    if (!configuration_->getBool("ephemeral", false)) {
      RequireWritableDirectory(configuration_->getString("configPath"), "configuration");
    }
    daemon_->Start();
    running_ = true;
    // Only now is there a log to tell it: a misspelt key is otherwise
    // nothing but a default that seems to be ignored.
    for (const std::string& warning : settingWarnings_) {
      ORVIK_LOG_WARNING(DaemonLogger(), warning);
    }
    const std::string url =
        ResolveLocalhostInUrl(configuration_->getString("webservice.url", kDefaultWebServiceUrl));
    webClient_ = std::make_unique<PythonWebServiceClient>(url);
  } catch (const PathFailure& failure) {
    throw PrefixedFailure("Failed to start daemon: ", DescribeFailure(failure));
  } catch (const std::exception& e) {
    Fail("Failed to start daemon: ", e);
  }
}

void PythonDaemonWrapper::Stop() {
  EnsureRunning();
  // The daemon stops, and lets go of its folders, also when the unlink
  // before it failed; the first failure is the one told.
  std::exception_ptr failure;
  try {
    if (IsLinked()) {
      UnlinkKelsum();
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  try {
    daemon_->Stop();
    running_ = false;
  } catch (const std::exception&) {
    if (!failure) {
      failure = std::current_exception();
    }
  }
  if (!failure) {
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    Fail("Failed to stop daemon: ", e);
  }
}

ServiceAccountAuth PythonDaemonWrapper::Authenticate(const std::string& token) {
  EnsureRunning();
  if (token.empty()) {
    throw std::invalid_argument("Service account token cannot be empty");
  }
  const PythonWebServiceClient& client = RequireWebClient();
  try {
    ServiceAccountAuth auth;
    auth.credentials = client.AuthenticateServiceAccount(SecureString(token.data(), token.size()));
    auth.memberKeys = client.GetMemberKeys(auth.credentials);
    const WorkspaceInfo workspace = client.GetWorkspace(auth.credentials.workspaceId, auth.memberKeys.accessKey);
    const Auth::WorkspaceMemberData member = client.GetWorkspaceMember(auth.credentials, auth.memberKeys.accessKey);
    auth.workspaceId = workspace.id;
    auth.workspaceName = workspace.name;
    auth.memberId = boost::uuids::to_string(member.memberId);
    auth.accessKey = auth.memberKeys.accessKey;
    try {
      auth.serviceAccountName = client.GetServiceAccount(auth.accessKey).name;
    } catch (const std::exception&) {
      // The name is only shown; the login stands without it.
      auth.serviceAccountName = "service-account";
    }
    auth_ = auth;
    return auth;
  } catch (const std::exception& e) {
    Fail("Authentication failed: ", e);
  }
}

std::vector<KelsumSummary> PythonDaemonWrapper::ListKelsums(const std::string& workspaceId) {
  EnsureRunning();
  EnsureAuthenticated();
  const PythonWebServiceClient& client = RequireWebClient();
  try {
    std::vector<KelsumSummary> summaries;
    for (const KelsumListEntry& entry : client.ListKelsums(workspaceId, auth_->accessKey)) {
      summaries.push_back({entry.id, entry.name, entry.createdAt, entry.totalBytes});
    }
    return summaries;
  } catch (const std::exception& e) {
    Fail("Failed to list kelsums: ", e);
  }
}

std::shared_ptr<PythonFileSystemWrapper> PythonDaemonWrapper::LinkKelsum(const std::string& workspaceId,
                                                                         const std::string& kelsumName,
                                                                         const std::string& kelsumId,
                                                                         const std::string& rootPath) {
  EnsureRunning();
  EnsureAuthenticated();
  EnsureNotLinked();
  const PythonWebServiceClient& client = RequireWebClient();
  if (kelsumName.empty() && kelsumId.empty()) {
    throw std::invalid_argument("Must provide either kelsumName or kelsumId");
  }
  if (!kelsumName.empty() && !kelsumId.empty()) {
    throw std::invalid_argument("Cannot provide both kelsumName and kelsumId");
  }
  try {
    const bool byId = kelsumName.empty();
    const KelsumInfo kelsum = byId ? client.GetKelsum(workspaceId, kelsumId, auth_->accessKey)
                                   : client.FindKelsumByName(workspaceId, kelsumName, auth_->accessKey);
    kelsumIdentifier_ = byId ? kelsumId : kelsumName;
    const Auth::KelsumLinkParams derived =
        PythonWebServiceClient::DeriveLinkParams(auth_->credentials, auth_->memberKeys, kelsum);

    LinkToFileSystemParams params;
    if (!IsNoRootPath(rootPath)) {
      params.rootPath = rootPath;
    }
    params.fileSystemName =
        !kelsum.legacyName.empty() ? kelsum.legacyName : kelsumIdentifier_ + "." + auth_->workspaceName;
    params.rendezvousAddress = ResolveLocalhostInUrl(derived.discoveryServiceEndpoint);
    for (const std::string& endpoint : derived.hubDataEndpoints) {
      params.hubEndpoints.push_back(ResolveLocalhostInUrl(endpoint));
    }
    params.unencryptedPrivateKey = Decoded(derived.privateKey);
    params.unencryptedWorkspaceCommonKey = Decoded(derived.workspaceKey);
    params.workspaceAccessToken = derived.workspaceToken;
    params.kelsumId = derived.kelsumId;
    params.webServiceUrl = ResolveLocalhostInUrl(configuration_->getString("webservice.url", kDefaultWebServiceUrl));
    // Links made from Python never mount: the host has no mount to offer.
    params.noMount = true;

    RequireWritableDirectory(params.rootPath.empty() ? configuration_->getString("rootPath") : params.rootPath,
                             "root");
    daemon_->SetPendingSecret(std::make_unique<SecureString>());
    ReleaseLinkObjects();
    daemon_->LinkToFS(params).get();
    ApplyCacheSize();
    linkedKelsumId_ = derived.kelsumId;

    // Handed out under the daemon mutex: a REST unlink or link that comes
    // meanwhile finds them handed out and detaches them before the client goes.
    std::shared_ptr<PythonFileSystemWrapper> fileSystem;
    daemon_->UseClient([this, &fileSystem](Client* linked, ActorSystem* system) {
      FileSystemClientBase* kelsumClient = linked == nullptr ? nullptr : linked->GetFileSystemClient();
      FileSystemAspects* aspects = kelsumClient == nullptr ? nullptr : kelsumClient->GetFileSystemAspects();
      if (aspects == nullptr) {
        throw std::runtime_error("Failed to get FileSystem interface after linking");
      }
      std::unique_ptr<PythonDataStoresManager> manager = PythonDaemon::CreateDataStoresManager(linked, system);
      fileSystem = std::make_shared<PythonFileSystemWrapper>(static_cast<FileSystem*>(aspects));
      ThreadMutexLock lock(linkObjectsMutex_);
      dataStoresManager_ = std::move(manager);
      fileSystem_ = fileSystem;
      linkHeld_ = true;
    });
    return fileSystem;
  } catch (const PathFailure& failure) {
    throw PrefixedFailure("Failed to link to kelsum: ", DescribeFailure(failure));
  } catch (const std::exception& e) {
    Fail("Failed to link to kelsum: ", e);
  }
}

void PythonDaemonWrapper::ApplyCacheSize() {
  // The in-memory kelsum has no data cache.
  if (configuration_->getBool("memfs", false)) {
    return;
  }
  // The data cache's own setting, given by its full name, is this node's
  // already: the link wrote it as it started the cache.
  if (configuration_->has("DataCache.Size")) {
    return;
  }
  try {
    // This node's size of the kelsum's data cache, which takes it at once.
    daemon_->SetCacheSize(configuration_->getUInt("fs.cache.size"));
  } catch (const std::exception&) {
    // A link whose cache would not take its bound is no link.
    daemon_->UnlinkFromFS().get();
    throw;
  }
}

void PythonDaemonWrapper::UnlinkKelsum() {
  EnsureRunning();
  EnsureLinked();
  ReleaseLinkObjects();
  try {
    daemon_->UnlinkFromFS().get();
  } catch (const std::exception& e) {
    Fail("Failed to unlink from kelsum: ", e);
  }
  linkedKelsumId_.clear();
  kelsumIdentifier_.clear();
}

std::shared_ptr<PythonConnectWrapper> PythonDaemonWrapper::GetConnect() {
  EnsureRunning();
  EnsureLinked();
  {
    ThreadMutexLock lock(linkObjectsMutex_);
    if (connect_) {
      return connect_;
    }
  }
  // Linked when checked; an unlink on another thread may take the link
  // from here on.
  ORVIK_DEBUG_POINT("PythonDaemon.GetConnect.Linked");
  std::shared_ptr<RSACryptoBase> adminCrypto;
  try {
    adminCrypto = daemon_->GetAdminGroupCrypto();
  } catch (const ActorStoppedException&) {
    // The link went under the call: it fails as any call of a link that
    // has gone, not as a refusal of the user.
    throw std::runtime_error(kNotLinked);
  } catch (const std::exception&) {
    // An identity service that cannot answer makes no administrator.
  }
  // Without the link's actors (an unlink on another thread took them) the
  // answer says nothing of whether the user is an administrator.
  if (adminCrypto == nullptr && daemon_->GetClientConfigManagerRef() == nullptr) {
    throw std::runtime_error(kNotLinked);
  }
  if (adminCrypto == nullptr) {
    throw std::runtime_error("Connect is not available: user is not an admin");
  }
  const SecureString commonKey = daemon_->GetCommonConfigKey();
  const std::string hubKey = daemon_->GetHubRsaPublicKey();
  const std::string principal = auth_ ? auth_->serviceAccountName : std::string();
  // Made and handed out under the daemon mutex, on the client of the
  // wrapper's own link only: one that went meanwhile is never reached.
  std::shared_ptr<PythonConnectWrapper> connect;
  daemon_->UseClient([&](Client* linked, ActorSystem* /*system*/) {
    ThreadMutexLock lock(linkObjectsMutex_);
    if (!linkHeld_) {
      throw std::runtime_error(kNotLinked);
    }
    if (!connect_) {
      const NodeId node = PythonDaemon::NodeIdOf(linked);
      FileSystemClientBase* kelsumClient = linked->GetFileSystemClient();
      connect_ = std::make_shared<PythonConnectWrapper>(
          dataStoresManager_.get(), static_cast<FileSystem*>(kelsumClient->GetFileSystemAspects()),
          kelsumClient->GetFileSystemExtended(), kelsumClient->GetExternalFiles(), adminCrypto, hubKey, commonKey,
          node, principal);
    }
    connect = connect_;
  });
  return connect;
}

SettingsMap PythonDaemonWrapper::GetStatus() {
  SettingsMap status;
  const bool linked = IsLinked();
  status["running"] = Flag(running_);
  status["linked"] = Flag(linked);
  status["authenticated"] = Flag(auth_.has_value());
  if (auth_) {
    status["workspace_id"] = auth_->workspaceId;
    status["workspace_name"] = auth_->workspaceName;
    status["service_account"] = auth_->serviceAccountName;
  }
  if (linked) {
    status["kelsum_id"] = linkedKelsumId_;
    status["kelsum_identifier"] = kelsumIdentifier_;
    if (daemon_) {
      try {
        const DaemonStatus daemonStatus = daemon_->GetStatus();
        status["user"] = daemonStatus.user;
        status["mount_point"] = daemonStatus.mountPoint;
        status["is_admin"] = Flag(daemonStatus.isAdmin);
      } catch (const std::exception&) {
        // The daemon's part is optional; the wrapper's own part stands.
      }
    }
  }
  return status;
}

}  // namespace PythonModule
