// The long-lived object that serves kelsums in one process: started once by
// its host, it runs the local REST service with the daemon's control routes
// and the port-finder endpoint, keeps the client state, makes the actor
// system and the hub transport when a kelsum needs them, and stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/SpinLock.h"
#include "Crypto/CertificateVerifier.h"
#include "Daemon/ClientState.h"
#include "Daemon/DaemonRecords.h"
#include "Daemon/OrvikPortFinderRest.h"
#include "FileSystem/Interface/FileSystemRecords.h"

namespace Poco {
class Path;
}
namespace Poco::Util {
class AbstractConfiguration;
class LayeredConfiguration;
}  // namespace Poco::Util
namespace Config {
class ConfigSettingsBuilder;
}
class ActorSystem;
class ActorRefBase;
class Client;
struct ClientParams;
struct MountParams;
struct RegistrationInfo;
class ConfigProcessor;
class FolderLock;
class LoggersConfiguration;
class ProxyResolverBase;
class RestfulServiceBase;
class RootedPath;
class SecureString;
class TcpActorTransport;
struct UserTokens;
namespace Auth {
struct KelsumLinkParams;
}

/// The default logging hook: unless "ephemeral" is set, the process's file
/// log in the directory "log" of "configPath", named by
/// "application.executableBaseName", keeping 10 archived files; then
/// "Process Image: " and "Local time: " at information level.
void SetUpDaemonFileLog(Poco::Util::LayeredConfiguration* configuration);

/// Every operation that changes the daemon's state takes the daemon mutex, a
/// plain mutex: no operation calls another that takes it, so none re-enters
/// it. The client state and the system information each have a spin lock of
/// their own, held only while a record is copied, so the status and
/// information documents answer while an operation holds the daemon mutex.
class Daemon : public Logger {
 public:
  using RestServiceFactory = OrvikPortFinderRest::RestServiceFactory;
  using ProxyResolverFactory =
      std::function<std::unique_ptr<ProxyResolverBase>(const std::string&, const std::string&)>;
  using LoggingHook = std::function<void(Poco::Util::LayeredConfiguration*)>;
  /// Makes the client of a link from what the daemon hands it (actor
  /// system, transport, configuration, REST service, instance directory,
  /// stage reports): how a host chooses its client, its mount among others.
  using ClientFactory = std::function<std::unique_ptr<Client>(const ClientParams&)>;

  /// The setting that holds the secret every local REST request but the
  /// open ones must carry as "Authorization: Bearer <secret>". When absent at
  /// Start, a random one is made and stored there (persisted with the
  /// configuration, which only its owner may read).
  static constexpr char kRestSecretSetting[] = "restSecret";
  /// The setting that lets a hub whose kelsum name ends in ".local" be
  /// reached without certificate checks (development hubs); off by default,
  /// since a name alone must never switch the checks off.
  static constexpr char kUnverifiedLocalHubSetting[] = "allowUnverifiedLocalHub";
  /// The hub service's domain below which each kelsum has its name.
  static constexpr char kKelsumDomain[] = "kelsums.orvik.io";
  /// The hub service's host for WebSocket connections: the suffix of their
  /// server name and the name their certificate must carry.
  static constexpr char kDefaultLocalHubHost[] = "hub.orvik.io";
  /// The time-outs of the hub transports' connections.
  static constexpr int64_t kHubConnectTimeoutMs = 10000;
  static constexpr int64_t kHubInactivityTimeoutMs = 1800000;
  /// The port of the hub's actor transport.
  static constexpr uint16_t kHubPort = 8910;
  /// How long the actor system's actors may take to stop when a kelsum is
  /// deactivated before the process is ended.
  static constexpr std::chrono::seconds kActorSystemStopBound{300};

