#include "Client/Root/Client.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>

#include "Actors/ActorSystem.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Client/Kelsum/MemFileSystemClient.h"
#include "Client/Root/ClientRoutes.h"
#include "Client/Root/FileSystemMount.h"
#include "Client/Root/Internal/Discovery.h"
#include "Client/Root/Internal/HubClientSettings.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Utils/OwnFiles.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "Rest/RestfulServiceBase.h"

namespace {

constexpr char kDiscovererName[] = "ServerInfoDiscoverer";
constexpr char kRendezvousName[] = "RendezvousProxy";
constexpr std::chrono::seconds kDiscovererStopLimit{300};
constexpr std::chrono::milliseconds kDebugWaitStep{100};

// No time at all while the debug condition holds, so that what happens to a
// discoverer that does not stop in time can be seen without waiting for it.
std::chrono::seconds DiscovererStopLimit() {
  return ORVIK_DEBUG_CONDITION("Client.DiscovererStopBound") ? std::chrono::seconds(0) : kDiscovererStopLimit;
}

}  // namespace

Client::Client(const ClientParams& params, MountFactory mountFactory)
    : Logger("Client"),
      actorSystem_(params.actorSystem),
      transport_(params.transport),
      config_(params.config),
      restService_(params.restService),
      instanceDirectory_(params.instanceDirectory),
      proxyResolverFactory_(params.proxyResolverFactory),
      stageReporter_(params.stageReporter),
      mountFactory_(std::move(mountFactory)) {}

Client::~Client() {
  // The daemon unmounts before it deletes a client, so this normally finds
  // nothing left. A destructor must not throw: a failing step is logged.
  try {
    Unmount();
    return;
  } catch (...) {
    ORVIK_LOG_ERROR(*this, "Failed to tear down the client: " << CurrentExceptionToString(
                               "", ExceptionDetails::Level::Detailed));
  }
  // What the failed step left must not outlive the client: routes would
  // reach a freed facade and the discoverer would keep its name. Each step
  // is tried on its own, the mount before the kelsum client it was made on.
  ExecuteSafe([this] { mount_.reset(); });
  ExecuteSafe([this] { RemoveRestRoutes(); });
  ExecuteSafe([this] { kelsumClient_.reset(); });
  ExecuteSafe([this] {
    ActorRef discoverer = std::exchange(discoverer_, nullptr);
    actorSystem_->StopActor(discoverer, DiscovererStopLimit());
  });
}

void Client::Link(const ClientLinkParams& params) {
  if (!config_->getBool("memfs", false)) {
    Report(FileSystemClientBase::Stage::Starting, "Discovering the service info...");
    SetUpServerInfoDiscoverer(params.endpoints, params.kelsumId);
    DiscoverServer();
    Report(FileSystemClientBase::Stage::Starting, "Setting up the heartbeat...");
    SetUpClientDir(*params.mode);
  }
  StartKelsumClient(params);
}

void Client::InitializeFileSystem(const FileSystemInitParams& params) {
  SetUpServerInfoDiscoverer({}, "");
  DiscoverServer();
  SetUpClientDir(FileSystemModeParam());
  std::unique_ptr<FileSystemClientBase> created = MakeFileSystemClient();
  std::swap(kelsumClient_, created);
  created.reset();
  kelsumClient_->InitializeFileSystem(params);
}

void Client::StartKelsumClient(const ClientLinkParams& params) {
  std::unique_ptr<FileSystemClientBase> created = MakeFileSystemClient();
  // The earlier client, if any, goes only once the new one is in place.
  std::swap(kelsumClient_, created);
  created.reset();
  kelsumClient_->Start(*params.credentials, *params.mode);
  AddRestRoutes();
  if (params.mount == nullptr) {
    return;
  }
  Report(FileSystemClientBase::Stage::Starting, "Mounting the Kelsum...");
  WaitWhileDebugCondition("SlowDownLinking");
  Mount(params.mount);
}

