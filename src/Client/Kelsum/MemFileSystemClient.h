// The kelsum client of a kelsum that lives in process memory ("memfs"): the
// metadata in an in-memory key store, file contents in the in-memory file
// store, the root user created and logged in at every start, and no hub, web
// service, object store, data cache or host layer. It serves the same
// interface as the client on the hub's services, answering fixed values
// where those services would answer.
//
// Threads: called by one thread at a time (the composition root's link and
// unlink runners, status calls in between); no lock of its own. Calls into
// its actors block the calling thread until they answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Actors/Fwd.h"
#include "Client/Kelsum/FileSystemClientBase.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "Platform/SecureString.h"

namespace Poco::Util {
class LayeredConfiguration;
}  // namespace Poco::Util

class BasicSettings;
class HostOS;
class NodeKvHelper;

/// What the composition root builds the in-memory client from.
struct MemFileSystemClientSettings {
  /// Not owned.
  ActorSystem* actorSystem = nullptr;
  /// The configured "fileSystemName".
  std::string fileSystemName;
  /// The configured "version".
  KelsumVersion kelsumVersion = KelsumVersion::V10;
  /// Not owned; may be null.
  Poco::Util::LayeredConfiguration* configuration = nullptr;
  /// Not owned; may be null.
  BasicSettings* settings = nullptr;
  /// The password the root user is created and logged in with at each
  /// start (the password rules ask for 14 characters of mixed kinds).
  SecureString rootPassword{"Memfs-Kelsum1!"};
};

class MemFileSystemClient final : public FileSystemClientBase {
 public:
  /// The in-memory kelsum's constants.
  static constexpr uint32_t kBlockSize = 262144;
  static constexpr uint64_t kFileSizeLimit = uint64_t{1} << 50;
  /// The kelsum id, also the node's UUID.
  static const boost::uuids::uuid kKelsumId;
  static constexpr NodeId kNodeIndex = 0;
  static constexpr char kEncryptionMode[] = "encrypted";
  static constexpr char kRootUser[] = "root";

  /// Starts nothing.
  explicit MemFileSystemClient(MemFileSystemClientSettings settings);
  /// Stops what runs; a failure is logged, not thrown.
  ~MemFileSystemClient() override;
  MemFileSystemClient(const MemFileSystemClient&) = delete;
  MemFileSystemClient& operator=(const MemFileSystemClient&) = delete;

  FileSystemAspects* GetFileSystemAspects() override;
  FileSystemExtended* GetFileSystemExtended() override;
  FileSystemAudit* GetFileSystemAudit() override;
  ExternalFiles* GetExternalFiles() override;
  /// Every text empty; the block size and the file size limit.
  KelsumInfo GetKelsumInfo() override;
  /// Zero before a start; the kelsum id and node 0 after one.
  NodeInfo GetNodeInfo() override;
  /// Deactivated without an actor system or a file-system actor; connected
  /// otherwise (the file store is in memory, there is nothing to lose).
  int GetObjectStoreState() override;
  /// Deactivated without an actor system or a file-system actor; connected
  /// otherwise (there is no hub to lose).
  int GetServiceState() override;
  /// Format 0, no encryption text, the block size.
  KelsumVersionInfo GetKelsumVersionInfo() override;
  /// Always the initial mode: Start does not keep its argument.
  FileSystemModeParam GetFileSystemModeParam() override;
  ObjectStoreLatency GetObjectStoreLatency() override;
  bool IsVirtualRoot() const override;
  /// Empty.
  std::shared_ptr<Auth::LoggedInUser> GetLoggedInUser() override;
  /// True: the root user is logged in.
  bool IsAdmin() override;
  /// Complete: there is nothing to synchronise with.
  SynchronizerControl::SyncStatus GetSyncStatus() override;
  ShareAccessList GetShares() override;
  void SetShare(const Auth::PrincipalKey& principal, const std::string& path,
                const Permissions& permissions) override;
  void RemoveShare(const Auth::PrincipalKey& principal, const std::string& path) override;
  /// There is no host-OS actor to observe.
  void AddFileSystemObserver(FileSystemObserver* observer) override;
  void RemoveFileSystemObserver(FileSystemObserver* observer) override;
  /// Always InvalidStateException "The kelsum is already initialized!".
  void InitializeFileSystem(const FileSystemInitParams& params) override;
  void ChangeObjectStoreParams(const FileSystemInitParams& params) override;
  bool IsPasswordChangeRequired() override;
  void ChangePassword(const SecureString& oldPassword, const SecureString& newPassword) override;
  void UpdateSsoTokens(const UserTokens& tokens) override;
  /// Builds every actor of the kelsum; nothing when started already. A
  /// failing step stops what was built and rethrows. The arguments are not
  /// used.
  void Start(const Auth::UserCredentials& credentials, const FileSystemModeParam& mode) override;
  /// Stops every actor the start built, in the reverse order of their
  /// creation, so that a later start can build them again under the same
  /// names; also when never started.
  void Stop() override;
  void PrepareUnmount() override;
  MountOptions GetMountOptions() override;
  /// The root point, empty when absent, to the file-system actor.
  void SetRootPoint(const std::optional<std::string>& rootPoint) override;
  /// Tells the host OS the mount point; nothing is stored.
  void UpdateMountPoint(const MountOptions& options, const MountPointSettings& settings) override;
  void ForwardToHostOS() override;
  /// Tells the host OS, and the file-system actor while it runs.
  void Unmount(const std::optional<MountError>& error) override;
  /// The global key store (twice), the configuration manager and the
  /// file-system actor.
  ClientComponents GetComponents() override;

 private:
  void SetProcessVersions();
  void CreateGlobalKeyStore();
  void CreateGlobalKeyStoreV3();
  void CreateFileStore();
  void CreateHostOS();
  void CreateKelsumServices();
  void CreateConfigManager();
  void CreateFileLockingClient();
  ShareAccessList CreateUserSession();
  void CreateFileSystem(const ShareAccessList& shares);
  void StopActor(ActorRef& actor);
  /// The mock and the service behind it.
  void StopPrincipalManager();

  Logger logger_;
  MemFileSystemClientSettings settings_;
  bool started_ = false;
  NodeInfo nodeInfo_;
  std::shared_ptr<HostOS> hostOS_;
  /// Stays empty: this client never has a host-OS actor.
  ActorRef hostOSActor_;
  ActorRef globalKeyStore_;
  ActorRef fileStore_;
  ActorRef configManager_;
  ActorRef fileLocking_;
  ActorRef idService_;
  ActorRef principalManager_;
  ActorRef userSession_;
  ActorRef fileSystem_;
  std::unique_ptr<FileSystemAspects> facade_;
  /// Derives the parent links the metadata store indexes; outlives the
  /// store it was registered with.
  std::shared_ptr<NodeKvHelper> indexHelper_;
};
