// The daemon's operations on its linked kelsum: mounting, synchronisation,
// the object store's reconfiguration, the kelsum password and the sizes.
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

constexpr char kNotLinked[] = "You need to link to a kelsum first.";
// Raised by the three synchronisation operations, which look only at `client_`. The mount and
// settings operations use the other text, because they also want a non-empty "fileSystemName".
constexpr char kNoClient[] = "There is no active client.";

}  // namespace

// ---- Operations that need a linked kelsum --------------------------------------

void Daemon::ThrowNotLinked() const { ORVIK_THROW(InvalidStateException(kNotLinked)); }

void Daemon::ThrowNoClient() const { ORVIK_THROW(InvalidStateException(kNoClient)); }

// The mutex covers only the read of `client_`. The pointer is null when there is no client, and
// holding it does not keep the client alive. Code that must keep the client in place while it
// works goes through `UseClient`.
Client* Daemon::GetClient() {
  ThreadMutexLock lock(mutex_);
  return client_.get();
}

// Runs the callback with `mutex_` held, so the client and the actor system cannot be exchanged by
// other code that takes the mutex. Either pointer may be null, so the callback has to test both,
// and it must not keep them after it returns.
void Daemon::UseClient(const std::function<void(Client*, ActorSystem*)>& use) {
  ThreadMutexLock lock(mutex_);
  use(client_.get(), actorSystem_.get());
}

void Daemon::OnClientLeaving() {}

// Takes no lock itself although it reads `client_`, which the operations here read under `mutex_`.
// The hook is called only while there is a client to leave.
void Daemon::ReleaseClientUsers() {
  if (client_) {
    OnClientLeaving();
  }
}

// Both refusals come before the transaction and the first `setBool`, so a mount that is turned
// down for a missing link or an existing mount leaves the settings as they were.
void Daemon::MountFS(const MountParamsBase& params) {
  ThreadMutexLock lock(mutex_);
  if (!client_ || configuration_->getString("fileSystemName", "").empty()) {
    ThrowNotLinked();
  }
  if (client_->IsMounted()) {
    ORVIK_THROW(InvalidStateException("Already mounted, unmount first."));
  }
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  // These two settings must be written before `BuildMountParams` runs, since it takes both flags
  // from the configuration and not from `params`. In the other order the mount would use the
  // values of an earlier request.
  configuration_->setBool("fuseAllowOther", params.fuseAllowOther);
  configuration_->setBool("skipAddToFavorites", params.skipAddToFavorites);
  const std::unique_ptr<MountParams> mount = BuildMountParams(params);
  client_->Mount(mount.get());
  // Reached only when `Mount` returned normally. If it throws, "mountPoint" is not removed here.
  configuration_->remove("mountPoint");
}

void Daemon::UnmountFS() {
  ThreadMutexLock lock(mutex_);
  // Only the name is required here, not a client. A linked kelsum whose client is absent can still
  // have its mount settings cleared.
  if (configuration_->getString("fileSystemName", "").empty()) {
    ThrowNotLinked();
  }
  ORVIK_LOG_INFO(*this, "Unmount requested.");
  ConfigProcessor::Transaction transaction(configProcessor_.get());
  // The mount settings go first: a next start must not mount again what
  // the user took down, even when taking it down fails.
  ClearMountSettings();
  // Without a client there is nothing to take down, and the call ends normally with just the
  // settings cleared.
  if (client_) {
    client_->UnmountMountPoint();
  }
}

// Needs a client but not a "fileSystemName". The mutex stays held until `SyncAll` returns, so the
// other operations that lock it wait that long; suspending and resuming follow the same pattern.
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

// Takes no lock: the caller must already hold `mutex_`, and keep it while it uses `client_`, or
// the answer could be outdated by the next line. A client alone is not enough, the configured name
// must be non-empty too.
void Daemon::RequireLinkedClient() const {
  if (!client_ || configuration_->getString("fileSystemName", "").empty()) {
    ThrowNotLinked();
  }
}

