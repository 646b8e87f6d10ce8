// The settings of a kelsum client over a hub for tests, as the kelsum's
// tests and the programs that start such a client build them: the client's
// local settings file written as the link leaves it, and the client's real
// configuration manager, telemetry actor, startup guard and the builder of
// the file-system actor, which builds the actor the mode asks for (live,
// read-only, one snapshot or all snapshots) as the product's does.
// Header-only, free of GoogleTest, so that test programs include it too.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/uuid/string_generator.hpp>

#include "Client/Kelsum/FileSystemClient.h"
#include "ConfigManager/Client/ClientConfigManager.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "FileSystem/SnapshotMode/FileSystemActorBuilder.h"
#include "HubClient.h"
#include "Telemetry/TelemetryActor.h"

namespace test_support {

/// The settings of a client named `name` of kelsum `kelsumId` in `dir`
/// over `hub`; its progress reports go nowhere.
inline FileSystemClientSettings HubClientSettings(TestHub::HubClient& hub, const boost::filesystem::path& dir,
                                                  const std::string& kelsumId, const std::string& name) {
  boost::filesystem::create_directories(dir);
  std::ofstream((dir / "localSettings.json").string()) << R"({"_settingsVer" : 1, "settings" : {}})";
  FileSystemClientSettings settings;
  settings.actorSystem = &hub.System();
  settings.clientDir = dir;
  settings.kelsumId = boost::uuids::string_generator()(kelsumId);
  settings.fileSystemName = name;
  settings.remoteHub = 1;
  settings.transport = &hub.Transport();
  settings.progressCallback = [](FileSystemClientBase::Stage, const std::string&) {};
  settings.startupGuardFactory = KelsumStartupGuard::Create;
  settings.configManagerFactory = [](Config::ConfigManagerParams params) {
    return new Config::ClientConfigManager(std::move(params));
  };
  settings.telemetryActorFactory = [](const TelemetryActorParams& params) { return new TelemetryActor(params); };
  settings.fileSystemActorBuilder = DefaultFileSystemActorBuilder;
  return settings;
}

}  // namespace test_support