  /// Reads the system information; a missing "system.osArchitecture",
  /// "system.nodeName", "system.pid" or "system.currentDir" throws
  /// Poco::NotFoundException.
  Daemon(Poco::Util::LayeredConfiguration* configuration, OrvikServiceBase* serviceHost,
         const Config::ConfigSettingsBuilder* settingsBuilder, const RestServiceFactory& restServiceFactory,
         ProxyResolverFactory proxyResolverFactory, const LoggingHook& loggingHook);
  /// The same with the host's client factory; empty: the client CreateClient
  /// makes without one.
  Daemon(Poco::Util::LayeredConfiguration* configuration, const ClientFactory& clientFactory,
         OrvikServiceBase* serviceHost, const Config::ConfigSettingsBuilder* settingsBuilder,
         const RestServiceFactory& restServiceFactory, ProxyResolverFactory proxyResolverFactory,
         const LoggingHook& loggingHook);
  /// Stops (this class's own Stop), then releases everything.
  virtual ~Daemon();

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// Configuration directory and processor (unless "ephemeral"), loggers,
  /// SSL, the AWS SDK, the system-information log, the port-finder
  /// endpoint, the REST service with "v1" and "app" (and "debug",
  /// "profile" when "debug" is set) behind the REST secret, the crash
  /// handler. Throws on failure; what was set up stays until Stop.
  virtual void Start();

  /// Unlinking "Stopping the client...", then the stop sequence under
  /// RunStateOperation (waiting while the debug condition
  /// "SlowDownDaemonStop" holds; Unlinked on success), then the configuration
  /// processor, the folders and the file logs the logging hook opened are
  /// released, also when a step failed. A link or unlink under way ends
  /// first, before the stop takes the daemon mutex, and "app" is
  /// unregistered without it, so that neither waits for the other. A failed
  /// step leaves Unlinked with its code and throws.
  virtual void Stop();

  DaemonSystemInfo GetSystemInfo() const;
  static std::string GetDefaultDirectory();

  ClientState GetClientState() const;
  void SetClientState(ClientState state);
  /// The stage callback of the client: stage 0 is Linking, any other
  /// Unlinking, with the message.
  void ReportClientStage(int stage, const std::string& message);

  /// Runs `operation` on the calling thread; stores `prepared` when it
  /// returns, Unlinked with the failure's code (1 to 9) and text when it
  /// throws (the failure is rethrown). The pending secret is wiped when
  /// `prepared` is Linked or Unlinked.
  void RunStateOperation(const std::function<void()>& operation, ClientState prepared);

  /// The status: the client state alone unless Linked (no mutex then).
  DaemonStatus GetStatus();

  /// Logs "Requesting process termination." and asks the platform to end
  /// the process.
  void RequestProcessTermination();

  /// The setting that holds the web service's public key (PEM) with which
  /// the workspace access tokens of link requests are verified.
  static constexpr char kWorkspaceTokenKeySetting[] = "workspaceTokenKey";
  std::string GetWorkspaceTokenKey() const;

  /// Whether the host runs the daemon as an operating-system service.
  bool IsService() const;

  /// Through the loggers configuration (see LoggersConfiguration), under
  /// the daemon mutex and inside a configuration transaction, committed when
  /// the change succeeds and aborted when it fails; a commit that cannot be
  /// saved throws IoException.
  bool SetLogLevel(const std::string& level, const std::string& logger, bool reset);
  void SetLogFormat(const std::string& format);

  /// Starts the link on a thread of its own (client state Linking "Setting
  /// up the link procedure...", then Linked or Unlinked with the failure's
  /// code); the future holds the failure. The link writes its settings,
  /// makes the root directory, the actor system, the hub transport and the
  /// rendezvous registration, creates the client (CreateClient) and has it
  /// link, and mount unless `noMount` is set; a failure takes down what the
  /// link set up, and a failed activation also takes back the settings the
  /// link wrote, all but "webServiceUrl" and the one-time start options
  /// "resetLocalFs", "resetCacheLocation" and "requireCacheDirExists" (left
  /// for the kelsum client's next start; "syncStaleMetadata" goes after
  /// every link). A service's successful link has its host keep the
  /// credentials (PersistCredentials). While the debug condition
  /// "Daemon.HoldLink" holds, the link waits before the actor system is
  /// made, with the daemon mutex held. The steps pass the debug points "Daemon.Link.ActorSystem",
  /// "Daemon.Link.Rendezvous", "Daemon.Link.CreateClient" and
  /// "Daemon.Link.ClientLink" before them and "Daemon.Link.Linked" after
  /// the client's link.
  std::future<void> LinkToFS(const LinkToFileSystemParams& params);