void Client::Mount(const MountParams* params) {
  if (IsMounted()) {
    ORVIK_THROW(InvalidStateException("Already mounted"));
  }
  if (!kelsumClient_) {
    ORVIK_THROW(InvalidStateException("You need to link to a kelsum first."));
  }
  if (kelsumClient_->IsPasswordChangeRequired()) {
    ORVIK_THROW(InvalidStateException(
        "Password must be changed before mounting the kelsum. Link with the `--no-mount` option."));
  }
  if (!mountFactory_) {
    // A host without mounting (the Python module) supplies no factory.
    ORVIK_THROW(InvalidStateException("Mounting is not available: the host supplies no mount factory."));
  }
  std::unique_ptr<FileSystemMount> created = mountFactory_(params, actorSystem_, kelsumClient_.get());
  // An earlier mount object (no longer mounted) goes after the new one is in.
  std::swap(mount_, created);
  created.reset();
  try {
    mount_->Start();
  } catch (...) {
    std::unique_ptr<FileSystemMount> failed = std::move(mount_);
    ExecuteSafe([&failed] { failed.reset(); });
    throw;
  }
}

void Client::UnmountMountPoint() {
  if (!IsMounted()) {
    return;
  }
  mount_->Stop();
  mount_.reset();
}

void Client::Unmount() {
  if (kelsumClient_) {
    kelsumClient_->PrepareUnmount();
    Report(FileSystemClientBase::Stage::Stopping, "Unmounting the Kelsum...");
    UnmountMountPoint();
    mount_.reset();
    WaitWhileDebugCondition("SlowDownUnlinking");
    RemoveRestRoutes();
    kelsumClient_.reset();
  }
  ActorRef discoverer = discoverer_;
  actorSystem_->StopActor(discoverer, DiscovererStopLimit());
  discoverer_ = nullptr;
}

bool Client::IsMounted() const { return mount_ && mount_->IsMounted(); }

std::string Client::GetMountPoint() const { return IsMounted() ? mount_->GetMountPoint() : std::string(); }

std::string Client::GetMountPointAlias() const { return IsMounted() ? mount_->GetMountPointAlias() : std::string(); }

std::string Client::GetRootPoint() const {
  return IsMounted() ? kelsumClient_->GetMountOptions().rootPoint : std::string();
}

ExecutableVersion::SemVer Client::GetServerVersion() const {
  if (discoverer_ == nullptr) {
    return ExecutableVersion::SemVer();
  }
  return ClientInternal::GetHubVersion(ActorRef(discoverer_));
}

bool Client::IsPasswordChangeRequired() const {
  // The daemon's status may ask while a link has not built its kelsum
  // client yet.
  return kelsumClient_ && kelsumClient_->IsPasswordChangeRequired();
}

void Client::ChangeObjectStoreParams(const FileSystemInitParams& params) {
  kelsumClient_->ChangeObjectStoreParams(params);
}

void Client::ChangePassword(const SecureString& oldPassword, const SecureString& newPassword) {
  kelsumClient_->ChangePassword(oldPassword, newPassword);
}

void Client::UpdateSsoTokens(const UserTokens& tokens) { kelsumClient_->UpdateSsoTokens(tokens); }

void Client::SyncAll() {
  if (kelsumClient_) {
    static_cast<FileSystem*>(kelsumClient_->GetFileSystemAspects())->SyncAll(std::stop_token());
  }
}

void Client::SuspendSync() {
  if (kelsumClient_) {
    static_cast<FileSystem*>(kelsumClient_->GetFileSystemAspects())->SuspendSync();
  }
}

void Client::ResumeSync() {
  if (kelsumClient_) {
    static_cast<FileSystem*>(kelsumClient_->GetFileSystemAspects())->ResumeSync();
  }
}

std::unique_ptr<FileSystemClientBase> Client::MakeFileSystemClient() {
  settings_.Set("fileSystemName", GetFileSystemName());
  settings_.Set("proxy", config_->getString("proxy", ""));
  if (config_->getBool("memfs", false)) {
    MemFileSystemClientSettings memSettings;
    memSettings.actorSystem = actorSystem_;
    memSettings.fileSystemName = GetFileSystemName();
    memSettings.kelsumVersion = static_cast<KelsumVersion>(static_cast<uint16_t>(config_->getInt("version", 10)));
    memSettings.configuration = config_;
    memSettings.settings = &settings_;
    return std::make_unique<MemFileSystemClient>(std::move(memSettings));
  }
  ClientInternal::HubClientInputs inputs;
  inputs.actorSystem = actorSystem_;
  inputs.clientDir = clientDirectory_.GetFullPath().toString();
  inputs.kelsumId = kelsumUuid_;
  inputs.fileSystemName = GetFileSystemName();
  inputs.configuration = config_;
  inputs.settings = &settings_;
  inputs.progress = stageReporter_;
  inputs.transport = transport_;
  return std::make_unique<FileSystemClient>(ClientInternal::MakeHubClientSettings(inputs));
}

