// One mounted kelsum as the client composition root holds it: the interface
// both kelsum clients implement (the one on the hub's services and the one
// on in-memory stores), and the records it hands out. Every operation is
// called from a thread outside the actor system and blocks while the
// client's actors answer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Kelsum/NodeInfo.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "KelsumInit/FileSystemInitInfo.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Platform/SecureString.h"
#include "Session/Interfaces/SessionInterfaces.h"

class ExternalFiles;
class FileSystemAspects;
class FileSystemAudit;
class FileSystemExtended;
/// Told of changes of the mounted file system; the host layer declares it.
class FileSystemObserver;

/// The view of a kelsum: how it is mounted, kept by the client from `Start`
/// and reported by the daemon.
struct FileSystemModeParam {
  static constexpr uint32_t kNoSnapshot = 0xFFFFFFFF;
  enum Mode : uint8_t { kLive = 0, kSingleSnapshot = 1, kAllSnapshots = 2 };

  /// Forces a read-only mount.
  bool readonly = false;
  bool suspended = false;
  uint8_t mode = kLive;
  uint32_t snapshotId = kNoSnapshot;

  friend bool operator==(const FileSystemModeParam&, const FileSystemModeParam&) = default;
};

/// The kelsum's format, its encryption mode and block size, as the client
/// learns them while it starts.
struct KelsumVersionInfo {
  KelsumVersion formatVersion;
  std::string encryptionMode;
  /// The block size once the data side has set it.
  uint32_t blockSize = 0;
};

/// The status record of a kelsum; texts empty and numbers 0 where their
/// source does not exist.
struct KelsumInfo {
  std::string name;
  /// The kelsum id as UUID text (8-4-4-4-12, lowercase).
  std::string id;
  uint64_t fileSizeLimit = 0;
  bool compressionEnabled = false;
  std::string compressor;
  std::string protocol;
  uint64_t blockSize = 0;
  std::string objectStoreType;
  std::string objectStoreProvider;
  std::string objectStoreRegion;
  std::string objectStoreEndpoint;
  uint16_t kelsumVersion = 0;
  bool locationConstraint = false;
  bool virtualAddressing = false;
  std::string bucketName;
  std::string objectStoreFurther;
  std::string webServiceUrl;
  std::string workspaceId;
};

/// The get and put latency levels of the object store (0 low to 3 critical).
struct ObjectStoreLatency {
  uint8_t get = 0;
  uint8_t put = 0;
};

/// The actors the statistics handlers bind to, each empty when it does not
/// exist.
struct ClientComponents {
  ActorRef keyStore;
  /// The same actor as the key store.
  ActorRef metaStore;
  ActorRef synchronizer;
  ActorRef configManager;
  ActorRef userSession;
  ActorRef snapshotManager;
  ActorRef keyRangeLocking;
  ActorRef telemetryClient;
  ActorRef telemetryActor;
  ActorRef fileSystem;
  ActorRef preloader;
  ActorRef compressor;
  ActorRef cryptoStore;
  /// Empty in snapshot mode 2.
  ActorRef fileStore;
  ActorRef dataCache;
  ActorRef logStore;
  ActorRef objectScheduler;
  ActorRef remoteCache;
};

/// A new mount point, with the optional label and root point to keep.
struct MountPointSettings {
  std::string mountPoint;
  std::optional<std::string> windowsLabel;
  std::optional<std::string> rootPoint;
};

/// The connection states of GetObjectStoreState and GetServiceState.
enum ConnectionState : int { kConnected = 0, kNotConnected = 1, kDeactivated = 2 };

class FileSystemClientBase {
 public:
  enum class Stage : uint8_t { Starting = 0, Stopping = 1 };
  /// Told before each announced step of a start or a stop, on the thread
  /// that runs it.
  using ProgressCallback = std::function<void(Stage, const std::string&)>;

  virtual ~FileSystemClientBase() = default;

  /// Null until a start has built the facade.
  virtual FileSystemAspects* GetFileSystemAspects() = 0;
  virtual FileSystemExtended* GetFileSystemExtended() = 0;
  virtual FileSystemAudit* GetFileSystemAudit() = 0;
  virtual ExternalFiles* GetExternalFiles() = 0;
  virtual KelsumInfo GetKelsumInfo() = 0;
  virtual NodeInfo GetNodeInfo() = 0;
  /// A ConnectionState.
  virtual int GetObjectStoreState() = 0;
  /// A ConnectionState.
  virtual int GetServiceState() = 0;
  virtual KelsumVersionInfo GetKelsumVersionInfo() = 0;
  virtual FileSystemModeParam GetFileSystemModeParam() = 0;
  virtual ObjectStoreLatency GetObjectStoreLatency() = 0;
  virtual bool IsVirtualRoot() const = 0;
  virtual std::shared_ptr<Auth::LoggedInUser> GetLoggedInUser() = 0;
  virtual bool IsAdmin() = 0;
  virtual SynchronizerControl::SyncStatus GetSyncStatus() = 0;
  virtual ShareAccessList GetShares() = 0;
  virtual void SetShare(const Auth::PrincipalKey& principal, const std::string& path,
                        const Permissions& permissions) = 0;
  virtual void RemoveShare(const Auth::PrincipalKey& principal, const std::string& path) = 0;
  virtual void AddFileSystemObserver(FileSystemObserver* observer) = 0;
  virtual void RemoveFileSystemObserver(FileSystemObserver* observer) = 0;
  virtual void InitializeFileSystem(const FileSystemInitParams& params) = 0;
  virtual void ChangeObjectStoreParams(const FileSystemInitParams& params) = 0;
  virtual bool IsPasswordChangeRequired() = 0;
  virtual void ChangePassword(const SecureString& oldPassword, const SecureString& newPassword) = 0;
  virtual void UpdateSsoTokens(const UserTokens& tokens) = 0;
  virtual void Start(const Auth::UserCredentials& credentials, const FileSystemModeParam& mode) = 0;
  virtual void Stop() = 0;
  /// The first step of an unmount: the auditor stops, active file locks
  /// close.
  virtual void PrepareUnmount() = 0;
  virtual MountOptions GetMountOptions() = 0;
  virtual void SetRootPoint(const std::optional<std::string>& rootPoint) = 0;
  virtual void UpdateMountPoint(const MountOptions& options, const MountPointSettings& settings) = 0;
  /// Hands the host layer's refresh on to the current host OS.
  virtual void ForwardToHostOS() = 0;
  virtual void Unmount(const std::optional<MountError>& error) = 0;
  virtual ClientComponents GetComponents() = 0;
};

// The daemon keeps the stages by these numbers.
static_assert(static_cast<int>(FileSystemClientBase::Stage::Starting) == 0);
static_assert(static_cast<int>(FileSystemClientBase::Stage::Stopping) == 1);
