// What the client composition root builds a kelsum client on the hub's
// services from: the process's actor system and configuration, the kelsum's
// identity and directories, and the factories of the services a deployment
// or a test chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/uuid/uuid.hpp>

#include "Actors/Fwd.h"
#include "Client/Kelsum/FileSystemClientBase.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Time/MonotonicClock.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Interface/FileSystemRecords.h"

namespace Poco::Util {
class LayeredConfiguration;
}  // namespace Poco::Util

namespace Config {
struct ConfigManagerParams;
}  // namespace Config

namespace FileStore {
class FileStoreActor;
}  // namespace FileStore

namespace V6 {
class TelemetryRecords;
}  // namespace V6

class BasicSettings;
class KelsumStartupGuard;
class TcpTransport;
class TimeSyncProxy;
struct AuditorParams;
struct AuditorPipelineBuilderParams;
struct TelemetryActorParams;

/// Supplies the bytes that identify this machine to the node identity.
class NodeIdentificationSource {
 public:
  virtual ~NodeIdentificationSource() = default;
  virtual std::vector<uint8_t> GetIdentificationBytes() const = 0;
};

/// Builds the file store of a snapshot (all ones: the live file system).
using FileStoreFactory = std::function<std::unique_ptr<FileStore::FileStoreActor>(uint32_t snapshotId)>;

/// Builds the kelsum's file-system actor: the normal, read-only or snapshot
/// form, as the context asks.
using FileSystemActorBuilderFunction =
    std::function<Actor*(const FileSystemContext& context, const FileStoreFactory& fileStoreFactory,
                         const FileSystemParams& params, const ShareAccessList& shares)>;

/// Builds the client's telemetry actor.
using TelemetryActorBuilder = std::function<Actor*(const TelemetryActorParams& params)>;

/// Copied whole into the client.
struct FileSystemClientSettings {
  ActorSystem* actorSystem = nullptr;
  /// May be null.
  const NodeIdentificationSource* nodeIdentification = nullptr;
  boost::filesystem::path clientDir;
  /// Handed on unchanged.
  boost::filesystem::path secondPath;
  boost::uuids::uuid kelsumId{};
  /// The configured "fileSystemName".
  std::string fileSystemName;
  /// The daemon's layered configuration; not owned.
  Poco::Util::LayeredConfiguration* configuration = nullptr;
  /// Not owned; may be null.
  BasicSettings* basicSettings = nullptr;
  /// 1: the hub is reached over the transport; 0: its services are local
  /// actors.
  uint8_t remoteHub = 0;
  /// 1: the node identity is not kept and the data cache starts afresh.
  uint8_t nonPersistent = 0;
  FileSystemClientBase::ProgressCallback progressCallback;
  /// Handed to the object-store set-up unchanged.
  std::function<void()> secondCallback;
  std::function<std::unique_ptr<KelsumStartupGuard>(const boost::filesystem::path& clientDir,
                                                    const V6::TelemetryRecords& properties)>
      startupGuardFactory;
  MonotonicClockFactory clockFactory = CreateMonotonicClock;
  std::function<std::unique_ptr<TimeSyncProxy>(const ActorRef& service, const ActorRef& heartbeatSource,
                                               const ActorRef& sessionTokenSource, NodeId nodeId)>
      timeSyncProxyFactory;
  /// Adjust the auditor's records before it is built.
  std::function<void(AuditorParams*)> auditorHook;
  std::function<void(AuditorPipelineBuilderParams*)> auditorPipelineHook;
  std::function<Actor*(Config::ConfigManagerParams params)> configManagerFactory;
  FileSystemActorBuilderFunction fileSystemActorBuilder;
  TelemetryActorBuilder telemetryActorFactory;
  std::string transportScheme = "actor.tcp";
  /// The transport that reaches the hub, whose connection the server
  /// session watches; not owned, must outlive the client. Null: the session
  /// counts as connected and tells its heartbeat observers nothing, so the
  /// metadata store never links to the hub.
  TcpTransport* transport = nullptr;
  /// The connection string an Azure kelsum whose endpoint is
  /// "UseDevelopmentStorage=true" reaches: the storage emulator at its usual
  /// address unless another is named.
  std::string azureDevelopmentStorage = "UseDevelopmentStorage=true";
};
