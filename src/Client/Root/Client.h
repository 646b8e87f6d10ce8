// The composition root of one linked kelsum. The daemon makes one Client per
// link (and per initialisation of a new kelsum), hands it the services that
// exist already (actor system, transport, configuration, local REST
// service) and drives it: the link (discovery of the hub, the client
// directory, the kelsum client, the REST routes, an optional mount), later
// mount and unmount requests, status questions, forwarded account and sync
// operations, and the teardown.
//
// Threads: the Client has no lock and no thread of its own. The daemon calls
// every operation under its own lock, one at a time; the blocking steps
// (discovery, the kelsum client's start, stopping the discoverer) hold the
// daemon's thread while actors work.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Client/Kelsum/FileSystemClientBase.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/FileSystem/RootedPath.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/Settings.h"

namespace Poco::Util {
class LayeredConfiguration;
}  // namespace Poco::Util

class Actor;
class ActorSystem;
class FileSystemMount;
class ProxyResolverBase;
class RestfulServiceBase;
class TcpActorTransport;
struct MountParams;

/// The daemon's progress hook: stage Starting with the link and mount
/// steps, Stopping with the teardown.
using StageReporter = FileSystemClientBase::ProgressCallback;

/// Makes a proxy resolver from (name, proxy setting text): the daemon's
/// hook, kept for the kelsum client on the hub's services.
using ClientProxyResolverFactory =
    std::function<std::unique_ptr<ProxyResolverBase>(const std::string&, const std::string&)>;

/// What the daemon builds a Client from. The Client copies every field and
/// owns nothing the pointers reach; they must outlive it.
struct ClientParams {
  ActorSystem* actorSystem = nullptr;
  TcpActorTransport* transport = nullptr;
  Poco::Util::LayeredConfiguration* config = nullptr;
  /// Null: no route is ever added or removed.
  RestfulServiceBase* restService = nullptr;
  /// The daemon instance's directory; the base of the client directory.
  RootedPath instanceDirectory;
  ClientProxyResolverFactory proxyResolverFactory;
  /// Must be set: every stage report calls it.
  StageReporter stageReporter;
};

/// One link request; read during Client::Link, nothing of it is kept.
struct ClientLinkParams {
  /// Handed to the kelsum client's start.
  const Auth::UserCredentials* credentials = nullptr;
  /// The kelsum's id as UUID text, as the daemon's link request names the
  /// hub: handed to discovery with the endpoints (empty: no lookup by
  /// name).
  std::string kelsumId;
  const FileSystemModeParam* mode = nullptr;
  /// Null: link without mounting.
  const MountParams* mount = nullptr;
  /// Handed to discovery.
  std::vector<std::string> endpoints;
};

/// Builds the host's mount of a started kelsum client. May be empty: then
/// every mount fails (the Python host supplies none).
using MountFactory =
    std::function<std::unique_ptr<FileSystemMount>(const MountParams*, ActorSystem*, FileSystemClientBase*)>;

class Client : private Logger {
 public:
  /// Reads no setting, creates no actor and touches no file.
  Client(const ClientParams& params, MountFactory mountFactory);
  /// Tears down what is left (Unmount). A failing step is logged, never
  /// thrown; the rest of the teardown (mount, routes, kelsum client,
  /// discoverer) is then tried step by step, each failure only logged.
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// The link: unless "memfs" is true, discovery ("Discovering the service
  /// info..."), "Setting up the heartbeat..." and the client directory; then
  /// StartKelsumClient. Any step's error passes unchanged and later steps
  /// do not run; nothing is rolled back (the daemon answers with Unmount).
  void Link(const ClientLinkParams& params);

  /// A new kelsum: discovery with no endpoints, the client directory of
  /// mode 0, a new kelsum client that initialises the kelsum. No stage is
  /// reported, no route added, nothing mounted.
  void InitializeFileSystem(const FileSystemInitParams& params);

  /// Refuses a mounted client ("Already mounted"), a client without a
  /// kelsum client ("You need to link to a kelsum first.") and a user who
  /// must change the password first (all InvalidStateException, nothing
  /// changes); then
  /// the mount factory's new mount is installed and started. A failed start
  /// discards the new mount and rethrows the start's error unchanged. With
  /// no mount factory: InvalidStateException "Mounting is not available:
  /// the host supplies no mount factory.", nothing changes.
  void Mount(const MountParams* params);

  /// Stops and drops an active mount; otherwise does nothing. A failed stop
  /// keeps the mount and passes its error on.
  void UnmountMountPoint();