  /// Asks the service host to keep the link's credentials and `secret` (the
  /// link password, may be null) in its credential store, and logs whether
  /// it did; a refusal or a failure of the host never fails the caller. A
  /// successful link of a daemon that runs as a service calls it.
  void PersistCredentials(const LinkToFileSystemParams& params, const SecureString* secret);

  /// The client of the linked kelsum; null without one. It stays valid
  /// until the next link, unlink, deactivation or stop.
  Client* GetClient();
  /// Runs `use` with the client of the linked kelsum (null without one) and
  /// the actor system of the link (null without one) under the daemon
  /// mutex, so that no link, unlink or stop, from whatever thread, frees
  /// them meanwhile. `use` must not call the daemon, and must not wait for
  /// anything that does.
  void UseClient(const std::function<void(Client*, ActorSystem*)>& use);

  /// Starts the unlink on a thread of its own (Unlinking "Unlinking from the
  /// Kelsum...", then Unlinked): the kelsum is deactivated and its link
  /// settings removed.
  std::future<void> UnlinkFromFS();

  /// Starts linked to the kelsum the configuration names, with the link
  /// credentials the web service hands out for it (RetrieveCryptoCredentials),
  /// mounted at "mountPoint" (a snapshot view started over a mounted link
  /// keeps the current mount point), as "user" (default "root")
  /// (Linking "Setting up a daemon...", then Linked, or Unlinked with the
  /// failure's code: a view that cannot be read, such as "fileSystemMode" 1
  /// without "snapshotId", included).
  std::future<void> StartAsService();

  /// The rendezvous service's registration of the kelsum named by
  /// "fileSystemName" (InvalidArgumentException "Filesystem name must be
  /// passed" without one). An unlinked daemon builds the link machinery for
  /// the lookup and takes it down again with the settings it wrote; a linked
  /// one asks through its link and ignores a "proxy" with a warning. No
  /// active kelsum of that name: std::runtime_error "There is currently no
  /// active Kelsum registered by this name.".
  RegistrationInfo DiscoverKelsum(const DiscoverKelsumParams& params);

  /// What a link to the kelsum `configuration` names needs, from the web
  /// service at "webServiceUrl" (through "proxy"), asked as "user" with the
  /// pending secret as the password: the keys (decoded from Base64), the
  /// workspace token, the kelsum id and the hub endpoints, with
  /// "webServiceUrl" as the web-service address. "fileSystemName" is the
  /// kelsum's name and its workspace's joined by "."; any other form throws
  /// InvalidArgumentException "Invalid --fs value. It should be in the
  /// format kelsumName.workspaceName.". The question runs in an actor system
  /// of its own, gone when the call returns; nothing of the daemon changes.
  Auth::KelsumLinkParams RetrieveCryptoCredentials(Poco::Util::AbstractConfiguration* configuration) const;

  /// The view the settings give: "fileSystemMode" 1 with the required
  /// "snapshotId", 2 all snapshots, anything else live.
  FileSystemModeParam ReadFileSystemModeParam() const;

  /// Operations on the linked kelsum. Without one, each throws
  /// InvalidStateException "You need to link to a kelsum first."; the three
  /// synchronisation operations need only a client ("There is no active
  /// client." without one).
  void MountFS(const MountParamsBase& params);
  /// Removes the mount settings and the mount ("Unmount requested."); the
  /// kelsum stays linked. Needs only "fileSystemName".
  void UnmountFS();
  void SyncFS();
  void SuspendFSSync();
  void ResumeFSSync();
  void ReconfigureObjectStore(const FileSystemInitParams& params);
  /// Hands new single-sign-on tokens to the linked kelsum's client.
  void UpdateSsoTokens(const UserTokens& tokens);
  /// Changes the linked kelsum's password; a daemon that runs as a service
  /// then has its host keep the new one (PersistCredentials).
  void ChangeFSPassword(const SecureString& oldPassword, const SecureString& newPassword);