void Client::SetUpServerInfoDiscoverer(const std::vector<std::string>& endpoints, const std::string& hubEndpoint) {
  // The builder runs inside CreateActorOf, so the references it holds stay
  // valid.
  ActorRef created = actorSystem_->CreateActorOf(actorSystem_->GetDispatcher(), kDiscovererName, [&, this] {
    return MakeServerInfoDiscoverer(endpoints, hubEndpoint);
  });
  discoverer_ = std::move(created);
}

Actor* Client::MakeServerInfoDiscoverer(const std::vector<std::string>& endpoints,
                                        const std::string& hubEndpoint) const {
  ActorRef rendezvous = actorSystem_->GetActorRef(kRendezvousName);
  if (rendezvous == nullptr) {
    ORVIK_THROW(InternalErrorException("Cannot find Rendezvous actor"));
  }
  const std::string name = GetFileSystemName();
  return ClientInternal::NewServerInfoDiscoverer(transport_, endpoints, hubEndpoint, rendezvous, name);
}

void Client::DiscoverServer() {
  ORVIK_LOG_DEBUG(*this, "Discovering server...");
  kelsumUuid_ = ClientInternal::DiscoverKelsumUuid(ActorRef(discoverer_), *this);
}

void Client::SetUpClientDir(const FileSystemModeParam& mode) {
  clientDirectory_ = instanceDirectory_;
  clientDirectory_.AppendDirectory(ClientInternal::UuidText(kelsumUuid_));
  // The kelsum's local data (its metadata, names and contents) is the
  // daemon's owner's alone, also where an earlier run made its folders
  // wider, and lies in no folder that another user could change.
  std::vector<std::string> folders = {clientDirectory_.GetFullPath().toString()};
  if (mode.mode == 1 || mode.mode == 2) {
    clientDirectory_.AppendDirectory("snapshots");
    folders.push_back(clientDirectory_.GetFullPath().toString());
  }
  for (const std::string& folder : folders) {
    try {
      static_cast<void>(OwnFiles::OpenFolder(folder, OwnFiles::Missing::Made, OwnFiles::Found::Narrowed));
    } catch (const std::system_error& e) {
      ORVIK_LOG_ERROR(*this, "Failed to create the client directory " << folder << ": " << e.what());
      if (e.code().value() == EPERM) {
        // A folder another user could change: the refusal says which, and
        // why.
        throw;
      }
      ORVIK_THROW(InitException("Initialization error."));
    } catch (const std::exception& e) {
      ORVIK_LOG_ERROR(*this, "Failed to create the client directory " << folder << ": " << e.what());
      ORVIK_THROW(InitException("Initialization error."));
    }
  }
}

void Client::AddRestRoutes() {
  if (restService_ == nullptr) {
    return;
  }
  const ClientComponents components = kelsumClient_->GetComponents();
  const KeyStackVersion keyStack = ResolveKeyStackVersion(KeyStackUnknown);
  ClientRoutes::Register(*restService_, {*kelsumClient_, components, keyStack, GetFileSystemName()});
}

void Client::RemoveRestRoutes() {
  if (restService_ == nullptr) {
    return;
  }
  ClientRoutes::Unregister(*restService_, GetFileSystemName());
}

std::string Client::GetFileSystemName() const { return config_->getString("fileSystemName"); }

void Client::Report(FileSystemClientBase::Stage stage, const std::string& text) const {
  stageReporter_(stage, text);
}

void Client::WaitWhileDebugCondition(const char* name) const {
  // A developer's brake on the link and the teardown, for tests of what
  // happens meanwhile; off unless debug points are enabled.
  while (ORVIK_DEBUG_CONDITION(name)) {
    std::this_thread::sleep_for(kDebugWaitStep);
  }
}