  /// Tears everything down: with a kelsum client, its pre-unmount step,
  /// "Unmounting the Kelsum...", the mount's release, the REST routes'
  /// removal and the kelsum client's destruction; always then the stop of
  /// the discoverer (300 seconds at most, else the process ends; no time at
  /// all while the debug condition "Client.DiscovererStopBound" holds). Safe in
  /// any state and more than once. A failing step passes its error on and
  /// the later steps do not run.
  void Unmount();

  bool IsMounted() const;
  /// Empty unless mounted.
  std::string GetMountPoint() const;
  std::string GetMountPointAlias() const;
  /// The file system's current root point while mounted, else empty.
  std::string GetRootPoint() const;
  /// The zero version without a discoverer; else the hub's version as the
  /// discoverer holds it.
  ExecutableVersion::SemVer GetServerVersion() const;

  /// False without a kelsum client.
  bool IsPasswordChangeRequired() const;
  /// Forwarders to the kelsum client, which must exist (a linked client);
  /// its errors pass unchanged.
  void ChangeObjectStoreParams(const FileSystemInitParams& params);
  void ChangePassword(const SecureString& oldPassword, const SecureString& newPassword);
  void UpdateSsoTokens(const UserTokens& tokens);

  /// Forwarded to the facade when a kelsum client exists; else nothing.
  void SyncAll();
  void SuspendSync();
  void ResumeSync();

  // The steps of the link, in their order.

  /// Creates the actor "ServerInfoDiscoverer" and holds its handle.
  /// InternalErrorException "Cannot find Rendezvous actor" without an actor
  /// "RendezvousProxy"; the actor system's InvalidArgumentException when
  /// the name is taken; the handle is then unchanged.
  void SetUpServerInfoDiscoverer(const std::vector<std::string>& endpoints, const std::string& hubEndpoint);
  /// Asks the discoverer for the hub's information and keeps the kelsum
  /// UUID. A failure is logged ("Unable to discover server ...") and passes
  /// on unchanged.
  void DiscoverServer();
  /// The instance directory, the kelsum UUID (8-4-4-4-12) and, for the
  /// snapshot modes, "snapshots"; created with its parents when missing.
  /// InitException "Initialization error." when the creation fails (logged
  /// with the path and the cause).
  void SetUpClientDir(const FileSystemModeParam& mode);
  /// Builds, starts and publishes the kelsum client, then mounts when the
  /// link asks for it ("Mounting the Kelsum...").
  void StartKelsumClient(const ClientLinkParams& params);
  /// A new kelsum client as "memfs" chooses; writes "fileSystemName" and
  /// "proxy" into the settings it hands over.
  std::unique_ptr<FileSystemClientBase> MakeFileSystemClient();
  /// The routes of the kelsum client's components on the REST service
  /// (nothing without one); RemoveRestRoutes takes them all out again.
  void AddRestRoutes();
  void RemoveRestRoutes();
  /// The configuration's "fileSystemName"; the configuration's not-found
  /// error when absent.
  std::string GetFileSystemName() const;

  /// The state the steps leave, for the daemon's reports.
  const RootedPath& GetClientDirectory() const { return clientDirectory_; }
  const boost::uuids::uuid& GetKelsumUuid() const { return kelsumUuid_; }
  const ActorRef& GetDiscoverer() const { return discoverer_; }
  FileSystemClientBase* GetFileSystemClient() const { return kelsumClient_.get(); }

 private:
  Actor* MakeServerInfoDiscoverer(const std::vector<std::string>& endpoints, const std::string& hubEndpoint) const;
  void Report(FileSystemClientBase::Stage stage, const std::string& text) const;
  void WaitWhileDebugCondition(const char* name) const;

  // From the construction, then read-only.
  ActorSystem* const actorSystem_;
  TcpActorTransport* const transport_;
  Poco::Util::LayeredConfiguration* const config_;
  RestfulServiceBase* const restService_;
  const RootedPath instanceDirectory_;
  const ClientProxyResolverFactory proxyResolverFactory_;
  const StageReporter stageReporter_;
  const MountFactory mountFactory_;

  // Changed by the link, mount and teardown steps.
  std::unique_ptr<FileSystemMount> mount_;
  std::unique_ptr<FileSystemClientBase> kelsumClient_;
  boost::uuids::uuid kelsumUuid_{};
  RootedPath clientDirectory_;
  ActorRef discoverer_;
  BasicSettings settings_;
};
