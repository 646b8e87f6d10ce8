// The kelsum client on the hub's services: one mounted kelsum brought up as
// actors of the process's actor system in a fixed order (the metadata side:
// web-service and identity actors, the server session and its login, the
// hub's proxies, the node, the metadata services host, telemetry, the
// configuration manager and the version checks; then the data side: the user
// session, the block pipeline, the file system with its facade), and taken
// down again in the reverse order. A failed start takes down what it built,
// but for one refused by the data side: that side is taken down and the
// metadata side stays up (its heartbeat stopped) until the owner stops or
// destroys the client, as the daemon does at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "Actors/ActorRef.h"
#include "Client/Kelsum/FileSystemClientBase.h"
#include "Client/Kelsum/FileSystemClientSettings.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "FileSystem/Auth/Interface/UserStateObserver.h"

class FileSystemAspects;
class FileSystemInitManager;
class FsSettingsAccessor;
class HostOS;
class KelsumStartupGuard;
class MetadataServicesHost;
class Node;
class NodeKvHelper;
class ObjectStoreBuilder;
class ServerCryptoConfig;
class UserCryptoConfig;

namespace Auth {
struct CryptoCredentials;
}  // namespace Auth
namespace V6 {
class TelemetryRecords;
}  // namespace V6

/// Runs on the thread that calls it (the daemon's link and unlink runners,
/// REST and Python threads for the status calls), never on an actor's
/// worker: every call into an actor blocks that thread until it answers. No
/// lock of its own: start, stop and initialisation run one at a time; the
/// status calls copy one reference and ask one actor.
class FileSystemClient : public FileSystemClientBase, public Auth::UserStateObserver, private Logger {
 public:
  /// The bound of every actor stop; a stop that takes longer ends the
  /// process.
  static constexpr std::chrono::seconds kStopTimeout{300};
  /// The longest a start waits for its first synchronisation cycle.
  static constexpr std::chrono::seconds kCatchUpBound{20};
  /// The hub's store of the kelsum, whatever key stack it runs: the
  /// key-stack question and the metadata services host of every key stack
  /// address it by this name.
  static constexpr char kKeyStoreService[] = "KeyStoreService";

  /// The global settings a new kelsum's initialisation writes, so that
  /// every kelsum mounts with the rules it was made for.
  static Config::SettingList InitialConfiguration();

  /// Starts nothing; builds the client properties and the start-up guard
  /// (an empty factory throws std::bad_function_call).
  explicit FileSystemClient(const FileSystemClientSettings& settings);
  /// Stops whatever still runs; a failure is logged ("Failed to stop kelsum
  /// client: ...") and goes no further.
  ~FileSystemClient() override;
  FileSystemClient(const FileSystemClient&) = delete;
  FileSystemClient& operator=(const FileSystemClient&) = delete;

  // ---- FileSystemClientBase ----------------------------------------------------------------------
  FileSystemAspects* GetFileSystemAspects() override;
  FileSystemExtended* GetFileSystemExtended() override;
  FileSystemAudit* GetFileSystemAudit() override;
  ExternalFiles* GetExternalFiles() override;
  KelsumInfo GetKelsumInfo() override;
  NodeInfo GetNodeInfo() override;
  int GetObjectStoreState() override;
  int GetServiceState() override;
  KelsumVersionInfo GetKelsumVersionInfo() override;
  FileSystemModeParam GetFileSystemModeParam() override;
  ObjectStoreLatency GetObjectStoreLatency() override;
  bool IsVirtualRoot() const override;
  std::shared_ptr<Auth::LoggedInUser> GetLoggedInUser() override;
  bool IsAdmin() override;
  SynchronizerControl::SyncStatus GetSyncStatus() override;
  ShareAccessList GetShares() override;
  void SetShare(const Auth::PrincipalKey& principal, const std::string& path,
                const Permissions& permissions) override;
  void RemoveShare(const Auth::PrincipalKey& principal, const std::string& path) override;
  void AddFileSystemObserver(FileSystemObserver* observer) override;
  void RemoveFileSystemObserver(FileSystemObserver* observer) override;
  /// Brings the metadata side up with "root" and the parameters' password,
  /// initialises the kelsum through its store's initialiser, writes the
  /// initial settings, synchronises once and takes everything down again.
  void InitializeFileSystem(const FileSystemInitParams& params) override;
  void ChangeObjectStoreParams(const FileSystemInitParams& params) override;
  bool IsPasswordChangeRequired() override;
  void ChangePassword(const SecureString& oldPassword, const SecureString& newPassword) override;
  void UpdateSsoTokens(const UserTokens& tokens) override;
  /// The metadata side, then the data side; the first error leaves with
  /// what it built taken down again.
  void Start(const Auth::UserCredentials& credentials, const FileSystemModeParam& mode) override;
  /// The data side, then the metadata side.
  void Stop() override;
  void PrepareUnmount() override;
  MountOptions GetMountOptions() override;
  void SetRootPoint(const std::optional<std::string>& rootPoint) override;
  void UpdateMountPoint(const MountOptions& options, const MountPointSettings& settings) override;
  void ForwardToHostOS() override;
  void Unmount(const std::optional<MountError>& error) override;
  ClientComponents GetComponents() override;