void Daemon::ReconfigureObjectStore(const FileSystemInitParams& params) {
  ThreadMutexLock lock(mutex_);
  RequireLinkedClient();
  // The parameters go to the client as they came; the daemon neither checks nor converts them
  // here.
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
  // The client changes the password first. If it throws, the log line and the stored login below
  // are not reached, so the host's store is not given a password that was never accepted.
  client_->ChangePassword(oldPassword, newPassword);
  ORVIK_LOG_INFO(*this, "The password has been changed.");
  if (IsService()) {
    // The service's stored login would otherwise still carry the old
    // password, and its next start would fail to sign in.
    PersistCredentials(LinkToFileSystemParams(), &newPassword);
  }
}

// A missing label passes, but an empty text counts as given and is checked like any other label.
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
  // The label is wrapped as a setting under the definition's own full name, so it meets the same
  // rule as a value configured for that setting.
  if (!definition.Validate(Config::Setting(definition.GetFullName(), *label))) {
    ORVIK_THROW(InvalidArgumentException("Invalid mount point drive label."));
  }
}

// The label is checked before anything is built, so a bad one throws ahead of the path handling.
// The result mixes the request's values with the configuration's, which is why `MountFS` writes
// its flags first.
std::unique_ptr<MountParams> Daemon::BuildMountParams(const MountParamsBase& params) const {
  ValidateMountPointDriveLabel(params.label);
  auto mount = std::make_unique<MountParams>();
  mount->mountPoint = Platform::CanonicalizePath(params.mountPoint).string();
  mount->label = params.label;
  // The root point stays unset when the request names none. Unlike the mount point it is only
  // normalised, not canonicalised.
  if (params.rootPoint) {
    mount->rootPoint = FsUtils::NormalizePath(*params.rootPoint).string();
  }
  mount->isService = IsService();
  mount->allowOther = configuration_->getBool("fuseAllowOther", false);
  mount->skipAddToFavorites = configuration_->getBool("skipAddToFavorites", false);
  // The mount type travels as a plain number: `kFuse` arrives as 0 and `kSmb` as 1.
  mount->requestValue = static_cast<uint32_t>(params.mountType);
  mount->fileSystemMode = ReadFileSystemModeParam();
  mount->executablePath = configuration_->getString("application.executablePath", "");
  mount->executableDir = configuration_->getString("application.executableDir", "");
  // Read without a default, so a missing key throws. `MountFS` has already refused an empty or
  // missing name by then.
  mount->fileSystemName = configuration_->getString("fileSystemName");
  mount->configPath = configuration_->getString("configPath", "");
  // Keeps the low 16 bits, so the result lies between 0 and 65535 and is never negative: 65537
  // becomes 1, and an unset id gives 0.
  mount->instanceId = static_cast<int32_t>(configuration_->getUInt("instanceId", 0) & 0xFFFFU);
  return mount;
}
std::shared_ptr<ActorRefBase> Daemon::FindFileSystemActor() {
  // Only the lookup holds the mutex: the question itself waits for the
  // file-system actor, and the reference keeps it answerable (or failing
  // cleanly once the link is gone).
  ThreadMutexLock lock(mutex_);
  // With no actor system the caller gets an empty reference instead of an exception, and both size
  // queries test for it.
  return actorSystem_ ? actorSystem_->GetActorRef("FileSystem") : ActorRef();
}

// No actor means a default `FsSize`, not an error. `GetFsLimits` does its own lookup, so a link
// that goes away between the two calls can leave one answered and the other at its default.
FsSize Daemon::GetFsSize() {
  const ActorRef fileSystem = FindFileSystemActor();
  return fileSystem ? CallExternal(0, fileSystem, &FileSystem::GetSize) : FsSize();
}

FsLimits Daemon::GetFsLimits() {
  const ActorRef fileSystem = FindFileSystemActor();
  return fileSystem ? CallExternal(0, fileSystem, &FileSystem::GetLimits) : FsLimits();
}