  /// Creates the kelsum "fileSystemName" of `params` names (the whole map
  /// goes to the client) through a temporary link on the caller's thread:
  /// Linking "Initializing the Kelsum...", then Unlinked, code 0, or
  /// Unlinked with the failure's code (the failure is rethrown; a missing
  /// "fileSystemName" is std::out_of_range). Any linked kelsum is forgotten
  /// first; the temporary client, actor system and settings never outlive
  /// the call, and a "rendezvousAddress", "rootPath" or "proxy" the daemon
  /// had before comes back.
  void InitializeFS(const FileSystemInitParams& params);

  /// The client of a new link, on the daemon's actor system, transport,
  /// configuration and REST service, with the root directory as its
  /// instance directory and its stage reports as the client state; it has
  /// no mount factory, so only a link without mount parameters succeeds,
  /// unless the host's client factory makes it. A host that mounts hands
  /// a factory or overrides it.
  virtual std::unique_ptr<Client> CreateClient() REQUIRES(mutex_);
  /// The linked kelsum's size and limits, asked of its file-system actor;
  /// all zero while there is none.
  FsSize GetFsSize();
  FsLimits GetFsLimits();

  /// Makes the actor system and the hub transport unless the actor system
  /// exists. A missing "fileSystemName" throws Poco::NotFoundException.
  void EnsureActorSystem();
  /// Tells the rendezvous proxy that its connection is down (its calls fail
  /// at once), takes the client down, unregisters "net" and stops and
  /// destroys the actor system, ending the process when its actors take
  /// longer than kActorSystemStopBound (no time at all while the debug
  /// condition "Daemon.ActorSystemStopBound" holds, so the bound can be seen
  /// at work).
  void DeactivateKelsum();
  /// The actor system of the current link; null without one.
  ActorSystem* GetActorSystem();
  std::shared_ptr<TcpActorTransport> GetTransport();

  /// The WebSocket variant of the hub transport ("actor.wss", carrier
  /// "Wss") for kelsum `name` on the daemon's actor system: plain frame
  /// bodies (no LZ4 compressor), permessage-deflate when the setting
  /// "websocketCompressionEnabled" is set (off when absent), the hub host
  /// kDefaultLocalHubHost checked on its certificate. Neither started nor
  /// registered. Throws InvalidStateException without an actor system.
  std::shared_ptr<TcpActorTransport> CreateWebSocketTransport(const std::string& name, const std::string& proxy);

  /// The verification of the hub of kelsum `name`: the trusted CA
  /// certificates and a common-name check, unless the name ends in ".local"
  /// and `allowUnverifiedLocal` is set.
  static VerifierSettings MakeHubVerification(const std::string& name, bool allowUnverifiedLocal);

  /// The endpoint through which other daemons find this one's REST port.
  OrvikPortFinderRest& GetPortFinder() { return portFinder_; }

  /// The REST service while it exists (from Start to Stop).
  std::shared_ptr<RestfulServiceBase> GetRestService();

  /// Whether a local REST request with these headers carries the daemon's
  /// REST secret: the routes open to every local process ("v1",
  /// "app/info") tell only such a request more than a client needs to find
  /// the daemon.
  bool CarriesRestSecret(const std::vector<std::pair<std::string, std::string>>& headers) const;

  /// Replaces the secret the next link takes, wiping the previous one.
  void SetPendingSecret(std::unique_ptr<SecureString> secret);
  bool HasPendingSecret();

 protected:
  /// Runs under the daemon mutex just before the client goes or is
  /// replaced, whichever road takes it (an unlink or link asked for over
  /// REST, the host's own, a failed link, a stop): a host that handed out
  /// objects working on the client detaches them here, before their
  /// targets are freed. It must not call the daemon. Nothing by default.
  virtual void OnClientLeaving();