  // ---- Auth::UserStateObserver -----------------------------------------------------------------------
  /// Requests the termination of the process.
  void OnUserDeleted() override;
  /// Tells the facade the user's new administrator status.
  void OnAdminStatusChanged(bool isAdmin) override;

  /// The address of the kelsum's hub service `service`: "actor.direct://local/<id>/<service>" for a local hub,
  /// "<scheme>://<id>/<id>/<service>" for a remote one.
  std::string MakeServiceAddress(const std::string& service) const;

  // ---- Version checks ------------------------------------------------------------------------------
  /// Asks the hub's metadata-store service ("GetVersion") through a proxy
  /// of its own, stopped whatever happens, and checks the answer against
  /// `kelsumVersion` (an answer refused as an invalid argument counts as
  /// key stack 1 and is checked too). The process-wide key-stack version is
  /// as before when this throws.
  KeyStackVersion GetRemoteKeyStackVersion(ActorSystem& system, KelsumVersion kelsumVersion);
  /// InvalidStateException for a remote version 0; InvalidArgumentException
  /// "Cannot initialize kelsum with version <v>" when the kelsum's key stack
  /// is known and differs.
  void ValidateKeyStackVersion(KelsumVersion kelsumVersion, KeyStackVersion remote) const;
  /// GetRemoteKeyStackVersion, kept as the process-wide key-stack version.
  void UpdateKeyStackVersion(KelsumVersion kelsumVersion);
  /// KelsumVersionException "Incompatible kelsum version." for a version
  /// this client does not support.
  void CheckKelsumVersion(KelsumVersion kelsumVersion) const;

  /// Whether the kelsum holds "KelsumConfig.objectStore".
  bool IsInitialized();

 protected:
  // ---- Metadata side ---------------------------------------------------------------------------------
  void SetupMetadataEnv(const Auth::UserCredentials& credentials, KelsumVersion version,
                        const std::string& encryptionMode);
  void TearDownMetadataEnv();
  uint8_t ReadResetRequest();
  void CreateWebServiceFetcherActor();
  void CreateWebServiceClientActor();
  void CreateIdServiceActor();
  void CreateAtomicCounterProxy();
  void CreateEpochProxy();
  void CreateNode();
  void CreateSnapshotManager();
  void CreateMetadataServices();
  void CreateTelemetryActor();
  void SetUpEpochManager();
  void CreateConfigManager();
  /// Every setting of this node that the process's configuration names by
  /// its full name ("FileSystem.IoTimeout", as the Python module's settings
  /// dictionary holds it) is written into the node's local layer at each
  /// start of the data side, before its actors read them (the user
  /// session's and the lock proxy's come earlier). The kelsum's own settings, those no
  /// one may edit and those kept for all nodes only are left out; a value
  /// its definition refuses fails the start.
  void ApplyProcessSettings(KelsumVersion version);
  void SetKelsumContext(KelsumVersion version, const std::string& encryptionMode);
  void CreateTelemetryClient();
  /// The indices of the metadata store that the file system reads.
  void SetUpMetaStore();
  void CreateFileSystemInitManager();
  /// The metadata cache fetches the kelsum's settings index (7) and index 6
  /// whole on a miss (formats from 4 on).
  void RegisterFullIndexCaching();
  void RegisterVersionProvider();
  void StopTelemetryActors();
  /// Writes the kelsum's first global settings; a failed write is raised.
  void SetInitialConfiguration();

  // ---- Logins -------------------------------------------------------------------------------------
  void SetupServerSession();
  void LoginToHub(const Auth::UserCredentials& credentials);
  void LoginGuarded(const std::function<void()>& action) const;
  void SsoLogin(const UserTokens& tokens) const;
  void PasswordLogin(const Auth::UserCredentials& credentials);
  void WebServiceLogin(const Auth::CryptoCredentials& credentials) const;
  std::shared_ptr<ServerCryptoConfig> CreateServerCryptoConfig();
  /// "PrincipalManagerProxy" of the hub's principal service, over the
  /// server session (formats below 7).
  ActorRef CreatePrincipalManagerProxy();
  void CreateUserSessionActor(const std::shared_ptr<ServerCryptoConfig>& serverCrypto);
  void LoginUser(const Auth::UserCredentials& credentials);

  // ---- Data side ---------------------------------------------------------------------------------------
  void StartFileSystem(const Auth::UserCredentials& credentials);
  /// One synchronisation cycle, waited for up to kCatchUpBound: the start's
  /// caller meets the kelsum as the hub holds it, not as the local store
  /// of the last session does. A failure is logged only.
  void CatchUpWithHub();
  /// Applies a key pair left pending in the kelsum's settings (the last
  /// step of a start).
  void ProcessRemoteRekey();
  /// The block pipeline's stages, lowest first: each one is created over
  /// the nearest stage below it that this client runs.
  enum class PipelineStage : int {
    ObjectStore,
    ObjectScheduler,
    LogStore,
    DataCache,
    CryptoStore,
    Compressor,
    FileStore,
  };
  /// The nearest stage below `stage` that exists (null when none does).
  ActorRef GetDownstream(PipelineStage stage) const;
  void CreateKeyRangeLockingProxy();
  void AttachConfigManager(const std::shared_ptr<ServerCryptoConfig>& serverCrypto);
  void CreateRemoteCacheActor();
  /// The resolver of the proxies object-storage traffic takes: the
  /// daemon's "proxy" setting pins one; without it an S3 kelsum finds the
  /// system's, any other goes direct.
  std::unique_ptr<ProxyResolverBase> CreateProxyResolver() const;
  /// The proxy the object store is built with: the pinned one, else none
  /// (the scheduler then moves the store to the resolved ones as needed).
  TcpProxyConfig GetObjectStoreProxyConfig(ProxyResolverBase* resolver) const;
  void CreateObjectStore(const TcpProxyConfig& proxy);
  /// Takes the resolver over.
  void CreateObjectStoreScheduler(std::unique_ptr<ProxyResolverBase> resolver);
  void CreateLogStore();
  void CreateCache();
  void CreateCryptoStore();
  void CreateCompressor();
  void CreateTimeSyncActor();
  void CreateFileStoreActor();
  void CreateFileLockingClient();
  void SetUpFileSystem();
  void CreateFileSystemActor();
  void CreateAuditor();
  void CreateFileSystemAspects();
  void CreatePreloadManager();
  void InitializeCache();
  void SubscribeUserState();

  // ---- Stop -----------------------------------------------------------------------------------------
  void StopFileSystem();
  /// What the node changed, sent to the hub (a sync, for a while at most),
  /// or at least in the local stores.
  void SyncBeforeStop();
  void LogoutUser();
  void UnsubscribeUserState();
  void CloseActiveFileLocks();
  void StopHeartbeat();
  void StopPreloadManager();
  void StopAuditor();
  void StopFileSystemActor();
  void StopUserSession();
  void StopActor(ActorRef& actor, bool clear);