 private:
  /// OnClientLeaving when there is a client.
  void ReleaseClientUsers() REQUIRES(mutex_);
  std::shared_ptr<ActorRefBase> FindFileSystemActor();
  void ReadSystemInfo();
  void StartLocked() REQUIRES(mutex_);
  /// Stops what a start that failed had already set going.
  void TearDownFailedStart() REQUIRES(mutex_);
  /// Gives back this daemon's hold on the object-store SDK, once.
  void ReleaseSdk() REQUIRES(mutex_);
  void SetUpConfiguration() REQUIRES(mutex_);
  void SetUpConfigDir() REQUIRES(mutex_);
  void ResolveRootPath() REQUIRES(mutex_);
  static void AppendInstanceDir(Poco::Path& path, unsigned int instance);
  void SetUpLogging() REQUIRES(mutex_);
  void LogSystemInfo();
  void StartPortFinder() REQUIRES(mutex_);
  void PrepareRestService() REQUIRES(mutex_);
  void SetUpRestSecret() REQUIRES(mutex_);
  void AddDebugHandlers() REQUIRES(mutex_);
  void RegisterRestHandlers() REQUIRES(mutex_);
  void StartRestService() REQUIRES(mutex_);
  /// `change` of the loggers configuration as SetLogLevel describes it.
  void ChangeLogging(const std::function<void()>& change) EXCLUDES(mutex_);
  void StopInternal();
  void UnregisterPublicHandlers();
  void RemoveDebugHandlers() REQUIRES(mutex_);
  /// Never under the daemon mutex: the "app" handler's running request may
  /// wait for it, and the handler may hold the future of a link or unlink
  /// whose task does.
  void UnregisterDaemonHandlers() EXCLUDES(mutex_);
  /// `body` on a thread of its own (std::async), counted among the running
  /// link and unlink tasks until it returns.
  std::future<void> StartTask(std::function<void()> body) EXCLUDES(tasksMutex_);
  /// Waits until no link or unlink task runs; never under the daemon mutex,
  /// which they take.
  void AwaitTasks() EXCLUDES(tasksMutex_, mutex_);
  void StopRestService() REQUIRES(mutex_);
  void EnsureActorSystemLocked() REQUIRES(mutex_);
  void SetUpTransports() REQUIRES(mutex_);
  /// The TCP hub transport ("actor.tcp") with LZ4 frame compression.
  std::shared_ptr<TcpActorTransport> CreateTcpTransport(const std::string& name, const std::string& proxy)
      REQUIRES(mutex_);
  std::shared_ptr<TcpActorTransport> CreateWebSocketTransportLocked(const std::string& name,
                                                                    const std::string& proxy) REQUIRES(mutex_);
  /// What both hub transports share, from the parts of one (defined with
  /// the transport code): the server name is the kelsum name "." the
  /// server-name suffix; no configuration stands for the default time-outs
  /// with compression off. Throws InvalidStateException without an actor
  /// system.
  struct ActorTransportParts;
  std::shared_ptr<TcpActorTransport> CreateActorTransport(ActorTransportParts parts) REQUIRES(mutex_);
  void DeactivateKelsumLocked() REQUIRES(mutex_);
  void LinkToFSInternal(const LinkToFileSystemParams& params);
  struct ActivationParams;
  void StartAsServiceInternal(const Auth::PrincipalKey& principal, const FileSystemModeParam& mode);
  void UnlinkFromFSInternal();
  void InitializeFSInternal(const FileSystemInitParams& params);
  void ActivateKelsum(const ActivationParams& params) REQUIRES(mutex_);
  /// A label the settings catalogue's "FileSystem.MountPointWindowsLabel"
  /// refuses fails with InvalidArgumentException "Invalid mount point drive
  /// label.".
  void ValidateMountPointDriveLabel(const std::optional<std::string>& label) const;
  /// The mount of `params`: the mount point absolute and canonical as far
  /// as it exists, the root point in the kelsum's own form, the flags, the
  /// view and the names from the settings.
  std::unique_ptr<MountParams> BuildMountParams(const MountParamsBase& params) const;
  /// The base directory and the client's directory below it: a trailing
  /// instance folder of `instance` and a ".orvik" before it belong to the
  /// client's part, the rest is the base.
  static RootedPath SplitRootPath(const std::string& rootPath, unsigned int instance);
  SecureString CopyPendingSecret() const;
  void SetUpRootDir() REQUIRES(mutex_);
  void LockRootDir() REQUIRES(mutex_);
  void ReleaseFolders() REQUIRES(mutex_);
  void ForgetKelsumLocked() REQUIRES(mutex_);
  void ClearMountSettings() REQUIRES(mutex_);
  void SetUpRendezvous() REQUIRES(mutex_);
  std::shared_ptr<RestfulServiceBase> RestService() const;
  void SetRestService(std::shared_ptr<RestfulServiceBase> service);
  void OnLogLevelChanged(std::string level);
  void WipePendingSecret();
  bool IsDebug() const;
  [[noreturn]] void ThrowNotLinked() const;
  [[noreturn]] void ThrowNoClient() const;
  void RequireLinkedClient() const REQUIRES(mutex_);

  // Borrowed, set in the constructor.
  OrvikServiceBase* const serviceHost_;
  Poco::Util::LayeredConfiguration* const configuration_;
  const Config::ConfigSettingsBuilder* const settingsBuilder_;
  const RestServiceFactory restServiceFactory_;
  const ProxyResolverFactory proxyResolverFactory_;
  const LoggingHook loggingHook_;
  const ClientFactory clientFactory_;

  ThreadMutex mutex_;
  std::unique_ptr<LoggersConfiguration> loggersConfiguration_ GUARDED_BY(mutex_);
  std::string rootPath_ GUARDED_BY(mutex_);
  // Copied under its spin lock, so the stop's first step reaches the REST
  // handlers while another operation holds the daemon mutex; replaced only
  // by Start and Stop, which hold the daemon mutex.
  mutable SpinLock restLock_;
  std::shared_ptr<RestfulServiceBase> restService_ GUARDED_BY(restLock_);
  OrvikPortFinderRest portFinder_;
  std::unique_ptr<ActorSystem> actorSystem_ GUARDED_BY(mutex_);
  std::shared_ptr<TcpActorTransport> transport_ GUARDED_BY(mutex_);
  // The rendezvous registration of the current link (its proxy actor).
  std::shared_ptr<ActorRefBase> rendezvous_ GUARDED_BY(mutex_);
  std::unique_ptr<ConfigProcessor> configProcessor_ GUARDED_BY(mutex_);
  // Held from the start to the stop: two daemons on one configuration
  // folder would write one file and one log, and on one root folder would
  // share one node's identity and local data. The root's is taken by the
  // link that first uses the folder.
  std::unique_ptr<FolderLock> configLock_ GUARDED_BY(mutex_);
  std::unique_ptr<FolderLock> rootLock_ GUARDED_BY(mutex_);
  // The paths of the file logs the logging hook opened at the start.
  std::vector<std::string> fileLogs_ GUARDED_BY(mutex_);
  bool sdkHeld_ GUARDED_BY(mutex_) = false;
  FileSystemModeParam fileSystemMode_ GUARDED_BY(mutex_);
  // The client of the linked kelsum; it goes before the actor system.
  std::unique_ptr<Client> client_ GUARDED_BY(mutex_);

  mutable SpinLock systemInfoLock_;
  DaemonSystemInfo systemInfo_ GUARDED_BY(systemInfoLock_);

  mutable SpinLock clientStateLock_;
  ClientState clientState_ GUARDED_BY(clientStateLock_);

  mutable SpinLock secretLock_;
  std::unique_ptr<SecureString> pendingSecret_ GUARDED_BY(secretLock_);

  // The link, unlink and service-start tasks still running, which a stop
  // waits for before it takes the daemon mutex.
  ThreadMutex tasksMutex_;
  std::condition_variable tasksIdle_;
  size_t runningTasks_ GUARDED_BY(tasksMutex_) = 0;
};