  // ---- Event wiring (FileSystemClientEvents.cpp) ----------------------------------------------------
  // Every registration is waited for; each removal is sent only to a
  // running actor, as a fresh handler equal to the one registered.
  /// The file-system actor's events from the scheduler and the cache, its
  /// reference to the prefetcher and the user session, the facade with the
  /// auditor's, the hub time's and the root point's events, and the
  /// scheduler on the remote cache's configuration.
  void WireFileSystem();
  void UnsubscribeRemoteCacheConfig();
  /// The facade's audit handler, before the auditor stops auditing.
  void RemoveAuditHandler();
  /// What WireFileSystem set up at the scheduler, the cache, the user
  /// session, the file-system actor and the time-sync actor.
  void UnwireFileSystem();
  bool IsForcePathsNfdForm();

  // ---- Telemetry ---------------------------------------------------------------------------------------
  /// The facts of this machine and process that every connection record
  /// set starts from.
  V6::TelemetryRecords BuildClientProperties() const;
  void ReportConnected(int64_t elapsedMs);
  void ReportDisconnected();

  void Progress(Stage stage, const std::string& text) const;
  ActorSystem& System() const;
  std::string KelsumIdText() const;
  NodeId NodeIndex();

  // Set at construction, then read-only.
  FileSystemClientSettings settings_;
  std::unique_ptr<KelsumStartupGuard> guard_;

  // Written by the starting and stopping thread only.
  bool metadataSetUp_ = false;
  bool started_ = false;
  // Whether this client holds the process's block data size, which it
  // gives back when it is destroyed.
  bool holdsBlockSize_ = false;
  FileSystemModeParam mode_;
  // Built once, at construction: the start of every connection record set.
  std::unique_ptr<V6::TelemetryRecords> clientProperties_;
  std::map<std::string, std::string> hostInformation_;
  std::string authenticationScheme_ = "SCRAM";
  KelsumVersionInfo context_;
  uint64_t fileSizeLimit_ = 0;
  std::chrono::steady_clock::time_point startedAt_;

  ActorRef webServiceFetcher_;
  ActorRef webServiceClient_;
  ActorRef webServiceHeaders_;
  ActorRef idService_;
  ActorRef sessionProxy_;
  ActorRef authProxy_;
  ActorRef serverSession_;
  std::unique_ptr<Node> node_;
  ActorRef atomicCounter_;
  ActorRef epochProxy_;
  ActorRef snapshotManager_;
  std::unique_ptr<MetadataServicesHost> host_;
  /// The node layout the parent-link index of the host's store derives its
  /// entries with; outlives the store.
  std::shared_ptr<NodeKvHelper> nodeLayout_;
  ActorRef telemetryActor_;
  ActorRef telemetryClient_;
  ActorRef configManager_;
  std::unique_ptr<FsSettingsAccessor> settingsAccessor_;
  std::unique_ptr<FileSystemInitManager> initManager_;

  ActorRef userSession_;
  /// Formats below 7: the user session's principal service; stopped with
  /// the user session.
  ActorRef principalManagerProxy_;
  std::shared_ptr<UserCryptoConfig> userCrypto_;
  ActorRef keyRangeLocking_;
  ActorRef remoteCache_;
  std::unique_ptr<ObjectStoreBuilder> objectStoreBuilder_;
  ActorRef objectStore_;
  ActorRef objectScheduler_;
  ActorRef logStore_;
  ActorRef dataCache_;
  ActorRef cryptoStore_;
  ActorRef compressor_;
  ActorRef fileStore_;
  std::shared_ptr<HostOS> hostOS_;
  ActorRef hostOSActor_;
  ActorRef timeSyncProxy_;
  ActorRef timeSync_;
  ActorRef fileLocking_;
  ActorRef fileSystem_;
  ActorRef auditor_;
  ActorRef preloader_;
  std::unique_ptr<FileSystemAspects> facade_;
};
